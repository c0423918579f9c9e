#pragma once

// Waiting for an sd-bus connection that was started to be ready: connected,
// authenticated and greeted by the bus, within a limit. A bus that takes the
// connection and never answers gives false once the limit has passed.

#include <chrono>
#include <cstdint>

#include <systemd/sd-bus.h>

namespace norvalis::app::linux_workspace::bus_start {

inline bool awaitRunning(sd_bus* bus, std::chrono::microseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const int ready = sd_bus_is_ready(bus);
        if (ready != 0) return ready > 0;
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) return false;
        if (processed > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0) return false;
    }
}

}  // namespace norvalis::app::linux_workspace::bus_start
