/*
 * Checks the life of a task: cancellation across actor calls and executors, waiting for its value,
 * failure, child tasks and cancellation handlers. One-shot values and a virtual clock park a
 * coroutine at a known await, then the test cancels or resumes it and runs the executor until
 * idle. A cancel is a request that the body can observe, not a forced stop, so many checks look at
 * what the coroutine still did afterwards.
 */
#include <stdexcept>

#include "norvalis/rt/one_shot.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "norvalis/rt/task_local.hpp"
#include "runtime_test_support.hpp"

namespace {

// Records every call with whether the calling task was cancelled then.
class Ledger : public rt::Actor<Ledger> {
public:
    explicit Ledger(rt::asio::any_io_executor pool) : Actor(std::move(pool)) {}

    // The answer is the number of entries so far, which lets a caller tell how many saves came
    // before its own. The cancelled state is that of the calling task, although the code runs on
    // the ledger.
    int save(std::string what) {
        entries_.push_back(what + (rt::isCancelled() ? " (cancelled)" : ""));
        return static_cast<int>(entries_.size());
    }
    // Called directly rather than through isolated(), which works here because the test reads it
    // when the executor is idle.
    std::vector<std::string> entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

// Sleeps in the middle of its call, then cleans up through the ledger.
class Worker : public rt::Actor<Worker> {
public:
    Worker(rt::asio::any_io_executor pool, nt::VirtualClock& clock, std::shared_ptr<Ledger> ledger)
        : Actor(std::move(pool)), clock_(&clock), ledger_(std::move(ledger)) {}

    rt::Async<std::string> work() {
        co_await ledger_->isolated(&Ledger::save, std::string("before"));
        // A cancelled sleep answers false instead of throwing, so the lines below still run and
        // the cleanup can be awaited.
        const bool slept = co_await clock_->sleepFor(10s);
        std::string seen = std::string("slept=") + (slept ? "true" : "false") +
                           " cancelled=" + (rt::isCancelled() ? "true" : "false");
        const int saved = co_await ledger_->isolated(&Ledger::save, std::string("cleanup"));
        co_return seen + " saved=" + std::to_string(saved);
    }

private:
    nt::VirtualClock* clock_;
    std::shared_ptr<Ledger> ledger_;
};

rt::Async<std::string> callWorker(std::shared_ptr<Worker> worker) {
    std::string result = co_await worker->isolated(&Worker::work);
    // Looks at the flag again after the hop back, to show that the caller and the callee see the
    // same cancellation.
    co_return result + (rt::isCancelled() ? " caller-cancelled" : "");
}

TEST(TaskCancellation, ReachesTheCalleeOfAnActorCallAndLetsItsCleanupAwaitComplete) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    auto ledger = std::make_shared<Ledger>(executor.executor());
    auto worker = std::make_shared<Worker>(executor.executor(), clock, ledger);

    auto task = runStarted(executor, callWorker(worker));
    // The worker must be parked in its sleep, with "before" already saved. Otherwise the cancel
    // would meet a different await and the expected text would not hold.
    ASSERT_EQ(clock.sleeperCount(), 1u);
    EXPECT_FALSE(task.isCancelled());

    task.cancel();
    executor.runUntilIdle();

