// The permission setup around the request sequence: its guards, the one
// shared setup task, the waiting window and the watchdog beside it, and the
// clean-up every terminal stop and the bridge stop run.

#include "bridge_messages.hpp"
#include "bridge_components.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"
#include "storage_recovery.hpp"

namespace norvalis::app::control_bridge {

namespace {

using SetupKind = NorvalisPermissionKind;
using SetupOutcome = std::expected<capture_state::CaptureSnapshot, control_transport::ControlError>;
namespace Utilities = control_transport::NorvalisCaptureControlUtilities;

// At most one permission setup runs at a time: the first caller rechecks the permissions, shows
// the waiting window and spawns the request sequence with a watchdog, while later callers wait for
// the same task. A token marks which setup owns the shared slot, and the terminal stop generation
// tells whether a stop came in between. Cancelling everything empties the slots and closes the
// window. The spawned tasks hold the bridge weakly until they start.
rt::Async<capture_state::CaptureSnapshot> permissionRequestsTask(std::weak_ptr<Bridge> weak, capture_state::CaptureSnapshot snapshot,
                                                  bool microphoneNeedsSetup, bool systemAudioNeedsSetup,
                                                  bool interactive, bool includeSystemAudio) {
    auto bridge = weak.lock();
    if (!bridge) co_return snapshot;
    auto requesting = PermissionFlow::of(*bridge).runRequests(std::move(snapshot), microphoneNeedsSetup, systemAudioNeedsSetup,
                                                    interactive, includeSystemAudio);
    co_return co_await std::move(requesting);
}

rt::Async<void> permissionWatchdogTask(std::weak_ptr<Bridge> weak, bool interactive, std::string token,
                                       std::uint64_t generation, rt::Task<capture_state::CaptureSnapshot> setupTask) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    // The local strong reference stays for the whole watch, which works on members of the flow
    // after its sleep.
    auto watching = PermissionFlow::of(*bridge).watchForMissingPrompt(interactive, std::move(token), generation,
                                                            std::move(setupTask));
    co_await std::move(watching);
}

rt::Async<void> openPermissionSettingsTask(std::weak_ptr<Bridge> weak, SetupKind kind) {
    std::function<rt::Async<bool>(SetupKind)> open;
    // The hook is copied out and the bridge let go before the wait, so opening the settings does
    // not keep the bridge alive.
    if (auto bridge = weak.lock()) open = bridge->hooks().openSettingsForPermission;
    if (!open) co_return;
    auto opening = open(kind);
    co_await std::move(opening);
}

// For callers who find a setup already running. It adds no cancellation handler, unlike the wait
// of the caller who started the setup.
rt::Async<SetupOutcome> joinPermissionSetup(rt::Task<capture_state::CaptureSnapshot> task) {
    auto waiting = task.value();
    co_return SetupOutcome{co_await std::move(waiting)};
}

}  // namespace

PermissionFlow::PermissionFlow(Bridge& bridge, SnapshotPresentation& presentation, const HandoffHolds& handoff, WorkInFlight& work,
                               LivePublication& publication, ControlStatePayload& payload,
                               std::shared_ptr<NorvalisPermissionsWindowControlling> window)
    : bridge_(bridge), presentation_(presentation),
      handoff_(handoff),
      work_(work),
      publication_(publication),
      payload_(payload),
      window_(std::move(window)) {}

std::uint64_t PermissionFlow::publicationRevision() const noexcept { return publication_.statePublicationRevision(); }

PermissionFlow& PermissionFlow::of(Bridge& bridge) { return *bridge.parts_->permissions; }

bool PermissionFlow::isActive() const {
    // A launch of the settings counts too, so the flow stays active between leaving the setup and
    // the settings appearing.
    return setupTask_.has_value() || settingsLaunchesInFlight_ > 0 || windowIsOpen();
}

void PermissionFlow::cancelAll() {
    for (auto* slot : {&microphoneMonitoringTask_, &systemAudioMonitoringTask_}) {
        if (*slot) (*slot)->cancel();
        slot->reset();
    }
    if (setupTask_) {
        const rt::Task<capture_state::CaptureSnapshot> taken = setupTask_->task;
        // The slot is emptied before the cancel, so the setup's waiter finds no matching token
        // when it wakes and leaves the slot and the work flag alone.
        setupTask_.reset();
        work_.permissionSetup = false;
        taken.cancel();
    }
    closeWindow();
}

