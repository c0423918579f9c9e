/*
 * Builds the program's objects in dependency order, takes the single-owner lease, opens the
 * recording store and publishes the control bridge, ending in a running program or an outcome that
 * tells why it stopped. The delegate owns one set of objects: each stage fills in a part, later
 * stages read it, and the getters answer null or empty until their stage has run. Stages check the
 * termination and the lease between steps. Handlers given to other objects reach back to the
 * delegate through weak references. The store opens on the blocking pool once the services exist,
 * and companions can find the bridge only after that open has ended.
 */
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "capture_app_bridge_hooks.hpp"
#include "capture_app_delegate_objects.hpp"
#include "capture_app_desktop.hpp"
#include "capture_app_meeting_detection.hpp"
#include "capture_app_presenters.hpp"
#include "capture_app_runtime_services.hpp"
#include "capture_app_termination.hpp"
#include "deferred_capture_service_access.hpp"
#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_upload_requests.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/core_bridge/core_auth_provider.hpp"
#include "norvalis/app/core_bridge/core_calendar_planner.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/core_bridge/core_tls_peers.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/home_cache/home_cache_runtime.hpp"
#include "norvalis/app/lifecycle/permissions_window_controller.hpp"
#include "norvalis/app/lifecycle/resource_sampling.hpp"
#include "norvalis/app/lifecycle/storage_recovery_presenter.hpp"
#include "norvalis/app/lifecycle/wake_recovery.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/observability/file_logger.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/overlay/overlay_placement_store.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/settings/settled_calendar_sync.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"
#include "norvalis/app/support/tls_peers.hpp"
#include "startup_failure_reasons.hpp"
#include "startup_preparation.hpp"
#include "startup_waits.hpp"

