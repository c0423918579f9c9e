#pragma once

// The production `norvalis::app::ports::Clock`: uptime is CLOCK_MONOTONIC, continuous time
// CLOCK_BOOTTIME, wall time the system clock. `sleepFor` waits on an Asio
// steady timer (CLOCK_MONOTONIC, so a suspend does not count) on the calling
// task's own executor; a cancel of the task ends it early with false.
// `sleepForContinuous` waits on a CLOCK_BOOTTIME timerfd watched on the same
// executor, so a suspend counts towards it. Neither keeps the clock object.

#include "norvalis/app/ports/clock.hpp"

namespace norvalis::app::linux_clock {

class SystemClock final : public ports::Clock {
public:
    std::chrono::nanoseconds uptime() const override;
    std::chrono::nanoseconds continuous() const override;
    std::chrono::system_clock::time_point wall() const override;
    runtime::Async<bool> sleepFor(std::chrono::nanoseconds duration) override;
    runtime::Async<bool> sleepForContinuous(std::chrono::nanoseconds duration) override;
};

}  // namespace norvalis::app::linux_clock
