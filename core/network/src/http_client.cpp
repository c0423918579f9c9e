#include "http_client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "norvalis/network/record_stream_negotiation.hpp"
#include "norvalis/support/host_lookup.hpp"
#include "norvalis/support/tls_refusal.hpp"
#include "norvalis/support/web_url.hpp"
#include "norvalis/support/wiped_http.hpp"

namespace norvalis::network {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using record_stream::RecordStreamError;
using record_stream::RecordStreamErrorKind;
using Clock = std::chrono::steady_clock;
using Result = std::expected<HttpResponse, TransportError>;

std::unexpected<TransportError> failure(TransportErrorKind kind, std::string detail) {
    return std::unexpected(TransportError{kind, std::move(detail)});
}

// now + duration, or the clock's end when that would overflow.
Clock::time_point deadline_after(std::chrono::nanoseconds duration) {
    const auto now = Clock::now();
    if (duration >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(duration);
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const unsigned char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// An operation that failed while `deadline` was set on the stream. Through
// the TLS layer a timeout can surface as operation_aborted rather than as
// Beast's timeout, so the deadline itself is looked at.
TransportError from_code(const boost::system::error_code& ec, Clock::time_point deadline,
                         TransportErrorKind otherwise) {
    if (ec == beast::error::timeout) return {TransportErrorKind::Timeout, ec.message()};
    if (ec == asio::error::operation_aborted) {
        if (Clock::now() >= deadline) return {TransportErrorKind::Timeout, ec.message()};
        return {TransportErrorKind::Cancelled, ec.message()};
    }
    return {otherwise, ec.message()};
}

// Writes the request and reads the answer on a connected stream.
template <class Stream>
asio::awaitable<Result> exchange(Stream& stream, support::WipedRequest<http::string_body>& request,
                                 std::chrono::nanoseconds read_timeout, std::uint64_t body_limit) {
    auto& lowest = beast::get_lowest_layer(stream);
    auto deadline = deadline_after(read_timeout);
    lowest.expires_at(deadline);
    // The request carries the bearer: it is written whole from one wiped buffer.
    const support::WipedString text = support::serialized_request(request);
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), kAsTuple);
    (void)written;
    if (write_error) co_return std::unexpected(from_code(write_error, deadline, TransportErrorKind::Other));

    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(body_limit);
    parser.eager(true);
    beast::flat_buffer buffer;
    // One socket read per wait, so that the read timeout starts again with
    // every piece that arrives.
    while (!parser.is_done()) {
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != http::error::need_more) {
                const bool limit = ec == http::error::body_limit || ec == http::error::header_limit;
                co_return failure(limit ? TransportErrorKind::BodyLimit : TransportErrorKind::Other, ec.message());
            }
            if (parser.is_done()) break;
            if (!ec && used > 0 && buffer.size() > 0) continue;
        }
        deadline = deadline_after(read_timeout);
        lowest.expires_at(deadline);
        auto [read_error, count] = co_await stream.async_read_some(buffer.prepare(16'384), kAsTuple);
        if (read_error == asio::error::eof) {
            boost::system::error_code ec;
            parser.put_eof(ec);
            if (ec) co_return failure(TransportErrorKind::Other, ec.message());
            break;
        }
        if (read_error) co_return std::unexpected(from_code(read_error, deadline, TransportErrorKind::Other));
        buffer.commit(count);
    }

    HttpResponse response;
    auto message = parser.release();
    response.status = static_cast<std::uint16_t>(message.result_int());
    for (const auto& field : message) {
        response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    response.body = std::move(message.body());
    co_return response;
}

}  // namespace

RecordStreamError classify_transport_error(const TransportError& error) noexcept {
    switch (error.kind) {
        case TransportErrorKind::Timeout: return RecordStreamError::of(RecordStreamErrorKind::Timeout);
        case TransportErrorKind::Connect: return RecordStreamError::of(RecordStreamErrorKind::Offline);
        case TransportErrorKind::Request: return RecordStreamError::invalid_request("transport");
        default: return RecordStreamError::of(RecordStreamErrorKind::Internal);
    }
}

std::expected<HttpClient, HttpClientBuildError> build_http_client(TlsConversation conversation,
                                                                  std::chrono::nanoseconds connect_timeout,
                                                                  std::chrono::nanoseconds read_timeout,
                                                                  const EnvironmentLookup& lookup) {
    auto tls = tls_client_config(find_trust_bundle(lookup));
    if (!tls) return std::unexpected(HttpClientBuildError::TlsConfiguration);
    if (!global_runtime()) return std::unexpected(HttpClientBuildError::Build);
    HttpClient client;
    client.tls_ = std::move(*tls);
    client.conversation_ = conversation;
    client.user_agent_ = user_agent_header();
    client.connect_timeout_ = connect_timeout;
    client.read_timeout_ = read_timeout;
    return client;
}

asio::awaitable<Result> HttpClient::send(const HttpRequest& request, std::uint64_t body_limit) const {
    const auto url = support::WebUrl::parse(request.url);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
        co_return failure(TransportErrorKind::Request, "url");
    }
    if (!is_token(request.method)) co_return failure(TransportErrorKind::Request, "method");

