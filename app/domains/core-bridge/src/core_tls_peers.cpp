/*
 * Registers a plain function with the core as its TLS peer observer and turns the numbers it
 * receives into a typed report for the app's own TLS reporting. Registering again with null ends
 * the forwarding. A conversation or refusal number without a case is dropped, so no
 * half-translated report goes out.
 */
#include "norvalis/app/core_bridge/core_tls_peers.hpp"

#include <optional>

#include "norvalis/app/support/tls_peers.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace {

using norvalis::support::TlsRefusal;
using norvalis::support::TlsRefusalKind;

// Runs on the core's network threads.
void forwardFromCore(std::uint8_t conversation, std::uint8_t refusal, std::int64_t verifyResult) {
    support::TlsPeerReport report;
    switch (conversation) {
        case 1: report.client = support::TlsClient::recordStream; break;
        case 2: report.client = support::TlsClient::hostedRequests; break;
        default: return;
    }
    switch (refusal) {
        // Zero leaves the refusal at the report's initial value. The verify result is read only
        // for 1, where it selects the certificate refusal.
        case 0: break;
        case 1: report.refusal = norvalis::support::certificate_refusal(static_cast<long>(verifyResult)); break;
        case 2: report.refusal = TlsRefusal{TlsRefusalKind::protocol_version, 0}; break;
        default: return;
    }
    support::reportTlsPeer(report);
}

}  // namespace

void forwardCoreTlsPeers(const CoreFunctions& functions) { functions.network_set_tls_peer_observer(&forwardFromCore); }

void stopForwardingCoreTlsPeers(const CoreFunctions& functions) { functions.network_set_tls_peer_observer(nullptr); }

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
