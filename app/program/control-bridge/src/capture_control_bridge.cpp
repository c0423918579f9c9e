// The bridge's construction, health start, ownership test, clock and
// lifecycle entry points, and the faces it keeps for its components.

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

#include <syslog.h>

#include <chrono>
#include <random>

#include "bridge_components.hpp"
#include "bridge_messages.hpp"
#include "capture_consent_start.hpp"
#include "norvalis/app/capture_service/capture_activity_controls.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/capture_service/capture_permission_requests.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/capture_service/capture_upload_requests.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::control_bridge {

namespace {

namespace utilities = control_transport::norvalis_capture_control_utilities;
namespace pf = support::norvalis_private_filesystem;
using Bridge = NorvalisCaptureControlBridge;
using Coordinator = Bridge::Coordinator;
using Watcher = control_transport::DarwinControlHealthWatcher;

// A member of one of the service's faces, for `isolated`.
template <class Member>
auto onRecording(Member member) {
    return onFace(&capture_service::CaptureService::recording, member);
}
template <class Member>
auto onActivity(Member member) {
    return onFace(&capture_service::CaptureService::activity, member);
}
template <class Member>
auto onPermissions(Member member) {
    return onFace(&capture_service::CaptureService::permissions, member);
}
template <class Member>
auto onRecovery(Member member) {
    return onFace(&capture_service::CaptureService::storageRecovery, member);
}

// The real service's access, one part per topic, each over the service's
// face for that topic; every call runs on the service's actor.
class RealStateAccess : public virtual NorvalisCaptureStateAccess {
public:
    explicit RealStateAccess(std::shared_ptr<capture_service::CaptureService> service) : service_(std::move(service)) {}
    runtime::Async<void> refreshMicrophonePermission() override {
        co_await service_->isolated(onFace(&capture_service::CaptureService::permissions,
                                           &capture_service::CapturePermissionRequests::refreshMicrophonePermission));
    }
    runtime::Async<capture_state::CaptureSnapshot> makeSnapshot() override {
        co_return co_await service_->isolated(&capture_service::CaptureService::makeSnapshot);
    }
    runtime::Async<capture_state::CaptureSnapshot> snapshot() override {
        co_return co_await service_->isolated(&capture_service::CaptureService::snapshot);
    }
    runtime::Async<std::optional<companion_contract::CompanionRecordingSummary>> recordingSummary() override {
        co_return co_await service_->isolated(&capture_service::CaptureService::recordingSummary);
    }
    runtime::Async<std::optional<std::string>> activeRecordingScope(std::string scope) override {
        co_return co_await service_->isolated(&capture_service::CaptureService::activeRecordingScope, std::move(scope));
    }
    runtime::Async<bool> isCaptureActive() override {
        co_return co_await service_->isolated(&capture_service::CaptureService::isCaptureActive);
    }
    std::optional<capture_service::CapturePublishedState> publishedState() override {
        return service_->publishedState();
    }
    runtime::Async<std::expected<void, support::NorvalisError>> requiredUpdateAllowsStart() override {
        co_return co_await service_->isolated(
            onFace(&capture_service::CaptureService::consent,
                   &capture_service::CaptureConsentControls::requiredUpdateAllowsStart));
    }

private:
    std::shared_ptr<capture_service::CaptureService> service_;
};

class RealRecordingAccess : public virtual NorvalisCaptureRecordingAccess {
public:
    explicit RealRecordingAccess(std::shared_ptr<capture_service::CaptureService> service)
        : service_(std::move(service)) {}
    runtime::Async<void> cancelPendingConsentStartIfUncommitted() override {
        co_await service_->isolated(
            onFace(&capture_service::CaptureService::consent,
                   &capture_service::CaptureConsentControls::cancelPendingConsentStartIfUncommitted));
    }
    runtime::Async<void> cancelPendingConsentStart() override {
        co_await service_->isolated(onFace(&capture_service::CaptureService::consent,
                                           &capture_service::CaptureConsentControls::cancelPendingConsentStart));
    }
    runtime::Async<std::expected<void, support::NorvalisError>> beginStop(std::optional<std::string> session) override {
        co_return co_await service_->isolated(onRecording(&capture_service::CaptureRecordingControls::beginStop),
                                              std::move(session));
    }
    runtime::Async<Outcome> stopClaimedRecording(std::optional<std::string> session) override {
        co_return co_await service_->isolated(
            onRecording(&capture_service::CaptureRecordingControls::stopClaimedRecording), std::move(session));
    }
    runtime::Async<Outcome> stopRecording(std::optional<std::string> session) override {
        co_return co_await service_->isolated(onRecording(&capture_service::CaptureRecordingControls::stopRecording),
                                              std::move(session));
    }
    runtime::Async<Outcome> pause(std::optional<std::string> session) override {
        co_return co_await service_->isolated(onRecording(&capture_service::CaptureRecordingControls::pause),
                                              std::move(session));
    }
    runtime::Async<Outcome> resume(std::optional<std::string> session) override {
        co_return co_await service_->isolated(onRecording(&capture_service::CaptureRecordingControls::resume),
                                              std::move(session));
    }
    runtime::Async<std::expected<void, support::NorvalisError>> validateSession(
        std::optional<std::string> session) override {
        co_return co_await service_->isolated(onRecording(&capture_service::CaptureRecordingControls::validateSession),
                                              std::move(session));
    }
    runtime::Async<capture_state::CaptureSnapshot> dismissActivityWarning() override {
        co_return co_await service_->isolated(
            onActivity(&capture_service::CaptureActivityControls::dismissActivityWarning));
    }
    runtime::Async<Outcome> continueRecording(std::optional<std::string> session) override {
        co_return co_await service_->isolated(onActivity(&capture_service::CaptureActivityControls::continueRecording),
                                              std::move(session));
    }
    runtime::Async<void> setLidHandlers(capture_service::CaptureService::StopHandler stop,
                                        capture_service::CaptureService::ActivityUpdatePublisher publisher) override {
        co_await service_->isolated(onActivity(&capture_service::CaptureActivityControls::setLidHandlers),
                                    std::move(stop), std::move(publisher));
    }
    runtime::Async<std::optional<capture_service::CaptureService::RecordingActivityUpdate>> runActivityTick(
        capture_service::CaptureService::StopHandler stop) override {
        co_return co_await service_->isolated(onActivity(&capture_service::CaptureActivityControls::runActivityTick),
                                              std::move(stop));
    }

private:
    std::shared_ptr<capture_service::CaptureService> service_;
};

class RealPermissionAccess : public virtual NorvalisCapturePermissionAccess {
public:
    explicit RealPermissionAccess(std::shared_ptr<capture_service::CaptureService> service)
        : service_(std::move(service)) {}
    runtime::Async<capture_state::CaptureSnapshot> requestMicrophonePermission() override {
        co_return co_await service_->isolated(
            onPermissions(&capture_service::CapturePermissionRequests::requestMicrophonePermission));
    }
    runtime::Async<capture_state::CaptureSnapshot> requestSystemAudioPermission(bool prompt) override {
        co_return co_await service_->isolated(
            onPermissions(&capture_service::CapturePermissionRequests::requestSystemAudioPermission), prompt);
    }
    runtime::Async<capture_state::CaptureSnapshot> recheckPermissions() override {
        co_return co_await service_->isolated(
            onPermissions(&capture_service::CapturePermissionRequests::recheckPermissions));
    }
    runtime::Async<capture_state::CaptureSnapshot> requestPermissions() override {
        co_return co_await service_->isolated(
            onPermissions(&capture_service::CapturePermissionRequests::requestPermissions));
    }

private:
    std::shared_ptr<capture_service::CaptureService> service_;
};

class RealUploadAccess : public virtual NorvalisCaptureUploadAccess {
public:
    explicit RealUploadAccess(std::shared_ptr<capture_service::CaptureService> service)
        : service_(std::move(service)) {}
    runtime::Async<CoreAnswer> uploadQueueSnapshot(std::string fingerprint, std::uint64_t offset) override {
        co_return co_await service_->isolated(onFace(&capture_service::CaptureService::uploads,
                                                     &capture_service::CaptureUploadRequests::uploadQueueSnapshot),
                                              std::move(fingerprint), offset);
    }
    runtime::Async<CoreAnswer> retryUpload(std::string recordingID, std::string fingerprint) override {
        co_return co_await service_->isolated(
            onFace(&capture_service::CaptureService::uploads, &capture_service::CaptureUploadRequests::retryUpload),
            std::move(recordingID), std::move(fingerprint));
    }

private:
    std::shared_ptr<capture_service::CaptureService> service_;
};

class RealRecoveryAccess : public virtual NorvalisCaptureRecoveryAccess {
public:
    explicit RealRecoveryAccess(std::shared_ptr<capture_service::CaptureService> service)
        : service_(std::move(service)) {}
    runtime::Async<bool> isStartupBlockedBySQLiteFailure() override {
        co_return co_await service_->isolated(
            onRecovery(&capture_service::CaptureStorageRecovery::isStartupBlockedBySQLiteFailure));
    }
    runtime::Async<bool> canRetryStartupRecovery() override {
        co_return co_await service_->isolated(
            onRecovery(&capture_service::CaptureStorageRecovery::canRetryStartupRecovery));
    }
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff() override {
        co_return co_await service_->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                                     &capture_service::CaptureUpdateHandoff::claimIdleUpdateHandoff));
    }
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> retryAfterSQLiteFailure() override {
        co_return co_await service_->isolated(
            onRecovery(&capture_service::CaptureStorageRecovery::retryAfterSQLiteFailure));
    }
    runtime::Async<void> refreshUploadStatus() override {
        co_await service_->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                           &capture_service::CaptureUpdateHandoff::refreshUploadStatus));
    }
    runtime::Async<StorageRecoveryAnswer> storageRecoverySnapshot(bool busy) override {
        const auto answer = co_await service_->isolated(
            onRecovery(&capture_service::CaptureStorageRecovery::storageRecoverySnapshot), busy);
        if (!answer) co_return std::unexpected(answer.error());
        if (!*answer) co_return std::optional<NorvalisStorageRecoverySnapshot>{};
        const ::StorageRecoverySnapshot& core = **answer;
        co_return NorvalisStorageRecoverySnapshot{core.token, core.kind, core.detail, core.cleared};
    }
    runtime::Async<bool> dismissStorageRecovery(std::uint64_t token) override {
        co_return co_await service_->isolated(
            onRecovery(&capture_service::CaptureStorageRecovery::dismissStorageRecovery), token);
    }
    runtime::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t token, bool confirmed) override {
        co_return co_await service_->isolated(onRecovery(&capture_service::CaptureStorageRecovery::resetStorage), token,
                                              confirmed);
    }
    // The attached core still needs its reset, or the service still holds
    // a reset admitted for a running or finished reset.
    runtime::Async<std::optional<bool>> sharedRuntimeRequiresStorageReset() override {
        co_return co_await service_->isolated([](capture_service::CaptureService& service) -> std::optional<bool> {
            if (!service.hasSharedRecordingRuntime()) return std::nullopt;
            return service.storageRecovery().isStorageResetPending();
        });
    }
    runtime::Async<void> reportEncryptionMetrics() override {
        co_await service_->isolated(onFace(&capture_service::CaptureService::uploads,
                                           &capture_service::CaptureUploadRequests::reportEncryptionMetrics));
    }

