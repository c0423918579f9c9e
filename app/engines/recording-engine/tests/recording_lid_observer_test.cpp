// The lid observer over a scripted lid source and a fake display table. The
// observation queue runs on one manual executor (which also drives the
// virtual clock) and the display queue on another, so a test decides when a
// display query answers: until the display executor runs, it is in flight.

#include "norvalis/app/recording_engine/recording_lid_observer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_display_configuration.hpp"
#include "norvalis/app/fakes/fake_lid_state_source.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "recording_lid_epoch.hpp"

namespace {

using namespace std::chrono_literals;
using norvalis::app::ports::LidReading;
using norvalis::app::ports::OnlineDisplay;
using norvalis::app::recording_engine::RecordingExternalDisplayReader;
using norvalis::app::recording_engine::RecordingLidObservation;
using norvalis::app::recording_engine::RecordingLidObserver;
using norvalis::app::recording_engine::RecordingLidState;
using norvalis::app::recording_engine::RecordingLidSubscription;
using norvalis::app::recording_engine::setRecordingLidEpochCounter;

// The fields go by position: id, built in, active, asleep, and the id of the display it mirrors,
// with 0 for none. The reader cases at the end vary these one at a time, so the order matters
// here.
constexpr OnlineDisplay builtInPanel{1, true, true, false, 0};
constexpr OnlineDisplay activeExternal{2, false, true, false, 0};
constexpr OnlineDisplay asleepExternal{3, false, true, true, 0};

}  // namespace

namespace norvalis::app::recording_engine {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the observation's own
// namespace; in the anonymous one, failures would not use it. A missing display answer prints as
// "none", which keeps it apart from "false".
void PrintTo(const RecordingLidObservation& o, std::ostream* out) {
    *out << "(" << o.registrationEpoch << ", " << o.revision << ", " << static_cast<int>(o.state) << ", "
         << (o.awakeExternalDisplay ? (*o.awakeExternalDisplay ? "true" : "false") : "none") << ")";
}
}  // namespace norvalis::app::recording_engine

namespace {

// Written by the consuming coroutine and read by the test through a shared pointer, so either may
// outlive the other. The flag separates a stream that is finished from one that merely has nothing
// more yet.
struct LidStream {
    std::vector<RecordingLidObservation> items;
    bool ended = false;
};

// Both pointers are taken by value, so the coroutine frame owns them. The task runs detached, and
// a reference parameter could dangle once the caller's statement is over.
norvalis::app::runtime::Async<void> consumeLidStream(std::shared_ptr<RecordingLidSubscription> subscription,
                                                     std::shared_ptr<LidStream> out) {
    while (true) {
        auto next = co_await subscription->observations.next();
        // An empty result is the end of the stream. Cancelling the task also arrives here as an
        // empty result rather than skipping the rest, which is why the cancellation test can
        // expect the ended flag to be set.
        if (!next) break;
        out->items.push_back(*next);
    }
    out->ended = true;
}

// The executors are declared first and so destroyed last: the clock holds a plain pointer to the
// observation executor, and the observer is given handles to both. Nothing runs by itself; every
// step needs a call that drives one of the two queues.
struct LidObserverHarness {
    norvalis::app::testing::ManualExecutor observation;
    norvalis::app::testing::ManualExecutor display;
    std::shared_ptr<norvalis::app::testing::VirtualClock> clock =
        std::make_shared<norvalis::app::testing::VirtualClock>(&observation);
    std::shared_ptr<norvalis::app::fakes::FakeLidStateSource> lid =
        std::make_shared<norvalis::app::fakes::FakeLidStateSource>();
    std::shared_ptr<norvalis::app::fakes::FakeDisplayConfiguration> displays =
        std::make_shared<norvalis::app::fakes::FakeDisplayConfiguration>();
    std::unique_ptr<RecordingLidObserver> observer;

    // With an awake external in the default table, an answered close carries true unless a test
    // sets another table.
    LidObserverHarness() { displays->setTable({builtInPanel, activeExternal}); }

    // The observer goes first while both executors still exist. Its teardown work then runs, any
    // display query still in flight is let through, and the last settle takes whatever that query
    // posted back to the observation queue.
    ~LidObserverHarness() {
        observer.reset();
        settle();
        display.runUntilIdle();
        settle();
    }

