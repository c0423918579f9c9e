#pragma once

// The values the capture control bridge is configured and answers with: its
// injection points, where its work runs, why it could not be made, and what
// a recording start and the bootstrap-recovery budget answer. The bridge
// names each as a member type; its components include this header rather
// than the bridge's own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_collaborators.hpp"
#include "norvalis/app/control_transport/bootstrap_recovery.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "norvalis/app/control_transport/control_health_watcher.hpp"
#include "norvalis/app/control_transport/control_support.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"
#include "norvalis/app/ports/alerts.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/window_activation.hpp"
#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::control_bridge {

using ControlBridgeCoordinator = control_transport::NorvalisCaptureCompanionControlV2Coordinator;
using ControlBridgeSleep = std::function<runtime::Async<void>(std::uint64_t nanoseconds)>;
using ControlBridgeAsyncObserver = std::function<runtime::Async<void>()>;

// The injection points. An empty function is an absent hook: a defaulted
// hook then takes its default, an observer does nothing.
struct ControlBridgeHooks {
    std::function<runtime::Async<bool>()> confirmRequiredUpdateForNativeStart;
    std::function<runtime::Async<bool>(NorvalisPermissionKind)> openSettingsForPermission;
    std::function<void()> synchronousOwnershipCheckObserver;
    std::function<runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot>()> heartbeatHeadlessSnapshot;
    std::function<std::int64_t()> currentTimeMillis;
    ControlBridgeAsyncObserver beforeCachedCaptureStatePublication;
    ControlBridgeAsyncObserver afterHeartbeatCaptureStateSnapshot;
    ControlBridgeAsyncObserver afterStorageRecoverySnapshot;
    std::function<runtime::Async<void>(overlay_presenting::RecordingOverlayAction)> beforeRecordingOverlayAction;
    std::function<runtime::Async<bool>()> updateHandoffRegistrationProbe;
    ControlBridgeAsyncObserver beforeUpdateHandoffTermination;
    std::function<runtime::Async<bool>(std::string token)> commitLiveUpdateHandoffClaim;
    // Any thread; answering false fails the listener's activation.
    std::function<bool()> beforeHealthListenerActivation;
    std::function<void(const std::string& descriptorPath)> beforeDescriptorStopUnlink;
    std::function<void()> requestApplicationTermination;
    ControlBridgeAsyncObserver prepareSettingsForStorageReset;
    ControlBridgeAsyncObserver reopenSettingsAfterStorageResetFailure;
    std::function<runtime::Async<std::optional<std::string>>(std::string, std::optional<std::string>)>
        currentHomeSnapshot;
    std::function<runtime::Async<std::vector<ControlBridgeCoordinator::WorkspaceChange>>(std::string)>
        currentWorkspaceChanges;
    ControlBridgeSleep updateWatcherSleep;
    ControlBridgeSleep automaticStopRetrySleep;
    ControlBridgeSleep savedConfirmationSleep;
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

// Where the bridge's work runs and what it reads from the system.
struct ControlBridgeEnvironment {
    runtime::asio::any_io_executor main;
    ControlBridgeCoordinator::Environment coordinator;
    control_transport::DarwinControlHealthWatcher::Environment healthWatcher;
    // Runs the passive ownership verifier.
    runtime::asio::any_io_executor verifierPool;
    // Where the headless refresh a heartbeat will use runs ahead of it:
    // each heartbeat starts the next one's refresh there and then finds
    // its answer ready, instead of waiting for a refresh of its own. The
    // headless runtime's actor when the bridge has one and the heartbeat
    // hook is the default; none: every heartbeat waits for its refresh.
    runtime::asio::any_io_executor headlessRefreshAhead;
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
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions coreFunctions;
    // The system log's one-line failures; syslog(LOG_USER|LOG_ERR) by default.
    std::function<void(std::string_view)> systemLog;
    // Records one telemetry failure; the crash-report monitor's by default.
    std::function<void(observability::CrashReportVelmoraNorvalisFailure)> captureFailure;
    // Flushes pending telemetry, waiting at most the given seconds; the
    // crash-report monitor's by default.
    std::function<runtime::Async<void>(double timeoutSeconds)> flushTelemetry;
};

using ControlBridgeInitError =
    std::variant<support::PlatformError, control_transport::ControlError, ControlBridgeCoordinator::ControlError,
                 control_transport::DarwinControlStreamServerError,
                 control_transport::norvalis_capture_control_utilities::DescriptorWriteError>;

using ControlBridgeConsentStartFailure =
    std::variant<control_transport::ControlError, core_bridge::NorvalisRequiredUpdatePolicy::StartCancelled,
                 capture_service::CaptureService::ConsentError>;
using ControlBridgeConsentStartOutcome =
    std::expected<capture_state::CaptureSnapshot, ControlBridgeConsentStartFailure>;

using ControlBridgeBootstrapRecoveryError =
    control_transport::norvalis_capture_control_utilities::BootstrapRecoveryError;
using ControlBridgeBootstrapRecoveryBudgetResult =
    std::expected<companion_contract::CompanionBootstrapRecoveryStatus, ControlBridgeBootstrapRecoveryError>;

}  // namespace norvalis::app::control_bridge
