// The bridge with the real capture service and the real core behind it (the
// capture service's own peers: private storage and the isolated
// deterministic capture): a consent start records, the overlay's stop ends
// it, and the next heartbeat publishes the stopped state.

#include <gtest/gtest.h>

#include "overlay_fixture.hpp"
#include "capture_consent_start.hpp"
#include "consent_start_peers.hpp"
#include "consent_start_rig.hpp"

namespace norvalis::app::control_bridge_test {
namespace {

using namespace std::chrono_literals;

rt::Async<bool> heartbeatRan(rt::Async<void> body) {
    co_await std::move(body);
    co_return true;
}

class CoreRecordingTest : public BridgeFixture {
public:
    using BridgeFixture::pumpFor;
};

TEST_F(CoreRecordingTest, AConsentStartRecordsAndTheOverlayStopEndsItForTheNextHeartbeat) {
    capture_service_testing::ConsentPeers peers;
    auto nowMillis = std::make_shared<std::int64_t>(500000);
    auto c = configuration();
    c.service = captureServiceAccess(peers.service);
    c.consentService = consentCaptureService(peers.service);
    c.hooks.currentTimeMillis = [nowMillis] { return *nowMillis; };
    auto made = make(std::move(c), environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    // The bridge's work ends before the capture service's peers go.
    const auto stopping = stopFirst(bridge);
    // The consent countdown is shown in the overlay.
    auto overlay = std::make_shared<StandInOverlay>();
    bridge->attachRecordingOverlay(overlay);
    pumpFor(20ms);

    const auto recording = consentStartUntilRecording(bridge);
    ASSERT_TRUE(recording.has_value()) << recording.error();
    ASSERT_EQ(bridge->presentedRecordingOverlayState()->status, "recording");

    // The overlay's stop acts on the presented session.
    bridge->handleRecordingOverlayAction(RecordingOverlayAction{RecordingOverlayAction::Stop{}});
    ASSERT_TRUE(pumpUntil([&] { return bridge->overlayActionTaskCount() == 0; }, 30000ms));
    const auto stops = capture_service_testing::CoreTap::statusesOf("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], 0u);
    EXPECT_GE(bridge->terminalStopGeneration(), 1u);
    EXPECT_EQ(JSON::parse(bridge->lastPublishedStatePayload())["status"], "idle");

    // The next heartbeat's passive publication carries the stopped state.
    *nowMillis += 5000;
    const auto revision = bridge->headlessSnapshotRevision();
    drive(heartbeatRan(bridge->ensureHeartbeat()));
    ASSERT_TRUE(pumpUntil([&] { return bridge->headlessSnapshotRevision() > revision; }, 10000ms));
    pumpFor(50ms);
    ASSERT_FALSE(bridge->lastPublishedPassiveStatePayload().empty());
    const JSON passive = JSON::parse(bridge->lastPublishedPassiveStatePayload());
    EXPECT_EQ(passive["status"], "idle") << passive.dump();
}

}  // namespace
}  // namespace norvalis::app::control_bridge_test
