// The settings replay meeting-notes sync owes: a settings change made
// while sync work ran on the old settings requires one replay; it is pending
// behind a running attempt, else scheduled as a task of its own, claimed by
// the next request, and settled `idle` or `disabled` when refused.

#include "settings_sync_replay.hpp"
#include "runtime_core.hpp"

#include <utility>

#include "meeting_notes_sync.hpp"
#include "task_steps.hpp"

namespace norvalis::app::headless {

namespace {
namespace settings_sync_replay {
using Status = RecordingHeadlessSyncStatus;
using SyncResult = VelmoraNorvalisHeadlessSyncResult;
using Transition = VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
}  // namespace settings_sync_replay
}  // namespace

using namespace settings_sync_replay;

// A replay is owed in one of three forms: required, pending behind a running attempt, or deferred
// to its own task. Each form has an opt-in flag, put back to true when the form is cleared. The
// loader is used only to settle a refused replay.
SettingsSyncReplay::SettingsSyncReplay(RuntimeCore& runtime, LoadSettings loadSettings)
    : runtime_(runtime), loadSettings_(std::move(loadSettings)) {}

// Copies and clears the required form before asking, so the request starts with nothing required.
// If L or G is stale, the request schedules nothing.
void SettingsSyncReplay::settleSettingsSyncReplay(std::uint64_t L, std::uint64_t G) {
    const bool required = required_;
    const bool optIn = requiredRequiresAutomaticOptIn_;
    required_ = false;
    requiredRequiresAutomaticOptIn_ = true;
    if (required) requestSettingsSyncReplay(L, G, optIn);
}

void SettingsSyncReplay::requireSettingsSyncReplay(bool A) {
    // A folded replay needs the automatic admission only if every part did.
    if (required_) A = A && requiredRequiresAutomaticOptIn_;
    // If true is required first and false second, the result is false, and a later true keeps it
    // false. With nothing required before, the old flag is ignored.
    requiredRequiresAutomaticOptIn_ = A;
    required_ = true;
}

// L and G are the generations the caller worked under; a newer lifecycle or settings change makes
// the request stale, and it is dropped.
void SettingsSyncReplay::requestSettingsSyncReplay(std::uint64_t L, std::uint64_t G, bool A) {
    if (runtime_.shutdownRequested_ || L != runtime_.syncLifecycleGeneration_ ||
        G != runtime_.settingsMutationGeneration_) {
        return;
    }
    // With no attempt running, no finish will come to pick up a pending replay, so it gets its own
    // task.
    if (!(*runtime_.parts.meetingNotesSync).attempt().inFlight) {
        scheduleDeferredSettingsSyncReplay(L, A);
        return;
    }
    // The running attempt's finish schedules it.
    if (pending_) A = A && pendingRequiresAutomaticOptIn_;
    pendingRequiresAutomaticOptIn_ = A;
    pending_ = true;
    runtime_.logTransition(Transition::syncCoalesced, Bucket::none);
}

void SettingsSyncReplay::scheduleDeferredSettingsSyncReplay(std::uint64_t L, bool A) {
    if (runtime_.shutdownRequested_ || L != runtime_.syncLifecycleGeneration_) return;
    // One scheduled task serves all requests until it is claimed or cancelled; a further one only
    // merges its flag.
    if (deferredScheduled_) {
        deferredRequiresAutomaticOptIn_ = A && deferredRequiresAutomaticOptIn_;
        return;
    }
    // The fresh number tells tasks apart. From 0, a schedule gives 1, a cancel moves to 2 and the
    // next schedule gives 3, so the first task, holding 1, finds itself stale.
    const std::uint64_t D = ++deferredGeneration_;
    deferredScheduled_ = true;
    deferredRequiresAutomaticOptIn_ = A;
    // The weak handle keeps a waiting task from holding the runtime alive.
    rt::spawn(runtime_.executor(), runDeferredSettingsSyncReplayTask(runtime_.weak_from_this(), D, L));
}

// Clearing the flag alone would not do: a later schedule sets it again, and the old task would
// pass for the new one.
void SettingsSyncReplay::cancelDeferredSettingsSyncReplay() {
    if (!deferredScheduled_) return;
    // The scheduled task finds itself stale.
    ++deferredGeneration_;
    deferredScheduled_ = false;
    deferredRequiresAutomaticOptIn_ = true;
}

rt::Async<void> SettingsSyncReplay::runDeferredSettingsSyncReplayTask(Weak weak, std::uint64_t D, std::uint64_t L) {
    // Runs after whatever scheduled it.
    co_await afterSpawningStep();
    // Locked only after the wait, then held until the replay below has finished.
    auto self = weak.lock();
    if (!self) co_return;
    co_await (*self->parts.meetingNotesSync).settingsReplay().runDeferredSettingsSyncReplay(D, L);
}

// The number alone is not enough, because a claim clears deferredScheduled_ without changing it.
bool SettingsSyncReplay::deferredSettingsSyncReplayOwed(std::uint64_t D, std::uint64_t L) const {
    return !runtime_.shutdownRequested_ && L == runtime_.syncLifecycleGeneration_ &&
           deferredScheduled_ && D == deferredGeneration_;
}

rt::Async<void> SettingsSyncReplay::runDeferredSettingsSyncReplay(std::uint64_t D, std::uint64_t L) {
    if (!deferredSettingsSyncReplayOwed(D, L)) co_return;
    if (runtime_.collaborators_.deferredSettingsSyncReplayClaimHook) {
        // Copied so the callable outlives the wait even if the member is replaced.
        const auto hook = runtime_.collaborators_.deferredSettingsSyncReplayClaimHook;
        co_await hook();
        // Asked again because the replay may have been absorbed, cancelled or shut down during the
        // hook.
        if (!deferredSettingsSyncReplayOwed(D, L)) co_return;
    }
    const bool A = deferredRequiresAutomaticOptIn_;
    // M and N record the settings and attempt generations before the enqueue, so the settlement
    // can tell whether either moved.
    const std::uint64_t M = runtime_.settingsMutationGeneration_;
    const std::uint64_t N = (*runtime_.parts.meetingNotesSync).attempt().generation;
    // Claimed before the enqueue: enqueueSync does not find this replay still scheduled, and a
    // change made during the wait can schedule a new one.
    deferredScheduled_ = false;
    deferredRequiresAutomaticOptIn_ = true;
    const auto enqueued =
        co_await (*runtime_.parts.meetingNotesSync).enqueueSync(A, VelmoraNorvalisSyncTrigger::settingsReplay);
    // Any other disposition ends here without touching the sync result.
    if (enqueued.disposition == VelmoraNorvalisSyncEnqueueDisposition::suppressed) {
        co_await settleSuppressedSettingsSyncReplay(L, M, N);
    }
}

rt::Async<void> SettingsSyncReplay::settleSuppressedSettingsSyncReplay(std::uint64_t L, std::uint64_t M,
                                                                       std::uint64_t N) {
    const auto& sync = (*runtime_.parts.meetingNotesSync);
    // True while nothing has replaced the refused replay. If M is 4 and a settings change makes
    // the generation 5, this turns false and the newer work keeps its result.
    const auto quiet = [&] {
        return runtime_.isLifecycleCurrent(L) && runtime_.settingsMutationGeneration_ == M &&
               sync.attempt().generation == N && !sync.attempt().inFlight && !pending_ && !required_ &&
               !deferredScheduled_;
    };
    if (!quiet()) co_return;
    if (runtime_.collaborators_.deferredSettingsSyncReplaySettlementHook) {
        const auto hook = runtime_.collaborators_.deferredSettingsSyncReplaySettlementHook;
        co_await hook();
    }
    // Only whether the settings can be read matters here: readable gives idle, unreadable gives
    // disabled.
    const auto settings = co_await loadSettings_();
    // One test covers both waits above, since nothing is written between them.
    if (!quiet()) co_return;
    // The refused replay leaves nothing waiting: `queued` is no longer true.
    if (settings) {
        (*runtime_.parts.meetingNotesSync).status().setSyncResult(
            SyncResult{Status::idle, SyncResult::localizedMessage(Status::idle), std::nullopt, std::nullopt});
        runtime_.logTransition(Transition::syncUnavailable, Bucket::none);
    } else {
        (*runtime_.parts.meetingNotesSync).status().setSyncResult(
            SyncResult{Status::disabled, SyncResult::localizedMessage(Status::disabled), std::nullopt, std::nullopt});
        runtime_.logTransition(Transition::syncDisabled, Bucket::none);
    }
}


// Sets the flag outright instead of merging, so an earlier pending flag does not survive. It
// schedules nothing.
void SettingsSyncReplay::owePending(bool requiresAutomaticOptIn) {
    pending_ = true;
    pendingRequiresAutomaticOptIn_ = requiresAutomaticOptIn;
}

// Reaches the required and pending forms only; a deferred replay keeps its flag.
void SettingsSyncReplay::downgradeOptIn() {
    if (required_) requiredRequiresAutomaticOptIn_ = false;
    if (pending_) pendingRequiresAutomaticOptIn_ = false;
}

// None means nothing was pending, while false means a replay is owed without the opt-in, so
// callers must not confuse the two. A second call gives none.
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

// Merges through requireSettingsSyncReplay: deferred with true and pending with false leave a
// required replay with false.
void SettingsSyncReplay::foldOwedIntoRequired() {
    if (deferredScheduled_) {
        requireSettingsSyncReplay(deferredRequiresAutomaticOptIn_);
        cancelDeferredSettingsSyncReplay();
    }
    // The pending form stays set here; takePending or dropOwed clears it.
    if (pending_) requireSettingsSyncReplay(pendingRequiresAutomaticOptIn_);
}

// Leaves a deferred task alone; that needs its own cancel.
void SettingsSyncReplay::dropOwed() {
    pending_ = false;
    pendingRequiresAutomaticOptIn_ = true;
    required_ = false;
    requiredRequiresAutomaticOptIn_ = true;
}

// Pending and required replays survive this. With a task scheduled the number rises twice, which
// does no harm because it is only compared for equality.
void SettingsSyncReplay::cancelForHandoff() {
    ++deferredGeneration_;
    cancelDeferredSettingsSyncReplay();
}

// Clears all three forms; a task already spawned holds an older number and returns without
// syncing.
void SettingsSyncReplay::stopForShutdown() {
    dropOwed();
    ++deferredGeneration_;
    deferredScheduled_ = false;
    deferredRequiresAutomaticOptIn_ = true;
}

}  // namespace norvalis::app::headless
