// The control-state payload: permission words, the protected ids against
// the projection markers, the headless snapshot fetched once, the snapshot
// kept current for a publication and the two authoritative entry points.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace norvalis::app::control_bridge {
namespace {

using namespace control_bridge_test;

// Builds control-state payloads from a capture snapshot and a headless snapshot and checks which
// fields appear, when a snapshot is fetched or taken again, and what a publication returns.
// makeObserved gives a bridge whose failure reports land in the fixture's list, where a test can
// compare them. moveRevisionOnSnapshots hooks the scripted service so that a real authoritative
// write lands while the bridge is taking a snapshot, which raises the revision under it.
// deliveredSnapshot is the shared capture input; it carries a meeting id that the payload holds
// back unless the capture-side and headless markers agree.
class PayloadTest : public BridgeFixture {
protected:
    // A failed make is noted as a non-fatal expectation and gives null, because a function that
    // returns a value cannot use ASSERT. Callers therefore assert the pointer before they use it.
    // The failure callback captures the fixture, so it must not be called after the fixture is
    // gone.
    std::shared_ptr<Bridge> makeObserved() {
        auto environmentOfTest = environment();
        environmentOfTest.captureFailure = [this](observability::CrashReportVelmoraNorvalisFailure failure) {
            failures.push_back(failure);
        };
        auto made = make(configuration(), environmentOfTest);
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    // Every snapshot the service hands out moves the publication revision,
    // `times` times in all, as a state write landing meanwhile would.
    // Work that overtakes the bridge's publication the first `times` it
    // runs: an authoritative write of its own.
    static std::function<runtime::Async<void>()> revisionMover(const std::shared_ptr<Bridge>& bridge, int times) {
        // Shared, because std::function may copy the lambda and every call starts a new coroutine;
        // they must all spend the same budget.
        auto left = std::make_shared<int>(times);
        // Weak, because the service keeps the hook: a strong pointer would hold the bridge alive
        // for as long as the hook is set.
        std::weak_ptr<Bridge> weak = bridge;
        // The captures live in the closure and not in the coroutine frame, so the stored function
        // must stay in place while the body still reads them.
        return [weak, left]() -> runtime::Async<void> {
            // The strong pointer stays in the coroutine frame, so the bridge outlives the write
            // awaited below.
            auto current = weak.lock();
            if (!current || *left <= 0) co_return;
            // Counted down before the write is awaited: a hook call made while that write runs
            // sees the smaller count, so the writes cannot nest without end.
            --*left;
            auto writing = TestAccess::publication(*current).writeAuthoritativeState(statePayload("idle"));
            co_await std::move(writing);
        };
    }
    void moveRevisionOnSnapshots(const std::shared_ptr<Bridge>& bridge, int times) {
        // Replaces the earlier hook together with its counter, so each call starts from a full
        // count and nothing left over is added.
        service->duringSnapshot = revisionMover(bridge, times);
    }
    std::vector<observability::CrashReportVelmoraNorvalisFailure> failures;
};

// A delivered recording whose meeting id the capture payload names.
capture_state::CaptureSnapshot deliveredSnapshot() {
    capture_state::CaptureSnapshot snapshot;
    snapshot.microphone = capture_state::CapturePermissionState::granted;
    snapshot.systemAudio = capture_state::CapturePermissionState::granted;
    snapshot.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    snapshot.uploadObservationAvailable = true;
    // No upload authority is set, so the capture side has no projection marker by default. A test
    // that wants one sets lastRecordingUploadAuthority itself.
    snapshot.upload.lastRecordingUpload = capture_state::CaptureLastRecordingUpload{
        "intent-1", capture_state::CaptureUploadPhase::uploaded, true, std::string("meeting-1"), false};
    return snapshot;
}

TEST_F(PayloadTest, PermissionWordsAndProtectedIdsWithoutACaptureSideMarker) {
    struct Row {
        capture_state::CapturePermissionState systemAudio;
        bool requiresValidation;
        const char* word;
    };
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    settings::VelmoraNorvalisHeadlessSnapshot headless;
    headless.projectionMarker = "NS.4";
    // Looks at the raw capture payload first. If it named no meeting id, the absence checks below
    // would pass without anything having been held back.
    ASSERT_TRUE(deliveredSnapshot().liveStatePayload()["upload"].contains("completedMeetingId"))
        << "the fixture must carry a protected id";
    // The validation flag changes the word only for a granted permission: granted with true reads
    // notDetermined, while denied with true stays denied.
    for (const auto& row : {Row{capture_state::CapturePermissionState::granted, true, "notDetermined"},
                            Row{capture_state::CapturePermissionState::granted, false, "granted"},
                            Row{capture_state::CapturePermissionState::denied, true, "denied"},
                            Row{capture_state::CapturePermissionState::unsupported, false, "unsupported"}}) {
        SCOPED_TRACE(row.word);
        auto capture = deliveredSnapshot();
        capture.systemAudio = row.systemAudio;
        capture.systemAudioRequiresValidation = row.requiresValidation;
        const support::JSON payload = drive(TestAccess::payload(*bridge).controlStatePayload(capture, headless));
        // Compares the whole permissions object, so an unexpected extra key fails as well as a
        // wrong word.
        EXPECT_EQ(payload["permissions"], (support::JSON{{"microphone", "granted"}, {"systemAudio", row.word}}));
        // The headless marker alone does not let the ids through.
        EXPECT_EQ(payload["headless"]["_projectionRevision"], "NS.4");
        EXPECT_FALSE(payload["upload"].contains("completedMeetingId"));
        EXPECT_FALSE(payload["upload"].contains("completedRecordingId"));
        EXPECT_FALSE(payload.contains("handoffQuiescent")) << "absent, not false, while no hand-off is claimed";
        EXPECT_TRUE(payload.contains("settings") && payload.contains("policy"));
    }
}

TEST_F(PayloadTest, ProtectedIdsStayOnlyWhenBothMarkersArePresentAndEqual) {
    struct Row {
        const char* name;
        // Whether the capture's upload carries the cache's current epoch, which gives the capture
        // side its marker.
        bool currentAuthority;
        std::optional<std::string> headlessMarker;  // "current" stands for the cache's marker
        bool kept;
    };
    // The same cache backs the bridge's runtime and supplies the epoch and marker used below;
    // without that the two sides could not be made equal.
    auto cache = openedCache('a');
    auto configured = configuration();
    configured.headlessRuntime = headlessRuntime(cache);
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    const auto current = cache->currentProjectionMarker();
    // Without a value here the row of equal markers would compare two missing ones and no longer
    // test what it names.
    ASSERT_TRUE(current.has_value());
    // Each of the last three rows breaks one side of the match. The NS.0 row counts as a mismatch
    // only while the cache's own marker is something else.
    for (const auto& row :
         {Row{"equal markers", true, "current", true}, Row{"another headless marker", true, "NS.0", false},
          Row{"no headless marker", true, std::nullopt, false},
          Row{"no upload authority, so no capture-side marker", false, "current", false}}) {
        SCOPED_TRACE(row.name);
        auto capture = deliveredSnapshot();
        if (row.currentAuthority) capture.upload.lastRecordingUploadAuthority = cache->currentEpoch();
        settings::VelmoraNorvalisHeadlessSnapshot headless;
        // The comparison is between optionals, so nullopt is simply unequal to the placeholder and
        // passes through as no marker, just as NS.0 passes through as itself.
        headless.projectionMarker =
            row.headlessMarker == std::optional<std::string>("current") ? current : row.headlessMarker;
        const support::JSON payload = drive(TestAccess::payload(*bridge).controlStatePayload(capture, headless));
        EXPECT_EQ(payload["upload"].contains("completedMeetingId"), row.kept) << payload["upload"].dump();
    }
}

// A payload asked for again from the values it was made of is that one;
// any value that moved gives a payload of its own.
TEST_F(PayloadTest, APayloadAskedForAgainFollowsEveryValueItIsMadeOf) {
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    auto capture = deliveredSnapshot();
    settings::VelmoraNorvalisHeadlessSnapshot headless;
    headless.projectionMarker = "NS.1";
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* microphone;
        const char* marker;
    };
    // The steps build on one another through the references they capture: the step that sets NS.2
    // leaves the microphone denied, so its row expects denied with NS.2. Reordering them means
    // changing the expected words.
    const Step steps[] = {
        {"the first", [] {}, "granted", "NS.1"},
        {"the same values again", [] {}, "granted", "NS.1"},
        {"the microphone denied", [&] { capture.microphone = capture_state::CapturePermissionState::denied; }, "denied",
         "NS.1"},
        {"another headless snapshot", [&] { headless.projectionMarker = "NS.2"; }, "denied", "NS.2"},
        {"both as at first",
         [&] {
             // Going back to the first values after others were asked for would expose an answer
             // that is kept without comparing what it was made of.
             capture.microphone = capture_state::CapturePermissionState::granted;
             headless.projectionMarker = "NS.1";
         },
         "granted", "NS.1"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const support::JSON payload = drive(TestAccess::payload(*bridge).controlStatePayload(capture, headless));
        EXPECT_EQ(payload["permissions"]["microphone"], step.microphone);
        EXPECT_EQ(payload["headless"]["_projectionRevision"], step.marker);
    }
}

// The companion state asked for again (as every "companion.getState" asks)
// is the same document while nothing its facts are made of moved, and shows
// each fact that moved between two requests in the next answer: the
// capture snapshot, a publication's revision, the store's bootstrap and the
// parts the program could not reach.
TEST_F(PayloadTest, AStateAskedForAgainFollowsEveryFactItIsMadeOf) {
    // Declared ahead of the bridge, whose hook reads it by reference, so that it is destroyed
    // after the bridge pointer.
    support::JSON unavailable = support::JSON::array();
    auto configured = configuration();
    configured.hooks.unavailableParts = [&unavailable] { return unavailable; };
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    service->nextSnapshot = deliveredSnapshot();
    struct Step {
        const char* name;
        std::function<void()> change;
        // Whether the whole document must differ from that of the step before. The first step has
        // no predecessor, so its value is not checked.
        bool moves;
        const char* microphone;
    };
    const Step steps[] = {
        {"the first", [] {}, true, "granted"},
        {"the same facts again", [] {}, false, "granted"},
        {"the microphone denied",
         [&] { service->nextSnapshot.microphone = capture_state::CapturePermissionState::denied; }, true, "denied"},
        {"a publication recorded",
         [&] {
             // An ASSERT in a lambda leaves only the lambda, so the loop still goes on to query
             // the state after a failed write.
             const auto written = drive(TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle")));
             ASSERT_TRUE(written.has_value()) << written.error().message;
         },
         true, "denied"},
        {"the store's bootstrap awaited", [&] { service->awaitingBootstrap = true; }, true, "denied"},
        {"a part out of reach",
         [&] {
             unavailable =
                 support::JSON::array({support::JSON{{"part", "sound-server"}, {"reason", "no server answered"}}});
         },
         true, "denied"},
        {"the same facts once more", [] {}, false, "denied"},
        {"as at first",
         [&] {
             // Only the service's facts and the unavailable parts go back. The revision raised by
             // the earlier write stays, so the document is compared with the step before and not
             // with the first one.
             service->nextSnapshot.microphone = capture_state::CapturePermissionState::granted;
             service->awaitingBootstrap = false;
             unavailable = support::JSON::array();
         },
         true, "granted"},
    };
    std::optional<support::JSON> previous;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto state = drive(TestAccess::facts(*bridge).companionStateProjection(std::nullopt));
        ASSERT_TRUE(state.has_value()) << state.error().message;
        EXPECT_EQ((*state)["recording"]["permissions"]["microphone"]["status"], step.microphone) << state->dump();
        // The document shows the larger of the two counters. With revision 2 and next sequence 3,
        // for example, it shows 3.
        EXPECT_EQ((*state)["revision"], std::max(TestAccess::publication(*bridge).statePublicationRevision(),
                                                 TestAccess::publication(*bridge).nextStatePublicationSequence()));
        if (previous) {
            // Works in both directions: a stale answer fails where a fact moved, and a field that
            // changes by itself fails where nothing did.
            EXPECT_EQ(*state != *previous, step.moves) << state->dump();
        }
        previous = *state;
    }
}

TEST_F(PayloadTest, WithoutAHeadlessSnapshotYetOneIsFetchedAppliedAndThenReused) {
    auto configured = configuration();
    configured.headlessRuntime = headlessRuntime();
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    // Making the bridge does not fetch a headless snapshot; the first request for the current
    // payload does.
    EXPECT_FALSE(TestAccess::payload(*bridge).lastHeadlessSnapshot().has_value());
    const support::JSON first = drive(TestAccess::payload(*bridge).currentControlStatePayload(deliveredSnapshot()));
    EXPECT_EQ(TestAccess::payload(*bridge).headlessSnapshotRevision(), 1u);
    ASSERT_TRUE(TestAccess::payload(*bridge).lastHeadlessSnapshot().has_value());
    EXPECT_TRUE(first.contains("headless"));
    const support::JSON second = drive(TestAccess::payload(*bridge).currentControlStatePayload(deliveredSnapshot()));
    // This is what shows the reuse. Equal documents alone would not, since a second fetch could
    // bring the same content; applying it would have raised the revision to 2.
    EXPECT_EQ(TestAccess::payload(*bridge).headlessSnapshotRevision(), 1u) << "the applied snapshot is reused";
    EXPECT_EQ(second, first);
}

TEST_F(PayloadTest, ASnapshotForPublicationIsRetakenAtMostThreeTimesAndKeepsTheSyncRequest) {
    struct Row {
        int moves;
        bool paired;
    };
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = deliveredSnapshot();
    const support::JSON given = statePayload("idle", {{"syncRequest", {{"attemptId", "a/1"}}}});
    // Each move spoils one retake. With 2 moves the first two are overtaken and the third holds,
    // so there is a pair; with 3 moves all three are lost and the result is empty.
    for (const auto& row : {Row{0, true}, Row{1, true}, Row{2, true}, Row{3, false}}) {
        SCOPED_TRACE(row.moves);
        moveRevisionOnSnapshots(bridge, row.moves);
        // An expected revision that is already stale forces the retakes.
        const auto expected = TestAccess::publication(*bridge).statePublicationRevision() + 100;
        // A row raises the revision by at most 3, so the moves cannot reach an expected value set
        // 100 above it by accident.
        const auto pair = drive(
            TestAccess::payload(*bridge).snapshotForPublication(capture_state::CaptureSnapshot{}, given, expected));
        EXPECT_EQ(pair.has_value(), row.paired);
        if (pair) {
            // The retaken payload is built from the service's snapshot, which the test gave no
            // sync request. Finding one here means it was carried over from the given payload;
            // otherwise the request would be lost with each retake.
            ASSERT_TRUE(pair->payload.contains("syncRequest"));
            EXPECT_EQ(pair->payload.at("syncRequest"), given.at("syncRequest"));
            EXPECT_EQ(pair->payload.value("status", ""), "idle");
            EXPECT_TRUE(pair->payload.contains("permissions"));
        }
    }
    // A revision still as expected keeps the given pair untouched.
    service->duringSnapshot = nullptr;
    const auto kept = drive(TestAccess::payload(*bridge).snapshotForPublication(
        capture_state::CaptureSnapshot{}, given, TestAccess::publication(*bridge).statePublicationRevision()));
    ASSERT_TRUE(kept.has_value());
    // A retake would have put a payload built from the service's snapshot here, so equality with
    // the given one shows that none was made.
    EXPECT_EQ(kept->payload, given);
    // A descriptor that is no longer ours gives nothing.
    std::filesystem::remove(bridge->descriptorURL());
    // The revision is as expected in this call too, so the missing descriptor alone accounts for
    // the empty result: ownership is checked even when no retake is needed.
    EXPECT_FALSE(
        drive(TestAccess::payload(*bridge).snapshotForPublication(
                  capture_state::CaptureSnapshot{}, given, TestAccess::publication(*bridge).statePublicationRevision()))
            .has_value());
}

TEST_F(PayloadTest, PublishingTheCurrentStateProjectsItOrFailsAsStopped) {
    auto bridge = makeObserved();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = deliveredSnapshot();

    const auto projected = drive(TestAccess::payload(*bridge).publishAndProjectState(std::nullopt));
    ASSERT_TRUE(projected.has_value()) << projected.error().message;
    EXPECT_TRUE(projected->contains("recording"));
    // The state is projected after its write, so it already shows the sequence the next
    // publication will take.
    EXPECT_EQ((*projected)["revision"], TestAccess::publication(*bridge).nextStatePublicationSequence());
    // The text that was sent holds the meeting id back as well, because the capture has no marker
    // of its own.
    EXPECT_FALSE(support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload())["upload"].contains(
        "completedMeetingId"));

