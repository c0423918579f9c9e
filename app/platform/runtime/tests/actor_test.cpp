/*
 * Checks how actor calls, the hook after an actor's step and task-local values behave, using a
 * hand-driven executor and a virtual clock so that the order of steps is repeatable. Small actors
 * write to a shared journal or board, coroutines reach them through isolated(), and the tests
 * compare what was left behind. Spawned work waits in the queue until the executor is run or the
 * clock is advanced, so the place of those calls in a test is part of what it checks.
 */
#include "norvalis/rt/observed_actor.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "norvalis/rt/task_local.hpp"
#include "runtime_test_support.hpp"

#include <gmock/gmock.h>

namespace {

// Two steps around an await; checks that no other call runs in between the
// steps of a call (they may interleave at the await).
class Turnstile : public rt::Actor<Turnstile> {
public:
    Turnstile(rt::asio::any_io_executor pool, nt::VirtualClock& clock, std::shared_ptr<Journal> journal)
        : Actor(std::move(pool)), clock_(&clock), journal_(std::move(journal)) {}

    rt::Async<int> pass(std::string name, std::chrono::milliseconds pause) {
        EXPECT_TRUE(isCurrent());
        // A plain flag is enough to detect overlap because calls on one actor take turns. It is
        // cleared before the sleep on purpose: another call may enter during the await, and a flag
        // left set would make that legal entry fail here.
        EXPECT_FALSE(inside_);
        inside_ = true;
        journal_->add(name + " enters");
        // The ticket is kept in the coroutine's own frame. When "a" leaves, tickets_ is already 2,
        // but "a" still returns 1.
        const int ticket = ++tickets_;
        inside_ = false;
        co_await clock_->sleepFor(pause);
        EXPECT_FALSE(inside_);
        inside_ = true;
        journal_->add(name + " leaves");
        inside_ = false;
        co_return ticket;
    }

private:
    nt::VirtualClock* clock_;
    std::shared_ptr<Journal> journal_;
    bool inside_ = false;
    int tickets_ = 0;
};

// Takes the pointer by value so that the coroutine frame owns a reference for as long as the call
// is suspended.
rt::Async<int> passThrough(std::shared_ptr<Turnstile> turnstile, std::string name, std::chrono::milliseconds pause) {
    co_return co_await turnstile->isolated(&Turnstile::pass, std::move(name), pause);
}

TEST(Actor, TwoCallsInterleaveAtAnAwaitAndNeverRunAtOnce) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    auto journal = std::make_shared<Journal>();
    auto turnstile = std::make_shared<Turnstile>(executor.executor(), clock, journal);

    // The pauses run against the start order: "a" starts first but is due at 20ms, "b" at 10ms.
    // Leaving in the order b, a therefore shows that the second call was not held back until the
    // first had ended.
    auto a = rt::spawn(executor.executor(), passThrough(turnstile, "a", 20ms));
    auto b = rt::spawn(executor.executor(), passThrough(turnstile, "b", 10ms));
    executor.runUntilIdle();
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"a enters", "b enters"}));

    // One advance passes both deadlines. The journal is read straight afterwards, so the advance
    // itself has to run the woken steps, in the order they were due.
    clock.advance(20ms);
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"a enters", "b enters", "b leaves", "a leaves"}));
    // Tickets follow the order of entry, not the order of leaving.
    EXPECT_EQ(valueOf(executor, a), 1);
    EXPECT_EQ(valueOf(executor, b), 2);
}

// An actor dropped by everyone else while a call is in flight lives until the
// call ends; its arguments are the caller's copies.
class Keeper : public rt::Actor<Keeper> {
public:
    Keeper(rt::asio::any_io_executor pool, std::shared_ptr<int> alive, rt::OneShot<int> gate)
        : Actor(std::move(pool)), alive_(std::move(alive)), gate_(std::move(gate)) {
        // The count lives outside the actor, so it can still be read after the actor is gone: 1
        // while the keeper exists, 0 once it is destroyed.
        ++*alive_;
    }
    ~Keeper() { --*alive_; }

