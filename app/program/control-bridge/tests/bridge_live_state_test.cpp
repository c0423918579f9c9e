// Live state publication: the repeat limits on an injected clock, the
// status word published as unknown, and a sequence that keeps growing.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"

namespace norvalis::app::control_bridge {
namespace {

using namespace control_bridge_test;
using Published = std::expected<bool, control_transport::ControlError>;

class LiveStateTest : public BridgeFixture {
protected:
    std::shared_ptr<Bridge> makeClocked() {
        auto configured = configuration();
        configured.hooks.currentTimeMillis = [this] { return *now; };
        auto made = make(configured, environment());
        EXPECT_TRUE(made.has_value());
        return made ? *made : nullptr;
    }
    Published publish(const std::shared_ptr<Bridge>& bridge, support::JSON payload, bool authoritative) {
        return drive(TestAccess::publication(*bridge).publishLiveState(std::move(payload), authoritative));
    }
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(0);
};

support::JSON recordingPayload(std::int64_t mixedBytes) {
    return statePayload("recording",
                        {{"sessionId", "s-1"}, {"recording", {{"mixedBytes", mixedBytes}, {"startedAt", "t"}}}});
}

TEST_F(LiveStateTest, RepeatsAreLimitedToFifteenSecondsAndMixedBytesChangesToOneSecond) {
    struct Step {
        std::int64_t at;
        support::JSON payload;
        bool authoritative;
        bool sent;
    };
    const support::JSON idle = statePayload("idle");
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
        const auto before = TestAccess::publication(*bridge).nextStatePublicationSequence();
        const auto published = publish(bridge, step.payload, step.authoritative);
        ASSERT_TRUE(published.has_value()) << published.error().message;
        EXPECT_EQ(*published, step.sent);
        EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence() > before, step.sent);
        if (step.sent) {
            EXPECT_EQ(TestAccess::publication(*bridge).lastStatePublicationAtMillis(), step.at);
        }
    }
}

TEST_F(LiveStateTest, AnUnknownStatusIsPublishedAsUnknownAndTheSequenceKeepsGrowing) {
    auto bridge = makeClocked();
    ASSERT_TRUE(bridge);
    const auto published = publish(bridge, statePayload("bogus"), true);
    ASSERT_TRUE(published.has_value()) << published.error().message;
    EXPECT_TRUE(*published);
    EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence(), 1u);

    // A refused publication still moves the sequence on.
    bridge->liveControlCoordinator()->stop();
    const auto refused = publish(bridge, statePayload("idle"), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence(), 2u);
    const auto again = publish(bridge, statePayload("idle"), true);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence(), 3u);
}

TEST_F(LiveStateTest, APassivePublicationWaitsForAnAuthoritativeOneAndAStoppedBridgeRefuses) {
    auto bridge = makeClocked();
    ASSERT_TRUE(bridge);
    auto passive = std::make_shared<std::optional<Published>>();
    auto written = std::make_shared<std::optional<std::expected<void, control_transport::ControlError>>>();
    runtime::spawnDetached(
        manual.executor(),
        storeResult<std::expected<void, control_transport::ControlError>>(
            TestAccess::publication(*bridge).writeAuthoritativeState(statePayload("idle")), written));
    runtime::spawnDetached(manual.executor(), storeResult<Published>(TestAccess::publication(*bridge).publishLiveState(
                                                                         statePayload("recording"), false),
                                                                     passive));
    ASSERT_TRUE(pumpUntil([&] { return passive->has_value() && written->has_value(); }));
    ASSERT_TRUE(passive->value().has_value());
    EXPECT_FALSE(passive->value().value());
    EXPECT_TRUE(written->value().has_value());
    EXPECT_EQ(support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload())["status"], "idle");

    bridge->stop();
    const auto stopped = publish(bridge, statePayload("idle"), true);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message, "control bridge stopped");
}

TEST_F(LiveStateTest, AStateWriteDuringGatheringDropsThePassivePublication) {
    auto bridge = makeClocked();
    ASSERT_TRUE(bridge);
    auto left = std::make_shared<int>(1);
    std::weak_ptr<Bridge> weak = bridge;
    service->duringSummary = [weak, left]() -> runtime::Async<void> {
        auto current = weak.lock();
        if (!current || *left == 0) co_return;
        --*left;
        auto writing = TestAccess::publication(*current).writeAuthoritativeState(statePayload("idle"));
        co_await std::move(writing);
    };
    const auto passive = publish(bridge, statePayload("recording"), false);
    ASSERT_TRUE(passive.has_value()) << passive.error().message;
    EXPECT_FALSE(*passive);
    EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence(), 2u) << "only the state write was sent";
    EXPECT_EQ(support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload())["status"], "idle");
}

