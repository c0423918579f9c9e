#pragma once

// The detector's one re-check timer: at most one armed sleep, fenced by a
// generation that every cancellation bumps, so a sleep that wakes after it
// was replaced does nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::meeting_detection {

class DetectionRecheckTimer {
public:
    using Sleep = std::function<runtime::Async<bool>(std::uint64_t)>;

    DetectionRecheckTimer() = default;
    DetectionRecheckTimer(const DetectionRecheckTimer&) = delete;
    DetectionRecheckTimer& operator=(const DetectionRecheckTimer&) = delete;
    // No sleep outlives the timer.
    ~DetectionRecheckTimer();

    // The milliseconds of a timer's sleep as nanoseconds, saturated at the
    // largest signed 64-bit count.
    static std::chrono::nanoseconds sleepDuration(std::uint64_t milliseconds);

    const std::optional<std::uint64_t>& scheduledAt() const noexcept { return scheduledAt_; }
    std::uint64_t generation() const noexcept { return generation_; }

    // Replaces any armed check with one due at `at`, `delay` milliseconds
    // from now. Without `sleep` only the time is kept. `fire` receives the
    // generation it was armed under, to hand back to `take`.
    void arm(runtime::asio::any_io_executor main, const Sleep& sleep, std::uint64_t at, std::uint64_t delay,
             std::function<void(std::uint64_t)> fire);
    void cancel();
    // A fired check still current under `generation`: it is no longer armed.
    bool take(std::uint64_t generation);

private:
    std::optional<runtime::Task<void>> task_;
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> scheduledAt_;
};

}  // namespace norvalis::app::meeting_detection
