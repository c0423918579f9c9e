#pragma once

// Steps the runtime's components share when they spawn and end tasks on the
// runtime's actor.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// Starts only after the step that spawned it, so that its handle is stored
// before the body looks at it.
inline runtime::Async<void> afterSpawningStep() {
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
}

// Waits for `task` to end, however it ends.
inline runtime::Async<void> awaitTaskEnding(runtime::Task<void> task) {
    try {
        co_await task.value();
    } catch (...) {
    }
}

}  // namespace norvalis::app::headless
