#pragma once

// The capture control bridge: the one long-lived main-thread object through
// which the capture service and the headless runtime reach the companion
// clients (and, as later work lands, the overlay, reminders, meeting
// detection, permission setup, storage recovery and the update hand-off).
//
// Construction (`make`, a main-thread task) in this order: a fresh owner
// epoch (upper-case UUID) and the executable identity of this process's own
// executable (all three parts or none); the control directory made private
// and this epoch's socket directory created; the control directory's
// identity recorded; the coordinator made with the epoch, the application
// version and the bridge's host callbacks (each holding the bridge weakly);
// the coordinator started, which binds the socket; "stream-descriptor.json"
// published and its file identity recorded; the health channel started.
// A failure reports exactly one start-up stage to the failure observer:
// `controlDirectories` (directories, or "control directory is unavailable"),
// `controlRuntimeInitialization` (the coordinator could not be made),
// `controlBind` (start failed) or `controlDescriptorPublication` (the
// descriptor could not be written). From the bind on the coordinator is
// stopped before the observer hears of it, so a failed construction leaves
// no listener and no descriptor of its own.
//
// `ownsDescriptor()` is the quick test that the descriptor on disk is still
// the file this bridge wrote: the same device, inode, size and times inside
// the same control directory. Rewriting it, even with the same bytes, makes
// it false. `currentMillis()` is the injected clock's answer, or the wall
// clock in whole milliseconds since 1970 (truncated toward zero); every time
// stamp of the bridge comes from it.
//
// Lifecycle: `start` (once, never after `stop`; activates the consent start
// and starts the live maintenance and the update watcher), `stop`
// (idempotent; the health channel goes, the consent start is deactivated,
// the descriptor is unlinked only while it is still ours, the coordinator
// stops, the loops and overlay actions are cancelled, the overlay hidden).
// `isRunning` is "not stopped and the current task not cancelled".
//
// Threads: every member runs on the main executor given at construction;
// callbacks and tasks handed out hold the bridge weakly and answer a neutral
// value once it is gone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/control_transport/companion_state_payloads.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/control_bridge/control_bridge_identity.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/control_transport/control_health_watcher.hpp"
#include "norvalis/app/control_transport/control_support.hpp"
#include "norvalis/app/control_bridge/stale_control_descriptor.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/ports/alerts.hpp"
#include "norvalis/ports/clock.hpp"
#include "norvalis/ports/window_activation.hpp"
#include "norvalis/ports/workspace.hpp"
#include "norvalis/rt/task.hpp"
#include "norvalis/app/control_transport/bootstrap_recovery.hpp"

namespace norvalis::app::meeting_detection {
class MeetingDetector;
class NorvalisNotificationCoordinator;
}  // namespace norvalis::app::meeting_detection
namespace norvalis::app::headless {
class VelmoraNorvalisHeadlessRuntime;
}  // namespace norvalis::app::headless

