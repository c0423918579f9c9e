/*
 * Tests that a start permit is used up once, by a consume or by a cancel, whichever comes first.
 * CountingAuthorities supplies the callbacks and counts their runs, so each test compares counts
 * after the permit has been consumed, cancelled or dropped. Two tests hold a start open on
 * purpose, to let other threads reach the permit while it is running.
 */
#include "norvalis/app/recording_contract/meeting_upload_start_permit.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::recording_contract {
namespace start_permit_tests {

using Permit = MeetingUploadStartPermit;

support::NorvalisError alreadyConsumed() {
    return support::NorvalisError{
        support::NorvalisError::invalidState{"Meeting upload start authority was already consumed."}};
}

// Authorities that count how often each ran.
struct CountingAuthorities {
    std::atomic<int> consumed{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> started{0};

    // The callbacks capture this, so the counters must outlive every holder of the permit:
    // dropping the last one can still call the cancel authority.
    std::shared_ptr<Permit> permit() {
        return Permit::make(
            [this](const Permit::StartOperation& start) {
                ++consumed;
                return start();
            },
            [this] { ++cancelled; });
    }
    // The outcome is captured by value and can be returned on a later call, but this is captured
    // too and must still be alive then.
    Permit::StartOperation start(std::expected<void, support::NorvalisError> outcome = {}) {
        return [this, outcome] {
            ++started;
            return outcome;
        };
    }
};

TEST(MeetingUploadStartPermit, ConsumesOnceAndNeverCancelsAfterwards) {
    // The inner scope drops the permit before the counts are read, so they also show that
    // destroying a consumed permit cancels nothing.
    CountingAuthorities counts;
    {
        auto permit = counts.permit();
        EXPECT_TRUE(permit->consume(counts.start()).has_value());
        EXPECT_EQ(permit->consume(counts.start()), std::unexpected(alreadyConsumed()));
        permit->cancel();
    }
    EXPECT_EQ(counts.consumed.load(), 1);
    EXPECT_EQ(counts.started.load(), 1);
    EXPECT_EQ(counts.cancelled.load(), 0);
}

TEST(MeetingUploadStartPermit, AFailedStartReturnsItsOwnErrorAndCancelsOnce) {
    CountingAuthorities counts;
    const support::NorvalisError refused{support::NorvalisError::network{"upload refused"}};
    {
        auto permit = counts.permit();
        EXPECT_EQ(permit->consume(counts.start(std::unexpected(refused))), std::unexpected(refused));
        // Read while the permit is still held: the cancel comes from the failed start itself, not
        // from the later cancel or the drop.
        EXPECT_EQ(counts.cancelled.load(), 1);
        EXPECT_EQ(permit->consume(counts.start()), std::unexpected(alreadyConsumed()));
        permit->cancel();
    }
    EXPECT_EQ(counts.started.load(), 1);
    EXPECT_EQ(counts.cancelled.load(), 1);
}

TEST(MeetingUploadStartPermit, CancelAndTheLastDropWithdrawAPendingPermitOnce) {
    CountingAuthorities counts;
    {
        auto permit = counts.permit();
        auto second = permit;
        // Gives up one of two holders. The cancel must wait for second, which goes at the end of
        // the scope.
        permit.reset();
        EXPECT_EQ(counts.cancelled.load(), 0) << "another holder still has it";
    }
    EXPECT_EQ(counts.cancelled.load(), 1);

    // A fresh set of counters, so that the cancel counted above does not mix with the explicit
    // ones here.
    CountingAuthorities cancelled;
    {
        auto permit = cancelled.permit();
        permit->cancel();
        permit->cancel();
        EXPECT_EQ(permit->consume(cancelled.start()), std::unexpected(alreadyConsumed()));
    }
    EXPECT_EQ(cancelled.cancelled.load(), 1);
    EXPECT_EQ(cancelled.started.load(), 0);
}

TEST(MeetingUploadStartPermit, ConcurrentConsumersStartOnce) {
    CountingAuthorities counts;
    auto permit = counts.permit();
    constexpr int threads = 8;
    // Releases all eight threads together, so that they compete for the permit instead of arriving
    // one by one.
    std::barrier ready(threads);
    // The start runs until every consumer is at its consume, so the others
    // come to the permit while the start is still under way.
    std::latch consuming(threads);
    std::atomic<int> refused{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < threads; ++i) {
        consumers.emplace_back([&] {
            ready.arrive_and_wait();
            const auto slowStart = [&]() -> std::expected<void, support::NorvalisError> {
                ++counts.started;
                consuming.wait();
                return {};
            };
            // Counted down before consume, not after it: the winning thread waits inside its start
            // for all eight, and the others may be blocked in consume until that start ends.
            // Counting down afterwards could leave them waiting for each other forever.
            consuming.count_down();
            if (!permit->consume(slowStart)) ++refused;
        });
    }
    for (auto& t : consumers) t.join();
    EXPECT_EQ(counts.started.load(), 1);
    // One consumer wins and the other seven get an error.
    EXPECT_EQ(refused.load(), threads - 1);
    permit.reset();
    EXPECT_EQ(counts.cancelled.load(), 0);
}

TEST(MeetingUploadStartPermit, ACancelDuringTheStartWaitsAndFindsItConsumed) {
    CountingAuthorities counts;
    auto permit = counts.permit();
    std::atomic<bool> starting{false};
    std::atomic<bool> cancelReturned{false};
    // The start signals that it is running and then watches for 50 milliseconds that the cancel
    // has not returned. The main thread calls cancel only after that signal, so the call falls
    // within the start.
    std::thread consumer([&] {
        const auto start = [&]() -> std::expected<void, support::NorvalisError> {
            starting = true;
            // The cancel waits for the start to finish.
            EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return !cancelReturned.load(); },
                                                              std::chrono::milliseconds(50)));
            return {};
        };
        EXPECT_TRUE(permit->consume(start).has_value());
    });
    while (!starting) std::this_thread::yield();
    permit->cancel();
    // Set only once cancel has returned; were cancel not to wait, the watching start could see
    // this flag and fail.
    cancelReturned = true;
    consumer.join();
    EXPECT_EQ(counts.cancelled.load(), 0);
}

// With no authorities given, consume must still run the start and hand back the error it returned.
TEST(MeetingUploadStartPermit, TheDefaultAuthoritiesRunTheStartItself) {
    auto permit = Permit::make();
    int runs = 0;
    const support::NorvalisError failed{support::NorvalisError::persistenceFailed{"disk"}};
    EXPECT_EQ(permit->consume([&]() -> std::expected<void, support::NorvalisError> {
        ++runs;
        return std::unexpected(failed);
    }),
              std::unexpected(failed));
    EXPECT_EQ(runs, 1);
}

}  // namespace start_permit_tests
}  // namespace norvalis::app::recording_contract
