#pragma once

// Waiting out a server back-off inside a network task. The blocking
// `server_backoff::wait_until_clear` sleeps its thread, which a runtime
// worker must never do (two workers serve every task of the process); this
// form suspends the task instead and resumes it on its executor.
//
// It waits as the blocking form does: while the key's back-off holds, it
// waits the time left, at most kMaxSleep at a time, and reads the table again
// (a back-off extended meanwhile is waited too). It gives true once no
// back-off holds, and false as soon as a wait is cancelled (through the
// task's cancellation slot): callers race it against their cancellation
// token and their time limits that way.
//
// The table's clock measures the time left; the waiting itself is an Asio
// steady timer, or the sleep a caller passes (tests pass one that moves a
// ManualClock).

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "norvalis/network/server_backoff.hpp"

namespace norvalis::network::server_backoff {

// Suspends the task for the duration; false when the wait was cancelled.
using AsyncSleep = std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)>;

// A steady timer on the task's executor.
boost::asio::awaitable<bool> sleep_on_timer(std::chrono::nanoseconds duration);

boost::asio::awaitable<bool> wait_until_clear_async(BoundKey key);
// `sleep` must outlive the wait (name it).
boost::asio::awaitable<bool> wait_until_clear_async(BoundKey key, const AsyncSleep& sleep);

}  // namespace norvalis::network::server_backoff
