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
// Sign-in readiness is `ready` only for a sign-in the runtime confirmed
// itself. A probe (one task, at most one at a time, each with a new probe
// generation) asks the account service; a ready answer is validated against
// the recording auth cache (which must give a revision), the last committed
// scope (another account's data is revoked first) and the account-scope
// cache's managed gate (opened for exactly that scope under the epoch read
// with the answer). A result whose generations moved is dropped without a
// write; one that cannot be validated makes readiness `unavailable`. A probe
// task gives its stored handle back whenever it ends, by any path.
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
#include "norvalis/app/headless/signin_outage_collaborators.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/onboarding/hosted_onboarding.hpp"
#include "norvalis/app/shared_contracts/local_calendar_provider.hpp"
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
class DeviceCalendars;
class ReminderAvailability;
class WidgetClear;
class FeatureFlagNotice;
class PrivateNoteDetail;
class MeetingNotesSync;
class RecurringSync;
class UpcomingReminders;
struct SyncPublicationTicket;
}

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

// A settings update refused because the runtime's lifecycle ended (shutdown,
// an update hand-off, a new lifecycle) or the calling task was cancelled.
struct VelmoraNorvalisSettingsUpdateCancelled {
    friend bool operator==(const VelmoraNorvalisSettingsUpdateCancelled&,
                           const VelmoraNorvalisSettingsUpdateCancelled&) = default;
};
// Why a settings update failed: cancelled, refused (`invalidValue` for every
// scope or authority mismatch), or the settings store's own error unchanged.
using VelmoraNorvalisSettingsUpdateError =
    std::variant<VelmoraNorvalisSettingsUpdateCancelled, VelmoraNorvalisSettingsError, PlatformError>;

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
    VelmoraAuthScopeFingerprint scope;
    friend bool operator==(const UpcomingRefreshAuthRenewalOwner&, const UpcomingRefreshAuthRenewalOwner&) = default;
};

// The candidates a refresh loop last published for an account scope, with
// the loop generation, settings generation and scope they were planned under.
struct UpcomingRefreshCachedProjection {
    UpcomingRefreshAuthRenewalOwner owner;
    std::vector<UpcomingAutoRecordNotification> candidates;
};

// The trigger's case name, as the pending-work observer is told it.
std::string_view syncTriggerWord(VelmoraNorvalisSyncTrigger trigger);


