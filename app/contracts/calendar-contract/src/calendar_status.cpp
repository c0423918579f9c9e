/*
 * Answers from the stored freshness field alone, without consulting connected or lastSyncAt.
 */
#include "norvalis/app/calendar_contract/calendar_status.hpp"

namespace norvalis::app::calendar_contract {

bool CalendarStatus::isFresh() const noexcept { return freshness == CalendarFreshness::fresh; }

}  // namespace norvalis::app::calendar_contract
