#pragma once

#include <cstdint>

namespace norvalis::app::overlay_window {

// What the reminder presenter counts as it works: the compact reminder's
// renders and the disposition reload tasks it started. Nothing the
// presenter does depends on them; its tests read them.
struct UpcomingReminderPresenterCounts {
    std::int64_t reminderRenders = 0;
    std::int64_t dispositionReloadTaskStarts = 0;
};

}  // namespace norvalis::app::overlay_window
