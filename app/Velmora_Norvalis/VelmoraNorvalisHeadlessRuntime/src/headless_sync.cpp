// Meeting-notes sync: admission of requests, the running attempt and its
// follow-ups, the start-up reservation, the recurring loop, and the attempt
// itself with the proofs it gives before publishing its outcome.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "feature_flag_notice.hpp"

#include "signin_outage.hpp"
#include "widget_clear.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "norvalis/rt/one_shot.hpp"

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Trigger = VelmoraNorvalisSyncTrigger;
using Disposition = VelmoraNorvalisSyncEnqueueDisposition;
using Status = RecordingHeadlessSyncStatus;
using Transition = VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using Readiness = VelmoraNorvalisAuthReadiness;
using OnboardingState = VelmoraNorvalisHostedOnboardingState;

// A ticket with this scope is not compared with widgetScopeFingerprint_, so it stays current even
// when no fingerprint is stored. The session, settings and attempt checks still apply to it.
constexpr std::string_view widgetDisabledScope = "__widget-disabled__";
constexpr std::uint64_t nanosecondsPerMinute = 60'000'000'000;

// 2026-01-31T08:05:09.123Z
std::string isoMillisecondsUTC(std::chrono::system_clock::time_point when) {
    // Floor rounds towards the past also before 1970, which the division below relies on to keep
    // the fraction within 0 to 999.
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Integer division truncates towards zero, so negative counts are shifted first. For -1 ms,
    // (-1 - 999) / 1000 gives second -1 and the fraction becomes -1 + 1000 = 999; plain division
    // would give second 0 and fraction -1.
    const std::time_t seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    const long fraction = static_cast<long>(millis - static_cast<long long>(seconds) * 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    return text;
}

// States without a case of their own, idle and notImplemented among them, are logged as
// syncUnavailable through the default branch.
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

// A result without a calendar part counts as available; the phase must be exactly "unavailable" to
// report a calendar failure.
bool calendarUnavailable(const VelmoraNorvalisHeadlessSyncResult& result) {
    return result.calendar && result.calendar->phase == "unavailable";
}

// The hook is taken by value so that the coroutine frame owns the callable for as long as it is
// awaited.
rt::Async<void> awaitHook(Runtime::Hook hook) { co_await hook(); }

// One of two ways to resolve the waiter of waitForTaskCompletion: true here when the task ended,
// false there when the wait was cancelled.
rt::Async<void> resolveWhenEnded(rt::Task<void> task, VelmoraNorvalisTaskCompletionWaiter waiter) {
    co_await task.value();
    waiter.resolve(true);
}

// Posting never runs the continuation inline, so whatever follows this await starts after the
// handler that spawned the coroutine has returned. The loop and the attempt need this to find
// their own handles already stored.
rt::Async<void> postOnce() { co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync); }

rt::Async<void> askOnboardingInBackground(
    std::function<rt::Async<VelmoraNorvalisHostedOnboardingDecision>(bool)> probe) {
    (void)co_await probe(true);
}

// Watches a tracked task and drops its entry once it ended.
rt::Async<void> untrackWhenEnded(std::weak_ptr<Runtime> weak, rt::Task<void> task, bool orphaned, std::string id,
                                 void (Runtime::*untrack)(bool, const std::string&)) {
    // The runtime is locked only after the wait, so a watcher does not keep it alive while a slow
    // task runs out.
    co_await task.value();
    if (auto self = weak.lock()) ((*self).*untrack)(orphaned, id);
}

// The follow-up of a durable receipt: after the cancellation hook, the sync.
rt::Async<void> durableReceiptFollowUp(std::weak_ptr<Runtime> weak, std::optional<rt::Task<void>> cancellation,
                                       std::uint64_t L, rt::Async<void> (Runtime::*replay)(std::uint64_t)) {
    // The cancellation hook must end before the next sync starts. The runtime is not held during
    // this wait, and if it is gone afterwards the follow-up does nothing.
    if (cancellation) co_await cancellation->value();
    if (auto self = weak.lock()) co_await ((*self).*replay)(L);
}

rt::Async<void> explicitRefreshFollowUp(std::weak_ptr<Runtime> weak, std::uint64_t L,
                                        rt::Async<void> (Runtime::*run)(std::uint64_t)) {
    if (auto self = weak.lock()) co_await ((*self).*run)(L);
}

}  // namespace

// ---- vocabulary ----------------------------------------------------------------

std::uint64_t Runtime::syncIntervalNanoseconds(const VelmoraNorvalisSettings& settings) {
    // Zero and negative minutes both become 0. Casting a negative number directly would produce a
    // huge unsigned value and saturate the interval instead.
    const std::uint64_t minutes =
        settings.syncIntervalMinutes > 0 ? static_cast<std::uint64_t>(settings.syncIntervalMinutes) : 0;
    // The store keeps the interval small; a count past 64 bits saturates.
    if (minutes > std::numeric_limits<std::uint64_t>::max() / nanosecondsPerMinute) {
        // The division tests the limit without overflowing itself: 307,445,734 minutes still fit
        // in 64 bits of nanoseconds, 307,445,735 no longer do.
        return std::numeric_limits<std::uint64_t>::max();
    }
    return minutes * nanosecondsPerMinute;
}

// Up to 15 minutes, including zero and negative counts, is short; 16 to 30 is standard; 31 and
// above is long.
Bucket Runtime::syncIntervalBucket(std::int64_t minutes) {
    if (minutes < 16) return Bucket::short_;
    if (minutes <= 30) return Bucket::standard;
    return Bucket::long_;
}

