#pragma once

// The application delegate: the one owner of every long-lived object of the
// application, and the start-up that builds them.
//
// `runStartup` is one task on the main executor; nothing of it runs before
// the main executor does. It resolves the storage layout, takes the
// single-owner lease (another running instance: the outcome
// `alreadyRunning`, logged, and nothing else is built), asks the core
// whether a storage reset is pending, then builds in this order, each step
// noted in the construction log under its name:
//
//   "overlayPlacementStore", "telemetry", "terminationSignal", "fileLogger",
//   "credentialProvider", "authService", "sharedCalendarHandle",
//   "settingsStore" (its storage switched off while a reset is pending),
//   "prewarmedAuthScope", "homeCacheRuntime", "sharedCalendarSync",
//   "calendarPlanner", "headlessRuntime", "controlBridge",
//   "notificationCoordinator", "meetingDetection", "wakeRecovery",
//   "captureService".
//
// The lease is checked again before every step after it (the lease file and
// the two bootstrap directories); a failed check ends start-up with the
// outcome `ownerLost` and builds nothing more. The recording core is then
// opened off the main executor ("coreOpen") and handed to the capture
// service, whose start-up recovery makes it ready or blocked
// ("startupRecovery"). Meeting detection ("meetingDetection": the
// microphone observation, the snooze file, the detector, handed to the
// bridge with the notification coordinator) restores the stored snoozes
// only once the core is attached, and stays off when it never is. From "wakeRecovery" on, a resume from sleep and the
// network's return wake the capture service's uploads; once the capture
// service is built the process's resources are sampled every 300 s until
// `shutdown`. The delegate registers the account transition
// handler with the account service once, and asks the account service to
// refresh from the Vexil app server once.
//
// Headless (no application shell): the same objects are built; no view is
// made. The presenters a display needs are the caller's `Views`; without
// them the headless forms are used.
//
// Threads: every member runs on the main executor given in the environment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/app_configuration.hpp"
#include "norvalis/app/capture_paths.hpp"
#include "norvalis/app/capture_service.hpp"
#include "norvalis/app/core_functions.hpp"
#include "norvalis/app/core_recording.hpp"
#include "norvalis/app/shared_calendar_handle.hpp"
#include "norvalis/app/hosted_account_authority.hpp"
#include "norvalis/app/logger.hpp"
#include "norvalis/ports/alerts.hpp"
#include "norvalis/ports/clock.hpp"
#include "norvalis/ports/crash_report_client.hpp"
#include "norvalis/ports/environment.hpp"
#include "norvalis/ports/network_path.hpp"
#include "norvalis/ports/meeting_audio.hpp"
#include "norvalis/ports/workspace.hpp"
#include "norvalis/ports/process_launcher.hpp"
#include "norvalis/ports/user_defaults.hpp"
#include "norvalis/ports/user_folders.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app {

class AuthService;
class CaptureAppDelegateObjects;
class FileLogger;
class MeetingDetector;
class NorvalisCaptureControlBridge;
class VelmoraNorvalisHeadlessRuntime;
class VelmoraNorvalisSettingsStore;

enum class CaptureAppStartupOutcome {
    // Every object is built; the core opens in the background.
    started,
    // Another instance owns the data; this one must quit.
    alreadyRunning,
    // The storage layout could not be resolved, or the lease could not be
    // taken for a reason other than another owner.
    failed,
    // The lease or the storage directories changed during start-up.
    ownerLost,
};

struct CaptureAppDelegateEnvironment {
    boost::asio::any_io_executor main;
    boost::asio::any_io_executor actors;
    boost::asio::any_io_executor blocking;
    boost::asio::any_io_executor io;

    std::shared_ptr<ports::Clock> clock;
    std::shared_ptr<ports::ProcessEnvironment> environment;
    std::shared_ptr<ports::UserFolders> folders;
    std::shared_ptr<ports::ProcessLauncher> launcher;
    std::shared_ptr<ports::UserDefaults> userDefaults;
    std::shared_ptr<ports::CrashReportClient> crashReportClient;
    // None, or one answering false: headless.
    std::shared_ptr<ports::AppShell> shell;
    // What wakes the uploads: the workspace's "did wake" and the network
    // path's return; either may be none.
    std::shared_ptr<ports::Workspace> workspace;
    std::shared_ptr<ports::NetworkPathSource> networkPath;
    // The audio hardware meeting detection watches (the microphone and
    // output use of meeting applications); required.
    std::shared_ptr<ports::MeetingAudioProcessObserving> meetingAudioProcesses;

