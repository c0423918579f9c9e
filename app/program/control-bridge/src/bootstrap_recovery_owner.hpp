#pragma once

// Whether this process may spend the restart budget of a start-up stuck on
// its store, and the core's record of that budget, for the control bridge.

#include <optional>
#include <string>

#include "bridge_basis.hpp"

namespace norvalis::app::control_bridge {

class DescriptorOwnership;

class BootstrapRecoveryOwner {
public:
    BootstrapRecoveryOwner(const BridgeBasis& basis, DescriptorOwnership& descriptor);

    // What the update hand-off and the capture admission hold when the
    // status is read, as the reader found it.
    struct Holds {
        // A restart of a start-up stuck on its store is claimed.
        bool restartClaimed = false;
        // Anything else: the admission fenced, the hand-off's admission or
        // claim, the permission setup or an overlay action under way.
        bool busy = false;
    };

    // This process may spend the restart budget of a start-up stuck on its
    // store only while it owns the descriptor it published, still runs the
    // executable it was started from (same digest, device and inode as at
    // construction) and the owner hook agrees. Main executor; the hook, the
    // executable's measurement and the record's file work run on the
    // utility executor, and descriptor ownership is checked before and
    // after them. An executable replaced on disk, one that cannot be
    // measured, or no identity taken at construction: never the owner.
    runtime::Async<bool> isCurrent();
    // The owner hook alone, off the main executor.
    runtime::Async<bool> hookIsCurrent();
    // The core's budget for this executable: "inspect" reads it and writes
    // nothing, "reserve" takes a restart attempt, "ready" says the capture
    // service came up. The record is kept in "bootstrap-recovery.json"
    // beside the descriptor. Fails `ControlError` "bootstrap recovery owner
    // unavailable" when the descriptor is not ours before or after, or no
    // coordinator, start-up digest or descriptor identity is there; the
    // record writer's own failures pass through.
    runtime::Async<ControlBridgeBootstrapRecoveryBudgetResult> budget(std::string action);
    // The status the control facts carry: `restarting` while a restart is
    // claimed; none while the hand-off or the capture admission is busy, the
    // start-up is not held by the store, or the owner hook refuses; else the
    // core's answer to "inspect", any failure read as `exhausted`. Whether
    // the store holds start-up is the service's answer, read with the rest
    // of the facts.
    runtime::Async<std::optional<companion_contract::CompanionBootstrapRecoveryStatus>> statusForPublication(
        Holds holds, bool startupBlockedBySQLiteFailure);

private:
    runtime::asio::any_io_executor executor() const;

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
};

}  // namespace norvalis::app::control_bridge