    // The clock was not advanced, so the sleeper can have gone only because of the cancel.
    EXPECT_EQ(clock.sleeperCount(), 0u);
    ASSERT_TRUE(task.isFinished());
    // "before" was the first entry and "cleanup" the second, hence saved=2. That number comes back
    // only if the await made after the cancel ran to its end.
    EXPECT_EQ(valueOf(executor, task), "slept=false cancelled=true saved=2 caller-cancelled");
    // The hop begun before the cancel saw none; the one begun after saw it
    // at once.
    EXPECT_EQ(ledger->entries(), (std::vector<std::string>{"before", "cleanup (cancelled)"}));
}

TEST(TaskCancellation, IsIdempotentAndDoesNotReachTheFollowingAwaits) {
    nt::ManualExecutor executor;
    nt::VirtualClock clock(&executor);
    auto ledger = std::make_shared<Ledger>(executor.executor());
    auto worker = std::make_shared<Worker>(executor.executor(), clock, ledger);

    auto task = runStarted(executor, callWorker(worker));
    task.cancel();
    // Both cancels are requested before the executor runs again. The second must not be kept for
    // the next await, which is the cleanup.
    task.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // Cancelling a finished task changes nothing.
    task.cancel();
    executor.runUntilIdle();
    // Two entries mean that the cleanup ran exactly once in spite of three cancels.
    EXPECT_EQ(ledger->entries().size(), 2u);
}

rt::Async<int> awaitShot(rt::OneShot<int> shot) { co_return co_await shot.value(); }

// The task handle is a copy that refers to the same task. The suffix shows whether the awaiting
// task was cancelled, not the awaited one.
rt::Async<void> awaitAndRecord(rt::Task<int> task, std::shared_ptr<Journal> journal, std::string name) {
    const int value = co_await task.value();
    journal->add(name + "=" + std::to_string(value) + (rt::isCancelled() ? " cancelled" : ""));
}

// An executor like a GUI main loop's: it says it never blocks, so nothing
// posted through it runs inline, even from its own thread. Work goes to the
// manual executor's queue in the order posted.
class QueuedOnlyExecutor {
public:
    explicit QueuedOnlyExecutor(nt::ManualExecutor& manual) : manual_(&manual) {}
    // Asio asks an executor for its context in order to find its services, so the question is
    // passed on to the manual executor underneath.
    rt::asio::execution_context& query(rt::asio::execution::context_t) const noexcept {
        return rt::asio::query(manual_->executor(), rt::asio::execution::context);
    }
    // Fixed at compile time, so code that prefers to run work inline learns that it may not do so
    // here.
    static constexpr rt::asio::execution::blocking_t query(rt::asio::execution::blocking_t) noexcept {
        return rt::asio::execution::blocking.never;
    }
    // The type already has the required property, so it returns itself. any_io_executor accepts
    // only executors that can be asked for this.
    QueuedOnlyExecutor require(rt::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& work) const {
        // Uses post and not dispatch, because dispatch may run the work at once when called from
        // the executor's own thread. That would undo the order this executor exists to produce.
        rt::asio::post(manual_->executor(), std::forward<F>(work));
    }
    // Two wrappers are equal when they feed the same queue, so copies made inside Asio still
    // compare as one executor.
    friend bool operator==(const QueuedOnlyExecutor& a, const QueuedOnlyExecutor& b) noexcept {
        return a.manual_ == b.manual_;
    }
    friend bool operator!=(const QueuedOnlyExecutor& a, const QueuedOnlyExecutor& b) noexcept { return !(a == b); }

private:
    nt::ManualExecutor* manual_;
};

// Hops to the loop even though the task already runs there. This puts a second level between the
// task and the awaited shot for the cancel to travel through.
rt::Async<int> shotOnLoop(rt::asio::any_io_executor loop, rt::OneShot<int> shot) {
    co_return co_await rt::detail::hop<int>(rt::TaskExecutor(co_await rt::asio::this_coro::executor).on(loop),
                                            awaitShot(shot));
}

// A cancel whose delivery is queued behind the end of what it cancels: on a
// loop that never runs work inline, the delivery's second leg runs after the
// task (or the hop) has ended and let go of its cancellation slot. It must
// find nothing to cancel rather than freed memory (AddressSanitizer watches).
TEST(TaskCancellation, ADeliveryQueuedBehindTheEndOnALoopThatNeverRunsInlineFindsNothing) {
    for (const bool throughAHop : {false, true}) {
        SCOPED_TRACE(throughAHop ? "the hop's level" : "the body's level");
        nt::ManualExecutor manual;
        rt::asio::any_io_executor loop = QueuedOnlyExecutor(manual);
        rt::OneShot<int> shot;
        auto task = throughAHop ? rt::spawn(loop, shotOnLoop(loop, shot)) : rt::spawn(loop, awaitShot(shot));
        manual.runUntilIdle();
        // The body must already be waiting on the shot, or the resume below would not queue the
        // last resumption that the order depends on.
        ASSERT_FALSE(task.isFinished());

        // The body's last resumption is queued first, the cancel's delivery
        // behind it; the completion the body queues comes before the second
        // leg the delivery queues.
        shot.resume(7);
        task.cancel();
        manual.runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // The cancel was requested before the body had finished, yet the value from the resume
        // must come through unchanged.
        EXPECT_EQ(valueOf(manual, task), 7);
    }
}

TEST(TaskValue, ServesEveryAwaiterBeforeAndAfterTheEndAndNeverCancelsTheTask) {
    nt::ManualExecutor executor;
    rt::OneShot<int> shot;
    auto task = runStarted(executor, awaitShot(shot));
    auto journal = std::make_shared<Journal>();

    auto first = rt::spawn(executor.executor(), awaitAndRecord(task, journal, "first"));
    auto second = rt::spawn(executor.executor(), awaitAndRecord(task, journal, "second"));
    executor.runUntilIdle();
    // An awaiter's cancellation neither ends its wait nor reaches the task.
    second.cancel();
    executor.runUntilIdle();
    // An empty journal shows that the cancelled awaiter is still waiting. Had its wait ended
    // early, it would have written an entry.
    EXPECT_TRUE(journal->entries().empty());
    EXPECT_FALSE(task.isCancelled());
    EXPECT_FALSE(task.isFinished());

    shot.resume(42);
    executor.runUntilIdle();
    // Starts waiting after the task has ended, so the value has to be kept and not handed out
    // once.
    auto late = rt::spawn(executor.executor(), awaitAndRecord(task, journal, "late"));
    executor.runUntilIdle();

    // The second awaiter gets the value and still reports its own cancellation. The first and the
    // late one carry no mark, so the cancel stayed with one awaiter.
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"first=42", "second=42 cancelled", "late=42"}));
}

