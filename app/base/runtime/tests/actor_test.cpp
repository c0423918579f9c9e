/*
 * Tests how actor calls interleave, what they keep alive, when an observed actor's hook runs, and
 * where task-local values are visible. The tests drive a ManualExecutor, and some a VirtualClock,
 * by hand, so that steps run only when a test asks for them. The actors and coroutines record what
 * they see in a shared Journal or GaugeBoard, and the tests compare that record with the expected
 * one.
 */
#include <algorithm>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>

#include "norvalis/app/runtime/observed_actor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task_local.hpp"
#include "runtime_test_support.hpp"

namespace {

// Two steps around an await; checks that no other call runs in between the
// steps of a call (they may interleave at the await).
class Turnstile : public norvalis::app::runtime::Actor<Turnstile> {
public:
    Turnstile(norvalis::app::runtime::asio::any_io_executor pool, nt::VirtualClock& clock,
              std::shared_ptr<Journal> journal)
        : Actor(std::move(pool)), clock_(&clock), journal_(std::move(journal)) {}

    norvalis::app::runtime::Async<int> pass(std::string name, std::chrono::milliseconds pause) {
        EXPECT_TRUE(isCurrent());
        // inside_ is true only within a stretch of a step that has no await, so finding it true
        // means that another call ran in the middle of one.
        EXPECT_FALSE(inside_);
        inside_ = true;
        journal_->add(name + " enters");
        // Taken before the pause, so tickets follow the order of entry: a gets 1 and b gets 2,
        // although b leaves first.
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

norvalis::app::runtime::Async<int> passThrough(std::shared_ptr<Turnstile> turnstile, std::string name,
                                               std::chrono::milliseconds pause) {
    co_return co_await turnstile->isolated(&Turnstile::pass, std::move(name), pause);
}

TEST(Actor, TwoCallsInterleaveAtAnAwaitAndNeverRunAtOnce) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    auto journal = std::make_shared<Journal>();
    auto turnstile = std::make_shared<Turnstile>(executor.executor(), clock, journal);

    auto a = norvalis::app::runtime::spawn(executor.executor(), passThrough(turnstile, "a", 20ms));
    auto b = norvalis::app::runtime::spawn(executor.executor(), passThrough(turnstile, "b", 10ms));
    executor.runUntilIdle();
    // Both calls now wait in sleepFor(): b could enter while a was suspended, so an await gives
    // the actor up to other calls.
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"a enters", "b enters"}));

    // One advance covers both timers: b is due at 10 ms and a at 20 ms, so b leaves first. No
    // runUntilIdle() follows, so the entries must be there as soon as advance() returns.
    clock.advance(20ms);
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"a enters", "b enters", "b leaves", "a leaves"}));
    EXPECT_EQ(valueOf(executor, a), 1);
    EXPECT_EQ(valueOf(executor, b), 2);
}

// An actor dropped by everyone else while a call is in flight lives until the
// call ends; its arguments are the caller's copies.
class Keeper : public norvalis::app::runtime::Actor<Keeper> {
public:
    Keeper(norvalis::app::runtime::asio::any_io_executor pool, std::shared_ptr<int> alive,
           norvalis::app::runtime::OneShot<int> gate)
        : Actor(std::move(pool)), alive_(std::move(alive)), gate_(std::move(gate)) {
        // Counts live Keepers through a pointer the test shares, so the count can still be read
        // after the actor is gone.
        ++*alive_;
    }
    ~Keeper() { --*alive_; }

    // Takes a reference and uses it after the await, which is valid only because the call keeps
    // its own copy of the argument.
    norvalis::app::runtime::Async<std::string> hold(const std::string& text) {
        co_await gate_.value();
        co_return text;
    }

private:
    std::shared_ptr<int> alive_;
    norvalis::app::runtime::OneShot<int> gate_;
};

norvalis::app::runtime::Async<std::string> holdText(norvalis::app::runtime::Async<std::string> call) {
    co_return co_await std::move(call);
}

TEST(Actor, IsKeptAliveByACallAndGetsCopiesOfTheArguments) {
    nt::ManualExecutor executor;
    auto alive = std::make_shared<int>(0);
    norvalis::app::runtime::OneShot<int> gate;
    std::optional<norvalis::app::runtime::Task<std::string>> task;
    {
        auto keeper = std::make_shared<Keeper>(executor.executor(), alive, gate);
        std::string text = "original";
        // The call takes its arguments here, before any of it runs: text changes on the next line
        // and is then destroyed, along with the test's own pointer to the keeper.
        task = norvalis::app::runtime::spawn(executor.executor(), holdText(keeper->isolated(&Keeper::hold, text)));
        text = "changed";
    }
    executor.runUntilIdle();
    // The call waits at the gate, and nothing but that call holds the keeper now.
    EXPECT_EQ(*alive, 1);
    // The actor awaits its own copy of the gate, so this works only if copies share one signal.
    gate.resume(1);
    executor.runUntilIdle();
    EXPECT_EQ(valueOf(executor, *task), "original");
    EXPECT_EQ(*alive, 0);
}

