#pragma once

// Meeting-notes sync: admission of requests, the running attempt and its
// follow-ups, and the attempt publishing its outcome. It writes the status
// the snapshot shows (`SyncStatus`, kept below it, since the reminders and
// the snapshot read or write it too). Parts of its own, each owning its
// state: the proofs a publication gives (`SyncPublicationProof`), the tasks
// that outlive their attempt (`AbandonedSyncTasks`) and the replay a settings
// change owes (`SettingsSyncReplay`).
//
// At most one attempt runs. A request either starts one (`queued`, with the
// new attempt's id), joins the running one (`alreadyRunning`; an explicit
// refresh joining a partial sync is owed afterwards) or is refused
// (`suppressed`: lifecycle ended, or an automatic request whose settings read
// failed or was overtaken by a settings update). A durable receipt cancels
// the running attempt and is owed as the next sync; while its cancellation
// hook runs every request joins. When an attempt ends at most one owed sync
// follows: durable receipt, else explicit refresh, else the settings replay.
//
// A plain object inside the runtime, run on its actor. It reads the
// readiness, the widget's session and scope and the settings generation
// through its `Needs` and `Host`, and its tasks hold the runtime only
// weakly: they prove their generations again after every await, because the
// actor is re-entrant.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abandoned_sync_tasks.hpp"
#include "norvalis/app/headless/headless_feature_entries.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "outage_sync_listener.hpp"
#include "readiness_sync_listener.hpp"
#include "runtime_host.hpp"
#include "scope_loss_listeners.hpp"
#include "settings_sync_replay.hpp"
#include "signin_state.hpp"
#include "sync_publication_proof.hpp"
#include "sync_status.hpp"

