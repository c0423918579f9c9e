/*
 * Builds the session object that a recording's two threads share, and gives callers their ways to
 * feed, wake, pause and close it. Audio passes from ingest_pcm into the ingress queue, and a
 * raised flag tells the journal thread that work is waiting. Starting a session takes the sessions
 * mutex first and the runtime mutex inside it, so code that already holds the runtime mutex must
 * not ask for the sessions mutex. Recordings that are delivered and complete bypass sessions: they
 * are entered in the retry table of the background processing, under its own mutex.
 */
#include "capture_session.hpp"

#include <cassert>
#include <limits>
#include <utility>

#include "journal_guards.hpp"
#include "journal_thread.hpp"
#include "norvalis/support/hash.hpp"
#include "runtime.hpp"
#include "runtime_steps.hpp"
#include "session_support.hpp"

namespace norvalis::recording {

namespace {

constexpr std::uint32_t kJournalRate = 24000;

// The test subtracts from the maximum instead of adding first, because the sum itself could wrap.
// With a = max - 2, b = 2 gives exactly max, while b = 3 meets the condition and is clamped to
// max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

audio::activity::AutomationValues automation_values(const AutomationPolicy& policy) {
    audio::activity::AutomationValues values;
    values.silence_initial_seconds = policy.silence_initial;
    values.silence_reminder_hold_seconds = policy.silence_reminder_hold;
    // With auto stop off the countdown becomes the largest 64-bit value, not zero, since zero
    // would read as a countdown that has already run out.
    values.silence_stop_countdown_seconds =
        policy.silence_auto_stop_enabled ? policy.silence_stop_countdown : std::numeric_limits<std::uint64_t>::max();
    values.calendar_end_quiet_seconds = policy.calendar_end_quiet;
    values.recording_limit_warning_seconds = policy.recording_limit_warning;
    values.recording_limit_seconds = policy.recording_limit;
    values.lid_close_auto_stop_enabled = policy.lid_close_auto_stop_enabled;
    return values;
}

// The caller must hold the sessions mutex, which is not taken here. Comparing the pointer as well
// as the id keeps a different session registered under the same id from being erased by mistake.
void remove_session(RecordingRuntime& runtime, const std::string& recording_id, const CaptureSession* session) {
    auto found = runtime.capture.sessions.find(recording_id);
    if (found != runtime.capture.sessions.end() && found->second.get() == session) {
        runtime.capture.sessions.erase(found);
    }
}

// Setting the flag under the mutex means a wake sent before the other thread starts waiting is not
// lost. Several raises before one wait merge into a single wake, so the woken thread must look for
// all its work, not for one item.
void raise(WakeSignal& signal) {
    std::lock_guard lock(signal.mutex);
    signal.pending = true;
    signal.cv.notify_one();
}

// No predicate goes into the wait, so it may return early without a raise or a timeout having
// happened. Callers have to check their own condition again after it returns.
void wait_for_wake(WakeSignal& signal, const support::Clock& clock, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(signal.mutex);
    if (!signal.pending) clock.wait_for(signal.cv, lock, timeout);
    signal.pending = false;
}

}  // namespace

CaptureSession::CaptureSession(std::string id, std::shared_ptr<const support::Clock> session_clock,
                               AutomationPolicy session_policy,
                               std::unique_ptr<domain::meeting_end::MeetingEndPolling> meeting_end_policy)
    : recording_id(std::move(id)),
      clock(std::move(session_clock)),
      started_at(clock->monotonic()),
      policy(std::move(session_policy)) {
    // The policy pointer is used without a null check from here on, so the caller must supply one
    // even in builds where asserts are disabled.
    assert(meeting_end_policy != nullptr);
    meeting_end.policy = std::move(meeting_end_policy);
    // This reads the member, as the constructor's own policy argument has already been moved from.
    meeting_end.policy->set_enabled(policy.meeting_end_detection_enabled);
}

std::expected<void, RuntimeError> start_capture_session(RecordingRuntime& runtime, std::string_view recording_id,
                                                        const AutomationPolicy& policy) {
    if (runtime.closed) return std::unexpected(RuntimeError::unavailable());
    // Held until the function returns, so two starts for one id cannot both miss the existing
    // entry and launch two pairs of threads.
    std::lock_guard sessions(runtime.capture.sessions_mutex);
    bool capture_stopped = true;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        if (runtime.core.storage_reset.storage_reset_block) return std::unexpected(RuntimeError::unavailable());
        const auto* state = runtime.core.find_stream_state(recording_id);
        // A recording without a stream state counts as stopped, so its session starts with a
        // closed ingress and takes no audio.
        capture_stopped = state == nullptr || state->capture_phase == store::recording_stream::CapturePhase::Stopped;
    }
    // An existing session keeps the policy it was built with; the one passed to this call is not
    // applied.
    if (auto found = runtime.capture.sessions.find(recording_id); found != runtime.capture.sessions.end()) {
        wake_stream(*found->second);
        wake_journal(*found->second);
        return {};
    }

