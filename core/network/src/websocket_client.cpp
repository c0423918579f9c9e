/*
 * Frames, masks and checks WebSocket traffic over one plain or TLS stream. Incoming bytes collect
 * in input_, where parse_header inspects them and read_frame removes one whole frame at a time;
 * next turns those frames into items, while close discards them until the service's close frame.
 * Outgoing frames are built in output_ by write_frame, and an owed pong goes ahead of any message.
 * The coroutines share state_, writing_ and the reassembly fields without a lock, so operations
 * must not overlap. The split between "nothing written" and "a frame may be cut" decides whether a
 * cancellation leaves the connection usable.
 */
#include "websocket_client.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "norvalis/support/json.hpp"
#include "runtime.hpp"

namespace norvalis::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Opcodes as they stand in the low four bits of a frame's first byte. Data opcodes lie below
// kClose and control opcodes from kClose up; parse_header and close rely on that order in their
// comparisons.
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;
constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMinRead = 16 * 1024;
constexpr std::size_t kMaxRead = 1024 * 1024;

// Leaves 0x3 to 0x7 and 0xB to 0xF as unknown, which parse_header turns into a Protocol failure.
// Later switches can therefore treat whatever is not a control opcode as text, binary or
// continuation.
bool is_known_opcode(std::uint8_t opcode) {
    return opcode == kContinuation || opcode == kText || opcode == kBinary || opcode == kClose || opcode == kPing ||
           opcode == kPong;
}

