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
//
// Every such ceiling goes through `hangCeiling`, which multiplies it by
// NORVALIS_TEST_TIME_SCALE (a positive number, 1 when unset or unreadable):
// a machine slower than any the defaults were chosen for raises that one
// factor instead of each test's bound. `eventually` and the other shared
// waits (`ManualPump`, `blockOn`, the program's companion and child
// processes) apply it themselves; a test that bounds a wait of its own
// wraps the bound in it. `holds_for` does not: its bound is how long a
// condition must hold, not when to give up.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace norvalis::support::testing {

// NORVALIS_TEST_TIME_SCALE as read once per process.
inline double testTimeScale() {
    static const double scale = [] {
        const char* text = std::getenv("NORVALIS_TEST_TIME_SCALE");
        if (text == nullptr) return 1.0;
        char* end = nullptr;
        const double read = std::strtod(text, &end);
        return end != text && *end == '\0' && read > 0 && read <= 1000 ? read : 1.0;
    }();
    return scale;
}

// The ceiling of a wait that exists only to end a hung test, scaled.
template <class Rep, class Period>
std::chrono::milliseconds hangCeiling(std::chrono::duration<Rep, Period> bound) {
    const auto millis = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(bound);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis.count() * testTimeScale()));
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + hangCeiling(bound);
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

}  // namespace norvalis::support::testing
