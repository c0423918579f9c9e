#pragma once

// The two witnesses of the signed-in account's scope that the prewarmed auth
// scope keeps, each stamped with a generation of its own:
//   - the auth observation, confirmed by a hosted-account revalidation;
//   - the local proof, the scope of the hosted-account authority's active
//     state, or the knowledge that the local side is signed out or gave no
//     answer (the prewarm).
// A stored witness counts only while its generation is current and, when it
// holds a hosted-account state, while that state is active with the same
// scope; one that fails this is dropped when next read. Neither locks: the
// scope's one mutex guards them.

#include <cstdint>
#include <memory>
#include <optional>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"

namespace norvalis::app::core_bridge {

struct AuthScopeWitness {
    account_contract::VelmoraAuthScopeFingerprint scope;
    std::uint64_t generation = 0;
    std::shared_ptr<accounts::HostedAccountState> hostedAccountState;
};

// What the local side says about the scope.
struct LocalScopeProofState {
    enum class Kind { proven, absent, unavailable, undetermined } kind = Kind::undetermined;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> scope;  // proven only
};

// A stored witness's hosted state still holds: active with the same scope,
// or no state at all when there is no authority to hold one.
bool hostedStateAccepted(bool hasAuthority, const std::shared_ptr<accounts::HostedAccountState>& state,
                         const account_contract::VelmoraAuthScopeFingerprint& scope);

// The auth observation and the revalidation that confirms it.
class AuthRevalidationWitness {
public:
    explicit AuthRevalidationWitness(bool hasAuthority) : hasAuthority_(hasAuthority) {}

    std::uint64_t generation() const noexcept { return generation_; }
    bool inFlight() const noexcept { return inFlight_; }
    bool hasCompleted() const noexcept { return hasCompleted_; }
    bool authoritativelyMissing() const noexcept { return authoritativelyMissing_; }
    bool allowsColdLocalProof() const noexcept { return allowColdLocalProof_; }
    // Whether the revalidation opened under `generation` is still open.
    bool isOpen(std::uint64_t generation) const noexcept { return generation == generation_ && inFlight_; }
    // The observation while it counts.
    std::optional<AuthScopeWitness> observation();
    // A stored observation of the current generation names another scope,
    // whether or not its hosted state still holds.
    bool namesOtherThan(const account_contract::VelmoraAuthScopeFingerprint& scope) const;

    std::uint64_t begin(bool allowColdLocalProof);
    // `state` is the authority's, read for a fingerprint answer.
    bool complete(const accounts::HostedAccountScopeProbeResult& result, std::uint64_t generation,
                  std::shared_ptr<accounts::HostedAccountState> state);
    // A new generation with nothing observed and nothing in flight.
    void clear();

private:
    const bool hasAuthority_;
    std::uint64_t generation_ = 0;
    std::optional<AuthScopeWitness> observation_;
    bool inFlight_ = false;
    bool hasCompleted_ = false;
    bool authoritativelyMissing_ = false;
    bool allowColdLocalProof_ = false;
};

// The local proof, refreshed from the authority's active state.
class LocalScopeProof {
public:
    explicit LocalScopeProof(bool hasAuthority) : hasAuthority_(hasAuthority) {}

    std::uint64_t generation() const noexcept { return generation_; }
    bool refreshing() const noexcept { return refreshGeneration_ == generation_; }
    LocalScopeProofState state();
    bool namesOtherThan(const account_contract::VelmoraAuthScopeFingerprint& scope) const;
    // The same active state already proves `scope`: nothing to refresh.
    bool proves(const account_contract::VelmoraAuthScopeFingerprint& scope,
                const std::shared_ptr<accounts::HostedAccountState>& state) const;

    // A new generation whose refresh is in flight; nothing proves meanwhile.
    std::uint64_t beginRefresh();
    // Settles the refresh of `generation`; nothing when it was superseded.
    std::optional<std::uint64_t> complete(const accounts::HostedAccountScopeProbeResult& result,
                                          std::uint64_t generation,
                                          std::shared_ptr<accounts::HostedAccountState> state);
    void clear();

private:
    void forget();

    const bool hasAuthority_;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> refreshGeneration_;
    std::optional<AuthScopeWitness> proof_;
    std::optional<std::uint64_t> absence_;      // its generation
    std::optional<std::uint64_t> unavailable_;  // its generation
};

}  // namespace norvalis::app::core_bridge
