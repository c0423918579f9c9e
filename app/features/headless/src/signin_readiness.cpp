// Sign-in readiness: the probe, its commit, the authority confirmation and
// the accepted-local-proof deferral. Everything here runs on the runtime's
// actor, which is re-entrant at every await, so each await is followed by
// the re-checks of the generations captured before it.

#include "signin_readiness.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "account_scope_loss.hpp"
#include "authority_confirmation.hpp"
#include "feature_flag_notice.hpp"
#include "private_note_detail.hpp"
#include "signin_outage.hpp"
#include "upcoming_reminders.hpp"
#include "widget_clear.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

namespace {

using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Outcome = accounts::AuthStatusProbeOutcome;
using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using Observation = VelmoraNorvalisAuthScopeCacheObservation;

// The return after the switch covers a value outside the four enumerators, which is logged as
// unavailable. With no default case, a compiler that checks switches can warn when an enumerator
// is added.
Transition transitionOf(Readiness readiness) {
    switch (readiness) {
        case Readiness::checking: return Transition::authChecking;
        case Readiness::ready: return Transition::authReady;
        case Readiness::signedOut: return Transition::authSignedOut;
        case Readiness::unavailable: return Transition::authUnavailable;
    }
    return Transition::authUnavailable;
}

}  // namespace

// Three collaborators get a way to call back into this object: a lambda holding `this` and two
// listener references. It therefore has to stay at one address for as long as they can call it.
SigninReadiness::SigninReadiness(const RuntimeHost& runtime, Needs needs, Host host, const SigninState& state)
    : runtime_(runtime), needs_(std::move(needs)), host_(std::move(host)), state_(state) {
    // A loss that ends with the account unproven hands it to recovery.
    needs_.accountScopeLoss.onHandedToRecovery(
        [this](std::uint64_t probeGeneration) { return markAuthUnavailable(probeGeneration); });
    needs_.confirmation.listen(*this);
    // The outage has three `listen` overloads, so the cast names the readiness one outright.
    needs_.signinOutage.listen(static_cast<OutageReadinessListener&>(*this));
}

// The sync is built after the readiness, so it registers here and not through the constructor. It
// has to do so before a probe can report an outage or a sign-out, because both paths go through
// `sync()`.
void SigninReadiness::listen(ReadinessSyncListener& sync) {
    assert(!sync_ && "the sync registers once");
    sync_ = &sync;
}

ReadinessSyncListener& SigninReadiness::sync() const {
    assert(sync_ && "the readiness moved the sync before the sync registered");
    return *sync_;
}

// ---- starting a probe -----------------------------------------------------

