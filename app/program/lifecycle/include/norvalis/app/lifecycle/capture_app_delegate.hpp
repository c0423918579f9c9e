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
//   "calendarPlanner", "headlessRuntime" (with the feature-flag notice
//   and hosted onboarding services and the collaborators over them: see
//   `headlessRuntimeCollaborators`), "controlBridge",
//   "overlayPresenters" (the recording overlay, its reminder host and the
//   sound player), "notificationCoordinator", "upcomingReminderPresenter",
//   "meetingDetection", "wakeRecovery", "captureService".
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
// network's return wake the capture service's uploads, refresh the home
// cache and the headless runtime's published state, and ask the runtime for
// a wake-recovery sync; once the capture
// service is built the process's resources are sampled every 300 s until
// `shutdown`. The delegate registers the account transition
// handler with the account service once, and asks the account service to
// refresh from the Vexil app server once. Once everything is built the
// headless runtime checks the sign-in ("app:ready" and the owner's
// readiness go to the crash reports); once the core open ended the home
// cache starts with the bridge's epoch (when the core is attached, not in
// the isolated test mode) and the runtime runs its start-up sync, then its
// recurring sync. A durable receipt of the capture service asks the runtime
// for a sync.
//
// Headless (no application shell, or no `views`): the same objects are
// built; no view is made. The overlay presenters then run on panels that are
// never shown (no window, no screen, never on screen), and the bridge gets no
// permissions window and no storage-recovery alert. With a display the
// caller's `CaptureAppDelegateViews` give the overlay its desktop and the two
// dialogs their views.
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

#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/lifecycle/unavailable_parts.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/accessibility_announcer.hpp"
#include "norvalis/app/ports/alerts.hpp"
#include "norvalis/app/ports/application_visibility.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/meeting_audio.hpp"
#include "norvalis/app/ports/network_path.hpp"
#include "norvalis/app/ports/overlay_window_server.hpp"
#include "norvalis/app/ports/overlay_workspace_notifications.hpp"
#include "norvalis/app/ports/permissions_window_view.hpp"
#include "norvalis/app/ports/pointer_and_event_monitors.hpp"
#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/ports/screen_environment.hpp"
#include "norvalis/app/ports/sound_playback.hpp"
#include "norvalis/app/ports/storage_recovery_alert_view.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/ports/url_opener.hpp"
#include "norvalis/app/ports/user_defaults.hpp"
#include "norvalis/app/ports/user_folders.hpp"
#include "norvalis/app/ports/window_activation.hpp"
#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/view_kit/host.hpp"
#include "norvalis/app/view_kit/hosting_view.hpp"

namespace norvalis::app {

namespace accounts {
class AuthService;
}  // namespace accounts
namespace observability {
class FileLogger;
}  // namespace observability
namespace overlay_window {
class MacRecordingOverlayPresenter;
class MacUpcomingAutoRecordNotificationPresenter;
}  // namespace overlay_window
namespace meeting_detection {
class MeetingDetector;
}  // namespace meeting_detection
namespace control_bridge {
class NorvalisCaptureControlBridge;
}  // namespace control_bridge
namespace overlay {
class RecordingOverlayPlacementStore;
}  // namespace overlay
namespace headless {
class VelmoraNorvalisHeadlessRuntime;
}  // namespace headless
namespace settings {
class VelmoraNorvalisSettingsStore;
}  // namespace settings

}  // namespace norvalis::app

namespace norvalis::app::lifecycle {

struct CaptureAppDelegateObjects;
class CaptureAppTermination;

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
    // A termination request ended start-up before everything was built;
    // the termination ends the process.
    cancelled,
};

// The overlay's desktop on a display. Made once, on the main executor, at
// the "overlayPresenters" step; every member outlives the presenters (the
// delegate keeps the desktop until it goes).
struct CaptureAppOverlayDesktop {
    std::shared_ptr<ports::OverlayWindowServer> windowServer;
    std::shared_ptr<ports::ScreenEnvironment> screens;
    std::shared_ptr<ports::WorkspaceNotifications> workspaceNotifications;
    std::shared_ptr<ports::PointerAndEventMonitors> pointer;
    std::shared_ptr<ports::ApplicationVisibility> applicationVisibility;
    std::shared_ptr<ports::AccessibilityAnnouncer> announcer;
    std::shared_ptr<ports::TextMeasurer> measurer;
    // Shows a panel's tree in its window (the window server's content).
    std::function<void(ports::OverlayPanel&, const view_kit::HostingView::Root&)> display;
    // The tree a panel's window rendered last; with `display`, a reminder's
    // chevron opens its action menu in a panel of its own (none: the chevron
    // only flips its flag).
    std::function<const view_kit::ViewNode*(ports::WindowNumber)> renderedTree;
};

