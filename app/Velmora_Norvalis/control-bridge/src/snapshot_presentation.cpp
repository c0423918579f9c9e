// Each capture snapshot the bridge presents reaches every feature that
// follows it: the prompt arbitration, the overlay, the reminder, meeting
// detection, the live maintenance's polling pace and the storage-recovery
// observation. Presenting and then writing the control state is the
// overlay's state write.

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "bridge_components.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;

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

}  // namespace

void Bridge::presentCaptureSnapshot(const CaptureSnapshot& s) {
    const bool recordingAvailable = parts_->maintenance->notePresented(s);
    if (auto coordinator = parts_->recordActions->notificationCoordinator()) coordinator->setRecording(notificationEvidence(s));
    parts_->overlay->applyTransition(s, parts_->overlay->overlay());
    if (auto reminder = parts_->overlay->reminder()) reminder->captureSnapshotPresented(s);
    // Availability reaches meeting detection only through its publication;
    // unavailability at once.
    if (!(isRunning() && recordingAvailable && !parts_->handoff->admissionInFlight())) {
        if (auto detector = meetingDetector_.lock()) detector->setRecordingAvailable(false);
    }
    parts_->storageRecovery->startObservation(s);
}

rt::Async<bool> Bridge::writeOverlayState(CaptureSnapshot s) {
    const auto self = shared_from_this();
    const std::uint64_t revision = parts_->publication->statePublicationRevision();
    if (!isRunning()) co_return false;
    presentCaptureSnapshot(s);
    auto preparing = parts_->payload->currentControlStatePayload(std::move(s));
    JSON payload = co_await std::move(preparing);
    if (!isRunning() || parts_->publication->statePublicationRevision() != revision) co_return false;
    auto writing = parts_->publication->writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    if (written) co_return true;
    parts_->publication->reportStateWriteFailure("overlay-state-write-failed");
    co_return false;
}

}  // namespace norvalis::app
