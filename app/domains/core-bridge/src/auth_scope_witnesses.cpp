/*
 * Keeps two generation counters and the evidence stamped with them. Starting a revalidation or
 * refresh, or clearing, raises the counter, so a late answer to an earlier request no longer
 * matches and is not stored. Reading compares the stamp with the counter and checks the hosted
 * state again, dropping a witness whose state fails.
 */
#include "auth_scope_witnesses.hpp"

#include <utility>

namespace norvalis::app::core_bridge {

bool hostedStateAccepted(bool hasAuthority, const std::shared_ptr<accounts::HostedAccountState>& state,
                         const account_contract::VelmoraAuthScopeFingerprint& scope) {
    if (!state) return !hasAuthority;
    return state->isActive() && state->epoch().identity.scopeFingerprint == scope;
}

// ---- The auth observation ------------------------------------------------------

std::optional<AuthScopeWitness> AuthRevalidationWitness::observation() {
    if (!observation_ || observation_->generation != generation_) return std::nullopt;
    if (!hostedStateAccepted(hasAuthority_, observation_->hostedAccountState, observation_->scope)) {
        observation_.reset();
        return std::nullopt;
    }
    return observation_;
}

bool AuthRevalidationWitness::namesOtherThan(const account_contract::VelmoraAuthScopeFingerprint& scope) const {
    return observation_ && observation_->generation == generation_ && observation_->scope != scope;
}

std::uint64_t AuthRevalidationWitness::begin(bool allowColdLocalProof) {
    ++generation_;
    observation_.reset();
    inFlight_ = true;
    // The permission is sticky until the first completion: begin(true) followed by begin(false)
    // leaves it on. Once a revalidation has completed, even begin(true) leaves it off.
    allowColdLocalProof_ = !hasCompleted_ && (allowColdLocalProof || allowColdLocalProof_);
    return generation_;
}

bool AuthRevalidationWitness::complete(const accounts::HostedAccountScopeProbeResult& result, std::uint64_t generation,
                                       std::shared_ptr<accounts::HostedAccountState> state) {
    hasCompleted_ = true;
    allowColdLocalProof_ = false;
    // If begin() returned 4 and a second begin() returned 5, the answer for 4 stops here and the
    // observation slot stays as it was.
    if (generation != generation_ || !inFlight_) return false;
    if (std::holds_alternative<accounts::HostedAccountScopeProbeResult::signedOut>(result.value)) {
        observation_.reset();
        authoritativelyMissing_ = true;
    } else if (std::holds_alternative<accounts::HostedAccountScopeProbeResult::unavailable>(result.value)) {
        // No answer is no evidence of a missing account, so authoritativelyMissing_ keeps its
        // earlier value.
        observation_.reset();
    } else {
        if (state && !state->isActive()) return false;
        const auto& fingerprint = std::get<accounts::HostedAccountScopeProbeResult::fingerprint>(result.value);
        observation_ = AuthScopeWitness{fingerprint.scope, generation_, std::move(state)};
        authoritativelyMissing_ = false;
    }
    inFlight_ = false;
    return true;
}

// hasCompleted_ survives, so after an earlier completion resolvedScope() does not fall back to the
// local proof alone; it needs a new observation.
void AuthRevalidationWitness::clear() {
    ++generation_;
    observation_.reset();
    inFlight_ = false;
    authoritativelyMissing_ = false;
}

// ---- The local proof -----------------------------------------------------------

LocalScopeProofState LocalScopeProof::state() {
    if (proof_ && proof_->generation == generation_) {
        if (hostedStateAccepted(hasAuthority_, proof_->hostedAccountState, proof_->scope)) {
            return {LocalScopeProofState::Kind::proven, proof_->scope};
        }
        // complete() sets just one of the three results, so dropping the proof leaves the state
        // undetermined rather than absent.
        proof_.reset();
    }
    if (absence_ == generation_) return {LocalScopeProofState::Kind::absent, std::nullopt};
    if (unavailable_ == generation_) return {LocalScopeProofState::Kind::unavailable, std::nullopt};
    return {};
}

bool LocalScopeProof::namesOtherThan(const account_contract::VelmoraAuthScopeFingerprint& scope) const {
    return proof_ && proof_->generation == generation_ && proof_->scope != scope;
}

bool LocalScopeProof::proves(const account_contract::VelmoraAuthScopeFingerprint& scope,
                             const std::shared_ptr<accounts::HostedAccountState>& state) const {
    // States are compared by pointer, so another state object with the same scope does not count.
    // The proof's generation needs no test here, since each step that raises the counter also
    // forgets the proof.
    return !refreshing() && proof_ && proof_->scope == scope && proof_->hostedAccountState == state;
}

void LocalScopeProof::forget() {
    proof_.reset();
    absence_.reset();
    unavailable_.reset();
}

std::uint64_t LocalScopeProof::beginRefresh() {
    const auto next = ++generation_;
    refreshGeneration_ = next;
    forget();
    return next;
}

std::optional<std::uint64_t> LocalScopeProof::complete(const accounts::HostedAccountScopeProbeResult& result,
                                                       std::uint64_t generation,
                                                       std::shared_ptr<accounts::HostedAccountState> state) {
    // Refuses a superseded refresh and also a second completion of the same one, because the first
    // empties refreshGeneration_.
    if (generation != generation_ || refreshGeneration_ != generation) return std::nullopt;
    refreshGeneration_.reset();
    forget();
    if (const auto* fingerprint = std::get_if<accounts::HostedAccountScopeProbeResult::fingerprint>(&result.value)) {
        proof_ = AuthScopeWitness{fingerprint->scope, generation, std::move(state)};
    } else if (std::holds_alternative<accounts::HostedAccountScopeProbeResult::signedOut>(result.value)) {
        absence_ = generation;
    } else {
        unavailable_ = generation;
    }
    return generation;
}

void LocalScopeProof::clear() {
    ++generation_;
    forget();
    refreshGeneration_.reset();
}

}  // namespace norvalis::app::core_bridge
