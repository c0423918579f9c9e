#pragma once

// How many terminal stops the bridge has begun. The overlay moves it on at
// the start of every terminal stop; work that noted it before waiting gives
// up when it moved meanwhile, and only reads it. Main executor only.

#include <cstdint>

namespace norvalis::app::control_bridge {

struct TerminalStops {
    std::uint64_t generation = 0;
};

}  // namespace norvalis::app::control_bridge