namespace norvalis::app::lifecycle {

namespace {

using Recording = core_bridge::velmora_norvalis_core_bridge::Recording;
using BridgeError = core_bridge::velmora_norvalis_core_bridge::BridgeError;
using Stage = observability::CrashReportVelmoraNorvalisStartupFailureStage;

// The account service tells the crash reports who is signed in.
class TelemetryAuthenticatedUser final : public accounts::AuthenticatedUserMonitoring {
public:
    // Both calls go on to process-wide functions, so the object holds no state and nothing ties
    // its lifetime to the delegate's.
    void clearAuthenticatedUser() override { observability::crash_report_monitoring::clearAuthenticatedUser(); }
    void setAuthenticatedUser(std::optional<std::string> userID) override {
        observability::crash_report_monitoring::setAuthenticatedUser(userID);
    }
};

// The stage is all that the diagnostic carries; its second field stays empty. Stages call this
// before the crash reports are installed too, for instance when the lease cannot be taken, so it
// must not rely on anything in the delegate's objects.
void reportStartupFailure(Stage stage) {
    observability::crash_report_monitoring::captureFailure(
        observability::CrashReportVelmoraNorvalisFailure::startup,
        observability::CrashReportVelmoraNorvalisPlatform::macOS,
        observability::CrashReportVelmoraNorvalisFailureDiagnostic{
            observability::failure_diagnostic::Startup{stage, std::nullopt}});
}

// Taking the service by value keeps it alive in the coroutine's frame while the probe is
// suspended. A reference parameter could dangle, since the caller may have returned by the time
// the coroutine resumes.
runtime::Async<accounts::AuthStatusProbeOutcome> authStatusProbeOf(std::shared_ptr<accounts::AuthService> auth,
                                                                   bool force) {
    co_return co_await auth->isolated(&accounts::AuthService::authStatusProbe, force);
}

// The question is put inside the capture service's own isolation, so the resource sampler, which
// runs on the main executor, gets the answer without touching the service's state directly.
runtime::Async<bool> isCaptureActiveOf(std::shared_ptr<capture_service::CaptureService> service) {
    co_return co_await service->isolated(&capture_service::CaptureService::isCaptureActive);
}

// Each presentation of the headless runtime reaches the reminder presenter
// on the main executor, in the order published, fenced by the account scope.
runtime::Async<void> applyReminderPresentation(
    std::weak_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter> presenter,
    overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation) {
    // The task was queued detached, so the presenter may be gone when it runs; the presentation is
    // then dropped.
    if (auto current = presenter.lock()) current->applyPresentation(presentation);
    co_return;
}

// Queues the presentation on the main executor and returns at once, so the runtime that publishes
// it does not wait for the display.
runtime::Async<void> forwardReminderPresentation(
    runtime::asio::any_io_executor main,
    std::weak_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter> presenter,
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> authority,
    overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation) {
    // The fence is put around the presentation here, before the queueing, so it travels with the
    // presentation and still applies however long the main executor takes to reach it.
    runtime::spawnDetached(main,
                           applyReminderPresentation(std::move(presenter),
                                                     withReminderAuthorityFence(std::move(presentation), authority)));
    co_return;
}

// Holds its own share of the service, because it runs as a separate task that nothing else keeps
// supplied with one.
runtime::Async<void> refreshFromAppServerOnce(std::shared_ptr<accounts::AuthService> auth) {
    co_await auth->isolated(&accounts::AuthService::refreshFromAppServer);
}

runtime::Async<void> markBootstrapRecoveryReadyOf(std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> weak) {
    auto bridge = weak.lock();
    if (!bridge || !bridge->isRunning()) co_return;
    co_await bridge->markBootstrapRecoveryReady();
}

// One change of what the program could not reach, in the log.
runtime::Async<void> logUnavailablePart(std::shared_ptr<observability::Logger> logger, UnavailableParts::Part part,
                                        std::optional<std::string> reason) {
    observability::LogMetadata metadata;
    metadata["part"] = std::string(UnavailableParts::word(part));
    // The reason decides the line: with one the part is missing and a warning carries it, without
    // one the part can be reached again and an info line names the part alone.
    if (reason) {
        metadata["reason"] = *reason;
        co_await logger->warn("velmora-norvalis:unavailable", std::move(metadata));
    } else {
        co_await logger->info("velmora-norvalis:available-again", std::move(metadata));
    }
}

// Everything is built: the crash reports note the ready application and the
// owner that runs it.
void reportApplicationReady() {
    observability::crash_report_monitoring::addBreadcrumb("startup", observability::LogLevel::info, "app:ready", {});
    observability::crash_report_monitoring::recordOwnerReady();
}

void recordBootstrapStep(observability::CrashReportVelmoraNorvalisSQLiteBootstrapStep step) {
    observability::velmora_norvalis_telemetry::recordNativeBootstrapStep(step);
}

// The core's calendar handle as the home cache and the early-publishing sync
// call it: one operation with its payload.
auto coreRequest(std::shared_ptr<settings::VelmoraNorvalisSharedCalendarHandle<Recording>> handle) {
    // Captures the handle and not a store. The callers are built in buildAccountStores, well
    // before openCoreInBackground attaches an opened Recording to this same handle, and they need
    // no change when that happens.
    return [handle](std::string_view operation, nlohmann::json payload) {
        return handle->request(operation, std::move(payload));
    };
}

runtime::Async<void> startHomeCache(std::weak_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> weak,
                                    std::string epoch) {
    // The lock spans the await, so a cache that still exists when the task begins stays alive
    // until its start has ended; one already gone is skipped.
    if (const auto homeCache = weak.lock()) {
        co_await homeCache->isolated(&home_cache::VelmoraNorvalisHomeCacheRuntime::start, std::move(epoch));
    }
}

// What the headless runtime is built with: the objects built so far, the
// feature-flag notice and hosted onboarding services (kept in `o`), and the
// collaborators over them.
headless::VelmoraNorvalisHeadlessRuntime::Collaborators headlessCollaborators(
    CaptureAppDelegateObjects& o, const CaptureAppDelegateEnvironment& env) {
    namespace collab = headless::velmora_norvalis_headless_collaborators;
    // Needs the paths, the logger, the account objects and the required-update policy to be in `o`
    // already. buildHeadlessRuntime sets the policy just before it calls this, because the pointer
    // is copied into the collaborators below.
    const capture_state::CapturePaths& paths = *o.storage.paths;
    const auto handle = o.account.calendarHandle;
    const auto request = coreRequest(handle);
    headless::VelmoraNorvalisHeadlessRuntime::Collaborators c;
    c.settingsStore = o.account.settingsStore;
    const auto auth = o.account.authService;
    // Captures the shared service rather than `o`, so the probe does not depend on a reference
    // into the delegate's objects.
    collab::TypedStatus typedStatus = [auth](bool force) { return authStatusProbeOf(auth, force); };
    // Has to be assigned ahead of the typed probe two statements below, which takes this very
    // collaborator as an argument; in the other order the probe would receive an empty one.
    c.auth.refreshLocalAuthScope = collab::refreshLocalAuthScope(o.account.authScope);
    c.auth.acceptedLocalAuthProofCompletion = collab::acceptedLocalAuthProofCompletion(o.account.authScope);
    c.auth.typedAuthStatusProbe = collab::typedAuthStatusProbe(paths.isE2EIsolated, o.account.authScope, typedStatus,
                                                               c.auth.refreshLocalAuthScope);
    c.reminders.reminderUsage = collab::reminderUsage(env.executors.main);
    // Policies are left on the calendar handle and not sent to a store, so they may arrive while
    // none is open. The open in openCoreInBackground is handed a recovery policy by this same
    // handle.
    c.policySinks.recoveryPolicySink = [handle](std::string scope, bool enabled) {
        handle->setRecoveryPolicy(std::move(scope), enabled);
    };
    c.policySinks.calendarRefreshPolicySink = [handle](bool enabled, std::int64_t seconds) {
        handle->setCalendarRefreshPolicy(enabled, seconds);
    };
    c.policySinks.automationTimingPolicySink = [handle](std::optional<std::string> document) {
        handle->setAutomationTimingJSON(std::move(document));
    };
    c.statsigNotice.requiredUpdatePolicy = o.runtime.requiredUpdatePolicy;
    c.statsigNotice.statsigNoticeNow = [] { return std::chrono::system_clock::now(); };
    c.sync.syncHook = collab::defaultSyncHook();
    c.sync.earlyPublishingSyncHook = collab::earlyPublishingSyncHook(request, o.account.settledCalendarSync);
    c.diagnostics.logger = o.storage.fileLogger;
    c.auth.prewarmedAuthScope = o.account.authScope;
    c.auth.authScopeLossRevocationHook = collab::authScopeLossRevocationHook(o.account.homeCache);
    // This one sleep also becomes the note lease's sleep and the sign-in recovery's sleep further
    // down, so it must be set before those copies, and what the test interval changes in it holds
    // for the three alike.
    c.sync.sleepHook = runtimeSleep(env.platform.clock, env.testHooks.recurringSyncInterval);
    {
        // The feature-flag notice and hosted onboarding services, and
        // the collaborators over them.
        const CaptureAppRuntimeServiceInputs in{.main = env.executors.main,
                                                .actors = env.executors.actors,
                                                .io = env.executors.io,
                                                .blocking = env.executors.blocking,
                                                .clock = env.platform.clock,
                                                .information = env.identity.information,
                                                .bundleIdentifier = env.identity.bundleIdentifier,
                                                .settingsURL = paths.settingsURL,
                                                .coreFunctions = env.identity.coreFunctions,
                                                .logger = o.storage.fileLogger,
                                                .authService = o.account.authService,
                                                .hostedAccountAuthority = o.account.hostedAccountAuthority,
                                                .authScope = o.account.authScope,
                                                .settledCalendarSync = o.account.settledCalendarSync,
                                                .calendarPlanner = o.account.calendarPlanner};
        // The services are stored in `o` first because the collaborators built over them leave
        // this function in `c`, while the services have to stay alive for as long as the runtime
        // uses them.
        o.runtime.services = makeRuntimeServices(in);
        supplyServiceCollaborators(c, o.runtime.services, in);
    }
    c.noteDetail.privateNoteDetailValidationNow = c.statsigNotice.statsigNoticeNow;
    c.noteDetail.privateNoteDetailLeaseSleepHook = c.sync.sleepHook;
    // The lease is measured on the clock's uptime, whereas the validation time above is the
    // system's calendar time. The two count from different origins, so their values must not be
    // compared or subtracted.
    c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [clock = env.platform.clock] {
        return static_cast<std::uint64_t>(clock->uptime().count());
    };
    c.signinOutage.authRecoverySleep = c.sync.sleepHook;
    // Taken after the last assignment, so that the list covers what the service step and the
    // copies above have added to `c`. A collaborator set below this line would be missing from it.
    o.runtime.headlessCollaborators = collab::suppliedCollaborators(c);
    return c;
}

}  // namespace

std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> sendNotificationsRequest(
    settings::VelmoraNorvalisSharedCalendarHandle<core_bridge::velmora_norvalis_core_bridge::Recording>& handle,
    const nlohmann::json& payload) {
    // The nested braces give an object, because the only element is a pair that begins with a
    // string. A payload {"id":1} goes out as {"request":{"id":1}}.
    return handle.request("notifications", nlohmann::json{{"request", payload}});
}

std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> sendMeetingDetectionRequest(
    settings::VelmoraNorvalisSharedCalendarHandle<core_bridge::velmora_norvalis_core_bridge::Recording>& handle,
    const nlohmann::json& payload) {
    // Uses the same envelope as the notifications request; only the operation name tells the two
    // apart on the shared handle.
    return handle.request("meeting_detection", nlohmann::json{{"request", payload}});
}

// Members are initialised in the order in which the class declares them, whatever the order here.
// termination_ is built from environment_ and from the object behind objects_, so both must stay
// declared ahead of it.
CaptureAppDelegate::CaptureAppDelegate(CaptureAppDelegateEnvironment environment)
    : environment_(std::move(environment)),
      objects_(std::make_unique<CaptureAppDelegateObjects>()),
      termination_(std::make_unique<CaptureAppTermination>(environment_.executors, environment_.platform,
                                                           environment_.mainLoop, *objects_, startupFailurePath_)) {}

CaptureAppDelegate::~CaptureAppDelegate() {
    // The observer and the core's forwarding are process-wide, so they are undone only by a
    // delegate that installed them. One whose start-up ended earlier leaves them alone. The core
    // stops forwarding before the observer is taken away.
    if (objects_->storage.tlsPeersInstalled) {
        core_bridge::velmora_norvalis_core_bridge::stopForwardingCoreTlsPeers(environment_.identity.coreFunctions);
        support::setTlsPeerObserver(nullptr);
    }
    // Each task is an optional that stays empty if start-up ended before it was spawned. The
    // cancellation is only requested here; the destructor does not wait for a task to end, so
    // tasks must hold what they use themselves.
    if (objects_->tasks.coreOpen) objects_->tasks.coreOpen->cancel();
    if (objects_->tasks.accountRefresh) objects_->tasks.accountRefresh->cancel();
    if (objects_->tasks.signInCheck) objects_->tasks.signInCheck->cancel();
    if (objects_->tasks.startupSync) objects_->tasks.startupSync->cancel();
    if (objects_->tasks.gracefulTermination) objects_->tasks.gracefulTermination->cancel();
    if (objects_->tasks.terminationDeadline) objects_->tasks.terminationDeadline->cancel();
}

// Empty until preparePathsAndLease has succeeded. The reference points into the delegate's objects
// and is valid only as long as the delegate is.
const std::optional<capture_state::CapturePaths>& CaptureAppDelegate::paths() const noexcept {
    return objects_->storage.paths;
}
std::shared_ptr<settings::VelmoraNorvalisSettingsStore> CaptureAppDelegate::settingsStore() const {
    return objects_->account.settingsStore;
}
std::shared_ptr<capture_service::CaptureService> CaptureAppDelegate::captureService() const {
    return objects_->capture.captureService;
}
// Also stays null after a bridge could not be made, whether start-up failed over it or a
// termination was already under way.
std::shared_ptr<control_bridge::NorvalisCaptureControlBridge> CaptureAppDelegate::controlBridge() const {
    return objects_->control.controlBridge;
}
std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> CaptureAppDelegate::headlessRuntime() const {
    return objects_->runtime.headlessRuntime;
}
std::shared_ptr<observability::Logger> CaptureAppDelegate::logger() const { return objects_->storage.fileLogger; }
// The names are gathered by headlessCollaborators, so the list is empty before
// buildHeadlessRuntime.
const std::vector<std::string>& CaptureAppDelegate::headlessRuntimeCollaborators() const {
    return objects_->runtime.headlessCollaborators;
}
std::shared_ptr<accounts::HostedAccountAuthority> CaptureAppDelegate::hostedAccountAuthority() const {
    return objects_->account.hostedAccountAuthority;
}
std::shared_ptr<meeting_detection::MeetingDetector> CaptureAppDelegate::meetingDetector() const {
    // The detection objects sit in an optional that buildMeetingDetection fills, so the optional
    // is tested before the detector in it is read.
    return objects_->meetingDetection ? objects_->meetingDetection->detector : nullptr;
}
bool CaptureAppDelegate::isHeadless() const {
    // Any one of three things makes the program headless: no views, no shell, or a shell without
    // an application. The shell is tested before it is asked. buildControlBridge and
    // buildOverlayPresenters rely on a false answer when they use the views without a further
    // test.
    return !environment_.userInterface.views || !environment_.userInterface.shell ||
           !environment_.userInterface.shell->hasApplication();
}
// The presenters own the overlay, so the pointer is borrowed: a caller must not keep it beyond the
// delegate.
overlay_window::MacRecordingOverlayPresenter* CaptureAppDelegate::recordingOverlayPresenter() const {
    return objects_->presenters ? objects_->presenters->recordingOverlay.get() : nullptr;
}
std::shared_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter>
CaptureAppDelegate::upcomingReminderPresenter() const {
    return objects_->presenters ? objects_->presenters->upcomingReminder : nullptr;
}
// Points at a member of the presenters and not at an object of its own, so it is valid only while
// the delegate holds them.
const CaptureAppOverlayDesktop* CaptureAppDelegate::overlayDesktop() const {
    return objects_->presenters ? &objects_->presenters->desktop : nullptr;
}

void CaptureAppDelegate::note(std::string step) {
    // The log takes a copy before the observer is called, so an observer that reads the
    // construction log already finds the step in it.
    constructionLog_.push_back(step);
    if (stepObserver) stepObserver(step);
}

bool CaptureAppDelegate::bootstrapRecoveryOwnerIsCurrent() const {
    // False also when no owner was ever prepared, because the pointer is tested before the lease.
    // openCoreInBackground asks this from the blocking pool between its attempts, where it wants
    // the plain answer without the note and the report that ownerStillCurrent adds.
    return objects_->storage.prepared && VelmoraNorvalisStartupPreparation::ownerIsCurrent(*objects_->storage.prepared);
}

// False has two causes which the stages do not tell apart: they return ownerLost for both. A
// termination leaves no trace here, neither a note, a report nor the failure path. A lost lease
// records all of these.
bool CaptureAppDelegate::ownerStillCurrent() {
    // A termination that began stops start-up between its steps.
    if (termination_->began()) return false;
    if (bootstrapRecoveryOwnerIsCurrent()) return true;
    startupFailurePath_ = true;
    // A reason recorded earlier is kept, so the first cause is the one that stays. Without a
    // prepared owner there is nothing to word a reason from and the field stays empty.
    if (!startupFailure_ && objects_->storage.prepared)
        startupFailure_ = startup_failure::ownerLost(*objects_->storage.prepared);
    note("ownerLost");
    reportStartupFailure(Stage::ownerLeaseValidation);
    return false;
}

// An outcome that ends start-up at a step; none: the next step follows.
using StartupStop = std::optional<CaptureAppStartupOutcome>;

// Start-up, stage by stage: each step builds one stage of the delegate's
// objects and notes each in its construction log; an outcome stops start-up
// there. The steps run in turn on the main executor, within `buildObjects`.
class CaptureAppDelegate::StartupStages {
public:
    // The variables are read once, so the path resolution, the crash reports' endpoint and the
    // account service decide on the same values even if the process changes its environment
    // meanwhile. Without an environment port the map is empty.
    explicit StartupStages(CaptureAppDelegate& delegate)
        : d_(delegate),
          launchEnvironment_(delegate.environment_.platform.environment
                                 ? delegate.environment_.platform.environment->snapshot()
                                 : ports::EnvironmentMap{}) {}

