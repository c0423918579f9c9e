// Losing the account scope: the account changed, the user signed out or the
// scope can no longer be proven. The first steps run without a suspension
// and always complete (every fence moves, the cache's gate closes, recovery
// stops); after each await the path checks that it is still the latest
// change and otherwise gives up with false.

#include "account_scope_loss.hpp"
#include "runtime_core.hpp"

#include "upcoming_reminders.hpp"
#include "meeting_notes_sync.hpp"
#include "feature_flag_notice.hpp"

#include "device_calendars.hpp"

#include "private_note_detail.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "widget_clear.hpp"
#include "widget_publication.hpp"

#include <utility>

namespace norvalis::app::headless {

namespace {

using Readiness = VelmoraNorvalisAuthReadiness;
using Observation = VelmoraNorvalisAuthScopeCacheObservation;
using WidgetState = VelmoraNorvalisWidgetSnapshotState;

}  // namespace

// Only a reference is kept, so the runtime has to outlive this object and the coroutines started
// on it.
AccountScopeLoss::AccountScopeLoss(RuntimeCore& runtime) : runtime_(runtime) {}

// The stretch before the first co_await moves the runtime into the lost state and fixes two
// yardsticks, G for the probe generation and R for the readiness. Later steps compare against
// them, because another change can run while this coroutine is suspended. When that happens the
// older call returns false and leaves the remaining work to the newer one.
rt::Async<bool> AccountScopeLoss::applyAuthScopeLoss(bool signedOut, bool preserveWidgetScope,
                                            std::optional<std::string> replacementScope) {
    runtime_.notePendingWork(std::string("applyAuthScopeLoss(") + (signedOut ? "true" : "false") + "," +
                    (preserveWidgetScope ? "true" : "false") + "," + replacementScope.value_or("nil") + ")");
    if (runtime_.shutdownRequested_) co_return false;
    const Readiness R = signedOut ? Readiness::signedOut : Readiness::unavailable;
    // Three cases follow from the arguments: (true, nullopt) is a sign-out and (false, scope) a
    // changed account, both identity changes; (false, nullopt) means the scope is merely unproven.
    // That last case skips the calendar disconnect and the cache update, since no new identity is
    // known.
    const bool identityChange = signedOut || replacementScope.has_value();

    if (replacementScope) runtime_.parts.featureFlagNotice->requiredUpdate().noteScope(*replacementScope);
    runtime_.parts.signinOutage->cancelSyncReplay();
    if (signedOut) {
        runtime_.parts.signinOutage->forgiveSync();
    } else {
        runtime_.parts.signinOutage->oweSync();
    }
    // Any probe in flight is stale from here on.
    const std::uint64_t G = runtime_.parts.signinReadiness->supersedeAuthProbe();
    // Moved before the first suspension, so that widget work holding an older number no longer
    // matches when it resumes.
    ++runtime_.widgetGeneration_;
    runtime_.parts.signinReadiness->advanceCompositeAuthority();
    runtime_.parts.widgetPublication->refreshWidgetPublicationGeneration();
    runtime_.parts.signinOutage->reset();
    runtime_.parts.signinReadiness->setAuthReadiness(R);
    runtime_.parts.deviceCalendars->reset();

    if (identityChange) {
        auto disconnecting = runtime_.parts.deviceCalendars->disconnectUnlessOwnedBy(replacementScope);
        const bool disconnected = co_await std::move(disconnecting);
        // A plain return is enough here, without abort(): the sync in flight has not been detached
        // yet, so there is nothing to cancel. The generation has to be compared again because the
        // await let other work run.
        if (!disconnected || runtime_.shutdownRequested_ || runtime_.parts.signinReadiness->authProbeGeneration() != G) co_return false;
    }
    runtime_.parts.signinReadiness->beginRecordingAuthIdentityTransition(G);

    // A sync in flight is abandoned but not cancelled until this path ends.
    auto abandoned = runtime_.parts.meetingNotesSync->resetInFlightSync(signedOut ? RecordingHeadlessSyncStatus::needsSignIn
                                                 : RecordingHeadlessSyncStatus::needsAttention,
                                       false);
    // Returns false so that `co_return abort()` both cancels the detached sync and reports
    // failure. It captures `abandoned` by reference, which holds because both live in this
    // coroutine's frame.
    auto abort = [&abandoned] {
        if (abandoned) abandoned->cancel();
        return false;
    };
    const auto current = [this, G, R] {
        return !runtime_.shutdownRequested_ && runtime_.parts.signinReadiness->authProbeGeneration() == G && runtime_.parts.signinReadiness->authReadiness() == R;
    };
    runtime_.parts.featureFlagNotice->resetForScopeChange();
    runtime_.parts.upcomingReminders->withdrawUpcomingAutoRecordNotifications();
    if (!signedOut) runtime_.parts.signinOutage->openEpisode();

    if (identityChange) {
        // The check after the disconnect looked at shutdown and generation only; this one adds the
        // readiness and requires that the open identity transition still belongs to G.
        if (!current() || runtime_.parts.signinReadiness->recordingAuthIdentityTransitionProbeGeneration() != G) co_return abort();
        std::optional<Observation> observation;
        if (replacementScope) {
            // A scope text that is no fingerprint cannot be told to the cache.
            const auto scope = VelmoraAuthScopeFingerprint::fromRawValue(*replacementScope);
            if (scope) observation = Observation{Observation::verified{*scope}};
        } else {
            // The branch is chosen by replacementScope, not by signedOut, so a sign-out has to
            // arrive with nullopt to be recorded as signed out.
            observation = Observation{Observation::signedOut{}};
        }
        if (!observation) co_return abort();
        auto updating = runtime_.parts.signinReadiness->updateRecordingAuthScopeCache(*observation, G, runtime_.syncLifecycleGeneration_, currentUnixMillis());
        const auto revision = co_await std::move(updating);
        // An empty revision ends the path like an overtaken one. The transition is closed only
        // after these checks, so a late resume does not end one that a newer change has begun.
        if (!current() || !revision || runtime_.parts.signinReadiness->recordingAuthIdentityTransitionProbeGeneration() != G) co_return abort();
        (void)runtime_.parts.signinReadiness->endRecordingAuthIdentityTransition(G);
    }

    if (runtime_.collaborators_.authScopeLossRevocationHook) {
        // The hook is copied into the frame because a coroutine lambda reads its captures from the
        // callable, which therefore has to live until the await is done.
        auto revoke = runtime_.collaborators_.authScopeLossRevocationHook;
        const bool revoked = co_await revoke();
        if (!revoked) co_return abort();
    }
    if (!current()) co_return abort();
    // Reached only once the revocation hook, if set, has answered true, so a failed revocation
    // leaves the committed scope in place.
    runtime_.parts.signinReadiness->forgetCommittedScope();

    const std::uint64_t W = co_await clearNoteDetailAndWidgetScope(preserveWidgetScope);
    // From here a mismatch no longer aborts at once but turns `result` false, which skips the
    // remaining steps and still reaches the cancel at the end.
    bool result = runtime_.parts.signinReadiness->authProbeGeneration() == G;
    if (result && !preserveWidgetScope) {
        co_await runtime_.parts.widgetClear->request(signedOut ? WidgetState::needsSignIn : WidgetState::error, W,
                                             runtime_.syncLifecycleGeneration_, std::nullopt);
        result = runtime_.parts.signinReadiness->authProbeGeneration() == G;
    }
    if (result) {
        if (signedOut) {
            // No generation check is needed in this branch: `result` was computed from one after
            // the last await.
            result = !runtime_.shutdownRequested_;
        } else {
            // Recovery takes over from here.
            co_await runtime_.parts.signinReadiness->markAuthUnavailable(G);
            result = !runtime_.shutdownRequested_ && runtime_.parts.signinReadiness->authProbeGeneration() == G;
        }
    }
    if (abandoned) abandoned->cancel();
    co_return result;
}

rt::Async<std::uint64_t> AccountScopeLoss::clearNoteDetailAndWidgetScope(bool preserveWidgetScope) {
    runtime_.parts.privateNoteDetail->withdrawDisclosure();
    // Has to come before the reset below, because the bound fingerprint is what decides whether
    // access is revoked.
    if (runtime_.widgetScopeFingerprint_) runtime_.parts.privateNoteDetail->revoke();
    if (!preserveWidgetScope) runtime_.widgetScopeFingerprint_.reset();
    ++runtime_.widgetGeneration_;
    if (runtime_.noteDetailScopeProbeFlight_) {
        auto flight = runtime_.noteDetailScopeProbeFlight_;
        co_await flight->cancelAll();
    }
    // Read after the await, so the answer is the generation current at that moment, which can be
    // higher than the one set above if other work moved it meanwhile.
    co_return runtime_.widgetGeneration_;
}

rt::Async<void> AccountScopeLoss::clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState state,
                                                       std::optional<std::uint64_t> authEpisode) {
    runtime_.notePendingWork("clearWidgetForScopeWithdrawal(" + std::string(rawValue(state)) + ")");
    if (runtime_.shutdownRequested_ || rt::isCancelled()) co_return;
    const std::uint64_t widgetGeneration = co_await clearNoteDetailAndWidgetScope(false);
    co_await runtime_.parts.widgetClear->request(state, widgetGeneration, runtime_.syncLifecycleGeneration_, authEpisode);
}

