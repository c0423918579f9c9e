#pragma once

// A live record-stream session: establishment (`drive_session`) and the
// delivery task (`delivery_loop`) that carries the buffered frames to the
// service in batches, over a WebSocket or by HTTP replay.
//
// Establishment. The sessions endpoint is checked; a new session is started
// (the start exchange), or an existing one is read from its stream head and
// resumed ("ready") or started again ("completed" with nothing in it). The
// session's head is read, in file mode the service must admit HTTP replay
// (a resume request asks for it when the start answer did not) and the batch
// limits are lowered to the service's. The head must be "ready" with the
// start answer's cursors; the session URLs, the audio encoding, the delivery
// buffer and the session's back-off key (account scope and the session's
// directory URL) follow; then the delivery task is spawned. Any failure ends
// establishment with no session left behind.
//
// The session credential. Every request after the first one that succeeded
// takes its credential from it: it keeps the snapshot last used and only asks
// the runtime's source for a fresh one when that snapshot is no longer fresh
// or valid (or a request is answered 401), checking the fresh one against the
// session's account scope and account id.
//
// Delivery. The task waits for, looked at in this order: the cancellation
// token, a request (finish or cancel), the wake-up signal, and, only while a
// WebSocket is open and frames are in flight, the next item from it, bounded
// by the request timeout. A due batch waits the linger while nothing is in
// flight, so that chunks arriving meanwhile travel with it. A batch is one
// binary WebSocket message; its write and its first acknowledgement share one
// request timeout. In file mode, and for good once a WebSocket cannot be
// reopened (other than for a credential, authorization or cancellation),
// batches go by HTTP replay.
//
// Recovery. A lost connection (a failed open, write or read, a withheld
// acknowledgement, a failed replay) is recorded (the first failure of the
// session only), the WebSocket is closed and the failure deferred, once per
// batch; the head is read again and the buffer reconciled with it. A batch the
// head covers is done; otherwise the session reconnects and sends the same
// frames once more. A failure during recovery, a second failure of one batch,
// and credential, authorization and cancellation failures end the session.
//
// Finish. New chunks are refused, what is queued is sent without the linger,
// acknowledgements are read until everything is durable, and the end
// document is posted with the acknowledged cursors; the checked end answer is
// stored and answers the finish.
//
// Locks. The buffer, the connection metrics, the connection record, the
// recording end time and the end answer each have their own mutex; none is
// held across a wait, and no two are held at once. Only the delivery task
// touches the WebSocket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async_waiters.hpp"
#include "delivery_buffer.hpp"
#include "http_client.hpp"
#include "norvalis/support/channel.hpp"
#include "record_stream_http.hpp"
#include "record_stream_start.hpp"

namespace norvalis::network::record_stream {

using record_audio_streaming_contract::AudioStreamEndResponse;
using record_audio_streaming_contract::AudioStreamStartContext;

// The first failure of a session, and what became of its connection.
struct ConnectionMetrics {
    bool failure_present = false;
    std::string failure_class;  // RecordStreamError::metrics_class
    std::string failure_stage;  // "connect", "send", "receive", "acknowledgement"
    std::optional<std::uint16_t> failure_status;
    bool acknowledgement_received = false;
    bool durable_over_websocket = false;  // a "durable" acknowledgement came over a WebSocket
    bool fell_back_to_replay = false;
    bool replay_after_fallback = false;  // replay delivered audio after the fall-back
};

struct ConnectionRecord {
    std::uint64_t attempts = 0;
    std::uint64_t opened = 0;
    std::optional<std::chrono::steady_clock::time_point> opened_at;
    std::string close_initiator;  // "remote-close-frame", "client-cancelled"
    std::string close_cause;      // "close-frame", "eof", "timeout", a transport failure name
    std::optional<std::uint16_t> close_code;
    std::optional<std::uint64_t> duration_ms;
};

using FinishOutcome = Result<AudioStreamEndResponse>;

struct SessionRequest {
    enum class Kind : std::uint8_t { Finish, Cancel };
    Kind kind = Kind::Cancel;
    std::shared_ptr<support::OneShotSender<FinishOutcome>> reply;  // Finish only
};

// The handle's way to the delivery task: requests in order, and a wake-up
// signal that remembers one pending wake-up. The task sleeps on `changed`
// until one of them (or the close) arrives.
class SessionInbox {
public:
    // False once the inbox is closed.
    bool send(SessionRequest request);
    void wake();
    // The handle is gone: the task ends.
    void close();

    std::optional<SessionRequest> take_request();
    bool take_wake();
    bool closed() const;
    // Returns at once while a request, a wake-up or the close is waiting;
    // otherwise at the next of them (or when the awaiting task is cancelled).
    awaitable<void> changed();

private:
    bool has_news() const;

