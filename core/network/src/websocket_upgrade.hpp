#pragma once

// Opening a record-stream WebSocket: the upgrade request a session sends, the
// exchange that writes it and reads the service's answer, and the check of
// that answer. The framing after the upgrade is the WebSocket client's
// (websocket_client.hpp).
//
// The request. `websocket_upgrade_request` holds its headers in the order
// they are written: the standard upgrade headers (host, connection, upgrade,
// sec-websocket-version 13, sec-websocket-key), then sec-websocket-protocol
// "tavlin-bearer.<token>", cache-control "no-store, max-age=0",
// x-record-stream-ack-mode "accepted-durable-v1", user-agent and, when the
// credential has one, velmora-account-id. Names are held in lower case; on the
// wire eight of them are capitalised (Host, Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key, Sec-WebSocket-Protocol,
// User-Agent, Origin) and every other one is written as held.
//
// The token travels in the protocol header: requests, answers and header
// blocks are never logged, and the request's sensitive values are wiped once
// it is sent.
//
// The exchange (`connect_websocket`): "ws" (port 80) or "wss" (port 443)
// unless the URL names a port; any other scheme is InvalidResponse (the URL
// came from the service). The connection is made as every request makes it
// (HttpClient::connect: a failure to connect is Offline). The answer is read
// in pieces of at most 1024 bytes until its header block ends; a header block
// that reaches the size limit first is InvalidResponse. The back-off the
// answer announces is recorded for the session's key. A status other than 101
// is Retryable (429 and 5xx, with the recorded retry-after) or HttpStatus. The
// bytes after the header block are the framer's first input.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.hpp"
#include "norvalis/network/http_message.hpp"
#include "norvalis/network/server_backoff.hpp"
#include "norvalis/support/secret.hpp"
#include "record_stream_http.hpp"
#include "websocket_client.hpp"

namespace norvalis::network::record_stream {

inline constexpr std::string_view kBearerProtocolPrefix = "tavlin-bearer.";
inline constexpr std::string_view kAckMode = "accepted-durable-v1";
inline constexpr std::size_t kUpgradeReadPiece = 1'024;

struct UpgradeRequest {
    WebUrl url;
    std::vector<network::HttpHeader> headers;  // in order; names as held
    std::string key;                           // the sec-websocket-key value
    std::string protocol;                      // the sec-websocket-protocol value (sensitive)
};

// The name as written on the wire.
std::string wire_header_name(std::string_view held);

// InvalidResponse for a URL that is no "ws" or "wss" URL; InvalidCredential
// for a token or account id that cannot be sent as a header value.
Result<UpgradeRequest> websocket_upgrade_request(const WebUrl& url, const CredentialSnapshot& credential,
                                                 std::string_view user_agent);

// The request's bytes: request line, headers in order, blank line; they hold
// the bearer, so their storage is wiped when let go.
support::WipedString upgrade_request_text(const UpgradeRequest& request);

// Wipes the protocol value wherever the request holds it.
void wipe_upgrade_request(UpgradeRequest& request) noexcept;

// Checks the answer's header block (status line to the blank line).
Result<void> parse_upgrade_response(std::string_view answer, std::string_view expected_accept,
                                    std::string_view requested_protocol);

// `request` must stay alive (named) across the await. The caller bounds it by
// its request timeout and races it against its cancellation.
awaitable<Result<std::unique_ptr<network::WebSocketConnection>>> connect_websocket(const network::HttpClient& client,
                                                                                   const UpgradeRequest& request,
                                                                                   const server_backoff::BoundKey& key,
                                                                                   std::size_t response_limit);

}  // namespace norvalis::network::record_stream