bool SigninReadiness::startAuthProbe(VelmoraNorvalisSyncTrigger trigger, bool forceRefresh) {
    assert(runsOnActor(runtime_.executor) && "the sign-in readiness runs on the runtime's actor");
    // Only one probe is stored at a time, so every path that ends a probe must release its task or
    // later starts are refused here. This check comes before the switch, so a refused startup
    // trigger does not use up its single chance.
    if (runtime_.shutdownRequested || runtime_.handoffClaimed || runtime::isCancelled() || state_.probeTask) {
        return false;
    }
    switch (trigger) {
        case VelmoraNorvalisSyncTrigger::wakeRecovery:
        case VelmoraNorvalisSyncTrigger::explicitRefresh: break;
        case VelmoraNorvalisSyncTrigger::startup:
            if (startupAuthProbeConsumed_) return false;
            startupAuthProbeConsumed_ = true;
            break;
        default: return false;
    }

    std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner;
    // Captured before the new generation is taken and carried through the probe, so that step 9
    // can compare the refresh that was running at the start with the account that was found.
    renewalOwner = needs_.upcomingReminders.renewalOwner();
    // From here on, work that captured an earlier generation is stale. If the counter goes from 4
    // to 5, an answer still carrying 4 returns at the first check of `applyAuthProbeResult`.
    const std::uint64_t generation = needs_.authority.nextProbeGeneration();
    const auto& cache = host_.prewarmedAuthScope;
    if (cache) ++host_.widgetGeneration;

    // An explicit refresh moves the authority before anything is asked, while a wake-up probe
    // leaves it alone. Without a cache there is no epoch to move to, so the composite authority
    // becomes empty.
    if (trigger == VelmoraNorvalisSyncTrigger::explicitRefresh) {
        if (cache) {
            std::optional<account_contract::VelmoraAuthScopeFingerprint> noticeScope;
            if (needs_.featureFlagNotice.state().scopeFingerprint) {
                noticeScope = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(
                    *needs_.featureFlagNotice.state().scopeFingerprint);
            }
            // Both the owner's epoch and a parsable scope are needed to invalidate on behalf of
            // the notice's owner. If either is missing, the epoch is simply advanced and the
            // notice is not rebound.
            if (needs_.featureFlagNotice.state().ownerEpoch && noticeScope) {
                const std::uint64_t ownerGateEpoch = needs_.featureFlagNotice.state().ownerEpoch->rawValue;
                const auto [epoch, ownerHeld] =
                    cache->withStableEpoch([&](core_bridge::VelmoraNorvalisPrewarmedAuthScope::Locked& locked) {
                        return locked.invalidateManagedScope(*noticeScope, ownerGateEpoch);
                    });
                needs_.authority.setCompositeAuthorityEpoch(epoch);
                // The notice follows to the returned epoch only if the cache reports that its
                // owner still held the scope. Otherwise it keeps the epoch it had.
                if (ownerHeld) needs_.featureFlagNotice.rebindOwnerEpoch(epoch);
            } else {
                needs_.authority.setCompositeAuthorityEpoch(cache->advanceManagedEpoch());
            }
        } else {
            needs_.authority.setCompositeAuthorityEpoch(std::nullopt);
        }
        // The explicit probe takes the place of the waiting recovery attempt, and the episode
        // stays open. Recovery probes themselves arrive as `wakeRecovery`, so they never cancel
        // the recovery they came from. If this probe fails, `markAuthUnavailable` schedules
        // recovery again.
        needs_.signinOutage.cancelRecovery();
    }

    if (cache) {
        // The fence is refreshed first because the rebase on the next line reads its generation.
        needs_.widgetFence.refreshWidgetPublicationGeneration();
        needs_.widgetClear.rebase(needs_.widgetFence.widgetPublicationGeneration(), host_.widgetGeneration);
    }
    needs_.privateNoteDetail.invalidateValidations();

    needs_.authority.settle(Readiness::checking);

    // The serial is claimed before the spawn because the coroutine takes it as an argument. The
    // same number goes with the stored handle and with the release at the end of `runAuthProbe`.
    const std::uint64_t serial = needs_.authority.claimProbeTask();
    auto task = runtime::spawn(runtime_.executor, runAuthProbe(runtime_.lifetime(), this, serial, forceRefresh,
                                                               generation, std::move(renewalOwner)));
    needs_.authority.storeProbeTask(serial, std::move(task));
    return true;
}

// ---- the probe task -------------------------------------------------------

runtime::Async<SigninReadiness::AuthProbeAnswer> SigninReadiness::askAuthProbe(
    std::function<runtime::Async<accounts::AuthStatusProbeOutcome>(bool)> typed,
    std::function<runtime::Async<settings::VelmoraNorvalisAuthReadiness>()> untyped,
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache, bool forceRefresh) {
    // The typed probe wins when both are set. The untyped one yields a readiness without scope or
    // epoch, so with a cache present its ready answer is turned down in step 3. Early returns that
    // prove nothing leave the answer at its defaults.
    AuthProbeAnswer answer;
    if (!typed) {
        if (untyped) answer.readiness = co_await untyped();
        co_return answer;
    }
    const Outcome outcome = co_await typed(forceRefresh);
    const auto* authoritative = std::get_if<Outcome::authoritative>(&outcome.value);
    if (authoritative == nullptr) co_return answer;
    // A missing token is the only typed result read as a sign-out. A token without a fingerprint
    // is neither ready nor signed out, because the account behind it is unknown.
    if (!authoritative->status.hasAccessToken) {
        answer.readiness = Readiness::signedOut;
        co_return answer;
    }
    if (!authoritative->status.authScopeFingerprint) co_return answer;
    answer.readiness = Readiness::ready;
    answer.scope = authoritative->status.authScopeFingerprint;
    // The epoch the answer belongs to: read right after it.
    if (cache) answer.observedEpoch = cache->currentEpoch();
    co_return answer;
}

