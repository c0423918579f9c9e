// The permission setup around the request sequence: its guards, the one
// shared setup task, the waiting window and the watchdog beside it, and the
// clean-up every terminal stop and the bridge stop run.

#include <cassert>

#include "bridge_messages.hpp"
#include "descriptor_ownership.hpp"
#include "live_publication.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "permission_flow.hpp"
#include "snapshot_presentation.hpp"

namespace norvalis::app::control_bridge {

namespace {

using SetupKind = NorvalisPermissionKind;
using SetupOutcome = std::expected<capture_state::CaptureSnapshot, control_transport::ControlError>;
namespace utilities = control_transport::norvalis_capture_control_utilities;

// Holds the bridge for the whole request sequence, which keeps the raw flow pointer valid. If the
// bridge is already gone, the snapshot from the re-check goes back unchanged, so waiters still get
// an answer.
runtime::Async<capture_state::CaptureSnapshot> permissionRequestsTask(std::weak_ptr<void> weak, PermissionFlow* flow,
                                                                      capture_state::CaptureSnapshot snapshot,
                                                                      bool microphoneNeedsSetup,
                                                                      bool systemAudioNeedsSetup, bool interactive,
                                                                      bool includeSystemAudio) {
    auto bridge = weak.lock();
    if (!bridge) co_return snapshot;
    auto requesting = flow->runRequests(std::move(snapshot), microphoneNeedsSetup, systemAudioNeedsSetup, interactive,
                                        includeSystemAudio);
    co_return co_await std::move(requesting);
}

runtime::Async<void> permissionWatchdogTask(std::weak_ptr<void> weak, PermissionFlow* flow, bool interactive,
                                            std::string token, std::uint64_t generation,
                                            runtime::Task<capture_state::CaptureSnapshot> setupTask) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto watching = flow->watchForMissingPrompt(interactive, std::move(token), generation, std::move(setupTask));
    co_await std::move(watching);
}

// The hook is copied while the bridge is locked, and the lock ends with that statement. Opening
// the settings can therefore take its time without keeping the bridge alive. An empty hook means
// nothing is opened.
runtime::Async<void> openPermissionSettingsTask(std::weak_ptr<void> weak, const BridgeBasis* basis, SetupKind kind) {
    std::function<runtime::Async<bool>(SetupKind)> open;
    if (auto bridge = weak.lock()) open = basis->hooks.openSettingsForPermission;
    if (!open) co_return;
    auto opening = open(kind);
    co_await std::move(opening);
}

// Waits for a setup that another caller started. It adds no cancellation handler, unlike the wait
// at the end of runSetup, which belongs to the caller that started the task.
runtime::Async<SetupOutcome> joinPermissionSetup(runtime::Task<capture_state::CaptureSnapshot> task) {
    auto waiting = task.value();
    co_return SetupOutcome{co_await std::move(waiting)};
}

}  // namespace

// Everything but the window is kept by reference, so the basis and the parts must outlive the
// flow. The window may be null, in which case window work is skipped.
PermissionFlow::PermissionFlow(const BridgeBasis& basis, Parts parts,
                               std::shared_ptr<NorvalisPermissionsWindowControlling> window)
    : basis_(basis),
      descriptor_(parts.descriptor),
      presentation_(parts.presentation),
      publication_(parts.publication),
      payload_(parts.payload),
      handoff_(parts.handoff),
      settings_(parts.settings),
      stops_(parts.stops),
      work_(parts.work),
      window_(std::move(window)) {}

std::uint64_t PermissionFlow::publicationRevision() const noexcept { return publication_.statePublicationRevision(); }

bool PermissionFlow::isActive() const {
    return setupTask_.has_value() || settingsLaunchesInFlight_ > 0 || windowIsOpen();
}

// Safe to call with nothing running: empty slots are passed over and closeWindow checks for a
// window itself.
void PermissionFlow::cancelAll() {
    for (auto* slot : {&microphoneMonitoringTask_, &systemAudioMonitoringTask_}) {
        if (*slot) (*slot)->cancel();
        slot->reset();
    }
    if (setupTask_) {
        // The handle is copied out and the slot emptied before the cancel, so the flow already
        // counts as having no setup when the task reacts. The flag in work_ changes along with the
        // slot, as hasSetupTask asserts that the two agree.
        const runtime::Task<capture_state::CaptureSnapshot> taken = setupTask_->task;
        setupTask_.reset();
        work_.permissionSetup = false;
        taken.cancel();
    }
    closeWindow();
}

