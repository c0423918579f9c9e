// A bounded wait on the wall clock for tests that watch another thread or
// process: `eventually` checks `condition` every `step` until it holds or
// `bound` has passed, and answers the last check. It never waits past the
// bound, so a test that would otherwise hang fails instead.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace norvalis::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace norvalis::testing
