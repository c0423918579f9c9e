// The system's clock that keeps every wait asked of it, so that a test can
// check how long a thread meant to sleep (never how long it slept). The wall
// time is the system's, or a fixed one when given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "norvalis/support/clock.hpp"

namespace norvalis::support::testing {

class WaitRecordingClock final : public norvalis::support::Clock {
public:
    explicit WaitRecordingClock(std::optional<std::int64_t> fixedWallMs = std::nullopt) : fixedWallMs_(fixedWallMs) {}

    std::int64_t wall_ms() const override { return fixedWallMs_.value_or(support::system_clock().wall_ms()); }
    std::chrono::nanoseconds monotonic() const override { return support::system_clock().monotonic(); }
    void sleep_for(std::chrono::nanoseconds duration) const override { support::system_clock().sleep_for(duration); }
    void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::chrono::nanoseconds timeout) const override {
        {
            std::lock_guard hold(mutex_);
            waits_.push_back(timeout);
        }
        Clock::wait_for(cv, lock, timeout);
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard hold(mutex_);
        return waits_;
    }

private:
    std::optional<std::int64_t> fixedWallMs_;
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace norvalis::support::testing
