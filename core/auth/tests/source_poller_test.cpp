// The credential source's poller thread: periodic refreshes, the end of
// cleanup pauses, and closing from its own callbacks.

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/support/clock.hpp"
#include "norvalis/support/testing/wait_recording_clock.hpp"
#include "norvalis/support/thread_name.hpp"
#include "source_harness.hpp"

namespace na = norvalis::auth;
using na::testing::account_token;
using na::testing::change;
using na::testing::failure;
using na::testing::failure_of;
using na::testing::held;
using na::testing::json;
using na::testing::Observed;
using na::testing::scenario_of;
using na::testing::signed_in;
using na::testing::signed_out;
using na::testing::SourceFixture;
using namespace std::chrono_literals;

namespace {

// A wall clock in 2026 that stands still unless the test moves it.
constexpr std::int64_t kNow = 1780000000000;

using norvalis::support::testing::WaitRecordingClock;

}  // namespace

TEST(CredentialSourcePoller, AtRestItWaitsForTheWholePeriodAndStopsAtClose) {
    const WaitRecordingClock clock;
    SourceFixture f(na::kDefaultRefreshPeriod, &clock);
    ASSERT_TRUE(na::start_poller(f.source).has_value());
    ASSERT_TRUE(na::testing::eventually([&] { return !clock.waits().empty(); }));
    na::close_source(*f.source);  // the stop message ends that wait
    // Each wait lasts until the refresh is due: no wake-up every few
    // milliseconds to look at the source.
    for (const auto wait : clock.waits()) EXPECT_GT(wait, na::kDefaultRefreshPeriod - 10s);
    EXPECT_TRUE(f.fake.starts().empty());
}

TEST(CredentialSourcePoller, RefreshesEveryPeriodWithoutATokenRefreshOrACaller) {
    SourceFixture f(20ms);
    const std::string token = account_token(1);
    f.fake.scenario(scenario_of({signed_in(token)}));
    ASSERT_TRUE(na::start_poller(f.source).has_value());
    ASSERT_TRUE(na::start_poller(f.source).has_value());  // already running: nothing more
    ASSERT_TRUE(f.recorder.wait_for(2));
    const auto calls = f.recorder.calls();
    EXPECT_EQ(calls[0], change(1, 0));  // first
    EXPECT_EQ(calls[1], change(1, 0));  // unchanged
    for (const auto& call : calls) EXPECT_EQ(call.thread, na::kPollerThreadName);
    const auto starts = f.fake.starts();
    ASSERT_GE(starts.size(), 2u);
    for (std::size_t child = 0; child < 2; ++child) {
        EXPECT_EQ(f.status_request(child), na::testing::kNoRefreshAsked);
    }
    // The poller kept the cache, and the unchanged bearer its credential generation.
    const auto cached = f.resolve();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->bearer.view(), token);
    EXPECT_EQ(cached->credential_generation, 1u);
    na::close_source(*f.source);
}

TEST(CredentialSourcePoller, TheDefaultPeriodIsFiveMinutesOfTheSourcesClock) {
    const norvalis::support::ManualClock clock(kNow);
    SourceFixture f(na::kDefaultRefreshPeriod, &clock);
    f.fake.scenario(scenario_of({signed_in(account_token(1))}));
    ASSERT_TRUE(na::start_poller(f.source).has_value());
    clock.advance(300s);
    ASSERT_TRUE(f.recorder.wait_for(1));
    EXPECT_EQ(f.recorder.calls().at(0), change(1, 0));
    EXPECT_EQ(f.status_request(0), na::testing::kNoRefreshAsked);
}

