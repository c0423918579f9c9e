/*
 * Moves a virtual clock by hand and checks which sleepers wake, and steps the executor that runs
 * them. Each clock test spawns coroutines that sleep and then append to a shared log, and calls
 * runUntilIdle so that they reach their sleep before time moves. It then advances or suspends the
 * clock and compares the log or its length with what should have woken.
 */
#include "norvalis/app/testing/virtual_clock.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace {

namespace rt = norvalis::app::runtime;
namespace nt = norvalis::app::testing;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The answer is what the sleep returned: true when its deadline came, false when it was cancelled.
struct Wake {
    std::string name;
    bool answer;
    nanoseconds at;  // uptime when it woke, from the start of the test
};

struct Log {
    std::mutex mutex;
    std::vector<Wake> wakes;
    void add(Wake wake) {
        std::lock_guard lock(mutex);
        wakes.push_back(std::move(wake));
    }
};

// The coroutine outlives the call that starts it, so it holds its own name and a share of the log;
// the clock is a plain pointer and must still exist whenever the sleeper resumes.
rt::Async<void> sleeper(nt::VirtualClock* clock, std::shared_ptr<Log> log, std::string name, nanoseconds duration,
                        nanoseconds origin, nanoseconds thenSleep) {
    bool answer = co_await clock->sleepFor(duration);
    log->add({name, answer, clock->uptime() - origin});
    if (thenSleep > nanoseconds::zero()) {
        answer = co_await clock->sleepFor(thenSleep);
        log->add({name + " again", answer, clock->uptime() - origin});
    }
}

bool operator==(const Wake& a, const Wake& b) { return a.name == b.name && a.answer == b.answer && a.at == b.at; }

// GoogleTest finds this by argument-dependent lookup for its failure messages; times print in
// nanoseconds, so 10 ms shows as 10000000.
void PrintTo(const Wake& wake, std::ostream* out) {
    *out << wake.name << (wake.answer ? " true @" : " false @") << wake.at.count();
}

TEST(VirtualClock, ReleasesSleepersExactlyAtTheirDeadlinesInOrder) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    const nanoseconds origin = clock.uptime();
    auto log = std::make_shared<Log>();
    auto start = [&](std::string name, nanoseconds duration, nanoseconds thenSleep = {}) {
        return rt::spawn(executor.executor(), sleeper(&clock, log, std::move(name), duration, origin, thenSleep));
    };
    start("c", 30ms);
    start("a", 10ms, 15ms);  // wakes at 10 ms, sleeps again until 25 ms
    start("b", 10ms);        // same deadline as "a": after it, in start order
    start("zero", 0ms);
    auto cancelled = start("cancelled", 20ms);
    start("late", 500ms);
    executor.runUntilIdle();
    // Six were started, but the zero-length sleep has already finished, which leaves c, a, b,
    // cancelled and late.
    EXPECT_EQ(clock.sleeperCount(), 5u);
    EXPECT_EQ(clock.nextDeadline(), origin + nanoseconds(10ms));

    cancelled.cancel();
    // Lets the cancelled sleeper log before time moves, so its entry carries 0 ms and comes ahead
    // of a.
    executor.runUntilIdle();
    clock.advance(9ms);
    // Uptime goes from 9 to 30 ms in one call, yet wakes are expected at 10, 25 and 30 ms. The
    // second sleep of a, begun at 10 ms, has to be registered and released within this same call.
    clock.advance(21ms);

    const std::vector<Wake> expected{
        {"zero", true, 0ms}, {"cancelled", false, 0ms}, {"a", true, 10ms},
        {"b", true, 10ms},   {"a again", true, 25ms},   {"c", true, 30ms},
    };
    EXPECT_EQ(log->wakes, expected);
    EXPECT_EQ(clock.uptime() - origin, 30ms);
    EXPECT_EQ(clock.sleeperCount(), 1u);
}

TEST(VirtualClock, ASuspendMovesContinuousAndWallTimeButNotUptimeAndWakesNoSleeper) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    const auto uptime = clock.uptime();
    const auto continuous = clock.continuous();
    const auto wall = clock.wall();
    auto log = std::make_shared<Log>();
    rt::spawn(executor.executor(), sleeper(&clock, log, "s", 1min, uptime, {}));
    executor.runUntilIdle();

    // Two hours exceed the one-minute sleep, but that sleep counts uptime, which stands still
    // here.
    clock.suspend(2h);
    executor.runUntilIdle();
    EXPECT_EQ(clock.uptime(), uptime);
    EXPECT_EQ(clock.continuous(), continuous + nanoseconds(2h));
    EXPECT_EQ(clock.wall(), wall + 2h);
    EXPECT_TRUE(log->wakes.empty());

    clock.advance(1min);
    EXPECT_EQ(log->wakes, (std::vector<Wake>{{"s", true, 1min}}));
    EXPECT_EQ(clock.continuous(), continuous + nanoseconds(2h) + nanoseconds(1min));

    const auto jumped = wall - 24h;
    clock.setWall(jumped);
    EXPECT_EQ(clock.wall(), jumped);
    EXPECT_EQ(clock.uptime(), uptime + nanoseconds(1min));
}

rt::Async<void> continuousSleeper(nt::VirtualClock* clock, std::shared_ptr<Log> log, std::string name,
                                  nanoseconds duration, nanoseconds origin) {
    const bool answer = co_await clock->sleepForContinuous(duration);
    log->add({name, answer, clock->continuous() - origin});
}

TEST(VirtualClock, ContinuousSleepersCountSuspendedTime) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    const auto continuous = clock.continuous();
    auto log = std::make_shared<Log>();
    rt::spawn(executor.executor(), continuousSleeper(&clock, log, "c", 10min, continuous));
    rt::spawn(executor.executor(), sleeper(&clock, log, "u", 10min, clock.uptime(), {}));
    executor.runUntilIdle();

    clock.suspend(4min);
    EXPECT_TRUE(log->wakes.empty());
    // Ten minutes less the 4 suspended leaves 6 for the continuous sleeper, expressed as uptime; u
    // still needs all 10.
    EXPECT_EQ(clock.nextDeadline(), clock.uptime() + 6min);
    clock.advance(6min);  // the continuous sleeper is due first
    ASSERT_EQ(log->wakes.size(), 1u);
    EXPECT_EQ(log->wakes[0].name, "c");
    clock.suspend(5min);  // only continuous sleepers wake on a suspend
    EXPECT_EQ(log->wakes.size(), 1u);
    // Uptime reaches 6 + 4 = 10 minutes, which releases u; neither suspension counted towards it.
    clock.advance(4min);
    EXPECT_EQ(log->wakes.size(), 2u);
}

TEST(ManualExecutor, RunsOnlyWhenToldOneHandlerAtATime) {
    nt::ManualExecutor executor;
    std::vector<int> ran;
    boost::asio::post(executor.executor(), [&] {
        ran.push_back(1);
        // Posted while the first handler runs, so it queues behind the one that appends 2;
        // runUntilIdle below counts both.
        boost::asio::post(executor.executor(), [&] { ran.push_back(3); });
    });
    boost::asio::post(executor.executor(), [&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(executor.runUntilIdle(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(executor.runOne());
}

}  // namespace
