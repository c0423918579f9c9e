#pragma once

// `norvalis::app::ports::DisplayConfiguration` from the kernel's DRM connectors: every
// `<root>/card<N>-<connector>` entry (root /sys/class/drm) whose `status`
// reads "connected" is an online display; it is built-in when its connector
// type (the name without its trailing "-<n>") is eDP, LVDS or DSI, active
// when `enabled` reads "enabled", and asleep when `dpms` reads anything but
// "On" (an unreadable file included). Mirroring cannot be known here: every
// display mirrors nothing. Identifiers are 1, 2, … in the order of the
// connector names, valid within one answer.
//
// When the root cannot be listed, the docked reader decides: logind's
// `Docked` true is answered as one awake external display, false as no
// display, and no answer (or no reader) as a list that cannot be read.
// Reads block (sysfs, and the bus with a limit); safe from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "norvalis/app/linux_logind/logind_manager_properties.hpp"
#include "norvalis/app/ports/display_configuration.hpp"

namespace norvalis::app::linux_drm {

class DrmDisplayConfiguration final : public ports::DisplayConfiguration {
public:
    using DockedReader = std::function<std::optional<bool>()>;

    explicit DrmDisplayConfiguration(std::filesystem::path root = "/sys/class/drm", DockedReader docked = {});

    // logind's `Docked`, waited for up to `limit`.
    static DockedReader logindDocked(std::shared_ptr<linux_logind::LogindManagerProperties> logind,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

    std::optional<std::vector<ports::OnlineDisplay>> onlineDisplays(std::size_t maxCount) override;

private:
    std::filesystem::path root_;
    DockedReader docked_;
};

}  // namespace norvalis::app::linux_drm
