// Each capture snapshot the bridge presents reaches every feature that
// follows it: the prompt arbitration, the overlay, the reminder, meeting
// detection, the live maintenance's polling pace and the storage-recovery
// observation. Presenting and then writing the control state is the
// overlay's state write.

#include "snapshot_presentation.hpp"

#include <cassert>

#include "control_state_payload.hpp"
#include "live_publication.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"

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

runtime::Async<void> presentAttachedDetectorSnapshot(std::weak_ptr<void> lifetime, const BridgeBasis* basis,
                                                     SnapshotPresentation* presentation,
                                                     std::shared_ptr<NorvalisCaptureServiceAccess> service) {
    // Without a capture service there is no snapshot to show, and the new detector just stays
    // attached.
    if (!service) co_return;
    auto reading = service->makeSnapshot();
    const capture_state::CaptureSnapshot snapshot = co_await std::move(reading);
    // Locked only after the read, so a slow service does not keep the bridge alive. The raw
    // pointers may be followed only once this has succeeded.
    auto bridge = lifetime.lock();
    // This is a full presentation: the other followers get the snapshot again too, not just the
    // newly attached detector.
    if (bridge && basis->isRunning()) presentation->presentCaptureSnapshot(snapshot);
}

}  // namespace

// Keeps references only, so the objects passed in must outlive this one. Followers are added later
// through listen.
SnapshotPresentation::SnapshotPresentation(const BridgeBasis& basis, LivePublication& publication,
                                           ControlStatePayload& payload, const HandoffHolds& holds,
                                           DetectionLinks& links)
    : basis_(basis), publication_(publication), payload_(payload), holds_(holds), links_(links) {}

void SnapshotPresentation::presentCaptureSnapshot(const capture_state::CaptureSnapshot& s) {
    assert(onMainExecutor());
    const bool recordingAvailable =
        allowsRecordNow(overlay_presenting::UpcomingAutoRecordNotificationReadiness::fromCaptureSnapshot(s).status);
    if (listener_.pace) listener_.pace(s);
    // Asked for anew with each snapshot; without a coordinator this step is skipped and the others
    // still run.
    if (auto coordinator = links_.notificationCoordinator()) {
        coordinator->setRecording(notificationEvidence(s));
    }
    if (listener_.overlay) listener_.overlay(s);
    // Availability reaches meeting detection only through its publication;
    // unavailability at once.
    if (!(basis_.isRunning() && recordingAvailable && !holds_.admissionInFlight)) {
        // Reached when any one of the three conditions fails. A snapshot that would allow
        // recording still tells the detector no while an admission is in flight.
        if (auto detector = links_.meetingDetector()) detector->setRecordingAvailable(false);
    }
    // Last, because storage recovery checks whether a notification prompt is rendered, and by now
    // the coordinator has been given this snapshot.
    if (listener_.storageRecovery) listener_.storageRecovery(s);
}

runtime::Async<bool> SnapshotPresentation::writeOverlayState(capture_state::CaptureSnapshot s) {
    assert(onMainExecutor());
    const auto self = basis_.lifetime.lock();
    // Noted before the payload is prepared. If it reads 7 here and 8 after the await, something
    // newer was published meanwhile, and this older payload is dropped.
    const std::uint64_t revision = publication_.statePublicationRevision();
    if (!basis_.isRunning()) co_return false;
    // Runs before the payload is built, so followers hear of the snapshot even when the write is
    // later overtaken or fails.
    presentCaptureSnapshot(s);
    auto preparing = payload_.currentControlStatePayload(std::move(s));
    support::JSON payload = co_await std::move(preparing);
    if (!basis_.isRunning() || publication_.statePublicationRevision() != revision) {
        co_return false;
    }
    auto writing = publication_.writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    if (written) co_return true;
    // Only a write that was tried and failed is reported. Being overtaken or stopped returns false
    // without a report.
    publication_.reportStateWriteFailure("overlay-state-write-failed");
    co_return false;
}

void SnapshotPresentation::attachMeetingDetector(const std::shared_ptr<meeting_detection::MeetingDetector>& detector) {
    assert(onMainExecutor());
    if (!basis_.isRunning()) return;
    // The detector attached before is reset while the link still leads to it. A null argument just
    // detaches it.
    if (auto attached = links_.meetingDetector()) attached->resetRecordingContext();
    links_.detector = detector;
    if (!detector) return;
    detector->setScope(std::nullopt);
    // Reading the snapshot has to wait for the service, so attaching returns first and the
    // detector is shown the snapshot later.
    runtime::spawnDetached(basis_.environment.main,
                           presentAttachedDetectorSnapshot(basis_.lifetime, &basis_, this, basis_.service));
}

void SnapshotPresentation::stop() {
    if (auto detector = links_.meetingDetector()) detector->resetRecordingContext();
}

}  // namespace norvalis::app::control_bridge
