/*
 * Keeps one process-wide observer of TLS peers behind a mutex and passes it the reports from any
 * thread.
 */
#include "norvalis/app/support/tls_peers.hpp"

#include <memory>
#include <mutex>

namespace norvalis::app::support {
namespace {

struct ObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const TlsPeerObserver> observer;
};

// Never destroyed: a session's thread may still report while the process exits.
ObserverSlot& slot() {
    static auto* const held = new ObserverSlot();
    return *held;
}

}  // namespace

std::string_view tlsClientWord(TlsClient client) noexcept {
    switch (client) {
        case TlsClient::recordStream: return "record-stream";
        case TlsClient::hostedRequests: return "hosted-requests";
        case TlsClient::application: return "application";
    }
    return "application";
}

// An empty observer is stored as null, which turns reporting off.
void setTlsPeerObserver(TlsPeerObserver observer) {
    auto shared = observer ? std::make_shared<const TlsPeerObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(slot().mutex);
    slot().observer = std::move(shared);
}

void reportTlsPeer(const TlsPeerReport& report) {
    std::shared_ptr<const TlsPeerObserver> observer;
    {
        std::lock_guard lock(slot().mutex);
        // Copying the pointer keeps the observer alive through the call even if it is replaced
        // meanwhile. The call runs outside the lock, so an observer may set another one, and two
        // threads may be in it at once.
        observer = slot().observer;
    }
    if (observer) (*observer)(report);
}

}  // namespace norvalis::app::support
