#pragma once

// The authority confirmation: making the composite authority current again
// when the account-scope cache can confirm the managed scope, and the
// deferral of accepted local proofs while work that must see one whole is
// under way.
//
// A confirmation asks the cache for its verdict on the stored epoch: a
// reopened projection is applied (and the notice follows it when it held
// the same authority), an invalid one is a loss of the account scope, and
// one that needs the local proof refreshed first refreshes it under a
// managed refresh owner and asks again. What it cannot settle itself it
// tells the sign-in readiness above it through the `AuthorityListener` the
// readiness registers: probe again, or the authority cannot be proven.
//
// A plain object inside the runtime, run on its actor, below every
// component that confirms the authority before it acts. It moves the epoch
// through the sign-in authority and reads the rest of the sign-in as
// settled there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authority_listener.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "runtime_host.hpp"
#include "signin_authority.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class AccountScopeLoss;
class FeatureFlagNotice;
class WidgetPublicationFence;

class AuthorityConfirmation {
public:
    // What a confirmation moves and reads.
    struct Needs {
        SigninAuthority& authority;
        const SigninState& signin;
        AccountScopeLoss& accountScopeLoss;
        FeatureFlagNotice& featureFlagNotice;
        WidgetPublicationFence& widgetFence;
    };
    // The widget's scope, the cache and the local-proof refresh and
    // completion hooks.
    struct Host {
        const std::optional<std::string>& widgetScope;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;  // may be empty
        std::function<runtime::Async<bool>()> refreshLocalAuthScope;                         // may be empty
        std::function<void(std::uint64_t)> acceptedLocalAuthProofCompletion;                 // may be empty
    };

    AuthorityConfirmation(const RuntimeHost& runtime, Needs needs, Host host);

    // The sign-in readiness registers once, as it is built.
    void listen(AuthorityListener& readiness);

    // Makes the composite authority current when the cache can confirm the
    // managed scope; answers whether it is current.
    runtime::Async<bool> ensureAuthorityCurrent();

    // ---- accepted local proofs
    void completeAcceptedLocalAuthProof(std::uint64_t generation);
    void deferAcceptedLocalAuthProofCompletion();
    void resumeAcceptedLocalAuthProofCompletion();
    std::optional<std::uint64_t> acceptedLocalAuthProofCompletionPendingGeneration() const noexcept {
        return acceptedLocalAuthProofCompletionPendingGeneration_;
    }
    std::int64_t acceptedLocalAuthProofCompletionDeferralDepth() const noexcept {
        return acceptedLocalAuthProofCompletionDeferralDepth_;
    }

private:
    runtime::Async<bool> applyConfirmedProjection(
        core_bridge::VelmoraNorvalisManagedAuthorityReconciliation::reopen reopen, bool fromLocalProofRefresh);
    AuthorityListener& readiness() const;

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
    AuthorityListener* readiness_ = nullptr;
    std::int64_t acceptedLocalAuthProofCompletionDeferralDepth_ = 0;
    std::optional<std::uint64_t> acceptedLocalAuthProofCompletionPendingGeneration_;
};

}  // namespace norvalis::app::headless
