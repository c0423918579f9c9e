#pragma once

// The mandatory widget clear: the widget document rewritten to `needsSignIn`
// or `error` when the account is gone or a publication failed.
//
// A clear is one pending intent (`needsSignIn` outranks `error`), written by
// one task identified by a UUID text and retried after 0.25, 1, 5 and then
// every 30 s while it stays current (0.25 s after an overtaken write).
// Every accepted request advances the settings generation fence, so that no
// widget write prepared before it can still commit. Without a sleep there is
// no retry: a failed write is given up. A failed write is reported once
// until a write succeeds.
//
// A plain object inside the runtime, run on its actor: its tasks hold the
// runtime only weakly (`Host::lifetime`) and prove the pending intent and
// its generations again after every await, because the actor is re-entrant.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clear_reminder_listener.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"
#include "norvalis/app/settings/widget_snapshot_store.hpp"
#include "outage_episode.hpp"
#include "runtime_host.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {
struct HeadlessShutdownTestSeam;
}

namespace norvalis::app::headless {

// The value of a pending clear: what it writes and the generations under
// which it is still owed.
struct WidgetClearIntent {
    settings::VelmoraNorvalisWidgetSnapshotState state = settings::VelmoraNorvalisWidgetSnapshotState::error;
    std::uint64_t publicationGeneration = 0;
    std::uint64_t lifecycleGeneration = 0;
    std::uint64_t widgetGeneration = 0;
    std::optional<std::uint64_t> authEpisode;
    std::int64_t failureIndex = -1;
    friend bool operator==(const WidgetClearIntent&, const WidgetClearIntent&) = default;
};

// The outcome of one widget store call: committed (false), overtaken
// (true), or the store's error; anything else thrown counts as an unknown
// failure (no error).
struct WidgetWriteOutcome {
    std::optional<bool> superseded;
    std::optional<settings::VelmoraNorvalisWidgetSnapshotError> error;
};
inline WidgetWriteOutcome widgetWriteOutcome(const settings::VelmoraNorvalisWidgetSnapshotWriteResult& result) {
    if (result) return WidgetWriteOutcome{*result, std::nullopt};
    return WidgetWriteOutcome{std::nullopt, result.error()};
}

class WidgetClear {
public:
    using Sleep = std::function<runtime::Async<void>(std::uint64_t nanoseconds)>;
    using Diagnostic = std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>;

    struct Collaborators {
        std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> store;
        // The retry pause; without it a failed write is not retried.
        Sleep sleep;
        // Runs before each write, once the write is claimed.
        std::function<runtime::Async<void>()> attemptHook;
    };

    // The runtime's side, each answered on the actor.
    struct Host {
        std::function<std::uint64_t()> widgetGeneration;
    };

    // `fence`: the publication generation a clear writes under (re-read or
    // advanced by each request) and the widget host's session (none: nothing
    // can be written). `outage`: the sign-in outage's episode, whose closing
    // drops a clear asked for on its behalf.
    WidgetClear(const RuntimeHost& runtime, Collaborators collaborators, Host host, WidgetPublicationFence& fence,
                const OutageEpisode& outage);

    // The reminders register once, as they are built: no reminder of the
    // account being cleared stays on screen.
    void listen(ClearReminderListener& reminders);

    // A clear for the widget generation and lifecycle it was asked under,
    // dropped when either moved or `authEpisode` closed.
    runtime::Async<void> request(settings::VelmoraNorvalisWidgetSnapshotState state, std::uint64_t widgetGeneration,
                                 std::uint64_t lifecycleGeneration, std::optional<std::uint64_t> authEpisode);
    // Nothing stays pending; a write under way keeps its task until it
    // returns, so that no second task can start meanwhile.
    void cancel();
    // At shutdown: the task is cancelled and awaited, nothing stays.
    runtime::Async<void> stopForShutdown();
    // A pending clear moves onto the publication generation and, when
    // given, the widget generation.
    void rebase(std::uint64_t publicationGeneration, std::optional<std::uint64_t> widgetGeneration);
    // A widget write committed: the next failure is reported again.
    void forgiveFailureReport() { failureReported_ = false; }

    // Why an update hand-off must wait for the clear; none when it need not.
    std::optional<std::string_view> handoffBlocker() const;
    // A clear is pending or being written.
    bool owed() const noexcept { return intent_.has_value() || inFlightTaskID_.has_value(); }
    bool pending() const noexcept { return intent_.has_value(); }
    const std::optional<runtime::Task<void>>& task() const noexcept { return task_; }
    const std::optional<WidgetClearIntent>& intent() const noexcept { return intent_; }
    const std::optional<std::string>& taskID() const noexcept { return taskID_; }
    bool failureReported() const noexcept { return failureReported_; }

private:
    // Only the tests define it: it marks a clear as left behind.
    friend struct ::norvalis::app::headless::HeadlessShutdownTestSeam;

    bool isCurrent(std::uint64_t lifecycleGeneration, std::uint64_t widgetGeneration,
                   std::optional<std::uint64_t> authEpisode) const;
    // The same, leaving the calling task's own cancellation aside.
    bool isStillOwed(const WidgetClearIntent& intent) const;
    void enqueue(WidgetClearIntent intent, bool force);
    void startTaskIfNeeded();
    runtime::Async<void> run(std::string id);
    void finishTask(const std::string& id);
    runtime::Async<void> waitForDelay(std::uint64_t nanoseconds);
    void resumeDelay(const std::string& id);
    void cancelDelay();
    void reportFailureOnce(std::optional<settings::VelmoraNorvalisWidgetSnapshotError> error);

    const RuntimeHost& runtime_;
    Collaborators collaborators_;
    Host host_;
    WidgetPublicationFence& fence_;
    const OutageEpisode& outage_;

    std::optional<WidgetClearIntent> intent_;
    std::optional<runtime::Task<void>> task_;
    std::optional<std::string> taskID_;
    std::optional<std::string> inFlightTaskID_;
    std::optional<WidgetClearIntent> inFlightIntent_;
    std::optional<runtime::Task<void>> delayTask_;
    std::optional<std::pair<std::string, runtime::OneShot<bool>>> delay_;
    bool failureReported_ = false;
    ClearReminderListener* reminders_ = nullptr;
};

}  // namespace norvalis::app::headless
