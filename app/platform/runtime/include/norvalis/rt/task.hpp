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

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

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

#include "norvalis/rt/detail/pending.hpp"
#include "norvalis/rt/executor.hpp"

namespace norvalis::rt {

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

protected:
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

    void operator()(std::exception_ptr failure, std::optional<T> value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
        }
        finish(failure);
    }

    const T& value() const { return *value_; }

private:
    std::optional<T> value_;
};

template <>
class TaskRecord<void> : public TaskRecordBase {
public:
    using TaskRecordBase::TaskRecordBase;
    void operator()(std::exception_ptr failure) { finish(failure); }
};

// Every coroutine the runtime starts begins here: no await of the task
// throws because the task was cancelled.
template <class T>
Async<std::optional<T>> guarded(Async<T> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return std::optional<T>(co_await std::move(body));
}

inline Async<void> guardedVoid(Async<void> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(body);
}

// Marks a hop's level ended, on the hop's own executor, when its body ends.
struct LevelEnd {
    std::shared_ptr<TaskState::Level> level;
    ~LevelEnd() { level->ended = true; }
};

template <class T>
Async<std::optional<T>> guardedLevel(std::shared_ptr<TaskState::Level> level, Async<T> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    level->started = true;
    LevelEnd end{std::move(level)};
    co_return std::optional<T>(co_await std::move(body));
}

inline Async<void> guardedLevelVoid(std::shared_ptr<TaskState::Level> level, Async<void> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    level->started = true;
    LevelEnd end{std::move(level)};
    co_await std::move(body);
}

// Keeps a hop's level on its task's stack while the hop runs.
class LevelScope {
public:
    LevelScope(std::shared_ptr<TaskState> state, std::shared_ptr<TaskState::Level> level)
        : state_(std::move(state)), level_(std::move(level)) {
        if (state_) state_->pushLevel(level_);
    }
    ~LevelScope() {
        if (state_) state_->popLevel(level_);
    }
    LevelScope(const LevelScope&) = delete;
    LevelScope& operator=(const LevelScope&) = delete;

private:
    std::shared_ptr<TaskState> state_;
    std::shared_ptr<TaskState::Level> level_;
};

// Runs `body` on `target` (a serial executor carrying the same task or a
// derived context) and resumes the caller on its own executor. The task's
// cancellation reaches the current await of `body`.
template <class T>
Async<T> hop(TaskExecutor target, Async<T> body) {
    auto level = std::make_shared<TaskState::Level>(target.inner());
    LevelScope scope(target.context() ? target.context()->state : nullptr, level);
    auto token = asio::bind_cancellation_slot(level->signal.slot(), useAsync);
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(std::move(target), guardedLevelVoid(level, std::move(body)), std::move(token));
    } else {
        std::optional<T> result =
            co_await asio::co_spawn(std::move(target), guardedLevel<T>(level, std::move(body)), std::move(token));
        co_return std::move(*result);
    }
}

// The completion of a task's body. When it is destroyed uncalled, the task
// was abandoned.
template <class T>
class TaskCompletion {
public:
    explicit TaskCompletion(std::shared_ptr<TaskRecord<T>> record) : record_(std::move(record)) {}
    TaskCompletion(TaskCompletion&& other) noexcept : record_(std::move(other.record_)) {}
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() {
        if (record_) record_->abandon();
    }

    template <class... Result>
    void operator()(Result&&... result) {
        auto record = std::move(record_);
        (*record)(std::forward<Result>(result)...);
    }

private:
    std::shared_ptr<TaskRecord<T>> record_;
};

template <class R, class F>
Async<R> callSync(F function) {
    if constexpr (std::is_void_v<R>) {
        function();
        co_return;
    } else {
        co_return function();
    }
}

// Runs the plain function `function` on `target` inside the calling task.
template <class R, class F>
Async<R> runOn(asio::any_io_executor target, F function) {
    TaskExecutor here = co_await asio::this_coro::executor;
    co_return co_await hop<R>(here.on(std::move(target)), callSync<R>(std::move(function)));
}

template <class T>
Async<T> awaitTaskValue(std::shared_ptr<TaskRecord<T>> record) {
    auto initiation = [record](auto handler) { record->addWaiter(Pending<>(std::move(handler))); };
    co_await asio::async_initiate<decltype(useAsync), void()>(std::move(initiation), useAsync);
    if (auto failure = record->failure()) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return record->value();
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
    asio::any_io_executor strand = asio::make_strand(std::move(where));
    auto state = std::make_shared<TaskState>(strand);
    auto record = std::make_shared<detail::TaskRecord<T>>(state);
    auto context = std::make_shared<const TaskContext>(TaskContext{state, std::move(locals)});
    TaskExecutor executor(strand, std::move(context));
    auto completion = asio::bind_cancellation_slot(
        state->startSlot(),
        asio::bind_executor(strand, detail::TaskCompletion<T>(record)));
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(std::move(executor), detail::guardedVoid(std::move(body)), std::move(completion));
    } else {
        asio::co_spawn(std::move(executor), detail::guarded<T>(std::move(body)), std::move(completion));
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

template <class T, class F>
Async<T> withCancellationHandler(Async<T> body, F onCancel) {
    const TaskContext* context = detail::currentTaskContext();
    std::shared_ptr<TaskState> state = context ? context->state : nullptr;
    std::uint64_t id = 0;
    if (state) id = state->addCancellationHandler(std::make_shared<const std::function<void()>>(std::move(onCancel)));
    struct Removal {
        std::shared_ptr<TaskState> state;
        std::uint64_t id;
        ~Removal() {
            if (state && id != 0) state->removeCancellationHandler(id);
        }
    } removal{state, id};
    co_return co_await std::move(body);
}

}  // namespace norvalis::rt