private:
    std::shared_ptr<capture_service::CaptureService> service_;
};

class RealCaptureServiceAccess final : public NorvalisCaptureServiceAccess,
                                       RealStateAccess,
                                       RealRecordingAccess,
                                       RealPermissionAccess,
                                       RealUploadAccess,
                                       RealRecoveryAccess {
public:
    explicit RealCaptureServiceAccess(const std::shared_ptr<capture_service::CaptureService>& service)
        : RealStateAccess(service),
          RealRecordingAccess(service),
          RealPermissionAccess(service),
          RealUploadAccess(service),
          RealRecoveryAccess(service),
          service_(service) {}

    // One step of the service's actor for all of it.
    runtime::Async<NorvalisCaptureFactsReading> factsReading(bool freshSnapshot,
                                                             std::optional<std::string> scope) override {
        capture_service::CaptureControlFactsReading read = co_await service_->isolated(
            &capture_service::CaptureService::controlFactsReading, freshSnapshot, std::move(scope));
        NorvalisCaptureFactsReading reading;
        if (read.snapshot)
            reading.snapshot = std::make_shared<const capture_state::CaptureSnapshot>(std::move(*read.snapshot));
        reading.summary = std::move(read.summary);
        reading.meetingID = std::move(read.meetingID);
        reading.startupBlockedBySQLiteFailure = read.startupBlockedBySQLiteFailure;
        auto retaining = retainsVolatileRecordings();
        reading.retainsVolatileRecordings = co_await std::move(retaining);
        co_return reading;
    }

private:
    std::shared_ptr<capture_service::CaptureService> service_;
};

