#pragma once

// One stream type for a TCP connection with or without TLS, for the double
// and its test client. Beast's HTTP and WebSocket operations are templates
// over the stream: over two stream types (and the TLS layer's own operations
// once more for every one of them) the code above compiles several times.
// Over this type it compiles once; the two transports sit behind virtual
// calls that take type-erased completion handlers, so the TCP and TLS
// operations are instantiated once, in byte_stream.cpp.
//
// A buffer sequence is copied into a vector of buffers on the way down, so
// scatter/gather I/O (and the TLS layer's coalescing of small buffers into
// one record) stays as it is on the underlying stream. Completion handlers
// keep their executor and cancellation slot.
//
// Use: as any Asio stream (one read and one write at a time); a WebSocket
// stream over it tears down as over its transport (close_notify over TLS, a
// TCP shutdown otherwise), and closes the TCP socket when it fails.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace boost::asio::ssl {
class context;
}

namespace norvalis::network::hosted_double {

class ByteStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using MutableBuffers = std::vector<boost::asio::mutable_buffer>;
    using ConstBuffers = std::vector<boost::asio::const_buffer>;

    static ByteStream plain(boost::beast::tcp_stream stream);
    static ByteStream tls(boost::beast::tcp_stream stream, boost::asio::ssl::context& context);

    ByteStream(ByteStream&&) noexcept;
    ByteStream& operator=(ByteStream&&) noexcept;
    ~ByteStream();

    executor_type get_executor() noexcept;
    bool is_tls() const noexcept;
    // The TLS connection (null without TLS).
    SSL* native_handle() noexcept;
    // The TCP stream under TLS (or the stream itself without).
    boost::beast::tcp_stream& lowest() noexcept;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, MutableBuffers copied) {
                auto executor = executor_of(handler);
                start_read(std::move(copied), IoHandler(std::move(handler)), std::move(executor));
            },
            token,
            MutableBuffers(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, ConstBuffers copied) {
                auto executor = executor_of(handler);
                start_write(std::move(copied), IoHandler(std::move(handler)), std::move(executor));
            },
            token,
            ConstBuffers(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
    }

    // The TLS handshake; without TLS it completes at once without an error.
    template <class Token>
    auto async_handshake(boost::beast::role_type role, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, role](auto handler) {
                auto executor = executor_of(handler);
                start_handshake(role, Handler(std::move(handler)), std::move(executor));
            },
            token);
    }

    // TLS close_notify (sent, then the peer's awaited); without TLS it completes at once.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto executor = executor_of(handler);
                start_shutdown(Handler(std::move(handler)), std::move(executor));
            },
            token);
    }

    // What a WebSocket stream does with its transport once the close frames are exchanged.
    void start_teardown(boost::beast::role_type role, Handler handler, executor_type executor);

    // The executor a handler runs on. It travels beside the type-erased
    // handler and is bound to it again below: Beast's operations post
    // through the handler's executor with blocking.never, which Asio's
    // type-erased completion executor does not support.
    template <class CompletionHandler>
    executor_type executor_of(const CompletionHandler& handler) noexcept {
        return boost::asio::get_associated_executor(handler, get_executor());
    }

    struct Transport;

private:
    explicit ByteStream(std::unique_ptr<Transport> transport);

    void start_read(MutableBuffers buffers, IoHandler handler, executor_type executor);
    void start_write(ConstBuffers buffers, IoHandler handler, executor_type executor);
    void start_handshake(boost::beast::role_type role, Handler handler, executor_type executor);
    void start_shutdown(Handler handler, executor_type executor);

    std::unique_ptr<Transport> transport_;
};

// Found by Beast through argument-dependent lookup: a WebSocket stream
// closes its transport's socket when an operation fails or times out.
void beast_close_socket(ByteStream& stream);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, TeardownHandler&& handler) {
    auto executor = stream.executor_of(handler);
    stream.start_teardown(role, ByteStream::Handler(std::forward<TeardownHandler>(handler)), std::move(executor));
}

}  // namespace norvalis::network::hosted_double
