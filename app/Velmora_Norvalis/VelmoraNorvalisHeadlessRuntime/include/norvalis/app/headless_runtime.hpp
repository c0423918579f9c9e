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
// The lifecycle fence: a background path reads `syncLifecycleGeneration`
// when it starts and, after every suspension, asks `isLifecycleCurrent`,
// which answers false after shutdown was requested, false while an update
// hand-off is claimed (a provisional claim is enough), false in a cancelled
// task, and otherwise whether the generation is unchanged, in that order.
//
// The failure reporter never throws: it calls `failureReporter` when given;
// else `failureCapture` with the failure alone (the diagnostic is dropped);
// else it posts the capture of the failure with its diagnostic to the main
// executor and returns once that is posted.
//
// Counters of work in flight are signed and change only through
// `checkedInFlight`, which stops the process on overflow or below zero;
// generations are unsigned and wrap.
//
// The operations other components call are declared below; those that later
// work fills in answer neutrally for now (nothing admitted, nothing granted,
// no marker, the current state).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/auth_service.hpp"
#include "norvalis/app/calendar_sync.hpp"
#include "norvalis/app/headless_value_types.hpp"
#include "norvalis/app/hosted_account_authority.hpp"
#include "norvalis/app/hosted_onboarding.hpp"
#include "norvalis/app/local_calendar_provider.hpp"
#include "norvalis/app/logger.hpp"
#include "norvalis/app/note_detail_access.hpp"
#include "norvalis/app/note_detail_scope_probe.hpp"
#include "norvalis/app/prewarmed_auth_scope.hpp"
#include "norvalis/app/required_update_policy.hpp"
#include "norvalis/app/settings_generation_fence.hpp"
#include "norvalis/app/settings_store.hpp"
#include "norvalis/app/statsig_notice.hpp"
#include "norvalis/app/telemetry_diagnostics.hpp"
#include "norvalis/app/telemetry_vocabulary.hpp"
#include "norvalis/app/upcoming_auto_record_notification.hpp"
#include "norvalis/app/widget_snapshot_document.hpp"
#include "norvalis/app/widget_snapshot_store.hpp"
#include "norvalis/rt/actor.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app {

// What the recording auth cache is told about the account.
struct VelmoraNorvalisAuthScopeCacheObservation {
    struct verified {
        VelmoraAuthScopeFingerprint scope;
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
    std::vector<VelmoraNorvalisWidgetUpcomingRow> upcoming;
    std::vector<VelmoraNorvalisWidgetNoteRow> notes;
    std::optional<VelmoraNorvalisWidgetRecentRecording> recentRecording;
    std::vector<UpcomingAutoRecordNotification> upcomingAutoRecordNotifications;
};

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

// Adds `delta` to a counter of work in flight; stops the process when the
// sum overflows or goes below `floor`.
void checkedInFlight(std::int64_t& counter, std::int64_t delta, std::int64_t floor = 0) noexcept;

class VelmoraNorvalisHeadlessRuntime final : public rt::Actor<VelmoraNorvalisHeadlessRuntime> {
public:
    using SyncResult = VelmoraNorvalisHeadlessSyncResult;
    using Failure = CrashReportVelmoraNorvalisFailure;
    using Diagnostic = std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>;
    using Hook = std::function<rt::Async<void>()>;
    using Sleep = std::function<rt::Async<void>(std::uint64_t nanoseconds)>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    using FailureReporter = std::function<rt::Async<void>(Failure, Diagnostic)>;
    // The crash-report client's capture, run on the main executor.
    using MainCapture = std::function<void(Failure, const Diagnostic&)>;