// Codes a peer may send in a close frame: the defined ones (not those that
// only stand for "no code" or "no close frame" locally), and the ranges left
// to libraries and applications.
bool is_valid_close_code(std::uint16_t code) {
    // For example 1000 and 3000 pass, while 999, 1005, 1006, 1015 and 5000 do not.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// TLS errors come in two categories: those of the OpenSSL library and those of Asio's own stream
// layer. stream_truncated belongs to the second, so a reader must test is_end_of_stream before
// failure_of, or a missing close_notify would count as a TLS failure.
bool is_tls_error(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category();
}

// The stream ended: a TCP FIN, with or without TLS close_notify.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

WebSocketFailure failure_of(const error_code& ec) {
    return is_tls_error(ec) ? WebSocketFailure::Tls : WebSocketFailure::Io;
}

// Every started group of 3 bytes becomes 4 characters: 16 bytes give 4 * (18 / 3) = 24, and 20
// bytes give 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a terminating NUL, which lands on the
// string's own terminator and is not part of the returned count.
std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Reads the cancellation state of the running coroutine without starting any I/O. By Asio's
// default, awaiting this after a cancellation throws instead of giving true; the catch blocks in
// next, send_binary and close turn that into the same cancelled result.
asio::awaitable<bool> is_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Marks the connection busy for one operation.
class BusyGuard {
public:
    // The check is an assert, so it vanishes when NDEBUG is defined and keeping operations apart
    // is then up to the caller.
    explicit BusyGuard(bool& busy) : busy_(busy) {
        assert(!busy_ && "one WebSocket operation at a time");
        busy_ = true;
    }
    // Runs on every way out of the coroutine, exceptions included. It writes through a reference
    // into the connection, which must therefore outlive the operation.
    ~BusyGuard() { busy_ = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    bool& busy_;
};

std::unexpected<WebSocketError> failed(WebSocketFailure failure) {
    return std::unexpected(WebSocketError{false, failure});
}
// With the cancelled flag set, the failure value carries no meaning.
std::unexpected<WebSocketError> cancelled() { return std::unexpected(WebSocketError{true, WebSocketFailure::Other}); }

}  // namespace

std::string_view websocket_failure_name(WebSocketFailure failure) noexcept {
    switch (failure) {
        case WebSocketFailure::ConnectionClosed: return "connection-closed";
        case WebSocketFailure::AlreadyClosed: return "already-closed";
        case WebSocketFailure::Io: return "io";
        case WebSocketFailure::Tls: return "tls";
        case WebSocketFailure::Capacity: return "capacity";
        case WebSocketFailure::Protocol: return "protocol";
        case WebSocketFailure::ResetWithoutClose: return "reset-without-close";
        case WebSocketFailure::WriteBufferFull: return "write-buffer-full";
        case WebSocketFailure::Http: return "http";
        // Other shares the final return, which also gives a name to a value outside the
        // enumeration.
        case WebSocketFailure::Other: break;
    }
    return "other";
}

std::optional<std::string> new_websocket_key() {
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
    return base64(nonce, sizeof nonce);
}

// Hashes the key's base64 text as it was sent, not the 16 bytes behind it, followed by the fixed
// GUID of RFC 6455. The 20-byte SHA-1 digest becomes 28 characters.
std::string websocket_accept_value(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text(key);
    text += kGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return base64(digest, size);
}

// ---------------------------------------------------------------------------

struct WebSocketConnection::Frame {
    // Only Frame fills fin, opcode and payload, and only Failure gives the failure field a
    // meaning. Cancelled means that the input was left for a later read.
    enum class Kind : std::uint8_t { Frame, EndOfStream, Failure, Cancelled };
    Kind kind = Kind::Frame;
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
    WebSocketFailure failure = WebSocketFailure::Other;
};

WebSocketConnection::WebSocketConnection(PlainStream stream, std::string initial) : plain_(std::move(stream)) {
    // A deadline left over from connecting would otherwise abort a later read or write on this
    // long-lived stream.
    lowest().expires_never();
    take_initial(initial);
}

WebSocketConnection::WebSocketConnection(TlsStream stream, std::string initial) : tls_(std::move(stream)) {
    lowest().expires_never();
    take_initial(initial);
}

WebSocketConnection::~WebSocketConnection() { close_socket(); }

// Puts the bytes that arrived with the upgrade answer ahead of anything read from the socket. They
// may hold part of a frame, one frame or several; read_frame parses the buffer before it reads, so
// they are handled without waiting for more traffic.
void WebSocketConnection::take_initial(const std::string& initial) {
    if (initial.empty()) return;
    auto space = input_.prepare(initial.size());
    std::memcpy(space.data(), initial.data(), initial.size());
    input_.commit(initial.size());
}

// Each constructor fills one of tls_ and plain_ and nothing empties it later, so the dereference
// of plain_ is valid whenever tls_ is empty.
beast::tcp_stream& WebSocketConnection::lowest() noexcept { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

// May be called repeatedly: a socket that is already closed is left alone. Errors are ignored
// because the shutdown can fail merely because the peer has gone, and the close must follow
// regardless.
void WebSocketConnection::close_socket() noexcept {
    error_code ignored;
    auto& socket = lowest().socket();
    if (!socket.is_open()) return;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Takes no BusyGuard because running operations call it while they hold one. Clearing writing_
// keeps a later catch block from taking the connection for one with a write under way.
void WebSocketConnection::drop() noexcept {
    close_socket();
    state_ = WebSocketState::Dropped;
    writing_ = false;
}

WebSocketItem WebSocketConnection::fail(WebSocketFailure failure) {
    drop();
    WebSocketItem item;
    item.kind = WebSocketItemKind::Failure;
    item.failure = failure;
    return item;
}

// Errors come back as values beside the byte count, so read_frame can keep bytes that were
// delivered before it looks at the error.
asio::awaitable<std::pair<error_code, std::size_t>> WebSocketConnection::read_some(asio::mutable_buffer buffer) {
    if (tls_) {
        auto [ec, size] = co_await tls_->async_read_some(buffer, kAsTuple);
        co_return std::pair{ec, size};
    }
    auto [ec, size] = co_await plain_->async_read_some(buffer, kAsTuple);
    co_return std::pair{ec, size};
}

asio::awaitable<std::pair<error_code, std::size_t>> WebSocketConnection::write_all(asio::const_buffer buffer) {
    if (tls_) {
        auto [ec, size] = co_await asio::async_write(*tls_, buffer, kAsTuple);
        co_return std::pair{ec, size};
    }
    auto [ec, size] = co_await asio::async_write(*plain_, buffer, kAsTuple);
    co_return std::pair{ec, size};
}

// Gives a header, nothing when more bytes are needed, or a failure. It consumes nothing, so
// read_frame simply calls it again after each read. For example 0x82 0x7E 0x01 0x00 is a final
// binary frame: length7 is 126, the header takes 4 bytes and the payload 256.
std::expected<std::optional<WebSocketConnection::Header>, WebSocketFailure> WebSocketConnection::parse_header() const {
    const auto* bytes = static_cast<const std::uint8_t*>(input_.data().data());
    const std::size_t available = input_.size();
    if (available < 2) return std::nullopt;
    Header header;
    header.fin = (bytes[0] & 0x80) != 0;
    header.opcode = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & 0x80) != 0;
    const std::uint8_t length7 = bytes[1] & 0x7F;
    // No extension is agreed, so every reserved bit must be clear; a service
    // never masks its frames.
    if ((bytes[0] & 0x70) != 0 || !is_known_opcode(header.opcode) || masked) {
        return std::unexpected(WebSocketFailure::Protocol);
    }
    // A length7 of 126 or 127 is over the limit too, so a control frame never reaches the extended
    // length code below.
    const bool control = header.opcode >= kClose;
    if (control && (!header.fin || length7 > kMaxControlPayload)) return std::unexpected(WebSocketFailure::Protocol);
    header.header_size = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0);
    if (available < header.header_size) return std::nullopt;
    if (length7 < 126) {
        header.payload_size = length7;
    } else {
        header.payload_size = 0;
        // Extended lengths are big-endian: 0x01 then 0x00 gives 1 << 8 | 0 = 256.
        for (std::size_t i = 2; i < header.header_size; ++i)
            header.payload_size = (header.payload_size << 8) | bytes[i];
        // The shortest form only, and a 64-bit length with its top bit clear.
        const bool shortest = length7 == 126 ? header.payload_size >= 126 : header.payload_size > 0xFFFF;
        if (!shortest || (header.payload_size >> 63) != 0) return std::unexpected(WebSocketFailure::Protocol);
    }
    if (!control) {
        // Both sides must agree: a continuation needs a message in progress, and a text or binary
        // frame needs none. Control frames skip this test and may come between fragments.
        if ((header.opcode == kContinuation) != in_message_) return std::unexpected(WebSocketFailure::Protocol);
        // message_ grows only by payloads that passed this test, so the subtraction cannot wrap.
        // With 10 MiB collected, a 6 MiB fragment fits and a 7 MiB one fails. The bound also keeps
        // the cast to size_t in read_frame from cutting the length.
        if (header.payload_size > kMaxWebSocketMessage - message_.size()) {
            return std::unexpected(WebSocketFailure::Capacity);
        }
    }
    return header;
}

// Parses first and reads only when the buffer lacks a whole frame, since one read may bring
// several. Bytes beyond the frame stay in input_ for the next call.
asio::awaitable<WebSocketConnection::Frame> WebSocketConnection::read_frame() {
    Frame frame;
    for (;;) {
        const auto header = parse_header();
        if (!header) {
            frame.kind = Frame::Kind::Failure;
            frame.failure = header.error();
            co_return frame;
        }
        std::size_t wanted = kMinRead;
        if (*header) {
            const std::size_t size = (*header)->header_size + static_cast<std::size_t>((*header)->payload_size);
            if (input_.size() >= size) {
                // A read whose cancellation came in together with these bytes
                // has lost its race: whoever won drops what it would return,
                // so the frame stays for the next read.
                if (co_await is_cancelled()) {
                    frame.kind = Frame::Kind::Cancelled;
                    co_return frame;
                }
                const auto* bytes = static_cast<const char*>(input_.data().data());
                frame.fin = (*header)->fin;
                frame.opcode = (*header)->opcode;
                frame.payload.assign(bytes + (*header)->header_size, static_cast<std::size_t>((*header)->payload_size));
                // The payload must be copied out before this, as consuming releases the bytes that
                // the pointer refers to.
                input_.consume(size);
                co_return frame;
            }
            // Asks for what the frame still lacks, within bounds. A frame of 200,010 bytes with
            // 16,384 buffered asks for 183,626; a nearly complete one still asks for 16 KiB, and a
            // huge one grows the buffer by at most 1 MiB a step.
            wanted = std::clamp(size - input_.size(), kMinRead, kMaxRead);
        }
        // Only whole frames leave the buffer, so a read cancelled here loses nothing.
        auto [ec, count] = co_await read_some(input_.prepare(wanted));
        // Committed before the error is examined, so bytes that came with an error still count
        // when telling a clean end from a cut frame.
        input_.commit(count);
        if (!ec) continue;
        if (ec == asio::error::operation_aborted) {
            frame.kind = Frame::Kind::Cancelled;
        } else if (is_end_of_stream(ec)) {
            // An empty buffer means that the stream ended between frames. Leftover bytes are the
            // start of a frame that can no longer be completed.
            if (input_.size() == 0) {
                frame.kind = Frame::Kind::EndOfStream;
            } else {
                frame.kind = Frame::Kind::Failure;
                frame.failure = WebSocketFailure::ResetWithoutClose;
            }
        } else {
            frame.kind = Frame::Kind::Failure;
            frame.failure = failure_of(ec);
        }
        co_return frame;
    }
}

// Builds header, key and masked payload in output_, then writes them in one go. When the write
// itself fails or is cancelled, the connection is already dropped on return; a cancellation
// noticed before the write leaves state_ unchanged.
asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::write_frame(
    std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    std::uint8_t key[4];
    if (RAND_bytes(key, sizeof key) != 1) co_return failed(WebSocketFailure::Other);
    const std::size_t size = payload.size();
    output_.clear();
    // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
    output_.reserve(14 + size);
    output_.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    // The length takes its shortest form, with the mask bit set in the same byte. A payload of 300
    // bytes gives 0xFE, 0x01, 0x2C.
    if (size < 126) {
        output_.push_back(static_cast<std::uint8_t>(0x80 | size));
    } else if (size <= 0xFFFF) {
        output_.push_back(0x80 | 126);
        output_.push_back(static_cast<std::uint8_t>(size >> 8));
        output_.push_back(static_cast<std::uint8_t>(size));
    } else {
        output_.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            output_.push_back(static_cast<std::uint8_t>(std::uint64_t{size} >> shift));
    }
    output_.insert(output_.end(), key, key + 4);
    const std::size_t start = output_.size();
    output_.insert(output_.end(), payload.begin(), payload.end());
    // Masks the copy in output_, so the caller's bytes stay as they were. The key index restarts
    // at 0 with the payload's first byte.
    for (std::size_t i = 0; i < size; ++i) output_[start + i] ^= key[i & 3];

    // Nothing is written once the operation is cancelled: the connection stays whole.
    if (co_await is_cancelled()) co_return cancelled();
    // Set right before the write, with no suspension after the cancellation check. The catch
    // blocks of the callers read it to tell whether part of a frame may have gone out.
    writing_ = true;
    auto [ec, written] = co_await write_all(asio::buffer(output_));
    (void)written;
    writing_ = false;
    if (!ec) co_return std::expected<void, WebSocketError>{};
    // A frame may be cut: nothing more can be written on this connection.
    drop();
    if (ec == asio::error::operation_aborted) co_return cancelled();
    co_return failed(failure_of(ec));
}

// Does nothing when no pong is owed, and forgets the pong once the connection is no longer Open,
// because no frame may follow a close frame. A pong cancelled before its write stays owed.
asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::send_pending_pong() {
    if (!pending_pong_ || state_ != WebSocketState::Open) {
        pending_pong_.reset();
        co_return std::expected<void, WebSocketError>{};
    }
    const std::string payload = *pending_pong_;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    auto sent = co_await write_frame(kPong, bytes);
    // Sent, or given up with the connection: either way it is no longer owed.
    if (sent || state_ == WebSocketState::Dropped) pending_pong_.reset();
    co_return sent;
}

// Runs until one item is complete; fragments that do not finish a message keep the loop going. The
// partial message lives in members rather than locals, so a call cancelled between fragments can
// be resumed by the next. Reading is also allowed in Closing, where the service's close frame is
// still to come.
asio::awaitable<WebSocketItem> WebSocketConnection::next() {
    BusyGuard busy(busy_);
    if (state_ == WebSocketState::Dropped) {
        co_return WebSocketItem{WebSocketItemKind::Failure, {}, std::nullopt, WebSocketFailure::AlreadyClosed};
    }
    if (state_ == WebSocketState::Closed) {
        co_return WebSocketItem{WebSocketItemKind::Failure, {}, std::nullopt, WebSocketFailure::ConnectionClosed};
    }
    try {
        if (auto sent = co_await send_pending_pong(); !sent) {
            // A default WebSocketItem is the Cancelled one.
            if (sent.error().cancelled) co_return WebSocketItem{};
            co_return WebSocketItem{WebSocketItemKind::Failure, {}, std::nullopt, sent.error().failure};
        }
        for (;;) {
            Frame frame = co_await read_frame();
            switch (frame.kind) {
                case Frame::Kind::Cancelled: co_return WebSocketItem{};
                case Frame::Kind::EndOfStream:
                    drop();
                    co_return WebSocketItem{WebSocketItemKind::EndOfStream, {}, std::nullopt, WebSocketFailure::Other};
                case Frame::Kind::Failure: co_return fail(frame.failure);
                case Frame::Kind::Frame: break;
            }
            WebSocketItem item;
            switch (frame.opcode) {
                case kPing:
                    item.kind = WebSocketItemKind::Ping;
                    item.data = std::move(frame.payload);
                    if (state_ == WebSocketState::Open) {
                        pending_pong_ = item.data;
                        // When only the pong was cancelled, the ping is still handed over, as its
                        // frame has already left the input.
                        if (auto sent = co_await send_pending_pong(); !sent && !sent.error().cancelled) {
                            co_return WebSocketItem{WebSocketItemKind::Failure, {}, std::nullopt, sent.error().failure};
                        }
                    }
                    co_return item;
                case kPong:
                    item.kind = WebSocketItemKind::Pong;
                    item.data = std::move(frame.payload);
                    co_return item;
                case kClose: {
                    // A close payload is either empty or starts with a two-byte code, so a single
                    // byte is malformed.
                    if (frame.payload.size() == 1) co_return fail(WebSocketFailure::Protocol);
                    item.kind = WebSocketItemKind::Close;
                    if (frame.payload.size() >= 2) {
                        // The bytes are made unsigned first, since a negative char would spread
                        // its sign over the upper bits. For example 0x03 0xE8 gives 3 * 256 + 232
                        // = 1000.
                        const auto code =
                            static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                                       static_cast<std::uint8_t>(frame.payload[1]));
                        if (!is_valid_close_code(code)) co_return fail(WebSocketFailure::Protocol);
                        item.close_code = code;
                        item.data = frame.payload.substr(2);
                        if (!support::is_valid_utf8(item.data)) co_return fail(WebSocketFailure::Other);
                    }
                    // In Closing our own close frame has already gone out and this one is its
                    // answer, so no second one is sent.
                    if (state_ == WebSocketState::Open) {
                        // The reply; when it cannot be written the service's close still happened.
                        const std::uint8_t reply[2] = {kNormalClosure >> 8, kNormalClosure & 0xFF};
                        pending_pong_.reset();
                        if (auto sent = co_await write_frame(kClose, reply); !sent) {
                            // Also covers errors after which write_frame leaves the socket open;
                            // without this, state_ would stay Open although the service has
                            // closed.
                            drop();
                            co_return item;
                        }
                    }
                    // The socket stays open here; a later close finds this state and only ends the
                    // transport.
                    state_ = WebSocketState::Closed;
                    co_return item;
                }
                default: break;
            }
            if (frame.opcode != kContinuation) {
                in_message_ = true;
                message_is_text_ = frame.opcode == kText;
                message_.clear();
            }
            message_ += frame.payload;
            if (!frame.fin) continue;
            in_message_ = false;
            item.kind = message_is_text_ ? WebSocketItemKind::Text : WebSocketItemKind::Binary;
            item.data = std::move(message_);
            // A moved-from string has unspecified contents, and parse_header subtracts the size of
            // message_ from the limit for the next message.
            message_.clear();
            // Checked on the whole message because a character may be split between fragments,
            // such as 0xC3 ending one and 0xA9 starting the next.
            if (message_is_text_ && !support::is_valid_utf8(item.data)) co_return fail(WebSocketFailure::Other);
            co_return item;
        }
    } catch (const boost::system::system_error&) {
        // Cancelled before an operation could start (the awaitable machinery
        // throws then); only a write already under way cuts the connection.
        if (writing_) drop();
        co_return WebSocketItem{};
    }
}

