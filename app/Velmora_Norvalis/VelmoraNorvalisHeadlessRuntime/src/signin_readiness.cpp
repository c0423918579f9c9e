// Sign-in readiness: the probe, its commit, the authority confirmation and
// the accepted-local-proof deferral. Everything here runs on the runtime's
// actor, which is re-entrant at every await, so each await is followed by
// the re-checks of the generations captured before it.

#include "signin_readiness.hpp"
#include "runtime_core.hpp"

#include "upcoming_reminders.hpp"
#include "meeting_notes_sync.hpp"
#include "feature_flag_notice.hpp"

#include "private_note_detail.hpp"
#include "signin_outage.hpp"
#include "widget_clear.hpp"
#include "widget_publication.hpp"
#include "account_scope_loss.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace norvalis::app::headless {

namespace {

using Readiness = VelmoraNorvalisAuthReadiness;
using Outcome = accounts::AuthStatusProbeOutcome;
using Transition = VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using Reconciliation = VelmoraNorvalisManagedAuthorityReconciliation;
using Observation = VelmoraNorvalisAuthScopeCacheObservation;

Transition transitionOf(Readiness readiness) {
    switch (readiness) {
        case Readiness::checking: return Transition::authChecking;
        case Readiness::ready: return Transition::authReady;
        case Readiness::signedOut: return Transition::authSignedOut;
        case Readiness::unavailable: return Transition::authUnavailable;
    }
    // A value outside the four enumerators is reported as unavailable, so an unexpected readiness
    // is not logged as a sign-in.
    return Transition::authUnavailable;
}

}  // namespace

SigninReadiness::SigninReadiness(RuntimeCore& runtime, std::optional<Epoch> epoch)
    : runtime_(runtime), compositeAuthorityEpoch_(std::move(epoch)) {}

// ---- composite authority ----------------------------------------------------

bool SigninReadiness::isCompositeAuthorityCurrent() const {
    const auto& cache = runtime_.collaborators_.prewarmedAuthScope;
    // Without a cache there is no epoch to compare, so the authority counts as current and
    // readiness rests on authReadiness_ alone.
    if (!cache) return true;
    return cache->isManagedScopeCurrent(compositeAuthorityEpoch_);
}

// Worked out on each read: a stored ready whose epoch the cache no longer accepts is shown as
// unavailable. The stored value stays ready, which lets ensureAuthorityCurrent get past its first
// check and repair the epoch without a new probe.
VelmoraNorvalisAuthReadiness SigninReadiness::effectiveAuthReadiness() const {
    if (authReadiness_ == Readiness::ready && !isCompositeAuthorityCurrent()) return Readiness::unavailable;
    return authReadiness_;
}

// Moves the cache to a new managed epoch and keeps it here as the current one. Widget publication
// generations are refreshed after this call, so that they are taken under the new epoch.
void SigninReadiness::advanceCompositeAuthority() {
    if (const auto& cache = runtime_.collaborators_.prewarmedAuthScope) {
        compositeAuthorityEpoch_ = cache->advanceManagedEpoch();
    } else {
        compositeAuthorityEpoch_.reset();
    }
}

// ---- starting a probe -----------------------------------------------------

