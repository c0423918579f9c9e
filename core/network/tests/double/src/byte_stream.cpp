/*
 * Puts a plain TCP stream and a TLS stream behind one set of virtual calls. The templates in the
 * header turn a completion token into a type-erased handler plus its executor and call a start
 * function here, which forwards both to the transport chosen when the stream was made. The
 * transport binds the two together again and starts the Asio or Beast operation. Steps that exist
 * only in TLS complete without an error on plain TCP, so the code above runs the same sequence for
 * both kinds.
 */
#include "byte_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace norvalis::network::hosted_double {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Executor = ByteStream::executor_type;

// A type-erased handler with its own executor bound again (see executor_of).
template <class Handler>
auto rebound(Handler handler, Executor executor) {
    // The underlying operation looks up the associated executor of what it is given, so this outer
    // binding is what it finds, ahead of the one inside the erased handler.
    return asio::bind_executor(std::move(executor), std::move(handler));
}

// Completes `handler` with no error as an operation would: through its
// executor, never inside the initiating call.
void complete_at_once(ByteStream::Handler handler, Executor executor) {
    // Calling the handler directly would run it before the initiating function returns, and a
    // caller that loops over such steps would recurse. Posting keeps the order the same as for a
    // real operation.
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code{}); });
}

}  // namespace

// The operations one connection needs, with handler and executor passed separately all the way
// down. An implementation has to complete each handler exactly once and through the given
// executor. Buffers describe memory the caller owns, which must stay valid until the handler runs.
struct ByteStream::Transport {
    virtual ~Transport() = default;
    virtual beast::tcp_stream& lowest() = 0;
    virtual SSL* native_handle() = 0;
    virtual void read(MutableBuffers buffers, IoHandler handler, Executor executor) = 0;
    virtual void write(ConstBuffers buffers, IoHandler handler, Executor executor) = 0;
    virtual void handshake(beast::role_type role, Handler handler, Executor executor) = 0;
    virtual void shutdown(Handler handler, Executor executor) = 0;
    virtual void teardown(beast::role_type role, Handler handler, Executor executor) = 0;
};

namespace {

// Handshake and shutdown have nothing to exchange here, yet they still complete asynchronously, so
// callers need no branch for the missing TLS layer.
struct PlainTransport final : ByteStream::Transport {
    explicit PlainTransport(beast::tcp_stream stream) : stream(std::move(stream)) {}

    beast::tcp_stream& lowest() override { return stream; }
    // Null is also how is_tls() recognises a plain connection, so a TLS transport must never
    // return it.
    SSL* native_handle() override { return nullptr; }
    void read(ByteStream::MutableBuffers buffers, ByteStream::IoHandler handler, Executor executor) override {
        stream.async_read_some(buffers, rebound(std::move(handler), std::move(executor)));
    }
    void write(ByteStream::ConstBuffers buffers, ByteStream::IoHandler handler, Executor executor) override {
        stream.async_write_some(buffers, rebound(std::move(handler), std::move(executor)));
    }
    void handshake(beast::role_type, ByteStream::Handler handler, Executor executor) override {
        complete_at_once(std::move(handler), std::move(executor));
    }
    void shutdown(ByteStream::Handler handler, Executor executor) override {
        complete_at_once(std::move(handler), std::move(executor));
    }
    void teardown(beast::role_type role, ByteStream::Handler handler, Executor executor) override {
        using beast::websocket::async_teardown;
        // The overload for a TCP stream is picked here. It shuts down the sending side and reads
        // until the peer closes, instead of dropping the connection at once.
        async_teardown(role, stream, rebound(std::move(handler), std::move(executor)));
    }

    beast::tcp_stream stream;
};

struct TlsTransport final : ByteStream::Transport {
    TlsTransport(beast::tcp_stream stream, asio::ssl::context& context) : stream(std::move(stream), context) {}

    // Reaches through the TLS layer to the TCP stream, so timeouts set and sockets closed through
    // lowest() act on the connection that carries the records.
    beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream); }
    SSL* native_handle() override { return stream.native_handle(); }
    void read(ByteStream::MutableBuffers buffers, ByteStream::IoHandler handler, Executor executor) override {
        stream.async_read_some(buffers, rebound(std::move(handler), std::move(executor)));
    }
    void write(ByteStream::ConstBuffers buffers, ByteStream::IoHandler handler, Executor executor) override {
        stream.async_write_some(buffers, rebound(std::move(handler), std::move(executor)));
    }
    void handshake(beast::role_type role, ByteStream::Handler handler, Executor executor) override {
        // Beast and Asio name the two sides with different enums. Anything but the server role
        // handshakes as the client.
        stream.async_handshake(
            role == beast::role_type::server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
            rebound(std::move(handler), std::move(executor)));
    }
    void shutdown(ByteStream::Handler handler, Executor executor) override {
        stream.async_shutdown(rebound(std::move(handler), std::move(executor)));
    }
    void teardown(beast::role_type role, ByteStream::Handler handler, Executor executor) override {
        using beast::websocket::async_teardown;
        // With the Beast TLS WebSocket header included, this resolves to the overload that
        // performs the TLS shutdown first, unlike the same call in the plain transport.
        async_teardown(role, stream, rebound(std::move(handler), std::move(executor)));
    }

    beast::ssl_stream<beast::tcp_stream> stream;
};

}  // namespace

ByteStream ByteStream::plain(beast::tcp_stream stream) {
    return ByteStream(std::make_unique<PlainTransport>(std::move(stream)));
}

ByteStream ByteStream::tls(beast::tcp_stream stream, asio::ssl::context& context) {
    return ByteStream(std::make_unique<TlsTransport>(std::move(stream), context));
}

// The transport lives on the heap, so moving a ByteStream hands over a pointer and leaves the
// underlying stream at its address. A moved-from object has no transport: it may only be destroyed
// or assigned to. These members are defined here because unique_ptr needs the complete Transport
// type to delete it.
ByteStream::ByteStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() noexcept { return transport_->lowest().get_executor(); }
bool ByteStream::is_tls() const noexcept { return transport_->native_handle() != nullptr; }
SSL* ByteStream::native_handle() noexcept { return transport_->native_handle(); }
beast::tcp_stream& ByteStream::lowest() noexcept { return transport_->lowest(); }

void ByteStream::start_read(MutableBuffers buffers, IoHandler handler, executor_type executor) {
    transport_->read(std::move(buffers), std::move(handler), std::move(executor));
}
void ByteStream::start_write(ConstBuffers buffers, IoHandler handler, executor_type executor) {
    transport_->write(std::move(buffers), std::move(handler), std::move(executor));
}
void ByteStream::start_handshake(beast::role_type role, Handler handler, executor_type executor) {
    transport_->handshake(role, std::move(handler), std::move(executor));
}
void ByteStream::start_shutdown(Handler handler, executor_type executor) {
    transport_->shutdown(std::move(handler), std::move(executor));
}
void ByteStream::start_teardown(beast::role_type role, Handler handler, executor_type executor) {
    transport_->teardown(role, std::move(handler), std::move(executor));
}

void beast_close_socket(ByteStream& stream) {
    // The error is dropped because the socket is being abandoned anyway. Closing it cancels
    // pending operations, whose handlers then run with operation_aborted.
    boost::system::error_code ec;
    stream.lowest().socket().close(ec);
}

}  // namespace norvalis::network::hosted_double
