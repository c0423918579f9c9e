// The WebSocket client against the hosted-service double's Beast server over
// real TLS (and its plain port), and against a raw loopback peer for the
// bytes no conforming server writes.

#include "websocket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "runtime.hpp"
#include "tls_config.hpp"

namespace net = norvalis::network;
namespace hd = norvalis::network::hosted_double;
using namespace std::chrono_literals;

namespace websocket_client_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using net::WebSocketFailure;
using net::WebSocketItemKind;
using norvalis::network::record_stream::RecordStreamError;
using norvalis::network::record_stream::RecordStreamErrorKind;
using tcp = asio::ip::tcp;

// Makes an awaited operation give its error code as the first element of a tuple instead of
// throwing, so each step below can report its own failure and end the coroutine in order.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Used both to create the double's sessions and to encode the frames sent to them, so the two
// agree on the epoch.
constexpr std::string_view kEpoch = "epoch-1";
constexpr std::size_t kMiB = 1024 * 1024;

// What a conversation saw: the items read, and each send's or close's result
// (none when it succeeded).
struct Observed {
    std::vector<net::WebSocketItem> items;
    // An empty entry means success. The tests therefore write EXPECT_FALSE(results[i]) for an
    // operation that worked, and look at the failure inside only after checking that there is one.
    std::vector<std::optional<net::WebSocketError>> results;
};

using Body = std::function<asio::awaitable<void>(net::WebSocketConnection&, Observed&)>;

// Runs `open`, then `body` on the connection it gives, on the runtime.
template <class Open>
Observed converse(const Open& open, const Body& body) {
    // Blocks until the conversation ends or 120 s have passed. That is why the lambda may hold
    // `open` and `body` by reference, and why the test bodies may refer to their caller's locals.
    auto result = net::run_with_limit<Observed>(
        120s, [&open, &body]() -> asio::awaitable<std::expected<Observed, RecordStreamError>> {
            Observed observed;
            std::unique_ptr<net::WebSocketConnection> connection = co_await open();
            // A null connection means that `open` failed and has already reported why. The error
            // stands in for a result, so the expectation below fails as well.
            if (!connection) co_return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::Offline));
            co_await body(*connection, observed);
            co_return observed;
        });
    EXPECT_TRUE(result) << "the conversation did not finish";
    // After a failure the caller gets an empty Observed. Callers must therefore assert the sizes
    // of `items` and `results` before they index them.
    return result.value_or(Observed{});
}

asio::awaitable<void> read_items(net::WebSocketConnection& connection, Observed& observed, std::size_t count) {
    // Does not stop at a close or a failure: it makes exactly `count` reads and keeps what each
    // gives. Tests use this to see what a read after the end returns. Asking for more items than
    // the peer causes on an open connection waits until the limit in converse.
    for (std::size_t i = 0; i < count; ++i) observed.items.push_back(co_await connection.next());
}

asio::awaitable<void> send(net::WebSocketConnection& connection, Observed& observed,
                           const std::vector<std::uint8_t>& message) {
    // A view, not a copy: `message` must stay alive and unchanged until the send has finished,
    // also when the coroutine is suspended half-way through a large frame.
    const std::span<const std::uint8_t> bytes(message);
    auto sent = co_await connection.send_binary(bytes);
    observed.results.push_back(sent ? std::nullopt : std::optional(sent.error()));
}

asio::awaitable<void> close(net::WebSocketConnection& connection, Observed& observed) {
    auto closed = co_await connection.close();
    observed.results.push_back(closed ? std::nullopt : std::optional(closed.error()));
}

// `count` MSTR frames of one lane, each with `payload_bytes` of Opus payload.
std::vector<std::uint8_t> mstr_batch(std::size_t count, std::size_t payload_bytes) {
    namespace contract = norvalis::network::record_audio_streaming_contract;
    // The frames are joined end to end and later sent as one binary message. Sequence numbers run
    // from 0 without a gap and each frame starts 480 samples after the one before, so after
    // `count` frames the double should expect sequence `count` next.
    std::vector<std::uint8_t> batch;
    for (std::size_t i = 0; i < count; ++i) {
        contract::AudioChunk chunk;
        chunk.payload.resize(payload_bytes);
        // Each byte depends on its place and on its frame, modulo 256: frame 0 starts 1, 32, 63
        // and frame 1 starts 8, 39, 70. Mixed-up or shifted frames then differ from what was sent.
        for (std::size_t b = 0; b < payload_bytes; ++b)
            chunk.payload[b] = static_cast<std::uint8_t>(b * 31 + i * 7 + 1);
        chunk.sample_count = 480;
        chunk.generation = 1;
        chunk.lane = static_cast<std::uint8_t>(contract::AudioLane::Microphone);
        chunk.encoding = static_cast<std::uint8_t>(contract::AudioEncoding::Opus);
        auto frame = contract::encode_frame_v2(kEpoch, chunk, i, i * 480);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one. A frame that could not be encoded is left out of the batch.
        EXPECT_TRUE(frame);
        if (frame) batch.insert(batch.end(), frame->begin(), frame->end());
    }
    return batch;
}

// The double logs payloads as strings, so a sent batch is turned into one before the two are
// compared.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Looks every 10 ms for up to 5 s. Needed for what the double logs on its own side, which may come
// after the client's conversation has ended.
bool eventually(const std::function<bool()>& condition) {
    return norvalis::support::testing::eventually(condition, 5s, 10ms);
}

// ---------------------------------------------------------------------------
// The double's WebSocket route, opened as the live session opens it: TCP, TLS
// for the TLS port, the upgrade request, the 101 checked, and the bytes after
// it handed to the client.

struct DoubleTarget {
    hd::HostedServiceDouble* service = nullptr;
    std::string session_id;
    bool tls = true;