    auto session = std::make_shared<CaptureSession>(std::string(recording_id), runtime.environment.clock, policy,
                                                    runtime.environment.meeting_end(policy));
    session->ingress.closed = capture_stopped;
    // Registered before the threads launch, so both failure paths below have to take the entry out
    // again.
    runtime.capture.sessions.emplace(session->recording_id, session);

    auto shared_runtime = std::shared_ptr<RecordingRuntime>(runtime.shared_from_this());
    // The thread bodies own shared pointers to the runtime and the session, so both stay alive
    // while the detached threads run, even after the map entry is gone.
    auto journal_body = [rt = shared_runtime, s = session]() mutable {
        journal_thread_main(std::move(rt), std::move(s));
    };
    if (!runtime.environment.launch_thread("norvalis-record-journal", std::move(journal_body))) {
        remove_session(runtime, session->recording_id, session.get());
        return std::unexpected(RuntimeError::unavailable());
    }
    auto stream_body = [rt = shared_runtime, s = session]() mutable {
        stream_thread_main(std::move(rt), std::move(s));
    };
    if (!runtime.environment.launch_thread("norvalis-record-stream", std::move(stream_body))) {
        // The journal thread is already running at this point and cannot simply be dropped.
        // Closing the ingress and marking the stream finished gives it the same signals it would
        // see if a stream thread had ended.
        end_ingress(*session);
        mark_stream_finished(*session);
        remove_session(runtime, session->recording_id, session.get());
        return std::unexpected(RuntimeError::unavailable());
    }
    return {};
}

std::expected<void, RuntimeError> resume_or_start_capture_session(RecordingRuntime& runtime,
                                                                  const RecordingStreamState& state) {
    // A complete delivery needs no threads and goes straight to the background work without delay.
    // One that is delivered but not complete starts nothing here and still reports success.
    if (is_delivered_complete(state)) return wake_delivered_finish(runtime, state, 0);
    if (state.delivery_phase == store::recording_stream::DeliveryPhase::Delivered) return {};
    // A resumed recording never sees the running application's policy.
    return start_capture_session(runtime, state.recording_id, AutomationPolicy(false));
}

// The returned shared pointer keeps the session usable after the mutex is released, even if the
// entry is erased meanwhile. The session may therefore already be closed, which is why ingest_pcm
// checks again under the ingress mutex.
std::expected<std::shared_ptr<CaptureSession>, RuntimeError> lookup_session(RecordingRuntime& runtime,
                                                                            std::string_view recording_id) {
    std::lock_guard lock(runtime.capture.sessions_mutex);
    auto found = runtime.capture.sessions.find(recording_id);
    if (found == runtime.capture.sessions.end()) return std::unexpected(RuntimeError::not_active());
    return found->second;
}

