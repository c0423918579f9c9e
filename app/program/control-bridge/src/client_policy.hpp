#pragma once

// The required-update gate as the control bridge keeps it: the policy (the
// headless runtime's when none is configured), the runtime's
// client-eligibility calls and the client-policy handler installed with
// both. Main executor only.

#include <functional>
#include <memory>

#include "bridge_basis.hpp"

namespace norvalis::app::control_bridge {

class ClientPolicy {
public:
    ClientPolicy(const BridgeBasis& basis, std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy,
                 std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility);

    // What the installed handler tells the parts of the bridge above it;
    // each is heard only while the bridge exists.
    struct Listener {
        // Meeting detection is to be told whether recording is available.
        std::function<void(bool available)> recordingAvailabilityChanged;
        // The current state is to be published.
        std::function<void()> publishCurrentState;
    };
    // Without a policy or the eligibility calls no handler is installed.
    // The handler, while a required update blocks starts, tells meeting
    // detection that recording is unavailable, gives up an uncommitted
    // consent start and publishes the current state, in that order.
    void install(Listener listener);
    // The bridge's start: the installed handler starts.
    void start();
    // A required update blocks every start.
    bool blocksStart() const { return policy_ && policy_->blocksStart(); }
    const std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy>& policy() const noexcept { return policy_; }
    const std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility>& eligibility() const noexcept {
        return eligibility_;
    }

private:
    const BridgeBasis& basis_;
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy_;
    std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility_;
    control_transport::norvalis_capture_control_utilities::RequiredUpdateHooks hooks_;
};

}  // namespace norvalis::app::control_bridge
