// What the overlay shows for each snapshot: the transition between states,
// the held "saved" confirmation and its dismissal, the hand-back of focus to
// the companion that started the recording, and the overlay's diagnostics.

#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/meeting_detector.hpp"
#include "norvalis/app/notification_coordinator.hpp"
#include "norvalis/app/random_uuid.hpp"
#include "norvalis/app/upcoming_reminder_readiness.hpp"
#include "bridge_components.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;

bool phaseKeepsUploadBusy(CaptureUploadPhase phase) {
    return phase == CaptureUploadPhase::waitingForArtifact || phase == CaptureUploadPhase::queued ||
           phase == CaptureUploadPhase::uploading;
}

// What the prompt arbitration weighs of a snapshot: whether a recording
// runs, since when and for which reminder, and whether starts are fenced.
NorvalisNotificationCaptureSnapshot notificationEvidence(const CaptureSnapshot& s) {
    NorvalisNotificationCaptureSnapshot evidence;
    evidence.status = s.status;
    evidence.sessionID = s.sessionID;
    evidence.startedAt = s.startedAt;
    evidence.calendarReminderOccurrenceID = s.calendarReminderOccurrenceID;
    evidence.admissionFenced = s.admissionFenced;
    evidence.clientPolicy = s.clientPolicy;
    return evidence;
}

rt::Async<void> savedConfirmationDismissal(std::weak_ptr<Bridge> weak, std::string token, std::string key,
                                           CaptureSnapshot snapshot) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto running = bridge->runSavedConfirmationDismissal(std::move(token), std::move(key), std::move(snapshot));
    bridge.reset();
    co_await std::move(running);
}

rt::Async<void> writeDiagnostic(std::shared_ptr<Logger> logger, std::string event, LogMetadata metadata) {
    auto writing = logger->info(std::move(event), std::move(metadata));
    co_await std::move(writing);
}

rt::Async<void> attachOverlayTask(std::weak_ptr<Bridge> weak, std::shared_ptr<NorvalisCaptureServiceAccess> service,
                                  std::weak_ptr<NorvalisRecordingOverlayPresenting> overlay) {
    if (weak.expired() || overlay.expired() || !service) co_return;
    auto reading = service->makeSnapshot();
    const CaptureSnapshot snapshot = co_await std::move(reading);
    auto bridge = weak.lock();
    auto current = overlay.lock();
    if (!bridge || !current || !bridge->isRunning()) co_return;
    bridge->applyRecordingOverlayTransition(snapshot, current);
}

}  // namespace

void Bridge::presentCaptureSnapshot(const CaptureSnapshot& s) {
    lastObservedCaptureStatus_ = s.status;
    const auto& lastUpload = s.upload.lastRecordingUpload;
    lastObservedUploadAllowsIdlePolling_ = s.uploadObservationAvailable && !phaseKeepsUploadBusy(s.upload.phase) &&
                                           (!lastUpload || !phaseKeepsUploadBusy(lastUpload->phase));
    if (auto coordinator = notificationCoordinator_.lock()) coordinator->setRecording(notificationEvidence(s));
    applyRecordingOverlayTransition(s, recordingOverlay_.lock());
    if (auto reminder = upcomingAutoRecordNotification_.lock()) reminder->captureSnapshotPresented(s);
    const auto readiness = UpcomingAutoRecordNotificationReadiness::fromCaptureSnapshot(s);
    meetingDetectorRecordingAvailable_ = allowsRecordNow(readiness.status);
    // Availability reaches meeting detection only through its publication;
    // unavailability at once.
    if (!(isRunning() && meetingDetectorRecordingAvailable_ && !handoff_->admissionInFlight())) {
        if (auto detector = meetingDetector_.lock()) detector->setRecordingAvailable(false);
    }
    storageRecovery_->startObservation(s);
}

rt::Async<bool> Bridge::writeOverlayState(CaptureSnapshot s) {
    const auto self = shared_from_this();
    const std::uint64_t revision = statePublicationRevision_;
    if (!isRunning()) co_return false;
    presentCaptureSnapshot(s);
    auto preparing = currentControlStatePayload(std::move(s));
    JSON payload = co_await std::move(preparing);
    if (!isRunning() || statePublicationRevision_ != revision) co_return false;
    auto writing = writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    if (written) co_return true;
    reportStateWriteFailure("overlay-state-write-failed");
    co_return false;
}

void Bridge::presentSavedConfirmation(RecordingOverlayState state, CaptureSnapshot s) {
    if (!state.completionKey) {
        returnToInitiatingVexilApplication(s);
        return;
    }
    // The replaced confirmation's dismissal ends at its token check.
    const std::string key = *state.completionKey;
    savedRecordingOverlayConfirmation_ = std::move(state);
    presentCaptureSnapshot(s);
    std::string token = randomUUIDText();
    savedConfirmationDismissalTask_ = OverlayDismissalTask{key, token};
    rt::spawnDetached(environment_.main, savedConfirmationDismissal(weak_from_this(), token, key, std::move(s)));
}

