/*
 * Turns Beast's asynchronous operations into blocking calls with a time limit, so that a test can
 * drive one connection step by step. The Connection constructor connects and, with TLS,
 * handshakes, and keeps a failure of either as text. HTTP requests, raw reads and writes and a
 * WebSocket then share the one ByteStream in Impl and go through Impl::run. Bytes that an HTTP
 * read takes beyond its answer wait in a shared buffer for the next request or read_some.
 * websocket_handshake must come before WebSocket messages are sent, read or closed, since those
 * calls dereference the optional it fills.
 */
#include "test_client.hpp"

#include <cctype>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "byte_stream.hpp"

namespace norvalis::network::hosted_double::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
    // The sizes must match first: this form of std::equal takes no end for b and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Both a TCP end of file and HTTP's end_of_stream count as a clean end. Codes not listed become
// Other; read_some and read_message keep their text in the error field.
End end_of(const beast::error_code& ec) {
    if (!ec) return End::None;
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return End::Eof;
    if (ec == ssl::error::stream_truncated) return End::Truncated;
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return End::Reset;
    if (ec == websocket::error::closed) return End::Closed;
    if (ec == asio::error::timed_out) return End::Timeout;
    return End::Other;
}

}  // namespace

// A repeated header yields the first value stored.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

struct Connection::Impl {
    explicit Impl(ClientOptions options) : options(std::move(options)) {}

    ClientOptions options;
    // Declared before the stream, and so destroyed after it, because the stream's socket works on
    // this context.
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::optional<ByteStream> stream;
    // Refers to the stream above instead of owning one; the declaration order destroys it first.
    std::optional<websocket::stream<ByteStream&>> ws;
    beast::flat_buffer buffer;
    std::string error;
    bool refused = false;
    // Keeps its initial value until a handshake has run, so it tells something only on a TLS
    // connection.
    long verify_result = X509_V_OK;
    int protocol_version = 0;
    // Counts reads that went to the stream, timed-out ones included, but not data served from the
    // buffer.
    std::size_t reads = 0;
    std::string echoed_protocol;

    tcp::socket& socket() { return stream->lowest().socket(); }

    // Runs one asynchronous operation within the limit; a late one is cut off as a timeout.
    template <class Start>
    beast::error_code run(Start start, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        // Still empty after the run means that the handler was never called, which tells a timeout
        // from a success.
        std::optional<beast::error_code> result;
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        // An io_context that ran out of work stays stopped; without the restart, run_for would
        // return at once.
        io.restart();
        io.run_for(limit.value_or(options.limit));
        if (!result) {
            boost::system::error_code ignored;
            // Cancelling makes the pending operation complete, and the second run waits for that.
            // The handler refers to the local result and the operation to the caller's buffers, so
            // neither may still be in use on return. The socket itself stays open.
            socket().cancel(ignored);
            io.restart();
            io.run();
            return asio::error::timed_out;
        }
        return *result;
    }
};

