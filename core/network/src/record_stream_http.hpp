#pragma once

// Everything a record-stream operation sends over plain HTTP:
//   - the cancellation token a session's work is raced against;
//   - the asynchronous wait for the server's back-off;
//   - `send_and_read_answer`, the one exchange under every request: it sends
//     a built request, records the answer's back-off for the request's key,
//     refuses a body over the caller's limit (an announced Content-Length
//     before reading it) as InvalidResponse, and gives the retry-after hint
//     in whole seconds, rounded up, for 429 and 5xx answers that carry one;
//   - the credential checks every request makes;
//   - the request builder (`server_path_request`): the "/record/" to
//     "/meetings/" mapping of the start, end and file paths, and the headers
//     in this order: Authorization, Cache-Control, x-record-stream-mode (file
//     mode), Velmora-Account-Id, Content-Type, Idempotency-Key (the HTTP
//     client adds User-Agent and Host);
//   - the session URL set derived from a start answer, path joins and the
//     encodings negotiation of head reads;
//   - the two loops: `request_loop` (inspection, end, head reads) and the
//     session's `send_loop` (replay), and the batch replay's judgement;
//   - `verify_head`, the stream-head read, with `check_head`.
//
// Nothing here holds a lock across an await. Requests are kept alive by name
// across every await (see HttpClient::send).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "delivery_buffer.hpp"
#include "http_client.hpp"
#include "norvalis/network/http_message.hpp"
#include "norvalis/network/record_stream_credentials.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/network/server_backoff.hpp"
#include "norvalis/support/web_url.hpp"
#include "runtime.hpp"

