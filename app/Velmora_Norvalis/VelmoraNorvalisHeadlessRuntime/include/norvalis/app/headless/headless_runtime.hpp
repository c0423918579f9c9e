#pragma once

// The actor that keeps the application's windowless background state:
// settings, sign-in readiness and account scope, meeting-notes and calendar
// sync, local calendars, the feature-flag notice with the required-update
// gate, the widget document, private note details and the upcoming-meeting
// reminders. The application delegate builds exactly one, with the
// collaborators of `Collaborators` (in their fixed order; everything optional
// may be left empty), and keeps it for the life of the process.
//
// Construction is synchronous, never fails and starts no task:
//   - the note-detail scope probe flight is built from `noteDetailScopeProbe`,
//     else from `authScopeProbe` (nil reads as signed out), else there is none;
//   - the settings generation fence is the widget store's own when a store is
//     given (one fence shared by both), else a new one at 0;
//   - with an account-scope cache, the fence is bound to it and the epoch it
//     answers is the composite authority epoch (else there is none);
//   - the settings mutation and widget publication generations start at the
//     fence's current generation;
//   - the local calendar permission is "notDetermined" when the
//     device-authorization probe is given, else "unavailable";
//   - readiness starts `checking`, the sync result is the shared initial one.
//
// The lifecycle fence (the core's): a background path reads the lifecycle
// generation when it starts and, after every suspension, asks whether it is
// current,
// which answers false after shutdown was requested, false while an update
// hand-off is claimed (a provisional claim is enough), false in a cancelled
// task, and otherwise whether the generation is unchanged, in that order.
//
// The failure reporter never throws: it calls `failureReporter` when given;
// else `failureCapture` with the failure alone (the diagnostic is dropped);
// else it posts the capture of the failure with its diagnostic to the main
// executor and returns once that is posted.
//
// The runtime is the small composing face of its components (in
// `headless::`, private to the module): each owns its own state and runs on
// the runtime's strand. All state lives behind one pointer, the module's
// `headless::RuntimeCore`: the wiring, the lifecycle fence, the shared
// generations and reads, and the components, each handed only what it uses
// of that core (never the core itself or this face). The application reaches a feature through that
// feature's face (`handoff()`, `sync()`, `recurring()`, `published()`,
// `reminders()`), implemented by the component that owns it; the few
// entries left here forward to their components.
//
// Counters of work in flight are signed and change only through
// `checkedInFlight`, which stops the process on overflow or below zero;
// generations are unsigned and wrap.
//
// The operations other components call are declared below; those that later
// work fills in answer neutrally for now (nothing admitted, nothing granted,
// no marker, the current state) and tell the pending-work observer that
// they were called.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/core_bridge/client_context.hpp"
#include "norvalis/app/settings/headless_runtime_eligibility.hpp"
#include "norvalis/app/headless/headless_value_types.hpp"
#include "norvalis/app/headless/device_calendar_collaborators.hpp"
#include "norvalis/app/headless/in_flight.hpp"
#include "norvalis/app/headless/recording_auth_ticket.hpp"
#include "norvalis/app/headless/settings_change_collaborators.hpp"
#include "norvalis/app/headless/signin_outage_collaborators.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/onboarding/hosted_onboarding.hpp"
#include "norvalis/app/calendar_contract/local_calendar_provider.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/settings/settings_generation_fence.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/feature_flags/statsig_state.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"
#include "norvalis/app/settings/widget_snapshot_store.hpp"
#include "norvalis/rt/actor.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {
class SigninOutage;
class SigninReadiness;
class SettingsChanges;
class WidgetPublication;
class PublishedState;
class AccountScopeLoss;
class HandoffAndShutdown;
class DeviceCalendars;
class ReminderAvailability;
class WidgetClear;
class FeatureFlagNotice;
class PrivateNoteDetail;
class MeetingNotesSync;
class NoteDetailScopeChecks;
class SyncPublicationProof;
class RecurringSync;
class UpcomingReminders;
struct SyncPublicationTicket;
class RuntimeCore;
}

