#pragma once

// One recording whose audio is still arriving or still being delivered.
//
// A capture session owns two detached threads, "norvalis-record-journal"
// (drains the ingress queue into the journal) and "norvalis-record-stream"
// (delivers the journal). Ingest only queues: it takes the sessions mutex to
// find the session and then, separately, the session's ingress mutex; it
// never takes the runtime mutex, so audio is accepted while the journal
// thread works under it.
//
// Ingress limits: at most 2048 chunks and 8,388,608 payload bytes queued. A
// chunk is accepted only while 2047 or fewer are queued and its payload fits
// in what is left of the bytes; silence chunks have no payload and count
// only against the chunk count. Nothing queued is ever dropped to make room.
// Refusals: unknown recording, closed ingress or another generation than the
// activity reset fixed -> NotActive; a full queue -> Unavailable.
//
// The activity reset fixes the generation of the chunks that are accepted
// (once set it only takes the same value again) and rebuilds the activity
// detector and the inactivity policy at the session's elapsed milliseconds.
// Lane flags: 0 absent, 1 present, 2 unspecified (both lanes).
//
// After both threads started, only the stream thread removes its session
// from the runtime's `sessions`; a start that finds the session there only
// wakes its threads. A session whose threads could not be started leaves no
// entry behind.
//
// Lock order inside a session: the activity mutex before the ingress mutex;
// the meeting-end mutex is never held together with another session lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/audio/activity.hpp"
#include "norvalis/audio/inactivity.hpp"
#include "norvalis/domain/automation_policy.hpp"
#include "norvalis/domain/meeting_end.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "norvalis/support/clock.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

struct RecordingRuntime;
struct FinishOutcome;

using domain::notifications::AutomationPolicy;
using network::record_audio_streaming_contract::AudioChunk;
using store::recording_stream::RecordingStreamState;

inline constexpr std::size_t kIngressMaxChunks = 2048;
inline constexpr std::uint64_t kIngressMaxBytes = 8'388'608;

// A flag and its condition variable: the way one thread is woken.
struct WakeSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
};

struct QueuedChunk {
    AudioChunk chunk;
    std::uint64_t received_ms = 0;  // session milliseconds at acceptance
};

// How the ingress stands: 2 processing; once it left 2 it never comes back.
// 1: a memory journal ran out of its budget (the queue was dropped); 0: a
// chunk or checkpoint failed (the queue stays, the delivery is blocked); 3:
// the machine's storage refused a write (the queue was dropped, the
// delivery goes on with what the journal holds durably).
inline constexpr std::uint8_t kIngressFailed = 0;
inline constexpr std::uint8_t kIngressOutOfMemory = 1;
inline constexpr std::uint8_t kIngressProcessing = 2;
inline constexpr std::uint8_t kIngressStorageExhausted = 3;

struct IngressQueue {
    std::optional<std::uint64_t> last_generation;
    std::optional<std::uint64_t> expected_generation;
    std::deque<QueuedChunk> queue;
    std::uint64_t queued_bytes = 0;
    std::uint64_t microphone_samples = 0;
    std::uint64_t system_samples = 0;
    std::uint64_t activity_backlog = 0;
    bool closed = false;
    std::uint8_t state = kIngressProcessing;
};

enum class ActivityMode : std::uint8_t { Absent, Running, Held };

inline constexpr std::uint8_t kLaneAbsent = 0;
inline constexpr std::uint8_t kLanePresent = 1;
inline constexpr std::uint8_t kLaneUnspecified = 2;

struct ActivityState {
    ActivityMode mode = ActivityMode::Absent;
    // Held: chunks before this session millisecond are not fed to the
    // detector (the latest capture discontinuity).
    std::uint64_t hold_until_ms = 0;
    std::optional<audio::activity::ActivityDetector> detector;
    std::optional<audio::activity::InactivityPolicy> inactivity;
    std::uint64_t generation = 0;
    std::uint64_t reset_at_ms = 0;
    std::uint8_t microphone = kLaneAbsent;  // the flags the detector was built with
    std::uint8_t system = kLaneAbsent;

    // The lanes that capture from a real source.
    bool microphone_real() const { return microphone == kLanePresent || microphone == kLaneUnspecified; }
    bool system_real() const { return system == kLanePresent || microphone == kLaneUnspecified; }
};

enum class EndDetectionRequestState : std::uint8_t { Idle, Pending };

// The session's meeting-end polling.
struct MeetingEndState {
    std::unique_ptr<domain::meeting_end::MeetingEndPolling> policy;  // never null
    // The application's last activity tick (session milliseconds), and the
    // calendar end delta it recorded: the policy's window inputs.
    std::optional<std::uint64_t> last_tick_ms;
    std::optional<std::int64_t> calendar_end_delta_ms;
    std::optional<network::record_stream::EndDetectionRequest> pending_request;
    EndDetectionRequestState request_state = EndDetectionRequestState::Idle;
    bool in_flight = false;
    // The last detection: its outcome, the server's delay and when it came.
    std::optional<domain::meeting_end::DetectionOutcome> last_outcome;
    std::optional<std::uint64_t> last_server_delay_ms;
    std::optional<std::uint64_t> last_detected_at_ms;
    std::optional<network::record_audio_streaming_contract::UserStreamEndDetectionResponseV2> detection_result;
    // The live stream session the state belongs to (identity only).
    const network::record_stream::RecordStreamSessionHandle* live_session = nullptr;