// Leaves its value where a reader on another thread finds it, at the end
// of every step.
struct GaugeBoard {
    int value = 0;
    // The -1 tells a hook that has not run from one that published the initial 0.
    int published = -1;
};

class Gauge : public norvalis::app::runtime::ObservedActor<Gauge> {
public:
    // The hook captures its own copy of board: the base is built first, and board is moved into
    // board_ only afterwards.
    Gauge(norvalis::app::runtime::asio::any_io_executor pool, nt::VirtualClock& clock,
          std::shared_ptr<GaugeBoard> board)
        : ObservedActor(std::move(pool), [board] { board->published = board->value; }),
          clock_(&clock),
          board_(std::move(board)) {}

    // Writes value but not published, so published can follow only through the hook: 1 after the
    // step that ends at the sleep, 2 after the last step.
    norvalis::app::runtime::Async<void> setAroundAPause(int first, int second) {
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

norvalis::app::runtime::Async<int> publishedAfterTheCall(std::shared_ptr<Gauge> gauge,
                                                         std::shared_ptr<GaugeBoard> board) {
    co_await gauge->isolated(&Gauge::setAroundAPause, 1, 2);
    // Read with no further await, so a hook that ran too late would show here as 1.
    co_return board->published;
}

norvalis::app::runtime::Async<void> setOnTheActor(std::shared_ptr<GaugeBoard> board, int value) {
    // Writes to the board without a member call, so only the actor's executor can bring the hook
    // in.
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

    norvalis::app::runtime::spawnDetached(gauge->executor(), setOnTheActor(board, 3));
    executor.runUntilIdle();
    EXPECT_EQ(board->published, 3) << "a task spawned on the actor is observed too";
}

// A caller that already runs as the actor calls the member in place: the
// member starts at once and the caller goes on as soon as it returns, ahead
// of work queued on the actor meanwhile; an observed actor's hook has run by
// then.
class InPlaceLedger : public norvalis::app::runtime::ObservedActor<InPlaceLedger> {
public:
    InPlaceLedger(norvalis::app::runtime::asio::any_io_executor pool, std::shared_ptr<Journal> journal)
        : ObservedActor(std::move(pool), [journal] { journal->add("hook"); }), journal_(std::move(journal)) {}

    void note(std::string entry) {
        EXPECT_TRUE(isCurrent());
        journal_->add(std::move(entry));
    }

private:
    std::shared_ptr<Journal> journal_;
};

// Like the ledger but without a hook, so that the test can compare the whole journal.
class InPlaceNotebook : public norvalis::app::runtime::Actor<InPlaceNotebook> {
public:
    InPlaceNotebook(norvalis::app::runtime::asio::any_io_executor pool, std::shared_ptr<Journal> journal)
        : Actor(std::move(pool)), journal_(std::move(journal)) {}

    void note(std::string entry) {
        EXPECT_TRUE(isCurrent());
        journal_->add(std::move(entry));
    }

private:
    std::shared_ptr<Journal> journal_;
};

template <class A>
norvalis::app::runtime::Async<void> callInPlace(std::shared_ptr<A> actor, std::shared_ptr<Journal> journal) {
    journal->add("caller");
    // Posted before the call to tell the two cases apart: a member queued on the actor would land
    // behind this entry, while one called in place comes before it.
    boost::asio::post(actor->executor(), [journal] { journal->add("queued meanwhile"); });
    co_await actor->isolated(&A::note, std::string("member"));
    journal->add("caller again");
}

TEST(Actor, ACallerRunningAsTheActorCallsTheMemberInPlace) {
    nt::ManualExecutor executor;
    {
        auto journal = std::make_shared<Journal>();
        auto notebook = std::make_shared<InPlaceNotebook>(executor.executor(), journal);
        norvalis::app::runtime::spawnDetached(notebook->executor(), callInPlace(notebook, journal));
        executor.runUntilIdle();
        EXPECT_EQ(journal->entries(),
                  (std::vector<std::string>{"caller", "member", "caller again", "queued meanwhile"}));
    }
    {
        auto journal = std::make_shared<Journal>();
        auto ledger = std::make_shared<InPlaceLedger>(executor.executor(), journal);
        norvalis::app::runtime::spawnDetached(ledger->executor(), callInPlace(ledger, journal));
        executor.runUntilIdle();
        // The hook may add entries after other steps too, so the checks are on relative positions
        // and not on the full list.
        const auto entries = journal->entries();
        const auto at = [&](const std::string& entry) { return std::find(entries.begin(), entries.end(), entry); };
        // The caller adds this entry last, so finding it means that "member" is in the journal as
        // well and that the position after it can be read.
        ASSERT_NE(at("caller again"), entries.end());
        EXPECT_LT(at("member"), at("caller again"));
        EXPECT_LT(at("caller again"), at("queued meanwhile"));
        EXPECT_EQ(*(at("member") + 1), "hook") << "the hook ran before the caller went on";
    }
}

// The object's address is the key, so binding and reading must go through this one object; "none"
// is its value outside a binding.
const norvalis::app::runtime::TaskLocal<std::string> traceId("none");

class Probe : public norvalis::app::runtime::Actor<Probe> {
public:
    Probe(norvalis::app::runtime::asio::any_io_executor pool, std::shared_ptr<Journal> journal)
        : Actor(std::move(pool)), journal_(std::move(journal)) {}

    // Reads traceId inside the member, so the entry shows what the actor's step sees and not what
    // its caller saw.
    void look(std::string where) { journal_->add(where + ":" + traceId.get()); }

private:
    std::shared_ptr<Journal> journal_;
};

norvalis::app::runtime::Async<void> lookFromChild(std::shared_ptr<Journal> journal, std::string where) {
    journal->add(where + ":" + traceId.get());
    co_return;
}

norvalis::app::runtime::Async<void> lookEverywhere(std::shared_ptr<Probe> first, std::shared_ptr<Probe> second,
                                                   norvalis::app::runtime::SerialQueue queue,
                                                   norvalis::app::runtime::asio::any_io_executor pool,
                                                   std::shared_ptr<Journal> journal) {
    journal->add("task:" + traceId.get());
    co_await first->isolated(&Probe::look, std::string("first actor"));
    co_await second->isolated(&Probe::look, std::string("second actor"));
    auto onQueue = [journal] { journal->add("serial queue:" + traceId.get()); };
    co_await queue.run(std::move(onQueue));
    auto blocking = [journal] { journal->add("blocking:" + traceId.get()); };
    co_await norvalis::app::runtime::runBlocking(pool, std::move(blocking));
    journal->add("back:" + traceId.get());
    // Neither child is awaited, so their entries may come at any later point. The spawned one
    // still sees "trace-7"; the detached one starts without bindings and sees "none".
    norvalis::app::runtime::spawn(pool, lookFromChild(journal, "spawned"));
    norvalis::app::runtime::spawnDetached(pool, lookFromChild(journal, "detached"));
    // The member call is built before "inner" is bound but runs inside the binding, so look() sees
    // "inner"; the next line sees "trace-7" again.
    co_await traceId.withValue("inner", first->isolated(&Probe::look, std::string("nested")));
    journal->add("after nested:" + traceId.get());
}

norvalis::app::runtime::Async<void> bindTrace(std::shared_ptr<Probe> first, std::shared_ptr<Probe> second,
                                              norvalis::app::runtime::SerialQueue queue,
                                              norvalis::app::runtime::asio::any_io_executor pool,
                                              std::shared_ptr<Journal> journal) {
    co_await traceId.withValue("trace-7", lookEverywhere(first, second, queue, pool, journal));
    // Still the same task, but past the bound body, so the default holds again.
    journal->add("outside:" + traceId.get());
}

TEST(TaskLocal, IsSeenAfterHopsOnEveryStrandAndBySpawnedChildrenButNotDetachedOnes) {
    nt::ManualExecutor executor;
    auto journal = std::make_shared<Journal>();
    auto first = std::make_shared<Probe>(executor.executor(), journal);
    auto second = std::make_shared<Probe>(executor.executor(), journal);
    norvalis::app::runtime::SerialQueue queue("norvalis-test-queue", norvalis::app::runtime::SerialQueue::Kind::actor,
                                              executor.executor());

    runStarted(executor, bindTrace(first, second, queue, executor.executor(), journal));
    // Compared without order, because the test does not fix when the spawned and detached children
    // run.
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
    // Read outside any task: there is no binding to find, so get() answers the default.
    EXPECT_EQ(traceId.get(), "none");
}

}  // namespace