    // The constructor's collaborators, in their fixed order. An empty
    // function or a null pointer is an absent collaborator.
    struct Collaborators {
        std::shared_ptr<VelmoraNorvalisSettingsStore> settingsStore;                                        // 1
        std::function<rt::Async<VelmoraNorvalisAuthReadiness>()> authStatusProbe;                          // 2
        std::function<rt::Async<AuthStatusProbeOutcome>(bool)> typedAuthStatusProbe;                      // 3
        std::function<rt::Async<bool>()> refreshLocalAuthScope;                                            // 4
        std::function<void(std::uint64_t)> acceptedLocalAuthProofCompletion;                               // 5
        std::function<rt::Async<std::optional<std::string>>()> authScopeProbe;                             // 6
        std::function<rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult>()> noteDetailScopeProbe;        // 7
        std::function<rt::Async<VelmoraNorvalisStatsigNotice>()> statsigNoticeProbe;                       // 8
        std::function<void(VelmoraNorvalisReminderSource, VelmoraNorvalisReminderEvent)> reminderUsage;    // 9
        std::function<void(std::string, bool)> recoveryPolicySink;                                         // 10
        std::function<void(bool, std::int64_t)> calendarRefreshPolicySink;                                 // 11
        std::function<void(std::optional<std::string>)> automationTimingPolicySink;                        // 12
        std::shared_ptr<NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;                                // 13
        WallClock statsigNoticeNow;                                                                        // 14
        std::function<rt::Async<SyncResult>(VelmoraNorvalisSettings)> syncHook;                            // 15
        std::function<rt::Async<SyncResult>(VelmoraNorvalisSettings, bool, Hook)> earlyPublishingSyncHook; // 16
        Hook syncCancellationHook;                                                                         // 17
        std::shared_ptr<Logger> logger;                                                                    // 18
        std::function<rt::Async<void>(Failure)> failureCapture;                                            // 19
        FailureReporter failureReporter;                                                                   // 20
        std::shared_ptr<VelmoraNorvalisWidgetSnapshotStore> widgetSnapshotStore;                           // 21
        std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;                             // 22
        std::function<rt::Async<VelmoraNorvalisWidgetSnapshotSource>()> widgetSource;                      // 23
        std::function<rt::Async<VelmoraNorvalisHostedNoteDetail>(std::string, std::string)> noteDetailSource;  // 24
        std::function<rt::Async<std::vector<UpcomingAutoRecordNotification>>(CalendarReminderAutomationPolicy)>
            upcomingAutoRecordNotificationRefresh;                                                         // 25
        std::function<void()> upcomingAutoRecordNotificationWillPublishHook;                               // 26
        std::function<rt::Async<VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;     // 27
        std::function<rt::Async<VelmoraNorvalisCalendarSyncSnapshot>()> hostedCalendarSnapshot;            // 28
        std::function<rt::Async<NorvalisLocalCalendarAuthorizationStatus>()> localCalendarAuthorizationProbe;  // 29
        std::function<rt::Async<NorvalisLocalCalendarAuthorizationStatus>()> localCalendarAccessRequest;   // 30
        std::function<rt::Async<std::vector<NorvalisLocalCalendarDescriptor>>()> localCalendarList;        // 31
        std::function<rt::Async<std::vector<NorvalisLocalCalendarProjection>>(
            std::vector<std::string>, std::chrono::system_clock::time_point, std::chrono::system_clock::time_point)>
            localCalendarEventsSource;                                                                     // 32
        Sleep sleepHook;                                                                                   // 33
        Hook automaticSyncSettingsReadHook;                                                                // 34
        Hook recurringSyncSettingsReadHook;                                                                // 35
        Hook settingsUpdateAdmissionHook;                                                                  // 36
        Hook settingsUpdateContinuationHook;                                                               // 37
        Hook deferredSettingsSyncReplayClaimHook;                                                          // 38
        Hook deferredExplicitRefreshSyncClaimHook;                                                         // 39
        Hook deferredSettingsSyncReplaySettlementHook;                                                     // 40
        std::function<rt::Async<bool>()> authScopeLossRevocationHook;                                      // 41
        std::function<rt::Async<bool>(HostedAccountEpoch)> hostedAccountRevocationHook;                    // 42
        std::function<rt::Async<std::optional<std::uint64_t>>(VelmoraNorvalisAuthScopeCacheObservation, std::uint64_t,
                                                              std::int64_t)>
            authScopeCacheUpdateHook;                                                                      // 43
        std::function<rt::Async<void>(bool)> authRecoverySyncReplayHook;                                   // 44
        WallClock privateNoteDetailValidationNow;                                                          // 45
        Sleep privateNoteDetailLeaseSleepHook;                                                             // 46
        std::function<std::uint64_t()> privateNoteDetailLeaseNowNanoseconds;                               // 47
        Hook mandatoryWidgetClearAttemptHook;                                                              // 48
        Hook authRecoveryDeadlineSettlementHook;                                                           // 49
        Hook authUnavailableTerminalFailureReporterForTesting;                                             // 50
        Sleep authRecoverySleep;                                                                           // 51
    };

    // Where the runtime runs: the actor pool, the main executor (the crash
    // report fallback hops there) and the capture it runs there.
    struct Placement {
        rt::asio::any_io_executor actors;
        rt::asio::any_io_executor main;
        MainCapture mainCapture;  // empty: CrashReportMonitoring.captureFailure
    };

    VelmoraNorvalisHeadlessRuntime(Placement placement, Collaborators collaborators);

    // The flight's probe when only the scope-text probe is given: the text
    // as the scope, nil as signed out.
    static std::function<rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult>()> scopeProbeFromAuthScope(
        std::function<rt::Async<std::optional<std::string>>()> authScopeProbe);

