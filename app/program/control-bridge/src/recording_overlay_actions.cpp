// The overlay's buttons, the stop with retry that both an overlay stop and
// an automatic stop use, and the clean-ups every terminal stop runs.

#include <cassert>

#include "descriptor_ownership.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"
#include "snapshot_presentation.hpp"

namespace norvalis::app::control_bridge {

namespace {

using Action = overlay_presenting::RecordingOverlayAction;
using CaptureOutcome = NorvalisCaptureServiceAccess::Outcome;

// stopWithRetry counts its retries from 0 and gives up once the count reaches this, so one stop
// makes at most four service calls: the first and three retries.
constexpr int kStopRetries = 3;

bool isStopAction(const Action& action) { return std::holds_alternative<Action::Stop>(action.value); }

// The capture service's stop handler has to return an outcome, so a stop that finds the overlay
// released or the bridge no longer running answers with this error.
support::NorvalisError stopCancelled() {
    return support::NorvalisError{support::NorvalisError::invalidState{"Recording stop cancelled"}};
}

// The capture-service operation of one overlay action; none for the actions
// that have no operation.
runtime::Async<std::optional<CaptureOutcome>> runOverlayOperation(RecordingOverlay& overlay,
                                                                  std::shared_ptr<NorvalisCaptureServiceAccess> service,
                                                                  Action action, std::optional<std::string> session) {
    if (std::holds_alternative<Action::Pause>(action.value)) {
        auto pausing = service->pause(session);
        co_return co_await std::move(pausing);
    }
    if (std::holds_alternative<Action::Resume>(action.value)) {
        auto resuming = service->resume(session);
        co_return co_await std::move(resuming);
    }
    if (isStopAction(action)) {
        // With a session the stop takes the path of claim and retries, and false says that the
        // claim is still to be made. Without one there is nothing to claim, so the service is
        // asked just once.
        if (session) {
            auto stopping = overlay.stopWithRetry(*session, false);
            co_return co_await std::move(stopping);
        }
        auto stopping = service->stopRecording(std::nullopt);
        co_return co_await std::move(stopping);
    }
    if (std::holds_alternative<Action::DismissActivityWarning>(action.value)) {
        // dismissActivityWarning takes no session, so the session is validated beforehand. A
        // failed validation becomes the outcome of the action, and the warning is left as it is.
        auto validating = service->validateSession(session);
        auto valid = co_await std::move(validating);
        if (!valid) co_return CaptureOutcome{std::unexpected(valid.error())};
        auto dismissing = service->dismissActivityWarning();
        co_return CaptureOutcome{co_await std::move(dismissing)};
    }
    if (std::holds_alternative<Action::ContinueRecording>(action.value)) {
        auto continuing = service->continueRecording(session);
        co_return co_await std::move(continuing);
    }
    // No operation is not a failure: runAction ends quietly on an empty result, while a failed
    // outcome makes it write the state again from a fresh snapshot.
    co_return std::nullopt;
}

using WeakOverlay = WeakComponent<RecordingOverlay>;

runtime::Async<void> overlayAction(WeakOverlay weak, std::string key, Action action,
                                   std::optional<std::string> session) {
    // The locked overlay stays in this coroutine's frame until runAction has ended, because
    // runAction works on the overlay's members across its awaits.
    auto overlay = weak.lock();
    if (!overlay) co_return;
    auto running = overlay->runAction(std::move(key), std::move(action), std::move(session));
    co_await std::move(running);
}

// Runs wherever the capture service calls its handler. It touches no overlay state itself;
// performAutomaticStop makes the move to the main executor.
runtime::Async<CaptureOutcome> automaticStop(WeakOverlay weak, std::string session) {
    auto overlay = weak.lock();
    if (!overlay) co_return std::unexpected(stopCancelled());
    auto stopping = overlay->performAutomaticStop(std::move(session));
    co_return co_await std::move(stopping);
}

runtime::Async<void> publishUpdateTask(WeakOverlay weak, const BridgeBasis* basis, SnapshotPresentation* presentation,
                                       capture_service::CaptureService::RecordingActivityUpdate update) {
    // The two raw pointers are followed only after this lock has succeeded, so the check has to
    // stay ahead of any use of them.
    auto overlay = weak.lock();
    if (!overlay) co_return;
    // The running check covers the state write alone. A completed session is announced below
    // whether or not the bridge still runs.
    if (basis->isRunning()) {
        auto writing = presentation->writeOverlayState(update.snapshot);
        co_await std::move(writing);
    }
    if (update.completedSessionID) {
        if (const auto& coordinator = basis->coordinator) {
            coordinator->broadcastNotification(*update.completedSessionID);
        }
        overlay->tellRecordingCompleted();
    }
}

}  // namespace

capture_service::CaptureService::StopHandler RecordingOverlay::automaticStopHandler() {
    // The handler is kept outside the overlay, so it captures a weak reference and does not extend
    // the overlay's life. Called after the overlay is gone, it answers with the cancelled error.
    return [weak = weakSelf()](std::string session) { return automaticStop(weak, std::move(session)); };
}

capture_service::CaptureService::ActivityUpdatePublisher RecordingOverlay::activityUpdatePublisher() {
    return [weak = weakSelf()](capture_service::CaptureService::RecordingActivityUpdate update) {
        if (auto overlay = weak.lock()) overlay->publishActivityUpdate(std::move(update));
    };
}

void RecordingOverlay::handleAction(const overlay_presenting::RecordingOverlayAction& action) {
    assert(onMainExecutor());
    // A registered taker sees the action first. When it returns true the action is used up: no
    // dismissal, no task and no record follow.
    if (takesAction_ && takesAction_(action)) return;
    // Handled before the fence below, so an attention notice can be closed even while a hand-off
    // fences capture. It changes the overlay's own state and needs no service call or task.
    if (std::holds_alternative<Action::DismissAttention>(action.value)) {
        dismissAttention();
        return;
    }
    if (handoff_.fencesCapture()) return;
    // Copied at the press, because presentedSessionID_ can change before the task runs;
    // dismissManually clears it, for example.
    const std::optional<std::string> session = presentedSessionID_;
    if (isStopAction(action)) {
        // One stop at a time: a second press is ignored while the record of the first is in the
        // table, which is until its runAction finishes.
        for (const auto& [key, record] : actionTasks_) {
            if (isStopAction(record.action)) return;
        }
        // A stop with a session cancels the other actions in stopWithRetry, after its claim. A
        // stop without one never gets there, so they are cancelled here.
        if (!session) cancelActionsExceptStop();
    }
    const std::string key = support::randomUUIDText();
    // The record is in the table before the task's body first runs.
    actionTasks_.insert_or_assign(key, ActionTask{action, std::nullopt});
    // The published count follows the table's size and is set again after each insertion or
    // removal.
    work_.overlayActions = actionTasks_.size();
    auto task = runtime::spawnDetached(basis_.environment.main, overlayAction(weakSelf(), key, action, session));
    // The task may already have finished and erased its record. Inserting the key again would
    // leave a record that nobody removes, and a leftover stop record would block later stops, so
    // the handle is stored only if the key is still found.
    if (auto found = actionTasks_.find(key); found != actionTasks_.end()) {
        found->second.task = std::move(task);
    }
}

runtime::Async<void> RecordingOverlay::runAction(std::string key, overlay_presenting::RecordingOverlayAction action,
                                                 std::optional<std::string> session) {
    // Holds the bridge across the awaits below, since the references to its hooks and service must
    // stay valid until the action ends.
    const auto self = basis_.lifetime.lock();
    const auto& hooks = basis_.hooks;
    const auto& service = basis_.service;
    // Each co_return below goes through this, because a stop record left in the table would make
    // handleAction ignore later stops. Erasing a key that cancelActionsExceptStop has already
    // removed does nothing.
    const auto finish = [this, &key] {
        actionTasks_.erase(key);
        work_.overlayActions = actionTasks_.size();
    };
    if (!basis_.isRunning()) co_return finish();
    if (hooks.beforeRecordingOverlayAction) {
        auto before = hooks.beforeRecordingOverlayAction(action);
        co_await std::move(before);
    }
    // Ownership of the descriptor is checked after the hook, right before the service is called.
    // If it is lost, the action ends without touching the recording.
    auto verifying = descriptor_.verify();
    if (!co_await std::move(verifying)) co_return finish();

    auto operating = runOverlayOperation(*this, service, action, session);
    const std::optional<CaptureOutcome> outcome = co_await std::move(operating);
    if (!outcome) co_return finish();
    // The action failed, so the state is written from a newly read snapshot: the overlay then
    // shows what the service reports now, not what the button was meant to bring about.
    if (!*outcome) {
        if (basis_.isRunning()) {
            auto reading = service->makeSnapshot();
            capture_state::CaptureSnapshot current = co_await std::move(reading);
            auto writing = presentation_.writeOverlayState(std::move(current));
            co_await std::move(writing);
            const auto& log = basis_.environment.systemLog;
            if (log) log("velmora-norvalis:overlay-action-failed");
        }
        co_return finish();
    }
    if (!basis_.isRunning()) co_return finish();
    // Refers into outcome, which lives in this frame, so it stays valid across the state writes
    // below.
    const capture_state::CaptureSnapshot& s = **outcome;
    if (!isStopAction(action)) {
        auto writing = presentation_.writeOverlayState(s);
        co_await std::move(writing);
        co_return finish();
    }

    // Both parts are needed. An idle snapshot that still carries a session ID does not count as
    // completed, so neither the broadcast nor the completion call below is made for it.
    const bool completed = s.status == recording_contract::RecordingNativeStatus::idle && !s.sessionID;
    std::optional<overlay_presenting::RecordingOverlayState> confirmation;
    if (session) {
        // Read after the stop: the user may have closed this overlay meanwhile.
        if (dismissedSessionID_ != session) {
            confirmation = overlay_presenting::RecordingOverlayState::savedConfirmation(s, *session);
        }
    } else {
        // With no session known at the press there is nothing to compare with dismissedSessionID_,
        // so the snapshot alone decides whether there is a confirmation.
        confirmation = overlay_presenting::RecordingOverlayState::savedConfirmationFromSnapshot(s);
    }
    if (confirmation) {
        // Set before the write, because writeOverlayState presents the same snapshot to the
        // overlay's listener again.
        presentSavedConfirmation(*confirmation, s);
        auto writing = presentation_.writeOverlayState(s);
        co_await std::move(writing);
    } else {
        auto writing = presentation_.writeOverlayState(s);
        co_await std::move(writing);
        returnToInitiatingApplication(s);
    }
    const auto& coordinator = basis_.coordinator;
    if (const auto kept = s.keptRecordingSession(); completed && kept && coordinator) {
        coordinator->broadcastNotification(*kept);
    }
    // The record goes before the completion is told, so whoever hears of it finds this stop gone
    // from the count.
    finish();
    if (completed) tellRecordingCompleted();
}

void RecordingOverlay::dismissAttention() {
    if (!presentedState_) return;
    if (presentedState_->status == "storage-exhausted") dismissedStorageStop_ = presentedStorageStop_;
    if (presentedState_->status == "finalization-failed" || presentedState_->status == "storage-exhausted") {
        // A copy, because dismissManually resets presentedState_ and still reads the status
        // afterwards for its log line.
        const overlay_presenting::RecordingOverlayState state = *presentedState_;
        dismissManually(state);
    }
}

void RecordingOverlay::dismissManually(const overlay_presenting::RecordingOverlayState& state) {
    // What is being closed is noted before it is cleared. Say a stop for session A is running when
    // the user closes the overlay: dismissedSessionID_ becomes A, and when the stop returns,
    // runAction finds the match and shows no saved confirmation.
    dismissedCompletionKey_ = state.completionKey;
    dismissedSessionID_ = presentedSessionID_;
    presentedState_.reset();
    presentedSessionID_.reset();
    forgetHandedState();
    if (auto overlay = overlay_.lock()) overlay->hide();
    logDiagnostic("velmora-norvalis-overlay:dismissed", state.status, "manual-close");
}

runtime::Async<RecordingOverlay::StopOutcome> RecordingOverlay::performAutomaticStop(std::string session) {
    // The capture service awaits its stop handler on its own actor (a closed
    // lid, the activity policy); the stop's steps change the bridge's state,
    // which lives on the main thread.
    auto onMain = runtime::spawn(basis_.environment.main, automaticStopOnMain(weakSelf().lock(), std::move(session)));
    co_return co_await onMain.value();
}

runtime::Async<RecordingOverlay::StopOutcome> RecordingOverlay::automaticStopOnMain(Weak::Held self,
                                                                                    std::string session) {
    assert(self);
    RecordingOverlay& overlay = *self;
    // Asked again on the main executor, as the bridge may have stopped between the handler's call
    // and this point.
    if (!overlay.basis_.isRunning()) co_return std::unexpected(stopCancelled());
    // True says that the stop of this session is already claimed, so stopWithRetry skips
    // beginStop.
    auto stopping = overlay.stopWithRetry(std::move(session), true);
    co_return co_await std::move(stopping);
}

void RecordingOverlay::publishActivityUpdate(capture_service::CaptureService::RecordingActivityUpdate update) {
    // Detached, so the publisher returns without waiting for the write. The task runs on the main
    // executor, which writeOverlayState asserts.
    runtime::spawnDetached(basis_.environment.main,
                           publishUpdateTask(weakSelf(), &basis_, &presentation_, std::move(update)));
}

runtime::Async<RecordingOverlay::StopOutcome> RecordingOverlay::stopWithRetry(std::string session,
                                                                              bool alreadyClaimed) {
    const auto self = basis_.lifetime.lock();
    const auto& service = basis_.service;
    const auto& hooks = basis_.hooks;
    if (!alreadyClaimed) {
        // The claim comes before any clean-up: when it is refused, pending permission requests and
        // the other overlay actions go on undisturbed.
        auto claiming = service->beginStop(session);
        auto claimed = co_await std::move(claiming);
        if (!claimed) co_return std::unexpected(claimed.error());
    }
    prepareTerminalStop();
    cancelActionsExceptStop();
    {
        // Read and written before the stop call, so followers learn of the stop while the call and
        // its retries may still take a while.
        auto reading = service->makeSnapshot();
        capture_state::CaptureSnapshot stopping = co_await std::move(reading);
        auto writing = presentation_.writeOverlayState(std::move(stopping));
        co_await std::move(writing);
    }
    automaticStopSessionID_ = session;
    int attempt = 0;
    auto calling = service->stopClaimedRecording(session);
    CaptureOutcome outcome = co_await std::move(calling);
    while (!outcome) {
        // Leaving the loop here keeps the last failure in outcome, and that is what the caller
        // receives. After the third failed retry there is no further sleep.
        if (attempt >= kStopRetries || !basis_.isRunning()) break;
        const std::uint64_t delay = control_transport::norvalis_capture_control_utilities::retryDelayNanoseconds(
            attempt, kStopRetries, hooks.automaticStopRetryJitter());
        // Logged counting from one: the wait before the first retry, with attempt 0, is written as
        // automatic-1.
        logDiagnostic("velmora-norvalis-overlay:stop-retry", "stopping", "automatic-" + std::to_string(attempt + 1));
        auto sleeping = hooks.automaticStopRetrySleep(delay);
        co_await std::move(sleeping);
        // Ownership can be lost during the sleep. In that case no further stop is sent and the
        // last failure is returned.
        auto verifying = descriptor_.verify();
        if (!co_await std::move(verifying)) break;
        ++attempt;
        // Only the first call goes through stopClaimedRecording; the retries name the same session
        // to stopRecording.
        auto retrying = service->stopRecording(session);
        outcome = co_await std::move(retrying);
    }
    automaticStopSessionID_.reset();
    co_return outcome;
}

void RecordingOverlay::prepareTerminalStop() {
    // Work that noted the generation before this stop gives up.
    ++terminalStopGeneration_;
    permissions_.cancelAll();
}

void RecordingOverlay::cancelActionsExceptStop() {
    // The keys are collected first, because erasing a record inside the loop over the table would
    // invalidate the loop's iterator.
    std::vector<std::string> keys;
    for (const auto& [key, record] : actionTasks_) {
        if (!isStopAction(record.action)) keys.push_back(key);
    }
    for (const auto& key : keys) {
        auto found = actionTasks_.find(key);
        if (found == actionTasks_.end()) continue;
        // The handle is still empty while handleAction is between inserting the record and storing
        // the task.
        if (found->second.task) found->second.task->cancel();
        actionTasks_.erase(found);
        work_.overlayActions = actionTasks_.size();
    }
}

}  // namespace norvalis::app::control_bridge
