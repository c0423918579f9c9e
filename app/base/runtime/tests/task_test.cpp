/*
 * Drives tasks by hand on a manual executor and a virtual clock, so each interleaving of start,
 * cancel, resume and end is chosen by the test rather than by threads. The coroutines park on a
 * `OneShot` or on a clock sleep; a test cancels the task or resumes the shot, then drains the
 * executor to let the effects happen. Results come back through the task's value, a ledger actor
 * or a journal. A check made before the drain would see the state from before the cancel or
 * resume. `valueOf` drains too, and gives nullopt for a task that is still waiting.
 */
#include <stdexcept>

#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task_local.hpp"
#include "runtime_test_support.hpp"

namespace {

// Records every call with whether the calling task was cancelled then.
class Ledger : public norvalis::app::runtime::Actor<Ledger> {
public:
    explicit Ledger(norvalis::app::runtime::asio::any_io_executor pool) : Actor(std::move(pool)) {}

    // Returns the number of entries including the new one, which lets a caller's result show how
    // many saves came before: "before" gets 1 and "cleanup" gets 2.
    int save(std::string what) {
        entries_.push_back(what + (norvalis::app::runtime::isCancelled() ? " (cancelled)" : ""));
        return static_cast<int>(entries_.size());
    }
    // The tests call this directly instead of through `isolated`, so it must be called only after
    // a drain, when no save is in progress.
    std::vector<std::string> entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
};

// Sleeps in the middle of its call, then cleans up through the ledger.
class Worker : public norvalis::app::runtime::Actor<Worker> {
public:
    // The clock is kept as a plain pointer and must outlive the worker; the ledger is shared.
    Worker(norvalis::app::runtime::asio::any_io_executor pool, nt::VirtualClock& clock, std::shared_ptr<Ledger> ledger)
        : Actor(std::move(pool)), clock_(&clock), ledger_(std::move(ledger)) {}

