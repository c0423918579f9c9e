/*
 * Keeps sync tasks in two maps, abandoned attempts and cancellation hooks, each under a random id.
 * Tracking a task also spawns a watcher that awaits it and then erases its entry by map and id, so
 * entries go as their tasks end.
 */
#include "abandoned_sync_tasks.hpp"

#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::headless {

namespace {
// Watches a kept task and drops its entry once it ended.
runtime::Async<void> untrackWhenEnded(std::weak_ptr<void> life, AbandonedSyncTasks* self, runtime::Task<void> task,
                                      bool orphaned, std::string id) {
    co_await task.value();
    // The lock comes before `self` is used, because the raw pointer is valid only while the owner
    // lives. Erasing an id that `clear` already removed does nothing.
    if (auto keep = life.lock()) self->untrack(orphaned, id);
}
}  // namespace

void AbandonedSyncTasks::track(bool orphaned, runtime::Task<void> task) {
    const std::string id = support::randomUUIDText();
    (orphaned ? orphaned_ : cancellations_).emplace(id, task);
    runtime::spawn(host_.executor, untrackWhenEnded(host_.lifetime(), this, task, orphaned, id));
}

void AbandonedSyncTasks::trackOrphaned(runtime::Task<void> task) { track(true, std::move(task)); }

void AbandonedSyncTasks::trackCancellation(runtime::Task<void> task) { track(false, std::move(task)); }

void AbandonedSyncTasks::untrack(bool orphaned, const std::string& id) {
    (orphaned ? orphaned_ : cancellations_).erase(id);
}

void AbandonedSyncTasks::cancelAll() {
    for (auto& [id, task] : orphaned_) task.cancel();
    for (auto& [id, task] : cancellations_) task.cancel();
}

std::vector<runtime::Task<void>> AbandonedSyncTasks::cancelOrphanedForShutdown() {
    std::vector<runtime::Task<void>> tracked;
    for (auto& [id, task] : orphaned_) {
        task.cancel();
        tracked.push_back(task);
    }
    // These are handed back uncancelled. The maps keep their entries until a watcher or `clear`
    // removes them.
    for (auto& [id, task] : cancellations_) tracked.push_back(task);
    return tracked;
}

void AbandonedSyncTasks::clear() {
    orphaned_.clear();
    cancellations_.clear();
}

}  // namespace norvalis::app::headless
