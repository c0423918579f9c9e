/*
 * Answers the activity requests made about a recording's live capture session: resets, user
 * replies to warnings, lid observations, ticks and capture jumps. Most requests pass one gate,
 * which holds the session's activity mutex, reads the ingress figures under the ingress mutex and
 * refuses a generation that is not the current one. A tick works in two halves: the inactivity
 * policy decides first under the activity mutex, then the meeting-end state is updated under its
 * own mutex, and both results are merged into one report. The activity mutex is taken before the
 * ingress mutex, and it is released before the runtime or meeting-end mutex is taken.
 */
#include "activity_requests.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "capture_session.hpp"
#include "journal_thread.hpp"
#include "runtime.hpp"
#include "runtime_core.hpp"
#include "session_support.hpp"

namespace norvalis::recording {

namespace {

using audio::activity::Decision;
using audio::activity::MeetingEndStatus;
using domain::meeting_end::CountdownStatus;

// What the common checks read from the ingress, under both session mutexes.
struct AdmittedActivity {
    std::uint64_t source_pcm_bytes = 0;
    // Read in the same locked section as the sample counts, so the position and the byte figure
    // describe the same moment of the ingress.
    std::uint64_t elapsed_ms = 0;
    // Anything but 0 makes a tick with both lanes live hold its judgement instead of taking a
    // snapshot.
    std::uint64_t activity_backlog = 0;
};

// The caller holds the session's activity mutex.
std::expected<AdmittedActivity, RuntimeError> admit_activity(CaptureSession& session, std::uint64_t generation) {
    const auto& activity = session.activity;
    // Passing this check is what lets the request handlers dereference the detector and the
    // inactivity policy without testing them again.
    if (activity.mode == ActivityMode::Absent || !activity.detector || !activity.inactivity ||
        activity.generation != generation) {
        return std::unexpected(RuntimeError::not_active());
    }
    std::lock_guard lock(session.ingress_mutex);
    const auto& ingress = session.ingress;
    // The ingress keeps its own expected generation. Both must match, so a request is refused when
    // the activity state and the ingress are not on the same capture generation.
    if (ingress.closed || ingress.expected_generation != generation) {
        return std::unexpected(RuntimeError::not_active());
    }
    // The ingress mutex is released on return, so these figures are a snapshot: samples may arrive
    // while the caller still works with them under the activity mutex.
    return AdmittedActivity{source_pcm_bytes(ingress.microphone_samples, ingress.system_samples),
                            session_elapsed_ms(session), ingress.activity_backlog};
}

// Runs `act` (activity state, admitted figures) on an admitted request, the
// activity mutex held.
template <class Act>
auto with_admitted_activity(RecordingRuntime& runtime, std::string_view recording_id, std::uint64_t generation,
                            Act&& act) -> decltype(act(std::declval<ActivityState&>(), AdmittedActivity{})) {
    auto session = lookup_session(runtime, recording_id);
    if (!session) return std::unexpected(session.error());
    CaptureSession& s = **session;
    // Held until `act` has returned, so the check and the change are one step and no reset taking
    // this mutex can slip in between. `act` must not take the activity mutex itself.
    std::lock_guard lock(s.activity_mutex);
    auto admitted = admit_activity(s, generation);
    if (!admitted) return std::unexpected(admitted.error());
    return act(s.activity, *admitted);
}

// The decisions with which the inactivity policy itself ends or pauses capture. The tick then
// withholds the calendar end from the meeting-end half. Warnings are not among them, so a warned
// recording keeps its meeting-end window.
bool stops_recording(Decision decision) {
    return decision == Decision::StopForInactivity || decision == Decision::StopForLidClosed ||
           decision == Decision::PauseForDurationLimit;
}

// The stream session the service may be asked about the meeting's end on:
// the recording's live session while capture runs and the stream belongs to
// the signed-in account. The caller holds the runtime mutex.
std::shared_ptr<network::record_stream::RecordStreamSessionHandle> live_session_for_tick(
    const RuntimeCore& core, std::string_view recording_id) {
    const auto found = core.deliveries.find(recording_id);
    if (found == core.deliveries.end()) return nullptr;
    const DeliveryState& delivery = found->second;
    if (!delivery.live_session || delivery.state.capture_phase != store::recording_stream::CapturePhase::Capturing) {
        return nullptr;
    }
    const auto identity = current_hosted_identity(core);
    // The account and the scope must both match: after a sign-in to another account or scope, a
    // recording begun under the earlier one gets no session here.
    if (!identity || delivery.state.hosted_account_id != identity->account_id ||
        delivery.state.hosted_scope_fingerprint != identity->scope_fingerprint) {
        return nullptr;
    }
    // The caller receives its own reference, so the handle stays alive after the runtime mutex is
    // released.
    return delivery.live_session;
}

// Forgets everything meeting-end polling gathered, the policy's evidence and
// countdown included (polling itself goes on).
void clear_meeting_end(MeetingEndState& state) {
    reset_meeting_end(state);
    // The same call a tick makes when it has no calendar end. It does not stop the policy, so a
    // later tick with a calendar end can open the window again.
    state.policy->refresh_window(false, 0);
}

// Translates the countdown's state into the terms tick_outcome takes. The remaining time is lost
// here, so the tick reads it from the countdown itself.
MeetingEndStatus meeting_end_status_of(const CountdownStatus& status) {
    switch (status.kind) {
        case CountdownStatus::Kind::Counting: return MeetingEndStatus::CountdownRunning;
        case CountdownStatus::Kind::Due: return MeetingEndStatus::CountdownElapsed;
        case CountdownStatus::Kind::Cancelled: return MeetingEndStatus::CountdownCancelled;
        case CountdownStatus::Kind::None: break;
    }
    return MeetingEndStatus::None;
}

// What the tick's first half hands to its meeting-end half.
struct TickEvaluation {
    ActivityReport report;
    Decision warning = Decision::ClearWarning;
    // True when a stop already stands or a lid stop is armed, even if this tick's own decision is
    // something else.
    bool policy_stopped = false;
    // Set when both lanes are live but the observations are not current or a backlog remains. The
    // policy was then given a hold and no snapshot was taken.
    bool both_lanes_form = false;
    audio::activity::LaneFlags lanes;
    // Empty either because the snapshot has no baseline or because none was taken;
    // `both_lanes_form` tells the two apart.
    std::optional<std::uint64_t> restart_at;  // of the full snapshot
};

}  // namespace

// Takes the longer lane, not the sum, at two bytes a sample: 48000 microphone and 16000 system
// samples give 96000.
std::uint64_t source_pcm_bytes(std::uint64_t microphone_samples, std::uint64_t system_samples) {
    const std::uint64_t larger = std::max(microphone_samples, system_samples);
    constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Checked before multiplying. The limit is the signed 64-bit range: 4611686018427387903
    // samples still double to 9223372036854775806, and one sample more yields all bits set.
    if (larger > kSignedMax / 2) return std::numeric_limits<std::uint64_t>::max();
    return larger * 2;
}

// Does not go through the admission gate, so a session whose activity is absent or on another
// generation is not refused here; beyond the lookup, the answer is reset_activity's.
std::expected<void, RuntimeError> handle_activity_reset(RecordingRuntime& runtime, std::string_view recording_id,
                                                        std::uint64_t generation,
                                                        std::optional<AudioCapturePlan> plan) {
    auto session = lookup_session(runtime, recording_id);
    if (!session) return std::unexpected(session.error());
    // No plan is not the same as a plan without lanes. Without one both lanes stay unspecified,
    // while a plan with only the microphone gives present and absent.
    std::uint8_t microphone = kLaneUnspecified;
    std::uint8_t system = kLaneUnspecified;
    if (plan) {
        microphone = plan->microphone ? kLanePresent : kLaneAbsent;
        system = plan->system_audio ? kLanePresent : kLaneAbsent;
    }
    return reset_activity(**session, generation, microphone, system);
}

std::expected<void, RuntimeError> handle_activity_retry_pause(RecordingRuntime& runtime, std::string_view recording_id,
                                                              std::uint64_t generation) {
    return with_admitted_activity(
        runtime, recording_id, generation,
        [generation](ActivityState& activity, const AdmittedActivity&) -> std::expected<void, RuntimeError> {
            activity.inactivity->retry_pause(generation);
            return {};
        });
}

std::expected<void, RuntimeError> handle_activity_defer_inactivity_stop(RecordingRuntime& runtime,
                                                                        std::string_view recording_id,
                                                                        std::uint64_t generation) {
    return with_admitted_activity(
        runtime, recording_id, generation,
        [generation](ActivityState& activity, const AdmittedActivity&) -> std::expected<void, RuntimeError> {
            activity.inactivity->defer_stop(generation);
            return {};
        });
}

std::expected<void, RuntimeError> handle_activity_capture_discontinuity(RecordingRuntime& runtime,
                                                                        std::string_view recording_id,
                                                                        std::uint64_t generation) {
    return with_admitted_activity(
        runtime, recording_id, generation,
        [](ActivityState& activity, const AdmittedActivity& admitted) -> std::expected<void, RuntimeError> {
            // Marks the jump at the position read during admission. The echo canceller is not told
            // here; handle_aec_capture_discontinuity does that.
            mark_capture_discontinuity(activity, admitted.elapsed_ms);
            return {};
        });
}

std::expected<void, RuntimeError> handle_activity_dismiss_warning(RecordingRuntime& runtime,
                                                                  std::string_view recording_id,
                                                                  std::uint64_t generation) {
    return with_admitted_activity(
        runtime, recording_id, generation,
        [generation](ActivityState& activity, const AdmittedActivity&) -> std::expected<void, RuntimeError> {
            auto& policy = *activity.inactivity;
            // Dismissing when no warning stands, or when the policy is on another session, changes
            // nothing and still succeeds, so a repeated dismissal does no harm.
            if (policy.session() == generation && policy.warning() != Decision::ClearWarning) {
                policy.dismiss_warning(generation);
            }
            return {};
        });
}

std::expected<void, RuntimeError> handle_activity_continue_recording(RecordingRuntime& runtime,
                                                                     std::string_view recording_id,
                                                                     std::uint64_t generation) {
    auto session = lookup_session(runtime, recording_id);
    if (!session) return std::unexpected(session.error());
    CaptureSession& s = **session;
    {
        // The block ends this lock before the meeting-end mutex is taken, so the two are never
        // nested here.
        std::lock_guard lock(s.activity_mutex);
        auto admitted = admit_activity(s, generation);
        if (!admitted) return std::unexpected(admitted.error());
        s.activity.inactivity->continue_recording(generation, admitted->elapsed_ms);
    }
    // The user chose to keep this recording: the meeting's end is not asked
    // about again. Taken after the activity mutex, never inside it.
    std::lock_guard lock(s.meeting_end_mutex);
    reset_meeting_end(s.meeting_end);
    // Stops the policy outright, where clear_meeting_end would only empty it and let polling go
    // on.
    s.meeting_end.policy->stop();
    return {};
}

std::expected<ActivityReport, RuntimeError> handle_activity_lid_observation(
    RecordingRuntime& runtime, std::string_view recording_id, std::uint64_t generation,
    const audio::activity::LidObservation& observation) {
    return with_admitted_activity(
        runtime, recording_id, generation,
        [&](ActivityState& activity, const AdmittedActivity& admitted) -> std::expected<ActivityReport, RuntimeError> {
            // The policy takes the observation before the report is built, because the report is
            // drawn from the activity state that holds this policy.
            const Decision decision = activity.inactivity->observe_lid(generation, admitted.elapsed_ms, observation);
            return activity_report_without_decision(activity, decision, admitted.source_pcm_bytes);
        });
}

// Evaluates inactivity, then the meeting's end, and merges them into one decision. The halves lock
// separately, so the session may end between them; the tick then fails although the inactivity
// policy has already been evaluated.
std::expected<ActivityReport, RuntimeError> handle_activity_tick(RecordingRuntime& runtime,
                                                                 std::string_view recording_id,
                                                                 const ActivityTick& tick) {
    auto evaluated = with_admitted_activity(
        runtime, recording_id, tick.generation,
        [&tick](ActivityState& activity,
                const AdmittedActivity& admitted) -> std::expected<TickEvaluation, RuntimeError> {
            TickEvaluation out;
            const std::uint64_t now = admitted.elapsed_ms;
            out.lanes = activity.detector->lane_flags(now);
            const bool both_live = out.lanes.microphone_live && out.lanes.system_live;
            audio::activity::Observation observation = audio::activity::HoldObservation{};
            // With both lanes live and a backlog of 3, the policy gets a hold. If either lane is
            // not live, the full snapshot is taken whatever the backlog.
            if (both_live && (!tick.observations_current || admitted.activity_backlog != 0)) {
                out.both_lanes_form = true;
            } else {
                const auto snapshot = activity.detector->snapshot(now);
                out.restart_at = snapshot.baseline_at;
                observation = snapshot;
            }
            auto& policy = *activity.inactivity;
            const Decision decision =
                policy.evaluate(tick.generation, now, tick.active_capture_ms, admitted.source_pcm_bytes, observation,
                                tick.calendar_end_elapsed_ms);
            out.report = activity_report_without_decision(activity, decision, admitted.source_pcm_bytes);
            out.warning = policy.warning();
            out.policy_stopped = policy.stop().has_value() || policy.lid_stop_armed();
            return out;
        });
    if (!evaluated) return std::unexpected(evaluated.error());
    TickEvaluation& evaluation = *evaluated;

    // The meeting-end half, with the activity mutex released.
    std::optional<std::int64_t> delta = tick.calendar_end_delta_ms;
    // Without a calendar end the meeting-end window is refreshed as closed, so a recording already
    // being stopped or paused does not gather meeting-end evidence as well.
    if (stops_recording(evaluation.report.decision) || evaluation.policy_stopped) delta.reset();

    // The first lookup's result was local to the gate, so the session is looked up anew.
    auto session = lookup_session(runtime, recording_id);
    if (!session) return std::unexpected(session.error());
    CaptureSession& s = **session;

    std::shared_ptr<network::record_stream::RecordStreamSessionHandle> live;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        live = live_session_for_tick(runtime.core, recording_id);
    }

