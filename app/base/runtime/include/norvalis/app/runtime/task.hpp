#pragma once

// Tasks: units of asynchronous work with cancellation and task-local values.
//
// `spawn(executor, body)` starts `body` as a new task on its own strand over
// `executor`. The new task inherits the spawning task's task-local values but
// not its cancellation. `spawnDetached` inherits neither.
//
// `Task<T>` is a handle to a started task (copies share the task):
//   - `cancel()` sets the task's cancelled flag, runs the cancellation
//     handlers registered in it (on the cancelling thread), and emits
//     terminal cancellation to the task's current await (that await
//     completes early; later awaits are not affected). Idempotent.
//   - `value()` awaits the task's result. Any number of awaiters may await
//     it, before or after the task ends. Awaiting never cancels the task, and
//     the awaiter's own cancellation does not end the wait.
//   - The task keeps running when every handle is gone.
//
// Every task runs with Asio's `throw_if_cancelled(false)`: awaits after a
// cancellation complete normally, so cleanup paths can still await.
//
// An exception that escapes a task's body ends that task only: it goes to
// the task-failure hook (`setTaskFailureHook`), and awaiters of `value()`
// receive it rethrown. Product code returns `std::expected` and never lets
// an exception escape a task.
//
// Inside a task, `isCancelled()` answers the current task's flag;
// `withCancellationHandler(body, onCancel)` runs `onCancel` once if the task
// is cancelled while `body` runs (at once if it already is).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/runtime/detail/pending.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::runtime {

// The cancellation state of one task, shared by the task and its hops.
//
// A running task is a stack of levels: its body and, above it, the hops in
// progress (an actor call inside an actor call...). Only the innermost level
// is running; the others await the level above. `cancel` emits terminal
// cancellation on the innermost level, on that level's executor, so it
// reaches the await that level is suspended in. A level that ended before the
// emission got there passes it down to the level that continues.
class TaskState : public std::enable_shared_from_this<TaskState> {
public:
    using Handler = std::shared_ptr<const std::function<void()>>;

    struct Level {
        explicit Level(asio::any_io_executor e) : executor(std::move(e)) {}
        const asio::any_io_executor executor;
        // Touched on `executor` only. A level takes emissions from the time
        // its body runs with throw_if_cancelled(false) until it ends; one
        // arriving before that is dropped (the flag still tells).
        asio::cancellation_signal signal;
        bool started = false;
        bool ended = false;
        // An emission can pass itself on by queueing a second leg that points
        // into what this level's slot holds (Asio's co_spawn does so on an
        // executor that never runs work inline, as a GUI loop's). The slot is
        // kept until every such leg has run: work queued on the level's
        // executor after the leg runs after it.
        int deliveriesInFlight = 0;
        bool clearWhenDelivered = false;
    };

    explicit TaskState(asio::any_io_executor strand);
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    void cancel();

    // Registers a handler that `cancel` runs; when the task is cancelled
    // already, runs it now and returns 0.
    std::uint64_t addCancellationHandler(Handler handler);
    void removeCancellationHandler(std::uint64_t id);

    // The task's own strand, where its body runs.
    const asio::any_io_executor& executor() const noexcept { return body_->executor; }
    // The slot the task's body is started with (used once, by spawn).
    asio::cancellation_slot startSlot() noexcept { return body_->signal.slot(); }
    // Called on the task's strand when its body has ended, or when its
    // suspended body is destroyed. Releases what the start slot holds (the
    // body's cancellation handler, which refers back to this state).
    void bodyEnded() noexcept;

    void pushLevel(std::shared_ptr<Level> level);
    void popLevel(const std::shared_ptr<Level>& level);

private:
    void emitToInnermost();
    void emitOn(std::shared_ptr<Level> level);

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, Handler>> handlers_;
    std::uint64_t nextHandlerId_ = 1;
    std::shared_ptr<Level> body_;
    std::vector<std::shared_ptr<Level>> levels_;
    bool emitWhenPopped_ = false;
};

