// Each capture snapshot the bridge presents reaches every feature that
// follows it: the prompt arbitration, the overlay, the reminder, meeting
// detection, the live maintenance's polling pace and the storage-recovery
// observation. Presenting and then writing the control state is the
// overlay's state write.

#include "snapshot_presentation.hpp"

#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "bridge_components.hpp"

namespace norvalis::app::control_bridge {

namespace {

// What the prompt arbitration weighs of a snapshot: whether a recording
// runs, since when and for which reminder, and whether starts are fenced.
meeting_detection::NorvalisNotificationCaptureSnapshot notificationEvidence(const capture_state::CaptureSnapshot& s) {
    meeting_detection::NorvalisNotificationCaptureSnapshot evidence;
    evidence.status = s.status;
    evidence.sessionID = s.sessionID;
    evidence.startedAt = s.startedAt;
    evidence.calendarReminderOccurrenceID = s.calendarReminderOccurrenceID;
    evidence.admissionFenced = s.admissionFenced;
    evidence.clientPolicy = s.clientPolicy;
    return evidence;
}

rt::Async<void> presentAttachedDetectorSnapshot(std::weak_ptr<Bridge> weak,
                                                std::shared_ptr<NorvalisCaptureServiceAccess> service) {
    if (!service) co_return;
    auto reading = service->makeSnapshot();
    const capture_state::CaptureSnapshot snapshot = co_await std::move(reading);
    auto bridge = weak.lock();
    if (bridge && bridge->isRunning()) SnapshotPresentation::of(*bridge).presentCaptureSnapshot(snapshot);
}

}  // namespace

SnapshotPresentation::SnapshotPresentation(Bridge& bridge, LivePublication& publication, DetectionLinks& links)
    : bridge_(bridge), publication_(publication), links_(links) {}

SnapshotPresentation& SnapshotPresentation::of(Bridge& bridge) { return *bridge.parts_->presentation; }

void SnapshotPresentation::presentCaptureSnapshot(const capture_state::CaptureSnapshot& s) {
    const bool recordingAvailable = bridge_.parts_->maintenance->notePresented(s);
    if (auto coordinator = links_.notificationCoordinator()) {
        coordinator->setRecording(notificationEvidence(s));
    }
    bridge_.parts_->overlay->applyTransition(s, bridge_.parts_->overlay->overlay());
    if (auto reminder = bridge_.parts_->overlay->reminder()) reminder->captureSnapshotPresented(s);
    // Availability reaches meeting detection only through its publication;
    // unavailability at once.
    if (!(bridge_.isRunning() && recordingAvailable && !bridge_.parts_->handoff->admissionInFlight())) {
        if (auto detector = links_.meetingDetector()) detector->setRecordingAvailable(false);
    }
    bridge_.parts_->storageRecovery->startObservation(s);
}

rt::Async<bool> SnapshotPresentation::writeOverlayState(capture_state::CaptureSnapshot s) {
    const auto self = bridge_.shared_from_this();
    const std::uint64_t revision = publication_.statePublicationRevision();
    if (!bridge_.isRunning()) co_return false;
    presentCaptureSnapshot(s);
    auto preparing = bridge_.parts_->payload->currentControlStatePayload(std::move(s));
    JSON payload = co_await std::move(preparing);
    if (!bridge_.isRunning() || publication_.statePublicationRevision() != revision) {
        co_return false;
    }
    auto writing = publication_.writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    if (written) co_return true;
    publication_.reportStateWriteFailure("overlay-state-write-failed");
    co_return false;
}

void SnapshotPresentation::attachMeetingDetector(const std::shared_ptr<meeting_detection::MeetingDetector>& detector) {
    if (!bridge_.isRunning()) return;
    if (auto attached = links_.meetingDetector()) attached->resetRecordingContext();
    links_.detector = detector;
    if (!detector) return;
    detector->setScope(std::nullopt);
    rt::spawnDetached(bridge_.environment_.main,
                      presentAttachedDetectorSnapshot(bridge_.weak_from_this(), bridge_.service_));
}

void SnapshotPresentation::stop() {
    if (auto detector = links_.meetingDetector()) detector->resetRecordingContext();
}

}  // namespace norvalis::app::control_bridge