class VelmoraNorvalisHeadlessRuntime final : public rt::Actor<VelmoraNorvalisHeadlessRuntime>,
                                             public VelmoraNorvalisHeadlessRuntimeEligibility {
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
    // The reminder presenter's sink.
    using UpcomingNotificationSink = std::function<rt::Async<void>(UpcomingAutoRecordNotificationPresentation)>;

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
        std::function<rt::Async<feature_flags::VelmoraNorvalisStatsigNotice>()> statsigNoticeProbe;                       // 8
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
        std::function<rt::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe;     // 27
        std::function<rt::Async<VelmoraNorvalisCalendarSyncSnapshot>()> hostedCalendarSnapshot;            // 28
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
        WallClock privateNoteDetailValidationNow;                                                          // 45
        Sleep privateNoteDetailLeaseSleepHook;                                                             // 46
        std::function<std::uint64_t()> privateNoteDetailLeaseNowNanoseconds;                               // 47
        Hook mandatoryWidgetClearAttemptHook;                                                              // 48
        // What each component of the runtime is handed for itself.
        headless::SigninOutageCollaborators signinOutage;
        headless::DeviceCalendarCollaborators deviceCalendars;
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
    const std::string& shutdownOwnerID() const noexcept { return shutdownOwnerID_; }

    // ---- operations called from outside (neutral until their work lands)
    rt::Async<void> shutdown();
    std::optional<std::string> updateHandoffBlocker();
    std::optional<std::string> claimProvisionalUpdateHandoff();
    bool releaseUpdateHandoffClaim(std::string token);
    bool confirmUpdateHandoffClaim(std::string token);
    const std::optional<std::string>& provisionalUpdateHandoffClaimToken() const noexcept {
        return provisionalUpdateHandoffClaimToken_;
    }
    bool claimUpdateHandoff();
    // Installs the reminder sink (not during shutdown or in a cancelled
    // task); then, unless a hand-off is claimed, refreshes the reminders when
    // readiness is ready and withdraws them otherwise.
    rt::Async<void> setUpcomingAutoRecordNotificationSink(UpcomingNotificationSink sink);
    void resetStatsigNotice();

    // ---- meeting-notes sync (its own component)
    //
    // The application's entries, each run by the component: a request
    // starts an attempt, joins the running one or is refused; a durable
    // receipt restarts it; the start-up sync runs at most once per process.
    rt::Async<void> enableRecurringSync();
    rt::Async<bool> runStartupSyncIfNeeded();
    rt::Async<VelmoraNorvalisSyncEnqueueResult> enqueueSync(bool requiresAutomaticOptIn,
                                                            VelmoraNorvalisSyncTrigger trigger);
    rt::Async<VelmoraNorvalisSyncEnqueueResult> syncAfterDurableReceipt();
    rt::Async<VelmoraNorvalisHeadlessSnapshot> requestSyncAndWait(bool requiresAutomaticOptIn,
                                                                  VelmoraNorvalisSyncTrigger trigger);
    const headless::MeetingNotesSync& meetingNotesSync() const noexcept { return *meetingNotesSync_; }
    headless::MeetingNotesSync& meetingNotesSync() noexcept { return *meetingNotesSync_; }
    const headless::RecurringSync& recurringSync() const noexcept { return *recurringSync_; }
    headless::RecurringSync& recurringSync() noexcept { return *recurringSync_; }

    // ---- the published state
    //
    // The snapshot is built afresh on every call from the settings file and
    // the runtime's fields; nothing keeps a copy. Unreadable settings give
    // the settings-failed form: the default settings (interval 30), not
    // available, no meeting-detection scope, device calendars "unavailable"
    // and empty, while readiness, the sync state, the notice and the
    // suppression flag stay live. Device-calendar data is shown only while
    // `localCalendarOwnerAuthorized` holds.
    rt::Async<VelmoraNorvalisHeadlessSnapshot> publishSnapshot();
    // Revalidates the account-scoped state (authority, note detail, widget
    // and notice scopes, the notice, the reminders), then builds the
    // snapshot. Accepted local proofs are held back until the last of the
    // overlapping passes ends. After shutdown or under a hand-off claim it is
    // `publishSnapshot`.
    rt::Async<VelmoraNorvalisHeadlessSnapshot> refreshPublishedState();
    // The companions' eligibility cache (platform "macos").
    VelmoraNorvalisCoreBridge::CompanionEligibilityCache statsigProjection();
    // The cache's account scope as 64 lowercase hexadecimal digits, or none.
    rt::Async<std::optional<std::string>> normalizedAccountScopeFingerprint();
    // Device-calendar data may be shown: sync on, readiness ready (as
    // stored), an owner named that is the cache's publishable scope and, when
    // given, `expectedOwner` ("v1:" form) too.
    bool localCalendarOwnerAuthorized(const VelmoraNorvalisSettings& settings,
                                      const std::optional<std::string>& expectedOwner);

    // ---- settings updates and the owed sync replay
    //
    // `accountScope` is the 64-digit scope (without "v1:") the caller
    // believes in: it must be the cache's publishable scope before and after
    // admission, and the store checks it again under its file lock. Turning
    // meeting detection off suppresses it at once, even when the write then
    // fails; turning it on needs the scope, no opt-out meanwhile and the
    // policy's meeting-detection scope. Every update advances the settings
    // generation; sync work started on the old settings owes one replay
    // (`queued` while an attempt runs). The in-flight count that blocks a
    // hand-off is given back on every path.
    rt::Async<std::expected<VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>> updateSettings(
        VelmoraNorvalisSettingsPatch patch, std::optional<std::string> accountScope);
    rt::Async<std::expected<void, VelmoraNorvalisSettingsUpdateError>> disableMeetingDetection();
    std::int64_t settingsMutationsInFlight() const noexcept { return settingsMutationsInFlight_; }
    bool meetingDetectionSuppressed() const noexcept { return meetingDetectionSuppressed_; }
    std::int64_t acceptedLocalAuthProofCompletionDeferralDepth() const noexcept {
        return acceptedLocalAuthProofCompletionDeferralDepth_;
    }

    // ---- device calendars (their own component)
    const headless::DeviceCalendars& deviceCalendars() const noexcept { return *deviceCalendars_; }

    std::int64_t consentCountdownSeconds();
    // Waits for the running notice refresh; then whether the local proof is
    // still the one of `localProofGeneration` (always true without a cache).
    rt::Async<bool> waitForStatsigNotice(std::uint64_t localProofGeneration);
    // Both hop onto the actor. A blocked client stops and revokes the
    // reminders before the sink hears of it; an unblocked one changes nothing.
    rt::Async<void> setClientPolicyBlockedSink(std::function<void()> sink) override;
    rt::Async<void> handleClientEligibilityChange() override;

    // ---- the feature-flag notice and the gates it feeds (its own component)
    const headless::FeatureFlagNotice& featureFlagNotice() const noexcept { return *featureFlagNotice_; }

    // ---- note-detail access for the companions' bridge
    //
    // The projection marker while `expectedEpoch` is still the cache's
    // current epoch (none without a cache); the wait for the access store's
    // lock to be free. Both may be called off the actor.
    rt::Async<std::optional<std::string>> projectionMarker(
        std::optional<VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch);
    rt::Async<void> waitForProjectionAccess();
    // What the bridge's step is shown: whether `projectionRevision` is the
    // current marker under a valid managed scope (always true without a
    // cache), the detail access and its revision, the publishable scope.
    using NoteDetailAccessFacts = VelmoraNorvalisPrewarmedAuthScope::ProjectionAccessFacts;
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
    // An account that signed in or stayed the same changes nothing (false).
    // A changed account or a sign-out first lets `hostedAccountRevocationHook`
    // revoke the previous account's data (false stops here, nothing
    // touched), then loses the account scope: every account-scoped
    // generation moves, the cache's gate closes, recovery stops, readiness
    // becomes `signedOut` (or `unavailable` with an outage episode for a
    // changed account), another account's device calendars are disconnected
    // in the settings file, the recording auth cache learns the new
    // identity, `authScopeLossRevocationHook` revokes the old account's data,
    // and the note detail and the widget's scope are withdrawn with a
    // widget clear (`needsSignIn` or `error`). True only when that ran to
    // its end and no newer scope change, probe or shutdown overtook it.
    rt::Async<bool> handleHostedAccountTransition(HostedAccountTransition transition);

    // ---- reminder availability (its own component, fed `reminderUsage`)
    const headless::ReminderAvailability& reminderAvailability() const noexcept { return *reminderAvailability_; }

    // ---- the upcoming-meeting reminders (their own component)
    //
    // The meeting-detection scope the settings and the policy allow (none
    // while detection is switched off or suppressed); the reminder actions'
    // entries are the component's.
    std::optional<VelmoraAuthScopeFingerprint> meetingDetectionScope(const VelmoraNorvalisSettings& settings);
    rt::Async<std::optional<VelmoraAuthScopeFingerprint>> refreshMeetingDetectionScope();
    bool canRunUpcomingNotificationActions();
    rt::Async<UpcomingAutoRecordNotificationActionAdmission> beginUpcomingNotificationAction(
        UpcomingAutoRecordNotification notification);
    const headless::UpcomingReminders& upcomingReminders() const noexcept { return *upcomingReminders_; }
    headless::UpcomingReminders& upcomingReminders() noexcept { return *upcomingReminders_; }
    // A settings mutation's new generation, taken from the shared fence:
    // every admission, pass or publication begun under the old one is stale.
    std::uint64_t advanceSettingsMutationGeneration();


    // ---- sign-in readiness
    // Starts a readiness probe; false (and nothing changes) during shutdown,
    // under a hand-off claim, in a cancelled task, while a probe runs, for a
    // second start-up request and for any trigger but start-up, wake recovery
    // and explicit refresh.
    bool startAuthProbe(VelmoraNorvalisSyncTrigger trigger, bool forceRefresh);
    // Present only while readiness is ready under the current composite
    // authority with a committed scope and cache revision.
    std::optional<VelmoraNorvalisCommittedRecordingAuthTicket> committedRecordingAuthTicket();
    rt::Async<void> markAuthUnavailable(std::uint64_t probeGeneration);
    rt::Async<void> failAuthProbe(std::uint64_t probeGeneration);
    void beginRecordingAuthIdentityTransition(std::uint64_t probeGeneration);
    bool endRecordingAuthIdentityTransition(std::uint64_t probeGeneration);
    // The recording auth cache's revision after telling it about the
    // account; nil when it did not take (4 tries) or the fences moved.
    rt::Async<std::optional<std::uint64_t>> updateRecordingAuthScopeCache(
        VelmoraNorvalisAuthScopeCacheObservation observation, std::uint64_t probeGeneration,
        std::uint64_t lifecycleGeneration, std::int64_t nowMillis);
    // Makes the composite authority current when the cache can confirm the
    // managed scope; answers whether it is current.
    rt::Async<bool> ensureAuthorityCurrent();
    void completeAcceptedLocalAuthProof(std::uint64_t generation);
    void deferAcceptedLocalAuthProofCompletion();
    void resumeAcceptedLocalAuthProofCompletion();

    // The composite authority: whether the stored epoch is still the cache's
    // (always true without a cache); readiness as published; the widget
    // publication generation re-read from the fence.
    bool isCompositeAuthorityCurrent();
    VelmoraNorvalisAuthReadiness effectiveAuthReadiness();
    std::uint64_t refreshWidgetPublicationGeneration();
    // Logs the transition from a detached task (nothing without a logger).
    void logTransition(VelmoraNorvalisHeadlessTransition kind, VelmoraNorvalisHeadlessTransitionBucket bucket);

    const std::optional<rt::Task<void>>& authProbeTask() const noexcept { return authProbeTask_; }
    std::uint64_t authProbeGeneration() const noexcept { return authProbeGeneration_; }
    bool startupAuthProbeConsumed() const noexcept { return startupAuthProbeConsumed_; }
    const std::optional<VelmoraAuthScopeFingerprint>& lastCommittedValidatedAuthScope() const noexcept {
        return lastCommittedValidatedAuthScope_;
    }
    std::optional<std::uint64_t> lastCommittedRecordingAuthCacheRevision() const noexcept {
        return lastCommittedRecordingAuthCacheRevision_;
    }
    std::optional<std::uint64_t> recordingAuthIdentityTransitionProbeGeneration() const noexcept {
        return recordingAuthIdentityTransitionProbeGeneration_;
    }
    std::optional<std::uint64_t> acceptedLocalAuthProofCompletionPendingGeneration() const noexcept {
        return acceptedLocalAuthProofCompletionPendingGeneration_;
    }
    std::uint64_t widgetGeneration() const noexcept { return widgetGeneration_; }

    // ---- the sign-in outage (its own component)
    const headless::SigninOutage& signinOutage() const noexcept { return *signinOutage_; }
    // ---- the widget clear (its own component)
    const headless::WidgetClear& widgetClear() const noexcept { return *widgetClear_; }
    const std::optional<std::string>& widgetScopeFingerprint() const noexcept { return widgetScopeFingerprint_; }
    // ---- private note detail (its own component)
    const headless::PrivateNoteDetail& privateNoteDetail() const noexcept { return *privateNoteDetail_; }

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
    void setPendingWorkObserver(std::function<void(std::string)> observer) {
        pendingWorkObserver_ = std::move(observer);
    }

private:
    // Only the tests define it: it sets what no production caller sets (the
    // widget session epoch comes from a widget host the application lacks).
    friend struct HeadlessRuntimeTestSeam;
    friend class headless::MeetingNotesSync;
    friend class headless::RecurringSync;
    friend class headless::UpcomingReminders;

    void notePendingWork(std::string call) const;
    void commitUpdateHandoff();

    // The probe.
    struct AuthProbeAnswer {
        VelmoraNorvalisAuthReadiness readiness = VelmoraNorvalisAuthReadiness::unavailable;
        std::optional<VelmoraAuthScopeFingerprint> scope;
        std::optional<VelmoraNorvalisCompositeAuthorityEpoch> observedEpoch;
    };
    static rt::Async<void> runAuthProbe(std::weak_ptr<VelmoraNorvalisHeadlessRuntime> weak, std::uint64_t serial,
                                        bool forceRefresh, std::uint64_t probeGeneration,
                                        std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner);
    static rt::Async<AuthProbeAnswer> askAuthProbe(std::function<rt::Async<AuthStatusProbeOutcome>(bool)> typed,
                                                   std::function<rt::Async<VelmoraNorvalisAuthReadiness>()> untyped,
                                                   std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> cache,
                                                   bool forceRefresh);
    rt::Async<void> applyAuthProbeResult(AuthProbeAnswer answer, std::uint64_t probeGeneration,
                                         std::optional<UpcomingRefreshAuthRenewalOwner> renewalOwner);
    void releaseAuthProbeTask(std::uint64_t serial);
    void clearAuthProbeTask();
    bool authProbeCurrent(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) const;
    rt::Async<bool> applyConfirmedProjection(VelmoraNorvalisManagedAuthorityReconciliation::reopen reopen,
                                             bool fromLocalProofRefresh);

    // The widget's scope and publication, called by the sync attempt.
    rt::Async<std::optional<std::string>> resolveSyncScope(std::uint64_t widgetGeneration,
                                                           std::uint64_t lifecycleGeneration);
    rt::Async<bool> publishWidgetSnapshot(headless::SyncPublicationTicket ticket,
                                          std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision);
    std::uint64_t uptimeNanoseconds() const;
    rt::Async<void> withdrawAtDeadline(std::uint64_t lifecycleGeneration, std::uint64_t episode);
    rt::Async<void> enqueueRecoverySync();
    rt::Async<bool> applyAuthScopeLoss(bool signedOut, bool preserveWidgetScope,
                                       std::optional<std::string> replacementScope);
    // Withdraws the note-detail disclosure and access and, unless preserved,
    // the widget's scope binding; answers the new widget generation.
    rt::Async<std::uint64_t> clearNoteDetailAndWidgetScope(bool preserveWidgetScope);

    rt::Async<bool> validateWidgetScopeBinding(std::string scope, std::uint64_t widgetGeneration,
                                               std::uint64_t lifecycleGeneration);
    rt::Async<std::optional<VelmoraNorvalisSettings>> loadSettings();
    rt::Async<SettingsResult<VelmoraNorvalisSettings>> loadSettingsResult();
    // The snapshot of these settings; none gives the settings-failed form.
    VelmoraNorvalisHeadlessSnapshot buildSnapshot(const std::optional<VelmoraNorvalisSettings>& settings);
    rt::Async<void> refreshPassSteps(std::uint64_t lifecycleGeneration);
    rt::Async<void> revalidatePrivateNoteDetailDisclosure();
    rt::Async<std::optional<std::string>> revalidateWidgetScopeIfDue();
    rt::Async<void> revalidateStatsigNoticeScope(std::optional<std::string> expectedScope);
    rt::Async<std::expected<VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>> updateSettingsSteps(
        VelmoraNorvalisSettingsPatch patch, std::optional<VelmoraAuthScopeFingerprint> expected, std::uint64_t L,
        std::uint64_t F0);
    std::optional<VelmoraAuthScopeFingerprint> publishableScope();
    rt::Async<void> clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState state,
                                                  std::optional<std::uint64_t> authEpisode);

    Placement placement_;
    Collaborators collaborators_;
    FailureReporter failureReporter_;
    std::shared_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight> noteDetailScopeProbeFlight_;
    std::shared_ptr<VelmoraNorvalisSettingsGenerationFence> settingsGenerationFence_;
    std::shared_ptr<VelmoraNorvalisSettingsGenerationFence> meetingDetectionOptOutFence_;
    std::optional<VelmoraNorvalisCompositeAuthorityEpoch> compositeAuthorityEpoch_;
    std::string shutdownOwnerID_;
    std::function<void(std::string)> pendingWorkObserver_;

    // Lifecycle and hand-off.
    std::uint64_t syncLifecycleGeneration_ = 0;
    bool shutdownRequested_ = false;
    bool updateHandoffClaimed_ = false;
    std::optional<std::string> provisionalUpdateHandoffClaimToken_;
    bool shutdownCompleted_ = false;
    std::vector<std::function<void()>> shutdownCompletionWaiters_;

    // Meeting-notes sync.
    std::unique_ptr<headless::MeetingNotesSync> meetingNotesSync_;
    std::unique_ptr<headless::RecurringSync> recurringSync_;

    // Settings updates and replay.
    std::uint64_t settingsMutationGeneration_ = 0;
    std::int64_t settingsMutationsInFlight_ = 0;

    // Readiness probe.
    VelmoraNorvalisAuthReadiness authReadiness_ = VelmoraNorvalisAuthReadiness::checking;
    std::optional<rt::Task<void>> authProbeTask_;
    // The identity of the stored probe task: a probe body releases the handle
    // only while it is still its own.
    std::uint64_t authProbeTaskSerial_ = 0;
    std::optional<std::uint64_t> authProbeTaskOwner_;
    std::uint64_t authProbeGeneration_ = 0;
    bool startupAuthProbeConsumed_ = false;
    std::int64_t acceptedLocalAuthProofCompletionDeferralDepth_ = 0;
    std::optional<std::uint64_t> acceptedLocalAuthProofCompletionPendingGeneration_;

    // The sign-in outage.
    std::unique_ptr<headless::SigninOutage> signinOutage_;

    // Account scope.
    std::optional<VelmoraAuthScopeFingerprint> lastCommittedValidatedAuthScope_;
    std::optional<std::uint64_t> lastCommittedRecordingAuthCacheRevision_;
    std::optional<std::uint64_t> recordingAuthIdentityTransitionProbeGeneration_;

    // Device calendars.
    std::unique_ptr<headless::DeviceCalendars> deviceCalendars_;

    // Feature flags and required update.
    std::unique_ptr<headless::FeatureFlagNotice> featureFlagNotice_;


    // Reminders.
    bool meetingDetectionSuppressed_ = false;
    std::unique_ptr<headless::ReminderAvailability> reminderAvailability_;
    std::unique_ptr<headless::UpcomingReminders> upcomingReminders_;

    // Widget publication.
    std::uint64_t widgetPublicationGeneration_ = 0;
    std::unique_ptr<headless::WidgetClear> widgetClear_;
    std::optional<std::string> widgetScopeFingerprint_;
    std::optional<std::string> widgetSessionEpoch_;
    std::uint64_t widgetSessionRevision_ = 0;
    std::uint64_t widgetGeneration_ = 0;
    std::chrono::system_clock::time_point lastWidgetScopeValidationAt_ = std::chrono::system_clock::time_point::min();

    // Private note detail.
    std::unique_ptr<headless::PrivateNoteDetail> privateNoteDetail_;

    // ---- widget publication
    //
    // A publication re-proves its ticket and the widget's scope around every
    // await and writes under the settings generation fence; at most three
    // writes are tried, and a write that fails (or is overtaken three times)
    // becomes an `error` clear (the clear is its own component). These calls
    // keep telling the pending-work observer their name.
    rt::Async<bool> validatePublicationScope(headless::SyncPublicationTicket ticket);
    rt::Async<bool> failWidgetPublication(headless::SyncPublicationTicket ticket);
    // ---- scope validations through the note-detail probe
    // One probe through the shared flight, keyed by the current access
    // revision; none when this caller or its flight was cancelled.
    rt::Async<std::optional<VelmoraNorvalisNoteDetailScopeProbeResult>> probeNoteDetailScope(
        std::uint64_t lifecycleGeneration, std::uint64_t widgetGeneration, std::string scope);
    // A sign-out or a scope other than `expectedScope` is an account-scope
    // loss: applied, and true. Anything else is left to the caller (false).
    rt::Async<bool> applyProbedScopeLoss(VelmoraNorvalisNoteDetailScopeProbeResult answer, std::string expectedScope);
    // ---- hand-off release and shutdown
    //
    // A release restarts only what was owed: recovery and the outage
    // deadline (for the time it had left, at once when it passed), the
    // reminder refresh, and the recurring loop when it was on and ended
    // under the claim. Shutdown is idempotent: a second call waits for the
    // first to complete, except a call made by work of the runtime's own
    // quiesce (it inherits the shutdown owner), which returns at once. The
    // quiesce stops every background task in a fixed order, awaits the sync
    // work, the widget clear and the probe flight without a time limit,
    // withdraws the reminders and hands the presenter a final empty
    // revocation; then the waiters resume in the order they came.
public:
    rt::Async<void> waitForShutdownCompletion();
    bool shutdownCompleted() const noexcept { return shutdownCompleted_; }

private:
    friend struct HeadlessShutdownTestSeam;
    void resumeAfterUpdateHandoffRelease();
    rt::Async<void> quiesceForShutdown();
    void completeShutdown();
};

}  // namespace norvalis::app