    StartupStop preparePathsAndLease();
    StartupStop buildStorageAndTelemetry();
    runtime::Async<StartupStop> buildFileLogger();
    StartupStop buildAccountService();
    StartupStop buildAccountStores();
    runtime::Async<StartupStop> buildHeadlessRuntime();
    runtime::Async<StartupStop> buildControlBridge();
    runtime::Async<StartupStop> buildOverlayPresenters();
    runtime::Async<StartupStop> buildReminderPresentation();
    StartupStop buildMeetingDetection();
    StartupStop buildWakeRecovery();
    StartupStop buildCaptureService();
    // The last stage gives an outcome and not an optional stop: after it no step follows, so
    // success has to be named as well.
    runtime::Async<CaptureAppStartupOutcome> openCoreAndGoLive();

private:
    // The delegate whose objects the steps build.
    CaptureAppDelegate& d_;
    // The environment as the process had it when start-up began.
    const ports::EnvironmentMap launchEnvironment_;
    // Fixed by the first step: the program's version, and how many socket
    // directories of this user's instances that are gone were removed.
    std::string version_;
    // Kept from the first stage until buildFileLogger, because no log exists yet when the
    // directories are removed.
    std::size_t removedEndpoints_ = 0;
};

// The order of the stages is an order of dependencies: each uses objects of the earlier ones
// without testing for them. The reminder stage, for example, dereferences the presenters that the
// overlay stage made, so moving it ahead would dereference null. An empty result means go on; a
// stage that holds an outcome ends start-up with it.
runtime::Async<CaptureAppStartupOutcome> CaptureAppDelegate::buildObjects() {
    // The delegate outlives its start-up, whoever else lets go of it meanwhile.
    auto self = shared_from_this();
    // Lives in this coroutine's frame, so an awaited stage can keep using its members across
    // suspensions. Its reference to the delegate is good for as long as `self` is held.
    StartupStages stages(*this);
    if (const auto stop = stages.preparePathsAndLease()) co_return *stop;
    if (const auto stop = stages.buildStorageAndTelemetry()) co_return *stop;
    if (const auto stop = co_await stages.buildFileLogger()) co_return *stop;
    if (const auto stop = stages.buildAccountService()) co_return *stop;
    if (const auto stop = stages.buildAccountStores()) co_return *stop;
    if (const auto stop = co_await stages.buildHeadlessRuntime()) co_return *stop;
    if (const auto stop = co_await stages.buildControlBridge()) co_return *stop;
    if (const auto stop = co_await stages.buildOverlayPresenters()) co_return *stop;
    if (const auto stop = co_await stages.buildReminderPresentation()) co_return *stop;
    if (const auto stop = stages.buildMeetingDetection()) co_return *stop;
    if (const auto stop = stages.buildWakeRecovery()) co_return *stop;
    if (const auto stop = stages.buildCaptureService()) co_return *stop;
    co_return co_await stages.openCoreAndGoLive();
}

// ---- paths and the lease
StartupStop CaptureAppDelegate::StartupStages::preparePathsAndLease() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const auto& environmentMap = launchEnvironment_;
    // The resolution is handed over as a function, so that failing paths, a failing lease and an
    // instance that already runs come back as alternatives of one error, which the branches below
    // sort out.
    auto prepared = VelmoraNorvalisStartupPreparation::prepare(
        [&] {
            return capture_state::CapturePaths::resolve(support::norvalis_private_filesystem::defaultFileManager(),
                                                        *env.platform.folders, environmentMap,
                                                        env.identity.bundleIdentifier, env.identity.information);
        },
        VelmoraNorvalisStartupPreparation::defaultAcquireOwner());
    if (!prepared) {
        // Another running instance is an ordinary ending, not a failure: no reason is stored, the
        // failure path stays unset and nothing goes to the crash reports.
        if (std::holds_alternative<VelmoraNorvalisStartupPreparation::alreadyRunning>(prepared.error())) {
            d_.note("alreadyRunning");
            return CaptureAppStartupOutcome::alreadyRunning;
        }
        const bool pathsFailed =
            std::holds_alternative<VelmoraNorvalisStartupPreparation::pathsFailed>(prepared.error());
        if (const auto* failed = std::get_if<VelmoraNorvalisStartupPreparation::pathsFailed>(&prepared.error())) {
            d_.startupFailure_ = startup_failure::pathsFailed(failed->error);
        } else if (const auto* lease = std::get_if<VelmoraNorvalisStartupPreparation::leaseFailed>(&prepared.error())) {
            // The paths are not stored in the objects on this branch, so the place of the log is
            // taken from the error; otherwise nothing would say where it is.
            d_.startupFailure_ = startup_failure::leaseFailed(lease->error, lease->lockURL);
            d_.startupFailureLogURL_ = lease->logURL;
        }
        d_.startupFailurePath_ = true;
        // Two names cover what is left once an already running instance is ruled out: a path
        // failure, or else a failure to take the lease. The note and the reported stage are chosen
        // by the same flag and so agree.
        d_.note(pathsFailed ? "pathsFailed" : "ownerLeaseFailed");
        reportStartupFailure(pathsFailed ? Stage::paths : Stage::ownerLeaseAcquire);
        return CaptureAppStartupOutcome::failed;
    }
    // One call did both steps, so both notes come together and only after both have succeeded.
    d_.note("paths");
    d_.note("ownerLease");
    // The result is moved into the objects first, and the paths are then copied from its new
    // place. Reading them from the local afterwards would read a moved-from value. Later ownership
    // checks use `prepared`, while the stages read `paths`.
    o.storage.prepared = std::move(*prepared);
    o.storage.paths = o.storage.prepared->paths;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    // Fixed here once, so that the log's header, the required-update policy and the version shown
    // to companions agree.
    version_ = capture_state::currentAppVersion(env.identity.information);
    // What an earlier instance of this owner left of its control endpoint,
    // and the socket directories of this user's instances that are gone.
    const auto removedEndpoints = removeEarlierControlEndpoint(paths.controlRoot, paths.ownerLockURL,
                                                               *o.storage.prepared->lease, env.identity.endpointRoot);
    // Tests whether there is a count, not whether it is above zero: nothing to remove gives zero
    // and start-up goes on. No count is treated as a lost lease.
    if (!removedEndpoints) {
        d_.startupFailurePath_ = true;
        d_.note("ownerLost");
        reportStartupFailure(Stage::ownerLeaseValidation);
        return CaptureAppStartupOutcome::ownerLost;
    }
    removedEndpoints_ = *removedEndpoints;
    return std::nullopt;
}