    // ---- the lifecycle fence and the failure reporter
    bool isLifecycleCurrent(std::uint64_t generation) const;
    rt::Async<void> reportFailure(Failure failure, Diagnostic diagnostic);
    const FailureReporter& failureReporter() const noexcept { return failureReporter_; }

    // ---- stored state (read on the actor)
    const Collaborators& collaborators() const noexcept { return collaborators_; }
    std::uint64_t syncLifecycleGeneration() const noexcept { return syncLifecycleGeneration_; }
    bool shutdownRequested() const noexcept { return shutdownRequested_; }
    bool updateHandoffClaimed() const noexcept { return updateHandoffClaimed_; }
    VelmoraNorvalisAuthReadiness authReadiness() const noexcept { return authReadiness_; }
    const SyncResult& syncResult() const noexcept { return syncResult_; }
    const std::string& localCalendarPermissionStatus() const noexcept { return localCalendarPermissionStatus_; }
    const std::shared_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight>& noteDetailScopeProbeFlight() const noexcept {
        return noteDetailScopeProbeFlight_;
    }
    const std::shared_ptr<VelmoraNorvalisSettingsGenerationFence>& settingsGenerationFence() const noexcept {
        return settingsGenerationFence_;
    }
    const std::shared_ptr<VelmoraNorvalisSettingsGenerationFence>& meetingDetectionOptOutFence() const noexcept {
        return meetingDetectionOptOutFence_;
    }
    const std::optional<VelmoraNorvalisCompositeAuthorityEpoch>& compositeAuthorityEpoch() const noexcept {
        return compositeAuthorityEpoch_;
    }
    std::uint64_t settingsMutationGeneration() const noexcept { return settingsMutationGeneration_; }
    std::uint64_t widgetPublicationGeneration() const noexcept { return widgetPublicationGeneration_; }
    const std::shared_ptr<VelmoraNorvalisNoteDetailAccessState>& noteDetailAccessState() const noexcept {
        return noteDetailAccessState_;
    }
    const std::string& shutdownOwnerID() const noexcept { return shutdownOwnerID_; }
    bool settingsSyncReplayPendingRequiresAutomaticOptIn() const noexcept {
        return settingsSyncReplayPendingRequiresAutomaticOptIn_;
    }
    bool settingsSyncReplayRequiredRequiresAutomaticOptIn() const noexcept {
        return settingsSyncReplayRequiredRequiresAutomaticOptIn_;
    }
    bool deferredSettingsSyncReplayRequiresAutomaticOptIn() const noexcept {
        return deferredSettingsSyncReplayRequiresAutomaticOptIn_;
    }
    std::chrono::system_clock::time_point lastStatsigNoticeRefreshAt() const noexcept {
        return lastStatsigNoticeRefreshAt_;
    }

    // ---- operations called from outside (neutral until their work lands)
    rt::Async<void> shutdown();
    std::optional<std::string> updateHandoffBlocker();
    std::optional<std::string> claimProvisionalUpdateHandoff();
    void releaseUpdateHandoffClaim(std::string token);
    bool confirmUpdateHandoffClaim(std::string token);
    bool claimUpdateHandoff();
    void setUpcomingAutoRecordNotificationSink(
        std::function<void(UpcomingAutoRecordNotificationPresentation)> sink);
    void resetStatsigNotice();
    void enableRecurringSync();
    rt::Async<void> runStartupSyncIfNeeded();
    rt::Async<VelmoraNorvalisSyncEnqueueResult> enqueueSync(VelmoraNorvalisSyncTrigger trigger);
    void syncAfterDurableReceipt();
    rt::Async<SyncResult> requestSyncAndWait(VelmoraNorvalisSyncTrigger trigger);
    rt::Async<VelmoraNorvalisHeadlessSnapshot> publishSnapshot();
    rt::Async<VelmoraNorvalisHeadlessSnapshot> refreshPublishedState();
    rt::Async<std::optional<std::string>> normalizedAccountScopeFingerprint();
    rt::Async<std::expected<VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsError>> updateSettings(
        VelmoraNorvalisSettingsPatch patch);
    void disableMeetingDetection();
    std::int64_t consentCountdownSeconds();
    rt::Async<void> waitForStatsigNotice();
    void setClientPolicyBlockedSink(std::function<void(bool)> sink);
    void handleClientEligibilityChange();
    bool canRunUpcomingNotificationActions();
    UpcomingAutoRecordNotificationActionAdmission beginUpcomingNotificationAction(std::string occurrenceID);
    rt::Async<void> refreshMeetingDetectionScope();
    std::optional<std::string> projectionMarker();
    rt::Async<void> waitForProjectionAccess();
    bool noteDetailAccessAllowed(std::string projectionRevision);
    bool acquireNoteDetailAccess(std::string projectionRevision);
    rt::Async<bool> handleHostedAccountTransition(HostedAccountTransition transition);

private:
    VelmoraNorvalisHeadlessSnapshot neutralSnapshot() const;