    // Kept apart from the constructor so that a test can first prepare the lid, the displays or
    // the epoch counter. An epoch is already assigned when this returns.
    void start(std::function<bool()> drainBatchHook = {}) {
        observer = std::make_unique<RecordingLidObserver>(RecordingLidObserver::Options{
            lid, displays, clock, observation.executor(), display.executor(), std::move(drainBatchHook)});
    }

    // Runs only the observation queue, so a display query started here stays unanswered. Tests
    // rely on this to look at a close while it is held.
    void settle() { observation.runUntilIdle(); }

    // Lets the display queries in flight answer and the answers land.
    void answerDisplays() {
        // This first pass lets a change that was just reported reach the observer and queue its
        // query. Without it the display executor could find nothing to run, and the close would
        // still be held at the end.
        settle();
        display.runUntilIdle();
        settle();
    }

    // Shared, because a test may cancel a subscription that a consumer task is reading at the same
    // time.
    std::shared_ptr<RecordingLidSubscription> subscribe() {
        return std::make_shared<RecordingLidSubscription>(observer->subscribe());
    }

    // Only queues the consumer; elements show up in the returned stream once the observation queue
    // is run.
    std::shared_ptr<LidStream> consume(std::shared_ptr<RecordingLidSubscription> subscription) {
        auto stream = std::make_shared<LidStream>();
        norvalis::app::runtime::spawnDetached(observation.executor(),
                                              consumeLidStream(std::move(subscription), stream));
        return stream;
    }

    // Fills in the running observer's epoch. The answer is left out for open and unknown states,
    // and for a close that was delivered without one.
    RecordingLidObservation observation_(std::uint64_t revision, RecordingLidState state,
                                         std::optional<bool> awake = std::nullopt) const {
        return RecordingLidObservation{observer->registrationEpoch(), revision, state, awake};
    }
};

// The baseline is a placeholder and not an element of the stream. The first real reading counts as
// a change from it and takes revision 1.
TEST(RecordingLidObserverTest, TheBaselineIsUnknownAtRevisionZeroAndTheFirstElementIsTheCurrentState) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    harness.start();
    ASSERT_NE(harness.observer->registrationEpoch(), 0u);
    auto subscription = harness.subscribe();
    EXPECT_EQ(subscription->baseline, harness.observation_(0, RecordingLidState::unknown));
    auto stream = harness.consume(subscription);
    harness.settle();
    ASSERT_EQ(stream->items.size(), 1u);
    EXPECT_EQ(stream->items[0], harness.observation_(1, RecordingLidState::open));

    // A later observer has a later epoch.
    LidObserverHarness second;
    second.start();
    EXPECT_GT(second.observer->registrationEpoch(), harness.observer->registrationEpoch());
}

// The reports closed, closed, open, open give only two new revisions: 2 for the first close and 3
// for the first open. A repeated close neither takes a revision nor reads the displays.
TEST(RecordingLidObserverTest, ARepeatedStateMakesNoObservationAndACloseCarriesItsDisplayAnswer) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    harness.start();
    auto stream = harness.consume(harness.subscribe());
    harness.settle();

    harness.lid->report(true);
    harness.settle();
    // Held until the display answers.
    EXPECT_EQ(stream->items.size(), 1u);
    harness.answerDisplays();
    harness.lid->report(true);
    harness.answerDisplays();
    harness.lid->report(false);
    harness.lid->report(false);
    harness.answerDisplays();

    const std::vector<RecordingLidObservation> expected{
        harness.observation_(1, RecordingLidState::open),
        harness.observation_(2, RecordingLidState::closed, true),
        harness.observation_(3, RecordingLidState::open),
    };
    EXPECT_EQ(stream->items, expected);
    EXPECT_EQ(harness.displays->reads(), 1u) << "only the first close asks the displays";
}

// The limit is 250 ms and exclusive: an answer at 249 ms is used, while at 250 ms the close has
// already gone out without one. Either way the close is delivered exactly once.
TEST(RecordingLidObserverTest, ADisplayAnswerCountsOnlyBeforeTheDeadline) {
    struct Case {
        std::chrono::milliseconds answeredAfter;
        std::optional<bool> delivered;
    };
    const Case cases[] = {{0ms, true}, {249ms, true}, {250ms, std::nullopt}, {400ms, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answeredAfter.count());
        LidObserverHarness harness;
        harness.lid->setInitial(LidReading::open);
        harness.start();
        auto stream = harness.consume(harness.subscribe());
        harness.settle();
        harness.lid->report(true);
        // The close must reach the observer before the clock moves, so that the wait is measured
        // from the report.
        harness.settle();
        harness.clock->advance(c.answeredAfter);
        harness.answerDisplays();
        ASSERT_EQ(stream->items.size(), 2u);
        EXPECT_EQ(stream->items[1], harness.observation_(2, RecordingLidState::closed, c.delivered));
        // A late answer does not come back later either.
        harness.clock->advance(1s);
        harness.answerDisplays();
        EXPECT_EQ(stream->items.size(), 2u);
    }
}

