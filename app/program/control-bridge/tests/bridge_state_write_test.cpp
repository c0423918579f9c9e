// Authoritative state writes under the revision fence, the one-time failure
// report, and the termination-signal admission, on a bridge with the real
// coordinator and core owner.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace norvalis::app::control_bridge {
namespace {

using namespace control_bridge_test;

// Sends authoritative states through the bridge's publication and watches the revision, the count
// of writes in flight and the last payload sent. A write takes its revision when it begins, even
// if it then fails, and one that finds a newer revision ends as superseded. makeRecording builds
// the bridge and collects its failure reports so that a test can count them. Work moves on while a
// test pumps or drives it, and the retry waits follow a clock the test advances by hand. The
// signal admission is checked on the same kind of bridge, through the token it hands out.
class StateWriteTest : public BridgeFixture {
protected:
    // Returns null after a failed make, which is noted without ending the test, so callers assert
    // the pointer first. The callback writes into the fixture and must not run after it is gone.
    std::shared_ptr<Bridge> makeRecording() {
        auto configured = configuration();
        auto environmentOfTest = environment();
        environmentOfTest.captureFailure = [this](observability::CrashReportVelmoraNorvalisFailure failure) {
            failures.push_back(failure);
        };
        auto made = make(configured, environmentOfTest);
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    // One list for all bridges a test makes, in the order of the reports; an entry does not tell
    // which bridge it came from.
    std::vector<observability::CrashReportVelmoraNorvalisFailure> failures;
};

using WriteResult = std::expected<void, control_transport::ControlError>;

TEST_F(StateWriteTest, TheLaterOfTwoBackToBackWritesWinsAndTheCountEndsAtZero) {
    auto bridge = makeRecording();
    ASSERT_TRUE(bridge);
    // Shared slots, because the detached coroutines fill them later and may still hold them after
    // a failed assertion has left the test.
    auto first = std::make_shared<std::optional<WriteResult>>();
    auto second = std::make_shared<std::optional<WriteResult>>();
    // Both start before either is resumed, as two main-thread tasks do.
    runtime::spawnDetached(
        manual.executor(),
        storeResult<WriteResult>(
            TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle", {{"n", 1}})), first));
    runtime::spawnDetached(
        manual.executor(),
        storeResult<WriteResult>(
            TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle", {{"n", 2}})), second));
    ASSERT_TRUE(pumpUntil([&] { return first->has_value() && second->has_value(); }));
    // The first write takes revision 1 and the second takes 2 before the first is resumed. When
    // the first goes on it is no longer the newest and gives up.
    ASSERT_FALSE(first->value().has_value());
    EXPECT_EQ(first->value().error().message, "control state write was superseded");
    // The kind lets a caller tell an overtaken write from one that failed, which carries
    // Kind::failed, without reading the text.
    EXPECT_EQ(first->value().error().kind, control_transport::ControlError::Kind::superseded);
    EXPECT_TRUE(second->value().has_value());
    // The superseded way out has to take back its count just as the successful one does, or the
    // number would stay above zero.
    EXPECT_EQ(TestAccess::publication(*bridge).authoritativeStatePublicationsInFlight(), 0);
    EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), 2u);
    const support::JSON sent = support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload());
    EXPECT_EQ(sent["n"], 2);
    EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence(), 3u)
        << "one above the revision of the write that won";
}

TEST_F(StateWriteTest, AFailedPublicationPassesItsErrorThroughAndTheCountStillEndsAtZero) {
    struct {
        const char* name;
        // Rows that lack a key are written out by hand, since statePayload already supplies a
        // status and permissions.
        support::JSON payload;
        bool stopFirst;
        const char* message;
    } const cases[] = {
        {"the bridge stopped", statePayload("idle"), true, "control bridge stopped"},
        {"no status", support::JSON{{"permissions", {{"microphone", "granted"}, {"systemAudio", "granted"}}}}, false,
         "control stream state is invalid"},
        {"a status that is not text", statePayload("idle", {{"status", 3}}), false, "control stream state is invalid"},
        {"no permissions", support::JSON{{"status", "idle"}}, false, "control stream permissions are invalid"},
        {"a permission that is not text",
         statePayload("idle", {{"permissions", {{"microphone", true}, {"systemAudio", "granted"}}}}), false,
         "control stream permissions are invalid"},
        {"a payload that is not an object", support::JSON::array(), false, "control stream state is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bridge for each row, so the revision starts at 0 and a single refused write leaves
        // it at 1.
        auto bridge = makeRecording();
        ASSERT_TRUE(bridge);
        if (c.stopFirst) bridge->stop();
        const auto written = drive(TestAccess::publication(*bridge).writeAuthoritativeState(c.payload));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(written.error().kind, control_transport::ControlError::Kind::failed)
            << "not to be answered as overtaken";
        EXPECT_EQ(TestAccess::publication(*bridge).authoritativeStatePublicationsInFlight(), 0);
        // The refused write has used up its revision all the same, on the stopped bridge too, so
        // the failure comes after the number is taken.
        EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), 1u);
    }
}

TEST_F(StateWriteTest, OneTelemetryFailurePerRunOfFailedWrites) {
    auto bridge = makeRecording();
    ASSERT_TRUE(bridge);
    TestAccess::publication(*bridge).reportStateWriteFailureOnce();
    TestAccess::publication(*bridge).reportStateWriteFailureOnce();
    EXPECT_EQ(failures, std::vector{observability::CrashReportVelmoraNorvalisFailure::bridgeStateWrite});
    // A publication that succeeds re-arms the report.
    ASSERT_TRUE(drive(TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle"))).has_value());
    EXPECT_FALSE(TestAccess::publication(*bridge).hasReportedStateWriteFailure());
    // The good write cleared the flag, so this call is reported again. The list then holds 2
    // entries from three calls, the second call having been muted.
    TestAccess::publication(*bridge).reportStateWriteFailureOnce();
    EXPECT_EQ(failures.size(), 2u);
}

using InitialResult = std::expected<void, control_transport::VelmoraNorvalisInitialControlPublicationError>;

TEST_F(StateWriteTest, TheFirstPublicationRetriesAfter20And40And80MillisecondsThenIsUnavailable) {
    auto bridge = makeRecording();
    ASSERT_TRUE(bridge);
    // The stream is closed under a running bridge that still owns its
    // descriptor: every write fails.
    bridge->liveControlCoordinator()->stop();
    auto result = std::make_shared<std::optional<InitialResult>>();
    runtime::spawnDetached(manual.executor(), storeResult<InitialResult>(bridge->publishInitialControlState(), result));
    // Pumping lets the first attempt run but does not move the virtual clock, so no retry falls
    // due yet.
    pumpFor(std::chrono::milliseconds(5));
    EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), 1u) << "the first write is made at once";

    // {virtual milliseconds to advance, writes made by then}
    const std::pair<int, std::uint64_t> schedule[] = {{19, 1}, {1, 2}, {39, 2}, {1, 3}, {79, 3}, {1, 4}};
    // Each wait is checked on both sides of its end: after 19 ms there is still 1 write and 1 ms
    // more makes it 2, then 39 + 1 makes 3 and 79 + 1 makes 4.
    for (const auto& [advance, writes] : schedule) {
        clock->advance(std::chrono::milliseconds(advance));
        // Pumped after each advance so that a woken attempt can write, fail and begin its next
        // wait before the clock moves again. Otherwise that wait would start late and the schedule
        // would shift.
        pumpFor(std::chrono::milliseconds(5));
        EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), writes)
            << "after " << advance << " ms more";
    }
    ASSERT_TRUE(pumpUntil([&] { return result->has_value(); }));
    ASSERT_FALSE(result->value().has_value());
    EXPECT_EQ(result->value().error(), control_transport::VelmoraNorvalisInitialControlPublicationError::unavailable);
    EXPECT_EQ(clock->sleeperCount(), 0u) << "no fifth attempt is waiting";
    EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), 4u);
    // Four failed writes leave a single report, as no good write came between them to re-arm it.
    EXPECT_EQ(failures, std::vector{observability::CrashReportVelmoraNorvalisFailure::bridgeStateWrite});
    EXPECT_EQ(TestAccess::publication(*bridge).authoritativeStatePublicationsInFlight(), 0);
}