    // The text is a reference that is read after the suspension, so it is valid only because the
    // call holds its own copy until the end.
    rt::Async<std::string> hold(const std::string& text) {
        co_await gate_.value();
        co_return text;
    }

private:
    std::shared_ptr<int> alive_;
    rt::OneShot<int> gate_;
};

// Receives the finished call object and no pointer to the keeper, so nothing but the call itself
// can be keeping the actor alive.
rt::Async<std::string> holdText(rt::Async<std::string> call) { co_return co_await std::move(call); }

TEST(Actor, IsKeptAliveByACallAndGetsCopiesOfTheArguments) {
    nt::ManualExecutor executor;
    auto alive = std::make_shared<int>(0);
    rt::OneShot<int> gate;
    std::optional<rt::Task<std::string>> task;
    {
        auto keeper = std::make_shared<Keeper>(executor.executor(), alive, gate);
        std::string text = "original";
        task = rt::spawn(executor.executor(), holdText(keeper->isolated(&Keeper::hold, text)));
        // The task is queued but has not run yet. Getting "original" back shows that the argument
        // was copied when isolated() was called, not when the body started.
        text = "changed";
    }
    executor.runUntilIdle();
    // The scope's pointer is gone and the call is parked at the gate, so the one live keeper is
    // held by the call.
    EXPECT_EQ(*alive, 1);
    gate.resume(1);
    executor.runUntilIdle();
    EXPECT_EQ(valueOf(executor, *task), "original");
    EXPECT_EQ(*alive, 0);
}

// Leaves its value where a reader on another thread finds it, at the end
// of every step.
struct GaugeBoard {
    int value = 0;
    // Starts at a number the test does not set, so a hook that did not run can be told from one
    // that published 0.
    int published = -1;
};

class Gauge : public rt::ObservedActor<Gauge> {
public:
    // The hook must capture its own copy of the pointer. The base is initialised before the
    // members, so the copy is made before board is moved into board_.
    Gauge(rt::asio::any_io_executor pool, nt::VirtualClock& clock, std::shared_ptr<GaugeBoard> board)
        : ObservedActor(std::move(pool), [board] { board->published = board->value; }),
          clock_(&clock),
          board_(std::move(board)) {}

    // Runs as two steps, split at the sleep. With the arguments 1 and 2 the hook publishes 1 when
    // the call suspends and 2 when it ends.
    rt::Async<void> setAroundAPause(int first, int second) {
        EXPECT_TRUE(isCurrent());
        board_->value = first;
        co_await clock_->sleepFor(10ms);
        EXPECT_TRUE(isCurrent());
        board_->value = second;
    }

private:
    nt::VirtualClock* clock_;
    std::shared_ptr<GaugeBoard> board_;
};

// Reads the published number as soon as the call returns. If the caller could resume ahead of the
// last hook, it would return 1 instead of 2.
rt::Async<int> publishedAfterTheCall(std::shared_ptr<Gauge> gauge, std::shared_ptr<GaugeBoard> board) {
    co_await gauge->isolated(&Gauge::setAroundAPause, 1, 2);
    co_return board->published;
}

// Not a member of the actor: it runs there only because the test spawns it on the actor's
// executor. This covers steps that do not come through isolated().
rt::Async<void> setOnTheActor(std::shared_ptr<GaugeBoard> board, int value) {
    board->value = value;
    co_return;
}

TEST(ObservedActor, EveryStepIsFollowedByTheHookBeforeItsCallerGoesOn) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    auto board = std::make_shared<GaugeBoard>();
    auto gauge = std::make_shared<Gauge>(executor.executor(), clock, board);

    auto call = runStarted(executor, publishedAfterTheCall(gauge, board));
    EXPECT_EQ(board->published, 1) << "the step that ended at the await was observed";
    clock.advance(10ms);
    EXPECT_EQ(valueOf(executor, call), 2) << "the caller resumed after the last step's hook";

    rt::spawnDetached(gauge->executor(), setOnTheActor(board, 3));
    executor.runUntilIdle();
    EXPECT_EQ(board->published, 3) << "a task spawned on the actor is observed too";
}

