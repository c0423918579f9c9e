/*
 * Runs an HTTP and WebSocket server on one background thread, with a TLS port and a plain port,
 * and misbehaves where a script asks for it. An accepted socket gets its own coroutine, which does
 * the TLS handshake if there is one and then loops over requests: the service supplies plan and
 * answer, and the plan's script sets delays, withheld answers and broken upgrades. An accepted
 * upgrade hands the stream to a session that reads batches and sends acknowledgements. Acceptors,
 * timer and closers belong to the background thread once it runs, so the public calls that change
 * them post their work there and wait.
 */
#include "server.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/ssl.h>

#include "byte_stream.hpp"
#include "service.hpp"

namespace norvalis::network::hosted_double {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so callers have to look at it themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHeader = 65'536;
// 67,108,864 bytes, the limit for an HTTP body and for a WebSocket message alike.
constexpr std::uint64_t kMaxBody = 64ull << 20;
constexpr auto kGrace = std::chrono::seconds(5);

// The protocols a client offered in its ALPN extension; "http/1.1" is chosen
// when it is among them, and no protocol otherwise.
struct AlpnOffer {
    std::vector<std::string> offered;
};

// Asio keeps its own pointer in the SSL object's app data: the offer goes into
// an ex_data slot of its own.
int alpn_offer_index() {
    // The static is set on the first call, so the ALPN callback and serve_tls use the same slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The client's list is a row of names, each behind a length byte, such as 02 "h2" 08 "http/1.1".
// The walk goes on after a match so that the complete offer is recorded. Without a match the
// handshake continues with no protocol chosen.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
    auto* offer = static_cast<AlpnOffer*>(SSL_get_ex_data(ssl, alpn_offer_index()));
    int result = SSL_TLSEXT_ERR_NOACK;
    for (unsigned int at = 0; at < in_length;) {
        const unsigned int length = in[at];
        // A name that would run past the list ends the walk; the names before it stay recorded.
        if (at + 1 + length > in_length) break;
        std::string name(reinterpret_cast<const char*>(in + at + 1), length);
        if (name == "http/1.1" && result != SSL_TLSEXT_ERR_OK) {
            *out = in + at + 1;
            *out_length = static_cast<unsigned char>(length);
            result = SSL_TLSEXT_ERR_OK;
        }
        // The slot is null once serve_tls has cleared it.
        if (offer != nullptr) offer->offered.push_back(std::move(name));
        at += 1 + length;
    }
    return result;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Builds the complete answer in memory, so deliver can cut it at any byte, even inside the
// headers.
std::string serialize(const HttpAnswer& answer) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + status_reason(answer.status) + "\r\n";
    for (const auto& h : answer.headers) out += h.name + ": " + h.value + "\r\n";
    switch (answer.framing) {
        case Framing::ContentLength:
            // An announced length replaces the real one: a body of 10 bytes announced as 20 leaves
            // the client waiting for 10 more until serve_http ends the connection.
            out +=
                "Content-Length: " + std::to_string(answer.announced_length.value_or(answer.body.size())) + "\r\n\r\n";
            out += answer.body;
            break;
        case Framing::Chunked: {
            out += "Transfer-Encoding: chunked\r\n\r\n";
            // At least 1, because a step of 0 would never move the loop forward.
            const std::size_t step = std::max<std::size_t>(answer.chunk_size, 1);
            // A body of 10 bytes with step 4 becomes chunks of 4, 4 and 2. An empty body gets the
            // closing chunk alone.
            for (std::size_t at = 0; at < answer.body.size(); at += step) {
                const std::size_t size = std::min(step, answer.body.size() - at);
                char hex[20];
                // Chunk sizes are hexadecimal, so 16 bytes are announced as "10".
                std::snprintf(hex, sizeof hex, "%zx\r\n", size);
                out += hex;
                out.append(answer.body, at, size);
                out += "\r\n";
            }
            out += "0\r\n\r\n";
            break;
        }
        // Nothing states the length here; the client finds the end of the body when serve_http
        // closes the connection.
        case Framing::CloseDelimited:
            out += "\r\n";
            out += answer.body;
            break;
    }
    return out;
}

// Appends the protocol's fixed GUID to the client's key, then takes SHA-1 and base64. The 20
// digest bytes become 28 characters and a zero byte, which fit in the 64.
std::string websocket_accept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    unsigned char encoded[64];
    const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// A 101 answer written by hand: one rule broken, or an unusual spelling.
std::string broken_upgrade(UpgradeAnswer broken, const std::string& key, const std::string& protocol) {
    std::string out =
        broken == UpgradeAnswer::WrongStatus ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 101 Switching Protocols\r\n";
    out += broken == UpgradeAnswer::UnusualSpelling ? "upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                                                    : "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    out += "Sec-WebSocket-Accept: " + websocket_accept(broken == UpgradeAnswer::WrongAccept ? key + "x" : key) + "\r\n";
    out += "Sec-WebSocket-Protocol: " + (broken == UpgradeAnswer::OtherProtocol ? "tavlin-bearer.other" : protocol) +
           "\r\n";
    if (broken == UpgradeAnswer::Extension) out += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    // The answer carries a body of exactly 5 bytes, though a 101 answer has none.
    if (broken == UpgradeAnswer::ContentLength5) return out + "Content-Length: 5\r\n\r\nhello";
    // The size 6 covers a complete unmasked ping frame: 89 for a final ping, 04 for the length,
    // then "ping". It goes out in the same write as the headers, so a client may find it in the
    // bytes left over from reading the answer.
    if (broken == UpgradeAnswer::PingWithAnswer) return out + "\r\n" + std::string("\x89\x04ping", 6);
    return out + "\r\n";
}

// Zero or a negative duration returns at once without starting a timer.
awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(kTuple);
}

