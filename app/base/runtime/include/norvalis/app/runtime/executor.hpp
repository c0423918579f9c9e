#pragma once

// The executor that every step of a task runs through, and `Async<T>`, the
// awaitable type of the application's asynchronous functions.
//
// A task is a chain of coroutine steps: the code between two suspensions.
// Every step runs through a `TaskExecutor`, an Asio executor that wraps the
// executor the step belongs on (the task's own strand, an actor's strand, a
// serial queue) and carries the task's context: its cancellation state and
// its task-local values. While a step runs, that context is the calling
// thread's current task, so `isCancelled()` and `TaskLocal<T>::get()` also
// work in plain functions called from the step.
//
// Every executor a `TaskExecutor` wraps is serial (a strand or a
// single-threaded context): a task's cancellation signal is only touched from
// that executor.
//
// Invariant (debug builds): a step never ends holding a lock that it took;
// no lock is held across `co_await`. The lock wrapper's per-thread count is
// compared when the step starts and ends.
//
// Compiler trap (GCC 12): a lambda or a brace-initialized aggregate created
// inside a `co_await` expression is destroyed twice. Name it first:
//     auto work = [journal] { ... };
//     co_await queue.run(std::move(work));
// Plain class temporaries (`std::string("x")`) are not affected.
//
// Completion tokens: `useAsync` completes an Asio operation into an
// `Async<T>`; an error completes by throwing, so operations that can fail or
// be cancelled take `useAsyncTuple` and look at the error code instead.

#include <cassert>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvalis::app::runtime {

namespace asio = boost::asio;

class TaskState;
struct TaskLocalBinding;

// What travels with every step of one task: the cancellation state (shared by
// the task and every hop it makes) and the task-local values in force.
struct TaskContext {
    std::shared_ptr<TaskState> state;
    std::shared_ptr<const TaskLocalBinding> locals;
};

// The roles of the runtime's threads. `runSync` refuses to block the io and
// main threads.
enum class ThreadRole { other, main, io, actor, blocking };

ThreadRole currentThreadRole() noexcept;

// Whether the calling thread may be running the main executor. With a
// display that is Qt's GUI thread, which carries no role of the runtime, so
// what a debug build can tell is that the caller is on none of the
// runtime's pools.
inline bool onMainExecutor() noexcept {
    const ThreadRole role = currentThreadRole();
    return role != ThreadRole::io && role != ThreadRole::actor && role != ThreadRole::blocking;
}

namespace detail {

void setCurrentThreadRole(ThreadRole role) noexcept;

// The context of the step running on this thread, or null outside any task.
const TaskContext* currentTaskContext() noexcept;

class CurrentTaskScope {
public:
    explicit CurrentTaskScope(const TaskContext* context) noexcept;
    ~CurrentTaskScope();
    CurrentTaskScope(const CurrentTaskScope&) = delete;
    CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

private:
    const TaskContext* previous_;
};

// Guards of the lock wrapper (`norvalis::support::PoisonMutex`) held by the calling
// thread.
int heldLockCount() noexcept;

// One step of a task: the function Asio hands to the executor, run with the
// task's context current.
template <class F>
class Step {
public:
    Step(std::shared_ptr<const TaskContext> context, F function)
        : context_(std::move(context)), function_(std::move(function)) {}

    void operator()() {
        CurrentTaskScope scope(context_.get());
        [[maybe_unused]] const int locksAtStart = heldLockCount();
        std::move(function_)();
        assert(heldLockCount() == locksAtStart && "a task step ended holding a lock");
    }

private:
    std::shared_ptr<const TaskContext> context_;
    F function_;
};

// The Asio properties of an executor that wraps an `any_io_executor` to add
// something to every step: they are the wrapped executor's, and requiring or
// preferring one gives the same wrapper around the changed executor.
// `Derived` answers the wrapped executor with `inner()` and makes the same
// wrapper around another one with `on(other)`.
template <class Derived>
class WrappedExecutorProperties {
public:
    template <class Property>
    requires asio::can_query<const asio::any_io_executor&, const Property&>::value decltype(auto) query(
        const Property& property) const noexcept {
        return asio::query(self().inner(), property);
    }

    template <class Property>
    requires asio::can_require<const asio::any_io_executor&, const Property&>::value Derived
    require(const Property& property)
    const { return self().on(asio::require(self().inner(), property)); }

    template <class Property>
    requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value Derived
    prefer(const Property& property)
    const { return self().on(asio::prefer(self().inner(), property)); }

private:
    const Derived& self() const noexcept { return static_cast<const Derived&>(*this); }
};

}  // namespace detail

class TaskExecutor : public detail::WrappedExecutorProperties<TaskExecutor> {
public:
    TaskExecutor(asio::any_io_executor inner, std::shared_ptr<const TaskContext> context) noexcept
        : inner_(std::move(inner)), context_(std::move(context)) {}

    const asio::any_io_executor& inner() const noexcept { return inner_; }
    const std::shared_ptr<const TaskContext>& context() const noexcept { return context_; }

    // The same task on another executor: where a hop runs.
    TaskExecutor on(asio::any_io_executor other) const noexcept { return TaskExecutor(std::move(other), context_); }

    template <class F>
    void execute(F&& function) const {
        inner_.execute(detail::Step<std::decay_t<F>>(context_, std::forward<F>(function)));
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }

private:
    asio::any_io_executor inner_;
    std::shared_ptr<const TaskContext> context_;
};

template <class T>
using Async = asio::awaitable<T, TaskExecutor>;

inline constexpr asio::use_awaitable_t<TaskExecutor> useAsync{};
inline constexpr auto useAsyncTuple = asio::as_tuple(asio::use_awaitable_t<TaskExecutor>{});

}  // namespace norvalis::app::runtime
