// The bridge with the real capture service and the real core behind it (the
// capture service's own peers: private storage and the isolated
// deterministic capture): a consent start records, the overlay's stop ends
// it with the saved confirmation, and the next heartbeat publishes the
// stopped state; a change the
// service makes without the bridge reaches the next maintenance pass and the
// facts of the next state request.

#include <gtest/gtest.h>

#include "capture_consent_start.hpp"
#include "consent_start_peers.hpp"
#include "consent_start_rig.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "overlay_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;

runtime::Async<bool> heartbeatRan(runtime::Async<void> body) {
    co_await std::move(body);
    co_return true;
}

class CoreRecordingTest : public BridgeFixture {
public:
    using BridgeFixture::pumpFor;

    // A bridge over the peers' real capture service, reading its clock from
    // `nowMillis`.
    std::shared_ptr<Bridge> bridgeOver(capture_service::peers::ConsentPeers& peers,
                                       std::shared_ptr<std::int64_t> nowMillis) {
        auto c = configuration();
        c.service = control_bridge::captureServiceAccess(peers.service);
        c.consentService = control_bridge::consentCaptureService(peers.service);
        c.hooks.currentTimeMillis = [nowMillis] { return *nowMillis; };
        auto made = make(std::move(c), environment());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }

    // A bridge over the peers' capture service, showing its consent
    // countdown in a stand-in overlay, taken through a consent start until
    // it records. Its work ends before the peers go: the guard comes first,
    // so it ends last, after the rig's own reference is gone.
    struct Recording {
        StopFirst stopping;
        std::shared_ptr<Bridge> bridge;
        std::shared_ptr<StandInOverlay> overlay;
        std::expected<capture_state::CaptureSnapshot, std::string> started;
    };
    Recording recordingOver(capture_service::peers::ConsentPeers& peers, std::shared_ptr<std::int64_t> nowMillis) {
        auto bridge = bridgeOver(peers, std::move(nowMillis));
        if (!bridge) return Recording{stopFirst(nullptr), nullptr, nullptr, std::unexpected(std::string("no bridge"))};
        auto overlay = std::make_shared<StandInOverlay>();
        bridge->attachRecordingOverlay(overlay);
        pumpFor(20ms);
        auto started = consentStartUntilRecording(bridge);
        // The guard is made in place: a copy of it would stop the bridge as
        // this function returns.
        return Recording{stopFirstUntilReleased(bridge), bridge, overlay, std::move(started)};
    }
};

TEST_F(CoreRecordingTest, AConsentStartRecordsAndTheOverlayStopEndsItForTheNextHeartbeat) {
    capture_service::peers::ConsentPeers peers;
    auto nowMillis = std::make_shared<std::int64_t>(500000);
    const auto rig = recordingOver(peers, nowMillis);
    const auto& bridge = rig.bridge;
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(rig.started.has_value()) << rig.started.error();
    ASSERT_EQ(TestAccess::overlay(*bridge).presentedState()->status, "recording");

    // The overlay's stop acts on the presented session.
    bridge->handleRecordingOverlayAction(
        overlay_presenting::RecordingOverlayAction{overlay_presenting::RecordingOverlayAction::Stop{}});
    ASSERT_TRUE(pumpUntil([&] { return TestAccess::overlay(*bridge).actionTaskCount() == 0; }, 30000ms));
    const auto stops = capture_service::peers::CoreTap::statusesOf("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], 0u);
    EXPECT_GE(TestAccess::overlay(*bridge).terminalStopGeneration(), 1u);
    EXPECT_EQ(support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload())["status"], "idle");
    // The core kept the recording and its receipt counts the audio it took:
    // the overlay confirms it as saved, for two seconds, then shows idle.
    const auto& shown = rig.overlay->updates;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().status, "saved");
    clock->advance(2s);
    EXPECT_TRUE(
        pumpUntil([&] { return rig.overlay->fades == 1 && rig.overlay->updates.back().status == "idle"; }, 10000ms));

    // The next heartbeat's passive publication carries the stopped state.
    *nowMillis += 5000;
    const auto revision = TestAccess::payload(*bridge).headlessSnapshotRevision();
    drive(heartbeatRan(TestAccess::maintenance(*bridge).ensureHeartbeat()));
    ASSERT_TRUE(pumpUntil([&] { return TestAccess::payload(*bridge).headlessSnapshotRevision() > revision; }, 10000ms));
    pumpFor(50ms);
    ASSERT_FALSE(TestAccess::publication(*bridge).lastPublishedPassiveStatePayload().empty());
    const support::JSON passive =
        support::JSON::parse(TestAccess::publication(*bridge).lastPublishedPassiveStatePayload());
    EXPECT_EQ(passive["status"], "idle") << passive.dump();
}

