#pragma once

// A value set once by any thread and awaited by any number of tasks (a
// child's termination, a scripted event of a fake).
//
// `wait()` answers the value once it is set (at once if it is there
// already), or nullopt when the awaiting task is cancelled before that (at
// once if it already is). A cancelled awaiter leaves; the others go on
// waiting. Every awaiter resumes on its own executor. `set` answers false,
// and changes nothing, when a value is there already.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "norvalis/app/runtime/detail/pending.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::runtime::detail {

template <class T>
class Outcome : public std::enable_shared_from_this<Outcome<T>> {
public:
    bool set(T value) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            if (value_) return false;
            value_.emplace(std::move(value));
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) std::move(waiter.pending).complete(value_);
        return true;
    }

    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    Async<std::optional<T>> wait() { return awaitOutcome(this->shared_from_this()); }

private:
    struct Waiter {
        std::uint64_t id;
        Pending<std::optional<T>> pending;
    };

    static Async<std::optional<T>> awaitOutcome(std::shared_ptr<Outcome> self) {
        auto initiation = [self](auto handler) { self->addWaiter(Pending<std::optional<T>>(std::move(handler))); };
        co_return co_await asio::async_initiate<decltype(useAsync), void(std::optional<T>)>(std::move(initiation),
                                                                                            useAsync);
    }

    void addWaiter(Pending<std::optional<T>> pending) {
        std::unique_lock lock(mutex_);
        if (value_) {
            std::optional<T> value = value_;
            lock.unlock();
            std::move(pending).complete(std::move(value));
            return;
        }
        if (isCancelled()) {
            lock.unlock();
            std::move(pending).complete(std::nullopt);
            return;
        }
        const std::uint64_t id = nextId_++;
        std::weak_ptr<Outcome> weak = this->shared_from_this();
        pending.onTerminalCancel([weak, id] {
            if (auto self = weak.lock()) self->leave(id);
        });
        waiters_.push_back(Waiter{id, std::move(pending)});
    }

    void leave(std::uint64_t id) {
        std::optional<Pending<std::optional<T>>> pending;
        {
            std::lock_guard lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id == id) {
                    pending.emplace(std::move(it->pending));
                    waiters_.erase(it);
                    break;
                }
            }
        }
        if (pending) std::move(*pending).complete(std::nullopt);
    }

    mutable std::mutex mutex_;
    std::optional<T> value_;
    std::vector<Waiter> waiters_;
    std::uint64_t nextId_ = 1;
};

}  // namespace norvalis::app::runtime::detail
