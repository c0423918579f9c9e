#pragma once

// The coordinator's host record as the control bridge fills it: each
// callback reaches the bridge weakly and hands the call to the component
// that answers it; and where the coordinator's failures and diagnostics
// go. It keeps no state of its own. Main executor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;

class ControlHost {
public:
    using Coordinator = Bridge::Coordinator;

    explicit ControlHost(Bridge& bridge);
    // The bridge's own component.
    static ControlHost& of(Bridge& bridge);

    // The coordinator's host record (each callback holds the bridge weakly).
    Coordinator::Host makeHost();
    // Routes a coordinator failure: state-write stages to the once-latch,
    // every other stage as a failed response write.
    void reportFailure(Coordinator::FailureStage stage);
    // One line of the overlay diagnostics log, when a logger is hooked in.
    void reportDiagnostic(std::string stage, std::string outcome, std::optional<std::string> reason,
                          std::optional<std::uint32_t> peer);
    const std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime>& headlessRuntime() const noexcept;

private:
    Bridge& bridge_;
};

}  // namespace norvalis::app::control_bridge