namespace norvalis::app::control_bridge {

class BootstrapRecoveryOwner;
class ClientPolicy;
class CompanionRequests;
class ConsentStartWiring;
class ControlFacts;
class ControlHealth;
class ControlHost;
class ControlStatePayload;
class DescriptorOwnership;
class LivePublication;
class RecordActions;
class LiveMaintenance;
class PermissionFlow;
class RecordingOverlay;
class SnapshotPresentation;
class StorageRecovery;
class UpdateHandoff;
struct TestAccess;
class NorvalisCaptureConsentStart;

// Which system permission a settings pane is opened for.
enum class NorvalisPermissionKind { microphone, systemAudio };

// The core's pending local storage reset as the bridge sees it: one episode
// per token; kind 1 pending but not presentable now, 2 awaiting the user's
// decision, 3 put off, 4 reset running, 5 reset done (restart needed);
// interruption 3 when an earlier reset was interrupted; scope 1 when only
// cached data would be deleted.
struct NorvalisStorageRecoverySnapshot {
    std::uint64_t token = 0;
    std::uint32_t kind = 0;
    std::uint32_t interruption = 0;
    std::uint32_t scope = 0;
    friend bool operator==(const NorvalisStorageRecoverySnapshot&, const NorvalisStorageRecoverySnapshot&) = default;
};

// The storage-recovery alert (the window's presenter, or a stand-in that
// shows nothing and never decides). Main executor only.
//   - `token`: the token of the alert shown; none when no alert is up.
//   - `present`: one alert for the token (a repeat for the token and flags
//     already shown does nothing). Its reset button answers the completion
//     with reset true and leaves the alert up, disabled; putting it off
//     tears it down and answers reset false.
//   - `presentFailure`: the shown alert reports that the reset failed.
//   - `tearDownAlert`: the alert goes and its completion is released.
//   - `applicationHasModalWindow`: the application's modal-window test.
class NorvalisStorageRecoveryPresenting {
public:
    virtual ~NorvalisStorageRecoveryPresenting() = default;
    using Completion = std::function<void(std::uint64_t token, bool reset)>;
    virtual std::optional<std::uint64_t> token() const = 0;
    virtual void present(std::uint64_t token, bool recordingsMayBeDeleted, bool interruptedReset,
                         Completion completion) = 0;
    virtual void presentFailure() = 0;
    virtual void tearDownAlert() = 0;
    virtual bool applicationHasModalWindow() const { return false; }
};

// What the bridge asks of the capture service, by topic: one small
// interface each, so a component that needs one topic depends on that one.
// `NorvalisCaptureServiceAccess` is all of them together, the view the
// bridge is configured with; the real service is reached through
// `captureServiceAccess`. Tests may script failures and timing.

// The service's state as the companion state, the overlay and the facts
// show it.
class NorvalisCaptureStateAccess {
public:
    virtual ~NorvalisCaptureStateAccess() = default;
    virtual rt::Async<void> refreshMicrophonePermission() = 0;
    virtual rt::Async<capture_state::CaptureSnapshot> makeSnapshot() = 0;
    // Refreshes the microphone permission and the upload status before it
    // answers.
    virtual rt::Async<capture_state::CaptureSnapshot> snapshot() { co_return co_await makeSnapshot(); }
    // What the control facts carry beside the snapshot. A service that keeps
    // no such record answers none, false and false.
    virtual rt::Async<std::optional<companion_contract::CompanionRecordingSummary>> recordingSummary() { co_return std::nullopt; }
    virtual rt::Async<bool> retainsVolatileRecordings() { co_return false; }
    // The active recording's meeting identifier in that account scope.
    virtual rt::Async<std::optional<std::string>> activeRecordingScope(std::string) { co_return std::nullopt; }
    // Whether audio is being captured now.
    virtual rt::Async<bool> isCaptureActive() = 0;
    // Main executor, without waking the service: what `makeSnapshot`,
    // `isCaptureActive` and an activity tick would find now, as the
    // service's last step left it. None when the access cannot tell; the
    // caller then asks the service.
    virtual std::optional<capture_service::CapturePublishedState> publishedState() { return std::nullopt; }
    // Fails while a required update blocks every start.
    virtual rt::Async<std::expected<void, support::NorvalisError>> requiredUpdateAllowsStart() {
        co_return std::expected<void, support::NorvalisError>{};
    }
};

// The recording's controls, each checking the expected session first, and
// the automatic stops the service decides on by itself.
class NorvalisCaptureRecordingAccess {
public:
    virtual ~NorvalisCaptureRecordingAccess() = default;
    // Gives up a pending consent start unless it was already committed.
    virtual rt::Async<void> cancelPendingConsentStartIfUncommitted() = 0;
    // Gives up a pending consent start.
    virtual rt::Async<void> cancelPendingConsentStart() = 0;
    using Outcome = std::expected<capture_state::CaptureSnapshot, support::NorvalisError>;
    virtual rt::Async<std::expected<void, support::NorvalisError>> beginStop(std::optional<std::string> session) = 0;
    virtual rt::Async<Outcome> stopClaimedRecording(std::optional<std::string> session) = 0;
    virtual rt::Async<Outcome> stopRecording(std::optional<std::string> session) = 0;
    virtual rt::Async<Outcome> pause(std::optional<std::string> session) = 0;
    virtual rt::Async<Outcome> resume(std::optional<std::string> session) = 0;
    virtual rt::Async<std::expected<void, support::NorvalisError>> validateSession(std::optional<std::string> session) = 0;
    virtual rt::Async<capture_state::CaptureSnapshot> dismissActivityWarning() = 0;
    virtual rt::Async<Outcome> continueRecording(std::optional<std::string> session) = 0;
    virtual rt::Async<void> setLidHandlers(capture_service::CaptureService::StopHandler stop,
                                           capture_service::CaptureService::ActivityUpdatePublisher publisher) = 0;
    virtual rt::Async<std::optional<capture_service::CaptureService::RecordingActivityUpdate>> runActivityTick(
        capture_service::CaptureService::StopHandler stop) = 0;
};

// What permission flows and companion requests ask. Each answers the
// snapshot after the request (a refusal, such as a recording running or
// another request under way, shows only in its message); a service that
// knows no permissions answers the snapshot alone.
class NorvalisCapturePermissionAccess : public virtual NorvalisCaptureStateAccess {
public:
    ~NorvalisCapturePermissionAccess() override = default;
    virtual rt::Async<capture_state::CaptureSnapshot> requestMicrophonePermission() { co_return co_await makeSnapshot(); }
    virtual rt::Async<capture_state::CaptureSnapshot> requestSystemAudioPermission(bool) { co_return co_await makeSnapshot(); }
    // The permission setup's re-read of devices and the microphone.
    virtual rt::Async<capture_state::CaptureSnapshot> recheckPermissions() { co_return co_await makeSnapshot(); }
    // A companion's re-check, which never prompts.
    virtual rt::Async<capture_state::CaptureSnapshot> requestPermissions() { co_return co_await makeSnapshot(); }
};

// The upload requests, answered with the core's JSON bytes.
class NorvalisCaptureUploadAccess {
public:
    virtual ~NorvalisCaptureUploadAccess() = default;
    using CoreAnswer = std::expected<std::string, capture_service::CaptureService::RequestError>;
    virtual rt::Async<CoreAnswer> uploadQueueSnapshot(std::string, std::uint64_t) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"Recording runtime unavailable"}});
    }
    virtual rt::Async<CoreAnswer> retryUpload(std::string, std::string) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"Recording runtime unavailable"}});
    }
};