// Receives every exception that escapes a task's body. The default hook
// writes the exception's message to standard error. Returns the previous one.
using TaskFailureHook = std::function<void(std::exception_ptr)>;
TaskFailureHook setTaskFailureHook(TaskFailureHook hook);

namespace detail {

void reportTaskFailure(std::exception_ptr failure) noexcept;

class TaskRecordBase {
public:
    explicit TaskRecordBase(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

    const std::shared_ptr<TaskState>& state() const noexcept { return state_; }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Completes at once when the task has finished already.
    void addWaiter(Pending<> waiter) {
        std::unique_lock lock(mutex_);
        if (!finished_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        lock.unlock();
        std::move(waiter).complete();
    }

    // Readable once the wait has completed.
    std::exception_ptr failure() const noexcept { return failure_; }

    // The body was destroyed without ending (its executor shut down, or the
    // object holding its suspended await went): the awaiters can never
    // resume, so their suspended frames go too.
    void abandon() {
        std::vector<Pending<>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            waiters.swap(waiters_);
        }
        state_->bodyEnded();
    }

    // Called once, on the task's strand, when its body has ended.
    void finish(std::exception_ptr failure) {
        std::vector<Pending<>> waiters;
        {
            std::lock_guard lock(mutex_);
            failure_ = failure;
            finished_ = true;
            waiters.swap(waiters_);
        }
        state_->bodyEnded();
        if (failure) reportTaskFailure(failure);
        for (auto& waiter : waiters) std::move(waiter).complete();
    }

protected:
    mutable std::mutex mutex_;

private:
    std::shared_ptr<TaskState> state_;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::vector<Pending<>> waiters_;
};

template <class T>
class TaskRecord : public TaskRecordBase {
public:
    using TaskRecordBase::TaskRecordBase;

    void setValue(T value) {
        std::lock_guard lock(mutex_);
        value_.emplace(std::move(value));
    }

    const T& value() const { return *value_; }

private:
    std::optional<T> value_;
};

template <>
class TaskRecord<void> : public TaskRecordBase {
public:
    using TaskRecordBase::TaskRecordBase;
};

// The one hop every cross-executor call goes through, compiled once: runs
// `body` on `target` (a serial executor carrying the same task or a derived
// context) and resumes the caller on its own executor. The task's
// cancellation reaches the current await of `body`. Typed hops store their
// result beside the caller and come here with a `void` body, so the
// spawning machinery is not instantiated again for every result type.
Async<void> hopVoid(TaskExecutor target, Async<void> body);

template <class T>
Async<void> storeResult(std::optional<T>& out, Async<T> body) {
    out.emplace(co_await std::move(body));
}

template <class T>
Async<T> hopValue(TaskExecutor target, Async<T> body) {
    std::optional<T> result;
    Async<void> stored = storeResult<T>(result, std::move(body));
    co_await hopVoid(std::move(target), std::move(stored));
    co_return std::move(*result);
}

template <class T>
Async<T> hop(TaskExecutor target, Async<T> body) {
    if constexpr (std::is_void_v<T>) {
        return hopVoid(std::move(target), std::move(body));
    } else {
        return hopValue<T>(std::move(target), std::move(body));
    }
}

// Runs `work` on `target` inside the calling task (compiled once).
Async<void> runWorkOn(asio::any_io_executor target, std::move_only_function<void()> work);

template <class R>
Async<R> runReturningOn(asio::any_io_executor target, std::move_only_function<void(std::optional<R>&)> work) {
    std::optional<R> result;
    std::move_only_function<void()> run = [&result, work = std::move(work)]() mutable { work(result); };
    co_await runWorkOn(std::move(target), std::move(run));
    co_return std::move(*result);
}

// Runs the plain function `function` on `target` inside the calling task.
template <class R, class F>
Async<R> runOn(asio::any_io_executor target, F function) {
    if constexpr (std::is_void_v<R>) {
        return runWorkOn(std::move(target), std::move_only_function<void()>(std::move(function)));
    } else {
        return runReturningOn<R>(std::move(target), [function = std::move(function)](std::optional<R>& out) mutable {
            out.emplace(function());
        });
    }
}

// Waits for the task to end and rethrows the exception that ended it, if
// any (compiled once).
Async<void> awaitTaskEnd(std::shared_ptr<TaskRecordBase> record);

template <class T>
Async<T> awaitTaskResult(std::shared_ptr<TaskRecord<T>> record) {
    co_await awaitTaskEnd(record);
    co_return record->value();
}

template <class T>
Async<T> awaitTaskValue(std::shared_ptr<TaskRecord<T>> record) {
    if constexpr (std::is_void_v<T>) {
        return awaitTaskEnd(std::move(record));
    } else {
        return awaitTaskResult<T>(std::move(record));
    }
}

// A new task's state, on a new strand over `where`.
std::shared_ptr<TaskState> makeTaskState(asio::any_io_executor where);

// Starts the task's `body` on its strand, ending `record` when it ends
// (compiled once).
void launchTask(std::shared_ptr<TaskRecordBase> record, std::shared_ptr<const TaskLocalBinding> locals,
                Async<void> body);

template <class T>
Async<void> produceTaskValue(std::shared_ptr<TaskRecord<T>> record, Async<T> body) {
    record->setValue(co_await std::move(body));
}

std::shared_ptr<const TaskLocalBinding> currentLocals() noexcept;

}  // namespace detail

template <class T>
class Task {
public:
    void cancel() const { record_->state()->cancel(); }
    bool isCancelled() const noexcept { return record_->state()->isCancelled(); }
    bool isFinished() const { return record_->isFinished(); }
    Async<T> value() const { return detail::awaitTaskValue<T>(record_); }