bool SigninReadiness::startAuthProbe(VelmoraNorvalisSyncTrigger trigger, bool forceRefresh) {
    // A stored handle blocks a second probe, so one that is never given back would block them all.
    // Refusals here come before any state changes, and a startup trigger refused at this point has
    // not used up its single turn.
    if (runtime_.shutdownRequested_ || runtime_.updateHandoffClaimed_ || rt::isCancelled() || authProbeTask_) return false;
    switch (trigger) {
        case VelmoraNorvalisSyncTrigger::wakeRecovery:
        case VelmoraNorvalisSyncTrigger::explicitRefresh: break;
        case VelmoraNorvalisSyncTrigger::startup:
            if (startupAuthProbeConsumed_) return false;
            startupAuthProbeConsumed_ = true;
            break;
        // Other triggers do not start a probe and leave the generations as they are.
        default: return false;
    }

    std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner;
    // Taken before anything changes and carried by value through the task, so that the result step
    // can tell which upcoming refresh the probe started under, even if another one has replaced it
    // since.
    renewalOwner = runtime_.parts.upcomingReminders->renewalOwner();
    // From here on the result of an earlier probe no longer matches authProbeGeneration_ and is
    // discarded when it arrives.
    const std::uint64_t generation = ++authProbeGeneration_;
    const auto& cache = runtime_.collaborators_.prewarmedAuthScope;
    if (cache) ++runtime_.widgetGeneration_;

    // An explicit refresh gives up the present authority at once instead of waiting for the
    // answer: the epoch moves, so isCompositeAuthorityCurrent is judged against the new one, and a
    // planned recovery is cancelled because this probe takes its place.
    if (trigger == VelmoraNorvalisSyncTrigger::explicitRefresh) {
        if (cache) {
            std::optional<VelmoraAuthScopeFingerprint> noticeScope;
            if (runtime_.parts.featureFlagNotice->state().scopeFingerprint) {
                noticeScope = VelmoraAuthScopeFingerprint::fromRawValue(*runtime_.parts.featureFlagNotice->state().scopeFingerprint);
            }
            // The scoped invalidation needs both an owner epoch and a usable scope from the
            // notice. If either is absent, the epoch is simply advanced and the notice is left
            // alone.
            if (runtime_.parts.featureFlagNotice->state().ownerEpoch && noticeScope) {
                const std::uint64_t ownerGateEpoch = runtime_.parts.featureFlagNotice->state().ownerEpoch->rawValue;
                // The invalidation and the reading of the resulting epoch are one step under the
                // cache's lock, so no other epoch change can slip in between. The epoch is stored
                // whatever the outcome, but the notice is rebound to it only if the cache reports
                // that its owner still held.
                const auto [epoch, ownerHeld] =
                    cache->withStableEpoch([&](VelmoraNorvalisPrewarmedAuthScope::Locked& locked) {
                        return locked.invalidateManagedScope(*noticeScope, ownerGateEpoch);
                    });
                compositeAuthorityEpoch_ = epoch;
                if (ownerHeld) runtime_.parts.featureFlagNotice->rebindOwnerEpoch(epoch);
            } else {
                compositeAuthorityEpoch_ = cache->advanceManagedEpoch();
            }
        } else {
            compositeAuthorityEpoch_.reset();
        }
        runtime_.parts.signinOutage->cancelRecovery();
    }

    // The publication generation is refreshed first because the rebase is handed its new value,
    // together with the widget generation raised above.
    if (cache) {
        runtime_.parts.widgetPublication->refreshWidgetPublicationGeneration();
        runtime_.parts.widgetClear->rebase(runtime_.parts.widgetPublication->widgetPublicationGeneration(), runtime_.widgetGeneration_);
    }
    runtime_.parts.privateNoteDetail->invalidateValidations();

    // Until a commit sets ready again, ensureAuthorityCurrent answers false and
    // committedRecordingAuthTicket yields nothing.
    authReadiness_ = Readiness::checking;

    // The owner is recorded before the task exists: a body that ends before
    // the handle is stored must still find it its own.
    const std::uint64_t serial = ++authProbeTaskSerial_;
    authProbeTaskOwner_ = serial;
    // The task gets a weak reference, so a probe waiting on the account service does not keep the
    // runtime alive.
    auto task = rt::spawn(runtime_.executor(), runAuthProbe(runtime_.weak_from_this(), serial, forceRefresh, generation,
                                                   std::move(renewalOwner)));
    // If the body has already released this serial, the owner is empty and the handle is not
    // stored. Storing it would leave a finished task in place and make startAuthProbe refuse every
    // later trigger.
    if (authProbeTaskOwner_ == serial) authProbeTask_ = std::move(task);
    return true;
}

// Cancels the running probe and returns the generation that replaces it. The cancel alone would
// not do, since a probe may already be past its last cancellation check. With generation 7 raised
// to 8, a result that carries 7 returns at the first test of applyAuthProbeResult.
std::uint64_t SigninReadiness::supersedeAuthProbe() {
    const std::uint64_t generation = ++authProbeGeneration_;
    if (authProbeTask_) authProbeTask_->cancel();
    clearAuthProbeTask();
    return generation;
}

// Unlike supersedeAuthProbe this keeps the handle, so a new probe stays refused until the
// cancelled task ends and releases its own serial.
void SigninReadiness::cancelForHandoff() {
    ++authProbeGeneration_;
    if (authProbeTask_) authProbeTask_->cancel();
}

// The handle and its owner serial are cleared together. With no owner left, a late release by the
// old task changes nothing.
void SigninReadiness::clearAuthProbeTask() {
    authProbeTask_.reset();
    authProbeTaskOwner_.reset();
}

void SigninReadiness::releaseAuthProbeTask(std::uint64_t serial) {
    // A probe that ended by any path gives its handle back, or no later
    // probe or recovery attempt could start.
    if (authProbeTaskOwner_ == serial) clearAuthProbeTask();
}

// ---- the probe task -------------------------------------------------------

