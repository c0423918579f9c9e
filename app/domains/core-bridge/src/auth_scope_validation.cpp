/*
 * Answers questions about the auth scope by comparing the revalidation, the local proof and the
 * projection gate. resolvedScope() reconciles the two witnesses, and publishableScope() and
 * isScopeValid() hold its result against the gate. A ready gate counts only while the generations
 * it recorded equal the witnesses' current ones. Asking is not a pure read: the witnesses may drop
 * a stored proof that no longer holds.
 */
#include "auth_scope_validation.hpp"

namespace norvalis::app::core_bridge {

auto AuthScopeValidation::compositeEpoch() const -> CompositeEpoch {
    return {gate_.epoch(), revalidation_.generation(), localProof_.generation(), gate_.projectionRevision()};
}

std::optional<account_contract::VelmoraAuthScopeFingerprint> AuthScopeValidation::resolvedScope() {
    using Kind = LocalScopeProofState::Kind;
    const auto local = localProof_.state();
    const auto proven = local.kind == Kind::proven ? local.scope : std::nullopt;
    // During a revalidation the local proof stands in only if begin() left cold proof allowed;
    // before the first one, it is enough by itself.
    if (revalidation_.inFlight()) return revalidation_.allowsColdLocalProof() ? proven : std::nullopt;
    if (!revalidation_.hasCompleted()) return proven;
    const auto observation = revalidation_.observation();
    if (!observation) return std::nullopt;
    // If the local side proves A and the observation says B, nothing is resolved. A signed-out
    // local side yields to the observation, while an unavailable or undetermined one blocks it.
    switch (local.kind) {
        case Kind::proven: return *local.scope == observation->scope ? local.scope : std::nullopt;
        case Kind::absent: return observation->scope;
        default: return std::nullopt;
    }
}

std::optional<account_contract::VelmoraAuthScopeFingerprint> AuthScopeValidation::publishableScope() {
    if (gate_.isClosed()) return std::nullopt;
    auto resolved = resolvedScope();
    // A gate that is neither closed nor ready adds no condition, so the resolved scope passes
    // through as it is.
    if (const auto* ready = gate_.ready()) {
        if (!resolved || *resolved != ready->scope || ready->authGeneration != revalidation_.generation() ||
            ready->localGeneration != localProof_.generation()) {
            return std::nullopt;
        }
    }
    return resolved;
}

std::optional<account_contract::VelmoraAuthScopeFingerprint> AuthScopeValidation::managedReadyScope() const {
    const auto* ready = gate_.ready();
    if (!ready || ready->authGeneration != revalidation_.generation() ||
        ready->localGeneration != localProof_.generation()) {
        return std::nullopt;
    }
    return ready->scope;
}

bool AuthScopeValidation::isScopeValid(const account_contract::VelmoraAuthScopeFingerprint& scope) {
    if (gate_.isClosed()) return false;
    if (gate_.isUnmanaged()) return true;
    const auto ready = managedReadyScope();
    if (!ready || *ready != scope) return false;
    const auto resolved = resolvedScope();
    if (!resolved || *resolved != scope) return false;
    // Stored witnesses of the current generations must not name another scope,
    // whether or not their hosted state is still accepted.
    return !revalidation_.namesOtherThan(scope) && !localProof_.namesOtherThan(scope);
}

bool AuthScopeValidation::isManagedReadyScopeValid() {
    const auto ready = managedReadyScope();
    return ready && isScopeValid(*ready);
}

}  // namespace norvalis::app::core_bridge
