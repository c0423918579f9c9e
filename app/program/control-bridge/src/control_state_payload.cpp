// The control-state payload the publications start from, the snapshot that
// is still current for a publication, and the entry points that write the
// current capture state authoritatively, the first control state included.

#include "control_state_payload.hpp"

#include <cassert>
#include <chrono>

#include "bridge_messages.hpp"
#include "control_facts.hpp"
#include "descriptor_ownership.hpp"
#include "live_publication.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "parsed_tree.hpp"

namespace norvalis::app::control_bridge {

namespace {

namespace payload_utilities = control_transport::norvalis_capture_control_utilities;

// Takes the shared pointer by value so that the frame keeps the runtime alive until the refresh
// ends. The refresh runs through the runtime's isolation and not directly on the caller's side.
runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> refreshedHeadlessSnapshot(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.published().refreshPublishedState(); });
}

}  // namespace

// Only binds references, so each of these objects must outlive this one. No headless snapshot is
// held at first and both revisions start at 0.
ControlStatePayload::ControlStatePayload(const BridgeBasis& basis, DescriptorOwnership& descriptor, ControlFacts& facts,
                                         LivePublication& publication, const HandoffHolds& handoff,
                                         const WorkInFlight& work, const DetectionLinks& links)
    : basis_(basis),
      descriptor_(descriptor),
      facts_(facts),
      publication_(publication),
      handoff_(handoff),
      work_(work),
      links_(links) {}

// An empty result covers a missing runtime, a missing epoch and a missing cache alike, and the
// payload is then merged without a marker for the capture side.
runtime::Async<std::optional<std::string>> ControlStatePayload::projectionMarkerFor(
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> epoch) {
    // Without an account-scope cache there is no marker to agree with, and
    // without an epoch the cache has none to answer.
    if (!basis_.headlessRuntime || !epoch) co_return std::nullopt;
    auto cache = basis_.headlessRuntime->collaborators().auth.prewarmedAuthScope;
    if (!cache) co_return std::nullopt;
    auto reading = cache->projectionMarker(std::move(epoch));
    co_return co_await std::move(reading);
}

// Judges the capture it is given, together with the claim and the running work as they are now. A
// held claim with fenced admission still gives false while any work is in flight.
bool ControlStatePayload::handoffQuiescent(const capture_state::CaptureSnapshot& capture) const {
    return handoff_.claimOwner.has_value() && capture.admissionFenced && !work_.any();
}

void ControlStatePayload::applyHeadlessSnapshot(settings::VelmoraNorvalisHeadlessSnapshot snapshot) {
    assert(onMainExecutor());
    // Prompts are arbitrated for the account the feature flags were read
    // for.
    if (auto coordinator = links_.notificationCoordinator()) coordinator->setScope(snapshot.notificationScope);
    // A detection scope that moved is taken from meeting detection at once;
    // the new one reaches it through the detector publication.
    const auto previous = lastHeadlessSnapshot_ ? lastHeadlessSnapshot_->meetingDetectionScope : std::nullopt;
    // Before the first snapshot the previous scope counts as empty, so a first snapshot that
    // carries a scope also clears the detector, while one without a scope leaves it alone.
    if (previous != snapshot.meetingDetectionScope) {
        if (auto detector = links_.meetingDetector()) detector->setScope(std::nullopt);
    }
    // Counts each application, equal snapshots included. A payload being built compares this
    // number before and after its awaits to notice that a snapshot was applied meanwhile.
    ++headlessSnapshotRevision_;
    // At rest every heartbeat applies the snapshot it applied last: nothing
    // is derived from it again.
    if (!lastHeadlessSnapshot_ || *lastHeadlessSnapshot_ != snapshot) {
        auto projection = snapshot.companionProjection();
        // The first test also guards the pointer access in the last one. If only a field outside
        // the projection and marker changed, the snapshot is replaced below but the payload
        // revision stays, say at 4, while the snapshot revision goes from 9 to 10.
        if (!lastHeadlessSnapshot_ || projection != lastHeadlessProjection_ ||
            snapshot.projectionMarker != lastHeadlessSnapshot_->projectionMarker) {
            ++headlessPayloadRevision_;
            lastHeadlessProjection_ = std::move(projection);
        }
        // Has to come after the comparisons, which need the previous snapshot, and it leaves the
        // argument moved from.
        lastHeadlessSnapshot_ = std::move(snapshot);
    }
    // Called for equal snapshots too, and last, so that the listener finds the new snapshot and
    // both revisions in place.
    if (headlessApplied_) headlessApplied_();
}

