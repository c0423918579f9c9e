#pragma once

// The sign-in outage: the episode opened when readiness is lost for any
// reason but a sign-out, the recovery probes on their back-off, the deadline
// that withdraws the account-scoped state, and the sync owed while sign-in
// was missing.
//
// When an episode opens its deadline is 85 s on the uptime clock
// (saturating at the largest value) and recovery probes follow after 2, 8,
// 30 and then every 300 s, all through `authRecoverySleep` (without it
// nothing is armed: nothing could wait). A deadline that passes while the
// episode is open withdraws the note detail and the widget's scope, asks for
// the widget's `error` clear, keeps recovering and reports
// "auth_unavailable_terminal" once, unless the episode closed meanwhile.
// While a settlement runs an update hand-off is refused. An attempt that
// fires under a provisional hand-off claim gives its back-off step back. A
// sync owed during the outage runs once readiness is ready again under the
// current authority and no sync is running.
//
// A plain object that lives inside the runtime and runs on its actor: its
// tasks run on `Host::executor` and hold the runtime only weakly
// (`Host::lifetime`), re-checking their episode, probe generation or replay
// identity after every suspension, because the actor is re-entrant. What it
// needs of the rest of the runtime it asks through `Host`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/headless/signin_outage_collaborators.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "outage_episode.hpp"
#include "outage_readiness_listener.hpp"
#include "outage_sync_listener.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class SigninOutage {
public:
    // The runtime's side, each answered on the actor.
    struct Host {
        std::function<std::uint64_t()> uptimeNanoseconds;
        // A recovery probe waits while shutdown is requested, a hand-off is
        // claimed or a readiness probe runs.
        std::function<bool()> recoveryBlocked;
        // The readiness, its authority and the probe generation.
        const SigninState& signin;
        std::function<runtime::Async<void>()> reportTerminalFailure;
    };

    // `episode` is the outage's episode as the components below read it.
    SigninOutage(const RuntimeHost& runtime, SigninOutageCollaborators collaborators, Host host,
                 OutageEpisode& episode);

    // Meeting-notes sync, built above the outage, registers once to run the
    // sync the outage owes.
    void listen(OutageSyncListener& sync);
    // The sign-in readiness and the hand-off, built above it, register once
    // each.
    void listen(OutageReadinessListener& readiness);
    void listen(OutageHandoffListener& handoff);

    // ---- the episode
    // Opens an episode and arms its deadline; an open one keeps its date and
    // deadline.
    void openEpisode();
    // Closes the episode: recovery and the deadline stop, the back-off
    // starts over, a settlement on its way finds a newer episode.
    void reset();
    bool isEpisodeOpen(std::uint64_t episode) const { return episode_.isOpen(episode); }
    // ---- recovery
    void scheduleRecovery();
    void cancelRecovery();
    // ---- the deadline
    // Settles a deadline that passed before a sign-in came back.
    runtime::Async<void> settleDeadlineIfPassed();
    // Whether the current episode's deadline withdrew the account's state.
    bool deadlineClearedThisEpisode() const { return deadlineClearEpisode_ == episode_.number; }
    void forgetDeadlineClear() { deadlineClearEpisode_.reset(); }
    // ---- the owed sync
    void oweSync() { syncPending_ = true; }
    void forgiveSync() { syncPending_ = false; }
    // A recovery sync that joined a running attempt stays owed.
    runtime::Async<void> oweSyncBehindRunningAttempt();
    void startSyncReplayIfNeeded(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration);
    void cancelSyncReplay();
    // ---- hand-off and shutdown
    // Recovery again for an open episode, and its deadline for the time it
    // had left (at once when it passed).
    void resumeAfterHandoffRelease();
    // Every task told to stop; the episode stays.
    void cancelTasks();
    // At shutdown, first the recovery and the deadline stop, then (after the
    // widget clear ended) nothing stays owed; the date, attempt and episode
    // stay.
    void stopRecoveryAndDeadline();
    void dropOwedWork();

    // ---- state (read on the actor)
    bool authUnavailableEpisodeOpen() const noexcept { return episode_.firstUnavailableAt.has_value(); }
    bool authRecoverySyncPending() const noexcept { return syncPending_; }
    std::int64_t authRecoveryAttempt() const noexcept { return attempt_; }
    std::uint64_t authRecoveryEpisode() const noexcept { return episode_.number; }
    std::optional<std::uint64_t> authRecoveryDeadlineNanoseconds() const noexcept { return deadlineNanoseconds_; }
    std::optional<std::uint64_t> deadlineClearEpisode() const noexcept { return deadlineClearEpisode_; }
    std::int64_t authRecoveryDeadlineSettlementInFlight() const noexcept { return settlementsInFlight_; }
    const std::optional<runtime::Task<void>>& authRecoveryTask() const noexcept { return recoveryTask_; }
    const std::optional<runtime::Task<void>>& authRecoveryDeadlineTask() const noexcept { return deadlineTask_; }
    const std::optional<runtime::Task<void>>& authRecoverySyncReplayTask() const noexcept { return replayTask_; }
    const std::optional<std::string>& authRecoverySyncReplayTaskID() const noexcept { return replayTaskID_; }

private:
    OutageSyncListener& sync() const;
    OutageReadinessListener& readiness() const;
    OutageHandoffListener& handoff() const;
    void armDeadline(std::uint64_t episode, std::uint64_t delayNanoseconds);
    void rearmDeadlineIfDropped();
    bool deadlinePassed() const;
    void clearRecoveryTask();
    void runRecoveryAttempt(std::uint64_t serial, std::uint64_t probeGeneration);
    runtime::Async<void> settleDeadline(std::uint64_t episode, bool cancelDeadlineTask);
    runtime::Async<void> runSyncReplay(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration,
                                       std::string id);
    void finishSyncReplay(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration, const std::string& id);

    const RuntimeHost& runtime_;
    SigninOutageCollaborators collaborators_;
    Host host_;

    // The episode and its deadline.
    OutageEpisode& episode_;
    OutageSyncListener* sync_ = nullptr;
    OutageReadinessListener* readiness_ = nullptr;
    OutageHandoffListener* handoff_ = nullptr;
    std::optional<std::uint64_t> deadlineNanoseconds_;
    std::optional<runtime::Task<void>> deadlineTask_;
    std::optional<std::uint64_t> deadlineClearEpisode_;
    std::int64_t settlementsInFlight_ = 0;
    // Recovery: the identity of the stored attempt lets a void attempt give
    // the handle back only while it is still its own.
    std::int64_t attempt_ = 0;
    std::optional<runtime::Task<void>> recoveryTask_;
    std::uint64_t recoveryTaskSerial_ = 0;
    std::optional<std::uint64_t> recoveryTaskOwner_;
    // The owed sync.
    bool syncPending_ = false;
    std::optional<runtime::Task<void>> replayTask_;
    std::optional<std::uint64_t> replayGeneration_;
    std::optional<std::string> replayTaskID_;
};

}  // namespace norvalis::app::headless