// The start-up recovery, the storage recovery and the update hand-off.
class NorvalisCaptureRecoveryAccess {
public:
    virtual ~NorvalisCaptureRecoveryAccess() = default;
    // Any thread.
    virtual bool isAwaitingSQLiteBootstrap() { return false; }
    // Start-up is held by a terminal failure of the store's bootstrap that
    // may be retried. A service that keeps no such state answers false.
    virtual rt::Async<bool> isStartupBlockedBySQLiteFailure() { co_return false; }
    virtual rt::Async<bool> canRetryStartupRecovery() { co_return false; }
    // The update hand-off. The idle claim stops the service taking new work
    // and answers its snapshot (none when refused); after a terminal SQLite
    // start-up failure the same claim is taken for a restart; the upload
    // status refresh gives an idle claim back. A service that knows none of
    // this refuses every claim.
    virtual rt::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff() { co_return std::nullopt; }
    virtual rt::Async<std::optional<capture_state::CaptureSnapshot>> retryAfterSQLiteFailure() { co_return std::nullopt; }
    virtual rt::Async<void> refreshUploadStatus() { co_return; }
    // Storage recovery. The snapshot is none while nothing is to recover,
    // once the service shuts down or was handed off, and without a core; the
    // core's failure is passed on. The dismissal answers whether the core
    // took it; the reset answers the core's status (0: done), none when the
    // service refused it; the runtime's requirement is none without a
    // runtime. A service without a core answers all of these so.
    using StorageRecoveryAnswer =
        std::expected<std::optional<NorvalisStorageRecoverySnapshot>, core_bridge::VelmoraNorvalisCoreBridge::BridgeError>;
    virtual rt::Async<StorageRecoveryAnswer> storageRecoverySnapshot(bool) {
        co_return std::optional<NorvalisStorageRecoverySnapshot>{};
    }
    virtual rt::Async<bool> dismissStorageRecovery(std::uint64_t) { co_return false; }
    virtual rt::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t, bool) { co_return std::nullopt; }
    virtual rt::Async<std::optional<bool>> sharedRuntimeRequiresStorageReset() { co_return std::nullopt; }
    // Brings the encryption metrics up to date (a reset writes encryption
    // events).
    virtual rt::Async<void> reportEncryptionMetrics() { co_return; }
};

// What the control facts and the state publication read of the service:
// the snapshot when asked for (as `snapshot` answers it), the recording
// summary, whether volatile recordings are kept, the active recording's
// meeting in the scope given, and whether a failed store bootstrap holds
// start-up. The snapshot is shared, never changed, by the steps that read it.
struct NorvalisCaptureFactsReading {
    std::shared_ptr<const capture_state::CaptureSnapshot> snapshot;
    std::optional<companion_contract::CompanionRecordingSummary> summary;
    bool retainsVolatileRecordings = false;
    std::optional<std::string> meetingID;
    bool startupBlockedBySQLiteFailure = false;
};

