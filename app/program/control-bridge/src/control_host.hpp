#pragma once

// The coordinator's host record as the control bridge fills it: each
// callback holds the bridge weakly and hands the call to the component
// that answers it; and where the coordinator's failures and diagnostics
// go. Its one piece of state is the diagnostics' way to the log (the server
// reports them from its own queue). Main executor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge_basis.hpp"
#include "control_diagnostic_log.hpp"

namespace norvalis::app::control_bridge {

class ClientPolicy;
class CompanionRequests;
class ControlFacts;
class ControlStatePayload;
class DescriptorOwnership;
class LivePublication;
class UpdateHandoff;

class ControlHost {
public:
    using Coordinator = ControlBridgeCoordinator;

    // What the host's callbacks hand their calls to.
    struct Parts {
        DescriptorOwnership& descriptor;
        const ClientPolicy& clientPolicy;
        ControlFacts& facts;
        LivePublication& publication;
        UpdateHandoff& handoff;
        ControlStatePayload& payload;
        CompanionRequests& requests;
    };

    ControlHost(const BridgeBasis& basis, Parts parts);

    // The coordinator's host record (each callback holds the bridge weakly).
    Coordinator::Host makeHost();

private:
    // Where the server's diagnostics go: made on first use and shared by
    // every host record; none without a logger.
    const std::shared_ptr<ControlDiagnosticLog>& diagnosticLog();

    const BridgeBasis& basis_;
    Parts parts_;
    std::shared_ptr<ControlDiagnosticLog> diagnosticLog_;
};

}  // namespace norvalis::app::control_bridge