runtime::Async<void> SigninReadiness::runAuthProbe(std::weak_ptr<void> life, SigninReadiness* self,
                                                   std::uint64_t serial, bool forceRefresh,
                                                   std::uint64_t probeGeneration,
                                                   std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner) {
    // The probe runs after the step that started it, never inside it.
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
    // A task cancelled before its first turn skips the account service but still reaches the
    // release at the end.
    if (!runtime::isCancelled()) {
        std::optional<AuthProbeAnswer> answer;
        std::function<runtime::Async<accounts::AuthStatusProbeOutcome>(bool)> typed;
        std::function<runtime::Async<settings::VelmoraNorvalisAuthReadiness>()> untyped;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache;
        bool alive = false;
        // `self` is a raw pointer and may be used only while a lock on `life` is held. This lock
        // ends with the block, before the service is awaited.
        if (const auto keep = life.lock()) {
            // Copies: the runtime is not held while the account service answers.
            typed = self->host_.typedAuthStatusProbe;
            untyped = self->host_.authStatusProbe;
            cache = self->host_.prewarmedAuthScope;
            alive = true;
        }
        if (alive) answer = co_await askAuthProbe(typed, untyped, cache, forceRefresh);
        // The runtime may have gone during the wait, so it is locked again. This lock lasts
        // through `applyAuthProbeResult`, which uses members after each of its own suspensions.
        const auto keep = life.lock();
        if (answer && keep && !runtime::isCancelled()) {
            co_await self->applyAuthProbeResult(std::move(*answer), probeGeneration, std::move(renewalOwner));
        }
    }
    if (const auto keep = life.lock()) self->needs_.authority.releaseProbeTask(serial);
}

// ---- applying a result ----------------------------------------------------

