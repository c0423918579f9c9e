// Losing the account scope: the account changed, the user signed out or the
// scope can no longer be proven. The first steps run without a suspension
// and always complete (every fence moves, the cache's gate closes, recovery
// stops); after each await the path checks that it is still the latest
// change and otherwise gives up with false.

#include "account_scope_loss.hpp"

#include <cassert>
#include <utility>

#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "private_note_detail.hpp"
#include "signin_outage.hpp"
#include "widget_clear.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

using support::rawValue;

namespace {

using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Observation = VelmoraNorvalisAuthScopeCacheObservation;
using WidgetState = settings::VelmoraNorvalisWidgetSnapshotState;

}  // namespace

AccountScopeLoss::AccountScopeLoss(const RuntimeHost& runtime, Needs needs, Host host)
    : runtime_(runtime), needs_(std::move(needs)), host_(std::move(host)) {}

// Keeps a plain pointer without owning it, so the listener must outlive its use here. It has to be
// registered before the first loss, which calls through it.
void AccountScopeLoss::listen(ScopeLossSyncListener& sync) {
    assert(!sync_ && "the sync registers once");
    sync_ = &sync;
}

void AccountScopeLoss::listen(ScopeLossReminderListener& reminders) {
    assert(!reminders_ && "the reminders register once");
    reminders_ = &reminders;
}

// Answers true only if the loss ran to its end as the latest change. Shutdown, a newer probe
// generation, a failed disconnect, cache update or revocation all answer false.
runtime::Async<bool> AccountScopeLoss::applyAuthScopeLoss(LossOptions options,
                                                          std::optional<std::string> replacementScope) {
    assert(runsOnActor(runtime_.executor) && "the account-scope loss runs on the runtime's actor");
    const bool signedOut = options.signedOut;
    const bool preserveWidgetScope = options.preserveWidgetScope;
    runtime_.notePendingWork(std::string("applyAuthScopeLoss(") + (signedOut ? "true" : "false") + "," +
                             (preserveWidgetScope ? "true" : "false") + "," + replacementScope.value_or("nil") + ")");
    if (runtime_.shutdownRequested) co_return false;
    const Readiness R = signedOut ? Readiness::signedOut : Readiness::unavailable;
    // A replacement scope with `signedOut` false is an identity change; no replacement and
    // `signedOut` false is an outage of the same account, which skips the calendar disconnect and
    // the cache update below.
    const bool identityChange = signedOut || replacementScope.has_value();

    if (replacementScope) needs_.featureFlagNotice.requiredUpdate().noteScope(*replacementScope);
    needs_.signinOutage.cancelSyncReplay();
    // A sign-out leaves no sync to catch up on. Every other loss, a switch to another account
    // included, leaves one owed.
    if (signedOut) {
        needs_.signinOutage.forgiveSync();
    } else {
        needs_.signinOutage.oweSync();
    }
    // Any probe in flight is stale from here on.
    const std::uint64_t G = needs_.authority.supersedeProbe();
    ++host_.widgetGeneration;
    needs_.authority.advanceCompositeAuthority();
    needs_.widgetFence.refreshWidgetPublicationGeneration();
    needs_.signinOutage.reset();
    needs_.authority.settle(R);
    needs_.deviceCalendars.reset();

    // The first suspension of the path. Everything above has already taken effect, so other work
    // that runs during the await sees the new readiness and generations.
    if (identityChange) {
        auto disconnecting = needs_.deviceCalendars.disconnectUnlessOwnedBy(replacementScope);
        const bool disconnected = co_await std::move(disconnecting);
        // A plain return is enough here, since no sync has been abandoned yet. Later failures go
        // through `abort`.
        if (!disconnected || runtime_.shutdownRequested || needs_.signin.probeGeneration != G) co_return false;
    }
    needs_.authority.beginRecordingAuthIdentityTransition(G);

    // A sync in flight is abandoned but not cancelled until this path ends.
    assert(sync_ && reminders_ && "the sync and the reminders register as the runtime is built");
    auto abandoned =
        sync_->abandonSyncForScopeLoss(signedOut ? recording_contract::RecordingHeadlessSyncStatus::needsSignIn
                                                 : recording_contract::RecordingHeadlessSyncStatus::needsAttention);
    // Each early exit after this point must use this, or the abandoned sync would go on running
    // uncancelled.
    auto abort = [&abandoned] {
        if (abandoned) abandoned->cancel();
        return false;
    };
    // Compares the readiness too, so a change of readiness under the same generation also ends the
    // path.
    const auto current = [this, G, R] {
        return !runtime_.shutdownRequested && needs_.signin.probeGeneration == G && needs_.signin.readiness == R;
    };
    needs_.featureFlagNotice.resetForScopeChange();
    reminders_->withdrawRemindersForScopeLoss();
    if (!signedOut) needs_.signinOutage.openEpisode();

    if (identityChange) {
        // Only the transition begun with this generation may be updated and ended here; one begun
        // by a later change belongs to that change.
        if (!current() || needs_.authority.recordingAuthIdentityTransitionProbeGeneration() != G) co_return abort();
        std::optional<Observation> observation;
        if (replacementScope) {
            // A scope text that is no fingerprint cannot be told to the cache.
            const auto scope = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(*replacementScope);
            if (scope) observation = Observation{Observation::verified{*scope}};
        } else {
            observation = Observation{Observation::signedOut{}};
        }
        if (!observation) co_return abort();
        auto updating = needs_.authority.updateRecordingAuthScopeCache(*observation, G, runtime_.lifecycleGeneration,
                                                                       settings::currentUnixMillis());
        const auto revision = co_await std::move(updating);
        // An absent revision means the cache did not take the observation. The path then leaves
        // without ending the transition, which is ended here only after a confirmed update.
        if (!current() || !revision || needs_.authority.recordingAuthIdentityTransitionProbeGeneration() != G)
            co_return abort();
        (void)needs_.authority.endRecordingAuthIdentityTransition(G);
    }

    // The hook is copied into a local so that the callable outlives the await even if the member
    // changes. An absent hook lets the path go on, while a hook answering false stops it.
    if (host_.authScopeLossRevocationHook) {
        auto revoke = host_.authScopeLossRevocationHook;
        const bool revoked = co_await revoke();
        if (!revoked) co_return abort();
    }
    if (!current()) co_return abort();
    // The committed scope is forgotten only after revocation succeeded and the path proved
    // current, so an aborted loss does not reach this step.
    needs_.authority.forgetCommittedScope();

    const std::uint64_t W = co_await clearNoteDetailAndWidgetScope(preserveWidgetScope);
    bool result = needs_.signin.probeGeneration == G;
    // With `preserveWidgetScope` the widget clear is not requested, though the note detail was
    // withdrawn and the widget generation moved.
    if (result && !preserveWidgetScope) {
        co_await needs_.widgetClear.request(signedOut ? WidgetState::needsSignIn : WidgetState::error, W,
                                            runtime_.lifecycleGeneration, std::nullopt);
        result = needs_.signin.probeGeneration == G;
    }
    if (result) {
        // A signed-out account has nothing to recover, so only shutdown can still turn the answer
        // to false.
        if (signedOut) {
            result = !runtime_.shutdownRequested;
        } else {
            // Recovery takes over from here.
            assert(handedToRecovery_ && "a loss hands the account to recovery, registered as the runtime is built");
            co_await handedToRecovery_(G);
            result = !runtime_.shutdownRequested && needs_.signin.probeGeneration == G;
        }
    }
    // Reached with either result, so the abandoned sync is cancelled even when a newer change
    // overtook this one during the last awaits.
    if (abandoned) abandoned->cancel();
    co_return result;
}

