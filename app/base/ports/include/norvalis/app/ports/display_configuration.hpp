#pragma once

// The displays attached to the machine, as one table read at a time.
//
// `onlineDisplays(maxCount)` answers at most `maxCount` displays that are
// online (connected), in a stable order, or none when the list cannot be
// read. A display is built-in (the laptop's own panel) or external; active
// when it is driven; asleep when it is powered down. `mirrorsDisplay` names
// the display this one mirrors (0: none). Identifiers are non-zero and valid
// within one answer. Blocking reads; called from a queue that may block.
//
// The Linux adapter is `norvalis::app::linux_drm::DrmDisplayConfiguration`
// (app/adapters/linux-drm: DRM connectors in sysfs); tests use
// `norvalis::app::fakes::FakeDisplayConfiguration`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace norvalis::app::ports {

struct OnlineDisplay {
    std::uint32_t id = 0;
    bool builtIn = false;
    bool active = false;
    bool asleep = false;
    std::uint32_t mirrorsDisplay = 0;

    friend bool operator==(const OnlineDisplay&, const OnlineDisplay&) = default;
};

class DisplayConfiguration {
public:
    virtual ~DisplayConfiguration() = default;

    virtual std::optional<std::vector<OnlineDisplay>> onlineDisplays(std::size_t maxCount) = 0;
};

}  // namespace norvalis::app::ports
