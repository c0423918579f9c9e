#pragma once

// The core's TLS handshakes, forwarded to the application's TLS peer
// observer (norvalis/app/support/tls_peers.hpp): the record stream's as
// `recordStream`, the hosted calendar's, settings' and notes' as
// `hostedRequests`, each with why the server was refused or with none when
// it was accepted. Numbers the C interface does not define are dropped.
//
// `forwardCoreTlsPeers` registers the core's one process-wide observer
// (replacing any other), `stopForwardingCoreTlsPeers` removes it; both call
// the core through `functions`.

#include "norvalis/app/core_bridge/core_functions.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

void forwardCoreTlsPeers(const CoreFunctions& functions);
void stopForwardingCoreTlsPeers(const CoreFunctions& functions);

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