Connection::Connection(std::uint16_t port, ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    SSL_CTX* context = impl.tls.native_handle();
    if (impl.options.allow_tls_1_1) {
        // Recent OpenSSL does not permit TLS 1.1 above security level 0, so lowering the minimum
        // version alone would not be enough.
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_min_proto_version(context, TLS1_1_VERSION);
    } else {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    }
    // An SSL object inherits its context's settings when it is created, so versions, verification,
    // CA and ALPN are all set before the stream is made.
    impl.tls.set_verify_mode(ssl::verify_peer);
    // The system's default store is not loaded, so without a CA file no server certificate
    // verifies. An unreadable file throws out of the constructor.
    if (!impl.options.ca_file.empty()) impl.tls.load_verify_file(impl.options.ca_file.string());
    if (!impl.options.alpn.empty()) {
        std::string wire;
        // ALPN wants a length byte before each name: "http/1.1" becomes the byte 8 and its eight
        // characters. Names must therefore be 1 to 255 bytes long.
        for (const auto& name : impl.options.alpn) wire += static_cast<char>(name.size()) + name;
        SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size()));
    }
    if (impl.options.tls) {
        impl.stream.emplace(ByteStream::tls(beast::tcp_stream(impl.io), impl.tls));
    } else {
        impl.stream.emplace(ByteStream::plain(beast::tcp_stream(impl.io)));
    }
    // An address as host is connected to; any other host is on 127.0.0.1.
    boost::system::error_code not_literal;
    const auto literal = asio::ip::make_address(impl.options.host, not_literal);
    const auto address = not_literal ? asio::ip::address(asio::ip::make_address_v4("127.0.0.1")) : literal;
    const tcp::endpoint endpoint(address, port);
    auto ec = impl.run([&](auto handler) { impl.socket().async_connect(endpoint, handler); });
    if (ec) {
        impl.refused = ec == asio::error::connection_refused;
        impl.error = "connect: " + ec.message();
        return;
    }
    if (!impl.stream->is_tls()) return;
    SSL* ssl = impl.stream->native_handle();
    boost::system::error_code address_error;
    asio::ip::make_address(impl.options.host, address_error);
    if (address_error) {
        // SNI carries names, not addresses. The expected name has to be set before the handshake,
        // where the certificate is checked against it.
        SSL_set_tlsext_host_name(ssl, impl.options.host.c_str());
        SSL_set1_host(ssl, impl.options.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), impl.options.host.c_str());
    }
    ec = impl.run([&](auto handler) { impl.stream->async_handshake(beast::role_type::client, handler); });
    // Read after a failed handshake too, so that a test can see why the certificate was rejected.
    impl.verify_result = SSL_get_verify_result(ssl);
    if (ec) {
        impl.error = "handshake: " + ec.message();
    } else {
        impl.protocol_version = SSL_version(ssl);
    }
}

Connection::~Connection() = default;

const std::string& Connection::error() const { return impl_->error; }
bool Connection::refused() const { return impl_->refused; }
long Connection::verify_result() const { return impl_->verify_result; }
int Connection::protocol_version() const { return impl_->protocol_version; }
std::size_t Connection::reads() const { return impl_->reads; }

Reply Connection::request(std::string_view method, std::string_view target, std::vector<Header> headers,
                          std::string body) {
    Impl& impl = *impl_;
    Reply reply;
    http::request<http::string_body> message;
    message.method_string(method);
    message.target(target);
    message.version(11);
    bool has_host = false;
    for (const auto& h : headers) has_host = has_host || iequals(h.name, "Host");
    // Added only if the caller gave no Host in any letter case, so a test can send its own.
    if (!has_host) message.set(http::field::host, impl.options.host);
    // insert, unlike set, keeps repeated names as separate fields.
    for (const auto& h : headers) message.insert(h.name, h.value);
    message.body() = std::move(body);
    // Sets the framing from the body, so an empty POST announces Content-Length: 0, while a GET
    // without a body gets no length header.
    if (!message.body().empty() || method == "POST" || method == "PATCH") message.prepare_payload();
    auto ec = impl.run([&](auto handler) { http::async_write(*impl.stream, message, handler); });
    if (ec) {
        reply.error = "write: " + ec.message();
        return reply;
    }
    http::response_parser<http::string_body> parser;
    // Beast's parser otherwise refuses bodies over a default size; now only the time limit bounds
    // the read.
    parser.body_limit(boost::none);
    ec = impl.run([&](auto handler) { http::async_read(*impl.stream, impl.buffer, parser, handler); });
    if (ec) {
        reply.error = "read: " + ec.message();
        return reply;
    }
    const auto& response = parser.get();
    reply.status = response.result_int();
    for (const auto& field : response) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = response.body();
    return reply;
}

bool Connection::write(std::string_view bytes) {
    Impl& impl = *impl_;
    auto ec = impl.run([&](auto handler) { asio::async_write(*impl.stream, asio::buffer(bytes), handler); });
    return !ec;
}

