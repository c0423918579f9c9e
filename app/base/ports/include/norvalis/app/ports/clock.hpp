#pragma once

// The clocks the application reads and sleeps on, injected everywhere time
// matters so that tests run on a virtual clock.
//
//   - uptime: CLOCK_MONOTONIC; stands still while the machine is suspended.
//   - continuous: CLOCK_BOOTTIME; keeps counting through a suspend.
//   - wall: the calendar time; may jump either way.
// Uptime and continuous readings are meaningful only as differences.
//
// `sleepFor(duration)` sleeps on uptime inside the calling task. It answers
// true when the duration has passed, false when the task is cancelled (at
// once if it already is); it never throws. A duration of zero or less
// answers true at once unless the task is cancelled.
// `sleepForContinuous(duration)` is the same on continuous time: a suspend of
// the machine counts towards the duration.
// A sleep, once asked for, needs nothing of the clock object: it may outlive
// it. So a task that sleeps need not own the clock (nor whatever owns the
// clock), which would be a cycle with a clock that keeps its sleepers.
//
// The production clock is `norvalis::app::linux_clock::SystemClock` (app/adapters/linux-clock);
// tests use `norvalis::app::testing::VirtualClock`. The recording core keeps its own
// `norvalis::support::Clock`.

#include <chrono>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::ports {

class Clock {
public:
    virtual ~Clock() = default;

    virtual std::chrono::nanoseconds uptime() const = 0;
    virtual std::chrono::nanoseconds continuous() const = 0;
    virtual std::chrono::system_clock::time_point wall() const = 0;

    virtual runtime::Async<bool> sleepFor(std::chrono::nanoseconds duration) = 0;
    virtual runtime::Async<bool> sleepForContinuous(std::chrono::nanoseconds duration) = 0;
};

}  // namespace norvalis::app::ports