rt::Async<SigninReadiness::AuthProbeAnswer> SigninReadiness::askAuthProbe(
    std::function<rt::Async<accounts::AuthStatusProbeOutcome>(bool)> typed,
    std::function<rt::Async<VelmoraNorvalisAuthReadiness>()> untyped,
    std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> cache, bool forceRefresh) {
    // On the typed path only an authoritative reply changes this default answer. Any other outcome
    // returns it as constructed, with no scope attached.
    AuthProbeAnswer answer;
    // The untyped probe is used only when no typed one is set. It gives a readiness without scope
    // or epoch, so with a cache present a ready answer from it fails validation in
    // applyAuthProbeResult. It also does not receive forceRefresh.
    if (!typed) {
        if (untyped) answer.readiness = co_await untyped();
        co_return answer;
    }
    const Outcome outcome = co_await typed(forceRefresh);
    const auto* authoritative = std::get_if<Outcome::authoritative>(&outcome.value);
    if (authoritative == nullptr) co_return answer;
    // An authoritative reply without an access token is a definite sign-out, which clears account
    // data later on, whereas a reply that is not authoritative must not have that effect.
    if (!authoritative->status.hasAccessToken) {
        answer.readiness = Readiness::signedOut;
        co_return answer;
    }
    // A token without a fingerprint cannot be tied to an account, so it is not accepted as ready.
    if (!authoritative->status.authScopeFingerprint) co_return answer;
    answer.readiness = Readiness::ready;
    answer.scope = authoritative->status.authScopeFingerprint;
    // The epoch the answer belongs to: read right after it.
    if (cache) answer.observedEpoch = cache->currentEpoch();
    co_return answer;
}

rt::Async<void> SigninReadiness::runAuthProbe(std::weak_ptr<RuntimeCore> weak, std::uint64_t serial, bool forceRefresh,
                                      std::uint64_t probeGeneration,
                                      std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner) {
    // The probe runs after the step that started it, never inside it.
    co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync);
    // A task cancelled before its first turn skips the probe but still reaches the release at the
    // end.
    if (!rt::isCancelled()) {
        std::optional<AuthProbeAnswer> answer;
        std::function<rt::Async<accounts::AuthStatusProbeOutcome>(bool)> typed;
        std::function<rt::Async<VelmoraNorvalisAuthReadiness>()> untyped;
        std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> cache;
        // The locked pointer ends with its block, before the await. This flag is what remains to
        // say that the copies were made.
        bool alive = false;
        if (auto self = weak.lock()) {
            // Copies: the runtime is not held while the account service answers.
            typed = self->collaborators_.typedAuthStatusProbe;
            untyped = self->collaborators_.authStatusProbe;
            cache = self->collaborators_.prewarmedAuthScope;
            alive = true;
        }
        if (alive) answer = co_await askAuthProbe(typed, untyped, cache, forceRefresh);
        // The runtime may have been destroyed or the task cancelled during the await, so it is
        // locked anew and both are tested before the result is applied.
        auto self = weak.lock();
        if (answer && self && !rt::isCancelled()) {
            co_await self->parts.signinReadiness->applyAuthProbeResult(std::move(*answer), probeGeneration, std::move(renewalOwner));
        }
    }
    // Reached after a result, a cancellation or a lost runtime alike. After a commit the owner is
    // already empty or belongs to a newer probe, and the call does nothing.
    if (auto self = weak.lock()) self->parts.signinReadiness->releaseAuthProbeTask(serial);
}

// Both generations must be captured before an await and passed here after it. The first fails when
// the lifecycle has ended or moved on, the second when another probe or a supersede has taken
// over.
bool SigninReadiness::authProbeCurrent(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) const {
    return runtime_.isLifecycleCurrent(lifecycleGeneration) && authProbeGeneration_ == probeGeneration;
}

// ---- applying a result ----------------------------------------------------