// One display query runs at a time. Revision 2 gives up at its deadline but its query is still
// running, so the close at revision 4 does not wait: it is delivered though the clock does not
// move again and the display executor has not run.
TEST(RecordingLidObserverTest, ACloseWhileAnEarlierQueryIsInFlightIsDeliveredAtOnceWithoutAnAnswer) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    harness.start();
    auto stream = harness.consume(harness.subscribe());
    harness.settle();

    harness.lid->report(true);
    harness.settle();
    // The deadline passes with the query still running.
    harness.clock->advance(250ms);
    harness.lid->report(false);
    harness.lid->report(true);
    harness.settle();

    const std::vector<RecordingLidObservation> expected{
        harness.observation_(1, RecordingLidState::open),
        harness.observation_(2, RecordingLidState::closed),
        harness.observation_(3, RecordingLidState::open),
        harness.observation_(4, RecordingLidState::closed),
    };
    EXPECT_EQ(stream->items, expected);

    // The first query's late answer is dropped, and no second query was made.
    harness.answerDisplays();
    EXPECT_EQ(stream->items, expected);
    EXPECT_EQ(harness.displays->reads(), 1u);
}

// An open needs no display answer, yet it may not overtake the close before it. Revision 3
// therefore waits until revision 2 is answered, here with false since the only external display is
// asleep.
TEST(RecordingLidObserverTest, AnOpenAfterAHeldCloseComesOnlyAfterTheClose) {
    LidObserverHarness harness;
    harness.displays->setTable({builtInPanel, asleepExternal});
    harness.lid->setInitial(LidReading::open);
    harness.start();
    auto stream = harness.consume(harness.subscribe());
    harness.settle();

    harness.lid->report(true);
    harness.lid->report(false);
    harness.settle();
    EXPECT_EQ(stream->items.size(), 1u);
    harness.answerDisplays();
    const std::vector<RecordingLidObservation> expected{
        harness.observation_(1, RecordingLidState::open),
        harness.observation_(2, RecordingLidState::closed, false),
        harness.observation_(3, RecordingLidState::open),
    };
    EXPECT_EQ(stream->items, expected);
}

// An observer serves one current subscription. The replaced stream still hands out what it had
// queued, revisions 1 and 2, and then ends; the new one starts with the current state under its
// existing revision 2, display answer included.
TEST(RecordingLidObserverTest, ANewSubscriptionEndsTheOldStreamAfterItsPendingElements) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    harness.start();
    // Nobody consumes the first stream yet: its elements stay pending.
    auto first = harness.subscribe();
    // Starts the watch, so that open becomes revision 1 before the close is reported.
    harness.settle();
    harness.lid->report(true);
    harness.answerDisplays();

    auto second = harness.subscribe();
    EXPECT_EQ(second->baseline, harness.observation_(0, RecordingLidState::unknown));
    auto firstStream = harness.consume(first);
    auto secondStream = harness.consume(second);
    harness.settle();

    const std::vector<RecordingLidObservation> firstExpected{
        harness.observation_(1, RecordingLidState::open),
        harness.observation_(2, RecordingLidState::closed, true),
    };
    EXPECT_EQ(firstStream->items, firstExpected);
    EXPECT_TRUE(firstStream->ended);
    const std::vector<RecordingLidObservation> secondExpected{harness.observation_(2, RecordingLidState::closed, true)};
    EXPECT_EQ(secondStream->items, secondExpected);
    EXPECT_FALSE(secondStream->ended);

    // Cancelling the old subscription leaves the current one alone; its own
    // cancel ends it.
    first->cancelObservation();
    harness.lid->report(false);
    harness.settle();
    EXPECT_EQ(secondStream->items.size(), 2u);
    second->cancelObservation();
    harness.settle();
    EXPECT_TRUE(secondStream->ended);
}

