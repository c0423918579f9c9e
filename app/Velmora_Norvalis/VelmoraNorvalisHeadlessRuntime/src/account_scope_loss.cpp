// Losing the account scope: the account changed, the user signed out or the
// scope can no longer be proven. The first steps run without a suspension
// and always complete (every fence moves, the cache's gate closes, recovery
// stops); after each await the path checks that it is still the latest
// change and otherwise gives up with false.

#include "account_scope_loss.hpp"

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

AccountScopeLoss::AccountScopeLoss(Runtime& runtime) : runtime_(runtime) {}

rt::Async<bool> AccountScopeLoss::applyAuthScopeLoss(bool signedOut, bool preserveWidgetScope,
                                            std::optional<std::string> replacementScope) {
    runtime_.notePendingWork(std::string("applyAuthScopeLoss(") + (signedOut ? "true" : "false") + "," +
                    (preserveWidgetScope ? "true" : "false") + "," + replacementScope.value_or("nil") + ")");
    if (runtime_.shutdownRequested_) co_return false;
    const Readiness R = signedOut ? Readiness::signedOut : Readiness::unavailable;
    const bool identityChange = signedOut || replacementScope.has_value();

    if (replacementScope) runtime_.featureFlagNotice_->requiredUpdate().noteScope(*replacementScope);
    runtime_.signinOutage_->cancelSyncReplay();
    if (signedOut) {
        runtime_.signinOutage_->forgiveSync();
    } else {
        runtime_.signinOutage_->oweSync();
    }
    // Any probe in flight is stale from here on.
    const std::uint64_t G = runtime_.signinReadiness_->supersedeAuthProbe();
    ++runtime_.widgetGeneration_;
    runtime_.signinReadiness_->advanceCompositeAuthority();
    runtime_.widgetPublication_->refreshWidgetPublicationGeneration();
    runtime_.signinOutage_->reset();
    runtime_.signinReadiness_->setAuthReadiness(R);
    runtime_.deviceCalendars_->reset();

    if (identityChange) {
        auto disconnecting = runtime_.deviceCalendars_->disconnectUnlessOwnedBy(replacementScope);
        const bool disconnected = co_await std::move(disconnecting);
        if (!disconnected || runtime_.shutdownRequested_ || runtime_.signinReadiness_->authProbeGeneration() != G) co_return false;
    }
    runtime_.signinReadiness_->beginRecordingAuthIdentityTransition(G);

    // A sync in flight is abandoned but not cancelled until this path ends.
    auto abandoned = runtime_.meetingNotesSync_->resetInFlightSync(signedOut ? RecordingHeadlessSyncStatus::needsSignIn
                                                 : RecordingHeadlessSyncStatus::needsAttention,
                                       false);
    auto abort = [&abandoned] {
        if (abandoned) abandoned->cancel();
        return false;
    };
    const auto current = [this, G, R] {
        return !runtime_.shutdownRequested_ && runtime_.signinReadiness_->authProbeGeneration() == G && runtime_.signinReadiness_->authReadiness() == R;
    };
    runtime_.featureFlagNotice_->resetForScopeChange();
    runtime_.upcomingReminders_->withdrawUpcomingAutoRecordNotifications();
    if (!signedOut) runtime_.signinOutage_->openEpisode();

    if (identityChange) {
        if (!current() || runtime_.signinReadiness_->recordingAuthIdentityTransitionProbeGeneration() != G) co_return abort();
        std::optional<Observation> observation;
        if (replacementScope) {
            // A scope text that is no fingerprint cannot be told to the cache.
            const auto scope = VelmoraAuthScopeFingerprint::fromRawValue(*replacementScope);
            if (scope) observation = Observation{Observation::verified{*scope}};
        } else {
            observation = Observation{Observation::signedOut{}};
        }
        if (!observation) co_return abort();
        auto updating = runtime_.signinReadiness_->updateRecordingAuthScopeCache(*observation, G, runtime_.syncLifecycleGeneration_, currentUnixMillis());
        const auto revision = co_await std::move(updating);
        if (!current() || !revision || runtime_.signinReadiness_->recordingAuthIdentityTransitionProbeGeneration() != G) co_return abort();
        (void)runtime_.signinReadiness_->endRecordingAuthIdentityTransition(G);
    }

    if (runtime_.collaborators_.authScopeLossRevocationHook) {
        auto revoke = runtime_.collaborators_.authScopeLossRevocationHook;
        const bool revoked = co_await revoke();
        if (!revoked) co_return abort();
    }
    if (!current()) co_return abort();
    runtime_.signinReadiness_->forgetCommittedScope();

    const std::uint64_t W = co_await clearNoteDetailAndWidgetScope(preserveWidgetScope);
    bool result = runtime_.signinReadiness_->authProbeGeneration() == G;
    if (result && !preserveWidgetScope) {
        co_await runtime_.widgetClear_->request(signedOut ? WidgetState::needsSignIn : WidgetState::error, W,
                                             runtime_.syncLifecycleGeneration_, std::nullopt);
        result = runtime_.signinReadiness_->authProbeGeneration() == G;
    }
    if (result) {
        if (signedOut) {
            result = !runtime_.shutdownRequested_;
        } else {
            // Recovery takes over from here.
            co_await runtime_.signinReadiness_->markAuthUnavailable(G);
            result = !runtime_.shutdownRequested_ && runtime_.signinReadiness_->authProbeGeneration() == G;
        }
    }
    if (abandoned) abandoned->cancel();
    co_return result;
}

rt::Async<std::uint64_t> AccountScopeLoss::clearNoteDetailAndWidgetScope(bool preserveWidgetScope) {
    runtime_.privateNoteDetail_->withdrawDisclosure();
    if (runtime_.widgetScopeFingerprint_) runtime_.privateNoteDetail_->revoke();
    if (!preserveWidgetScope) runtime_.widgetScopeFingerprint_.reset();
    ++runtime_.widgetGeneration_;
    if (runtime_.noteDetailScopeProbeFlight_) {
        auto flight = runtime_.noteDetailScopeProbeFlight_;
        co_await flight->cancelAll();
    }
    co_return runtime_.widgetGeneration_;
}

rt::Async<void> AccountScopeLoss::clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState state,
                                                       std::optional<std::uint64_t> authEpisode) {
    runtime_.notePendingWork("clearWidgetForScopeWithdrawal(" + std::string(rawValue(state)) + ")");
    if (runtime_.shutdownRequested_ || rt::isCancelled()) co_return;
    const std::uint64_t widgetGeneration = co_await clearNoteDetailAndWidgetScope(false);
    co_await runtime_.widgetClear_->request(state, widgetGeneration, runtime_.syncLifecycleGeneration_, authEpisode);
}

rt::Async<bool> AccountScopeLoss::handleHostedAccountTransition(HostedAccountTransition transition) {
    using T = HostedAccountTransition;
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
    if (runtime_.collaborators_.hostedAccountRevocationHook) {
        auto revoke = runtime_.collaborators_.hostedAccountRevocationHook;
        auto revoking = revoke(*previous);
        const bool revoked = co_await std::move(revoking);
        if (!revoked) co_return false;
    }
    const bool signedOut = !replacement.has_value();
    auto losing = applyAuthScopeLoss(signedOut, false, std::move(replacement));
    co_return co_await std::move(losing);
}

}  // namespace norvalis::app::headless