// An attempt carries the generation it was started with. Starting or abandoning an attempt raises
// the counter, so an older one fails here even when its task was never cancelled and is still
// running.
bool Runtime::isCurrentSyncAttempt(std::uint64_t L, std::uint64_t N) const {
    return isLifecycleCurrent(L) && syncAttemptGeneration_ == N;
}

// Stricter than isCurrentSyncAttempt: a settings change since the start also fails it. Use this
// one before writing a result that was derived from the settings.
bool Runtime::isSyncAttemptSettled(std::uint64_t L, std::uint64_t N, std::uint64_t G) const {
    return isCurrentSyncAttempt(L, N) && settingsMutationGeneration_ == G;
}

// Replaces the whole result, so calendar details of an earlier outcome do not survive a plain
// state change.
void Runtime::setSyncResult(Status state, std::string message) {
    syncResult_ = SyncResult{state, std::move(message), std::nullopt, std::nullopt};
}

// ---- admission -------------------------------------------------------------------

rt::Async<VelmoraNorvalisSyncEnqueueResult> Runtime::enqueueResult(Disposition disposition,
                                                                    std::optional<std::string> attemptID) {
    // Callers change their state first and pass the attempt ID by value. The ID therefore still
    // names the attempt they dealt with, even if another one starts while the snapshot is being
    // published.
    auto snapshot = co_await publishSnapshot();
    co_return VelmoraNorvalisSyncEnqueueResult{disposition, std::move(attemptID), std::move(snapshot)};
}

rt::Async<bool> Runtime::admitAutomaticSync(std::uint64_t L) {
    // The counter is given back on every path: a settings update made while
    // it is above zero owes a replay.
    checkedInFlight(automaticSyncAdmissionsInFlight_, 1);
    // Taken before the first suspension. A settings change during the hook or the load then makes
    // the numbers differ, and the request is refused rather than admitted on settings that are
    // already outdated.
    const std::uint64_t M = settingsMutationGeneration_;
    bool admitted = false;
    if (collaborators_.automaticSyncSettingsReadHook) co_await collaborators_.automaticSyncSettingsReadHook();
    if (isLifecycleCurrent(L)) {
        const auto settings = co_await loadSettings();
        admitted = settings.has_value() && isLifecycleCurrent(L) && settingsMutationGeneration_ == M;
    }
    checkedInFlight(automaticSyncAdmissionsInFlight_, -1);
    co_return admitted;
}

// A tells whether the request depends on the automatic opt-in. The request is suppressed, merged
// into work already under way, or starts a new attempt; the order of the checks decides which, and
// the disposition reports it.
rt::Async<VelmoraNorvalisSyncEnqueueResult> Runtime::enqueueSync(bool A, Trigger T) {
    // The readiness follow-ups' order is observed through this.
    notePendingWork("enqueueSync(" + std::string(syncTriggerWord(T)) + ")");
    const std::uint64_t L = syncLifecycleGeneration_;
    if (!isLifecycleCurrent(L)) co_return co_await enqueueResult(Disposition::suppressed, std::nullopt);

    // While this task is set, the durable-receipt follow-up is going to start a sync itself.
    // Starting one here would run beside the cancellation hook, so the request is merged, and an
    // explicit refresh is remembered for later.
    if (durableReceiptCancellationTask_) {
        if (T == Trigger::explicitRefresh) explicitRefreshSyncPending_ = true;
        logTransition(Transition::syncCoalesced, Bucket::none);
        co_return co_await enqueueResult(Disposition::alreadyRunning, syncAttemptID_);
    }

    bool E = A;
    // The merged request needs the opt-in only if both sides do. With A true and a replay that
    // does not need it, E becomes false and the admission below is skipped, so the replay is not
    // lost to a refused opt-in.
    if (deferredSettingsSyncReplayScheduled_) {
        // This request absorbs the scheduled replay.
        E = A && deferredSettingsSyncReplayRequiresAutomaticOptIn_;
        cancelDeferredSettingsSyncReplay();
    }
    // Admission suspends, so it has to come before syncInFlight_ is read; another request may
    // start an attempt in the meantime.
    if (E) {
        const bool admitted = co_await admitAutomaticSync(L);
        if (!admitted) co_return co_await enqueueResult(Disposition::suppressed, std::nullopt);
    }

    // Between this check and startSyncAttempt nothing suspends when no attempt is running, so two
    // interleaved requests cannot both find the flag false and start one.
    if (syncInFlight_) {
        if (!E) downgradeInFlightSyncOptIn();
        // A running full scan already covers a refresh. Only an attempt without one leaves the
        // refresh owed, and finishSyncAttempt then starts it.
        if (T == Trigger::explicitRefresh && !syncInFlightRequestsFullHistoryScan_) explicitRefreshSyncPending_ = true;
        logTransition(Transition::syncCoalesced, Bucket::none);
        // Copied before the awaits below, during which the running attempt may end and another may
        // take over syncAttemptID_.
        auto id = syncAttemptID_;
        if (T == Trigger::authRecovery) {
            co_await signinOutage_->oweSyncBehindRunningAttempt();
        }
        co_return co_await enqueueResult(Disposition::alreadyRunning, std::move(id));
    }
    if (T == Trigger::authRecovery) signinOutage_->forgiveSync();
    startSyncAttempt(E, T, L);
    auto id = syncAttemptID_;
    co_return co_await enqueueResult(Disposition::queued, std::move(id));
}

