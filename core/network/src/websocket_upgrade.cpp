/*
 * Builds a WebSocket upgrade request, sends it over a fresh connection and turns the stream into a
 * WebSocket once the answer passes its checks. A caller first gets a request from
 * `websocket_upgrade_request`, then hands it to `connect_websocket`, which writes it as text,
 * collects the answer's header block, records any back-off and has `parse_upgrade_response` judge
 * the block. The key and protocol held in the request are used twice, for sending and for checking
 * the answer, so the request may be wiped only after the exchange has finished. Refusals travel as
 * `RecordStreamError` values, and copies of text that carry the bearer are overwritten along the
 * way.
 */
#include "websocket_upgrade.hpp"

#include <array>
#include <charconv>

#include <boost/asio/buffer.hpp>

#include "norvalis/support/json.hpp"
#include "norvalis/support/secret.hpp"
#include "runtime.hpp"

namespace norvalis::network::record_stream {

namespace asio = network::asio;
using Kind = RecordStreamErrorKind;

namespace {

constexpr std::array<std::string_view, 8> kCapitalised = {
    "Host",       "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol",
    "User-Agent", "Origin"};

// A trailing '\r' is dropped as well as blanks and tabs, but a leading '\r' stays. Text of nothing
// but blanks gives an empty view.
std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The bare `std::unexpected` converts to a `Result` of whatever value type the caller returns, so
// one helper serves them all.
std::unexpected<RecordStreamError> refused(Kind kind) { return std::unexpected(error_of(kind)); }

// "+"? digits, at most 65,535.
std::optional<std::uint16_t> parse_status(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // A second sign, an inner blank or a '-' is refused here, so `from_chars` below sees digits
    // alone and its error result need not be looked at.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    // Leading zeros are gone by now, so "+00101" has become "101" and does not count as too long.
    // Five digits give at most 99,999, which fits the 32-bit value; 70,000 then fails the range
    // check below.
    if (text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65'535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The connection header is a comma-separated list. In "keep-alive, Upgrade" the first token does
// not match, the search goes on after the comma, and " Upgrade" matches once trimmed. A whole
// token has to match, so "upgraded" does not count.
bool has_upgrade_token(std::string_view value) {
    std::size_t start = 0;
    for (;;) {
        const auto comma = value.find(',', start);
        const auto token = trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (network::same_header_name(token, "upgrade")) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

}  // namespace

// The comparison ignores case: "sec-websocket-key" comes out as "Sec-WebSocket-Key", while
// "cache-control" matches no entry and is returned unchanged.
std::string wire_header_name(std::string_view held) {
    for (const auto name : kCapitalised) {
        if (network::same_header_name(name, held)) return std::string(name);
    }
    return std::string(held);
}

Result<UpgradeRequest> websocket_upgrade_request(const WebUrl& url, const CredentialSnapshot& credential,
                                                 std::string_view user_agent) {
    if (url.scheme() != "ws" && url.scheme() != "wss") return refused(Kind::InvalidResponse);
    auto token = bearer_token(credential);
    if (!token) return std::unexpected(token.error());
    auto key = network::new_websocket_key();
    if (!key) return refused(Kind::Internal);

    UpgradeRequest request{url, {}, *key, {}};
    // The port is left out of the host value only when it is the default of this scheme: "wss" on
    // 443 gives the bare host, "wss" on 8443 gives "host:8443", and "ws" on 443 keeps its port
    // because the default there is 80.
    const std::uint16_t default_port = url.is_secure() ? 443 : 80;
    const std::string host = url.port() == default_port ? url.host() : url.host() + ":" + std::to_string(url.port());
    request.headers.push_back({"host", host, false});
    request.headers.push_back({"connection", "Upgrade", false});
    request.headers.push_back({"upgrade", "websocket", false});
    request.headers.push_back({"sec-websocket-version", "13", false});
    request.headers.push_back({"sec-websocket-key", request.key, false});

    std::string protocol(kBearerProtocolPrefix);
    protocol += *token;
    auto protocol_header = network::sensitive_header_value("sec-websocket-protocol", protocol);
    // The protocol text already holds the token, and a plain string would leave it in memory when
    // it is destroyed, so it is overwritten before the refusal.
    if (!protocol_header) {
        support::wipe(protocol.data(), protocol.size());
        return refused(Kind::InvalidCredential);
    }
    // The move has to come after the header was made from the same string. From here on the bearer
    // sits in two places, `protocol` and the header value, and `wipe_upgrade_request` covers both.
    request.protocol = std::move(protocol);
    request.headers.push_back(std::move(*protocol_header));
    request.headers.push_back({"cache-control", "no-store, max-age=0", false});
    request.headers.push_back({"x-record-stream-ack-mode", std::string(kAckMode), false});
    request.headers.push_back({"user-agent", std::string(user_agent), false});
    if (credential.account_id) {
        auto account = network::sensitive_header_value("velmora-account-id", *credential.account_id);
        if (!account) {
            // By now the request carries the bearer, so an unusable account id must not let it go
            // unwiped.
            wipe_upgrade_request(request);
            return refused(Kind::InvalidCredential);
        }
        request.headers.push_back(std::move(*account));
    }
    return request;
}

support::WipedString upgrade_request_text(const UpgradeRequest& request) {
    support::WipedString text = "GET ";
    const std::string target = request.url.target();
    // A request line needs a path, so an empty target is written as "/".
    text += target.empty() ? "/" : target;
    text += " HTTP/1.1\r\n";
    for (const auto& header : request.headers) {
        text += wire_header_name(header.name);
        text += ": ";
        text += header.value;
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

// Each value is overwritten before it is cleared, since `clear` sets to zero the size that the
// wipe relies on. Names, the key and values not marked sensitive stay. A wiped request cannot be
// sent again: `connect_websocket` refuses an empty protocol.
void wipe_upgrade_request(UpgradeRequest& request) noexcept {
    support::wipe(request.protocol.data(), request.protocol.size());
    request.protocol.clear();
    for (auto& header : request.headers) {
        if (!header.sensitive) continue;
        support::wipe(header.value.data(), header.value.size());
        header.value.clear();
    }
}

Result<void> parse_upgrade_response(std::string_view answer, std::string_view expected_accept,
                                    std::string_view requested_protocol) {
    if (!support::is_valid_utf8(answer)) return refused(Kind::InvalidResponse);
    // Each call cuts one line off the front of `answer`. No value means the input is used up,
    // whereas an empty line is the blank one that ends the headers; a last line without "\r\n" is
    // still returned.
    auto next_line = [&answer]() -> std::optional<std::string_view> {
        if (answer.empty()) return std::nullopt;
        const auto end = answer.find("\r\n");
        std::string_view line = answer.substr(0, end);
        answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 2);
        return line;
    };

    const auto status_line = next_line();
    if (!status_line) return refused(Kind::InvalidResponse);
    const auto first_space = status_line->find(' ');
    if (first_space == std::string_view::npos || status_line->substr(0, first_space) != "HTTP/1.1") {
        return refused(Kind::InvalidResponse);
    }
    std::string_view rest = status_line->substr(first_space + 1);
    // The reason phrase may be missing: without a second space `find` gives npos and the whole
    // rest is taken, so "HTTP/1.1 101" is read too.
    const auto status = parse_status(rest.substr(0, rest.find(' ')));
    if (!status) return refused(Kind::InvalidResponse);
    // This comes before the headers are looked at, so a 503 with a body length is reported as
    // status 503 and not as an invalid response.
    if (*status != 101) return std::unexpected(RecordStreamError::http_status(*status));

    bool upgrade = false;
    bool connection = false;
    std::optional<std::string> accept;
    bool protocol_seen = false;
    while (auto line = next_line()) {
        if (line->empty()) break;
        const auto colon = line->find(':');
        if (colon == std::string_view::npos) return refused(Kind::InvalidResponse);
        // The name is not trimmed, so "Upgrade : websocket" does not count as the upgrade header
        // and the final check then refuses the answer.
        const std::string_view name = line->substr(0, colon);
        const std::string_view value = trim(line->substr(colon + 1));
        const auto is = [name](std::string_view wanted) { return network::same_header_name(name, wanted); };
        if (is("upgrade")) {
            // A repeated upgrade, connection or accept header is refused even when both values
            // agree.
            if (upgrade) return refused(Kind::InvalidResponse);
            if (!network::same_header_name(value, "websocket")) return refused(Kind::InvalidResponse);
            upgrade = true;
        } else if (is("connection")) {
            if (connection) return refused(Kind::InvalidResponse);
            if (!has_upgrade_token(value)) return refused(Kind::InvalidResponse);
            connection = true;
        } else if (is("sec-websocket-accept")) {
            if (accept) return refused(Kind::InvalidResponse);
            accept = std::string(value);
        } else if (is("sec-websocket-protocol")) {
            // The value must equal the requested one exactly, case included, and may appear once.
            // An answer that leaves the header out passes.
            if (protocol_seen || value != requested_protocol) return refused(Kind::ProtocolViolation);
            protocol_seen = true;
        } else if (is("sec-websocket-extensions")) {
            // The request offers no extensions, so the answer may not name one; an empty value is
            // let through.
            if (!value.empty()) return refused(Kind::ProtocolViolation);
        } else if (is("content-length")) {
            if (value != "0") return refused(Kind::InvalidResponse);
        } else if (is("transfer-encoding")) {
            return refused(Kind::InvalidResponse);
        }
    }
    // A missing accept header is refused as well, because an empty optional compares unequal to
    // any string.
    if (!upgrade || !connection || accept != expected_accept) return refused(Kind::InvalidResponse);
    return {};
}

namespace {

// The answer's header block echoes the protocol, the bearer in it: it is
// gathered in wiped storage, and the piece read last is wiped too.
template <class Stream>
awaitable<Result<support::WipedString>> exchange_upgrade(Stream& stream, const support::WipedString& text,
                                                         std::size_t limit, std::string& rest) {
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), network::kAsTuple);
    (void)written;
    if (write_error) co_return refused(Kind::Internal);
    support::WipedString block;
    std::array<char, kUpgradeReadPiece> piece{};
    for (;;) {
        // The search covers the whole block each time, so a blank line split between two reads is
        // still found.
        const auto end = block.find("\r\n\r\n");
        if (end != std::string::npos) {
            support::wipe(piece.data(), piece.size());
            // Bytes past the blank line already belong to the WebSocket stream. They must be
            // copied out before `resize` cuts them off.
            rest.assign(block, end + 4);
            block.resize(end + 4);
            co_return block;
        }
        // The search runs first, so a block whose blank line ends exactly at the limit is
        // accepted. With a limit of 1,500 the first read asks for 1,024 bytes and, if it is
        // filled, the next for 476, so the block never grows past the limit.
        if (block.size() >= limit) co_return refused(Kind::InvalidResponse);
        const std::size_t want = std::min(piece.size(), limit - block.size());
        auto [read_error, count] = co_await stream.async_read_some(asio::buffer(piece.data(), want), network::kAsTuple);
        if (read_error) co_return refused(Kind::Internal);
        block.append(piece.data(), count);
    }
}

}  // namespace

awaitable<Result<std::unique_ptr<network::WebSocketConnection>>> connect_websocket(const network::HttpClient& client,
                                                                                   const UpgradeRequest& request,
                                                                                   const server_backoff::BoundKey& key,
                                                                                   std::size_t response_limit) {
    const WebUrl& url = request.url;
    if (url.scheme() != "ws" && url.scheme() != "wss") co_return refused(Kind::InvalidResponse);
    // Stops a request that was never completed, or has been wiped, before a connection is opened.
    if (request.key.empty() || request.protocol.empty())
        co_return std::unexpected(RecordStreamError::invalid_request("websocket"));

    auto connected = co_await client.connect(url);
    if (!connected) co_return std::unexpected(network::classify_transport_error(connected.error()));
    support::WipedString text = upgrade_request_text(request);
    std::string rest;
    Result<support::WipedString> block = refused(Kind::Internal);
    if (connected->plain) {
        block = co_await exchange_upgrade(*connected->plain, text, response_limit, rest);
    } else {
        block = co_await exchange_upgrade(*connected->tls, text, response_limit, rest);
    }
    // Done before the result is looked at, so the text is overwritten after a failed exchange too.
    support::wipe(text.data(), text.size());
    if (!block) co_return std::unexpected(block.error());

    // The status is read again here only to record the back-off and word a refusal.
    std::optional<std::uint16_t> status;
    if (const auto space = block->find(' '); space != std::string::npos) {
        // In "HTTP/1.1 101 X" the space is at 8 and the end at 12, which leaves the three
        // characters "101". The '\r' covers a status line without a reason phrase; the block ends
        // in a blank line, so one of the two is always found.
        const auto end = block->find_first_of(" \r", space + 1);
        status = parse_status(std::string_view(*block).substr(space + 1, end - space - 1));
    }
    std::optional<std::chrono::nanoseconds> delay;
    // Recorded before the answer is judged, so the back-off is kept even when the check below
    // refuses the answer.
    if (status) delay = server_backoff::record_from_header_block(key, *status, std::string_view(*block));

    const std::string accept = network::websocket_accept_value(request.key);
    auto checked = parse_upgrade_response(std::string_view(*block), accept, request.protocol);
    // The block may echo the bearer, so it is overwritten once the status, the delay and the check
    // have been taken from it, ahead of every return below.
    support::wipe(block->data(), block->size());
    if (!checked) {
        const auto carried = checked.error().carried_status();
        if (checked.error().kind() == Kind::HttpStatus && carried &&
            (*carried == 429 || (*carried >= 500 && *carried <= 599))) {
            // Rounded up, so that a delay of 1.2 s is reported as 2 s and a caller does not come
            // back too early. Without a recorded delay the error carries 0.
            const auto whole = delay ? std::chrono::ceil<std::chrono::seconds>(*delay) : std::chrono::seconds(0);
            co_return std::unexpected(
                RecordStreamError::retryable(*carried, static_cast<std::uint64_t>(whole.count())));
        }
        co_return std::unexpected(checked.error());
    }
    // The connection takes over the stream together with the bytes read past the header block;
    // without them the first frames could be lost or cut.
    if (connected->plain) {
        co_return std::make_unique<network::WebSocketConnection>(std::move(*connected->plain), std::move(rest));
    }
    co_return std::make_unique<network::WebSocketConnection>(std::move(*connected->tls), std::move(rest));
}

}  // namespace norvalis::network::record_stream