namespace norvalis::app::headless {

// What the recording auth cache is told about the account.
struct VelmoraNorvalisAuthScopeCacheObservation {
    struct verified {
        account_contract::VelmoraAuthScopeFingerprint scope;
        friend bool operator==(const verified&, const verified&) = default;
    };
    struct signedOut {
        friend bool operator==(const signedOut&, const signedOut&) = default;
    };
    std::variant<verified, signedOut> value;
    friend bool operator==(const VelmoraNorvalisAuthScopeCacheObservation&,
                           const VelmoraNorvalisAuthScopeCacheObservation&) = default;
};

// The widget document's content source: the rows and the recent recording
// the runtime passes on.
struct VelmoraNorvalisWidgetSnapshotSource {
    std::vector<settings::VelmoraNorvalisWidgetUpcomingRow> upcoming;
    std::vector<settings::VelmoraNorvalisWidgetNoteRow> notes;
    std::optional<settings::VelmoraNorvalisWidgetRecentRecording> recentRecording;
    std::vector<overlay_presenting::UpcomingAutoRecordNotification> upcomingAutoRecordNotifications;
};

// A settings update refused because the runtime's lifecycle ended (shutdown,
// an update hand-off, a new lifecycle) or the calling task was cancelled.
struct VelmoraNorvalisSettingsUpdateCancelled {
    friend bool operator==(const VelmoraNorvalisSettingsUpdateCancelled&,
                           const VelmoraNorvalisSettingsUpdateCancelled&) = default;
};
// Why a settings update failed: cancelled, refused (`invalidValue` for every
// scope or authority mismatch), or the settings store's own error unchanged.
using VelmoraNorvalisSettingsUpdateError =
    std::variant<VelmoraNorvalisSettingsUpdateCancelled, settings::VelmoraNorvalisSettingsError, support::PlatformError>;

// Why a sync is requested.
enum class VelmoraNorvalisSyncTrigger {
    startup,
    wakeRecovery,
    explicitRefresh,
    recurring,
    durableReceipt,
    settingsReplay,
    authRecovery
};

// The bucket a transition line may carry (the recurring sync's interval).
enum class VelmoraNorvalisHeadlessTransitionBucket { short_, standard, long_, none };

// The bucket's word; none for `none`.
std::optional<std::string_view> bucketWord(VelmoraNorvalisHeadlessTransitionBucket bucket);

// The upcoming-notification refresh that a probe may renew when it confirms
// the refresh's scope.
struct UpcomingRefreshAuthRenewalOwner {
    std::uint64_t generation = 0;
    std::uint64_t settingsMutationGeneration = 0;
    account_contract::VelmoraAuthScopeFingerprint scope;
    friend bool operator==(const UpcomingRefreshAuthRenewalOwner&, const UpcomingRefreshAuthRenewalOwner&) = default;
};

// The candidates a refresh loop last published for an account scope, with
// the loop generation, settings generation and scope they were planned under.
struct UpcomingRefreshCachedProjection {
    UpcomingRefreshAuthRenewalOwner owner;
    std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates;
};

// The trigger's case name, as the pending-work observer is told it.
std::string_view syncTriggerWord(VelmoraNorvalisSyncTrigger trigger);

}  // namespace norvalis::app::headless