    friend bool operator==(const Task& a, const Task& b) noexcept { return a.record_ == b.record_; }

private:
    template <class U>
    friend Task<U> startTask(asio::any_io_executor, std::shared_ptr<const TaskLocalBinding>, Async<U>);

    explicit Task(std::shared_ptr<detail::TaskRecord<T>> record) : record_(std::move(record)) {}

    std::shared_ptr<detail::TaskRecord<T>> record_;
};

// Starts `body` as a task on a new strand over `where`, with `locals` as its
// task-local values.
template <class T>
Task<T> startTask(asio::any_io_executor where, std::shared_ptr<const TaskLocalBinding> locals, Async<T> body) {
    auto record = std::make_shared<detail::TaskRecord<T>>(detail::makeTaskState(std::move(where)));
    if constexpr (std::is_void_v<T>) {
        detail::launchTask(record, std::move(locals), std::move(body));
    } else {
        detail::launchTask(record, std::move(locals), detail::produceTaskValue<T>(record, std::move(body)));
    }
    return Task<T>(std::move(record));
}

template <class T>
Task<T> spawn(asio::any_io_executor where, Async<T> body) {
    return startTask<T>(std::move(where), detail::currentLocals(), std::move(body));
}

template <class T>
Task<T> spawnDetached(asio::any_io_executor where, Async<T> body) {
    return startTask<T>(std::move(where), nullptr, std::move(body));
}

// Whether the task running on this thread has been cancelled (false outside
// any task).
bool isCancelled() noexcept;

namespace detail {

// Keeps `onCancel` registered with the current task (if any) while it lives.
class CancellationHandlerScope {
public:
    explicit CancellationHandlerScope(std::function<void()> onCancel);
    ~CancellationHandlerScope();
    CancellationHandlerScope(const CancellationHandlerScope&) = delete;
    CancellationHandlerScope& operator=(const CancellationHandlerScope&) = delete;

private:
    std::shared_ptr<TaskState> state_;
    std::uint64_t id_ = 0;
};

template <class T>
Async<T> withCancellationHandlerErased(Async<T> body, std::function<void()> onCancel) {
    CancellationHandlerScope scope(std::move(onCancel));
    co_return co_await std::move(body);
}

}  // namespace detail

template <class T, class F>
Async<T> withCancellationHandler(Async<T> body, F onCancel) {
    return detail::withCancellationHandlerErased<T>(std::move(body), std::function<void()>(std::move(onCancel)));
}

}  // namespace norvalis::app::runtime
