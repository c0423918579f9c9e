// The control-state payload the publications start from, the snapshot that
// is still current for a publication, and the two entry points that write
// the current capture state authoritatively.

#include "bridge_messages.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "bridge_components.hpp"

namespace norvalis::app {

namespace {

namespace PayloadUtilities = NorvalisCaptureControlUtilities;
using PayloadBridge = NorvalisCaptureControlBridge;


rt::Async<VelmoraNorvalisHeadlessSnapshot> refreshedHeadlessSnapshot(
    std::shared_ptr<VelmoraNorvalisHeadlessRuntime> runtime) {
    co_return co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::refreshPublishedState);
}

}  // namespace

rt::Async<std::optional<std::string>> PayloadBridge::projectionMarkerFor(
    std::optional<VelmoraNorvalisCompositeAuthorityEpoch> epoch) {
    // Without an account-scope cache there is no marker to agree with, and
    // without an epoch the cache has none to answer.
    if (!headlessRuntime_ || !epoch) co_return std::nullopt;
    auto cache = headlessRuntime_->collaborators().prewarmedAuthScope;
    if (!cache) co_return std::nullopt;
    auto reading = cache->projectionMarker(std::move(epoch));
    co_return co_await std::move(reading);
}

bool PayloadBridge::handoffQuiescent(const CaptureSnapshot& capture) const {
    // A claimed hand-off with fenced capture admission is quiet unless a
    // permission setup or an overlay action still runs.
    return handoff_->claimOwner().has_value() && capture.admissionFenced && !permissions_->hasSetupTask() &&
           overlay_->actionTaskCount() == 0;
}

void PayloadBridge::applyHeadlessSnapshot(VelmoraNorvalisHeadlessSnapshot snapshot) {
    // Prompts are arbitrated for the account the feature flags were read
    // for.
    if (auto coordinator = notificationCoordinator_.lock()) coordinator->setScope(snapshot.notificationScope);
    // A detection scope that moved is taken from meeting detection at once;
    // the new one reaches it through the detector publication.
    const auto previous = lastHeadlessSnapshot_ ? lastHeadlessSnapshot_->meetingDetectionScope : std::nullopt;
    if (previous != snapshot.meetingDetectionScope) {
        if (auto detector = meetingDetector_.lock()) detector->setScope(std::nullopt);
    }
    ++headlessSnapshotRevision_;
    lastHeadlessSnapshot_ = std::move(snapshot);
    maintenance_->ensureMeetingDetectorStatePublication();
}

rt::Async<JSON> PayloadBridge::controlStatePayload(CaptureSnapshot capture,
                                                   std::optional<VelmoraNorvalisHeadlessSnapshot> headless) {
    // The marker must belong to the same capture and headless data the
    // payload is made of: read it again until nothing moved meanwhile.
    std::optional<std::string> marker;
    if (isRunning()) {
        for (;;) {
            std::uint64_t revision = statePublicationRevision_;
            std::uint64_t headlessRevision = headlessSnapshotRevision_;
            auto reading = projectionMarkerFor(capture.upload.lastRecordingUploadAuthority);
            marker = co_await std::move(reading);
            if (revision == statePublicationRevision_ && headlessRevision == headlessSnapshotRevision_) break;
            if (!isRunning() || !service_) break;
            revision = statePublicationRevision_;
            headlessRevision = headlessSnapshotRevision_;
            auto snapshotting = service_->makeSnapshot();
            capture = co_await std::move(snapshotting);
            if (revision == statePublicationRevision_ && headlessRevision == headlessSnapshotRevision_ &&
                lastHeadlessSnapshot_) {
                headless = *lastHeadlessSnapshot_;
            }
            if (!isRunning()) break;
        }
    }
    const bool quiescent = handoffQuiescent(capture);
    JSON payload = JSON::parse(capture.liveStatePayload().dump());
    const bool systemAudioPending =
        capture.systemAudio == CapturePermissionState::granted && capture.systemAudioRequiresValidation;
    payload["permissions"] = JSON{
        {"microphone", std::string(rawText(capture.microphone))},
        {"systemAudio", systemAudioPending ? std::string("notDetermined") : std::string(rawText(capture.systemAudio))}};
    JSON projection = JSON::object();
    std::optional<std::string> headlessMarker;
    if (headless) {
        projection = JSON::parse(headless->companionProjection().dump());
        headlessMarker = headless->projectionMarker;
    }
    co_return PayloadUtilities::mergeHeadlessProjection(std::move(payload), projection, marker, headlessMarker,
                                                        quiescent);
}