// Throws after a suspension, so the failure happens while the executor is resuming the body and an
// awaiter is already waiting.
rt::Async<int> failAfterAnAwait(rt::OneShot<int> shot) {
    co_await shot.value();
    throw std::runtime_error("boom");
}

rt::Async<std::string> awaitFailure(rt::Task<int> task) {
    try {
        // The exception of the awaited task is thrown again here, in the awaiter, where an
        // ordinary catch can handle it.
        co_return std::to_string(co_await task.value());
    } catch (const std::runtime_error& e) {
        co_return std::string("caught ") + e.what();
    }
}

rt::Async<int> plainValue(int value) { co_return value; }

TEST(TaskFailure, EndsThatTaskOnlyAndReachesTheHookAndTheAwaiters) {
    std::vector<std::string> hooked;
    auto previous = rt::setTaskFailureHook([&hooked](std::exception_ptr failure) {
        try {
            // An exception_ptr cannot be read directly, so it is thrown again to get at its
            // message.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            hooked.push_back(e.what());
        }
    });

    nt::ManualExecutor executor;
    rt::OneShot<int> shot;
    auto failing = runStarted(executor, failAfterAnAwait(shot));
    auto awaiter = runStarted(executor, awaitFailure(failing));
    shot.resume(1);
    executor.runUntilIdle();
    // A task started after the failure shows that the exception did not stop the executor.
    auto after = runStarted(executor, plainValue(7));

    EXPECT_TRUE(failing.isFinished());
    // Exactly one entry: the hook hears of the failure once, even though an awaiter also receives
    // it.
    EXPECT_EQ(hooked, std::vector<std::string>{"boom"});
    EXPECT_EQ(valueOf(executor, awaiter), "caught boom");
    EXPECT_EQ(valueOf(executor, after), 7);
    // The hook refers to the local vector, so the earlier hook must be put back before this
    // function returns.
    rt::setTaskFailureHook(previous);
}

