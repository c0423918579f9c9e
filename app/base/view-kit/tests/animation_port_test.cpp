// Animated transactions on the virtual clock: the change applies at once,
// the completion comes when the animation has settled.

#include "norvalis/app/view_kit/animation_port.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace {

using namespace norvalis::app::view_kit;

// Runs a ClockAnimationPort on an executor that is drained by hand and a clock that moves only
// when advanced, so completion times are checked to the millisecond without waiting. Each case
// passes a change and a completion to animate, then alternates between advancing the clock and
// draining the executor. The second test checks settleDuration itself, on which the spring case
// relies.
TEST(AnimationPortTest, CompletesWhenTheTransactionHasSettled) {
    struct Case {
        const char* name;
        std::optional<Animation> animation;
        double settle;  // seconds
    };
    // A delay counts towards settling: 0.2 + 0.04 = 0.24. Without an animation the time is 0, and
    // draining the executor is enough for the completion to arrive.
    const Case cases[] = {
        {"no animation", std::nullopt, 0},
        {"linear 0.6772 s", Animation::linear(0.6772), 0.6772},
        {"ease-out 0.2 s after 0.04 s", Animation::easeOut(0.2).delayed(0.04), 0.24},
        {"ease-in-out 0.38 s", Animation::easeInOut(0.38), 0.38},
        {"spring 0.38 / 0.9", Animation::spring(0.38, 0.9), settleDuration(Animation::spring(0.38, 0.9))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        norvalis::app::testing::ManualExecutor main;
        norvalis::app::testing::VirtualClock clock(&main);
        ClockAnimationPort port(clock, main.executor());
        int value = 0;
        std::optional<Animation> seenInside;
        int completions = 0;
        port.animate(
            c.animation,
            [&] {
                value = 1;
                // The animation is current only while the change runs; it is read here and must be
                // gone once animate has returned.
                seenInside = port.currentAnimation();
            },
            [&] { ++completions; });
        EXPECT_EQ(value, 1) << "the change applies at once";
        EXPECT_EQ(seenInside, c.animation);
        EXPECT_FALSE(port.currentAnimation().has_value());
        main.runUntilIdle();
        if (c.settle > 0) {
            EXPECT_EQ(completions, 0);
            // Stops 1 ms short, then steps 2 ms past the end: for 0.6772 s that is 676.2 ms, then
            // 678.2 ms. The margin also absorbs the fraction of a nanosecond that the cast cuts
            // off.
            clock.advance(std::chrono::nanoseconds(static_cast<long long>(c.settle * 1e9)) -
                          std::chrono::milliseconds(1));
            EXPECT_EQ(completions, 0) << "not before it settled";
            clock.advance(std::chrono::milliseconds(2));
        }
        main.runUntilIdle();
        EXPECT_EQ(completions, 1);
        clock.advance(std::chrono::seconds(10));
        main.runUntilIdle();
        EXPECT_EQ(completions, 1) << "exactly once";
    }
}

TEST(AnimationPortTest, ASpringSettlesWithinItsThreshold) {
    const auto spring = Animation::spring(0.38, 0.9);
    const double settle = settleDuration(spring);
    EXPECT_GT(settle, 0.38);
    EXPECT_LT(settle, 2.0);
    EXPECT_TRUE(std::get<Spring>(spring.timing).settled(settle));
    // Still moving 2 ms earlier, so the duration is close to the first settled moment and not
    // merely some late one.
    EXPECT_FALSE(std::get<Spring>(spring.timing).settled(settle - 0.002));
    EXPECT_EQ(settleDuration(Animation::spring(0.21, 0.9).delayed(0.04)),
              0.04 + settleDuration(Animation::spring(0.21, 0.9)));
}

}  // namespace