    // A write overtaken while it publishes is no failure of the change that
    // asked for it: the newer write published the state, and the answer is
    // the state as it is now.
    const auto revisionBefore = TestAccess::publication(*bridge).statePublicationRevision();
    // Hooked into the summary and not the snapshot, so that the write already in progress is
    // overtaken and no snapshot has to be taken again.
    service->duringSummary = revisionMover(bridge, 1);
    const auto afterOvertaking = drive(TestAccess::payload(*bridge).publishAndProjectState(std::nullopt));
    // Makes sure the overtaking really happened, as the checks below would also pass after an
    // ordinary write. From revision r the bridge's own write makes r + 1 and the hook's write r +
    // 2.
    ASSERT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), revisionBefore + 2)
        << "its own write and the overtaking one";
    ASSERT_TRUE(afterOvertaking.has_value()) << afterOvertaking.error().message;
    EXPECT_TRUE(afterOvertaking->contains("recording"));
    EXPECT_EQ((*afterOvertaking)["revision"], TestAccess::publication(*bridge).nextStatePublicationSequence());
    service->duringSummary = nullptr;

    // The first snapshot plus three retakes all overtaken.
    moveRevisionOnSnapshots(bridge, 4);
    // A count of 3 would not be enough: the first snapshot and two retakes would use it up, and
    // the third retake would hold and be published.
    const auto overtaken = drive(TestAccess::payload(*bridge).publishAndProjectState(std::nullopt));
    ASSERT_FALSE(overtaken.has_value());
    // The bridge is still running here. Giving up after the retakes answers with the same message
    // as a stop.
    EXPECT_EQ(overtaken.error().message, "control bridge stopped");

    // The reporting form reports instead of failing.
    EXPECT_TRUE(failures.empty());
    // The four earlier moves are spent, so this attempt needs a fresh count to fail in the same
    // way.
    moveRevisionOnSnapshots(bridge, 4);
    // The form above hands its error to the caller and left the failure list empty. This one
    // returns nothing, so the report and its flag are the only trace of the failure.
    driveVoid(TestAccess::payload(*bridge).publishCurrentStateReportingFailure());
    EXPECT_EQ(failures, std::vector<observability::CrashReportVelmoraNorvalisFailure>{
                            observability::CrashReportVelmoraNorvalisFailure::bridgeStateWrite});
    EXPECT_TRUE(TestAccess::publication(*bridge).hasReportedStateWriteFailure());
    service->duringSnapshot = nullptr;
    driveVoid(TestAccess::payload(*bridge).publishCurrentStateReportingFailure());
    EXPECT_FALSE(TestAccess::publication(*bridge).hasReportedStateWriteFailure()) << "a good write re-arms the report";
}

}  // namespace
}  // namespace norvalis::app::control_bridge