runtime::Async<void> SigninReadiness::applyAuthProbeResult(
    AuthProbeAnswer answer, std::uint64_t probeGeneration,
    std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner) {
    // `G` and `L` are the probe and lifecycle this answer belongs to, and they are compared again
    // after awaits. `scope` and `observedEpoch` refer into `answer`, a by-value parameter kept in
    // the coroutine frame, so they stay valid across suspensions.
    const std::uint64_t G = probeGeneration;
    const std::uint64_t L = runtime_.lifecycleGeneration;
    const Readiness readiness = answer.readiness;
    const auto& scope = answer.scope;
    const auto& observedEpoch = answer.observedEpoch;
    const auto cache = host_.prewarmedAuthScope;

    // 1. A newer probe owns the state; an ended lifecycle releases the task.
    if (state_.probeGeneration != G) co_return;
    // Here the stored task is still this probe's, so it is cleared. In the stale-generation case
    // above, the handle is left alone because it may belong to the newer probe.
    if (!runtime_.isLifecycleCurrent(L)) {
        needs_.authority.clearProbeTask();
        co_return;
    }
    // Stops the upcoming refresh the probe started under. Exits that leave without a commit from
    // step 4 on call it, while a committed answer settles the owner in step 9.
    auto drop = [&] {
        if (renewalOwner) {
            needs_.upcomingReminders.stopUpcomingAutoRecordNotificationRefresh(renewalOwner->generation,
                                                                               renewalOwner->scope);
        }
    };

    // 2.
    if (cache) {
        needs_.widgetFence.refreshWidgetPublicationGeneration();
        needs_.widgetClear.rebase(needs_.widgetFence.widgetPublicationGeneration(), std::nullopt);
    }
    // 3. A ready answer must carry what the cache validates.
    bool failed = false;
    // For example, a ready answer from the untyped probe has no scope and fails here if a cache
    // exists. Without a cache it passes and also skips the identity step below.
    if (readiness == Readiness::ready && cache && (!scope || !observedEpoch)) failed = true;

    // 4. Identity transition.
    std::optional<std::uint64_t> keptRevision;
    // Only a known account or a proven sign-out changes the recorded identity. An unavailable or
    // checking answer leaves it as it was.
    if (!failed && ((readiness == Readiness::ready && scope) || readiness == Readiness::signedOut)) {
        needs_.authority.beginRecordingAuthIdentityTransition(G);
        // The transition counts as begun only if the authority now records `G` for it, so a begin
        // that did not take effect ends the run here.
        if (!authProbeCurrent(L, G) || needs_.authority.recordingAuthIdentityTransitionProbeGeneration() != G) {
            drop();
            co_return;
        }
        Observation observation = readiness == Readiness::ready ? Observation{Observation::verified{*scope}}
                                                                : Observation{Observation::signedOut{}};
        const std::int64_t nowMillis = settings::currentUnixMillis();
        const auto revision =
            co_await needs_.authority.updateRecordingAuthScopeCache(std::move(observation), G, L, nowMillis);
        if (!authProbeCurrent(L, G) || !revision) {
            failed = true;
        } else {
            // Only a ready answer keeps the revision, which is handed to `commitScope` at the
            // commit. A sign-out has no scope to commit it with.
            if (readiness == Readiness::ready) keptRevision = revision;
            if (!needs_.authority.endRecordingAuthIdentityTransition(G)) failed = true;
        }
    }

    // 5. Outage settlement.
    if (!failed && readiness == Readiness::ready) {
        // A deadline that passed before this answer is settled first, so the withdrawal comes
        // before the new sign-in is committed and cannot remove what the commit sets up.
        co_await needs_.signinOutage.settleDeadlineIfPassed();
        if (!needs_.signinOutage.deadlineClearedThisEpisode()) {
            if (needs_.widgetClear.owed()) failed = true;
        } else {
            if (needs_.widgetClear.task()) {
                // The handle is copied because the stored one may be replaced or dropped while
                // this coroutine is suspended.
                const runtime::Task<void> clearing = *needs_.widgetClear.task();
                co_await clearing.value();
            }
            // The wait may have let a newer probe or episode in. A clear still owed after it also
            // stops the commit, so the widget is not given a new account while the old one's clear
            // is outstanding.
            if (!authProbeCurrent(L, G) || !needs_.signinOutage.deadlineClearedThisEpisode() ||
                needs_.widgetClear.owed()) {
                drop();
                co_return;
            }
            needs_.signinOutage.forgetDeadlineClear();
        }
    }

    // 6. Validation against the account-scope cache.
    if (!failed && readiness == Readiness::ready && cache) {
        bool lossRevoked = false;
        if (!scope || !observedEpoch) failed = true;
        // With account A committed and B answered, A's data must be revoked before B is projected.
        // A missing hook or a false result fails the probe, and a success is passed on to the
        // projection as `lossRevoked`.
        if (!failed && state_.committedScope && *state_.committedScope != *scope) {
            // Another account: its predecessor's data goes first.
            if (!host_.authScopeLossRevocationHook) {
                failed = true;
            } else {
                // A local copy keeps the callable alive while its coroutine is suspended, even if
                // the host's hook changes.
                auto revoke = host_.authScopeLossRevocationHook;
                const bool revoked = co_await revoke();
                if (!revoked) {
                    failed = true;
                } else if (!authProbeCurrent(L, G)) {
                    drop();
                    co_return;
                } else {
                    lossRevoked = true;
                }
            }
        }
        // The old widget scope is dropped before the await, so re-entrant work no longer sees it.
        // `W` then shows whether the widget moved on meanwhile, and a clear still pending fails
        // the probe.
        if (!failed && host_.widgetScope && *host_.widgetScope != scope->rawValue()) {
            const std::uint64_t W = host_.widgetGeneration;
            host_.widgetScope.reset();
            co_await needs_.widgetClear.request(settings::VelmoraNorvalisWidgetSnapshotState::error, W,
                                                runtime_.lifecycleGeneration, std::nullopt);
            if (!authProbeCurrent(L, G) || host_.widgetGeneration != W) {
                drop();
                co_return;
            }
            if (needs_.widgetClear.pending()) failed = true;
        }
        // The projection is tied to the epoch read with the answer, not to the one current now,
        // since awaits have passed in between.
        if (!failed && !cache->applyManagedProjection(*observedEpoch, *scope, lossRevoked)) failed = true;
        if (!failed) {
            // Set before the notice is handled, because `setAuthorityEpoch` below reads this
            // composite epoch back from the state.
            needs_.authority.setCompositeAuthorityEpoch(cache->currentEpoch());
            const auto& noticeScope = needs_.featureFlagNotice.state().scopeFingerprint;
            if (noticeScope && *noticeScope != scope->rawValue()) {
                needs_.featureFlagNotice.resetForScopeChange();
            }
            if (renewalOwner && renewalOwner->scope == *scope &&
                needs_.featureFlagNotice.scopeFingerprint() == scope->rawValue()) {
                needs_.featureFlagNotice.setAuthorityEpoch(state_.compositeAuthorityEpoch);
            }
            needs_.widgetFence.refreshWidgetPublicationGeneration();
            needs_.widgetClear.cancel();
        }
    }

    // Failures from steps 3 to 6 meet here, so recovery is started in one place. `failAuthProbe`
    // does nothing if a newer probe has taken over, but the renewal owner is dropped either way.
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
    needs_.authority.settle(readiness);
    if (readiness == Readiness::ready && cache && scope) {
        needs_.featureFlagNotice.requiredUpdate().noteScope(scope->rawValue());
        needs_.authority.commitScope(*scope, keptRevision);
    }
    // Released before the follow-ups, which await. A new probe may therefore start while they run,
    // and that is why they compare `G` again.
    needs_.authority.clearProbeTask();
    runtime_.logTransition(transitionOf(readiness), Bucket::none);

    // 9. The upcoming-notification refresh the probe started under.
    if (renewalOwner) {
        const auto& owner = *renewalOwner;
        // The same account either gets its renewal scheduled or, if the refresh is no longer
        // current, loses its cached projection. Another account or a sign-out withdraws the
        // notifications. An unavailable answer leaves the refresh running, since it says nothing
        // about the account.
        if (readiness == Readiness::ready && scope && *scope == owner.scope) {
            if (needs_.upcomingReminders.isUpcomingRefreshCurrent(owner.generation, owner.settingsMutationGeneration,
                                                                  owner.scope)) {
                needs_.upcomingReminders.scheduleUpcomingRefreshAuthRenewal(
                    owner.generation, owner.settingsMutationGeneration, owner.scope, L, G);
            } else {
                needs_.upcomingReminders.dropCachedProjectionOf(owner);
            }
        } else if (readiness == Readiness::ready || readiness == Readiness::signedOut) {
            needs_.upcomingReminders.stopUpcomingAutoRecordNotificationRefresh(owner.generation, owner.scope);
            needs_.featureFlagNotice.resetForScopeChange();
            needs_.upcomingReminders.withdrawUpcomingAutoRecordNotifications();
        }
    }

    // 10. Follow-ups.
    switch (readiness) {
        case Readiness::ready: {
            // Read before `reset()`, which closes the episode and would hide that there had been
            // an outage.
            const bool outage =
                needs_.signinOutage.authUnavailableEpisodeOpen() || needs_.signinOutage.authRecoverySyncPending();
            needs_.signinOutage.reset();
            if (outage) co_await sync().enqueueRecoverySync();
            auto stillReady = [&] { return authProbeCurrent(L, G) && state_.readiness == Readiness::ready; };
            if (!stillReady()) break;
            if (!renewalOwner) co_await needs_.featureFlagNotice.refresh(true);
            if (!(!runtime::isCancelled() && state_.probeGeneration == G && state_.readiness == Readiness::ready))
                break;
            co_await needs_.upcomingReminders.refreshReminderState();
            // An epoch exists only for a typed ready answer with a cache, so other answers
            // complete no local proof.
            if (observedEpoch) needs_.confirmation.completeAcceptedLocalAuthProof(observedEpoch->localGeneration);
            break;
        }
        case Readiness::signedOut: {
            needs_.featureFlagNotice.resetForScopeChange();
            // Read before the sync is reset. If an attempt was running, the owed sync and its
            // replay are kept, otherwise both are dropped.
            const bool syncWasInFlight = sync().syncAttemptInFlight();
            needs_.authority.advanceCompositeAuthority();
            needs_.widgetFence.refreshWidgetPublicationGeneration();
            sync().resetSyncForReadiness(recording_contract::RecordingHeadlessSyncStatus::needsSignIn);
            if (!syncWasInFlight) {
                needs_.signinOutage.forgiveSync();
                needs_.signinOutage.cancelSyncReplay();
            }
            needs_.signinOutage.reset();
            // Unlike an account change in step 6, a sign-out goes on whatever the hook returns, so
            // the committed scope and the widget are withdrawn even when it reports false.
            if (host_.authScopeLossRevocationHook) {
                auto revoke = host_.authScopeLossRevocationHook;
                (void)co_await revoke();
            }
            needs_.authority.forgetCommittedScope();
            co_await needs_.accountScopeLoss.clearWidgetForScopeWithdrawal(
                settings::VelmoraNorvalisWidgetSnapshotState::needsSignIn, std::nullopt);
            break;
        }
        case Readiness::checking:
        case Readiness::unavailable: co_await markAuthUnavailable(G); break;
    }
}