TEST_F(StateWriteTest, TheFirstPublicationWritesTheServiceSnapshotOnceOrNothingWhenInactive) {
    auto bridge = makeRecording();
    ASSERT_TRUE(bridge);
    const auto published = drive(bridge->publishInitialControlState());
    EXPECT_TRUE(published.has_value());
    EXPECT_EQ(TestAccess::publication(*bridge).statePublicationRevision(), 1u);
    EXPECT_EQ(support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload())["status"], "idle");
    // The exact list also fixes the order: the permission is refreshed before the snapshot is
    // made, so the snapshot can show it. A single makeSnapshot means there was no retry.
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"refreshMicrophonePermission", "makeSnapshot"}));

    // A bridge that lost its descriptor, or stopped, writes nothing.
    for (const bool stopInstead : {false, true}) {
        SCOPED_TRACE(stopInstead ? "stopped" : "descriptor replaced");
        auto other = makeRecording();
        ASSERT_TRUE(other);
        if (stopInstead) {
            other->stop();
        } else {
            const std::string descriptor = other->descriptorURL();
            // The replacement has the same bytes and, after the chmod, mode 0600. Only the file
            // itself is another one, so the check cannot rest on the content alone.
            writeFile(descriptor + ".new", readFile(descriptor));
            ::chmod((descriptor + ".new").c_str(), 0600);
            ASSERT_EQ(::rename((descriptor + ".new").c_str(), descriptor.c_str()), 0);
        }
        const auto refused = drive(other->publishInitialControlState());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), control_transport::VelmoraNorvalisInitialControlPublicationError::inactive);
        // Still 0, because an inactive bridge is refused before any write begins. A direct
        // writeAuthoritativeState on a stopped bridge would have raised it to 1.
        EXPECT_EQ(TestAccess::publication(*other).statePublicationRevision(), 0u);
    }
}