    Placement placement_;
    Collaborators collaborators_;
    FailureReporter failureReporter_;
    std::shared_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight> noteDetailScopeProbeFlight_;
    std::shared_ptr<VelmoraNorvalisSettingsGenerationFence> settingsGenerationFence_;
    std::shared_ptr<VelmoraNorvalisSettingsGenerationFence> meetingDetectionOptOutFence_;
    std::optional<VelmoraNorvalisCompositeAuthorityEpoch> compositeAuthorityEpoch_;
    std::shared_ptr<VelmoraNorvalisNoteDetailAccessState> noteDetailAccessState_;
    std::string shutdownOwnerID_;

    // Lifecycle and hand-off.
    std::uint64_t syncLifecycleGeneration_ = 0;
    bool shutdownRequested_ = false;
    bool updateHandoffClaimed_ = false;
    std::optional<std::string> provisionalUpdateHandoffClaimToken_;
    bool shutdownCompleted_ = false;
    std::vector<std::function<void()>> shutdownCompletionWaiters_;

    // Sync result and scheduling.
    SyncResult syncResult_ = SyncResult::initial();
    std::vector<Failure> activeSyncFailureEpisodes_;
    std::optional<std::string> syncAttemptID_;
    std::optional<std::string> lastSyncRequestedAt_;
    std::uint64_t syncAttemptGeneration_ = 0;
    bool startupSyncScheduled_ = false;
    bool recurringSyncEnabled_ = false;
    std::uint64_t recurringSyncGeneration_ = 0;
    std::optional<rt::Task<void>> recurringSyncTask_;
    std::int64_t automaticSyncAdmissionsInFlight_ = 0;
    bool syncInFlight_ = false;
    bool syncInFlightRequiresAutomaticOptIn_ = false;
    bool syncInFlightRequestsFullHistoryScan_ = false;
    std::uint64_t syncInFlightSettingsMutationGeneration_ = 0;
    std::optional<rt::Task<void>> syncTask_;
    std::vector<rt::Task<void>> orphanedSyncTasks_;
    std::vector<rt::Task<void>> syncCancellationTasks_;
    bool durableReceiptSyncPending_ = false;
    bool explicitRefreshSyncPending_ = false;
    std::optional<rt::Task<void>> durableReceiptCancellationTask_;

    // Settings updates and replay.
    std::uint64_t settingsMutationGeneration_ = 0;
    std::int64_t settingsMutationsInFlight_ = 0;
    bool settingsSyncReplayPending_ = false;
    bool settingsSyncReplayPendingRequiresAutomaticOptIn_ = true;
    bool settingsSyncReplayRequired_ = false;
    bool settingsSyncReplayRequiredRequiresAutomaticOptIn_ = true;
    std::uint64_t deferredSettingsSyncReplayGeneration_ = 0;
    bool deferredSettingsSyncReplayScheduled_ = false;
    bool deferredSettingsSyncReplayRequiresAutomaticOptIn_ = true;

    // Readiness probe.
    VelmoraNorvalisAuthReadiness authReadiness_ = VelmoraNorvalisAuthReadiness::checking;
    std::optional<rt::Task<void>> authProbeTask_;
    std::uint64_t authProbeGeneration_ = 0;
    bool startupAuthProbeConsumed_ = false;
    std::int64_t acceptedLocalAuthProofCompletionDeferralDepth_ = 0;
    std::optional<std::uint64_t> acceptedLocalAuthProofCompletionPendingGeneration_;

    // Auth recovery.
    std::optional<rt::Task<void>> authRecoveryTask_;
    std::optional<rt::Task<void>> authRecoveryDeadlineTask_;
    std::optional<rt::Task<void>> authRecoverySyncReplayTask_;
    std::uint64_t authRecoveryAttempt_ = 0;
    std::optional<std::uint64_t> firstAuthUnavailableAt_;
    bool authRecoveryDeadlineSettlementInFlight_ = false;
    std::uint64_t authRecoveryEpisode_ = 0;
    std::uint64_t deadlineClearEpisode_ = 0;
    std::optional<std::uint64_t> authRecoveryDeadlineNanoseconds_;
    bool authRecoverySyncPending_ = false;
    std::uint64_t authRecoverySyncReplayGeneration_ = 0;
    std::optional<std::uint64_t> authRecoverySyncReplayTaskID_;

