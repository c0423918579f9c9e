/*
 * Reads wall time from the system clock, which may be adjusted, and monotonic time from the steady
 * clock, which never runs backwards.
 */
#include "norvalis/support/clock.hpp"

#include <thread>

namespace norvalis::support {

std::int64_t SystemClock::wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::nanoseconds SystemClock::monotonic() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::sleep_for(std::chrono::nanoseconds duration) const {
    // Zero and negative durations return at once.
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

// Initialised once on first use, even with concurrent callers.
const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace norvalis::support
