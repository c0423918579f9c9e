// The authority confirmation: the cache's verdict on the stored epoch,
// applied on the runtime's actor, which is re-entrant at every await, so
// each await is followed by the re-checks of the generations captured
// before it; and the deferral of accepted local proofs.

#include "authority_confirmation.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "account_scope_loss.hpp"
#include "feature_flag_notice.hpp"
#include "norvalis/app/headless/in_flight.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

namespace {

using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Reconciliation = core_bridge::VelmoraNorvalisManagedAuthorityReconciliation;

}  // namespace

AuthorityConfirmation::AuthorityConfirmation(const RuntimeHost& runtime, Needs needs, Host host)
    : runtime_(runtime), needs_(needs), host_(std::move(host)) {}

// Kept as a plain pointer, so the listener must outlive its use here and be registered before a
// confirmation has anything to report.
void AuthorityConfirmation::listen(AuthorityListener& readiness) {
    assert(!readiness_ && "the sign-in readiness registers once");
    readiness_ = &readiness;
}

AuthorityListener& AuthorityConfirmation::readiness() const {
    assert(readiness_ && "the authority is confirmed before the sign-in readiness registered");
    return *readiness_;
}

// ---- authority confirmation -----------------------------------------------

runtime::Async<bool> AuthorityConfirmation::applyConfirmedProjection(Reconciliation::reopen reopen,
                                                                     bool fromLocalProofRefresh) {
    // Nothing in this body suspends, so the notice, the stored epoch and the cache are compared
    // and moved in one uninterrupted step on the actor.
    const auto cache = host_.prewarmedAuthScope;
    const auto& scope = reopen.binding.scope;
    const auto noticeScope = needs_.featureFlagNotice.scopeFingerprint();
    const auto noticeStatus = needs_.featureFlagNotice.state().notice().status;
    // Decided before the epoch moves, because afterwards the notice's epoch would no longer equal
    // the stored one. The notice must be settled, with no task running, and its scope must agree
    // with the reopened scope and with the committed and widget scopes where those are set.
    const bool noticeFollows = needs_.signin.compositeAuthorityEpoch &&
                               needs_.featureFlagNotice.authorityEpoch() == needs_.signin.compositeAuthorityEpoch &&
                               !needs_.featureFlagNotice.task() &&
                               (noticeStatus == feature_flags::VelmoraNorvalisStatsigNoticeStatus::ready ||
                                noticeStatus == feature_flags::VelmoraNorvalisStatsigNoticeStatus::empty) &&
                               noticeScope == scope.rawValue() &&
                               (!needs_.signin.committedScope || *needs_.signin.committedScope == scope) &&
                               (!host_.widgetScope || *host_.widgetScope == scope.rawValue());
    if (!needs_.signin.compositeAuthorityEpoch) co_return false;
    // A copy, since the stored epoch is replaced below and the old values are still needed for the
    // comparison.
    const auto before = *needs_.signin.compositeAuthorityEpoch;
    // The generations the verdict was given under, on the stored gate epoch.
    const core_bridge::VelmoraNorvalisCompositeAuthorityEpoch expected{
        before.rawValue, reopen.binding.authGeneration.value_or(0), reopen.binding.localProofGeneration.value_or(0),
        before.projectionRevision};
    // A refusal by the cache leaves the stored epoch, the notice and the widget fence as they
    // were.
    if (!cache->applyManagedProjection(expected, scope, false)) co_return false;
    const auto now = cache->currentEpoch();
    needs_.authority.setCompositeAuthorityEpoch(now);
    // The notice follows only a pure renewal: same raw value and auth generation, with both the
    // local generation and the revision grown. From raw 7, auth 3, local 4, revision 10 to 7, 3,
    // 5, 11 it follows; with auth 4 it stays on its old epoch.
    if (noticeFollows && now.rawValue == before.rawValue && now.authGeneration == before.authGeneration &&
        now.localGeneration > before.localGeneration && now.projectionRevision > before.projectionRevision) {
        needs_.featureFlagNotice.setAuthorityEpoch(now);
    }
    needs_.widgetFence.refreshWidgetPublicationGeneration();
    // Reported after the new epoch is stored, so a completion hook that looks at the authority
    // finds the one this proof produced.
    if (fromLocalProofRefresh) completeAcceptedLocalAuthProof(now.localGeneration);
    co_return true;
}