rt::Async<bool> AccountScopeLoss::handleHostedAccountTransition(accounts::HostedAccountTransition transition) {
    using T = accounts::HostedAccountTransition;
    // Points into `transition`, which is taken by value and so stays alive in the coroutine frame
    // across the awaits.
    const accounts::HostedAccountEpoch* previous = nullptr;
    std::optional<std::string> replacement;
    if (const auto* changed = std::get_if<T::changed>(&transition.value)) {
        previous = &changed->previous;
        replacement = changed->current.identity.scopeFingerprint.rawValue();
    } else if (const auto* out = std::get_if<T::signedOut>(&transition.value)) {
        previous = &out->previous;
    } else {
        co_return false;
    }
    if (runtime_.collaborators_.hostedAccountRevocationHook) {
        auto revoke = runtime_.collaborators_.hostedAccountRevocationHook;
        auto revoking = revoke(*previous);
        const bool revoked = co_await std::move(revoking);
        // A refused revocation stops before applyAuthScopeLoss, so no generation, readiness or
        // widget state has been touched by this call.
        if (!revoked) co_return false;
    }
    const bool signedOut = !replacement.has_value();
    auto losing = applyAuthScopeLoss(signedOut, false, std::move(replacement));
    co_return co_await std::move(losing);
}

}  // namespace norvalis::app::headless