TEST_F(CoreRecordingTest, AChangeTheBridgeWasNotToldOfIsPublishedByTheNextPass) {
    capture_service::peers::ConsentPeers peers;
    auto nowMillis = std::make_shared<std::int64_t>(500000);
    const auto rig = recordingOver(peers, nowMillis);
    const auto& bridge = rig.bridge;
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(rig.started.has_value()) << rig.started.error();
    const auto& recording = rig.started;

    // Paused on the service itself: no request of the bridge made it.
    const auto paused = peers.peers.on(peers.service->isolated(
        onFace(&capture_service::CaptureService::recording, &capture_service::CaptureRecordingControls::pause),
        recording->sessionID));
    ASSERT_TRUE(paused.has_value());

    *nowMillis += 5000;
    drive(TestAccess::maintenance(*bridge).runPass());
    const auto passiveStatus = [&] {
        const std::string payload = TestAccess::publication(*bridge).lastPublishedPassiveStatePayload();
        return payload.empty() ? support::JSON() : support::JSON::parse(payload)["status"];
    };
    EXPECT_TRUE(pumpUntil([&] { return passiveStatus() == "paused"; }, 10000ms)) << passiveStatus().dump();
}

// Each state request reads its facts anew from the real service and core:
// what changed since the last one, made on the service itself without the
// bridge hearing of it, is in the next facts (the service's status and the
// core's recording summary).
TEST_F(CoreRecordingTest, EachStateRequestsFactsShowWhatChangedSinceTheLast) {
    capture_service::peers::ConsentPeers peers;
    auto nowMillis = std::make_shared<std::int64_t>(500000);
    const auto rig = recordingOver(peers, nowMillis);
    const auto& bridge = rig.bridge;
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(rig.started.has_value()) << rig.started.error();
    const auto session = rig.started->sessionID;
    const auto factsNow = [&] {
        const auto facts = drive(TestAccess::facts(*bridge).controlFacts(std::nullopt));
        EXPECT_TRUE(facts.has_value());
        return facts.value_or(support::JSON());
    };
    const auto serviceDoes = [&](auto member) {
        const auto outcome = peers.peers.on(
            peers.service->isolated(onFace(&capture_service::CaptureService::recording, member), session));
        ASSERT_TRUE(outcome.has_value());
    };

    const support::JSON recording = factsNow();
    EXPECT_EQ(recording["status"], "recording") << recording.dump();
    EXPECT_EQ(recording["sessionId"], support::JSON(session.value_or("")));
    EXPECT_EQ(recording["recordingSummary"]["capturing"], 1) << recording.dump();

    serviceDoes(&capture_service::CaptureRecordingControls::pause);
    const support::JSON paused = factsNow();
    EXPECT_EQ(paused["status"], "paused") << paused.dump();

    serviceDoes(&capture_service::CaptureRecordingControls::stopRecording);
    const support::JSON stopped = factsNow();
    EXPECT_EQ(stopped["status"], "idle") << stopped.dump();
    EXPECT_EQ(stopped["recordingSummary"]["capturing"], 0) << stopped.dump();
    EXPECT_EQ(stopped["recordingSummary"]["total"], 1) << stopped.dump();
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
