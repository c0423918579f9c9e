#pragma once

// The inactivity policy of a recording: from the activity snapshots, the
// captured duration and size, the lid and the meeting end, each tick gives
// one decision (warn, clear a warning, stop, pause) whose code and name the
// runtime reports. The policy belongs to one session number; calls for
// another session change nothing.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "norvalis/audio/activity.hpp"

namespace norvalis::audio::activity {

// Decision codes of an activity tick; the runtime writes their names.
enum class Decision : std::uint8_t {
    None = 0,
    WarnNoMeaningfulAudio = 1,
    WarnInactivityStopSoon = 2,
    WarnMeetingEnded = 3,
    StopForMeetingEnd = 4,
    WarnNoSpeech = 5,  // reserved; never produced
    WarnCaptureUnhealthy = 6,
    WarnRecordingLimit = 7,
    ClearWarning = 8,
    StopForInactivity = 9,
    StopForLidClosed = 10,
    PauseForDurationLimit = 11,
};

std::string_view decision_name(Decision d);
std::optional<Decision> decision_from_code(std::uint8_t code);

// Automation timing values the policy reads, as the automation policy parser leaves
// them (already clamped to their ranges).
struct AutomationValues {
    std::uint64_t silence_initial_seconds = 300;
    std::uint64_t silence_reminder_hold_seconds = 300;
    std::uint64_t silence_stop_countdown_seconds = 300;
    std::uint64_t calendar_end_quiet_seconds = 120;
    std::uint64_t recording_limit_warning_seconds = 600;
    std::uint64_t recording_limit_seconds = 43200;
    bool lid_close_auto_stop_enabled = true;

    // The silence stop is off exactly when its countdown was given as the largest value.
    bool silence_stop_enabled() const {
        return silence_stop_countdown_seconds != std::numeric_limits<std::uint64_t>::max();
    }
};

// The meeting-end countdown's answer for the same tick.
enum class MeetingEndStatus { None, CountdownRunning, CountdownElapsed, CountdownCancelled };

struct InactivityEvidence {
    bool general_quiet = false;
    bool calendar_quiet = false;
    bool raw_inactivity = false;
    bool adaptive_filtering = false;
    friend bool operator==(const InactivityEvidence&, const InactivityEvidence&) = default;
};

enum class LidState { Unknown, Open, Closed };

struct LidObservation {
    std::uint64_t registration_epoch = 0;
    std::uint64_t revision = 0;
    LidState closed = LidState::Unknown;
    std::optional<bool> awake_external_display;
};

// Leave the warning state as it is this tick (the runtime has observations pending).
struct HoldObservation {};

using Observation = std::variant<ActivitySnapshot, HoldObservation>;

inline constexpr std::uint64_t kRetryHoldMs = 5000;
inline constexpr std::uint64_t kPcmByteCeiling = 1072693226;  // 2^30 - 2^20 - 22
inline constexpr std::uint64_t kBytesPerCaptureMs = 48;
inline constexpr std::uint64_t kAdaptiveFilteringWindowMs = 120000;

class InactivityPolicy {
public:
    InactivityPolicy(std::uint64_t session, std::uint64_t start_at, const AutomationValues& config);

    void rebind(std::uint64_t session, std::uint64_t at);
    Decision evaluate(std::uint64_t session, std::uint64_t now, std::uint64_t active_capture_ms,
                      std::uint64_t captured_bytes, const Observation& observation,
                      std::optional<std::uint64_t> calendar_end_elapsed_ms);
    static Decision tick_outcome(Decision code, MeetingEndStatus meeting_end, Decision warning);
    Decision observe_lid(std::uint64_t session, std::uint64_t now, const LidObservation& observation);
    void continue_recording(std::uint64_t session, std::uint64_t at);
    void defer_stop(std::uint64_t session);
    void retry_pause(std::uint64_t session);
    void dismiss_warning(std::uint64_t session);
    Decision check_lid_stop(std::uint64_t now);

    std::uint64_t session() const { return session_; }
    Decision warning() const { return warning_; }
    std::optional<Decision> stop() const { return stop_; }
    std::optional<std::uint64_t> stop_countdown_remaining() const { return stop_countdown_remaining_; }
    const std::optional<InactivityEvidence>& evidence() const { return evidence_; }
    bool lid_stop_armed() const { return lid_stop_armed_; }
    std::uint64_t last_activity_at() const { return last_activity_at_; }
    std::uint64_t last_adaptive_at() const { return last_adaptive_at_; }
    // Whether the recording may resume: the session is current, the lid stop is not
    // armed and the capture is below the PCM byte ceiling.
    bool can_resume(std::uint64_t session, std::uint64_t captured_bytes) const {
        return session == session_ && !lid_stop_armed_ && captured_bytes < kPcmByteCeiling;
    }

private:
    bool hold_open(std::uint64_t now) const;

    std::uint64_t session_;
    AutomationValues config_;
    std::uint64_t last_activity_at_;
    std::uint64_t last_adaptive_at_;
    std::optional<std::uint64_t> last_tick_at_;
    std::optional<std::uint64_t> hold_since_;
    std::optional<std::uint64_t> stop_countdown_remaining_;
    bool silence_pending_ = false;
    bool dismissed_no_audio_ = false;
    bool dismissed_stop_soon_ = false;
    bool dismissed_limit_ = false;
    bool dismissed_capture_ = false;
    Decision warning_ = Decision::ClearWarning;
    std::optional<Decision> stop_;
    std::optional<InactivityEvidence> evidence_;
    bool lid_stop_armed_ = false;
    std::optional<LidObservation> last_lid_;
};

}  // namespace norvalis::audio::activity
