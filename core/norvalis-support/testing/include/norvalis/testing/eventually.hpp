// A bounded wait on the wall clock for tests that watch another thread or
// process: `eventually` checks `condition` every `step` until it holds or
// `bound` has passed, and answers the last check. It never waits past the
// bound, so a test that would otherwise hang fails instead. `holds_for` is its
// negative.
//
// The default bound is for a hung peer, not a measure of speed: a condition
// that holds ends the wait at once, and a loaded two-core machine running
// the sanitizer build can take tens of seconds over what an idle one does
// in milliseconds (a child's start or end, a TLS exchange).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace norvalis::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

// The bounded wait on the negative, for a test that expects nothing to
// happen: answers whether `condition` held at every check until `bound` has
// passed, and false at the first check where it does not, so a fault that
// shows early fails early. Prefer an observable event; this is for what has
// none (a thread that must not act, a peer that must stay silent).
inline bool holds_for(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                      std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!condition()) return false;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace norvalis::testing
