#pragma once

// The automation policy: one small JSON document that tunes every timed
// behaviour of the core (meeting-end polling, the consent countdown, calendar
// refresh and reminder windows, meeting detection, the silence and duration
// limits of a running recording) and three storage-encryption switches.
//
// Reading it never fails. Every value that is absent, not a JSON integer that
// fits a signed 64-bit number, or outside its accepted range takes its
// default; values are never clamped to the nearest bound, except the calendar
// refresh interval, which is clamped into [60, 3600]. Two pairs must be
// ordered (poll interval before evidence lifetime, recording-limit warning
// before the limit); a pair that is not reverts both of its values.
//
// Document keys, defaults and accepted ranges (seconds, inclusive):
//
//   "meeting_end_lead_seconds"              300    0..1800
//   "meeting_end_uncertain_grace_seconds"   300    0..1800
//   "meeting_end_poll_seconds"               30   15..120
//   "meeting_end_ongoing_grace_seconds"      90    0..600
//   "meeting_end_stop_countdown_seconds"     60   30..300
//   "meeting_end_evidence_ttl_seconds"       45   10..45
//   "meeting_end_error_backoff_seconds"      60   30..3600
//   "consent_countdown_seconds"               5    1..30
//   "calendar_refresh_interval_seconds"    3600   clamped into 60..3600
//   "calendar_reminder_lead_seconds"         60    1..3600
//   "calendar_reminder_late_seconds"        600    0..3600
//   "calendar_missing_end_seconds"         1800   60..43200
//   "detection_native_active_seconds"         5    1..300
//   "detection_browser_active_seconds"       30    1..300
//   "detection_quiet_seconds"               300  300..600
//   "detection_cooldown_seconds"            600    0..3600
//   "detection_presentation_seconds"        300    1..1800
//   "silence_initial_seconds"               300   60..3600
//   "silence_reminder_hold_seconds"         300    1..3600
//   "silence_stop_countdown_seconds"        300   30..3600
//   "calendar_end_quiet_seconds"            120   30..3600
//   "recording_limit_warning_seconds"       600   60..3600
//   "recording_limit_seconds"             43200 3600..43200
//
// Switches (a JSON Boolean, else the default): "encryption_fail_closed",
// "sqlcipher_enabled", "audio_encryption_enabled",
// "meeting_end_detection_enabled" (all false) and
// "lid_close_auto_stop_enabled" (true). The silence auto-stop has no key of
// its own: it is off exactly when "silence_stop_countdown_seconds" is the
// integer -1 (which also leaves that countdown at its default).
//
// The reminder window functions are the time arithmetic of a calendar
// reminder; all of it saturates at the signed 64-bit limits.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace norvalis::domain::notifications {

// The parsed policy: 23 durations in seconds, then 6 switches. Copied whole,
// by value, into every holder that needs it. A default-constructed policy is
// the policy of an empty document.
struct AutomationPolicy {
    std::uint64_t meeting_end_lead = 300;
    std::uint64_t meeting_end_uncertain_grace = 300;
    std::uint64_t meeting_end_poll = 30;
    std::uint64_t meeting_end_ongoing_grace = 90;
    std::uint64_t meeting_end_stop_countdown = 60;
    std::uint64_t meeting_end_evidence_ttl = 45;
    std::uint64_t meeting_end_error_backoff = 60;
    std::uint64_t consent_countdown = 5;
    std::uint64_t calendar_refresh_interval = 3600;
    std::uint64_t calendar_reminder_lead = 60;
    std::uint64_t calendar_reminder_late = 600;
    std::uint64_t calendar_missing_end = 1800;
    std::uint64_t detection_native_active = 5;
    std::uint64_t detection_browser_active = 30;
    std::uint64_t detection_quiet = 300;
    std::uint64_t detection_cooldown = 600;
    std::uint64_t detection_presentation = 300;
    std::uint64_t silence_initial = 300;
    std::uint64_t silence_reminder_hold = 300;
    std::uint64_t silence_stop_countdown = 300;
    std::uint64_t calendar_end_quiet = 120;
    std::uint64_t recording_limit_warning = 600;
    std::uint64_t recording_limit = 43200;
    bool audio_encryption_enabled = false;
    bool sqlcipher_enabled = false;
    bool encryption_fail_closed = false;
    bool meeting_end_detection_enabled = false;
    bool silence_auto_stop_enabled = true;
    bool lid_close_auto_stop_enabled = true;

    AutomationPolicy() = default;
    // The defaults a recording engine starts from before any document
    // arrives: the table defaults with the engine's own audio-encryption flag.
    explicit AutomationPolicy(bool audio_encryption_enabled) : audio_encryption_enabled(audio_encryption_enabled) {}

    friend bool operator==(const AutomationPolicy&, const AutomationPolicy&) = default;
};

// The policy of an empty document.
AutomationPolicy default_automation_policy();

// Reads a policy document. No document (nullptr), or a value that is not a
// JSON object, gives the default policy. Never fails.
AutomationPolicy parse_automation_policy(const nlohmann::json* document);
inline AutomationPolicy parse_automation_policy(const nlohmann::json& document) {
    return parse_automation_policy(&document);
}

// The sixteen timing values the application reads, in seconds, in this order.
// Its default fill is automation_timing(AutomationPolicy{}).
struct AutomationTimingV1 {
    std::uint64_t consent_countdown = 0;
    std::uint64_t calendar_refresh_interval = 0;
    std::uint64_t calendar_reminder_lead = 0;
    std::uint64_t calendar_reminder_late = 0;
    std::uint64_t calendar_missing_end = 0;
    std::uint64_t detection_native_active = 0;
    std::uint64_t detection_browser_active = 0;
    std::uint64_t detection_quiet = 0;
    std::uint64_t detection_cooldown = 0;
    std::uint64_t detection_presentation = 0;
    std::uint64_t silence_initial = 0;
    std::uint64_t silence_reminder_hold = 0;
    std::uint64_t silence_stop_countdown = 0;
    std::uint64_t calendar_end_quiet = 0;
    std::uint64_t recording_limit_warning = 0;
    std::uint64_t recording_limit = 0;

    friend bool operator==(const AutomationTimingV1&, const AutomationTimingV1&) = default;
};

AutomationTimingV1 automation_timing(const AutomationPolicy& policy);

// The time during which a reminder of an event is shown, in milliseconds
// since the epoch. window_start_ms <= start_ms <= window_end_ms (with the
// saturated values at the limits).
struct ReminderWindow {
    std::int64_t window_start_ms = 0;
    std::int64_t window_end_ms = 0;

    friend bool operator==(const ReminderWindow&, const ReminderWindow&) = default;
};

// The window opens `lead_ms` before the start (at least 1 ms) and closes
// `late_ms` after it (at least 0), or at the event's end when it has one that
// lies after the start and before that. Callers pass the policy's reminder
// lead and late seconds times 1000.
ReminderWindow reminder_window(std::int64_t start_ms, bool has_end, std::int64_t end_ms, std::int64_t lead_ms,
                               std::int64_t late_ms);

// The earliest of window start, event start and window end that lies
// strictly after now, or nothing when all three have passed.
std::optional<std::int64_t> next_window_boundary(std::int64_t window_start_ms, std::int64_t window_end_ms,
                                                 std::int64_t start_ms, std::int64_t now_ms);

}  // namespace norvalis::domain::notifications
