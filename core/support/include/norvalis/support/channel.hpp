#pragma once

// Channels that hand values from one or more producing threads to one
// consuming thread, with waits bounded by a deadline.
//
// `make_channel<T>()` gives a multi-message channel: an unbounded first-in
// first-out queue with any number of `Sender`s (copying a sender adds one) and
// exactly one `Receiver`.
// - `send` never blocks. It returns false, and drops the value, once the
//   receiver is gone: a producer learns that nobody listens any more.
// - A receive returns the oldest queued value. With an empty queue it waits
//   until a value arrives, until the deadline passes (`Timeout`), or until
//   every sender is gone (`Disconnected`). Values sent before the last sender
//   went are still delivered first: `Disconnected` means "nothing more will
//   ever come".
// - Destroying the receiver destroys the values still queued (a value that
//   wipes itself on release, such as SecretBytes, is wiped then).
//
// `make_oneshot<T>()` gives the one-value form of the same thing: a move-only
// `OneShotSender` whose `send` consumes it, and a `OneShotReceiver`. A sender
// destroyed without sending disconnects the receiver, so a waiter tells "no
// answer yet" (`Timeout`) apart from "there will be none" (`Disconnected`).
// After its one value has been received, further receives report
// `Disconnected`.
//
// Waits use the steady clock, except `receive_until`, which waits through a
// support::Clock (so that a test's ManualClock that moves ends the wait).
// Sending and receiving are safe from any thread; each receiver is used by one
// thread at a time.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "norvalis/support/clock.hpp"

namespace norvalis::support {

enum class ReceiveError {
    Timeout,       // nothing arrived before the deadline (or, for try_receive, nothing is waiting)
    Disconnected,  // the queue is empty and every sender is gone
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value; false (the value dropped) when the receiver is gone
    // or this sender was moved from.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // Whether the receiver still exists.
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            assert(state_->senders > 0);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    using Clock = std::chrono::steady_clock;

    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest value, waiting at most until `deadline`.
    std::expected<T, ReceiveError> receive_until(Clock::time_point deadline) {
        if (!state_) return std::unexpected(ReceiveError::Disconnected);
        std::unique_lock lock(state_->mutex);
        while (state_->queue.empty()) {
            if (state_->senders == 0) return std::unexpected(ReceiveError::Disconnected);
            if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout && state_->queue.empty()) {
                if (state_->senders == 0) return std::unexpected(ReceiveError::Disconnected);
                return std::unexpected(ReceiveError::Timeout);
            }
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    // The oldest value, waiting at most `timeout` (a timeout beyond the
    // clock's range waits until the clock's end).
    template <class Rep, class Period>
    std::expected<T, ReceiveError> receive_for(std::chrono::duration<Rep, Period> timeout) {
        const auto now = Clock::now();
        // Compared in the timeout's own unit, so that nothing is multiplied.
        const auto room =
            std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
        if (timeout >= room) return receive_until(Clock::time_point::max());
        return receive_until(now + std::chrono::ceil<Clock::duration>(timeout));
    }

    // The oldest value, waiting at most `timeout` of `clock`'s monotonic
    // time, through the clock's own wait. The clock is read only when
    // nothing is waiting to be received.
    // Waits until the clock's monotonic time reaches `deadline`. A caller
    // that computed its deadline from an earlier reading passes it as it is,
    // so that the clock moving in between does not push the deadline out.
    std::expected<T, ReceiveError> receive_until(const support::Clock& clock, std::chrono::nanoseconds deadline) {
        if (!state_) return std::unexpected(ReceiveError::Disconnected);
        std::unique_lock lock(state_->mutex);
        while (state_->queue.empty()) {
            if (state_->senders == 0) return std::unexpected(ReceiveError::Disconnected);
            const auto now = clock.monotonic();
            if (now >= deadline) return std::unexpected(ReceiveError::Timeout);
            clock.wait_for(state_->ready, lock, deadline - now);
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    // The oldest value without waiting.
    std::expected<T, ReceiveError> try_receive() {
        if (!state_) return std::unexpected(ReceiveError::Disconnected);
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::unexpected(state_->senders == 0 ? ReceiveError::Disconnected : ReceiveError::Timeout);
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void close() noexcept {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
        // `dropped` releases the queued values outside the lock.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// The one-value form.
template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = default;
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;

    // Delivers the one value and gives the sender up; false when the receiver is gone.
    bool send(T value) && {
        Sender<T> sender = std::move(sender_);
        return sender.send(std::move(value));
    }

    bool receiver_alive() const { return sender_.receiver_alive(); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotSender(Sender<T> sender) : sender_(std::move(sender)) {}

    Sender<T> sender_;
};

template <class T>
class OneShotReceiver {
public:
    using Clock = std::chrono::steady_clock;

    std::expected<T, ReceiveError> receive_until(Clock::time_point deadline) {
        return receiver_.receive_until(deadline);
    }
    template <class Rep, class Period>
    std::expected<T, ReceiveError> receive_for(std::chrono::duration<Rep, Period> timeout) {
        return receiver_.receive_for(timeout);
    }
    std::expected<T, ReceiveError> try_receive() { return receiver_.try_receive(); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
    explicit OneShotReceiver(Receiver<T> receiver) : receiver_(std::move(receiver)) {}

    Receiver<T> receiver_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto [sender, receiver] = make_channel<T>();
    return {OneShotSender<T>(std::move(sender)), OneShotReceiver<T>(std::move(receiver))};
}

}  // namespace norvalis::support
