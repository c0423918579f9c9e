// The bridge's construction, descriptor publication, health start, ownership
// test, clock and lifecycle entry points.

#include "bridge_messages.hpp"
#include "capture_consent_start.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

#include <syslog.h>

#include <chrono>
#include <random>

#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "bridge_components.hpp"

namespace norvalis::app {

namespace {

namespace Utilities = NorvalisCaptureControlUtilities;
namespace PF = NorvalisPrivateFilesystem;
using Bridge = NorvalisCaptureControlBridge;
using Coordinator = Bridge::Coordinator;
using Watcher = DarwinControlHealthWatcher;

// Adapter that puts a CaptureService behind the interface the bridge calls. Apart from
// publishedState, each method awaits the matching service member through isolated() and passes the
// answer on. It keeps no state besides the shared service pointer, so two adapters over one
// service answer alike.
class RealCaptureServiceAccess final : public NorvalisCaptureServiceAccess {
public:
    // The adapter shares ownership, so the service lives at least as long as the adapter does.
    explicit RealCaptureServiceAccess(std::shared_ptr<CaptureService> service) : service_(std::move(service)) {}
    rt::Async<void> cancelPendingConsentStartIfUncommitted() override {
        co_await service_->isolated(&CaptureService::cancelPendingConsentStartIfUncommitted);
    }
    rt::Async<void> cancelPendingConsentStart() override {
        co_await service_->isolated(&CaptureService::cancelPendingConsentStart);
    }
    rt::Async<void> refreshMicrophonePermission() override {
        co_await service_->isolated(&CaptureService::refreshMicrophonePermission);
    }
    rt::Async<CaptureSnapshot> makeSnapshot() override {
        co_return co_await service_->isolated(&CaptureService::makeSnapshot);
    }
    rt::Async<std::optional<CompanionRecordingSummary>> recordingSummary() override {
        co_return co_await service_->isolated(&CaptureService::recordingSummary);
    }
    // Strings are taken by value here and below: the coroutine frame then owns them across the
    // await, whatever the caller does with its own copy.
    rt::Async<std::optional<std::string>> activeRecordingScope(std::string scope) override {
        co_return co_await service_->isolated(&CaptureService::activeRecordingScope, std::move(scope));
    }
    rt::Async<std::expected<void, NorvalisError>> beginStop(std::optional<std::string> session) override {
        co_return co_await service_->isolated(&CaptureService::beginStop, std::move(session));
    }
    rt::Async<Outcome> stopClaimedRecording(std::optional<std::string> session) override {
        co_return co_await service_->isolated(&CaptureService::stopClaimedRecording, std::move(session));
    }
    rt::Async<Outcome> stopRecording(std::optional<std::string> session) override {
        co_return co_await service_->isolated(&CaptureService::stopRecording, std::move(session));
    }
    rt::Async<Outcome> pause(std::optional<std::string> session) override {
        co_return co_await service_->isolated(&CaptureService::pause, std::move(session));
    }
    rt::Async<Outcome> resume(std::optional<std::string> session) override {
        co_return co_await service_->isolated(&CaptureService::resume, std::move(session));
    }
    rt::Async<std::expected<void, NorvalisError>> validateSession(std::optional<std::string> session) override {
        co_return co_await service_->isolated(&CaptureService::validateSession, std::move(session));
    }
    rt::Async<CaptureSnapshot> dismissActivityWarning() override {
        co_return co_await service_->isolated(&CaptureService::dismissActivityWarning);
    }
    rt::Async<Outcome> continueRecording(std::optional<std::string> session) override {
        co_return co_await service_->isolated(&CaptureService::continueRecording, std::move(session));
    }
    rt::Async<void> setLidHandlers(CaptureService::StopHandler stop,
                                   CaptureService::ActivityUpdatePublisher publisher) override {
        co_await service_->isolated(&CaptureService::setLidHandlers, std::move(stop), std::move(publisher));
    }
    rt::Async<std::optional<CaptureService::RecordingActivityUpdate>> runActivityTick(
        CaptureService::StopHandler stop) override {
        co_return co_await service_->isolated(&CaptureService::runActivityTick, std::move(stop));
    }
    rt::Async<bool> isCaptureActive() override {
        co_return co_await service_->isolated(&CaptureService::isCaptureActive);
    }
    // The exception in this class: a direct call that neither goes through isolated() nor
    // suspends, so code that cannot await may use it.
    std::optional<CapturePublishedState> publishedState() override { return service_->publishedState(); }
    rt::Async<bool> isStartupBlockedBySQLiteFailure() override {
        co_return co_await service_->isolated(&CaptureService::isStartupBlockedBySQLiteFailure);
    }
    rt::Async<CaptureSnapshot> recheckPermissions() override {
        co_return co_await service_->isolated(&CaptureService::recheckPermissions);
    }
    // What companion requests ask for.
    rt::Async<CaptureSnapshot> snapshot() override { co_return co_await service_->isolated(&CaptureService::snapshot); }
    rt::Async<CaptureSnapshot> requestMicrophonePermission() override {
        co_return co_await service_->isolated(&CaptureService::requestMicrophonePermission);
    }
    rt::Async<CaptureSnapshot> requestSystemAudioPermission(bool prompt) override {
        co_return co_await service_->isolated(&CaptureService::requestSystemAudioPermission, prompt);
    }
    // The refusal comes back as the error of the expected value, although the service's method has
    // a name that speaks of throwing.
    rt::Async<std::expected<void, NorvalisError>> requiredUpdateAllowsStart() override {
        co_return co_await service_->isolated(&CaptureService::throwIfRequiredUpdateBlocksStart);
    }
    rt::Async<CaptureSnapshot> requestPermissions() override {
        co_return co_await service_->isolated(&CaptureService::requestPermissions);
    }
    rt::Async<CoreAnswer> uploadQueueSnapshot(std::string fingerprint, std::uint64_t offset) override {
        co_return co_await service_->isolated(&CaptureService::uploadQueueSnapshot, std::move(fingerprint), offset);
    }
    rt::Async<CoreAnswer> retryUpload(std::string recordingID, std::string fingerprint) override {
        co_return co_await service_->isolated(&CaptureService::retryUpload, std::move(recordingID),
                                              std::move(fingerprint));
    }
    rt::Async<std::optional<CaptureSnapshot>> claimIdleUpdateHandoff() override {
        co_return co_await service_->isolated(&CaptureService::claimIdleUpdateHandoff);
    }
    rt::Async<std::optional<CaptureSnapshot>> retryAfterSQLiteFailure() override {
        co_return co_await service_->isolated(&CaptureService::retryAfterSQLiteFailure);
    }
    rt::Async<void> refreshUploadStatus() override {
        co_await service_->isolated(&CaptureService::refreshUploadStatus);
    }
    rt::Async<bool> canRetryStartupRecovery() override {
        co_return co_await service_->isolated(&CaptureService::canRetryStartupRecovery);
    }
    // Keeps three outcomes apart: a failed read is returned as the error, nothing to recover as a
    // successful but empty optional, and a pending recovery as a value. Folding the first two
    // together would make a failed read look like healthy storage.
    rt::Async<StorageRecoveryAnswer> storageRecoverySnapshot(bool busy) override {
        const auto answer = co_await service_->isolated(&CaptureService::storageRecoverySnapshot, busy);
        if (!answer) co_return std::unexpected(answer.error());
        if (!*answer) co_return std::optional<NorvalisStorageRecoverySnapshot>{};
        // A reference into the local answer, which the coroutine frame holds until the four fields
        // are copied into the bridge's own type.
        const ::StorageRecoverySnapshot& core = **answer;
        co_return NorvalisStorageRecoverySnapshot{core.token, core.kind, core.detail, core.cleared};
    }
    rt::Async<bool> dismissStorageRecovery(std::uint64_t token) override {
        co_return co_await service_->isolated(&CaptureService::dismissStorageRecovery, token);
    }
    rt::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t token, bool confirmed) override {
        co_return co_await service_->isolated(&CaptureService::resetStorage, token, confirmed);
    }
    // The attached core still needs its reset, or the service still holds
    // a reset admitted for a running or finished reset.
    rt::Async<std::optional<bool>> sharedRuntimeRequiresStorageReset() override {
        // Both questions are asked in one isolated call with no suspension between them, so the
        // second answer belongs to the runtime the first one found. An empty answer means no
        // shared runtime, which differs from false, a runtime that needs no reset.
        co_return co_await service_->isolated([](CaptureService& service) -> std::optional<bool> {
            if (!service.hasSharedRecordingRuntime()) return std::nullopt;
            return service.isStorageResetPending();
        });
    }
    rt::Async<void> reportEncryptionMetrics() override {
        co_await service_->isolated(&CaptureService::reportEncryptionMetrics);
    }

private:
    std::shared_ptr<CaptureService> service_;
};

// Something awaitable for default hooks that have nothing to do, so that their callers can await
// the result without a special case.
rt::Async<void> noAsyncWork() { co_return; }

// Takes the task by value, so the frame of this wrapper owns it while it runs and the bool is
// dropped at the end.
rt::Async<void> discardBool(rt::Async<bool> body) { co_await std::move(body); }
rt::Async<bool> answerFalse() { co_return false; }

// The clock is held by the coroutine frame, so it outlives the sleep even if its other owners let
// go. Without a clock the wait ends at once. The result of the sleep is not passed on, so a caller
// learns nothing here about how it ended.
rt::Async<void> sleepOn(std::shared_ptr<ports::Clock> clock, std::uint64_t nanoseconds) {
    if (!clock) co_return;
    auto sleeping = clock->sleepFor(std::chrono::nanoseconds(nanoseconds));
    co_await std::move(sleeping);
}

// The weak pointer is locked once, before the await, and the strong pointer in the frame keeps the
// runtime alive until the refresh has answered. A runtime already gone yields a
// default-constructed snapshot, not an error.
rt::Async<VelmoraNorvalisHeadlessSnapshot> refreshHeadless(std::weak_ptr<VelmoraNorvalisHeadlessRuntime> weak) {
    auto runtime = weak.lock();
    if (!runtime) co_return VelmoraNorvalisHeadlessSnapshot{};
    co_return co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::refreshPublishedState);
}