    norvalis::app::runtime::Async<std::string> work() {
        co_await ledger_->isolated(&Ledger::save, std::string("before"));
        // These tests never advance the clock, so a cancel is the only thing that ends this sleep,
        // and it then yields false.
        const bool slept = co_await clock_->sleepFor(10s);
        std::string seen = std::string("slept=") + (slept ? "true" : "false") +
                           " cancelled=" + (norvalis::app::runtime::isCancelled() ? "true" : "false");
        // This await starts after the cancel and still has to complete: if it ended early, neither
        // the "saved=" part nor the second ledger entry would appear.
        const int saved = co_await ledger_->isolated(&Ledger::save, std::string("cleanup"));
        co_return seen + " saved=" + std::to_string(saved);
    }

private:
    nt::VirtualClock* clock_;
    std::shared_ptr<Ledger> ledger_;
};

// The suffix is read in the caller after the actor call has returned, so the result shows the
// cancellation at both levels, the callee's and the caller's.
norvalis::app::runtime::Async<std::string> callWorker(std::shared_ptr<Worker> worker) {
    std::string result = co_await worker->isolated(&Worker::work);
    co_return result + (norvalis::app::runtime::isCancelled() ? " caller-cancelled" : "");
}

TEST(TaskCancellation, ReachesTheCalleeOfAnActorCallAndLetsItsCleanupAwaitComplete) {
    nt::ManualExecutor executor;
    // The clock is handed the executor's address and the worker the clock's, so the declarations
    // go in that order and are destroyed in reverse.
    nt::VirtualClock clock(&executor);
    auto ledger = std::make_shared<Ledger>(executor.executor());
    auto worker = std::make_shared<Worker>(executor.executor(), clock, ledger);

    auto task = runStarted(executor, callWorker(worker));
    // One sleeper proves that the task is parked inside `work`, past the first save; otherwise the
    // cancel below would test a different moment.
    ASSERT_EQ(clock.sleeperCount(), 1u);
    EXPECT_FALSE(task.isCancelled());

    task.cancel();
    executor.runUntilIdle();

    EXPECT_EQ(clock.sleeperCount(), 0u);
    ASSERT_TRUE(task.isFinished());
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
    // The second cancel comes before the executor has delivered the first, so both are pending in
    // the same drain.
    task.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    // Cancelling a finished task changes nothing.
    task.cancel();
    executor.runUntilIdle();
    // Two entries, "before" and "cleanup": the repeated cancels neither stopped the cleanup save
    // nor made it run again.
    EXPECT_EQ(ledger->entries().size(), 2u);
}

norvalis::app::runtime::Async<int> awaitShot(norvalis::app::runtime::OneShot<int> shot) {
    co_return co_await shot.value();
}

// The " cancelled" suffix tells of the awaiting task itself, not of the `task` it waits for.
norvalis::app::runtime::Async<void> awaitAndRecord(norvalis::app::runtime::Task<int> task,
                                                   std::shared_ptr<Journal> journal, std::string name) {
    const int value = co_await task.value();
    journal->add(name + "=" + std::to_string(value) + (norvalis::app::runtime::isCancelled() ? " cancelled" : ""));
}

// An executor like a GUI main loop's: it says it never blocks, so nothing
// posted through it runs inline, even from its own thread. Work goes to the
// manual executor's queue in the order posted.
class QueuedOnlyExecutor {
public:
    explicit QueuedOnlyExecutor(nt::ManualExecutor& manual) : manual_(&manual) {}
    // Forwards to the manual executor's context, since `any_io_executor` must be able to ask the
    // executor it wraps for one.
    norvalis::app::runtime::asio::execution_context& query(
        norvalis::app::runtime::asio::execution::context_t) const noexcept {
        return norvalis::app::runtime::asio::query(manual_->executor(),
                                                   norvalis::app::runtime::asio::execution::context);
    }
    static constexpr norvalis::app::runtime::asio::execution::blocking_t query(
        norvalis::app::runtime::asio::execution::blocking_t) noexcept {
        return norvalis::app::runtime::asio::execution::blocking.never;
    }
    // Asking for never-blocking changes nothing because `query` already reports it, so a copy of
    // the same executor will do.
    QueuedOnlyExecutor require(norvalis::app::runtime::asio::execution::blocking_t::never_t) const noexcept {
        return *this;
    }
    template <class F>
    void execute(F&& work) const {
        // `post` rather than `dispatch`: a dispatch could run the work inline when called from the
        // executor's own thread, and the ordering under test would be lost.
        norvalis::app::runtime::asio::post(manual_->executor(), std::forward<F>(work));
    }
    // Two wrappers are equal when they feed the same manual executor, so copies compare equal.
    friend bool operator==(const QueuedOnlyExecutor& a, const QueuedOnlyExecutor& b) noexcept {
        return a.manual_ == b.manual_;
    }
    friend bool operator!=(const QueuedOnlyExecutor& a, const QueuedOnlyExecutor& b) noexcept { return !(a == b); }

private:
    nt::ManualExecutor* manual_;
};

// Hops from the task's own executor to `loop`, which in the test is the same loop, so the wait
// sits one level below the task's body.
norvalis::app::runtime::Async<int> shotOnLoop(norvalis::app::runtime::asio::any_io_executor loop,
                                              norvalis::app::runtime::OneShot<int> shot) {
    co_return co_await norvalis::app::runtime::detail::hop<int>(
        norvalis::app::runtime::TaskExecutor(co_await norvalis::app::runtime::asio::this_coro::executor).on(loop),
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
        norvalis::app::runtime::asio::any_io_executor loop = QueuedOnlyExecutor(manual);
        norvalis::app::runtime::OneShot<int> shot;
        auto task = throughAHop ? norvalis::app::runtime::spawn(loop, shotOnLoop(loop, shot))
                                : norvalis::app::runtime::spawn(loop, awaitShot(shot));
        manual.runUntilIdle();
        // The shot has not been resumed yet, so the task must still be waiting when the cancel is
        // issued.
        ASSERT_FALSE(task.isFinished());

        // The body's last resumption is queued first, the cancel's delivery
        // behind it; the completion the body queues comes before the second
        // leg the delivery queues.
        shot.resume(7);
        task.cancel();
        manual.runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // The resume was queued ahead of the cancel, so its value 7 is the result although the
        // task was cancelled.
        EXPECT_EQ(valueOf(manual, task), 7);
    }
}

TEST(TaskValue, ServesEveryAwaiterBeforeAndAfterTheEndAndNeverCancelsTheTask) {
    nt::ManualExecutor executor;
    norvalis::app::runtime::OneShot<int> shot;
    auto task = runStarted(executor, awaitShot(shot));
    auto journal = std::make_shared<Journal>();

    auto first = norvalis::app::runtime::spawn(executor.executor(), awaitAndRecord(task, journal, "first"));
    auto second = norvalis::app::runtime::spawn(executor.executor(), awaitAndRecord(task, journal, "second"));
    executor.runUntilIdle();
    // An awaiter's cancellation neither ends its wait nor reaches the task.
    second.cancel();
    executor.runUntilIdle();
    EXPECT_TRUE(journal->entries().empty());
    EXPECT_FALSE(task.isCancelled());
    EXPECT_FALSE(task.isFinished());

    shot.resume(42);
    executor.runUntilIdle();
    // This awaiter starts after the task has ended, so its value must come from the stored result
    // rather than from a wake-up.
    auto late = norvalis::app::runtime::spawn(executor.executor(), awaitAndRecord(task, journal, "late"));
    executor.runUntilIdle();

    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"first=42", "second=42 cancelled", "late=42"}));
}

