#pragma once

// An asynchronous sequence with one consumer and any number of producers.
//
//     auto [stream, continuation] =
//     norvalis::app::runtime::AsyncStream<int>::make(norvalis::app::runtime::StreamBuffering::newest(2));
//     continuation.yield(1);             // from any thread
//     while (auto value = co_await stream.next()) { ... }
//
// Buffering: `unbounded()` keeps every element; `newest(n)` keeps the n most
// recent ones and drops the oldest when full. A value yielded while the
// consumer waits goes to it directly.
//
// `next()` answers the next element, or nullopt once the stream has ended.
// The stream ends:
//   - finished: `finish()` was called and the buffer is drained (elements
//     yielded before `finish` are still delivered);
//   - cancelled: the consumer's task was cancelled while awaiting `next()`
//     (or called it while cancelled), or every consumer handle was dropped.
//     A cancelled stream drops its buffer.
// After the end, `yield` answers `terminated`. The termination handler runs
// once, on the thread that ended the stream, with the reason.

#include <cassert>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "norvalis/app/runtime/detail/pending.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::runtime {

struct StreamBuffering {
    static StreamBuffering unbounded() noexcept { return StreamBuffering{}; }
    static StreamBuffering newest(std::size_t limit) noexcept { return StreamBuffering{limit}; }

    std::optional<std::size_t> limit;
};

enum class StreamYield { enqueued, dropped, terminated };
enum class StreamTermination { finished, cancelled };

namespace detail {

template <class T>
class StreamState : public std::enable_shared_from_this<StreamState<T>> {
public:
    explicit StreamState(StreamBuffering buffering) : buffering_(buffering) {}

    StreamYield yield(T value) {
        std::unique_lock lock(mutex_);
        if (ended_ || finishing_) return StreamYield::terminated;
        if (waiter_) {
            auto waiter = std::move(*waiter_);
            waiter_.reset();
            lock.unlock();
            std::move(waiter).complete(std::optional<T>(std::move(value)));
            return StreamYield::enqueued;
        }
        if (buffering_.limit && *buffering_.limit == 0) return StreamYield::dropped;
        bool dropped = false;
        if (buffering_.limit && buffer_.size() == *buffering_.limit) {
            buffer_.pop_front();
            dropped = true;
        }
        buffer_.push_back(std::move(value));
        return dropped ? StreamYield::dropped : StreamYield::enqueued;
    }

    void finish() {
        std::unique_lock lock(mutex_);
        if (ended_ || finishing_) return;
        finishing_ = true;
        std::optional<Pending<std::optional<T>>> waiter;
        if (buffer_.empty()) {
            ended_ = true;
            waiter.swap(waiter_);
        }
        auto handler = std::exchange(onTermination_, nullptr);
        lock.unlock();
        if (waiter) std::move(*waiter).complete(std::nullopt);
        if (handler) handler(StreamTermination::finished);
    }

    void cancel() {
        std::unique_lock lock(mutex_);
        if (ended_) return;
        ended_ = true;
        buffer_.clear();
        std::optional<Pending<std::optional<T>>> waiter;
        waiter.swap(waiter_);
        auto handler = std::exchange(onTermination_, nullptr);
        lock.unlock();
        if (waiter) std::move(*waiter).complete(std::nullopt);
        if (handler) handler(StreamTermination::cancelled);
    }

    void setOnTermination(std::function<void(StreamTermination)> handler) {
        std::unique_lock lock(mutex_);
        if (ended_ || finishing_) {
            lock.unlock();
            // Ended already: the reason is the one that ended it.
            if (handler) handler(finishing_ ? StreamTermination::finished : StreamTermination::cancelled);
            return;
        }
        onTermination_ = std::move(handler);
    }

    // Takes a buffered element, or registers the waiter. Answers the
    // element, nullopt at the end, or nothing when the waiter was kept.
    template <class Handler>
    void next(Handler&& handler) {
        Pending<std::optional<T>> waiter(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        assert(!waiter_ && "an AsyncStream has one consumer");
        if (answerFromState(lock, waiter)) return;
        lock.unlock();
        if (isCancelled()) {
            cancel();
            std::move(waiter).complete(std::nullopt);
            return;
        }
        std::weak_ptr<StreamState> weak = this->shared_from_this();
        waiter.onTerminalCancel([weak] {
            if (auto self = weak.lock()) self->cancel();
        });
        lock.lock();
        // A value yielded (or an end) while the lock was released is answered
        // now: the yield saw no waiter and buffered it.
        if (answerFromState(lock, waiter)) return;
        waiter_.emplace(std::move(waiter));
    }

private:
    // With the lock held: completes `waiter` with the oldest buffered value,
    // or with nullopt once the stream has ended (releasing the lock first),
    // and answers true; false, the lock still held, when it must wait.
    bool answerFromState(std::unique_lock<std::mutex>& lock, Pending<std::optional<T>>& waiter) {
        if (!buffer_.empty()) {
            std::optional<T> value(std::move(buffer_.front()));
            buffer_.pop_front();
            if (buffer_.empty() && finishing_) ended_ = true;
            lock.unlock();
            std::move(waiter).complete(std::move(value));
            return true;
        }
        if (ended_ || finishing_) {
            ended_ = true;
            lock.unlock();
            std::move(waiter).complete(std::nullopt);
            return true;
        }
        return false;
    }

    std::mutex mutex_;
    StreamBuffering buffering_;
    std::deque<T> buffer_;
    bool finishing_ = false;
    bool ended_ = false;
    std::optional<Pending<std::optional<T>>> waiter_;
    std::function<void(StreamTermination)> onTermination_;
};

// Cancels the stream when the last consumer handle goes.
template <class T>
struct StreamConsumer {
    explicit StreamConsumer(std::shared_ptr<StreamState<T>> s) : state(std::move(s)) {}
    StreamConsumer(const StreamConsumer&) = delete;
    StreamConsumer& operator=(const StreamConsumer&) = delete;
    ~StreamConsumer() { state->cancel(); }

    std::shared_ptr<StreamState<T>> state;
};

template <class T>
Async<std::optional<T>> awaitStreamNext(std::shared_ptr<StreamState<T>> state) {
    auto initiation = [state](auto handler) { state->next(std::move(handler)); };
    co_return co_await asio::async_initiate<decltype(useAsync), void(std::optional<T>)>(std::move(initiation),
                                                                                        useAsync);
}

}  // namespace detail

template <class T>
class AsyncStream {
public:
    class Continuation {
    public:
        StreamYield yield(T value) const { return state_->yield(std::move(value)); }
        void finish() const { state_->finish(); }
        void onTermination(std::function<void(StreamTermination)> handler) const {
            state_->setOnTermination(std::move(handler));
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::StreamState<T>> state_;
    };

    static std::pair<AsyncStream, Continuation> make(StreamBuffering buffering = StreamBuffering::unbounded()) {
        auto state = std::make_shared<detail::StreamState<T>>(buffering);
        return {AsyncStream(state), Continuation(state)};
    }

    Async<std::optional<T>> next() const { return detail::awaitStreamNext<T>(consumer_->state); }

private:
    explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state)
        : consumer_(std::make_shared<detail::StreamConsumer<T>>(std::move(state))) {}

    std::shared_ptr<detail::StreamConsumer<T>> consumer_;
};

}  // namespace norvalis::app::runtime
