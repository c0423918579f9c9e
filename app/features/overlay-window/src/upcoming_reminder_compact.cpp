/*
 * Turns the state of an upcoming-meeting reminder into the content of the compact overlay, and
 * keeps the observable model that the overlay's view draws from. The content builder picks the
 * texts, the width policy and the button state from readiness, the last result and the starting
 * flag. The view calls it again on each build with the model's current values, while the presenter
 * calls it to work out the panel size. Model updates compare first and write second, so equal
 * values cause no redraw.
 */
#include "norvalis/app/overlay_window/upcoming_reminder_compact.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay_window {

namespace {

using ReminderStatus = overlay_presenting::UpcomingAutoRecordNotificationReadiness::Status;
using WidthPolicy = overlay::SharedUpcomingRecordingReminderContent::WidthPolicy;

// These two statuses are worded alike below, so both places that test for them share this check.
bool unavailableOrBlocked(ReminderStatus status) {
    return status == ReminderStatus::unavailable || status == ReminderStatus::recoveryBlocked;
}

}  // namespace

// Statuses that offer recording fold into one key, so a move between two of them does not count as
// a visible change. The nextMeeting status is kept apart and, like the rest, carries the full
// readiness in its key.
UpcomingReminderReadinessRenderKey UpcomingReminderReadinessRenderKey::of(
    const overlay_presenting::UpcomingAutoRecordNotificationReadiness& readiness) {
    if (offersRecordButton(readiness.status) && readiness.status != ReminderStatus::nextMeeting) {
        return {compactRecordable{}};
    }
    return {status{readiness}};
}

// Returns 0 when there is no button to size. A label measured at 41.2 is rounded up to 42 before
// the padding is added.
double primaryButtonWidth(const overlay_presenting::UpcomingReminderDisplayState& state,
                          const ports::TextMeasurer& measurer) {
    if (state.isStarting || !offersRecordButton(state.readiness.status)) return 0;
    // After an attempt the label may turn into "Try again": the button is
    // sized for it so that it does not jump.
    const std::string label =
        state.lastActionResult ? support::norvalis_l10n::string("generic.try_again_action") : primaryActionTitle(state);
    const double w = std::ceil(measurer.width(label, textStyle(overlay::SharedRecordingOverlayFont::button)));
    // With a join link the width follows the label alone; the minimum applies only to the variant
    // without one.
    if (state.hasJoinLink) return w + upcomingReminderButtonPaddingWithActions;
    return std::max(w + upcomingReminderButtonPadding, upcomingReminderButtonMinimumWidth);
}

// The order of the cases matters: a required update wins, then an unavailable recorder, then
// failure copy, then the plain meeting title. The first two are skipped while a start is in
// flight.
overlay::SharedUpcomingRecordingReminderContent compactReminderContent(
    const std::string& title, const std::optional<std::string>& timingCopy,
    const overlay_presenting::UpcomingReminderDisplayState& state, const ports::TextMeasurer& measurer) {
    const auto status = state.readiness.status;
    overlay::SharedUpcomingRecordingReminderContent content;
    if (!state.isStarting && status == ReminderStatus::updateRequired) {
        content.title = statusLine(state);
        if (state.readiness.companionUpdate == core_bridge::NorvalisRequiredUpdatePolicy::Status::required) {
            content.secondaryCopy = overlay_presenting::upcomingReminderUpdateHelpText();
        }
        content.primaryButtonTitle = primaryActionTitle(state);
        content.recordButtonAccessibilityLabel = primaryActionAccessibilityLabel(state);
        content.widthPolicy = WidthPolicy::localizedStatus;
        // The early returns leave the button width, the permission to act and the meeting actions
        // at the content type's defaults.
        return content;
    }
    if (!state.isStarting && unavailableOrBlocked(status)) {
        content.title = support::norvalis_l10n::string("recording.unavailable_status");
        content.primaryButtonTitle = support::norvalis_l10n::string("generic.unavailable_status_short");
        content.recordButtonAccessibilityLabel = content.title;
        content.widthPolicy = WidthPolicy::localizedStatus;
        return content;
    }
    const bool recordable = offersRecordButton(status);
    // The second half of this test can hold only while starting; otherwise the branch above has
    // already returned.
    if (showsFailureCopy(state) || unavailableOrBlocked(status)) {
        content.title = statusLine(state);
        content.widthPolicy = WidthPolicy::localizedStatus;
    } else {
        content.title = title;
        content.widthPolicy = WidthPolicy::meetingTitle;
        // An empty timing copy leaves the second line out. While starting, or when recording is
        // not offered, the status line takes its place.
        content.secondaryCopy =
            !state.isStarting && recordable ? timingCopy : std::optional<std::string>(statusLine(state));
    }
    content.primaryButtonTitle = primaryActionTitle(state);
    content.primaryButtonWidth = primaryButtonWidth(state, measurer);
    content.canPerformPrimaryAction = canPerformPrimaryAction(state);
    content.recordButtonAccessibilityLabel = primaryActionAccessibilityLabel(state);
    content.showsMeetingActions =
        state.hasJoinLink && recordable && !state.isStarting && status != ReminderStatus::nextMeeting;
    return content;
}

