/*
 * Checks SystemClock against the raw kernel clocks, then runs its two sleeps as tasks on a real
 * runtime. Each sleep goes through timedSleep(), which pairs the answer with the time taken, so
 * one result shows both whether the sleep was cut short and how soon. Time limits are wide on
 * purpose: lower bounds are exact, upper bounds only tell a prompt end from a full wait.
 */
#include "norvalis/app/linux_clock/system_clock.hpp"

#include <time.h>

#include <atomic>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
using norvalis::app::linux_clock::SystemClock;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

nanoseconds raw(clockid_t id) {
    timespec now{};
    ::clock_gettime(id, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

TEST(SystemClock, ReadsMonotonicBoottimeAndTheWallClock) {
    SystemClock clock;
    // Raw readings are taken first, so they are lower bounds for the clock's own. The 1 s upper
    // bounds leave room for a slow machine but would catch a wrong unit or a wrong epoch.
    const auto monotonicBefore = raw(CLOCK_MONOTONIC);
    const auto boottimeBefore = raw(CLOCK_BOOTTIME);
    const auto wallBefore = std::chrono::system_clock::now();
    const auto uptime = clock.uptime();
    const auto continuous = clock.continuous();
    const auto wall = clock.wall();
    EXPECT_GE(uptime, monotonicBefore);
    EXPECT_LT(uptime - monotonicBefore, 1s);
    EXPECT_GE(continuous, boottimeBefore);
    EXPECT_LT(continuous - boottimeBefore, 1s);
    EXPECT_GE(wall, wallBefore);
    EXPECT_LT(wall - wallBefore, 1s);
}

struct Slept {
    bool answer;
    // Measured with uptime() even for a continuous sleep, so time spent suspended is not in it.
    nanoseconds took;
};

// `begun`, when given, is set as the sleep starts, so that a test cancels a
// sleep under way rather than one not yet begun.
rt::Async<Slept> timedSleep(SystemClock* clock, nanoseconds duration, bool continuous = false,
                            std::atomic<bool>* begun = nullptr) {
    const auto start = clock->uptime();
    if (begun != nullptr) *begun = true;
    const bool answer = continuous ? co_await clock->sleepForContinuous(duration) : co_await clock->sleepFor(duration);
    co_return Slept{answer, clock->uptime() - start};
}

rt::Async<Slept> sleepWhenCancelled(SystemClock* clock, nanoseconds duration) {
    // Cancel itself first: the sleep must answer at once.
    while (!rt::isCancelled()) co_await clock->sleepFor(1ms);
    // The loop above ends only once the task is cancelled, so this sleep starts in a task already
    // cancelled.
    co_return co_await timedSleep(clock, duration);
}

TEST(SystemClock, SleepsForTheDurationAndEndsEarlyWithFalseWhenCancelled) {
    rt::Runtime runtime;
    // Tasks keep a raw pointer to the clock and read it again after sleeping, so wait for each one
    // before the clock leaves scope.
    SystemClock clock;

    const Slept full = nt::blockOn(runtime.actors(), timedSleep(&clock, nanoseconds(80ms)));
    EXPECT_TRUE(full.answer);
    // No upper bound: a loaded machine may resume the task late.
    EXPECT_GE(full.took, 80ms);

    const Slept none = nt::blockOn(runtime.actors(), timedSleep(&clock, nanoseconds(0)));
    EXPECT_TRUE(none.answer);

    std::atomic<bool> begun{false};
    auto interrupted = rt::spawn(runtime.actors(), timedSleep(&clock, nanoseconds(30s), false, &begun));
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return begun.load(); }, 60s, 1ms));
    interrupted.cancel();
    const Slept early = nt::blockOn(runtime.actors(), interrupted.value());
    EXPECT_FALSE(early.answer);
    // Far below the 30 s asked for, so a sleep that ignored the cancel would fail here.
    EXPECT_LT(early.took, 10s);

    auto already = rt::spawn(runtime.actors(), sleepWhenCancelled(&clock, nanoseconds(30s)));
    already.cancel();
    const Slept atOnce = nt::blockOn(runtime.actors(), already.value());
    EXPECT_FALSE(atOnce.answer);
    EXPECT_LT(atOnce.took, 1s);
}

TEST(SystemClock, SleepsOnContinuousTimeAndEndsEarlyWithFalseWhenCancelled) {
    rt::Runtime runtime;
    SystemClock clock;
    const auto before = clock.continuous();
    const Slept full = nt::blockOn(runtime.actors(), timedSleep(&clock, nanoseconds(80ms), true));
    EXPECT_TRUE(full.answer);
    // Measured on the continuous clock because that is what the sleep runs on; after a suspend
    // `took` could be shorter than 80 ms.
    EXPECT_GE(clock.continuous() - before, 80ms);

    std::atomic<bool> begun{false};
    auto interrupted = rt::spawn(runtime.actors(), timedSleep(&clock, nanoseconds(30s), true, &begun));
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return begun.load(); }, 60s, 1ms));
    interrupted.cancel();
    const Slept early = nt::blockOn(runtime.actors(), interrupted.value());
    EXPECT_FALSE(early.answer);
    EXPECT_LT(early.took, 10s);
}

}  // namespace