// Every topic together. The bases are virtual so that an implementation may
// be put together from one part per topic.
class NorvalisCaptureServiceAccess : public virtual NorvalisCaptureStateAccess,
                                     public virtual NorvalisCaptureRecordingAccess,
                                     public virtual NorvalisCapturePermissionAccess,
                                     public virtual NorvalisCaptureUploadAccess,
                                     public virtual NorvalisCaptureRecoveryAccess {
public:
    ~NorvalisCaptureServiceAccess() override = default;
    // Everything the facts read, answered as the single questions answer
    // it, one after another; the real service answers all of it in one
    // visit.
    virtual rt::Async<NorvalisCaptureFactsReading> factsReading(bool freshSnapshot, std::optional<std::string> scope);
};

// The recording overlay as the bridge drives it (the window's presenter, or
// a test's stand-in). Main executor only.
class NorvalisRecordingOverlayPresenting {
public:
    virtual ~NorvalisRecordingOverlayPresenting() = default;
    virtual void update(const overlay_presenting::RecordingOverlayState& state) = 0;
    virtual void hide() = 0;
    // Ends when the panel has finished showing the saved phase.
    virtual rt::Async<void> awaitSavedConfirmationDismissal() = 0;
    virtual bool isConsentCountdownVisible() const = 0;
    // Takes the panel down before a reminder's switch to the next meeting;
    // answers whether it was taken down.
    virtual rt::Async<bool> dismissForRecordingTransition() { co_return true; }
};

// The upcoming-meeting reminder as the bridge drives it. Main executor only.
class NorvalisUpcomingReminderPresenting {
public:
    virtual ~NorvalisUpcomingReminderPresenting() = default;
    // Every capture snapshot the bridge presents: the next-meeting facts and
    // the readiness the reminder follows.
    virtual void captureSnapshotPresented(const capture_state::CaptureSnapshot&) {}
    // True when the next meeting's reminder took the overlay over.
    virtual bool performNextMeetingAction(std::chrono::system_clock::time_point now) = 0;
    virtual void shutdown() = 0;
    // What a record-now asks of the reminder: whether `notification` still
    // stands under a revocation count read earlier, the suppression token of
    // the reminder shown now, and hiding the reminder while that token is
    // still the current one. A presenter that keeps none of this answers
    // "not current" and no token.
    virtual std::uint64_t recordingContextRevocation() const { return 0; }
    virtual bool isCandidateCurrent(const overlay_presenting::UpcomingAutoRecordNotification&, std::uint64_t) const { return false; }
    virtual std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> currentSuppressionToken() const {
        return std::nullopt;
    }
    virtual void suppress(const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken&) {}
};

// The permissions window's vocabulary: which permission it is about, and
// what it is doing (asking, sending the user to the settings, or showing
// that something went wrong).
enum class NorvalisPermissionPhase { idle, requesting, waitingForSettings, error };

struct NorvalisPermissionsWindowContent {
    NorvalisPermissionKind kind = NorvalisPermissionKind::microphone;
    NorvalisPermissionPhase phase = NorvalisPermissionPhase::idle;
    capture_state::CapturePermissionState microphone = capture_state::CapturePermissionState::notDetermined;
    capture_state::CapturePermissionState systemAudio = capture_state::CapturePermissionState::notDetermined;
    // Already localized.
    std::string message;
    friend bool operator==(const NorvalisPermissionsWindowContent&, const NorvalisPermissionsWindowContent&) = default;
};