// Works in three steps: settle on a marker that matches the data, answer from the last build if
// its four inputs are equal, otherwise build and remember. The result is a copy, so a caller may
// add entries without changing the remembered payload.
runtime::Async<support::JSON> ControlStatePayload::controlStatePayload(
    capture_state::CaptureSnapshot capture, std::optional<settings::VelmoraNorvalisHeadlessSnapshot> headless) {
    assert(onMainExecutor());
    // The marker must belong to the same capture and headless data the
    // payload is made of: read it again until nothing moved meanwhile.
    std::optional<std::string> marker;
    if (basis_.isRunning()) {
        for (;;) {
            // Both counters are read before the await and compared after it. If the publication
            // revision goes from 5 to 6 during the marker read, that marker is not accepted: a new
            // capture is made and the marker is read again for its authority.
            std::uint64_t revision = publication_.statePublicationRevision();
            std::uint64_t headlessRevision = headlessSnapshotRevision_;
            auto reading = projectionMarkerFor(capture.upload.lastRecordingUploadAuthority);
            marker = co_await std::move(reading);
            if (revision == publication_.statePublicationRevision() && headlessRevision == headlessSnapshotRevision_)
                break;
            // Without a running bridge or a service no fresh capture can be made, so the loop ends
            // with the marker it has.
            if (!basis_.isRunning() || !basis_.service) break;
            // The counters are read again because the check below covers only the await for the
            // capture, not the marker read before it.
            revision = publication_.statePublicationRevision();
            headlessRevision = headlessSnapshotRevision_;
            auto snapshotting = basis_.service->makeSnapshot();
            capture = co_await std::move(snapshotting);
            if (revision == publication_.statePublicationRevision() && headlessRevision == headlessSnapshotRevision_ &&
                lastHeadlessSnapshot_) {
                headless = *lastHeadlessSnapshot_;
            }
            if (!basis_.isRunning()) break;
        }
    }
    // Computed after the loop because the loop may have replaced the capture. There is no await
    // from here to the end, so nothing else on the main executor can change the remembered payload
    // in between.
    const bool quiescent = handoffQuiescent(capture);
    // The flag and the marker are compared first, as they are cheap next to the whole capture and
    // headless snapshots.
    if (lastBuilt_ && lastBuilt_->quiescent == quiescent && lastBuilt_->marker == marker &&
        lastBuilt_->capture == capture && lastBuilt_->headless == headless) {
        co_return lastBuilt_->payload;
    }
    BuiltPayload built{capture, headless, marker, quiescent, support::JSON()};
    support::JSON payload = parsedTree(capture.liveStatePayload());
    // A grant that still needs validation is shown as undecided. Granted with validation pending
    // gives "notDetermined"; a denied permission keeps its own word whatever the validation flag
    // says.
    const bool systemAudioPending =
        capture.systemAudio == capture_state::CapturePermissionState::granted && capture.systemAudioRequiresValidation;
    payload["permissions"] = support::JSON{
        {"microphone", std::string(rawText(capture.microphone))},
        {"systemAudio", systemAudioPending ? std::string("notDetermined") : std::string(rawText(capture.systemAudio))}};
    // Without a headless snapshot an empty object and no marker go into the merge.
    support::JSON projection = support::JSON::object();
    std::optional<std::string> headlessMarker;
    if (headless) {
        projection = parsedTree(headless->companionProjection());
        headlessMarker = headless->projectionMarker;
    }
    built.payload =
        payload_utilities::mergeHeadlessProjection(std::move(payload), projection, marker, headlessMarker, quiescent);
    // Stored only once the payload is complete, so an exception while building leaves the previous
    // build in place.
    lastBuilt_ = std::move(built);
    co_return lastBuilt_->payload;
}

runtime::Async<support::JSON> ControlStatePayload::refreshedControlStatePayload(
    capture_state::CaptureSnapshot snapshot) {
    assert(onMainExecutor());
    std::optional<settings::VelmoraNorvalisHeadlessSnapshot> headless;
    // The local copy keeps the runtime alive across the refresh. Without a runtime the payload is
    // built with no headless snapshot passed in, and none is applied.
    if (auto runtime = basis_.headlessRuntime) {
        auto refreshing = refreshedHeadlessSnapshot(runtime);
        headless = co_await std::move(refreshing);
        // Applied before building, so that the builder's first reading of the snapshot revision
        // already includes this application.
        applyHeadlessSnapshot(*headless);
    }
    auto building = controlStatePayload(std::move(snapshot), std::move(headless));
    co_return co_await std::move(building);
}