rt::Async<void> SigninReadiness::applyAuthProbeResult(AuthProbeAnswer answer, std::uint64_t probeGeneration,
                                              std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner) {
    const std::uint64_t G = probeGeneration;
    // Read at entry, so it guards the awaits inside this method, while the earlier wait for the
    // account service is covered by the probe generation.
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    const Readiness readiness = answer.readiness;
    const auto& scope = answer.scope;
    const auto& observedEpoch = answer.observedEpoch;
    const auto cache = runtime_.collaborators_.prewarmedAuthScope;

    // 1. A newer probe owns the state; an ended lifecycle releases the task.
    if (authProbeGeneration_ != G) co_return;
    if (!runtime_.isLifecycleCurrent(L)) {
        clearAuthProbeTask();
        co_return;
    }
    // Stops the upcoming refresh the probe started under, for exits that do not commit. Without a
    // renewal owner there is nothing to stop.
    auto drop = [&] {
        if (renewalOwner) {
            runtime_.parts.upcomingReminders->stopUpcomingAutoRecordNotificationRefresh(renewalOwner->generation,
                                                                          renewalOwner->scope);
        }
    };

    // 2.
    if (cache) {
        runtime_.parts.widgetPublication->refreshWidgetPublicationGeneration();
        runtime_.parts.widgetClear->rebase(runtime_.parts.widgetPublication->widgetPublicationGeneration(), std::nullopt);
    }
    // 3. A ready answer must carry what the cache validates.
    bool failed = false;
    if (readiness == Readiness::ready && cache && (!scope || !observedEpoch)) failed = true;

    // 4. Identity transition.
    std::optional<std::uint64_t> keptRevision;
    // A ready answer without a scope names no account, so it passes by this step and ends up with
    // no revision to keep.
    if (!failed && ((readiness == Readiness::ready && scope) || readiness == Readiness::signedOut)) {
        // This also forgets the committed revision, so no recording ticket can be issued while the
        // cache update is under way.
        beginRecordingAuthIdentityTransition(G);
        if (!authProbeCurrent(L, G) || recordingAuthIdentityTransitionProbeGeneration_ != G) {
            drop();
            co_return;
        }
        Observation observation = readiness == Readiness::ready ? Observation{Observation::verified{*scope}}
                                                                : Observation{Observation::signedOut{}};
        // Taken once, so that repeated attempts of the same update carry the same time.
        const std::int64_t nowMillis = currentUnixMillis();
        const auto revision = co_await updateRecordingAuthScopeCache(std::move(observation), G, L, nowMillis);
        // An empty revision means that the cache refused every attempt or that a generation moved.
        // Both count as failure, and failAuthProbe compares the probe generation again before it
        // writes anything.
        if (!authProbeCurrent(L, G) || !revision) {
            failed = true;
        } else {
            // Only a ready answer keeps its revision, since tickets are not issued for a
            // signed-out state.
            if (readiness == Readiness::ready) keptRevision = revision;
            if (!endRecordingAuthIdentityTransition(G)) failed = true;
        }
    }

    // 5. Outage settlement.
    if (!failed && readiness == Readiness::ready) {
        // An outage deadline that has passed must be dealt with before ready is accepted, because
        // it can require the widget to be cleared first.
        co_await runtime_.parts.signinOutage->settleDeadlineIfPassed();
        if (!runtime_.parts.signinOutage->deadlineClearedThisEpisode()) {
            // No deadline clear took place in this episode, yet a clear is still owed. Ready is
            // held back so that the widget does not show content that was due for removal.
            if (runtime_.parts.widgetClear->owed()) failed = true;
        } else {
            if (runtime_.parts.widgetClear->task()) {
                // The handle is copied so that the task can be awaited even if widgetClear
                // replaces or drops its own while this method is suspended.
                const rt::Task<void> clearing = *runtime_.parts.widgetClear->task();
                co_await clearing.value();
            }
            if (!authProbeCurrent(L, G) || !runtime_.parts.signinOutage->deadlineClearedThisEpisode() ||
                runtime_.parts.widgetClear->owed()) {
                drop();
                co_return;
            }
            // The clear has been waited for and settled, so it must not be counted again by the
            // next ready answer.
            runtime_.parts.signinOutage->forgetDeadlineClear();
        }
    }

    // 6. Validation against the account-scope cache.
    if (!failed && readiness == Readiness::ready && cache) {
        bool lossRevoked = false;
        if (!scope || !observedEpoch) failed = true;
        // If scope A was committed and the answer names B, the revocation hook must return true
        // before B is projected. With no hook, or a false result, the probe fails and A stays the
        // committed scope. An empty committed scope, as after a sign-out, skips this.
        if (!failed && lastCommittedValidatedAuthScope_ && *lastCommittedValidatedAuthScope_ != *scope) {
            // Another account: its predecessor's data goes first.
            if (!runtime_.collaborators_.authScopeLossRevocationHook) {
                failed = true;
            } else {
                // The callable is copied into this frame, so replacing the collaborator during the
                // await cannot destroy the one that is running.
                auto revoke = runtime_.collaborators_.authScopeLossRevocationHook;
                const bool revoked = co_await revoke();
                if (!revoked) {
                    failed = true;
                } else if (!authProbeCurrent(L, G)) {
                    drop();
                    co_return;
                } else {
                    // Passed to applyManagedProjection, which thereby learns that the change of
                    // scope was preceded by a revocation.
                    lossRevoked = true;
                }
            }
        }
        // The widget keeps its own scope, which can differ from the answer even when the committed
        // scope is empty or equal, so it is compared separately.
        if (!failed && runtime_.widgetScopeFingerprint_ && *runtime_.widgetScopeFingerprint_ != scope->rawValue()) {
            const std::uint64_t W = runtime_.widgetGeneration_;
            // Reset before the await, so that during the clear a publication ticket bound to the
            // old scope no longer matches in isTicketCurrent.
            runtime_.widgetScopeFingerprint_.reset();
            co_await runtime_.parts.widgetClear->request(VelmoraNorvalisWidgetSnapshotState::error, W,
                                                 runtime_.syncLifecycleGeneration_, std::nullopt);
            // The widget generation is compared as well, since another step may have taken over
            // the widget during the clear.
            if (!authProbeCurrent(L, G) || runtime_.widgetGeneration_ != W) {
                drop();
                co_return;
            }
            // The clear has not finished, so the new account is not accepted while the old one's
            // content may still be displayed.
            if (runtime_.parts.widgetClear->pending()) failed = true;
        }
        // The cache gets the epoch that was read along with the answer, not its present one, so it
        // can refuse an answer that belongs to an earlier state.
        if (!failed && !cache->applyManagedProjection(*observedEpoch, *scope, lossRevoked)) failed = true;
        if (!failed) {
            // Read again after the projection, because applying it can move the revision. Keeping
            // observedEpoch here could make the authority look outdated at once.
            compositeAuthorityEpoch_ = cache->currentEpoch();
            const auto& noticeScope = runtime_.parts.featureFlagNotice->state().scopeFingerprint;
            if (noticeScope && *noticeScope != scope->rawValue()) {
                runtime_.parts.featureFlagNotice->resetForScopeChange();
            }
            // With a renewal owner the follow-up step does not reload the notice, so a notice of
            // the same scope is carried over to the new epoch here.
            if (renewalOwner && renewalOwner->scope == *scope &&
                runtime_.parts.featureFlagNotice->scopeFingerprint() == scope->rawValue()) {
                runtime_.parts.featureFlagNotice->setAuthorityEpoch(compositeAuthorityEpoch_);
            }
            runtime_.parts.widgetPublication->refreshWidgetPublicationGeneration();
            runtime_.parts.widgetClear->cancel();
        }
    }

    // Readiness is settled before the upcoming refresh is stopped. Nothing has been committed at
    // this point, so the last committed scope is unchanged.
    if (failed) {
        co_await failAuthProbe(G);
        drop();
        co_return;
    }
    // 7.
    if (!authProbeCurrent(L, G)) {
        drop();
        co_return;
    }

    // 8. Commit.
    authReadiness_ = readiness;
    // From the readiness assignment to the release of the task there is no await, so other work on
    // the actor sees the commit whole. Without a cache no scope is recorded, and
    // committedRecordingAuthTicket stays empty even when ready.
    if (readiness == Readiness::ready && cache && scope) {
        runtime_.parts.featureFlagNotice->requiredUpdate().noteScope(scope->rawValue());
        lastCommittedValidatedAuthScope_ = scope;
        lastCommittedRecordingAuthCacheRevision_ = keptRevision;
    }
    // Released before the follow-ups, which await. A new probe may start during them, and so they
    // compare the generation again.
    clearAuthProbeTask();
    runtime_.logTransition(transitionOf(readiness), Bucket::none);

    // 9. The upcoming-notification refresh the probe started under.
    if (renewalOwner) {
        const auto& owner = *renewalOwner;
        // The same scope either has its renewal scheduled or, if that refresh is no longer
        // current, its cached projection dropped. Another account or a sign-out stops the refresh
        // and withdraws its notifications. An unavailable answer says nothing about the account
        // and leaves it all in place.
        if (readiness == Readiness::ready && scope && *scope == owner.scope) {
            if (runtime_.parts.upcomingReminders->isUpcomingRefreshCurrent(owner.generation, owner.settingsMutationGeneration,
                                                             owner.scope)) {
                runtime_.parts.upcomingReminders->scheduleUpcomingRefreshAuthRenewal(
                    owner.generation, owner.settingsMutationGeneration, owner.scope, L, G);
            } else {
                runtime_.parts.upcomingReminders->dropCachedProjectionOf(owner);
            }
        } else if (readiness == Readiness::ready || readiness == Readiness::signedOut) {
            runtime_.parts.upcomingReminders->stopUpcomingAutoRecordNotificationRefresh(owner.generation, owner.scope);
            runtime_.parts.featureFlagNotice->resetForScopeChange();
            runtime_.parts.upcomingReminders->withdrawUpcomingAutoRecordNotifications();
        }
    }

    // 10. Follow-ups.
    switch (readiness) {
        case Readiness::ready: {
            // Read before reset() is called, so the decision to sync does not depend on what the
            // reset leaves behind. The recovery sync runs only if an outage came before this
            // answer.
            const bool outage = runtime_.parts.signinOutage->authUnavailableEpisodeOpen() || runtime_.parts.signinOutage->authRecoverySyncPending();
            runtime_.parts.signinOutage->reset();
            if (outage) (void)co_await runtime_.parts.meetingNotesSync->enqueueSync(false, VelmoraNorvalisSyncTrigger::authRecovery);
            // Another probe may begin or readiness may fall while the sync is being queued, so the
            // remaining steps first make sure this result still holds.
            auto stillReady = [&] { return authProbeCurrent(L, G) && authReadiness_ == Readiness::ready; };
            if (!stillReady()) break;
            // With a renewal owner the notice was carried over or reset earlier, and the reload is
            // left out.
            if (!renewalOwner) co_await runtime_.parts.featureFlagNotice->refresh(true);
            if (!(!rt::isCancelled() && authProbeGeneration_ == G && authReadiness_ == Readiness::ready)) break;
            co_await runtime_.parts.upcomingReminders->refreshReminderState();
            // Reports the local generation seen with the answer. An untyped probe has no epoch and
            // reports none.
            if (observedEpoch) completeAcceptedLocalAuthProof(observedEpoch->localGeneration);
            break;
        }
        case Readiness::signedOut: {
            runtime_.parts.featureFlagNotice->resetForScopeChange();
            // Read before resetInFlightSync ends the attempt. Afterwards it could no longer be
            // told whether a sync was running.
            const bool syncWasInFlight = runtime_.parts.meetingNotesSync->attempt().inFlight;
            // The new epoch is set before the publication generation is refreshed and the sync
            // reset, so that both already fall under the signed-out authority.
            advanceCompositeAuthority();
            runtime_.parts.widgetPublication->refreshWidgetPublicationGeneration();
            runtime_.parts.meetingNotesSync->resetInFlightSync(RecordingHeadlessSyncStatus::needsSignIn, true);
            if (!syncWasInFlight) {
                runtime_.parts.signinOutage->forgiveSync();
                runtime_.parts.signinOutage->cancelSyncReplay();
            }
            runtime_.parts.signinOutage->reset();
            if (runtime_.collaborators_.authScopeLossRevocationHook) {
                // The result is ignored because the sign-out goes ahead whether or not the
                // revocation succeeds.
                auto revoke = runtime_.collaborators_.authScopeLossRevocationHook;
                (void)co_await revoke();
            }
            // With the committed scope gone, the next sign-in is not treated as a change of
            // account and does not ask for a second revocation.
            forgetCommittedScope();
            co_await runtime_.parts.accountScopeLoss->clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState::needsSignIn, std::nullopt);
            break;
        }
        // A finished probe that still says checking has settled nothing, so it is handled as an
        // outage and recovery is scheduled.
        case Readiness::checking:
        case Readiness::unavailable: co_await markAuthUnavailable(G); break;
    }
}

