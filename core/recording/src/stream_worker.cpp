/*
 * Drives the delivery of one recording from its worker thread, in passes made of repeated steps.
 * Each iteration looks at the stored state, polls for the meeting's end, runs one stream step, and
 * turns the result into a wait, an immediate repeat or the end of the pass. Failures go through a
 * chain of cases that either records them on the stream or backs off, while new acknowledgements
 * reset the back-off. After a pass, the exit check decides under the session lock whether an
 * upload retry calls for another one. Recording state is shared through the runtime core and read
 * in short holds of the runtime mutex, so code outside them works on copies.
 */
#include "stream_worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include "delivery_failures.hpp"
#include "reconcile_receipts.hpp"
#include "session_support.hpp"
#include "stream_step.hpp"
#include "terminal_receipts.hpp"

namespace norvalis::recording {

namespace {

using domain::meeting_end::DetectionOutcome;
using network::record_audio_streaming_contract::EndDetectionEvidenceStatus;
using network::record_audio_streaming_contract::MeetingEndAfter;
namespace contract = network::record_audio_streaming_contract;
using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using Decision = StepFailureDecision;

// 9007199254740991, the bound up to which every whole number has an exact double; an answer with a
// larger revision is judged Uncertain.
constexpr std::int64_t kLargestRevision = (std::int64_t{1} << 53) - 1;
constexpr std::string_view kMicrophoneLane = "microphone";
constexpr std::string_view kSystemLane = "system";

// Text and newline go out in one call, so another thread's stdio output cannot land between them.
void write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::fputs(text.c_str(), stderr);
}

// Widened before the multiplication: even the largest 64-bit millisecond count times 1,000,000
// stays below 2^84.
unsigned __int128 wall_now_ns(const RecordingRuntime& runtime) {
    return static_cast<unsigned __int128>(wall_now_ms(runtime)) * 1'000'000u;
}

bool capturing(const RecordingStreamState& state) { return state.capture_phase == CapturePhase::Capturing; }

// Without a current identity nothing matches. Account and scope must both agree, so the same
// account under another scope is a mismatch.
bool identity_matches(const RecordingStreamState& state, const std::optional<HostedIdentity>& identity) {
    return identity && state.hosted_account_id == identity->account_id &&
           state.hosted_scope_fingerprint == identity->scope_fingerprint;
}

// Waits on the stream wake for `duration` of the session's clock, or until
// the wake is raised (close raises it too); the signal is consumed.
void await_stream_wake(CaptureSession& session, Nanos duration) {
    const support::Clock& clock = *session.clock;
    // Fixed once, so wake-ups without a raised flag shorten the remaining wait instead of
    // restarting it.
    const Nanos deadline = clock.monotonic() + duration;
    std::unique_lock lock(session.stream_wake.mutex);
    // A wake raised before this point is not lost: the flag is already set and the wait is
    // skipped.
    while (!session.stream_wake.pending) {
        const Nanos now = clock.monotonic();
        if (now >= deadline) break;
        // A long wait is cut into slices of at most kDailyPeriod; the loop works out the remainder
        // after each slice.
        clock.wait_for(session.stream_wake.cv, lock, std::min(deadline - now, kDailyPeriod));
    }
    // Several raises collapse into this one flag, so a caller must look at the state again after
    // waking rather than count wakes.
    session.stream_wake.pending = false;
}

// Updates the policy and the session's visible record of the last answer together. The caller
// holds the meeting-end mutex.
void record_outcome(MeetingEndState& state, std::uint64_t now_ms, DetectionOutcome outcome, std::uint64_t delay_ms) {
    state.policy->record_detection(now_ms, outcome, delay_ms);
    state.last_outcome = outcome;
    state.last_server_delay_ms = delay_ms;
    state.last_detected_at_ms = now_ms;
}

// The three fields describe one request and change together. The reset destroys the stored
// receiver, so pointers into it are dead afterwards.
void end_pending_request(MeetingEndState& state) {
    state.pending_request.reset();
    state.request_state = EndDetectionRequestState::Idle;
    state.in_flight = false;
}

// Dropping the kept answer as well means the next one is judged as a first answer, with no earlier
// frontiers or revisions to compare against.
void clear_detection(MeetingEndState& state) {
    reset_meeting_end(state);
    state.detection_result.reset();
}

// A failed request waits out the session's error back-off, or the server's
// longer delay.
std::uint64_t failed_request_delay(const CaptureSession& session, const RecordStreamError& error) {
    // Both values are in seconds and become milliseconds: a back-off of 30 and a server hint of 45
    // give 45000. A missing hint counts as 0.
    const std::uint64_t backoff_ms = session.policy.meeting_end_error_backoff * 1000;
    const std::uint64_t server_ms = network::record_stream::retry_after(error).value_or(0) * 1000;
    return std::max(backoff_ms, server_ms);
}

// These statuses stop the polling policy; after any other error polling is only delayed.
bool stops_polling(const RecordStreamError& error) {
    const auto status = error.recorded_status();
    return status == 401 || status == 403 || status == 404 || status == 409;
}

// An empty map passes; whether a lane that has audio is missing is checked separately by
// evaluate_end_detection.
bool lanes_known(const std::map<std::string, std::int64_t>& values) {
    return std::ranges::all_of(
        values, [](const auto& entry) { return entry.first == kMicrophoneLane || entry.first == kSystemLane; });
}

std::int64_t value_or_zero(const std::map<std::string, std::int64_t>& values, const std::string& key) {
    auto found = values.find(key);
    return found == values.end() ? 0 : found->second;
}

// Walks the earlier map only. A lane that vanished counts as 0, so {microphone: 4} followed by {}
// went back, while a newly added lane did not.
bool went_back(const std::map<std::string, std::int64_t>& before, const std::map<std::string, std::int64_t>& now) {
    return std::ranges::any_of(before,
                               [&now](const auto& entry) { return value_or_zero(now, entry.first) < entry.second; });
}

// The runtime-mutex reads of one iteration.
struct StateLook {
    // A copy, usable after the mutex is released, but it may be outdated by then; decisions that
    // follow a step or a recorded failure look again.
    std::optional<RecordingStreamState> state;
    bool retry_request = false;
};

StateLook look_up(RecordingRuntime& runtime, const std::string& recording_id) {
    std::lock_guard lock(runtime.runtime_mutex);
    StateLook look;
    if (const auto* state = runtime.core.find_stream_state(recording_id)) look.state = *state;
    look.retry_request = has_retry_request(runtime.core, recording_id);
    return look;
}

// `wait` was computed by the caller from the delay before this growth, so the longer delay first
// applies to the next failure.
Decision back_off(StreamBackoff& backoff, Nanos wait) {
    backoff.grow();
    return Decision{Decision::Next::Sleep, wait};
}

// A run of the same class writes one line; a different class or a back-off reset lets it be
// written again.
void log_class(StreamBackoff& backoff, std::string_view class_word) {
    if (backoff.should_log(class_word)) write_line(background_retry_line(class_word));
}

// A stream whose recovery is the background work's, not this thread's: an
// upload recovery that was attempted and ended blocked, a full-audio upload
// waiting for its retry, or a finalization marked to be attempted again. A
// transient failure code of any other stage is this thread's own back-off
// (a refused session start, a cut connection): it steps on, or the
// recording would wait for the next engine start.
bool awaits_background_recovery(const RecordingStreamState& state) {
    // A precondition for all three cases below: a stream that awaits no recovery at all stays with
    // this thread.
    if (!awaits_recovery(state)) return false;
    // A stored terminal receipt excludes this case even when the stream is blocked after an
    // attempted recovery.
    const bool attempted_and_blocked = state.upload_recovery_attempted &&
                                       state.delivery_phase == DeliveryPhase::Blocked && !state.terminal_receipt_json;
    const bool finalization_marker =
        state.recovery_failure && state.recovery_failure->starts_with(kFinalizationAttemptPrefix);
    return attempted_and_blocked || finalization_marker || awaits_upload_retry(state);
}

// The iterations of one pass of the worker, until the exit check.
void run_pass(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session, bool& stepped) {
    const std::string& recording_id = session->recording_id;
    StreamProgress progress;
    StreamBackoff backoff;
    std::optional<StallTimer> stall;
    // Takes the cursors already stored as the baseline, so that acknowledgements from before this
    // pass do not count as progress.
    if (auto seeded = look_up(runtime, recording_id).state) note_stream_progress(progress, *seeded);

    for (;;) {
        if (runtime.closed) return;

        // Pre-check: a stream waiting for a background recovery is left
        // alone unless an end outcome is waiting to be committed.
        const StateLook before = look_up(runtime, recording_id);
        if (before.state && awaits_background_recovery(*before.state) && !before.retry_request &&
            !has_end_outcome(*session)) {
            // During capture the thread stays and waits, because more audio and an end outcome can
            // still come. After capture it leaves, and the exit check picks up a retry requested
            // meanwhile.
            if (!capturing(*before.state)) return;
            await_stream_wake(*session, kIdleStreamWait);
            continue;
        }

        // Runs before the step, which may drop the live session; the shared handle keeps the
        // session object alive for the poll. A null handle is passed on too, so that stale
        // detection state is still cleared.
        poll_meeting_end(runtime, *session, end_detection_session(runtime, recording_id));

        auto result = stream_session_step(runtime, recording_id, *session);
        // Set for failed steps too: it only tells stream_worker that the pass did something and
        // need not be followed by an idle wait.
        stepped = true;

        {
            // Done before the failure is handled: a step can gain acknowledgements and then fail,
            // and its wait should then start from the initial back-off.
            std::lock_guard lock(runtime.runtime_mutex);
            const auto* state = runtime.core.find_stream_state(recording_id);
            if (state != nullptr && note_stream_progress(progress, *state)) backoff.reset();
        }

        if (!result) {
            const Decision decision = handle_step_failure(runtime, session, result.error(), backoff);
            // A `break` here leaves only the switch; the `continue` after it starts the next
            // iteration.
            switch (decision.next) {
                case Decision::Next::Exit: return;
                case Decision::Next::Continue: break;
                case Decision::Next::Sleep: stream_sleep(*session, decision.wait, runtime.closed); break;
                case Decision::Next::WaitWake: await_stream_wake(*session, decision.wait); break;
            }
            continue;
        }

        const RecordingStreamState& state = *result;
        // Read again because a retry may have been requested while the step ran without the mutex.
        const StateLook after = look_up(runtime, recording_id);
        if (awaits_background_recovery(state) && !after.retry_request) {
            // While capturing, the wait is left to the pre-check of the next iteration, which also
            // notices an end outcome that arrived in between.
            if (!capturing(state)) return;
            continue;
        }
        if (state.delivery_phase == DeliveryPhase::Delivered) {
            hand_on_delivered(runtime, state);
            return;
        }

        StreamWaitInputs inputs;
        {
            // Identity and live session are not part of the returned state, so they are read from
            // the core under its mutex.
            std::lock_guard lock(runtime.runtime_mutex);
            inputs.identity_matches = identity_matches(state, current_hosted_identity(runtime.core));
            auto delivery = runtime.core.deliveries.find(recording_id);
            inputs.live_session = delivery != runtime.core.deliveries.end() && delivery->second.live_session;
        }
        inputs.phase = state.delivery_phase;
        inputs.capturing = capturing(state);
        inputs.blocked = state.delivery_phase == DeliveryPhase::Blocked;
        inputs.auth_block = is_auth_block(state);
        inputs.has_account = state.hosted_account_id.has_value();

        // A stall that was just recorded changed the stream, so the loop looks at it again at once
        // instead of waiting on outdated inputs.
        if (fail_stalled_stream(runtime, session, state, stall)) continue;
        await_stream_wake(*session, choose_stream_wait(inputs));
    }
}

// True when the worker may end; false when the recording's upload retry
// asks for another pass.
bool exit_check(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session) {
    const bool keep_session = ingress_failed(*session);
    // The sessions mutex is taken outside the runtime mutex; code that needs both must keep this
    // order or risk a deadlock. It stays held through the erase below.
    std::lock_guard sessions(runtime.capture.sessions_mutex);
    // Once the runtime is closed pending retries are ignored; otherwise they would keep asking for
    // passes that end at once.
    if (!runtime.closed) {
        std::lock_guard lock(runtime.runtime_mutex);
        if (has_retry_request(runtime.core, session->recording_id) ||
            upload_retry_pending(runtime.core, session->recording_id)) {
            return false;
        }
    }
    // A session whose ingress failed stays in the map although its worker ends.
    if (keep_session) return true;
    auto found = runtime.capture.sessions.find(session->recording_id);
    // Erases only this very session: another one registered under the same recording id must stay.
    if (found != runtime.capture.sessions.end() && found->second == session) runtime.capture.sessions.erase(found);
    return true;
}

}  // namespace

