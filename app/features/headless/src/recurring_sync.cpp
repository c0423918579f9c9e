// Start-up sync and the recurring loop: the start-up sync is reserved at
// most once per process, and the loop sleeps the settings' interval between
// syncs it asks of meeting-notes sync.

#include "recurring_sync.hpp"

#include <cassert>
#include <limits>
#include <utility>

#include "task_steps.hpp"

namespace norvalis::app::headless {

namespace {
namespace recurring_sync {

using Trigger = VelmoraNorvalisSyncTrigger;
using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;

constexpr std::uint64_t nanosecondsPerMinute = 60'000'000'000;

}  // namespace recurring_sync
}  // namespace

using namespace recurring_sync;

RecurringSync::RecurringSync(const RuntimeHost& runtime, Host host, SyncEntries& sync)
    : runtime_(runtime), host_(std::move(host)), sync_(sync) {}

// An interval of 30 gives 1,800,000,000,000 ns. Zero or a negative count gives 0, which the loop
// passes to its sleep as it is. The largest count that still multiplies without overflow is
// 307,445,734 minutes; anything above it returns the 64-bit maximum instead of wrapping to a short
// sleep.
std::uint64_t RecurringSync::syncIntervalNanoseconds(const settings::VelmoraNorvalisSettings& settings) {
    const std::uint64_t minutes =
        settings.syncIntervalMinutes > 0 ? static_cast<std::uint64_t>(settings.syncIntervalMinutes) : 0;
    // The store keeps the interval small; a count past 64 bits saturates.
    if (minutes > std::numeric_limits<std::uint64_t>::max() / nanosecondsPerMinute) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return minutes * nanosecondsPerMinute;
}

// Used for the log alone. 15 is short, 16 and 30 are standard, 31 is long; zero and negative
// counts fall into short.
Bucket RecurringSync::syncIntervalBucket(std::int64_t minutes) {
    if (minutes < 16) return Bucket::short_;
    if (minutes <= 30) return Bucket::standard;
    return Bucket::long_;
}

// ---- start-up and the recurring loop ----------------------------------------------

runtime::Async<bool> RecurringSync::runStartupSyncIfNeeded() {
    assert(runsOnActor(runtime_.executor) && "the recurring sync runs on the runtime's actor");
    // These tests turn away calls that cannot succeed before any file is read. The ones that can
    // change during the load are made again after it.
    if (runtime_.shutdownRequested || runtime::isCancelled() || startupScheduled_ || runtime_.handoffClaimed) {
        co_return false;
    }
    const std::uint64_t L = runtime_.lifecycleGeneration;
    const auto settings = co_await runtime_.loadSettings();
    // Two callers can both pass the first test and wait for the settings. The flag is therefore
    // tested again here, and with no await between this test and the assignment, one of them gets
    // true. Unreadable settings leave the flag clear, so a later call may still reserve the sync.
    if (!settings || !runtime_.isLifecycleCurrent(L) || startupScheduled_) co_return false;
    startupScheduled_ = true;
    co_return true;
}

runtime::Async<void> RecurringSync::enableRecurringSync() {
    assert(runsOnActor(runtime_.executor) && "the recurring sync runs on the runtime's actor");
    if (runtime_.shutdownRequested) co_return;
    const std::uint64_t L = runtime_.lifecycleGeneration;
    if (runtime::isCancelled()) co_return;
    // Set before the lifecycle test on purpose of order: under a hand-off claim no loop starts
    // now, but the wish is remembered and resumeRecurringAfterRelease acts on it.
    enabled_ = true;
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    runtime_.logTransition(Transition::recurringStarted, Bucket::none);
    co_await startRecurringSync(L);
}

runtime::Async<void> RecurringSync::startRecurringSync(std::uint64_t L) {
    assert(runsOnActor(runtime_.executor) && "the recurring sync runs on the runtime's actor");
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // Raised before the first await, so an older loop and an older start still waiting for
    // settings both become outdated. If start 1 is loading when start 2 arrives, start 1 finds 2
    // instead of its own 1 and arms nothing.
    const std::uint64_t R = ++generation_;
    if (task_) task_->cancel();
    task_.reset();
    if (host_.settingsReadHook) {
        co_await host_.settingsReadHook();
        if (!runtime_.isLifecycleCurrent(L)) co_return;
    }
    const auto settings = co_await runtime_.loadSettings();
    // enabled_ stays true here: no loop is armed, but a later release can still start one.
    if (!settings) {
        if (runtime_.isLifecycleCurrent(L)) runtime_.logTransition(Transition::recurringDisabled, Bucket::none);
        co_return;
    }
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    // Covers a stop, a hand-off or a newer start that came in during the awaits above. Without it
    // two loops could run at once, with the handle of just one stored.
    if (!enabled_ || generation_ != R) {
        runtime_.logTransition(Transition::recurringDisabled, Bucket::none);
        co_return;
    }
    runtime_.logTransition(Transition::recurringArmed, syncIntervalBucket(settings->syncIntervalMinutes));
    // The loop gets a raw pointer together with a weak reference to the runtime's lifetime; the
    // pointer may be used only while that reference is locked.
    task_ = runtime::spawn(runtime_.executor, runRecurringSyncLoop(runtime_.lifetime(), this, R, L));
}

bool RecurringSync::isRecurringLoopCurrent(std::uint64_t R, std::uint64_t L) const {
    return runtime_.isLifecycleCurrent(L) && R == generation_;
}

// A loop that has been replaced must not clear task_, which by then may hold its successor's
// handle. After cancelForHandoff the generation differs too, so the finished handle stays and is
// recognised by isFinished.
void RecurringSync::finishRecurringSyncLoop(std::uint64_t R, std::uint64_t L) {
    if (runtime_.isLifecycleCurrent(L) && R == generation_) task_.reset();
}

runtime::Async<void> RecurringSync::runRecurringSyncLoop(std::weak_ptr<void> life, RecurringSync* self, std::uint64_t R,
                                                         std::uint64_t L) {
    // Runs after the step that armed it, so the handle is stored first.
    co_await afterSpawningStep();
    for (;;) {
        // The sleep function is copied out of the host so that calling it needs nothing from self
        // once the lock is released.
        HeadlessSleep sleep;
        std::uint64_t interval = 0;
        {
            const auto keep = life.lock();
            // Returns instead of breaking because the runtime is gone and self must not be
            // touched.
            if (!keep) co_return;
            if (!self->isRecurringLoopCurrent(R, L)) break;
            const auto settings = co_await self->runtime_.loadSettings();
            if (!settings || !self->runtime_.isLifecycleCurrent(L)) break;
            // The interval in force is the one read just before the sleep.
            interval = syncIntervalNanoseconds(*settings);
            sleep = self->host_.sleep;
        }
        // The runtime is not held while sleeping.
        if (!sleep) break;
        // The wait starts after the previous sync has ended, so the period is the interval plus
        // the sync's duration: 30 minutes and a 2-minute sync give one start about every 32
        // minutes. Changed settings take effect from the next sleep, not in the middle of this
        // one.
        co_await sleep(interval);
        // From here the lock is held to the end of the round, which keeps the runtime alive while
        // the sync is awaited.
        const auto keep = life.lock();
        if (!keep) co_return;
        if (!self->isRecurringLoopCurrent(R, L)) break;
        // The values are not used; the read is a gate, so a file that became unreadable during the
        // sleep ends the loop before it asks for a sync.
        const auto settings = co_await self->runtime_.loadSettings();
        if (!settings || !self->runtime_.isLifecycleCurrent(L)) break;
        self->runtime_.logTransition(Transition::recurringFired, Bucket::none);
        (void)co_await self->sync_.requestSyncAndWait(true, Trigger::recurring);
        if (!self->isRecurringLoopCurrent(R, L)) break;
    }
    // The rounds that broke out have dropped their lock, so the lifetime is locked once more
    // before the handle is cleared.
    if (const auto keep = life.lock()) self->finishRecurringSyncLoop(R, L);
}

// Restarts the recurring loop after the release that owed it, unless a live
// loop appeared meanwhile.
runtime::Async<void> RecurringSync::restartRecurringLater(std::weak_ptr<void> life, RecurringSync* self,
                                                          std::uint64_t lifecycleGeneration) {
    co_await afterSpawningStep();
    const auto keep = life.lock();
    if (!keep) co_return;
    if (!self->enabled_) co_return;
    // Tested again although the caller already did, since another start may have armed a loop
    // between the spawn and this step.
    if (self->task_ && !self->task_->isFinished()) co_return;
    // The generation was taken at the release. If the lifecycle has moved on since,
    // startRecurringSync returns at its first test.
    co_await self->startRecurringSync(lifecycleGeneration);
}

void RecurringSync::resumeRecurringAfterRelease() {
    assert(runsOnActor(runtime_.executor) && "the recurring sync runs on the runtime's actor");
    // A recurring loop that met the claim ended for good; the user still
    // asked for recurring syncs.
    if (enabled_ && (!task_ || task_->isFinished())) {
        runtime::spawn(runtime_.executor,
                       restartRecurringLater(runtime_.lifetime(), this, runtime_.lifecycleGeneration));
    }
}

void RecurringSync::cancelForHandoff() {
    assert(runsOnActor(runtime_.executor) && "the recurring sync runs on the runtime's actor");
    // Cancelling alone may not stop a loop that is past its sleep; the new generation makes its
    // next check fail, and also stops a start still waiting for settings. enabled_ is left as it
    // is, so the release can restart the loop.
    ++generation_;
    if (task_) task_->cancel();
}

void RecurringSync::stopRecurringForShutdown() {
    assert(runsOnActor(runtime_.executor) && "the recurring sync runs on the runtime's actor");
    // Unlike the hand-off, this withdraws the wish itself, so a restart already spawned ends
    // without arming a loop.
    enabled_ = false;
    ++generation_;
    if (task_) task_->cancel();
    task_.reset();
}

}  // namespace norvalis::app::headless