// ---- a pending storage reset, the overlay placement store, telemetry and
// the termination signal
StartupStop CaptureAppDelegate::StartupStages::buildStorageAndTelemetry() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const auto& environmentMap = launchEnvironment_;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // Asked before the store is opened, because the settings store is built earlier than the open
    // and needs the answer.
    const auto pending =
        Recording::storageResetPending(paths.coreDatabaseURL, paths.recordingsRoot, env.identity.coreFunctions);
    // A query that gave no answer counts as no reset pending.
    o.storage.storageResetPending = pending.value_or(false);
    d_.note("storageResetPending");

    // ---- the overlay placement store
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // No file logger exists yet, so the store writes to placementLogger, which buildFileLogger
    // later points at the real log.
    o.storage.placementStore = std::make_unique<overlay::RecordingOverlayPlacementStore>(
        *env.platform.userDefaults, env.executors.main, env.executors.blocking, *o.storage.placementLogger);
    d_.note("overlayPlacementStore");

    // ---- telemetry
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // Every HTTPS connection from here on, the crash reports' first, tells
    // the log why a refused server was refused.
    support::setTlsPeerObserver([peers = std::weak_ptr(o.storage.tlsPeers)](const support::TlsPeerReport& report) {
        // The observer is process-wide and could outlast the delegate's objects, so it holds the
        // receiver weakly and drops a report that comes after it.
        if (auto held = peers.lock()) held->report(report);
    });
    core_bridge::velmora_norvalis_core_bridge::forwardCoreTlsPeers(env.identity.coreFunctions);
    // Set once both the observer and the forwarding are in place; the destructor goes by this flag
    // when it takes them down.
    o.storage.tlsPeersInstalled = true;
    // Without a client the crash reports are neither installed nor started, yet the step is noted
    // below all the same, so the note alone does not prove that reports are sent.
    if (env.platform.crashReportClient) {
        observability::CrashReportMonitoringServices services;
        services.client = env.platform.crashReportClient;
        services.information = env.identity.information;
        services.environment = env.platform.environment;
        services.folders = env.platform.folders;
        services.standardDefaults = env.platform.userDefaults;
        services.clock = env.platform.clock;
        services.main = env.executors.main;
        services.blocking = env.executors.blocking;
        // The services are moved away here and must not be read afterwards; the start below comes
        // second because it works on what was installed.
        observability::crash_report_monitoring::install(std::move(services));
        // The build's endpoint, else the environment's.
        observability::crash_report_monitoring::start(
            support::norvalis_app_configuration::crashReportDSN(env.identity.information, environmentMap),
            paths.isE2EIsolated);
    }
    d_.note("telemetry");

    // ---- the termination signal
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // The main loop may come without this hook, and start-up goes on without it.
    if (env.mainLoop.installTerminationSignal) env.mainLoop.installTerminationSignal();
    d_.note("terminationSignal");
    return std::nullopt;
}

// ---- the file logger, and what start-up found before it existed
runtime::Async<StartupStop> CaptureAppDelegate::StartupStages::buildFileLogger() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    if (!d_.ownerStillCurrent()) co_return CaptureAppStartupOutcome::ownerLost;
    o.storage.fileLogger = std::make_shared<observability::FileLogger>(
        paths.logURL, support::norvalis_private_filesystem::defaultFileManager(), CaptureAppDelegate::logRotateBytes,
        *env.platform.clock, env.executors.blocking);
    // The placement store was made a stage earlier and has kept this logger since; from here on
    // its lines reach the file.
    o.storage.placementLogger->setTarget(o.storage.fileLogger);
    // Awaited before the lines below are written, so the session's header stands ahead of the
    // missing parts and the removed directories it belongs to.
    co_await o.storage.fileLogger->writeSessionHeader(
        capture_state::currentAppBranding(env.identity.bundleIdentifier).displayName, version_);
    // The observer has been in place since the telemetry step, so refusals may have been reported
    // before there was a log to hold them.
    o.storage.tlsPeers->attach(o.storage.fileLogger, env.executors.main);
    if (env.platform.unavailableParts) {
        // What was found missing before the log existed is logged now; what
        // changes from the moment the observer is in place, by it.
        const auto known = env.platform.unavailableParts->setObserver(
            [main = env.executors.main, logger = o.storage.fileLogger](UnavailableParts::Part part,
                                                                       const std::optional<std::string>& reason) {
                // Each change is logged by a task of its own on the main executor, so whoever
                // changed the part's state does not wait for the file.
                runtime::spawnDetached(main, logUnavailablePart(logger, part, reason));
            });
        for (const auto part : UnavailableParts::allParts) {
            // The table is indexed by the part's numeric value, so its size and the enumeration
            // have to stay in step. Parts without a reason are skipped: a start that found
            // everything writes no line here.
            if (const auto& reason = known[static_cast<std::size_t>(part)])
                co_await logUnavailablePart(o.storage.fileLogger, part, reason);
        }
    }
    // Zero is the usual case and is left out of the log.
    if (removedEndpoints_ > 0) {
        observability::LogMetadata metadata;
        metadata["directories"] = std::to_string(removedEndpoints_);
        metadata["root"] = env.identity.endpointRoot;
        co_await o.storage.fileLogger->info("velmora-norvalis:startup:endpoint-leftovers-removed", std::move(metadata));
    }
    d_.note("fileLogger");
    co_return std::nullopt;
}

// ---- the credential provider and the account service
StartupStop CaptureAppDelegate::StartupStages::buildAccountService() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const auto& environmentMap = launchEnvironment_;
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // Kept in the objects because it has two users: the account service takes it as its native
    // authentication, and openCoreInBackground passes it to the store's open. It therefore has to
    // exist before either.
    o.account.credentialProvider = core_bridge::VelmoraNorvalisCoreAuthProvider::make(
        env.executors.blocking,
        core_bridge::VelmoraNorvalisCoreAuthProvider::telemetryDiagnosticHandler(env.executors.main),
        env.identity.coreFunctions);
    d_.note("credentialProvider");
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    {
        accounts::AuthService::Dependencies dependencies;
        dependencies.logger = o.storage.fileLogger;
        // Without a home folder the root directory takes its place, so the file manager is built
        // with a path in each case.
        dependencies.fileManager =
            accounts::VexilFileManager{env.platform.folders->homeFolder().value_or("/"), "/", ""};
        dependencies.userFolders = env.platform.folders;
        // The snapshot from the start of start-up, the same one the paths were resolved with, and
        // not a fresh reading.
        dependencies.launchEnvironment = environmentMap;
        dependencies.hostedAccountAuthority = o.account.hostedAccountAuthority;
        dependencies.nativeAuthentication = o.account.credentialProvider;
        dependencies.authenticatedUser = std::make_shared<TelemetryAuthenticatedUser>();
        dependencies.launcher = env.platform.launcher;
        dependencies.clock = env.platform.clock;
        dependencies.claimsKey = env.identity.claimsKey;
        o.account.authService = accounts::AuthService::make(env.executors.actors, std::move(dependencies));
    }
    d_.note("authService");
    return std::nullopt;
}

// ---- the shared calendar handle and the settings store, the account-scope
// cache, the home cache and the calendar
StartupStop CaptureAppDelegate::StartupStages::buildAccountStores() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // Starts without a store. The home cache, the calendar sync, the planner, the notifications
    // and the meeting detection are built over this one handle, and attaching the opened store to
    // it serves them together.
    o.account.calendarHandle = std::make_shared<settings::VelmoraNorvalisSharedCalendarHandle<Recording>>();
    d_.note("sharedCalendarHandle");
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // The second argument is true on a normal start and false while a storage reset is pending, so
    // the pending question has to be settled before this stage.
    o.account.settingsStore =
        std::make_shared<settings::VelmoraNorvalisSettingsStore>(paths.settingsURL, !o.storage.storageResetPending);
    d_.note("settingsStore");

    // ---- the account-scope cache, the home cache and the calendar
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // Its entry points wait for its lock one at a time on a queue of the
    // runtime's blocking pool.
    o.account.authScope = core_bridge::VelmoraNorvalisPrewarmedAuthScope::create(
        o.account.hostedAccountAuthority, nullptr,
        [clock = env.platform.clock] { return static_cast<std::uint64_t>(clock->uptime().count()); },
        runtime::SerialQueue("com.tavlin.velmora-norvalis.control-account-snapshot",
                             runtime::SerialQueue::Kind::blocking, env.executors.blocking));
    d_.note("prewarmedAuthScope");
    // A local copy for the callbacks below to capture: they hold the handle itself and no
    // reference to the delegate's objects.
    const auto handle = o.account.calendarHandle;
    const auto request = coreRequest(handle);
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // The cache's file is placed beside the settings file, so whatever moves the settings, such as
    // an isolated run, moves the cache along with them.
    o.account.homeCache = std::make_shared<home_cache::VelmoraNorvalisHomeCacheRuntime>(
        env.executors.actors, request,
        home_cache::VelmoraNorvalisHomeCacheRuntime::fileURLBesideSettings(paths.settingsURL));
    d_.note("homeCacheRuntime");
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // The sync names only an operation, while the handle wants a payload as well. An empty object
    // is sent; a default-made json value would be null and not an object.
    o.account.coreCalendarSync = std::make_shared<settings::VelmoraNorvalisSharedCoreCalendarSync>(
        env.executors.actors, *env.platform.clock,
        [handle](std::string_view operation) { return handle->request(operation, nlohmann::json::object()); });
    // Wraps the sync made just above, so that one must exist first. The delay is passed as a count
    // of nanoseconds: two seconds become 2000000000.
    o.account.settledCalendarSync = std::make_shared<settings::VelmoraNorvalisSettledCalendarSync>(
        env.executors.actors, o.account.coreCalendarSync,
        [sleep = headless::velmora_norvalis_headless_collaborators::taskSleep(env.platform.clock)](
            std::chrono::nanoseconds delay) { return sleep(static_cast<std::uint64_t>(delay.count())); });
    d_.note("sharedCalendarSync");
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    // The planner hands over complete documents, so it goes through `send` and not through the
    // operation and payload form that the others use.
    o.account.calendarPlanner = std::make_shared<core_bridge::VelmoraNorvalisCoreCalendarPlanner>(
        [handle](const std::string& document) { return handle->send(document); });
    d_.note("calendarPlanner");
    return std::nullopt;
}

