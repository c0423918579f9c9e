/*
 * Parks tasks on one-shot channels until another thread releases them. Registering and releasing
 * meet under one mutex, so each waiter either sees the condition hold or is in the list that gets
 * swapped out.
 */
#include "async_waiters.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvalis::network {

asio::awaitable<void> AsyncWaiters::wait_unless(std::function<bool()> ready) {
    // Without this a cancelled wait would throw out of the function and leave its channel in the
    // list.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (ready()) co_return;
        // Capacity one keeps a release that arrives before the receive below has started.
        channel = std::make_shared<Channel>(executor, 1);
        waiting_.push_back(channel);
    }
    boost::system::error_code ignored;  // operation_aborted: the task was cancelled
    co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    std::erase(waiting_, channel);
}

void AsyncWaiters::release_all() {
    std::vector<std::shared_ptr<Channel>> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(waiting_);
    }
    // A completion is posted to its waiter's executor, never run here.
    for (const auto& channel : released) (void)channel->try_send(boost::system::error_code{});
}

}  // namespace norvalis::network