// Does not suspend: the flags, generations and the syncing result are all in place before the
// attempt's first step runs. The caller must have checked that no attempt is in flight, since
// syncTask_ is overwritten.
void Runtime::startSyncAttempt(bool E, Trigger T, std::uint64_t L) {
    syncInFlight_ = true;
    const std::uint64_t N = ++syncAttemptGeneration_;
    syncAttemptID_ = randomUUIDCompactLowerHex();
    syncInFlightRequiresAutomaticOptIn_ = E;
    syncInFlightRequestsFullHistoryScan_ = T == Trigger::explicitRefresh;
    // This attempt is itself the owed refresh; leaving the flag set would make finishSyncAttempt
    // start a second full scan.
    if (syncInFlightRequestsFullHistoryScan_) explicitRefreshSyncPending_ = false;
    const std::uint64_t G = settingsMutationGeneration_;
    syncInFlightSettingsMutationGeneration_ = G;
    // Records that a probe was already running at the start. The attempt may first look after that
    // probe has ended, and must still know that it should not start one of its own.
    const bool P = authReadiness_ == Readiness::checking && authProbeTask_.has_value();
    lastSyncRequestedAt_ = isoMillisecondsUTC(std::chrono::system_clock::now());
    const std::uint64_t W = ++widgetGeneration_;
    setSyncResult(Status::syncing, SyncResult::localizedMessage(Status::syncing));
    syncTask_ = rt::spawn(executor(), runSyncTask(weak_from_this(), W, L, G, T, P, N));
}

// Called when a request without the opt-in joins the running attempt. It only ever relaxes the
// opt-in, for the attempt and for the replays already owed, so that the joined request is not
// dropped by a later opt-in check.
void Runtime::downgradeInFlightSyncOptIn() {
    if (!syncInFlight_) return;
    syncInFlightRequiresAutomaticOptIn_ = false;
    if (settingsSyncReplayRequired_) settingsSyncReplayRequiredRequiresAutomaticOptIn_ = false;
    if (settingsSyncReplayPending_) settingsSyncReplayPendingRequiresAutomaticOptIn_ = false;
    // The running attempt works on older settings: a replay without the
    // opt-in is owed.
    if (syncInFlightSettingsMutationGeneration_ != settingsMutationGeneration_) {
        // For example, an attempt started at settings generation 4 while the settings are now at 5
        // would not reflect what the joined request expects, so finishSyncAttempt has to schedule
        // a replay.
        settingsSyncReplayPending_ = true;
        settingsSyncReplayPendingRequiresAutomaticOptIn_ = false;
    }
}

// Waits only for an attempt that this call started. A suppressed or merged request returns at once
// with the snapshot from its admission.
rt::Async<VelmoraNorvalisHeadlessSnapshot> Runtime::requestSyncAndWait(bool A, Trigger T) {
    auto result = co_await enqueueSync(A, T);
    if (result.disposition != Disposition::queued) co_return std::move(result.snapshot);
    // The attempt can already have ended while enqueueSync published its snapshot; syncTask_ is
    // then empty and there is nothing to wait for. The handle is copied because finishSyncAttempt
    // resets the member during the wait.
    if (syncTask_) {
        const rt::Task<void> task = *syncTask_;
        co_await task.value();
    }
    co_return co_await refreshPublishedState();
}

// Guarantees a sync that begins after the receipt. With no attempt running it is an ordinary
// request without the opt-in; otherwise the running attempt is cancelled and its end triggers the
// new one.
rt::Async<VelmoraNorvalisSyncEnqueueResult> Runtime::syncAfterDurableReceipt() {
    if (shutdownRequested_ || updateHandoffClaimed_) {
        co_return co_await enqueueResult(Disposition::alreadyRunning, syncAttemptID_);
    }
    if (!syncInFlight_) co_return co_await enqueueSync(false, Trigger::durableReceipt);
    // Restart: the running attempt stops at its next check and its finish
    // starts the durable-receipt sync.
    durableReceiptSyncPending_ = true;
    if (syncTask_) syncTask_->cancel();
    // At most one cancellation hook is outstanding: a second receipt that arrives before the
    // follow-up finds the task set and reuses it. Without a hook the member stays empty and the
    // follow-up has nothing to await.
    if (!durableReceiptCancellationTask_ && collaborators_.syncCancellationHook) {
        durableReceiptCancellationTask_ = rt::spawn(executor(), awaitHook(collaborators_.syncCancellationHook));
    }
    logTransition(Transition::syncCoalesced, Bucket::none);
    co_return co_await enqueueResult(Disposition::alreadyRunning, syncAttemptID_);
}

rt::Async<void> Runtime::replayDurableReceiptSync(std::uint64_t L) {
    if (shutdownRequested_ || L != syncLifecycleGeneration_) co_return;
    // Must be cleared before the next call, because enqueueSync answers alreadyRunning for as long
    // as this task is set and the owed sync would never start.
    durableReceiptCancellationTask_.reset();
    (void)co_await syncAfterDurableReceipt();
}

rt::Async<void> Runtime::runDeferredExplicitRefreshSync(std::uint64_t L) {
    if (collaborators_.deferredExplicitRefreshSyncClaimHook) {
        co_await collaborators_.deferredExplicitRefreshSyncClaimHook();
    }
    // The lifecycle may have moved on while the claim hook ran, so it is tested after the await; a
    // refresh from an old lifecycle is dropped.
    if (shutdownRequested_ || L != syncLifecycleGeneration_) co_return;
    (void)co_await enqueueSync(false, Trigger::explicitRefresh);
}

// ---- abandoning the running attempt ----------------------------------------------