// Holds only a reference to the bytes. Callers may pass a temporary, since it lives until the
// co_await that contains it has finished.
template <class Stream>
awaitable<bool> write_all(Stream& stream, const std::string& bytes) {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    co_return !ec;
}

// Reads and drops whatever comes until the client closes (or the double stops).
template <class Stream>
awaitable<void> drain(Stream& stream) {
    char scratch[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
        if (ec) co_return;
    }
}

// The byte stream ends cleanly: TLS close_notify, then a TCP FIN once the
// client's bytes are read (closing with unread bytes would reset instead).
awaitable<void> end_gracefully(ByteStream& stream) {
    auto& lowest = stream.lowest();
    // The deadline is set again before the drain, so the TLS shutdown and the wait for the
    // client's end get 5 seconds each. A client that never closes cannot hold the coroutine for
    // ever.
    lowest.expires_after(kGrace);
    if (stream.is_tls()) {
        co_await stream.async_shutdown(kTuple);
    }
    boost::system::error_code ec;
    // Only the sending half is shut, because the drain still has to read from the other half.
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.expires_after(kGrace);
    co_await drain(lowest);
    lowest.socket().close(ec);
}

void reset(ByteStream& stream) {
    boost::system::error_code ec;
    auto& socket = stream.lowest().socket();
    // Lingering for zero seconds makes close drop unsent data and send a TCP RST instead of a FIN.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
    Impl(Service& service, CertificateSource certificate) : service(service), certificate(std::move(certificate)) {}

    Service& service;
    CertificateSource certificate;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    // Optional so that stop can destroy it at a chosen moment, together with the coroutines still
    // suspended in it.
    std::optional<asio::io_context> io;
    // Keeps run from returning while there is nothing to wait for, as when both acceptors are
    // closed.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Shared with the accept loop, whose own copy keeps a replaced acceptor alive until that loop
    // has returned.
    std::shared_ptr<tcp::acceptor> acceptors[2];  // TLS, plain
    tcp::endpoint endpoints[2];
    std::optional<asio::steady_timer> reopen_timer;
    // Atomic because silence_connections writes it from the caller's thread while the accept loop
    // reads it.
    std::atomic<std::size_t> silent{0};
    std::uint64_t next_connection = 1;                       // the double's thread only
    std::map<std::uint64_t, std::function<void()>> closers;  // likewise
    std::thread thread;

    // Closes a connection's socket when the double stops.
    struct Registration {
        // The close function refers to a socket or stream in the connection's coroutine. The
        // registration is therefore declared after that object and is destroyed before it, which
        // takes the function out of the map in time.
        Registration(Impl& impl, std::uint64_t id, std::function<void()> close) : impl(impl), id(id) {
            impl.closers.emplace(id, std::move(close));
        }
        ~Registration() { impl.closers.erase(id); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        Impl& impl;
        std::uint64_t id;
    };

    // Runs the work on the double's thread and returns when it is done, which is why capturing by
    // reference works. An exception from the work is thrown again in the caller. Calling this from
    // the double's own thread would wait for itself for ever.
    void run_on_io(const std::function<void()>& work_item) {
        std::promise<void> done;
        auto future = done.get_future();
        asio::post(*io, [&] {
            try {
                work_item();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        future.get();
    }

    // Does nothing when the port is already listening, so repeated calls are harmless. Index 0 is
    // the TLS port and 1 the plain one. The slot is filled only after listen has succeeded, so a
    // failed bind throws and leaves it as it was.
    void open(int which) {
        if (acceptors[which] && acceptors[which]->is_open()) return;
        auto acceptor = std::make_shared<tcp::acceptor>(*io);
        acceptor->open(endpoints[which].protocol());
        // Lets the port be bound again while old connections from an earlier listener are still in
        // TIME_WAIT.
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoints[which]);
        acceptor->listen();
        // Later openings bind the number found here, so clients can keep using the same port after
        // a refusal period.
        if (endpoints[which].port() == 0) endpoints[which] = acceptor->local_endpoint();  // the port, once
        acceptors[which] = acceptor;
        asio::co_spawn(*io, accept_loop(acceptor, which == 0), asio::detached);
    }

    // Closing makes the pending accept fail, which ends its accept_loop. Connections already
    // accepted go on.
    void close_acceptors() {
        boost::system::error_code ec;
        for (auto& acceptor : acceptors) {
            if (acceptor) acceptor->close(ec);
        }
    }

    awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool tls_port) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(kTuple);
            // An error ends this loop for good; open starts a new one with a new acceptor.
            if (ec) co_return;
            const std::uint64_t id = next_connection++;
            // The count is shared by both ports: after silence_connections(2) the next two
            // connections are held and the third is served.
            if (silent.load() > 0) {
                silent.fetch_sub(1);
                asio::co_spawn(*io, hold_silent(std::move(socket), id, tls_port), asio::detached);
            } else if (tls_port) {
                asio::co_spawn(*io, serve_tls(std::move(socket), id), asio::detached);
            } else {
                asio::co_spawn(*io, serve_plain(std::move(socket), id), asio::detached);
            }
        }
    }

    // Reads and drops what the client sends and never answers, not even a TLS handshake. The
    // client sees an open connection without a reply until it gives up or the double stops.
    awaitable<void> hold_silent(tcp::socket socket, std::uint64_t id, bool tls_port) {
        LoggedConnection connection;
        connection.id = id;
        connection.tls = tls_port;
        connection.silenced = true;
        connection.accepted_at = std::chrono::system_clock::now();
        service.log_connection(connection);
        Registration registration(*this, id, [&socket] {
            boost::system::error_code ec;
            socket.close(ec);
        });
        co_await drain(socket);
        service.log_connection_end(id);
    }

    // There is no handshake to wait for, so the connection is logged before the first byte is
    // read.
    awaitable<void> serve_plain(tcp::socket socket, std::uint64_t id) {
        LoggedConnection connection;
        connection.id = id;
        connection.accepted_at = std::chrono::system_clock::now();
        service.log_connection(connection);
        ByteStream stream = ByteStream::plain(beast::tcp_stream(std::move(socket)));
        Registration registration(*this, id, [&stream] {
            boost::system::error_code ec;
            stream.lowest().socket().close(ec);
        });
        co_await serve_http(stream, connection);
        service.log_connection_end(id);
    }

    // The connection is logged after the handshake, so that the entry can hold the server name,
    // the ALPN result and any error. A failed handshake is logged too, and then the connection
    // ends without serving HTTP.
    awaitable<void> serve_tls(tcp::socket socket, std::uint64_t id) {
        LoggedConnection connection;
        connection.id = id;
        connection.tls = true;
        connection.accepted_at = std::chrono::system_clock::now();
        AlpnOffer offer;
        ByteStream stream = ByteStream::tls(beast::tcp_stream(std::move(socket)), tls);
        Registration registration(*this, id, [&stream] {
            boost::system::error_code ec;
            stream.lowest().socket().close(ec);
        });
        SSL* ssl = stream.native_handle();
        // Has to be set before the handshake, since select_alpn runs during it and writes into
        // this local.
        SSL_set_ex_data(ssl, alpn_offer_index(), &offer);
        // Asked anew for each connection, so the source can change what it presents between two
        // handshakes.
        const Presented presented = certificate();
        SSL_use_certificate(ssl, presented.certificate);
        SSL_use_PrivateKey(ssl, presented.key);
        if (presented.only_tls_1_1) {
            // OpenSSL allows TLS 1.1 only at security level 0.
            SSL_set_security_level(ssl, 0);
            // Replaces, for this connection alone, the TLS 1.2 minimum that the constructor puts
            // on the context.
            SSL_set_min_proto_version(ssl, TLS1_1_VERSION);
            SSL_set_max_proto_version(ssl, TLS1_1_VERSION);
        }
        stream.lowest().expires_after(std::chrono::seconds(30));
        auto [ec] = co_await stream.async_handshake(beast::role_type::server, kTuple);
        // The limit was for the handshake; a client may stay idle between requests as long as it
        // likes.
        stream.lowest().expires_never();
        SSL_set_ex_data(ssl, alpn_offer_index(), nullptr);
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) connection.sni = name;
        connection.alpn_offered = offer.offered;
        const unsigned char* chosen = nullptr;
        unsigned int chosen_length = 0;
        SSL_get0_alpn_selected(ssl, &chosen, &chosen_length);
        if (chosen != nullptr) connection.alpn.assign(reinterpret_cast<const char*>(chosen), chosen_length);
        if (ec) connection.handshake_error = ec.message();
        service.log_connection(connection);
        if (!ec) co_await serve_http(stream, connection);
        service.log_connection_end(id);
    }

    // Serves one request after another until the client, an error or the kind of answer ends the
    // connection. The buffer lives across requests, because a read can bring in bytes that belong
    // to the body or to the next request.
    awaitable<void> serve_http(ByteStream& stream, const LoggedConnection& connection) {
        std::string buffer;
        for (;;) {
            // The returned size runs to the end of the blank line, while the buffer may hold more.
            // A head that does not fit in kMaxHeader ends the connection without an answer.
            auto [ec, head_size] =
                co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxHeader), "\r\n\r\n", kTuple);
            if (ec) co_return;
            Incoming request;
            request.log.connection_id = connection.id;
            request.log.tls = connection.tls;
            request.log.sni = connection.sni;
            request.log.alpn = connection.alpn;
            request.log.received_at = std::chrono::system_clock::now();
            // The head is kept as raw text so that the log has the lines as the client spelled
            // them, before the parser touches them.
            const std::string head = buffer.substr(0, head_size);
            buffer.erase(0, head_size);
            // The bound stops the loop before the blank line. For "GET / HTTP/1.1", "A: b" and the
            // blank line, 24 bytes in all, lines start at 0 and 16, and at 22 the test 22 + 2 < 24
            // fails.
            for (std::size_t at = 0; at + 2 < head.size();) {
                const auto end = head.find("\r\n", at);
                std::string line = head.substr(at, end - at);
                if (at == 0) {
                    request.log.request_line = std::move(line);
                } else {
                    request.log.header_lines.push_back(std::move(line));
                }
                at = end + 2;
            }

            http::request_parser<http::string_body> parser;
            // Lets one put go on through several parts of the message instead of stopping after
            // each.
            parser.eager(true);
            parser.header_limit(kMaxHeader);
            parser.body_limit(kMaxBody);
            beast::error_code parse_error;
            parser.put(asio::buffer(head), parse_error);
            // The head was passed whole, so a header that is still unfinished counts as malformed
            // too. The connection ends afterwards, because the start of a next request can no
            // longer be told.
            if (parse_error || !parser.is_header_done()) {
                service.log_request(request);
                co_await write_all(stream, serialize(answers::detail(400, "malformed request")));
                co_await end_gracefully(stream);
                co_return;
            }
            auto& message = parser.get();
            request.log.method = std::string(message.method_string());
            request.log.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.push_back({std::string(field.name_string()), trim(field.value())});
            }
            // The plan is needed before the body is read, since its script may slow that reading
            // down.
            const Plan plan = service.begin(request);

            // The body, paced when the script says so.
            const std::optional<Pace> pace = plan.script ? plan.script->slow_body_read : std::nullopt;
            std::size_t reads = 0;
            while (!parser.is_done()) {
                // Bytes that came along with the head are parsed before anything is read from the
                // stream; they do not count in reads.
                if (!buffer.empty()) {
                    const std::size_t used = parser.put(asio::buffer(buffer), parse_error);
                    buffer.erase(0, used);
                    // need_more only says that the parser wants more bytes than it was given. It
                    // is cleared below, so that a client closing early is not answered as if it
                    // had sent a malformed body.
                    if (parse_error && parse_error != http::error::need_more) break;
                    parse_error = {};
                    if (parser.is_done()) break;
                    // Some bytes were used and some are left, so the parser gets another turn.
                    // When it used none, only new bytes can help.
                    if (used > 0 && !buffer.empty()) continue;
                }
                // The pause falls between reads, so the first read is not delayed.
                if (pace && reads > 0) co_await sleep_for(pace->pause);
                // A piece of at least 1 byte, because a read into an empty buffer would bring no
                // progress.
                std::string piece(pace ? std::max<std::size_t>(pace->piece_bytes, 1) : 65'536, '\0');
                auto [read_error, got] = co_await stream.async_read_some(asio::buffer(piece), kTuple);
                if (read_error) break;
                ++reads;
                buffer.append(piece, 0, got);
            }
            request.log.body_reads = reads;
            // The body broke off or was malformed. What did arrive is logged, and only a parse
            // error gets a 400.
            if (!parser.is_done()) {
                request.log.body = message.body();
                service.log_request(request);
                if (parse_error) co_await write_all(stream, serialize(answers::detail(400, "malformed request")));
                co_await end_gracefully(stream);
                co_return;
            }
            request.log.body = message.body();

            // A request on this route without the upgrade headers is answered as ordinary HTTP
            // below.
            if (plan.route == Route::WebSocket && websocket::is_upgrade(message)) {
                co_await serve_websocket(stream, message, request, plan, connection);
                co_return;
            }
            const HttpAnswer answer = service.answer(request, plan);
            if (!co_await deliver(stream, answer, plan.script)) co_return;
            // Any of these rules out a further request: the client asked to close, the close
            // itself marks the end of the body, or the announced length may not match what was
            // sent.
            if (!message.keep_alive() || answer.framing == Framing::CloseDelimited || answer.announced_length) {
                co_await end_gracefully(stream);
                co_return;
            }
        }
    }

    // Writes an answer as the script says; false when it was withheld or could not be written.
    awaitable<bool> deliver(ByteStream& stream, const HttpAnswer& answer, const std::optional<HttpScript>& script) {
        if (script) co_await sleep_for(script->delay);
        // The connection stays open and is read until the client leaves. The false result tells
        // the caller to send nothing more.
        if (script && script->withhold) {
            co_await drain(stream);
            co_return false;
        }
        const std::string bytes = serialize(answer);
        if (!script || !script->trickle) co_return co_await write_all(stream, bytes);
        const std::size_t step = std::max<std::size_t>(script->trickle->piece_bytes, 1);
        // An answer of 10 bytes in pieces of 4 goes out as 4, 4 and 2, with a pause before the
        // second and the third.
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            if (at > 0) co_await sleep_for(script->trickle->pause);
            if (!co_await write_all(stream, bytes.substr(at, step))) co_return false;
        }
        co_return true;
    }

    awaitable<void> serve_websocket(ByteStream& stream, const http::request<http::string_body>& upgrade,
                                    Incoming& request, const Plan& plan, const LoggedConnection& connection) {
        // The service either refuses, with an ordinary HTTP answer that follows the HTTP script,
        // or admits with a session and a protocol.
        auto decision = service.admit_websocket(request, plan);
        if (auto* refusal = std::get_if<HttpAnswer>(&decision)) {
            if (co_await deliver(stream, *refusal, plan.script)) co_await end_gracefully(stream);
            co_return;
        }
        const auto admission = std::get<WebSocketAdmission>(std::move(decision));
        const WebSocketScript script = plan.websocket.value_or(WebSocketScript{});
        // Beast would only write a correct answer, so these are written by hand. No session
        // follows, even after the unusual spelling: the stream is ended.
        if (script.upgrade != UpgradeAnswer::Accept) {
            const std::string key(upgrade[http::field::sec_websocket_key]);
            if (co_await write_all(stream, broken_upgrade(script.upgrade, key, admission.protocol))) {
                co_await end_gracefully(stream);
            }
            co_return;
        }
        websocket::stream<ByteStream&> ws(stream);
        // The protocol is captured by value because the decorator runs later, inside async_accept.
        ws.set_option(websocket::stream_base::decorator([protocol = admission.protocol](websocket::response_type& res) {
            res.set(http::field::sec_websocket_protocol, protocol);
        }));
        // 30 seconds for the handshake, no idle limit, and no keep-alive pings, so the pings a
        // client sees are those from the script.
        ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
        // One write stays one frame, which leaves the script in charge of where a message is
        // split.
        ws.auto_fragment(false);
        ws.read_message_max(kMaxBody);
        // The request has already been read from the stream, so it is passed in rather than read
        // again.
        auto [accept_error] = co_await ws.async_accept(upgrade, kTuple);
        if (accept_error) co_return;
        WebSocketSession session{*this, ws, stream, connection.id, admission.session_id, script};
        // Beast calls this while a read is in progress, so a pong is logged when run next reads.
        // The payload is copied, as the view is valid only during the call.
        ws.control_callback([&session](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) {
                session.log(Direction::Received, MessageKind::Pong, std::string(payload));
            }
        });
        co_await session.run();
    }

    // Refers to objects in serve_websocket's coroutine and must not outlive it. Reading and
    // sending take turns in run, so while an acknowledgement is delayed, further batches from the
    // client wait.
    struct WebSocketSession {
        Impl& impl;
        websocket::stream<ByteStream&>& ws;
        ByteStream& stream;
        std::uint64_t connection_id;
        std::string session_id;
        WebSocketScript script;
        // Counts messages that send has completed; a fragmented message counts once and pings do
        // not count.
        std::size_t frames_sent = 0;

        void log(Direction direction, MessageKind kind, std::string data, std::uint16_t code = 0) {
            LoggedMessage message;
            message.connection_id = connection_id;
            message.session_id = session_id;
            message.direction = direction;
            message.kind = kind;
            message.data = std::move(data);
            message.close_code = code;
            message.at = std::chrono::system_clock::now();
            impl.service.log_message(std::move(message));
        }

        awaitable<void> run() {
            // Numbers start at 1 and text messages use them up too: after one text message, the
            // first batch looks up script entry 2.
            for (std::size_t batch_number = 1;; ++batch_number) {
                beast::flat_buffer buffer;
                auto [ec, size] = co_await ws.async_read(buffer, kTuple);
                if (ec) {
                    // Only a finished close handshake is logged as a Close; a connection that just
                    // breaks ends the session without one.
                    if (ec == websocket::error::closed)
                        log(Direction::Received, MessageKind::Close, {}, ws.reason().code);
                    co_return;
                }
                std::string data = beast::buffers_to_string(buffer.data());
                const bool binary = ws.got_binary();
                log(Direction::Received, binary ? MessageKind::Binary : MessageKind::Text, data);
                if (!binary) continue;
                const auto taken = impl.service.take_batch(
                    session_id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
                // A refused batch closes the connection. Status 422 or a word starting with
                // "stream_frame" gives 1007, anything else 1008, and the word travels as the close
                // reason.
                if (!taken) {
                    const std::uint16_t code =
                        taken.error().status == 422 || taken.error().word.starts_with("stream_frame")
                            ? websocket::close_code::bad_payload
                            : websocket::close_code::policy_error;
                    log(Direction::Sent, MessageKind::Close, taken.error().word, code);
                    co_await ws.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(code), taken.error().word), kTuple);
                    co_return;
                }
                const auto found = script.batches.find(batch_number);
                const BatchScript batch = found == script.batches.end() ? BatchScript{} : found->second;
                std::optional<std::string> ping = batch.ping;
                // Without fragmenting, or without an extra message to fragment, there is nothing
                // to put the ping into, so it goes out now. Otherwise it is left for send, which
                // clears it after use so that the second message does not repeat it.
                if (ping && (batch.fragment_bytes == 0 || (!batch.binary_message && batch.text_message_bytes == 0))) {
                    if (!co_await send_ping(*ping)) co_return;
                    ping.reset();
                }
                if (batch.binary_message &&
                    !co_await send(MessageKind::Binary, *batch.binary_message, nullptr, batch.fragment_bytes, &ping)) {
                    co_return;
                }
                if (batch.text_message_bytes > 0 &&
                    !co_await send(MessageKind::Text, std::string(batch.text_message_bytes, 'x'), nullptr,
                                   batch.fragment_bytes, &ping)) {
                    co_return;
                }
                // A batch the service already had gets no accepted message, but the durable one
                // below is still sent.
                if (!taken->duplicate && batch.accepted != AckSend::Withhold) {
                    co_await sleep_for(batch.accepted_delay);
                    const std::string ack = impl.service.acknowledgement(session_id, false, *taken, batch);
                    for (int i = 0; i < (batch.accepted == AckSend::Twice ? 2 : 1); ++i) {
                        if (!co_await send(MessageKind::Text, ack)) co_return;
                    }
                }
                if (batch.durable != AckSend::Withhold) {
                    co_await sleep_for(batch.durable_delay);
                    const std::string ack = impl.service.acknowledgement(session_id, true, *taken, batch);
                    for (int i = 0; i < (batch.durable == AckSend::Twice ? 2 : 1); ++i) {
                        // Passing the batch leaves make_durable to send, which skips it when the
                        // script ends the connection at this point. With Twice it is called for
                        // each copy.
                        if (!co_await send(MessageKind::Text, ack, &*taken)) co_return;
                    }
                }
            }
        }

        // Sends one message unless the script ends the connection in its place;
        // in fragments of `fragment_bytes` when that is set, with `*ping` (when
        // there is one) sent and cleared after the first.
        awaitable<bool> send(MessageKind kind, const std::string& data, const TakenBatch* made_durable = nullptr,
                             std::size_t fragment_bytes = 0, std::optional<std::string>* ping = nullptr) {
            // With a limit of 2, two messages go out and the third attempt ends the connection
            // instead; with 0 the first one does. The false result makes run return.
            if (script.end_after_frames && frames_sent >= *script.end_after_frames) {
                co_await end();
                co_return false;
            }
            // Comes before the write, so the batch is durable by the time the client can read the
            // message that says so.
            if (made_durable != nullptr) impl.service.make_durable(session_id, *made_durable);
            // A fragmented message is logged once whole, after a ping sent inside it.
            if (fragment_bytes == 0) log(Direction::Sent, kind, data);
            ws.binary(kind == MessageKind::Binary);
            if (fragment_bytes == 0) {
                auto [ec, written] = co_await ws.async_write(asio::buffer(data), kTuple);
                if (ec) co_return false;
            } else {
                // The second condition lets an empty message through once, as a single final
                // frame. With 10 bytes and fragments of 4 the pieces are 4, 4 and 2, and the last
                // is marked final because 8 + 2 reaches 10.
                for (std::size_t at = 0; at < data.size() || at == 0; at += fragment_bytes) {
                    const std::size_t size = std::min(fragment_bytes, data.size() - at);
                    const bool last = at + size >= data.size();
                    auto [ec, written] =
                        co_await ws.async_write_some(last, asio::buffer(data.data() + at, size), kTuple);
                    if (ec) co_return false;
                    // The protocol allows control frames between the fragments of a message. The
                    // reset keeps later fragments from sending the ping again.
                    if (ping != nullptr && *ping) {
                        if (!co_await send_ping(**ping)) co_return false;
                        ping->reset();
                    }
                    if (last) break;
                }
                log(Direction::Sent, kind, data);
            }
            ++frames_sent;
            co_return true;
        }

        awaitable<bool> send_ping(const std::string& payload) {
            log(Direction::Sent, MessageKind::Ping, payload);
            auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.c_str()), kTuple);
            co_return !ec;
        }

        // Cases that break go on to the orderly end of the byte stream at the bottom; the others
        // have finished the connection their own way and return.
        awaitable<void> end() {
            switch (script.ending) {
                case Ending::CloseFrame: {
                    log(Direction::Sent, MessageKind::Close, {}, script.close_code);
                    co_await ws.async_close(websocket::close_reason(script.close_code), kTuple);
                    // The client's reply, when one came.
                    if (ws.reason().code != websocket::close_code::none) {
                        log(Direction::Received, MessageKind::Close,
                            std::string(ws.reason().reason.data(), ws.reason().reason.size()), ws.reason().code);
                    }
                    co_return;
                }
                // On a plain connection there is no record layer to disturb, so this ends just
                // like Fin.
                case Ending::TlsGarbage:
                    if (stream.is_tls()) {
                        // An application-data record header and bytes no key made.
                        const std::string garbage = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
                        // Written below the TLS layer, so the bytes reach the client as they are.
                        // The header's length 00 20 matches the 32 bytes after it, so the record
                        // is complete but fails to decrypt.
                        if (!co_await write_all(stream.lowest(), garbage)) co_return;
                    }
                    break;
                case Ending::Reset: reset(stream); co_return;
                case Ending::FinMidFrame: {
                    // A text frame announcing 200 payload bytes, and 20 of them.
                    const std::string partial = std::string("\x81\x7e\x00\xc8", 4) + std::string(20, 'x');
                    // Goes to the stream and not through ws, which would write a complete frame.
                    // In the header 81 is a final text frame, 7e says that a 16-bit length
                    // follows, and 00 c8 is 200.
                    if (!co_await write_all(stream, partial)) co_return;
                    break;
                }
                // No Close frame is sent; the client sees the byte stream end between two frames.
                case Ending::Fin: break;
            }
            co_await end_gracefully(stream);
        }
    };
};