// Runs in three steps: guards and a re-check of the permissions, then the choice between guidance
// and a request, then the shared task and the wait for it. State read before a wait is tested
// again after it, because other work on the main executor can run in between.
runtime::Async<SetupOutcome> PermissionFlow::runSetup(SetupOptions options) {
    assert(onMainExecutor());
    const bool interactive = options.interactive;
    const bool includeSystemAudio = options.includeSystemAudio;
    const auto self = basis_.lifetime.lock();
    const auto& handoff = handoff_;
    // Kept from before the first wait. If it is 4 here and a terminal stop moves it to 5 during
    // the re-check, the comparison below refuses the setup.
    const std::uint64_t generation = stops_.generation;
    if (settings_.storageRecoveryToken || handoff.fencesCapture()) {
        co_return std::unexpected(control_transport::ControlError{"permission setup is unavailable"});
    }
    // A caller that joins gets the snapshot of the running setup, and its own options have no
    // effect on it.
    if (setupTask_) {
        auto joining = joinPermissionSetup(setupTask_->task);
        co_return co_await std::move(joining);
    }

    auto rechecking = basis_.service->recheckPermissions();
    const capture_state::CaptureSnapshot s = co_await std::move(rechecking);
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned || settings_.storageRecoveryToken || s.admissionFenced || stops_.generation != generation ||
        handoff.fencesCapture()) {
        co_return std::unexpected(control_transport::ControlError{std::string(bridge_messages::kBridgeStopped)});
    }
    // A setup may have begun while this one re-checked.
    if (setupTask_) {
        auto joining = joinPermissionSetup(setupTask_->task);
        co_return co_await std::move(joining);
    }

    // Without system audio, granted and false are passed in its place. A denied system audio
    // permission then can't start a setup that only asked for the microphone.
    const auto needs = utilities::permissionNeedsSetup(
        s.microphone, includeSystemAudio ? s.systemAudio : capture_state::CapturePermissionState::granted,
        includeSystemAudio && s.systemAudioRequiresValidation, s.audioSources);
    // Returns before the loops are reset and before the window is touched, so a call that finds
    // nothing to do leaves both as they are.
    if (!needs.microphone && !needs.systemAudio) co_return s;
    if (options.resetMonitoring) {
        for (auto* slot : {&microphoneMonitoringTask_, &systemAudioMonitoringTask_}) {
            if (*slot) (*slot)->cancel();
            slot->reset();
        }
    }

    // One kind at a time, the microphone first. With the microphone denied and system audio not
    // yet asked for, the user gets microphone guidance and no request runs.
    const SetupKind kind = needs.microphone ? SetupKind::microphone : SetupKind::systemAudio;
    const capture_state::CapturePermissionState state = kind == SetupKind::microphone ? s.microphone : s.systemAudio;
    if (state == capture_state::CapturePermissionState::denied) {
        // No system prompt can appear for a denied permission.
        presentGuidance(kind, s, true);
        restartMonitoring(kind);
        co_return s;
    }

    std::weak_ptr<void> weak = basis_.lifetime;
    const auto& environment = basis_.environment;
    if (hasApplication()) {
        // A setup the user didn't ask for closes a shared window left from before, so it shows no
        // waiting text of its own.
        if (!interactive) {
            window_->closeShared();
        } else {
            const NorvalisPermissionsWindowContent content{
                kind, NorvalisPermissionPhase::requesting, s.microphone, s.systemAudio,
                support::norvalis_l10n::string("permissions.macos.waiting_for_prompt_generic")};
            // The callback takes the address of the listener, not a copy, so a listener set later
            // through onWindowCancelled is heard too. The lock on the bridge keeps that address
            // valid during the call.
            window_->setCancelCallback([weak, cancelled = &windowCancelled_] {
                if (auto bridge = weak.lock(); bridge && *cancelled) (*cancelled)();
            });
            auto main = environment.main;
            NorvalisPermissionsWindowControlling::SettingsOpener opener = [weak, basis = &basis_,
                                                                           main](SetupKind which) {
                runtime::spawnDetached(main, openPermissionSettingsTask(weak, basis, which));
            };
            const bool openingSettings = settingsLaunchesInFlight_ > 0;
            // An open window gets the new content in place and the application isn't activated
            // again. Only a newly configured window activates it.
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

    // Marks this run, so that the watchdog and the clean-up below can tell it from a later setup
    // in the same slot.
    const std::string token = support::randomUUIDText();
    const runtime::Task<capture_state::CaptureSnapshot> task = runtime::spawnDetached(
        environment.main,
        permissionRequestsTask(weak, this, s, needs.microphone, needs.systemAudio, interactive, includeSystemAudio));
    // From here until the slot is cleared, other callers join this task. No wait lies between the
    // last look at the slot and this line, so two callers can't both start one.
    setupTask_ = SetupTask{token, task};
    work_.permissionSetup = true;
    // Started for every setup, but it returns at once when the setup isn't interactive.
    const runtime::Task<void> watchdog = runtime::spawnDetached(
        environment.main, permissionWatchdogTask(weak, this, interactive, token, generation, task));

    // A waiter that is cancelled takes the setup with it; the wait still
    // answers what the cancelled setup produced.
    auto waiting = runtime::withCancellationHandler(task.value(), [task] { task.cancel(); });
    capture_state::CaptureSnapshot result = co_await std::move(waiting);
    // cancelAll may have emptied the slot during the wait, and a newer setup may have filled it.
    // Clearing it without comparing tokens would make that newer setup invisible to callers that
    // should join it.
    if (setupTask_ && setupTask_->token == token) {
        setupTask_.reset();
        work_.permissionSetup = false;
    }
    // The setup has its result, so a watchdog still in its 2 s sleep must not go on to report a
    // missing prompt.
    watchdog.cancel();
    co_return result;
}

}  // namespace norvalis::app::control_bridge