std::optional<rt::Task<void>> Runtime::resetInFlightSync(Status state, bool cancelRunningTask) {
    // The readiness tests observe the order of this call.
    notePendingWork("resetInFlightSync(" + std::string(rawValue(state)) + "," + (cancelRunningTask ? "true" : "false") +
                    ")");
    const std::uint64_t L = syncLifecycleGeneration_;
    // The state is written even when no attempt runs; the steps after the next check concern a
    // running attempt only.
    setSyncResult(state, SyncResult::localizedMessage(state));
    if (!syncInFlight_) return std::nullopt;

    // Read before the flags below are cleared. The member itself stays set, so new requests keep
    // merging until replayDurableReceiptSync resets it.
    const auto D = durableReceiptCancellationTask_;
    const bool durableOwed = D.has_value() || durableReceiptSyncPending_;
    // From here on the abandoned attempt fails its generation checks. It can no longer publish a
    // result, and its finishSyncAttempt returns without clearing the flags of a successor.
    ++syncAttemptGeneration_;
    ++widgetGeneration_;
    widgetPublicationGeneration_ = settingsGenerationFence_->advance();

    auto abandoned = syncTask_;
    if (abandoned) {
        if (cancelRunningTask) abandoned->cancel();
        // Tracked before syncTask_ is reset, so the runtime keeps a handle to the abandoned task
        // until it has really ended, cancelled or not.
        trackOrphanedSyncTask(*abandoned);
    }
    // An abandoned full scan is still owed.
    explicitRefreshSyncPending_ = explicitRefreshSyncPending_ || syncInFlightRequestsFullHistoryScan_;
    syncTask_.reset();
    syncInFlight_ = false;
    syncInFlightRequiresAutomaticOptIn_ = false;
    syncInFlightRequestsFullHistoryScan_ = false;
    syncInFlightSettingsMutationGeneration_.reset();
    durableReceiptSyncPending_ = false;
    settingsSyncReplayPending_ = false;
    // True is the resting value of both opt-in flags; it has no effect until the matching replay
    // flag is set.
    settingsSyncReplayPendingRequiresAutomaticOptIn_ = true;
    settingsSyncReplayRequired_ = false;
    settingsSyncReplayRequiredRequiresAutomaticOptIn_ = true;
    cancelDeferredSettingsSyncReplay();

    signinOutage_->cancelSyncReplay();
    signinOutage_->oweSync();

    // An owed durable-receipt sync survives the reset: its follow-up waits for the cancellation
    // hook if one was started, then syncs. Otherwise the hook is run on its own and tracked, with
    // no sync behind it.
    if (durableOwed) {
        rt::spawn(executor(), durableReceiptFollowUp(weak_from_this(), D, L, &Runtime::replayDurableReceiptSync));
    } else if (collaborators_.syncCancellationHook) {
        trackSyncCancellationTask(rt::spawnDetached(executor(), awaitHook(collaborators_.syncCancellationHook)));
    }
    // Handed back so that the caller can wait for the abandoned task; empty when no attempt was in
    // flight.
    return abandoned;
}

// The entry is stored before the watcher is spawned, because the watcher erases by this ID and
// would otherwise have nothing to remove.
void Runtime::trackOrphanedSyncTask(rt::Task<void> task) {
    const std::string id = randomUUIDText();
    orphanedSyncTasks_.emplace(id, task);
    rt::spawn(executor(), untrackWhenEnded(weak_from_this(), task, true, id, &Runtime::untrackSyncTask));
}

void Runtime::trackSyncCancellationTask(rt::Task<void> task) {
    const std::string id = randomUUIDText();
    syncCancellationTasks_.emplace(id, task);
    rt::spawn(executor(), untrackWhenEnded(weak_from_this(), task, false, id, &Runtime::untrackSyncTask));
}

void Runtime::untrackSyncTask(bool orphaned, const std::string& id) {
    (orphaned ? orphanedSyncTasks_ : syncCancellationTasks_).erase(id);
}

// ---- start-up and the recurring loop ----------------------------------------------

rt::Async<bool> Runtime::runStartupSyncIfNeeded() {
    if (shutdownRequested_ || rt::isCancelled() || startupSyncScheduled_ || updateHandoffClaimed_) co_return false;
    const std::uint64_t L = syncLifecycleGeneration_;
    const auto settings = co_await loadSettings();
    // Two callers can both pass the first check and wait for the settings together. The flag is
    // tested again here, and set without a suspension in between, so only the first to resume gets
    // true.
    if (!settings || !isLifecycleCurrent(L) || startupSyncScheduled_) co_return false;
    startupSyncScheduled_ = true;
    co_return true;
}

rt::Async<void> Runtime::enableRecurringSync() {
    if (shutdownRequested_) co_return;
    const std::uint64_t L = syncLifecycleGeneration_;
    if (rt::isCancelled()) co_return;
    // Set before the lifecycle check, so recurring sync stays enabled even when the loop cannot be
    // armed now.
    recurringSyncEnabled_ = true;
    if (!isLifecycleCurrent(L)) co_return;
    logTransition(Transition::recurringStarted, Bucket::none);
    co_await startRecurringSync(L);
}

rt::Async<void> Runtime::startRecurringSync(std::uint64_t L) {
    if (!isLifecycleCurrent(L)) co_return;
    // Raising the generation retires the previous loop even if its cancellation takes effect late;
    // it fails its next isRecurringLoopCurrent check.
    const std::uint64_t R = ++recurringSyncGeneration_;
    if (recurringSyncTask_) recurringSyncTask_->cancel();
    recurringSyncTask_.reset();
    if (collaborators_.recurringSyncSettingsReadHook) {
        co_await collaborators_.recurringSyncSettingsReadHook();
        if (!isLifecycleCurrent(L)) co_return;
    }
    const auto settings = co_await loadSettings();
    if (!settings) {
        if (isLifecycleCurrent(L)) logTransition(Transition::recurringDisabled, Bucket::none);
        co_return;
    }
    if (!isLifecycleCurrent(L)) co_return;
    // During the awaits a newer call may have raised the generation or recurring sync may have
    // been turned off. Arming now would store an outdated loop over the newer handle.
    if (!recurringSyncEnabled_ || recurringSyncGeneration_ != R) {
        logTransition(Transition::recurringDisabled, Bucket::none);
        co_return;
    }
    logTransition(Transition::recurringArmed, syncIntervalBucket(settings->syncIntervalMinutes));
    recurringSyncTask_ = rt::spawn(executor(), runRecurringSyncLoop(weak_from_this(), R, L));
}

