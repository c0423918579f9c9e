#pragma once

// The one background runtime of the process, on which every network
// conversation of the core runs, and the way a synchronous caller runs a
// network task on it with a time limit.
//
// The runtime is one Asio io_context run by kWorkerThreads threads, plus a
// blocking pool that starts threads on demand, up to kMaxBlockingThreads, for
// work that would stall a worker (file reads). Every
// thread it starts is named "velmora-norvalis-upload" (the system sees the
// shortened name). It is built on first use and never torn down: threads keep
// running until the process ends. What its tasks read is therefore never torn
// down either: OpenSSL is not cleaned up at exit, and the TLS init record, the
// stream decoders, the client identity and the system clock are never
// destroyed.
//
// RuntimeSlot holds it: concurrent first users build it once (a build lock is
// taken only while the slot is empty); a failed build leaves the slot empty,
// so a later call tries again. `global_runtime` is the process's slot.
//
// `run_with_limit` spawns a task (an Asio coroutine) on a strand of the runtime, with a
// cancellation slot, and waits on the calling thread (never a runtime thread)
// for its result through a one-shot channel:
//   - a result received in time is returned as it is;
//   - when the limit passes first, terminal cancellation is emitted: every
//     pending operation of the task ends with operation_aborted, the task
//     unwinds and its sockets close; the caller gets Timeout once the task
//     has ended, so that nothing the task borrowed from the caller (a
//     credential source, a store) is touched after the call returns. The
//     task's own bounds (connect and read timeouts, its checks of the
//     cancellation between steps) bound that wait;
//   - a task that ends without a result (it threw) gives Internal;
//   - no runtime gives Internal.
// A limit too large to add to the current time waits without limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/support/channel.hpp"

namespace norvalis::network {

namespace asio = boost::asio;

// The completion token of awaited socket operations: the error comes back as
// the first element of a tuple instead of being thrown.
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::string_view kRuntimeThreadName = "velmora-norvalis-upload";
inline constexpr std::size_t kWorkerThreads = 2;
inline constexpr std::size_t kMaxBlockingThreads = 8;

class Runtime {
public:
    // Starts the worker threads; fails with the system's message when a thread cannot start.
    static std::expected<std::unique_ptr<Runtime>, std::string> start();
    ~Runtime();  // only for runtimes that never reached a slot
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }

    // Queues a job for the blocking pool, starting a thread when none is idle
    // and fewer than kMaxBlockingThreads run. False when no thread could run it.
    bool spawn_blocking(std::function<void()> job);

    // Runs `fn` on the blocking pool and resumes the awaiting task on its own
    // executor with the result. Not interruptible: a cancelled task resumes
    // when `fn` returns.
    // `fn` is taken by reference: a closure passed by value into a co_await
    // expression may be copied bytewise into the coroutine frame by GCC 12,
    // which breaks a captured std::string. Pass a named object.
    template <class F>
    asio::awaitable<std::invoke_result_t<std::decay_t<F>>> blocking(F&& fn);

    std::size_t blocking_threads() const;

private:
    Runtime();

    asio::io_context io_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;

    mutable std::mutex pool_mutex_;
    std::condition_variable pool_ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t pool_threads_ = 0;
    std::size_t pool_idle_ = 0;
};

class RuntimeSlot {
public:
    using Builder = std::function<std::expected<std::unique_ptr<Runtime>, std::string>()>;
    std::expected<Runtime*, std::string> get(const Builder& build = &Runtime::start);

private:
    std::atomic<Runtime*> runtime_{nullptr};
    std::mutex build_lock_;
};

// The process's runtime.
std::expected<Runtime*, std::string> global_runtime();

template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>>> Runtime::blocking(F&& fn) {
    using Job = std::decay_t<F>;
    using Result = std::invoke_result_t<Job>;
    // Everything the pool thread touches lives on the heap.
    auto job = std::make_shared<Job>(std::forward<F>(fn));
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [this, job](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto finish = [shared, executor](Result result) {
                asio::post(executor, [shared, result = std::make_shared<Result>(std::move(result))]() mutable {
                    (*shared)(std::move(*result));
                });
            };
            if (!spawn_blocking([job, finish] { finish((*job)()); })) {
                // No thread at all: run it here rather than never.
                finish((*job)());
            }
        },
        asio::use_awaitable);
}

namespace detail {

template <class T>
asio::awaitable<void> run_and_send(
    std::function<asio::awaitable<std::expected<T, record_stream::RecordStreamError>>()> task,
    support::OneShotSender<std::expected<T, record_stream::RecordStreamError>> sender,
    std::shared_ptr<asio::cancellation_signal> /*kept alive for the task*/) {
    auto result = co_await task();
    std::move(sender).send(std::move(result));
}

}  // namespace detail

template <class T>
std::expected<T, record_stream::RecordStreamError> run_with_limit(
    std::chrono::nanoseconds limit,
    std::function<asio::awaitable<std::expected<T, record_stream::RecordStreamError>>()> task,
    RuntimeSlot* slot = nullptr) {
    using record_stream::RecordStreamError;
    using record_stream::RecordStreamErrorKind;
    auto runtime = slot ? slot->get() : global_runtime();
    if (!runtime) return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::Internal));
    // The task runs on a strand of its own, and the cancellation is emitted
    // on that strand: a signal emitted on one worker thread while the task
    // runs on the other would race with the task's own cancellation state.
    auto executor = asio::make_strand((*runtime)->executor());
    auto [sender, receiver] = support::make_oneshot<std::expected<T, RecordStreamError>>();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto cancellation = signal->slot();
    // The signal is only touched on the task's strand: emitted there, and
    // attached before the task starts.
    // The completion handler holds the signal too, so that it outlives the
    // slot bound to it.
    asio::co_spawn(executor, detail::run_and_send<T>(std::move(task), std::move(sender), signal),
                   asio::bind_cancellation_slot(cancellation, [signal](std::exception_ptr) {}));
    auto received = receiver.receive_for(limit);
    if (received) return std::move(*received);
    if (received.error() == support::ReceiveError::Disconnected) {
        return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::Internal));
    }
    asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
    // Whatever the task answers now (its cancellation, or a result that
    // crossed the limit), or its end without one, the caller sees Timeout.
    (void)receiver.receive_until(
        support::OneShotReceiver<std::expected<T, RecordStreamError>>::Clock::time_point::max());
    return std::unexpected(RecordStreamError::of(RecordStreamErrorKind::Timeout));
}

}  // namespace norvalis::network
