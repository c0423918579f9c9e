/*
 * Runs the crash-report client against a runtime whose main executor has its own thread, so a test
 * can block that executor while the test thread keeps time. Events reach the tests through the
 * `beforeSend` hook, which stores them in `hooked_`. Each test starts the client, sleeps in real
 * time, then reads what was collected.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <thread>

#include "crash_report_test_support.hpp"

namespace crash_report_tests {
namespace {

// The runtime's main executor, run on a thread of its own as the
// application's main thread runs it.
class CrashReportHangs : public CrashReportFixture {
protected:
    void SetUp() override {
        CrashReportFixture::SetUp();
        mainThread_ = std::thread([this] { runtime_.runMain(); });
    }
    void TearDown() override {
        // The client goes first, while the runtime is still running; the join comes after
        // `stop()`, since destroying a joinable `std::thread` would terminate the process.
        client_.reset();
        runtime_.stop();
        mainThread_.join();
        CrashReportFixture::TearDown();
    }

    HookedEvents& startWatching() {
        auto o = options();
        o.enableAppHangTracking = true;
        // The hook captures `this`, so the fixture must outlive the client. It records the event
        // and hands none back.
        o.hooks.beforeSend = [this](CrashReportEvent e) -> std::optional<CrashReportEvent> {
            hooked_.add(e);
            return std::nullopt;
        };
        client_ = makeClient();
        client_->start(o);
        return hooked_;
    }

    HookedEvents hooked_;
    std::unique_ptr<norvalis::platform::LinuxCrashReportClient> client_;
    std::thread mainThread_;
};

TEST_F(CrashReportHangs, AMainExecutorBlockedForThreeSecondsIsOneFullyBlockedHang) {
    auto& hooked = startWatching();
    std::this_thread::sleep_for(1s);  // the watchdog has seen the executor answer
    boost::asio::post(runtime_.main(), [] { std::this_thread::sleep_for(3s); });
    // Counted from the post, this covers the 3 s block and leaves about 1.5 s for the event to
    // arrive.
    std::this_thread::sleep_for(4500ms);

    const auto events = hooked.all();
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.level, norvalis::ports::CrashReportLevel::error);
    ASSERT_TRUE(event.exceptions);
    ASSERT_EQ(event.exceptions->size(), 1u);
    const auto& exception = event.exceptions->front();
    EXPECT_EQ(exception.type, "velmora-norvalis.app-hang.fully-blocked");
    ASSERT_TRUE(exception.mechanism);
    EXPECT_EQ(exception.mechanism->type, "velmora-norvalis.app-hang");
    // The blocked main thread answered the frame capture.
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
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(hooked.all().empty());
}

}  // namespace
}  // namespace crash_report_tests
