// What the overlay shows for each snapshot: the transition between states,
// the held "saved" confirmation and its dismissal, the hand-back of focus to
// the companion that started the recording, and the overlay's diagnostics.

#include "norvalis/app/support/random_uuid.hpp"
#include "bridge_components.hpp"
#include "recording_overlay.hpp"

namespace norvalis::app::control_bridge {

namespace {

// Each snapshot becomes one overlay state: either the saved confirmation being held or one derived
// from the snapshot, and it goes to a weakly held overlay unless the user closed that recording's
// overlay. Starting a confirmation stores its state and a token, then spawns a detached task that
// holds it, lets a reminder action or the fade run, and returns to the plain state. Whoever clears
// or replaces the stored token ends that task at its next check. Detached tasks take the bridge
// weakly and lock it again after each suspension, because it may have stopped or gone meanwhile.
rt::Async<void> savedConfirmationDismissal(std::weak_ptr<Bridge> weak, std::string token, std::string key,
                                           capture_state::CaptureSnapshot snapshot) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto running = RecordingOverlay::of(*bridge).runSavedConfirmationDismissal(std::move(token), std::move(key), std::move(snapshot));
    // The strong reference goes before the wait, so a pending confirmation does not keep the
    // bridge alive for the length of its hold.
    bridge.reset();
    co_await std::move(running);
}

rt::Async<void> writeDiagnostic(std::shared_ptr<observability::Logger> logger, std::string event, observability::LogMetadata metadata) {
    auto writing = logger->info(std::move(event), std::move(metadata));
    co_await std::move(writing);
}

rt::Async<void> attachOverlayTask(std::weak_ptr<Bridge> weak, std::shared_ptr<NorvalisCaptureServiceAccess> service,
                                  std::weak_ptr<NorvalisRecordingOverlayPresenting> overlay) {
    if (weak.expired() || overlay.expired() || !service) co_return;
    auto reading = service->makeSnapshot();
    const capture_state::CaptureSnapshot snapshot = co_await std::move(reading);
    // Both are locked afresh because the snapshot read suspends: the bridge may have stopped and
    // the overlay may have been released in the meantime.
    auto bridge = weak.lock();
    auto current = overlay.lock();
    if (!bridge || !current || !bridge->isRunning()) co_return;
    RecordingOverlay::of(*bridge).applyTransition(snapshot, current);
}

}  // namespace

RecordingOverlay::RecordingOverlay(Bridge& bridge, SnapshotPresentation& presentation, PermissionFlow& permissions,
                                   TerminalStops& stops, const HandoffHolds& handoff, WorkInFlight& work,
                                   std::function<void()> recordingCompleted)
    : bridge_(bridge),
      presentation_(presentation),
      permissions_(permissions),
      handoff_(handoff),
      work_(work),
      recordingCompleted_(std::move(recordingCompleted)),
      terminalStopGeneration_(stops.generation) {}

RecordingOverlay& RecordingOverlay::of(Bridge& bridge) { return *bridge.parts_->overlay; }

void RecordingOverlay::showPresented(const capture_state::CaptureSnapshot& s) {
    // The reminder gets the snapshot even when the transition returns early and leaves the overlay
    // as it was.
    applyTransition(s, overlay());
    if (auto presenter = reminder()) presenter->captureSnapshotPresented(s);
}

void RecordingOverlay::stop() {
    for (auto& [key, record] : actionTasks_) {
        if (record.task) record.task->cancel();
    }
    actionTasks_.clear();
    work_.overlayActions = 0;
    // Clearing the token and the confirmation is what ends a pending dismissal: its next check
    // finds neither and returns without touching the overlay.
    dismissalTask_.reset();
    savedConfirmation_.reset();
    forgetHandedState();
    if (auto overlay = overlay_.lock()) overlay->hide();
    if (auto reminder = reminder_.lock()) reminder->shutdown();
}