// Once a snapshot has been applied, the runtime is not asked again from here. Without a runtime
// the refreshed path applies nothing, so by itself it is taken again on the next call.
runtime::Async<support::JSON> ControlStatePayload::currentControlStatePayload(capture_state::CaptureSnapshot snapshot) {
    assert(onMainExecutor());
    if (!lastHeadlessSnapshot_) {
        auto refreshing = refreshedControlStatePayload(std::move(snapshot));
        co_return co_await std::move(refreshing);
    }
    auto building = controlStatePayload(std::move(snapshot), lastHeadlessSnapshot_);
    co_return co_await std::move(building);
}

runtime::Async<std::optional<ControlStatePayload::PublicationPair>> ControlStatePayload::snapshotForPublication(
    capture_state::CaptureSnapshot snapshot, support::JSON payload, std::uint64_t expectedRevision) {
    assert(onMainExecutor());
    // Ownership comes first, even when the revision has not moved: a pair is never handed out once
    // the endpoint belongs to someone else.
    auto verifying = descriptor_.verify();
    if (!co_await std::move(verifying)) co_return std::nullopt;
    // Compared after the await above, so a write during the ownership check is noticed. With 12
    // expected and 12 found the given pair is returned; with 13 a fresh one is made.
    if (publication_.statePublicationRevision() == expectedRevision) {
        co_return PublicationPair{std::move(snapshot), std::move(payload)};
    }
    if (!basis_.service) co_return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt measures against the revision at its own start, not against the caller's
        // expected one, which has already passed.
        const std::uint64_t revision = publication_.statePublicationRevision();
        auto snapshotting = basis_.service->makeSnapshot();
        capture_state::CaptureSnapshot fresh = co_await std::move(snapshotting);
        auto building = currentControlStatePayload(fresh);
        support::JSON freshPayload = co_await std::move(building);
        // Checked before the revision so that no await lies between the comparison below and the
        // return.
        auto checking = descriptor_.verify();
        if (!co_await std::move(checking)) co_return std::nullopt;
        if (publication_.statePublicationRevision() == revision) {
            // A sync request rides along with the state it was made for.
            if (payload.is_object() && payload.contains("syncRequest")) {
                freshPayload["syncRequest"] = payload["syncRequest"];
            }
            co_return PublicationPair{std::move(fresh), std::move(freshPayload)};
        }
    }
    // The state moved during each of the three attempts; giving up keeps a steady stream of writes
    // from holding the caller forever.
    co_return std::nullopt;
}

runtime::Async<std::expected<support::JSON, control_transport::ControlError>>
ControlStatePayload::publishAndProjectState(std::optional<capture_state::CaptureSnapshot> given) {
    assert(onMainExecutor());
    // Read before any await, so that a write during the snapshot or the payload build is seen when
    // the pair is checked. For a snapshot given by the caller, it covers only the time since this
    // call.
    const std::uint64_t r0 = publication_.statePublicationRevision();
    capture_state::CaptureSnapshot snapshot;
    if (given) {
        snapshot = std::move(*given);
    } else {
        if (!basis_.service)
            co_return std::unexpected(control_transport::ControlError{bridge_messages::kBridgeStopped});
        auto snapshotting = basis_.service->makeSnapshot();
        snapshot = co_await std::move(snapshotting);
    }
    auto building = currentControlStatePayload(snapshot);
    support::JSON payload = co_await std::move(building);
    auto pairing = snapshotForPublication(std::move(snapshot), std::move(payload), r0);
    auto pair = co_await std::move(pairing);
    if (!pair) co_return std::unexpected(control_transport::ControlError{bridge_messages::kBridgeStopped});
    auto writing = publication_.writeAuthoritativeState(pair->payload);
    auto written = co_await std::move(writing);
    std::optional<capture_state::CaptureSnapshot> projected = std::move(pair->snapshot);
    if (!written) {
        // Overtaken by a newer write (a consent transition, another
        // request's change): that one published the state, so the change
        // that asked for this one did not fail. Its answer is the state as
        // it is now, not the overtaken snapshot.
        if (written.error().kind != control_transport::ControlError::Kind::superseded) {
            co_return std::unexpected(written.error());
        }
        projected.reset();
    }
    // With a snapshot the projection is made for the state just written; with none it is left to
    // the facts component to use the present state.
    auto projecting = facts_.companionStateProjection(std::move(projected));
    co_return co_await std::move(projecting);
}