// A runtime that is gone cannot confirm a claim, so the answer is false and the hand-off is not
// taken as committed.
rt::Async<bool> confirmHeadlessClaim(std::weak_ptr<VelmoraNorvalisHeadlessRuntime> weak, std::string token) {
    auto runtime = weak.lock();
    if (!runtime) co_return false;
    co_return co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::confirmUpdateHandoffClaim, std::move(token));
}

rt::Async<std::vector<Coordinator::WorkspaceChange>> noWorkspaceChanges() {
    co_return std::vector<Coordinator::WorkspaceChange>{};
}

// Where nothing can be shown: no application, and no alert is ever put up.
class NoApplicationShell final : public ports::AppShell {
public:
    bool hasApplication() const override { return false; }
    void activate() override {}
};

// Stands in for a missing presenter: it shows nothing and answers at once with the code of the
// first button.
class NoAlerts final : public ports::AlertPresenter {
public:
    rt::Async<int> present(const ports::Alert&) override { co_return ports::alertFirstButtonReturn; }
};

// Without a policy nothing blocks a start. Without a shell or alerts to ask
// the user with, the policy answers as it does without an application: a
// start it would ask about is refused, any other goes ahead.
rt::Async<bool> confirmNativeStart(std::shared_ptr<NorvalisRequiredUpdatePolicy> policy,
                                   std::shared_ptr<ports::AppShell> shell, std::shared_ptr<ports::AlertPresenter> alerts) {
    if (!policy) co_return true;
    if (!shell || !alerts) {
        NoApplicationShell none;
        NoAlerts silent;
        co_return co_await policy->confirmRequiredUpdateForNativeStart(none, silent);
    }
    // The references point into objects that the by-value shared pointers of this coroutine keep
    // alive for the length of the question.
    co_return co_await policy->confirmRequiredUpdateForNativeStart(*shell, *alerts);
}

