#pragma once

// The upcoming-meeting reminder: its values and the timing of one reminder.
//
// Dates are seconds since 1970 (UTC) with fractions (`UpcomingReminderDate`).
// `epochMilliseconds` turns one into whole milliseconds, halves rounded away
// from zero; a date that is not finite or lies outside the signed 64-bit
// millisecond range gives none. Reminder times are ISO 8601 texts in UTC,
// "yyyy-MM-ddTHH:mm:ss" with a fraction of one or more digits read first,
// then without one, followed by "Z" or an offset "+hhmm" / "+hh:mm"; anything
// else (a space instead of "T", a missing zone) gives no date.
//
// Timing is the core's. The automation timing of a document starts from the
// core's defaults and is parsed by the core only when the document is
// present, not empty and at most 65536 bytes (its status is not used). The
// reminder window of a notification at a time is the core's
// `notification_calendar_window_v2` over the start, the end when it parses
// and the notification's own timing document; with the defaults a reminder
// starting at 10:00 is due on [09:59, 10:10), or until an earlier end after
// the start. A start that does not parse, or lies outside the millisecond
// range, gives no window: never due, no timing text, no refresh.
//
//   dueNotifications       those due at the date, in input order
//   nextWakeDate           the earliest next boundary of any of them
//   timingCopy             before the start, the ICU relative phrase for the
//                          minutes left rounded up (at least 1) in the
//                          localization locale, abbreviated and numeric
//                          ("in 2 min."), or "native.reminder.starts_in"
//                          filled when ICU gives none; from the start on the
//                          text of "native.reminder.starts_now"
//   nextTimingRefreshDate  when that text changes: the next whole minute
//                          before the start, the start, the window's end,
//                          then none
//   isActionable           shown now, equal to the current one and due
//
// The authority fence answers `busy` at once when the account-scope cache's
// lock is held elsewhere; otherwise it runs the action under that lock only
// when its marker is present and still the cache's current projection
// (`performed`), else `revoked`. The action must not call back into the
// cache.
//
// The disposition reads "dismissed" and the older "cancelled", writes
// "dismissed"; any other text is dataCorrupted "Unknown reminder
// disposition". Diagnostics carry counts and case names only: no link and
// no title ever enters them.
//
// Everything here is an immutable value, except the fence, which is shared
// by reference; every function is pure apart from calling the core and may
// run on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_planning.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/overlay/upcoming_reminder_action_result.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include <norvalis/ffi/norvalis_core.h>

namespace norvalis::app::core_bridge {
class VelmoraNorvalisPrewarmedAuthScope;
}  // namespace norvalis::app::core_bridge

namespace norvalis::app::overlay_presenting {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;
using norvalis::app::support::rawValue;

using UpcomingReminderDate = std::chrono::sys_time<std::chrono::duration<double>>;

std::optional<std::int64_t> epochMilliseconds(UpcomingReminderDate date);
UpcomingReminderDate upcomingReminderDate(std::int64_t epochMilliseconds);
std::optional<UpcomingReminderDate> upcomingReminderDate(std::string_view iso8601);

inline constexpr std::size_t upcomingReminderTimingDocumentMaximumBytes = 65536;

// The sixteen automation timing values of a document (bytes), or the defaults.
AutomationTimingV1 upcomingReminderAutomationTiming(const std::optional<std::string>& document);

struct UpcomingReminderWindow {
    std::int64_t windowEndMs = 0;
    std::int64_t nextBoundaryMs = 0;  // meaningful only with hasNextBoundary
    bool hasNextBoundary = false;
    bool isDue = false;
    friend bool operator==(const UpcomingReminderWindow&, const UpcomingReminderWindow&) = default;
};

struct UpcomingAutoRecordNotification {
    std::string occurrenceID;  // "occurrence-" and 64 lower-case hexadecimal digits
    std::string meetingID;
    std::string title;
    std::string startTime;
    std::string endTime;
    std::optional<std::string> launchURL;
    std::optional<capture_state::NorvalisCalendarOccurrenceReference> calendarOccurrence;
    std::optional<std::string> automationTimingJSON;  // bytes
    friend bool operator==(const UpcomingAutoRecordNotification&, const UpcomingAutoRecordNotification&) = default;

    std::optional<UpcomingReminderDate> startDate() const;
    std::optional<UpcomingReminderDate> endDate() const;

    static std::optional<UpcomingReminderWindow> reminderWindow(const UpcomingAutoRecordNotification& notification,
                                                                std::int64_t nowMs);
    static std::vector<UpcomingAutoRecordNotification> dueNotifications(
        const std::vector<UpcomingAutoRecordNotification>& notifications, UpcomingReminderDate date);
    static std::optional<UpcomingReminderDate> nextWakeDate(
        const std::vector<UpcomingAutoRecordNotification>& notifications, UpcomingReminderDate date);
    static std::optional<std::string> timingCopy(const UpcomingAutoRecordNotification& notification,
                                                 UpcomingReminderDate date);
    static std::optional<UpcomingReminderDate> nextTimingRefreshDate(const UpcomingAutoRecordNotification& notification,
                                                                     UpcomingReminderDate date);
    static bool isActionable(const UpcomingAutoRecordNotification& notification,
                             const std::optional<UpcomingAutoRecordNotification>& current, UpcomingReminderDate date);