// ---- the headless runtime, which the account transitions reach from then on
runtime::Async<StartupStop> CaptureAppDelegate::StartupStages::buildHeadlessRuntime() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    if (!d_.ownerStillCurrent()) co_return CaptureAppStartupOutcome::ownerLost;
    {
        // One policy object is shared by the headless runtime, the control bridge and the capture
        // service, so they judge the program's version alike. It has to be made before the
        // collaborators are gathered, as they copy the pointer.
        o.runtime.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>(version_);
        auto c = headlessCollaborators(o, env);
        headless::VelmoraNorvalisHeadlessRuntime::Placement placement{
            env.executors.actors, env.executors.main, {}, env.executors.blocking};
        o.runtime.headlessRuntime =
            std::make_shared<headless::VelmoraNorvalisHeadlessRuntime>(std::move(placement), std::move(c));
    }
    d_.note("headlessRuntime");

    // The account transitions reach the headless runtime from now on.
    {
        // The account service belongs to the delegate's objects. A handler with a strong reference
        // would close a circle in which each keeps the other alive, and the delegate's destructor
        // would not run.
        const std::weak_ptr<CaptureAppDelegate> weak = d_.weak_from_this();
        auto handler = [weak](accounts::HostedAccountTransition transition) {
            return accountTransitionHandler(weak, std::move(transition));
        };
        // Set only now because the handler passes transitions on to the headless runtime. The
        // await makes sure that the handler is in place before the next stage begins.
        co_await o.account.authService->isolated(&accounts::AuthService::setAccountTransitionHandler,
                                                 accounts::AuthService::AccountTransitionHandler(std::move(handler)));
    }
    co_return std::nullopt;
}

// ---- the control bridge
runtime::Async<StartupStop> CaptureAppDelegate::StartupStages::buildControlBridge() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    if (!d_.ownerStillCurrent()) co_return CaptureAppStartupOutcome::ownerLost;
    {
        using Bridge = control_bridge::NorvalisCaptureControlBridge;
        const std::weak_ptr<CaptureAppDelegate> weak = d_.weak_from_this();
        Bridge::Configuration c;
        // The bridge is made before the capture service, so it receives deferred accessors.
        // buildCaptureService fills these same two objects later, and the bridge then reaches the
        // service through them.
        c.service = o.control.serviceAccess;
        c.consentService = o.control.consentService;
        c.headlessRuntime = o.runtime.headlessRuntime;
        c.controlRoot = paths.controlRoot;
        c.endpointRoot = env.identity.endpointRoot;
        c.captureRuntimeMode = paths.runtimeMode;
        c.requiredUpdatePolicy = o.runtime.requiredUpdatePolicy;
        c.headlessEligibility = o.runtime.headlessRuntime;
        c.startupFailureObserver = [](Stage stage) { reportStartupFailure(stage); };
        // Companions find the program once its store has opened (or failed
        // to): their first state is never one of start-up in between.
        c.publishDescriptorAtConstruction = false;
        auto& hooks = c.hooks;
        // Sets the hooks that need the delegate; those below need only the logger, the parts or
        // the window and capture just these.
        installCaptureAppBridgeHooks(hooks, weak, o.account);
        hooks.overlayDiagnosticsLogger = o.storage.fileLogger;
        if (const auto parts = env.platform.unavailableParts)
            hooks.unavailableParts = [parts] { return parts->facts(); };
        // The two dialogs exist only with a display.
        if (!d_.isHeadless()) {
            // isHeadless has just shown that the views and the shell exist, so both are used here
            // without a test. Without a display the window, the recovery presenter and the hook
            // below stay unset.
            o.control.permissionsWindow = NorvalisPermissionsWindowController::make(
                {env.executors.main, env.platform.clock, env.userInterface.views->permissionsWindow,
                 env.userInterface.shell});
            c.permissionsWindow = o.control.permissionsWindow;
            c.storageRecoveryPresenter =
                NorvalisStorageRecoveryPresenter::make(env.userInterface.views->storageRecoveryAlert);
            // The hook ends up inside the bridge, so it holds the window weakly and does not
            // prolong its life by itself.
            const std::weak_ptr<NorvalisPermissionsWindowController> window = o.control.permissionsWindow;
            hooks.openSettingsForPermission = [window](control_bridge::NorvalisPermissionKind kind) {
                return openSettingsThroughPermissionsWindow(window, kind);
            };
        }

        Bridge::Environment e;
        e.main = env.executors.main;
        // The control server's queue runs on the io pool that watches its
        // sockets: a readiness runs the read on the thread that saw it. Its
        // clients' deadlines sleep there too: a companion that reconnects in
        // a loop puts no work of its own on the main executor, which answers
        // the others.
        e.coordinator = {env.executors.main, env.executors.blocking,
                         control_transport::DarwinCompanionControlV2Server::Environment{
                             env.executors.io, env.executors.io, env.executors.io, env.platform.clock}};
        e.healthWatcher = {env.executors.blocking, env.executors.io, env.executors.main};
        e.verifierPool = env.executors.blocking;
        e.clock = env.platform.clock;
        e.shell = env.userInterface.shell;
        e.alerts = env.userInterface.alerts;
        e.workspace = env.platform.workspace;
        e.windows = env.userInterface.windows;
        e.executablePath = env.identity.executablePath;
        e.companionVersion = version_;
        e.coreFunctions = env.identity.coreFunctions;
        // The configuration and the environment are moved into the call and must not be used after
        // it. The result is either the bridge or the reason there is none.
        auto made = co_await Bridge::make(std::move(c), std::move(e));
        if (made) {
            o.control.controlBridge = *made;
        } else {
            // Without its control channel no companion can reach the
            // program: start-up fails instead of idling unreachable.
            observability::LogMetadata metadata;
            // Only the position of the error among its alternatives is logged; the wording for the
            // user goes into startupFailure_ below.
            metadata["failure"] = std::to_string(made.error().index());
            co_await o.storage.fileLogger->error("velmora-norvalis:startup:control-bridge-unavailable",
                                                 std::move(metadata));
            // During a termination the missing bridge is not counted as a failure. Start-up goes
            // on with a null bridge only as far as the next stage, whose first check finds the
            // termination and stops there.
            if (!d_.termination_->began()) {
                d_.startupFailurePath_ = true;
                d_.startupFailure_ = startup_failure::controlBridgeFailed(made.error(), paths.controlRoot);
                d_.note("controlBridgeFailed");
                co_return CaptureAppStartupOutcome::failed;
            }
        }
    }
    d_.note("controlBridge");
    co_return std::nullopt;
}

// ---- the overlay presenters: the recording overlay, its reminder host and
// the sound player, on the display's desktop or on none
runtime::Async<StartupStop> CaptureAppDelegate::StartupStages::buildOverlayPresenters() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    if (!d_.ownerStillCurrent()) co_return CaptureAppStartupOutcome::ownerLost;
    {
        // Awaited before the presenters are made, so that they find the stored placement already
        // loaded when they first read the store.
        co_await o.storage.placementStore->loadPlacement();
        CaptureAppOverlayBindings b;
        b.main = env.executors.main;
        b.blocking = env.executors.blocking;
        // Borrowed pointers, as are the logger, the sounds and the store below: the environment
        // and the delegate's objects own them and must outlive the presenters.
        b.clock = env.platform.clock.get();
        b.logger = o.storage.fileLogger.get();
        b.sounds = env.userInterface.sounds.get();
        b.placementStore = o.storage.placementStore.get();
        // The bridge is given the overlay when it goes live, so a strong reference from the
        // overlay back to it could keep both alive.
        const std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge = o.control.controlBridge;
        b.actionHandler = [bridge](const overlay_presenting::RecordingOverlayAction& action) {
            if (auto current = bridge.lock()) current->handleRecordingOverlayAction(action);
        };
        b.soundEffectsEnabled = [bridge] {
            auto current = bridge.lock();
            // The two settings fall back in opposite ways once the bridge is gone: sounds count as
            // switched on, the notch overlay below as switched off.
            return !current || current->soundEffectsEnabled();
        };
        b.notchOverlayEnabled = [bridge] {
            auto current = bridge.lock();
            return current && current->notchOverlayEnabled();
        };
        b.systemReducesMotion = env.userInterface.systemReducesMotion;
        b.attentionPresentationHandler = overlayAttentionPresentationHandler(
            env.executors.main, [](observability::CrashReportVelmoraNorvalisPresentation presentation,
                                   observability::CrashReportVelmoraNorvalisOperation operation) {
                observability::velmora_norvalis_telemetry::recordNotificationPresented(presentation, operation);
            });
        const std::weak_ptr<CaptureAppDelegate> weak = d_.weak_from_this();
        // The capture service is looked up at each call and not captured, because it is built some
        // stages later; a captured pointer would stay null for good. Until then, and after the
        // delegate has gone, the answer is null.
        b.exitReminderPresentationHandler = overlayExitReminderPresentationHandler(
            env.executors.main, [weak]() -> std::shared_ptr<capture_service::CaptureService> {
                auto delegate = weak.lock();
                return delegate ? delegate->objects_->capture.captureService : nullptr;
            });
        // A run without a display gets a desktop of its own kind instead of none, so the
        // presenters exist in both cases and later stages can use them without asking.
        auto desktop = d_.isHeadless()
                           ? headlessOverlayDesktop()
                           : env.userInterface.views->makeOverlayDesktop(*env.platform.clock, env.executors.main);
        o.presenters = makeOverlayPresenters(std::move(desktop), std::move(b));
    }
    d_.note("overlayPresenters");
    co_return std::nullopt;
}

