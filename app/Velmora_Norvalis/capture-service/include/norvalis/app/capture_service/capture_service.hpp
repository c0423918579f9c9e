#pragma once

// The capture service actor, in its least form so far: it adopts the core's
// recording runtime once it is open, projects the upload status from the
// core's answers, answers the state questions the interfaces ask (snapshot,
// recording summary, the active recording's hosted meeting), reports the
// core's encryption metrics, and starts a recording behind a consent
// countdown and stops it (see the recording start and stop below).
//
// Attachment: a runtime is adopted only while none is attached, no recording
// is active in the core or the engine, the start-up recovery gate is still
// recovering, the status is idle, no shutdown or update hand-off began and
// the calling task is not cancelled. A refused runtime is closed on the
// blocking pool: its close waits for calls in flight and must never hold the
// actor's strand. Adoption clears the recorded SQLite bootstrap failure and
// the database-too-new flag and projects the upload status once.
//
// The topics are components in the module's sources (namespace
// `capture_service`, reached through `parts`): uploads, encryption metrics,
// transition waiters, recovery state, activity and its policy, audio sources,
// permissions, the audio path, the lid, the consent countdown, the
// documents sent to the core and the recording's start and stop
// (`RecordingControl`); the state they share (status, runtime, active
// recording, fences) is one value. This face composes them and keeps the
// admission of each operation, recovery and the update hand-off.
//
// Transitions and the update hand-off: callers may wait until a running
// transition (preparing, starting, pausing, resuming, stopping) settles; the
// waiters are released whenever an operation ends with the status settled.
// An idle update hand-off marks the service as shutting down, so it refuses
// new work from then on.
//
// Every member runs on the actor (call through `isolated`). Without a core
// every core-backed question answers absent.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "norvalis/app/shared_contracts/account_scope.hpp"
#include "norvalis/app/capture_service/audio_device_probe.hpp"
#include "norvalis/app/core_bridge/audio_source_policy.hpp"
#include "norvalis/app/capture_service/capture_audio_route_monitoring.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/audio/system_audio_capture_engine.hpp"
#include "norvalis/app/capture_service/capture_coordination.hpp"
#include "norvalis/app/capture_service/capture_diagnostics_logger.hpp"
#include "norvalis/app/capture_service/capture_paths.hpp"
#include "norvalis/app/capture_service/capture_recording_engine_factory.hpp"
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"
#include "norvalis/ports/user_defaults.hpp"
#include "norvalis/app/capture_service/capture_state.hpp"
#include "norvalis/app/capture_service/capture_upload_projection.hpp"
#include "norvalis/app/shared_contracts/companion_lifecycle.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/capture_service/capture_coordination.hpp"
#include "norvalis/rt/observed_actor.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app {

namespace capture_service {
struct Parts;
struct TestAccess;
}

// What the capture service answers on its actor, as its last step left it.
struct CapturePublishedState {
    // `CaptureService::makeSnapshot`.
    CaptureSnapshot snapshot;
    // `CaptureService::isCaptureActive`.
    bool captureActive = false;
    // Whether `CaptureService::runActivityTick` has a recording to ask the
    // core about; when it has none it answers none and changes nothing.
    bool activityTickApplies = false;
};

class CaptureService final : public rt::ObservedActor<CaptureService> {
public:
    using Recording = VelmoraNorvalisCoreBridge::Recording;
    // Shows the countdown with the snapshot given; answers whether the user
    // can fully see it.
    using ConsentPresenter = std::function<rt::Async<bool>(CaptureSnapshot)>;
    using TransitionPresenter = std::function<rt::Async<void>(CaptureSnapshot)>;

