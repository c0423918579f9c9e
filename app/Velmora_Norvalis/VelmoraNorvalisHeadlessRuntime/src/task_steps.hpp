#pragma once

// Steps the runtime's components share when they spawn and end tasks on the
// runtime's actor.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {

// Starts only after the step that spawned it, so that its handle is stored
// before the body looks at it.
inline rt::Async<void> afterSpawningStep() {
    co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync);
}

// Waits for `task` to end, however it ends.
inline rt::Async<void> awaitTaskEnding(rt::Task<void> task) {
    try {
        co_await task.value();
    } catch (...) {
    }
}

}  // namespace norvalis::app::headless