void Bridge::applyRecordingOverlayTransition(const CaptureSnapshot& s,
                                             const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    // The stopped recording's idle snapshot stays off screen while a
    // reminder switch starts the next one.
    if (s.status == RecordingNativeStatus::idle && retiredRecordingOverlaySessionID_ && s.lastRecording &&
        s.lastRecording->sessionID == retiredRecordingOverlaySessionID_) {
        return;
    }
    if (s.sessionID && retiredRecordingOverlaySessionID_ != s.sessionID) retiredRecordingOverlaySessionID_.reset();

    RecordingOverlayState state;
    if (savedRecordingOverlayConfirmation_ && savedRecordingOverlayConfirmation_->isSavedConfirmationCurrent(s)) {
        state = *savedRecordingOverlayConfirmation_;
    } else {
        savedConfirmationDismissalTask_.reset();
        savedRecordingOverlayConfirmation_.reset();
        state = RecordingOverlayState::fromCaptureSnapshot(s, std::nullopt, automaticStopSessionID_);
    }

    // An overlay the user closed stays closed for that recording.
    if (s.status == RecordingNativeStatus::idle && state.completionKey && dismissedRecordingOverlayCompletionKey_ &&
        *state.completionKey == *dismissedRecordingOverlayCompletionKey_) {
        return;
    }
    if (s.sessionID && dismissedRecordingOverlaySessionID_ && *s.sessionID == *dismissedRecordingOverlaySessionID_) {
        return;
    }

    if (overlay) {
        const bool changed = !presentedRecordingOverlayState_ ||
                             presentedRecordingOverlayState_->status != state.status ||
                             presentedRecordingOverlayState_->completionKey != state.completionKey;
        if (changed) logOverlayDiagnostic("velmora-norvalis-overlay:transition", state.status, std::nullopt);
    }
    presentedRecordingOverlayState_ = state;
    presentedRecordingOverlaySessionID_ = s.sessionID;
    if (overlay) overlay->update(state);
}

rt::Async<void> Bridge::runSavedConfirmationDismissal(std::string token, std::string key, CaptureSnapshot s) {
    std::weak_ptr<Bridge> weak = weak_from_this();
    Sleep sleep = hooks_.savedConfirmationSleep;
    {
        auto sleeping = sleep(savedConfirmationHoldNanoseconds);
        co_await std::move(sleeping);
    }
    auto isCurrent = [&weak, &token, &key] {
        auto bridge = weak.lock();
        if (!bridge || rt::isCancelled() || !bridge->isRunning()) return false;
        return bridge->savedConfirmationDismissalTask_ && bridge->savedConfirmationDismissalTask_->token == token &&
               bridge->savedRecordingOverlayConfirmation_ &&
               bridge->savedRecordingOverlayConfirmation_->completionKey == key;
    };
    if (!isCurrent()) co_return;
    bool next = false;
    std::shared_ptr<NorvalisRecordingOverlayPresenting> fadingOverlay;
    {
        auto bridge = weak.lock();
        auto reminder = bridge->upcomingAutoRecordNotification_.lock();
        next = reminder && reminder->performNextMeetingAction(std::chrono::system_clock::now());
        if (!next) fadingOverlay = bridge->recordingOverlay_.lock();
    }
    if (fadingOverlay) {
        auto fading = fadingOverlay->awaitSavedConfirmationDismissal();
        co_await std::move(fading);
        fadingOverlay.reset();
    }
    if (!isCurrent()) co_return;
    auto bridge = weak.lock();
    bridge->savedConfirmationDismissalTask_.reset();
    bridge->savedRecordingOverlayConfirmation_.reset();
    bridge->applyRecordingOverlayTransition(s, bridge->recordingOverlay_.lock());
    if (!next) bridge->logOverlayDiagnostic("velmora-norvalis-overlay:dismissed", "saved", "confirmation-complete");
    bridge->returnToInitiatingVexilApplication(s);
}

void Bridge::returnToInitiatingVexilApplication(const CaptureSnapshot& s) {
    if (!RecordingOverlayState::fromCaptureSnapshot(s).canDismissAfterStop) return;
    auto initiator = std::exchange(initiatingVexilBundleIdentifier_, std::nullopt);
    if (initiator && hooks_.activateVexilApplication) hooks_.activateVexilApplication(*initiator);
}

void Bridge::logOverlayDiagnostic(std::string event, std::string phase, std::optional<std::string> reason) {
    const auto& logger = hooks_.overlayDiagnosticsLogger;
    if (!logger) return;
    LogMetadata metadata{{"phase", std::move(phase)}};
    if (reason) metadata["reason"] = std::move(*reason);
    rt::spawnDetached(environment_.main, writeDiagnostic(logger, std::move(event), std::move(metadata)));
}

void Bridge::attachRecordingOverlay(const std::shared_ptr<NorvalisRecordingOverlayPresenting>& overlay) {
    if (!isRunning() || !ownsDescriptor()) return;
    recordingOverlay_ = overlay;
    rt::spawnDetached(environment_.main, attachOverlayTask(weak_from_this(), service_, overlay));
}

void Bridge::attachUpcomingAutoRecordNotification(const std::shared_ptr<NorvalisUpcomingReminderPresenting>& presenter) {
    if (!isRunning() || !ownsDescriptor()) return;
    upcomingAutoRecordNotification_ = presenter;
}

}  // namespace norvalis::app
