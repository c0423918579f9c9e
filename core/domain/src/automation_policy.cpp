/*
 * Reads automation settings from JSON and works out when calendar reminders apply. Parsing starts
 * from the built-in defaults and replaces each setting on its own, so one bad value does not
 * discard the rest; pairs that must stay in order are compared only after all have been read. The
 * policy holds seconds, and a subset of it is copied out as timing values. The reminder functions
 * are separate arithmetic on milliseconds: one builds a window around a start time, the other
 * finds the next moment at which the state of such a window changes.
 */
#include "norvalis/domain/automation_policy.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "saturating_time.hpp"

namespace norvalis::domain::notifications {

namespace {

// Ties a JSON key to the policy field it fills through a member pointer, so one loop handles the
// whole table. Both bounds are inclusive, and no minimum may be negative because accepted values
// are cast to unsigned.
struct SecondsKey {
    std::string_view key;
    std::uint64_t AutomationPolicy::*field;
    std::int64_t minimum;
    std::int64_t maximum;
};

// Every seconds value but the calendar refresh interval, which clamps.
constexpr std::array<SecondsKey, 22> kSecondsKeys{{
    {"meeting_end_lead_seconds", &AutomationPolicy::meeting_end_lead, 0, 1800},
    {"meeting_end_uncertain_grace_seconds", &AutomationPolicy::meeting_end_uncertain_grace, 0, 1800},
    {"meeting_end_poll_seconds", &AutomationPolicy::meeting_end_poll, 15, 120},
    {"meeting_end_ongoing_grace_seconds", &AutomationPolicy::meeting_end_ongoing_grace, 0, 600},
    {"meeting_end_stop_countdown_seconds", &AutomationPolicy::meeting_end_stop_countdown, 30, 300},
    {"meeting_end_evidence_ttl_seconds", &AutomationPolicy::meeting_end_evidence_ttl, 10, 45},
    {"meeting_end_error_backoff_seconds", &AutomationPolicy::meeting_end_error_backoff, 30, 3600},
    {"consent_countdown_seconds", &AutomationPolicy::consent_countdown, 1, 30},
    {"calendar_reminder_lead_seconds", &AutomationPolicy::calendar_reminder_lead, 1, 3600},
    {"calendar_reminder_late_seconds", &AutomationPolicy::calendar_reminder_late, 0, 3600},
    {"calendar_missing_end_seconds", &AutomationPolicy::calendar_missing_end, 60, 43200},
    {"detection_native_active_seconds", &AutomationPolicy::detection_native_active, 1, 300},
    {"detection_browser_active_seconds", &AutomationPolicy::detection_browser_active, 1, 300},
    {"detection_quiet_seconds", &AutomationPolicy::detection_quiet, 300, 600},
    {"detection_cooldown_seconds", &AutomationPolicy::detection_cooldown, 0, 3600},
    {"detection_presentation_seconds", &AutomationPolicy::detection_presentation, 1, 1800},
    {"silence_initial_seconds", &AutomationPolicy::silence_initial, 60, 3600},
    {"silence_reminder_hold_seconds", &AutomationPolicy::silence_reminder_hold, 1, 3600},
    {"silence_stop_countdown_seconds", &AutomationPolicy::silence_stop_countdown, 30, 3600},
    {"calendar_end_quiet_seconds", &AutomationPolicy::calendar_end_quiet, 30, 3600},
    {"recording_limit_warning_seconds", &AutomationPolicy::recording_limit_warning, 60, 3600},
    {"recording_limit_seconds", &AutomationPolicy::recording_limit, 3600, 43200},
}};

struct FlagKey {
    std::string_view key;
    bool AutomationPolicy::*field;
};

constexpr std::array<FlagKey, 5> kFlagKeys{{
    {"encryption_fail_closed", &AutomationPolicy::encryption_fail_closed},
    {"sqlcipher_enabled", &AutomationPolicy::sqlcipher_enabled},
    {"audio_encryption_enabled", &AutomationPolicy::audio_encryption_enabled},
    {"meeting_end_detection_enabled", &AutomationPolicy::meeting_end_detection_enabled},
    {"lid_close_auto_stop_enabled", &AutomationPolicy::lid_close_auto_stop_enabled},
}};

// The member as a signed 64-bit integer, when it is a JSON integer that fits
// one. A fraction or exponent (5.0 included), a string, a Boolean or an
// integer above the signed range counts as absent.
std::optional<std::int64_t> integer_member(const nlohmann::json& document, std::string_view key) {
    const auto found = document.find(key);
    if (found == document.end()) return std::nullopt;
    // This test must come before is_number_integer, which is also true for unsigned numbers.
    // Without the range check, 18446744073709551615 would convert to -1, the value that turns
    // silence auto stop off.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

AutomationPolicy default_automation_policy() { return AutomationPolicy{}; }

// A null pointer or a non-object yields plain defaults. No input is reported as an error, so a
// caller cannot tell a rejected value from an absent one.
AutomationPolicy parse_automation_policy(const nlohmann::json* document) {
    AutomationPolicy policy;
    if (document == nullptr || !document->is_object()) return policy;

    for (const auto& entry : kSecondsKeys) {
        const auto value = integer_member(*document, entry.key);
        // Values out of range are dropped, not clamped: a consent_countdown_seconds of 45 exceeds
        // 30 and leaves the default in place.
        if (value && *value >= entry.minimum && *value <= entry.maximum) {
            policy.*entry.field = static_cast<std::uint64_t>(*value);
        }
    }
    if (const auto refresh = integer_member(*document, "calendar_refresh_interval_seconds")) {
        // Clamping happens on the signed value before the cast, so -5 becomes 60 and not a huge
        // unsigned number; 7200 becomes 3600.
        policy.calendar_refresh_interval = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*refresh, 60, 3600));
    }
    for (const auto& entry : kFlagKeys) {
        const auto found = document->find(entry.key);
        // Only real JSON Booleans count; 0, 1 and "true" leave the default.
        if (found != document->end() && found->is_boolean()) policy.*entry.field = found->get<bool>();
    }
    // The value -1 switches the automatic stop off. It lies outside the 30 to 3600 range in the
    // table, so the countdown itself keeps its default. An absent key or another rejected value,
    // such as 0, leaves the stop enabled.
    policy.silence_auto_stop_enabled = integer_member(*document, "silence_stop_countdown_seconds") != -1;