// Reads a snapshot for a detector that has just been attached. The service is held strongly
// because the read needs it; the bridge is held weakly, so that a slow read does not prolong its
// life.
rt::Async<void> presentAttachedDetectorSnapshot(std::weak_ptr<Bridge> weak,
                                                std::shared_ptr<NorvalisCaptureServiceAccess> service) {
    if (!service) co_return;
    auto reading = service->makeSnapshot();
    const CaptureSnapshot snapshot = co_await std::move(reading);
    // Locked after the await on purpose: the bridge may have gone or been stopped during the read,
    // and the snapshot is then dropped.
    auto bridge = weak.lock();
    if (bridge && bridge->isRunning()) bridge->presentCaptureSnapshot(snapshot);
}


}  // namespace

// The adapter type is local to this source, so other code obtains one through this function and
// sees just the interface.
std::shared_ptr<NorvalisCaptureServiceAccess> captureServiceAccess(std::shared_ptr<CaptureService> service) {
    return std::make_shared<RealCaptureServiceAccess>(std::move(service));
}

// Sets up everything that neither waits nor can fail with an error. No shared pointer owns the
// bridge yet, so weak_from_this() would be empty here; whatever needs it belongs in make(), after
// make_shared. The members of the configuration are moved out one at a time, some in the
// initializer list and the others in the body, so each may be used once.
Bridge::NorvalisCaptureControlBridge(Private, Configuration configuration, Environment environment)
    : service_(std::move(configuration.service)),
      headlessRuntime_(std::move(configuration.headlessRuntime)),
      captureRuntimeMode_(configuration.captureRuntimeMode),
      rootURL_(std::move(configuration.controlRoot)),
      endpointRoot_(std::move(configuration.endpointRoot)),
      hooks_(std::move(configuration.hooks)),
      beforeInitializeResponse_(std::move(configuration.beforeInitializeResponse)),
      startupFailureObserver_(std::move(configuration.startupFailureObserver)),
      environment_(std::move(environment)),
      requiredUpdatePolicy_(std::move(configuration.requiredUpdatePolicy)),
      headlessEligibility_(std::move(configuration.headlessEligibility)) {
    // A policy given in the configuration wins over the runtime's. This must come before
    // installDefaultHooks(), which copies the policy into the default start confirmation.
    if (!requiredUpdatePolicy_ && headlessRuntime_) {
        requiredUpdatePolicy_ = headlessRuntime_->collaborators().requiredUpdatePolicy;
    }
    // 1. The owner epoch comes first of all: it names this process's endpoint.
    epoch_ = Utilities::makeOwnerEpoch();
    // 2. All three parts of the executable identity, or none of them.
    executablePath_ = environment_.executablePath ? environment_.executablePath : Utilities::ownExecutablePath();
    // If the measurement fails, all three parts stay empty. The bridge still starts, but the
    // recovery owner then refuses: its executable comparison needs every part, and its budget
    // needs the digest.
    if (auto identity = Utilities::executableIdentity(executablePath_)) {
        startupExecutable_ = {identity->sha256, identity->device, identity->inode};
    }
    // 3. The descriptor's place, the passive verifier and the hooks.
    descriptorURL_ = rootURL_ + "/" + Utilities::descriptorFileName;
    // Without a pool of its own the verifier runs on the main executor.
    passiveOwnershipVerifier_ = std::make_shared<NorvalisCaptureDescriptorOwnershipVerifier>(
        environment_.verifierPool ? environment_.verifierPool : environment_.main);
    // Read before the next line moves the callback away, since a moved-from std::function can no
    // longer be asked whether it was set. The flag later sends verifyDescriptorOwnership() through
    // the verifier that holds the callback, not through the kept identity.
    ownershipChecksHooked_ = static_cast<bool>(configuration.ownershipBeforeCheck);
    passiveOwnershipVerifier_->beforeCheck = std::move(configuration.ownershipBeforeCheck);
    // The components take the bridge by reference while it is still being constructed, so the
    // plain fields they may read are filled in above. The bridge owns them, and the reference
    // stays valid for as long as they exist.
    permissions_ = std::make_unique<control_bridge::PermissionFlow>(*this, std::move(configuration.permissionsWindow));
    storageRecovery_ =
        std::make_unique<control_bridge::StorageRecovery>(*this, std::move(configuration.storageRecoveryPresenter));
    handoff_ = std::make_unique<control_bridge::UpdateHandoff>(*this);
    overlay_ = std::make_unique<control_bridge::RecordingOverlay>(*this);
    maintenance_ = std::make_unique<control_bridge::LiveMaintenance>(*this);
    health_ = std::make_unique<control_bridge::ControlHealth>(*this);
    requests_ = std::make_unique<control_bridge::CompanionRequests>(*this);
    recoveryOwner_ = std::make_unique<control_bridge::BootstrapRecoveryOwner>(*this);
    consent_ = std::make_unique<control_bridge::ConsentStartWiring>(*this, std::move(configuration.consentService),
                                                                   std::move(configuration.consentCountdownSeconds));
    installDefaultHooks();
}