// The display executor does not run in this test, so the initial closed state comes with no
// display answer.
TEST(RecordingLidObserverTest, StopEndsTheStreamReleasesTheLidAndLaterSubscriptionsAreEmpty) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::closed);
    harness.start();
    auto stream = harness.consume(harness.subscribe());
    harness.settle();
    // Checked first, so that the count of zero after the stop shows a release and not a watch that
    // never started.
    ASSERT_EQ(harness.lid->liveWatches(), 1u);

    harness.observer->stop();
    // A second stop must be harmless.
    harness.observer->stop();
    harness.settle();
    EXPECT_TRUE(stream->ended);
    EXPECT_EQ(stream->items, std::vector<RecordingLidObservation>{harness.observation_(1, RecordingLidState::closed)});
    EXPECT_EQ(harness.lid->liveWatches(), 0u);

    // Subscribing after a stop is still allowed. It returns the usual baseline with the observer's
    // epoch, and a stream that ends without an element.
    auto late = harness.subscribe();
    EXPECT_EQ(late->baseline, harness.observation_(0, RecordingLidState::unknown));
    auto lateStream = harness.consume(late);
    harness.settle();
    EXPECT_TRUE(lateStream->ended);
    EXPECT_TRUE(lateStream->items.empty());
}

// Here unknown is a delivered element at revision 1, distinct from the baseline's unknown at
// revision 0. The stream stays open, unlike after a stop.
TEST(RecordingLidObserverTest, ASourceThatCannotBeWatchedGivesUnknownAsTheFirstState) {
    LidObserverHarness harness;
    harness.lid->setRefuse(true);
    harness.start();
    auto stream = harness.consume(harness.subscribe());
    harness.settle();
    EXPECT_EQ(stream->items, std::vector<RecordingLidObservation>{harness.observation_(1, RecordingLidState::unknown)});
    EXPECT_FALSE(stream->ended);
}

// An observer created with the counter at its maximum gets epoch 0, the value that marks it as
// unable to observe. Its subscriptions end at once and the lid source is not even started.
TEST(RecordingLidObserverTest, AnObserverWithEpochZeroNeverObserves) {
    setRecordingLidEpochCounter(std::numeric_limits<std::uint64_t>::max());
    {
        LidObserverHarness harness;
        harness.lid->setInitial(LidReading::open);
        harness.start();
        EXPECT_EQ(harness.observer->registrationEpoch(), 0u);
        auto subscription = harness.subscribe();
        EXPECT_EQ(subscription->baseline, (RecordingLidObservation{0, 0, RecordingLidState::unknown, std::nullopt}));
        auto stream = harness.consume(subscription);
        harness.settle();
        EXPECT_TRUE(stream->ended);
        EXPECT_TRUE(stream->items.empty());
        EXPECT_EQ(harness.lid->starts(), 0u);
    }
    // The counter outlives the harness and is shared with the tests that run after this one, so it
    // is put back. The checks above are EXPECTs, which let control reach this line even when one
    // fails.
    setRecordingLidEpochCounter(0);
}

TEST(RecordingLidObserverTest, AdmissionWaitsForADrainThatEmptiesTheMessages) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    int drains = 0;
    // The hook's result says whether a drain counts as having emptied the messages. It returns
    // false for the first two drains and true for the third, and only then may the open state be
    // admitted.
    harness.start([&drains] { return ++drains >= 3; });
    auto stream = harness.consume(harness.subscribe());
    harness.settle();
    // Two drains left messages behind and were followed by another.
    EXPECT_EQ(drains, 3);
    EXPECT_EQ(stream->items, std::vector<RecordingLidObservation>{harness.observation_(1, RecordingLidState::open)});
}

// Revision 1 and the 64 that follow make 65 pending elements, one above the limit. Kept are 1 and
// 65, the first closes answered true, false and none (2, 4 and 6), and the opens 3 and 5 between
// them; 7 to 64 are dropped, as closes from 8 on repeat the answer true.
TEST(RecordingLidObserverTest, ABacklogAboveSixtyFourKeepsTheFirstTheLastAndTheFirstCloseOfEachAnswer) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    harness.start();
    auto subscription = harness.subscribe();
    harness.settle();
    // Revisions 2 to 65 with nobody consuming: closes at even revisions.
    for (std::uint64_t revision = 2; revision <= 65; ++revision) {
        const bool close = revision % 2 == 0;
        // Each table change comes before the report of that revision, so the close at 4 already
        // answers false, the one at 6 none, and those from 8 on true again.
        if (revision == 4) harness.displays->setTable({builtInPanel, asleepExternal});
        if (revision == 6) harness.displays->setUnreadable();
        if (revision == 8) harness.displays->setTable({activeExternal});
        harness.lid->report(close);
        // Completes the query in every round. Were one left in flight, the next close would be
        // delivered without an answer and the expected list would not hold.
        harness.answerDisplays();
    }
    auto stream = harness.consume(subscription);
    harness.settle();
    const std::vector<RecordingLidObservation> expected{
        harness.observation_(1, RecordingLidState::open),  harness.observation_(2, RecordingLidState::closed, true),
        harness.observation_(3, RecordingLidState::open),  harness.observation_(4, RecordingLidState::closed, false),
        harness.observation_(5, RecordingLidState::open),  harness.observation_(6, RecordingLidState::closed),
        harness.observation_(65, RecordingLidState::open),
    };
    EXPECT_EQ(stream->items, expected);
}