Read Connection::read_some(std::optional<std::chrono::milliseconds> limit) {
    Impl& impl = *impl_;
    Read read;
    // These come first in stream order. They are returned without touching the network, so the
    // limit plays no part.
    if (impl.buffer.size() > 0) {  // bytes an earlier HTTP read left behind
        read.data = beast::buffers_to_string(impl.buffer.data());
        impl.buffer.consume(impl.buffer.size());
        return read;
    }
    std::string chunk(65'536, '\0');
    std::size_t got = 0;
    auto ec = impl.run(
        [&](auto handler) {
            // run keeps only the error code, so this wrapper saves the byte count before passing
            // the code on.
            impl.stream->async_read_some(asio::buffer(chunk),
                                         [&got, handler](beast::error_code e, std::size_t n) mutable {
                                             got = n;
                                             handler(e);
                                         });
        },
        limit);
    read.end = end_of(ec);
    if (ec) read.error = ec.message();
    ++impl.reads;
    read.data = chunk.substr(0, got);
    return read;
}

// The time limit applies to each piece, not to the whole. A timeout also ends the loop, with the
// data so far and End::Timeout.
Read Connection::read_to_end() {
    Read all;
    for (;;) {
        Read piece = read_some();
        all.data += piece.data;
        if (piece.end != End::None) {
            all.end = piece.end;
            all.error = piece.error;
            return all;
        }
    }
}

std::string Connection::websocket_handshake(std::string_view target, std::vector<Header> headers) {
    Impl& impl = *impl_;
    // The headers are captured by copy because the WebSocket stream keeps the decorator.
    auto decorate = [headers](websocket::request_type& request) {
        for (const auto& h : headers) request.set(h.name, h.value);
    };
    websocket::response_type response;
    beast::error_code ec;
    const std::string host = impl.options.host;
    auto& ws = impl.ws.emplace(*impl.stream);
    ws.set_option(websocket::stream_base::decorator(decorate));
    ec = impl.run([&](auto handler) { ws.async_handshake(response, host, target, handler); });
    // Taken even when the handshake failed; empty if the answer had no such field.
    impl.echoed_protocol = std::string(response[http::field::sec_websocket_protocol]);
    return ec ? ec.message() : std::string();
}

std::string Connection::echoed_protocol() const { return impl_->echoed_protocol; }

bool Connection::send_binary(std::string_view bytes) {
    Impl& impl = *impl_;
    auto& ws = *impl.ws;
    ws.binary(true);
    return !impl.run([&](auto handler) { ws.async_write(asio::buffer(bytes), handler); });
}

WebSocketMessage Connection::read_message(std::optional<std::chrono::milliseconds> limit) {
    Impl& impl = *impl_;
    WebSocketMessage message;
    beast::flat_buffer buffer;
    auto& ws = *impl.ws;
    auto ec = impl.run([&](auto handler) { ws.async_read(buffer, handler); }, limit);
    // Describes the latest data message, so it has meaning only when end is None.
    message.text = ws.got_text();
    // The reason is known once the peer's close frame has arrived; in other cases the code stays
    // 0.
    if (ec == websocket::error::closed) message.close_code = ws.reason().code;
    message.end = end_of(ec);
    if (ec) message.error = ec.message();
    message.data = beast::buffers_to_string(buffer.data());
    return message;
}

// Sends the close frame and waits for the peer's within the limit. The outcome is dropped, so a
// peer that never answers goes unnoticed here.
void Connection::close_websocket(std::uint16_t code) {
    Impl& impl = *impl_;
    auto& ws = *impl.ws;
    impl.run([&](auto handler) { ws.async_close(websocket::close_reason(code), handler); });
}

ClientOptions trusting(const HostedServiceDouble& service) {
    ClientOptions options;
    options.ca_file = service.ca_file();
    return options;
}

std::vector<Header> bearer_headers() {
    return {{"Authorization", "Bearer " + std::string(kBearerToken)}, {"Velmora-Account-Id", std::string(kAccountId)}};
}

// The token travels as a subprotocol name: "abc" becomes "tavlin-bearer.abc".
std::vector<Header> upgrade_headers(std::string_view token) {
    return {{"Sec-WebSocket-Protocol", "tavlin-bearer." + std::string(token)},
            {"x-record-stream-ack-mode", "accepted-durable-v1"}};
}

}  // namespace norvalis::network::hosted_double::testing