runtime::Async<void> noAsyncWork() { co_return; }

runtime::Async<bool> answerFalse() { co_return false; }

runtime::Async<void> sleepOn(std::shared_ptr<ports::Clock> clock, std::uint64_t nanoseconds) {
    if (!clock) co_return;
    auto sleeping = clock->sleepFor(std::chrono::nanoseconds(nanoseconds));
    co_await std::move(sleeping);
}

runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> refreshHeadless(
    std::weak_ptr<headless::VelmoraNorvalisHeadlessRuntime> weak) {
    auto runtime = weak.lock();
    if (!runtime) co_return settings::VelmoraNorvalisHeadlessSnapshot{};
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.published().refreshPublishedState(); });
}

runtime::Async<bool> confirmHeadlessClaim(std::weak_ptr<headless::VelmoraNorvalisHeadlessRuntime> weak,
                                          std::string token) {
    auto runtime = weak.lock();
    if (!runtime) co_return false;
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r, std::string t) {
            return r.handoff().confirmUpdateHandoffClaim(std::move(t));
        },
        std::move(token));
}

runtime::Async<std::vector<Coordinator::WorkspaceChange>> noWorkspaceChanges() {
    co_return std::vector<Coordinator::WorkspaceChange>{};
}

// Where nothing can be shown: no application, and no alert is ever put up.
class NoApplicationShell final : public ports::AppShell {
public:
    bool hasApplication() const override { return false; }
    void activate() override {}
};