bool Runtime::isRecurringLoopCurrent(std::uint64_t R, std::uint64_t L) const {
    return isLifecycleCurrent(L) && R == recurringSyncGeneration_;
}

// Only the loop in force may clear the handle. A replaced loop that ends late would otherwise drop
// the handle of its successor, which could then no longer be cancelled.
void Runtime::finishRecurringSyncLoop(std::uint64_t R, std::uint64_t L) {
    if (isLifecycleCurrent(L) && R == recurringSyncGeneration_) recurringSyncTask_.reset();
}

rt::Async<void> Runtime::runRecurringSyncLoop(std::weak_ptr<Runtime> weak, std::uint64_t R, std::uint64_t L) {
    // Runs after the step that armed it, so the handle is stored first.
    co_await postOnce();
    for (;;) {
        // Declared outside the block so that the hook's copy and the interval remain usable after
        // the strong reference is released.
        Sleep sleep;
        std::uint64_t interval = 0;
        {
            // The block limits how long the runtime is held. Without it, the loop would keep the
            // runtime alive for a whole interval.
            auto self = weak.lock();
            if (!self) co_return;
            if (!self->isRecurringLoopCurrent(R, L)) break;
            const auto settings = co_await self->loadSettings();
            if (!settings || !self->isLifecycleCurrent(L)) break;
            // The interval in force is the one read just before the sleep.
            interval = syncIntervalNanoseconds(*settings);
            sleep = self->collaborators_.sleepHook;
        }
        // The runtime is not held while sleeping.
        if (!sleep) break;
        co_await sleep(interval);
        auto self = weak.lock();
        if (!self) co_return;
        // The sleep can take long and may end after a new loop was armed or the lifecycle changed,
        // so both are tested before a sync is requested. The settings are read again for the same
        // reason.
        if (!self->isRecurringLoopCurrent(R, L)) break;
        const auto settings = co_await self->loadSettings();
        if (!settings || !self->isLifecycleCurrent(L)) break;
        self->logTransition(Transition::recurringFired, Bucket::none);
        (void)co_await self->requestSyncAndWait(true, Trigger::recurring);
        if (!self->isRecurringLoopCurrent(R, L)) break;
    }
    if (auto self = weak.lock()) self->finishRecurringSyncLoop(R, L);
}

// ---- the attempt -------------------------------------------------------------------

rt::Async<void> Runtime::runSyncTask(std::weak_ptr<Runtime> weak, std::uint64_t W, std::uint64_t L, std::uint64_t G,
                                     Trigger T, bool P, std::uint64_t N) {
    // Never inside the admission that started it: the handle is stored first.
    co_await postOnce();
    // The strong reference lasts until the attempt is over, so the attempt's steps can use members
    // after each await without locking again.
    if (auto self = weak.lock()) co_await self->runSyncAttempt(W, L, G, T, P, N);
}

rt::Async<void> Runtime::runSyncAttempt(std::uint64_t W, std::uint64_t L, std::uint64_t G, Trigger T, bool P,
                                        std::uint64_t N) {
    // The steps return early in many places; finishing here, outside them, makes sure that the
    // in-flight state is cleared and owed work is started whichever way they end.
    co_await syncAttemptSteps(W, L, G, T, P, N);
    finishSyncAttempt(L, N);
}

rt::Async<void> Runtime::settingsFailure(std::uint64_t W, std::uint64_t L, std::uint64_t G, std::uint64_t N) {
    // If the settings changed since the start, the failed load says nothing about the current
    // ones, so the disabled state is not written.
    if (!isSyncAttemptSettled(L, N, G)) co_return;
    setSyncResult(Status::disabled, SyncResult::localizedMessage(Status::disabled));
    logTransition(Transition::syncDisabled, Bucket::none);
    co_await widgetClear_->request(VelmoraNorvalisWidgetSnapshotState::error, W, L, std::nullopt);
}

