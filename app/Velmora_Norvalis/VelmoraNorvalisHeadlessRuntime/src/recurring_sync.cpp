// Start-up sync and the recurring loop: the start-up sync is reserved at
// most once per process, and the loop sleeps the settings' interval between
// syncs it asks of meeting-notes sync.

#include "recurring_sync.hpp"
#include "runtime_core.hpp"

#include <limits>
#include <utility>

#include "meeting_notes_sync.hpp"
#include "task_steps.hpp"

namespace norvalis::app::headless {

namespace {
namespace recurring_sync {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Weak = std::weak_ptr<RuntimeCore>;
using Trigger = VelmoraNorvalisSyncTrigger;
using Transition = VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;

constexpr std::uint64_t nanosecondsPerMinute = 60'000'000'000;

// Restarts the recurring loop after the release that owed it, unless a live
// loop appeared meanwhile.
rt::Async<void> restartRecurringLater(Weak weak, std::uint64_t lifecycleGeneration) {
    co_await afterSpawningStep();
    auto self = weak.lock();
    if (!self) co_return;
    auto& sync = (*self->parts.recurringSync);
    if (!sync.recurringSyncEnabled()) co_return;
    const auto& loop = sync.recurringSyncTask();
    if (loop && !loop->isFinished()) co_return;
    co_await sync.startRecurringSync(lifecycleGeneration);
}

}  // namespace recurring_sync
}  // namespace

using namespace recurring_sync;

RecurringSync::RecurringSync(RuntimeCore& runtime) : runtime_(runtime) {}

std::uint64_t RecurringSync::syncIntervalNanoseconds(const VelmoraNorvalisSettings& settings) {
    const std::uint64_t minutes =
        settings.syncIntervalMinutes > 0 ? static_cast<std::uint64_t>(settings.syncIntervalMinutes) : 0;
    // The store keeps the interval small; a count past 64 bits saturates.
    if (minutes > std::numeric_limits<std::uint64_t>::max() / nanosecondsPerMinute) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return minutes * nanosecondsPerMinute;
}

Bucket RecurringSync::syncIntervalBucket(std::int64_t minutes) {
    if (minutes < 16) return Bucket::short_;
    if (minutes <= 30) return Bucket::standard;
    return Bucket::long_;
}

// ---- start-up and the recurring loop ----------------------------------------------

rt::Async<bool> RecurringSync::runStartupSyncIfNeeded() {
    if (runtime_.shutdownRequested_ || rt::isCancelled() || startupScheduled_ || runtime_.updateHandoffClaimed_) {
        co_return false;
    }
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    const auto settings = co_await runtime_.loadSettings();
    if (!settings || !runtime_.isLifecycleCurrent(L) || startupScheduled_) co_return false;
    startupScheduled_ = true;
    co_return true;
}

rt::Async<void> RecurringSync::enableRecurringSync() {
    if (runtime_.shutdownRequested_) co_return;
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    if (rt::isCancelled()) co_return;
    enabled_ = true;
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    runtime_.logTransition(Transition::recurringStarted, Bucket::none);
    co_await startRecurringSync(L);
}

rt::Async<void> RecurringSync::startRecurringSync(std::uint64_t L) {
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    const std::uint64_t R = ++generation_;
    if (task_) task_->cancel();
    task_.reset();
    if (runtime_.collaborators_.recurringSyncSettingsReadHook) {
        co_await runtime_.collaborators_.recurringSyncSettingsReadHook();
        if (!runtime_.isLifecycleCurrent(L)) co_return;
    }
    const auto settings = co_await runtime_.loadSettings();
    if (!settings) {
        if (runtime_.isLifecycleCurrent(L)) runtime_.logTransition(Transition::recurringDisabled, Bucket::none);
        co_return;
    }
    if (!runtime_.isLifecycleCurrent(L)) co_return;
    if (!enabled_ || generation_ != R) {
        runtime_.logTransition(Transition::recurringDisabled, Bucket::none);
        co_return;
    }
    runtime_.logTransition(Transition::recurringArmed, syncIntervalBucket(settings->syncIntervalMinutes));
    task_ = rt::spawn(runtime_.executor(), runRecurringSyncLoop(runtime_.weak_from_this(), R, L));
}

bool RecurringSync::isRecurringLoopCurrent(std::uint64_t R, std::uint64_t L) const {
    return runtime_.isLifecycleCurrent(L) && R == generation_;
}

void RecurringSync::finishRecurringSyncLoop(std::uint64_t R, std::uint64_t L) {
    if (runtime_.isLifecycleCurrent(L) && R == generation_) task_.reset();
}

rt::Async<void> RecurringSync::runRecurringSyncLoop(Weak weak, std::uint64_t R, std::uint64_t L) {
    // Runs after the step that armed it, so the handle is stored first.
    co_await afterSpawningStep();
    for (;;) {
        Runtime::Sleep sleep;
        std::uint64_t interval = 0;
        {
            auto self = weak.lock();
            if (!self) co_return;
            if (!(*self->parts.recurringSync).isRecurringLoopCurrent(R, L)) break;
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
        if (!(*self->parts.recurringSync).isRecurringLoopCurrent(R, L)) break;
        const auto settings = co_await self->loadSettings();
        if (!settings || !self->isLifecycleCurrent(L)) break;
        self->logTransition(Transition::recurringFired, Bucket::none);
        (void)co_await (*self->parts.meetingNotesSync).requestSyncAndWait(true, Trigger::recurring);
        if (!(*self->parts.recurringSync).isRecurringLoopCurrent(R, L)) break;
    }
    if (auto self = weak.lock()) (*self->parts.recurringSync).finishRecurringSyncLoop(R, L);
}

void RecurringSync::resumeRecurringAfterRelease() {
    // A recurring loop that met the claim ended for good; the user still
    // asked for recurring syncs.
    if (enabled_ && (!task_ || task_->isFinished())) {
        rt::spawn(runtime_.executor(),
                  restartRecurringLater(runtime_.weak_from_this(), runtime_.syncLifecycleGeneration_));
    }
}

void RecurringSync::cancelForHandoff() {
    ++generation_;
    if (task_) task_->cancel();
}

void RecurringSync::stopRecurringForShutdown() {
    enabled_ = false;
    ++generation_;
    if (task_) task_->cancel();
    task_.reset();
}

}  // namespace norvalis::app::headless
