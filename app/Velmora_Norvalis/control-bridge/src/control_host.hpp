#pragma once

// The coordinator's host record as the control bridge fills it: each
// callback reaches the bridge weakly and hands the call to the component
// that answers it; and where the coordinator's failures and diagnostics
// go. Its one piece of state is the diagnostics' way to the log (the server
// reports them from its own queue). Main executor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control_diagnostic_log.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;
class ClientPolicy;
class ControlFacts;
class ControlStatePayload;
class LivePublication;
class UpdateHandoff;

class ControlHost {
public:
    using Coordinator = ControlBridgeCoordinator;

    ControlHost(Bridge& bridge, const ClientPolicy& clientPolicy, ControlFacts& facts, LivePublication& publication,
                UpdateHandoff& handoff, ControlStatePayload& payload);
    // The bridge's own component.
    static ControlHost& of(Bridge& bridge);

    // The coordinator's host record (each callback holds the bridge weakly).
    Coordinator::Host makeHost();
    // Routes a coordinator failure: state-write stages to the once-latch,
    // every other stage as a failed response write.
    void reportFailure(Coordinator::FailureStage stage);
    const std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime>& headlessRuntime() const noexcept;

private:
    // Where the server's diagnostics go: made on first use and shared by
    // every host record; none without a logger.
    const std::shared_ptr<ControlDiagnosticLog>& diagnosticLog();

    Bridge& bridge_;
    const ClientPolicy& clientPolicy_;
    ControlFacts& facts_;
    LivePublication& publication_;
    UpdateHandoff& handoff_;
    ControlStatePayload& payload_;
    std::shared_ptr<ControlDiagnosticLog> diagnosticLog_;
};

}  // namespace norvalis::app::control_bridge
