/*
 * Checks how a one-shot value and an async stream hand values to coroutines that wait for them.
 * The tests drive a manual executor by hand, which lets them fix whether a value arrives before or
 * after its consumer starts to wait. Small coroutines do the waiting: one reports which actor it
 * resumed on, another collects a stream until it ends. The stream tests also record the
 * termination reason and check that a yield after the end is refused.
 */
#include <gmock/gmock.h>

#include "norvalis/app/runtime/async_stream.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "runtime_test_support.hpp"

namespace {

// An actor that waits on a one-shot and tells where it was resumed, for example "first on the
// actor" for the value "first".
class Holder : public norvalis::app::runtime::Actor<Holder> {
public:
    explicit Holder(norvalis::app::runtime::asio::any_io_executor pool) : Actor(std::move(pool)) {}

    // The shot is taken by value, so the coroutine frame holds its own handle while it is
    // suspended.
    norvalis::app::runtime::Async<std::string> await(norvalis::app::runtime::OneShot<std::string> shot) {
        std::string value = co_await shot.value();
        // isCurrent is asked after the co_await, so it describes the place of resumption and not
        // the place where the wait began.
        co_return value + (isCurrent() ? " on the actor" : " elsewhere");
    }
};

// The shared pointer is a by-value parameter, so the frame keeps the actor alive until the awaited
// method has finished.
norvalis::app::runtime::Async<std::string> awaitOn(std::shared_ptr<Holder> holder,
                                                   norvalis::app::runtime::OneShot<std::string> shot) {
    co_return co_await holder->isolated(&Holder::await, shot);
}

// Wraps resume in a coroutine so that it can be spawned on another actor's executor. The task's
// result is what resume answered.
norvalis::app::runtime::Async<bool> resumeFrom(norvalis::app::runtime::OneShot<std::string> shot, std::string value) {
    co_return shot.resume(std::move(value));
}

TEST(OneShot, ASecondResumeAnswersFalseAndTheAwaiterResumesOnItsOwnExecutor) {
    nt::ManualExecutor executor;
    auto holder = std::make_shared<Holder>(executor.executor());
    // Both actors share one underlying executor, so the thread cannot tell them apart and the test
    // depends on isCurrent.
    auto other = std::make_shared<Holder>(executor.executor());
    norvalis::app::runtime::OneShot<std::string> shot;

    // The awaiter has to be suspended before anyone resumes the shot, or this would test the
    // early-resume case below. The isFinished check confirms it.
    auto waiting = runStarted(executor, awaitOn(holder, shot));
    EXPECT_FALSE(waiting.isFinished());
    // Resumed from a step of another actor: the awaiter still resumes on its
    // own actor.
    auto first = norvalis::app::runtime::spawn(other->executor(), resumeFrom(shot, "first"));
    executor.runUntilIdle();
    // The drain above has already run the resume with "first". This one comes too late: it answers
    // false and leaves the delivered value as it was.
    EXPECT_FALSE(shot.resume("second"));

    EXPECT_EQ(valueOf(executor, first), true);
    EXPECT_EQ(valueOf(executor, waiting), "first on the actor");
}

TEST(OneShot, ResumedBeforeTheAwaitCompletesTheAwaitAtOnce) {
    nt::ManualExecutor executor;
    auto holder = std::make_shared<Holder>(executor.executor());
    norvalis::app::runtime::OneShot<std::string> shot;
    // No one is waiting yet, so the shot has to keep the value. The awaiter gets a copy of the
    // handle and still finds "early" there, which shows that copies share one state.
    EXPECT_TRUE(shot.resume("early"));
    EXPECT_TRUE(shot.isResumed());
    auto waiting = runStarted(executor, awaitOn(holder, shot));
    EXPECT_EQ(valueOf(executor, waiting), "early on the actor");
}

// Collects values until next() gives an empty result. The loop tests for presence and not for the
// number, so a yielded 0 would be collected too.
norvalis::app::runtime::Async<std::vector<int>> drain(norvalis::app::runtime::AsyncStream<int> stream) {
    std::vector<int> seen;
    while (auto value = co_await stream.next()) seen.push_back(*value);
    co_return seen;
}

TEST(AsyncStream, BuffersAsItsPolicySaysAndDeliversTheBufferAfterFinish) {
    struct Case {
        const char* name;
        norvalis::app::runtime::StreamBuffering buffering;
        // The answers to yielding 1 to 5, in that order.
        std::vector<norvalis::app::runtime::StreamYield> yields;
        std::vector<int> delivered;
    };
    using Y = norvalis::app::runtime::StreamYield;
    // With "newest 2", 1 and 2 fill the buffer, then 3 pushes out 1, 4 pushes out 2 and 5 pushes
    // out 3, which leaves 4 and 5. So dropped means that some value was lost, not that the one
    // just yielded was. With "newest 0" there is no room at all and each value is lost at once.
    const Case cases[] = {
        {"unbounded",
         norvalis::app::runtime::StreamBuffering::unbounded(),
         {Y::enqueued, Y::enqueued, Y::enqueued, Y::enqueued, Y::enqueued},
         {1, 2, 3, 4, 5}},
        {"newest 2",
         norvalis::app::runtime::StreamBuffering::newest(2),
         {Y::enqueued, Y::enqueued, Y::dropped, Y::dropped, Y::dropped},
         {4, 5}},
        {"newest 0",
         norvalis::app::runtime::StreamBuffering::newest(0),
         {Y::dropped, Y::dropped, Y::dropped, Y::dropped, Y::dropped},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nt::ManualExecutor executor;
        auto [stream, continuation] = norvalis::app::runtime::AsyncStream<int>::make(c.buffering);
        std::vector<norvalis::app::runtime::StreamYield> yields;
        // No consumer runs yet, so nothing leaves the buffer between yields and the policy alone
        // decides the answers.
        for (int i = 1; i <= 5; ++i) yields.push_back(continuation.yield(i));
        continuation.finish();
        // The 6 is refused and must not show up in what the consumer receives.
        EXPECT_EQ(continuation.yield(6), Y::terminated);
        EXPECT_EQ(yields, c.yields);
        // The consumer starts after finish, so all it sees comes from the buffer.
        auto consumer = runStarted(executor, drain(stream));
        EXPECT_EQ(valueOf(executor, consumer), c.delivered);
    }
}

TEST(AsyncStream, AWaitingConsumerGetsEachValueAsItIsYielded) {
    nt::ManualExecutor executor;
    // A buffer of one would drop values if they piled up, so three enqueued answers show that the
    // consumer took each value in time.
    auto [stream, continuation] =
        norvalis::app::runtime::AsyncStream<int>::make(norvalis::app::runtime::StreamBuffering::newest(1));
    std::vector<norvalis::app::runtime::StreamTermination> terminations;
    continuation.onTermination(
        [&terminations](norvalis::app::runtime::StreamTermination t) { terminations.push_back(t); });
    auto consumer = runStarted(executor, drain(stream));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(continuation.yield(i), norvalis::app::runtime::StreamYield::enqueued);
        // Lets the consumer take the value and wait again before the next yield. Without this
        // drain, 2 and 3 could meet in the one-place buffer.
        executor.runUntilIdle();
    }
    continuation.finish();
    EXPECT_EQ(valueOf(executor, consumer), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(terminations, std::vector<norvalis::app::runtime::StreamTermination>{
                                norvalis::app::runtime::StreamTermination::finished});
}

TEST(AsyncStream, CancellingTheConsumerEndsTheStream) {
    nt::ManualExecutor executor;
    auto [stream, continuation] = norvalis::app::runtime::AsyncStream<int>::make();
    std::vector<norvalis::app::runtime::StreamTermination> terminations;
    continuation.onTermination(
        [&terminations](norvalis::app::runtime::StreamTermination t) { terminations.push_back(t); });
    // Buffered before the consumer starts, so the consumer takes 1 and is waiting for a second
    // value when it is cancelled.
    continuation.yield(1);
    auto consumer = runStarted(executor, drain(stream));
    consumer.cancel();
    executor.runUntilIdle();

    // Cancelling ends the wait with an empty result, so drain leaves its loop and still returns
    // what it had collected.
    EXPECT_EQ(valueOf(executor, consumer), std::vector<int>{1});
    EXPECT_EQ(terminations, std::vector<norvalis::app::runtime::StreamTermination>{
                                norvalis::app::runtime::StreamTermination::cancelled});
    EXPECT_EQ(continuation.yield(2), norvalis::app::runtime::StreamYield::terminated);
}

TEST(AsyncStream, DroppingEveryConsumerHandleEndsTheStream) {
    auto [stream, continuation] = norvalis::app::runtime::AsyncStream<int>::make();
    std::vector<norvalis::app::runtime::StreamTermination> terminations;
    continuation.onTermination(
        [&terminations](norvalis::app::runtime::StreamTermination t) { terminations.push_back(t); });
    { auto gone = std::move(stream); }
    // There is no executor in this test, so the termination handler must have run while the last
    // consumer handle was being destroyed.
    EXPECT_EQ(terminations, std::vector<norvalis::app::runtime::StreamTermination>{
                                norvalis::app::runtime::StreamTermination::cancelled});
    EXPECT_EQ(continuation.yield(1), norvalis::app::runtime::StreamYield::terminated);
}

}  // namespace