// The application's one shared permissions window, as the bridge drives it
// (the window controller, or a test's stand-in). The bridge asks nothing of
// it unless the application shell says there is an application. Main
// executor only.
//   - `hasSharedWindow`: the shared window exists (it is open).
//   - `present`: an open window is updated in place; otherwise the window is
//     created and shown and the application brought to the front.
//   - The permission setup's waiting window: on an open window
//     `beginPresentation` then `updatePermissionStates`; otherwise
//     `configure` makes the shared window (its cancel button closes it and
//     then runs the cancel callback). Then `setOpeningSettings` (a settings
//     launch of the window is still under way), `showWindow` (centred only
//     for a new window) and `scheduleIdleClose`.
//   - `openSystemSettings`: the system's settings at that permission.
class NorvalisPermissionsWindowControlling {
public:
    virtual ~NorvalisPermissionsWindowControlling() = default;
    using SettingsOpener = std::function<void(NorvalisPermissionKind)>;
    virtual bool hasSharedWindow() const = 0;
    virtual void present(const NorvalisPermissionsWindowContent& content) = 0;
    virtual void beginPresentation(SettingsOpener opener) = 0;
    virtual void updatePermissionStates(const NorvalisPermissionsWindowContent& content) = 0;
    virtual void configure(const NorvalisPermissionsWindowContent& content, SettingsOpener opener) = 0;
    virtual void setCancelCallback(std::function<void()> callback) = 0;
    virtual void setOpeningSettings(bool opening) = 0;
    virtual void showWindow(bool centred) = 0;
    virtual void scheduleIdleClose() = 0;
    virtual void openSystemSettings(NorvalisPermissionKind kind) = 0;
    virtual void closeShared() = 0;
};

std::shared_ptr<NorvalisCaptureServiceAccess> captureServiceAccess(std::shared_ptr<capture_service::CaptureService> service);

// The capture service as the consent start reaches it. The real service is
// reached through `consentCaptureService`; without one the bridge refuses
// every start.
class NorvalisConsentCaptureService {
public:
    virtual ~NorvalisConsentCaptureService() = default;
    virtual rt::Async<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>> beginConsentStart(
        capture_state::CaptureStartContext context, bool companionStart, bool allowsPartialAudioSources,
        capture_service::CaptureService::TransitionPresenter presentTransition, std::uint64_t seconds,
        capture_service::CaptureService::ConsentPresenter presentConsent) = 0;
    virtual rt::Async<void> confirmConsent(std::uint64_t attemptID) = 0;
    virtual rt::Async<capture_state::CaptureSnapshot> cancelConsent(std::uint64_t attemptID, bool userInitiated) = 0;
    virtual rt::Async<void> cancelPendingConsentStart() = 0;
    virtual rt::Async<capture_state::CaptureSnapshot> snapshot() = 0;
};

std::shared_ptr<NorvalisConsentCaptureService> consentCaptureService(std::shared_ptr<capture_service::CaptureService> service);

class NorvalisCaptureControlBridge final : public std::enable_shared_from_this<NorvalisCaptureControlBridge> {
    struct Private {};

public:
    using Coordinator = control_transport::NorvalisCaptureCompanionControlV2Coordinator;
    using StartupFailureStage = observability::CrashReportVelmoraNorvalisStartupFailureStage;
    using ControlDirectoryIdentity = support::NorvalisPrivateFilesystem::ControlDirectoryIdentity;
    using ControlFileIdentity = support::NorvalisPrivateFilesystem::ControlFileIdentity;
    using ExistingDescriptorOutcome = app::control_bridge::ExistingDescriptorOutcome;
    using Sleep = std::function<rt::Async<void>(std::uint64_t nanoseconds)>;
    using AsyncObserver = std::function<rt::Async<void>()>;

    static std::expected<ExistingDescriptorOutcome, settings::VelmoraNorvalisOwnerLeaseError> inspectExistingDescriptor(
        const std::string& controlRoot, const std::string& ownerLock, const settings::VelmoraNorvalisSingleOwnerLease& lease,
        const std::string& endpointRoot) {
        return app::control_bridge::inspectExistingDescriptor(controlRoot, ownerLock, lease, endpointRoot);
    }