TEST(RecordingLidObserverTest, CancellingTheConsumingTaskEndsTheSubscription) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    harness.start();
    auto subscription = harness.subscribe();
    auto stream = std::make_shared<LidStream>();
    // Spawned directly instead of through the harness, which drops the task handle that is needed
    // here to cancel.
    auto task =
        norvalis::app::runtime::spawnDetached(harness.observation.executor(), consumeLidStream(subscription, stream));
    harness.settle();
    ASSERT_EQ(stream->items.size(), 1u);
    task.cancel();
    harness.settle();
    EXPECT_TRUE(stream->ended);
    // Changes after the end reach nobody, and the observer goes on.
    harness.lid->report(true);
    harness.settle();
    EXPECT_EQ(stream->items.size(), 1u);
    // The new subscription learns of the close that nobody received: it is revision 2, and comes
    // without a display answer because only the observation queue has run.
    auto next = harness.consume(harness.subscribe());
    harness.settle();
    EXPECT_EQ(next->items, std::vector<RecordingLidObservation>{harness.observation_(2, RecordingLidState::closed)});
}

// The watch starts with a subscription and is released when the last one is cancelled. Revisions
// belong to the observer and not to the watch, so the state read by the second watch is revision 2
// and not 1.
TEST(RecordingLidObserverTest, TheLidIsWatchedOnlyWhileASubscriptionLives) {
    LidObserverHarness harness;
    harness.lid->setInitial(LidReading::open);
    harness.start();
    // Runs whatever the construction queued, so the zero below means that no start was requested
    // and not that one is still waiting.
    harness.settle();
    EXPECT_EQ(harness.lid->starts(), 0u) << "watched with nobody subscribed";

    auto subscription = harness.subscribe();
    auto stream = harness.consume(subscription);
    harness.settle();
    ASSERT_EQ(harness.lid->liveWatches(), 1u);
    EXPECT_EQ(stream->items, std::vector<RecordingLidObservation>{harness.observation_(1, RecordingLidState::open)});

    subscription->cancelObservation();
    harness.settle();
    EXPECT_TRUE(stream->ended);
    EXPECT_EQ(harness.lid->liveWatches(), 0u) << "the watch outlived its last subscription";

    // The lid closed while nobody watched: the next watch reads it.
    harness.lid->setInitial(LidReading::closed);
    auto next = harness.consume(harness.subscribe());
    harness.settle();
    EXPECT_EQ(harness.lid->liveWatches(), 1u);
    EXPECT_EQ(next->items, std::vector<RecordingLidObservation>{harness.observation_(2, RecordingLidState::closed)});
}