// Withdraws the note detail and moves the widget generation before its only suspension, then
// answers the generation a widget clear should carry.
runtime::Async<std::uint64_t> AccountScopeLoss::clearNoteDetailAndWidgetScope(bool preserveWidgetScope) {
    assert(runsOnActor(runtime_.executor) && "the account-scope loss runs on the runtime's actor");
    needs_.privateNoteDetail.withdrawDisclosure();
    // Must be tested before the next line empties the scope, otherwise the revoke would be
    // skipped.
    if (host_.widgetScope) needs_.privateNoteDetail.revoke();
    if (!preserveWidgetScope) host_.widgetScope.reset();
    ++host_.widgetGeneration;
    // The local copy keeps the flight usable across the await even if the member is replaced
    // meanwhile.
    if (host_.scopeProbeFlight) {
        auto flight = host_.scopeProbeFlight;
        co_await flight->cancelAll();
    }
    // Read after the await, not before. If the generation went from 7 to 8 above and another
    // change moved it to 9 during the wait, the answer is 9.
    co_return host_.widgetGeneration;
}

// The clear carries the caller's own values, not the lifecycle generation current after the await,
// so the request stays tied to the outage whose deadline passed.
runtime::Async<void> AccountScopeLoss::withdrawAtOutageDeadline(std::uint64_t L, std::uint64_t episode) {
    const std::uint64_t W = co_await clearNoteDetailAndWidgetScope(false);
    co_await needs_.widgetClear.request(settings::VelmoraNorvalisWidgetSnapshotState::error, W, L, episode);
}

runtime::Async<void> AccountScopeLoss::clearWidgetForScopeWithdrawal(settings::VelmoraNorvalisWidgetSnapshotState state,
                                                                     std::optional<std::uint64_t> authEpisode) {
    runtime_.notePendingWork("clearWidgetForScopeWithdrawal(" + std::string(rawValue(state)) + ")");
    // Tested before anything is withdrawn, so a cancelled caller leaves the note detail and widget
    // scope as they were.
    if (runtime_.shutdownRequested || runtime::isCancelled()) co_return;
    const std::uint64_t widgetGeneration = co_await clearNoteDetailAndWidgetScope(false);
    co_await needs_.widgetClear.request(state, widgetGeneration, runtime_.lifecycleGeneration, authEpisode);
}

runtime::Async<bool> AccountScopeLoss::handleHostedAccountTransition(accounts::HostedAccountTransition transition) {
    assert(runsOnActor(runtime_.executor) && "the account-scope loss runs on the runtime's actor");
    using T = accounts::HostedAccountTransition;
    // Points into `transition`, which the coroutine holds by value, so it stays valid until the
    // hook is called.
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
    if (host_.hostedAccountRevocationHook) {
        auto revoke = host_.hostedAccountRevocationHook;
        auto revoking = revoke(*previous);
        const bool revoked = co_await std::move(revoking);
        // The previous account is revoked before any local state moves. A refusal therefore leaves
        // the readiness, the generations and the sync untouched.
        if (!revoked) co_return false;
    }
    // A change from account A to B gives B's fingerprint as replacement and `signedOut` false; a
    // sign-out gives no replacement and `signedOut` true.
    const bool signedOut = !replacement.has_value();
    auto losing = applyAuthScopeLoss({.signedOut = signedOut}, std::move(replacement));
    co_return co_await std::move(losing);
}

}  // namespace norvalis::app::headless