// ---- failure --------------------------------------------------------------

rt::Async<void> SigninReadiness::failAuthProbe(std::uint64_t probeGeneration) {
    // During shutdown, after a cancellation or for an overtaken probe the readiness is left as it
    // is.
    if (runtime_.shutdownRequested_ || rt::isCancelled() || authProbeGeneration_ != probeGeneration) co_return;
    // The handle goes first, because a recovery attempt would be refused while a probe is still
    // stored.
    clearAuthProbeTask();
    co_await markAuthUnavailable(probeGeneration);
}

// Records the outage and plans the way back. The open episode is what later makes a ready answer
// queue a recovery sync. The committed scope is kept, so that a return under another account is
// still recognised as a change.
rt::Async<void> SigninReadiness::markAuthUnavailable(std::uint64_t probeGeneration) {
    if (authProbeGeneration_ != probeGeneration) co_return;
    authReadiness_ = Readiness::unavailable;
    runtime_.logTransition(Transition::authUnavailable, Bucket::none);
    runtime_.parts.meetingNotesSync->resetInFlightSync(RecordingHeadlessSyncStatus::needsAttention, true);
    runtime_.parts.signinOutage->openEpisode();
    runtime_.parts.signinOutage->scheduleRecovery();
    co_return;
}

// ---- identity transition --------------------------------------------------