// Both ports are opened before the thread starts, so a failure to bind is thrown to the caller and
// the port numbers are known on return. The address has to be IPv4, or parsing it throws.
Server::Server(Service& service, CertificateSource certificate, const std::string& address, std::uint16_t tls_port)
    : impl_(std::make_unique<Impl>(service, std::move(certificate))) {
    SSL_CTX* context = impl_->tls.native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(context, select_alpn, nullptr);
    impl_->io.emplace(1);
    impl_->work.emplace(impl_->io->get_executor());
    const auto loopback = asio::ip::make_address_v4(address);
    impl_->endpoints[0] = tcp::endpoint(loopback, tls_port);
    // Port 0 lets the system choose; plain_port tells which one it chose.
    impl_->endpoints[1] = tcp::endpoint(loopback, 0);
    impl_->open(0);
    impl_->open(1);
    impl_->thread = std::thread([impl = impl_.get()] {
        pthread_setname_np(pthread_self(), "hosted-double");
        impl->io->run();
    });
}

Server::~Server() { stop(); }

// Can be called again, as the destructor does after an explicit stop: once joined, the thread is
// no longer joinable and the call returns.
void Server::stop() {
    Impl& impl = *impl_;
    if (!impl.thread.joinable()) return;
    impl.run_on_io([&] {
        impl.close_acceptors();
        if (impl.reopen_timer) impl.reopen_timer->cancel();
        // Closing a socket only queues the completion of its pending operation, so no connection
        // removes itself from the map during this loop.
        for (auto& [id, close] : impl.closers) close();
    });
    impl.work.reset();
    // Makes run return without waiting for the coroutines that are still suspended.
    impl.io->stop();
    impl.thread.join();
    // Pending coroutines go with the io_context, before anything they refer to.
    impl.acceptors[0].reset();
    impl.acceptors[1].reset();
    impl.reopen_timer.reset();
    // The acceptors and the timer went first because their destructors use the io_context.
    // Destroying it also destroys the suspended coroutines, whose registrations still need the
    // closers map.
    impl.io.reset();
}

