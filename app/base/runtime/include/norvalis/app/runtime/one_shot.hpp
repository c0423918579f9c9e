#pragma once

// A one-shot continuation: one awaiter waits for a value that any thread
// supplies once.
//
// `resume(value)` answers true the first time and false ever after (the
// later value is dropped). `value()` is awaited by one awaiter at most; it
// completes at once if the value is there already, and the awaiter always
// resumes on its own executor. Copies of a `OneShot` share one continuation.
//
// Like a checked continuation, the wait is not ended by the awaiting task's
// cancellation: code that must stop waiting when cancelled resumes the
// continuation from `withCancellationHandler`. A continuation that is never
// resumed keeps its awaiter suspended forever.

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "norvalis/app/runtime/detail/pending.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::runtime {

namespace detail {

// What a one-shot's awaiter waits on, whatever the value's type.
struct OneShotSignal {
    std::mutex mutex;
    bool resumed = false;
    bool awaited = false;
    std::optional<Pending<>> waiter;
};

template <class T>
struct OneShotState : OneShotSignal {
    std::optional<T> value;
};

// Completes once the one-shot has been resumed (compiled once).
Async<void> awaitOneShotSignal(std::shared_ptr<OneShotSignal> signal);

template <class T>
Async<T> awaitOneShot(std::shared_ptr<OneShotState<T>> state) {
    co_await awaitOneShotSignal(state);
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->value);
}

}  // namespace detail

template <class T>
class OneShot {
public:
    OneShot() : state_(std::make_shared<detail::OneShotState<T>>()) {}

    bool resume(T value) const {
        std::optional<detail::Pending<>> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->resumed) return false;
            state_->resumed = true;
            state_->value.emplace(std::move(value));
            waiter.swap(state_->waiter);
        }
        if (waiter) std::move(*waiter).complete();
        return true;
    }

    bool isResumed() const {
        std::lock_guard lock(state_->mutex);
        return state_->resumed;
    }

    Async<T> value() const { return detail::awaitOneShot<T>(state_); }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

}  // namespace norvalis::app::runtime