void SigninReadiness::beginRecordingAuthIdentityTransition(std::uint64_t probeGeneration) {
    recordingAuthIdentityTransitionProbeGeneration_ = probeGeneration;
    lastCommittedRecordingAuthCacheRevision_.reset();
}

bool SigninReadiness::endRecordingAuthIdentityTransition(std::uint64_t probeGeneration) {
    // A different generation means another probe has begun its own transition, which must stay
    // open for it to end.
    if (recordingAuthIdentityTransitionProbeGeneration_ != probeGeneration) return false;
    recordingAuthIdentityTransitionProbeGeneration_.reset();
    return true;
}

rt::Async<std::optional<std::uint64_t>> SigninReadiness::updateRecordingAuthScopeCache(
    VelmoraNorvalisAuthScopeCacheObservation observation, std::uint64_t probeGeneration,
    std::uint64_t lifecycleGeneration, std::int64_t nowMillis) {
    // Without a hook there is nothing to update and 0 stands for success. It is a filled optional,
    // so the caller does not mistake it for a refusal.
    if (!runtime_.collaborators_.authScopeCacheUpdateHook) co_return std::uint64_t{0};
    auto update = runtime_.collaborators_.authScopeCacheUpdateHook;
    // Back to back, no pause: the cache either takes the update at once or
    // the probe gives up.
    constexpr int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto revision = co_await update(observation, probeGeneration, nowMillis);
        // Checked before the revision, so that even an accepted update is not reported to a probe
        // that has been overtaken. If two calls are refused and the third returns 12, the result
        // is 12 and the fourth is not made.
        if (!authProbeCurrent(lifecycleGeneration, probeGeneration)) co_return std::nullopt;
        if (revision) co_return revision;
    }
    co_return std::nullopt;
}

// ---- committed ticket -----------------------------------------------------

