// The settings replay meeting-notes sync owes: a settings change made
// while sync work ran on the old settings requires one replay; it is pending
// behind a running attempt, else scheduled as a task of its own, claimed by
// the next request, and settled `idle` or `disabled` when refused.

#include "settings_sync_replay.hpp"

#include <utility>

#include "task_steps.hpp"

namespace norvalis::app::headless {

namespace {
namespace settings_sync_replay {
using Status = recording_contract::RecordingHeadlessSyncStatus;
using SyncResult = settings::VelmoraNorvalisHeadlessSyncResult;
using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
}  // namespace settings_sync_replay
}  // namespace

using namespace settings_sync_replay;

SettingsSyncReplay::SettingsSyncReplay(Host host) : host_(std::move(host)) {}

// The debt is copied out and cleared before it is handed on, so it leaves the required state
// whatever happens next. A caller with an outdated L or G still uses it up, because
// requestSettingsSyncReplay then returns without scheduling.
void SettingsSyncReplay::settleSettingsSyncReplay(std::uint64_t L, std::uint64_t G) {
    const bool required = required_;
    const bool optIn = requiredRequiresAutomaticOptIn_;
    required_ = false;
    requiredRequiresAutomaticOptIn_ = true;
    if (required) requestSettingsSyncReplay(L, G, optIn);
}

// The first call stores A as given and later ones fold into it: with false already required, a
// call with true stores true && false = false.
void SettingsSyncReplay::requireSettingsSyncReplay(bool A) {
    // A folded replay needs the automatic admission only if every part did.
    if (required_) A = A && requiredRequiresAutomaticOptIn_;
    requiredRequiresAutomaticOptIn_ = A;
    required_ = true;
}

void SettingsSyncReplay::requestSettingsSyncReplay(std::uint64_t L, std::uint64_t G, bool A) {
    if (host_.shutdownRequested() || L != host_.lifecycleGeneration() || G != host_.settingsGeneration()) {
        return;
    }
    // With no attempt running there is no finish to wait for, so the replay gets its own task at
    // once.
    if (!host_.attemptInFlight()) {
        scheduleDeferredSettingsSyncReplay(L, A);
        return;
    }
    // The running attempt's finish schedules it.
    if (pending_) A = A && pendingRequiresAutomaticOptIn_;
    pendingRequiresAutomaticOptIn_ = A;
    pending_ = true;
    host_.logTransition(Transition::syncCoalesced);
}

// Only the lifecycle is checked here, since the task reads the settings generation itself when it
// claims the replay.
void SettingsSyncReplay::scheduleDeferredSettingsSyncReplay(std::uint64_t L, bool A) {
    if (host_.shutdownRequested() || L != host_.lifecycleGeneration()) return;
    // A second request joins the task already scheduled: it keeps that task's number and only
    // folds the opt-in.
    if (deferredScheduled_) {
        deferredRequiresAutomaticOptIn_ = A && deferredRequiresAutomaticOptIn_;
        return;
    }
    const std::uint64_t D = ++deferredGeneration_;
    deferredScheduled_ = true;
    deferredRequiresAutomaticOptIn_ = A;
    // The bare `this` travels with a weak lifetime, and the task uses the pointer only after
    // locking it.
    runtime::spawn(host_.executor, runDeferredSettingsSyncReplayTask(host_.lifetime(), this, D, L));
}

// No task handle is kept, so moving the generation is what stops the task: it wakes, finds its D
// outdated and ends.
void SettingsSyncReplay::cancelDeferredSettingsSyncReplay() {
    if (!deferredScheduled_) return;
    // The scheduled task finds itself stale.
    ++deferredGeneration_;
    deferredScheduled_ = false;
    deferredRequiresAutomaticOptIn_ = true;
}

runtime::Async<void> SettingsSyncReplay::runDeferredSettingsSyncReplayTask(std::weak_ptr<void> life,
                                                                           SettingsSyncReplay* self, std::uint64_t D,
                                                                           std::uint64_t L) {
    // Runs after whatever scheduled it.
    co_await afterSpawningStep();
    // The lock stays in this frame across the await below, so `self` cannot go away while the
    // replay is suspended.
    const auto keep = life.lock();
    if (!keep) co_return;
    co_await self->runDeferredSettingsSyncReplay(D, L);
}

// The flag alone cannot tell two tasks apart. Scheduled as 1, cancelled (2) and scheduled again as
// 3, the first task sees the flag set but 1 != 3, so it ends.
bool SettingsSyncReplay::deferredSettingsSyncReplayOwed(std::uint64_t D, std::uint64_t L) const {
    return !host_.shutdownRequested() && L == host_.lifecycleGeneration() && deferredScheduled_ &&
           D == deferredGeneration_;
}

runtime::Async<void> SettingsSyncReplay::runDeferredSettingsSyncReplay(std::uint64_t D, std::uint64_t L) {
    if (!deferredSettingsSyncReplayOwed(D, L)) co_return;
    // The hook may suspend, and a request may absorb or cancel the replay meanwhile, so the claim
    // is checked again afterwards.
    if (host_.claimHook) {
        const auto hook = host_.claimHook;
        co_await hook();
        if (!deferredSettingsSyncReplayOwed(D, L)) co_return;
    }
    // The opt-in must be read before the claim resets it. M and N are taken before the enqueue
    // suspends, so the settlement can tell whether settings or attempts moved on since.
    const bool A = deferredRequiresAutomaticOptIn_;
    const std::uint64_t M = host_.settingsGeneration();
    const std::uint64_t N = host_.attemptGeneration();
    // Claimed before the enqueue: absorbDeferred then finds nothing, and the same replay is not
    // taken twice.
    deferredScheduled_ = false;
    deferredRequiresAutomaticOptIn_ = true;
    const auto enqueued = co_await host_.enqueueReplay(A);
    if (enqueued.disposition == settings::VelmoraNorvalisSyncEnqueueDisposition::suppressed) {
        co_await settleSuppressedSettingsSyncReplay(L, M, N);
    }
}

runtime::Async<void> SettingsSyncReplay::settleSuppressedSettingsSyncReplay(std::uint64_t L, std::uint64_t M,
                                                                            std::uint64_t N) {
    // Comparing N as well as attemptInFlight also catches an attempt generation that moved during
    // an await when no attempt is running any more.
    const auto quiet = [&] {
        return host_.isLifecycleCurrent(L) && host_.settingsGeneration() == M && host_.attemptGeneration() == N &&
               !host_.attemptInFlight() && !pending_ && !required_ && !deferredScheduled_;
    };
    if (!quiet()) co_return;
    if (host_.settlementHook) {
        const auto hook = host_.settlementHook;
        co_await hook();
    }
    const auto settings = co_await host_.loadSettings();
    // This one check covers both suspensions above, the hook and the load, before any result is
    // shown.
    if (!quiet()) co_return;
    // The refused replay leaves nothing waiting: `queued` is no longer true.
    if (settings) {
        host_.showSyncResult(
            SyncResult{Status::idle, SyncResult::localizedMessage(Status::idle), std::nullopt, std::nullopt});
        host_.logTransition(Transition::syncUnavailable);
    } else {
        host_.showSyncResult(
            SyncResult{Status::disabled, SyncResult::localizedMessage(Status::disabled), std::nullopt, std::nullopt});
        host_.logTransition(Transition::syncDisabled);
    }
}

// The given opt-in replaces the stored one; unlike requestSettingsSyncReplay, nothing is folded.
void SettingsSyncReplay::owePending(bool requiresAutomaticOptIn) {
    pending_ = true;
    pendingRequiresAutomaticOptIn_ = requiresAutomaticOptIn;
}

// Only flags of a debt that exists are lowered; the others keep their resting value, true. The
// scheduled replay's flag is not touched here.
void SettingsSyncReplay::downgradeOptIn() {
    if (required_) requiredRequiresAutomaticOptIn_ = false;
    if (pending_) pendingRequiresAutomaticOptIn_ = false;
}

// None differs from false: false means a replay was pending that does not need the opt-in. Taking
// it clears it, so a second call answers none.
std::optional<bool> SettingsSyncReplay::takePending() {
    if (!pending_) return std::nullopt;
    const bool optIn = pendingRequiresAutomaticOptIn_;
    pending_ = false;
    pendingRequiresAutomaticOptIn_ = true;
    return optIn;
}

std::optional<bool> SettingsSyncReplay::absorbDeferred() {
    if (!deferredScheduled_) return std::nullopt;
    // Read before the cancel, which resets the flag to true.
    const bool optIn = deferredRequiresAutomaticOptIn_;
    cancelDeferredSettingsSyncReplay();
    return optIn;
}

// The scheduled opt-in is folded before its cancel resets it. With a scheduled true and a pending
// false, the required flag becomes true, then false && true = false. The pending replay stays set
// here as well.
void SettingsSyncReplay::foldOwedIntoRequired() {
    if (deferredScheduled_) {
        requireSettingsSyncReplay(deferredRequiresAutomaticOptIn_);
        cancelDeferredSettingsSyncReplay();
    }
    if (pending_) requireSettingsSyncReplay(pendingRequiresAutomaticOptIn_);
}

void SettingsSyncReplay::dropOwed() {
    pending_ = false;
    pendingRequiresAutomaticOptIn_ = true;
    required_ = false;
    requiredRequiresAutomaticOptIn_ = true;
}

// The generation moves even when nothing is scheduled, and twice when something is; tasks compare
// for equality only, so the size of the step does not matter. Pending and required replays stay
// owed.
void SettingsSyncReplay::cancelForHandoff() {
    ++deferredGeneration_;
    cancelDeferredSettingsSyncReplay();
}

void SettingsSyncReplay::stopForShutdown() {
    dropOwed();
    ++deferredGeneration_;
    deferredScheduled_ = false;
    deferredRequiresAutomaticOptIn_ = true;
}

}  // namespace norvalis::app::headless