// On the runtime's threads: lid changes keep coming while subscriptions are
// taken, read and cancelled from another thread. Every stream gives the
// observer's epoch with rising revisions and ends once cancelled.
TEST(RecordingLidObserverTest, SubscriptionsComeAndGoWhileTheLidChanges) {
    // Declared first so that it is destroyed last, after the observer that runs work on its
    // threads.
    norvalis::app::runtime::Runtime runtime;
    auto lid = std::make_shared<norvalis::app::fakes::FakeLidStateSource>();
    lid->setInitial(LidReading::open);
    auto displays = std::make_shared<norvalis::app::fakes::FakeDisplayConfiguration>();
    displays->setTable({builtInPanel, activeExternal});
    RecordingLidObserver observer(
        RecordingLidObserver::Options{lid,
                                      displays,
                                      std::make_shared<norvalis::app::linux_clock::SystemClock>(),
                                      runtime.blocking(),
                                      runtime.blocking(),
                                      {}});
    const auto epoch = observer.registrationEpoch();

    // Reports begin once a subscription has the lid watched; between rounds
    // the watch may come and go, and reports then reach nobody.
    auto first = observer.subscribe();
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return lid->liveWatches() != 0; }, 10s, 1ms));
    first.cancelObservation();
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        for (int change = 0; !done; ++change) {
            // The reports alternate, starting with closed, so each differs from the one before.
            // The short sleep after every sixteenth keeps this thread from flooding the observer
            // without a pause.
            lid->report(change % 2 == 0);
            if (change % 16 == 0) std::this_thread::sleep_for(1ms);
        }
    });

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto subscription = observer.subscribe();
        // Starting from 0 also checks that the baseline's revision never arrives as an element.
        // Revisions need only rise, not follow each other, since a long backlog may have been
        // thinned out.
        std::uint64_t lastRevision = 0;
        for (int read = 0; read < 3; ++read) {
            auto next = norvalis::app::testing::blockOn(runtime.actors(), subscription.observations.next(), 10s);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->registrationEpoch, epoch);
            EXPECT_GT(next->revision, lastRevision);
            lastRevision = next->revision;
        }
        subscription.cancelObservation();
        // Elements queued before the cancel are still handed out, and then the stream ends. Their
        // number is bounded because a backlog above the threshold is compacted, even with the
        // reporter still running.
        int remaining = 0;
        while (norvalis::app::testing::blockOn(runtime.actors(), subscription.observations.next(), 10s)) ++remaining;
        EXPECT_LE(remaining,
                  static_cast<int>(norvalis::app::recording_engine::RecordingLidDelivery::compactionThreshold) + 1);
    }
    // Stopped while the reporter is still sending, so that the stop is exercised against reports
    // arriving at the same time.
    observer.stop();
    done = true;
    reporter.join();
    // Released on the observation queue, soon after.
    (void)norvalis::support::testing::eventually([&] { return lid->liveWatches() == 0; }, 5s);
    EXPECT_EQ(lid->liveWatches(), 0u) << "the lid watch outlived stop";
}

// None means that there is no answer, because the list is unreadable, too long or has no source;
// an empty but readable list answers false. A mirroring display that is not active itself takes
// its answer from the one it mirrors: id 5 counts when display 1 is active and awake, but not when
// that one sleeps.
TEST(RecordingExternalDisplayReaderTest, AnswersWhetherAnExternalDisplayIsAwake) {
    struct Case {
        const char* name;
        std::optional<std::vector<OnlineDisplay>> table;  // none: the list cannot be read
        std::optional<bool> expected;
    };
    // Every entry is an active, awake external, so only the length can change the result: 32
    // entries give no answer, while 31 give true.
    std::vector<OnlineDisplay> thirtyTwo;
    for (std::uint32_t id = 1; id <= 32; ++id) thirtyTwo.push_back({id, false, true, false, 0});
    std::vector<OnlineDisplay> thirtyOne(thirtyTwo.begin(), thirtyTwo.end() - 1);
    const std::vector<Case> cases{
        {"one asleep external", std::vector<OnlineDisplay>{asleepExternal}, false},
        {"built-in only", std::vector<OnlineDisplay>{builtInPanel}, false},
        {"no display", std::vector<OnlineDisplay>{}, false},
        {"one active external", std::vector<OnlineDisplay>{builtInPanel, activeExternal}, true},
        {"external not driven", std::vector<OnlineDisplay>{{4, false, false, false, 0}}, false},
        {"mirrors an active awake display",
         std::vector<OnlineDisplay>{builtInPanel, {5, false, false, false, builtInPanel.id}}, true},
        {"mirrors an asleep display", std::vector<OnlineDisplay>{{1, true, true, true, 0}, {5, false, false, false, 1}},
         false},
        {"list error", std::nullopt, std::nullopt},
        {"32 displays", thirtyTwo, std::nullopt},
        {"31 displays", thirtyOne, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto displays = std::make_shared<norvalis::app::fakes::FakeDisplayConfiguration>();
        if (c.table) {
            displays->setTable(*c.table);
        } else {
            displays->setUnreadable();
        }
        EXPECT_EQ(RecordingExternalDisplayReader(displays).hasAwakeExternalDisplay(), c.expected);
    }
    // A reader without a display source gives no answer instead of failing.
    EXPECT_EQ(RecordingExternalDisplayReader(nullptr).hasAwakeExternalDisplay(), std::nullopt);
}

}  // namespace
