// Meeting-notes sync: admission of requests, the running attempt and its
// follow-ups, and the attempt
// itself with the proofs it gives before publishing its outcome.

#include "meeting_notes_sync.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "account_scope_loss.hpp"
#include "authority_confirmation.hpp"
#include "feature_flag_notice.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "task_steps.hpp"
#include "upcoming_reminders.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

using support::rawValue;

namespace {

using Sync = MeetingNotesSync;
using Trigger = VelmoraNorvalisSyncTrigger;
using Disposition = settings::VelmoraNorvalisSyncEnqueueDisposition;
using Status = recording_contract::RecordingHeadlessSyncStatus;
using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using OnboardingState = onboarding::VelmoraNorvalisHostedOnboardingState;

// 2026-01-31T08:05:09.123Z
std::string isoMillisecondsUTC(std::chrono::system_clock::time_point when) {
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Integer division truncates toward zero, so negative values are shifted first to round down
    // and keep the fraction between 0 and 999. For 1500 ms this gives second 1 and fraction 500;
    // for -1 ms it gives (-1 - 999) / 1000 = -1 and fraction 999, one millisecond before the
    // epoch.
    const std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    const long fraction = static_cast<long>(millis - static_cast<long long>(seconds) * 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return text;
}

// Maps a shown status to the transition that is logged for it. States without a case, among them
// idle and notImplemented, which the attempt below can produce, are logged as syncUnavailable.
Transition transitionOf(Status state) {
    switch (state) {
        case Status::disabled: return Transition::syncDisabled;
        case Status::needsSignIn: return Transition::syncNeedsSignIn;
        case Status::needsAttention: return Transition::syncNeedsAttention;
        case Status::syncing: return Transition::syncStarted;
        case Status::queued: return Transition::syncQueued;
        case Status::completed: return Transition::syncCompleted;
        default: return Transition::syncUnavailable;
    }
}

// A result without calendar details counts as not unavailable, so it ends a calendar failure
// episode instead of reporting a failure.
bool calendarUnavailable(const settings::VelmoraNorvalisHeadlessSyncResult& result) {
    return result.calendar && result.calendar->phase == "unavailable";
}

// Takes the hook by value so that the callable lives in this coroutine's frame for as long as its
// work runs, even if the host's copy is replaced.
runtime::Async<void> awaitHook(HeadlessHook hook) { co_await hook(); }

// The waiter is resolved from a separate task so that waitForTaskCompletion can stop waiting
// without cancelling the task it watches.
runtime::Async<void> resolveWhenEnded(runtime::Task<void> task, settings::VelmoraNorvalisTaskCompletionWaiter waiter) {
    co_await task.value();
    waiter.resolve(true);
}

// Gives up the executor for one turn: what the current handler still has to do on the strand
// finishes before the code after this runs.
runtime::Async<void> postOnce() {
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
}

runtime::Async<void> askOnboardingInBackground(
    std::function<runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> probe) {
    (void)co_await probe(true);
}

// The follow-up of a durable receipt: after the cancellation hook, the sync.
runtime::Async<void> durableReceiptFollowUp(std::weak_ptr<void> life, Sync* self,
                                            std::optional<runtime::Task<void>> cancellation, std::uint64_t L,
                                            runtime::Async<void> (Sync::*replay)(std::uint64_t)) {
    // The hook is awaited before the lifetime is locked, so a slow hook does not keep the runtime
    // alive. The raw self pointer may be used only while keep holds the runtime.
    if (cancellation) co_await cancellation->value();
    if (const auto keep = life.lock()) co_await (self->*replay)(L);
}

runtime::Async<void> explicitRefreshFollowUp(std::weak_ptr<void> life, Sync* self, std::uint64_t L,
                                             runtime::Async<void> (Sync::*run)(std::uint64_t)) {
    // If the runtime is gone by the time this task runs, the refresh is dropped without touching
    // self.
    if (const auto keep = life.lock()) co_await (self->*run)(L);
}

}  // namespace

// Wires the helpers with callables that read this object's fields at the time of the call, so
// proofs and replays see current generations and not the ones from construction. They capture
// this, so the object must stay at one address. The initialisers also read runtime_ and host_,
// which therefore must be declared ahead of the helpers.
MeetingNotesSync::MeetingNotesSync(const RuntimeHost& runtime, Needs needs, Host host, SyncStatus& status)
    : runtime_(runtime),
      needs_(std::move(needs)),
      host_(std::move(host)),
      status_(status),
      proof_(SyncPublicationProof::Host{
          .attemptCurrent = [this](std::uint64_t L, std::uint64_t N) { return isCurrentSyncAttempt(L, N); },
          .settingsGeneration = [this] { return host_.settingsGeneration; },
          .widgetSessionRevision = [this] { return needs_.widgetFence.widgetSessionRevision(); },
          .widgetSessionEpoch = [this] { return needs_.widgetFence.widgetSessionEpoch(); },
          .widgetScope = [this] { return host_.widgetScope; },
          .widgetGeneration = [this] { return host_.widgetGeneration; },
          .readinessReady = [this] { return needs_.signin.readiness == settings::VelmoraNorvalisAuthReadiness::ready; },
          .authorityCurrent = [this] { return needs_.signin.isCompositeAuthorityCurrent(); },
          .ensureAuthorityCurrent = [this] { return needs_.authorityConfirmation.ensureAuthorityCurrent(); },
          .authProbeTask = [this] { return needs_.signin.probeTask; },
          .waitForTask = [this](runtime::Task<void> task) { return waitForTaskCompletion(std::move(task)); },
      }),
      abandoned_(AbandonedSyncTasks::Host{
          .executor = runtime_.executor,
          .lifetime = runtime_.lifetime,
      }),
      replay_(SettingsSyncReplay::Host{
          .executor = runtime_.executor,
          .lifetime = runtime_.lifetime,
          .shutdownRequested = [this] { return runtime_.shutdownRequested; },
          .lifecycleGeneration = [this] { return runtime_.lifecycleGeneration; },
          .isLifecycleCurrent = runtime_.isLifecycleCurrent,
          .settingsGeneration = [this] { return host_.settingsGeneration; },
          .loadSettings = runtime_.loadSettings,
          .logTransition =
              [this](settings::VelmoraNorvalisHeadlessTransition kind) {
                  runtime_.logTransition(kind, VelmoraNorvalisHeadlessTransitionBucket::none);
              },
          .claimHook = host_.deferredSettingsSyncReplayClaimHook,
          .settlementHook = host_.deferredSettingsSyncReplaySettlementHook,
          .attemptInFlight = [this] { return attempt_.inFlight; },
          .attemptGeneration = [this] { return attempt_.generation; },
          .enqueueReplay = [this](bool A) { return enqueueSync(A, Trigger::settingsReplay); },
          .showSyncResult = [this](SyncResult result) { status_.setSyncResult(std::move(result)); },
      }) {
    // Registration comes last, when the helpers that a notification may reach are already built.
    needs_.signinOutage.listen(*this);
    needs_.accountScopeLoss.listen(*this);
    needs_.signinReadiness.listen(*this);
}

// Passes false for the opt-in, so a recovery sync skips the automatic admission check and its
// settings read.
runtime::Async<void> MeetingNotesSync::enqueueRecoverySync() {
    (void)co_await enqueueSync(false, Trigger::authRecovery);
}

// ---- vocabulary ----------------------------------------------------------------

bool MeetingNotesSync::isCurrentSyncAttempt(std::uint64_t L, std::uint64_t N) const {
    // Two numbers identify an attempt: the lifecycle it began in and its own generation. An
    // attempt that was reset fails the second comparison even when the lifecycle has not changed.
    return runtime_.isLifecycleCurrent(L) && attempt_.generation == N;
}

// ---- admission -------------------------------------------------------------------

runtime::Async<VelmoraNorvalisSyncEnqueueResult> MeetingNotesSync::enqueueResult(Disposition disposition,
                                                                                 std::optional<std::string> attemptID) {
    // Publishing suspends, and other requests can run meanwhile. The disposition and the attempt
    // ID were fixed by the caller beforehand, so they describe this request even if the snapshot
    // already shows a later state.
    auto snapshot = co_await needs_.publishedState.publishSnapshot();
    co_return VelmoraNorvalisSyncEnqueueResult{disposition, std::move(attemptID), std::move(snapshot)};
}

runtime::Async<bool> MeetingNotesSync::admitAutomaticSync(std::uint64_t L) {
    // The counter is given back on every path: a settings update made while
    // it is above zero owes a replay.
    checkedInFlight(automaticSyncAdmissionsInFlight_, 1);
    // Taken before the hook and the settings read, so a change during either is noticed. If M is 4
    // and an update makes it 5 while the settings load, the admission fails; the update saw the
    // raised counter in oweReplayForSettingsChange and required a replay in its place.
    const std::uint64_t M = host_.settingsGeneration;
    bool admitted = false;
    if (host_.automaticSyncSettingsReadHook) {
        co_await host_.automaticSyncSettingsReadHook();
    }
    if (runtime_.isLifecycleCurrent(L)) {
        const auto settings = co_await runtime_.loadSettings();
        admitted = settings.has_value() && runtime_.isLifecycleCurrent(L) && host_.settingsGeneration == M;
    }
    checkedInFlight(automaticSyncAdmissionsInFlight_, -1);
    co_return admitted;
}

// Decides whether a request starts an attempt, joins the running one or is suppressed. A is the
// caller's wish to depend on the automatic-sync opt-in, T the reason for the request. Only a
// queued result means that this call started an attempt; an alreadyRunning result carries the ID
// of the attempt last begun.
runtime::Async<VelmoraNorvalisSyncEnqueueResult> MeetingNotesSync::enqueueSync(bool A, Trigger T) {
    // The readiness follow-ups' order is observed through this.
    runtime_.notePendingWork("enqueueSync(" + std::string(syncTriggerWord(T)) + ")");
    const std::uint64_t L = runtime_.lifecycleGeneration;
    if (!runtime_.isLifecycleCurrent(L)) co_return co_await enqueueResult(Disposition::suppressed, std::nullopt);

    // While the cancellation for a durable receipt is being handled, no new attempt may start;
    // replayDurableReceiptSync clears the handle and starts the next sync. An explicit refresh
    // arriving here is remembered so that it is not lost.
    if (followUps_.durableReceiptCancellation) {
        if (T == Trigger::explicitRefresh) followUps_.explicitRefreshPending = true;
        runtime_.logTransition(Transition::syncCoalesced, Bucket::none);
        co_return co_await enqueueResult(Disposition::alreadyRunning, status_.syncAttemptID());
    }

    // E can only become weaker than A. With A true and an absorbed replay that did not need the
    // opt-in, E is false, and the merged request runs without the admission check; with A false it
    // stays false whatever the replay held.
    bool E = A;
    // This request absorbs the scheduled replay.
    if (const auto deferredOptIn = replay_.absorbDeferred()) E = A && *deferredOptIn;
    if (E) {
        const bool admitted = co_await admitAutomaticSync(L);
        if (!admitted) co_return co_await enqueueResult(Disposition::suppressed, std::nullopt);
    }

    // Tested after the admission's waits, because another request may have started an attempt in
    // the meantime. Nothing suspends between this test and startSyncAttempt, which keeps two
    // requests from both starting one.
    if (attempt_.inFlight) {
        if (!E) downgradeInFlightSyncOptIn();
        // A running full scan already does what an explicit refresh asks for. Only an attempt
        // started for another reason leaves a refresh to be run after it.
        if (T == Trigger::explicitRefresh && !attempt_.requestsFullHistoryScan)
            followUps_.explicitRefreshPending = true;
        runtime_.logTransition(Transition::syncCoalesced, Bucket::none);
        // Copied before the wait below, during which the running attempt may finish and another
        // begin under a new ID.
        auto id = status_.syncAttemptID();
        if (T == Trigger::authRecovery) {
            co_await needs_.signinOutage.oweSyncBehindRunningAttempt();
        }
        co_return co_await enqueueResult(Disposition::alreadyRunning, std::move(id));
    }
    if (T == Trigger::authRecovery) needs_.signinOutage.forgiveSync();
    startSyncAttempt(E, T, L);
    auto id = status_.syncAttemptID();
    co_return co_await enqueueResult(Disposition::queued, std::move(id));
}

// Sets up the attempt's state and spawns it without suspending, so no other request sees it half
// prepared. Precondition: no attempt is in flight, since the task handle and the flags are
// overwritten.
void MeetingNotesSync::startSyncAttempt(bool E, Trigger T, std::uint64_t L) {
    attempt_.inFlight = true;
    // The raised generation is this attempt's identity. If the last one was 6, this attempt
    // carries N = 7, and work still holding 6 no longer counts as current.
    const std::uint64_t N = ++attempt_.generation;
    auto attemptID = support::randomUUIDCompactLowerHex();
    attempt_.requiresAutomaticOptIn = E;
    attempt_.requestsFullHistoryScan = T == Trigger::explicitRefresh;
    if (attempt_.requestsFullHistoryScan) followUps_.explicitRefreshPending = false;
    // The settings generation the attempt works on. It goes both into the attempt, for the proofs
    // before publishing, and into attempt_, where a later request compares it with the current
    // one.
    const std::uint64_t G = host_.settingsGeneration;
    attempt_.settingsMutationGeneration = G;
    // Records whether a sign-in probe was already running at the start. The attempt body runs
    // later, when readiness may have left checking, and would otherwise not know that it has to
    // wait for that probe to end.
    const bool P = needs_.signin.readiness == Readiness::checking && needs_.signin.probeTask.has_value();
    status_.beginAttempt(std::move(attemptID), isoMillisecondsUTC(std::chrono::system_clock::now()));
    // W is the widget generation after the increment, so work that holds an earlier number can be
    // told apart from this attempt's.
    const std::uint64_t W = ++host_.widgetGeneration;
    status_.show(Status::syncing);
    attempt_.task = runtime::spawn(runtime_.executor, runSyncTask(runtime_.lifetime(), this, W, L, G, T, P, N));
}

// Called when a request that does not depend on the opt-in joins the running attempt. From then on
// the attempt counts as wanted regardless of the opt-in, and a replay required by a later settings
// change inherits that.
void MeetingNotesSync::downgradeInFlightSyncOptIn() {
    if (!attempt_.inFlight) return;
    attempt_.requiresAutomaticOptIn = false;
    replay_.downgradeOptIn();
    // The running attempt works on older settings: a replay without the
    // opt-in is owed.
    if (attempt_.settingsMutationGeneration != host_.settingsGeneration) {
        replay_.owePending(false);
    }
}

// Waits only for an attempt that this call started. A coalesced or suppressed request returns at
// once with the snapshot from its admission, even while another attempt is still running.
runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> MeetingNotesSync::requestSyncAndWait(bool A, Trigger T) {
    auto result = co_await enqueueSync(A, T);
    if (result.disposition != Disposition::queued) co_return std::move(result.snapshot);
    // The attempt may have ended while enqueueSync was publishing its snapshot, and then the
    // handle is gone. It is copied because finishSyncAttempt resets the field during the wait.
    if (attempt_.task) {
        const runtime::Task<void> task = *attempt_.task;
        co_await task.value();
    }
    co_return co_await needs_.publishedState.refreshPublishedState();
}

// Makes sure that a sync begins after the receipt, since a running attempt may have read its data
// before it. With no attempt in flight it enqueues one directly; otherwise it cancels the running
// one and leaves the new start to finishSyncAttempt. During shutdown or hand-off nothing is
// started.
runtime::Async<VelmoraNorvalisSyncEnqueueResult> MeetingNotesSync::syncAfterDurableReceipt() {
    if (runtime_.shutdownRequested || runtime_.handoffClaimed) {
        co_return co_await enqueueResult(Disposition::alreadyRunning, status_.syncAttemptID());
    }
    if (!attempt_.inFlight) co_return co_await enqueueSync(false, Trigger::durableReceipt);
    // Restart: the running attempt stops at its next check and its finish
    // starts the durable-receipt sync.
    followUps_.durableReceiptPending = true;
    // The generation is left alone here, unlike in resetInFlightSync. The cancelled attempt
    // therefore still passes the check in finishSyncAttempt, which finds the pending flag and
    // spawns the follow-up.
    if (attempt_.task) attempt_.task->cancel();
    // A second receipt during the same cancellation finds the handle set and does not call the
    // hook again.
    if (!followUps_.durableReceiptCancellation && host_.syncCancellationHook) {
        followUps_.durableReceiptCancellation =
            runtime::spawn(runtime_.executor, awaitHook(host_.syncCancellationHook));
    }
    runtime_.logTransition(Transition::syncCoalesced, Bucket::none);
    co_return co_await enqueueResult(Disposition::alreadyRunning, status_.syncAttemptID());
}

runtime::Async<void> MeetingNotesSync::replayDurableReceiptSync(std::uint64_t L) {
    if (runtime_.shutdownRequested || L != runtime_.lifecycleGeneration) co_return;
    // Must come before the sync is requested: with the handle still set, enqueueSync would
    // coalesce the request and start nothing.
    followUps_.durableReceiptCancellation.reset();
    (void)co_await syncAfterDurableReceipt();
}

runtime::Async<void> MeetingNotesSync::runDeferredExplicitRefreshSync(std::uint64_t L) {
    if (host_.deferredExplicitRefreshSyncClaimHook) {
        co_await host_.deferredExplicitRefreshSyncClaimHook();
    }
    // Checked after the claim hook, because a shutdown or a new lifecycle can arrive while it is
    // awaited.
    if (runtime_.shutdownRequested || L != runtime_.lifecycleGeneration) co_return;
    (void)co_await enqueueSync(false, Trigger::explicitRefresh);
}

// ---- abandoning the running attempt ----------------------------------------------

std::optional<runtime::Task<void>> MeetingNotesSync::resetInFlightSync(Status state, bool cancelRunningTask) {
    // The readiness tests observe the order of this call.
    runtime_.notePendingWork("resetInFlightSync(" + std::string(rawValue(state)) + "," +
                             (cancelRunningTask ? "true" : "false") + ")");
    // Kept for the durable-receipt follow-up, which drops itself if the lifecycle has moved on by
    // the time it runs.
    const std::uint64_t L = runtime_.lifecycleGeneration;
    // The state is shown even when no attempt is in flight; everything below applies only to a
    // running one.
    status_.show(state);
    if (!attempt_.inFlight) return std::nullopt;

    // Read before the flags are cleared further down. Either sign, a cancellation under way or a
    // receipt still pending, means that a durable-receipt sync must follow the reset.
    const auto D = followUps_.durableReceiptCancellation;
    const bool durableOwed = D.has_value() || followUps_.durableReceiptPending;
    // Disowns the attempt without waiting for it. If it ran as generation 7, the value is now 8:
    // its proofs fail, and its finishSyncAttempt returns early instead of clearing the state of a
    // successor.
    ++attempt_.generation;
    ++host_.widgetGeneration;
    (void)needs_.widgetFence.advanceWidgetPublicationGeneration();

    auto abandoned = attempt_.task;
    if (abandoned) {
        // Without the cancel the task runs on, but as a disowned attempt. It is tracked in both
        // cases so that shutdown can cancel it and wait for it.
        if (cancelRunningTask) abandoned->cancel();
        abandoned_.trackOrphaned(*abandoned);
    }
    // An abandoned full scan is still owed.
    followUps_.explicitRefreshPending = followUps_.explicitRefreshPending || attempt_.requestsFullHistoryScan;
    clearInFlightAttempt();
    followUps_.durableReceiptPending = false;
    replay_.dropOwed();
    replay_.cancelDeferredSettingsSyncReplay();

    needs_.signinOutage.cancelSyncReplay();
    needs_.signinOutage.oweSync();

    // A receipt that is owed gets its sync after the cancellation already under way, if there is
    // one, so the hook is not called a second time. Only without such a receipt does the reset
    // call the hook itself, as a tracked task.
    if (durableOwed) {
        runtime::spawn(runtime_.executor, durableReceiptFollowUp(runtime_.lifetime(), this, D, L,
                                                                 &MeetingNotesSync::replayDurableReceiptSync));
    } else if (host_.syncCancellationHook) {
        abandoned_.trackCancellation(runtime::spawnDetached(runtime_.executor, awaitHook(host_.syncCancellationHook)));
    }
    // Lets the caller wait for the disowned task; the result is empty when no attempt was in
    // flight.
    return abandoned;
}

// Leaves attempt_.generation as it is. It must only grow, because going back would let an
// abandoned attempt match a later one's number.
void MeetingNotesSync::clearInFlightAttempt() {
    attempt_.task.reset();
    attempt_.inFlight = false;
    attempt_.requiresAutomaticOptIn = false;
    attempt_.requestsFullHistoryScan = false;
    attempt_.settingsMutationGeneration.reset();
}

// ---- the attempt -------------------------------------------------------------------

runtime::Async<void> MeetingNotesSync::runSyncTask(std::weak_ptr<void> life, MeetingNotesSync* self, std::uint64_t W,
                                                   std::uint64_t L, std::uint64_t G, Trigger T, bool P,
                                                   std::uint64_t N) {
    // Never inside the admission that started it: the handle is stored first.
    co_await postOnce();
    // The runtime is kept alive for the whole attempt from here on. If it is already gone, self is
    // not touched.
    if (const auto keep = life.lock()) co_await self->runSyncAttempt(W, L, G, T, P, N);
}

runtime::Async<void> MeetingNotesSync::runSyncAttempt(std::uint64_t W, std::uint64_t L, std::uint64_t G, Trigger T,
                                                      bool P, std::uint64_t N) {
    // The steps leave early in many places, and each of those returns comes back here, so the
    // in-flight state is cleared and owed follow-ups start however far the attempt got.
    co_await syncAttemptSteps(W, L, G, T, P, N);
    finishSyncAttempt(L, N);
}

runtime::Async<void> MeetingNotesSync::settingsFailure(std::uint64_t W, std::uint64_t L, std::uint64_t G,
                                                       std::uint64_t N) {
    // Settings that could not be read for an outdated attempt say nothing about the current one,
    // so neither the status nor the widget is changed then.
    if (!proof_.isAttemptSettled(L, N, G)) co_return;
    status_.show(Status::disabled);
    runtime_.logTransition(Transition::syncDisabled, Bucket::none);
    co_await host_.clearWidgetToError(W, L);
}

// Runs one attempt in a fixed order: outage check, settings, sign-in, account scope, feature
// flags, onboarding, then the sync hook and the publication. State may change at each wait, so
// currency is tested again before results are used. L, N and G are the lifecycle, attempt and
// settings generations it started with, W its widget generation.
runtime::Async<void> MeetingNotesSync::syncAttemptSteps(std::uint64_t W, std::uint64_t L, std::uint64_t G, Trigger T,
                                                        bool P, std::uint64_t N) {
    // The task was posted and not run at once, so a reset may have replaced the attempt before its
    // first step.
    if (!isCurrentSyncAttempt(L, N)) co_return;
    // An open outage: only a wake or the user's refresh go on to the account.
    if (needs_.signinOutage.authUnavailableEpisodeOpen() && T != Trigger::wakeRecovery &&
        T != Trigger::explicitRefresh) {
        status_.show(Status::needsAttention);
        needs_.signinOutage.scheduleRecovery();
        co_return;
    }
    const auto settings = co_await runtime_.loadSettings();
    if (!settings) {
        co_await settingsFailure(W, L, G, N);
        co_return;
    }
    if (!proof_.isAttemptSettled(L, N, G)) co_return;

    const bool force = T == Trigger::explicitRefresh;
    // True when a probe ran at the start or is running now. A probe that this attempt starts
    // itself just below does not change it, although the attempt waits for that one as well.
    const bool waited = P || (needs_.signin.readiness == Readiness::checking && needs_.signin.probeTask.has_value());
    if (needs_.signin.readiness == Readiness::checking) {
        if (!waited && needs_.signinReadiness.startAuthProbe(T, force)) {
            runtime_.logTransition(Transition::authChecking, Bucket::none);
        }
        if (needs_.signin.probeTask) {
            // The handle is copied because the field may be replaced by a newer probe during the
            // wait.
            const runtime::Task<void> probe = *needs_.signin.probeTask;
            const bool ended = co_await waitForTaskCompletion(probe);
            if (!ended) co_return;
        }
    } else if (waited && needs_.signin.probeTask) {
        // Readiness has already left checking, but the probe seen at the start still has a handle,
        // so the attempt lets it end before it relies on the outcome.
        const runtime::Task<void> probe = *needs_.signin.probeTask;
        const bool ended = co_await waitForTaskCompletion(probe);
        if (!ended) co_return;
    }
    if (!proof_.isAttemptSettled(L, N, G)) co_return;

    // Signed out needs the user, so it is shown as needsSignIn and no recovery is scheduled. Any
    // other state that is not ready is shown as needsAttention and gets a scheduled recovery.
    if (needs_.signin.readiness != Readiness::ready) {
        const bool signedOut = needs_.signin.readiness == Readiness::signedOut;
        const Status state = signedOut ? Status::needsSignIn : Status::needsAttention;
        status_.show(state);
        if (signedOut) runtime_.logTransition(Transition::syncNeedsSignIn, Bucket::none);
        if (!waited && needs_.signinReadiness.startAuthProbe(T, force)) {
            runtime_.logTransition(Transition::authChecking, Bucket::none);
        }
        if (!signedOut) needs_.signinOutage.scheduleRecovery();
        co_return;
    }

    // After a wait for a probe the widget generation may have moved past W, so the current one is
    // used. If W is 5 and the wait ended at 6, the scope is resolved for 6; without such a wait it
    // stays 5.
    const auto scope = co_await host_.resolveSyncScope(waited ? host_.widgetGeneration : W, L);
    if (!scope) {
        // The scope can be missing because the attempt was overtaken, and then the status belongs
        // to someone else. Otherwise readiness is read anew, since it may have changed during the
        // call.
        if (proof_.isAttemptSettled(L, N, G)) {
            const bool signedOut = needs_.signin.readiness == Readiness::signedOut;
            const Status state = signedOut ? Status::needsSignIn : Status::needsAttention;
            status_.show(state);
            if (signedOut) runtime_.logTransition(Transition::syncNeedsSignIn, Bucket::none);
        }
        co_return;
    }
    // Freezes what the sync is valid for: scope, widget session and the three generations. Later
    // checks compare this ticket with the live values, so it must be taken before the sync hook
    // runs.
    const SyncPublicationTicket ticket{
        *scope, needs_.widgetFence.widgetSessionEpoch(), needs_.widgetFence.widgetSessionRevision(), L, N, G};

    if (!proof_.isAttemptSettled(L, N, G)) co_return;
    // The argument is true only for an explicit refresh while the last failure is still recorded;
    // an explicit refresh without one passes false like any other trigger.
    co_await needs_.featureFlagNotice.refresh(force && needs_.featureFlagNotice.state().lastFailure.has_value());
    const bool confirmed = co_await confirmSyncPublication(ticket);
    if (!confirmed) co_return;

    std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision;
    const auto& onboarding = host_.hostedOnboardingProbe;
    // Repeated after each wait in the onboarding branch. It captures by reference, so it must not
    // outlive this coroutine's frame.
    const auto stillCurrent = [&] {
        return proof_.isTicketCurrent(ticket) && host_.settingsGeneration == G &&
               needs_.signin.isCompositeAuthorityCurrent();
    };
    if (onboarding && T == Trigger::explicitRefresh) {
        // The user's refresh re-checks the onboarding in the background.
        runtime::spawn(runtime_.executor, askOnboardingInBackground(onboarding));
    } else if (onboarding) {
        const auto answer = co_await onboarding(false);
        if (!stillCurrent()) co_return;
        // Without enabled onboarding no sync hook runs: the cancellation hook is called, the
        // upcoming reminders are replaced by an empty list, and an idle result goes through the
        // usual publication. The second argument is true for disabled and false for states such as
        // unavailable.
        if (answer.state != OnboardingState::enabled) {
            if (host_.syncCancellationHook) co_await host_.syncCancellationHook();
            co_await needs_.upcomingReminders.publishUpcomingAutoRecordNotifications(
                {}, answer.state == OnboardingState::disabled);
            if (!stillCurrent()) co_return;
            decision = answer;
            status_.show(Status::syncing);
            runtime_.logTransition(Transition::syncStarted, Bucket::none);
            SyncResult idle{Status::idle, SyncResult::localizedMessage(Status::idle), std::nullopt, std::nullopt};
            co_await publishSyncOutcome(ticket, decision, std::move(idle));
            co_return;
        }
        decision = answer;
    }

    status_.show(Status::syncing);
    runtime_.logTransition(Transition::syncStarted, Bucket::none);
    SyncResult result;
    // The early-publishing hook takes precedence when both are set, and only it receives the force
    // flag. With neither hook the attempt still publishes, with notImplemented as its result.
    if (host_.earlyPublishingSyncHook) {
        // The callback holds the runtime weakly, so a hook that keeps it longer than the runtime
        // lives can still call it without effect.
        HeadlessHook early = [life = runtime_.lifetime(), this, ticket, decision] {
            return publishEarly(life, this, ticket, decision);
        };
        result = co_await host_.earlyPublishingSyncHook(*settings, force, early);
    } else if (host_.syncHook) {
        result = co_await host_.syncHook(*settings);
    } else {
        result = SyncResult{Status::notImplemented, SyncResult::localizedMessage(Status::notImplemented), std::nullopt,
                            std::nullopt};
    }
    co_await publishSyncOutcome(ticket, decision, std::move(result));
}

runtime::Async<void> MeetingNotesSync::publishSyncOutcome(
    SyncPublicationTicket ticket, std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision,
    SyncResult result) {
    // Defer and resume calls balance on each path: one of each when the confirmation fails, two of
    // each when it succeeds. A new early return has to keep that balance.
    needs_.authorityConfirmation.deferAcceptedLocalAuthProofCompletion();
    const bool confirmed = co_await confirmSyncPublication(ticket);
    if (!confirmed) {
        needs_.authorityConfirmation.resumeAcceptedLocalAuthProofCompletion();
        co_return;
    }
    needs_.authorityConfirmation.deferAcceptedLocalAuthProofCompletion();
    const bool published = co_await host_.publishWidgetSnapshot(proof_, ticket, decision);
    needs_.authorityConfirmation.resumeAcceptedLocalAuthProofCompletion();

    if (published) {
        if (decision && decision->shouldPresentNotice && decision->state == OnboardingState::unavailable) {
            status_.setSyncResult(SyncResult{Status::needsAttention,
                                             support::norvalis_l10n::string("native.setup.cannot_verify_enabled"),
                                             result.calendar, std::nullopt});
            co_await runtime_.reportFailure(Failure::calendarSync, std::nullopt);
            runtime_.logTransition(Transition::syncNeedsAttention, Bucket::none);
            if (calendarUnavailable(result)) co_await runtime_.reportFailure(Failure::calendarSync, std::nullopt);
        } else {
            // Read before result is moved into the status on the next line.
            const bool unavailable = calendarUnavailable(result);
            status_.setSyncResult(std::move(result));
            runtime_.logTransition(transitionOf(status_.syncResult().state), Bucket::none);
            if (unavailable) {
                co_await runtime_.reportFailure(Failure::calendarSync, std::nullopt);
            } else {
                // A calendar failure episode ends only after a published result whose calendar was
                // not unavailable.
                status_.endFailureEpisode(Failure::calendarSync);
            }
        }
    } else if (!runtime::isCancelled()) {
        // Runs first because it may show queued for a superseded session. The test below then
        // leaves that status alone, and only an attempt that is still settled and not queued is
        // marked as needing attention.
        deferSupersededSyncPublication(ticket);
        if (proof_.isAttemptSettled(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                    ticket.settingsMutationGeneration) &&
            status_.syncResult().state != Status::queued) {
            markSyncNeedsAttention(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                   ticket.settingsMutationGeneration);
        }
    }
    needs_.authorityConfirmation.resumeAcceptedLocalAuthProofCompletion();
}

runtime::Async<void> MeetingNotesSync::publishEarly(std::weak_ptr<void> life, MeetingNotesSync* self,
                                                    SyncPublicationTicket ticket, Decision decision) {
    const auto keep = life.lock();
    if (!keep) co_return;
    // The early publication hops onto the actor like any other entry.
    const auto hop = self->host_.onActor;
    // The step carries the weak lifetime again instead of the lock above, since it is checked anew
    // when the step runs on the actor.
    std::function<runtime::Async<void>()> step = [life, self, ticket, decision] {
        return publishEarlyStep(life, self, ticket, decision);
    };
    auto hopping = hop(std::move(step));
    co_await std::move(hopping);
}

runtime::Async<void> MeetingNotesSync::publishEarlyStep(std::weak_ptr<void> life, MeetingNotesSync* self,
                                                        SyncPublicationTicket ticket, Decision decision) {
    if (const auto keep = life.lock()) co_await self->publishEarlyOnActor(std::move(ticket), std::move(decision));
}

// Publishes the widget snapshot while the sync hook is still working. The outcome is ignored and
// no sync result is set; publishSyncOutcome settles both once the hook returns.
runtime::Async<void> MeetingNotesSync::publishEarlyOnActor(
    SyncPublicationTicket ticket, std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision) {
    needs_.authorityConfirmation.deferAcceptedLocalAuthProofCompletion();
    (void)co_await host_.publishWidgetSnapshot(proof_, std::move(ticket), std::move(decision));
    needs_.authorityConfirmation.resumeAcceptedLocalAuthProofCompletion();
}

void MeetingNotesSync::finishSyncAttempt(std::uint64_t L, std::uint64_t N) {
    // An attempt disowned by resetInFlightSync carries an older N and stops here, so it cannot
    // clear a newer attempt's state or consume its follow-ups.
    if (runtime_.shutdownRequested || runtime_.lifecycleGeneration != L || attempt_.generation != N) return;
    const bool durable = followUps_.durableReceiptPending;
    const bool explicitRefresh = followUps_.explicitRefreshPending;
    // Taken in every case, but scheduled only when neither a durable receipt nor an explicit
    // refresh comes first. Those follow-ups start an attempt that loads the settings afresh.
    const auto replayOptIn = replay_.takePending();
    followUps_.durableReceiptPending = false;
    clearInFlightAttempt();
    // Placed after the in-flight state is cleared, so a recovery sync no longer finds this attempt
    // running.
    if (needs_.signinOutage.authRecoverySyncPending()) {
        needs_.signinOutage.startSyncReplayIfNeeded(L, needs_.signin.probeGeneration);
    }

    // At most one follow-up; an explicit refresh pending beside a durable
    // receipt stays owed until the durable-receipt sync ends.
    if (durable) {
        runtime::spawn(runtime_.executor,
                       durableReceiptFollowUp(runtime_.lifetime(), this, followUps_.durableReceiptCancellation, L,
                                              &MeetingNotesSync::replayDurableReceiptSync));
    } else if (explicitRefresh) {
        followUps_.explicitRefreshPending = false;
        runtime::spawn(runtime_.executor, explicitRefreshFollowUp(runtime_.lifetime(), this, L,
                                                                  &MeetingNotesSync::runDeferredExplicitRefreshSync));
    } else if (replayOptIn) {
        replay_.scheduleDeferredSettingsSyncReplay(L, *replayOptIn);
    }
}

// ---- proofs before publishing ----------------------------------------------------------

runtime::Async<bool> MeetingNotesSync::waitForTaskCompletion(runtime::Task<void> task) {
    // Waits for a task or for the cancellation of this wait, whichever resolves the waiter first.
    // The copies of the waiter in the spawned task and in the cancel handler serve the same wait.
    settings::VelmoraNorvalisTaskCompletionWaiter waiter;
    runtime::spawn(runtime_.executor, resolveWhenEnded(task, waiter));
    // Cancelling this wait leaves the awaited task alone.
    auto onCancel = [waiter] { waiter.resolve(false); };
    const bool ended = co_await runtime::withCancellationHandler(waiter.value(), std::move(onCancel));
    // A task that ended while the waiting attempt was being cancelled still counts as false, so
    // callers need only this one result to know whether to go on.
    co_return ended && !runtime::isCancelled();
}

// Decides whether the ticket may still be published and records why not. A ticket that is outdated
// before or after the authority check is handed to deferSupersededSyncPublication; a missing
// authority marks the sync as needing attention.
runtime::Async<bool> MeetingNotesSync::confirmSyncPublication(SyncPublicationTicket ticket) {
    if (!proof_.isTicketCurrent(ticket)) {
        deferSupersededSyncPublication(ticket);
        co_return false;
    }
    const bool confirmed = co_await proof_.confirmAuthority(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                                            ticket.settingsMutationGeneration);
    if (confirmed) {
        // The authority check suspends, so the widget generation is tested again before the answer
        // is used.
        if (!proof_.publishableWidgetGeneration(ticket)) {
            deferSupersededSyncPublication(ticket);
            co_return false;
        }
        if (needs_.signin.isCompositeAuthorityCurrent()) co_return true;
    }
    markSyncNeedsAttention(ticket.lifecycleGeneration, ticket.syncAttemptGeneration, ticket.settingsMutationGeneration);
    co_return false;
}

void MeetingNotesSync::deferSupersededSyncPublication(const SyncPublicationTicket& ticket) {
    // An outdated attempt has no claim to a replay, a settings change has already arranged its own
    // in oweReplayForSettingsChange, and without readiness the sign-in path decides what follows.
    if (!isCurrentSyncAttempt(ticket.lifecycleGeneration, ticket.syncAttemptGeneration) ||
        host_.settingsGeneration != ticket.settingsMutationGeneration || needs_.signin.readiness != Readiness::ready) {
        return;
    }
    // A ticket taken with the widget disabled has no widget scope to compare, so it counts as
    // matching; otherwise a missing current scope is a mismatch.
    const bool sameScope = ticket.scopeFingerprint == SyncPublicationProof::widgetDisabledScope ||
                           (host_.widgetScope && *host_.widgetScope == ticket.scopeFingerprint);
    // Session and scope are unchanged, so nothing superseded the ticket and no replay is owed.
    // With a ticket at revision 3 and the fence at 4, the code goes on and queues one.
    if (needs_.widgetFence.widgetSessionRevision() == ticket.sessionRevision &&
        needs_.widgetFence.widgetSessionEpoch() == ticket.sessionEpoch && sameScope) {
        return;
    }
    // Superseded by a new widget session or scope: the sync is owed again.
    replay_.owePending(attempt_.requiresAutomaticOptIn);
    status_.show(Status::queued);
    runtime_.logTransition(Transition::syncQueued, Bucket::none);
}

void MeetingNotesSync::markSyncNeedsAttention(std::uint64_t L, std::uint64_t N, std::uint64_t G) {
    // Keeps an overtaken attempt from overwriting the status of its successor.
    if (!proof_.isAttemptSettled(L, N, G)) return;
    // Records the sync as owed, so a later sign-in recovery can make up for it.
    needs_.signinOutage.oweSync();
    status_.show(Status::needsAttention);
    runtime_.logTransition(Transition::syncNeedsAttention, Bucket::none);
}

// ---- what a settings change owes ----------------------------------------------------

void MeetingNotesSync::oweReplayForSettingsChange() {
    replay_.foldOwedIntoRequired();
    // The running attempt began with the old settings, so a replay with its opt-in requirement
    // must follow, and the status already shows queued while the attempt is still running.
    if (attempt_.inFlight) {
        replay_.requireSettingsSyncReplay(attempt_.requiresAutomaticOptIn);
        status_.show(Status::queued);
        runtime_.logTransition(Transition::syncQueued, Bucket::none);
    }
    // That admission sees the new generation and suppresses itself.
    if (automaticSyncAdmissionsInFlight_ > 0) replay_.requireSettingsSyncReplay(true);
}

// ---- hand-off and shutdown ----------------------------------------------------------

void MeetingNotesSync::cancelForHandoff() {
    // Only requests cancellation: nothing is awaited and the handles stay set. Waiting for the
    // tasks to end is left to stopAttemptsForShutdown.
    for (auto* task : {&attempt_.task, &followUps_.durableReceiptCancellation}) {
        if (*task) (*task)->cancel();
    }
    abandoned_.cancelAll();
    replay_.cancelForHandoff();
}

namespace {
// Waits for a hook's end. A hook that threw has been reported by the
// runtime's task-failure hook already; shutdown goes on regardless.
runtime::Async<void> awaitShutdownHook(HeadlessHook hook) {
    try {
        co_await hook();
    } catch (...) {
    }
}
}  // namespace

runtime::Async<void> MeetingNotesSync::stopAttemptsForShutdown() {
    // The running attempt and the abandoned ones are cancelled; the
    // cancellation hooks already running are only awaited.
    if (attempt_.task) attempt_.task->cancel();
    // Cancellation is requested for all attempts before the first wait below, so they wind down
    // side by side and not one after another.
    const auto tracked = abandoned_.cancelOrphanedForShutdown();

    // A cancellation hook already running for a durable receipt is awaited instead of being called
    // again; otherwise the hook is called once here.
    if (followUps_.durableReceiptCancellation) {
        const auto cancellation = *followUps_.durableReceiptCancellation;
        co_await awaitTaskEnding(cancellation);
    } else if (host_.syncCancellationHook) {
        co_await awaitShutdownHook(host_.syncCancellationHook);
    }
    if (attempt_.task) {
        const auto attempt = *attempt_.task;
        co_await awaitTaskEnding(attempt);
    }
    // These are the handles returned by the cancel call above, so attempts disowned earlier are
    // also finished before shutdown goes on.
    for (const auto& task : tracked) co_await awaitTaskEnding(task);

    // State is cleared only after the waits, because the ending tasks may still read it. Clearing
    // the follow-up flags drops syncs that were owed, so none is started after shutdown.
    followUps_.durableReceiptCancellation.reset();
    abandoned_.clear();
    clearInFlightAttempt();
    followUps_.durableReceiptPending = false;
    followUps_.explicitRefreshPending = false;
    replay_.stopForShutdown();
}

}  // namespace norvalis::app::headless
