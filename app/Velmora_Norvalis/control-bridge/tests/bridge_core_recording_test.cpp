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
    struct StopFirst {
        std::shared_ptr<Bridge> bridge;
        CoreRecordingTest* test;
        ~StopFirst() {
            bridge->stop();
            test->pumpFor(50ms);
            test->bridges.clear();
            bridge.reset();
            test->pumpFor(50ms);
        }
    } stopFirst{bridge, this};
    // The consent countdown is shown in the overlay.
    auto overlay = std::make_shared<StandInOverlay>();
    bridge->attachRecordingOverlay(overlay);
    pumpFor(20ms);

    using Outcome = Bridge::ConsentStartOutcome;
    auto out = std::make_shared<std::optional<Outcome>>();
    rt::spawnDetached(manual.executor(),
                      storeResult<Outcome>(bridge->requestConsentStart(CaptureStartContext{}, false, true, false, {}),
                                           out));
    ASSERT_TRUE(pumpUntil([&] { return out->has_value(); }, 30000ms));
    ASSERT_TRUE(out->value().has_value()) << consent_start_test::describeConsentFailure(out->value().error());
    const CaptureSnapshot started = *out->value();
    ASSERT_EQ(started.status, RecordingNativeStatus::recording);
    ASSERT_TRUE(started.sessionID);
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
