// What the overlay shows for each snapshot: the transition between states,
// the held "saved" confirmation and its dismissal, the hand-back of focus to
// the companion that started the recording, and the overlay's diagnostics.

#include "descriptor_ownership.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "recording_overlay.hpp"
#include "snapshot_presentation.hpp"

namespace norvalis::app::control_bridge {

namespace {

// The strong reference is dropped before the await, so a confirmation waiting to be dismissed does
// not by itself keep the overlay component alive.
runtime::Async<void> savedConfirmationDismissal(WeakComponent<RecordingOverlay> weak, std::string token,
                                                std::string key, capture_state::CaptureSnapshot snapshot) {
    auto overlay = weak.lock();
    if (!overlay) co_return;
    auto running = overlay->runSavedConfirmationDismissal(std::move(token), std::move(key), std::move(snapshot));
    overlay.reset();
    co_await std::move(running);
}

// The task runs detached, so it takes the logger, event and metadata by value and owns them until
// the write has ended.
runtime::Async<void> writeDiagnostic(std::shared_ptr<observability::Logger> logger, std::string event,
                                     observability::LogMetadata metadata) {
    auto writing = logger->info(std::move(event), std::move(metadata));
    co_await std::move(writing);
}

// `basis` is a plain pointer and is read after the wait only once the component was locked again.
// The component and the overlay are held weakly during the snapshot read, and if either is gone
// the task ends without drawing.
runtime::Async<void> attachOverlayTask(WeakComponent<RecordingOverlay> weak, const BridgeBasis* basis,
                                       std::shared_ptr<NorvalisCaptureServiceAccess> service,
                                       std::weak_ptr<NorvalisRecordingOverlayPresenting> overlay) {
    if (weak.expired() || overlay.expired() || !service) co_return;
    auto reading = service->makeSnapshot();
    const capture_state::CaptureSnapshot snapshot = co_await std::move(reading);
    auto self = weak.lock();
    auto current = overlay.lock();
    if (!self || !current || !basis->isRunning()) co_return;
    // Goes straight to the transition instead of `showPresented`, so attaching an overlay does not
    // announce a snapshot to the reminder.
    self->applyTransition(snapshot, current);
}

}  // namespace

RecordingOverlay::RecordingOverlay(const BridgeBasis& basis, DescriptorOwnership& descriptor,
                                   SnapshotPresentation& presentation, PermissionFlow& permissions,
                                   TerminalStops& stops, const HandoffHolds& handoff, WorkInFlight& work,
                                   std::function<void()> recordingCompleted)
    : basis_(basis),
      descriptor_(descriptor),
      presentation_(presentation),
      permissions_(permissions),
      handoff_(handoff),
      work_(work),
      recordingCompleted_(std::move(recordingCompleted)),
      terminalStopGeneration_(stops.generation) {}

// The reminder hears of the snapshot even when the transition returned early because the user had
// closed the overlay.
void RecordingOverlay::showPresented(const capture_state::CaptureSnapshot& s) {
    applyTransition(s, overlay());
    if (auto presenter = reminder()) presenter->captureSnapshotPresented(s);
}

void RecordingOverlay::stop() {
    for (auto& [key, record] : actionTasks_) {
        if (record.task) record.task->cancel();
    }
    actionTasks_.clear();
    // Set to 0 together with the emptied map, so that the shared count names no action that was
    // just cancelled.
    work_.overlayActions = 0;
    // The dismissal runs detached and is not cancelled here; without a matching token it ends at
    // its next check.
    dismissalTask_.reset();
    savedConfirmation_.reset();
    forgetHandedState();
    if (auto overlay = overlay_.lock()) overlay->hide();
    if (auto reminder = reminder_.lock()) reminder->shutdown();
}

// Without a completion key there is nothing to hold or to dismiss later, so focus goes back at
// once and nothing is presented here.
void RecordingOverlay::presentSavedConfirmation(overlay_presenting::RecordingOverlayState state,
                                                capture_state::CaptureSnapshot s) {
    if (!state.completionKey) {
        returnToInitiatingApplication(s);
        return;
    }
    // The replaced confirmation's dismissal ends at its token check.
    const std::string key = *state.completionKey;
    // Stored before the snapshot is presented, because a transition for that snapshot shows the
    // held confirmation only if it finds one.
    savedConfirmation_ = std::move(state);
    presentation_.presentCaptureSnapshot(s);
    // Made after presenting, since a transition that finds no current confirmation clears
    // `dismissalTask_`. The token also tells apart two holds with the same completion key.
    std::string token = support::randomUUIDText();
    dismissalTask_ = DismissalTask{key, token};
    runtime::spawnDetached(basis_.environment.main, savedConfirmationDismissal(weakSelf(), token, key, std::move(s)));
}

// Picks the state, drops it if the user already closed it, then records it and hands it over. Each
// early return leaves the recorded state as it was. With a null overlay the state is still
// recorded, just not drawn or logged.
void RecordingOverlay::applyTransition(const capture_state::CaptureSnapshot& s,
                                       const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    // The stopped recording's idle snapshot stays off screen while a
    // reminder switch starts the next one.
    if (s.status == recording_contract::RecordingNativeStatus::idle && retiredSessionID_ && s.lastRecording &&
        s.lastRecording->sessionID == retiredSessionID_) {
        return;
    }
    // With A retired, a snapshot naming A or no session keeps the mark, and the first one naming B
    // clears it.
    if (s.sessionID && retiredSessionID_ != s.sessionID) retiredSessionID_.reset();

    overlay_presenting::RecordingOverlayState state;
    if (savedConfirmation_ && savedConfirmation_->isSavedConfirmationCurrent(s)) {
        state = *savedConfirmation_;
    } else {
        // Clearing both also ends the detached dismissal of the old confirmation, which no longer
        // finds its token.
        dismissalTask_.reset();
        savedConfirmation_.reset();
        state = stateFromSnapshot(s);
    }

    // An overlay the user closed stays closed for that recording.
    if (s.status == recording_contract::RecordingNativeStatus::idle && state.completionKey && dismissedCompletionKey_ &&
        *state.completionKey == *dismissedCompletionKey_) {
        return;
    }
    if (s.sessionID && dismissedSessionID_ && *s.sessionID == *dismissedSessionID_) {
        return;
    }
    // Compared by storage stop and not by session, so closing one notice does not hide a later,
    // different stop.
    if (state.status == "storage-exhausted" && dismissedStorageStop_ && s.storageStop == dismissedStorageStop_) {
        return;
    }
    presentedStorageStop_ = s.storageStop;

    if (overlay) {
        // Tested before `presentedState_` is replaced below. Only a new status or completion key
        // is logged, so passes that merely move the elapsed time on write nothing.
        const bool changed = !presentedState_ || presentedState_->status != state.status ||
                             presentedState_->completionKey != state.completionKey;
        if (changed) logDiagnostic("velmora-norvalis-overlay:transition", state.status, std::nullopt);
    }
    presentedState_ = state;
    presentedSessionID_ = s.sessionID;
    if (overlay) handToOverlay(state, overlay);
}

// Keeps the last derived state and builds it again only when the snapshot or the automatic-stop
// session differs, as both go into it. The reference points into that cache, so a caller must copy
// it before a call with other input; `applyTransition` does.
const overlay_presenting::RecordingOverlayState& RecordingOverlay::stateFromSnapshot(
    const capture_state::CaptureSnapshot& s) {
    if (!derived_ || derived_->snapshot != s || derived_->automaticStopSessionID != automaticStopSessionID_) {
        derived_ = DerivedState{
            s, automaticStopSessionID_,
            overlay_presenting::RecordingOverlayState::fromCaptureSnapshot(s, std::nullopt, automaticStopSessionID_)};
    }
    return derived_->state;
}

void RecordingOverlay::handToOverlay(const overlay_presenting::RecordingOverlayState& state,
                                     const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    // A hidden state the overlay was already given has nothing to draw: at
    // rest every pass presents the same idle snapshot. A visible one, or one
    // with a consent countdown, goes again, since what it shows (the elapsed
    // or remaining time) moves on.
    const bool still = !state.isVisible() && !state.consentCountdown;
    // The overlay is compared as well, so a newly attached one receives the hidden state even if
    // its predecessor had the same.
    if (still && handedState_ == state && handedOverlay_.lock() == overlay) return;
    handedState_ = state;
    handedOverlay_ = overlay;
    overlay->update(state);
}

void RecordingOverlay::forgetHandedState() {
    handedState_.reset();
    handedOverlay_.reset();
}

// Waits out the hold, lets the reminder act or the overlay fade, then shows the snapshot without
// the confirmation. The component is locked anew for each step and not held across the sleep or
// the fade.
runtime::Async<void> RecordingOverlay::runSavedConfirmationDismissal(std::string token, std::string key,
                                                                     capture_state::CaptureSnapshot s) {
    Weak weak = weakSelf();
    // Copied so that the sleep function stays valid even if the component goes away during the
    // wait.
    ControlBridgeSleep sleep = basis_.hooks.savedConfirmationSleep;
    {
        auto sleeping = sleep(savedConfirmationHoldNanoseconds);
        co_await std::move(sleeping);
    }
    // False once the component is gone, the task is cancelled, the bridge has stopped, or another
    // confirmation has replaced the token or key.
    auto isCurrent = [&weak, &token, &key] {
        auto held = weak.lock();
        if (!held || runtime::isCancelled() || !held->basis_.isRunning()) return false;
        const auto& self = *held;
        return self.dismissalTask_ && self.dismissalTask_->token == token && self.savedConfirmation_ &&
               self.savedConfirmation_->completionKey == key;
    };
    if (!isCurrent()) co_return;
    bool next = false;
    std::shared_ptr<NorvalisRecordingOverlayPresenting> fadingOverlay;
    {
        // Used without a null test because `isCurrent` has just locked it and nothing is awaited
        // in between.
        auto held = weak.lock();
        auto reminder = held->reminder_.lock();
        // When the reminder takes over with its next-meeting action, both the fade and the
        // dismissed diagnostic are left out.
        next = reminder && reminder->performNextMeetingAction(std::chrono::system_clock::now());
        if (!next) fadingOverlay = held->overlay_.lock();
    }
    if (fadingOverlay) {
        auto fading = fadingOverlay->awaitSavedConfirmationDismissal();
        co_await std::move(fading);
        fadingOverlay.reset();
    }
    // A new confirmation may have begun during the fade; going on would clear that one instead of
    // this.
    if (!isCurrent()) co_return;
    auto held = weak.lock();
    auto& self = *held;
    // Both are cleared before the transition, which would otherwise find the confirmation still
    // current and show it again.
    self.dismissalTask_.reset();
    self.savedConfirmation_.reset();
    self.applyTransition(s, self.overlay_.lock());
    if (!next) self.logDiagnostic("velmora-norvalis-overlay:dismissed", "saved", "confirmation-complete");
    self.returnToInitiatingApplication(s);
}

void RecordingOverlay::returnToInitiatingApplication(const capture_state::CaptureSnapshot& s) {
    if (!overlay_presenting::RecordingOverlayState::fromCaptureSnapshot(s).canDismissAfterStop) return;
    // Taken out as it is read, so focus is handed back at most once per stored initiator. It is
    // used up even without an activation hook, but kept when the return above is taken.
    auto initiator = std::exchange(initiatingVexilBundleIdentifier_, std::nullopt);
    const auto& activate = basis_.hooks.activateVexilApplication;
    if (initiator && activate) activate(*initiator);
}

void RecordingOverlay::logDiagnostic(std::string event, std::string phase, std::optional<std::string> reason) {
    const auto& logger = basis_.hooks.overlayDiagnosticsLogger;
    if (!logger) return;
    observability::LogMetadata metadata{{"phase", std::move(phase)}};
    if (reason) metadata["reason"] = std::move(*reason);
    // Detached, so a slow log write does not hold up the transition that caused it.
    runtime::spawnDetached(basis_.environment.main, writeDiagnostic(logger, std::move(event), std::move(metadata)));
}

void RecordingOverlay::attach(const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    if (!basis_.isRunning() || !descriptor_.owns()) return;
    overlay_ = overlay;
    // Attaching the same overlay again would otherwise pass the comparison in `handToOverlay`, and
    // a hidden state would not be sent to it.
    forgetHandedState();
    runtime::spawnDetached(basis_.environment.main, attachOverlayTask(weakSelf(), &basis_, basis_.service, overlay));
}

// Only stores the presenter; it first hears of a snapshot at the next `showPresented`.
void RecordingOverlay::attachReminder(const std::shared_ptr<NorvalisUpcomingReminderPresenting>& presenter) {
    if (!basis_.isRunning() || !descriptor_.owns()) return;
    reminder_ = presenter;
}

}  // namespace norvalis::app::control_bridge
