#pragma once

// What the update hand-off holds of capture: an admission under way, the
// claim that owns the hand-off, and a restart claim of a start-up stuck on
// its store. The hand-off alone writes it; the work that must stand back
// while the hand-off holds capture only reads it. Main executor only.

#include <optional>
#include <string>

namespace norvalis::app::control_bridge {

struct HandoffHolds {
    bool admissionInFlight = false;
    std::optional<std::string> claimOwner;
    std::optional<std::string> bootstrapRecoveryClaimOwner;

    // Capture admission is fenced, or a claim owns the hand-off.
    bool fencesCapture() const noexcept { return admissionInFlight || claimOwner.has_value(); }
    // The hand-off takes the screen as well: a restart claim counts too.
    bool holdsCapture() const noexcept { return fencesCapture() || bootstrapRecoveryClaimOwner.has_value(); }
};

}  // namespace norvalis::app::control_bridge