// Reads the flag after the wait, so it reports the state at the time the shot is resumed.
rt::Async<bool> reportCancelled(rt::OneShot<int> shot) {
    co_await shot.value();
    co_return rt::isCancelled();
}


// The handles are optional because they are empty until the parent has run and filled them in.
struct Children {
    std::optional<rt::Task<bool>> attached;
    std::optional<rt::Task<bool>> detached;
};

rt::Async<void> startChildren(rt::asio::any_io_executor where, rt::OneShot<int> first, rt::OneShot<int> second,
                              std::shared_ptr<Children> out, rt::OneShot<int> hold) {
    out->attached = rt::spawn(where, reportCancelled(first));
    out->detached = rt::spawnDetached(where, reportCancelled(second));
    // Keeps the parent unfinished, so that the cancel reaches a live task whose children have
    // already started.
    co_await hold.value();
}

TEST(TaskSpawn, ChildrenDoNotInheritTheParentsCancellation) {
    nt::ManualExecutor executor;
    rt::OneShot<int> first, second, hold;
    auto children = std::make_shared<Children>();
    auto parent = runStarted(executor, startChildren(executor.executor(), first, second, children, hold));
    parent.cancel();
    executor.runUntilIdle();
    // The children are released after the cancel has been delivered. An inherited cancellation
    // would therefore be visible to them as true.
    first.resume(1);
    second.resume(1);
    hold.resume(1);
    executor.runUntilIdle();

    EXPECT_EQ(valueOf(executor, *children->attached), false);
    EXPECT_EQ(valueOf(executor, *children->detached), false);
    EXPECT_TRUE(parent.isCancelled());
}

// The handler ends the wait by resuming the shot, which is why the body returns "cancelled" as a
// normal value. It owns copies of the shot and the counter, so it does not depend on the caller's
// variables.
rt::Async<std::string> waitOrCancel(rt::OneShot<std::string> shot, std::shared_ptr<int> handlerRuns) {
    auto onCancel = [shot, handlerRuns] {
        ++*handlerRuns;
        shot.resume("cancelled");
    };
    co_return co_await rt::withCancellationHandler(shot.value(), std::move(onCancel));
}

TEST(TaskCancellationHandler, RunsOnceWhenCancelledAndAtOnceWhenCancelledAlready) {
    enum class Order { cancelWhileWaiting, cancelBeforeTheHandlerIsSet, cancelAfterTheEnd };
    struct Case {
        const char* name;
        Order order;
        int runs;
        std::string value;
    };
    // A handler installed too late must still run once, or the body would wait for good. After the
    // end it must not run at all, and the value stays "resumed".
    const Case cases[] = {
        {"cancelled (twice) while the body waits", Order::cancelWhileWaiting, 1, "cancelled"},
        {"cancelled before the handler is installed", Order::cancelBeforeTheHandlerIsSet, 1, "cancelled"},
        {"cancelled once the body has ended", Order::cancelAfterTheEnd, 0, "resumed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nt::ManualExecutor executor;
        rt::OneShot<std::string> shot;
        auto runs = std::make_shared<int>(0);
        auto task = rt::spawn(executor.executor(), waitOrCancel(shot, runs));
        // Skipping this run leaves the task queued and its body not started, so the cancel below
        // comes before the handler is installed.
        if (c.order != Order::cancelBeforeTheHandlerIsSet) executor.runUntilIdle();
        if (c.order == Order::cancelAfterTheEnd) {
            shot.resume("resumed");
            executor.runUntilIdle();
        }
        // Taken before the cancel, so that runs counted later can only come from it.
        EXPECT_EQ(*runs, 0);
        task.cancel();
        // The repeated cancel must not run the handler again: the first two cases still expect 1.
        task.cancel();
        executor.runUntilIdle();
        EXPECT_EQ(*runs, c.runs);
        EXPECT_EQ(valueOf(executor, task), c.value);
    }
}

}  // namespace
