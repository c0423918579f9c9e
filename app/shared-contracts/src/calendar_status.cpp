/*
 * Tells whether a calendar status is fresh; every other freshness value answers false.
 */
#include "norvalis/app/shared_contracts/calendar_status.hpp"

namespace norvalis::app {

bool CalendarStatus::isFresh() const noexcept { return freshness == CalendarFreshness::fresh; }

}  // namespace norvalis::app