rt::Async<void> Runtime::syncAttemptSteps(std::uint64_t W, std::uint64_t L, std::uint64_t G, Trigger T, bool P,
                                          std::uint64_t N) {
    if (!isCurrentSyncAttempt(L, N)) co_return;
    // An open outage: only a wake or the user's refresh go on to the account.
    if (signinOutage_->authUnavailableEpisodeOpen() && T != Trigger::wakeRecovery && T != Trigger::explicitRefresh) {
        setSyncResult(Status::needsAttention, SyncResult::localizedMessage(Status::needsAttention));
        signinOutage_->scheduleRecovery();
        co_return;
    }
    const auto settings = co_await loadSettings();
    if (!settings) {
        co_await settingsFailure(W, L, G, N);
        co_return;
    }
    if (!isSyncAttemptSettled(L, N, G)) co_return;

    const bool force = T == Trigger::explicitRefresh;
    // True when a probe was running at the start or is running now. Such an attempt relies on that
    // probe and does not start another.
    const bool waited = P || (authReadiness_ == Readiness::checking && authProbeTask_.has_value());
    if (authReadiness_ == Readiness::checking) {
        if (!waited && startAuthProbe(T, force)) logTransition(Transition::authChecking, Bucket::none);
        if (authProbeTask_) {
            // The handle is copied because the member can change while this attempt is suspended.
            // A false answer means the attempt itself was cancelled, and it ends without touching
            // the result.
            const rt::Task<void> probe = *authProbeTask_;
            const bool ended = co_await waitForTaskCompletion(probe);
            if (!ended) co_return;
        }
    } else if (waited && authProbeTask_) {
        const rt::Task<void> probe = *authProbeTask_;
        const bool ended = co_await waitForTaskCompletion(probe);
        if (!ended) co_return;
    }
    if (!isSyncAttemptSettled(L, N, G)) co_return;

    if (authReadiness_ != Readiness::ready) {
        const bool signedOut = authReadiness_ == Readiness::signedOut;
        const Status state = signedOut ? Status::needsSignIn : Status::needsAttention;
        setSyncResult(state, SyncResult::localizedMessage(state));
        if (signedOut) logTransition(Transition::syncNeedsSignIn, Bucket::none);
        // The attempt ends here without waiting for this probe.
        if (!waited && startAuthProbe(T, force)) logTransition(Transition::authChecking, Bucket::none);
        if (!signedOut) signinOutage_->scheduleRecovery();
        co_return;
    }

    // W was taken at the start and may be outdated after waiting for a probe, so the generation is
    // read afresh in that case.
    const auto scope = co_await resolveSyncScope(waited ? widgetGeneration_ : W, L);
    if (!scope) {
        // A missing scope is reported only while the attempt and its settings still hold;
        // otherwise the result already belongs to something newer.
        if (isSyncAttemptSettled(L, N, G)) {
            const bool signedOut = authReadiness_ == Readiness::signedOut;
            const Status state = signedOut ? Status::needsSignIn : Status::needsAttention;
            setSyncResult(state, SyncResult::localizedMessage(state));
            if (signedOut) logTransition(Transition::syncNeedsSignIn, Bucket::none);
        }
        co_return;
    }
    // Freezes what the outcome is based on: scope, widget session, lifecycle, attempt and
    // settings. It is built without a suspension after the scope was resolved, and later steps
    // compare it with the live values before they publish.
    const SyncPublicationTicket ticket{*scope, widgetSessionEpoch_, widgetSessionRevision_, L, N, G};

    if (!isSyncAttemptSettled(L, N, G)) co_return;
    co_await featureFlagNotice_->refresh(force && featureFlagNotice_->state().lastFailure.has_value());
    // The flag refresh suspended, so the ticket has to be proved again before the onboarding or
    // the sync hook is used.
    const bool confirmed = co_await confirmSyncPublication(ticket);
    if (!confirmed) co_return;

    std::optional<VelmoraNorvalisHostedOnboardingDecision> decision;
    const auto& onboarding = collaborators_.hostedOnboardingProbe;
    // Asked after each await in the onboarding branch. It covers more than isSyncAttemptSettled: a
    // new widget session, another scope or a lost authority also ends the attempt.
    const auto stillCurrent = [&] {
        return isSyncPublicationTicketCurrent(ticket) && settingsMutationGeneration_ == G &&
               isCompositeAuthorityCurrent();
    };
    // The decision stays empty on this path, so the onboarding notice in publishSyncOutcome cannot
    // replace the result of an explicit refresh.
    if (onboarding && T == Trigger::explicitRefresh) {
        // The user's refresh re-checks the onboarding in the background.
        rt::spawn(executor(), askOnboardingInBackground(onboarding));
    } else if (onboarding) {
        const auto answer = co_await onboarding(false);
        if (!stillCurrent()) co_return;
        // Any state but enabled skips the sync hooks. Upcoming notifications are published as an
        // empty list and an idle result goes out with the decision.
        if (answer.state != OnboardingState::enabled) {
            if (collaborators_.syncCancellationHook) co_await collaborators_.syncCancellationHook();
            co_await publishUpcomingAutoRecordNotifications({}, answer.state == OnboardingState::disabled);
            if (!stillCurrent()) co_return;
            decision = answer;
            setSyncResult(Status::syncing, SyncResult::localizedMessage(Status::syncing));
            logTransition(Transition::syncStarted, Bucket::none);
            SyncResult idle{Status::idle, SyncResult::localizedMessage(Status::idle), std::nullopt, std::nullopt};
            co_await publishSyncOutcome(ticket, decision, std::move(idle));
            co_return;
        }
        decision = answer;
    }

    setSyncResult(Status::syncing, SyncResult::localizedMessage(Status::syncing));
    logTransition(Transition::syncStarted, Bucket::none);
    SyncResult result;
    if (collaborators_.earlyPublishingSyncHook) {
        // Ticket and decision are copied into the callable and the runtime is held weakly, so the
        // hook may keep it beyond this step without dangling references or prolonging the
        // runtime's life.
        Hook early = [weak = weak_from_this(), ticket, decision] { return publishEarly(weak, ticket, decision); };
        result = co_await collaborators_.earlyPublishingSyncHook(*settings, force, early);
    } else if (collaborators_.syncHook) {
        result = co_await collaborators_.syncHook(*settings);
    } else {
        result = SyncResult{Status::notImplemented, SyncResult::localizedMessage(Status::notImplemented), std::nullopt,
                            std::nullopt};
    }
    co_await publishSyncOutcome(ticket, decision, std::move(result));
}