TEST_F(StateWriteTest, TheSignalAdmissionIsHeldByOneTokenAtATime) {
    auto bridge = makeRecording();
    ASSERT_TRUE(bridge);
    const auto token = bridge->beginCaptureAwareSignalAdmission();
    ASSERT_TRUE(token.has_value());
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(token->size(), 36u);
    // Confirming only asks and does not use the token up, so the same one can be confirmed again
    // below.
    EXPECT_TRUE(bridge->confirmCaptureAwareSignalAdmission(token));
    EXPECT_FALSE(bridge->beginCaptureAwareSignalAdmission().has_value()) << "a second admission while one is held";

    // A foreign token, or none, changes nothing.
    bridge->releaseCaptureAwareSignalAdmission(std::string("0B6E1D52-8C4F-4E8A-9D1B-2F3A4B5C6D7E"));
    bridge->releaseCaptureAwareSignalAdmission(std::nullopt);
    EXPECT_FALSE(bridge->confirmCaptureAwareSignalAdmission(std::nullopt));
    EXPECT_TRUE(bridge->confirmCaptureAwareSignalAdmission(token));
    EXPECT_FALSE(bridge->beginCaptureAwareSignalAdmission().has_value());

    bridge->releaseCaptureAwareSignalAdmission(token);
    EXPECT_FALSE(bridge->confirmCaptureAwareSignalAdmission(token));
    const auto again = bridge->beginCaptureAwareSignalAdmission();
    ASSERT_TRUE(again.has_value());
    // A new token for each admission keeps a late release with the old one from ending the new
    // holder's admission.
    EXPECT_NE(*again, *token);
    // Given back first, so that the refusal below comes from the replaced descriptor and not from
    // an admission still held.
    bridge->releaseCaptureAwareSignalAdmission(again);

    // Not without the descriptor, and not once stopped.
    const std::string descriptor = bridge->descriptorURL();
    const std::string bytes = readFile(descriptor);
    writeFile(descriptor + ".new", bytes);
    ::chmod((descriptor + ".new").c_str(), 0600);
    ASSERT_EQ(::rename((descriptor + ".new").c_str(), descriptor.c_str()), 0);
    EXPECT_FALSE(bridge->beginCaptureAwareSignalAdmission().has_value());

    // A new bridge with its descriptor in place, so only the stop can account for the refusal.
    auto other = makeRecording();
    ASSERT_TRUE(other);
    other->stop();
    EXPECT_FALSE(other->beginCaptureAwareSignalAdmission().has_value());
}

}  // namespace
}  // namespace norvalis::app::control_bridge
