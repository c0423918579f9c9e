#pragma once

// A suspended awaiter of one of the runtime's own operations (a sleep, a
// stream's next element, a one-shot value, a task's value), held by the
// object that will complete it.
//
// Completion is always queued on the awaiter's own executor, never run
// inline: the completing thread may be any thread, and a completion from
// inside a cancellation signal must not resume the coroutine while the
// signal is still running. It is queued as a continuation of the completing
// work (`defer`): completed from a thread of the pool the awaiter runs on, it
// runs on that thread once the current handler ends, instead of waking
// another thread of the pool while this one goes to sleep; completed from
// anywhere else, it wakes a thread of the pool as a post does. The
// cancellation slot is only touched on the awaiter's executor: assigned
// during the initiation, cleared by the queued completion.

#include <functional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>

namespace norvalis::app::runtime::detail {

namespace asio = boost::asio;

template <class... Args>
class Pending {
public:
    template <class Handler>
    explicit Pending(Handler&& handler)
        : executor_(asio::get_associated_executor(handler)),
          slot_(asio::get_associated_cancellation_slot(handler)),
          handler_(std::forward<Handler>(handler)) {}

    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&&) noexcept = default;

    // Runs `onCancel` (on the awaiter's executor) when the awaiter's task is
    // cancelled while this operation is its current await. `onCancel` must
    // tolerate running after the operation completed otherwise.
    template <class F>
    void onTerminalCancel(F onCancel) {
        if (!slot_.is_connected()) return;
        slot_.assign([onCancel = std::move(onCancel)](asio::cancellation_type type) mutable {
            if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) onCancel();
        });
    }

    void complete(Args... args) && {
        asio::defer(executor_, [handler = std::move(handler_), slot = slot_,
                                values = std::make_tuple(std::move(args)...)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::apply([&](auto&&... v) { std::move(handler)(std::move(v)...); }, std::move(values));
        });
    }

private:
    asio::any_io_executor executor_;
    asio::cancellation_slot slot_;
    std::move_only_function<void(Args...)> handler_;
};

}  // namespace norvalis::app::runtime::detail
