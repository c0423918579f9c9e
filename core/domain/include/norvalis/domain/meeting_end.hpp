#pragma once

// Meeting-end polling: the per-recording state machine that decides when the
// core may ask the hosted service whether a calendar meeting has ended, how
// the answers accumulate into end evidence, and when a stop countdown runs.
//
// Polling is allowed from `meeting_end_lead` before the calendar end until
// `meeting_end_uncertain_grace` after it, and beyond that only while a stop
// countdown runs or the latest "ongoing" answer is younger than
// `meeting_end_ongoing_grace`; once that window is left, polling stops for
// the rest of the recording. One request is in flight at a time, and the
// next one waits at least `meeting_end_poll` (or the server's longer delay).
// An "ended" answer starts a `meeting_end_stop_countdown` countdown, which an
// "ongoing", "uncertain" or failed answer cancels; the evidence expires after
// `meeting_end_evidence_ttl`, and since the poll interval is shorter than
// that, a countdown survives only while every poll keeps answering "ended".
//
// No I/O and no clock: every call carries the time in milliseconds of the
// recording's own clock; relative_to_end_ms is now minus the calendar end
// (negative before it). Durations are the policy's seconds times 1000.

#include <cstdint>
#include <optional>

#include "norvalis/domain/automation_policy.hpp"

namespace norvalis::domain::meeting_end {

// The answer of one end-detection request.
enum class DetectionOutcome : std::uint8_t { Ongoing = 0, Uncertain = 1, Ended = 2, Failed = 3 };

struct CountdownStatus {
    enum class Kind : std::uint8_t { None = 0, Counting = 1, Due = 2, Cancelled = 3 };
    Kind kind = Kind::None;
    std::uint64_t remaining_ms = 0;  // Counting only

    friend bool operator==(const CountdownStatus&, const CountdownStatus&) = default;
};

// What the recording runtime drives; MeetingEndPolicy is the implementation.
class MeetingEndPolling {
public:
    virtual ~MeetingEndPolling() = default;

    // Switching off also drops the request in flight, the evidence and the countdown.
    virtual void set_enabled(bool enabled) = 0;
    // Ends polling for the rest of the recording.
    virtual void stop() = 0;
    // Whether the pending state is kept: only while the recording belongs to
    // a calendar event (`applicable`) and no earlier than the lead before its
    // end. When not kept, the request in flight, the evidence and the
    // countdown are dropped (polling does not stop for good).
    virtual bool refresh_window(bool applicable, std::int64_t relative_to_end_ms) = 0;
    // True when a request may be sent now; it is then in flight.
    virtual bool should_poll(std::uint64_t now_ms, bool end_known, std::int64_t relative_to_end_ms) = 0;
    // The answer of the request in flight (ignored without one). A failed
    // request is reported with the error back-off as the server delay.
    virtual void record_detection(std::uint64_t now_ms, DetectionOutcome outcome, std::uint64_t server_delay_ms) = 0;
    // The stop countdown at now: counting, due (the recording is to stop),
    // cancelled (a countdown reported before has gone), or none.
    virtual CountdownStatus countdown_status(std::uint64_t now_ms) = 0;
};

class MeetingEndPolicy final : public MeetingEndPolling {
public:
    // Disabled, idle, with the default durations.
    MeetingEndPolicy() = default;

    void set_enabled(bool enabled) override;
    void stop() override;
    bool refresh_window(bool applicable, std::int64_t relative_to_end_ms) override;
    bool should_poll(std::uint64_t now_ms, bool end_known, std::int64_t relative_to_end_ms) override;
    void record_detection(std::uint64_t now_ms, DetectionOutcome outcome, std::uint64_t server_delay_ms) override;
    CountdownStatus countdown_status(std::uint64_t now_ms) override;

    // Copies the recording's two auto-stop switches into the settings; the
    // durations stay the defaults.
    void adopt_auto_stop_flags(const notifications::AutomationPolicy& policy);

    const notifications::AutomationPolicy& settings() const { return settings_; }
    bool enabled() const { return enabled_; }
    bool stopped() const { return stopped_; }
    bool in_flight() const { return in_flight_; }

private:
    void clear_pending();

    notifications::AutomationPolicy settings_;
    bool enabled_ = false;
    bool stopped_ = false;
    bool in_flight_ = false;
    std::uint64_t next_poll_at_ms_ = 0;
    std::optional<std::uint64_t> ongoing_at_ms_;
    std::optional<std::uint64_t> ended_at_ms_;
    std::optional<std::uint64_t> stop_deadline_ms_;
    bool countdown_reported_ = false;
};

// A new policy: default durations, disabled, idle.
inline MeetingEndPolicy new_policy() { return MeetingEndPolicy{}; }

}  // namespace norvalis::domain::meeting_end
