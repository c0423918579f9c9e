/*
 * Decides whether the reminder for an upcoming auto-recorded meeting may be shown, which of its
 * actions are let through, and what its status line, button and accessibility label say. The
 * functions keep no state of their own and read the display state by precedence: a start in
 * progress comes first, then, in the status line and button title, a failed attempt, then
 * readiness. offersRecordButton is the shared gate for the record action, the enabled button and
 * the failure wording, so those three stay in step.
 */
#include "norvalis/app/overlay_presenting/upcoming_reminder_texts.hpp"

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay_presenting {

namespace {

using ReminderStatus = UpcomingAutoRecordNotificationReadiness::Status;
using Result = overlay::UpcomingAutoRecordNotificationActionResult;

// A refused start (notReady) and one that broke down (failed) count alike, so both lead to the
// same retry wording.
bool lastAttemptFailed(const UpcomingReminderDisplayState& state) {
    return state.lastActionResult == Result::notReady || state.lastActionResult == Result::failed;
}

std::string text(std::string_view key) { return support::norvalis_l10n::string(key); }

}  // namespace

std::optional<UpcomingAutoRecordNotificationAction> recordNowAction(const UpcomingAutoRecordNotification& notification,
                                                                    ReminderStatus status) {
    if (!offersRecordButton(status)) return std::nullopt;
    return UpcomingAutoRecordNotificationAction{UpcomingAutoRecordNotificationAction::recordNow{notification}};
}

// Dismissing passes under any status, so a reminder can still be closed once recording is no
// longer on offer. Other actions are checked against the status passed in, which may have changed
// since recordNowAction built them.
bool isAdmitted(const UpcomingAutoRecordNotificationAction& action, ReminderStatus status) {
    if (std::holds_alternative<UpcomingAutoRecordNotificationAction::dismiss>(action.value)) return true;
    return offersRecordButton(status);
}

bool showsFailureCopy(const UpcomingReminderDisplayState& state) {
    return !state.isStarting && offersRecordButton(state.readiness.status) && lastAttemptFailed(state);
}

// Wider than canPerformPrimaryAction: with a failed last attempt and a status that offers no
// button, the reminder stays up, but showsFailureCopy is false and statusLine falls through to the
// readiness text.
bool isPresentable(const UpcomingReminderDisplayState& state) {
    return state.isStarting || lastAttemptFailed(state) || offersRecordButton(state.readiness.status) ||
           state.readiness.status == ReminderStatus::updateRequired;
}

bool canPerformPrimaryAction(const UpcomingReminderDisplayState& state) {
    return !state.isStarting && offersRecordButton(state.readiness.status);
}

std::string statusLine(const UpcomingReminderDisplayState& state) {
    if (state.isStarting) return text("recording.starting_status");
    if (showsFailureCopy(state)) return text("recording.start.failed_status");
    if (offersRecordButton(state.readiness.status)) return text("recording.readiness.ready_status");
    return UpcomingAutoRecordNotificationReadiness::statusText(state.readiness);
}

std::string primaryActionTitle(const UpcomingReminderDisplayState& state) {
    if (state.isStarting) return text("recording.starting_progress");
    if (showsFailureCopy(state)) return text("generic.try_again_action");
    // There is no default label, so compilers that warn about unhandled enumerators can point out
    // a newly added status. The four that break share the join or take-notes title below.
    switch (state.readiness.status) {
        case ReminderStatus::checking: return text("recording.readiness.checking_progress");
        case ReminderStatus::nextMeeting: return text("meeting.next.start_new_note");
        case ReminderStatus::recovering: return text("recording.recovery.progress");
        case ReminderStatus::recoveryBlocked: return text("recording.recovery.blocked_status_short");
        case ReminderStatus::busy: return text("recording.active_status_short");
        case ReminderStatus::unavailable: return text("generic.unavailable_status_short");
        case ReminderStatus::updateRequired: return upcomingReminderUpdateHelpText();
        case ReminderStatus::ready:
        case ReminderStatus::systemAudioCheckOnStart:
        case ReminderStatus::microphoneSetupNeeded:
        case ReminderStatus::systemAudioSetupNeeded: break;
    }
    return text(state.hasJoinLink ? "meeting.join_and_take_notes_action" : "meeting_detection.take_notes");
}

std::string primaryActionAccessibilityLabel(const UpcomingReminderDisplayState& state) {
    if (state.isStarting) return text("recording.starting_status");
    const auto status = state.readiness.status;
    if (status == ReminderStatus::updateRequired) return upcomingReminderUpdateHelpText();
    // Tested ahead of the button gate so that this status keeps its own label whatever
    // offersRecordButton answers for it.
    if (status == ReminderStatus::nextMeeting) return text("meeting.next.save_and_start");
    if (!offersRecordButton(status)) return UpcomingAutoRecordNotificationReadiness::statusText(state.readiness);
    return text(state.hasJoinLink ? "meeting.join_and_take_notes_accessibility" : "meeting.record_now_accessibility");
}

std::string upcomingReminderUpdateHelpText() {
    return core_bridge::NorvalisRequiredUpdatePolicy::localizedText("help", core_bridge::preferredLanguageIdentifier());
}

}  // namespace norvalis::app::overlay_presenting
