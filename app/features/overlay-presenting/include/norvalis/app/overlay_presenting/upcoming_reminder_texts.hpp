#pragma once

// What the compact upcoming-meeting reminder says and offers, from four
// facts: the readiness, whether this reminder's record-now start is running,
// the result of its last record-now attempt, and whether it has a join link
// (together an `UpcomingReminderDisplayState`).
//
// A recordable status is one that `offersRecordButton`. The failure copy
// shows when no start is running, the status is recordable and the last
// attempt ended `notReady` or `failed`; a busy or unavailable reminder never
// shows it (the button could not try again), yet a failed attempt keeps the
// reminder presentable.
//
//   statusLine        starting > failure copy > "Ready to record" > the readiness's own line
//   primaryActionTitle starting > "Try again" > per status; recordable ones
//                     "Join & take notes" with a join link, else "Take notes"
//   accessibility     starting > required-update text > next meeting > the
//                     readiness line when not recordable > join or record-now
//                     label (the failure copy does not change it)
//
// Texts come from `norvalis_l10n`; the required-update text is the "help"
// text of the required-update table in `preferredLanguageIdentifier()`.
// Pure functions; the reminder's views call them on the main thread.

#include <optional>
#include <string>

#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"

namespace norvalis::app::overlay_presenting {

struct UpcomingReminderDisplayState {
    UpcomingAutoRecordNotificationReadiness readiness;
    bool isStarting = false;
    std::optional<overlay::UpcomingAutoRecordNotificationActionResult> lastActionResult;
    bool hasJoinLink = false;
    friend bool operator==(const UpcomingReminderDisplayState&, const UpcomingReminderDisplayState&) = default;
};

// `recordNow` of the notification when the status offers the record button.
std::optional<UpcomingAutoRecordNotificationAction> recordNowAction(
    const UpcomingAutoRecordNotification& notification, UpcomingAutoRecordNotificationReadiness::Status status);
// Dismissing is always admitted; recording now only when the status offers the button.
bool isAdmitted(const UpcomingAutoRecordNotificationAction& action,
                UpcomingAutoRecordNotificationReadiness::Status status);

bool showsFailureCopy(const UpcomingReminderDisplayState& state);
bool isPresentable(const UpcomingReminderDisplayState& state);
bool canPerformPrimaryAction(const UpcomingReminderDisplayState& state);

std::string statusLine(const UpcomingReminderDisplayState& state);
std::string primaryActionTitle(const UpcomingReminderDisplayState& state);
std::string primaryActionAccessibilityLabel(const UpcomingReminderDisplayState& state);

// The required-update table's "help" text in the user's first preferred language.
std::string upcomingReminderUpdateHelpText();

}  // namespace norvalis::app::overlay_presenting