    support::WipedRequest<http::string_body> message;
    message.version(11);
    message.method_string(request.method);
    message.target(url->target());
    const std::uint16_t default_port = url->is_secure() ? 443 : 80;
    message.set(http::field::host,
                url->port() == default_port ? url->host() : url->host() + ":" + std::to_string(url->port()));
    bool user_agent = false;
    for (const auto& header : request.headers) {
        if (!is_token(header.name) || !is_valid_header_value(header.value)) {
            co_return failure(TransportErrorKind::Request, "header");
        }
        user_agent = user_agent || same_header_name(header.name, "user-agent");
    }
    if (!user_agent) message.set(http::field::user_agent, user_agent_);
    for (const auto& header : request.headers) message.insert(header.name, header.value);
    const bool has_body =
        !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (has_body) {
        message.body() = request.body;
        message.content_length(message.body().size());
    }

    auto connected = co_await connect(*url);
    if (!connected) co_return std::unexpected(connected.error());
    if (connected->plain) {
        auto result = co_await exchange(*connected->plain, message, read_timeout_, body_limit);
        boost::system::error_code ignored;
        connected->plain->socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return result;
    }
    auto& tls = *connected->tls;
    auto result = co_await exchange(tls, message, read_timeout_, body_limit);
    // Closed without a TLS close_notify: the answer is complete, and the
    // connection is never used again.
    boost::system::error_code ignored;
    beast::get_lowest_layer(tls).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
}

asio::awaitable<std::expected<ConnectedStream, TransportError>> HttpClient::connect(const support::WebUrl& url) const {
    const auto executor = co_await asio::this_coro::executor;
    const auto connect_deadline = deadline_after(connect_timeout_);
    const auto found = co_await support::async_lookup_host(executor, url.hostname(), std::to_string(url.port()),
                                                           url.host_is_ip(), connect_deadline, asio::use_awaitable);
    if (found.outcome == support::HostLookupOutcome::Cancelled ||
        is_cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return failure(TransportErrorKind::Cancelled, "cancelled");
    }
    if (found.outcome == support::HostLookupOutcome::TimedOut)
        co_return failure(TransportErrorKind::Timeout, "resolution");
    if (found.outcome == support::HostLookupOutcome::Failed) {
        co_return failure(TransportErrorKind::Connect, std::string(kUnresolvedHost));
    }

    beast::tcp_stream tcp(executor);
    tcp.expires_at(connect_deadline);
    auto [connect_error, endpoint] = co_await tcp.async_connect(found.endpoints, kAsTuple);
    (void)endpoint;
    if (connect_error)
        co_return std::unexpected(from_code(connect_error, connect_deadline, TransportErrorKind::Connect));

    ConnectedStream connected;
    if (!url.is_secure()) {
        connected.plain.emplace(std::move(tcp));
        co_return connected;
    }
    connected.tls.emplace(std::move(tcp), *tls_);
    auto& tls = *connected.tls;
    if (!prepare_connection(tls.native_handle(), url.hostname(), url.host_is_ip())) {
        co_return failure(TransportErrorKind::Connect, "host check");
    }
    beast::get_lowest_layer(tls).expires_at(connect_deadline);
    auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAsTuple);
    if (handshake_error) {
        if (auto refusal = support::tls_handshake_refusal(tls.native_handle(), handshake_error)) {
            report_tls_peer(conversation_, refusal);
        }
        co_return std::unexpected(from_code(handshake_error, connect_deadline, TransportErrorKind::Connect));
    }
    report_tls_peer(conversation_, std::nullopt);
    beast::get_lowest_layer(tls).expires_never();
    co_return connected;
}

const std::string& user_agent_header() { return record_stream_negotiation::user_agent(); }

const record_audio_streaming_contract::AudioStreamClientInfo& client_info_document() {
    return record_stream_negotiation::client_info();
}

std::optional<HttpHeader> sensitive_header_value(std::string_view name, std::string_view text) {
    if (!is_token(name) || !is_valid_header_value(text)) return std::nullopt;
    return HttpHeader{std::string(name), std::string(text), true};
}

std::expected<std::string_view, RecordStreamError> parse_account_scope(std::string_view text) noexcept {
    const bool ok = text.size() == 67 && text.starts_with("v1:") &&
                    text.find_first_not_of("0123456789abcdef", 3) == std::string_view::npos;
    if (!ok) return std::unexpected(RecordStreamError::invalid_request("scope"));
    return text;
}

}  // namespace norvalis::network
