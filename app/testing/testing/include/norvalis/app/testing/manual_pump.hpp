#pragma once

// Drives a `ManualExecutor` from the test thread while real threads work
// beside it (sockets, child processes, a runtime's pools): `pumpFor` runs
// whatever is queued for a while, `pumpUntil` until a predicate holds, and
// `drive` until a task spawned on the executor ends, answering its value.
//
// Bounded: `pumpUntil` answers false after its limit, and `drive` throws
// `std::runtime_error` when the task has not ended after 60 s (the task is
// left queued), so a hung peer fails the test instead of hanging it. The
// bounds are for a hung peer: a loaded two-core machine under the sanitizers
// can take well over ten seconds for a child process's start or exit; both
// are scaled by `hangCeiling` (`norvalis/support/testing/eventually.hpp`).

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::testing {

class ManualPump {
public:
    explicit ManualPump(ManualExecutor& executor) : executor_(executor) {}

    void pumpFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        do {
            executor_.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } while (std::chrono::steady_clock::now() < end);
        executor_.runUntilIdle();
    }

    template <class P>
    bool pumpUntil(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + norvalis::support::testing::hangCeiling(limit);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pumpFor(std::chrono::milliseconds(1));
        }
        return true;
    }

    template <class T>
    T drive(runtime::Async<T> body) {
        auto out = std::make_shared<std::optional<T>>();
        runtime::spawnDetached(executor_.executor(), storeInto(std::move(body), out));
        pumpUntil([&out] { return out->has_value(); });
        if (!out->has_value()) throw std::runtime_error("the task did not end in time");
        return std::move(**out);
    }

    void driveVoid(runtime::Async<void> body) {
        auto done = std::make_shared<std::optional<bool>>();
        runtime::spawnDetached(executor_.executor(), markDone(std::move(body), done));
        pumpUntil([&done] { return done->has_value(); });
        if (!done->has_value()) throw std::runtime_error("the task did not end in time");
    }

private:
    template <class T>
    static runtime::Async<void> storeInto(runtime::Async<T> body, std::shared_ptr<std::optional<T>> out) {
        *out = co_await std::move(body);
    }
    static runtime::Async<void> markDone(runtime::Async<void> body, std::shared_ptr<std::optional<bool>> done) {
        co_await std::move(body);
        *done = true;
    }

    ManualExecutor& executor_;
};

}  // namespace norvalis::app::testing