void RecordingOverlay::presentSavedConfirmation(overlay_presenting::RecordingOverlayState state, capture_state::CaptureSnapshot s) {
    // Without a completion key the dismissal could not tell which confirmation it belongs to, so
    // nothing is held and focus goes back at once.
    if (!state.completionKey) {
        returnToInitiatingApplication(s);
        return;
    }
    // The replaced confirmation's dismissal ends at its token check.
    const std::string key = *state.completionKey;
    // Stored before the snapshot is presented, so that a transition run for it finds the
    // confirmation and shows that in place of the derived state.
    savedConfirmation_ = std::move(state);
    presentation_.presentCaptureSnapshot(s);
    std::string token = support::randomUUIDText();
    dismissalTask_ = DismissalTask{key, token};
    rt::spawnDetached(bridge_.environment_.main,
                      savedConfirmationDismissal(bridge_.weak_from_this(), token, key, std::move(s)));
}

void RecordingOverlay::applyTransition(const capture_state::CaptureSnapshot& s,
                                       const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    // The stopped recording's idle snapshot stays off screen while a
    // reminder switch starts the next one.
    if (s.status == recording_contract::RecordingNativeStatus::idle && retiredSessionID_ && s.lastRecording &&
        s.lastRecording->sessionID == retiredSessionID_) {
        return;
    }
    // A snapshot of another session ends the suppression. With A retired, one carrying session B
    // clears it, while one without a session leaves it in place.
    if (s.sessionID && retiredSessionID_ != s.sessionID) retiredSessionID_.reset();

    overlay_presenting::RecordingOverlayState state;
    // The confirmation outlives repeated snapshots as long as it is current for them. The first
    // one it does not fit drops it together with the token, which also stops its dismissal.
    if (savedConfirmation_ && savedConfirmation_->isSavedConfirmationCurrent(s)) {
        state = *savedConfirmation_;
    } else {
        dismissalTask_.reset();
        savedConfirmation_.reset();
        state = stateFromSnapshot(s);
    }

    // An overlay the user closed stays closed for that recording.
    if (s.status == recording_contract::RecordingNativeStatus::idle && state.completionKey && dismissedCompletionKey_ &&
        *state.completionKey == *dismissedCompletionKey_) {
        return;
    }
    // Both early returns come before presentedState_ is written, so a suppressed state is neither
    // logged nor remembered as shown.
    if (s.sessionID && dismissedSessionID_ && *s.sessionID == *dismissedSessionID_) {
        return;
    }

    if (overlay) {
        // Only status and completion key count as a transition. A recording whose elapsed time
        // moves from 10 to 11 seconds is handed over again but adds no log entry.
        const bool changed = !presentedState_ ||
                             presentedState_->status != state.status ||
                             presentedState_->completionKey != state.completionKey;
        if (changed) logDiagnostic("velmora-norvalis-overlay:transition", state.status, std::nullopt);
    }
    presentedState_ = state;
    presentedSessionID_ = s.sessionID;
    if (overlay) handToOverlay(state, overlay);
}

