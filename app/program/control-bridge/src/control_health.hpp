#pragma once

// The control bridge's health channel: a companion that cannot reach the
// socket asks through "health-request.json"; the core decides whether the
// request deserves a repair, the listener is probed and rebound when it is
// gone, and only then the core commits the check and the answer names the
// endpoint. Main executor only.

#include <memory>
#include <optional>
#include <string>

#include "bridge_basis.hpp"

namespace norvalis::app::control_bridge {

class DescriptorOwnership;

class ControlHealth {
public:
    // Serves only while the descriptor is ours.
    ControlHealth(const BridgeBasis& basis, DescriptorOwnership& descriptor);
    ~ControlHealth();
    ControlHealth(const ControlHealth&) = delete;
    ControlHealth& operator=(const ControlHealth&) = delete;
    // Makes the watcher and starts it once the core has said what it
    // supports (nothing without a coordinator).
    void start();
    // The bridge's stop: the channel goes first, so that no request is
    // answered for an endpoint that is about to close.
    void stop();
    // Never fails. While the watcher is active and the descriptor ours, the
    // core decides on the request; a repair is answered only after the
    // listener was found responsive, or was rebound (the new listener
    // activated only while the watcher is active, the wall clock is before
    // the repair's deadline and the descriptor file is unchanged), and the
    // core committed the check. Every give-up after a repair decision aborts
    // the core's check once; an ignored request is not answered and not
    // aborted.
    runtime::Async<std::optional<control_transport::DarwinControlHealthWatcher::Response>> handleRequest(
        std::string request);
    const std::shared_ptr<control_transport::DarwinControlHealthWatcher>& watcher() const noexcept { return watcher_; }

private:
    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    std::shared_ptr<control_transport::DarwinControlHealthWatcher> watcher_;
    std::optional<runtime::Task<void>> startupTask_;
};

}  // namespace norvalis::app::control_bridge