    // Serves as the `open` of converse. In a coroutine the ASSERT macros do not compile, since
    // they expand to a plain return; each fatal step therefore reports with ADD_FAILURE and gives
    // back a null connection.
    asio::awaitable<std::unique_ptr<net::WebSocketConnection>> operator()() const {
        const auto executor = co_await asio::this_coro::executor;
        const std::uint16_t port = tls ? service->port() : service->plain_port();
        beast::tcp_stream stream(executor);
        // The timer starts here and is not set again in this method, so the connect, the TLS
        // handshake and the upgrade share the same ten seconds.
        stream.expires_after(10s);
        auto [connect_error] =
            co_await stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), kAsTuple);
        if (connect_error) {
            ADD_FAILURE() << "connect: " << connect_error.message();
            co_return nullptr;
        }
        // The same key goes into the request and into the expected accept value below, which ties
        // the server's answer to this request. If no key could be made, the expectation fails and
        // the empty fallback avoids reading a missing value.
        const auto key = net::new_websocket_key();
        EXPECT_TRUE(key);
        // Written by hand because the client under test takes over only after the upgrade. The
        // bearer token travels as a subprotocol name, and the empty line at the end closes the
        // header block; without it the server would go on waiting for headers.
        const std::string request = "GET /backend-api/record/stream/v2/sessions/" + session_id +
                                    "/audio HTTP/1.1\r\n"
                                    "Host: localhost:" +
                                    std::to_string(port) +
                                    "\r\n"
                                    "Connection: Upgrade\r\n"
                                    "Upgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: " +
                                    key.value_or("") +
                                    "\r\n"
                                    "Sec-WebSocket-Protocol: tavlin-bearer." +
                                    std::string(hd::kBearerToken) +
                                    "\r\n"
                                    "x-record-stream-ack-mode: accepted-durable-v1\r\n\r\n";
        const std::string accept = "Sec-WebSocket-Accept: " + net::websocket_accept_value(key.value_or(""));
        if (!tls) {
            auto answer = co_await upgrade(stream, request);
            if (!answer || !check(answer->first, accept)) co_return nullptr;
            // The bytes read past the header block go along with the stream. The server may send
            // its first frame right behind the 101, and those bytes are already out of the socket,
            // so dropping them would lose the start of the conversation.
            co_return std::make_unique<net::WebSocketConnection>(std::move(stream), std::move(answer->second));
        }
        auto context = net::tls_client_config(service->ca_file());
        if (!context) {
            ADD_FAILURE() << context.error().message;
            co_return nullptr;
        }
        net::WebSocketConnection::TlsStream tls_stream(std::move(stream), **context);
        // Has to come before the handshake, because it sets up the handle that the handshake uses.
        // The name given is "localhost", though the stream was connected by address.
        EXPECT_TRUE(net::prepare_connection(tls_stream.native_handle(), "localhost", false));
        auto [handshake_error] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kAsTuple);
        if (handshake_error) {
            ADD_FAILURE() << "handshake: " << handshake_error.message();
            co_return nullptr;
        }
        auto answer = co_await upgrade(tls_stream, request);
        if (!answer || !check(answer->first, accept)) co_return nullptr;
        co_return std::make_unique<net::WebSocketConnection>(std::move(tls_stream), std::move(answer->second));
    }

    // Both expectations mark the test as failed, but only the status decides whether the
    // conversation goes on. The accept header is searched for as exact text, so its name must come
    // in this spelling.
    static bool check(const std::string& head, const std::string& accept) {
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
        EXPECT_NE(head.find(accept), std::string::npos) << head;
        return head.starts_with("HTTP/1.1 101");
    }

    // Writes the request; the answer's header block and the bytes after it.
    template <class Stream>
    static asio::awaitable<std::optional<std::pair<std::string, std::string>>> upgrade(Stream& stream,
                                                                                       const std::string& request) {
        auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request), kAsTuple);
        (void)written;
        std::string received;
        // A failed write skips the loop and lands in the failure below. Otherwise the end of the
        // headers is looked for before each read, and since the search runs over all bytes so far,
        // an end mark split between two reads is still found.
        while (!write_error) {
            if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) {
                // The four bytes of the end mark stay with the headers. If the answer is followed
                // at once by a frame that starts with 0x81, the second string starts with that
                // byte; if nothing follows, it is empty.
                co_return std::pair{received.substr(0, end + 4), received.substr(end + 4)};
            }
            char piece[1024];
            auto [read_error, count] = co_await stream.async_read_some(asio::buffer(piece), kAsTuple);
            if (read_error) break;
            received.append(piece, count);
        }
        ADD_FAILURE() << "no upgrade answer";
        co_return std::nullopt;
    }
};

// The double's messages of one session in one direction, in order.
std::vector<hd::LoggedMessage> logged(const hd::HostedServiceDouble& service, const std::string& session_id,
                                      hd::Direction direction) {
    // One double serves all cases of a test, so its log also holds the messages of earlier
    // sessions. Each call looks at the log anew, which is what lets eventually wait for a message
    // that has not been logged yet.
    std::vector<hd::LoggedMessage> out;
    for (auto& message : service.messages()) {
        if (message.session_id == session_id && message.direction == direction) out.push_back(std::move(message));
    }
    return out;
}

// A pong has no counterpart here and gives none, which equals no item kind. A pong in the double's
// sent messages would therefore make the comparison in expect_items_as_sent fail.
std::optional<WebSocketItemKind> item_kind(hd::MessageKind kind) {
    switch (kind) {
        case hd::MessageKind::Text: return WebSocketItemKind::Text;
        case hd::MessageKind::Binary: return WebSocketItemKind::Binary;
        case hd::MessageKind::Ping: return WebSocketItemKind::Ping;
        case hd::MessageKind::Close: return WebSocketItemKind::Close;
        case hd::MessageKind::Pong: break;
    }
    return std::nullopt;
}