// --- The loop

void stream_worker(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session) {
    // Progress memo, back-off and stall timer are locals of run_pass, so each pass starts them
    // afresh.
    for (;;) {
        bool stepped = false;
        run_pass(runtime, session, stepped);
        if (exit_check(runtime, session)) return;
        // A pass that ended before any step would end the same way at once:
        // wait for a change rather than spin.
        if (!stepped) await_stream_wake(*session, kIdleStreamWait);
    }
}

// --- Progress

bool note_stream_progress(StreamProgress& memo, const RecordingStreamState& state) {
    // In a new epoch the old cursors are no yardstick. The new ones become the baseline, even if
    // lower, and do not count as progress.
    if (memo.epoch != state.recording_epoch) {
        memo.epoch = state.recording_epoch;
        memo.microphone = state.microphone.sample_cursor;
        memo.system = state.system.sample_cursor;
        return false;
    }
    // Compared against the highest cursors seen, so regaining lost ground is no progress: after
    // 48000, a rewind to 32000 and a return to 48000 give false, and 48001 gives true.
    const bool advanced = state.microphone.sample_cursor > memo.microphone || state.system.sample_cursor > memo.system;
    memo.microphone = std::max(memo.microphone, state.microphone.sample_cursor);
    memo.system = std::max(memo.system, state.system.sample_cursor);
    return advanced;
}