rt::Async<void> Runtime::publishSyncOutcome(SyncPublicationTicket ticket,
                                            std::optional<VelmoraNorvalisHostedOnboardingDecision> decision,
                                            SyncResult result) {
    // Defers and resumes must balance on every path. The unconfirmed return gives back this one;
    // the full path defers twice and resumes twice, the inner pair enclosing the widget
    // publication and this one lasting to the end.
    deferAcceptedLocalAuthProofCompletion();
    const bool confirmed = co_await confirmSyncPublication(ticket);
    if (!confirmed) {
        resumeAcceptedLocalAuthProofCompletion();
        co_return;
    }
    deferAcceptedLocalAuthProofCompletion();
    const bool published = co_await publishWidgetSnapshot(ticket, decision);
    resumeAcceptedLocalAuthProofCompletion();

    if (published) {
        if (decision && decision->shouldPresentNotice && decision->state == OnboardingState::unavailable) {
            syncResult_ = SyncResult{Status::needsAttention, NorvalisL10n::string("native.setup.cannot_verify_enabled"),
                                     result.calendar, std::nullopt};
            co_await reportFailure(Failure::calendarSync, std::nullopt);
            logTransition(Transition::syncNeedsAttention, Bucket::none);
            if (calendarUnavailable(result)) co_await reportFailure(Failure::calendarSync, std::nullopt);
        } else {
            // Read before the move below, which leaves the calendar part of result unspecified.
            const bool unavailable = calendarUnavailable(result);
            syncResult_ = std::move(result);
            logTransition(transitionOf(syncResult_.state), Bucket::none);
            if (unavailable) {
                co_await reportFailure(Failure::calendarSync, std::nullopt);
            } else {
                endFailureEpisode(Failure::calendarSync);
            }
        }
    } else if (!rt::isCancelled()) {
        deferSupersededSyncPublication(ticket);
        if (isSyncAttemptSettled(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                 ticket.settingsMutationGeneration) &&
            syncResult_.state != Status::queued) {
            markSyncNeedsAttention(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                   ticket.settingsMutationGeneration);
        }
    }
    resumeAcceptedLocalAuthProofCompletion();
}

rt::Async<void> Runtime::publishEarly(std::weak_ptr<Runtime> weak, SyncPublicationTicket ticket,
                                      std::optional<VelmoraNorvalisHostedOnboardingDecision> decision) {
    auto self = weak.lock();
    // The hook can outlive the runtime; a late call then does nothing.
    if (!self) co_return;
    co_await self->isolated(&Runtime::publishEarlyOnActor, std::move(ticket), std::move(decision));
}

rt::Async<void> Runtime::publishEarlyOnActor(SyncPublicationTicket ticket,
                                             std::optional<VelmoraNorvalisHostedOnboardingDecision> decision) {
    // An early publication leaves syncResult_ alone and its answer is dropped. The attempt's state
    // is settled later by publishSyncOutcome.
    deferAcceptedLocalAuthProofCompletion();
    (void)co_await publishWidgetSnapshot(std::move(ticket), std::move(decision));
    resumeAcceptedLocalAuthProofCompletion();
}

void Runtime::finishSyncAttempt(std::uint64_t L, std::uint64_t N) {
    // An abandoned attempt stops here: the flags below then belong to its successor or were
    // already reset.
    if (shutdownRequested_ || syncLifecycleGeneration_ != L || syncAttemptGeneration_ != N) return;
    // The owed work is copied first, because the flags have to be cleared before a follow-up can
    // be admitted as a new attempt.
    const bool durable = durableReceiptSyncPending_;
    const bool explicitRefresh = explicitRefreshSyncPending_;
    const bool replay = settingsSyncReplayPending_;
    const bool replayOptIn = settingsSyncReplayPendingRequiresAutomaticOptIn_;
    durableReceiptSyncPending_ = false;
    settingsSyncReplayPending_ = false;
    settingsSyncReplayPendingRequiresAutomaticOptIn_ = true;
    syncInFlight_ = false;
    syncInFlightRequiresAutomaticOptIn_ = false;
    syncInFlightRequestsFullHistoryScan_ = false;
    syncInFlightSettingsMutationGeneration_.reset();
    syncTask_.reset();
    if (signinOutage_->authRecoverySyncPending()) signinOutage_->startSyncReplayIfNeeded(L, authProbeGeneration_);

    // At most one follow-up; an explicit refresh pending beside a durable
    // receipt stays owed until the durable-receipt sync ends.
    if (durable) {
        rt::spawn(executor(), durableReceiptFollowUp(weak_from_this(), durableReceiptCancellationTask_, L,
                                                     &Runtime::replayDurableReceiptSync));
    } else if (explicitRefresh) {
        explicitRefreshSyncPending_ = false;
        rt::spawn(executor(), explicitRefreshFollowUp(weak_from_this(), L, &Runtime::runDeferredExplicitRefreshSync));
    } else if (replay) {
        scheduleDeferredSettingsSyncReplay(L, replayOptIn);
    }
}

// ---- proofs before publishing ----------------------------------------------------------

rt::Async<bool> Runtime::waitForTaskCompletion(rt::Task<void> task) {
    // Resolved by whichever comes first, the end of the task or the cancellation of this wait.
    VelmoraNorvalisTaskCompletionWaiter waiter;
    rt::spawn(executor(), resolveWhenEnded(task, waiter));
    // Cancelling this wait leaves the awaited task alone.
    auto onCancel = [waiter] { waiter.resolve(false); };
    const bool ended = co_await rt::withCancellationHandler(waiter.value(), std::move(onCancel));
    // The task can end just as the caller is cancelled; the second test makes that count as not
    // ended, so callers stop on a false answer.
    co_return ended && !rt::isCancelled();
}