    mutable std::mutex mutex_;
    std::deque<SessionRequest> requests_;
    bool wake_ = false;
    bool closed_ = false;
    network::AsyncWaiters waiters_;
};

// What the handle and the delivery task share.
struct LiveSessionState {
    CancellationToken token;
    std::atomic<bool> cancelled{false};

    std::mutex buffer_mutex;
    std::optional<DeliveryBuffer> buffer;  // built by establishment, before the task starts

    std::mutex metrics_mutex;
    ConnectionMetrics metrics;

    std::mutex record_mutex;
    ConnectionRecord record;

    std::mutex end_time_mutex;
    std::optional<std::string> recording_ended_at;

    std::mutex end_answer_mutex;
    std::optional<AudioStreamEndResponse> end_answer;

    SessionInbox inbox;
};

// The runtime's credential source, wrapped for one session.
class SessionCredential final : public CredentialSource {
public:
    SessionCredential(CredentialSource& inner, ExpectedIdentity expected, CredentialSnapshot first);

    bool upload_gate() override;
    std::expected<CredentialSnapshot, RecordStreamError> credential(bool force_refresh) override;
    bool authorises(const std::optional<std::string>& account_id, std::string_view account_scope,
                    std::uint64_t credential_generation) override;

    // The current snapshot's authorization state.
    AuthorizationStateValue current_state() const;

private:
    CredentialSource& inner_;
    ExpectedIdentity expected_;  // account scope and account id only
    mutable std::mutex mutex_;
    CredentialSnapshot current_;
};

// Read-only once establishment is done.
struct SessionContext {
    std::string session_id;
    std::string meeting_id;
    std::string recording_epoch;
    SessionUrls urls;
    std::optional<WebUrl> end_detection_url;  // live mode only
    std::vector<std::string> encodings;
    std::uint8_t audio_encoding = 2;  // 1 "pcm_s16le", 2 "opus"
    network::HttpClient client;
    std::shared_ptr<SessionCredential> credential;
    TransportLimits limits;
    bool file_mode = false;
    server_backoff::BoundKey key;
};

struct DriveSettings {
    std::string endpoint;                                                    // the sessions endpoint
    network::EnvironmentLookup environment = &network::process_environment;  // where the trust bundle is named
    CredentialSource* credentials = nullptr;                                 // must outlive the session
    ExpectedIdentity identity;
    // The start document's values.
    std::string recording_epoch;
    std::string idempotency_key;
    std::optional<std::string> recording_started_at;
    std::optional<AudioStreamStartContext> context;
    bool supports_inactivity_continuation = false;
    std::optional<std::string> continuation_of_session_id;
    // An existing session: both or neither.
    std::optional<std::string> existing_session_id;
    std::optional<std::string> existing_meeting_id;
    bool file_mode = false;
    TransportLimits limits;  // normalised
    std::optional<CancellationToken> token;
    std::function<Result<void>(std::string_view session_id, std::string_view meeting_id)> on_started;
};

struct LiveSession {
    std::shared_ptr<LiveSessionState> state;
    std::shared_ptr<const SessionContext> context;
    // Dropping the last copy closes the inbox: the delivery task ends.
    std::shared_ptr<void> link;
};

// The requests a live session makes beside its delivery, with the session's
// credential, back-off key and request timeout, raced against its token.
SessionRequestContext session_requests(const SessionContext& context, const CancellationToken& token);

// The session's results document: 200 with a JSON object whose "meetingId"
// is the session's (else ProtocolViolation) and whose "feeds" is an array
// (else InvalidResponse). 429 and 5xx are Retryable, other statuses HttpStatus.
awaitable<Result<void>> check_results(const SessionContext& context, const CancellationToken& token);

// One end-detection request: POST {"recording_epoch"} to the session's
// end-detection URL, sent once more with a fresh credential after a 401, the
// abort hook asked before each attempt; the whole of it within `limit`
// (Timeout once it passes). Live sessions only.
inline constexpr std::chrono::seconds kEndDetectionLimit{20};
using AbortHook = std::function<Result<void>()>;
awaitable<Result<record_audio_streaming_contract::UserStreamEndDetectionResponseV2>> run_end_detection_request(
    const SessionContext& context, const CancellationToken& token, std::chrono::nanoseconds limit = kEndDetectionLimit,
    const AbortHook* abort = nullptr);

// The start document of Preparation; Internal when it cannot be written.
Result<std::string> live_start_document(const DriveSettings& settings);

awaitable<Result<LiveSession>> drive_session(const DriveSettings& settings);

// The delivery task (spawned by drive_session).
awaitable<void> delivery_loop(std::shared_ptr<const SessionContext> context, std::shared_ptr<LiveSessionState> state);

}  // namespace norvalis::network::record_stream