// --- Back-off

void StreamBackoff::grow() noexcept { delay_ = std::min(delay_ * 2, kMaxBackoff); }

// Also forgets the last logged class, so the same failure is reported again if it returns after
// progress.
void StreamBackoff::reset() noexcept {
    delay_ = kInitialBackoff;
    last_logged_.reset();
}

// Compares with the previous class only: the sequence A, A, B, A is logged three times.
bool StreamBackoff::should_log(std::string_view class_word) {
    if (last_logged_ == class_word) return false;
    last_logged_ = std::string(class_word);
    return true;
}

std::string background_retry_line(std::string_view class_word) {
    std::string line = "velmora-norvalis-recording:background-retry:";
    line += class_word;
    return line;
}

Nanos failure_wait(Nanos backoff, std::optional<std::uint64_t> retry_after_seconds, std::string_view recording_id,
                   unsigned __int128 wall_ns) {
    const Nanos jittered = jittered_delay(backoff, recording_id, wall_ns);
    // Capped well beyond any hint a service gives, so the product cannot overflow.
    const Nanos server = std::chrono::seconds(std::min<std::uint64_t>(retry_after_seconds.value_or(0), 86'400 * 365));
    // The server's hint is a lower bound, not a replacement: a jittered 2 s with a hint of 30 s
    // waits 30 s, and a jittered 40 s stays 40 s.
    return std::max(jittered, server);
}

// The first matching case decides, so their order matters: refusals with a fixed outcome come
// before the user's retry, and both before the general back-off. run_pass calls this with the
// runtime mutex released, since the branches take it themselves.
Decision handle_step_failure(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session,
                             const RuntimeError& error, StreamBackoff& backoff) {
    const std::string& recording_id = session->recording_id;
    // Null when the error did not come from the record stream; the cases below test it before use.
    const RecordStreamError* stream = error.stream_error();

    if (stream != nullptr && stream->kind() == RecordStreamErrorKind::UploadRefused) {
        // The service refused the upload without saying why: hold the stream
        // until something changes, or block it for good when the ingest failed.
        std::lock_guard lock(runtime.runtime_mutex);
        const std::uint64_t now_ms = wall_now_ms(runtime);
        if (ingress_failed(*session)) {
            (void)block_ingest_failure(runtime.core, recording_id, now_ms);
            return Decision{Decision::Next::Continue, {}};
        }
        const auto* state = runtime.core.find_stream_state(recording_id);
        // The stage comes from the stored state; when the row is gone, Recovery stands in.
        const FailureStage stage = state != nullptr ? failure_stage_for(*state) : FailureStage::Recovery;
        const DeliveryFailure failure{false, 0, 0, true, stage, FailureKind::Http, false};
        (void)block_stream(runtime.core, recording_id, encode_delivery_failure_code(failure, false), now_ms);
        // Waits on the wake, so a change ends the hold early. The back-off is left untouched.
        return Decision{Decision::Next::WaitWake, kBlockedStreamWait};
    }
    // Repeating the step cannot help a refused replay, so the stream is failed and the pass ends.
    if (stream != nullptr && (stream->kind() == RecordStreamErrorKind::ReplayNotAdmitted ||
                              stream->kind() == RecordStreamErrorKind::ReplayExpired)) {
        (void)fail_stream_with_error(runtime, recording_id, session, FailureStage::Upload, error);
        return Decision{Decision::Next::Exit, {}};
    }
    // A session that merely closed does not use up the user's attempt.
    if (stream == nullptr || stream->kind() != RecordStreamErrorKind::SessionClosed) {
        // A user's upload retry gets one attempt: its failure is final.
        const StateLook look = look_up(runtime, recording_id);
        // A Store error with an end outcome still in its slot does not use it up either: the next
        // step commits that outcome again.
        if (look.retry_request && (!error.is(RuntimeErrorKind::Store) || !has_end_outcome(*session))) {
            const FailureStage stage = look.state ? failure_stage_for(*look.state) : FailureStage::Recovery;
            (void)fail_stream_with_error(runtime, recording_id, session, stage, error);
            return Decision{Decision::Next::Exit, {}};
        }
    }

    if (error.is(RuntimeErrorKind::NotActive)) {
        // No row means there is nothing left to deliver, for example after an empty recording was
        // discarded. With a row, the refusal may pass, so it is tried again.
        if (!look_up(runtime, recording_id).state) return Decision{Decision::Next::Exit, {}};
        log_class(backoff, error.class_name());
        return back_off(backoff, failure_wait(backoff.delay(), std::nullopt, recording_id, wall_now_ns(runtime)));
    }

    if (stream != nullptr) {
        const StateLook look = look_up(runtime, recording_id);
        // A stream already in a retryable block keeps the failure it has recorded; the error goes
        // straight to the general back-off below.
        if (!(look.state && is_retryable_block(*look.state))) {
            auto action = handle_stream_failure(runtime, recording_id, session, *stream);
            if (action) {
                switch (*action) {
                    case StreamFailureAction::Retry:
                        return back_off(backoff,
                                        failure_wait(backoff.delay(), network::record_stream::retry_after(*stream),
                                                     recording_id, wall_now_ns(runtime)));
                    // Goes on at once, without a wait and without growing the back-off.
                    case StreamFailureAction::Rewind: return Decision{Decision::Next::Continue, {}};
                    case StreamFailureAction::Block: {
                        // Read again because the handler has just changed the state. During
                        // capture the loop goes on even when blocked, as the recording still needs
                        // its worker; afterwards only a retryable block keeps it.
                        const StateLook blocked = look_up(runtime, recording_id);
                        const bool goes_on =
                            blocked.state && (capturing(*blocked.state) || is_retryable_block(*blocked.state));
                        return Decision{goes_on ? Decision::Next::Continue : Decision::Next::Exit, {}};
                    }
                }
            }
            // Not recorded (the store refused it): retried like any failure.
        }
    }

    log_class(backoff, error.class_name());
    if (storage_exhaustion_of(error)) {
        // The disk takes the write again once there is room: tried again
        // soon, however long it stays full.
        const Nanos wait = failure_wait(backoff.delay(), std::nullopt, recording_id, wall_now_ns(runtime));
        // Only the wait is capped. The delay underneath still grows, so a different failure later
        // starts from the longer one.
        return back_off(backoff, std::min(wait, kStorageRetryWait));
    }
    const auto server = stream != nullptr ? network::record_stream::retry_after(*stream) : std::nullopt;
    return back_off(backoff, failure_wait(backoff.delay(), server, recording_id, wall_now_ns(runtime)));
}

// --- Waiting after a step

Nanos choose_stream_wait(const StreamWaitInputs& in) {
    // An auth block stops holding the stream once the matching identity is back, so the next step
    // comes after the short live wait.
    const bool held = in.blocked && !(in.auth_block && in.identity_matches);
    if (in.phase == DeliveryPhase::WaitingForAuth) return in.capturing ? kIdleStreamWait : kBlockedStreamWait;
    if (in.capturing) return held ? kIdleStreamWait : kLiveStreamWait;
    // After capture, a stream bound to an account that is not the current one has nothing to do
    // without a live session. With a live session it keeps the live wait, so that its
    // acknowledgements are still collected.
    if (held || (!in.identity_matches && !in.live_session && in.has_account)) return kBlockedStreamWait;
    return kLiveStreamWait;
}

// --- Delivered recordings

std::uint64_t delivered_finish_delay(const RecordingStreamState& state, std::int64_t now_ms) {
    // Clamped before the cast, as a larger unsigned value would turn into a negative time.
    const std::int64_t updated = state.updated_at_ms > static_cast<std::uint64_t>(INT64_MAX)
                                     ? INT64_MAX
                                     : static_cast<std::int64_t>(state.updated_at_ms);
    // A wall clock set back gives age 0, not a negative age: updated at 5000 and now 4000 counts
    // as recent. An age of exactly kDeliveredRecentMs is already stale.
    const std::int64_t age = now_ms > updated ? now_ms - updated : 0;
    return age < kDeliveredRecentMs ? kDeliveredFinishDelaySeconds : kStaleDeliveredFinishDelaySeconds;
}

void hand_on_delivered(RecordingRuntime& runtime, const RecordingStreamState& state) {
    const auto delay = delivered_finish_delay(state, runtime.clock().wall_ms());
    // A failed wake is only logged; the pass ends either way.
    if (!wake_delivered_finish(runtime, state, delay)) write_line(background_retry_line("processing"));
}

// --- Stall watch

StallVerdict watch_stall(std::optional<StallTimer>& timer, const RecordingStreamState& state,
                         const std::optional<journal::LaneCursors>& journal, Nanos now) {
    // A missing journal counts as nothing outstanding. Otherwise a difference in either lane, in
    // sequence or samples, means frames still lack an acknowledgement.
    const bool unacknowledged = journal && (journal->microphone.next_sequence != state.microphone.next_sequence ||
                                            journal->microphone.sample_cursor != state.microphone.sample_cursor ||
                                            journal->system.next_sequence != state.system.next_sequence ||
                                            journal->system.sample_cursor != state.system.sample_cursor);
    if (!unacknowledged) {
        timer.reset();
        return StallVerdict::Clear;
    }
    // Any change of the acknowledged samples restarts the timer, including a rewind. A change of
    // sequence alone does not.
    if (!timer || timer->microphone != state.microphone.sample_cursor || timer->system != state.system.sample_cursor) {
        timer = StallTimer{now, state.microphone.sample_cursor, state.system.sample_cursor};
        return StallVerdict::Watching;
    }
    // Reaching the limit exactly counts as stalled. The timer is left running here;
    // fail_stalled_stream clears it once the failure is recorded.
    return now - timer->started_at >= kStallLimit ? StallVerdict::Stalled : StallVerdict::Watching;
}

bool fail_stalled_stream(RecordingRuntime& runtime, const std::shared_ptr<CaptureSession>& session,
                         const RecordingStreamState& state, std::optional<StallTimer>& timer) {
    // Only a stopped recording in finalization is watched. Time spent in any other state must not
    // count, hence the reset.
    if (state.delivery_phase != DeliveryPhase::Finalizing || capturing(state) || awaits_upload_retry(state)) {
        timer.reset();
        return false;
    }
    std::optional<journal::LaneCursors> journal_end;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        journal_end = journal_positions(runtime.core, session->recording_id);
    }
    if (watch_stall(timer, state, journal_end, runtime.now()) != StallVerdict::Stalled) return false;
    auto failed = fail_stream_with_category(runtime, session->recording_id, session, FailureStage::Audio,
                                            FailureKind::Timeout, StreamFailureDetail::Unknown, std::nullopt, true);
    // A failure that could not be recorded keeps the timer running.
    if (!failed) return false;
    timer.reset();
    return true;
}

// --- Meeting-end polling

DetectionOutcome evaluate_end_detection(const UserStreamEndDetectionResponseV2& answer,
                                        std::uint64_t microphone_samples, std::uint64_t system_samples,
                                        std::optional<UserStreamEndDetectionResponseV2>& kept) {
    const auto& frontiers = answer.source_sample_frontiers;
    const auto& revisions = answer.transcript_revisions;
    // With no captured samples there is nothing to hold the server's frontiers against.
    if (answer.evidence_status != EndDetectionEvidenceStatus::Available ||
        (microphone_samples == 0 && system_samples == 0)) {
        return DetectionOutcome::Uncertain;
    }
    if (!lanes_known(frontiers) || !lanes_known(revisions)) return DetectionOutcome::Uncertain;
    if (std::ranges::any_of(revisions, [](const auto& entry) { return entry.second > kLargestRevision; })) {
        return DetectionOutcome::Uncertain;
    }
    const std::pair<std::string, std::uint64_t> lanes[] = {{std::string(kMicrophoneLane), microphone_samples},
                                                           {std::string(kSystemLane), system_samples}};
    for (const auto& [lane, client] : lanes) {
        // For each lane the server may lag behind the captured samples but not lead them: with
        // 48000 captured, a frontier of 48001 is Uncertain, and 47000 is a lag of 1000 held
        // against the limit. Testing `served > client` first keeps the unsigned subtraction from
        // wrapping.
        const std::int64_t frontier = value_or_zero(frontiers, lane);
        if (frontier < 0) return DetectionOutcome::Uncertain;
        const auto served = static_cast<std::uint64_t>(frontier);
        if (served > client || client - served > kFrontierLagLimit) return DetectionOutcome::Uncertain;
        // An absent lane reads as 0 above, so a lane with audio must appear in both maps. A lane
        // without audio may be left out.
        if (client != 0 && (!frontiers.contains(lane) || !revisions.contains(lane))) return DetectionOutcome::Uncertain;
    }
    if (kept &&
        (went_back(kept->source_sample_frontiers, frontiers) || went_back(kept->transcript_revisions, revisions))) {
        return DetectionOutcome::Uncertain;
    }
    // Has to be computed before the kept answer is replaced, or the two would always be equal.
    const bool revised = !kept || kept->transcript_revisions != revisions;
    // Kept even if the detection below turns out Uncertain: later answers are compared with the
    // newest one whose frontiers and revisions held up.
    kept = answer;

    const auto& detection = answer.detection;
    const bool ended = detection.state == contract::MeetingEndState::Ended;
    // `after` must be present exactly when the state is Ended; any other combination contradicts
    // itself.
    if (detection.after.has_value() != ended) return DetectionOutcome::Uncertain;
    if (detection.end_offset_seconds &&
        (!std::isfinite(*detection.end_offset_seconds) || *detection.end_offset_seconds < 0)) {
        return DetectionOutcome::Uncertain;
    }
    switch (detection.state) {
        case contract::MeetingEndState::Ended:
            // An end that is followed by a new meeting is not taken as the end of this recording.
            return detection.after == MeetingEndAfter::NewMeeting ? DetectionOutcome::Uncertain
                                                                  : DetectionOutcome::Ended;
        case contract::MeetingEndState::Ongoing:
            if (detection.end_offset_seconds) return DetectionOutcome::Uncertain;
            // Ongoing counts only with new transcript evidence: revision 7 followed by 7 again is
            // Uncertain, followed by 8 it is Ongoing. Ended needs no new revision.
            return revised ? DetectionOutcome::Ongoing : DetectionOutcome::Uncertain;
        case contract::MeetingEndState::Uncertain: return DetectionOutcome::Uncertain;
    }
    return DetectionOutcome::Uncertain;
}

// Yields a session only during capture and for the current identity. The returned shared pointer
// keeps it alive after the mutex is released, even if delivery drops it.
std::shared_ptr<network::record_stream::RecordStreamSessionHandle> end_detection_session(
    RecordingRuntime& runtime, std::string_view recording_id) {
    std::lock_guard lock(runtime.runtime_mutex);
    auto found = runtime.core.deliveries.find(recording_id);
    if (found == runtime.core.deliveries.end() || !found->second.live_session) return nullptr;
    const RecordingStreamState& state = found->second.state;
    if (!capturing(state) || !identity_matches(state, current_hosted_identity(runtime.core))) return nullptr;
    return found->second.live_session;
}

void poll_meeting_end(RecordingRuntime& runtime, CaptureSession& session,
                      const std::shared_ptr<network::record_stream::RecordStreamSessionHandle>& live) {
    bool ingress_closed = false;
    std::uint64_t microphone = 0;
    std::uint64_t system = 0;
    {
        // The counters are copied and this mutex released before the meeting-end mutex is taken,
        // so the two are never held together here.
        std::lock_guard lock(session.ingress_mutex);
        ingress_closed = session.ingress.closed;
        microphone = session.ingress.microphone_samples;
        system = session.ingress.system_samples;
    }
    const std::uint64_t now_ms = session_elapsed_ms(session);

    std::lock_guard lock(session.meeting_end_mutex);
    MeetingEndState& state = session.meeting_end;
    const bool enabled = runtime.capture.meeting_end_detection_enabled;
    set_meeting_end_enabled(state, enabled);
    if (!enabled) state.detection_result.reset();

    // A missing tick is stale, one later than now is not: tick 5000 and now 4990 is fresh. The
    // comparison also keeps the subtraction from wrapping.
    const bool tick_stale =
        !state.last_tick_ms || (now_ms > *state.last_tick_ms && now_ms - *state.last_tick_ms > kActivityTickFreshMs);
    if (tick_stale || ingress_closed) {
        clear_detection(state);
        return;
    }

    // Comes before the null check, so that losing the session is passed on as well.
    bind_meeting_end_stream(state, live.get());
    if (!live) return;

    if (state.pending_request) {
        auto* receiver = std::get_if<network::record_stream::EndDetectionReceiver>(&*state.pending_request);
        if (receiver == nullptr) {
            end_pending_request(state);
        } else if (auto taken = network::record_stream::take_fresh_signal(*receiver)) {
            // `receiver` points into the pending request and must not be used after this; `taken`
            // holds the answer.
            end_pending_request(state);
            if (!*taken) {
                if (stops_polling(taken->error())) state.policy->stop();
                record_outcome(state, now_ms, DetectionOutcome::Failed, failed_request_delay(session, taken->error()));
            } else {
                const auto outcome = evaluate_end_detection(**taken, microphone, system, state.detection_result);
                record_outcome(state, now_ms, outcome, 0);
            }
        }
    }

    // At most one request is open. One that was settled just above may be followed by the next in
    // the same call if the policy allows it.
    if (state.pending_request) return;
    const bool end_known = state.calendar_end_delta_ms.has_value();
    // The 0 is only a filler when the calendar end is unknown; `end_known` tells the policy which
    // it is.
    if (!state.policy->should_poll(now_ms, end_known, state.calendar_end_delta_ms.value_or(0))) return;
    auto request = live->request_end_detection();
    if (const auto* failed = std::get_if<RecordStreamError>(&request)) {
        record_outcome(state, now_ms, DetectionOutcome::Failed, failed_request_delay(session, *failed));
    } else if (std::holds_alternative<network::record_stream::EndDetectionUnavailable>(request)) {
        // A session that cannot detect ends stops the polling without an outcome being recorded.
        state.policy->stop();
    } else {
        // The answer is not awaited here; a later poll collects it.
        state.pending_request = std::move(request);
        state.request_state = EndDetectionRequestState::Pending;
        state.in_flight = true;
    }
}

}  // namespace norvalis::recording