// What a display adds to the application: the overlay's desktop and the
// views of the permissions window and the storage-recovery alert.
struct CaptureAppDelegateViews {
    // Called once with the delegate's clock and main executor.
    std::function<CaptureAppOverlayDesktop(ports::Clock& clock, boost::asio::any_io_executor main)> makeOverlayDesktop;
    ports::PermissionsWindowViewFactory permissionsWindow;
    ports::StorageRecoveryAlertViewFactory storageRecoveryAlert;
};

// The executors the application runs on.
struct CaptureAppExecutors {
    boost::asio::any_io_executor main;
    boost::asio::any_io_executor actors;
    boost::asio::any_io_executor blocking;
    boost::asio::any_io_executor io;
};

// The machine's services, reached through the platform's adapters.
struct CaptureAppPlatform {
    std::shared_ptr<ports::Clock> clock;
    std::shared_ptr<ports::ProcessEnvironment> environment;
    std::shared_ptr<ports::UserFolders> folders;
    std::shared_ptr<ports::ProcessLauncher> launcher;
    std::shared_ptr<ports::UserDefaults> userDefaults;
    std::shared_ptr<ports::CrashReportClient> crashReportClient;
    // What wakes the uploads: the workspace's "did wake" and the network
    // path's return; either may be none.
    std::shared_ptr<ports::Workspace> workspace;
    std::shared_ptr<ports::NetworkPathSource> networkPath;
    // The audio hardware meeting detection watches (the microphone and
    // output use of meeting applications); required.
    std::shared_ptr<ports::MeetingAudioProcessObserving> meetingAudioProcesses;
    // The default devices a recording follows; none: a recording keeps the
    // devices it started with.
    std::shared_ptr<ports::CaptureAudioRouteObserving> audioRoutes;
    // What the capture service records and probes with.
    capture_service::CaptureServicePlatform capturePlatform;
    // The parts of the machine the program could not reach (the platform
    // reports the sound server, the system bus and the secret service; the
    // delegate adds the recording store once the core opened or failed):
    // logged as they change, from the file logger on, and carried into the
    // companion state. None: nothing is reported.
    std::shared_ptr<UnavailableParts> unavailableParts;
    // Which secret service on which bus, when the one that keeps the audio
    // key is not running and the session bus starts it when first asked
    // for (the core's open then waits for it); none otherwise. Blocks for a
    // bounded time, asked off the main executor while the core opens, so
    // that the log says what start-up waits for. None: not asked.
    std::function<std::optional<std::string>()> secretServiceStartsWhenAsked;
};

// What reaches the user besides the overlay: the application shell and its
// views, the alerts, the sounds, the links and the companions' windows.
struct CaptureAppInterface {
    // None, or one answering false: headless.
    std::shared_ptr<ports::AppShell> shell;
    // None: headless, whatever the shell says.
    std::optional<CaptureAppDelegateViews> views;
    // The overlay's sounds; none: the overlay plays nothing.
    std::shared_ptr<ports::SoundPlayback> sounds;
    // Opens a meeting's link from a reminder; none: no link opens.
    std::shared_ptr<ports::URLOpener> urlOpener;
    // The companions' windows the bridge brings forward, and the alerts of
    // the required-update gate; none: nothing is brought forward, and a
    // start that needs an alert is refused.
    std::shared_ptr<ports::WindowActivation> windows;
    std::shared_ptr<ports::AlertPresenter> alerts;
    // Whether the desktop asks for reduced motion; none: it does not.
    std::function<bool()> systemReducesMotion;
};

// Who the program is, the core it drives, and where its files are.
struct CaptureAppIdentity {
    support::InformationDictionary information;
    std::optional<std::string> bundleIdentifier;
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions coreFunctions;
    // The control socket's root, this process's executable and the
    // system-audio helper.
    std::string endpointRoot;
    std::optional<std::string> executablePath;
    std::optional<std::string> helperPath;
    // The token claims' namespace of the hosted origin.
    std::string claimsKey;
};

