#pragma once

// Task-local values: a value bound for the extent of an awaited body, seen by
// every step of the task inside it (on whatever executor the step runs:
// actor hops, serial queues, blocking work) and by tasks spawned there with
// `spawn`, but not by `spawnDetached` tasks nor outside the body.
//
// A `TaskLocal<T>` object is the key; it is usually a namespace-scope
// constant. Outside any binding, `get()` answers the default value.
// Bindings are immutable: a nested `withValue` shadows an outer one for its
// own body only.

#include <memory>
#include <utility>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::runtime {

struct TaskLocalBinding {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const TaskLocalBinding> next;
};

namespace detail {

// The value bound to `key` in the current task, or null.
const void* findTaskLocal(const void* key) noexcept;

template <class R>
Async<R> withTaskLocal(const void* key, std::shared_ptr<const void> value, Async<R> body) {
    TaskExecutor here = co_await asio::this_coro::executor;
    const auto& context = here.context();
    auto binding = std::make_shared<const TaskLocalBinding>(
        TaskLocalBinding{key, std::move(value), context ? context->locals : nullptr});
    auto inner =
        std::make_shared<const TaskContext>(TaskContext{context ? context->state : nullptr, std::move(binding)});
    co_return co_await hop<R>(TaskExecutor(here.inner(), std::move(inner)), std::move(body));
}

}  // namespace detail

template <class T>
class TaskLocal {
public:
    explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    T get() const {
        const void* bound = detail::findTaskLocal(this);
        return bound ? *static_cast<const T*>(bound) : default_;
    }

    template <class R>
    Async<R> withValue(T value, Async<R> body) const {
        return detail::withTaskLocal<R>(this, std::make_shared<const T>(std::move(value)), std::move(body));
    }

private:
    T default_;
};

}  // namespace norvalis::app::runtime
