#pragma once

// Serial queues and blocking work.
//
// A `SerialQueue` runs plain functions one at a time, in the order they were
// given, on a strand over the actor pool (kind `actor`: short work that never
// blocks) or over the blocking pool (kind `blocking`: file and process waits).
// Copies share one queue.
//   - `post(f)`: runs `f` later; nothing waits for it.
//   - `run(f)`: awaits `f` run on the queue, inside the calling task (task
//     locals and `isCancelled()` are the caller's); the caller resumes on its
//     own executor. `f` is never interrupted: a cancel arriving meanwhile is
//     only seen by `isCancelled()`.
//   - `runSync(f)`: runs `f` on the queue and blocks until it returns. Inline
//     when called on the queue itself. Refused (without running `f`) on an io
//     or main thread of the runtime, which must never block.
//   - `isCurrent()`: whether the calling thread is running the queue's work.
//
// `runBlocking(pool, f)` awaits `f` run on the blocking pool (on a strand of
// its own), never interrupted, like `run`.

#include <exception>
#include <expected>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::runtime {

enum class RunSyncError { refusedOnMainThread, refusedOnIoThread };

class SerialQueue {
public:
    enum class Kind { actor, blocking };

    // `pool` is the executor the queue's strand runs on (the runtime's actor
    // or blocking pool, or a test's manual executor).
    SerialQueue(std::string label, Kind kind, asio::any_io_executor pool)
        : label_(std::move(label)), kind_(kind), strand_(asio::make_strand(std::move(pool))) {}

    const std::string& label() const noexcept { return label_; }
    Kind kind() const noexcept { return kind_; }
    asio::any_io_executor executor() const { return strand_; }
    bool isCurrent() const noexcept { return strand_.running_in_this_thread(); }

    template <class F>
    void post(F function) const {
        asio::post(strand_, std::move(function));
    }

    template <class F>
    Async<std::invoke_result_t<F&>> run(F function) const {
        return detail::runOn<std::invoke_result_t<F&>>(strand_, std::move(function));
    }

    template <class F>
    std::expected<std::invoke_result_t<F&>, RunSyncError> runSync(F function) const {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) {
            if constexpr (std::is_void_v<R>) {
                function();
                return {};
            } else {
                return function();
            }
        }
        switch (currentThreadRole()) {
            case ThreadRole::main: return std::unexpected(RunSyncError::refusedOnMainThread);
            case ThreadRole::io: return std::unexpected(RunSyncError::refusedOnIoThread);
            default: break;
        }
        std::packaged_task<R()> work(std::move(function));
        std::future<R> done = work.get_future();
        asio::post(strand_, std::move(work));
        if constexpr (std::is_void_v<R>) {
            done.get();
            return {};
        } else {
            return done.get();
        }
    }

private:
    std::string label_;
    Kind kind_;
    asio::strand<asio::any_io_executor> strand_;
};

template <class F>
Async<std::invoke_result_t<F&>> runBlocking(asio::any_io_executor blockingPool, F function) {
    return detail::runOn<std::invoke_result_t<F&>>(asio::make_strand(std::move(blockingPool)), std::move(function));
}

}  // namespace norvalis::app::runtime
