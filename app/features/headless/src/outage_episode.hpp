#pragma once

// The sign-in outage's episode as the components it asks for work read it:
// its number (a new one for every opening and reset) and, while it is open,
// when readiness was first lost. The outage, above it, opens and closes it;
// the widget clear drops a clear asked for on behalf of an episode once that
// episode closed. It calls nothing of the runtime.
//
// A plain value inside the runtime, read and moved on its actor.

#include <chrono>
#include <cstdint>
#include <optional>

namespace norvalis::app::headless {

struct OutageEpisode {
    std::optional<std::chrono::system_clock::time_point> firstUnavailableAt;
    std::uint64_t number = 0;

    bool isOpen(std::uint64_t episode) const { return episode == number && firstUnavailableAt.has_value(); }
};

}  // namespace norvalis::app::headless