rt::Async<bool> Runtime::confirmSyncAuthority(std::uint64_t L, std::uint64_t N, std::uint64_t G) {
    if (!isSyncAttemptSettled(L, N, G)) co_return false;
    // Evaluated anew after each suspension, since an answer obtained before it may no longer hold.
    const auto settled = [&] { return isSyncAttemptSettled(L, N, G) && !rt::isCancelled(); };
    const bool current = co_await ensureAuthorityCurrent();
    if (current) co_return settled();
    if (rt::isCancelled()) co_return false;
    // A running probe may be about to restore the authority, so its end is awaited before asking a
    // second and last time. Without a probe the second question follows at once.
    if (authProbeTask_) {
        const rt::Task<void> probe = *authProbeTask_;
        const bool ended = co_await waitForTaskCompletion(probe);
        if (!ended || !settled()) co_return false;
        // The settled test is not repeated after this await. Both callers make up for it by
        // checking the whole ticket through publishableWidgetGeneration.
        co_return co_await ensureAuthorityCurrent();
    }
    if (!settled()) co_return false;
    co_return co_await ensureAuthorityCurrent();
}

bool Runtime::isSyncPublicationTicketCurrent(const SyncPublicationTicket& ticket) const {
    if (!isCurrentSyncAttempt(ticket.lifecycleGeneration, ticket.syncAttemptGeneration)) return false;
    if (settingsMutationGeneration_ != ticket.settingsMutationGeneration) return false;
    if (widgetSessionRevision_ != ticket.sessionRevision) return false;
    if (widgetSessionEpoch_ != ticket.sessionEpoch) return false;
    if (ticket.scopeFingerprint != widgetDisabledScope &&
        (!widgetScopeFingerprint_ || *widgetScopeFingerprint_ != ticket.scopeFingerprint)) {
        return false;
    }
    return !rt::isCancelled();
}

// Returns the live widget generation, which the ticket does not record, and only while the ticket
// holds and sign-in is ready.
std::optional<std::uint64_t> Runtime::publishableWidgetGeneration(const SyncPublicationTicket& ticket) const {
    if (!isSyncPublicationTicketCurrent(ticket) || authReadiness_ != Readiness::ready) return std::nullopt;
    return widgetGeneration_;
}

// A false answer has already been accounted for: a superseded ticket is deferred to a replay where
// that applies, and a missing authority marks the attempt as needing attention. Callers can simply
// return.
rt::Async<bool> Runtime::confirmSyncPublication(SyncPublicationTicket ticket) {
    if (!isSyncPublicationTicketCurrent(ticket)) {
        deferSupersededSyncPublication(ticket);
        co_return false;
    }
    const bool confirmed = co_await confirmSyncAuthority(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                                         ticket.settingsMutationGeneration);
    if (confirmed) {
        // The authority check suspended, so the session or scope may have changed although the
        // authority itself was confirmed.
        if (!publishableWidgetGeneration(ticket)) {
            deferSupersededSyncPublication(ticket);
            co_return false;
        }
        if (isCompositeAuthorityCurrent()) co_return true;
    }
    markSyncNeedsAttention(ticket.lifecycleGeneration, ticket.syncAttemptGeneration, ticket.settingsMutationGeneration);
    co_return false;
}

// Runs the same proof as confirmSyncPublication but neither defers nor marks anything itself; an
// empty answer leaves the consequences to the caller.
rt::Async<std::optional<std::uint64_t>> Runtime::validatedWidgetGeneration(SyncPublicationTicket ticket) {
    if (!isSyncPublicationTicketCurrent(ticket)) co_return std::nullopt;
    const bool confirmed = co_await confirmSyncAuthority(ticket.lifecycleGeneration, ticket.syncAttemptGeneration,
                                                         ticket.settingsMutationGeneration);
    if (!confirmed) {
        co_return std::nullopt;
    }
    const auto generation = publishableWidgetGeneration(ticket);
    if (!generation || !isCompositeAuthorityCurrent() || rt::isCancelled()) co_return std::nullopt;
    co_return generation;
}

void Runtime::deferSupersededSyncPublication(const SyncPublicationTicket& ticket) {
    // A replay is owed only by the attempt in force, with unchanged settings and a ready sign-in.
    // In other cases the newer state decides what happens next.
    if (!isCurrentSyncAttempt(ticket.lifecycleGeneration, ticket.syncAttemptGeneration) ||
        settingsMutationGeneration_ != ticket.settingsMutationGeneration || authReadiness_ != Readiness::ready) {
        return;
    }
    const bool sameScope = ticket.scopeFingerprint == widgetDisabledScope ||
                           (widgetScopeFingerprint_ && *widgetScopeFingerprint_ == ticket.scopeFingerprint);
    // Session and scope still match, so the publication failed for another reason and a replay is
    // not queued here.
    if (widgetSessionRevision_ == ticket.sessionRevision && widgetSessionEpoch_ == ticket.sessionEpoch && sameScope) {
        return;
    }
    // Superseded by a new widget session or scope: the sync is owed again.
    settingsSyncReplayPending_ = true;
    // The replay inherits the opt-in requirement of the attempt it repeats, including a downgrade
    // made while that attempt ran. finishSyncAttempt picks both flags up.
    settingsSyncReplayPendingRequiresAutomaticOptIn_ = syncInFlightRequiresAutomaticOptIn_;
    setSyncResult(Status::queued, SyncResult::localizedMessage(Status::queued));
    logTransition(Transition::syncQueued, Bucket::none);
}

void Runtime::markSyncNeedsAttention(std::uint64_t L, std::uint64_t N, std::uint64_t G) {
    // Keeps a late failure of an outdated attempt from overwriting the state of a newer one or
    // recording a sync as owed on its behalf.
    if (!isSyncAttemptSettled(L, N, G)) return;
    signinOutage_->oweSync();
    setSyncResult(Status::needsAttention, SyncResult::localizedMessage(Status::needsAttention));
    logTransition(Transition::syncNeedsAttention, Bucket::none);
}

}  // namespace norvalis::app
