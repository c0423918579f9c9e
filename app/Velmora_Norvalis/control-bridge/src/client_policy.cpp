// The required-update gate's client-policy handler.

#include "client_policy.hpp"

#include "bridge_components.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"

namespace norvalis::app::control_bridge {

namespace {

// Awaits the bool answer and drops it, which lets publishCurrentState() be handed to
// rt::spawnDetached as an Async<void>.
rt::Async<void> publishDiscardingAnswer(rt::Async<bool> body) { co_await std::move(body); }

}  // namespace

ClientPolicy::ClientPolicy(Bridge& bridge, std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy,
                           std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility)
    : bridge_(bridge), policy_(std::move(policy)), eligibility_(std::move(eligibility)) {
    // A policy passed in wins over the runtime's. With neither, policy_ stays null and
    // blocksStart() answers false. The eligibility calls have no such fallback.
    if (!policy_ && bridge_.headlessRuntime_) policy_ = bridge_.headlessRuntime_->collaborators().statsigNotice.requiredUpdatePolicy;
}

ClientPolicy& ClientPolicy::of(Bridge& bridge) { return *bridge.parts_->clientPolicy; }

void ClientPolicy::install() {
    // Returning here leaves hooks_ empty, so a later start() does nothing.
    if (!policy_ || !eligibility_) return;
    // The bridge must already be owned by a shared_ptr when this runs; otherwise the weak pointer
    // is empty and the targets below find no bridge. Holding it weakly also keeps hooks_, which
    // the bridge's own component stores, from keeping the bridge alive.
    std::weak_ptr<Bridge> weak = bridge_.weak_from_this();
    control_transport::NorvalisCaptureControlUtilities::RequiredUpdateHookTargets targets;
    targets.bridge = weak;
    targets.main = bridge_.environment_.main;
    targets.isRunning = [weak] {
        auto bridge = weak.lock();
        return bridge && bridge->isRunning();
    };
    targets.policy = policy_;
    targets.headlessRuntime = eligibility_;
    targets.setRecordingAvailable = [weak](bool available) {
        auto bridge = weak.lock();
        if (!bridge) return;
        if (auto detector = SnapshotPresentation::of(*bridge).meetingDetector()) detector->setRecordingAvailable(available);
    };
    targets.cancelPendingConsentStartIfUncommitted = [weak] {
        auto bridge = weak.lock();
        if (!bridge || !bridge->service_) return;
        // Runs detached on the main executor, so the hook returns without waiting for the
        // cancellation to finish.
        rt::spawnDetached(bridge->environment_.main, bridge->service_->cancelPendingConsentStartIfUncommitted());
    };
    targets.publishCurrentState = [weak] {
        auto bridge = weak.lock();
        if (!bridge) return;
        rt::spawnDetached(bridge->environment_.main,
                          publishDiscardingAnswer(ControlStatePayload::of(*bridge).publishCurrentState()));
    };
    hooks_ = control_transport::NorvalisCaptureControlUtilities::requiredUpdateHooks(std::move(targets));
}

void ClientPolicy::start() {
    // Empty when install() has not run or returned early.
    if (hooks_.start) hooks_.start();
}

}  // namespace norvalis::app::control_bridge
