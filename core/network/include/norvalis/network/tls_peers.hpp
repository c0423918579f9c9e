#pragma once

// What the core's TLS handshakes end with, told to one process-wide observer,
// so that the program can say in its log why a server was refused (the
// failure itself stays Offline for the caller, as every failed connect is).
//
// Every handshake of the core's HTTP client (each request and each WebSocket
// opening) reports once: with the refusal (support::TlsRefusal: the
// certificate's verification result, or the protocol version) when the
// server was refused for one, and with none when the handshake succeeded. A
// handshake that failed for another reason (the peer went away, a timeout)
// reports nothing. The observer runs on the network runtime's thread that
// made the connection, must return quickly and must not block on the
// network; setting another (or none) replaces it for later handshakes.

#include <cstdint>
#include <functional>
#include <optional>

#include "norvalis/support/tls_refusal.hpp"

namespace norvalis::network {

// Which of the core's conversations a connection belongs to.
enum class TlsConversation : std::uint8_t {
    record_stream = 1,    // record-stream sessions, their replay, end and WebSocket
    hosted_requests = 2,  // the hosted calendar, settings and notes
};

using TlsPeerObserver = std::function<void(TlsConversation, const std::optional<support::TlsRefusal>&)>;

void set_tls_peer_observer(TlsPeerObserver observer);

// Tells the observer, if there is one.
void report_tls_peer(TlsConversation conversation, const std::optional<support::TlsRefusal>& refusal);

}  // namespace norvalis::network
