/*
 * Supplies wall and monotonic time, and routes condition-variable waits through the clock so that
 * a manual clock can wake its waiters itself.
 */
#include "norvalis/support/clock.hpp"

#include <thread>

namespace norvalis::support {

std::int64_t SystemClock::wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::nanoseconds SystemClock::monotonic() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::sleep_for(std::chrono::nanoseconds duration) const {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void Clock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     std::chrono::nanoseconds timeout) const {
    if (timeout.count() <= 0) return;
    // The wait may end early or spuriously and the result is dropped, so the caller must recheck
    // its condition and the time.
    cv.wait_for(lock, timeout);
}

void ManualClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::chrono::nanoseconds timeout) const {
    if (timeout.count() <= 0) return;
    {
        std::lock_guard guard(waiters_mutex_);
        waiters_.push_back(&cv);
    }
    // The timeout only decides whether to wait at all. The real wait is capped at 2 ms, so a
    // notification sent between the registration above and this line delays the caller only
    // briefly.
    cv.wait_for(lock, std::chrono::milliseconds(2));
    std::lock_guard guard(waiters_mutex_);
    // Erases a single entry, because a condition variable is listed once for each thread waiting
    // on it.
    auto found = std::find(waiters_.begin(), waiters_.end(), &cv);
    if (found != waiters_.end()) waiters_.erase(found);
}

void ManualClock::wake_waiters() const {
    std::lock_guard guard(waiters_mutex_);
    for (auto* cv : waiters_) cv->notify_all();
}

const Clock& system_clock() {
    // Never destroyed: background threads (credential pollers, refreshers,
    // network tasks) may still read it while the process exits.
    static const SystemClock* const clock = new SystemClock();
    return *clock;
}

}  // namespace norvalis::support