    std::optional<CountdownStatus> countdown;
    {
        std::lock_guard lock(s.meeting_end_mutex);
        auto& state = s.meeting_end;
        set_meeting_end_enabled(state, runtime.capture.meeting_end_detection_enabled);

        // A lane restart seen for the first time (or gone) makes what polling
        // gathered belong to another stretch of audio.
        if (!evaluation.both_lanes_form) {
            // Skipped on a held tick, whose empty restart would look like one that had gone: with
            // 12000 stored, the hold keeps both 12000 and the evidence, and the next snapshot is
            // compared with 12000.
            if (state.snapshot_restart_ms != evaluation.restart_at) clear_meeting_end(state);
            state.snapshot_restart_ms = evaluation.restart_at;
        }
        // Nobody is heard on a lane any more: no meeting-end evidence counts.
        if (!evaluation.lanes.microphone_live || !evaluation.lanes.system_live) {
            clear_meeting_end(state);
            delta.reset();
        }

        state.calendar_end_delta_ms = delta;
        // When the policy reports no window, the pending request, its state and the in-flight mark
        // are cleared together, so none of them outlives the window.
        if (!state.policy->refresh_window(delta.has_value(), delta.value_or(0))) {
            state.pending_request.reset();
            state.request_state = EndDetectionRequestState::Idle;
            state.in_flight = false;
        }

        const std::uint64_t now = session_elapsed_ms(s);
        state.last_tick_ms = now;
        if (live) {
            bind_meeting_end_stream(state, live.get());
            // Evidence last marked at 10000 still counts at 15000 and is stale at 15001. The `now
            // >=` test keeps the unsigned subtraction from wrapping.
            const bool stale =
                state.last_evidence_ms && now >= *state.last_evidence_ms && now - *state.last_evidence_ms >= 5001;
            // Done before the countdown is read, so the status reflects the cleared policy.
            // Without a live session the countdown stays empty and is treated as no meeting-end
            // status.
            if (!delta || stale) clear_meeting_end(state);
            countdown = state.policy->countdown_status(now);
            // Without a fresh look at the lanes a due stop is only reported
            // as a countdown with nothing left.
            if (evaluation.both_lanes_form && countdown->kind == CountdownStatus::Kind::Due) {
                // Turns the status from elapsed into running, so tick_outcome is not told that the
                // countdown is over.
                countdown = CountdownStatus{CountdownStatus::Kind::Counting, 0};
            }
        }
        if (delta) {
            // Marked after the staleness test; marking it earlier would make the gap 0 on each
            // tick. It is kept up even while there is no live session.
            state.last_evidence_ms = now;
        } else {
            state.last_evidence_ms.reset();
        }
    }
    wake_stream(s);

