#pragma once

// Which hosted account is signed in right now, and which work has gone stale
// since.
//
// HostedAccountEpoch is one signed-in period: the account generation under
// which an identity was accepted, and the identity. HostedAccountState is the
// live handle of one epoch, shared by the authority and every holder: its
// epoch never changes, and it is active from creation until it is
// invalidated, once; holders test isActive() as the cheap check that the
// account they started with is still signed in. HostedAccountScopeProbeResult
// is the answer of a probe of which account scope is signed in.
//
// HostedAccountAuthority owns the present state (none while signed out) and
// the generation of the last accepted change. The credential service is its
// only writer (observeSignedIn, observeSignedOut, invalidateCurrentState);
// every other user reads the state, registers invalidation handlers or asks
// whether a transition it acted on is still the latest (isCurrent).
//
// Generations only grow. The credential service drops observations below
// currentGeneration(); one at the current generation that would change the
// account (another identity, or a sign-out while signed in) is accepted as it
// says, and the generation stays max(g, current). Nothing asserts on it.
//
// Locks: the authority and each state have a plain (non-recursive) mutex,
// always taken authority first, then state; a state's lock is never held
// while a handler runs. Every operation of the authority holds its lock for
// its whole duration, and invalidation handlers run synchronously on the
// thread that ends the state, under that lock. A handler must therefore not
// call back into the authority (it would deadlock); it should record the fact
// and schedule work elsewhere. Locks a handler takes come after the
// authority's. isActive() takes only the state's lock and may be called from
// anywhere, a handler included.
//
// Handlers registered with addInvalidationHandler are never removed. Each
// runs once per state, in registration order: for the state current when it
// was added (when there is one) and for every state created afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/app/account_contract/account_scope.hpp"

namespace norvalis::app::accounts {

struct HostedAccountIdentity {
    std::string accountID;
    std::string subject;
    account_contract::VelmoraAuthScopeFingerprint scopeFingerprint;
    friend bool operator==(const HostedAccountIdentity&, const HostedAccountIdentity&) = default;
};

struct HostedAccountEpoch {
    std::uint64_t generation = 0;
    HostedAccountIdentity identity;
    friend bool operator==(const HostedAccountEpoch&, const HostedAccountEpoch&) = default;
};

struct HostedAccountScopeProbeResult {
    struct fingerprint {
        account_contract::VelmoraAuthScopeFingerprint scope;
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

// What one observation did to the signed-in account.
struct HostedAccountTransition {
    // Signed in while no account was current.
    struct established {
        HostedAccountEpoch epoch;
        friend bool operator==(const established&, const established&) = default;
    };
    // The same identity at the same generation as the current epoch.
    struct unchanged {
        HostedAccountEpoch epoch;
        friend bool operator==(const unchanged&, const unchanged&) = default;
    };
    // Another identity, or the same one at another generation.
    struct changed {
        HostedAccountEpoch previous;
        HostedAccountEpoch current;
        friend bool operator==(const changed&, const changed&) = default;
    };
    // Signed out while an account was current, at `generation`.
    struct signedOut {
        HostedAccountEpoch previous;
        std::uint64_t generation = 0;
        friend bool operator==(const signedOut&, const signedOut&) = default;
    };

    std::variant<established, unchanged, changed, signedOut> value;

    // True for changed and signedOut: the previous account's data must go.
    bool isAccountChange() const noexcept;
    // The epoch in force after the transition; none after a sign-out.
    std::optional<HostedAccountEpoch> resultingEpoch() const;

    friend bool operator==(const HostedAccountTransition&, const HostedAccountTransition&) = default;
};

class HostedAccountState {
public:
    explicit HostedAccountState(HostedAccountEpoch epoch) : epoch_(std::move(epoch)) {}
    HostedAccountState(const HostedAccountState&) = delete;
    HostedAccountState& operator=(const HostedAccountState&) = delete;

    // Read without locking: it never changes.
    const HostedAccountEpoch& epoch() const noexcept { return epoch_; }
    bool isActive() const;
    // Active to inactive, once: the attached handlers are taken under the
    // state's lock and run after it is released, in the order they were
    // attached. A second call does nothing.
    void invalidate();

private:
    friend class HostedAccountAuthority;

    // Attaches `handler` while the state is active and answers true; answers
    // false, attaching nothing, once it is inactive.
    bool attach(std::function<void()> handler);

    const HostedAccountEpoch epoch_;
    mutable std::mutex lock_;
    bool active_ = true;
    std::vector<std::function<void()>> invalidationHandlers_;
};

class HostedAccountAuthority {
public:
    using InvalidationHandler = std::function<void(const HostedAccountEpoch&)>;

    HostedAccountAuthority() = default;
    HostedAccountAuthority(const HostedAccountAuthority&) = delete;
    HostedAccountAuthority& operator=(const HostedAccountAuthority&) = delete;

    // The present state object, or none while signed out; a holder keeps it
    // as its lease on the account.
    std::shared_ptr<HostedAccountState> currentState();
    std::optional<HostedAccountEpoch> currentEpoch();
    std::uint64_t currentGeneration();

    // An accepted credential's identity at the core's account generation.
    HostedAccountTransition observeSignedIn(const HostedAccountIdentity& identity, std::uint64_t generation);
    // A sign-out at `generation`; none while already signed out (the
    // generation then stays as it is).
    std::optional<HostedAccountTransition> observeSignedOut(std::uint64_t generation);
    // Ends the current state without a transition (the credential service
    // shutting down); the generation stays.
    void invalidateCurrentState();
    // Registers `handler` for the current state, when there is one (called at
    // once when that state is already inactive), and for every later state.
    void addInvalidationHandler(InvalidationHandler handler);

    // Whether nothing has happened since `transition`.
    bool isCurrent(const HostedAccountTransition& transition);
    bool isCurrentEpoch(const HostedAccountEpoch& epoch);
    // The transition from the account `since` left behind to the present, or
    // none when `since` was not an account change or nothing has changed
    // since.
    std::optional<HostedAccountTransition> transition(const HostedAccountTransition& since);
    // The transition that leaves the revoked account `revoked` behind, read
    // under one lock: `changed` to the current epoch, or `signedOut` at the
    // current generation while signed out; none while the generation has not
    // moved past `revoked`.
    std::optional<HostedAccountTransition> transitionFromRevoked(const HostedAccountEpoch& revoked);

private:
    // A new current state for `epoch`, carrying every registered handler.
    std::shared_ptr<HostedAccountState> makeStateLocked(HostedAccountEpoch epoch);

    std::mutex lock_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<HostedAccountState> currentState_;
    // Shared by every state they are attached to.
    std::vector<std::shared_ptr<const InvalidationHandler>> handlers_;
};

}  // namespace norvalis::app::accounts