    struct Collaborators {
        boost::asio::any_io_executor blockingPool;
        std::function<std::optional<VelmoraNorvalisCompositeAuthorityEpoch>()> currentUploadAuthority;
        // Told once per delivered last recording and account generation.
        std::function<void()> onDurableReceipt;
        // Run on the retry task before the core is asked to retry an upload,
        // and on the reset task before the core resets its storage.
        std::function<void()> beforeRetryUpload;
        std::function<void()> beforeStorageReset;
        // The start-up recovery events go here, and the upload-failure and
        // stream-diagnostic reports, each on a task of its own off the actor;
        // `main` is where the logger's telemetry runs.
        std::shared_ptr<NorvalisCaptureDiagnosticsLogger> captureDiagnosticsLogger;
        boost::asio::any_io_executor main;
        // Held for the recording, consent, permission and lid paths.
        std::optional<CapturePaths> paths;
        CaptureRecordingEngineFactory recordingEngineFactory;
        std::shared_ptr<CaptureAudioDeviceProbe> audioDeviceProbe;
        std::shared_ptr<CaptureSQLiteBootstrapControlPhase> sqliteBootstrapControlPhase;
        std::function<void(bool continued)> silenceMetricReporter;
        std::function<void(VelmoraNorvalisExitReminderOutcome, VelmoraNorvalisExitReminderWarning,
                           const VelmoraNorvalisExitReminderTrigger&)>
            exitReminderMetricReporter;
        ConsentMonotonicNow consentMonotonicNow;
        ConsentSleep consentSleep;
        std::shared_ptr<recording_engine::RecordingLidObserver> lidObserver;
        // The system-audio helper; the service checks that it is an
        // executable file.
        std::optional<std::string> helperPath;
        // Where the remembered system-audio grant is read.
        std::shared_ptr<ports::UserDefaults> userDefaults;
        // The required-update policy's current projection; none blocks
        // nothing.
        std::function<NorvalisRequiredUpdatePolicy::Projection()> clientPolicy;
        // Whether a required update blocks starts, and why; none blocks
        // nothing.
        std::shared_ptr<NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
        // The countdown's presenter when the caller gives none.
        ConsentPresenter consentPresentationForTesting;
        std::function<void(const CrashReportVelmoraNorvalisAudioCleanupDiagnostic&)> audioCleanupReporter;
        // Answers whether the telemetry took the report.
        std::function<rt::Async<bool>(const CrashReportNorvalisEncryptionMetric&, std::uint64_t count)>
            encryptionMetricReporter;
        std::function<CapturePermissionState()> microphoneStatusProvider;
        // The core's cumulative encryption metrics (a JSON array); the
        // bridge's static reader by default.
        std::function<std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError>()> encryptionMetrics;
        // The application's logger.
        std::shared_ptr<Logger> logger;
        // Reports one start-up failure carrying the SQLite bootstrap reason.
        std::function<void(std::uint8_t reason)> startupFailureReporter;
        // Hands one failure report to the telemetry; called on a detached
        // task on the blocking pool, never on the actor.
        std::function<void(CrashReportVelmoraNorvalisFailure,
                           const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>&)>
            failureReporter;
        // Told when an idle update hand-off is refused because the core still
        // holds recordings only in memory; called on a detached task on the
        // blocking pool.
        std::function<void()> updateDeferredReporter;
        // Permission hooks: when given they replace the platform's microphone
        // request, the helper's system-audio probe and the device probe.
        std::function<rt::Async<CapturePermissionState>()> microphoneRequester;
        std::function<rt::Async<CapturePermissionState>(bool prompt)> systemAudioRequester;
        std::function<rt::Async<CaptureAudioDevices>()> audioDevicePresence;
        // What a system-audio engine made for the helper's permission probe
        // runs on; none reads as a missing helper.
        std::optional<SystemAudioCaptureEngine::Services> systemAudioEngineServices;
        // The core's C interface for the pure calls (the audio-source policy).
        VelmoraNorvalisCoreBridge::CoreFunctions coreFunctions;
        // The application's display name in the permission texts.
        std::string appName = "Velmora Norvalis";
        // The monitor of the default audio devices, called on `main`; none
        // leaves route monitoring off.
        std::shared_ptr<CaptureAudioRouteMonitoring> audioRouteMonitor;
    };

    enum class StartupRecoveryCompletion { ready, blocked, unchanged };

    CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators);
    ~CaptureService();

    // The components; complete only inside the module (its sources and
    // tests).
    capture_service::Parts& parts() { return *parts_; }
    const capture_service::Parts& parts() const { return *parts_; }

    rt::Async<bool> attachSharedRecordingRuntime(std::shared_ptr<Recording> runtime);
    bool hasSharedRecordingRuntime() const;

    void refreshMicrophonePermission();
    CaptureSnapshot makeSnapshot() const;
    CaptureSnapshot snapshot();

    bool isCaptureActive() const;
    // Any thread, without waking the actor: what the three questions above
    // (and whether an activity tick has anything to do) would answer on the
    // actor now. It is taken at the end of every step of the actor, before
    // the caller of the step resumes, so it stays true until the next step;
    // the client policy, which is not the actor's, is read at the call.
    // None until the actor ran its first step.
    std::optional<CapturePublishedState> publishedState() const;
    // The overlay has shown the exit reminder of this episode (the last one
    // marked is kept).
    void markExitReminderPresented(std::string episodeID) { presentedExitReminderEpisodeID_ = std::move(episodeID); }
    std::optional<std::string> presentedExitReminderEpisodeID() const { return presentedExitReminderEpisodeID_; }
    std::optional<std::string> activeRecordingScope(std::string scope);
    std::optional<CompanionRecordingSummary> recordingSummary();

    rt::Async<void> reportEncryptionMetrics();

    // Start-up recovery: the gate starts recovering; completion makes it
    // ready (with a runtime and no core recovery failure) or blocked, logged
    // once; a retry from blocked goes back to recovering. A SQLite bootstrap
    // failure counts only once the gate left recovering, and is reported once
    // (never for reason 21).
    rt::Async<StartupRecoveryCompletion> completeStartupRecovery(bool coreRecoveryFailed);
    void recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew);
    bool canRetryStartupRecovery() const;
    CaptureStartupRecoveryState startupRecovery() const;
    std::string message() const;

    // Upload requests forwarded for the control bridge. Without a runtime
    // each fails with invalidState "Recording runtime unavailable"; a request
    // that cannot be written or a core error fails as it is. A retry runs on
    // a detached task off the actor and is answered only when the runtime and
    // the upload authority are still the ones it began under (else
    // invalidState "Recording retry authority changed", although the retry
    // itself was sent); then the upload status is projected again. The wake
    // ignores the core's answer and always projects again.
    using RequestError = std::variant<NorvalisError, VelmoraNorvalisCoreBridge::BridgeError>;
    std::expected<std::string, RequestError> uploadQueueSnapshot(std::string accountScopeFingerprint,
                                                                 std::uint64_t offset);
    rt::Async<std::expected<std::string, RequestError>> retryUpload(std::string recordingID,
                                                                    std::string accountScopeFingerprint);
    void wakeAllUploads();

    // Storage recovery. A core that could not be opened for a storage reason
    // leaves the "storage_recovery.incomplete" message while no core is
    // attached and the gate is not ready. The core's storage-recovery offer is
    // asked as busy when forced, while permission requests run or a consent
    // start is pending (never once shutdown or an update hand-off began);
    // every answer updates the reset admission token (see
    // `RecoveryState::admittedStorageResetToken`). A dismissal the core takes clears the
    // token. A reset is refused (absent) unless the service is idle in every
    // respect with an open core attached; it runs on a detached task off the
    // actor, keeps the token only when the core performed it (status 0), and
    // brings the encryption metrics up to date, since a reset writes
    // encryption events.
    void markStorageRecoveryIncomplete();
    bool isStartupBlockedBySQLiteFailure() const;
    // While blocked by SQLite the way out is a restart: the service claims
    // the idle update hand-off (and so starts shutting down) and answers its
    // snapshot; otherwise nothing.
    rt::Async<std::optional<CaptureSnapshot>> retryAfterSQLiteFailure();
    std::expected<std::optional<::StorageRecoverySnapshot>, VelmoraNorvalisCoreBridge::BridgeError>
    storageRecoverySnapshot(bool forced);
    bool dismissStorageRecovery(std::uint64_t token);
    rt::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t token, bool confirmed);
    // Permissions. Each of the four operations is admitted only while no
    // shutdown or update hand-off began, no storage reset is pending, no
    // other permission operation runs and the service is idle (the two
    // requests also need a task that is not cancelled); a refused request
    // sets the message "capture.permissions.stop_before_changing", and every
    // refusal answers the snapshot without changing anything else. While an
    // operation runs, `permissionRequestsInFlight` is above 0, which refuses
    // starts, storage resets and the update hand-off; the helper's probe (up
    // to 120 s) runs off the actor. Every exit of an admitted operation
    // releases the transition waiters.
    //
    // The system-audio probe's answers move the sources' state (see
    // `AudioSources`); the helper's answers write the remembered grant; a
    // hook's answers and a probe that throws leave it alone.
    rt::Async<CaptureSnapshot> recheckPermissions();
    rt::Async<CaptureSnapshot> requestPermissions();
    rt::Async<CaptureSnapshot> requestMicrophonePermission();
    rt::Async<CaptureSnapshot> requestSystemAudioPermission(bool prompt);
    // The consent start. A start runs behind a countdown whose clock and
    // attempt live in the core; at most one start is pending, and the same
    // start asked again (equal context and partial-source allowance) joins
    // it, while any other is refused with "A recording is already active".
    // The countdown starts running only once the presenter reports it fully
    // visible; it is polled at most 100 ms apart, and a countdown that stays
    // invisible for 30 polls, or is hidden after it was shown, fails with
    // "The consent reminder is unavailable". Every step of an attempt talks
    // to the runtime it was admitted with, and the core's attempt is ended
    // on every exit, failures included. A failure before capture was
    // committed brings the service back to idle; a user cancellation turns
    // the start's error into `ConsentStartCancelled`.
    struct ConsentStartCancelled {
        friend bool operator==(const ConsentStartCancelled&, const ConsentStartCancelled&) = default;
    };
    using ConsentError =
        std::variant<NorvalisError, VelmoraNorvalisCoreBridge::RecordingDocumentError, ConsentStartCancelled>;
    template <class T>
    using ConsentResult = std::expected<T, ConsentError>;
    static constexpr std::uint64_t longestConsentPollNanoseconds = 100'000'000;
    static constexpr int invisibleConsentPollsAllowed = 30;

    rt::Async<ConsentResult<CaptureSnapshot>> beginConsentStart(CaptureStartContext context,
                                                                bool requiresSettledAudioSources,
                                                                bool allowsPartialAudioSources,
                                                                TransitionPresenter presentTransition,
                                                                std::uint64_t seconds, ConsentPresenter presentConsent);
    // The user cut the countdown short; ignored unless the attempt is the
    // pending, uncommitted one.
    void confirmConsent(std::uint64_t attempt);
    rt::Async<CaptureSnapshot> cancelConsent(std::uint64_t attempt, bool userInitiated);
    rt::Async<void> cancelPendingConsentStart();
    rt::Async<void> cancelPendingConsentStartIfUncommitted();
    // preconditionFailed with the policy's block reason while a required
    // update blocks starts.
    std::expected<void, NorvalisError> throwIfRequiredUpdateBlocksStart() const;
    std::optional<VelmoraNorvalisCoreBridge::ConsentCountdownSnapshot> consentCountdown() const;

    bool isStorageResetPending() const;
    static constexpr std::string_view systemAudioGrantHintKey = "velmoraNorvalis.permissionHint.systemAudioGranted.v1";
    const Collaborators& collaborators() const { return collaborators_; }

    // The recording start and stop (the module's `RecordingControl`; the
    // names below are its face). A consented start draws one lowercase
    // UUID U: the recording "recording-" + U, the session "session-" + U,
    // the epoch U, the journal "recording-" + U + ".mfrm" and, when the
    // request names no meeting, the meeting "meeting-" + U. The core's
    // "start" is sent with the start instant (UTC, three decimals, "Z") and
    // "device_platform" "macos"; a refusal leaves the service idle with
    // "capture.start.could_not_protect_recording" and fails with
    // persistenceFailed "Could not prepare local recording recovery.". Once
    // the core accepted it: the lifecycle generation moves on by one,
    // "activity_reset" carries the plan, "activity_use_fast_test_profile" is
    // sent in the fast profile (the core refuses it, and that refusal never
    // fails the start), the lid is subscribed, and the engine is built by
    // the factory and started with the last consent check before each source
    // starts. Every chunk of either source goes to the core on lane 1
    // (microphone) or 2 (system audio) with the generation; a chunk the core
    // refuses is dropped and reported once per recording, and a refusal seen
    // before the engine finished starting fails the start with
    // persistenceFailed "Could not protect captured recording audio.". A
    // failure after the core accepted the start stops what began (the
    // engine, the observers, the core's recording) and goes back to idle; a
    // committed start that was cancelled is finalized like a normal stop.
    // Every handler holds the service weakly, hops onto the actor and acts
    // only for the current recording and lifecycle generation.
    // Passes without an expected session; otherwise only for the current
    // session in a valid form ("Recording session changed" else).
    std::expected<void, NorvalisError> validateSession(const std::optional<std::string>& expected) const;
    // The stop: the observers and the lid end, the engine stops, the core's
    // "stop" and durability are asked, and the receipt (under the core's
    // public identifier) becomes the last recording. A core that refuses the
    // stop leaves "finalization-failed" with
    // "capture.stop.could_not_finalize_local_recording" and fails with
    // persistenceFailed "Could not finalize local recording". It runs from
    // any active status (a claimed one too) unless a stop is already
    // finalizing; "There is no active recording" otherwise.
    rt::Async<std::expected<CaptureSnapshot, NorvalisError>> stopRecording(std::optional<std::string> expectedSessionID);

    // Stop, pause and resume of the running recording, and the answers to
    // the activity policy's warnings.
    //
    // `beginStop` claims the active recording for a stop (status stopping,
    // message "capture.stop.finalizing_recording") when no shutdown began and
    // it is recording, pausing, paused or resuming; it fails "Recording stop
    // cancelled" while shutting down and "There is no active recording"
    // otherwise. `stopClaimedRecording` finalizes only a recording so
    // claimed, with a core attached ("There is no claimed recording to stop"
    // else). Both check the expected session first, as `validateSession`.
    //
    // `pause` pauses a recording with the reason "manual" ("There is no
    // recording to pause" unless recording); `resume` resumes a paused one
    // ("There is no paused recording to resume"; "Recording resume cancelled"
    // while shutting down or cancelled; and no resume once the mixed audio
    // reached what one recording may upload). An engine that cannot pause or
    // resume leaves the recording as it was, with the failure's message.
    //
    // `dismissActivityWarning` clears the current warning and tells the
    // core; `continueRecording` answers a "no-meaningful-audio" or
    // "meeting-ended" warning by recording on ("There is no recording to
    // continue", "There is no silence warning to continue"). A core that
    // refuses either is logged as "capture:activity-policy-failed" and
    // changes nothing else.
    std::expected<void, NorvalisError> beginStop(std::optional<std::string> expectedSessionID);
    rt::Async<std::expected<CaptureSnapshot, NorvalisError>> stopClaimedRecording(
        std::optional<std::string> expectedSessionID);
    rt::Async<std::expected<CaptureSnapshot, NorvalisError>> pause(std::optional<std::string> expectedSessionID);
    rt::Async<std::expected<CaptureSnapshot, NorvalisError>> resume(std::optional<std::string> expectedSessionID);
    rt::Async<CaptureSnapshot> dismissActivityWarning();
    std::expected<CaptureSnapshot, NorvalisError> continueRecording(std::optional<std::string> expectedSessionID);
    static constexpr std::int64_t maximumUploadableMixedBytes = 1'072'693'226;

    // The automatic stops. The stop handler is given a recording the service
    // has already claimed with `beginStop` and answers the snapshot after its
    // stop; the publisher is told of what a lid stop changed.
    struct RecordingActivityUpdate {
        CaptureSnapshot snapshot;
        std::optional<std::string> completedSessionID;
    };
    using StopHandler = std::function<rt::Async<std::expected<CaptureSnapshot, NorvalisError>>(std::string sessionID)>;
    using ActivityUpdatePublisher = std::function<void(RecordingActivityUpdate)>;
    // Where a route change of the default devices goes while recording (the
    // engine's source restart; `systemOutput` for the output device).
    using RouteChangeTarget = std::function<rt::Async<void>(bool systemOutput)>;
    // Replaces both; a lid that closes while none is set stops the recording
    // on the service's own.
    void setLidHandlers(StopHandler stopHandler, ActivityUpdatePublisher publisher);
    // One tick of the core's activity policy for the running (or paused)
    // recording; nothing without one or without a core. Warnings and their
    // clearing, the inactivity countdown and a pause for the duration limit
    // are applied here; a stop the policy decides is claimed with
    // `beginStop` and handed to `stopHandler` (an inactivity or meeting-end
    // stop only while the engine's observation was current and still is).
    // The update carries the snapshot afterwards and, after a stop, the
    // stopped session.
    rt::Async<std::optional<RecordingActivityUpdate>> runActivityTick(StopHandler stopHandler);
    std::optional<std::string> activeRecordingID() const;
    std::shared_ptr<recording_engine::RecordingEngine> engine() const;

    // State the start, stop and recovery paths set; exposed for them.
    void setStartupRecovery(CaptureStartupRecoveryState state);
    void setShutdownRequested();
    std::optional<CaptureRecordingReceipt> lastRecording() const;

    // Transitions (see `TransitionWaiters`). `waitForTransition` answers true
    // at once when none runs; otherwise it parks the caller until an
    // operation ends with the status settled. Every exit of the start-up
    // recovery operations releases the waiters, so a shutdown waiting on a
    // transition never outlives the recovery that settled the status.
    rt::Async<bool> waitForTransition();

    // The running recording's identity (set by the start path).
    std::optional<std::string> sessionID() const;

    // One reading of the recording's activity meter (see `ActivityPolicy`).
    struct ActivityReading {
        std::int64_t submittedAudioBytes = 0;
        std::optional<double> activityLevel;
        std::optional<double> systemAudioLevel;
    };

    // The idle update hand-off. Claimed only while the start-up recovery is
    // ready or may be retried, no permission request runs, the service is
    // idle with no engine and no active recording, no shutdown began and the
    // core can let go of what it
    // holds only in memory (without a core nothing is held). The claim marks
    // the service as shutting down, projects the upload status again and
    // answers the snapshot. When the core still holds recordings only in
    // memory, or does not answer, the refusal is reported and nothing is
    // answered; every other refusal answers nothing silently.
    rt::Async<std::optional<CaptureSnapshot>> claimIdleUpdateHandoff();
    // Gives an idle update hand-off claim back (with the shutdown request it
    // set), then projects the upload status again; without a claim only the
    // projection runs.
    rt::Async<void> refreshUploadStatus();
    bool isUpdateHandoffClaimed() const;
    bool isShutdownRequested() const;

