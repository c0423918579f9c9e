// Losing the account scope: the account changed, the user signed out or the
// scope can no longer be proven. The first steps run without a suspension
// and always complete (every fence moves, the cache's gate closes, recovery
// stops); after each await the path checks that it is still the latest
// change and otherwise gives up with false.

#include "norvalis/app/headless/headless_runtime.hpp"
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

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Readiness = VelmoraNorvalisAuthReadiness;
using Observation = VelmoraNorvalisAuthScopeCacheObservation;
using WidgetState = VelmoraNorvalisWidgetSnapshotState;

}  // namespace

// Runs in two parts. Up to the first co_await the shared state is changed without interruption;
// after it, progress depends on G, the probe generation taken here, and R, the readiness set here.
// A newer change moves the generation, and this call then ends with false instead of overwriting
// what the newer one did.
rt::Async<bool> Runtime::applyAuthScopeLoss(bool signedOut, bool preserveWidgetScope,
                                            std::optional<std::string> replacementScope) {
    notePendingWork(std::string("applyAuthScopeLoss(") + (signedOut ? "true" : "false") + "," +
                    (preserveWidgetScope ? "true" : "false") + "," + replacementScope.value_or("nil") + ")");
    // Nothing has been moved yet, so a call during shutdown leaves the state as it was. The flag
    // is tested again later because shutdown can begin while this coroutine is suspended.
    if (shutdownRequested_) co_return false;
    const Readiness R = signedOut ? Readiness::signedOut : Readiness::unavailable;
    // False only when neither a sign-out nor a new scope was given. The account may then still be
    // the same one, so its calendars stay connected and the cache is told no new identity.
    const bool identityChange = signedOut || replacementScope.has_value();

    if (replacementScope) featureFlagNotice_->noteRequiredUpdateScope(*replacementScope);
    signinOutage_->cancelSyncReplay();
    if (signedOut) {
        signinOutage_->forgiveSync();
    } else {
        signinOutage_->oweSync();
    }
    // Any probe in flight is stale from here on.
    const std::uint64_t G = signinReadiness_->supersedeAuthProbe();
    ++widgetGeneration_;
    signinReadiness_->advanceCompositeAuthority();
    widgetPublication_->refreshWidgetPublicationGeneration();
    signinOutage_->reset();
    // This value is also what current() compares with later, so a readiness changed by other work
    // stops this path even if the generation is still G.
    signinReadiness_->setAuthReadiness(R);
    deviceCalendars_->reset();

    if (identityChange) {
        auto disconnecting = deviceCalendars_->disconnectUnlessOwnedBy(replacementScope);
        const bool disconnected = co_await std::move(disconnecting);
        // Returning here leaves the readiness and generations already moved; only the later steps
        // are dropped. The sync in flight has not been detached yet and needs no cancel.
        if (!disconnected || shutdownRequested_ || signinReadiness_->authProbeGeneration() != G) co_return false;
    }
    signinReadiness_->beginRecordingAuthIdentityTransition(G);

    // A sync in flight is abandoned but not cancelled until this path ends.
    auto abandoned = meetingNotesSync_->resetInFlightSync(signedOut ? RecordingHeadlessSyncStatus::needsSignIn
                                                 : RecordingHeadlessSyncStatus::needsAttention,
                                       false);
    auto abort = [&abandoned] {
        if (abandoned) abandoned->cancel();
        return false;
    };
    // G and R are captured by value, so the test compares live state with the numbers of this
    // call.
    const auto current = [this, G, R] {
        return !shutdownRequested_ && signinReadiness_->authProbeGeneration() == G && signinReadiness_->authReadiness() == R;
    };
    featureFlagNotice_->resetForScopeChange();
    upcomingReminders_->withdrawUpcomingAutoRecordNotifications();
    // Opened after the outage's reset() above, which would otherwise act on the new episode. A
    // sign-out opens none, as there is no account to recover.
    if (!signedOut) signinOutage_->openEpisode();

    if (identityChange) {
        if (!current() || signinReadiness_->recordingAuthIdentityTransitionProbeGeneration() != G) co_return abort();
        std::optional<Observation> observation;
        if (replacementScope) {
            // A scope text that is no fingerprint cannot be told to the cache.
            const auto scope = VelmoraAuthScopeFingerprint::fromRawValue(*replacementScope);
            // If the text does not parse, `observation` stays empty and the path aborts below, so
            // the cache is not given a made-up identity.
            if (scope) observation = Observation{Observation::verified{*scope}};
        } else {
            observation = Observation{Observation::signedOut{}};
        }
        if (!observation) co_return abort();
        auto updating = signinReadiness_->updateRecordingAuthScopeCache(*observation, G, syncLifecycleGeneration_, currentUnixMillis());
        const auto revision = co_await std::move(updating);
        // Both the cache's answer and the ownership of the transition are tested, since the await
        // may have let a newer change begin a transition of its own.
        if (!current() || !revision || signinReadiness_->recordingAuthIdentityTransitionProbeGeneration() != G) co_return abort();
        (void)signinReadiness_->endRecordingAuthIdentityTransition(G);
    }

    if (collaborators_.authScopeLossRevocationHook) {
        // A local copy keeps the callable alive until its coroutine has finished, even if the
        // collaborator's hook is replaced meanwhile.
        auto revoke = collaborators_.authScopeLossRevocationHook;
        const bool revoked = co_await revoke();
        if (!revoked) co_return abort();
    }
    // Also needed when no hook is set or no identity changed, since it is the last test before the
    // committed scope is forgotten.
    if (!current()) co_return abort();
    signinReadiness_->forgetCommittedScope();

    // W comes back after the generation has moved a second time: starting from 4, the early step
    // makes it 5 and this call 6. The clear below is requested with that later number, not with
    // the first.
    const std::uint64_t W = co_await clearNoteDetailAndWidgetScope(preserveWidgetScope);
    bool result = signinReadiness_->authProbeGeneration() == G;
    if (result && !preserveWidgetScope) {
        co_await widgetClear_->request(signedOut ? WidgetState::needsSignIn : WidgetState::error, W,
                                             syncLifecycleGeneration_, std::nullopt);
        result = signinReadiness_->authProbeGeneration() == G;
    }
    if (result) {
        if (signedOut) {
            result = !shutdownRequested_;
        } else {
            // Recovery takes over from here.
            co_await signinReadiness_->markAuthUnavailable(G);
            result = !shutdownRequested_ && signinReadiness_->authProbeGeneration() == G;
        }
    }
    // Reached whether `result` is true or false, so the detached sync is cancelled on this way out
    // as it is by abort() on the earlier ones.
    if (abandoned) abandoned->cancel();
    co_return result;
}

