#pragma once

// The core's clocks. Code that waits, times out or stamps wall time takes a
// Clock instead of reading the system's, so that tests can drive time with a
// ManualClock. Wall time is in milliseconds since the Unix epoch; monotonic
// readings mean something only as differences.
//
// A thread that waits on a condition variable for at most some time waits
// through its clock (wait_for), so that advancing a ManualClock wakes it:
// the ManualClock notifies every condition variable that is waiting through
// it whenever it moves. Such a wait may end early (a notification, or a
// spurious wake-up); callers re-check their condition and the time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace norvalis::support {

// Time as the core sees it; code that waits or stamps takes a Clock so that
// tests can substitute a manual one.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t wall_ms() const = 0;
    // A monotonic reading; only differences are meaningful.
    virtual std::chrono::nanoseconds monotonic() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
    // Blocks on `cv` (with `lock` held on its mutex) until notified or until
    // `timeout` of this clock has passed. A timeout of zero or less returns
    // at once. The default waits in real time.
    virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds timeout) const;
};

class SystemClock final : public Clock {
public:
    std::int64_t wall_ms() const override;
    std::chrono::nanoseconds monotonic() const override;
    void sleep_for(std::chrono::nanoseconds duration) const override;
};

// The process's system clock (stateless).
const Clock& system_clock();

// A clock that moves only when told to; sleeping advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t wall_ms = 0) : wall_ns_(wall_ms * 1'000'000) {}
    std::int64_t wall_ms() const override { return wall_ns_.load() / 1'000'000; }
    std::chrono::nanoseconds monotonic() const override { return std::chrono::nanoseconds(mono_ns_.load()); }
    void sleep_for(std::chrono::nanoseconds duration) const override { advance(duration); }
    // Ends when notified, when the clock is advanced, or after a short real
    // slice (so that an advance racing the start of the wait is not missed);
    // the caller's loop then sees the clock's time.
    void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds timeout) const override;

    void advance(std::chrono::nanoseconds duration) const {
        wall_ns_ += duration.count();
        mono_ns_ += duration.count();
        wake_waiters();
    }
    void set_wall_ms(std::int64_t wall_ms) { wall_ns_ = wall_ms * 1'000'000; }
    // How many waits through this clock are under way at the moment: a test
    // learns from it that a worker went back to its wait.
    std::size_t waiting() const {
        std::lock_guard guard(waiters_mutex_);
        return waiters_.size();
    }

private:
    void wake_waiters() const;

    mutable std::atomic<std::int64_t> wall_ns_;
    mutable std::atomic<std::int64_t> mono_ns_{0};
    mutable std::mutex waiters_mutex_;
    mutable std::vector<std::condition_variable*> waiters_;
};

}  // namespace norvalis::support