    // The injection points. An empty function is an absent hook: a defaulted
    // hook then takes its default, an observer does nothing.
    struct Hooks {
        std::function<rt::Async<bool>()> confirmRequiredUpdateForNativeStart;
        std::function<rt::Async<bool>(NorvalisPermissionKind)> openSettingsForPermission;
        std::function<void()> synchronousOwnershipCheckObserver;
        std::function<rt::Async<settings::VelmoraNorvalisHeadlessSnapshot>()> heartbeatHeadlessSnapshot;
        std::function<std::int64_t()> currentTimeMillis;
        AsyncObserver beforeCachedCaptureStatePublication;
        AsyncObserver afterHeartbeatCaptureStateSnapshot;
        AsyncObserver afterStorageRecoverySnapshot;
        std::function<rt::Async<void>(overlay_presenting::RecordingOverlayAction)> beforeRecordingOverlayAction;
        std::function<rt::Async<bool>()> updateHandoffRegistrationProbe;
        AsyncObserver beforeUpdateHandoffTermination;
        std::function<rt::Async<bool>(std::string token)> commitLiveUpdateHandoffClaim;
        // Any thread; answering false fails the listener's activation.
        std::function<bool()> beforeHealthListenerActivation;
        std::function<void(const std::string& descriptorPath)> beforeDescriptorStopUnlink;
        std::function<void()> requestApplicationTermination;
        AsyncObserver prepareSettingsForStorageReset;
        AsyncObserver reopenSettingsAfterStorageResetFailure;
        std::function<rt::Async<std::optional<std::string>>(std::string, std::optional<std::string>)>
            currentHomeSnapshot;
        std::function<rt::Async<std::vector<Coordinator::WorkspaceChange>>(std::string)> currentWorkspaceChanges;
        Sleep updateWatcherSleep;
        Sleep automaticStopRetrySleep;
        Sleep savedConfirmationSleep;
        std::function<double()> automaticStopRetryJitter;
        std::function<void()> pollIterationObserver;
        std::function<void(observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind)> bridgeRequestFailureObserver;
        std::function<std::optional<std::string>()> frontmostVexilBundleIdentifier;
        std::function<bool(const std::string&)> activateVexilApplication;
        std::shared_ptr<observability::Logger> overlayDiagnosticsLogger;
        // Any thread.
        std::function<bool()> bootstrapRecoveryOwnerIsCurrent;
        // The parts of the machine the program could not reach, written
        // into the state facts as "unavailable" when not empty (an array of
        // {"part", "reason"}); any thread.
        std::function<nlohmann::json()> unavailableParts;
    };

    struct Configuration {
        std::shared_ptr<NorvalisCaptureServiceAccess> service;
        std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> headlessRuntime;
        std::string controlRoot;
        std::string endpointRoot;
        capture_state::CaptureRuntimeMode captureRuntimeMode = capture_state::CaptureRuntimeMode::live;
        Hooks hooks;
        // Awaited before each check of the passive ownership verifier.
        std::function<rt::Async<void>()> ownershipBeforeCheck;
        Coordinator::BeforeInitializeResponse beforeInitializeResponse;
        std::function<void(StartupFailureStage)> startupFailureObserver;
        // The required-update policy (the headless runtime's when absent) and
        // the runtime's client-eligibility calls; without either, start
        // installs no client-policy handler.
        std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
        std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> headlessEligibility;
        // The consent start's view of the capture service; without one every
        // start is refused. Its countdown length (the headless runtime's
        // automation timing when absent, else 0 s).
        std::shared_ptr<NorvalisConsentCaptureService> consentService;
        std::function<rt::Async<std::uint64_t>()> consentCountdownSeconds;
        // The shared permissions window; none: no window work at all.
        std::shared_ptr<NorvalisPermissionsWindowControlling> permissionsWindow;
        // The storage-recovery alert; none: no alert is ever shown.
        std::shared_ptr<NorvalisStorageRecoveryPresenting> storageRecoveryPresenter;
        // False: construction binds the socket but leaves the stream
        // descriptor to `publishDescriptor`, so that companions find the
        // program only once it can serve them.
        bool publishDescriptorAtConstruction = true;
    };

    // Where the bridge's work runs and what it reads from the system.
    struct Environment {
        rt::asio::any_io_executor main;
        Coordinator::Environment coordinator;
        control_transport::DarwinControlHealthWatcher::Environment healthWatcher;
        // Runs the passive ownership verifier.
        rt::asio::any_io_executor verifierPool;
        // Where the headless refresh a heartbeat will use runs ahead of it:
        // each heartbeat starts the next one's refresh there and then finds
        // its answer ready, instead of waiting for a refresh of its own. The
        // headless runtime's actor when the bridge has one and the heartbeat
        // hook is the default; none: every heartbeat waits for its refresh.
        rt::asio::any_io_executor headlessRefreshAhead;
        // The plain task sleeps of the defaulted sleep hooks.
        std::shared_ptr<ports::Clock> clock;
        // The front application and the companion windows, for the
        // defaulted companion hooks; none answers none and false.
        std::shared_ptr<ports::Workspace> workspace;
        std::shared_ptr<ports::WindowActivation> windows;
        // The application shell and alerts of the required-update gate.
        std::shared_ptr<ports::AppShell> shell;
        std::shared_ptr<ports::AlertPresenter> alerts;
        // This process's executable; `ownExecutablePath()` when absent.
        std::optional<std::string> executablePath;
        std::string companionVersion;
        // The control app target handed to the update registration probe.
        std::string controlAppTarget = "velmora-norvalis";
        // The core's table (the C interface's own by default).
        core_bridge::VelmoraNorvalisCoreBridge::CoreFunctions coreFunctions;
        // The system log's one-line failures; syslog(LOG_USER|LOG_ERR) by default.
        std::function<void(std::string_view)> systemLog;
        // Records one telemetry failure; the crash-report monitor's by default.
        std::function<void(observability::CrashReportVelmoraNorvalisFailure)> captureFailure;
        // Flushes pending telemetry, waiting at most the given seconds; the
        // crash-report monitor's by default.
        std::function<rt::Async<void>(double timeoutSeconds)> flushTelemetry;
    };

