#pragma once

// What the prewarmed auth scope's witnesses and gate say together: the
// resolved scope, the scope that may be published, the composite epoch and
// whether a scope is valid under the managed gate. It keeps no state of its
// own and is read with the scope's mutex held.

#include <optional>

#include "auth_scope_witnesses.hpp"
#include "managed_projection_gate.hpp"

namespace norvalis::app::core_bridge {

class AuthScopeValidation {
public:
    using CompositeEpoch = VelmoraNorvalisCompositeAuthorityEpoch;

    AuthScopeValidation(AuthRevalidationWitness& revalidation, LocalScopeProof& localProof,
                        const ManagedProjectionGate& gate)
        : revalidation_(revalidation), localProof_(localProof), gate_(gate) {}

    CompositeEpoch compositeEpoch() const;
    // The scope both witnesses agree on, as far as they are settled.
    std::optional<account_contract::VelmoraAuthScopeFingerprint> resolvedScope();
    // The resolved scope unless the gate is closed or ready for another
    // scope or other generations.
    std::optional<account_contract::VelmoraAuthScopeFingerprint> publishableScope();
    // The ready gate's scope while its generations are current.
    std::optional<account_contract::VelmoraAuthScopeFingerprint> managedReadyScope() const;
    bool isScopeValid(const account_contract::VelmoraAuthScopeFingerprint& scope);
    bool isManagedReadyScopeValid();

private:
    AuthRevalidationWitness& revalidation_;
    LocalScopeProof& localProof_;
    const ManagedProjectionGate& gate_;
};

}  // namespace norvalis::app::core_bridge
