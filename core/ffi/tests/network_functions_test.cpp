// The network observer's numbers, as the header gives them.

#include <cstdint>
#include <mutex>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "norvalis/network/tls_peers.hpp"
#include <norvalis/ffi/norvalis_core.h>

namespace {

using Told = std::tuple<std::uint8_t, std::uint8_t, std::int64_t>;
// Both the observer and the final comparison hold this lock. The C interface takes a plain
// function pointer, which cannot capture, so what the observer hears has to land in
// namespace-scope state.
std::mutex told_mutex;
std::vector<Told> told;

void record(std::uint8_t conversation, std::uint8_t refusal, std::int64_t verify_result) {
    std::lock_guard lock(told_mutex);
    told.emplace_back(conversation, refusal, verify_result);
}

TEST(NetworkTlsPeerObserver, HearsEachHandshakeInTheHeadersNumbersUntilUnset) {
    using norvalis::network::TlsConversation;
    using norvalis::support::TlsRefusal;
    using norvalis::support::TlsRefusalKind;
    network_set_tls_peer_observer(record);
    norvalis::network::report_tls_peer(TlsConversation::record_stream,
                                       norvalis::support::certificate_refusal(X509_V_ERR_CERT_HAS_EXPIRED));
    norvalis::network::report_tls_peer(TlsConversation::hosted_requests,
                                       TlsRefusal{TlsRefusalKind::protocol_version, 0});
    norvalis::network::report_tls_peer(TlsConversation::hosted_requests, std::nullopt);
    network_set_tls_peer_observer(nullptr);
    // Were the observer still set here, this report would add a fourth tuple, {1, 0, 0}, and the
    // comparison below would fail.
    norvalis::network::report_tls_peer(TlsConversation::record_stream, std::nullopt);

    std::lock_guard lock(told_mutex);
    // record_stream is told as 1 and hosted_requests as 2. The refusal is 1 for a certificate, 2
    // for a protocol version and 0 for none.
    EXPECT_EQ(told, (std::vector<Told>{{1, 1, X509_V_ERR_CERT_HAS_EXPIRED}, {2, 2, 0}, {2, 0, 0}}));
}

}  // namespace
