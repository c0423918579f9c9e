// Live state publication: the repeat limits on an injected clock, the
// status word published as unknown, and a sequence that keeps growing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace norvalis::app {
namespace {

using namespace control_bridge_test;
using Published = std::expected<bool, ControlError>;

// Fixture for tests that publish live state against a clock they set by hand. A test builds the
// bridge with makeClocked, moves the time through now, and reads the outcome from publish and the
// bridge's counters.
class LiveStateTest : public BridgeFixture {
protected:
    // The hook captures the fixture and reads now at each call, so a test can change the time
    // after the bridge is made. A failed make yields null, which callers must check before use.
    std::shared_ptr<Bridge> makeClocked() {
        auto configured = configuration();
        configured.hooks.currentTimeMillis = [this] { return *now; };
        auto made = make(configured, environment());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    // Three outcomes: true means sent, false means suppressed without an error, and an error means
    // refused.
    Published publish(const std::shared_ptr<Bridge>& bridge, JSON payload, bool authoritative) {
        return drive(bridge->publishLiveState(std::move(payload), authoritative));
    }
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(0);
};

// Only mixedBytes varies between two of these payloads, which is what brings the one-second limit
// into play.
JSON recordingPayload(std::int64_t mixedBytes) {
    return statePayload("recording", {{"sessionId", "s-1"}, {"recording", {{"mixedBytes", mixedBytes}, {"startedAt", "t"}}}});
}

TEST_F(LiveStateTest, RepeatsAreLimitedToFifteenSecondsAndMixedBytesChangesToOneSecond) {
    struct Step {
        std::int64_t at;
        JSON payload;
        bool authoritative;
        bool sent;
    };
    const JSON idle = statePayload("idle");
    // The order matters, since each step is judged against the last one sent. Idle sent at 0
    // suppresses the repeat at 14999 (14999 ms) but not at 15000, and an authoritative repeat
    // passes at once. Bytes sent at 16000 hold back the change at 16999 (999 ms) but not at 17000;
    // the suppressed step does not restart the wait.
    const std::vector<Step> steps = {
        {0, idle, false, true},
        {14999, idle, false, false},
        {15000, idle, false, true},
        {15000, idle, true, true},
        {16000, recordingPayload(10), false, true},
        {16999, recordingPayload(20), false, false},
        {17000, recordingPayload(30), false, true},
        {17001, recordingPayload(30), false, false},
        // The clock went back: nothing is suppressed.
        {100, recordingPayload(30), false, true},
    };
    auto bridge = makeClocked();
    ASSERT_TRUE(bridge);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        *now = step.at;
        const auto before = bridge->nextStatePublicationSequence();
        const auto published = publish(bridge, step.payload, step.authoritative);
        ASSERT_TRUE(published.has_value()) << published.error().message;
        EXPECT_EQ(*published, step.sent);
        // A suppressed publication must not use up a sequence number.
        EXPECT_EQ(bridge->nextStatePublicationSequence() > before, step.sent);
        if (step.sent) {
            EXPECT_EQ(bridge->lastStatePublicationAtMillis(), step.at);
        }
    }
}

TEST_F(LiveStateTest, AnUnknownStatusIsPublishedAsUnknownAndTheSequenceKeepsGrowing) {
    auto bridge = makeClocked();
    ASSERT_TRUE(bridge);
    const auto published = publish(bridge, statePayload("bogus"), true);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_TRUE(*published);
    EXPECT_EQ(bridge->nextStatePublicationSequence(), 1u);

    // A refused publication still moves the sequence on.
    bridge->liveControlCoordinator()->stop();
    const auto refused = publish(bridge, statePayload("idle"), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(bridge->nextStatePublicationSequence(), 2u);
    const auto again = publish(bridge, statePayload("idle"), true);
    ASSERT_FALSE(again.has_value());
    // The second refusal takes a fresh number too, so a refused one is not reused.
    EXPECT_EQ(bridge->nextStatePublicationSequence(), 3u);
}

TEST_F(LiveStateTest, APassivePublicationWaitsForAnAuthoritativeOneAndAStoppedBridgeRefuses) {
    auto bridge = makeClocked();
    ASSERT_TRUE(bridge);
    // The outer optional stays empty until the publication finishes, which is what the pump below
    // waits for.
    auto passive = std::make_shared<std::optional<Published>>();
    auto written = std::make_shared<std::optional<std::expected<void, ControlError>>>();
    // The authoritative write is spawned first, so the passive publication finds it already
    // queued.
    rt::spawnDetached(manual.executor(), storeResult<std::expected<void, ControlError>>(
                                             bridge->writeAuthoritativeState(statePayload("idle")), written));
    rt::spawnDetached(manual.executor(),
                      storeResult<Published>(bridge->publishLiveState(statePayload("recording"), false), passive));
    ASSERT_TRUE(pumpUntil([&] { return passive->has_value() && written->has_value(); }));
    ASSERT_TRUE(passive->value().has_value());
    // Giving way is not an error: the passive call succeeds with false, and idle remains the last
    // published state.
    EXPECT_FALSE(passive->value().value());
    EXPECT_TRUE(written->value().has_value());
    EXPECT_EQ(JSON::parse(bridge->lastPublishedStatePayload())["status"], "idle");

    // After the stop even an authoritative publication gets an error instead of false.
    bridge->stop();
    const auto stopped = publish(bridge, statePayload("idle"), true);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message, "control bridge stopped");
}

}  // namespace
}  // namespace norvalis::app