namespace norvalis::app::headless {

// The faces the application reaches the runtime's features through, each
// implemented by the component that owns the feature. Call them on the
// runtime's actor (through `isolated`).

// The update hand-off and shutdown: a claim blocks every background path of
// the runtime until it is released; shutdown ends them for good.
class UpdateHandoffEntries {
public:
    virtual rt::Async<void> shutdown() = 0;
    // What blocks a hand-off now, or none.
    virtual std::optional<std::string> updateHandoffBlocker() = 0;
    // A provisional claim's token (none when blocked), then its release or
    // confirmation by that token.
    virtual std::optional<std::string> claimProvisionalUpdateHandoff() = 0;
    virtual bool releaseUpdateHandoffClaim(std::string token) = 0;
    virtual bool confirmUpdateHandoffClaim(std::string token) = 0;
    virtual const std::optional<std::string>& provisionalUpdateHandoffClaimToken() const noexcept = 0;
    virtual bool claimUpdateHandoff() = 0;
    virtual bool updateHandoffClaimed() const noexcept = 0;

protected:
    ~UpdateHandoffEntries() = default;
};

// Meeting-notes sync: a request starts an attempt, joins the running one or
// is refused; a durable receipt restarts it.
class SyncEntries {
public:
    virtual rt::Async<VelmoraNorvalisSyncEnqueueResult> enqueueSync(bool requiresAutomaticOptIn,
                                                                    VelmoraNorvalisSyncTrigger trigger) = 0;
    virtual rt::Async<VelmoraNorvalisSyncEnqueueResult> syncAfterDurableReceipt() = 0;
    // Enqueues; when a new attempt started, waits for it and answers the
    // refreshed snapshot, else the enqueue's snapshot.
    virtual rt::Async<settings::VelmoraNorvalisHeadlessSnapshot> requestSyncAndWait(bool requiresAutomaticOptIn,
                                                                          VelmoraNorvalisSyncTrigger trigger) = 0;

protected:
    ~SyncEntries() = default;
};

// The recurring sync, and the start-up sync that runs at most once per process.
class RecurringSyncEntries {
public:
    virtual rt::Async<void> enableRecurringSync() = 0;
    // True at most once per process: the caller then runs the start-up sync.
    virtual rt::Async<bool> runStartupSyncIfNeeded() = 0;

protected:
    ~RecurringSyncEntries() = default;
};

// The published state: the snapshot is built afresh on every call from the
// settings file and the components; `refreshPublishedState` revalidates the
// account-scoped state first (after shutdown or under a hand-off claim it is
// `publishSnapshot`).
class PublishedStateEntries {
public:
    virtual rt::Async<settings::VelmoraNorvalisHeadlessSnapshot> publishSnapshot() = 0;
    virtual rt::Async<settings::VelmoraNorvalisHeadlessSnapshot> refreshPublishedState() = 0;
    // The companions' eligibility cache (platform "macos").
    virtual core_bridge::VelmoraNorvalisCoreBridge::CompanionEligibilityCache statsigProjection() = 0;
    // The cache's account scope as 64 lowercase hexadecimal digits, or none.
    virtual rt::Async<std::optional<std::string>> normalizedAccountScopeFingerprint() = 0;

protected:
    ~PublishedStateEntries() = default;
};

// The upcoming-meeting reminders.
class ReminderEntries {
public:
    using Sink = std::function<rt::Async<void>(overlay_presenting::UpcomingAutoRecordNotificationPresentation)>;
    // Installs the reminder sink (not during shutdown or in a cancelled
    // task); then, unless a hand-off is claimed, refreshes the reminders when
    // readiness is ready and withdraws them otherwise.
    virtual rt::Async<void> setUpcomingAutoRecordNotificationSink(Sink sink) = 0;
    // The meeting-detection scope the settings read now and the policy allow.
    virtual rt::Async<std::optional<account_contract::VelmoraAuthScopeFingerprint>> refreshMeetingDetectionScope() = 0;
    virtual bool canRunUpcomingNotificationActions() = 0;
    virtual rt::Async<overlay_presenting::UpcomingAutoRecordNotificationActionAdmission> beginUpcomingNotificationAction(
        overlay_presenting::UpcomingAutoRecordNotification notification) = 0;

protected:
    ~ReminderEntries() = default;
};

}  // namespace norvalis::app::headless