    using InitError = std::variant<support::PlatformError, control_transport::ControlError, Coordinator::ControlError,
                                   control_transport::DarwinControlStreamServerError, control_transport::NorvalisCaptureControlUtilities::DescriptorWriteError>;

    static rt::Async<std::expected<std::shared_ptr<NorvalisCaptureControlBridge>, InitError>> make(
        Configuration configuration, Environment environment);

    NorvalisCaptureControlBridge(Private, Configuration configuration, Environment environment);
    ~NorvalisCaptureControlBridge();
    NorvalisCaptureControlBridge(const NorvalisCaptureControlBridge&) = delete;
    NorvalisCaptureControlBridge& operator=(const NorvalisCaptureControlBridge&) = delete;

    // ---- identity
    const std::string& epoch() const noexcept { return epoch_; }
    const std::string& rootURL() const noexcept { return rootURL_; }
    const std::string& descriptorURL() const noexcept;
    capture_state::CaptureRuntimeMode captureRuntimeMode() const noexcept { return captureRuntimeMode_; }
    const std::shared_ptr<Coordinator>& liveControlCoordinator() const noexcept { return liveControlCoordinator_; }
    const Hooks& hooks() const noexcept { return hooks_; }

    // ---- descriptor ownership
    // Writes the stream descriptor for the bound socket and records its
    // identity, first removing what this user left at its name that the
    // writer may not replace (logged with what it was). Construction does
    // it unless configured otherwise.
    std::expected<void, InitError> publishDescriptor();
    bool ownsDescriptor();
    // True only while the bridge runs and the descriptor on disk, and the
    // identity recorded, are still the ones this bridge published. Answered
    // at once from the kept identity while no change notification came;
    // otherwise the walk runs off the main executor.
    rt::Async<bool> verifyDescriptorOwnership();
    // The injected clock, or the wall clock in whole milliseconds.
    std::int64_t currentMillis() const;

    // ---- lifecycle
    // The first control state, before `start`: the capture service's fresh
    // snapshot written authoritatively, at most four times, sleeping 20, 40
    // and 80 ms after the first three failures (each failure reported once
    // and to the coordinator's failure report). `inactive` when the bridge
    // does not run (a cancelled task included) or lost its descriptor before
    // a write; `unavailable` after the fourth failure, or when it stopped or
    // lost its descriptor after a failed write.
    rt::Async<std::expected<void, control_transport::VelmoraNorvalisInitialControlPublicationError>> publishInitialControlState();
    static constexpr std::uint64_t initialPublicationRetryNanoseconds[3] = {20'000'000, 40'000'000, 80'000'000};

    // Once, never after `stop`: installs the client-policy handler, which
    // while a required update blocks starts tells meeting detection that
    // recording is unavailable, gives up an uncommitted consent start and
    // publishes the current state, in that order.
    void start();
    void stop();
    // Holds meeting detection weakly (a running bridge only); the detector
    // attached before resets its recording context, the new one starts
    // without a scope and is then shown the capture service's snapshot.
    void attachMeetingDetector(const std::shared_ptr<meeting_detection::MeetingDetector>& detector);
    // Once the capture service came up: when its start-up recovery is ready,
    // its store no longer awaited and its admission open, and this process
    // is still the bootstrap-recovery owner, the restart budget is told
    // "ready" (a failure is only not recorded).
    rt::Async<void> markBootstrapRecoveryReady();
    // The overlay's two switches: the feature-flag notice's notch overlay
    // (off without a headless snapshot) and the user's sound effects (on
    // without one).
    bool notchOverlayEnabled() const;
    bool soundEffectsEnabled() const;
    bool isRunning() const noexcept;
    bool isStopped() const noexcept { return stopped_; }