// Waiting first delays the throw until the shot is resumed, which gives the test time to have an
// awaiter already waiting on the failure.
norvalis::app::runtime::Async<int> failAfterAnAwait(norvalis::app::runtime::OneShot<int> shot) {
    co_await shot.value();
    throw std::runtime_error("boom");
}

norvalis::app::runtime::Async<std::string> awaitFailure(norvalis::app::runtime::Task<int> task) {
    try {
        co_return std::to_string(co_await task.value());
    } catch (const std::runtime_error& e) {
        co_return std::string("caught ") + e.what();
    }
}

norvalis::app::runtime::Async<int> plainValue(int value) { co_return value; }

TEST(TaskFailure, EndsThatTaskOnlyAndReachesTheHookAndTheAwaiters) {
    std::vector<std::string> hooked;
    // The hook is process-wide and captures the local `hooked` by reference, so it must be
    // replaced before the test returns. The checks below are EXPECT rather than ASSERT, so a
    // failed one does not skip the restore at the end.
    auto previous = norvalis::app::runtime::setTaskFailureHook([&hooked](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            hooked.push_back(e.what());
        }
    });

    nt::ManualExecutor executor;
    norvalis::app::runtime::OneShot<int> shot;
    auto failing = runStarted(executor, failAfterAnAwait(shot));
    auto awaiter = runStarted(executor, awaitFailure(failing));
    shot.resume(1);
    executor.runUntilIdle();
    auto after = runStarted(executor, plainValue(7));

    EXPECT_TRUE(failing.isFinished());
    // Exactly one entry: the awaiter catches the rethrown failure, so its own task does not fail
    // and the hook is not called again.
    EXPECT_EQ(hooked, std::vector<std::string>{"boom"});
    EXPECT_EQ(valueOf(executor, awaiter), "caught boom");
    EXPECT_EQ(valueOf(executor, after), 7);
    norvalis::app::runtime::setTaskFailureHook(previous);
}

norvalis::app::runtime::Async<bool> reportCancelled(norvalis::app::runtime::OneShot<int> shot) {
    // The flag is read only after the shot is resumed, which the test does after cancelling the
    // parent.
    co_await shot.value();
    co_return norvalis::app::runtime::isCancelled();
}