namespace norvalis::network::record_stream {

using network::asio::awaitable;
using record_audio_streaming_contract::AudioStreamHeadResponse;
using record_audio_streaming_contract::AudioStreamStartResponse;
using support::WebUrl;

template <class T>
using Result = std::expected<T, RecordStreamError>;

inline RecordStreamError error_of(RecordStreamErrorKind kind) noexcept { return RecordStreamError::of(kind); }

// ---------------------------------------------------------------------------
// Identifier rules

bool is_session_id(std::string_view text) noexcept;
bool is_recording_epoch(std::string_view text) noexcept;
bool is_idempotency_key(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Cancellation

// A flag set once; waits raced against it end as soon as it is set. Copies
// share the flag. Any thread may cancel.
class CancellationToken {
public:
    CancellationToken();
    void cancel();
    bool cancelled() const noexcept;
    // Completes when the token is cancelled (or the awaiting task is).
    awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// True once the running task has been asked to stop.
bool task_cancelled(const network::asio::cancellation_state& state);

// Ends early, without throwing, when the task is cancelled; a cancellation
// that came while no wait was pending is seen before the next wait starts.
awaitable<void> sleep_for(std::chrono::nanoseconds duration);

// Waits until no back-off holds for the key, checking the token first and
// between sleeps; a cancelled token is Cancelled.
awaitable<Result<void>> wait_for_backoff(const server_backoff::BoundKey& key, const CancellationToken* token);

// ---------------------------------------------------------------------------
// One exchange

struct ServiceAnswer {
    std::uint16_t status = 0;
    std::vector<network::HttpHeader> headers;
    std::string body;
    std::optional<std::uint64_t> retry_after_seconds;
};

// `request` must stay alive (named) across the await.
awaitable<Result<ServiceAnswer>> send_and_read_answer(const network::HttpClient& client,
                                                      const network::HttpRequest& request,
                                                      const server_backoff::BoundKey& key, std::uint64_t body_limit);

// ---------------------------------------------------------------------------
// Credential checks

// The snapshot's authorization state, then the token's form (1 to 65,536
// bytes of "!" to "~").
Result<std::string_view> bearer_token(const CredentialSnapshot& snapshot);
Result<void> check_credential(const CredentialSnapshot& snapshot, const ExpectedIdentity& expected);
// True without an expiry, or when it is at least 30,000 ms after `now_wall_ms`.
bool token_is_fresh(std::optional<std::int64_t> expires_at_ms, std::int64_t now_wall_ms) noexcept;

// ---------------------------------------------------------------------------
// Answer classifiers

// Text of "detail" when the body is a JSON object whose "detail" is text.
std::optional<std::string> answer_detail(std::string_view body);
RecordStreamError is_retryable_status(std::uint16_t status, std::optional<std::uint64_t> retry_after);
RecordStreamError is_conflict_status(std::uint16_t status, std::optional<std::uint64_t> retry_after);
RecordStreamError classify_not_in_progress(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                                           std::string_view body);
RecordStreamError classify_head_failure(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                                        std::string_view body);
std::optional<std::uint8_t> forbidden_reason(std::uint16_t status, std::string_view body);
inline RecordStreamError is_retryable_status(const ServiceAnswer& a) {
    return is_retryable_status(a.status, a.retry_after_seconds);
}

// Timeout once the wall-clock deadline (ms since 1970) has passed.
Result<void> check_overall_deadline(std::optional<std::int64_t> deadline_ms, std::int64_t now_wall_ms);

// ---------------------------------------------------------------------------
// URLs

// The maker's sessions endpoint with "https" only; any other endpoint with
// "http" only on a loopback host; never user information, query or fragment.
Result<void> check_endpoint(const WebUrl& url, std::string_view text);
Result<WebUrl> parse_endpoint(std::string_view text);

// The endpoint's path without trailing "/", "/" and the session id.
std::string session_base_path(const WebUrl& endpoint, std::string_view session_id);
// Resolves an absolute path against the endpoint; InvalidResponse unless it
// begins with one "/", is at most 2,048 bytes and stays on the endpoint's
// scheme, host and port without query or fragment.
Result<WebUrl> join_server_path(const WebUrl& endpoint, std::string_view path);

struct SessionUrls {
    WebUrl upload;
    WebUrl head;
    WebUrl results;
    WebUrl end;
    WebUrl websocket;
};
Result<SessionUrls> validated_session_url(const WebUrl& endpoint, const AudioStreamStartResponse& answer,
                                          bool file_mode);

// The list of the head, else of the header value; none without either.
Result<std::optional<std::vector<std::string>>> negotiate_encodings(const AudioStreamHeadResponse& head,
                                                                    std::optional<std::string_view> header);
// Chooses "pcm_s16le" (1) or "opus" (2), the service's order deciding.
Result<std::uint8_t> choose_encoding(const std::vector<std::string>& names);

// ---------------------------------------------------------------------------
// Requests

struct PathRequest {
    std::string method;
    WebUrl url;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::optional<std::string> idempotency_key;
    bool file_mode = false;
};
Result<network::HttpRequest> server_path_request(const PathRequest& request, const CredentialSnapshot& credential);

// Wipes the sensitive header values of a request that is done with.
void wipe_sensitive(network::HttpRequest& request) noexcept;

struct LoopSettings {
    std::string method;
    WebUrl url;
    std::optional<std::string> body;  // JSON
    std::optional<std::string> idempotency_key;
    bool file_mode = false;
    const network::HttpClient* client = nullptr;
    CredentialSource* credentials = nullptr;
    ExpectedIdentity identity;
    server_backoff::BoundKey key;
    std::uint64_t body_limit = 65'536;
};

struct LoopAnswer {
    ServiceAnswer answer;
    CredentialSnapshot credential;  // the snapshot the answered request used
};

awaitable<Result<LoopAnswer>> request_loop(const LoopSettings& settings);

// ---------------------------------------------------------------------------
// Heads

struct ExpectedSession {
    std::string session_id;
    std::string meeting_id;
    std::string recording_epoch;
};

Result<void> check_head(const AudioStreamHeadResponse& head, const ExpectedSession& expected);
bool document_asks_http_replay(std::string_view text);

struct HeadRead {
    bool file_mode = false;
    bool exempt_ready = false;            // a "ready" head skips the replay check
    bool omit_verify_processing = false;  // no "verify_processing=false" in file mode
};

struct HeadResult {
    CredentialSnapshot credential;
    AudioStreamHeadResponse head;
    std::optional<std::vector<std::string>> encodings;
    std::optional<std::int64_t> expires_at_ms;
};

awaitable<Result<HeadResult>> verify_head(const WebUrl& endpoint, const ExpectedSession& expected,
                                          const network::HttpClient& client, CredentialSource& credentials,
                                          const ExpectedIdentity& identity, HeadRead flags);

// ---------------------------------------------------------------------------
// The session's send loop and the batch replay

struct SessionRequestContext {
    CredentialSource* credentials = nullptr;  // the session credential
    const network::HttpClient* client = nullptr;
    server_backoff::BoundKey key;
    CancellationToken token;
    std::chrono::nanoseconds request_timeout{std::chrono::seconds(30)};
    bool file_mode = false;
};

struct SendArguments {
    std::optional<std::int64_t> overall_deadline_ms;
    std::string method;
    WebUrl url;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::uint64_t body_limit = 65'536;
    bool force_fresh_first = false;
    bool retry_once_on_401 = false;
};

awaitable<Result<ServiceAnswer>> send_loop(const SessionRequestContext& context, const SendArguments& arguments);

// What a replayed batch's answer means for the session.
enum class ReplayOutcome : std::uint8_t {
    Applied,  // a fitting durable acknowledgement was applied to the buffer
    Recover,  // the attempt failed; the batch goes through the session's recovery
    Fail,     // the session fails with `error`
};
struct ReplayJudgement {
    ReplayOutcome outcome = ReplayOutcome::Recover;
    std::optional<RecordStreamError> error;
};

// PATCHes the batch to the upload URL (no idempotency key, no 401 retry).
awaitable<Result<ServiceAnswer>> send_replay(const SessionRequestContext& context, const WebUrl& upload,
                                             const DeliveryBatch& batch, std::uint64_t body_limit,
                                             std::optional<std::int64_t> overall_deadline_ms);
// Judges the answer (or the loop's failure) and applies a fitting one to the
// buffer; the caller holds the buffer's lock.
ReplayJudgement judge_replay(const Result<ServiceAnswer>& answer, DeliveryBuffer& buffer, const DeliveryBatch& batch,
                             const ExpectedSession& session, const WebUrl& upload, bool file_mode);

}  // namespace norvalis::network::record_stream
