#pragma once

// Which hosted account is signed in right now.
//
// HostedAccountEpoch is one signed-in period: the account generation under
// which an identity was accepted, and the identity. HostedAccountState is the
// live handle of one epoch, shared by the authority and every holder: its
// epoch never changes, and it is active from creation until it is
// invalidated, once; holders test isActive() as the cheap check that the
// account they started with is still signed in. HostedAccountAuthority hands
// out the current state (none while signed out) and calls every registered
// invalidation handler, with the epoch being invalidated, on the
// invalidating thread. HostedAccountScopeProbeResult is the answer of a probe
// of which account scope is signed in.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "norvalis/app/account_scope.hpp"

namespace norvalis::app {

struct HostedAccountIdentity {
    std::string accountID;
    std::string subject;
    VelmoraAuthScopeFingerprint scopeFingerprint;
    friend bool operator==(const HostedAccountIdentity&, const HostedAccountIdentity&) = default;
};

struct HostedAccountEpoch {
    std::uint64_t generation = 0;
    HostedAccountIdentity identity;
    friend bool operator==(const HostedAccountEpoch&, const HostedAccountEpoch&) = default;
};

struct HostedAccountScopeProbeResult {
    struct fingerprint {
        VelmoraAuthScopeFingerprint scope;
        friend bool operator==(const fingerprint&, const fingerprint&) = default;
    };
    struct signedOut {
        friend bool operator==(const signedOut&, const signedOut&) = default;
    };
    struct unavailable {
        friend bool operator==(const unavailable&, const unavailable&) = default;
    };
    std::variant<fingerprint, signedOut, unavailable> value;
    friend bool operator==(const HostedAccountScopeProbeResult&, const HostedAccountScopeProbeResult&) = default;
};

class HostedAccountState {
public:
    explicit HostedAccountState(HostedAccountEpoch epoch) : epoch_(std::move(epoch)) {}
    HostedAccountState(const HostedAccountState&) = delete;
    HostedAccountState& operator=(const HostedAccountState&) = delete;

    const HostedAccountEpoch& epoch() const noexcept { return epoch_; }
    bool isActive() const;
    // Active to inactive, once; a second call does nothing.
    void invalidate();

private:
    const HostedAccountEpoch epoch_;
    mutable std::mutex lock_;
    bool active_ = true;
};

class HostedAccountAuthority {
public:
    using InvalidationHandler = std::function<void(const HostedAccountEpoch&)>;

    virtual ~HostedAccountAuthority() = default;
    // The present state object, or none while signed out.
    virtual std::shared_ptr<HostedAccountState> currentState() = 0;
    // Registers a handler for every later invalidation; handlers are never removed.
    virtual void addInvalidationHandler(InvalidationHandler handler) = 0;
};

}  // namespace norvalis::app