    // Account scope.
    std::optional<VelmoraAuthScopeFingerprint> lastCommittedValidatedAuthScope_;
    std::optional<std::uint64_t> lastCommittedRecordingAuthCacheRevision_;
    std::uint64_t recordingAuthIdentityTransitionProbeGeneration_ = 0;

    // Local calendars.
    std::string localCalendarPermissionStatus_;
    std::vector<NorvalisLocalCalendarDescriptor> availableLocalCalendarDescriptors_;
    std::vector<ControlLocalCalendarEvent> localCalendarEvents_;
    bool localCalendarReadAttempted_ = false;
    std::optional<std::chrono::system_clock::time_point> localCalendarLastRefreshAt_;
    std::optional<rt::Task<void>> localCalendarPermissionTask_;
    std::optional<std::uint64_t> localCalendarExplicitPermissionOwner_;
    std::uint64_t localCalendarGeneration_ = 0;

    // Feature flags and required update.
    std::function<void(bool)> clientPolicyBlockedSink_;
    std::optional<rt::Task<void>> statsigNoticeTask_;
    std::uint64_t statsigNoticeGeneration_ = 0;
    std::chrono::system_clock::time_point lastStatsigNoticeRefreshAt_ = std::chrono::system_clock::time_point::min();
    std::optional<VelmoraNorvalisCompositeAuthorityEpoch> statsigNoticeAuthorityEpoch_;
    std::optional<std::string> requiredUpdateScopeFingerprint_;
    std::chrono::system_clock::time_point lastStatsigNoticeScopeValidationAt_ =
        std::chrono::system_clock::time_point::min();

    // Reminders.
    std::function<void(UpcomingAutoRecordNotificationPresentation)> upcomingAutoRecordNotificationSink_;
    bool meetingDetectionSuppressed_ = false;
    std::optional<std::map<std::string, std::string>> lastReminderAvailabilityDiagnostic_;
    std::vector<std::string> unavailableReminderReasons_;
    std::optional<rt::Task<void>> upcomingAutoRecordNotificationRefreshTask_;
    std::uint64_t upcomingAutoRecordNotificationRefreshGeneration_ = 0;
    std::int64_t upcomingAutoRecordNotificationActionsInFlight_ = 0;
    std::optional<std::string> upcomingAutoRecordNotificationRefreshScope_;
    std::vector<UpcomingAutoRecordNotification> upcomingAutoRecordNotificationCachedProjection_;
    std::uint64_t upcomingAutoRecordNotificationPresentationRevision_ = 0;

    // Widget publication.
    bool widgetClearFailureReported_ = false;
    std::uint64_t widgetPublicationGeneration_ = 0;
    std::optional<std::uint64_t> mandatoryWidgetClearIntent_;
    std::optional<rt::Task<void>> mandatoryWidgetClearTask_;
    std::optional<rt::Task<void>> mandatoryWidgetClearDelayTask_;
    std::optional<std::uint64_t> mandatoryWidgetClearTaskID_;
    std::optional<std::uint64_t> mandatoryWidgetClearInFlightTaskID_;
    std::optional<std::uint64_t> mandatoryWidgetClearInFlightIntent_;
    std::optional<std::uint64_t> mandatoryWidgetClearDelay_;
    std::optional<std::string> widgetScopeFingerprint_;
    std::optional<std::string> widgetSessionEpoch_;
    std::uint64_t widgetSessionRevision_ = 0;
    std::uint64_t widgetGeneration_ = 0;
    std::chrono::system_clock::time_point lastWidgetScopeValidationAt_ = std::chrono::system_clock::time_point::min();

    // Private note detail.
    bool privateNoteDetailDisclosureActive_ = false;
    std::chrono::system_clock::time_point lastPrivateNoteDetailScopeValidationAt_ =
        std::chrono::system_clock::time_point::min();
    std::uint64_t privateNoteDetailScopeValidationGeneration_ = 0;
    std::optional<std::uint64_t> privateNoteDetailRenewalInFlightGeneration_;
    std::optional<rt::Task<void>> privateNoteDetailLeaseTask_;
    std::optional<std::uint64_t> privateNoteDetailScheduledDeadlineNanoseconds_;
    std::uint64_t privateNoteDetailDisclosureActivationGeneration_ = 0;
    std::int64_t pendingPrivateNoteDetailDisclosureActivations_ = 0;
    std::optional<std::uint64_t> deliveredPrivateNoteDetailDisclosureDeadline_;
};

}  // namespace norvalis::app
