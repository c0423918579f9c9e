// The overlay's buttons, the stop with retry that both an overlay stop and
// an automatic stop use, and the clean-ups every terminal stop runs.

#include "automatic_stop_handlers.hpp"
#include "capture_consent_start.hpp"
#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/random_uuid.hpp"
#include "bridge_components.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;
using Action = RecordingOverlayAction;
using CaptureOutcome = NorvalisCaptureServiceAccess::Outcome;

// Counts the calls after the first one: stopRecordingWithRetry leaves its loop once attempt has
// reached 3, so one stop makes at most four stop calls.
constexpr int kStopRetries = 3;

bool isStopAction(const Action& action) { return std::holds_alternative<Action::Stop>(action.value); }

// Given back when the bridge is gone or no longer running, so the capture service sees an
// automatic stop that never ran as an error and not as a finished stop.
NorvalisError stopCancelled() { return NorvalisError{NorvalisError::invalidState{"Recording stop cancelled"}}; }

// The capture-service operation of one overlay action; none for the actions
// that have no operation.
rt::Async<std::optional<CaptureOutcome>> runOverlayOperation(std::shared_ptr<Bridge> bridge,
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
        // A known session goes through the claim and the retries, with false because nothing has
        // claimed this stop yet. The claim needs a session id, so without one the service is asked
        // a single time and its answer is final.
        if (session) {
            auto stopping = bridge->stopRecordingWithRetry(*session, false);
            co_return co_await std::move(stopping);
        }
        auto stopping = service->stopRecording(std::nullopt);
        co_return co_await std::move(stopping);
    }
    if (std::holds_alternative<Action::DismissActivityWarning>(action.value)) {
        // dismissActivityWarning takes no session, so the session the button was pressed for is
        // checked first. A failed check becomes the outcome's error and the warning stays.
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
    // An empty optional means that no operation ran, which the caller tells apart from one that
    // failed: the first ends without an overlay write, the second rewrites the overlay.
    co_return std::nullopt;
}

// The queued task holds the bridge weakly; once its body has locked it, the local pointer keeps
// the bridge alive until the action has ended.
rt::Async<void> overlayAction(std::weak_ptr<Bridge> weak, std::string key, Action action,
                              std::optional<std::string> session) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto running = bridge->runRecordingOverlayAction(std::move(key), std::move(action), std::move(session));
    co_await std::move(running);
}

rt::Async<CaptureOutcome> automaticStop(std::weak_ptr<Bridge> weak, std::string session) {
    auto bridge = weak.lock();
    if (!bridge) co_return std::unexpected(stopCancelled());
    auto stopping = bridge->performAutomaticStop(std::move(session));
    co_return co_await std::move(stopping);
}

rt::Async<void> publishUpdateTask(std::weak_ptr<Bridge> weak, CaptureService::RecordingActivityUpdate update) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    if (bridge->isRunning()) {
        auto writing = bridge->writeOverlayState(update.snapshot);
        co_await std::move(writing);
    }
    // The broadcast and the update check do not depend on isRunning, so a completed session is
    // still announced when the bridge has stopped, even during the write above.
    if (update.completedSessionID) {
        if (const auto& coordinator = bridge->liveControlCoordinator()) {
            coordinator->broadcastNotification(*update.completedSessionID);
        }
        control_bridge::UpdateHandoff::of(*bridge).scheduleAutonomousCheck();
    }
}

}  // namespace

CaptureService::StopHandler automaticStopHandler(std::weak_ptr<Bridge> weak) {
    // The lambda is no coroutine itself: weak and session are copied into the frame of
    // automaticStop, so a stop in progress does not need the handler object to live on.
    return [weak](std::string session) { return automaticStop(weak, std::move(session)); };
}

CaptureService::ActivityUpdatePublisher activityUpdatePublisher(std::weak_ptr<Bridge> weak) {
    return [weak](CaptureService::RecordingActivityUpdate update) {
        if (auto bridge = weak.lock()) bridge->publishActivityUpdate(std::move(update));
    };
}