// ---- the notification coordinator (the core arbitrates every prompt) and
// the upcoming-meeting reminder on the reminder host
runtime::Async<StartupStop> CaptureAppDelegate::StartupStages::buildReminderPresentation() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const auto handle = o.account.calendarHandle;
    if (!d_.ownerStillCurrent()) co_return CaptureAppStartupOutcome::ownerLost;
    // Prompts are decided over the shared calendar handle, so the coordinator can be built now
    // although the store behind the handle opens later.
    o.control.notificationCoordinator = std::make_shared<meeting_detection::NorvalisNotificationCoordinator>(
        [handle](const nlohmann::json& payload) { return sendNotificationsRequest(*handle, payload); },
        [] { return std::chrono::system_clock::now(); });
    // The overlay gets a borrowed pointer; the coordinator is owned by the control objects and
    // must not be replaced while the overlay holds it.
    o.presenters->recordingOverlay->setNotificationCoordinator(o.control.notificationCoordinator.get());
    d_.note("notificationCoordinator");

    // ---- the upcoming-meeting reminder on the reminder host
    if (!d_.ownerStillCurrent()) co_return CaptureAppStartupOutcome::ownerLost;
    {
        overlay_window::MacUpcomingAutoRecordNotificationPresenter::Dependencies d;
        d.mainExecutor = env.executors.main;
        d.clock = env.platform.clock.get();
        d.notifications = o.control.notificationCoordinator.get();
        d.meetingURLLauncher = env.userInterface.urlOpener.get();
        d.diagnostic = overlay_window::loggedUpcomingReminderDiagnostics(o.storage.fileLogger, env.executors.main);
        d.usage = [](const observability::VelmoraNorvalisReminderEvent& event) {
            observability::velmora_norvalis_telemetry::recordReminderOutcome(
                event, observability::VelmoraNorvalisReminderSource::calendar);
        };
        // As with the overlay, the bridge is held weakly, because it in turn is given the reminder
        // presenter when it goes live.
        const std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> bridge = o.control.controlBridge;
        d.actionHandler = [bridge](overlay_presenting::UpcomingAutoRecordNotificationAction action) {
            return reminderActionThroughBridge(bridge, std::move(action));
        };
        makeUpcomingReminderPresenter(*o.presenters, std::move(d));
        // The sink is kept by the headless runtime, which must not keep a window presenter alive,
        // so the presenter is held weakly and the account scope for the fence is shared.
        const std::weak_ptr<overlay_window::MacUpcomingAutoRecordNotificationPresenter> reminder =
            o.presenters->upcomingReminder;
        auto sink = [main = env.executors.main, reminder, authority = o.account.authScope](
                        overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation) {
            return forwardReminderPresentation(main, reminder, authority, std::move(presentation));
        };
        // The reminder entries are reached through the runtime, so the sink is set by a function
        // that runs inside the runtime's isolation. Awaiting it means that presentations published
        // after this stage find the sink.
        co_await o.runtime.headlessRuntime->isolated(
            [](headless::VelmoraNorvalisHeadlessRuntime& r, headless::ReminderEntries::Sink s) {
                return r.reminders().setUpcomingAutoRecordNotificationSink(std::move(s));
            },
            headless::VelmoraNorvalisHeadlessRuntime::UpcomingNotificationSink(std::move(sink)));
    }
    d_.note("upcomingReminderPresenter");
    co_return std::nullopt;
}

// ---- meeting detection: the microphone observation, the snooze file and
// the detector, which the bridge switches on and off
StartupStop CaptureAppDelegate::StartupStages::buildMeetingDetection() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    const auto handle = o.account.calendarHandle;
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    {
        CaptureAppMeetingDetectionInputs in;
        in.main = env.executors.main;
        in.actors = env.executors.actors;
        in.blocking = env.executors.blocking;
        in.clock = env.platform.clock;
        in.hardware = env.platform.meetingAudioProcesses;
        in.workspace = env.platform.workspace;
        in.logger = o.storage.fileLogger;
        in.controlRoot = paths.controlRoot;
        // Captures the lease itself and not the delegate, so the check can be made at any time
        // without reaching through the delegate's objects.
        in.requireOwner = [lease = o.storage.prepared->lease] { return lease->validate(); };
        in.request = [handle](const nlohmann::json& payload) { return sendMeetingDetectionRequest(*handle, payload); };
        in.notificationCoordinator = o.control.notificationCoordinator;
        in.bridge = o.control.controlBridge;
        // The prompt shows on the recording overlay; the detector goes before
        // the presenters (see the objects' order), so it holds it unowned.
        in.overlay = std::shared_ptr<meeting_detection::MeetingSoonOverlayPresenting>(
            std::shared_ptr<void>(), o.presenters->recordingOverlay.get());
        in.measurer = o.presenters->desktop.measurer;
        // Stored snoozes are not sent to the core at this point, since no store is attached yet;
        // openCoreInBackground loads them once it has attached one.
        o.meetingDetection.emplace(buildCaptureAppMeetingDetection(std::move(in)));
        // The bridge was made before the coordinator and the detector existed, so both are
        // attached to it afterwards.
        if (o.control.controlBridge) {
            o.control.controlBridge->attachNotificationCoordinator(o.control.notificationCoordinator);
            o.control.controlBridge->attachMeetingDetector(o.meetingDetection->detector);
        }
    }
    d_.note("meetingDetection");
    return std::nullopt;
}

// ---- wake recovery: the capture service is asked when it exists
StartupStop CaptureAppDelegate::StartupStages::buildWakeRecovery() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    {
        const std::weak_ptr<CaptureAppDelegate> weak = d_.weak_from_this();
        o.capture.wakeRecovery = std::make_unique<UploadWakeRecovery>(
            env.executors.main, env.platform.workspace, env.platform.networkPath,
            [weak, actors = env.executors.actors] {
                auto delegate = weak.lock();
                // Recovery starts listening a stage before the capture service is built, so a wake
                // may come with no service there; it is then ignored.
                if (!delegate || !delegate->objects_->capture.captureService) return;
                const auto& objects = *delegate->objects_;
                // The three objects are handed over while the lock above still holds the delegate;
                // `objects` refers into the delegate and must not be used once this callback has
                // returned.
                runtime::spawnDetached(actors,
                                       recoverAfterWake(objects.capture.captureService, objects.account.homeCache,
                                                        objects.runtime.headlessRuntime));
            });
        o.capture.wakeRecovery->start();
    }
    d_.note("wakeRecovery");
    return std::nullopt;
}

// ---- the capture service, built in one admission step off the main executor
StartupStop CaptureAppDelegate::StartupStages::buildCaptureService() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    if (!d_.ownerStillCurrent()) return CaptureAppStartupOutcome::ownerLost;
    {
        capture_service::CaptureService::Collaborators c;
        c.paths = paths;
        c.audio.helperPath = env.identity.helperPath;
        c.audio.userDefaults = env.platform.userDefaults;
        c.diagnostics.logger = o.storage.fileLogger;
        c.coreFunctions = env.identity.coreFunctions;
        c.policy.requiredUpdatePolicy = o.runtime.requiredUpdatePolicy;
        c.audio.audioRouteMonitor =
            makeCaptureRouteMonitoring(env.executors.main, env.executors.actors, env.platform.audioRoutes);
        // The policy is read at each call, so the service sees a projection that changed after
        // start-up. The shared pointer keeps the policy alive for it.
        c.policy.clientPolicy = [policy = o.runtime.requiredUpdatePolicy] { return policy->currentProjection(); };
        // A durable receipt starts a sync as a separate task on the actors' executor, so the
        // upload that earned it does not wait. The runtime is held weakly, so the capture service
        // does not keep it alive.
        c.uploads.onDurableReceipt =
            [runtime = std::weak_ptr<headless::VelmoraNorvalisHeadlessRuntime>(o.runtime.headlessRuntime),
             actors = env.executors.actors] { runtime::spawnDetached(actors, syncAfterDurableReceipt(runtime)); };
        c.appName = capture_state::currentAppBranding(env.identity.bundleIdentifier).displayName;
        // Shared between the delegate and the service, so that openCoreInBackground can end the
        // bootstrap phase on the very object the service looks at.
        o.capture.bootstrapPhase = std::make_shared<capture_service::CaptureSQLiteBootstrapControlPhase>(true);
        c.sqliteBootstrapControlPhase = o.capture.bootstrapPhase;
        const auto scope = o.account.authScope;
        // The epoch is asked for at each call and may be absent, so an upload is judged by the
        // account of that moment and not by the one signed in at start-up.
        c.uploads.currentUploadAuthority =
            [scope]() -> std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> {
            return scope->currentEpoch();
        };
        // The numeric code is dropped; the report names just the stage.
        c.diagnostics.startupFailureReporter = [](std::uint8_t) { reportStartupFailure(Stage::coreRuntimeOpen); };
        // A copy of the environment's platform whose executors, clock and logger are then set to
        // the delegate's, whatever the environment had put there.
        capture_service::CaptureServicePlatform platform = env.platform.capturePlatform;
        platform.actors = env.executors.actors;
        platform.blocking = env.executors.blocking;
        platform.io = env.executors.io;
        platform.main = env.executors.main;
        platform.clock = env.platform.clock;
        platform.logger = o.storage.fileLogger;
        o.capture.captureService = capture_service::makeCaptureService(std::move(platform), std::move(c));
        // From here on the bridge, which has held these two accessors since it was made, reaches a
        // real service. Requests must therefore not depend on the service before this line.
        o.control.serviceAccess->set(control_bridge::captureServiceAccess(o.capture.captureService));
        o.control.consentService->set(control_bridge::consentCaptureService(o.capture.captureService));
    }
    d_.note("captureService");
    return std::nullopt;
}

