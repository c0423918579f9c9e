#pragma once

// Runs `body` as a detached task on `where` (a real executor: one of a
// `norvalis::app::runtime::Runtime`'s pools) and blocks the calling test thread until it ends,
// answering its value or rethrowing its exception. For tests that drive real
// processes, pipes and timers; tests of ordering use `ManualExecutor`.
//
// A body still running after `limit` throws `std::runtime_error` here (the
// task is left running), so a hung peer fails the test instead of hanging it.
// The limit is for a hung peer, the same as `eventually`'s (a loaded two-core
// machine under the sanitizers can take tens of seconds for a recording's
// stop), and is scaled by `hangCeiling` (`norvalis/support/testing/eventually.hpp`).

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "norvalis/app/runtime/task.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::testing {

namespace detail {

template <class T>
runtime::Async<void> fulfil(runtime::Async<T> body, std::shared_ptr<std::promise<T>> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(body));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}

}  // namespace detail

template <class T>
T blockOn(boost::asio::any_io_executor where, runtime::Async<T> body,
          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    runtime::spawnDetached(std::move(where), detail::fulfil<T>(std::move(body), std::move(promise)));
    if (result.wait_for(norvalis::support::testing::hangCeiling(limit)) != std::future_status::ready) {
        throw std::runtime_error("the task did not end in time");
    }
    return result.get();
}

}  // namespace norvalis::app::testing
