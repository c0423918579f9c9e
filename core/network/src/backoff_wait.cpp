/*
 * Suspends a network task while a server back-off holds, rereading the table after each sleep, and
 * turns a cancelled sleep into false instead of an exception.
 */
#include "backoff_wait.hpp"

#include <algorithm>
#include <cassert>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvalis::network::server_backoff {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

asio::awaitable<bool> sleep_on_timer(nanoseconds duration) {
    try {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    } catch (const boost::system::system_error&) {
        // Cancelled before the wait could start.
        co_return false;
    }
}

namespace {

// The key is copied into the coroutine but `sleep` is held by reference, so it has to live until
// the task ends.
template <class Sleep>
asio::awaitable<bool> wait_while_held(BoundKey key, const Sleep& sleep) {
    assert(key.table);
    try {
        while (const auto time_left = key.table->remaining(key.key)) {
            // With 100,000 s left this sleeps 86,400 s, reads the table again, then sleeps the
            // remaining 13,600 s.
            if (!co_await sleep(std::min<nanoseconds>(*time_left, kMaxSleep))) co_return false;
        }
    } catch (const boost::system::system_error&) {
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<bool> wait_until_clear_async(BoundKey key) { return wait_while_held(key, sleep_on_timer); }

asio::awaitable<bool> wait_until_clear_async(BoundKey key, const AsyncSleep& sleep) {
    return wait_while_held(key, sleep);
}

}  // namespace norvalis::network::server_backoff