    // What the activity tick saw last: the lane-restart time of its last
    // full activity snapshot (none when that snapshot had none), and the
    // session millisecond of its last tick that brought a calendar end delta.
    std::optional<std::uint64_t> snapshot_restart_ms;
    std::optional<std::uint64_t> last_evidence_ms;
};

struct SessionThreads {
    std::mutex mutex;
    std::condition_variable cv;
    bool journal_finished = false;
    bool stream_finished = false;
};

// The last session start the service rejected with an HTTP status: whose
// it was, so that the failure log can attribute the rejection.
struct StartRejectionIdentity {
    std::string recording_id;
    std::string recording_epoch;
    std::string hosted_account_id;
    std::string hosted_scope_fingerprint;
};

struct CaptureSession {
    CaptureSession(std::string recording_id, std::shared_ptr<const support::Clock> clock, AutomationPolicy policy,
                   std::unique_ptr<domain::meeting_end::MeetingEndPolling> meeting_end_policy);

    const std::string recording_id;
    const std::shared_ptr<const support::Clock> clock;
    const std::chrono::nanoseconds started_at;  // the clock's monotonic reading
    const AutomationPolicy policy;
    WakeSignal stream_wake;
    WakeSignal journal_wake;
    std::mutex ingress_mutex;
    IngressQueue ingress;
    std::mutex activity_mutex;
    ActivityState activity;
    std::mutex meeting_end_mutex;
    MeetingEndState meeting_end;
    SessionThreads threads;
    std::atomic<bool> retry_now{false};
    std::mutex start_rejection_mutex;  // never held with the runtime mutex
    std::optional<StartRejectionIdentity> start_rejection_identity;
    // An end answer waiting to become the terminal receipt: kept until it
    // is committed, so that a store failure is tried again by the next step.
    std::mutex end_outcome_mutex;  // never held with the runtime mutex
    std::shared_ptr<const FinishOutcome> end_outcome;
    // Receipt reconciliation produced an open plan: later steps no longer
    // wait for other recordings' captures to stop.
    std::atomic<bool> planned_open{false};
};

// --- Sessions of a runtime

std::expected<void, RuntimeError> start_capture_session(RecordingRuntime& runtime, std::string_view recording_id,
                                                        const AutomationPolicy& policy);
std::expected<void, RuntimeError> resume_or_start_capture_session(RecordingRuntime& runtime,
                                                                  const RecordingStreamState& state);
std::expected<void, RuntimeError> ingest_pcm(RecordingRuntime& runtime, std::string_view recording_id,
                                             AudioChunk chunk);
std::expected<std::shared_ptr<CaptureSession>, RuntimeError> lookup_session(RecordingRuntime& runtime,
                                                                            std::string_view recording_id);

// --- One session

std::expected<void, RuntimeError> reset_activity(CaptureSession& session, std::uint64_t generation,
                                                 std::uint8_t microphone, std::uint8_t system);
std::uint64_t session_elapsed_ms(const CaptureSession& session);

void wake_stream(CaptureSession& session);
void wake_journal(CaptureSession& session);
void request_retry_now(CaptureSession& session);
void mark_stream_finished(CaptureSession& session);
void mark_journal_finished(CaptureSession& session);
// Waits at most `timeout` unless a wake is already pending; clears it.
void wait_stream_wake(CaptureSession& session, std::chrono::nanoseconds timeout);
void wait_journal_wake(CaptureSession& session, std::chrono::nanoseconds timeout);
// The stream thread's back-off: returns when the runtime closed, a retry was
// asked for, or `duration` from the call has passed.
void stream_sleep(CaptureSession& session, std::chrono::nanoseconds duration, const std::atomic<bool>& closed);
void close_ingress(CaptureSession& session);
void end_ingress(CaptureSession& session);
// Closes the ingress with state 3 and drops what is queued: the disk takes
// no more of the recording's audio.
void close_ingress_exhausted(CaptureSession& session);
bool ingress_failed(CaptureSession& session);

// --- Delivered recordings

bool is_delivered_complete(const RecordingStreamState& state);
std::optional<std::string> receipt_digest(const RecordingStreamState& state);
bool delivered_with_processing_failure(const RecordingStreamState& state);
bool delivered_needing_follow_up(const RecordingStreamState& state);
// Hands a delivered and complete recording to the post-delivery work.
std::expected<void, RuntimeError> wake_delivered_finish(RecordingRuntime& runtime, const RecordingStreamState& state,
                                                        std::uint64_t delay_seconds);

}  // namespace norvalis::recording