class NoAlerts final : public ports::AlertPresenter {
public:
    runtime::Async<int> present(const ports::Alert&) override { co_return ports::alertFirstButtonReturn; }
};

// Without a policy nothing blocks a start. Without a shell or alerts to ask
// the user with, the policy answers as it does without an application: a
// start it would ask about is refused, any other goes ahead.
runtime::Async<bool> confirmNativeStart(std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy,
                                        std::shared_ptr<ports::AppShell> shell,
                                        std::shared_ptr<ports::AlertPresenter> alerts) {
    if (!policy) co_return true;
    if (!shell || !alerts) {
        NoApplicationShell none;
        NoAlerts silent;
        co_return co_await policy->confirmRequiredUpdateForNativeStart(none, silent);
    }
    co_return co_await policy->confirmRequiredUpdateForNativeStart(*shell, *alerts);
}

// The client policy's publication is not waited for, and its answer not read.
runtime::Async<void> publishDiscardingAnswer(runtime::Async<bool> body) { co_await std::move(body); }

// The descriptor, the bootstrap-recovery owner and the control state they
// publish: its facts, its publication and its payload.
void buildDescriptorAndState(BridgeComponents& parts, std::function<runtime::Async<void>()> ownershipBeforeCheck) {
    parts.descriptor = std::make_unique<control_bridge::DescriptorOwnership>(
        parts.basis, parts.basis.environment.executablePath, std::move(ownershipBeforeCheck),
        [basis = &parts.basis] { control_bridge::reportResponseWriteFailure(*basis); });
    parts.recoveryOwner = std::make_unique<control_bridge::BootstrapRecoveryOwner>(parts.basis, *parts.descriptor);
    parts.facts = std::make_unique<control_bridge::ControlFacts>(parts.basis, control_bridge::ControlFacts::Parts{
                                                                                  .descriptor = *parts.descriptor,
                                                                                  .recoveryOwner = *parts.recoveryOwner,
                                                                                  .clientPolicy = *parts.clientPolicy,
                                                                                  .order = parts.order,
                                                                                  .handoff = parts.handoffHolds,
                                                                                  .work = parts.work,
                                                                              });
    parts.publication =
        std::make_unique<control_bridge::LivePublication>(parts.basis, control_bridge::LivePublication::Parts{
                                                                           .descriptor = *parts.descriptor,
                                                                           .recoveryOwner = *parts.recoveryOwner,
                                                                           .facts = *parts.facts,
                                                                           .order = parts.order,
                                                                           .handoff = parts.handoffHolds,
                                                                       });
    parts.payload = std::make_unique<control_bridge::ControlStatePayload>(
        parts.basis, *parts.descriptor, *parts.facts, *parts.publication, parts.handoffHolds, parts.work, parts.links);
}

void buildHandoffAndPresentation(BridgeComponents& parts) {
    // The hand-off reports a claim out of order through the publication and
    // asks the payload to publish again after a rollback.
    parts.handoff = std::make_unique<control_bridge::UpdateHandoff>(
        parts.basis,
        control_bridge::UpdateHandoff::Parts{
            .descriptor = *parts.descriptor,
            .recoveryOwner = *parts.recoveryOwner,
            .holds = parts.handoffHolds,
            .work = parts.work,
        },
        control_bridge::UpdateHandoff::Listener{
            .failure = [publication = parts.publication.get()](
                           Coordinator::FailureStage stage) { publication->reportCoordinatorFailure(stage); },
            .republish = [payload = parts.payload.get()] { return payload->publishCurrentStateReportingFailure(); },
        });
    parts.presentation = std::make_unique<control_bridge::SnapshotPresentation>(
        parts.basis, *parts.publication, *parts.payload, parts.handoffHolds, parts.links);
}