    InformationDictionary information;
    std::optional<std::string> bundleIdentifier;
    VelmoraNorvalisCoreBridge::CoreFunctions coreFunctions;
    // The control socket's root, this process's executable and the
    // system-audio helper.
    std::string endpointRoot;
    std::optional<std::string> executablePath;
    std::optional<std::string> helperPath;
    // The token claims' namespace of the hosted origin.
    std::string claimsKey;

    // What the capture service records and probes with.
    CaptureServicePlatform capturePlatform;

    // Installs the termination signal's handling on the main executor.
    std::function<void()> installTerminationSignal;
    // Ends the process's main loop.
    std::function<void()> stopMainLoop;
};

// The core's prompt arbitration and meeting detection requests, through the
// shared calendar handle: the payload wrapped as "request" under the
// operation "notifications" or "meeting_detection"; the handle's failure as
// it is.
std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError> sendNotificationsRequest(
    VelmoraNorvalisSharedCalendarHandle<VelmoraNorvalisCoreBridge::Recording>& handle, const nlohmann::json& payload);
std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError> sendMeetingDetectionRequest(
    VelmoraNorvalisSharedCalendarHandle<VelmoraNorvalisCoreBridge::Recording>& handle, const nlohmann::json& payload);

class CaptureAppDelegate : public std::enable_shared_from_this<CaptureAppDelegate> {
public:
    explicit CaptureAppDelegate(CaptureAppDelegateEnvironment environment);
    ~CaptureAppDelegate();
    CaptureAppDelegate(const CaptureAppDelegate&) = delete;
    CaptureAppDelegate& operator=(const CaptureAppDelegate&) = delete;

    // Builds everything (see above). Run once on the main executor.
    rt::Async<CaptureAppStartupOutcome> runStartup();

    // Ends the background work and stops the bridge; the objects stay owned
    // until the delegate goes.
    rt::Async<void> shutdown();

    // ---- what start-up built (none before its step)
    const std::vector<std::string>& constructionLog() const noexcept { return constructionLog_; }
    const std::optional<CapturePaths>& paths() const noexcept;
    std::shared_ptr<VelmoraNorvalisSettingsStore> settingsStore() const;
    std::shared_ptr<CaptureService> captureService() const;
    std::shared_ptr<NorvalisCaptureControlBridge> controlBridge() const;
    std::shared_ptr<VelmoraNorvalisHeadlessRuntime> headlessRuntime() const;
    std::shared_ptr<Logger> logger() const;
    // The hosted account's authority the account service writes (built with
    // the delegate).
    std::shared_ptr<HostedAccountAuthority> hostedAccountAuthority() const;
    // The one meeting detector.
    std::shared_ptr<MeetingDetector> meetingDetector() const;
    bool isHeadless() const;
    // The background core open has ended (opened and attached, or failed);
    // any thread.
    bool coreOpenFinished() const noexcept { return coreOpenFinished_.load(); }

    // The bridge's settings hooks around a storage reset.
    void prepareSettingsForStorageReset();
    void reopenSettingsAfterStorageResetFailure();
    // True while the lease is held over the unchanged storage directories.
    bool bootstrapRecoveryOwnerIsCurrent() const;

    // Observes each step's name as it is noted (tests read it while
    // start-up runs).
    std::function<void(const std::string&)> stepObserver;

    // Registered once with the account service: false at once for a
    // transition that is no longer current; else the account-scope cache
    // catches up, the transition is checked again, the headless runtime
    // reconciles it, and the answer is true only when it did and the
    // transition is still current.
    static rt::Async<bool> accountTransitionHandler(std::weak_ptr<CaptureAppDelegate> delegate,
                                                    HostedAccountTransition transition);

private:
    rt::Async<void> openCoreInBackground();
    void note(std::string step);
    bool ownerStillCurrent();

    CaptureAppDelegateEnvironment environment_;
    std::unique_ptr<CaptureAppDelegateObjects> objects_;
    std::vector<std::string> constructionLog_;
    std::atomic<bool> coreOpenFinished_{false};
};

}  // namespace norvalis::app
