#pragma once

// The core's WebSocket client (RFC 6455), over a connection that is already
// upgraded. The caller connects, writes the upgrade request and checks the
// answer itself (so that it sees the service's status, headers and back-off);
// whatever bytes the service sent after the answer's header block are handed
// over with the stream and are the framer's first input. No extension and no
// subprotocol is interpreted here.
//
// Sending. A message goes out as one frame, masked with a fresh 4-byte key
// from OpenSSL's random source, and the write completes once every byte is
// handed to the socket. Only binary messages are sent.
//
// Receiving. `next` gives one item at a time:
//   Text, Binary  a whole message, fragments reassembled; text is checked as
//                 UTF-8 once the message is whole;
//   Ping          answered with a pong carrying the same payload, sent before
//                 the item is given (when that write is cancelled before it
//                 starts, at the start of the next read or send);
//   Pong;
//   Close         the service's close frame (its code when it carried one,
//                 and its reason); the reply close frame is sent before;
//   EndOfStream   the byte stream ended at a frame boundary, without a close
//                 frame (TLS close_notify or not);
//   Failure       the connection failed (below) and is dropped;
//   Cancelled     the read was cancelled; nothing received is lost, and the
//                 next call goes on where this one stopped.
//
// Limits. A message (all its fragments) holds at most kMaxWebSocketMessage
// bytes; a frame that would take it over fails with Capacity as soon as its
// header is read, before its payload. A message over the limit is not sent
// (Capacity), and the connection stays open.
//
// Failures, with their wire names:
//   Io                 "io"                   a reset or another socket error
//   Tls                "tls"                  a TLS error
//   Capacity           "capacity"             a message over the limit
//   Protocol           "protocol"             a malformed frame: reserved bits or
//                                             opcode, a masked frame, a control
//                                             frame fragmented or over 125 bytes, a
//                                             length not written in its shortest
//                                             form, a continuation out of place, a
//                                             close frame with a bad code or size
//   ResetWithoutClose  "reset-without-close"  the stream ended inside a frame
//   Other              "other"                text that is not UTF-8
//   ConnectionClosed   "connection-closed"    a read or send after the close
//                                             handshake (or once our close frame
//                                             is sent, for a send)
//   AlreadyClosed      "already-closed"       anything after the connection was
//                                             dropped
//   WriteBufferFull    "write-buffer-full"    not produced: writes are not queued
//   Http               "http"                 not produced: the upgrade is the caller's
// Any other failure drops the connection: its socket is closed at once,
// without a close handshake. The TLS context the stream was made with may be
// released: OpenSSL counts its references, and the core's TLS configuration
// keeps no Asio callbacks in it.
//
// Closing. `close` sends a close frame with code 1000 (unless one was sent
// or answered already), reads until the service's close frame (messages
// that still arrive are dropped), then ends the transport: TLS close_notify
// both ways, or a TCP half-close and the service's end of stream. A close
// frame received by `next` is answered at once with code 1000, and `close`
// then only ends the transport. `drop` closes the socket without any of it.
//
// States: Open -> Closing (our close frame sent) -> Closed (both close
// frames exchanged) and, from any of them, Dropped (the socket is closed).
//
// Use. One operation at a time: the next starts once the previous one has
// completed. Every operation runs on the stream's executor and may be
// cancelled through its cancellation slot (a timer raced against it, or a
// terminal cancellation of the task): a cancelled `next` loses nothing; a
// cancelled `send_binary` or `close` drops the connection when a frame may
// have been cut, and leaves it as it was when nothing was written. Nothing
// here has a timeout of its own: callers bound every operation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace norvalis::network {

inline constexpr std::size_t kMaxWebSocketMessage = 16 * 1024 * 1024;

enum class WebSocketFailure : std::uint8_t {
    ConnectionClosed,
    AlreadyClosed,
    Io,
    Tls,
    Capacity,
    Protocol,
    ResetWithoutClose,
    WriteBufferFull,
    Http,
    Other,
};

// The failure's wire name ("io", "reset-without-close", ...).
std::string_view websocket_failure_name(WebSocketFailure failure) noexcept;

enum class WebSocketItemKind : std::uint8_t { Text, Binary, Ping, Pong, Close, EndOfStream, Failure, Cancelled };

struct WebSocketItem {
    WebSocketItemKind kind = WebSocketItemKind::Cancelled;
    std::string data;                                    // a message's or a ping's or pong's payload; a close reason
    std::optional<std::uint16_t> close_code;             // Close: the code, when the frame carried one
    WebSocketFailure failure = WebSocketFailure::Other;  // Failure only
};

// What a send or a close that did not succeed gives.
struct WebSocketError {
    bool cancelled = false;                              // cancelled: no failure of the connection
    WebSocketFailure failure = WebSocketFailure::Other;  // when not cancelled
};

enum class WebSocketState : std::uint8_t { Open, Closing, Closed, Dropped };

// The upgrade request's "Sec-WebSocket-Key": 16 random bytes in base64;
// none when the random source fails.
std::optional<std::string> new_websocket_key();
// The "Sec-WebSocket-Accept" value the service must answer for `key`.
std::string websocket_accept_value(std::string_view key);

class WebSocketConnection {
public:
    using PlainStream = boost::beast::tcp_stream;
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    // `initial` holds the bytes that followed the upgrade answer. Any expiry
    // set on the stream is cleared.
    WebSocketConnection(PlainStream stream, std::string initial);
    WebSocketConnection(TlsStream stream, std::string initial);
    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    boost::asio::awaitable<WebSocketItem> next();
    // `message` must stay alive until the send completes.
    boost::asio::awaitable<std::expected<void, WebSocketError>> send_binary(std::span<const std::uint8_t> message);
    boost::asio::awaitable<std::expected<void, WebSocketError>> close();
    void drop() noexcept;

    WebSocketState state() const noexcept { return state_; }

private:
    struct Header {
        bool fin = false;
        std::uint8_t opcode = 0;
        std::size_t header_size = 0;
        std::uint64_t payload_size = 0;
    };
    // One step of reading: a frame taken from the input, or why none was.
    struct Frame;

    boost::asio::awaitable<Frame> read_frame();
    boost::asio::awaitable<std::expected<void, WebSocketError>> write_frame(std::uint8_t opcode,
                                                                            std::span<const std::uint8_t> payload);
    boost::asio::awaitable<std::expected<void, WebSocketError>> send_pending_pong();
    boost::asio::awaitable<void> end_transport();
    void close_socket() noexcept;
    void take_initial(const std::string& initial);
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer);
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_all(boost::asio::const_buffer);
    std::expected<std::optional<Header>, WebSocketFailure> parse_header() const;
    WebSocketItem fail(WebSocketFailure failure);
    boost::beast::tcp_stream& lowest() noexcept;

    std::optional<PlainStream> plain_;
    std::optional<TlsStream> tls_;
    boost::beast::flat_buffer input_;
    std::vector<std::uint8_t> output_;
    // The message being reassembled.
    bool in_message_ = false;
    bool message_is_text_ = false;
    std::string message_;
    // A ping not answered yet.
    std::optional<std::string> pending_pong_;
    bool writing_ = false;  // a frame write has started and not completed
    bool busy_ = false;     // an operation is running
    WebSocketState state_ = WebSocketState::Open;
};

}  // namespace norvalis::network
