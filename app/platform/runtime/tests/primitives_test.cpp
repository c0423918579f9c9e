/*
 * Checks the one-shot value and the asynchronous stream: who wins a resume, where an awaiter
 * continues, what a buffer keeps and how a stream ends. A producer handle is driven directly from
 * the test body while a coroutine consumes on a hand-driven executor, so values can be placed
 * before, during or after the wait. The answers given to the producer are compared as well as the
 * values received.
 */
#include <gmock/gmock.h>

#include "norvalis/rt/async_stream.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "runtime_test_support.hpp"

namespace {

class Holder : public rt::Actor<Holder> {
public:
    explicit Holder(rt::asio::any_io_executor pool) : Actor(std::move(pool)) {}

    // The executor is checked after the await, so the suffix tells where the coroutine resumed and
    // not where it started.
    rt::Async<std::string> await(rt::OneShot<std::string> shot) {
        std::string value = co_await shot.value();
        co_return value + (isCurrent() ? " on the actor" : " elsewhere");
    }
};

// Copies of a shot share one state, so the test can resume its own handle and wake the coroutine
// that waits on this one.
rt::Async<std::string> awaitOn(std::shared_ptr<Holder> holder, rt::OneShot<std::string> shot) {
    co_return co_await holder->isolated(&Holder::await, shot);
}

// Passes on the answer of resume(), so that the test can check from outside that this call was the
// one that counted.
rt::Async<bool> resumeFrom(rt::OneShot<std::string> shot, std::string value) { co_return shot.resume(std::move(value)); }

TEST(OneShot, ASecondResumeAnswersFalseAndTheAwaiterResumesOnItsOwnExecutor) {
    nt::ManualExecutor executor;
    auto holder = std::make_shared<Holder>(executor.executor());
    auto other = std::make_shared<Holder>(executor.executor());
    rt::OneShot<std::string> shot;

    auto waiting = runStarted(executor, awaitOn(holder, shot));
    EXPECT_FALSE(waiting.isFinished());
    // Resumed from a step of another actor: the awaiter still resumes on its
    // own actor.
    auto first = rt::spawn(other->executor(), resumeFrom(shot, "first"));
    executor.runUntilIdle();
    // The run above must come first. The spawned resume is only queued until then, and "second"
    // would otherwise win.
    EXPECT_FALSE(shot.resume("second"));

    EXPECT_EQ(valueOf(executor, first), true);
    EXPECT_EQ(valueOf(executor, waiting), "first on the actor");
}

TEST(OneShot, ResumedBeforeTheAwaitCompletesTheAwaitAtOnce) {
    nt::ManualExecutor executor;
    auto holder = std::make_shared<Holder>(executor.executor());
    rt::OneShot<std::string> shot;
    // Nobody is waiting yet, so the shot has to keep the value for an await that comes later.
    EXPECT_TRUE(shot.resume("early"));
    EXPECT_TRUE(shot.isResumed());
    auto waiting = runStarted(executor, awaitOn(holder, shot));
    EXPECT_EQ(valueOf(executor, waiting), "early on the actor");
}

// An empty result from next() marks the end, whether the stream was finished or the consumer
// cancelled, so the values seen so far are returned in both cases.
rt::Async<std::vector<int>> drain(rt::AsyncStream<int> stream) {
    std::vector<int> seen;
    while (auto value = co_await stream.next()) seen.push_back(*value);
    co_return seen;
}

TEST(AsyncStream, BuffersAsItsPolicySaysAndDeliversTheBufferAfterFinish) {
    // The yields are the producer's answers for the values 1 to 5 in turn, and delivered is what a
    // consumer that starts afterwards receives.
    struct Case {
        const char* name;
        rt::StreamBuffering buffering;
        std::vector<rt::StreamYield> yields;
        std::vector<int> delivered;
    };
    using Y = rt::StreamYield;
    // With newest(2), 1 and 2 fit, then 3 pushes out 1, 4 pushes out 2 and 5 pushes out 3, leaving
    // 4 and 5. So "dropped" says that some value was lost, not that the yielded one was. With a
    // limit of 0 nothing can be kept.
    const Case cases[] = {
        {"unbounded", rt::StreamBuffering::unbounded(), {Y::enqueued, Y::enqueued, Y::enqueued, Y::enqueued, Y::enqueued},
         {1, 2, 3, 4, 5}},
        {"newest 2", rt::StreamBuffering::newest(2), {Y::enqueued, Y::enqueued, Y::dropped, Y::dropped, Y::dropped}, {4, 5}},
        {"newest 0", rt::StreamBuffering::newest(0), {Y::dropped, Y::dropped, Y::dropped, Y::dropped, Y::dropped}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nt::ManualExecutor executor;
        auto [stream, continuation] = rt::AsyncStream<int>::make(c.buffering);
        std::vector<rt::StreamYield> yields;
        // All five values are yielded before a consumer exists, so the buffering policy alone
        // decides what survives.
        for (int i = 1; i <= 5; ++i) yields.push_back(continuation.yield(i));
        continuation.finish();
        // Finishing refuses new values but keeps the buffered ones: 6 is missing from what is
        // delivered, while the earlier values still arrive.
        EXPECT_EQ(continuation.yield(6), Y::terminated);
        EXPECT_EQ(yields, c.yields);
        auto consumer = runStarted(executor, drain(stream));
        EXPECT_EQ(valueOf(executor, consumer), c.delivered);
    }
}

TEST(AsyncStream, AWaitingConsumerGetsEachValueAsItIsYielded) {
    nt::ManualExecutor executor;
    auto [stream, continuation] = rt::AsyncStream<int>::make(rt::StreamBuffering::newest(1));
    std::vector<rt::StreamTermination> terminations;
    continuation.onTermination([&terminations](rt::StreamTermination t) { terminations.push_back(t); });
    auto consumer = runStarted(executor, drain(stream));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(continuation.yield(i), rt::StreamYield::enqueued);
        // Lets the consumer take each value before the next is yielded. The buffer holds one at
        // most, so values left to pile up would be dropped.
        executor.runUntilIdle();
    }
    continuation.finish();
    EXPECT_EQ(valueOf(executor, consumer), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(terminations, std::vector<rt::StreamTermination>{rt::StreamTermination::finished});
}

TEST(AsyncStream, CancellingTheConsumerEndsTheStream) {
    nt::ManualExecutor executor;
    auto [stream, continuation] = rt::AsyncStream<int>::make();
    std::vector<rt::StreamTermination> terminations;
    continuation.onTermination([&terminations](rt::StreamTermination t) { terminations.push_back(t); });
    // Buffered before the consumer starts, so the consumer takes 1 and is waiting for a second
    // value when it is cancelled.
    continuation.yield(1);
    auto consumer = runStarted(executor, drain(stream));
    consumer.cancel();
    executor.runUntilIdle();

    // The cancelled wait ends the loop without an exception, and the value already taken is not
    // lost.
    EXPECT_EQ(valueOf(executor, consumer), std::vector<int>{1});
    EXPECT_EQ(terminations, std::vector<rt::StreamTermination>{rt::StreamTermination::cancelled});
    EXPECT_EQ(continuation.yield(2), rt::StreamYield::terminated);
}

TEST(AsyncStream, DroppingEveryConsumerHandleEndsTheStream) {
    auto [stream, continuation] = rt::AsyncStream<int>::make();
    std::vector<rt::StreamTermination> terminations;
    continuation.onTermination([&terminations](rt::StreamTermination t) { terminations.push_back(t); });
    { auto gone = std::move(stream); }
    // Moving the stream into the inner scope made that local the last consumer handle. No executor
    // takes part here, so the termination handler must have run while the handle was being
    // destroyed.
    EXPECT_EQ(terminations, std::vector<rt::StreamTermination>{rt::StreamTermination::cancelled});
    EXPECT_EQ(continuation.yield(1), rt::StreamYield::terminated);
}

}  // namespace