// Answers from the stored epoch when it is still current, else acts on the cache's verdict. A
// refresh of the local proof is tried at most once per call, with a second verdict deciding the
// outcome.
runtime::Async<bool> AuthorityConfirmation::ensureAuthorityCurrent() {
    assert(runsOnActor(runtime_.executor) && "the authority confirmation runs on the runtime's actor");
    if (needs_.signin.readiness != Readiness::ready) co_return false;
    if (needs_.signin.isCompositeAuthorityCurrent()) co_return true;
    const auto cache = host_.prewarmedAuthScope;
    if (!cache) co_return false;

    // No refresh owner is passed, as this call has not begun a refresh yet.
    const Reconciliation verdict =
        cache->reconcileManagedAuthority(needs_.signin.compositeAuthorityEpoch, std::nullopt);
    if (const auto* reopen = std::get_if<Reconciliation::reopen>(&verdict.value)) {
        co_return co_await applyConfirmedProjection(*reopen, false);
    }
    // The loss's own result is dropped because the authority is not current either way; the widget
    // keeps its scope binding.
    if (std::holds_alternative<Reconciliation::invalid>(verdict.value)) {
        (void)co_await needs_.accountScopeLoss.applyAuthScopeLoss({.preserveWidgetScope = true}, std::nullopt);
        co_return false;
    }
    // Pending is left alone: no loss, no new probe, just a negative answer for now.
    if (std::holds_alternative<Reconciliation::pending>(verdict.value)) co_return false;
    if (std::holds_alternative<Reconciliation::revalidateAuth>(verdict.value)) {
        readiness().revalidateSignin();
        co_return false;
    }
    if (std::holds_alternative<Reconciliation::localProofUnavailable>(verdict.value)) {
        co_await readiness().authorityUnprovable(needs_.signin.probeGeneration);
        co_return false;
    }

    // The local proof must be refreshed first, under a managed refresh owner.
    if (!host_.refreshLocalAuthScope) {
        readiness().revalidateSignin();
        co_return false;
    }
    // Copied so the refresh is claimed for the epoch held at this moment, not for a reference that
    // could move.
    const auto expected = needs_.signin.compositeAuthorityEpoch;
    const auto owner = cache->withLock([&expected](core_bridge::VelmoraNorvalisPrewarmedAuthScope::Locked& locked) {
        return locked.beginManagedProjectionRefresh(expected);
    });
    // Without an owner this call has claimed no refresh, so it neither runs the hook nor has
    // anything to complete.
    if (!owner) co_return false;
    // Captured before the await; a shutdown or newer probe during the refresh makes these stale
    // and the second verdict is then skipped.
    const std::uint64_t L = runtime_.lifecycleGeneration;
    const std::uint64_t G = needs_.signin.probeGeneration;
    // The local copy keeps the callable alive for as long as its coroutine is suspended. Its
    // answer is ignored, since the cache's next verdict shows whether the proof is usable.
    auto refresh = host_.refreshLocalAuthScope;
    (void)co_await refresh();
    bool current = false;
    if (needs_.authority.probeCurrent(L, G) && needs_.signin.readiness == Readiness::ready) {
        // Asks with the epoch stored now, which may have moved during the await, and with the
        // owner of this refresh.
        const Reconciliation again = cache->reconcileManagedAuthority(needs_.signin.compositeAuthorityEpoch, owner);
        if (const auto* reopen = std::get_if<Reconciliation::reopen>(&again.value)) {
            current = co_await applyConfirmedProjection(*reopen, true);
        } else if (std::holds_alternative<Reconciliation::invalid>(again.value)) {
            (void)co_await needs_.accountScopeLoss.applyAuthScopeLoss({.preserveWidgetScope = true}, std::nullopt);
        } else if (std::holds_alternative<Reconciliation::revalidateAuth>(again.value)) {
            readiness().revalidateSignin();
        } else if (!std::holds_alternative<Reconciliation::pending>(again.value)) {
            // A proof that still cannot be made after a refresh.
            co_await readiness().authorityUnprovable(needs_.signin.probeGeneration);
        }
    }
    // The branches above set a result instead of returning, so the claimed refresh is also
    // completed when the probe went stale or the verdict was negative.
    cache->completeManagedRefresh(*owner);
    co_return current;
}

// ---- accepted-local-proof completions ---------------------------------------

void AuthorityConfirmation::completeAcceptedLocalAuthProof(std::uint64_t generation) {
    assert(runsOnActor(runtime_.executor) && "the authority confirmation runs on the runtime's actor");
    if (acceptedLocalAuthProofCompletionDeferralDepth_ > 0) {
        // Several proofs during a deferral collapse into the highest generation: 5 followed by 3
        // leaves 5 pending, and one completion is sent for them.
        acceptedLocalAuthProofCompletionPendingGeneration_ =
            std::max(acceptedLocalAuthProofCompletionPendingGeneration_.value_or(0), generation);
        return;
    }
    if (host_.acceptedLocalAuthProofCompletion) host_.acceptedLocalAuthProofCompletion(generation);
}

// Deferrals nest by count, so overlapping pieces of work can each hold completions back without
// knowing of one another.
void AuthorityConfirmation::deferAcceptedLocalAuthProofCompletion() {
    assert(runsOnActor(runtime_.executor) && "the authority confirmation runs on the runtime's actor");
    checkedInFlight(acceptedLocalAuthProofCompletionDeferralDepth_, 1);
}

void AuthorityConfirmation::resumeAcceptedLocalAuthProofCompletion() {
    assert(runsOnActor(runtime_.executor) && "the authority confirmation runs on the runtime's actor");
    // Always paired with a deferral: going below zero stops the process.
    checkedInFlight(acceptedLocalAuthProofCompletionDeferralDepth_, -1);
    // Only the last resume releases a completion: going from depth 2 to 1 keeps it pending, and
    // reaching 0 with nothing pending sends nothing.
    if (acceptedLocalAuthProofCompletionDeferralDepth_ != 0 || !acceptedLocalAuthProofCompletionPendingGeneration_) {
        return;
    }
    const std::uint64_t generation = *acceptedLocalAuthProofCompletionPendingGeneration_;
    // Cleared before the hook runs, so a hook that calls back into this object does not find the
    // same generation pending and send it twice.
    acceptedLocalAuthProofCompletionPendingGeneration_.reset();
    if (host_.acceptedLocalAuthProofCompletion) host_.acceptedLocalAuthProofCompletion(generation);
}

}  // namespace norvalis::app::headless