// The client read exactly what the double sent, in order.
void expect_items_as_sent(const std::vector<net::WebSocketItem>& items, const std::vector<hd::LoggedMessage>& sent) {
    // Guards the indexing below, but ends only this helper and not the test that called it. The
    // caller checks the item count again before it uses the last item.
    ASSERT_EQ(items.size(), sent.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].kind, item_kind(sent[i].kind));
        // Compared inside EXPECT_TRUE so that a difference prints the size only. EXPECT_EQ would
        // print both payloads, which can be 16 MiB long.
        EXPECT_TRUE(items[i].data == sent[i].data) << "payload of " << items[i].data.size() << " bytes differs";
        if (sent[i].kind == hd::MessageKind::Close) {
            EXPECT_EQ(items[i].close_code, sent[i].close_code);
        }
    }
}

std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    // Neighbouring bytes differ, starting 0, 16, 32, 49, so a byte lost or doubled where two reads
    // or fragments meet shifts the rest and shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) >> 3);
    return out;
}

// ---------------------------------------------------------------------------
// A raw loopback peer: it accepts one connection, writes its pieces (pausing
// before each after the first), half-closes, and keeps what the client sends
// until the client closes.

class RawPeer {
public:
    // The address leaves the port at 0, so the system picks a free one and getsockname reads it
    // back. Listening starts before the constructor returns, so a client can connect at once, even
    // if the thread has not reached its accept.
    explicit RawPeer(std::vector<std::string> pieces, std::chrono::milliseconds pause = 0ms) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "raw peer cannot listen";
        }
        port_ = ntohs(address.sin_port);
        // Started only in the constructor's body, when all members exist: the thread writes
        // `received_`, which is declared after `thread_`. The pieces move into the lambda and so
        // live as long as the thread that sends them.
        thread_ = std::thread([this, pieces = std::move(pieces), pause] { serve(pieces, pause); });
    }
    ~RawPeer() {
        // Joins before the listener is closed, because the thread may still be using it. When no
        // client ever connects, this takes up to the 20 s of the first poll.
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    // The running thread holds `this`, so a peer has to stay where it was made. Declaring the
    // copies deleted also leaves the class without moves.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }

    // What the client sent, once it closed.
    std::string received() {
        // The join makes `received_` safe to read without a lock, since the thread has ended by
        // then. Call it after the client has closed or dropped its connection; before that it
        // blocks. The check lets a second call, and the destructor, pass straight through.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

    // There is no HTTP upgrade here: the connection is built directly on the TCP stream, with
    // `initial` playing the bytes read past the 101. The parameter is a reference and the
    // coroutine starts only when awaited, so the string must outlive the whole call; the tests
    // pass a named variable for that reason.
    asio::awaitable<std::unique_ptr<net::WebSocketConnection>> connect(const std::string& initial) const {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        auto [ec] =
            co_await stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), kAsTuple);
        if (ec) {
            ADD_FAILURE() << "connect: " << ec.message();
            co_return nullptr;
        }
        co_return std::make_unique<net::WebSocketConnection>(std::move(stream), initial);
    }

