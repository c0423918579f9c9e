#pragma once

// How the recording runtime reaches the record-stream client: the transport
// (seven operations, no state of its own beyond where it finds its trust
// bundle) and one session handle per live session (eleven operations).
//
// Transport. Every operation blocks the calling thread (a runtime thread,
// never a thread of the background runtime) and runs its network work on the
// background runtime under a time limit, after which the work is aborted and
// the caller gets Timeout:
//   1 stream_session               establish a live session: 60 s in file
//   2 stream_session_with_target   mode, 10 s in live mode (2 also calls the
//                                  session-started callback)
//   3 end_session                  10 s
//   4-7 inspect_session            modes 3, 0, 1, 2; 10 s each
// The caller's budget of 1 and 2 is only checked for zero ("overall_timeout",
// before anything else; the start record and the callback are dropped): the
// limits above hold whatever budget is given. A start builds the transport
// limits afresh for every session (64 KiB, 2 MiB, 16 MiB, 4096 frames,
// 4 MiB, 512 frames, 30 s request timeout, 1 s linger), checks the start
// record and drives the session to establishment.
//
// Handle. Every operation may be called from any thread, concurrently, and
// none blocks except finish:
//   - enqueue never waits for the buffer: a buffer another thread holds is
//     BufferFull (the caller keeps the chunk and tries again); after finish
//     began or after cancel every enqueue is Refused;
//   - finish records the recording end time (a second, different one is
//     InvalidRequest "recording_ended_at"), refuses new enqueues, waits for
//     the running ones, then asks the delivery task to drain and end the
//     session and waits for its answer without a limit of its own (the
//     task's request deadlines bound it); SessionClosed after cancel or once
//     the task has ended;
//   - cancel_session is effective once: the buffer is emptied and closed,
//     the connection dropped without a close handshake; dropping the handle
//     cancels.
// The enqueue guard gives its in-progress count back on every exit, so a
// refused or busy enqueue can never keep a finish waiting.
//
// End detection (live mode only) runs on the background runtime with its
// own 20 s limit and answers through a one-shot channel that also carries
// the instant the answer was obtained; take_fresh_signal takes an answer only
// while it is at most 5 s old.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/network/record_stream_credentials.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/network/record_stream_sessions.hpp"
#include "norvalis/support/channel.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::network::record_stream {

using record_audio_streaming_contract::AudioChunk;
using record_audio_streaming_contract::AudioStreamCalendarOccurrenceReference;
using record_audio_streaming_contract::UserStreamEndDetectionResponseV2;

// Answers of the enqueue operations, by number.
enum class EnqueueAnswer : std::uint8_t { Accepted = 0, BufferFull = 1, Failed = 2, Refused = 3 };

// A caller's time budget: whole seconds and the nanoseconds below one.
struct TimeBudget {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool zero() const noexcept { return seconds == 0 && nanoseconds == 0; }
};

// Whole milliseconds (saturating) and the nanoseconds left below one.
struct MillisAndNanos {
    std::uint64_t millis = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const MillisAndNanos&, const MillisAndNanos&) = default;
};
MillisAndNanos duration_millis(const TimeBudget& duration) noexcept;

// What a live session is started from.
struct StreamStartRecord {
    std::string endpoint = hosted_sessions_endpoint();  // the sessions endpoint
    std::uint8_t delivery_route = 1;
    std::string idempotency_key;
    std::string recording_epoch;
    std::optional<std::string> recording_started_at;
    std::optional<std::string> title;
    std::optional<std::string> record_source;
    std::optional<std::string> device_platform;
    std::optional<AudioStreamCalendarOccurrenceReference> calendar_occurrence;
    // A session that exists already: both or neither.
    std::optional<std::string> existing_session_id;
    std::optional<std::string> existing_meeting_id;
    std::optional<std::string> continuation_of_session_id;
    std::optional<std::string> authorization_text;
    ExpectedIdentity identity;  // the account the session belongs to
    bool file_mode = false;     // capture has stopped: the journal is uploaded by replay
    bool supports_inactivity_continuation = false;
};

StreamStartRecord with_title(StreamStartRecord record, std::optional<std::string> title);
StreamStartRecord with_calendar_occurrence(StreamStartRecord record,
                                           std::optional<AudioStreamCalendarOccurrenceReference> occurrence);

// Told the session id and the meeting id once the service has made the
// session, before any audio is sent. A failure ends establishment.
class SessionCreatedCallback {
public:
    virtual ~SessionCreatedCallback() = default;
    virtual std::expected<void, RecordStreamError> session_created(std::string_view session_id,
                                                                   std::string_view meeting_id) = 0;
};