std::expected<void, RuntimeError> ingest_pcm(RecordingRuntime& runtime, std::string_view recording_id,
                                             AudioChunk chunk) {
    auto session = lookup_session(runtime, recording_id);
    if (!session) return std::unexpected(session.error());
    CaptureSession& s = **session;
    // Taken before the ingress mutex, so time spent waiting for that lock does not shift the
    // chunk's arrival time.
    const std::uint64_t received_ms = session_elapsed_ms(s);
    {
        std::lock_guard lock(s.ingress_mutex);
        auto& ingress = s.ingress;
        if (ingress.closed) return std::unexpected(RuntimeError::not_active());
        if (ingress.expected_generation && *ingress.expected_generation != chunk.generation) {
            return std::unexpected(RuntimeError::not_active());
        }
        // Yields zero instead of wrapping if the count ever exceeds the limit. With 8,388,000
        // bytes queued the room is 608: a payload of 608 bytes is accepted and one of 609 is
        // refused.
        const std::uint64_t room =
            ingress.queued_bytes > kIngressMaxBytes ? 0 : kIngressMaxBytes - ingress.queued_bytes;
        if (ingress.queue.size() >= kIngressMaxChunks || chunk.payload.size() > room ||
            ingress.activity_backlog == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(RuntimeError::unavailable());
        }
        // All refusals come before this point, so a rejected chunk leaves the counters and the
        // generation untouched.
        ingress.queued_bytes += chunk.payload.size();
        ingress.activity_backlog += 1;
        ingress.last_generation = chunk.generation;
        // Lane 1 counts as microphone; any other lane number is added to the system samples.
        if (chunk.lane == 1) {
            ingress.microphone_samples = saturating_add(ingress.microphone_samples, chunk.sample_count);
        } else {
            ingress.system_samples = saturating_add(ingress.system_samples, chunk.sample_count);
        }
        ingress.queue.push_back(QueuedChunk{std::move(chunk), received_ms});
    }
    wake_journal(s);
    return {};
}

std::expected<void, RuntimeError> reset_activity(CaptureSession& session, std::uint64_t generation,
                                                 std::uint8_t microphone, std::uint8_t system) {
    {
        // This lock is released before the activity mutex is taken, because it must not overlap
        // another session lock. The meeting-end state is reset even when a check below refuses the
        // request.
        std::lock_guard lock(session.meeting_end_mutex);
        reset_meeting_end(session.meeting_end);
    }
    std::lock_guard activity_lock(session.activity_mutex);
    auto& activity = session.activity;
    // An unspecified microphone flag skips the lane checks altogether. Otherwise at least one lane
    // must be present, and once a detector exists the flags must equal those it was built with.
    if (microphone != kLaneUnspecified) {
        if (microphone != kLanePresent && system != kLanePresent) return std::unexpected(RuntimeError::not_active());
        if (activity.detector && (microphone != activity.microphone || system != activity.system)) {
            return std::unexpected(RuntimeError::not_active());
        }
    }
    std::uint64_t position = 0;
    {
        std::lock_guard lock(session.ingress_mutex);
        const auto& ingress = session.ingress;
        if (generation == 0 || ingress.closed) return std::unexpected(RuntimeError::not_active());
        // Once a chunk has been accepted, a reset must name that chunk's generation. If there is
        // no detector yet, it must also leave the lanes unspecified: after a chunk of generation
        // 5, a first reset with (5, 1, 0) is refused, while (5, 2, 2) passes.
        if (ingress.last_generation &&
            (*ingress.last_generation != generation || (!activity.detector && microphone != kLaneUnspecified))) {
            return std::unexpected(RuntimeError::not_active());
        }
        if (ingress.expected_generation && *ingress.expected_generation != generation) {
            return std::unexpected(RuntimeError::not_active());
        }
        session.ingress.expected_generation = generation;
        position = session_elapsed_ms(session);
    }
    if (!activity.detector) {
        const bool microphone_on = microphone == kLanePresent || microphone == kLaneUnspecified;
        // The microphone flag is tested here on purpose: when it is unspecified both lanes are on,
        // whatever the system flag says.
        const bool system_on = system == kLanePresent || microphone == kLaneUnspecified;
        auto detector = audio::activity::ActivityDetector::create(kJournalRate, microphone_on, system_on);
        if (!detector) return std::unexpected(RuntimeError::not_active());
        detector->reset_tallies(position);
        activity.detector = std::move(*detector);
        activity.inactivity.emplace(generation, position, automation_values(session.policy));
        activity.mode = ActivityMode::Running;
        activity.generation = generation;
        activity.reset_at_ms = position;
        activity.microphone = microphone;
        activity.system = system;
        return {};
    }
    // A later reset keeps the detector and its lanes; it only clears the tallies and moves the
    // inactivity policy to the new position.
    if (activity.generation != generation) return std::unexpected(RuntimeError::not_active());
    activity.reset_at_ms = position;
    activity.mode = ActivityMode::Running;
    activity.detector->reset_tallies(position);
    activity.inactivity->rebind(generation, position);
    return {};
}

