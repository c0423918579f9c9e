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
#include "norvalis/app/runtime/executor.hpp"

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

    bool isRunning() const noexcept { return !stopped && !runtime::isCancelled(); }
    // The injected clock, or the wall clock in whole milliseconds since 1970
    // (duration_cast truncates toward zero, also before 1970).
    std::int64_t currentMillis() const {
        if (hooks.currentTimeMillis) return hooks.currentTimeMillis();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// A component as its own tasks and callbacks hold it: through the bridge's
// lifetime, so that a task outliving the bridge finds nothing, and a task
// that found it keeps the bridge (and with it the component) alive for as
// long as it holds it.
template <class Component>
class WeakComponent {
public:
    class Held {
    public:
        Held() = default;
        Held(std::shared_ptr<void> keep, Component* component)
            : keep_(std::move(keep)), component_(keep_ ? component : nullptr) {}
        explicit operator bool() const noexcept { return component_ != nullptr; }
        Component* operator->() const noexcept { return component_; }
        Component& operator*() const noexcept { return *component_; }
        void reset() noexcept {
            keep_.reset();
            component_ = nullptr;
        }

    private:
        std::shared_ptr<void> keep_;
        Component* component_ = nullptr;
    };

    WeakComponent() = default;
    WeakComponent(std::weak_ptr<void> lifetime, Component* component)
        : lifetime_(std::move(lifetime)), component_(component) {}
    Held lock() const { return Held(lifetime_.lock(), component_); }
    bool expired() const noexcept { return lifetime_.expired(); }

private:
    std::weak_ptr<void> lifetime_;
    Component* component_ = nullptr;
};

// Every component's entry points run on the main executor: never on a
// thread of the runtime's pools.
using runtime::onMainExecutor;

}  // namespace norvalis::app::control_bridge
