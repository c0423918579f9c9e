#pragma once

#include <cstdint>

namespace norvalis::app::headless {

// Adds `delta` to a counter of work in flight; stops the process when the
// sum overflows or goes below `floor`.
void checkedInFlight(std::int64_t& counter, std::int64_t delta, std::int64_t floor = 0) noexcept;

}  // namespace norvalis::app::headless