// Keeps one derived state, keyed by the snapshot and the automatic-stop session, since either can
// change the result. The reference points into derived_ and is good only until the next
// derivation, so the caller copies it.
const overlay_presenting::RecordingOverlayState& RecordingOverlay::stateFromSnapshot(const capture_state::CaptureSnapshot& s) {
    if (!derived_ || derived_->snapshot != s || derived_->automaticStopSessionID != automaticStopSessionID_) {
        derived_ = DerivedState{s, automaticStopSessionID_,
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
    // The overlay's identity is compared too: a newly attached one must get the state even if it
    // equals what the previous one received.
    if (still && handedState_ == state && handedOverlay_.lock() == overlay) return;
    handedState_ = state;
    handedOverlay_ = overlay;
    overlay->update(state);
}

void RecordingOverlay::forgetHandedState() {
    handedState_.reset();
    handedOverlay_.reset();
}

rt::Async<void> RecordingOverlay::runSavedConfirmationDismissal(std::string token, std::string key, capture_state::CaptureSnapshot s) {
    // After the hold this object may be gone, so the sleep hook is copied and the bridge is kept
    // weakly. Everything later is reached through a fresh lock, not through members of this.
    std::weak_ptr<Bridge> weak = bridge_.weak_from_this();
    ControlBridgeSleep sleep = bridge_.hooks_.savedConfirmationSleep;
    {
        auto sleeping = sleep(savedConfirmationHoldNanoseconds);
        co_await std::move(sleeping);
    }
    // The token is needed beside the key because the same recording can be confirmed twice: both
    // confirmations share the key, but only the newer one has the stored token.
    auto isCurrent = [&weak, &token, &key] {
        auto bridge = weak.lock();
        if (!bridge || rt::isCancelled() || !bridge->isRunning()) return false;
        const auto& self = of(*bridge);
        return self.dismissalTask_ && self.dismissalTask_->token == token && self.savedConfirmation_ &&
               self.savedConfirmation_->completionKey == key;
    };
    if (!isCurrent()) co_return;
    bool next = false;
    std::shared_ptr<NorvalisRecordingOverlayPresenting> fadingOverlay;
    {
        auto bridge = weak.lock();
        auto reminder = of(*bridge).reminder_.lock();
        // When the reminder performs its next-meeting action, the fade is skipped and no dismissal
        // is logged below.
        next = reminder && reminder->performNextMeetingAction(std::chrono::system_clock::now());
        if (!next) fadingOverlay = of(*bridge).overlay_.lock();
    }
    if (fadingOverlay) {
        auto fading = fadingOverlay->awaitSavedConfirmationDismissal();
        co_await std::move(fading);
        fadingOverlay.reset();
    }
    // Checked again because a new confirmation or a stop may have come during the fade.
    if (!isCurrent()) co_return;
    auto bridge = weak.lock();
    auto& self = of(*bridge);
    self.dismissalTask_.reset();
    // Must be cleared before the transition; otherwise the confirmation would still count as
    // current for this snapshot and be shown again.
    self.savedConfirmation_.reset();
    self.applyTransition(s, self.overlay_.lock());
    if (!next) self.logDiagnostic("velmora-norvalis-overlay:dismissed", "saved", "confirmation-complete");
    self.returnToInitiatingApplication(s);
}

void RecordingOverlay::returnToInitiatingApplication(const capture_state::CaptureSnapshot& s) {
    if (!overlay_presenting::RecordingOverlayState::fromCaptureSnapshot(s).canDismissAfterStop) return;
    // Taken out as it is read, so one recorded initiator is brought forward at most once even if a
    // stop reaches this method twice. A snapshot that cannot be dismissed yet leaves it stored.
    auto initiator = std::exchange(initiatingVexilBundleIdentifier_, std::nullopt);
    const auto& activate = bridge_.hooks_.activateVexilApplication;
    if (initiator && activate) activate(*initiator);
}

void RecordingOverlay::logDiagnostic(std::string event, std::string phase, std::optional<std::string> reason) {
    const auto& logger = bridge_.hooks_.overlayDiagnosticsLogger;
    if (!logger) return;
    observability::LogMetadata metadata{{"phase", std::move(phase)}};
    if (reason) metadata["reason"] = std::move(*reason);
    // Written in a detached task, so a slow log does not hold up the transition that caused the
    // entry.
    rt::spawnDetached(bridge_.environment_.main, writeDiagnostic(logger, std::move(event), std::move(metadata)));
}

void RecordingOverlay::attach(const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    if (!bridge_.isRunning() || !bridge_.ownsDescriptor()) return;
    overlay_ = overlay;
    // Without this, a hidden state equal to the last one handed out could be withheld if the
    // overlay attaches a second time.
    forgetHandedState();
    rt::spawnDetached(bridge_.environment_.main, attachOverlayTask(bridge_.weak_from_this(), bridge_.service_, overlay));
}

void RecordingOverlay::attachReminder(const std::shared_ptr<NorvalisUpcomingReminderPresenting>& presenter) {
    if (!bridge_.isRunning() || !bridge_.ownsDescriptor()) return;
    reminder_ = presenter;
}

}  // namespace norvalis::app::control_bridge