runtime::Async<CaptureAppStartupOutcome> CaptureAppDelegate::StartupStages::openCoreAndGoLive() {
    auto& o = *d_.objects_;
    const auto& env = d_.environment_;
    const capture_state::CapturePaths& paths = *o.storage.paths;
    // ---- the account service refreshes once, and then the runtime checks
    // the sign-in, while the core opens
    {
        // The refresh runs on the actors' executor while the store opens on the blocking pool, so
        // neither holds up the other. The task is kept in the objects so that it can be cancelled.
        const auto auth = o.account.authService;
        o.tasks.accountRefresh.emplace(runtime::spawn(env.executors.actors, refreshFromAppServerOnce(auth)));
    }
    // Given the refresh task itself, so that the check can wait for it; the refresh must therefore
    // have been spawned first.
    o.tasks.signInCheck.emplace(
        runtime::spawn(env.executors.actors, checkSignIn(*o.tasks.accountRefresh, o.runtime.headlessRuntime)));

    // ---- the core opens, off the main executor; the program waits for it
    // (opened and attached, or failed with its reason) before companions
    // can find it
    o.tasks.coreOpen.emplace(runtime::spawn(env.executors.blocking, d_.openCoreInBackground()));
    {
        // Waits for the open to end, not to succeed. A failed open leaves coreAttached_ false and
        // start-up still goes on, so that companions can find the program. The main executor is
        // only suspended here and serves others meanwhile.
        auto opening = o.tasks.coreOpen->value();
        co_await std::move(opening);
    }
    // The open can take long, so a termination may have begun during the wait; nothing is
    // published then.
    if (d_.termination_->began()) co_return CaptureAppStartupOutcome::cancelled;

    // ---- the bridge goes live: where companions find it, its first state,
    // its tasks
    if (o.control.controlBridge) {
        if (auto published = o.control.controlBridge->publishDescriptor(); !published) {
            observability::LogMetadata metadata;
            // As for a bridge that could not be made, the log gets the position of the error among
            // its alternatives and the user's wording goes to startupFailure_.
            metadata["failure"] = std::to_string(published.error().index());
            co_await o.storage.fileLogger->error("velmora-norvalis:startup:control-bridge-unavailable",
                                                 std::move(metadata));
            // A failure to publish during a termination is no outcome of its own; the check after
            // this block ends start-up as cancelled.
            if (!d_.termination_->began()) {
                d_.startupFailurePath_ = true;
                d_.startupFailure_ = startup_failure::controlBridgeFailed(published.error(), paths.controlRoot);
                d_.note("controlBridgeFailed");
                co_return CaptureAppStartupOutcome::failed;
            }
        }
        // The restart budget of a start-up stuck on its store learns that
        // this one came up.
        if (d_.coreAttached_) {
            runtime::spawnDetached(env.executors.main, markBootstrapRecoveryReadyOf(o.control.controlBridge));
        }
        (void)co_await o.control.controlBridge->publishInitialControlState();
        // Asked again because the await above gave a termination the chance to begin. The bridge
        // is started before the overlay and the reminder are attached to it.
        if (!d_.termination_->began()) {
            o.control.controlBridge->start();
            o.control.controlBridge->attachRecordingOverlay(o.presenters->overlayForBridge);
            o.control.controlBridge->attachUpcomingAutoRecordNotification(o.presenters->reminderForBridge);
        }
    }
    // A termination that came meanwhile has ended what runs; nothing more
    // starts.
    if (d_.termination_->began()) co_return CaptureAppStartupOutcome::cancelled;

    // ---- the process's resources, sampled until shutdown
    {
        const auto service = o.capture.captureService;
        // Made last, past the final termination check, so no sampling begins in a program that is
        // already ending. The capture question holds the service itself and not the delegate.
        o.capture.resourceSampler = std::make_unique<RuntimeResourceSampler>(
            env.executors.main, *env.platform.clock,
            crashReportRuntimeResourceHooks({}, [service] { return isCaptureActiveOf(service); }));
    }

    // Reached only by a start-up that passed each stage, so the crash reports do not note a failed
    // or cancelled one as ready.
    reportApplicationReady();
    co_return CaptureAppStartupOutcome::started;
}