private:
    void serve(const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
        pollfd ready{listener_, POLLIN, 0};
        // Bounds the wait for a client, so that a test whose connect failed can still join this
        // thread.
        if (::poll(&ready, 1, 20'000) != 1) return;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // An empty piece writes nothing but still costs its pause. Two empty pieces with a
            // pause of 2 s thus make a peer that accepts and then leaves the client's bytes unread
            // for two seconds.
            if (i > 0) std::this_thread::sleep_for(pause);
            (void)::send(client, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
        }
        ::shutdown(client, SHUT_WR);
        // Only the writing side is closed at this point. The client sees the end of the stream,
        // while its pongs and close frames can still be collected here.
        char buffer[4096];
        for (;;) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 20'000) != 1) break;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            // Zero is the client's orderly close and a negative count an error such as a reset.
            // Both end the collecting and keep what came before.
            if (got <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(client);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

struct ClientFrame {
    std::uint8_t opcode = 0;
    std::string payload;
    // Lets a test compare a whole vector of frames, so a frame too many, missing or out of order
    // also fails.
    friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

// The client's frames: each must be final and masked; their payloads unmasked.
std::vector<ClientFrame> client_frames(std::string_view bytes) {
    std::vector<ClientFrame> frames;
    while (bytes.size() >= 2) {
        const auto b0 = static_cast<std::uint8_t>(bytes[0]);
        const auto b1 = static_cast<std::uint8_t>(bytes[1]);
        // Of the upper four bits, 0x80 is the final bit and the other three are reserved. Exactly
        // 0x80 means a whole message in one frame with no extension in use.
        EXPECT_EQ(b0 & 0xF0, 0x80) << "final, no reserved bits";
        EXPECT_NE(b1 & 0x80, 0) << "masked";
        // The low seven bits are the length itself, or 126 when a big-endian 16-bit length
        // follows. The 64-bit form is not read: the frames checked with this are pongs and closes,
        // whose payloads have at most 125 bytes.
        std::size_t length = b1 & 0x7F;
        std::size_t at = 2;
        if (length == 126) {
            length = (static_cast<std::uint8_t>(bytes[2]) << 8) | static_cast<std::uint8_t>(bytes[3]);
            at = 4;
        }
        // The mask takes four bytes between length and payload. A frame that is not all there ends
        // the loop with its bytes left over, and the check after the loop reports them.
        if (bytes.size() < at + 4 + length) break;
        ClientFrame frame{static_cast<std::uint8_t>(b0 & 0x0F), std::string(bytes.substr(at + 4, length))};
        // The four mask bytes repeat over the payload: byte 0 is combined with mask byte 0, byte 5
        // with mask byte 1. The same operation masks and unmasks.
        for (std::size_t i = 0; i < length; ++i) frame.payload[i] ^= bytes[at + (i & 3)];
        frames.push_back(std::move(frame));
        bytes.remove_prefix(at + 4 + length);
    }
    EXPECT_TRUE(bytes.empty()) << "a client frame was cut";
    return frames;
}

// Takes ints because values such as 0x82 do not fit a signed char and would be refused as
// narrowing in a braced list. Zero bytes are kept, where a string built from a plain literal would
// stop at the first one.
std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A server frame header with a 64-bit length.
std::string long_header(std::uint8_t first, std::uint64_t length) {
    // The 127 says that a 64-bit length follows, highest byte first, and its clear top bit says
    // that the frame is not masked. A length of 0xFFFF becomes six zero bytes and two of 0xFF. No
    // payload is added, so a header may announce more than is ever written.
    std::string out{static_cast<char>(first), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    return out;
}

}  // namespace websocket_client_test

namespace wct = websocket_client_test;

// Readable names in failure messages.
namespace norvalis::network {
// GoogleTest finds these overloads through the namespace of the argument's type, so they have to
// stand in norvalis::network and not in the test's own namespace.
void PrintTo(WebSocketFailure failure, std::ostream* out) { *out << websocket_failure_name(failure); }
void PrintTo(WebSocketItemKind kind, std::ostream* out) {
    // Indexed by the enumerator's value: the names must keep the order of WebSocketItemKind, and a
    // kind added there needs its name at the same place here.
    constexpr const char* kNames[] = {"Text", "Binary", "Ping", "Pong", "Close", "EndOfStream", "Failure", "Cancelled"};
    *out << kNames[static_cast<std::size_t>(kind)];
}
}  // namespace norvalis::network

// ---------------------------------------------------------------------------
// Conversations with the double: what it sends arrives whole and in order,
// what the client sends is accepted (Beast refuses unmasked client frames),
// pings are answered and the client's close 1000 is answered.

TEST(WebSocketClient, ConversationsWithTheDouble) {
    using namespace websocket_client_test;
    hd::HostedServiceDouble service;
    struct Case {
        const char* name;
        bool tls = true;
        std::size_t batch_frames = 3;
        std::size_t batch_payload = 40;
        hd::BatchScript script = {};
        std::size_t items = 2;  // the acknowledgements, after whatever the script adds
    };
    // The binary message comes from the double. The client's side of "each way" is the case's own
    // batch: 4 frames of 262,144 payload bytes, which is 1 MiB.
    hd::BatchScript megabyte_each_way;
    megabyte_each_way.binary_message = wct::patterned(wct::kMiB);
    megabyte_each_way.text_message_bytes = wct::kMiB;
    hd::BatchScript fragmented = megabyte_each_way;
    fragmented.fragment_bytes = 64 * 1024;
    // Not a multiple of the fragment size: 307,207 bytes make four fragments of 65,536 and a last
    // one of 45,063, so a short final fragment is covered too.
    fragmented.text_message_bytes = 300 * 1024 + 7;
    fragmented.ping = "inside a message";
    hd::BatchScript ping_first;
    ping_first.ping = "are you there";
    hd::BatchScript largest;
    // The largest size that must still be accepted. The test of endings sends one byte more and
    // expects a failure.
    largest.text_message_bytes = net::kMaxWebSocketMessage;
    hd::BatchScript small_fragments;
    small_fragments.binary_message = "abcdefghij";
    small_fragments.fragment_bytes = 1;
    // `items` is two acknowledgements plus one for each message or ping in the script: binary,
    // text and ping make 5. The number must be exact, since a read for an item that never comes
    // would wait for the limit.
    const Case cases[] = {
        {.name = "a small batch, acknowledged"},
        {.name = "over the plain port", .tls = false},
        {.name = "1 MiB each way",
         .batch_frames = 4,
         .batch_payload = 262'144,
         .script = megabyte_each_way,
         .items = 4},
        {.name = "fragmented messages with a ping inside", .script = fragmented, .items = 5},
        {.name = "a ping before the acknowledgements", .script = ping_first, .items = 3},
        {.name = "a message of exactly 16 MiB", .script = largest, .items = 3},
        {.name = "one-byte fragments", .script = small_fragments, .items = 3},
    };
    // Scripts are stored by connection number, counted from 1. Each case must therefore open
    // exactly one connection, in order, or the later cases would run with another case's script.
    std::size_t call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session_id = service.create_session(std::string(wct::kEpoch));
        hd::WebSocketScript script;
        script.batches[1] = c.script;
        service.script_websocket(++call, script);
        const auto batch = wct::mstr_batch(c.batch_frames, c.batch_payload);
        const wct::DoubleTarget target{&service, session_id, c.tls};
        const wct::Body body = [&](net::WebSocketConnection& connection,
                                   wct::Observed& observed) -> wct::asio::awaitable<void> {
            co_await wct::send(connection, observed, batch);
            co_await wct::read_items(connection, observed, c.items);
            co_await wct::close(connection, observed);
        };
        const auto observed = wct::converse(target, body);

        // Sent: the batch and the close, both accepted.
        ASSERT_EQ(observed.results.size(), 2u);
        EXPECT_FALSE(observed.results[0]);
        EXPECT_FALSE(observed.results[1]);
        const auto received = wct::logged(service, session_id, hd::Direction::Received);
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.front().kind, hd::MessageKind::Binary);
        EXPECT_TRUE(received.front().data == wct::as_text(batch));
        // The double writes its log on its own side of the connection, so the close is waited for
        // and not expected at once. The checks after this one rely on it.
        ASSERT_TRUE(wct::eventually([&] {
            const auto now = wct::logged(service, session_id, hd::Direction::Received);
            return !now.empty() && now.back().kind == hd::MessageKind::Close;
        }));
        EXPECT_EQ(wct::logged(service, session_id, hd::Direction::Received).back().close_code, 1000);
        // The frames were numbered from 0, so a next sequence equal to their count means that all
        // of them were taken, without a gap.
        EXPECT_EQ(service.session(session_id)->durable.microphone.next_sequence, c.batch_frames);

        // Read: everything the double sent, whole and in order, the acknowledgements last.
        wct::expect_items_as_sent(observed.items, wct::logged(service, session_id, hd::Direction::Sent));
        ASSERT_GE(observed.items.size(), 2u);
        EXPECT_NE(observed.items.back().data.find("\"durable\""), std::string::npos);

        // Every ping answered with its payload.
        std::vector<std::string> pings;
        // Pings are sent by the double and pongs received by it, so this goes through the log
        // without the direction filter of logged. The client's close has been seen by now and
        // pongs travel ahead of it, so none is still on its way.
        std::vector<std::string> pongs;
        for (const auto& m : service.messages()) {
            if (m.session_id != session_id) continue;
            if (m.kind == hd::MessageKind::Ping) pings.push_back(m.data);
            if (m.kind == hd::MessageKind::Pong) pongs.push_back(m.data);
        }
        EXPECT_EQ(pongs, pings);
        // Without this, a script whose ping was never sent would pass the line above by comparing
        // two empty lists.
        EXPECT_EQ(pings.size(), c.script.ping ? 1u : 0u);
    }
}

// How the service ends a connection, and what the client makes of it.
TEST(WebSocketClient, EndingsOfAConnection) {
    using namespace websocket_client_test;
    hd::HostedServiceDouble service;
    struct Case {
        const char* name;
        hd::WebSocketScript script;
        std::vector<WebSocketItemKind> kinds;     // the items read
        std::optional<WebSocketFailure> failure;  // the last item's
        std::optional<std::uint16_t> close_code;  // the last item's
        WebSocketFailure afterwards;              // what the next read gives
        bool close_succeeds = false;
    };
    // `after_frames` sets how many of the double's frames arrive before the end: with 1 the client
    // still reads one acknowledgement, with 0 the ending is the first thing it reads.
    auto ending = [](hd::Ending how, std::size_t after_frames, std::uint16_t code = 1000) {
        hd::WebSocketScript script;
        script.ending = how;
        script.end_after_frames = after_frames;
        script.close_code = code;
        return script;
    };
    // With fragments of 4 MiB the message comes as four full ones and a last one of a single byte.
    // No fragment is too long by itself; only their sum passes the limit.
    auto oversized = [](std::size_t fragment_bytes) {
        hd::WebSocketScript script;
        script.batches[1].text_message_bytes = net::kMaxWebSocketMessage + 1;
        script.batches[1].fragment_bytes = fragment_bytes;
        return script;
    };
    using K = WebSocketItemKind;
    // A stream that ends between two frames is an item of its own and no failure, while the same
    // end inside a frame is ResetWithoutClose. Only a close frame from the service leads to
    // ConnectionClosed afterwards and lets the client's own close succeed; all other endings leave
    // the connection AlreadyClosed.
    const Case cases[] = {
        {"FIN at a frame boundary",
         ending(hd::Ending::Fin, 1),
         {K::Text, K::EndOfStream},
         std::nullopt,
         std::nullopt,
         WebSocketFailure::AlreadyClosed},
        {"FIN inside a frame",
         ending(hd::Ending::FinMidFrame, 0),
         {K::Failure},
         WebSocketFailure::ResetWithoutClose,
         std::nullopt,
         WebSocketFailure::AlreadyClosed},
        {"RST",
         ending(hd::Ending::Reset, 0),
         {K::Failure},
         WebSocketFailure::Io,
         std::nullopt,
         WebSocketFailure::AlreadyClosed},
        {"bytes that are no TLS record",
         ending(hd::Ending::TlsGarbage, 0),
         {K::Failure},
         WebSocketFailure::Tls,
         std::nullopt,
         WebSocketFailure::AlreadyClosed},
        {"the service's close 1000",
         ending(hd::Ending::CloseFrame, 1),
         {K::Text, K::Close},
         std::nullopt,
         1000,
         WebSocketFailure::ConnectionClosed,
         true},
        {"the service's close 1011",
         ending(hd::Ending::CloseFrame, 0, 1011),
         {K::Close},
         std::nullopt,
         1011,
         WebSocketFailure::ConnectionClosed,
         true},
        {"a message of 16 MiB + 1 byte",
         oversized(0),
         {K::Failure},
         WebSocketFailure::Capacity,
         std::nullopt,
         WebSocketFailure::AlreadyClosed},
        {"16 MiB + 1 byte in fragments",
         oversized(4 * wct::kMiB),
         {K::Failure},
         WebSocketFailure::Capacity,
         std::nullopt,
         WebSocketFailure::AlreadyClosed},
    };
    std::size_t call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session_id = service.create_session(std::string(wct::kEpoch));
        service.script_websocket(++call, c.script);
        const auto batch = wct::mstr_batch(1, 40);
        const wct::DoubleTarget target{&service, session_id, true};
        const wct::Body body = [&](net::WebSocketConnection& connection,
                                   wct::Observed& observed) -> wct::asio::awaitable<void> {
            co_await wct::send(connection, observed, batch);
            // One read more than the expected items, to see what a read after the ending gives.
            // The send and the close that follow test the other two operations in the same state.
            co_await wct::read_items(connection, observed, c.kinds.size() + 1);
            co_await wct::send(connection, observed, batch);
            co_await wct::close(connection, observed);
        };
        const auto observed = wct::converse(target, body);
        ASSERT_EQ(observed.items.size(), c.kinds.size() + 1);
        for (std::size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(observed.items[i].kind, c.kinds[i]) << i;
        // The item that reports the ending. The one after it, items.back(), belongs to the extra
        // read.
        const auto& last = observed.items[c.kinds.size() - 1];
        if (c.failure) {
            EXPECT_EQ(last.failure, *c.failure) << net::websocket_failure_name(last.failure);
        }
        EXPECT_EQ(last.close_code, c.close_code);
        // After it: reads and sends fail; a close succeeds only after the close handshake.
        EXPECT_EQ(observed.items.back().kind, WebSocketItemKind::Failure);
        EXPECT_EQ(observed.items.back().failure, c.afterwards);
        ASSERT_EQ(observed.results.size(), 3u);
        EXPECT_FALSE(observed.results[0]);
        ASSERT_TRUE(observed.results[1]);
        EXPECT_EQ(observed.results[1]->failure, c.afterwards);
        // An empty result is a success, so the negation is true just when the close worked.
        EXPECT_EQ(!observed.results[2], c.close_succeeds);
        if (c.close_code) {
            // The client answered the service's close with 1000.
            ASSERT_TRUE(wct::eventually([&] {
                const auto now = wct::logged(service, session_id, hd::Direction::Received);
                return !now.empty() && now.back().kind == hd::MessageKind::Close;
            }));
            EXPECT_EQ(wct::logged(service, session_id, hd::Direction::Received).back().close_code, 1000);
        }
    }
}

// A message over the limit is not sent, and the connection goes on; after a
// drop every operation is "already-closed".
TEST(WebSocketClient, SendLimitAndDrop) {
    using namespace websocket_client_test;
    hd::HostedServiceDouble service;
    const std::string session_id = service.create_session(std::string(wct::kEpoch));
    const std::vector<std::uint8_t> too_large(net::kMaxWebSocketMessage + 1, 0);
    const auto batch = wct::mstr_batch(2, 40);
    const wct::DoubleTarget target{&service, session_id, true};
    const wct::Body body = [&](net::WebSocketConnection& connection,
                               wct::Observed& observed) -> wct::asio::awaitable<void> {
        // Refused before any byte is written. This is why the batch sent next on the same
        // connection still succeeds and is acknowledged.
        co_await wct::send(connection, observed, too_large);
        co_await wct::send(connection, observed, batch);
        co_await wct::read_items(connection, observed, 2);
        connection.drop();
        co_await wct::read_items(connection, observed, 1);
        co_await wct::send(connection, observed, batch);
        co_await wct::close(connection, observed);
    };
    const auto observed = wct::converse(target, body);
    // In order: the message that is too large, the batch, then the send and the close after the
    // drop.
    ASSERT_EQ(observed.results.size(), 4u);
    ASSERT_TRUE(observed.results[0]);
    EXPECT_EQ(observed.results[0]->failure, WebSocketFailure::Capacity);
    EXPECT_FALSE(observed.results[1]);
    EXPECT_EQ(observed.results[2]->failure, WebSocketFailure::AlreadyClosed);
    EXPECT_EQ(observed.results[3]->failure, WebSocketFailure::AlreadyClosed);
    ASSERT_EQ(observed.items.size(), 3u);
    EXPECT_EQ(observed.items[1].kind, WebSocketItemKind::Text);
    EXPECT_EQ(observed.items[2].failure, WebSocketFailure::AlreadyClosed);
    // Only the batch reached the service.
    const auto received = wct::logged(service, session_id, hd::Direction::Received);
    // Exactly one message also shows that a drop sends no close frame, since the double would have
    // logged it as received.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].data == wct::as_text(batch));
}

// Frames as a peer may write them, well-formed or not, and what the client
// reads and answers.
TEST(WebSocketClient, FramesFromARawPeer) {
    using namespace websocket_client_test;
    using K = WebSocketItemKind;
    using F = WebSocketFailure;
    using wct::bytes_of;
    struct Expected {
        // The kind, data and close code are compared for each item, so an unexpected close code
        // fails as well. The failure is compared only where a case names one.
        K kind;
        std::string data = {};
        std::optional<F> failure = {};
        std::optional<std::uint16_t> close_code = {};
    };
    struct Case {
        const char* name;
        std::string initial;  // handed over with the stream
        std::string written;  // written by the peer, then its FIN
        std::vector<Expected> items;
        // Empty wherever the first item read is a failure: on malformed input the client ends
        // without writing a close frame. Pongs repeat the ping's payload, and a close is answered
        // with 1000 whatever code came in.
        std::vector<wct::ClientFrame> answers;  // what the client wrote
    };
    // A final binary frame of one byte, masked with the key 1, 2, 3, 4, which would unmask to "z".
    // It is well formed except that a server must not mask its frames, so the mask bit alone has
    // to cause the failure.
    const std::string masked = bytes_of({0x82, 0x81, 1, 2, 3, 4, 'z' ^ 1});
    // The second case reads: 89 02 "hi" is a ping, 01 01 C3 opens a text with half a character, 89
    // 00 is an empty ping, 80 01 A9 ends the text. C3 alone is not UTF-8, so validity can be
    // judged only across fragments. Close codes are two bytes, high one first: 03 E8 is 1000, 0F
    // A1 is 4001, 0B B7 is 2999. A length must use its shortest form: 5 fits seven bits and 65,535
    // fits sixteen, so the longer forms are refused.
    const Case cases[] = {
        {"bytes before and after the hand-over form one message",
         bytes_of({0x81, 0x05}) + "he",
         "llo",
         {{K::Text, "hello"}, {K::EndOfStream}},
         {}},
        {"pings answered with their payloads, also inside a message; UTF-8 cut between fragments",
         "",
         bytes_of({0x89, 0x02}) + "hi" + bytes_of({0x01, 0x01, 0xC3, 0x89, 0x00, 0x80, 0x01, 0xA9}),
         {{K::Ping, "hi"}, {K::Ping, ""}, {K::Text, "\xC3\xA9"}, {K::EndOfStream}},
         {{0xA, "hi"}, {0xA, ""}}},
        {"a pong and an empty binary message",
         "",
         bytes_of({0x8A, 0x01, 'p', 0x82, 0x00}),
         {{K::Pong, "p"}, {K::Binary, ""}, {K::EndOfStream}},
         {}},
        {"a 16-bit length",
         "",
         bytes_of({0x82, 0x7E, 0x00, 0x7E}) + std::string(126, 'b'),
         {{K::Binary, std::string(126, 'b')}, {K::EndOfStream}},
         {}},
        {"a close without a code is answered with 1000",
         "",
         bytes_of({0x88, 0x00}),
         {{K::Close}, {K::Failure, "", F::ConnectionClosed}},
         {{0x8, bytes_of({0x03, 0xE8})}}},
        {"a close with a code and a reason",
         "",
         bytes_of({0x88, 0x05, 0x0F, 0xA1}) + "bye",
         {{K::Close, "bye", std::nullopt, 4001}},
         {{0x8, bytes_of({0x03, 0xE8})}}},
        {"FIN inside a header", "", bytes_of({0x81}), {{K::Failure, "", F::ResetWithoutClose}}, {}},
        {"FIN inside a payload", "", bytes_of({0x82, 0x05}) + "ab", {{K::Failure, "", F::ResetWithoutClose}}, {}},
        {"text that is not UTF-8", "", bytes_of({0x81, 0x02, 0xC3, 0x28}), {{K::Failure, "", F::Other}}, {}},
        {"a close reason that is not UTF-8",
         "",
         bytes_of({0x88, 0x03, 0x03, 0xE8, 0xFF}),
         {{K::Failure, "", F::Other}},
         {}},
        {"a masked frame", "", masked, {{K::Failure, "", F::Protocol}}, {}},
        {"a reserved bit", "", bytes_of({0xC1, 0x01, 'x'}), {{K::Failure, "", F::Protocol}}, {}},
        {"a reserved opcode", "", bytes_of({0x83, 0x01, 'x'}), {{K::Failure, "", F::Protocol}}, {}},
        {"a fragmented ping", "", bytes_of({0x09, 0x01, 'x'}), {{K::Failure, "", F::Protocol}}, {}},
        {"a ping of 126 bytes",
         "",
         bytes_of({0x89, 0x7E, 0x00, 0x7E}) + std::string(126, 'x'),
         {{K::Failure, "", F::Protocol}},
         {}},
        {"a continuation with nothing to continue",
         "",
         bytes_of({0x80, 0x01, 'x'}),
         {{K::Failure, "", F::Protocol}},
         {}},
        {"a new message inside a fragmented one",
         "",
         bytes_of({0x01, 0x01, 'a', 0x01, 0x01, 'b'}),
         {{K::Failure, "", F::Protocol}},
         {}},
        {"a 16-bit length for 5 bytes",
         "",
         bytes_of({0x82, 0x7E, 0x00, 0x05}) + "hello",
         {{K::Failure, "", F::Protocol}},
         {}},
        {"a 64-bit length for 65,535 bytes",
         "",
         wct::long_header(0x82, 0xFFFF) + std::string(0xFFFF, 'x'),
         {{K::Failure, "", F::Protocol}},
         {}},
        {"a 64-bit length with its top bit set",
         "",
         wct::long_header(0x82, 1ull << 63),
         {{K::Failure, "", F::Protocol}},
         {}},
        {"a close of one byte", "", bytes_of({0x88, 0x01, 0x03}), {{K::Failure, "", F::Protocol}}, {}},
        {"close code 1005, which is never sent",
         "",
         bytes_of({0x88, 0x02, 0x03, 0xED}),
         {{K::Failure, "", F::Protocol}},
         {}},
        {"close code 2999", "", bytes_of({0x88, 0x02, 0x0B, 0xB7}), {{K::Failure, "", F::Protocol}}, {}},
        {"a header announcing 16 MiB + 1 byte: refused before its payload",
         "",
         wct::long_header(0x82, net::kMaxWebSocketMessage + 1),
         {{K::Failure, "", F::Capacity}},
         {}},
        {"fragments adding up to 16 MiB + 1 byte",
         "",
         wct::long_header(0x02, net::kMaxWebSocketMessage) + std::string(net::kMaxWebSocketMessage, 'x') +
             bytes_of({0x80, 0x01}),
         {{K::Failure, "", F::Capacity}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A peer accepts a single connection, so each case needs a new one.
        wct::RawPeer peer({c.written});
        const std::string initial = c.initial;
        const auto open = [&peer, &initial]() { return peer.connect(initial); };
        const wct::Body body = [&](net::WebSocketConnection& connection,
                                   wct::Observed& observed) -> wct::asio::awaitable<void> {
            co_await wct::read_items(connection, observed, c.items.size());
            // Ends the peer's collecting without adding a close frame, so the bytes it holds are
            // just what the reads caused the client to answer.
            connection.drop();
        };
        const auto observed = wct::converse(open, body);
        ASSERT_EQ(observed.items.size(), c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(observed.items[i].kind, c.items[i].kind);
            EXPECT_TRUE(observed.items[i].data == c.items[i].data);
            if (c.items[i].failure) {
                EXPECT_EQ(observed.items[i].failure, *c.items[i].failure)
                    << net::websocket_failure_name(observed.items[i].failure);
            }
            EXPECT_EQ(observed.items[i].close_code, c.items[i].close_code);
        }
        // Waits for the peer's thread to end, then splits what the client wrote into frames. No
        // bytes at all give an empty list, which is what most malformed inputs expect.
        EXPECT_EQ(wct::client_frames(peer.received()), c.answers);
    }
}

// A read cancelled half-way through a frame loses nothing: the next one
// gives the whole message.
TEST(WebSocketClient, CancelledReadLosesNothing) {
    using namespace websocket_client_test;
    using namespace boost::asio::experimental::awaitable_operators;
    // The length bytes 10 00 mean 4,096, so the frame has 4,100 bytes. The cut at 1,000 leaves the
    // header and 996 payload bytes in the first piece.
    const std::string frame = wct::bytes_of({0x82, 0x7E, 0x10, 0x00}) + wct::patterned(4096);
    wct::RawPeer peer({frame.substr(0, 1000), frame.substr(1000)}, 300ms);
    const std::string nothing;
    const auto open = [&peer, &nothing]() { return peer.connect(nothing); };
    bool interrupted = false;
    const wct::Body body = [&](net::WebSocketConnection& connection,
                               wct::Observed& observed) -> wct::asio::awaitable<void> {
        wct::asio::steady_timer timer(co_await wct::asio::this_coro::executor, 100ms);
        // The peer pauses 300 ms between its pieces and the timer ends after 100 ms, so the read
        // is cancelled with part of the frame already taken from the socket. Those bytes have to
        // stay with the connection for the next read.
        auto first = co_await (connection.next() || timer.async_wait(wct::asio::use_awaitable));
        interrupted = first.index() == 1;
        co_await wct::read_items(connection, observed, 1);
        connection.drop();
    };
    const auto observed = wct::converse(open, body);
    // Had the read won the race, nothing would have been cancelled and the checks below would
    // prove nothing.
    EXPECT_TRUE(interrupted);
    ASSERT_EQ(observed.items.size(), 1u);
    EXPECT_EQ(observed.items[0].kind, WebSocketItemKind::Binary);
    EXPECT_TRUE(observed.items[0].data == wct::patterned(4096));
}

// A read that loses a race just as its bytes arrive keeps them: every
// message still comes out of a later read, in order. The live session races
// each read against its own wake-ups this way.
TEST(WebSocketClient, ReadsThatLoseARaceLoseNoMessage) {
    using namespace websocket_client_test;
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr std::size_t kMessages = 3000;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < kMessages; ++i) {
        const std::string text = std::to_string(i);
        // The numbers have at most four digits, so each length fits the seven-bit form. Each text
        // is its own index, which shows at once which message was lost, doubled or moved.
        pieces.push_back(wct::bytes_of({0x81, static_cast<int>(text.size())}) + text);
    }
    wct::RawPeer peer(pieces);
    const std::string nothing;
    const auto open = [&peer, &nothing]() { return peer.connect(nothing); };
    const wct::Body body = [&](net::WebSocketConnection& connection,
                               wct::Observed& observed) -> wct::asio::awaitable<void> {
        const auto executor = co_await wct::asio::this_coro::executor;
        // Finishes after one turn of the executor, so it ends at about the moment when bytes
        // arrive and either side may win. It has to be a named variable: the coroutine reaches
        // `executor` through the lambda object, which must outlive it.
        const auto yield = [executor]() -> wct::asio::awaitable<void> {
            co_await wct::asio::post(executor, wct::asio::use_awaitable);
        };
        while (observed.items.size() < kMessages) {
            auto raced = co_await (connection.next() || yield());
            // The yield won, and the cancelled read's result is thrown away. If that read had
            // taken a message out of the connection, it would be missing from the list.
            if (raced.index() != 0) continue;
            auto item = std::move(std::get<0>(raced));
            if (item.kind == WebSocketItemKind::Cancelled) continue;
            const bool text = item.kind == WebSocketItemKind::Text;
            observed.items.push_back(std::move(item));
            // Anything but a text is kept and ends the loop. Otherwise a connection that failed
            // early would give failures until the list was full; now the count below shows it.
            if (!text) break;
        }
        connection.drop();
    };
    const auto observed = wct::converse(open, body);
    ASSERT_EQ(observed.items.size(), kMessages);
    for (std::size_t i = 0; i < kMessages; ++i) {
        // Stops at the first difference, because one lost message would make all later ones differ
        // too.
        ASSERT_EQ(observed.items[i].data, std::to_string(i)) << "message " << i;
    }
}

// A send cancelled while its frame is half written drops the connection:
// nothing may follow a cut frame, not even a close frame.
TEST(WebSocketClient, CancelledSendDropsTheConnection) {
    using namespace websocket_client_test;
    using namespace boost::asio::experimental::awaitable_operators;
    // The peer reads nothing for two seconds; loopback buffers take far less than the message.
    wct::RawPeer peer({"", ""}, 2000ms);
    const std::string nothing;
    const auto open = [&peer, &nothing]() { return peer.connect(nothing); };
    // Exactly the limit, so the send is not refused for its size, and large enough that it cannot
    // finish while the peer is not reading.
    const std::vector<std::uint8_t> message(net::kMaxWebSocketMessage, 0x42);
    bool interrupted = false;
    const wct::Body body = [&](net::WebSocketConnection& connection,
                               wct::Observed& observed) -> wct::asio::awaitable<void> {
        wct::asio::steady_timer timer(co_await wct::asio::this_coro::executor, 200ms);
        const std::span<const std::uint8_t> bytes(message);
        // The timer fires after 200 ms, well within the peer's two seconds without reading, so the
        // send is cancelled with part of its frame already on the wire.
        auto sent = co_await (connection.send_binary(bytes) || timer.async_wait(wct::asio::use_awaitable));
        interrupted = sent.index() == 1;
        // The cut frame cannot be taken back, and the peer would take any further bytes as the
        // rest of its payload. The read and the close must therefore both report AlreadyClosed,
        // and the close must write nothing.
        co_await wct::read_items(connection, observed, 1);
        co_await wct::close(connection, observed);
    };
    const auto observed = wct::converse(open, body);
    EXPECT_TRUE(interrupted);
    ASSERT_EQ(observed.items.size(), 1u);
    EXPECT_EQ(observed.items[0].failure, WebSocketFailure::AlreadyClosed);
    ASSERT_EQ(observed.results.size(), 1u);
    ASSERT_TRUE(observed.results[0]);
    EXPECT_EQ(observed.results[0]->failure, WebSocketFailure::AlreadyClosed);
    // The peer got a cut frame and nothing after it.
    EXPECT_LT(peer.received().size(), net::kMaxWebSocketMessage);
}

TEST(WebSocketClient, UpgradeKey) {
    using namespace websocket_client_test;
    // The worked example of the WebSocket standard.
    EXPECT_EQ(net::websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const auto first = net::new_websocket_key();
    const auto second = net::new_websocket_key();
    ASSERT_TRUE(first && second);
    // Base64 turns 15 of the 16 bytes into 20 characters and the last byte into two more and "==",
    // which makes 24.
    EXPECT_EQ(first->size(), 24u);  // 16 bytes
    EXPECT_TRUE(first->ends_with("=="));
    // Two keys in a row must differ: the accept value is derived from the key, so a fixed key
    // would make it the same for each connection.
    EXPECT_NE(*first, *second);
}
