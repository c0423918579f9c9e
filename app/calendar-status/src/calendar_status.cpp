/*
 * Tells whether a calendar status is fresh from its `freshness` alone.
 */
#include "norvalis/app/calendar_status/calendar_status.hpp"

namespace norvalis::app {

bool CalendarStatus::isFresh() const noexcept { return freshness == CalendarFreshness::fresh; }

}  // namespace norvalis::app