// What the user is asked and shown: the permission setup, the storage
// recovery, the recording overlay and the consent start.
void buildUserFlows(BridgeComponents& parts, Bridge::Configuration& configuration) {
    parts.permissions = std::make_unique<control_bridge::PermissionFlow>(parts.basis,
                                                                         control_bridge::PermissionFlow::Parts{
                                                                             .descriptor = *parts.descriptor,
                                                                             .presentation = *parts.presentation,
                                                                             .publication = *parts.publication,
                                                                             .payload = *parts.payload,
                                                                             .handoff = parts.handoffHolds,
                                                                             .settings = parts.settingsHold,
                                                                             .stops = parts.stops,
                                                                             .work = parts.work,
                                                                         },
                                                                         std::move(configuration.permissionsWindow));
    parts.storageRecovery = std::make_unique<control_bridge::StorageRecovery>(
        parts.basis, *parts.descriptor, *parts.permissions, parts.settingsHold, parts.handoffHolds, *parts.handoff,
        parts.links, std::move(configuration.storageRecoveryPresenter));
    // A completed recording may let an update check wait no longer.
    parts.overlay = std::make_unique<control_bridge::RecordingOverlay>(
        parts.basis, *parts.descriptor, *parts.presentation, *parts.permissions, parts.stops, parts.handoffHolds,
        parts.work, [handoff = parts.handoff.get()] { handoff->scheduleAutonomousCheck(); });
    // A cancel in the permissions window is a terminal stop.
    parts.permissions->onWindowCancelled([overlay = parts.overlay.get()] { overlay->prepareTerminalStop(); });
    parts.consent = std::make_unique<control_bridge::ConsentStartWiring>(
        parts.basis,
        control_bridge::ConsentStartWiring::Parts{
            .descriptor = *parts.descriptor,
            .presentation = *parts.presentation,
            .publication = *parts.publication,
            .overlay = *parts.overlay,
            .handoff = parts.handoffHolds,
            .stops = parts.stops,
        },
        std::move(configuration.consentService), std::move(configuration.consentCountdownSeconds));
}

// What keeps the live state current and answers companions: the
// maintenance, the health channel, the requests, the coordinator's host and
// the record actions.
void buildServing(BridgeComponents& parts) {
    parts.maintenance = std::make_unique<control_bridge::LiveMaintenance>(
        parts.basis, *parts.presentation, *parts.descriptor, *parts.facts, *parts.publication, parts.handoffHolds,
        *parts.handoff, parts.links, *parts.payload, *parts.overlay);
    // A headless snapshot applied may change what meeting detection is told.
    parts.payload->onHeadlessSnapshotApplied(
        [maintenance = parts.maintenance.get()] { maintenance->ensureMeetingDetectorStatePublication(); });
    parts.health = std::make_unique<control_bridge::ControlHealth>(parts.basis, *parts.descriptor);
    parts.requests =
        std::make_unique<control_bridge::CompanionRequests>(parts.basis, control_bridge::CompanionRequests::Parts{
                                                                             .descriptor = *parts.descriptor,
                                                                             .facts = *parts.facts,
                                                                             .payload = *parts.payload,
                                                                             .handoff = *parts.handoff,
                                                                             .permissions = *parts.permissions,
                                                                             .overlay = *parts.overlay,
                                                                             .consent = *parts.consent,
                                                                             .settings = parts.settingsHold,
                                                                         });
    // The coordinator's callbacks reach every feature that answers them.
    parts.host = std::make_unique<control_bridge::ControlHost>(parts.basis, control_bridge::ControlHost::Parts{
                                                                                .descriptor = *parts.descriptor,
                                                                                .clientPolicy = *parts.clientPolicy,
                                                                                .facts = *parts.facts,
                                                                                .publication = *parts.publication,
                                                                                .handoff = *parts.handoff,
                                                                                .payload = *parts.payload,
                                                                                .requests = *parts.requests,
                                                                            });
    parts.recordActions =
        std::make_unique<control_bridge::RecordActions>(parts.basis, control_bridge::RecordActions::Parts{
                                                                         .descriptor = *parts.descriptor,
                                                                         .presentation = *parts.presentation,
                                                                         .payload = *parts.payload,
                                                                         .permissions = *parts.permissions,
                                                                         .overlay = *parts.overlay,
                                                                         .consent = *parts.consent,
                                                                         .links = parts.links,
                                                                     });
}

void connectListeners(BridgeComponents& parts) {
    // Every presented snapshot reaches the features that follow it.
    parts.presentation->listen({
        .pace = [maintenance = parts.maintenance.get()](
                    const capture_state::CaptureSnapshot& s) { maintenance->notePresented(s); },
        .overlay = [overlay =
                        parts.overlay.get()](const capture_state::CaptureSnapshot& s) { overlay->showPresented(s); },
        .storageRecovery = [recovery = parts.storageRecovery.get()](
                               const capture_state::CaptureSnapshot& s) { recovery->startObservation(s); },
    });
    // The consent start takes its own overlay actions first.
    parts.overlay->onAction([consent = parts.consent.get()](const overlay_presenting::RecordingOverlayAction& action) {
        auto start = consent->consentStart();
        return start && start->handleOverlayAction(action);
    });
}

}  // namespace

runtime::Async<NorvalisCaptureFactsReading> NorvalisCaptureServiceAccess::factsReading(
    bool freshSnapshot, std::optional<std::string> scope) {
    NorvalisCaptureFactsReading reading;
    if (freshSnapshot) {
        auto snapshotting = snapshot();
        reading.snapshot = std::make_shared<const capture_state::CaptureSnapshot>(co_await std::move(snapshotting));
    }
    auto summarizing = recordingSummary();
    reading.summary = co_await std::move(summarizing);
    auto retaining = retainsVolatileRecordings();
    reading.retainsVolatileRecordings = co_await std::move(retaining);
    if (scope) {
        auto scoping = activeRecordingScope(std::move(*scope));
        reading.meetingID = co_await std::move(scoping);
    }
    auto asking = isStartupBlockedBySQLiteFailure();
    reading.startupBlockedBySQLiteFailure = co_await std::move(asking);
    co_return reading;
}