std::uint64_t session_elapsed_ms(const CaptureSession& session) {
    const auto elapsed = session.clock->monotonic() - session.started_at;
    // A negative duration cast to unsigned would become a huge time, so it is reported as zero.
    // Fractions are cut off: 1,999,999 ns gives 1 ms.
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void wake_stream(CaptureSession& session) { raise(session.stream_wake); }
void wake_journal(CaptureSession& session) { raise(session.journal_wake); }

void request_retry_now(CaptureSession& session) {
    // The flag is set before the wake, so the woken thread finds it in stream_sleep.
    session.retry_now = true;
    wake_stream(session);
}

void mark_stream_finished(CaptureSession& session) {
    std::lock_guard lock(session.threads.mutex);
    session.threads.stream_finished = true;
    session.threads.cv.notify_all();
}

void mark_journal_finished(CaptureSession& session) {
    std::lock_guard lock(session.threads.mutex);
    session.threads.journal_finished = true;
    session.threads.cv.notify_all();
}

void wait_stream_wake(CaptureSession& session, std::chrono::nanoseconds timeout) {
    wait_for_wake(session.stream_wake, *session.clock, timeout);
}

void wait_journal_wake(CaptureSession& session, std::chrono::nanoseconds timeout) {
    wait_for_wake(session.journal_wake, *session.clock, timeout);
}

void stream_sleep(CaptureSession& session, std::chrono::nanoseconds duration, const std::atomic<bool>& closed) {
    const auto start = session.clock->monotonic();
    for (;;) {
        if (closed) return;
        // The exchange consumes the request, so one request ends one sleep. A request made before
        // the sleep began ends it at once.
        if (session.retry_now.exchange(false)) return;
        const auto now = session.clock->monotonic();
        if (now - start >= duration) return;
        // The remaining time is worked out from the start, so unrelated wakes do not lengthen the
        // sleep: with 10 s asked and a wake after 4 s, at most 6 s more are waited. Setting
        // `closed` does not itself interrupt this wait; a wake must follow for it to be noticed
        // promptly.
        wait_stream_wake(session, std::min<std::chrono::nanoseconds>(start + duration - now, kDailyPeriod));
    }
}

// Sets the failed state whatever it was before and leaves the queue in place. Unlike end_ingress
// it does not wake the journal thread.
void close_ingress(CaptureSession& session) {
    std::lock_guard lock(session.ingress_mutex);
    session.ingress.closed = true;
    session.ingress.state = kIngressFailed;
}

// The normal end: state and queue stay as they are, so chunks accepted earlier can still be
// journaled, and the wake lets the journal thread notice the closing.
void end_ingress(CaptureSession& session) {
    {
        std::lock_guard lock(session.meeting_end_mutex);
        reset_meeting_end(session.meeting_end);
    }
    {
        std::lock_guard lock(session.ingress_mutex);
        session.ingress.closed = true;
    }
    wake_journal(session);
}

void close_ingress_exhausted(CaptureSession& session) {
    std::lock_guard lock(session.ingress_mutex);
    auto& ingress = session.ingress;
    ingress.closed = true;
    // An earlier reason for leaving the processing state is kept, so a failed ingress is not
    // relabelled as exhausted storage.
    if (ingress.state == kIngressProcessing) ingress.state = kIngressStorageExhausted;
    ingress.queue.clear();
    // The byte count must be cleared along with the queue, since the room for new chunks is
    // computed from it.
    ingress.queued_bytes = 0;
}

bool ingress_failed(CaptureSession& session) {
    std::lock_guard lock(session.ingress_mutex);
    return session.ingress.state == kIngressFailed;
}

bool is_delivered_complete(const RecordingStreamState& state) {
    using store::recording_stream::RecoveryFailure;
    if (state.delivery_phase != store::recording_stream::DeliveryPhase::Delivered ||
        state.capture_phase != store::recording_stream::CapturePhase::Stopped) {
        return false;
    }
    if (state.recovery_failure) {
        const auto failure = store::recording_stream::parse_recovery_failure(*state.recovery_failure);
        // The two processing failures concern work after delivery and do not make it incomplete;
        // any other recorded failure does.
        if (failure != RecoveryFailure::ProcessingPartial && failure != RecoveryFailure::ProcessingFailed) return false;
    }
    return journal::receipt_confirms_delivery(state);
}

// Identifies the receipt by the hash of its exact text, so a changed receipt counts as new work in
// wake_delivered_finish.
std::optional<std::string> receipt_digest(const RecordingStreamState& state) {
    if (!state.terminal_receipt_json) return std::nullopt;
    return support::sha256_hex(std::string_view(*state.terminal_receipt_json));
}

bool delivered_with_processing_failure(const RecordingStreamState& state) {
    using store::recording_stream::RecoveryFailure;
    if (state.delivery_phase != store::recording_stream::DeliveryPhase::Delivered || !state.recovery_failure)
        return false;
    const auto failure = store::recording_stream::parse_recovery_failure(*state.recovery_failure);
    return failure == RecoveryFailure::ProcessingPartial || failure == RecoveryFailure::ProcessingFailed;
}

bool delivered_needing_follow_up(const RecordingStreamState& state) {
    return state.delivery_phase == store::recording_stream::DeliveryPhase::Delivered &&
           (state.journal_cleanup_pending || delivered_with_processing_failure(state));
}

// Success does not mean that work was scheduled: an incomplete delivery, an already finished
// receipt or another active recording also returns without an error.
std::expected<void, RuntimeError> wake_delivered_finish(RecordingRuntime& runtime, const RecordingStreamState& state,
                                                        std::uint64_t delay_seconds) {
    if (!is_delivered_complete(state)) return {};
    const auto digest = receipt_digest(state);
    std::lock_guard lock(runtime.background.processing_mutex);
    auto& processing = runtime.background.processing;
    if (digest) {
        auto finished = processing.finished.find(state.recording_id);
        // Finished work is skipped only while the digest matches, so a recording whose receipt has
        // changed since can be scheduled again.
        if (finished != processing.finished.end() && finished->second == digest) return {};
    }
    if (processing.active && *processing.active != state.recording_id) return {};
    // An existing schedule wins over the new delay: if a retry is already set for 30 s from now, a
    // call with 0 does not bring it forward, though the worker is still notified.
    if (!processing.retries.contains(state.recording_id)) {
        processing.retries.emplace(state.recording_id,
                                   RetrySchedule{runtime.now(), std::chrono::seconds(delay_seconds), false});
    }
    runtime.background.processing_cv.notify_one();
    return {};
}

}  // namespace norvalis::recording
