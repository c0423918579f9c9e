#include "record_stream_http.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "async_waiters.hpp"
#include "backoff_wait.hpp"
#include "norvalis/network/hosted_calendar.hpp"
#include "norvalis/network/record_stream_sessions.hpp"
#include "norvalis/support/ascii.hpp"
#include "norvalis/support/clock.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::network::record_stream {

namespace asio = network::asio;
namespace contract = record_audio_streaming_contract;
using Kind = RecordStreamErrorKind;

namespace {

using support::is_ascii_alnum;

constexpr std::size_t kMaxServerPath = 2'048;
constexpr std::size_t kMaxEncodingsHeader = 1'024;
constexpr std::size_t kMaxToken = 65'536;
// Heads are small; the session's acknowledgement limit serves them too.
constexpr std::uint64_t kHeadBodyLimit = 65'536;
constexpr std::int64_t kFreshMarginMs = 30'000;
constexpr std::string_view kEncodingsHeader = "x-record-stream-supported-encodings";

template <class Allowed>
bool all_of(std::string_view text, Allowed allowed) noexcept {
    return std::all_of(text.begin(), text.end(), allowed);
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> text_at(const nlohmann::json& value, const char* pointer) {
    const nlohmann::json::json_pointer at(pointer);
    if (!value.contains(at)) return std::nullopt;
    const auto& found = value.at(at);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
}

bool is_loopback_host(const WebUrl& url) {
    const std::string host = url.hostname();
    if (host == "localhost" || host == "::1") return true;
    return url.host_is_ip() && host.starts_with("127.");
}

// The URL with its path replaced, query kept.
std::optional<WebUrl> with_path(const WebUrl& url, std::string_view path) {
    const std::string& href = url.href();
    const auto authority = href.find("://");
    if (authority == std::string::npos) return std::nullopt;
    const auto path_start = href.find('/', authority + 3);
    if (path_start == std::string::npos) return std::nullopt;
    std::string text = href.substr(0, path_start);
    text += path;
    if (url.query()) text += "?" + *url.query();
    return WebUrl::parse(text);
}

std::int64_t now_ms() { return support::system_clock().wall_ms(); }

RecordStreamError from_state(AuthorizationStateValue state) {
    return error_of(state == AuthorizationStateValue::Invalid ? Kind::InvalidCredential : Kind::AuthorizationChanged);
}

}  // namespace

bool task_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Ends early, without throwing, when the task is cancelled; a cancellation
// that came while no wait was pending is seen before the next wait starts.
awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (task_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(duration));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// ---------------------------------------------------------------------------
// Identifier rules

bool is_session_id(std::string_view text) noexcept {
    constexpr std::string_view prefix = "rsess:";
    return text.size() == 38 && text.starts_with(prefix) &&
           all_of(text.substr(prefix.size()), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_recording_epoch(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 160 && text != "." && text != ".." &&
           all_of(text, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool is_idempotency_key(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 160 &&
           all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

AuthorizationStateValue ask_authorization_state(const CredentialSnapshot& snapshot) {
    return snapshot.authorization ? snapshot.authorization->state() : AuthorizationStateValue::Valid;
}

// ---------------------------------------------------------------------------
// Cancellation

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    network::AsyncWaiters waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
    state_->cancelled.store(true);
    state_->waiters.release_all();
}

bool CancellationToken::cancelled() const noexcept { return state_->cancelled.load(); }

awaitable<void> CancellationToken::wait() const {
    // Held by the wait: a token copy may go while a task still waits on it.
    const auto state = state_;
    co_await state->waiters.wait_unless([&flag = state->cancelled] { return flag.load(); });
}

namespace {

// Both live in the caller's frame, which awaits this.
awaitable<bool> backoff_or_token(const server_backoff::BoundKey& key, const CancellationToken& token) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (server_backoff::wait_until_clear_async(key) || token.wait());
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace

awaitable<Result<void>> wait_for_backoff(const server_backoff::BoundKey& key, const CancellationToken* token) {
    if (token && token->cancelled()) co_return std::unexpected(error_of(Kind::Cancelled));
    if (!server_backoff::remaining(key)) co_return Result<void>{};
    bool clear = false;
    if (token) {
        // The race runs on a strand of its own, as every race here does.
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        clear = co_await asio::co_spawn(strand, backoff_or_token(key, *token), asio::use_awaitable);
    } else {
        clear = co_await server_backoff::wait_until_clear_async(key);
    }
    if (!clear || (token && token->cancelled())) co_return std::unexpected(error_of(Kind::Cancelled));
    co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// One exchange

awaitable<Result<ServiceAnswer>> send_and_read_answer(const network::HttpClient& client,
                                                      const network::HttpRequest& request,
                                                      const server_backoff::BoundKey& key, std::uint64_t body_limit) {
    auto response = co_await client.send(request, body_limit);
    if (!response) {
        // An answer too large to read (announced or read) is the service's fault, not ours.
        if (response.error().kind == network::TransportErrorKind::BodyLimit) {
            co_return std::unexpected(error_of(Kind::InvalidResponse));
        }
        co_return std::unexpected(network::classify_transport_error(response.error()));
    }
    ServiceAnswer answer;
    answer.status = response->status;
    const auto delay = server_backoff::record_from_response(key, answer.status, response->headers);
    if (delay && (answer.status == 429 || (answer.status >= 500 && answer.status <= 599))) {
        const auto whole = std::chrono::ceil<std::chrono::seconds>(*delay);
        answer.retry_after_seconds = static_cast<std::uint64_t>(whole.count());
    }
    answer.headers = std::move(response->headers);
    answer.body = std::move(response->body);
    co_return answer;
}

// ---------------------------------------------------------------------------
// Credential checks

Result<std::string_view> bearer_token(const CredentialSnapshot& snapshot) {
    const auto state = ask_authorization_state(snapshot);
    if (state != AuthorizationStateValue::Valid) return std::unexpected(from_state(state));
    if (!snapshot.bearer_token) return std::unexpected(error_of(Kind::InvalidCredential));
    const std::string_view token = snapshot.bearer_token->view();
    // Visible ASCII only: such a token is UTF-8 and has no white space to trim.
    if (token.empty() || token.size() > kMaxToken || !all_of(token, [](char c) { return c >= 0x21 && c <= 0x7E; })) {
        return std::unexpected(error_of(Kind::InvalidCredential));
    }
    return token;
}

Result<void> check_credential(const CredentialSnapshot& snapshot, const ExpectedIdentity& expected) {
    if (auto token = bearer_token(snapshot); !token) return std::unexpected(token.error());
    if (snapshot.credential_generation == 0) return std::unexpected(error_of(Kind::InvalidCredential));
    const bool same_account = snapshot.account_id == expected.account_id;
    const bool same_scope = snapshot.account_scope == expected.account_scope;
    const bool same_generation =
        !expected.account_generation || snapshot.account_generation == expected.account_generation;
    if (!same_account || !same_scope || !same_generation) return std::unexpected(error_of(Kind::AuthorizationChanged));
    return {};
}

bool token_is_fresh(std::optional<std::int64_t> expires_at_ms, std::int64_t now_wall_ms) noexcept {
    if (!expires_at_ms) return true;
    if (now_wall_ms > std::numeric_limits<std::int64_t>::max() - kFreshMarginMs) return false;
    return *expires_at_ms >= now_wall_ms + kFreshMarginMs;
}

// ---------------------------------------------------------------------------
// Answer classifiers

std::optional<std::string> answer_detail(std::string_view body) {
    const auto value = parse_json(body);
    if (!value || !value->is_object()) return std::nullopt;
    return text_at(*value, "/detail");
}

RecordStreamError is_retryable_status(std::uint16_t status, std::optional<std::uint64_t> retry_after) {
    if (retry_after && (status == 429 || (status >= 500 && status <= 599))) {
        return RecordStreamError::retryable(status, *retry_after);
    }
    return RecordStreamError::http_status(status);
}

RecordStreamError is_conflict_status(std::uint16_t status, std::optional<std::uint64_t> retry_after) {
    if (status == 409) return error_of(Kind::Conflict);
    return is_retryable_status(status, retry_after);
}

RecordStreamError classify_not_in_progress(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                                           std::string_view body) {
    if (status == 409 && answer_detail(body) == "stream_not_in_progress") return error_of(Kind::NotInProgress);
    return is_retryable_status(status, retry_after);
}

RecordStreamError classify_head_failure(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                                        std::string_view body) {
    if (status == 404 && answer_detail(body) == "stream_session_not_found") return error_of(Kind::SessionNotFound);
    if (status == 410 && answer_detail(body) == "stream_replay_expired") return error_of(Kind::ReplayExpired);
    return is_retryable_status(status, retry_after);
}

std::optional<std::uint8_t> forbidden_reason(std::uint16_t status, std::string_view body) {
    if (status != 403) return std::nullopt;
    const auto value = parse_json(body);
    if (!value || !value->is_object()) return std::nullopt;
    const auto detail = text_at(*value, "/detail");
    if (detail == "record_feature_disabled") return 0;
    if (detail == "Paid plan required.") return 1;
    if (text_at(*value, "/detail/code") == "quorum_verification_required") return 2;
    if (text_at(*value, "/error/code") == "view_as_access_denied") return 3;
    const auto message = text_at(*value, "/detail/message");
    if (message == "Endpoint requires a federal compliance workspace" ||
        message == "Endpoint not available to federal compliance workspaces") {
        return 4;
    }
    return std::nullopt;
}

Result<void> check_overall_deadline(std::optional<std::int64_t> deadline_ms, std::int64_t now_wall_ms) {
    if (deadline_ms && now_wall_ms >= *deadline_ms) return std::unexpected(error_of(Kind::Timeout));
    return {};
}

// ---------------------------------------------------------------------------
// URLs

Result<void> check_endpoint(const WebUrl& url, std::string_view /*text*/) {
    // The maker's endpoint needs no rule of its own: "http" is taken only on
    // loopback, so the bearer never leaves the machine unencrypted.
    const auto refused = std::unexpected(RecordStreamError::invalid_request("endpoint"));
    if (url.scheme() != "https" && url.scheme() != "http") return refused;
    if (url.scheme() == "http" && !is_loopback_host(url)) return refused;
    if (url.query() || url.fragment()) return refused;
    return {};
}

Result<WebUrl> parse_endpoint(std::string_view text) {
    auto url = WebUrl::parse(text);
    if (!url) return std::unexpected(RecordStreamError::invalid_request("endpoint"));
    if (auto ok = check_endpoint(*url, text); !ok) return std::unexpected(ok.error());
    return std::move(*url);
}

std::string session_base_path(const WebUrl& endpoint, std::string_view session_id) {
    std::string_view path = endpoint.path();
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string base(path);
    base += '/';
    base += session_id;
    return base;
}

Result<WebUrl> join_server_path(const WebUrl& endpoint, std::string_view path) {
    const auto refused = std::unexpected(error_of(Kind::InvalidResponse));
    if (!path.starts_with('/') || path.starts_with("//") || path.size() > kMaxServerPath) return refused;
    auto joined = endpoint.join(path);
    if (!joined) return refused;
    if (joined->scheme() != endpoint.scheme() || joined->host() != endpoint.host() ||
        joined->port() != endpoint.port() || joined->query() || joined->fragment()) {
        return refused;
    }
    return std::move(*joined);
}

Result<SessionUrls> validated_session_url(const WebUrl& endpoint, const AudioStreamStartResponse& answer,
                                          bool file_mode) {
    const auto refused = std::unexpected(error_of(Kind::InvalidResponse));
    const std::string base = session_base_path(endpoint, answer.session_id);
    const std::string audio = base + "/audio";
    const std::string file = base + "/file";
    if (!is_session_id(answer.session_id)) return refused;
    if (answer.websocket_path != audio || answer.http_audio_path != audio || answer.resume_path != base + "/resume" ||
        answer.results_path != base + "/results" || answer.end_path != base + "/end") {
        return refused;
    }
    Result<WebUrl> upload = refused;
    if (file_mode) {
        if (answer.http_replay != true) return std::unexpected(error_of(Kind::ReplayNotAdmitted));
        upload = join_server_path(endpoint, file);
    } else {
        upload = join_server_path(endpoint, audio);
    }
    if (!upload) return std::unexpected(upload.error());
    auto head = file_mode ? Result<WebUrl>(upload->with_query({{"verify_processing", "false"}}))
                          : join_server_path(endpoint, base + "/head");
    if (!head) return std::unexpected(head.error());
    auto results = join_server_path(endpoint, answer.results_path);
    if (!results) return std::unexpected(results.error());
    auto end = join_server_path(endpoint, answer.end_path);
    if (!end) return std::unexpected(end.error());
    auto websocket = join_server_path(endpoint, answer.websocket_path);
    if (!websocket) return std::unexpected(websocket.error());
    std::string ws_text;
    if (websocket->scheme() == "https") {
        ws_text = "wss" + websocket->href().substr(5);
    } else if (websocket->scheme() == "http") {
        ws_text = "ws" + websocket->href().substr(4);
    } else {
        return refused;
    }
    auto ws = WebUrl::parse(ws_text);
    if (!ws) return refused;
    return SessionUrls{std::move(*upload), std::move(*head), std::move(*results), std::move(*end), std::move(*ws)};
}

Result<std::uint8_t> choose_encoding(const std::vector<std::string>& names) {
    const auto refused = std::unexpected(error_of(Kind::ProtocolViolation));
    if (names.empty() || names.size() > 16) return refused;
    bool silence = false;
    std::optional<std::uint8_t> chosen;
    for (const auto& name : names) {
        if (name.empty() || name.size() > 64) return refused;
        if (name == "silence") silence = true;
        if (!chosen && name == "pcm_s16le") chosen = 1;
        if (!chosen && name == "opus") chosen = 2;
    }
    if (!silence || !chosen) return refused;
    return *chosen;
}

Result<std::optional<std::vector<std::string>>> negotiate_encodings(const AudioStreamHeadResponse& head,
                                                                    std::optional<std::string_view> header) {
    std::optional<std::vector<std::string>> list;
    if (head.supported_encodings) {
        list = *head.supported_encodings;
    } else if (header) {
        const auto value = *header;
        if (value.size() > kMaxEncodingsHeader ||
            !all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) {
            return std::unexpected(error_of(Kind::InvalidResponse));
        }
        list.emplace();
        std::size_t start = 0;
        for (;;) {
            const auto comma = value.find(',', start);
            std::string_view name = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            list->emplace_back(name);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    if (list) {
        if (auto chosen = choose_encoding(*list); !chosen) return std::unexpected(chosen.error());
    }
    return list;
}

// ---------------------------------------------------------------------------
// Requests

Result<network::HttpRequest> server_path_request(const PathRequest& request, const CredentialSnapshot& credential) {
    WebUrl url = request.url;
    const std::string& path = url.path();
    const std::string sessions(kSessionsPath);
    const bool is_sessions = request.method == "POST" && path == sessions;
    const bool is_session_path = path.starts_with(sessions + "/") &&
                                 ((request.method == "POST" && path.ends_with("/end")) ||
                                  ((request.method == "GET" || request.method == "PATCH") && path.ends_with("/file")));
    if (is_sessions || is_session_path) {
        std::string mapped = path;
        mapped.replace(mapped.find("/record/"), 8, "/meetings/");
        auto moved = with_path(url, mapped);
        if (!moved) return std::unexpected(error_of(Kind::Internal));
        url = std::move(*moved);
    }

    auto token = bearer_token(credential);
    if (!token) return std::unexpected(token.error());
    std::string bearer = "Bearer ";
    bearer += *token;
    auto authorization = network::sensitive_header_value("Authorization", bearer);
    support::wipe(bearer.data(), bearer.size());
    if (!authorization) return std::unexpected(error_of(Kind::InvalidCredential));

    network::HttpRequest built;
    built.method = request.method;
    built.url = url.href();
    built.headers.push_back(std::move(*authorization));
    built.headers.push_back({"Cache-Control", "no-store, max-age=0", false});
    if (request.file_mode) built.headers.push_back({"x-record-stream-mode", "file", false});
    if (credential.account_id) {
        auto account = network::sensitive_header_value("Velmora-Account-Id", *credential.account_id);
        if (!account) {
            wipe_sensitive(built);
            return std::unexpected(error_of(Kind::InvalidCredential));
        }
        built.headers.push_back(std::move(*account));
    }
    if (request.content_type) built.headers.push_back({"Content-Type", *request.content_type, false});
    if (request.idempotency_key) {
        if (!network::is_valid_header_value(*request.idempotency_key)) {
            wipe_sensitive(built);
            return std::unexpected(RecordStreamError::invalid_request("idempotency_key"));
        }
        built.headers.push_back({"Idempotency-Key", *request.idempotency_key, false});
    }
    if (request.body) built.body = *request.body;
    return built;
}

void wipe_sensitive(network::HttpRequest& request) noexcept {
    for (auto& header : request.headers) {
        if (!header.sensitive) continue;
        support::wipe(header.value.data(), header.value.size());
        header.value.clear();
    }
}

awaitable<Result<LoopAnswer>> request_loop(const LoopSettings& settings) {
    assert(settings.client && settings.credentials && settings.key.table);
    bool force_fresh = false;
    bool retried_after_401 = false;
    for (;;) {
        if (auto clear = co_await wait_for_backoff(settings.key, nullptr); !clear) {
            co_return std::unexpected(clear.error());
        }
        auto credential = settings.credentials->credential(force_fresh);
        if (!credential) co_return std::unexpected(credential.error());
        if (auto checked = check_credential(*credential, settings.identity); !checked) {
            co_return std::unexpected(checked.error());
        }
        if (!settings.credentials->authorises(settings.identity.account_id, settings.identity.account_scope,
                                              credential->credential_generation)) {
            co_return std::unexpected(error_of(Kind::AuthorizationChanged));
        }
        if (server_backoff::remaining(settings.key)) continue;

        PathRequest path_request{settings.method,
                                 settings.url,
                                 settings.body,
                                 settings.body ? std::optional<std::string>("application/json") : std::nullopt,
                                 settings.idempotency_key,
                                 settings.file_mode};
        auto request = server_path_request(path_request, *credential);
        if (!request) co_return std::unexpected(request.error());
        auto answer = co_await send_and_read_answer(*settings.client, *request, settings.key, settings.body_limit);
        wipe_sensitive(*request);
        if (!answer) co_return std::unexpected(answer.error());
        if (answer->status == 401 && !retried_after_401) {
            retried_after_401 = true;
            force_fresh = true;
            continue;
        }
        co_return LoopAnswer{std::move(*answer), std::move(*credential)};
    }
}

// ---------------------------------------------------------------------------
// Heads

Result<void> check_head(const AudioStreamHeadResponse& head, const ExpectedSession& expected) {
    const auto& c = head.cursors;
    const bool cursors_zero = c.microphone.next_sequence == 0 && c.microphone.sample_cursor == 0 &&
                              c.system.next_sequence == 0 && c.system.sample_cursor == 0;
    const bool ok =
        head.schema_version == contract::kSchemaVersion && head.session_id == expected.session_id &&
        head.meeting_id == expected.meeting_id && head.recording_epoch == expected.recording_epoch &&
        is_session_id(head.session_id) && is_safe_identifier(head.meeting_id) &&
        (head.ingress_status == "ready" || head.ingress_status == "ending" || head.ingress_status == "completed") &&
        head.next_segment_index <= contract::kMaxSafeInteger && (head.next_segment_index != 0 || cursors_zero);
    if (!ok) return std::unexpected(error_of(Kind::ProtocolViolation));
    return {};
}

bool document_asks_http_replay(std::string_view text) {
    const auto value = parse_json(text);
    if (!value || !value->is_object()) return false;
    const auto found = value->find("http_replay");
    return found != value->end() && found->is_boolean() && found->get<bool>();
}

awaitable<Result<HeadResult>> verify_head(const WebUrl& endpoint, const ExpectedSession& expected,
                                          const network::HttpClient& client, CredentialSource& credentials,
                                          const ExpectedIdentity& identity, HeadRead flags) {
    const std::string path = session_base_path(endpoint, expected.session_id) + (flags.file_mode ? "/file" : "/head");
    auto url = join_server_path(endpoint, path);
    if (!url) co_return std::unexpected(url.error());
    if (flags.file_mode && !flags.omit_verify_processing) *url = url->with_query({{"verify_processing", "false"}});

    const LoopSettings settings{.method = "GET",
                                .url = *url,
                                .body = std::nullopt,
                                .idempotency_key = std::nullopt,
                                .file_mode = flags.file_mode,
                                .client = &client,
                                .credentials = &credentials,
                                .identity = identity,
                                .key = server_backoff::endpoint_key(identity.account_scope, url->href()),
                                .body_limit = kHeadBodyLimit};
    auto loop = co_await request_loop(settings);
    if (!loop) co_return std::unexpected(loop.error());
    const ServiceAnswer& answer = loop->answer;
    if (answer.status != 200) {
        co_return std::unexpected(classify_head_failure(answer.status, answer.retry_after_seconds, answer.body));
    }
    auto head = contract::read_document<AudioStreamHeadResponse>(answer.body);
    if (!head) co_return std::unexpected(error_of(Kind::InvalidResponse));
    const bool asks_replay = document_asks_http_replay(answer.body);
    const bool exempt = flags.exempt_ready && head->ingress_status == "ready";
    if (flags.file_mode && !exempt && !asks_replay) co_return std::unexpected(error_of(Kind::InvalidResponse));
    if (auto checked = check_head(*head, expected); !checked) co_return std::unexpected(checked.error());

    HeadResult result{std::move(loop->credential), std::move(*head), std::nullopt, std::nullopt};
    if (asks_replay) {
        // Read from the raw body: the head record has no such member.
        const auto value = parse_json(answer.body);
        if (auto text = text_at(*value, "/expires_at")) {
            const auto at = hosted_calendar::parse_rfc3339_millis(*text);
            if (at && *at >= 0) result.expires_at_ms = *at;
        }
    }
    auto encodings = negotiate_encodings(result.head, network::find_header(answer.headers, kEncodingsHeader));
    if (!encodings) co_return std::unexpected(encodings.error());
    result.encodings = std::move(*encodings);
    co_return result;
}

// ---------------------------------------------------------------------------
// The session's send loop and the batch replay

namespace {

// The exchange as one branch of a race. A cancelled exchange stops at its
// next operation by throwing; the race only needs it to end.
awaitable<Result<ServiceAnswer>> ending_exchange(const network::HttpClient& client, const network::HttpRequest& request,
                                                 const server_backoff::BoundKey& key, std::uint64_t body_limit) {
    try {
        co_return co_await send_and_read_answer(client, request, key, body_limit);
    } catch (const boost::system::system_error&) {
        co_return std::unexpected(error_of(Kind::Cancelled));
    }
}

awaitable<Result<ServiceAnswer>> race(const SessionRequestContext& context, const network::HttpRequest& request,
                                      std::uint64_t body_limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (ending_exchange(*context.client, request, context.key, body_limit) ||
                             sleep_for(context.request_timeout) || context.token.wait());
    if (context.token.cancelled()) co_return std::unexpected(error_of(Kind::Cancelled));
    switch (outcome.index()) {
        case 0: co_return std::move(std::get<0>(outcome));
        case 1: co_return std::unexpected(error_of(Kind::Timeout));
        default: co_return std::unexpected(error_of(Kind::Cancelled));
    }
}

// One attempt raced against its request timeout and the token. The race
// runs on a strand of its own: its branches and the cancellations between
// them must not run on two worker threads at once.
awaitable<Result<ServiceAnswer>> execute(const SessionRequestContext& context, const network::HttpRequest& request,
                                         std::uint64_t body_limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, race(context, request, body_limit), asio::use_awaitable);
}

}  // namespace

awaitable<Result<ServiceAnswer>> send_loop(const SessionRequestContext& context, const SendArguments& arguments) {
    assert(context.client && context.credentials && context.key.table);
    bool force_fresh = arguments.force_fresh_first;
    bool retried_after_401 = false;
    for (;;) {
        if (auto clear = co_await wait_for_backoff(context.key, &context.token); !clear) {
            co_return std::unexpected(clear.error());
        }
        if (auto in_time = check_overall_deadline(arguments.overall_deadline_ms, now_ms()); !in_time) {
            co_return std::unexpected(in_time.error());
        }
        auto credential = context.credentials->credential(force_fresh);
        if (!credential) co_return std::unexpected(credential.error());
        PathRequest path_request{arguments.method,       arguments.url, arguments.body,
                                 arguments.content_type, std::nullopt,  context.file_mode};
        auto request = server_path_request(path_request, *credential);
        if (!request) co_return std::unexpected(request.error());
        if (server_backoff::remaining(context.key)) {
            wipe_sensitive(*request);
            continue;
        }
        if (auto in_time = check_overall_deadline(arguments.overall_deadline_ms, now_ms()); !in_time) {
            wipe_sensitive(*request);
            co_return std::unexpected(in_time.error());
        }
        if (const auto state = ask_authorization_state(*credential); state != AuthorizationStateValue::Valid) {
            wipe_sensitive(*request);
            co_return std::unexpected(from_state(state));
        }
        if (context.file_mode && arguments.method == "PATCH" && arguments.url.path().ends_with("/file") &&
            !context.credentials->upload_gate()) {
            wipe_sensitive(*request);
            co_return std::unexpected(error_of(Kind::UploadRefused));
        }
        auto answer = co_await execute(context, *request, arguments.body_limit);
        wipe_sensitive(*request);
        if (!answer) co_return std::unexpected(answer.error());
        if (answer->status == 401 && arguments.retry_once_on_401 && !retried_after_401) {
            retried_after_401 = true;
            force_fresh = true;
            continue;
        }
        co_return std::move(*answer);
    }
}

awaitable<Result<ServiceAnswer>> send_replay(const SessionRequestContext& context, const WebUrl& upload,
                                             const DeliveryBatch& batch, std::uint64_t body_limit,
                                             std::optional<std::int64_t> overall_deadline_ms) {
    const SendArguments arguments{.overall_deadline_ms = overall_deadline_ms,
                                  .method = "PATCH",
                                  .url = upload,
                                  .body = std::string(batch.body.begin(), batch.body.end()),
                                  .content_type = "application/octet-stream",
                                  .body_limit = body_limit,
                                  .force_fresh_first = false,
                                  .retry_once_on_401 = false};
    co_return co_await send_loop(context, arguments);
}

ReplayJudgement judge_replay(const Result<ServiceAnswer>& answer, DeliveryBuffer& buffer, const DeliveryBatch& batch,
                             const ExpectedSession& session, const WebUrl& upload, bool file_mode) {
    const auto fail = [](RecordStreamError error) { return ReplayJudgement{ReplayOutcome::Fail, error}; };
    const auto recover = [](RecordStreamError error) { return ReplayJudgement{ReplayOutcome::Recover, error}; };
    if (!answer) {
        const auto kind = answer.error().kind();
        if (kind == Kind::ReplayNotAdmitted || kind == Kind::UploadRefused) return fail(answer.error());
        return recover(answer.error());
    }
    const auto status = answer->status;
    if (status == 200) {
        auto ack = contract::read_document<contract::AudioStreamBatchAcknowledgement>(answer->body);
        if (!ack) return recover(error_of(Kind::InvalidResponse));
        if (ack->schema_version != contract::kSchemaVersion ||
            ack->ack_state != contract::AudioStreamAcknowledgementState::Durable ||
            ack->session_id != session.session_id || ack->recording_epoch != session.recording_epoch) {
            return fail(error_of(Kind::ProtocolViolation));
        }
        if (ack->cursors != batch.cursors) {
            if (buffer.is_known_duplicate(*ack)) return recover(error_of(Kind::InvalidResponse));
            return fail(error_of(Kind::ProtocolViolation));
        }
        if (auto applied = buffer.apply_first_durable(batch, *ack); !applied) {
            if (applied.error().kind() == Kind::InvalidResponse) return recover(applied.error());
            return fail(applied.error());
        }
        return {ReplayOutcome::Applied, std::nullopt};
    }
    if (status == 409 && file_mode && upload.path().ends_with("/file") &&
        answer_detail(answer->body) == "stream_replay_not_admitted") {
        return fail(error_of(Kind::ReplayNotAdmitted));
    }
    if (status == 401 || status == 429 || status >= 500) {
        return recover(is_retryable_status(status, answer->retry_after_seconds));
    }
    return fail(RecordStreamError::http_status(status));
}

}  // namespace norvalis::network::record_stream