// Defined in this source because destroying the components through unique_ptr needs their complete
// types, which bridge_components.hpp brings in.
Bridge::~NorvalisCaptureControlBridge() = default;

// Fills in each listed hook that the configuration left empty, so that its callers can call it
// without a test. None of the defaults captures the bridge itself: they hold the policy, the ports
// or the clock, or a weak pointer, so a copied hook neither keeps the bridge alive nor points back
// into it. Observers such as beforeDescriptorStopUnlink stay empty and are tested where they are
// used.
void Bridge::installDefaultHooks() {
    // Weak, so that the default hooks do not lengthen the life of the runtime.
    std::weak_ptr<VelmoraNorvalisHeadlessRuntime> runtime = headlessRuntime_;
    std::shared_ptr<NorvalisRequiredUpdatePolicy> policy = requiredUpdatePolicy_;
    if (!hooks_.confirmRequiredUpdateForNativeStart) {
        hooks_.confirmRequiredUpdateForNativeStart = [policy, shell = environment_.shell,
                                                      alerts = environment_.alerts] {
            return confirmNativeStart(policy, shell, alerts);
        };
    }
    // Tells the caller that no settings were opened for the permission.
    if (!hooks_.openSettingsForPermission) {
        hooks_.openSettingsForPermission = [](NorvalisPermissionKind) { return answerFalse(); };
    }
    if (!hooks_.heartbeatHeadlessSnapshot) {
        hooks_.heartbeatHeadlessSnapshot = [runtime] { return refreshHeadless(runtime); };
    }
    if (!hooks_.commitLiveUpdateHandoffClaim) {
        hooks_.commitLiveUpdateHandoffClaim = [runtime](std::string token) {
            return confirmHeadlessClaim(runtime, std::move(token));
        };
    }
    // No staged bundle can be verified on this platform: the probe refuses.
    if (!hooks_.updateHandoffRegistrationProbe) hooks_.updateHandoffRegistrationProbe = [] { return answerFalse(); };
    // With this default a termination request has no effect; ending the process is up to whoever
    // supplies the hook.
    if (!hooks_.requestApplicationTermination) hooks_.requestApplicationTermination = [] {};
    if (!hooks_.prepareSettingsForStorageReset) hooks_.prepareSettingsForStorageReset = [] { return noAsyncWork(); };
    if (!hooks_.reopenSettingsAfterStorageResetFailure) {
        hooks_.reopenSettingsAfterStorageResetFailure = [] { return noAsyncWork(); };
    }
    if (!hooks_.currentWorkspaceChanges) {
        hooks_.currentWorkspaceChanges = [](std::string) { return noWorkspaceChanges(); };
    }
    auto clock = environment_.clock;
    // One sleep serves three hooks, yet each is tested separately, so a configuration can replace
    // the wait of the retry alone and leave the other two on the clock.
    auto sleep = [clock](std::uint64_t nanoseconds) { return sleepOn(clock, nanoseconds); };
    if (!hooks_.updateWatcherSleep) hooks_.updateWatcherSleep = sleep;
    if (!hooks_.automaticStopRetrySleep) hooks_.automaticStopRetrySleep = sleep;
    if (!hooks_.savedConfirmationSleep) hooks_.savedConfirmationSleep = sleep;
    if (!hooks_.automaticStopRetryJitter) {
        hooks_.automaticStopRetryJitter = [] {
            // One generator per thread, seeded at its first use there, so calls need no lock and a
            // sequence is not restarted with each call. The result lies from 0.0 up to but not
            // including 1.0.
            thread_local std::mt19937_64 generator{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
        };
    }
    if (!hooks_.frontmostVexilBundleIdentifier) {
        std::weak_ptr<ports::Workspace> workspace = environment_.workspace;
        // An empty answer covers a workspace that has gone as well as no companion found in front.
        hooks_.frontmostVexilBundleIdentifier = [workspace]() -> std::optional<std::string> {
            auto current = workspace.lock();
            if (!current) return std::nullopt;
            return Utilities::frontmostCompanionBundleIdentifier(*current);
        };
    }
    if (!hooks_.activateVexilApplication) {
        std::weak_ptr<ports::WindowActivation> windows = environment_.windows;
        // The test of the locked pointer comes first, so a window port that has gone gives false
        // without a call through null.
        hooks_.activateVexilApplication = [windows](const std::string& identifier) {
            auto current = windows.lock();
            return current && Utilities::activateCompanionApplication(*current, identifier);
        };
    }
    // Refuses by default: without a real owner hook nobody may spend the restart budget, and
    // statusForPublication() shows no recovery status unless a restart is already claimed.
    if (!hooks_.bootstrapRecoveryOwnerIsCurrent) hooks_.bootstrapRecoveryOwnerIsCurrent = [] { return false; };
    if (!environment_.systemLog) {
        // A string_view need not end in a zero byte, so the length is passed along with the
        // pointer. The text is an argument and not the format itself, so a percent sign in it is
        // logged as it stands.
        environment_.systemLog = [](std::string_view line) {
            ::syslog(LOG_USER | LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
        };
    }
    if (!environment_.captureFailure) {
        environment_.captureFailure = [](CrashReportVelmoraNorvalisFailure failure) {
            CrashReportMonitoring::captureFailure(failure, CrashReportVelmoraNorvalisPlatform::macOS, std::nullopt);
        };
    }
    if (!environment_.flushTelemetry) {
        environment_.flushTelemetry = [](double timeoutSeconds) { return CrashReportMonitoring::flush(timeoutSeconds); };
    }
}

// Tells the observer, if there is one, which stage failed; the error itself travels separately in
// the result of make().
void Bridge::reportStartupFailure(StartupFailureStage stage) const {
    if (startupFailureObserver_) startupFailureObserver_(stage);
}

// Builds a bridge up to a published, reachable endpoint, or returns the first error. The order
// matters: the directories must exist before the socket, and the socket must be open before the
// descriptor points companions to it. Each failure is reported with its stage. Once the
// coordinator may hold resources it is also stopped before the return, and the half-built bridge
// goes with its last pointer.
rt::Async<std::expected<std::shared_ptr<Bridge>, Bridge::InitError>> Bridge::make(Configuration configuration,
                                                                                  Environment environment) {
    auto bridge = std::make_shared<Bridge>(Private{}, std::move(configuration), std::move(environment));
    // The first point at which weak_from_this() yields a usable pointer, since make_shared has
    // just finished.
    bridge->installRequiredUpdateHooks();

    // 4. The private control directory, and this epoch's socket directory.
    if (auto prepared = Utilities::prepareControlDirectories(bridge->rootURL_, bridge->epoch_, bridge->endpointRoot_);
        !prepared) {
        bridge->reportStartupFailure(StartupFailureStage::controlDirectories);
        co_return std::unexpected(InitError{prepared.error()});
    }
    // 5. The directory every later control file is checked against.
    const auto rootIdentity = PF::controlDirectoryIdentity(bridge->rootURL_);
    if (!rootIdentity) {
        bridge->reportStartupFailure(StartupFailureStage::controlDirectories);
        co_return std::unexpected(InitError{ControlError{"control directory is unavailable"}});
    }
    // Publishing, the ownership tests and the removal in stop() all pass this identity along with
    // the path, so a directory swapped in later under the same path can be told from this one.
    bridge->rootDirectoryIdentity_ = *rootIdentity;

    // 6-7. The coordinator with the bridge's callbacks.
    auto made = Coordinator::make(bridge->epoch_, bridge->environment_.companionVersion, bridge->makeHost(),
                                  bridge->endpointRoot_, bridge->beforeInitializeResponse_,
                                  bridge->environment_.coordinator, bridge->environment_.coreFunctions);
    if (!made) {
        bridge->reportStartupFailure(StartupFailureStage::controlRuntimeInitialization);
        co_return std::unexpected(InitError{made.error()});
    }
    // Must be set before publishDescriptor(), which takes the endpoint from it and fails without
    // it.
    bridge->liveControlCoordinator_ = *made;

    // 8. The socket.
    auto starting = bridge->liveControlCoordinator_->start();
    auto started = co_await std::move(starting);
    if (!started) {
        // Stopped explicitly, before the failure is reported, so that nothing of the failed start
        // is left running when the observer is called.
        bridge->liveControlCoordinator_->stop();
        bridge->reportStartupFailure(StartupFailureStage::controlBind);
        co_return std::unexpected(InitError{started.error()});
    }

    // 9. Where companions find the socket.
    if (auto published = bridge->publishDescriptor(); !published) {
        // The socket is open by now, but without a descriptor companions have no way to learn of
        // it, so it is closed again.
        bridge->liveControlCoordinator_->stop();
        bridge->reportStartupFailure(StartupFailureStage::controlDescriptorPublication);
        co_return std::unexpected(std::move(published.error()));
    }

    // 10. The health channel.
    bridge->health_->start();
    // The bridge is reachable but its features are not armed yet: the consent start, the update
    // hooks and the maintenance wait for a separate call of start().
    co_return bridge;
}

// Writes the descriptor from the state fixed in the constructor and in make(), then remembers the
// identity of the file that was written. That identity is the yardstick of both ownership tests
// and of the removal in stop().
std::expected<void, Bridge::InitError> Bridge::publishDescriptor() {
    if (!liveControlCoordinator_) return std::unexpected(InitError{ControlError{bridge_messages::kStreamUnavailable}});
    Utilities::DescriptorInputs inputs;
    inputs.endpoint = liveControlCoordinator_->endpoint();
    inputs.descriptorPath = descriptorURL_;
    inputs.rootIdentity = rootDirectoryIdentity_;
    inputs.ownerEpoch = epoch_;
    inputs.startup = startupExecutable_;
    inputs.executablePath = executablePath_;
    inputs.measureExecutable = [](const std::string& path) { return Utilities::executableIdentity(path); };
    inputs.companionVersion = environment_.companionVersion;
    auto written = Utilities::writeStreamDescriptor(inputs);
    if (!written) return std::unexpected(InitError{std::move(written.error())});
    // Until this is set, both ownership tests answer false and stop() leaves any descriptor in the
    // directory alone.
    descriptorFileIdentity_ = *written;
    // Held from here on: every later change of the file or of a directory on
    // the way to it comes as a change notification.
    (void)passiveOwnershipVerifier_->currentIdentity(descriptorURL_, rootDirectoryIdentity_);
    // A second holder besides the verifier, used by verifyDescriptorOwnership(). It is asked once
    // right away so that it has an identity to keep; that answer is dropped because ownership is
    // judged against the identity of the written file.
    heldDescriptorIdentity_ =
        std::make_shared<NorvalisPrivateFilesystem::HeldControlFileIdentity>(descriptorURL_, rootDirectoryIdentity_);
    (void)heldDescriptorIdentity_->current();
    return {};
}

// The ownership test for code that cannot or need not await. It leaves out whether the bridge is
// stopped, because stop() sets that flag first and then relies on this answer to remove the
// descriptor; with such a test here the file would be left behind.
bool Bridge::ownsDescriptor() {
    if (!descriptorFileIdentity_) return false;
    if (hooks_.synchronousOwnershipCheckObserver) hooks_.synchronousOwnershipCheckObserver();
    // Walked again only after a change notification (the verifier holds it).
    const auto current = passiveOwnershipVerifier_->currentIdentity(descriptorURL_, rootDirectoryIdentity_);
    // A file that is missing or cannot be identified counts as not owned, the same as a file of
    // another owner.
    return current && *current == *descriptorFileIdentity_;
}

// The ownership test for background passes. Unlike ownsDescriptor() it also answers false for a
// stopped bridge or a cancelled task, and it asks both again after each await, since either can
// change while the check is suspended.
rt::Async<bool> Bridge::verifyDescriptorOwnership() {
    if (stopped_ || rt::isCancelled()) co_return false;
    if (!descriptorFileIdentity_) co_return false;
    // A copy, because the member may be replaced during an await. The final comparison with the
    // member catches that, so a check begun for one descriptor is not counted for its successor.
    const ControlFileIdentity identity = *descriptorFileIdentity_;
    if (heldDescriptorIdentity_ && !ownershipChecksHooked_) {
        // Checked after every await of every background pass: answered on
        // the main executor from the kept identity while nothing on the way
        // to the file changed, so that a check wakes no other thread and
        // opens no file; after a change notification the walk runs on the
        // verifier's pool. Either way the check stays an await, where the
        // callers' other tasks may run, as they always could.
        auto peeking = rt::runBlocking(environment_.main, [held = heldDescriptorIdentity_] { return held->unchanged(); });
        // An empty answer means the kept identity can no longer be relied on and the path must be
        // walked. A kept identity that differs from ours is already a definite no and needs no
        // walk.
        if (const auto kept = co_await std::move(peeking)) {
            co_return *kept == identity && !stopped_ && !rt::isCancelled() && descriptorFileIdentity_ == identity;
        }
        auto walking = rt::runBlocking(environment_.verifierPool ? environment_.verifierPool : environment_.main,
                                       [held = heldDescriptorIdentity_] { return held->current(); });
        // If the walk finds no file, the answer is false. If it finds ours but the bridge was
        // stopped meanwhile, the answer is false as well.
        const auto walked = co_await std::move(walking);
        co_return walked && *walked == identity && !stopped_ && !rt::isCancelled() && descriptorFileIdentity_ == identity;
    }
    // Taken when a callback was configured to run around checks, or when no held identity exists.
    // The verifier compares on its own executor, and the state of the bridge is checked here
    // afterwards.
    auto verifying = passiveOwnershipVerifier_->verify(descriptorURL_, rootDirectoryIdentity_, identity);
    const bool ok = co_await std::move(verifying);
    co_return ok && !stopped_ && !rt::isCancelled() && descriptorFileIdentity_ == identity;
}

// An injected clock replaces the wall clock entirely. With the wall clock, an instant 1999
// microseconds after the start of 1970 gives 1, and one 1500 microseconds before it gives -1.
std::int64_t Bridge::currentMillis() const {
    if (hooks_.currentTimeMillis) return hooks_.currentTimeMillis();
    // duration_cast truncates toward zero, also before 1970.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Publishes the first state after start-up, trying the write up to four times. The error inactive
// means that the bridge stopped, was cancelled or lost its descriptor; unavailable means that
// there is no service or that the writing failed.
rt::Async<std::expected<void, VelmoraNorvalisInitialControlPublicationError>> Bridge::publishInitialControlState() {
    using Failure = VelmoraNorvalisInitialControlPublicationError;
    auto service = service_;
    if (!service) co_return std::unexpected(Failure::unavailable);
    // Refreshed before the snapshot is made, so that the first published state does not carry an
    // outdated microphone permission.
    auto refreshing = service->refreshMicrophonePermission();
    co_await std::move(refreshing);
    auto snapshotting = service->makeSnapshot();
    CaptureSnapshot snapshot = co_await std::move(snapshotting);
    // Preparing a payload is pointless once another process owns the descriptor, so the test comes
    // between the two awaits.
    if (!isRunning() || !ownsDescriptor()) co_return std::unexpected(Failure::inactive);
    auto preparing = refreshedControlStatePayload(std::move(snapshot));
    const JSON payload = co_await std::move(preparing);

    // The payload is prepared once and reused. A failed attempt 0, 1 or 2 is followed by the delay
    // with that index; a failed attempt 3 returns before the delay table is read, so the highest
    // index used is 2.
    for (std::size_t attempt = 0;; ++attempt) {
        if (!isRunning() || !ownsDescriptor()) co_return std::unexpected(Failure::inactive);
        // The payload is copied for each attempt, because writeAuthoritativeState() consumes its
        // argument and a later attempt needs it again.
        auto writing = writeAuthoritativeState(payload);
        auto written = co_await std::move(writing);
        if (written) co_return std::expected<void, Failure>{};
        // Telemetry hears of the failure once in the life of the bridge, while the stage report on
        // the next line is made for each failed attempt.
        reportStateWriteFailureOnce();
        reportFailure(Coordinator::FailureStage::statePublication);
        // A bridge that stops while a write is failing reports unavailable, because the write did
        // fail; inactive is kept for a stop noticed before an attempt or during the delay.
        if (!isRunning() || !ownsDescriptor() || attempt == 3) co_return std::unexpected(Failure::unavailable);
        // Without a clock the remaining attempts follow one another with no pause.
        if (environment_.clock) {
            auto sleeping = environment_.clock->sleepFor(std::chrono::nanoseconds(initialPublicationRetryNanoseconds[attempt]));
            // A sleep that answers false did not run its course, so the loop ends here and does
            // not write again.
            if (!co_await std::move(sleeping)) co_return std::unexpected(Failure::inactive);
        }
    }
}

// Answers for the calling task as well as for the bridge: in a cancelled task it is false although
// the bridge runs on for others.
bool Bridge::isRunning() const noexcept { return !stopped_ && !rt::isCancelled(); }

// Needs both the policy and the eligibility source; with either missing the hooks stay empty,
// which start() allows for. The bridge stores the finished hooks, so their callbacks hold it
// weakly: a strong pointer would form a cycle and the bridge would not be destroyed.
void Bridge::installRequiredUpdateHooks() {
    if (!requiredUpdatePolicy_ || !headlessEligibility_) return;
    std::weak_ptr<Bridge> weak = weak_from_this();
    Utilities::RequiredUpdateHookTargets targets;
    targets.bridge = weak;
    targets.main = environment_.main;
    targets.isRunning = [weak] {
        auto bridge = weak.lock();
        return bridge && bridge->isRunning();
    };
    targets.policy = requiredUpdatePolicy_;
    targets.headlessRuntime = headlessEligibility_;
    targets.setRecordingAvailable = [weak](bool available) {
        auto bridge = weak.lock();
        if (!bridge) return;
        // The detector belongs to someone else and may be gone or not yet attached; the change of
        // availability is then dropped.
        if (auto detector = bridge->meetingDetector_.lock()) detector->setRecordingAvailable(available);
    };
    targets.cancelPendingConsentStartIfUncommitted = [weak] {
        auto bridge = weak.lock();
        if (!bridge || !bridge->service_) return;
        rt::spawnDetached(bridge->environment_.main, bridge->service_->cancelPendingConsentStartIfUncommitted());
    };
    targets.publishCurrentState = [weak] {
        auto bridge = weak.lock();
        if (!bridge) return;
        rt::spawnDetached(bridge->environment_.main, discardBool(bridge->publishCurrentState()));
    };
    requiredUpdateHooks_ = Utilities::requiredUpdateHooks(std::move(targets));
}

// Arms the features of a bridge that make() has returned. It takes effect once: a second call, or
// a call after stop(), does nothing. The flag is set before the first callback, so a call made
// from within one of them returns at once.
void Bridge::start() {
    if (stopped_ || started_) return;
    started_ = true;
    if (auto consent = consent_->consentStart()) consent->activate();
    // Empty when installRequiredUpdateHooks() found no policy or no eligibility source.
    if (requiredUpdateHooks_.start) requiredUpdateHooks_.start();
    maintenance_->start();
    maintenance_->startUpdateWatcher();
}

// Publishes a new snapshot unless a newer publication overtakes it. False covers being overtaken,
// stopped or without a service as well as a failed write; just the last is logged here.
rt::Async<bool> Bridge::publishCurrentState() {
    // Remembered before the first await. If it is 7 here and another publication makes it 8 while
    // the snapshot is read, the tests below find 8 and drop this older snapshot, so it cannot
    // overwrite the newer state.
    const std::uint64_t revision = statePublicationRevision_;
    if (!service_) co_return false;
    // A snapshot with the upload status read anew from the core.
    auto snapshotting = service_->snapshot();
    CaptureSnapshot snapshot = co_await std::move(snapshotting);
    if (statePublicationRevision_ != revision || !isRunning()) co_return false;
    auto preparing = refreshedControlStatePayload(std::move(snapshot));
    JSON payload = co_await std::move(preparing);
    if (statePublicationRevision_ != revision || !isRunning()) co_return false;
    // The write raises the revision itself, so the remembered number must not be compared again
    // after this call.
    auto writing = writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    if (written) co_return true;
    reportStateWriteFailure("overlay-state-write-failed");
    co_return false;
}

// Replaces the attached detector; null detaches without a successor. The caller must keep the
// detector alive, since the bridge holds it weakly. On a stopped bridge the call changes nothing.
void Bridge::attachMeetingDetector(const std::shared_ptr<MeetingDetector>& detector) {
    if (!isRunning()) return;
    // The old detector is reset before it is replaced, as the bridge cannot reach it afterwards.
    // Attaching the same detector again therefore resets it too.
    if (auto attached = meetingDetector_.lock()) attached->resetRecordingContext();
    meetingDetector_ = detector;
    if (!detector) return;
    // Cleared before the read below is started, so that no scope from an earlier use remains while
    // the snapshot is on its way.
    detector->setScope(std::nullopt);
    rt::spawnDetached(environment_.main, presentAttachedDetectorSnapshot(weak_from_this(), service_));
}

// Records in the restart budget that this start-up got through. The strong pointer to itself keeps
// the bridge and its recovery owner alive over the awaits.
rt::Async<void> Bridge::markBootstrapRecoveryReady() {
    const auto self = shared_from_this();
    if (!service_) co_return;
    auto snapshotting = service_->snapshot();
    const CaptureSnapshot snapshot = co_await std::move(snapshotting);
    // A start still waiting for its store, or one with admission fenced, has not got through yet,
    // and recording it as ready would be too early.
    if (!snapshot.startupRecovery.isReady() || service_->isAwaitingSQLiteBootstrap() || snapshot.admissionFenced) {
        co_return;
    }
    // The full owner check: the descriptor, the owner hook around a new measurement of the
    // executable, then the descriptor again. The budget call below repeats the descriptor test
    // around its own write, because ownership can be lost between the two.
    auto checking = recoveryOwner_->isCurrent();
    if (!co_await std::move(checking)) co_return;
    // A budget that cannot be written now is asked again at the next start.
    auto recording = recoveryOwner_->budget("ready");
    (void)co_await std::move(recording);
}

// Off until a headless snapshot has arrived, so that no overlay appears before the setting is
// known.
bool Bridge::notchOverlayEnabled() const {
    return lastHeadlessSnapshot_ && lastHeadlessSnapshot_->notchOverlayEnabled;
}

// The opposite default of the overlay's: sounds are on until a snapshot says otherwise.
bool Bridge::soundEffectsEnabled() const {
    return !lastHeadlessSnapshot_ || lastHeadlessSnapshot_->settings.soundEffectsEnabled;
}

// Shuts the bridge down once, without awaiting anything; later calls return at once. start()
// refuses from then on, so a stopped bridge is not started again.
void Bridge::stop() {
    if (stopped_) return;
    // Set before any part is stopped: coroutines that resume later find isRunning() false and drop
    // their results, and a call of stop() from within one of the steps below returns immediately.
    stopped_ = true;

    // The health channel goes first, so that no request is answered for an
    // endpoint that is about to close.
    health_->stop();

    // The storage-recovery alert goes, and with it its hold on the screen.
    storageRecovery_->stop();

    // A countdown still pending must never turn into a recording.
    consent_->stop();

    // The detector may outlive the bridge, so it must not keep the context of a recording the
    // bridge no longer follows.
    if (auto detector = meetingDetector_.lock()) detector->resetRecordingContext();

    // Only the descriptor this process published, and only while it is still
    // the same file: a newer owner's descriptor stays.
    if (descriptorFileIdentity_ && ownsDescriptor()) {
        // Runs between the ownership test and the removal, while the file is still in place.
        if (hooks_.beforeDescriptorStopUnlink) hooks_.beforeDescriptorStopUnlink(descriptorURL_);
        // The directory's and the file's identities go along with the name, so the removal is tied
        // to the file that was published and not merely to its path.
        if (!PF::removeControlFile(Utilities::descriptorFileName, rootURL_, rootDirectoryIdentity_,
                                   descriptorFileIdentity_)) {
            // A failed removal is reported but does not end the shutdown; the steps below still
            // run.
            reportFailure(Coordinator::FailureStage::descriptorCleanup);
        }
    }

    // Closed after the descriptor was dealt with, so that companions are not pointed to a socket
    // that has already gone.
    if (liveControlCoordinator_) liveControlCoordinator_->stop();
    maintenance_->stop();
    // The checks and the probe end; an owner that has not armed the
    // termination lets go.
    handoff_->stop();
    permissions_->cancelAll();
    // The overlay's actions end, its confirmation goes, it is hidden and
    // the reminder shut down.
    overlay_->stop();
}

// Hands out the token that the two methods below take back, one to confirm the admission and one
// to release it. The state behind the token is kept by the hand-off component; an empty result
// carries no token.
std::optional<std::string> Bridge::beginCaptureAwareSignalAdmission() { return handoff_->beginSignalAdmission(); }

bool Bridge::confirmCaptureAwareSignalAdmission(const std::optional<std::string>& token) {
    return handoff_->confirmSignalAdmission(token);
}

void Bridge::releaseCaptureAwareSignalAdmission(const std::optional<std::string>& token) {
    handoff_->releaseSignalAdmission(token);
}

// The route for authoritative state. Raising the revision makes each publishCurrentState() still
// preparing give up. Success means that this payload was published; both a write error and being
// superseded come back as errors.
rt::Async<std::expected<void, ControlError>> Bridge::writeAuthoritativeState(JSON payload) {
    // Moved before the first await, so that every publication already
    // preparing sees that it was overtaken.
    ++statePublicationRevision_;
    // Counts the writes under way. It is lowered by hand on both ways out, after a normal return
    // and in the handler for exceptions; a new early return in between would leave the count too
    // high.
    ++authoritativeStatePublicationsInFlight_;
    std::expected<bool, ControlError> published = false;
    try {
        auto publishing = publishLiveState(std::move(payload), true);
        published = co_await std::move(publishing);
    } catch (...) {
        --authoritativeStatePublicationsInFlight_;
        throw;
    }
    --authoritativeStatePublicationsInFlight_;
    if (!published) co_return std::unexpected(published.error());
    // The live publication can succeed as a call and still answer false because something newer
    // took its place. That is turned into an error, so that a caller does not take its payload for
    // the published one.
    if (!*published) co_return std::unexpected(ControlError{bridge_messages::kStateWriteSuperseded});
    co_return std::expected<void, ControlError>{};
}

// The flag is set before the report and is not cleared here, so a store that keeps failing yields
// one telemetry event and not one per write.
void Bridge::reportStateWriteFailureOnce() {
    if (hasReportedStateWriteFailure_) return;
    hasReportedStateWriteFailure_ = true;
    if (environment_.captureFailure) environment_.captureFailure(CrashReportVelmoraNorvalisFailure::bridgeStateWrite);
}

// Adds a log line for each failure to the single telemetry report: three failed writes give three
// lines and at most one event.
void Bridge::reportStateWriteFailure(std::string_view logWord) {
    reportStateWriteFailureOnce();
    // The word passed in ends the line, as in velmora-norvalis:overlay-state-write-failed.
    if (environment_.systemLog) environment_.systemLog("velmora-norvalis:" + std::string(logWord));
}

// ---- the recording overlay's face
void Bridge::attachRecordingOverlay(const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    overlay_->attach(overlay);
}

void Bridge::attachUpcomingAutoRecordNotification(const std::shared_ptr<NorvalisUpcomingReminderPresenting>& presenter) {
    overlay_->attachReminder(presenter);
}

void Bridge::handleRecordingOverlayAction(const RecordingOverlayAction& action) { overlay_->handleAction(action); }

// Not a coroutine itself: it moves the arguments into the consent component's task and returns
// that task for the caller to await.
rt::Async<Bridge::ConsentStartOutcome> Bridge::requestConsentStart(CaptureStartContext context, bool companionStart,
                                                                  bool allowsPartialAudioSources,
                                                                  bool confirmsRequiredUpdate,
                                                                  std::function<bool()> promptIsCurrent) {
    return consent_->requestStart(std::move(context), companionStart, allowsPartialAudioSources, confirmsRequiredUpdate,
                                  std::move(promptIsCurrent));
}

}  // namespace norvalis::app