namespace norvalis::app::headless {


class VelmoraNorvalisHeadlessRuntime final : public rt::Actor<VelmoraNorvalisHeadlessRuntime>,
                                             public settings::VelmoraNorvalisHeadlessRuntimeEligibility {
public:
    using SyncResult = settings::VelmoraNorvalisHeadlessSyncResult;
    using Failure = observability::CrashReportVelmoraNorvalisFailure;
    using Diagnostic = std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>;
    using Hook = std::function<rt::Async<void>()>;
    using Sleep = std::function<rt::Async<void>(std::uint64_t nanoseconds)>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    using FailureReporter = std::function<rt::Async<void>(Failure, Diagnostic)>;
    // The crash-report client's capture, run on the main executor.
    using MainCapture = std::function<void(Failure, const Diagnostic&)>;
    // The reminder presenter's sink.
    using UpcomingNotificationSink = std::function<rt::Async<void>(overlay_presenting::UpcomingAutoRecordNotificationPresentation)>;

    // The constructor's collaborators, grouped by topic. An empty function or
    // a null pointer is an absent collaborator.

    // Sign-in: the readiness probes, the local proof and the account scope,
    // and what runs when an account's scope is lost or revoked.
    struct AuthCollaborators {
        std::function<rt::Async<settings::VelmoraNorvalisAuthReadiness>()> authStatusProbe;
        std::function<rt::Async<accounts::AuthStatusProbeOutcome>(bool)> typedAuthStatusProbe;
        std::function<rt::Async<bool>()> refreshLocalAuthScope;
        std::function<void(std::uint64_t)> acceptedLocalAuthProofCompletion;
        std::function<rt::Async<std::optional<std::string>>()> authScopeProbe;
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;
        std::function<rt::Async<bool>()> authScopeLossRevocationHook;
        std::function<rt::Async<bool>(accounts::HostedAccountEpoch)> hostedAccountRevocationHook;
        std::function<rt::Async<std::optional<std::uint64_t>>(VelmoraNorvalisAuthScopeCacheObservation, std::uint64_t,
                                                              std::int64_t)>
            authScopeCacheUpdateHook;
    };
    // The note detail: its scope probe, its source, and the private detail's
    // validation clock and lease timing.
    struct NoteDetailCollaborators {
        std::function<rt::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult>()> noteDetailScopeProbe;
        std::function<rt::Async<VelmoraNorvalisHostedNoteDetail>(std::string, std::string)> noteDetailSource;
        WallClock privateNoteDetailValidationNow;
        Sleep privateNoteDetailLeaseSleepHook;
        std::function<std::uint64_t()> privateNoteDetailLeaseNowNanoseconds;
    };
    // The feature-flag notice and the required-update policy it feeds.
    struct StatsigNoticeCollaborators {
        std::function<rt::Async<feature_flags::VelmoraNorvalisStatsigNotice>()> statsigNoticeProbe;
        WallClock statsigNoticeNow;
        std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
    };
    // Where the notice's policies are handed on.
    struct PolicySinks {
        std::function<void(std::string, bool)> recoveryPolicySink;
        std::function<void(bool, std::int64_t)> calendarRefreshPolicySink;
        std::function<void(std::optional<std::string>)> automationTimingPolicySink;
    };
    // The calendar sync: the sync itself, its pauses, and the hooks at its
    // settings reads and deferred replays.
    struct SyncCollaborators {
        std::function<rt::Async<SyncResult>(settings::VelmoraNorvalisSettings)> syncHook;
        std::function<rt::Async<SyncResult>(settings::VelmoraNorvalisSettings, bool, Hook)> earlyPublishingSyncHook;
        Hook syncCancellationHook;
        Sleep sleepHook;
        Hook automaticSyncSettingsReadHook;
        Hook recurringSyncSettingsReadHook;
        Hook deferredSettingsSyncReplayClaimHook;
        Hook deferredExplicitRefreshSyncClaimHook;
        Hook deferredSettingsSyncReplaySettlementHook;
    };
    // The upcoming auto-record reminders and their usage events.
    struct ReminderCollaborators {
        std::function<void(observability::VelmoraNorvalisReminderSource, observability::VelmoraNorvalisReminderEvent)> reminderUsage;
        std::function<rt::Async<std::vector<overlay_presenting::UpcomingAutoRecordNotification>>(overlay_presenting::CalendarReminderAutomationPolicy)>
            upcomingAutoRecordNotificationRefresh;
        std::function<void()> upcomingAutoRecordNotificationWillPublishHook;
    };
    // The widget's snapshot store and source, and the mandatory clear.
    struct WidgetCollaborators {
        std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> widgetSnapshotStore;
        std::function<rt::Async<VelmoraNorvalisWidgetSnapshotSource>()> widgetSource;
        Hook mandatoryWidgetClearAttemptHook;
    };
    // The transition log and the failure reports.
    struct DiagnosticsCollaborators {
        std::shared_ptr<observability::Logger> logger;
        std::function<rt::Async<void>(Failure)> failureCapture;
        FailureReporter failureReporter;
    };

    struct Collaborators {
        std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settingsStore;
        std::function<rt::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;
        AuthCollaborators auth;
        NoteDetailCollaborators noteDetail;
        StatsigNoticeCollaborators statsigNotice;
        PolicySinks policySinks;
        SyncCollaborators sync;
        ReminderCollaborators reminders;
        WidgetCollaborators widget;
        DiagnosticsCollaborators diagnostics;
        // What each component of the runtime is handed for itself.
        headless::SigninOutageCollaborators signinOutage;
        headless::DeviceCalendarCollaborators deviceCalendars;
        headless::SettingsChangeCollaborators settingsChanges;
    };

    // Where the runtime runs: the actor pool, the main executor (the crash
    // report fallback hops there) and the capture it runs there, and the
    // blocking pool that takes the settings store's file work (a file lock,
    // writes, fsync) off the actor pool. The note-detail snapshot waits block
    // a thread: they run on `noteDetailWaits` (none: `blocking`).
    struct Placement {
        rt::asio::any_io_executor actors;
        rt::asio::any_io_executor main;
        MainCapture mainCapture;  // empty: CrashReportMonitoring.captureFailure
        rt::asio::any_io_executor blocking{};
        rt::asio::any_io_executor noteDetailWaits{};
    };

    VelmoraNorvalisHeadlessRuntime(Placement placement, Collaborators collaborators);
    ~VelmoraNorvalisHeadlessRuntime();

    // The flight's probe when only the scope-text probe is given: the text
    // as the scope, nil as signed out.
    static std::function<rt::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult>()> scopeProbeFromAuthScope(
        std::function<rt::Async<std::optional<std::string>>()> authScopeProbe);

    // ---- the features' faces, each implemented by its own component
    headless::UpdateHandoffEntries& handoff() noexcept;
    headless::SyncEntries& sync() noexcept;
    headless::RecurringSyncEntries& recurring() noexcept;
    headless::PublishedStateEntries& published() noexcept;
    headless::ReminderEntries& reminders() noexcept;

    // The collaborators the runtime was built with.
    const Collaborators& collaborators() const noexcept;

    // What `published().normalizedAccountScopeFingerprint()` answers, for a
    // caller on any executor without a visit to the runtime's strand: it
    // reads only the account-scope cache the runtime was built with, which
    // orders its own reads.
    rt::Async<std::optional<std::string>> normalizedAccountScopeFingerprint() const;

    // Starts a sign-in check and resets the feature-flag notice (not after
    // shutdown, under a hand-off claim or in a cancelled task).
    void resetStatsigNotice();

    // ---- settings updates (their own component)
    //
    // An update checked against `accountScope` (the 64-digit scope without
    // "v1:" the caller believes in). Sync work started on the old settings
    // owes one replay (`queued` while an attempt runs).
    rt::Async<std::expected<settings::VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>> updateSettings(
        settings::VelmoraNorvalisSettingsPatch patch, std::optional<std::string> accountScope);

    // ---- the feature-flag notice and the gates it feeds (its own component)
    std::int64_t consentCountdownSeconds();
    // Waits for the running notice refresh; then whether the local proof is
    // still the one of `localProofGeneration` (always true without a cache).
    rt::Async<bool> waitForStatsigNotice(std::uint64_t localProofGeneration);
    // Both hop onto the actor. A blocked client stops and revokes the
    // reminders before the sink hears of it; an unblocked one changes nothing.
    rt::Async<void> setClientPolicyBlockedSink(std::function<void()> sink) override;
    rt::Async<void> handleClientEligibilityChange() override;

    // ---- note-detail access for the companions' bridge
    //
    // The projection marker while `expectedEpoch` is still the cache's
    // current epoch (none without a cache); the wait for the access store's
    // lock to be free. Both may be called off the actor.
    rt::Async<std::optional<std::string>> projectionMarker(
        std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch);
    rt::Async<void> waitForProjectionAccess();
    // What the bridge's step is shown: whether `projectionRevision` is the
    // current marker under a valid managed scope (always true without a
    // cache), the detail access and its revision, the publishable scope.
    using NoteDetailAccessFacts = core_bridge::VelmoraNorvalisPrewarmedAuthScope::ProjectionAccessFacts;
    using NoteDetailStep = std::function<bool(const NoteDetailAccessFacts&)>;
    static constexpr int noteDetailAccessBusy = 2;
    // Synchronous, from any thread, never on the actor and never waiting:
    // the access store's lock is tried once, and `noteDetailAccessBusy`
    // answers at once when another holder has it. Otherwise the step runs
    // under that lock (an expired lease dropped first) and its answer is
    // given as 0 or 1; what the step throws passes on with the lock
    // released. The step must not call back into the runtime, the cache or
    // a generation fence (the fence's lock comes before the cache's).
    int acquireNoteDetailAccess(std::optional<std::string> projectionRevision, const NoteDetailStep& step);
    int noteDetailAccessAllowed(std::optional<std::string> projectionRevision, const NoteDetailStep& step);

    // ---- the account-scope loss (its own component)
    //
    // An account that signed in or stayed the same changes nothing (false).
    // A changed account or a sign-out first lets `hostedAccountRevocationHook`
    // revoke the previous account's data (false stops here, nothing
    // touched), then loses the account scope. True only when that ran to its
    // end and no newer scope change, probe or shutdown overtook it.
    rt::Async<bool> handleHostedAccountTransition(accounts::HostedAccountTransition transition);

    // The widget's publication and clear tell this observer their name and
    // arguments ("publishWidgetSnapshot", "requestMandatoryWidgetClear(state)"),
    // and so does every call of `enqueueSync` ("enqueueSync(authRecovery)"),
    // `resetInFlightSync`, `refreshStatsigNotice`, `refreshReminderState`,
    // `publishUpcomingAutoRecordNotifications` ("(count,revoke|keep)"), of
    // the reminder refresh's stop and withdrawal, and of the outage steps
    // ("openAuthUnavailableEpisode", "scheduleAuthRecovery",
    // "resetAuthRecovery", "startAuthRecoverySyncReplayIfNeeded",
    // "cancelAuthRecoverySyncReplay", "applyAuthScopeLoss(signedOut,
    // preserve,scope|nil)").
    void setPendingWorkObserver(std::function<void(std::string)> observer);

private:
    // The module's test seam reaches the core: it sets what no production
    // caller sets (the widget session epoch comes from a widget host the
    // application lacks) and drives the components one step at a time.
    friend struct HeadlessRuntimeTestSeam;

    std::unique_ptr<headless::RuntimeCore> core_;
};

}  // namespace norvalis::app::headless