view_kit::Animation upcomingReminderUpdateAnimation() { return view_kit::Animation::spring(0.38, 0.9, 0); }

UpcomingAutoRecordNotificationCompactViewModel::UpcomingAutoRecordNotificationCompactViewModel(
    overlay_presenting::UpcomingAutoRecordNotification notification,
    overlay_presenting::UpcomingAutoRecordNotificationReadiness readiness,
    std::optional<overlay::UpcomingAutoRecordNotificationActionResult> actionResult,
    std::optional<std::string> timingCopy, view_kit::AnimationPort* animations,
    std::optional<boost::asio::any_io_executor> executor)
    : view_kit::ObservableObject(std::move(executor)),
      readiness(*this, std::move(readiness)),
      actionResult(*this, std::nullopt),
      timingCopy(*this, std::nullopt),
      notification_(std::move(notification)),
      animations_(animations) {
    // The parameters hide the members of the same name, hence the explicit this.
    this->actionResult = actionResult;
    this->timingCopy = std::move(timingCopy);
}

bool UpcomingAutoRecordNotificationCompactViewModel::update(
    const overlay_presenting::UpcomingAutoRecordNotificationReadiness& newReadiness,
    const std::optional<overlay::UpcomingAutoRecordNotificationActionResult>& newResult,
    const std::optional<std::string>& newTiming, bool animated) {
    if (readiness.get() == newReadiness && actionResult.get() == newResult && timingCopy.get() == newTiming) {
        return false;
    }
    // The values are captured as copies, so the write does not depend on the caller's references.
    const auto write = [this, newReadiness, newResult, newTiming] {
        readiness = newReadiness;
        actionResult = newResult;
        timingCopy = newTiming;
    };
    if (animations_ != nullptr) {
        // Updates without animation go through the port too, with no animation given.
        animations_->animate(animated ? std::optional(upcomingReminderUpdateAnimation()) : std::nullopt, write, [] {});
    } else {
        write();
    }
    return true;
}

view_kit::Node UpcomingAutoRecordNotificationCompactView::body() const {
    // The closure owns a copy of the view and so does not refer back to this object.
    const UpcomingAutoRecordNotificationCompactView view = *this;
    return view_kit::component([view](view_kit::Context& context) {
        if (view.model == nullptr) return view_kit::empty();
        const auto& model = *view.model;
        // The starting flag is fixed to false because the presenter shows that state through the
        // host instead of this view.
        const overlay_presenting::UpcomingReminderDisplayState state{
            model.readiness.get(), false, model.actionResult.get(), model.notification().launchURL.has_value()};
        overlay::SharedUpcomingRecordingReminderView reminder;
        reminder.content =
            compactReminderContent(model.notification().title, model.timingCopy.get(), state, context.measurer());
        reminder.onRecordNow = view.onRecordNow;
        reminder.onDismiss = view.onDismiss;
        reminder.onJoinOnly = view.onJoinOnly;
        reminder.onTakeNotesOnly = view.onTakeNotesOnly;
        return reminder.body();
    });
}

}  // namespace norvalis::app::overlay_window