TEST(CredentialSourcePoller, AFailedCleanupPausesTheNextClaimAndThePollerAnnouncesItsEnd) {
    struct Case {
        const char* name;
        json second;   // what the second refresh finds
        Observed due;  // the event that ends each pause
    };
    const Case cases[] = {
        // The observed account is announced unchanged.
        {"account changed", signed_in(account_token(2)), change(2, 0)},
        // Nobody observed: a revocation event with the current generation.
        {"signed out", signed_out(), change(2, 1)},
    };
    const std::chrono::milliseconds pauses[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const norvalis::support::ManualClock clock(kNow);
        SourceFixture f(na::kDefaultRefreshPeriod, &clock);
        f.fake.scenario(scenario_of({signed_in(account_token(1)), c.second}));
        ASSERT_TRUE(f.resolve().has_value());
        (void)f.resolve(true);
        ASSERT_EQ(f.lifecycle().pending_revocations, 1u);
        ASSERT_TRUE(na::start_poller(f.source).has_value());
        f.recorder.clear();

        std::uint32_t attempt = 1;
        for (const auto pause : pauses) {
            SCOPED_TRACE(attempt);
            const auto claim = na::claim_account_cleanup(*f.source);
            ASSERT_TRUE(claim.has_value() && claim->has_value());
            EXPECT_EQ((*claim)->attempt, attempt);
            EXPECT_EQ((*claim)->revoked.account_id, "acct-1");
            ASSERT_TRUE(na::complete_account_cleanup(*f.source, 1, attempt, true).has_value());
            EXPECT_EQ(f.claim_text(), "null");
            clock.advance(pause - 1ns);
            EXPECT_EQ(f.claim_text(), "null");
            EXPECT_EQ(f.recorder.calls().size(), attempt - 1);
            clock.advance(1ns);
            ASSERT_TRUE(f.recorder.wait_for(attempt));
            EXPECT_EQ(f.recorder.calls().back(), c.due);
            EXPECT_EQ(f.recorder.calls().back().thread, na::kPollerThreadName);
            ++attempt;
        }
        // Completing resets the attempts; the queue is empty and the next claim finds nothing.
        const auto claim = na::claim_account_cleanup(*f.source);
        ASSERT_TRUE(claim.has_value() && claim->has_value());
        EXPECT_EQ((*claim)->attempt, attempt);
        ASSERT_TRUE(na::complete_account_cleanup(*f.source, 1, attempt, false).has_value());
        EXPECT_EQ(f.claim_text(), "null");
        EXPECT_EQ(f.lifecycle().pending_revocations, 0u);
        EXPECT_EQ(f.lifecycle().admitted.has_value(), f.lifecycle().observed.has_value());
    }
}

TEST(CredentialSourcePoller, ClosingFromACallbackOnThePollerThreadReturns) {
    SourceFixture f(20ms);
    f.fake.scenario(scenario_of({signed_in(account_token(1))}));
    std::promise<std::string> closed;
    na::CliCredentialSource* source = f.source.get();
    na::set_observer(*source, [source, &closed](std::uint64_t, std::uint8_t) {
        na::close_source(*source);
        closed.set_value(norvalis::support::current_thread_name());
    });
    ASSERT_TRUE(na::start_poller(f.source).has_value());
    auto returned = closed.get_future();
    ASSERT_EQ(returned.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(returned.get(), na::kPollerThreadName);
    EXPECT_EQ(failure_of(na::resolve_credential(*source, false, std::nullopt, na::closed_flag(*source), 1s)),
              failure(5, 6, 10));
    na::close_source(*source);  // again, from here: nothing left to stop
}

TEST(CredentialSourcePoller, ClosingStopsARefreshThePollerRuns) {
    SourceFixture f(1ms);
    f.fake.scenario(scenario_of({held(account_token(1), "gate")}));
    ASSERT_TRUE(na::start_poller(f.source).has_value());
    ASSERT_TRUE(f.child_asked(0));
    na::close_source(*f.source);  // returns once the poller has ended
    EXPECT_TRUE(na::testing::process_gone(f.fake.starts().at(0)["pid"].get<pid_t>()));
    EXPECT_TRUE(f.recorder.calls().empty());
    EXPECT_EQ(f.children(), 1u);
}
