#pragma once

// The start-up sync and the recurring loop of meeting-notes sync.
//
// The start-up sync is reserved at most once per process, and only with
// readable settings. The recurring loop, once enabled, replaces any loop
// before it (a new loop generation) and, for as long as it holds the current
// generation and lifecycle, sleeps the settings' interval (read just before
// each sleep) and asks for an automatic sync, waiting for it to end. A loop
// that met an update hand-off claim ends; the release starts it again when
// the user still asked for recurring syncs.
//
// A plain object inside the runtime, run on its actor; its loop holds the
// runtime only weakly and never while it sleeps. It sits above meeting-notes
// sync and asks it for the loop's syncs through its entries.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "norvalis/app/headless/headless_feature_entries.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "runtime_host.hpp"

namespace norvalis::app::headless {

class RecurringSync final : public RecurringSyncEntries {
public:
    // What the loop reads and asks of the rest of the runtime.
    struct Host {
        HeadlessHook settingsReadHook;  // may be empty
        HeadlessSleep sleep;            // empty: the loop ends after arming
    };

    RecurringSync(const RuntimeHost& runtime, Host host, SyncEntries& sync);

    runtime::Async<void> enableRecurringSync() override;
    // True at most once per process: the caller then runs the start-up sync.
    runtime::Async<bool> runStartupSyncIfNeeded() override;
    // Replaces the loop; the interval is read before each sleep.
    runtime::Async<void> startRecurringSync(std::uint64_t lifecycleGeneration);
    static std::uint64_t syncIntervalNanoseconds(const settings::VelmoraNorvalisSettings& settings);
    static VelmoraNorvalisHeadlessTransitionBucket syncIntervalBucket(std::int64_t minutes);

    // Under a committed hand-off claim: the loop is cancelled (its handle
    // stays); after the release it starts again when it was on.
    void cancelForHandoff();
    void resumeRecurringAfterRelease();
    void stopRecurringForShutdown();

    bool startupSyncScheduled() const noexcept { return startupScheduled_; }
    bool recurringSyncEnabled() const noexcept { return enabled_; }
    std::uint64_t recurringSyncGeneration() const noexcept { return generation_; }
    const std::optional<runtime::Task<void>>& recurringSyncTask() const noexcept { return task_; }

private:
    static runtime::Async<void> runRecurringSyncLoop(std::weak_ptr<void> life, RecurringSync* self,
                                                     std::uint64_t recurringGeneration,
                                                     std::uint64_t lifecycleGeneration);
    static runtime::Async<void> restartRecurringLater(std::weak_ptr<void> life, RecurringSync* self,
                                                      std::uint64_t lifecycleGeneration);
    bool isRecurringLoopCurrent(std::uint64_t recurringGeneration, std::uint64_t lifecycleGeneration) const;
    void finishRecurringSyncLoop(std::uint64_t recurringGeneration, std::uint64_t lifecycleGeneration);

    const RuntimeHost& runtime_;
    Host host_;
    SyncEntries& sync_;
    bool startupScheduled_ = false;
    bool enabled_ = false;
    std::uint64_t generation_ = 0;
    std::optional<runtime::Task<void>> task_;
};

}  // namespace norvalis::app::headless