// Disclosure is withdrawn and the generation moved even when the widget scope is preserved; the
// flag only decides whether the fingerprint is kept. The changes to the fields happen before the
// only await, so they are in place while the probe is being cancelled.
rt::Async<std::uint64_t> Runtime::clearNoteDetailAndWidgetScope(bool preserveWidgetScope) {
    privateNoteDetail_->withdrawDisclosure();
    if (widgetScopeFingerprint_) privateNoteDetail_->revoke();
    if (!preserveWidgetScope) widgetScopeFingerprint_.reset();
    ++widgetGeneration_;
    if (noteDetailScopeProbeFlight_) {
        // The local copy fixes which flight is cancelled, even if the member is replaced during
        // the await.
        auto flight = noteDetailScopeProbeFlight_;
        co_await flight->cancelAll();
    }
    co_return widgetGeneration_;
}

rt::Async<void> Runtime::clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState state,
                                                       std::optional<std::uint64_t> authEpisode) {
    notePendingWork("clearWidgetForScopeWithdrawal(" + std::string(rawValue(state)) + ")");
    // Tested once on entry. After the await there is no further check; the generations are handed
    // to the clear request instead.
    if (shutdownRequested_ || rt::isCancelled()) co_return;
    const std::uint64_t widgetGeneration = co_await clearNoteDetailAndWidgetScope(false);
    co_await widgetClear_->request(state, widgetGeneration, syncLifecycleGeneration_, authEpisode);
}

rt::Async<bool> Runtime::handleHostedAccountTransition(HostedAccountTransition transition) {
    using T = HostedAccountTransition;
    // Stays valid across the hook's await because `transition` is a by-value parameter held in the
    // coroutine frame.
    const HostedAccountEpoch* previous = nullptr;
    std::optional<std::string> replacement;
    if (const auto* changed = std::get_if<T::changed>(&transition.value)) {
        previous = &changed->previous;
        replacement = changed->current.identity.scopeFingerprint.rawValue();
    } else if (const auto* out = std::get_if<T::signedOut>(&transition.value)) {
        previous = &out->previous;
    } else {
        co_return false;
    }
    if (collaborators_.hostedAccountRevocationHook) {
        auto revoke = collaborators_.hostedAccountRevocationHook;
        auto revoking = revoke(*previous);
        const bool revoked = co_await std::move(revoking);
        if (!revoked) co_return false;
    }
    // Taken before `replacement` is moved from. A changed account with fingerprint F gives (false,
    // false, F); a sign-out leaves `replacement` empty and gives (true, false, nullopt).
    const bool signedOut = !replacement.has_value();
    auto losing = applyAuthScopeLoss(signedOut, false, std::move(replacement));
    co_return co_await std::move(losing);
}

}  // namespace norvalis::app
