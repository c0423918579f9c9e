/*
 * Gives upcoming-meeting reminders their timing, their guarded actions and their stored dismissal.
 * Times move between fractional-second dates and whole epoch milliseconds, and the core decides
 * from start, end, current time and automation timing whether a reminder's window is open.
 * `reminderWindow` is the shared step: due lists, wake times and copy refreshes all rest on it,
 * and `isActionable` reaches it through the due list. Unreadable or out-of-range dates yield an
 * empty result instead of an error, so a bad reminder drops out without stopping the others.
 */
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include "norvalis/app/core_bridge/client_policy.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/support/iso8601_instant.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay_presenting {

using support::decodeJSON;
using support::encodeJSON;
using support::rawValue;

namespace {

using Seconds = std::chrono::duration<double>;

// The relative phrase for `minutes` ahead, or none when ICU has none.
std::optional<std::string> relativeMinutesPhrase(std::int64_t minutes) {
    // ICU calls do nothing when handed a status that already holds a failure, so it must start at
    // zero and be checked after each step.
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(support::norvalis_l10n::locale(), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString phrase;
    // The numeric form keeps the number in the phrase, and a positive value means the future, as
    // in "in 5 min" in English.
    formatter.formatNumeric(static_cast<double>(minutes), UDAT_REL_UNIT_MINUTE, phrase, status);
    if (U_FAILURE(status) || phrase.isEmpty()) return std::nullopt;
    std::string out;
    phrase.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::int64_t> epochMilliseconds(UpcomingReminderDate date) {
    const double milliseconds = date.time_since_epoch().count() * 1000.0;
    // Infinities and values that are not numbers must go before the range test, since comparisons
    // with the latter are false and would let them through.
    if (!std::isfinite(milliseconds)) return std::nullopt;
    const double rounded = std::round(milliseconds);
    // 2^63 is exact as a double; everything from it on is outside.
    constexpr double limit = 9223372036854775808.0;
    // Converting a double outside the 64-bit range is undefined behaviour, so the test comes
    // before the cast. The lower bound is itself representable and is accepted; the upper one is
    // not.
    if (rounded < -limit || rounded >= limit) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

UpcomingReminderDate upcomingReminderDate(std::int64_t epochMilliseconds) {
    // Dividing as a double keeps the milliseconds: 1500 becomes 1.5 seconds, where integer
    // division would give 1.
    return UpcomingReminderDate{Seconds(static_cast<double>(epochMilliseconds) / 1000.0)};
}

std::optional<UpcomingReminderDate> upcomingReminderDate(std::string_view iso8601) {
    // Tried with fractional seconds first and then without, so both spellings of a start time are
    // read.
    auto instant = support::readISO8601Instant(iso8601, {.fraction = true});
    if (!instant) instant = support::readISO8601Instant(iso8601, {.fraction = false});
    if (!instant) return std::nullopt;
    return UpcomingReminderDate{Seconds(static_cast<double>(instant->seconds) + instant->nanoseconds / 1e9)};
}

AutomationTimingV1 upcomingReminderAutomationTiming(const std::optional<std::string>& document) {
    const core_bridge::velmora_norvalis_core_bridge::CoreFunctions core;
    // These defaults are what the caller gets when the document is absent, empty or over the size
    // limit.
    AutomationTimingV1 timing = core.automation_timing_default_v1();
    if (document && !document->empty() && document->size() <= upcomingReminderTimingDocumentMaximumBytes) {
        // The core writes its defaults first; whatever the record then holds is used.
        (void)core_bridge::velmora_norvalis_core_bridge::parseAutomationTiming(*document, timing, core);
    }
    return timing;
}

std::optional<UpcomingReminderDate> UpcomingAutoRecordNotification::startDate() const {
    return upcomingReminderDate(std::string_view(startTime));
}

std::optional<UpcomingReminderDate> UpcomingAutoRecordNotification::endDate() const {
    return upcomingReminderDate(std::string_view(endTime));
}

// A readable start is required, while an end is optional. Returns nothing when the start cannot be
// expressed in milliseconds; otherwise the core's answer is copied field by field.
std::optional<UpcomingReminderWindow> UpcomingAutoRecordNotification::reminderWindow(
    const UpcomingAutoRecordNotification& notification, std::int64_t nowMs) {
    const auto start = notification.startDate();
    if (!start) return std::nullopt;
    const auto startMs = epochMilliseconds(*start);
    if (!startMs) return std::nullopt;
    std::optional<std::int64_t> endMs;
    // An end that is missing, unreadable or out of range is treated as no end: the core then
    // receives 0 with the presence flag 0, so the 0 is not taken for a time.
    if (const auto end = notification.endDate()) endMs = epochMilliseconds(*end);
    const AutomationTimingV1 timing = upcomingReminderAutomationTiming(notification.automationTimingJSON);
    const core_bridge::velmora_norvalis_core_bridge::CoreFunctions core;
    const CalendarReminderWindow window =
        core.notification_calendar_window_v2(*startMs, endMs.value_or(0), endMs ? 1 : 0, nowMs, timing);
    return UpcomingReminderWindow{window.end_ms, window.next_change_ms, window.has_next_change != 0,
                                  window.in_window != 0};
}

std::vector<UpcomingAutoRecordNotification> UpcomingAutoRecordNotification::dueNotifications(
    const std::vector<UpcomingAutoRecordNotification>& notifications, UpcomingReminderDate date) {
    std::vector<UpcomingAutoRecordNotification> due;
    const auto nowMs = epochMilliseconds(date);
    if (!nowMs) return due;
    for (const auto& notification : notifications) {
        const auto window = reminderWindow(notification, *nowMs);
        // Due reminders keep the order of the input list.
        if (window && window->isDue) due.push_back(notification);
    }
    return due;
}

std::optional<UpcomingReminderDate> UpcomingAutoRecordNotification::nextWakeDate(
    const std::vector<UpcomingAutoRecordNotification>& notifications, UpcomingReminderDate date) {
    const auto nowMs = epochMilliseconds(date);
    if (!nowMs) return std::nullopt;
    std::optional<std::int64_t> earliest;
    for (const auto& notification : notifications) {
        const auto window = reminderWindow(notification, *nowMs);
        // A reminder whose window has no further change needs no wake-up and must not supply a
        // meaningless boundary.
        if (!window || !window->hasNextBoundary) continue;
        if (!earliest || window->nextBoundaryMs < *earliest) earliest = window->nextBoundaryMs;
    }
    if (!earliest) return std::nullopt;
    return upcomingReminderDate(*earliest);
}

std::optional<std::string> UpcomingAutoRecordNotification::timingCopy(
    const UpcomingAutoRecordNotification& notification, UpcomingReminderDate date) {
    const auto start = notification.startDate();
    if (!start) return std::nullopt;
    if (*start > date) {
        const double seconds = (*start - date).count();
        // Rounds up, so 61 seconds reads as 2 minutes and 20 seconds as 1; a meeting still ahead
        // never reads as 0 minutes. `nextTimingRefreshDate` rounds the same way and must change
        // together with this.
        const auto minutes = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds / 60.0)));
        // The app's own localized text stands in when ICU fails or returns an empty phrase.
        if (auto phrase = relativeMinutesPhrase(minutes)) return phrase;
        return support::norvalis_l10n::format("native.reminder.starts_in", {{"minutes", std::to_string(minutes)}});
    }
    // Also the answer long after the start; this method does not look at the window's end.
    return support::norvalis_l10n::string("native.reminder.starts_now");
}

std::optional<UpcomingReminderDate> UpcomingAutoRecordNotification::nextTimingRefreshDate(
    const UpcomingAutoRecordNotification& notification, UpcomingReminderDate date) {
    const auto start = notification.startDate();
    if (!start) return std::nullopt;
    // The window's end does not depend on the time asked for.
    const auto window = reminderWindow(notification, 0);
    if (!window) return std::nullopt;
    const UpcomingReminderDate windowEnd = upcomingReminderDate(window->windowEndMs);
    // At or after the end there is nothing left to refresh, which ends the chain of refreshes.
    if (date >= windowEnd) return std::nullopt;
    if (date < *start) {
        const auto minutes = static_cast<std::int64_t>(std::ceil((*start - date).count() / 60.0));
        // Wakes when the rounded count drops by one. At 150 seconds ahead the copy says 3 minutes,
        // so the refresh falls 120 seconds before the start, 30 seconds from now. At exactly 120
        // seconds it falls 60 seconds before the start, so the result stays later than `date`.
        if (minutes > 1) return *start - Seconds(static_cast<double>(minutes - 1) * 60.0);
        // Within the last minute the next change of wording is the start itself.
        return *start;
    }
    return windowEnd;
}

bool UpcomingAutoRecordNotification::isActionable(const UpcomingAutoRecordNotification& notification,
                                                  const std::optional<UpcomingAutoRecordNotification>& current,
                                                  UpcomingReminderDate date) {
    // Compares the whole notification, so an action on a reminder that has since been replaced or
    // edited is refused, as is one outside its window.
    return current && *current == notification && !dueNotifications({notification}, date).empty();
}

const UpcomingAutoRecordNotification& UpcomingAutoRecordNotificationAction::notification() const {
    // The explicit reference return type keeps the lambda from returning a copy, which would
    // dangle. The result lives only as long as the action.
    return std::visit([](const auto& action) -> const UpcomingAutoRecordNotification& { return action.notification; },
                      value);
}

UpcomingAutoRecordNotificationAuthorityFence::UpcomingAutoRecordNotificationAuthorityFence(
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> authority, std::optional<std::string> marker)
    : authority_(std::move(authority)), marker_(std::move(marker)) {}

// Hands the action to the authority together with the stored marker. `busy` is kept apart from
// `revoked` so callers can tell a temporary refusal from a lost authority.
UpcomingAutoRecordNotificationAuthorityFence::Outcome UpcomingAutoRecordNotificationAuthorityFence::perform(
    const std::function<void()>& action) const {
    if (!authority_) return Outcome::revoked;
    switch (authority_->tryWithCurrentProjection(marker_, action)) {
        case core_bridge::VelmoraNorvalisPrewarmedAuthScope::ProjectionAccess::accepted: return Outcome::performed;
        case core_bridge::VelmoraNorvalisPrewarmedAuthScope::ProjectionAccess::busy: return Outcome::busy;
        case core_bridge::VelmoraNorvalisPrewarmedAuthScope::ProjectionAccess::refused: break;
    }
    return Outcome::revoked;
}

// Stricter than `decodeJSON` below: "cancelled" is not accepted here.
std::optional<UpcomingAutoRecordNotificationDisposition> upcomingDispositionFromRawValue(std::string_view text) {
    if (text == "dismissed") return UpcomingAutoRecordNotificationDisposition::dismissed;
    return std::nullopt;
}

// The argument is ignored because every disposition is written as "dismissed"; a second
// disposition would need its own word here.
std::string_view rawValue(UpcomingAutoRecordNotificationDisposition) { return "dismissed"; }

support::Decoded<UpcomingAutoRecordNotificationDisposition> decodeJSON(
    std::type_identity<UpcomingAutoRecordNotificationDisposition>, const support::JSON& value,
    const support::CodingPath& path) {
    if (!value.is_string()) return std::unexpected(typeMismatch(path, "string", value));
    const auto& text = value.get_ref<const std::string&>();
    // "cancelled" is what older versions wrote for the same choice.
    if (text == "dismissed" || text == "cancelled") return UpcomingAutoRecordNotificationDisposition::dismissed;
    return std::unexpected(
        support::DecodingError::dataCorrupted(path, std::string(unknownReminderDispositionDescription)));
}

support::OrderedJSON encodeJSON(UpcomingAutoRecordNotificationDisposition disposition) {
    return support::OrderedJSON(std::string(rawValue(disposition)));
}

std::map<std::string, std::string> CalendarReminderPlanningDiagnostics::diagnosticFields() const {
    std::map<std::string, std::string> fields{
        {"outcome", std::string(rawValue(outcome))},
        {"observationCount", std::to_string(observationCount)},
        {"candidateCount", std::to_string(candidateCount)},
        {"joinCandidateCount", std::to_string(joinCandidateCount)},
    };
    // Each reason gets its own key, so a reason listed twice still yields one field.
    for (const auto reason : blockedReasons) fields["blockedReason." + std::string(rawValue(reason))] = "true";
    return fields;
}

}  // namespace norvalis::app::overlay_presenting
