// The core's handshakes in the application's words, from the C interface's
// numbers.

#include "norvalis/app/core_bridge/core_tls_peers.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "norvalis/app/support/tls_peers.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace {

// Checks that numbers the core passes to its TLS observer come out as the application's
// TlsPeerReport values. The test puts keep into the core's function table, so forwardCoreTlsPeers
// leaves its callback in this variable, and the test then calls that callback as the core would.
// Results are read from the list filled by the application's own observer.
NetworkTlsPeerObserver registered = nullptr;
void keep(NetworkTlsPeerObserver observer) noexcept { registered = observer; }

TEST(CoreTlsPeers, TheCoresNumbersReachTheObserverAsTheApplicationsReports) {
    using norvalis::support::TlsRefusal;
    using norvalis::support::TlsRefusalKind;
    using support::TlsClient;
    using support::TlsPeerReport;
    CoreFunctions functions;
    functions.network_set_tls_peer_observer = &keep;
    std::vector<TlsPeerReport> told;
    support::setTlsPeerObserver([&](const TlsPeerReport& report) { told.push_back(report); });

    forwardCoreTlsPeers(functions);
    ASSERT_NE(registered, nullptr);
    struct Case {
        std::uint8_t conversation, refusal;
        std::int64_t verifyResult;
        std::optional<TlsPeerReport> report;  // none: dropped
    };
    // Conversation 3 and refusal 3 have no counterpart in the application, so those two rows
    // expect an empty list, although the rest of their numbers are valid.
    const Case cases[] = {
        {1, 0, 0, TlsPeerReport{TlsClient::recordStream, std::nullopt}},
        {2, 1, X509_V_ERR_CERT_HAS_EXPIRED,
         TlsPeerReport{TlsClient::hostedRequests, norvalis::support::certificate_refusal(X509_V_ERR_CERT_HAS_EXPIRED)}},
        {1, 2, 0, TlsPeerReport{TlsClient::recordStream, TlsRefusal{TlsRefusalKind::protocol_version, 0}}},
        {3, 1, X509_V_ERR_CERT_HAS_EXPIRED, std::nullopt},
        {1, 3, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        told.clear();
        registered(c.conversation, c.refusal, c.verifyResult);
        EXPECT_EQ(told, c.report ? std::vector<TlsPeerReport>{*c.report} : std::vector<TlsPeerReport>{})
            << int(c.conversation) << " " << int(c.refusal);
    }
    stopForwardingCoreTlsPeers(functions);
    EXPECT_EQ(registered, nullptr);
    // The lambda set above refers to told, a local of this test, so it must be taken out before
    // the test returns.
    support::setTlsPeerObserver(nullptr);
}

}  // namespace
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