// A payload naming the just-completed meeting, with its projection marker.
support::JSON protectedPayload(bool withId) {
    support::JSON upload = {{"phase", "uploaded"}};
    if (withId) upload["completedMeetingId"] = "meeting-1";
    return statePayload("idle", {{"upload", upload}, {"headless", {{"_projectionRevision", "NS.1"}}}});
}

TEST_F(LiveStateTest, ProtectedIdsNeedACurrentProjectionGrant) {
    struct Row {
        const char* name;
        bool withCache;
        bool withId;
        bool sent;
    };
    for (const auto& row : {Row{"no cache: the grant is current", false, true, true},
                            Row{"a cache without a ready scope, protected id", true, true, false},
                            Row{"a cache without a ready scope, nothing protected", true, false, true}}) {
        SCOPED_TRACE(row.name);
        auto configured = configuration();
        configured.hooks.currentTimeMillis = [this] { return *now; };
        configured.headlessRuntime = headlessRuntime(
            row.withCache ? core_bridge::VelmoraNorvalisPrewarmedAuthScope::create(
                                nullptr, {}, [] { return std::uint64_t{1}; },
                                runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking))
                          : nullptr);
        auto made = make(configured, environment());
        ASSERT_TRUE(made.has_value());
        auto bridge = *made;
        const auto published = publish(bridge, protectedPayload(row.withId), true);
        ASSERT_TRUE(published.has_value()) << published.error().message;
        EXPECT_EQ(*published, row.sent);
        EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence(), row.sent ? 1u : 0u);
        if (row.sent) {
            const support::JSON last =
                support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload());
            EXPECT_EQ(last["upload"].contains("completedMeetingId"), row.withId);
            EXPECT_FALSE(last["headless"].contains("_projectionRevision")) << "the marker never leaves";
            EXPECT_TRUE(last["headless"].contains("noteDetail"));
        }
        bridge->stop();
    }
}

TEST_F(LiveStateTest, AGrantForAnotherAccountStartsOverAtMostThreeTimes) {
    // Another account signs in while every gathering runs, so the grant is
    // never made for the account the facts were gathered for.
    auto cache = openedCache('b');
    auto configured = configuration();
    configured.hooks.currentTimeMillis = [this] { return *now; };
    configured.headlessRuntime = headlessRuntime(cache);
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;
    auto toggle = std::make_shared<bool>(false);
    service->duringSummary = [this, cache, toggle]() -> runtime::Async<void> {
        *toggle = !*toggle;
        signInTo(*cache, *toggle ? 'c' : 'b');
        co_return;
    };
    auto gatherings = [this] { return service->summaryReads; };

    const auto passive = publish(bridge, statePayload("idle"), false);
    ASSERT_TRUE(passive.has_value()) << passive.error().message;
    EXPECT_FALSE(*passive);
    EXPECT_EQ(gatherings(), 4) << "one gathering and three start-overs";

    const auto authoritative = publish(bridge, statePayload("idle"), true);
    ASSERT_FALSE(authoritative.has_value());
    EXPECT_EQ(authoritative.error().message, "control state was superseded");
    EXPECT_EQ(gatherings(), 8);
    EXPECT_EQ(TestAccess::publication(*bridge).nextStatePublicationSequence(), 0u) << "nothing was sent";
}

TEST_F(LiveStateTest, ABusyProjectionAccessIsWaitedForWithoutBlocking) {
    auto cache = core_bridge::VelmoraNorvalisPrewarmedAuthScope::create(
        nullptr, {}, [] { return std::uint64_t{1}; },
        runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking));
    auto configured = configuration();
    configured.hooks.currentTimeMillis = [this] { return *now; };
    configured.headlessRuntime = headlessRuntime(cache);
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    auto bridge = *made;

    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future();
    std::thread holder([&] {
        cache->withLock([&](auto&) {
            held.set_value();
            released.wait();
        });
    });
    held.get_future().wait();
    auto result = std::make_shared<std::optional<Published>>();
    runtime::spawnDetached(
        manual.executor(),
        storeResult<Published>(TestAccess::publication(*bridge).publishLiveState(statePayload("idle"), false), result));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(result->has_value()) << "it waits while the access is held";
    release.set_value();
    EXPECT_TRUE(pumpUntil([&] { return result->has_value(); }));
    holder.join();
    ASSERT_TRUE(result->has_value());
    ASSERT_TRUE(result->value().has_value()) << result->value().error().message;
    EXPECT_TRUE(result->value().value());
}

}  // namespace
}  // namespace norvalis::app::control_bridge