    // The termination-signal bracket. `begin` answers a fresh token only
    // while the bridge runs, owns its descriptor and no update hand-off
    // state, permission setup, overlay action or other admission is held;
    // it then holds the hand-off admission flag. `confirm` answers whether
    // the token still owns the admission and the rest still holds; `release`
    // gives the admission back only to its owner.
    std::optional<std::string> beginCaptureAwareSignalAdmission();
    bool confirmCaptureAwareSignalAdmission(const std::optional<std::string>& token);
    void releaseCaptureAwareSignalAdmission(const std::optional<std::string>& token);

    // ---- consent start: what every recording start answers (the consent
    // countdown in the overlay, fenced by this bridge's ownership, terminal
    // stops and the update hand-off)
    using ConsentStartFailure =
        std::variant<control_transport::ControlError, core_bridge::NorvalisRequiredUpdatePolicy::StartCancelled, capture_service::CaptureService::ConsentError>;
    using ConsentStartOutcome = std::expected<capture_state::CaptureSnapshot, ConsentStartFailure>;

    // ---- the overlay
    // The recording overlay and the reminder presenter (held weakly; a
    // running bridge that owns its descriptor only), and the overlay's
    // buttons: consent actions go to the consent start, dismissAttention
    // closes a failed-save overlay, every other action runs as one task (at
    // most one stop task at a time).
    void attachRecordingOverlay(const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay);
    void attachUpcomingAutoRecordNotification(const std::shared_ptr<NorvalisUpcomingReminderPresenting>& presenter);
    void handleRecordingOverlayAction(const overlay_presenting::RecordingOverlayAction& action);

    // ---- record actions of reminders and detected-meeting prompts
    // The reminder's choice: dismiss answers `started`; record now may
    // first stop a running recording of another meeting (only while the
    // reminder's meeting has not ended), may run the permission setup, then
    // starts through the consent countdown.
    rt::Async<overlay::UpcomingAutoRecordNotificationActionResult> handleUpcomingAutoRecordNotificationAction(
        overlay_presenting::UpcomingAutoRecordNotificationAction action);
    // The detected-meeting prompt's record: only while the detection is
    // still current, through the consent countdown without a meeting.
    rt::Async<overlay::UpcomingAutoRecordNotificationActionResult> handleDetectedMeetingRecordAction(std::uint64_t token);
    // Held weakly; the reminder's switch to the next meeting goes through it.
    void attachNotificationCoordinator(const std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator>& coordinator);

private:
    friend class control_bridge::CompanionRequests;
    friend class control_bridge::ConsentStartWiring;
    friend class control_bridge::ControlHost;
    friend class control_bridge::ControlStatePayload;
    friend class control_bridge::LiveMaintenance;
    friend class control_bridge::PermissionFlow;
    friend class control_bridge::RecordActions;
    friend class control_bridge::RecordingOverlay;
    friend class control_bridge::SnapshotPresentation;
    friend class control_bridge::StorageRecovery;
    friend struct control_bridge::TestAccess;

    // The features the bridge is made of, each owning its own state and
    // reaching the others through their own faces.
    struct Components;
    std::unique_ptr<Components> parts_;

    void installDefaultHooks();
    void reportStartupFailure(StartupFailureStage stage) const;

    // Fixed at construction.
    std::shared_ptr<NorvalisCaptureServiceAccess> service_;
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> headlessRuntime_;
    capture_state::CaptureRuntimeMode captureRuntimeMode_;
    std::string rootURL_;
    std::string endpointRoot_;
    std::string epoch_;
    Hooks hooks_;
    Coordinator::BeforeInitializeResponse beforeInitializeResponse_;
    std::function<void(StartupFailureStage)> startupFailureObserver_;
    Environment environment_;

    // Mutable state, main executor only.
    std::shared_ptr<Coordinator> liveControlCoordinator_;
    bool stopped_ = false;
    bool started_ = false;
    bool publishDescriptorAtConstruction_ = true;

public:
    using BootstrapRecoveryError = control_transport::NorvalisCaptureControlUtilities::BootstrapRecoveryError;
    using BootstrapRecoveryBudgetResult = std::expected<companion_contract::CompanionBootstrapRecoveryStatus, BootstrapRecoveryError>;
};

}  // namespace norvalis::app::control_bridge