private:
    friend struct capture_service::TestAccess;

    // Holds the published state; outlives the service for the steps that
    // end after it is gone.
    class Publication;
    CaptureService(boost::asio::any_io_executor actors, Collaborators collaborators,
                   std::shared_ptr<Publication> publication);
    CaptureSnapshot snapshotOfOwnState() const;

    std::shared_ptr<Publication> publication_;
    Collaborators collaborators_;
    std::unique_ptr<capture_service::Parts> parts_;
    std::optional<std::string> presentedExitReminderEpisodeID_;
};

// What the application's start-up has at hand for the capture service.
struct CaptureServicePlatform {
    boost::asio::any_io_executor actors;
    boost::asio::any_io_executor blocking;
    boost::asio::any_io_executor io;
    boost::asio::any_io_executor main;
    std::shared_ptr<ports::Clock> clock;
    std::shared_ptr<Logger> logger;
    // The microphone's authorization is read here.
    std::shared_ptr<ports::AudioInputLayer> audioInputLayer;
    recording_engine::DefaultRecordingEngine::Services engineServices;
    CaptureAudioDeviceProbe::Reader audioDeviceReader;
    std::shared_ptr<ports::LidStateSource> lidSource;
    std::shared_ptr<ports::DisplayConfiguration> displays;
};

// The capture service's initialiser: every collaborator left empty in
// `collaborators` takes its production default, built from `platform`: the
// default engine factory, the diagnostics logger over the platform's logger
// with a new runtime-failure gate and the process's crash reporting, the
// audio-device probe with the core's probe timeout, the SQLite bootstrap
// phase still awaiting the bootstrap, the microphone read from the audio
// layer (always granted in the isolated mode), the process's metric
// reporters, the monotonic consent clock and sleep, and the lid observer on
// the blocking pool. The start-up recovery gate starts recovering.
std::shared_ptr<CaptureService> makeCaptureService(CaptureServicePlatform platform,
                                                   CaptureService::Collaborators collaborators);

}  // namespace norvalis::app
