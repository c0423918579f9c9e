#pragma once

// The test double of `norvalis::app::ports::Clock`: time moves only when the test moves it.
//
// `advance(d)` moves uptime, continuous time and wall time by d and releases
// the sleepers whose deadline (on uptime) has come, in deadline order (ties
// in the order they began). With a driving `ManualExecutor`, the clock stops
// at each deadline and runs the executor until idle before going on, so a
// released sleeper sees the clock at exactly its deadline and a sleep begun
// by it is released within the same advance when due.
//
// `suspend(d)` is a simulated machine suspend: continuous and wall time move,
// uptime does not; only sleepers on continuous time (`sleepForContinuous`)
// whose deadline has come are released. `setWall` jumps wall time.
//
// A cancelled sleeper answers false at once and leaves the clock. The clock
// may be read and advanced from any thread. When the clock goes, the tasks
// still asleep in it go too (their frames are destroyed, not resumed); a
// sleep that only begins after that answers false at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "norvalis/app/ports/clock.hpp"

namespace norvalis::app::testing {

class ManualExecutor;

class VirtualClock final : public ports::Clock {
public:
    struct Readings {
        std::chrono::nanoseconds uptime{std::chrono::hours(1)};
        std::chrono::nanoseconds continuous{std::chrono::hours(2)};
        std::chrono::system_clock::time_point wall{std::chrono::sys_days{std::chrono::year{2025} / 3 / 14}};
    };

    explicit VirtualClock(ManualExecutor* driver = nullptr);
    VirtualClock(ManualExecutor* driver, Readings start);
    ~VirtualClock() override;

    std::chrono::nanoseconds uptime() const override;
    std::chrono::nanoseconds continuous() const override;
    std::chrono::system_clock::time_point wall() const override;
    runtime::Async<bool> sleepFor(std::chrono::nanoseconds duration) override;
    runtime::Async<bool> sleepForContinuous(std::chrono::nanoseconds duration) override;

    void advance(std::chrono::nanoseconds duration);
    void suspend(std::chrono::nanoseconds duration);
    void setWall(std::chrono::system_clock::time_point wall);

    std::size_t sleeperCount() const;
    // The earliest deadline of a sleeper, on uptime (a continuous sleeper's
    // as if no suspend came first).
    std::optional<std::chrono::nanoseconds> nextDeadline() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    ManualExecutor* driver_;
};

}  // namespace norvalis::app::testing