    ActivityReport report = std::move(evaluation.report);
    const MeetingEndStatus status = countdown ? meeting_end_status_of(*countdown) : MeetingEndStatus::None;
    report.decision = audio::activity::InactivityPolicy::tick_outcome(report.decision, status, evaluation.warning);
    if (report.decision == Decision::WarnMeetingEnded || report.decision == Decision::StopForMeetingEnd) {
        // Replaces the inactivity countdown in the report with the meeting's: 4200 ms left is
        // reported as 4200, a countdown no longer counting as 0.
        report.inactivity_remaining_ms =
            countdown->kind == CountdownStatus::Kind::Counting ? countdown->remaining_ms : 0;
    }
    return report;
}

// Carries no generation, so it applies to whichever capture is open. It marks the activity
// detector first, then drains the ingress and tells the echo canceller under the runtime mutex.
std::expected<void, RuntimeError> handle_aec_capture_discontinuity(RecordingRuntime& runtime,
                                                                   std::string_view recording_id) {
    auto session = lookup_session(runtime, recording_id);
    if (!session) return std::unexpected(session.error());
    CaptureSession& s = **session;
    std::uint64_t position = 0;
    {
        std::lock_guard activity_lock(s.activity_mutex);
        {
            std::lock_guard lock(s.ingress_mutex);
            if (s.ingress.closed) return std::unexpected(RuntimeError::not_active());
            // Taken before the drain, so the detector and the canceller are given the same
            // position for the jump.
            position = session_elapsed_ms(s);
        }
        // A session without activity tracking is not an error here, since the canceller still has
        // to learn of the jump.
        if (s.activity.mode != ActivityMode::Absent && s.activity.detector) {
            mark_capture_discontinuity(s.activity, position);
        }
    }
    std::lock_guard lock(runtime.runtime_mutex);
    auto& core = runtime.core;
    // Audio captured before the jump goes through the canceller first, so
    // that only what follows it is measured against a new delay.
    if (auto drained = drain_ingress(core, s, recording_id, runtime.clock().wall_ms()); !drained) {
        return std::unexpected(drained.error());
    }
    const auto found = core.deliveries.find(recording_id);
    if (found == core.deliveries.end()) return std::unexpected(RuntimeError::not_active());
    DeliveryState& delivery = found->second;
    // Checked after the drain, so it judges the recording's phase as it stands once the queued
    // audio has been handled.
    if (delivery.state.capture_phase == store::recording_stream::CapturePhase::Stopped) {
        return std::unexpected(RuntimeError::not_active());
    }
    // A recording without an echo canceller has no delay to measure again, and the request still
    // succeeds.
    if (delivery.echo_canceller) delivery.echo_canceller->canceller.capture_discontinuity(position);
    return {};
}

}  // namespace norvalis::recording