runtime::Async<bool> ControlStatePayload::publishCurrentState() {
    assert(onMainExecutor());
    const std::uint64_t revision = publication_.statePublicationRevision();
    if (!basis_.service) co_return false;
    // A snapshot with the upload status read anew from the core.
    auto snapshotting = basis_.service->snapshot();
    capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
    // Checked after each long await: a write that happened meanwhile is newer than this snapshot,
    // and going on would put older state over it. If the revision was 20 at the start and is 21
    // here, the answer is false and nothing is reported.
    if (publication_.statePublicationRevision() != revision || !basis_.isRunning()) co_return false;
    auto preparing = refreshedControlStatePayload(std::move(snapshot));
    support::JSON payload = co_await std::move(preparing);
    // The refresh asks the runtime and suspends again, so the check above no longer holds and is
    // repeated just before the write.
    if (publication_.statePublicationRevision() != revision || !basis_.isRunning()) co_return false;
    auto writing = publication_.writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    if (written) co_return true;
    publication_.reportStateWriteFailure("overlay-state-write-failed");
    co_return false;
}

runtime::Async<std::expected<void, control_transport::VelmoraNorvalisInitialControlPublicationError>>
ControlStatePayload::publishInitialState(std::span<const std::uint64_t, 3> retryNanoseconds) {
    assert(onMainExecutor());
    using Failure = control_transport::VelmoraNorvalisInitialControlPublicationError;
    // The local copy serves both calls below, whatever happens to the basis's member during the
    // awaits.
    auto service = basis_.service;
    if (!service) co_return std::unexpected(Failure::unavailable);
    // Awaited before the snapshot is made, so that the first state is not built from a permission
    // read earlier.
    auto refreshing = service->refreshMicrophonePermission();
    co_await std::move(refreshing);
    auto snapshotting = service->makeSnapshot();
    capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
    if (!basis_.isRunning() || !descriptor_.owns()) co_return std::unexpected(Failure::inactive);
    auto preparing = refreshedControlStatePayload(std::move(snapshot));
    const support::JSON payload = co_await std::move(preparing);

    // Attempts run from 0 to 3 and all write the same payload, which is built once above. A
    // failure of attempt 0 sleeps for entry 0, and a failure of attempt 2 for entry 2.
    for (std::size_t attempt = 0;; ++attempt) {
        // Asked again on each pass because the bridge may have stopped, or lost the descriptor,
        // during the sleep.
        if (!basis_.isRunning() || !descriptor_.owns()) co_return std::unexpected(Failure::inactive);
        auto writing = publication_.writeAuthoritativeState(payload);
        auto written = co_await std::move(writing);
        if (written) co_return std::expected<void, Failure>{};
        publication_.reportStateWriteFailureOnce();
        publication_.reportCoordinatorFailure(ControlBridgeCoordinator::FailureStage::statePublication);
        // The limit must be tested before the sleep: the array has three entries, so attempt 3 has
        // no delay to look up. A stop noticed right after a failed write also ends as unavailable.
        if (!basis_.isRunning() || !descriptor_.owns() || attempt == 3) co_return std::unexpected(Failure::unavailable);
        // Without a clock the next attempt follows at once. A sleep that answers false ends the
        // publication as inactive.
        if (const auto& clock = basis_.environment.clock) {
            auto sleeping = clock->sleepFor(std::chrono::nanoseconds(retryNanoseconds[attempt]));
            if (!co_await std::move(sleeping)) co_return std::unexpected(Failure::inactive);
        }
    }
}

runtime::Async<void> ControlStatePayload::publishCurrentStateReportingFailure() {
    assert(onMainExecutor());
    // Its caller rolls back an update claim and must not be cut short.
    try {
        // The await is inside the try block because an exception thrown in the inner coroutine
        // comes out there.
        auto publishing = publishCurrentStateOrReport();
        co_await std::move(publishing);
    } catch (...) {
        publication_.reportStateWriteFailureOnce();
    }
}

// Follows the same steps as the projecting publication, but each failure it finds ends in the
// report latch and not in a returned error. Exceptions are left to its caller.
runtime::Async<void> ControlStatePayload::publishCurrentStateOrReport() {
    const std::uint64_t r0 = publication_.statePublicationRevision();
    if (!basis_.service) {
        publication_.reportStateWriteFailureOnce();
        co_return;
    }
    auto snapshotting = basis_.service->makeSnapshot();
    capture_state::CaptureSnapshot snapshot = co_await std::move(snapshotting);
    auto building = currentControlStatePayload(snapshot);
    support::JSON payload = co_await std::move(building);
    auto pairing = snapshotForPublication(std::move(snapshot), std::move(payload), r0);
    auto pair = co_await std::move(pairing);
    if (!pair) {
        // No pair means that ownership was lost, the service is gone, or the state kept moving
        // through all attempts.
        publication_.reportStateWriteFailureOnce();
        co_return;
    }
    auto writing = publication_.writeAuthoritativeState(std::move(pair->payload));
    auto written = co_await std::move(writing);
    if (!written) publication_.reportStateWriteFailureOnce();
}

}  // namespace norvalis::app::control_bridge
