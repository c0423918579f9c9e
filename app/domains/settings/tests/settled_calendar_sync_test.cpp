#include "norvalis/app/settings/settled_calendar_sync.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::settings {
namespace {

using namespace std::chrono_literals;
using Phase = VelmoraNorvalisCalendarSyncPhase;
using Snapshot = VelmoraNorvalisCalendarSyncSnapshot;
using Settled = VelmoraNorvalisSettledCalendarSync;

Snapshot snapshotOf(Phase phase, bool refreshing, std::int64_t skipped = 0) {
    auto snapshot = Snapshot::empty(phase);
    snapshot.status.refreshing = refreshing;
    snapshot.status.connected = phase == Phase::ready;
    snapshot.status.skippedEventCount = skipped;
    snapshot.status.lastAttemptAtMs = 1700000000000;
    snapshot.status.scopeBound = true;
    snapshot.status.retainedLastGood = true;
    snapshot.status.eventCount = 1;
    snapshot.events.resize(1);
    return snapshot;
}

// A calendar sync of the contract, scripted by the test: each call takes its
// time on the virtual clock and is counted.
class ScriptedCalendarSync final : public VelmoraNorvalisCalendarSyncing {
public:
    explicit ScriptedCalendarSync(testing::VirtualClock& clock) : clock_(&clock) {}

    runtime::Async<Snapshot> sync() override {
        ++syncs;
        co_await clock_->sleepFor(syncTakes);
        co_return syncAnswer;
    }
    runtime::Async<Snapshot> snapshot() override {
        ++polls;
        co_return snapshotAnswer;
    }
    runtime::Async<void> cancel() override {
        ++cancelsStarted;
        co_await clock_->sleepFor(cancelTakes);
        ++cancelsFinished;
    }

    std::chrono::nanoseconds syncTakes = 1s;
    std::chrono::nanoseconds cancelTakes = 0s;
    Snapshot syncAnswer = snapshotOf(Phase::ready, false);
    Snapshot snapshotAnswer = snapshotOf(Phase::idle, false);
    int syncs = 0;
    int polls = 0;
    int cancelsStarted = 0;
    int cancelsFinished = 0;

private:
    testing::VirtualClock* clock_;
};

template <class T>
runtime::Async<void> storeTaskValue(runtime::Task<T> task, std::optional<T>* out) {
    *out = co_await task.value();
}

template <class T>
std::optional<T> valueOf(testing::ManualExecutor& executor, const runtime::Task<T>& task) {
    std::optional<T> value;
    runtime::spawn(executor.executor(), storeTaskValue(task, &value));
    executor.runUntilIdle();
    return value;
}

struct SettledRig {
    testing::ManualExecutor executor;
    testing::VirtualClock clock{&executor};
    std::shared_ptr<ScriptedCalendarSync> wrapped = std::make_shared<ScriptedCalendarSync>(clock);
    int joins = 0;
    std::shared_ptr<Settled> settled =
        std::make_shared<Settled>(executor.executor(), wrapped, Settled::sleepingOn(clock), [this] { ++joins; });
};

TEST(SettledCalendarSync, ConcurrentCallersShareOneFlight) {
    SettledRig rig;
    auto first = runtime::spawn(rig.executor.executor(), rig.settled->sync());
    auto second = runtime::spawn(rig.executor.executor(), rig.settled->sync());
    rig.executor.runUntilIdle();
    rig.clock.advance(1s);
    ASSERT_TRUE(first.isFinished());
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(rig.wrapped->syncs, 1);
    EXPECT_EQ(rig.joins, 1);
    EXPECT_EQ(valueOf(rig.executor, first), rig.wrapped->syncAnswer);
    EXPECT_EQ(valueOf(rig.executor, second), rig.wrapped->syncAnswer);
    EXPECT_EQ(rig.wrapped->cancelsStarted, 0);
}

TEST(SettledCalendarSync, AStatusThatKeepsRefreshingIsAbandonedAndCancelledOnce) {
    SettledRig rig;
    rig.wrapped->syncAnswer = snapshotOf(Phase::refreshing, true, 2);
    rig.wrapped->snapshotAnswer = snapshotOf(Phase::refreshing, true, 2);
    rig.wrapped->cancelTakes = 5s;
    auto task = runtime::spawn(rig.executor.executor(), rig.settled->sync());
    rig.executor.runUntilIdle();
    rig.clock.advance(1s + 600 * Settled::pollInterval);
    EXPECT_EQ(rig.wrapped->polls, 600);
    EXPECT_EQ(rig.wrapped->cancelsStarted, 1);
    EXPECT_FALSE(task.isFinished()) << "the sync answers only after the cancellation";
    rig.clock.advance(5s);
    ASSERT_TRUE(task.isFinished());
    const auto answer = valueOf(rig.executor, task);
    ASSERT_TRUE(answer.has_value());
    auto expected = Snapshot::empty(Phase::unavailable);
    expected.status.skippedEventCount = 2;
    expected.status.lastAttemptAtMs = 1700000000000;
    expected.status.scopeBound = true;
    EXPECT_EQ(*answer, expected);
    EXPECT_EQ(rig.wrapped->cancelsFinished, 1);
    EXPECT_EQ(rig.wrapped->polls, 600);
}

TEST(SettledCalendarSync, CancelWithNothingSettledStoresTheAbandonedPlaceholder) {
    SettledRig rig;
    rig.wrapped->cancelTakes = 1s;
    rig.wrapped->snapshotAnswer = snapshotOf(Phase::ready, false);
    auto cancelled = runtime::spawn(rig.executor.executor(), rig.settled->cancel());
    rig.executor.runUntilIdle();
    EXPECT_EQ(rig.wrapped->cancelsStarted, 1);
    // While the cancellation runs, the settled (abandoned) snapshot wins over
    // the fresh one.
    auto during = runtime::spawn(rig.executor.executor(), rig.settled->snapshot());
    rig.executor.runUntilIdle();
    EXPECT_EQ(valueOf(rig.executor, during), Snapshot::empty(Phase::unavailable));
    rig.clock.advance(1s);
    EXPECT_TRUE(cancelled.isFinished());
    auto after = runtime::spawn(rig.executor.executor(), rig.settled->snapshot());
    rig.executor.runUntilIdle();
    EXPECT_EQ(valueOf(rig.executor, after), rig.wrapped->snapshotAnswer);
}

TEST(SettledCalendarSync, CancelEndsAFlightInProgress) {
    SettledRig rig;
    rig.wrapped->syncTakes = 10s;
    auto flight = runtime::spawn(rig.executor.executor(), rig.settled->sync());
    rig.executor.runUntilIdle();
    auto cancelled = runtime::spawn(rig.executor.executor(), rig.settled->cancel());
    rig.executor.runUntilIdle();
    rig.clock.advance(1s);
    EXPECT_TRUE(cancelled.isFinished());
    EXPECT_TRUE(flight.isFinished());
    EXPECT_EQ(rig.wrapped->cancelsFinished, 1);
    // The late answer of the cancelled flight does not replace the abandoned
    // settled snapshot.
    rig.wrapped->snapshotAnswer = snapshotOf(Phase::refreshing, true);
    auto after = runtime::spawn(rig.executor.executor(), rig.settled->snapshot());
    rig.executor.runUntilIdle();
    EXPECT_EQ(valueOf(rig.executor, after), Snapshot::empty(Phase::unavailable));
}

}  // namespace
}  // namespace norvalis::app::settings
