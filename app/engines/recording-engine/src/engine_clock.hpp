#pragma once

// The engine's clock reading: wall-clock milliseconds since 1970, rounded.

#include <chrono>
#include <cmath>
#include <cstdint>

#include "norvalis/app/ports/clock.hpp"

namespace norvalis::app::recording_engine::capture {

inline std::int64_t wallClockMs(const ports::Clock& clock) {
    const auto sinceEpoch = clock.wall().time_since_epoch();
    const double ms = std::chrono::duration<double, std::milli>(sinceEpoch).count();
    return static_cast<std::int64_t>(std::llround(ms));
}

}  // namespace norvalis::app::recording_engine::capture