// ---- failure --------------------------------------------------------------

runtime::Async<void> SigninReadiness::failAuthProbe(std::uint64_t probeGeneration) {
    assert(runsOnActor(runtime_.executor) && "the sign-in readiness runs on the runtime's actor");
    // On shutdown, cancellation or a newer generation no state changes, and `runAuthProbe` still
    // releases its own serial. Otherwise the task is cleared first, so that a recovery probe is
    // not refused by `startAuthProbe`.
    if (runtime_.shutdownRequested || runtime::isCancelled() || state_.probeGeneration != probeGeneration) co_return;
    needs_.authority.clearProbeTask();
    co_await markAuthUnavailable(probeGeneration);
}

// Failed probes, lost account scopes and unprovable authority all end here. It can run repeatedly
// in one outage: an open episode keeps its deadline, so a loss at 0 s and another failure at 30 s
// still leave the deadline at 85 s.
runtime::Async<void> SigninReadiness::markAuthUnavailable(std::uint64_t probeGeneration) {
    assert(runsOnActor(runtime_.executor) && "the sign-in readiness runs on the runtime's actor");
    if (state_.probeGeneration != probeGeneration) co_return;
    needs_.authority.settle(Readiness::unavailable);
    runtime_.logTransition(Transition::authUnavailable, Bucket::none);
    sync().resetSyncForReadiness(recording_contract::RecordingHeadlessSyncStatus::needsAttention);
    // The episode is opened before recovery is scheduled, because the recovery belongs to an open
    // episode.
    needs_.signinOutage.openEpisode();
    needs_.signinOutage.scheduleRecovery();
    co_return;
}

// ---- what the authority confirmation tells ----------------------------------

void SigninReadiness::revalidateSignin() { startAuthProbe(VelmoraNorvalisSyncTrigger::wakeRecovery, false); }

runtime::Async<void> SigninReadiness::authorityUnprovable(std::uint64_t probeGeneration) {
    return markAuthUnavailable(probeGeneration);
}

// ---- what the outage tells --------------------------------------------------

void SigninReadiness::startRecoveryProbe() { startAuthProbe(VelmoraNorvalisSyncTrigger::wakeRecovery, false); }

// Changes only the readiness and logs it. The episode and its recovery stay with the outage, which
// calls this while settling its deadline.
void SigninReadiness::readinessLostAtDeadline() {
    needs_.authority.settle(Readiness::unavailable);
    runtime_.logTransition(Transition::authUnavailable, Bucket::none);
}

runtime::Async<void> SigninReadiness::withdrawAccountState(std::uint64_t lifecycleGeneration, std::uint64_t episode) {
    return needs_.accountScopeLoss.withdrawAtOutageDeadline(lifecycleGeneration, episode);
}

}  // namespace norvalis::app::headless
