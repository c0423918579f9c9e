#pragma once

// The core's clocks. Code that waits, times out or stamps wall time takes a
// Clock instead of reading the system's, so that tests can drive time with a
// ManualClock. Wall time is in milliseconds since the Unix epoch; monotonic
// readings mean something only as differences.

#include <atomic>
#include <chrono>
#include <cstdint>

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

    void advance(std::chrono::nanoseconds duration) const {
        wall_ns_ += duration.count();
        mono_ns_ += duration.count();
    }
    void set_wall_ms(std::int64_t wall_ms) { wall_ns_ = wall_ms * 1'000'000; }

private:
    mutable std::atomic<std::int64_t> wall_ns_;
    mutable std::atomic<std::int64_t> mono_ns_{0};
};

}  // namespace norvalis::support