void SigninReadiness::forgetCommittedScope() {
    lastCommittedValidatedAuthScope_.reset();
    lastCommittedRecordingAuthCacheRevision_.reset();
}

// Gives a ticket only while ready, current epoch, committed scope and committed revision are all
// present. Starting an identity transition removes the revision and so withholds tickets until the
// next commit.
std::optional<VelmoraNorvalisCommittedRecordingAuthTicket> SigninReadiness::committedRecordingAuthTicket() const {
    if (authReadiness_ != Readiness::ready || !isCompositeAuthorityCurrent() || !lastCommittedValidatedAuthScope_ ||
        !lastCommittedRecordingAuthCacheRevision_) {
        return std::nullopt;
    }
    return VelmoraNorvalisCommittedRecordingAuthTicket{*lastCommittedValidatedAuthScope_, authProbeGeneration_,
                                                       *lastCommittedRecordingAuthCacheRevision_};
}

// ---- authority confirmation -----------------------------------------------

rt::Async<bool> SigninReadiness::applyConfirmedProjection(Reconciliation::reopen reopen, bool fromLocalProofRefresh) {
    // Callers must have made sure that the cache exists, as it is used below without a test.
    const auto cache = runtime_.collaborators_.prewarmedAuthScope;
    const auto& scope = reopen.binding.scope;
    const auto noticeScope = runtime_.parts.featureFlagNotice->scopeFingerprint();
    const auto noticeStatus = runtime_.parts.featureFlagNotice->state().notice().status;
    // Settled before the projection, because it compares the notice with the epoch about to be
    // replaced. The notice may follow only if it is loaded, idle, on that epoch and of the same
    // scope as the binding, the committed scope and the widget.
    const bool noticeFollows = compositeAuthorityEpoch_ && runtime_.parts.featureFlagNotice->authorityEpoch() == compositeAuthorityEpoch_ &&
                               !runtime_.parts.featureFlagNotice->task() &&
                               (noticeStatus == feature_flags::VelmoraNorvalisStatsigNoticeStatus::ready ||
                                noticeStatus == feature_flags::VelmoraNorvalisStatsigNoticeStatus::empty) &&
                               noticeScope == scope.rawValue() &&
                               (!lastCommittedValidatedAuthScope_ || *lastCommittedValidatedAuthScope_ == scope) &&
                               (!runtime_.widgetScopeFingerprint_ || *runtime_.widgetScopeFingerprint_ == scope.rawValue());
    if (!compositeAuthorityEpoch_) co_return false;
    // With a stored epoch of gate 5, auth 2, local 3, revision 8 and a binding of auth 2, local 4,
    // the expected epoch is 5, 2, 4, 8. A generation absent from the binding counts as 0.
    const auto before = *compositeAuthorityEpoch_;
    // The generations the verdict was given under, on the stored gate epoch.
    const VelmoraNorvalisCompositeAuthorityEpoch expected{before.rawValue, reopen.binding.authGeneration.value_or(0),
                                                          reopen.binding.localProofGeneration.value_or(0),
                                                          before.projectionRevision};
    if (!cache->applyManagedProjection(expected, scope, false)) co_return false;
    const auto now = cache->currentEpoch();
    compositeAuthorityEpoch_ = now;
    // The notice moves along only if nothing but the local proof and the projection advanced. From
    // 5, 2, 3, 8 to 5, 2, 4, 9 it follows. Had the auth generation become 3, it would keep its old
    // epoch.
    if (noticeFollows && now.rawValue == before.rawValue && now.authGeneration == before.authGeneration &&
        now.localGeneration > before.localGeneration && now.projectionRevision > before.projectionRevision) {
        runtime_.parts.featureFlagNotice->setAuthorityEpoch(now);
    }
    runtime_.parts.widgetPublication->refreshWidgetPublicationGeneration();
    if (fromLocalProofRefresh) completeAcceptedLocalAuthProof(now.localGeneration);
    co_return true;
}

