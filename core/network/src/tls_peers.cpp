#include "norvalis/network/tls_peers.hpp"

#include <memory>
#include <mutex>

namespace norvalis::network {
namespace {

struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const TlsPeerObserver> observer;
};

// Never destroyed: network threads may still report while the process exits.
ObserverSlot& slot() {
    static auto* const held = new ObserverSlot();
    return *held;
}

}  // namespace

void set_tls_peer_observer(TlsPeerObserver observer) {
    auto shared = observer ? std::make_shared<const TlsPeerObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(slot().mutex);
    slot().observer = std::move(shared);
}

void report_tls_peer(TlsConversation conversation, const std::optional<support::TlsRefusal>& refusal) {
    std::shared_ptr<const TlsPeerObserver> observer;
    {
        std::lock_guard lock(slot().mutex);
        observer = slot().observer;
    }
    // Called outside the lock, so that the observer may replace itself.
    if (observer) (*observer)(conversation, refusal);
}

}  // namespace norvalis::network