void Bridge::handleRecordingOverlayAction(const RecordingOverlayAction& action) {
    if (auto consent = consentStart(); consent && consent->handleOverlayAction(action)) return;
    // Handled ahead of the fence, so a failed finalization can still be closed while the handoff
    // fences capture.
    if (std::holds_alternative<Action::DismissAttention>(action.value)) {
        dismissFinalizationFailedOverlay();
        return;
    }
    if (handoff_->fencesCapture()) return;
    // Copied at the press, so the action stays tied to the session shown then, whatever the
    // overlay presents by the time the task runs.
    const std::optional<std::string> session = presentedRecordingOverlaySessionID_;
    if (isStopAction(action)) {
        // The record of a stop stays in the table until its task calls finish, so further presses
        // are ignored during the whole stop, retries included.
        for (const auto& [key, record] : recordingOverlayActionTasks_) {
            if (isStopAction(record.action)) return;
        }
        // With a session, stopRecordingWithRetry cancels the other actions once the claim holds.
        // Without one that method is not used, so they are cancelled here.
        if (!session) cancelOverlayActionTasksExceptStop();
    }
    const std::string key = randomUUIDText();
    // The record is in the table before the task's body first runs.
    recordingOverlayActionTasks_.insert_or_assign(key, OverlayActionTask{action, std::nullopt});
    auto task = rt::spawnDetached(environment_.main, overlayAction(weak_from_this(), key, action, session));
    // The record may already be gone when the task has ended or was cancelled. Inserting it again
    // would leave an entry nobody erases, and a stale stop entry would block later stops.
    if (auto found = recordingOverlayActionTasks_.find(key); found != recordingOverlayActionTasks_.end()) {
        found->second.task = std::move(task);
    }
}

rt::Async<void> Bridge::runRecordingOverlayAction(std::string key, RecordingOverlayAction action,
                                                  std::optional<std::string> session) {
    const auto self = shared_from_this();
    // Each way out has to call this, since the entry in the table is what marks the action as
    // pending.
    const auto finish = [this, &key] { recordingOverlayActionTasks_.erase(key); };
    if (!isRunning()) co_return finish();
    if (hooks_.beforeRecordingOverlayAction) {
        auto before = hooks_.beforeRecordingOverlayAction(action);
        co_await std::move(before);
    }
    auto verifying = verifyDescriptorOwnership();
    if (!co_await std::move(verifying)) co_return finish();

    auto operating = runOverlayOperation(self, service_, action, session);
    const std::optional<CaptureOutcome> outcome = co_await std::move(operating);
    if (!outcome) co_return finish();
    // The outer optional said whether an operation ran; this inner test says whether it succeeded.
    // An error carries no snapshot, so a fresh one is read to bring the overlay back to the
    // service's real state.
    if (!*outcome) {
        if (isRunning()) {
            auto reading = service_->makeSnapshot();
            CaptureSnapshot current = co_await std::move(reading);
            auto writing = writeOverlayState(std::move(current));
            co_await std::move(writing);
            if (environment_.systemLog) environment_.systemLog("velmora-norvalis:overlay-action-failed");
        }
        co_return finish();
    }
    if (!isRunning()) co_return finish();
    // Refers into outcome, which lives in the coroutine frame, so it stays valid across the awaits
    // below.
    const CaptureSnapshot& s = **outcome;
    if (!isStopAction(action)) {
        auto writing = writeOverlayState(s);
        co_await std::move(writing);
        co_return finish();
    }

    // Both parts are needed: an idle snapshot that still names a session does not count as
    // completed.
    const bool completed = s.status == RecordingNativeStatus::idle && !s.sessionID;
    std::optional<RecordingOverlayState> confirmation;
    if (session) {
        // Read after the stop: the user may have closed this overlay meanwhile.
        if (dismissedRecordingOverlaySessionID_ != session) {
            confirmation = RecordingOverlayState::savedConfirmation(s, *session);
        }
    } else {
        // Without a session there is no id to compare with the dismissed one, so the snapshot
        // alone decides whether a confirmation is shown.
        confirmation = RecordingOverlayState::savedConfirmationFromSnapshot(s);
    }
    if (confirmation) {
        presentSavedConfirmation(*confirmation, s);
        auto writing = writeOverlayState(s);
        co_await std::move(writing);
    } else {
        auto writing = writeOverlayState(s);
        co_await std::move(writing);
        returnToInitiatingVexilApplication(s);
    }
    if (completed && s.lastAudioSavedLocally && s.lastRecording && s.lastRecording->sessionID &&
        liveControlCoordinator_) {
        liveControlCoordinator_->broadcastNotification(*s.lastRecording->sessionID);
    }
    // The record goes before the check is scheduled, so this stop no longer counts as a pending
    // overlay action by then.
    finish();
    if (completed) handoff_->scheduleAutonomousCheck();
}

void Bridge::dismissFinalizationFailedOverlay() {
    if (presentedRecordingOverlayState_ && presentedRecordingOverlayState_->status == "finalization-failed") {
        // A copy is required: the callee resets presentedRecordingOverlayState_ and reads
        // state.status after that, so a reference to the member's value would dangle.
        const RecordingOverlayState state = *presentedRecordingOverlayState_;
        dismissRecordingOverlayManually(state);
    }
}