// Answers whether ready still rests on a current epoch and tries to repair it if not. The stored
// readiness is tested, since the effective one would already read unavailable in the case to be
// repaired. A false answer may come with a probe just started, which the caller can wait for.
rt::Async<bool> SigninReadiness::ensureAuthorityCurrent() {
    if (authReadiness_ != Readiness::ready) co_return false;
    if (isCompositeAuthorityCurrent()) co_return true;
    const auto cache = runtime_.collaborators_.prewarmedAuthScope;
    if (!cache) co_return false;

    // Asked without a refresh owner at first. Verdicts not handled by the branches below fall
    // through to the local proof refresh.
    const Reconciliation verdict = cache->reconcileManagedAuthority(compositeAuthorityEpoch_, std::nullopt);
    if (const auto* reopen = std::get_if<Reconciliation::reopen>(&verdict.value)) {
        co_return co_await applyConfirmedProjection(*reopen, false);
    }
    if (std::holds_alternative<Reconciliation::invalid>(verdict.value)) {
        (void)co_await runtime_.parts.accountScopeLoss->applyAuthScopeLoss(false, true, std::nullopt);
        co_return false;
    }
    // Undecided for now: nothing is changed, and the caller may ask again.
    if (std::holds_alternative<Reconciliation::pending>(verdict.value)) co_return false;
    if (std::holds_alternative<Reconciliation::revalidateAuth>(verdict.value)) {
        // The wake trigger is used because, unlike the startup one, it is not limited to a single
        // turn. If a probe is already running, the call changes nothing.
        startAuthProbe(VelmoraNorvalisSyncTrigger::wakeRecovery, false);
        co_return false;
    }
    if (std::holds_alternative<Reconciliation::localProofUnavailable>(verdict.value)) {
        co_await markAuthUnavailable(authProbeGeneration_);
        co_return false;
    }

    // The local proof must be refreshed first, under a managed refresh owner.
    if (!runtime_.collaborators_.refreshLocalAuthScope) {
        startAuthProbe(VelmoraNorvalisSyncTrigger::wakeRecovery, false);
        co_return false;
    }
    const auto expected = compositeAuthorityEpoch_;
    // The refresh is claimed under the cache's lock against the epoch held now. Without an owner
    // in return no refresh is made.
    const auto owner = cache->withLock([&expected](VelmoraNorvalisPrewarmedAuthScope::Locked& locked) {
        return locked.beginManagedProjectionRefresh(expected);
    });
    if (!owner) co_return false;
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    const std::uint64_t G = authProbeGeneration_;
    // The outcome of the refresh is not used. What counts is the second verdict, which the cache
    // gives for this owner.
    auto refresh = runtime_.collaborators_.refreshLocalAuthScope;
    (void)co_await refresh();
    bool current = false;
    // If a generation moved or ready was lost meanwhile, the verdict is not asked for and the
    // answer stays false, but the refresh is still completed below.
    if (authProbeCurrent(L, G) && authReadiness_ == Readiness::ready) {
        const Reconciliation again = cache->reconcileManagedAuthority(compositeAuthorityEpoch_, owner);
        if (const auto* reopen = std::get_if<Reconciliation::reopen>(&again.value)) {
            current = co_await applyConfirmedProjection(*reopen, true);
        } else if (std::holds_alternative<Reconciliation::invalid>(again.value)) {
            (void)co_await runtime_.parts.accountScopeLoss->applyAuthScopeLoss(false, true, std::nullopt);
        } else if (std::holds_alternative<Reconciliation::revalidateAuth>(again.value)) {
            startAuthProbe(VelmoraNorvalisSyncTrigger::wakeRecovery, false);
        } else if (!std::holds_alternative<Reconciliation::pending>(again.value)) {
            // A proof that still cannot be made after a refresh.
            co_await markAuthUnavailable(authProbeGeneration_);
        }
    }
    // Each path after the claim must come through here. A return in between would leave the
    // managed refresh open in the cache.
    cache->completeManagedRefresh(*owner);
    co_return current;
}

// ---- accepted-local-proof completions ---------------------------------------

void SigninReadiness::completeAcceptedLocalAuthProof(std::uint64_t generation) {
    // While deferred, only the highest generation is kept: with 4 pending, arrivals of 6 and then
    // 5 leave 6, and the resume reports that one alone.
    if (acceptedLocalAuthProofCompletionDeferralDepth_ > 0) {
        acceptedLocalAuthProofCompletionPendingGeneration_ =
            std::max(acceptedLocalAuthProofCompletionPendingGeneration_.value_or(0), generation);
        return;
    }
    if (runtime_.collaborators_.acceptedLocalAuthProofCompletion) runtime_.collaborators_.acceptedLocalAuthProofCompletion(generation);
}

// Deferrals nest, and each needs its own resume.
void SigninReadiness::deferAcceptedLocalAuthProofCompletion() {
    checkedInFlight(acceptedLocalAuthProofCompletionDeferralDepth_, 1);
}

void SigninReadiness::resumeAcceptedLocalAuthProofCompletion() {
    // Always paired with a deferral: going below zero stops the process.
    checkedInFlight(acceptedLocalAuthProofCompletionDeferralDepth_, -1);
    // Only the outermost resume reports. Going from depth 2 to 1 leaves the pending generation in
    // place.
    if (acceptedLocalAuthProofCompletionDeferralDepth_ != 0 || !acceptedLocalAuthProofCompletionPendingGeneration_) {
        return;
    }
    const std::uint64_t generation = *acceptedLocalAuthProofCompletionPendingGeneration_;
    // Cleared before the callback runs, so that a deferral and resume made from inside it does not
    // report the same generation twice.
    acceptedLocalAuthProofCompletionPendingGeneration_.reset();
    if (runtime_.collaborators_.acceptedLocalAuthProofCompletion) runtime_.collaborators_.acceptedLocalAuthProofCompletion(generation);
}

}  // namespace norvalis::app::headless
