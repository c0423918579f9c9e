// The required-update gate's client-policy handler.

#include "client_policy.hpp"

#include <cassert>

#include "norvalis/app/headless/headless_runtime.hpp"

namespace norvalis::app::control_bridge {

// Settles which required-update policy applies, then wraps the bridge's reactions to it as
// callbacks and trades them for a set of hooks. The constructor takes the headless runtime's
// policy only when none was passed in. install must run before start, because start can only run a
// hook that install has stored. The callbacks hold the bridge weakly, so one that fires after the
// bridge has gone does nothing.
ClientPolicy::ClientPolicy(const BridgeBasis& basis, std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy,
                           std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility)
    : basis_(basis), policy_(std::move(policy)), eligibility_(std::move(eligibility)) {
    if (!policy_ && basis_.headlessRuntime)
        policy_ = basis_.headlessRuntime->collaborators().statsigNotice.requiredUpdatePolicy;
}

void ClientPolicy::install(Listener listener) {
    assert(onMainExecutor());
    if (!policy_ || !eligibility_) return;
    std::weak_ptr<void> weak = basis_.lifetime;
    // A raw pointer keeps nothing alive, so the callbacks dereference it only after weak.lock()
    // has succeeded.
    const BridgeBasis* basis = &basis_;
    control_transport::norvalis_capture_control_utilities::RequiredUpdateHookTargets targets;
    targets.bridge = weak;
    targets.main = basis_.environment.main;
    targets.isRunning = [weak, basis] {
        auto bridge = weak.lock();
        return bridge && basis->isRunning();
    };
    targets.policy = policy_;
    targets.headlessRuntime = eligibility_;
    targets.setRecordingAvailable = [weak, heard = std::move(listener.recordingAvailabilityChanged)](bool available) {
        auto bridge = weak.lock();
        if (!bridge || !heard) return;
        heard(available);
    };
    targets.cancelPendingConsentStartIfUncommitted = [weak, basis] {
        auto bridge = weak.lock();
        if (!bridge || !basis->service) return;
        // Detached, so the hook returns without waiting for the cancellation to finish.
        runtime::spawnDetached(basis->environment.main, basis->service->cancelPendingConsentStartIfUncommitted());
    };
    targets.publishCurrentState = [weak, heard = std::move(listener.publishCurrentState)] {
        auto bridge = weak.lock();
        if (!bridge || !heard) return;
        heard();
    };
    hooks_ = control_transport::norvalis_capture_control_utilities::requiredUpdateHooks(std::move(targets));
}

void ClientPolicy::start() {
    assert(onMainExecutor());
    // The hook is empty when install returned early, and start then does nothing.
    if (hooks_.start) hooks_.start();
}

}  // namespace norvalis::app::control_bridge