rt::Async<JSON> PayloadBridge::refreshedControlStatePayload(CaptureSnapshot snapshot) {
    std::optional<VelmoraNorvalisHeadlessSnapshot> headless;
    if (auto runtime = headlessRuntime_) {
        auto refreshing = refreshedHeadlessSnapshot(runtime);
        headless = co_await std::move(refreshing);
        applyHeadlessSnapshot(*headless);
    }
    auto building = controlStatePayload(std::move(snapshot), std::move(headless));
    co_return co_await std::move(building);
}

rt::Async<JSON> PayloadBridge::currentControlStatePayload(CaptureSnapshot snapshot) {
    if (!lastHeadlessSnapshot_) {
        auto refreshing = refreshedControlStatePayload(std::move(snapshot));
        co_return co_await std::move(refreshing);
    }
    auto building = controlStatePayload(std::move(snapshot), lastHeadlessSnapshot_);
    co_return co_await std::move(building);
}

rt::Async<std::optional<PayloadBridge::PublicationPair>> PayloadBridge::snapshotForPublication(
    CaptureSnapshot snapshot, JSON payload, std::uint64_t expectedRevision) {
    auto verifying = verifyDescriptorOwnership();
    if (!co_await std::move(verifying)) co_return std::nullopt;
    if (statePublicationRevision_ == expectedRevision) {
        co_return PublicationPair{std::move(snapshot), std::move(payload)};
    }
    if (!service_) co_return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t revision = statePublicationRevision_;
        auto snapshotting = service_->makeSnapshot();
        CaptureSnapshot fresh = co_await std::move(snapshotting);
        auto building = currentControlStatePayload(fresh);
        JSON freshPayload = co_await std::move(building);
        auto checking = verifyDescriptorOwnership();
        if (!co_await std::move(checking)) co_return std::nullopt;
        if (statePublicationRevision_ == revision) {
            // A sync request rides along with the state it was made for.
            if (payload.is_object() && payload.contains("syncRequest")) {
                freshPayload["syncRequest"] = payload["syncRequest"];
            }
            co_return PublicationPair{std::move(fresh), std::move(freshPayload)};
        }
    }
    co_return std::nullopt;
}

rt::Async<std::expected<JSON, ControlError>> PayloadBridge::publishAndProjectState(
    std::optional<CaptureSnapshot> given) {
    const std::uint64_t r0 = statePublicationRevision_;
    CaptureSnapshot snapshot;
    if (given) {
        snapshot = std::move(*given);
    } else {
        if (!service_) co_return std::unexpected(ControlError{bridge_messages::kBridgeStopped});
        auto snapshotting = service_->makeSnapshot();
        snapshot = co_await std::move(snapshotting);
    }
    auto building = currentControlStatePayload(snapshot);
    JSON payload = co_await std::move(building);
    auto pairing = snapshotForPublication(std::move(snapshot), std::move(payload), r0);
    auto pair = co_await std::move(pairing);
    if (!pair) co_return std::unexpected(ControlError{bridge_messages::kBridgeStopped});
    auto writing = writeAuthoritativeState(pair->payload);
    auto written = co_await std::move(writing);
    std::optional<CaptureSnapshot> projected = std::move(pair->snapshot);
    if (!written) {
        // Overtaken by a newer write (a consent transition, another
        // request's change): that one published the state, so the change
        // that asked for this one did not fail. Its answer is the state as
        // it is now, not the overtaken snapshot.
        if (written.error().message != bridge_messages::kStateWriteSuperseded) {
            co_return std::unexpected(written.error());
        }
        projected.reset();
    }
    auto projecting = companionStateProjection(std::move(projected));
    co_return co_await std::move(projecting);
}

rt::Async<void> PayloadBridge::publishCurrentStateReportingFailure() {
    // Its caller rolls back an update claim and must not be cut short.
    try {
        auto publishing = publishCurrentStateOrReport();
        co_await std::move(publishing);
    } catch (...) {
        reportStateWriteFailureOnce();
    }
}

rt::Async<void> PayloadBridge::publishCurrentStateOrReport() {
    const std::uint64_t r0 = statePublicationRevision_;
    if (!service_) {
        reportStateWriteFailureOnce();
        co_return;
    }
    auto snapshotting = service_->makeSnapshot();
    CaptureSnapshot snapshot = co_await std::move(snapshotting);
    auto building = currentControlStatePayload(snapshot);
    JSON payload = co_await std::move(building);
    auto pairing = snapshotForPublication(std::move(snapshot), std::move(payload), r0);
    auto pair = co_await std::move(pairing);
    if (!pair) {
        reportStateWriteFailureOnce();
        co_return;
    }
    auto writing = writeAuthoritativeState(std::move(pair->payload));
    auto written = co_await std::move(writing);
    if (!written) reportStateWriteFailureOnce();
}

}  // namespace norvalis::app