std::shared_ptr<NorvalisCaptureServiceAccess> captureServiceAccess(
    std::shared_ptr<capture_service::CaptureService> service) {
    return std::make_shared<RealCaptureServiceAccess>(service);
}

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
      publishDescriptorAtConstruction_(configuration.publishDescriptorAtConstruction) {
    parts_ = std::make_unique<BridgeComponents>(control_bridge::BridgeBasis{
        .service = service_,
        .headlessRuntime = headlessRuntime_,
        .rootURL = rootURL_,
        .epoch = epoch_,
        .captureRuntimeMode = captureRuntimeMode_,
        .hooks = hooks_,
        .environment = environment_,
        .coordinator = liveControlCoordinator_,
        .started = started_,
        .stopped = stopped_,
        .lifetime = {},
    });
    parts_->clientPolicy = std::make_unique<control_bridge::ClientPolicy>(
        parts_->basis, std::move(configuration.requiredUpdatePolicy), std::move(configuration.headlessEligibility));
    // 1. The owner epoch comes first of all: it names this process's endpoint.
    epoch_ = utilities::makeOwnerEpoch();
    // 2-3. The executable identity, the descriptor's place and its
    // verifier; then the features and the hooks.
    buildDescriptorAndState(*parts_, std::move(configuration.ownershipBeforeCheck));
    buildHandoffAndPresentation(*parts_);
    buildUserFlows(*parts_, configuration);
    buildServing(*parts_);
    connectListeners(*parts_);
    installDefaultHooks();
}

Bridge::~NorvalisCaptureControlBridge() = default;

