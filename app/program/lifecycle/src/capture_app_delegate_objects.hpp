#pragma once

// What the application delegate owns, shared by its start-up and its
// termination. Private to the lifecycle module.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_app_meeting_detection.hpp"
#include "capture_app_presenters.hpp"
#include "capture_app_runtime_services.hpp"
#include "deferred_capture_service_access.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/core_bridge/core_auth_provider.hpp"
#include "norvalis/app/core_bridge/core_calendar_planner.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/home_cache/home_cache_runtime.hpp"
#include "norvalis/app/lifecycle/permissions_window_controller.hpp"
#include "norvalis/app/lifecycle/resource_sampling.hpp"
#include "norvalis/app/lifecycle/wake_recovery.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/observability/file_logger.hpp"
#include "norvalis/app/overlay/overlay_placement_store.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/settings/settled_calendar_sync.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "startup_preparation.hpp"
#include "tls_peer_log.hpp"

namespace norvalis::app::lifecycle {

// The overlay placement store is built before the file logger; its few
// messages reach the file logger once that exists.
class ForwardingLogger final : public observability::Logger {
public:
    void setTarget(std::shared_ptr<observability::Logger> target) { target_ = std::move(target); }
    runtime::Async<void> log(observability::LogLevel level, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        if (auto target = target_) co_await target->log(level, std::move(message), std::move(metadata));
    }

private:
    std::shared_ptr<observability::Logger> target_;
};

// The records below are declared, and so destroyed, in the order of the
// objects they held as one list: a record goes before the ones above it.

// What start-up finds first and writes to first: the paths under the lease,
// whether a storage reset is pending, the overlay placement store and the
// file logger.
struct CaptureAppStorageObjects {
    std::optional<VelmoraNorvalisStartupPreparation::Prepared> prepared;
    std::optional<capture_state::CapturePaths> paths;
    bool storageResetPending = false;
    std::shared_ptr<ForwardingLogger> placementLogger = std::make_shared<ForwardingLogger>();
    std::unique_ptr<overlay::RecordingOverlayPlacementStore> placementStore;
    std::shared_ptr<observability::FileLogger> fileLogger;
    // Refused TLS servers, from the first connection on; written once the
    // file logger exists. Installed as the process's TLS peer observer.
    std::shared_ptr<TlsPeerLog> tlsPeers = std::make_shared<TlsPeerLog>();
    bool tlsPeersInstalled = false;
};

// The account side: the credentials, the account service and its scope, the
// settings, and the core's calendar and home cache behind the shared handle.
struct CaptureAppAccountObjects {
    using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;

    std::shared_ptr<core_bridge::VelmoraNorvalisCoreAuthProvider> credentialProvider;
    std::shared_ptr<accounts::HostedAccountAuthority> hostedAccountAuthority =
        std::make_shared<accounts::HostedAccountAuthority>();
    std::shared_ptr<accounts::AuthService> authService;
    std::shared_ptr<settings::VelmoraNorvalisSharedCalendarHandle<Recording>> calendarHandle;
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settingsStore;
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> authScope;
    std::shared_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache;
    std::shared_ptr<settings::VelmoraNorvalisSharedCoreCalendarSync> coreCalendarSync;
    std::shared_ptr<settings::VelmoraNorvalisSettledCalendarSync> settledCalendarSync;
    std::shared_ptr<core_bridge::VelmoraNorvalisCoreCalendarPlanner> calendarPlanner;
};

// The headless runtime and what it was built with.
struct CaptureAppRuntimeObjects {
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> requiredUpdatePolicy;
    CaptureAppRuntimeServices services;
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> headlessRuntime;
    // The names of the collaborators the runtime was given.
    std::vector<std::string> headlessCollaborators;
};

// The control side: the bridge, the capture service it reaches once that
// exists, the prompts' arbitration and the permissions window.
struct CaptureAppControlObjects {
    std::shared_ptr<DeferredCaptureServiceAccess> serviceAccess = std::make_shared<DeferredCaptureServiceAccess>();
    std::shared_ptr<DeferredConsentCaptureService> consentService = std::make_shared<DeferredConsentCaptureService>();
    std::shared_ptr<control_bridge::NorvalisCaptureControlBridge> controlBridge;
    std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator> notificationCoordinator;
    std::shared_ptr<NorvalisPermissionsWindowController> permissionsWindow;
};

// The capture side: the capture service, its bootstrap phase, and the work
// around it (the wake recovery, the resource sampling).
struct CaptureAppCaptureObjects {
    std::shared_ptr<capture_service::CaptureSQLiteBootstrapControlPhase> bootstrapPhase;
    std::shared_ptr<capture_service::CaptureService> captureService;
    std::unique_ptr<UploadWakeRecovery> wakeRecovery;
    std::unique_ptr<RuntimeResourceSampler> resourceSampler;
};

// The background work the termination cancels.
struct CaptureAppBackgroundTasks {
    std::optional<runtime::Task<void>> coreOpen;
    std::optional<runtime::Task<void>> accountRefresh;
    // The runtime's start-up sign-in check, and its start-up and recurring
    // sync once the core is open.
    std::optional<runtime::Task<void>> signInCheck;
    std::optional<runtime::Task<void>> startupSync;
    // The termination's graceful end and its deadline.
    std::optional<runtime::Task<void>> gracefulTermination;
    std::optional<runtime::Task<void>> terminationDeadline;
};

struct CaptureAppDelegateObjects {
    CaptureAppStorageObjects storage;
    CaptureAppAccountObjects account;
    CaptureAppRuntimeObjects runtime;
    CaptureAppControlObjects control;
    CaptureAppCaptureObjects capture;
    CaptureAppBackgroundTasks tasks;
    // Near the end: the presenters go before everything they refer to.
    std::unique_ptr<CaptureAppPresenters> presenters;
    // After the presenters: the detector shows its prompt on their overlay.
    std::optional<CaptureAppMeetingDetection> meetingDetection;
};

}  // namespace norvalis::app::lifecycle
