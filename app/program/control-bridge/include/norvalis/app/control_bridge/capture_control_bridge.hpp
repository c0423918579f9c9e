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

#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_collaborators.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_values.hpp"
#include "norvalis/app/control_bridge/control_bridge_identity.hpp"
#include "norvalis/app/control_bridge/stale_control_descriptor.hpp"
#include "norvalis/app/control_transport/bootstrap_recovery.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/control_transport/companion_state_payloads.hpp"
#include "norvalis/app/control_transport/control_health_watcher.hpp"
#include "norvalis/app/control_transport/control_support.hpp"
#include "norvalis/app/control_transport/endpoint_directories.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/ports/alerts.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/window_activation.hpp"
#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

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
class ControlFacts;
class ControlHealth;
class DescriptorOwnership;
class LivePublication;
class UpdateHandoff;
struct BridgeComponents;
struct TestAccess;
class NorvalisCaptureConsentStart;

class NorvalisCaptureControlBridge final : public std::enable_shared_from_this<NorvalisCaptureControlBridge> {
    struct Private {};

public:
    using Coordinator = ControlBridgeCoordinator;
    using StartupFailureStage = observability::CrashReportVelmoraNorvalisStartupFailureStage;
    using ControlDirectoryIdentity = support::norvalis_private_filesystem::ControlDirectoryIdentity;
    using ControlFileIdentity = support::norvalis_private_filesystem::ControlFileIdentity;
    using ExistingDescriptorOutcome = app::control_bridge::ExistingDescriptorOutcome;
    using Sleep = ControlBridgeSleep;
    using AsyncObserver = ControlBridgeAsyncObserver;

    static std::expected<ExistingDescriptorOutcome, settings::VelmoraNorvalisOwnerLeaseError> inspectExistingDescriptor(
        const std::string& controlRoot, const std::string& ownerLock,
        const settings::VelmoraNorvalisSingleOwnerLease& lease, const std::string& endpointRoot) {
        return app::control_bridge::inspectExistingDescriptor(controlRoot, ownerLock, lease, endpointRoot);
    }

    using Hooks = ControlBridgeHooks;

    struct Configuration {
        std::shared_ptr<NorvalisCaptureServiceAccess> service;
        std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> headlessRuntime;
        std::string controlRoot;
        std::string endpointRoot;
        capture_state::CaptureRuntimeMode captureRuntimeMode = capture_state::CaptureRuntimeMode::live;
        Hooks hooks;
        // Awaited before each check of the passive ownership verifier.
        std::function<runtime::Async<void>()> ownershipBeforeCheck;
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
        std::function<runtime::Async<std::uint64_t>()> consentCountdownSeconds;
        // The shared permissions window; none: no window work at all.
        std::shared_ptr<NorvalisPermissionsWindowControlling> permissionsWindow;
        // The storage-recovery alert; none: no alert is ever shown.
        std::shared_ptr<NorvalisStorageRecoveryPresenting> storageRecoveryPresenter;
        // False: construction binds the socket but leaves the stream
        // descriptor to `publishDescriptor`, so that companions find the
        // program only once it can serve them.
        bool publishDescriptorAtConstruction = true;
    };

    using Environment = ControlBridgeEnvironment;
    using InitError = ControlBridgeInitError;

    static runtime::Async<std::expected<std::shared_ptr<NorvalisCaptureControlBridge>, InitError>> make(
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
    runtime::Async<bool> verifyDescriptorOwnership();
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
    runtime::Async<std::expected<void, control_transport::VelmoraNorvalisInitialControlPublicationError>>
    publishInitialControlState();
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
    runtime::Async<void> markBootstrapRecoveryReady();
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
    using ConsentStartFailure = ControlBridgeConsentStartFailure;
    using ConsentStartOutcome = ControlBridgeConsentStartOutcome;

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
    runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> handleUpcomingAutoRecordNotificationAction(
        overlay_presenting::UpcomingAutoRecordNotificationAction action);
    // The detected-meeting prompt's record: only while the detection is
    // still current, through the consent countdown without a meeting.
    runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> handleDetectedMeetingRecordAction(
        std::uint64_t token);
    // Held weakly; the reminder's switch to the next meeting goes through it.
    void attachNotificationCoordinator(
        const std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator>& coordinator);

private:
    friend struct control_bridge::TestAccess;

    // The features the bridge is made of, each owning its own state and
    // handed, when it is built, the features below it that it reads.
    std::unique_ptr<BridgeComponents> parts_;

    void installDefaultHooks();
    void reportStartupFailure(StartupFailureStage stage) const;

    // Fixed at construction.
    std::shared_ptr<NorvalisCaptureServiceAccess> service_;
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> headlessRuntime_;
    capture_state::CaptureRuntimeMode captureRuntimeMode_;
    std::string rootURL_;
    std::string endpointRoot_;
    std::string epoch_;
    // The owner lock of this epoch's socket directory, held while the bridge
    // lives: another start-up then never takes the directory for a leftover.
    control_transport::EndpointDirectoryOwnership endpointDirectory_;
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
    using BootstrapRecoveryError = ControlBridgeBootstrapRecoveryError;
    using BootstrapRecoveryBudgetResult = ControlBridgeBootstrapRecoveryBudgetResult;
};

}  // namespace norvalis::app::control_bridge