namespace norvalis::app::headless {

class FeatureFlagNotice;
class PublishedState;
class SigninOutage;
class SigninReadiness;
class UpcomingReminders;
class AccountScopeLoss;
class AuthorityConfirmation;
class WidgetPublicationFence;

// The running attempt: the generation of the latest one (kept after it
// ends), whether one runs, what it was admitted with, and its task.
struct SyncAttemptRecord {
    std::uint64_t generation = 0;
    bool inFlight = false;
    bool requiresAutomaticOptIn = false;
    bool requestsFullHistoryScan = false;
    std::optional<std::uint64_t> settingsMutationGeneration;
    std::optional<runtime::Task<void>> task;
};

// What is owed after the running attempt: a durable receipt's sync (with the
// cancellation of the attempt it interrupted) and an explicit refresh that
// joined a partial sync.
struct SyncFollowUps {
    bool durableReceiptPending = false;
    bool explicitRefreshPending = false;
    std::optional<runtime::Task<void>> durableReceiptCancellation;
};

class MeetingNotesSync final : public SyncEntries,
                               public OutageSyncListener,
                               public ScopeLossSyncListener,
                               public ReadinessSyncListener {
public:
    using SyncResult = settings::VelmoraNorvalisHeadlessSyncResult;
    using Failure = observability::CrashReportVelmoraNorvalisFailure;
    using Trigger = VelmoraNorvalisSyncTrigger;
    using Decision = std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision>;

    // The components an attempt is admitted by, proves its scope with and
    // publishes through.
    struct Needs {
        // Below the sync: it registers with it to follow its readiness.
        SigninReadiness& signinReadiness;
        AuthorityConfirmation& authorityConfirmation;
        const SigninState& signin;
        // Below the sync: it registers with the loss to abandon its attempt.
        AccountScopeLoss& accountScopeLoss;
        // Below the sync: it registers with the outage to run the sync owed.
        SigninOutage& signinOutage;
        FeatureFlagNotice& featureFlagNotice;
        WidgetPublicationFence& widgetFence;
        UpcomingReminders& upcomingReminders;
        PublishedState& publishedState;
    };
    // The runtime's settings generation, the widget's scope and generation
    // (an attempt moves the generation) and the sync's hooks.
    struct Host {
        // Runs a step on the runtime's actor, as an entry of the runtime.
        std::function<runtime::Async<void>(std::function<runtime::Async<void>()>)> onActor;
        const std::uint64_t& settingsGeneration;
        const std::optional<std::string>& widgetScope;
        std::uint64_t& widgetGeneration;
        std::function<runtime::Async<SyncResult>(settings::VelmoraNorvalisSettings)> syncHook;
        std::function<runtime::Async<SyncResult>(settings::VelmoraNorvalisSettings, bool, HeadlessHook)>
            earlyPublishingSyncHook;
        HeadlessHook syncCancellationHook;                      // may be empty
        HeadlessHook automaticSyncSettingsReadHook;             // may be empty
        HeadlessHook deferredExplicitRefreshSyncClaimHook;      // may be empty
        HeadlessHook deferredSettingsSyncReplayClaimHook;       // may be empty
        HeadlessHook deferredSettingsSyncReplaySettlementHook;  // may be empty
        std::function<runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;
        // The widget's scope a sync goes out under (widget and lifecycle
        // generations), or none.
        std::function<runtime::Async<std::optional<std::string>>(std::uint64_t, std::uint64_t)> resolveSyncScope;
        // Publishes the widget's rows under the attempt's ticket (false:
        // nothing was published).
        std::function<runtime::Async<bool>(SyncPublicationProof&, SyncPublicationTicket, Decision)>
            publishWidgetSnapshot;
        // Clears the widget to the error state (widget and lifecycle
        // generations).
        std::function<runtime::Async<void>(std::uint64_t, std::uint64_t)> clearWidgetToError;
    };

    // `status` is the status the snapshot shows, kept below the sync: the
    // reminders show the onboarding's verdict in it too.
    MeetingNotesSync(const RuntimeHost& runtime, Needs needs, Host host, SyncStatus& status);

    // ---- admission, follow-ups and the recurring loop
    runtime::Async<VelmoraNorvalisSyncEnqueueResult> enqueueSync(bool requiresAutomaticOptIn, Trigger trigger) override;
    runtime::Async<VelmoraNorvalisSyncEnqueueResult> syncAfterDurableReceipt() override;
    // Enqueues; when a new attempt started, waits for it and answers the
    // refreshed snapshot, else the enqueue's snapshot.
    runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> requestSyncAndWait(bool requiresAutomaticOptIn,
                                                                                 Trigger trigger) override;
    // Abandons the running attempt (cancelled when asked), shows `state`, and
    // answers the abandoned task, kept until it ends. The next request
    // starts a new attempt at once.
    std::optional<runtime::Task<void>> resetInFlightSync(recording_contract::RecordingHeadlessSyncStatus state,
                                                         bool cancelRunningTask);
    bool isCurrentSyncAttempt(std::uint64_t lifecycleGeneration, std::uint64_t syncAttemptGeneration) const;
    // Waits for `task` to end: true when it ended, false when the waiting
    // task was cancelled first (the awaited task is never cancelled).
    runtime::Async<bool> waitForTaskCompletion(runtime::Task<void> task);

    // ---- the status the snapshot shows (its own part)
    SyncStatus& status() noexcept { return status_; }
    const SyncStatus& status() const noexcept { return status_; }

    // ---- what a publication proves (its own part)
    SyncPublicationProof& publicationProof() noexcept { return proof_; }

    // ---- the replay a settings change owes (its own part)
    //
    // A settings update folds what is owed into one required replay and,
    // while an attempt runs or an automatic admission reads the settings,
    // requires one more; the attempt shows `queued` meanwhile.
    void oweReplayForSettingsChange();
    SettingsSyncReplay& settingsReplay() noexcept { return replay_; }
    const SettingsSyncReplay& settingsReplay() const noexcept { return replay_; }

    // ---- the tasks that outlive their attempt (their own part)
    AbandonedSyncTasks& abandonedTasks() noexcept { return abandoned_; }
    const AbandonedSyncTasks& abandonedTasks() const noexcept { return abandoned_; }

    // ---- hand-off and shutdown
    // Under a committed claim: every task is cancelled (the handles stay).
    void cancelForHandoff();
    // At shutdown: every attempt, awaited, and nothing owed stays.
    runtime::Async<void> stopAttemptsForShutdown();
    // An attempt runs or a durable receipt's cancellation does.
    bool busy() const noexcept { return attempt_.inFlight || followUps_.durableReceiptCancellation.has_value(); }
    bool syncBusy() const override { return busy(); }
    // The recovery sync the outage owes, or the one a recovered sign-in asks for.
    runtime::Async<void> enqueueRecoverySync() override;
    bool syncAttemptInFlight() const override { return attempt_.inFlight; }
    void resetSyncForReadiness(recording_contract::RecordingHeadlessSyncStatus status) override {
        (void)resetInFlightSync(status, true);
    }
    std::optional<runtime::Task<void>> abandonSyncForScopeLoss(
        recording_contract::RecordingHeadlessSyncStatus status) override {
        return resetInFlightSync(status, false);
    }

    const SyncAttemptRecord& attempt() const noexcept { return attempt_; }
    const SyncFollowUps& followUps() const noexcept { return followUps_; }
    std::int64_t automaticSyncAdmissionsInFlight() const noexcept { return automaticSyncAdmissionsInFlight_; }

private:
    runtime::Async<VelmoraNorvalisSyncEnqueueResult> enqueueResult(
        settings::VelmoraNorvalisSyncEnqueueDisposition disposition, std::optional<std::string> attemptID);
    runtime::Async<bool> admitAutomaticSync(std::uint64_t lifecycleGeneration);
    void startSyncAttempt(bool requiresAutomaticOptIn, Trigger trigger, std::uint64_t lifecycleGeneration);
    void downgradeInFlightSyncOptIn();
    // No attempt runs any more (the task handle is dropped, not cancelled).
    void clearInFlightAttempt();
    runtime::Async<void> replayDurableReceiptSync(std::uint64_t lifecycleGeneration);
    runtime::Async<void> runDeferredExplicitRefreshSync(std::uint64_t lifecycleGeneration);
    static runtime::Async<void> runSyncTask(std::weak_ptr<void> life, MeetingNotesSync* self, std::uint64_t W,
                                            std::uint64_t L, std::uint64_t G, Trigger T, bool P, std::uint64_t N);
    runtime::Async<void> runSyncAttempt(std::uint64_t W, std::uint64_t L, std::uint64_t G, Trigger T, bool P,
                                        std::uint64_t N);
    runtime::Async<void> syncAttemptSteps(std::uint64_t W, std::uint64_t L, std::uint64_t G, Trigger T, bool P,
                                          std::uint64_t N);
    runtime::Async<void> publishSyncOutcome(SyncPublicationTicket ticket, Decision decision, SyncResult result);
    runtime::Async<void> settingsFailure(std::uint64_t W, std::uint64_t L, std::uint64_t G, std::uint64_t N);
    void finishSyncAttempt(std::uint64_t lifecycleGeneration, std::uint64_t syncAttemptGeneration);
    runtime::Async<bool> confirmSyncPublication(SyncPublicationTicket ticket);
    void deferSupersededSyncPublication(const SyncPublicationTicket& ticket);
    void markSyncNeedsAttention(std::uint64_t L, std::uint64_t N, std::uint64_t G);
    static runtime::Async<void> publishEarly(std::weak_ptr<void> life, MeetingNotesSync* self,
                                             SyncPublicationTicket ticket, Decision decision);
    static runtime::Async<void> publishEarlyStep(std::weak_ptr<void> life, MeetingNotesSync* self,
                                                 SyncPublicationTicket ticket, Decision decision);
    runtime::Async<void> publishEarlyOnActor(SyncPublicationTicket ticket, Decision decision);

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;

    // The status and its failure episodes.
    SyncStatus& status_;
    // The proofs a publication gives (no state of its own).
    SyncPublicationProof proof_;

    // The running attempt and what follows it.
    SyncAttemptRecord attempt_;
    SyncFollowUps followUps_;
    std::int64_t automaticSyncAdmissionsInFlight_ = 0;

    // The abandoned attempts and cancellation hooks, kept until they end.
    AbandonedSyncTasks abandoned_;

    // The replay a settings change owes.
    SettingsSyncReplay replay_;
};

}  // namespace norvalis::app::headless