void Bridge::installDefaultHooks() {
    std::weak_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime = headlessRuntime_;
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy = parts_->clientPolicy->policy();
    if (!hooks_.confirmRequiredUpdateForNativeStart) {
        hooks_.confirmRequiredUpdateForNativeStart = [policy, shell = environment_.shell,
                                                      alerts = environment_.alerts] {
            return confirmNativeStart(policy, shell, alerts);
        };
    }
    if (!hooks_.openSettingsForPermission) {
        hooks_.openSettingsForPermission = [](NorvalisPermissionKind) { return answerFalse(); };
    }
    if (!hooks_.heartbeatHeadlessSnapshot) {
        hooks_.heartbeatHeadlessSnapshot = [runtime] { return refreshHeadless(runtime); };
        // The refresh runs on the runtime's actor from start to end: the
        // main thread neither waits for it nor is woken by its answer.
        if (headlessRuntime_ && !environment_.headlessRefreshAhead) {
            environment_.headlessRefreshAhead = headlessRuntime_->executor();
        }
    }
    if (!hooks_.commitLiveUpdateHandoffClaim) {
        hooks_.commitLiveUpdateHandoffClaim = [runtime](std::string token) {
            return confirmHeadlessClaim(runtime, std::move(token));
        };
    }
    // No staged bundle can be verified on this platform: the probe refuses.
    if (!hooks_.updateHandoffRegistrationProbe) hooks_.updateHandoffRegistrationProbe = [] { return answerFalse(); };
    if (!hooks_.requestApplicationTermination) hooks_.requestApplicationTermination = [] {};
    if (!hooks_.prepareSettingsForStorageReset) hooks_.prepareSettingsForStorageReset = [] { return noAsyncWork(); };
    if (!hooks_.reopenSettingsAfterStorageResetFailure) {
        hooks_.reopenSettingsAfterStorageResetFailure = [] { return noAsyncWork(); };
    }
    if (!hooks_.currentWorkspaceChanges) {
        hooks_.currentWorkspaceChanges = [](std::string) { return noWorkspaceChanges(); };
    }
    auto clock = environment_.clock;
    auto sleep = [clock](std::uint64_t nanoseconds) { return sleepOn(clock, nanoseconds); };
    if (!hooks_.updateWatcherSleep) hooks_.updateWatcherSleep = sleep;
    if (!hooks_.automaticStopRetrySleep) hooks_.automaticStopRetrySleep = sleep;
    if (!hooks_.savedConfirmationSleep) hooks_.savedConfirmationSleep = sleep;
    if (!hooks_.automaticStopRetryJitter) {
        hooks_.automaticStopRetryJitter = [] {
            thread_local std::mt19937_64 generator{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
        };
    }
    if (!hooks_.frontmostVexilBundleIdentifier) {
        std::weak_ptr<ports::Workspace> workspace = environment_.workspace;
        hooks_.frontmostVexilBundleIdentifier = [workspace]() -> std::optional<std::string> {
            auto current = workspace.lock();
            if (!current) return std::nullopt;
            return norvalis_capture_control_utilities::frontmostCompanionBundleIdentifier(*current);
        };
    }
    if (!hooks_.activateVexilApplication) {
        std::weak_ptr<ports::WindowActivation> windows = environment_.windows;
        hooks_.activateVexilApplication = [windows](const std::string& identifier) {
            auto current = windows.lock();
            return current && utilities::activateCompanionApplication(*current, identifier);
        };
    }
    if (!hooks_.bootstrapRecoveryOwnerIsCurrent) hooks_.bootstrapRecoveryOwnerIsCurrent = [] { return false; };
    if (!environment_.systemLog) {
        environment_.systemLog = [](std::string_view line) {
            ::syslog(LOG_USER | LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
        };
    }
    if (!environment_.captureFailure) {
        environment_.captureFailure = [](observability::CrashReportVelmoraNorvalisFailure failure) {
            observability::crash_report_monitoring::captureFailure(
                failure, observability::CrashReportVelmoraNorvalisPlatform::macOS, std::nullopt);
        };
    }
    if (!environment_.flushTelemetry) {
        environment_.flushTelemetry = [](double timeoutSeconds) {
            return observability::crash_report_monitoring::flush(timeoutSeconds);
        };
    }
}

void Bridge::reportStartupFailure(StartupFailureStage stage) const {
    if (startupFailureObserver_) startupFailureObserver_(stage);
}

runtime::Async<std::expected<std::shared_ptr<Bridge>, Bridge::InitError>> Bridge::make(Configuration configuration,
                                                                                       Environment environment) {
    auto bridge = std::make_shared<Bridge>(Private{}, std::move(configuration), std::move(environment));
    bridge->parts_->basis.lifetime = bridge;
    // The required-update handler tells meeting detection and publishes
    // the state through the components above the policy.
    bridge->parts_->clientPolicy->install({
        .recordingAvailabilityChanged =
            [links = &bridge->parts_->links](bool available) {
                if (auto detector = links->meetingDetector()) detector->setRecordingAvailable(available);
            },
        .publishCurrentState =
            [main = bridge->environment_.main, payload = bridge->parts_->payload.get()] {
                runtime::spawnDetached(main, publishDiscardingAnswer(payload->publishCurrentState()));
            },
    });

    // 4. The private control directory, and this epoch's socket directory.
    auto prepared = utilities::prepareControlDirectories(bridge->rootURL_, bridge->epoch_, bridge->endpointRoot_);
    if (!prepared) {
        bridge->reportStartupFailure(StartupFailureStage::controlDirectories);
        co_return std::unexpected(InitError{prepared.error()});
    }
    bridge->endpointDirectory_ = std::move(*prepared);
    // 5. The directory every later control file is checked against.
    const auto rootIdentity = pf::controlDirectoryIdentity(bridge->rootURL_);
    if (!rootIdentity) {
        bridge->reportStartupFailure(StartupFailureStage::controlDirectories);
        co_return std::unexpected(InitError{control_transport::ControlError{"control directory is unavailable"}});
    }
    bridge->parts_->descriptor->recordRootDirectory(*rootIdentity);

    // 6-7. The coordinator with the bridge's callbacks.
    auto made = Coordinator::make(
        bridge->epoch_, bridge->environment_.companionVersion, bridge->parts_->host->makeHost(), bridge->endpointRoot_,
        bridge->beforeInitializeResponse_, bridge->environment_.coordinator, bridge->environment_.coreFunctions);
    if (!made) {
        bridge->reportStartupFailure(StartupFailureStage::controlRuntimeInitialization);
        co_return std::unexpected(InitError{made.error()});
    }
    bridge->liveControlCoordinator_ = *made;

    // 8. The socket.
    auto starting = bridge->liveControlCoordinator_->start();
    auto started = co_await std::move(starting);
    if (!started) {
        bridge->liveControlCoordinator_->stop();
        bridge->reportStartupFailure(StartupFailureStage::controlBind);
        co_return std::unexpected(InitError{started.error()});
    }

    // 9. Where companions find the socket (or later, when the caller
    // publishes it once the program can serve them).
    if (bridge->publishDescriptorAtConstruction_) {
        if (auto published = bridge->parts_->descriptor->publish(); !published) {
            bridge->liveControlCoordinator_->stop();
            bridge->reportStartupFailure(StartupFailureStage::controlDescriptorPublication);
            co_return std::unexpected(std::move(published.error()));
        }
    }

    // 10. The health channel.
    bridge->parts_->health->start();
    co_return bridge;
}

std::expected<void, Bridge::InitError> Bridge::publishDescriptor() {
    if (stopped_)
        return std::unexpected(InitError{control_transport::ControlError{bridge_messages::kStreamUnavailable}});
    auto published = parts_->descriptor->publish();
    if (!published) reportStartupFailure(StartupFailureStage::controlDescriptorPublication);
    return published;
}

bool Bridge::ownsDescriptor() { return parts_->descriptor->owns(); }

runtime::Async<bool> Bridge::verifyDescriptorOwnership() { return parts_->descriptor->verify(); }

const std::string& Bridge::descriptorURL() const noexcept { return parts_->descriptor->descriptorURL(); }

std::int64_t Bridge::currentMillis() const { return parts_->basis.currentMillis(); }

runtime::Async<std::expected<void, control_transport::VelmoraNorvalisInitialControlPublicationError>>
Bridge::publishInitialControlState() {
    return parts_->payload->publishInitialState(initialPublicationRetryNanoseconds);
}

bool Bridge::isRunning() const noexcept { return !stopped_ && !runtime::isCancelled(); }

void Bridge::start() {
    if (stopped_ || started_) return;
    started_ = true;
    if (auto consent = parts_->consent->consentStart()) consent->activate();
    parts_->clientPolicy->start();
    parts_->maintenance->start();
    parts_->maintenance->startUpdateWatcher();
}

void Bridge::attachMeetingDetector(const std::shared_ptr<meeting_detection::MeetingDetector>& detector) {
    parts_->presentation->attachMeetingDetector(detector);
}

runtime::Async<void> Bridge::markBootstrapRecoveryReady() {
    const auto self = shared_from_this();
    if (!service_) co_return;
    auto snapshotting = service_->snapshot();
    const capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
    if (!snapshot.startupRecovery.isReady() || service_->isAwaitingSQLiteBootstrap() || snapshot.admissionFenced) {
        co_return;
    }
    auto checking = parts_->recoveryOwner->isCurrent();
    if (!co_await std::move(checking)) co_return;
    // A budget that cannot be written now is asked again at the next start.
    auto recording = parts_->recoveryOwner->budget("ready");
    (void)co_await std::move(recording);
}

bool Bridge::notchOverlayEnabled() const {
    const auto& headless = parts_->payload->lastHeadlessSnapshot();
    return headless && headless->notchOverlayEnabled;
}

bool Bridge::soundEffectsEnabled() const {
    const auto& headless = parts_->payload->lastHeadlessSnapshot();
    return !headless || headless->settings.soundEffectsEnabled;
}

void Bridge::stop() {
    if (stopped_) return;
    stopped_ = true;

    // The health channel goes first, so that no request is answered for an
    // endpoint that is about to close.
    parts_->health->stop();

    // The storage-recovery alert goes, and with it its hold on the screen.
    parts_->storageRecovery->stop();

    // A countdown still pending must never turn into a recording.
    parts_->consent->stop();

    parts_->presentation->stop();

    parts_->descriptor->removeIfOwned();

    if (liveControlCoordinator_) liveControlCoordinator_->stop();
    parts_->maintenance->stop();
    // The checks and the probe end; an owner that has not armed the
    // termination lets go.
    parts_->handoff->stop();
    parts_->permissions->cancelAll();
    // The overlay's actions end, its confirmation goes, it is hidden and
    // the reminder shut down.
    parts_->overlay->stop();
}

std::optional<std::string> Bridge::beginCaptureAwareSignalAdmission() {
    return parts_->handoff->beginSignalAdmission();
}

bool Bridge::confirmCaptureAwareSignalAdmission(const std::optional<std::string>& token) {
    return parts_->handoff->confirmSignalAdmission(token);
}

void Bridge::releaseCaptureAwareSignalAdmission(const std::optional<std::string>& token) {
    parts_->handoff->releaseSignalAdmission(token);
}

// ---- the recording overlay's face
void Bridge::attachRecordingOverlay(const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    parts_->overlay->attach(overlay);
}

void Bridge::attachUpcomingAutoRecordNotification(
    const std::shared_ptr<NorvalisUpcomingReminderPresenting>& presenter) {
    parts_->overlay->attachReminder(presenter);
}

void Bridge::handleRecordingOverlayAction(const overlay_presenting::RecordingOverlayAction& action) {
    parts_->overlay->handleAction(action);
}

// ---- the record actions' face
void Bridge::attachNotificationCoordinator(
    const std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator>& coordinator) {
    parts_->recordActions->attachNotificationCoordinator(coordinator);
}

runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> Bridge::handleUpcomingAutoRecordNotificationAction(
    overlay_presenting::UpcomingAutoRecordNotificationAction action) {
    return parts_->recordActions->handleUpcomingAutoRecordNotificationAction(std::move(action));
}

runtime::Async<overlay::UpcomingAutoRecordNotificationActionResult> Bridge::handleDetectedMeetingRecordAction(
    std::uint64_t token) {
    return parts_->recordActions->handleDetectedMeetingRecordAction(token);
}

}  // namespace norvalis::app::control_bridge
