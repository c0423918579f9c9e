/*
 * Decides when to ask whether a meeting has ended and runs the countdown to an automatic stop.
 * should_poll() grants one request at a time by setting in_flight_, and record_detection() must
 * answer it before another is granted. An Ended answer starts a countdown that countdown_status()
 * reports; any other answer cancels it.
 */
#include "norvalis/domain/meeting_end.hpp"

#include <algorithm>

#include "saturating_time.hpp"

namespace norvalis::domain::meeting_end {

using timing::seconds_to_ms;

void MeetingEndPolicy::clear_pending() {
    in_flight_ = false;
    ongoing_at_ms_.reset();
    ended_at_ms_.reset();
    stop_deadline_ms_.reset();
}

void MeetingEndPolicy::set_enabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) clear_pending();
}

// Nothing here resets stopped_, so enabling the policy again does not resume polling.
void MeetingEndPolicy::stop() {
    stopped_ = true;
    clear_pending();
}

void MeetingEndPolicy::adopt_auto_stop_flags(const notifications::AutomationPolicy& policy) {
    settings_.silence_auto_stop_enabled = policy.silence_auto_stop_enabled;
    settings_.lid_close_auto_stop_enabled = policy.lid_close_auto_stop_enabled;
}

bool MeetingEndPolicy::refresh_window(bool applicable, std::int64_t relative_to_end_ms) {
    // Times are relative to the meeting's end and negative before it. With a lead of 60 s, the
    // window opens at -60,000 ms.
    const bool keep = applicable && relative_to_end_ms >= timing::negated_ms(seconds_to_ms(settings_.meeting_end_lead));
    if (!keep) clear_pending();
    return keep;
}

bool MeetingEndPolicy::should_poll(std::uint64_t now_ms, bool end_known, std::int64_t relative_to_end_ms) {
    if (!enabled_ || stopped_ || in_flight_ || now_ms < next_poll_at_ms_ || !end_known) return false;
    if (relative_to_end_ms < timing::negated_ms(seconds_to_ms(settings_.meeting_end_lead))) return false;
    const bool in_window =
        relative_to_end_ms <= timing::as_signed_ms(seconds_to_ms(settings_.meeting_end_uncertain_grace));
    const bool recently_ongoing = ongoing_at_ms_ && timing::elapsed_since(now_ms, *ongoing_at_ms_) <
                                                        seconds_to_ms(settings_.meeting_end_ongoing_grace);
    // After the grace period polling goes on only while a countdown runs or the meeting was
    // recently seen as ongoing. Otherwise the policy stops for good.
    if (in_window || stop_deadline_ms_ || recently_ongoing) {
        in_flight_ = true;
        return true;
    }
    stop();
    return false;
}

void MeetingEndPolicy::record_detection(std::uint64_t now_ms, DetectionOutcome outcome, std::uint64_t server_delay_ms) {
    // A result without an outstanding request is ignored, for example one that arrives after
    // clear_pending().
    if (!enabled_ || stopped_ || !in_flight_) return;
    in_flight_ = false;
    // The server can lengthen the pause between polls but not shorten it: with a 30 s poll
    // interval, a 10 s delay still waits 30 s.
    next_poll_at_ms_ =
        timing::saturating_add(now_ms, std::max(seconds_to_ms(settings_.meeting_end_poll), server_delay_ms));
    switch (outcome) {
        case DetectionOutcome::Ongoing:
            ongoing_at_ms_ = now_ms;
            ended_at_ms_.reset();
            stop_deadline_ms_.reset();
            break;
        case DetectionOutcome::Ended:
            ended_at_ms_ = now_ms;
            // Further Ended answers renew the evidence time but keep the first deadline, so
            // repeated polls cannot push the stop back.
            if (!stop_deadline_ms_) {
                stop_deadline_ms_ = timing::saturating_add(now_ms, seconds_to_ms(settings_.meeting_end_stop_countdown));
            }
            break;
        case DetectionOutcome::Uncertain:
        case DetectionOutcome::Failed:
            ended_at_ms_.reset();
            stop_deadline_ms_.reset();
            break;
    }
}

CountdownStatus MeetingEndPolicy::countdown_status(std::uint64_t now_ms) {
    // Evidence that has grown too old cancels the countdown, even one that is already due.
    if (ended_at_ms_ &&
        timing::elapsed_since(now_ms, *ended_at_ms_) > seconds_to_ms(settings_.meeting_end_evidence_ttl)) {
        ended_at_ms_.reset();
        stop_deadline_ms_.reset();
    }
    if (stop_deadline_ms_) {
        countdown_reported_ = true;
        if (now_ms < *stop_deadline_ms_) return {CountdownStatus::Kind::Counting, *stop_deadline_ms_ - now_ms};
        return {CountdownStatus::Kind::Due, 0};
    }
    // A countdown that was reported and then went away yields Cancelled exactly once; the next
    // call returns None.
    const bool was_reported = countdown_reported_;
    countdown_reported_ = false;
    return {was_reported ? CountdownStatus::Kind::Cancelled : CountdownStatus::Kind::None, 0};
}

}  // namespace norvalis::domain::meeting_end