// Holds the real number even when 0 was asked for, because open stores what the system chose. It
// does not change while connections are refused.
std::uint16_t Server::tls_port() const { return impl_->endpoints[0].port(); }
std::uint16_t Server::plain_port() const { return impl_->endpoints[1].port(); }

// Closes both listeners and leaves established connections alone. Zero or a negative time refuses
// until accept_connections is called.
void Server::refuse_connections(std::chrono::milliseconds for_how_long) {
    Impl& impl = *impl_;
    impl.run_on_io([&] {
        impl.close_acceptors();
        if (!impl.reopen_timer) impl.reopen_timer.emplace(*impl.io);
        // A reopening still pending from an earlier call is dropped, or it could end this refusal
        // too soon. The cancelled wait gets an error code and returns without opening.
        impl.reopen_timer->cancel();
        if (for_how_long.count() <= 0) return;
        impl.reopen_timer->expires_after(for_how_long);
        impl.reopen_timer->async_wait([&impl](boost::system::error_code ec) {
            if (ec) return;
            try {
                impl.open(0);
                impl.open(1);
            } catch (const std::exception&) {
                // The port was taken meanwhile: connections stay refused.
            }
        });
    });
}

// Ends a refusal early. The timer is cancelled first, and a failure to bind reaches the caller
// through run_on_io.
void Server::accept_connections() {
    Impl& impl = *impl_;
    impl.run_on_io([&] {
        if (impl.reopen_timer) impl.reopen_timer->cancel();
        impl.open(0);
        impl.open(1);
    });
}

// Sets the count and does not add to it, so 0 turns silencing off for the connections that follow.
void Server::silence_connections(std::size_t count) { impl_->silent.store(count); }

}  // namespace norvalis::network::hosted_double