// Optional because the parent coroutine fills them in while it runs; the test reads them once the
// parent has been started.
struct Children {
    std::optional<norvalis::app::runtime::Task<bool>> attached;
    std::optional<norvalis::app::runtime::Task<bool>> detached;
};

norvalis::app::runtime::Async<void> startChildren(norvalis::app::runtime::asio::any_io_executor where,
                                                  norvalis::app::runtime::OneShot<int> first,
                                                  norvalis::app::runtime::OneShot<int> second,
                                                  std::shared_ptr<Children> out,
                                                  norvalis::app::runtime::OneShot<int> hold) {
    out->attached = norvalis::app::runtime::spawn(where, reportCancelled(first));
    out->detached = norvalis::app::runtime::spawnDetached(where, reportCancelled(second));
    // Keeps the parent unfinished after it has spawned both children, so the cancel hits a running
    // parent.
    co_await hold.value();
}

TEST(TaskSpawn, ChildrenDoNotInheritTheParentsCancellation) {
    nt::ManualExecutor executor;
    norvalis::app::runtime::OneShot<int> first, second, hold;
    auto children = std::make_shared<Children>();
    auto parent = runStarted(executor, startChildren(executor.executor(), first, second, children, hold));
    parent.cancel();
    // Drained before the children are resumed, so that a cancellation passed down to them would
    // have arrived by the time they read their flag.
    executor.runUntilIdle();
    first.resume(1);
    second.resume(1);
    hold.resume(1);
    executor.runUntilIdle();

    // An unfinished child gives nullopt, which is not equal to false, so this also checks that the
    // child ended.
    EXPECT_EQ(valueOf(executor, *children->attached), false);
    EXPECT_EQ(valueOf(executor, *children->detached), false);
    EXPECT_TRUE(parent.isCancelled());
}

norvalis::app::runtime::Async<std::string> waitOrCancel(norvalis::app::runtime::OneShot<std::string> shot,
                                                        std::shared_ptr<int> handlerRuns) {
    // The handler holds its own copy of the shot, and resuming that copy ends the wait on
    // `shot.value()`; the body then returns "cancelled".
    auto onCancel = [shot, handlerRuns] {
        ++*handlerRuns;
        shot.resume("cancelled");
    };
    co_return co_await norvalis::app::runtime::withCancellationHandler(shot.value(), std::move(onCancel));
}

TEST(TaskCancellationHandler, RunsOnceWhenCancelledAndAtOnceWhenCancelledAlready) {
    enum class Order { cancelWhileWaiting, cancelBeforeTheHandlerIsSet, cancelAfterTheEnd };
    struct Case {
        const char* name;
        Order order;
        int runs;
        std::string value;
    };
    const Case cases[] = {
        {"cancelled (twice) while the body waits", Order::cancelWhileWaiting, 1, "cancelled"},
        {"cancelled before the handler is installed", Order::cancelBeforeTheHandlerIsSet, 1, "cancelled"},
        {"cancelled once the body has ended", Order::cancelAfterTheEnd, 0, "resumed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nt::ManualExecutor executor;
        norvalis::app::runtime::OneShot<std::string> shot;
        auto runs = std::make_shared<int>(0);
        auto task = norvalis::app::runtime::spawn(executor.executor(), waitOrCancel(shot, runs));
        // Without this drain the body has not yet run when the cancel comes, so the handler is
        // installed in a task already cancelled and must run at once.
        if (c.order != Order::cancelBeforeTheHandlerIsSet) executor.runUntilIdle();
        if (c.order == Order::cancelAfterTheEnd) {
            shot.resume("resumed");
            executor.runUntilIdle();
        }
        EXPECT_EQ(*runs, 0);
        task.cancel();
        task.cancel();
        executor.runUntilIdle();
        // Every case cancels twice, yet the count is 1 when the handler applies and 0 when the
        // body had already ended with "resumed".
        EXPECT_EQ(*runs, c.runs);
        EXPECT_EQ(valueOf(executor, task), c.value);
    }
}

}  // namespace
