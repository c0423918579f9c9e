#pragma once

// The settings replay meeting-notes sync owes.
//
// Every settings update advances the settings generation; sync work started
// on the old settings makes one replay required. When the update settles,
// a required replay is pending behind a running attempt (its finish
// schedules it) or scheduled at once as a task of its own; the next sync
// request absorbs a scheduled replay. A folded replay needs the automatic
// admission only if every part did. A refused replay ends `idle` (settings
// readable) or `disabled`, only while nothing else is running or owed.
//
// A plain object inside meeting-notes sync, run on the runtime's actor; its
// task holds the runtime only weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

class SettingsSyncReplay {
public:
    // What the replay reads and asks, handed in by the sync that owns it.
    struct Host {
        runtime::asio::any_io_executor executor;
        std::function<std::weak_ptr<void>()> lifetime;
        std::function<bool()> shutdownRequested;
        std::function<std::uint64_t()> lifecycleGeneration;
        std::function<bool(std::uint64_t)> isLifecycleCurrent;
        std::function<std::uint64_t()> settingsGeneration;
        std::function<runtime::Async<std::optional<settings::VelmoraNorvalisSettings>>()> loadSettings;
        std::function<void(settings::VelmoraNorvalisHeadlessTransition)> logTransition;
        HeadlessHook claimHook;       // may be empty
        HeadlessHook settlementHook;  // may be empty
        // The owning sync: its running attempt, a replay's request, the
        // result it shows.
        std::function<bool()> attemptInFlight;
        std::function<std::uint64_t()> attemptGeneration;
        std::function<runtime::Async<VelmoraNorvalisSyncEnqueueResult>(bool requiresAutomaticOptIn)> enqueueReplay;
        std::function<void(settings::VelmoraNorvalisHeadlessSyncResult)> showSyncResult;
    };

    explicit SettingsSyncReplay(Host host);

    void settleSettingsSyncReplay(std::uint64_t lifecycleGeneration, std::uint64_t settingsGeneration);
    void requireSettingsSyncReplay(bool requiresAutomaticOptIn);
    void requestSettingsSyncReplay(std::uint64_t lifecycleGeneration, std::uint64_t settingsGeneration,
                                   bool requiresAutomaticOptIn);
    void scheduleDeferredSettingsSyncReplay(std::uint64_t lifecycleGeneration, bool requiresAutomaticOptIn);
    void cancelDeferredSettingsSyncReplay();
    runtime::Async<void> runDeferredSettingsSyncReplay(std::uint64_t replayGeneration,
                                                       std::uint64_t lifecycleGeneration);
    runtime::Async<void> settleSuppressedSettingsSyncReplay(std::uint64_t lifecycleGeneration,
                                                            std::uint64_t settingsGeneration,
                                                            std::uint64_t syncAttemptGeneration);

    // ---- what the running attempt does with it
    // Owed again after the running attempt (its publication was superseded
    // or it runs on older settings).
    void owePending(bool requiresAutomaticOptIn);
    // A request without the opt-in joined: nothing owed needs it any more.
    void downgradeOptIn();
    // The pending replay's opt-in, taken when the attempt ends; none when
    // none was pending.
    std::optional<bool> takePending();
    // A request absorbs the scheduled replay: its opt-in, and it is
    // cancelled; none when none was scheduled.
    std::optional<bool> absorbDeferred();
    // A settings update: whatever is scheduled or pending becomes required.
    void foldOwedIntoRequired();
    // Neither a pending nor a required replay is owed.
    void dropOwed();
    void cancelForHandoff();
    void stopForShutdown();

    bool settingsSyncReplayPending() const noexcept { return pending_; }
    bool settingsSyncReplayPendingRequiresAutomaticOptIn() const noexcept { return pendingRequiresAutomaticOptIn_; }
    bool settingsSyncReplayRequired() const noexcept { return required_; }
    bool settingsSyncReplayRequiredRequiresAutomaticOptIn() const noexcept { return requiredRequiresAutomaticOptIn_; }
    bool deferredSettingsSyncReplayScheduled() const noexcept { return deferredScheduled_; }
    std::uint64_t deferredSettingsSyncReplayGeneration() const noexcept { return deferredGeneration_; }
    bool deferredSettingsSyncReplayRequiresAutomaticOptIn() const noexcept { return deferredRequiresAutomaticOptIn_; }

private:
    static runtime::Async<void> runDeferredSettingsSyncReplayTask(std::weak_ptr<void> life, SettingsSyncReplay* self,
                                                                  std::uint64_t replayGeneration,
                                                                  std::uint64_t lifecycleGeneration);
    bool deferredSettingsSyncReplayOwed(std::uint64_t replayGeneration, std::uint64_t lifecycleGeneration) const;

    Host host_;
    bool pending_ = false;
    bool pendingRequiresAutomaticOptIn_ = true;
    bool required_ = false;
    bool requiredRequiresAutomaticOptIn_ = true;
    std::uint64_t deferredGeneration_ = 0;
    bool deferredScheduled_ = false;
    bool deferredRequiresAutomaticOptIn_ = true;
};

}  // namespace norvalis::app::headless
