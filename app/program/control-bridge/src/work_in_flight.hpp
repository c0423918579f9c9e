#pragma once

// The work under way that the update hand-off and the bootstrap-recovery
// status stand back for: a permission setup and the overlay's actions. The
// permission flow and the overlay keep it beside their own tasks, each
// right where its tasks change; what stands back only reads it. Main
// executor only.

#include <cstddef>

namespace norvalis::app::control_bridge {

struct WorkInFlight {
    bool permissionSetup = false;
    std::size_t overlayActions = 0;

    bool any() const noexcept { return permissionSetup || overlayActions != 0; }
};

}  // namespace norvalis::app::control_bridge