runtime::Async<void> CaptureAppDelegate::openCoreInBackground() {
    // The coroutine runs on the blocking pool and uses the delegate's members across many
    // suspensions. This reference keeps them alive, and with them the raw pointer that `finish`
    // captures.
    auto self = shared_from_this();
    auto& o = *objects_;
    const auto service = o.capture.captureService;
    const auto paths = *o.storage.paths;
    const auto finish = [this] { coreOpenFinished_ = true; };

    auto configuration = co_await o.account.authService->isolated(&accounts::AuthService::nativeVexilConfiguration);
    core_bridge::velmora_norvalis_core_bridge::RecordingOpenOptions options;
    options.databasePath = paths.coreDatabaseURL;
    options.recordingsRoot = paths.recordingsRoot;
    // Without a configuration the two fields keep their defaults and the store is opened all the
    // same.
    if (configuration) {
        options.vexilExecutablePath = configuration->first;
        options.vexilHome = configuration->second;
    }
    if (paths.isolatedAudioKey) {
        const auto& bytes = paths.isolatedAudioKey->bytes();
        options.audioKey = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }

    // A busy database is tried again a few times before start-up gives up.
    // The store is opened in place, under the single-owner lease taken at
    // start-up: the crash reports follow the open, its retries and its end.
    using Step = observability::CrashReportVelmoraNorvalisSQLiteBootstrapStep;
    recordBootstrapStep(Step::started);
    // Recorded only if the lease still holds. If it does not, the loop below stops before its
    // first attempt and the store is not touched.
    if (bootstrapRecoveryOwnerIsCurrent()) recordBootstrapStep(Step::leaseAcquired);
    bool retried = false;
    // Two layers with different meanings: an empty optional says that no attempt was made, and the
    // inner value says how the last one ended. The failure text at the end depends on the
    // difference.
    std::optional<
        std::expected<std::shared_ptr<Recording>, core_bridge::velmora_norvalis_core_bridge::RecordingOpenError>>
        opened;
    // The open may wait on a secret service the session bus has still to
    // start: the log says so while it lasts, and how it ended.
    SecretServiceWait secretServiceWait(environment_.platform.secretServiceStartsWhenAsked, o.storage.fileLogger,
                                        environment_.platform.clock);
    secretServiceWait.begin(environment_.executors.blocking);
    // Only a busy database leads to another round, after a pause of one second. Busy, busy and
    // then open gives two retry steps and `retried` true; an open at the first attempt gives
    // neither.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Leaving here in the first round keeps `opened` empty. Leaving in a later round keeps the
        // busy error of the round before, which is then what gets reported.
        if (runtime::isCancelled() || !bootstrapRecoveryOwnerIsCurrent()) break;
        if (attempt > 0) {
            recordBootstrapStep(Step::retrying);
            retried = true;
        }
        recordBootstrapStep(Step::coreStoreOpenStarted);
        // The handle calls the function with the recovery policy it holds, if any, so a policy
        // that came in before there was a store takes effect with the open itself.
        auto attempted = o.account.calendarHandle->openRuntime(
            [&](std::optional<settings::VelmoraNorvalisCalendarRecoveryPolicy> recovery)
                -> std::expected<std::shared_ptr<Recording>,
                                 core_bridge::velmora_norvalis_core_bridge::RecordingOpenError> {
                auto withPolicy = options;
                if (recovery) {
                    withPolicy.recoveryPolicy = core_bridge::velmora_norvalis_core_bridge::RecordingRecoveryPolicy{
                        recovery->scope, recovery->recordAPIEnabled};
                }
                return Recording::open(withPolicy, *o.account.credentialProvider, environment_.identity.coreFunctions);
            });
        if (attempted) {
            opened = std::move(*attempted);
        } else if (attempted.error().index() == 0) {
            // The first alternative is the open's own error and is passed on unchanged, so that a
            // busy database can still be recognised below. Anything else becomes an invalid
            // response, which is not retried.
            opened = std::unexpected(std::get<0>(std::move(attempted.error())));
        } else {
            // The automation timing was refused by a runtime that opened.
            opened = std::unexpected(core_bridge::velmora_norvalis_core_bridge::RecordingOpenError{
                BridgeError{BridgeError::invalidResponse{}}});
        }
        if (*opened) break;
        // The open error is itself a choice of kinds, so the pointer is null when it is no bridge
        // error. That case ends the loop just as a bridge error other than busy does.
        const auto* bridgeError = std::get_if<BridgeError>(&opened->error());
        if (!bridgeError || !bridgeError->is<BridgeError::sqliteBusy>()) break;
        (void)co_await environment_.platform.clock->sleepFor(std::chrono::seconds(1));
    }
    if (options.audioKey) std::fill(options.audioKey->begin(), options.audioKey->end(), std::uint8_t{0});
    // Ended whatever the outcome was and before the outcome is handled, so the log tells how the
    // wait ended ahead of how the open ended.
    co_await secretServiceWait.end(environment_.platform.unavailableParts);

    // The first test asks whether an attempt was made, the second whether it gave a store;
    // swapping them would read an empty optional.
    if (opened && *opened) {
        recordBootstrapStep(Step::coreStoreOpenFinished);
        auto runtime = **opened;
        // The capture service is asked first and may refuse. Only after its yes is the store
        // attached to the calendar handle.
        const bool attached =
            co_await service->isolated(&capture_service::CaptureService::attachSharedRecordingRuntime, runtime);
        if (attached) {
            o.account.calendarHandle->attach(runtime);
            recordBootstrapStep(Step::published);
            // A store that opened only after a busy attempt recovered.
            if (retried) (void)observability::velmora_norvalis_telemetry::recordStoreBootstrapRecovery();
            // The stored snoozes can reach the core now.
            if (o.meetingDetection) loadStoredSnoozes(*o.meetingDetection, environment_.executors.main);
            o.capture.bootstrapPhase->finishBootstrap();
            co_await service->isolated(onFace(&capture_service::CaptureService::uploads,
                                              &capture_service::CaptureUploadRequests::reportEncryptionMetrics));
            (void)co_await service->isolated(onFace(&capture_service::CaptureService::storageRecovery,
                                                    &capture_service::CaptureStorageRecovery::completeStartupRecovery),
                                             false);
            // Read by openCoreAndGoLive after it has awaited this task, so it must be set before
            // the coroutine ends.
            coreAttached_ = true;
            co_await o.storage.fileLogger->info("velmora-norvalis:startup:core-open");
            if (const auto parts = environment_.platform.unavailableParts) {
                // No reason means that the part is there: this clears the entry which a failed
                // open sets further down.
                parts->set(UnavailableParts::Part::recordingStore, std::nullopt);
            }
        } else {
            recordBootstrapStep(Step::failed);
            (void)co_await service->isolated(onFace(&capture_service::CaptureService::storageRecovery,
                                                    &capture_service::CaptureStorageRecovery::completeStartupRecovery),
                                             true);
        }
        // The sync tasks belong to the main executor, so the work is posted there instead of being
        // started on this pool. The reference in the lambda keeps the delegate alive until it has
        // run. Sync starts even if the service refused the store, only without the home cache.
        runtime::asio::post(environment_.executors.main, [self, attached] { self->startSyncWork(attached); });
        finish();
        co_return;
    }
    recordBootstrapStep(Step::failed);

    // The core did not open: the service is held blocked, and the reason
    // decides what it offers the user.
    o.capture.bootstrapPhase->finishBootstrap();
    (void)co_await service->isolated(onFace(&capture_service::CaptureService::storageRecovery,
                                            &capture_service::CaptureStorageRecovery::completeStartupRecovery),
                                     true);
    // Empty when no attempt was made; there is then no error to sort and the service gets no
    // particular reason.
    if (opened) {
        if (const auto* error = std::get_if<BridgeError>(&opened->error())) {
            // Both kinds of unfinished reset lead to the same state, an incomplete recovery, and
            // not to a numbered failure reason.
            if (error->is<BridgeError::storageResetIncomplete>() ||
                error->is<BridgeError::storageResetPreparedCloseRequired>()) {
                co_await service->isolated(
                    onFace(&capture_service::CaptureService::storageRecovery,
                           &capture_service::CaptureStorageRecovery::markStorageRecoveryIncomplete));
            } else if (error->is<BridgeError::databaseTooNew>()) {
                // A store that is too new records a fixed reason with the flag true. The status
                // codes below pass their own value with the flag false, so the same number
                // arriving by that way remains distinguishable.
                co_await service->isolated(
                    onFace(&capture_service::CaptureService::storageRecovery,
                           &capture_service::CaptureStorageRecovery::recordSQLiteBootstrapFailure),
                    std::uint8_t{7}, true);
            } else if (const auto* status = std::get_if<BridgeError::recordingStatus>(&error->value)) {
                // The reason is a single byte, so larger codes are held at its maximum: 12 stays
                // 12, while 300 becomes 255. A bare cast would turn 300 into 44, which reads like
                // another code.
                const auto reason = static_cast<std::uint8_t>(status->status > 255 ? 255 : status->status);
                co_await service->isolated(
                    onFace(&capture_service::CaptureService::storageRecovery,
                           &capture_service::CaptureStorageRecovery::recordSQLiteBootstrapFailure),
                    reason, false);
            }
        }
    }
    reportStartupFailure(Stage::coreRuntimeOpen);
    observability::LogMetadata failure;
    // With a result the text is worded from the error; without one the open was given up before
    // its first attempt, and the text says so instead of naming an error that does not exist.
    failure["reason"] = opened
                            ? startup_failure::coreOpenFailed(paths.coreDatabaseURL, opened->error())
                            : paths.coreDatabaseURL + ": the open was given up (start-up ended or the storage changed)";
    if (const auto parts = environment_.platform.unavailableParts) {
        // Has to come before the log call below, which moves the metadata away together with this
        // text.
        parts->set(UnavailableParts::Part::recordingStore, failure["reason"]);
    }
    co_await o.storage.fileLogger->error("velmora-norvalis:startup:core-open-failed", std::move(failure));
    // Sync is started without a store too: false keeps the home cache from starting, while the
    // start-up sync still runs.
    runtime::asio::post(environment_.executors.main, [self] { self->startSyncWork(false); });
    finish();
}

void CaptureAppDelegate::startSyncWork(bool coreAttached) {
    auto& o = *objects_;
    // This was posted from another executor, so a termination may have begun in between; no new
    // task may be started then.
    if (termination_->began() || !o.runtime.headlessRuntime) return;
    // The companion's home snapshot reads the core's home cache, started once
    // per run with the bridge's epoch (not in the isolated test mode).
    if (coreAttached && o.account.homeCache && o.control.controlBridge && !o.storage.paths->isE2EIsolated) {
        // The epoch is read from the bridge now, on the main executor, and travels with the task,
        // so the task needs no bridge. The cache is held weakly there.
        runtime::spawnDetached(environment_.executors.actors,
                               startHomeCache(o.account.homeCache, o.control.controlBridge->epoch()));
    }
    // Given the sign-in task, so that the sync can wait for its result, and not tied to
    // `coreAttached`. The task is kept in the objects so that the destructor can cancel it.
    o.tasks.startupSync.emplace(
        runtime::spawn(environment_.executors.actors, runStartupSync(o.tasks.signInCheck, o.runtime.headlessRuntime)));
}

// True means that the transition was carried through and is still the current one at the end. A
// delegate that has gone, a newer transition, a missing runtime or a refused reconciliation gives
// false.
runtime::Async<bool> CaptureAppDelegate::accountTransitionHandler(std::weak_ptr<CaptureAppDelegate> weak,
                                                                  accounts::HostedAccountTransition transition) {
    auto delegate = weak.lock();
    if (!delegate) co_return false;
    auto authority = delegate->objects_->account.hostedAccountAuthority;
    auto scope = delegate->objects_->account.authScope;
    auto runtime = delegate->objects_->runtime.headlessRuntime;
    // Let go before the first await: the three objects taken above are all that the rest needs,
    // and a slow account change does not keep the delegate alive.
    delegate.reset();
    // The same question is put again after each await below, because a newer sign-in or sign-out
    // can overtake this one while it is suspended. If B follows A during the first await, the
    // handling of A stops there and does not reach the runtime.
    if (!authority->isCurrent(transition)) co_return false;
    // The scope is brought up to date before the runtime handles the change, so that the runtime
    // does not work on the previous account's scope. The result is not used; the check that
    // follows decides.
    if (scope) (void)co_await scope->synchronizeHostedAccount();
    if (!authority->isCurrent(transition)) co_return false;
    if (!runtime) co_return false;
    const bool reconciled = co_await runtime->isolated(
        &headless::VelmoraNorvalisHeadlessRuntime::handleHostedAccountTransition, transition);
    // Both halves are needed: the runtime may have reconciled a transition that was replaced while
    // it did so, and that one must not be reported as done.
    co_return reconciled && authority->isCurrent(transition);
}

}  // namespace norvalis::app::lifecycle
