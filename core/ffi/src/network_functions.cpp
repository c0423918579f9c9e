// The C functions of the core's network conversations.

#include "norvalis/network/tls_peers.hpp"
#include <norvalis/ffi/norvalis_core.h>

namespace {

using norvalis::network::TlsConversation;
using norvalis::support::TlsRefusalKind;

// The numbers the header gives.
static_assert(static_cast<std::uint8_t>(TlsConversation::record_stream) == 1);
static_assert(static_cast<std::uint8_t>(TlsConversation::hosted_requests) == 2);
static_assert(static_cast<std::uint8_t>(TlsRefusalKind::certificate) == 1);
static_assert(static_cast<std::uint8_t>(TlsRefusalKind::protocol_version) == 2);

}  // namespace

extern "C" {

void network_set_tls_peer_observer(NetworkTlsPeerObserver observer) noexcept {
    try {
        norvalis::network::TlsPeerObserver forward;
        if (observer != nullptr) {
            forward = [observer](norvalis::network::TlsConversation conversation,
                                 const std::optional<norvalis::support::TlsRefusal>& refusal) {
                observer(static_cast<std::uint8_t>(conversation),
                         refusal ? static_cast<std::uint8_t>(refusal->kind) : std::uint8_t{0},
                         refusal ? static_cast<std::int64_t>(refusal->verify_result) : std::int64_t{0});
            };
        }
        norvalis::network::set_tls_peer_observer(std::move(forward));
    } catch (...) {
        // Out of memory for the copy: the observer stays as it was.
    }
}

}  // extern "C"