    // The reminder of one scheduled selection (upcoming_reminder_planning.hpp).
    static std::optional<UpcomingAutoRecordNotification> fromSelection(
        const calendar_contract::CalendarPlanningSelection& selection,
        const std::map<std::string, calendar_contract::CalendarEvent>& eventsByReference,
        const std::optional<std::string>& automationTimingJSON);
};

// What the user asks of a reminder.
struct UpcomingAutoRecordNotificationAction {
    struct recordNow {
        UpcomingAutoRecordNotification notification;
        friend bool operator==(const recordNow&, const recordNow&) = default;
    };
    struct dismiss {
        UpcomingAutoRecordNotification notification;
        friend bool operator==(const dismiss&, const dismiss&) = default;
    };
    std::variant<recordNow, dismiss> value;
    const UpcomingAutoRecordNotification& notification() const;
    friend bool operator==(const UpcomingAutoRecordNotificationAction&,
                           const UpcomingAutoRecordNotificationAction&) = default;
};

struct UpcomingAutoRecordNotificationActionAdmission {
    bool isAllowed = false;
    std::optional<capture_state::NorvalisCalendarOccurrenceReference> calendarOccurrence;
    friend bool operator==(const UpcomingAutoRecordNotificationActionAdmission&,
                           const UpcomingAutoRecordNotificationActionAdmission&) = default;
};

// One reminder as presented under one presentation (the token is a UUID in
// canonical text).
struct UpcomingAutoRecordNotificationSuppressionToken {
    UpcomingAutoRecordNotification notification;
    std::string presentationActionToken;
    friend bool operator==(const UpcomingAutoRecordNotificationSuppressionToken&,
                           const UpcomingAutoRecordNotificationSuppressionToken&) = default;
};

enum class UpcomingAutoRecordNotificationPresentationMode { candidates, revokeResidentSnapshot };

class UpcomingAutoRecordNotificationAuthorityFence {
public:
    enum class Outcome { busy, revoked, performed };

    UpcomingAutoRecordNotificationAuthorityFence(
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> authority, std::optional<std::string> marker);

    const std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope>& authority() const noexcept {
        return authority_;
    }
    const std::optional<std::string>& marker() const noexcept { return marker_; }

    Outcome perform(const std::function<void()>& action) const;

private:
    const std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> authority_;
    const std::optional<std::string> marker_;
};

struct UpcomingAutoRecordNotificationPresentation {
    std::uint64_t revision = 0;
    std::vector<UpcomingAutoRecordNotification> candidates;
    UpcomingAutoRecordNotificationPresentationMode mode = UpcomingAutoRecordNotificationPresentationMode::candidates;
    bool reminderEnabled = false;
    std::optional<std::string> authorityMarker;
    // Shared: every copy fences against the same authority and marker.
    std::shared_ptr<const UpcomingAutoRecordNotificationAuthorityFence> authorityFence;
};

enum class UpcomingAutoRecordNotificationDisposition { dismissed };

inline constexpr std::string_view unknownReminderDispositionDescription = "Unknown reminder disposition";

// "dismissed" only.
std::optional<UpcomingAutoRecordNotificationDisposition> upcomingDispositionFromRawValue(std::string_view text);
std::string_view rawValue(UpcomingAutoRecordNotificationDisposition disposition);
support::Decoded<UpcomingAutoRecordNotificationDisposition> decodeJSON(
    std::type_identity<UpcomingAutoRecordNotificationDisposition>, const support::JSON& value,
    const support::CodingPath& path);
support::OrderedJSON encodeJSON(UpcomingAutoRecordNotificationDisposition disposition);

struct CalendarReminderAutomationPolicy {
    bool localSetupComplete = false;
    bool hostedAutomationAllowed = false;
    bool autoRecordPopupsAllowed = false;
    std::optional<std::string> automationTimingJSON;  // bytes
    friend bool operator==(const CalendarReminderAutomationPolicy&, const CalendarReminderAutomationPolicy&) = default;
};

struct CalendarReminderPlanningDiagnostics {
    enum class Outcome { invalidInput, plannerUnavailable, plannerFailed, planned };

    Outcome outcome = Outcome::invalidInput;
    std::int64_t observationCount = 0;
    std::int64_t candidateCount = 0;
    std::int64_t joinCandidateCount = 0;
    std::vector<calendar_contract::CalendarPlanningBlockedReason> blockedReasons;
    // How many of the observations sent had their title cleaned of control
    // and format characters or cut to length; not one of the fields below.
    std::int64_t cleanedTitleCount = 0;
    friend bool operator==(const CalendarReminderPlanningDiagnostics&,
                           const CalendarReminderPlanningDiagnostics&) = default;

    // "outcome" (the case name), the three counts as decimal texts, and
    // "blockedReason.<wire word>": "true" for each blocked reason.
    std::map<std::string, std::string> diagnosticFields() const;
};

}  // namespace norvalis::app::overlay_presenting

namespace norvalis::app::support {

template <>
struct EnumWords<overlay_presenting::CalendarReminderPlanningDiagnostics::Outcome> {
    using E = overlay_presenting::CalendarReminderPlanningDiagnostics::Outcome;
    static constexpr std::string_view typeName = "CalendarReminderPlanningDiagnostics.Outcome";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::invalidInput, "invalidInput"},
        {E::plannerUnavailable, "plannerUnavailable"},
        {E::plannerFailed, "plannerFailed"},
        {E::planned, "planned"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::overlay_presenting {}  // namespace norvalis::app::overlay_presenting