// The state and size checks come before any write, so a refused message leaves the connection as
// it was. An owed pong goes first, and if it cannot be sent the message is not attempted.
asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::send_binary(
    std::span<const std::uint8_t> message) {
    BusyGuard busy(busy_);
    if (state_ == WebSocketState::Dropped) co_return failed(WebSocketFailure::AlreadyClosed);
    if (state_ != WebSocketState::Open) co_return failed(WebSocketFailure::ConnectionClosed);
    if (message.size() > kMaxWebSocketMessage) co_return failed(WebSocketFailure::Capacity);
    try {
        if (auto sent = co_await send_pending_pong(); !sent) co_return sent;
        co_return co_await write_frame(kBinary, message);
    } catch (const boost::system::system_error&) {
        if (writing_) drop();
        co_return cancelled();
    }
}

// Runs once both close frames are exchanged. Errors, a cancellation of the wait among them, only
// end the waiting, and the socket is closed all the same.
asio::awaitable<void> WebSocketConnection::end_transport() {
    if (tls_) {
        // close_notify both ways; the service's answer may be missing.
        auto [ec] = co_await tls_->async_shutdown(kAsTuple);
        (void)ec;
    } else {
        error_code ignored;
        plain_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        // Until the service ends its side too.
        char scratch[512];
        // Reads and discards until an error or the end of stream. Closing a TCP socket with unread
        // data can send a reset, which may cost the peer data it has not read yet.
        for (;;) {
            auto [ec, count] = co_await plain_->async_read_some(asio::buffer(scratch), kAsTuple);
            (void)count;
            if (ec) break;
        }
    }
    close_socket();
}

