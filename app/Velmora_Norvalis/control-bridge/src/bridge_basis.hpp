#pragma once

// What every component of the control bridge reads of the bridge itself:
// the configuration fixed at construction, the coordinator once `make` has
// made it, and whether the bridge was started or stopped. The bridge owns
// these values and hands its components this read-only view of them; no
// component reaches the bridge or another component through it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "norvalis/app/control_bridge/capture_control_bridge_collaborators.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_values.hpp"
#include "norvalis/rt/executor.hpp"

namespace norvalis::app::headless {
class VelmoraNorvalisHeadlessRuntime;
}  // namespace norvalis::app::headless

namespace norvalis::app::control_bridge {

struct BridgeBasis {
    const std::shared_ptr<NorvalisCaptureServiceAccess>& service;
    const std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime>& headlessRuntime;
    const std::string& rootURL;
    const std::string& epoch;
    const capture_state::CaptureRuntimeMode& captureRuntimeMode;
    // Complete (the defaults filled in) before the bridge is made shared.
    const ControlBridgeHooks& hooks;
    const ControlBridgeEnvironment& environment;
    const std::shared_ptr<ControlBridgeCoordinator>& coordinator;
    const bool& started;
    const bool& stopped;
    // The bridge itself, for what must hold it weakly or keep it alive
    // while it runs; empty until `make` has made the bridge shared.
    std::weak_ptr<void> lifetime;

    bool isRunning() const noexcept { return !stopped && !rt::isCancelled(); }
    // The injected clock, or the wall clock in whole milliseconds since 1970
    // (duration_cast truncates toward zero, also before 1970).
    std::int64_t currentMillis() const {
        if (hooks.currentTimeMillis) return hooks.currentTimeMillis();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// Every component's entry points run on the main executor: never on a
// thread of the runtime's pools.
inline bool onMainExecutor() noexcept {
    const auto role = rt::currentThreadRole();
    return role != rt::ThreadRole::io && role != rt::ThreadRole::actor && role != rt::ThreadRole::blocking;
}

}  // namespace norvalis::app::control_bridge
