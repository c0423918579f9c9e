// The permission setup around the request sequence: its guards, the one
// shared setup task, the waiting window and the watchdog beside it, and the
// clean-up every terminal stop and the bridge stop run.

#include "bridge_messages.hpp"
#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/localized_texts.hpp"
#include "norvalis/app/random_uuid.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;
using SetupKind = NorvalisPermissionKind;
using SetupOutcome = std::expected<CaptureSnapshot, ControlError>;
namespace Utilities = NorvalisCaptureControlUtilities;

rt::Async<CaptureSnapshot> permissionRequestsTask(std::weak_ptr<Bridge> weak, CaptureSnapshot snapshot,
                                                  bool microphoneNeedsSetup, bool systemAudioNeedsSetup,
                                                  bool interactive, bool includeSystemAudio) {
    auto bridge = weak.lock();
    if (!bridge) co_return snapshot;
    auto requesting = bridge->runPermissionRequests(std::move(snapshot), microphoneNeedsSetup, systemAudioNeedsSetup,
                                                    interactive, includeSystemAudio);
    co_return co_await std::move(requesting);
}

rt::Async<void> permissionWatchdogTask(std::weak_ptr<Bridge> weak, bool interactive, std::string token,
                                       std::uint64_t generation, rt::Task<CaptureSnapshot> setupTask) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto watching = bridge->watchForMissingPermissionPrompt(interactive, std::move(token), generation,
                                                            std::move(setupTask));
    co_await std::move(watching);
}

rt::Async<void> openPermissionSettingsTask(std::weak_ptr<Bridge> weak, SetupKind kind) {
    std::function<rt::Async<bool>(SetupKind)> open;
    if (auto bridge = weak.lock()) open = bridge->hooks().openSettingsForPermission;
    if (!open) co_return;
    auto opening = open(kind);
    co_await std::move(opening);
}

rt::Async<SetupOutcome> joinPermissionSetup(rt::Task<CaptureSnapshot> task) {
    auto waiting = task.value();
    co_return SetupOutcome{co_await std::move(waiting)};
}

}  // namespace

void Bridge::cancelPermissionWork() {
    for (auto* slot : {&microphonePermissionMonitoringTask_, &systemAudioPermissionMonitoringTask_}) {
        if (*slot) (*slot)->cancel();
        slot->reset();
    }
    if (permissionSetupTask_) {
        const rt::Task<CaptureSnapshot> taken = permissionSetupTask_->task;
        permissionSetupTask_.reset();
        taken.cancel();
    }
    closePermissionsWindow();
}

rt::Async<SetupOutcome> Bridge::runPermissionSetup(bool resetMonitoring, bool interactive, bool includeSystemAudio) {
    const auto self = shared_from_this();
    const std::uint64_t generation = terminalStopGeneration_;
    if (storageRecoverySettingsToken_ || updateHandoffAdmissionInFlight_ || updateHandoffClaimOwner_) {
        co_return std::unexpected(ControlError{"permission setup is unavailable"});
    }
    if (permissionSetupTask_) {
        auto joining = joinPermissionSetup(permissionSetupTask_->task);
        co_return co_await std::move(joining);
    }

    auto rechecking = service_->recheckPermissions();
    const CaptureSnapshot s = co_await std::move(rechecking);
    auto verifying = verifyDescriptorOwnership();
    const bool owned = co_await std::move(verifying);
    if (!owned || storageRecoverySettingsToken_ || s.admissionFenced || terminalStopGeneration_ != generation ||
        updateHandoffAdmissionInFlight_ || updateHandoffClaimOwner_) {
        co_return std::unexpected(ControlError{std::string(bridge_messages::kBridgeStopped)});
    }
    // A setup may have begun while this one re-checked.
    if (permissionSetupTask_) {
        auto joining = joinPermissionSetup(permissionSetupTask_->task);
        co_return co_await std::move(joining);
    }

    const auto needs = Utilities::permissionNeedsSetup(
        s.microphone, includeSystemAudio ? s.systemAudio : CapturePermissionState::granted,
        includeSystemAudio && s.systemAudioRequiresValidation, s.audioSources);
    if (!needs.microphone && !needs.systemAudio) co_return s;
    if (resetMonitoring) {
        for (auto* slot : {&microphonePermissionMonitoringTask_, &systemAudioPermissionMonitoringTask_}) {
            if (*slot) (*slot)->cancel();
            slot->reset();
        }
    }

    const SetupKind kind = needs.microphone ? SetupKind::microphone : SetupKind::systemAudio;
    const CapturePermissionState state = kind == SetupKind::microphone ? s.microphone : s.systemAudio;
    if (state == CapturePermissionState::denied) {
        // No system prompt can appear for a denied permission.
        presentPermissionGuidance(kind, s, true);
        restartPermissionMonitoring(kind);
        co_return s;
    }

    std::weak_ptr<Bridge> weak = weak_from_this();
    if (hasPermissionsApplication()) {
        if (!interactive) {
            permissionsWindow_->closeShared();
        } else {
            const NorvalisPermissionsWindowContent content{
                kind, NorvalisPermissionPhase::requesting, s.microphone, s.systemAudio,
                NorvalisL10n::string("permissions.macos.waiting_for_prompt_generic")};
            permissionsWindow_->setCancelCallback([weak] {
                if (auto bridge = weak.lock()) bridge->prepareTerminalStop();
            });
            auto main = environment_.main;
            NorvalisPermissionsWindowControlling::SettingsOpener opener = [weak, main](SetupKind which) {
                rt::spawnDetached(main, openPermissionSettingsTask(weak, which));
            };
            const bool openingSettings = permissionSettingsLaunchesInFlight_ > 0;
            if (permissionsWindow_->hasSharedWindow()) {
                permissionsWindow_->beginPresentation(opener);
                permissionsWindow_->updatePermissionStates(content);
                permissionsWindow_->setOpeningSettings(openingSettings);
                permissionsWindow_->showWindow(false);
            } else {
                permissionsWindow_->configure(content, opener);
                permissionsWindow_->setOpeningSettings(openingSettings);
                permissionsWindow_->showWindow(true);
                environment_.shell->activate();
            }
            permissionsWindow_->scheduleIdleClose();
        }
    }

    const std::string token = randomUUIDText();
    const rt::Task<CaptureSnapshot> task = rt::spawnDetached(
        environment_.main,
        permissionRequestsTask(weak, s, needs.microphone, needs.systemAudio, interactive, includeSystemAudio));
    permissionSetupTask_ = PermissionSetupTask{token, task};
    const rt::Task<void> watchdog =
        rt::spawnDetached(environment_.main, permissionWatchdogTask(weak, interactive, token, generation, task));

    // A waiter that is cancelled takes the setup with it; the wait still
    // answers what the cancelled setup produced.
    auto waiting = rt::withCancellationHandler(task.value(), [task] { task.cancel(); });
    CaptureSnapshot result = co_await std::move(waiting);
    if (permissionSetupTask_ && permissionSetupTask_->token == token) permissionSetupTask_.reset();
    watchdog.cancel();
    co_return result;
}

}  // namespace norvalis::app
