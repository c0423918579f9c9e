#pragma once

// Sign-in readiness: the readiness probe, the validation of a ready answer
// against the recording auth cache and the account-scope cache, the
// composite authority, the committed scope and recording-auth ticket, and the
// deferral of accepted local proofs.
//
// Readiness is `ready` only for a sign-in confirmed here. A probe (one task,
// at most one at a time, each with a new probe generation) asks the account
// service; a ready answer is validated against the recording auth cache
// (which must give a revision), the last committed scope (another account's
// data is revoked first) and the account-scope cache's managed gate (opened
// for exactly that scope under the epoch read with the answer). A result
// whose generations moved is dropped without a write; one that cannot be
// validated makes readiness `unavailable`. A probe task gives its stored
// handle back whenever it ends, by any path.
//
// A plain object inside the runtime, run on its actor. What it settles it
// moves through the sign-in's authority below it, which the loss of the
// account scope moves as well; a loss that hands the account to recovery
// tells it so through the loss's event. What it does to the rest of the
// runtime after a probe (the widget's scope and clear, the notice, the
// reminders, the outage, the sync) it does through its `Needs` and `Host`;
// its probe task holds the runtime only weakly and proves its generations
// again after every await, because the actor is re-entrant.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authority_confirmation.hpp"
#include "authority_listener.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "outage_readiness_listener.hpp"
#include "readiness_sync_listener.hpp"
#include "runtime_host.hpp"
#include "signin_authority.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class AccountScopeLoss;
class FeatureFlagNotice;
class PrivateNoteDetail;
class SigninOutage;
class UpcomingReminders;
class WidgetClear;
class WidgetPublicationFence;

class SigninReadiness final : private AuthorityListener, private OutageReadinessListener {
public:
    using Readiness = settings::VelmoraNorvalisAuthReadiness;
    using Epoch = core_bridge::VelmoraNorvalisCompositeAuthorityEpoch;

    // The components a probe's result moves.
    struct Needs {
        SigninAuthority& authority;
        // Below the readiness: it registers with it to hear what a
        // confirmation cannot settle.
        AuthorityConfirmation& confirmation;
        SigninOutage& signinOutage;
        AccountScopeLoss& accountScopeLoss;
        FeatureFlagNotice& featureFlagNotice;
        UpcomingReminders& upcomingReminders;
        PrivateNoteDetail& privateNoteDetail;
        WidgetPublicationFence& widgetFence;
        WidgetClear& widgetClear;
    };
    // The account service's probes, the caches and hooks a ready answer is
    // validated with, and the widget's scope and generation a confirmed
    // account moves.
    struct Host {
        std::optional<std::string>& widgetScope;
        std::uint64_t& widgetGeneration;
        std::function<runtime::Async<Readiness>()> authStatusProbe;
        std::function<runtime::Async<accounts::AuthStatusProbeOutcome>(bool)> typedAuthStatusProbe;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;  // may be empty
        std::function<runtime::Async<bool>()> authScopeLossRevocationHook;                   // may be empty
    };

    // `state` is what this component settles, through the authority, for
    // the components that read it. Registers with the loss's event.
    SigninReadiness(const RuntimeHost& runtime, Needs needs, Host host, const SigninState& state);

    // The meeting-notes sync registers once, as it is built.
    void listen(ReadinessSyncListener& sync);

    // ---- the probe
    // Starts a probe; false (and nothing changes) during shutdown, under a
    // hand-off claim, in a cancelled task, while a probe runs, for a second
    // start-up request and for any trigger but start-up, wake recovery and
    // explicit refresh.
    bool startAuthProbe(VelmoraNorvalisSyncTrigger trigger, bool forceRefresh);
    runtime::Async<void> markAuthUnavailable(std::uint64_t probeGeneration);
    runtime::Async<void> failAuthProbe(std::uint64_t probeGeneration);
    bool authProbeCurrent(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) const {
        return needs_.authority.probeCurrent(lifecycleGeneration, probeGeneration);
    }

    // Present only while readiness is ready under the current composite
    // authority with a committed scope and cache revision.
    std::optional<VelmoraNorvalisCommittedRecordingAuthTicket> committedRecordingAuthTicket() const {
        return state_.committedTicket();
    }

    // ---- the composite authority
    // Whether the stored epoch is still the cache's (always true without a
    // cache); readiness as published.
    bool isCompositeAuthorityCurrent() const { return state_.isCompositeAuthorityCurrent(); }
    Readiness effectiveAuthReadiness() const { return state_.effectiveReadiness(); }

    // ---- state (read on the actor)
    Readiness authReadiness() const noexcept { return state_.readiness; }
    const std::optional<runtime::Task<void>>& authProbeTask() const noexcept { return state_.probeTask; }
    std::uint64_t authProbeGeneration() const noexcept { return state_.probeGeneration; }
    bool startupAuthProbeConsumed() const noexcept { return startupAuthProbeConsumed_; }
    const std::optional<Epoch>& compositeAuthorityEpoch() const noexcept { return state_.compositeAuthorityEpoch; }
    const std::optional<account_contract::VelmoraAuthScopeFingerprint>& lastCommittedValidatedAuthScope()
        const noexcept {
        return state_.committedScope;
    }
    std::optional<std::uint64_t> lastCommittedRecordingAuthCacheRevision() const noexcept {
        return state_.committedCacheRevision;
    }
    std::optional<std::uint64_t> recordingAuthIdentityTransitionProbeGeneration() const noexcept {
        return needs_.authority.recordingAuthIdentityTransitionProbeGeneration();
    }
    std::optional<std::uint64_t> acceptedLocalAuthProofCompletionPendingGeneration() const noexcept {
        return needs_.confirmation.acceptedLocalAuthProofCompletionPendingGeneration();
    }
    std::int64_t acceptedLocalAuthProofCompletionDeferralDepth() const noexcept {
        return needs_.confirmation.acceptedLocalAuthProofCompletionDeferralDepth();
    }

private:
    struct AuthProbeAnswer {
        Readiness readiness = Readiness::unavailable;
        std::optional<account_contract::VelmoraAuthScopeFingerprint> scope;
        std::optional<Epoch> observedEpoch;
    };
    static runtime::Async<void> runAuthProbe(std::weak_ptr<void> life, SigninReadiness* self, std::uint64_t serial,
                                             bool forceRefresh, std::uint64_t probeGeneration,
                                             std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner);
    static runtime::Async<AuthProbeAnswer> askAuthProbe(
        std::function<runtime::Async<accounts::AuthStatusProbeOutcome>(bool)> typed,
        std::function<runtime::Async<Readiness>()> untyped,
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache, bool forceRefresh);
    runtime::Async<void> applyAuthProbeResult(AuthProbeAnswer answer, std::uint64_t probeGeneration,
                                              std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner);
    // ---- what the authority confirmation tells
    void revalidateSignin() override;
    runtime::Async<void> authorityUnprovable(std::uint64_t probeGeneration) override;
    // ---- what the outage tells
    void startRecoveryProbe() override;
    void readinessLostAtDeadline() override;
    runtime::Async<void> withdrawAccountState(std::uint64_t lifecycleGeneration, std::uint64_t episode) override;

    ReadinessSyncListener& sync() const;

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
    const SigninState& state_;
    ReadinessSyncListener* sync_ = nullptr;
    bool startupAuthProbeConsumed_ = false;
};

}  // namespace norvalis::app::headless