    const AutomationPolicy defaults;
    // Polling has to be shorter than the evidence lifetime. Each value can be in range and still
    // break this, as 60 and 45 do. Both are then reset, since replacing just one could leave
    // another bad pair.
    if (policy.meeting_end_poll >= policy.meeting_end_evidence_ttl) {
        policy.meeting_end_poll = defaults.meeting_end_poll;
        policy.meeting_end_evidence_ttl = defaults.meeting_end_evidence_ttl;
    }
    // The warning must come before the limit. When both values come from the document, their
    // ranges let this fail only at 3600 and 3600, and then both return to their defaults.
    if (policy.recording_limit_warning >= policy.recording_limit) {
        policy.recording_limit_warning = defaults.recording_limit_warning;
        policy.recording_limit = defaults.recording_limit;
    }
    return policy;
}

// Values stay in seconds. The meeting-end settings and the flags are not carried over, so
// silence_stop_countdown holds a normal number even when silence_auto_stop_enabled is false; that
// flag must be read from the policy.
AutomationTimingV1 automation_timing(const AutomationPolicy& policy) {
    return AutomationTimingV1{
        .consent_countdown = policy.consent_countdown,
        .calendar_refresh_interval = policy.calendar_refresh_interval,
        .calendar_reminder_lead = policy.calendar_reminder_lead,
        .calendar_reminder_late = policy.calendar_reminder_late,
        .calendar_missing_end = policy.calendar_missing_end,
        .detection_native_active = policy.detection_native_active,
        .detection_browser_active = policy.detection_browser_active,
        .detection_quiet = policy.detection_quiet,
        .detection_cooldown = policy.detection_cooldown,
        .detection_presentation = policy.detection_presentation,
        .silence_initial = policy.silence_initial,
        .silence_reminder_hold = policy.silence_reminder_hold,
        .silence_stop_countdown = policy.silence_stop_countdown,
        .calendar_end_quiet = policy.calendar_end_quiet,
        .recording_limit_warning = policy.recording_limit_warning,
        .recording_limit = policy.recording_limit,
    };
}

// With start 10000, lead 3000, late 5000 and end 12000, the window runs from 7000 to 12000.
// Without an end, or with one at or before the start, it runs to 15000.
ReminderWindow reminder_window(std::int64_t start_ms, bool has_end, std::int64_t end_ms, std::int64_t lead_ms,
                               std::int64_t late_ms) {
    // The lead is at least 1 ms, so the window opens before the start unless the subtraction
    // saturates. A negative late value counts as 0.
    const std::int64_t lead = lead_ms >= 2 ? lead_ms : 1;
    const std::int64_t late = late_ms > 0 ? late_ms : 0;
    const std::int64_t open_end = timing::saturating_add(start_ms, late);
    ReminderWindow window{
        .window_start_ms = timing::saturating_sub(start_ms, lead),
        .window_end_ms = has_end && end_ms > start_ms ? std::min(open_end, end_ms) : open_end,
    };
    // Equality at the lower side is allowed because saturation at the smallest integer can make
    // the window open exactly at the start.
    assert(window.window_start_ms <= start_ms && start_ms <= window.window_end_ms);
    return window;
}

// Gives the earliest of the three boundaries strictly after now_ms, whatever their order, or
// nothing once all have passed. For 7000, 10000 and 12000 with now at 10000 it returns 12000; a
// boundary equal to now counts as reached, so a caller that waits for the result moves forward.
std::optional<std::int64_t> next_window_boundary(std::int64_t window_start_ms, std::int64_t window_end_ms,
                                                 std::int64_t start_ms, std::int64_t now_ms) {
    std::optional<std::int64_t> next;
    for (const std::int64_t boundary : {window_start_ms, start_ms, window_end_ms}) {
        if (boundary > now_ms && (!next || boundary < *next)) next = boundary;
    }
    return next;
}

}  // namespace norvalis::domain::notifications