// The process's main loop, which the delegate's termination ends.
struct CaptureAppMainLoop {
    // Installs the termination signal's handling on the main executor.
    std::function<void()> installTerminationSignal;
    // Ends the process's main loop. The termination calls it once, after
    // everything it ends has ended.
    std::function<void()> stop;
};

// Only the program's test-origin build sets these (its test hooks).
struct CaptureAppTestHooks {
    // The pause between two recurring meeting-notes syncs in place of the
    // settings' interval; none: the settings decide. It lets an end-to-end
    // test see the recurring sync within minutes.
    std::optional<std::chrono::nanoseconds> recurringSyncInterval;
};

struct CaptureAppDelegateEnvironment {
    CaptureAppExecutors executors;
    CaptureAppPlatform platform;
    CaptureAppInterface userInterface;
    CaptureAppIdentity identity;
    CaptureAppMainLoop mainLoop;
    CaptureAppTestHooks testHooks;
};

// What a termination request is answered: quit now, not at all (the request
// is refused), or later (the delegate ends the main loop itself once the
// termination has finished).
enum class CaptureAppTerminationReply { now, cancel, later };

// How the termination ended: in order, or forced after the deadline or by a
// second request.
enum class CaptureAppTerminationKind { graceful, forced };

// The core's prompt arbitration and meeting detection requests, through the
// shared calendar handle: the payload wrapped as "request" under the
// operation "notifications" or "meeting_detection"; the handle's failure as
// it is.
std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> sendNotificationsRequest(
    settings::VelmoraNorvalisSharedCalendarHandle<core_bridge::velmora_norvalis_core_bridge::Recording>& handle,
    const nlohmann::json& payload);
std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> sendMeetingDetectionRequest(
    settings::VelmoraNorvalisSharedCalendarHandle<core_bridge::velmora_norvalis_core_bridge::Recording>& handle,
    const nlohmann::json& payload);

class CaptureAppDelegate : public std::enable_shared_from_this<CaptureAppDelegate> {
public:
    explicit CaptureAppDelegate(CaptureAppDelegateEnvironment environment);
    ~CaptureAppDelegate();
    CaptureAppDelegate(const CaptureAppDelegate&) = delete;
    CaptureAppDelegate& operator=(const CaptureAppDelegate&) = delete;

    // Builds everything (see above). Run once on the main executor.
    runtime::Async<CaptureAppStartupOutcome> runStartup();

    // ---- what start-up built (none before its step)
    const std::vector<std::string>& constructionLog() const noexcept { return constructionLog_; }
    const std::optional<capture_state::CapturePaths>& paths() const noexcept;
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settingsStore() const;
    std::shared_ptr<capture_service::CaptureService> captureService() const;
    std::shared_ptr<control_bridge::NorvalisCaptureControlBridge> controlBridge() const;
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> headlessRuntime() const;
    // The names of the collaborators the headless runtime was built with,
    // in the order the runtime declares them (empty before its step).
    const std::vector<std::string>& headlessRuntimeCollaborators() const;
    std::shared_ptr<observability::Logger> logger() const;
    // The overlay placement store (built before the file logger).
    overlay::RecordingOverlayPlacementStore* overlayPlacementStore() const;
    // The hosted account's authority the account service writes (built with
    // the delegate).
    std::shared_ptr<accounts::HostedAccountAuthority> hostedAccountAuthority() const;
    // The one meeting detector.
    std::shared_ptr<meeting_detection::MeetingDetector> meetingDetector() const;
    bool isHeadless() const;
    // The recording overlay's presenter and the upcoming-reminder presenter
    // (none before their steps), and the overlay's desktop they run on: the
    // caller's with a display, the windowless one otherwise.
    overlay_window::MacRecordingOverlayPresenter* recordingOverlayPresenter() const;
    std::shared_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter> upcomingReminderPresenter() const;
    const CaptureAppOverlayDesktop* overlayDesktop() const;
    // The background core open has ended (opened and attached, or failed);
    // any thread.
    bool coreOpenFinished() const noexcept { return coreOpenFinished_.load(); }

    // True while the lease is held over the unchanged storage directories.
    bool bootstrapRecoveryOwnerIsCurrent() const;

