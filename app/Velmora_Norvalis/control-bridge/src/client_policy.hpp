#pragma once

// The required-update gate as the control bridge keeps it: the policy (the
// headless runtime's when none is configured), the runtime's
// client-eligibility calls and the client-policy handler installed with
// both. Main executor only.

#include <memory>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;

class ClientPolicy {
public:
    ClientPolicy(Bridge& bridge, std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy,
                 std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility);
    // The bridge's own component.
    static ClientPolicy& of(Bridge& bridge);

    // Without a policy or the eligibility calls no handler is installed.
    // The handler, while a required update blocks starts, tells meeting
    // detection that recording is unavailable, gives up an uncommitted
    // consent start and publishes the current state, in that order.
    void install();
    // The bridge's start: the installed handler starts.
    void start();
    // A required update blocks every start.
    bool blocksStart() const { return policy_ && policy_->blocksStart(); }
    const std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy>& policy() const noexcept { return policy_; }
    const std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility>& eligibility() const noexcept {
        return eligibility_;
    }

private:
    Bridge& bridge_;
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy_;
    std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility_;
    control_transport::NorvalisCaptureControlUtilities::RequiredUpdateHooks hooks_;
};

}  // namespace norvalis::app::control_bridge