const rt::TaskLocal<std::string> traceId("none");

class Probe : public rt::Actor<Probe> {
public:
    Probe(rt::asio::any_io_executor pool, std::shared_ptr<Journal> journal)
        : Actor(std::move(pool)), journal_(std::move(journal)) {}

    // An ordinary function rather than a coroutine, so the value has to be visible to plain calls
    // that hop to the actor as well.
    void look(std::string where) { journal_->add(where + ":" + traceId.get()); }

private:
    std::shared_ptr<Journal> journal_;
};

rt::Async<void> lookFromChild(std::shared_ptr<Journal> journal, std::string where) {
    journal->add(where + ":" + traceId.get());
    co_return;
}

rt::Async<void> lookEverywhere(std::shared_ptr<Probe> first, std::shared_ptr<Probe> second, rt::SerialQueue queue,
                               rt::asio::any_io_executor pool, std::shared_ptr<Journal> journal) {
    journal->add("task:" + traceId.get());
    co_await first->isolated(&Probe::look, std::string("first actor"));
    co_await second->isolated(&Probe::look, std::string("second actor"));
    auto onQueue = [journal] { journal->add("serial queue:" + traceId.get()); };
    co_await queue.run(std::move(onQueue));
    auto blocking = [journal] { journal->add("blocking:" + traceId.get()); };
    co_await rt::runBlocking(pool, std::move(blocking));
    journal->add("back:" + traceId.get());
    // Neither child is awaited, so their entries may land anywhere among the later ones. The
    // spawned child sees the parent's binding, while the detached one starts from the default.
    rt::spawn(pool, lookFromChild(journal, "spawned"));
    rt::spawnDetached(pool, lookFromChild(journal, "detached"));
    // The inner binding covers just the wrapped call. The entry after it must show the outer value
    // again.
    co_await traceId.withValue("inner", first->isolated(&Probe::look, std::string("nested")));
    journal->add("after nested:" + traceId.get());
}

rt::Async<void> bindTrace(std::shared_ptr<Probe> first, std::shared_ptr<Probe> second, rt::SerialQueue queue,
                          rt::asio::any_io_executor pool, std::shared_ptr<Journal> journal) {
    co_await traceId.withValue("trace-7", lookEverywhere(first, second, queue, pool, journal));
    journal->add("outside:" + traceId.get());
}

TEST(TaskLocal, IsSeenAfterHopsOnEveryStrandAndBySpawnedChildrenButNotDetachedOnes) {
    nt::ManualExecutor executor;
    auto journal = std::make_shared<Journal>();
    auto first = std::make_shared<Probe>(executor.executor(), journal);
    auto second = std::make_shared<Probe>(executor.executor(), journal);
    rt::SerialQueue queue("norvalis-test-queue", rt::SerialQueue::Kind::actor, executor.executor());

    runStarted(executor, bindTrace(first, second, queue, executor.executor(), journal));
    // Compared without regard to order because the two children run independently of the parent.
    // The number of entries must still match, so a missing or repeated look fails.
    EXPECT_THAT(journal->entries(), ::testing::UnorderedElementsAreArray({
                                      "task:trace-7",
                                      "first actor:trace-7",
                                      "second actor:trace-7",
                                      "serial queue:trace-7",
                                      "blocking:trace-7",
                                      "back:trace-7",
                                      "spawned:trace-7",
                                      "detached:none",
                                      "nested:inner",
                                      "after nested:trace-7",
                                      "outside:none",
                                  }));
    // Read outside the tasks: their bindings must not leak into the code that drives the executor.
    EXPECT_EQ(traceId.get(), "none");
}

}  // namespace