void Bridge::dismissRecordingOverlayManually(const RecordingOverlayState& state) {
    // Both dismissal marks are taken before the presented state is cleared. A stop still in
    // progress compares the session mark with its own session and then skips the saved
    // confirmation.
    dismissedRecordingOverlayCompletionKey_ = state.completionKey;
    dismissedRecordingOverlaySessionID_ = presentedRecordingOverlaySessionID_;
    presentedRecordingOverlayState_.reset();
    presentedRecordingOverlaySessionID_.reset();
    if (auto overlay = recordingOverlay_.lock()) overlay->hide();
    logOverlayDiagnostic("velmora-norvalis-overlay:dismissed", state.status, "manual-close");
}

rt::Async<Bridge::StopOutcome> Bridge::performAutomaticStop(std::string session) {
    const auto self = shared_from_this();
    if (!isRunning()) co_return std::unexpected(stopCancelled());
    // Passing true skips beginStop: the caller must already hold the claim on this session's stop.
    auto stopping = stopRecordingWithRetry(std::move(session), true);
    co_return co_await std::move(stopping);
}

void Bridge::publishActivityUpdate(CaptureService::RecordingActivityUpdate update) {
    rt::spawnDetached(environment_.main, publishUpdateTask(weak_from_this(), std::move(update)));
}

rt::Async<Bridge::StopOutcome> Bridge::stopRecordingWithRetry(std::string session, bool alreadyClaimed) {
    const auto self = shared_from_this();
    if (!alreadyClaimed) {
        auto claiming = service_->beginStop(session);
        auto claimed = co_await std::move(claiming);
        // A refused claim returns before the generation, the permission work or other overlay
        // actions are touched, so a stop that never began disturbs nothing.
        if (!claimed) co_return std::unexpected(claimed.error());
    }
    prepareTerminalStop();
    cancelOverlayActionTasksExceptStop();
    {
        // Read after the claim and written before the stop call, so the overlay follows the
        // claimed stop while the service is still working on it.
        auto reading = service_->makeSnapshot();
        CaptureSnapshot stopping = co_await std::move(reading);
        auto writing = writeOverlayState(std::move(stopping));
        co_await std::move(writing);
    }
    // Set for user stops as well as automatic ones. The loop below is left by break and not by
    // return, so the reset after it runs on success and on failure.
    automaticStopSessionID_ = session;
    int attempt = 0;
    auto calling = service_->stopClaimedRecording(session);
    CaptureOutcome outcome = co_await std::move(calling);
    while (!outcome) {
        if (attempt >= kStopRetries || !isRunning()) break;
        // attempt counts from 0 for the delay and from 1 in the log: the first failure waits with
        // attempt 0 and logs automatic-1, the third waits with attempt 2 and logs automatic-3.
        const std::uint64_t delay = NorvalisCaptureControlUtilities::retryDelayNanoseconds(
            attempt, kStopRetries, hooks_.automaticStopRetryJitter());
        logOverlayDiagnostic("velmora-norvalis-overlay:stop-retry", "stopping",
                             "automatic-" + std::to_string(attempt + 1));
        auto sleeping = hooks_.automaticStopRetrySleep(delay);
        co_await std::move(sleeping);
        auto verifying = verifyDescriptorOwnership();
        // Ownership may be lost during the sleep. The loop then ends and the last error is
        // returned.
        if (!co_await std::move(verifying)) break;
        ++attempt;
        auto retrying = service_->stopRecording(session);
        outcome = co_await std::move(retrying);
    }
    automaticStopSessionID_.reset();
    co_return outcome;
}

void Bridge::prepareTerminalStop() {
    // Work that noted the generation before this stop gives up.
    ++terminalStopGeneration_;
    permissions_->cancelAll();
}

void Bridge::cancelOverlayActionTasksExceptStop() {
    // Keys are gathered first because erasing from the table while iterating over it would
    // invalidate the iterator. Each is looked up again in case cancelling one task has removed
    // another record.
    std::vector<std::string> keys;
    for (const auto& [key, record] : recordingOverlayActionTasks_) {
        if (!isStopAction(record.action)) keys.push_back(key);
    }
    for (const auto& key : keys) {
        auto found = recordingOverlayActionTasks_.find(key);
        if (found == recordingOverlayActionTasks_.end()) continue;
        if (found->second.task) found->second.task->cancel();
        // When the cancelled task later reaches its own finish, erasing the missing key does
        // nothing.
        recordingOverlayActionTasks_.erase(found);
    }
}

}  // namespace norvalis::app