// Can be called again after a cancellation and goes on from state_: Open sends the close frame,
// Closing resumes reading, and Closed goes straight to the transport. Once everything is finished,
// another call finds the socket closed and succeeds at once.
asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::close() {
    BusyGuard busy(busy_);
    if (state_ == WebSocketState::Dropped) co_return failed(WebSocketFailure::AlreadyClosed);
    try {
        if (state_ == WebSocketState::Open) {
            const std::uint8_t code[2] = {kNormalClosure >> 8, kNormalClosure & 0xFF};
            pending_pong_.reset();
            if (auto sent = co_await write_frame(kClose, code); !sent) co_return sent;
            // Changed only after the frame is out, so a close cancelled before its write leaves
            // the connection Open.
            state_ = WebSocketState::Closing;
        }
        // Until the service's close frame: what still arrives is dropped.
        while (state_ == WebSocketState::Closing) {
            Frame frame = co_await read_frame();
            switch (frame.kind) {
                case Frame::Kind::Cancelled: co_return cancelled();
                // Unlike in next, an end of stream at a frame boundary is a failure here, because
                // the service's close frame was still due.
                case Frame::Kind::EndOfStream: drop(); co_return failed(WebSocketFailure::ResetWithoutClose);
                case Frame::Kind::Failure: drop(); co_return failed(frame.failure);
                case Frame::Kind::Frame: break;
            }
            if (frame.opcode == kClose) {
                state_ = WebSocketState::Closed;
            } else if (frame.opcode < kClose) {
                // Fragments are still tracked while their contents are discarded, since
                // parse_header would otherwise refuse a valid continuation. Emptying message_
                // keeps discarded bytes from counting towards the size limit.
                in_message_ = !frame.fin;
                message_.clear();
            }
        }
        if (lowest().socket().is_open()) co_await end_transport();
        co_return std::expected<void, WebSocketError>{};
    } catch (const boost::system::system_error&) {
        if (writing_) drop();
        co_return cancelled();
    }
}

}  // namespace norvalis::network
