/*
 * Turns periodic activity snapshots, capture totals and lid reports into one Decision at a time
 * for a single recording session. Each evaluate call first settles the stops (lid, then recording
 * limit, then inactivity) and only then picks a warning, which it returns only when it differs
 * from the one standing. Once stop_ is set, evaluate returns None until another call clears it;
 * retry_pause does so with a hold that delays the next attempt. Calls that carry another session's
 * number change nothing.
 */
#include "norvalis/audio/inactivity.hpp"

#include <algorithm>

#include "saturating.hpp"

namespace norvalis::audio::activity {
namespace {

using detail::sat_add;
using detail::sat_mul;
using detail::sat_sub;

// StopForMeetingEnd is left out; tick_outcome uses this test to keep a meeting end from replacing
// one of these three.
bool is_stop(Decision d) {
    return d == Decision::StopForInactivity || d == Decision::StopForLidClosed || d == Decision::PauseForDurationLimit;
}

}  // namespace

std::string_view decision_name(Decision d) {
    switch (d) {
        case Decision::None: return "none";
        case Decision::WarnNoMeaningfulAudio: return "warn-no-meaningful-audio";
        case Decision::WarnInactivityStopSoon: return "warn-inactivity-stop-soon";
        case Decision::WarnMeetingEnded: return "warn-meeting-ended";
        case Decision::StopForMeetingEnd: return "stop-for-meeting-end";
        case Decision::WarnNoSpeech: return "warn-no-speech";
        case Decision::WarnCaptureUnhealthy: return "warn-capture-unhealthy";
        case Decision::WarnRecordingLimit: return "warn-recording-limit";
        case Decision::ClearWarning: return "clear-warning";
        case Decision::StopForInactivity: return "stop-for-inactivity";
        case Decision::StopForLidClosed: return "stop-for-lid-closed";
        case Decision::PauseForDurationLimit: return "pause-for-duration-limit";
    }
    return "none";
}

std::optional<Decision> decision_from_code(std::uint8_t code) {
    // The bound fits the twelve decisions named above as long as they are numbered from 0 without
    // gaps; a new decision has to raise it.
    if (code > 11) return std::nullopt;
    return static_cast<Decision>(code);
}

// Both quiet clocks start at start_at, so silence is measured from the start of the session even
// if no signal ever arrives.
InactivityPolicy::InactivityPolicy(std::uint64_t session, std::uint64_t start_at, const AutomationValues& config)
    : session_(session), config_(config), last_activity_at_(start_at), last_adaptive_at_(start_at) {}

// Restarts the silence timing for the same session and forgets the last tick, so an earlier `now`
// is accepted again. An armed lid stop is final and blocks this; the last lid observation is kept.
void InactivityPolicy::rebind(std::uint64_t session, std::uint64_t at) {
    if (session != session_ || lid_stop_armed_) return;
    last_activity_at_ = last_adaptive_at_ = at;
    silence_pending_ = false;
    dismissed_no_audio_ = dismissed_stop_soon_ = dismissed_limit_ = dismissed_capture_ = false;
    warning_ = Decision::ClearWarning;
    stop_.reset();
    evidence_.reset();
    last_tick_at_.reset();
    hold_since_.reset();
    stop_countdown_remaining_.reset();
}

bool InactivityPolicy::hold_open(std::uint64_t now) const {
    // A `now` before the start of the hold counts as still held, which also keeps the unsigned
    // subtraction from wrapping.
    return hold_since_ && (now < *hold_since_ || now - *hold_since_ < kRetryHoldMs);
}

// Issues an armed lid stop once: stop_ then blocks repeats until retry_pause clears it, after
// which the stop comes again when the hold runs out.
Decision InactivityPolicy::check_lid_stop(std::uint64_t now) {
    if (!lid_stop_armed_ || stop_ || (last_tick_at_ && *last_tick_at_ > now)) return Decision::None;
    if (hold_open(now)) return Decision::None;
    stop_ = Decision::StopForLidClosed;
    hold_since_.reset();
    last_tick_at_ = now;
    return Decision::StopForLidClosed;
}

Decision InactivityPolicy::evaluate(std::uint64_t session, std::uint64_t now, std::uint64_t active_capture_ms,
                                    std::uint64_t captured_bytes, const Observation& observation,
                                    std::optional<std::uint64_t> calendar_end_elapsed_ms) {
    if (session != session_) return Decision::None;
    if (const auto lid = check_lid_stop(now); lid != Decision::None) return lid;
    // Comes after the lid check because an armed lid stop ends all other evaluation. A tick older
    // than the last one is ignored.
    if (lid_stop_armed_ || stop_ || (last_tick_at_ && *last_tick_at_ > now)) return Decision::None;

    const auto* snapshot = std::get_if<ActivitySnapshot>(&observation);
    // A baseline later than the last activity restarts the silence measurement, dropping a pending
    // silence and a running countdown.
    if (snapshot && snapshot->baseline_at && *snapshot->baseline_at > last_activity_at_) {
        last_activity_at_ = *snapshot->baseline_at;
        last_adaptive_at_ = std::max(last_adaptive_at_, *snapshot->baseline_at);
        silence_pending_ = false;
        stop_countdown_remaining_.reset();
    }

    const std::uint64_t initial = sat_mul(config_.silence_initial_seconds, 1000);
    const std::uint64_t reminder_hold = sat_mul(config_.silence_reminder_hold_seconds, 1000);
    const std::uint64_t stop_countdown = sat_mul(config_.silence_stop_countdown_seconds, 1000);
    const std::uint64_t warning_lead = sat_mul(config_.recording_limit_warning_seconds, 1000);
    const std::uint64_t limit = sat_mul(config_.recording_limit_seconds, 1000);
    const std::uint64_t calendar_quiet = sat_mul(config_.calendar_end_quiet_seconds, 1000);

    last_tick_at_ = now;

    // Checked before the snapshot is used, so the limit applies even when the observation carries
    // none. Either capture time or byte count is enough.
    const bool limit_reached = active_capture_ms >= limit || captured_bytes >= kPcmByteCeiling;
    const bool hold = hold_open(now);
    if (limit_reached && !hold) {
        stop_ = Decision::PauseForDurationLimit;
        hold_since_.reset();
        return Decision::PauseForDurationLimit;
    }
    const bool limit_deferred = limit_reached;

    // Without a snapshot the standing warning and its evidence carry over, and only the limit
    // window below can change the outcome.
    Decision candidate = warning_;
    std::optional<InactivityEvidence> in_hand = evidence_;
    if (snapshot) {
        if (snapshot->last_signal_at) last_activity_at_ = std::max(last_activity_at_, *snapshot->last_signal_at);
        if (snapshot->last_speech_at) last_activity_at_ = std::max(last_activity_at_, *snapshot->last_speech_at);

        const bool both_live = snapshot->microphone_live && snapshot->system_live;
        std::uint64_t base = last_adaptive_at_;
        // While either source is down, both clocks move up to `now`, so quiet time is 0 and a dead
        // source is never counted as silence.
        if (!both_live) {
            last_activity_at_ = std::max(last_activity_at_, now);
            base = std::max(last_adaptive_at_, now);
            silence_pending_ = false;
        }
        // Has to be worked out before last_adaptive_at_ is updated on the next line, or an advance
        // would never be seen.
        const bool adaptive_advanced = snapshot->last_adaptive_at && *snapshot->last_adaptive_at > base;
        last_adaptive_at_ = snapshot->last_adaptive_at ? std::max(base, *snapshot->last_adaptive_at) : base;

        const std::uint64_t quiet = sat_sub(now, last_activity_at_);
        const std::uint64_t adaptive_quiet = sat_sub(now, last_adaptive_at_);

        InactivityEvidence ev;
        ev.raw_inactivity = quiet >= initial;
        ev.general_quiet = ev.raw_inactivity || (adaptive_quiet >= initial && both_live);
        ev.calendar_quiet = adaptive_quiet >= calendar_quiet && calendar_end_elapsed_ms &&
                            *calendar_end_elapsed_ms >= calendar_quiet && both_live;
        // Set when silence shows only on the adaptive clock: with an initial wait of 300 s, raw
        // quiet of 100 s and adaptive quiet of 310 s give general_quiet without raw_inactivity,
        // hence true.
        ev.adaptive_filtering =
            (ev.general_quiet && !ev.raw_inactivity) || (ev.calendar_quiet && quiet < kAdaptiveFilteringWindowMs);
        in_hand = ev;

        if (adaptive_advanced) {
            silence_pending_ = false;
            dismissed_no_audio_ = false;
            dismissed_stop_soon_ = false;
        }

        bool reminder = false;
        bool stop_due = false;
        if (!both_live) {
            stop_countdown_remaining_.reset();
        } else {
            // Latched: once quiet was seen, it stays pending until adaptive activity, a lost
            // source, a newer baseline, continue_recording or rebind clears it. The clearing above
            // runs first, so fresh activity wins over the old latch.
            silence_pending_ = silence_pending_ || ev.general_quiet || ev.calendar_quiet;
            if (!config_.silence_stop_enabled()) {
                stop_countdown_remaining_.reset();
            } else {
                // With 300 s initial, 60 s hold and 120 s countdown, the reminder starts at 360 s
                // of quiet and the stop falls at 480 s; at 400 s of quiet, 80,000 ms remain.
                const std::uint64_t reminder_at = sat_add(initial, reminder_hold);
                const std::uint64_t stop_at = sat_add(reminder_at, stop_countdown);
                reminder = quiet >= reminder_at;
                stop_due = quiet >= stop_at;
                stop_countdown_remaining_ = reminder ? std::optional(sat_sub(stop_at, quiet)) : std::nullopt;
                if (stop_due && !hold) {
                    stop_ = Decision::StopForInactivity;
                    hold_since_.reset();
                    return Decision::StopForInactivity;
                }
            }
        }

        // A pause or stop that is due but held back leaves the standing warning and its evidence
        // as they are.
        if (limit_deferred || stop_due) return Decision::None;
        // A dismissal lasts only as long as its condition: once the reminder ends or both sources
        // are live again, the next occurrence warns anew.
        if (!reminder) dismissed_stop_soon_ = false;
        if (both_live) dismissed_capture_ = false;
        if (reminder) {
            candidate = dismissed_stop_soon_ ? Decision::ClearWarning : Decision::WarnInactivityStopSoon;
        } else if (silence_pending_) {
            candidate = dismissed_no_audio_ ? Decision::ClearWarning : Decision::WarnNoMeaningfulAudio;
        } else if (!both_live) {
            candidate = dismissed_capture_ ? Decision::ClearWarning : Decision::WarnCaptureUnhealthy;
        } else {
            candidate = Decision::ClearWarning;
        }
    }

    // The window opens on time or on bytes. With a 3600 s limit and a 300 s lead it opens at
    // 3,300,000 ms of capture, or earlier if the remaining bytes cover no more than 300 s.
    const bool in_window = active_capture_ms >= sat_sub(limit, warning_lead) ||
                           sat_sub(kPcmByteCeiling, captured_bytes) <= sat_mul(warning_lead, kBytesPerCaptureMs);
    Decision next;
    if (in_window) {
        // The imminent inactivity stop outranks the limit warning; other candidates show through
        // only after the limit warning was dismissed.
        if (candidate == Decision::WarnInactivityStopSoon) {
            next = candidate;
        } else {
            next = dismissed_limit_ ? candidate : Decision::WarnRecordingLimit;
        }
    } else {
        dismissed_limit_ = false;
        next = candidate;
    }
    // Repeated ticks with an unchanged warning report None, so callers see changes only.
    if (next == warning_) return Decision::None;
    warning_ = next;
    if (next == Decision::WarnNoMeaningfulAudio || next == Decision::WarnInactivityStopSoon) {
        evidence_ = in_hand;
    } else {
        evidence_.reset();
    }
    return next;
}

// Merges a meeting end into a tick's result. Stops in `code` win, then the capture and limit
// warnings, then the meeting end itself; any other status yields the standing warning rather than
// `code`.
Decision InactivityPolicy::tick_outcome(Decision code, MeetingEndStatus meeting_end, Decision warning) {
    if (meeting_end == MeetingEndStatus::None || is_stop(code)) return code;
    if (warning == Decision::WarnCaptureUnhealthy || warning == Decision::WarnRecordingLimit) return warning;
    if (meeting_end == MeetingEndStatus::CountdownRunning) return Decision::WarnMeetingEnded;
    if (meeting_end == MeetingEndStatus::CountdownElapsed) return Decision::StopForMeetingEnd;
    return warning;
}

Decision InactivityPolicy::observe_lid(std::uint64_t session, std::uint64_t now, const LidObservation& observation) {
    if (session != session_ || observation.registration_epoch == 0 || observation.revision == 0) {
        return Decision::None;
    }
    if (!last_lid_) {
        // Pairs compare by epoch first, so epoch 2 revision 1 is newer than epoch 1 revision 9.
        // Older or repeated reports do not replace the stored one.
        last_lid_ = observation;
    } else if (std::pair(observation.registration_epoch, observation.revision) >
               std::pair(last_lid_->registration_epoch, last_lid_->revision)) {
        const LidObservation previous = *last_lid_;
        last_lid_ = observation;
        // Only a change from open to closed within one registration arms the stop, so a first
        // report of a closed lid does not. An unknown external display does not prevent it; only a
        // known awake one does.
        if (previous.registration_epoch == observation.registration_epoch && previous.closed == LidState::Open &&
            observation.closed == LidState::Closed && observation.awake_external_display != std::optional<bool>(true) &&
            config_.lid_close_auto_stop_enabled && !lid_stop_armed_) {
            lid_stop_armed_ = true;
            warning_ = Decision::ClearWarning;
            // An earlier stop or hold would make check_lid_stop below return None, so both are
            // cleared.
            stop_.reset();
            hold_since_.reset();
            evidence_.reset();
            stop_countdown_remaining_.reset();
        }
    }
    return check_lid_stop(now);
}

// Restarts the quiet clocks no earlier than the last tick. It does nothing while stop_ is set, so
// an inactivity stop has to go through defer_stop first.
void InactivityPolicy::continue_recording(std::uint64_t session, std::uint64_t at) {
    if (session != session_ || lid_stop_armed_ || stop_) return;
    std::uint64_t t = std::max(at, last_activity_at_);
    if (last_tick_at_) t = std::max(t, *last_tick_at_);
    last_activity_at_ = t;
    last_adaptive_at_ = std::max(last_adaptive_at_, t);
    silence_pending_ = dismissed_no_audio_ = dismissed_stop_soon_ = false;
    stop_countdown_remaining_.reset();
    if (warning_ == Decision::WarnNoMeaningfulAudio || warning_ == Decision::WarnInactivityStopSoon) {
        warning_ = Decision::ClearWarning;
        evidence_.reset();
    }
}

void InactivityPolicy::defer_stop(std::uint64_t session) {
    if (session == session_ && stop_ == Decision::StopForInactivity) stop_.reset();
}

void InactivityPolicy::retry_pause(std::uint64_t session) {
    if (session != session_ || !stop_) return;
    stop_.reset();
    // The hold runs from the last tick, which is set whenever stop_ is; until it expires, evaluate
    // issues no lid, limit or inactivity stop.
    hold_since_ = last_tick_at_;
}

void InactivityPolicy::dismiss_warning(std::uint64_t session) {
    if (session != session_) return;
    switch (warning_) {
        case Decision::WarnNoMeaningfulAudio: dismissed_no_audio_ = true; break;
        case Decision::WarnInactivityStopSoon: dismissed_stop_soon_ = true; break;
        case Decision::WarnCaptureUnhealthy: dismissed_capture_ = true; break;
        case Decision::WarnRecordingLimit: dismissed_limit_ = true; break;
        default: break;
    }
    // Recorded as already cleared, so the next evaluate does not report ClearWarning for a
    // dismissal.
    warning_ = Decision::ClearWarning;
    evidence_.reset();
}

}  // namespace norvalis::audio::activity