rt::Async<SetupOutcome> PermissionFlow::runSetup(bool resetMonitoring, bool interactive, bool includeSystemAudio) {
    const auto self = bridge_.shared_from_this();
    const auto& recovery = StorageRecovery::of(bridge_);
    const auto& handoff = handoff_;
    // Taken before the first suspension and compared after the recheck: a stop in between changes
    // the number, and this setup gives up rather than raise a prompt after it.
    const std::uint64_t generation = RecordingOverlay::of(bridge_).terminalStopGeneration();
    if (recovery.settingsToken() || handoff.fencesCapture()) {
        co_return std::unexpected(control_transport::ControlError{"permission setup is unavailable"});
    }
    // A joining caller gets the running setup's result; its own interactive and includeSystemAudio
    // arguments have no effect.
    if (setupTask_) {
        auto joining = joinPermissionSetup(setupTask_->task);
        co_return co_await std::move(joining);
    }

    auto rechecking = bridge_.service_->recheckPermissions();
    const capture_state::CaptureSnapshot s = co_await std::move(rechecking);
    auto verifying = bridge_.verifyDescriptorOwnership();
    const bool owned = co_await std::move(verifying);
    // Everything checked at the start can change during the two waits, so recovery, fencing and
    // ownership are all looked at again before a prompt is raised.
    if (!owned || recovery.settingsToken() || s.admissionFenced || RecordingOverlay::of(bridge_).terminalStopGeneration() != generation ||
        handoff.fencesCapture()) {
        co_return std::unexpected(control_transport::ControlError{std::string(bridge_messages::kBridgeStopped)});
    }
    // A setup may have begun while this one re-checked.
    if (setupTask_) {
        auto joining = joinPermissionSetup(setupTask_->task);
        co_return co_await std::move(joining);
    }

    const auto needs = Utilities::permissionNeedsSetup(
        s.microphone, includeSystemAudio ? s.systemAudio : capture_state::CapturePermissionState::granted,
        includeSystemAudio && s.systemAudioRequiresValidation, s.audioSources);
    if (!needs.microphone && !needs.systemAudio) co_return s;
    // Done only once there is something to set up, so a call that finds all permissions in order
    // leaves running monitors alone.
    if (resetMonitoring) {
        for (auto* slot : {&microphoneMonitoringTask_, &systemAudioMonitoringTask_}) {
            if (*slot) (*slot)->cancel();
            slot->reset();
        }
    }

    // If both are missing, the window starts with the microphone, which is also the first one
    // requested.
    const SetupKind kind = needs.microphone ? SetupKind::microphone : SetupKind::systemAudio;
    const capture_state::CapturePermissionState state = kind == SetupKind::microphone ? s.microphone : s.systemAudio;
    if (state == capture_state::CapturePermissionState::denied) {
        // No system prompt can appear for a denied permission.
        presentGuidance(kind, s, true);
        // No setup task is recorded on this path: the caller gets the snapshot at once, and
        // monitoring picks up a later change.
        restartMonitoring(kind);
        co_return s;
    }

    std::weak_ptr<Bridge> weak = bridge_.weak_from_this();
    const auto& environment = bridge_.environment_;
    if (hasApplication()) {
        if (!interactive) {
            window_->closeShared();
        } else {
            const NorvalisPermissionsWindowContent content{
                kind, NorvalisPermissionPhase::requesting, s.microphone, s.systemAudio,
                support::NorvalisL10n::string("permissions.macos.waiting_for_prompt_generic")};
            // Cancelling the window counts as a terminal stop. The bridge is captured weakly
            // because it owns this flow, which holds the window; a strong capture would close a
            // cycle.
            window_->setCancelCallback([weak] {
                if (auto bridge = weak.lock()) RecordingOverlay::of(*bridge).prepareTerminalStop();
            });
            auto main = environment.main;
            NorvalisPermissionsWindowControlling::SettingsOpener opener = [weak, main](SetupKind which) {
                rt::spawnDetached(main, openPermissionSettingsTask(weak, which));
            };
            const bool openingSettings = settingsLaunchesInFlight_ > 0;
            // An open window is updated in place. Only a new one is configured from scratch and
            // brings the application to the front.
            if (window_->hasSharedWindow()) {
                window_->beginPresentation(opener);
                window_->updatePermissionStates(content);
                window_->setOpeningSettings(openingSettings);
                window_->showWindow(false);
            } else {
                window_->configure(content, opener);
                window_->setOpeningSettings(openingSettings);
                window_->showWindow(true);
                environment.shell->activate();
            }
            window_->scheduleIdleClose();
        }
    }

    const std::string token = support::randomUUIDText();
    const rt::Task<capture_state::CaptureSnapshot> task = rt::spawnDetached(
        environment.main,
        permissionRequestsTask(weak, s, needs.microphone, needs.systemAudio, interactive, includeSystemAudio));
    // There is no suspension between the second look at the slot and this line. One in between
    // would let another caller start a second setup.
    setupTask_ = SetupTask{token, task};
    work_.permissionSetup = true;
    const rt::Task<void> watchdog =
        rt::spawnDetached(environment.main, permissionWatchdogTask(weak, interactive, token, generation, task));

    // A waiter that is cancelled takes the setup with it; the wait still
    // answers what the cancelled setup produced.
    auto waiting = rt::withCancellationHandler(task.value(), [task] { task.cancel(); });
    capture_state::CaptureSnapshot result = co_await std::move(waiting);
    // The slot may have been emptied by cancelAll or taken by a newer setup during the wait; only
    // the owner of the token may clear it and the work flag.
    if (setupTask_ && setupTask_->token == token) {
        setupTask_.reset();
        work_.permissionSetup = false;
    }
    // Stopped on every outcome, so an answered request is not followed by a warning about a
    // missing prompt.
    watchdog.cancel();
    co_return result;
}

}  // namespace norvalis::app::control_bridge