    // Why start-up failed (`failed` or `ownerLost`), as one line naming the
    // path or part and the rule it broke; none before a failure. The start-up
    // failure path writes it to the log when there is one to write to.
    const std::optional<std::string>& startupFailureReason() const noexcept { return startupFailure_; }

    // Observes each step's name as it is noted (tests read it while
    // start-up runs).
    std::function<void(const std::string&)> stepObserver;

    // Registered once with the account service: false at once for a
    // transition that is no longer current; else the account-scope cache
    // catches up, the transition is checked again, the headless runtime
    // reconciles it, and the answer is true only when it did and the
    // transition is still current.
    static runtime::Async<bool> accountTransitionHandler(std::weak_ptr<CaptureAppDelegate> delegate,
                                                         accounts::HostedAccountTransition transition);

    // ---- termination
    //
    // Every way out of the process goes through `requestTermination` (the
    // termination signals, the bridge's `requestApplicationTermination`);
    // call it on the main executor. It is refused (`cancel`) while the
    // start-up failure path runs. Otherwise start-up stops building, and the
    // background tasks (the core open, the account refresh, the resource
    // sampling) are cancelled; then:
    //   - without a capture service the pending writes (overlay placement,
    //     and the presenters' and detector's) are flushed and the main loop
    //     stops: `now` when nothing was pending, else `later`;
    //   - with one the answer is `later`: the control bridge and the
    //     presenters stop at once, then the home-cache runtime stops, the
    //     headless runtime shuts down and capture ends (the service refuses
    //     new work, a pending consent start is given up, a running
    //     transition is awaited and an active recording is stopped and
    //     finalized), the pending writes are flushed and the main loop
    //     stops. If that has not finished `terminationDeadline` after the
    //     request (on the environment's clock), or a second request comes
    //     meanwhile, the termination is forced: the graceful work is
    //     cancelled, the pending writes are flushed and the main loop stops
    //     at once. A recording not finalized by then stays in the core's
    //     journal, which the next start recovers.
    // Requests after the first answer `later` and change nothing else,
    // except that a second one during the graceful end forces it.
    static constexpr std::chrono::seconds terminationDeadline{35};
    // The size at which the program's log file moves to its first numbered
    // predecessor: small enough that a user can open and send one file.
    static constexpr std::uint64_t logRotateBytes = 5'242'880;
    CaptureAppTerminationReply requestTermination();
    // A termination signal (SIGTERM, SIGINT), on the main executor. With a
    // running bridge and capture service the termination is fenced first:
    // the bridge's capture-aware admission is taken (no update hand-off or
    // overlay action starts meanwhile), a running capture transition is
    // awaited (at most `terminationDeadline`), and the termination is
    // requested once the admission is confirmed; an admission that no longer
    // holds is released and the termination requested all the same. Without
    // them, and for a signal during the termination or the fenced wait, it
    // is `requestTermination` at once.
    void handleTerminationSignal();
    // True from the first termination request the delegate accepted on.
    bool terminationBegan() const noexcept;
    // None until the main loop was asked to stop by the termination.
    std::optional<CaptureAppTerminationKind> terminationEnded() const noexcept;

private:
    // Start-up's steps, one a stage (capture_app_delegate.cpp).
    class StartupStages;

    runtime::Async<CaptureAppStartupOutcome> buildObjects();
    runtime::Async<void> openCoreInBackground();
    runtime::Async<void> logStartupFailure();
    // Once the core open ended: the home cache and the runtime's syncs.
    void startSyncWork(bool coreAttached);
    void note(std::string step);
    bool ownerStillCurrent();

    CaptureAppDelegateEnvironment environment_;
    std::unique_ptr<CaptureAppDelegateObjects> objects_;
    std::vector<std::string> constructionLog_;
    std::atomic<bool> coreOpenFinished_{false};
    // The core opened and the capture service took it: the restart budget
    // learns of it once the descriptor is published.
    std::atomic<bool> coreAttached_{false};
    bool startupFailurePath_ = false;
    std::optional<std::string> startupFailure_;
    // Where the failure is logged when start-up failed before its logger.
    std::optional<std::string> startupFailureLogURL_;
    // The termination's progress (capture_app_termination.hpp).
    std::unique_ptr<CaptureAppTermination> termination_;
};

}  // namespace norvalis::app::lifecycle
