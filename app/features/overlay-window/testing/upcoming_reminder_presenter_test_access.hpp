#pragma once

// Test seams of the upcoming reminder presenter: the counts it keeps as it
// works. Only the module's tests link this.

#include <cstdint>

#include "norvalis/app/overlay_window/upcoming_reminder_presenter.hpp"
#include "upcoming_reminder_presenter_counts.hpp"

namespace norvalis::app::overlay_window {

struct UpcomingReminderPresenterTestAccess {
    static std::int64_t reminderRenderCount(const MacUpcomingAutoRecordNotificationPresenter& presenter) {
        return presenter.counts_->reminderRenders;
    }
    static std::int64_t dispositionReloadTaskStarts(const MacUpcomingAutoRecordNotificationPresenter& presenter) {
        return presenter.counts_->dispositionReloadTaskStarts;
    }
};

}  // namespace norvalis::app::overlay_window