// The connection metrics of a live session.
struct ConnectionMetricsReport {
    std::uint64_t connection_attempts = 0;
    std::uint64_t connections_opened = 0;
    std::optional<std::uint64_t> connection_duration_ms;
    std::string close_initiator;
    std::optional<std::uint16_t> close_code;
    std::optional<std::string> websocket_failure_stage;
    std::optional<std::string> websocket_failure_category;
    std::optional<std::string> websocket_error_kind;
    std::uint64_t pending_frames = 0;
    std::uint64_t pending_bytes = 0;
    std::uint64_t maximum_pending_frames = 0;
    std::uint64_t maximum_pending_bytes = 0;
    std::uint64_t accepted_frames = 0;
    std::uint64_t accepted_batches = 0;
    std::uint64_t backpressure_events = 0;
    std::uint64_t backpressure_duration_ms = 0;
    std::uint64_t peak_pending_frames = 0;
    std::uint64_t microphone_ack_lag_samples = 0;
    std::uint64_t system_ack_lag_samples = 0;
    std::uint64_t durable_ack_idle_ms = 0;
    std::optional<std::uint64_t> accepted_ack_idle_ms;
    bool websocket_durable_ack_observed = false;
    bool http_fallback_used = false;
};

// The "closeInitiator" word: the recorded one, else "client-buffer-full" for
// a session that ended on BufferFull, else "client-cancelled" for a cancelled
// session without a recorded close cause, else "unknown".
std::string close_initiator(std::string_view recorded, const std::optional<RecordStreamError>& terminal, bool cancelled,
                            bool cause_recorded);

// An end-detection answer with the instant (steady clock) it was obtained.
struct EndDetectionSignal {
    std::expected<UserStreamEndDetectionResponseV2, RecordStreamError> answer;
    std::chrono::nanoseconds obtained_at{0};  // the clock's monotonic reading
};
using EndDetectionReceiver = support::OneShotReceiver<EndDetectionSignal>;

struct EndDetectionUnavailable {};
using EndDetectionRequest = std::variant<EndDetectionReceiver, EndDetectionUnavailable, RecordStreamError>;

// Nothing while no answer waits; the answer when it is at most 5 s old
// (exactly 5 s counts); Timeout (the answer is dropped) when older;
// Cancelled when the sender is gone.
std::optional<std::expected<UserStreamEndDetectionResponseV2, RecordStreamError>> take_fresh_signal(
    EndDetectionReceiver& receiver, const support::Clock& clock = support::system_clock());

// A request's abort hook: 0 carry on, 1 InvalidCredential, 2
// AuthorizationChanged, 3 (or anything else) InvalidRequest "aborted".
using RequestAbortHook = std::function<std::uint8_t()>;
std::expected<void, RecordStreamError> check_abort_hook(const std::shared_ptr<const RequestAbortHook>& hook);

// The server's retry-after time in whole seconds for Retryable, else none.
std::optional<std::uint64_t> retry_after(const RecordStreamError& error) noexcept;

class RecordStreamSessionHandle {
public:
    struct Impl;
    explicit RecordStreamSessionHandle(std::unique_ptr<Impl> impl);
    RecordStreamSessionHandle(RecordStreamSessionHandle&&) noexcept;
    RecordStreamSessionHandle& operator=(RecordStreamSessionHandle&&) noexcept;
    ~RecordStreamSessionHandle();  // cancels the session

    const std::string& meeting_id() const;
    const std::string& session_id() const;
    std::uint8_t encoding() const;  // 1 pcm_s16le, 2 opus
    AudioStreamCursors session_cursors() const;
    std::optional<RecordStreamError> session_status() const;
    ConnectionMetricsReport connection_metrics() const;

    EnqueueAnswer enqueue_chunk(const AudioChunk& chunk);
    struct EnqueueRun {
        std::size_t taken = 0;
        EnqueueAnswer answer = EnqueueAnswer::Accepted;  // of the chunk that stopped the run
    };
    EnqueueRun enqueue_chunks(std::span<const AudioChunk> chunks, bool flush);

    EndDetectionRequest request_end_detection();

    std::expected<AudioStreamEndResponse, RecordStreamError> finish(std::string_view recording_ended_at);
    // The two steps of finish.
    std::expected<void, RecordStreamError> set_recording_end(std::string_view recording_ended_at);
    std::expected<AudioStreamEndResponse, RecordStreamError> wait_finished();

    void cancel_session();

    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

using EnvironmentLookupFn = std::function<std::optional<std::string>(std::string_view name)>;

class RecordStreamTransport {
public:
    // `environment` names the trust bundle (the process environment by default).
    RecordStreamTransport();
    explicit RecordStreamTransport(EnvironmentLookupFn environment);

    std::expected<RecordStreamSessionHandle, RecordStreamError> stream_session(StreamStartRecord record,
                                                                               CredentialSource& credentials,
                                                                               TimeBudget budget) const;
    std::expected<RecordStreamSessionHandle, RecordStreamError> stream_session_with_target(
        StreamStartRecord record, CredentialSource& credentials, TimeBudget budget,
        std::unique_ptr<SessionCreatedCallback> callback) const;
    std::expected<EndOutcome, RecordStreamError> end_session(const SessionReference& reference) const;
    std::expected<AudioStreamHeadResponse, RecordStreamError> inspect_session(const SessionReference& reference,
                                                                              InspectMode mode) const;

    // The time limit of establishing a session.
    static std::chrono::nanoseconds establishment_limit(bool file_mode) noexcept;
    static constexpr std::chrono::seconds kOperationLimit{10};

private:
    EnvironmentLookupFn environment_;
};

}  // namespace norvalis::network::record_stream
