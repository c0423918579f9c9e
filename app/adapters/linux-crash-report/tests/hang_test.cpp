#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "crash_report_test_support.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace crash_report_tests {
namespace {

// The watchdog on a virtual clock: it runs on `watchdog_`, which drives the
// clock, so each of its looks within an advance happens at its own time. The
// main executor it pings is `main_`, run by the test on its own thread: a
// main executor the test does not run is a blocked one.
class CrashReportHangs : public CrashReportFixture {
protected:
    void TearDown() override {
        client_.reset();
        watchdog_.runUntilIdle();  // the cancelled watchdog ends
        CrashReportFixture::TearDown();
    }

    HookedEvents& startWatching() {
        auto o = options();
        o.enableAppHangTracking = true;
        o.hooks.beforeSend = [this](CrashReportEvent e) -> std::optional<CrashReportEvent> {
            hooked_.add(e);
            return std::nullopt;
        };
        client_ = makeClient(clock_, watchdog_.executor(), main_.executor());
        client_->start(o);
        watchdog_.runUntilIdle();
        return hooked_;
    }

    // Moves the clock on by `duration` in 50 ms steps, the main executor
    // answering what it was sent after each; answers the number of pings it
    // answered.
    std::size_t runAnswering(std::chrono::milliseconds duration) {
        std::size_t answered = 0;
        for (auto passed = 0ms; passed < duration; passed += 50ms) {
            clock_->advance(50ms);
            answered += main_.runUntilIdle();
        }
        return answered;
    }

    norvalis::app::testing::ManualExecutor watchdog_;
    norvalis::app::testing::ManualExecutor main_;
    std::shared_ptr<norvalis::app::testing::VirtualClock> clock_ =
        std::make_shared<norvalis::app::testing::VirtualClock>(&watchdog_);
    HookedEvents hooked_;
    std::unique_ptr<norvalis::app::linux_crash_report::LinuxCrashReportClient> client_;
};

TEST_F(CrashReportHangs, AMainExecutorBlockedForThreeSecondsIsOneFullyBlockedHang) {
    auto& hooked = startWatching();
    ASSERT_GT(runAnswering(1s), 0u);  // the watchdog has seen the executor answer
    clock_->advance(3s);              // blocked: nothing runs the main executor
    runAnswering(1500ms);             // and then answering again

    const auto events = hooked.all();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.level, norvalis::app::ports::CrashReportLevel::error);
    ASSERT_TRUE(event.exceptions);
    ASSERT_EQ(event.exceptions->size(), 1u);
    const auto& exception = event.exceptions->front();
    EXPECT_EQ(exception.type, "velmora-norvalis.app-hang.fully-blocked");
    ASSERT_TRUE(exception.mechanism);
    EXPECT_EQ(exception.mechanism->type, "velmora-norvalis.app-hang");
    // The main executor's thread (the test's, which last answered a ping)
    // answered the frame capture.
    ASSERT_TRUE(exception.stacktrace);
    EXPECT_FALSE(exception.stacktrace->frames.empty());
    ASSERT_TRUE(event.threads);
    ASSERT_EQ(event.threads->size(), 1u);
    EXPECT_EQ(event.threads->front().main, true);
    EXPECT_EQ(event.threads->front().threadId, exception.threadId);
    EXPECT_EQ(event.releaseName, "com.tavlin.velmora-norvalis@1.2.3+45");
}

TEST_F(CrashReportHangs, AnIdleMainExecutorIsNeverAHang) {
    auto& hooked = startWatching();
    // Ten seconds of an executor that answers within 50 ms: a ping every
    // 500 ms, none of them late.
    EXPECT_EQ(runAnswering(10s), 20u);
    EXPECT_TRUE(hooked.all().empty());
}

// The client owns its clock, and its watchdog, asleep in that clock, does
// not own the client. A client that ends before its watchdog has seen the
// cancellation (nothing ran the watchdog's executor since, as when the
// runtime stops right after the close) lets its clock go with it, and the
// clock ends the sleeping watchdog: nothing is left holding either. The
// start's send round (nothing queued) runs on the same executor, and ends
// before the client does.
TEST_F(CrashReportHangs, AClientThatEndsWhileItsWatchdogSleepsLeavesNothingBehind) {
    auto o = options();
    o.enableAppHangTracking = true;
    auto clock = std::make_shared<norvalis::app::testing::VirtualClock>(&watchdog_);
    const std::weak_ptr<norvalis::app::testing::VirtualClock> watched = clock;
    auto client = makeClient(std::move(clock), watchdog_.executor(), main_.executor(), watchdog_.executor());
    client->start(o);
    watchdog_.runUntilIdle();
    ASSERT_EQ(watched.lock()->sleeperCount(), 1u) << "the watchdog sleeps in the clock";

    client.reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace crash_report_tests
