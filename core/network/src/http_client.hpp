#pragma once

// The core's HTTP client: one is built per operation from one set of
// settings (the TLS configuration, the user agent, a connect timeout and a
// read timeout), and every request it sends:
//   - opens its own connection and closes it after the answer (no pooling,
//     no reuse, no "Connection" header added);
//   - speaks HTTP/1.1, over TLS for "https";
//   - uses no proxy and reads no proxy variable;
//   - returns a redirect as the answer it is, and retries nothing;
//   - carries "User-Agent: VelmoraNorvalis/<version>" unless the caller
//     set one, and a "Host" header.
// Timeouts:
//   - the connect timeout covers name resolution (support::async_lookup_host:
//     a resolver that never answers is left behind at the deadline, and a
//     cancelled request stops waiting for it at once), the TCP connect to
//     each address in turn and the TLS handshake;
//   - the read timeout covers each wait for answer bytes and starts again
//     whenever bytes arrive (a slow but steady answer is not cut off); it also
//     bounds writing the request.
// No overall limit is set here: callers race their own limits against the
// request (see run_with_limit). A cancelled request stops at once and closes
// its socket without sending anything more.
// Answer limits are applied while reading: the header block to kHeaderLimit
// bytes, the body to the request's limit.
//
// Failures are TransportErrors, which `classify_transport_error` maps to the
// record-stream client's kinds: a timeout is Timeout; failing to resolve,
// connect or complete the TLS handshake (a refused certificate included) is
// Offline; a request that cannot be built (URL, header, method) is
// InvalidRequest "transport"; anything else is Internal.
// Every TLS handshake is reported to the process's TLS peer observer under
// the client's conversation (norvalis/network/tls_peers.hpp): why a refused
// server was refused, or that one was accepted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "norvalis/network/http_message.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/network/tls_peers.hpp"
#include "norvalis/support/web_url.hpp"
#include "runtime.hpp"
#include "tls_config.hpp"

namespace norvalis::network {

inline constexpr std::size_t kHeaderLimit = 65'536;
inline constexpr std::uint64_t kDefaultBodyLimit = 8 * 1024 * 1024;

enum class TransportErrorKind : std::uint8_t {
    Timeout,    // a connect or read timeout passed
    Connect,    // resolution, connection or TLS handshake failed
    Request,    // the request cannot be built
    BodyLimit,  // the answer's body or header block is over its limit
    Cancelled,  // the task was cancelled
    Other,      // the connection failed after it was made, or the answer is malformed
};

struct TransportError {
    TransportErrorKind kind = TransportErrorKind::Other;
    std::string detail;
};

// The detail of a Connect failure whose host name gave no address.
inline constexpr std::string_view kUnresolvedHost = "could not resolve to any address";

record_stream::RecordStreamError classify_transport_error(const TransportError& error) noexcept;

enum class HttpClientBuildError : std::uint8_t {
    TlsConfiguration,  // the TLS configuration failed (its text is dropped)
    Build,             // anything else (no runtime)
};

class HttpClient;

// A connection made by `HttpClient::connect`: plain TCP, or TLS with its
// handshake done. Exactly one is set; no expiry is left on it.
struct ConnectedStream {
    std::optional<boost::beast::tcp_stream> plain;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
};

// A client of `conversation` with the TLS configuration of the environment
// `lookup` reads.
std::expected<HttpClient, HttpClientBuildError> build_http_client(
    TlsConversation conversation, std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds read_timeout,
    const EnvironmentLookup& lookup = &process_environment);

class HttpClient {
public:
    // `request` must outlive the await (name it; see Runtime::blocking).
    asio::awaitable<std::expected<HttpResponse, TransportError>> send(
        const HttpRequest& request, std::uint64_t body_limit = kDefaultBodyLimit) const;

    // Resolves, connects and (for "https" and "wss") completes the TLS
    // handshake with the client's configuration, all within the connect
    // timeout: what every request does before it writes, and what a WebSocket
    // opening does before its upgrade.
    asio::awaitable<std::expected<ConnectedStream, TransportError>> connect(const support::WebUrl& url) const;
    const std::string& user_agent() const noexcept { return user_agent_; }
    std::chrono::nanoseconds connect_timeout() const noexcept { return connect_timeout_; }
    std::chrono::nanoseconds read_timeout() const noexcept { return read_timeout_; }

private:
    friend std::expected<HttpClient, HttpClientBuildError> build_http_client(TlsConversation, std::chrono::nanoseconds,
                                                                             std::chrono::nanoseconds,
                                                                             const EnvironmentLookup&);
    HttpClient() = default;

    TlsContext tls_;
    TlsConversation conversation_ = TlsConversation::hosted_requests;
    std::string user_agent_;
    std::chrono::nanoseconds connect_timeout_{};
    std::chrono::nanoseconds read_timeout_{};
};

// The process-wide user agent and client description (computed once).
const std::string& user_agent_header();
const record_audio_streaming_contract::AudioStreamClientInfo& client_info_document();

// A bearer or account-id header: its value marked sensitive, or none when
// the text may not be sent as a header value.
std::optional<HttpHeader> sensitive_header_value(std::string_view name, std::string_view text);

// The account-scope fingerprint: "v1:" and 64 lower-case hex digits.
// Anything else is InvalidRequest "scope".
std::expected<std::string_view, record_stream::RecordStreamError> parse_account_scope(std::string_view text) noexcept;

}  // namespace norvalis::network
