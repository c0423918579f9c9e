// The control support utilities: companion host activation, the stop retry
// back-off, the permission setup decision and the required-update hooks.

#include "norvalis/app/control_transport/control_support.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include <boost/asio/post.hpp>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::control_transport {

// The switch has no default, so a compiler can warn when a new enumerator is left out. The return
// after it covers a value that matches no enumerator and gives the same text as unavailable.
std::string_view description(VelmoraNorvalisInitialControlPublicationError error) noexcept {
    switch (error) {
        case VelmoraNorvalisInitialControlPublicationError::inactive: return "control bridge stopped";
        case VelmoraNorvalisInitialControlPublicationError::unavailable: return "initial control state unavailable";
    }
    return "initial control state unavailable";
}

namespace norvalis_capture_control_utilities {

// The list is built on the first call and lives until the process exits, so callers may keep the
// returned reference.
const std::vector<std::string>& companionHostBundleIdentifiers() {
    static const std::vector<std::string> identifiers{
        "com.tavlin.velmora.desktop", "com.tavlin.vexil",     "com.tavlin.vexil.alpha",
        "com.tavlin.vexil.beta",      "com.tavlin.vexil.dev", "com.tavlin.vexil.nightly",
    };
    return identifiers;
}

// The comparison is exact and case-sensitive, with no prefix rule: "com.tavlin.vexil.beta" passes
// because it is listed, while "com.tavlin.vexil.rc" does not. A new channel needs its own entry.
bool isCompanionHostBundleIdentifier(std::string_view identifier) {
    const auto& identifiers = companionHostBundleIdentifiers();
    return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
}

bool activateCompanionApplication(ports::WindowActivation& windows, std::string_view bundleIdentifier) {
    assert(runtime::onMainExecutor());
    // An identifier outside the companion hosts is never looked up, so no
    // other application can be raised through this path.
    if (!isCompanionHostBundleIdentifier(bundleIdentifier)) return false;
    for (const auto& application : windows.runningApplications(bundleIdentifier)) {
        if (application.terminated) continue;
        // Only the first application that has not terminated is tried. Its result is returned even
        // when activation fails, and later instances are not attempted.
        return windows.activate(application.processIdentifier);
    }
    return false;
}

std::uint64_t retryDelayNanoseconds(int attempt, int maximumAttempts, double jitter) noexcept {
    constexpr std::uint64_t baseNanoseconds = 250'000'000;
    constexpr std::uint64_t baseCap = 1'000'000'000;
    constexpr std::uint64_t delayCap = 1'200'000'000;
    // Clamp before shifting: a large attempt number must never reach the
    // shift itself. Past shift 2 the base is capped anyway.
    const int highestShift = maximumAttempts <= 1 ? 0 : maximumAttempts - 1;
    // highestShift is never negative, which std::clamp needs because its lower bound must not
    // exceed its upper one. A negative attempt counts as 0. With maximumAttempts 2 the shift stops
    // at 1, so the base stays at 500 ms however large the attempt is.
    const int shift = std::clamp(attempt, 0, std::min(highestShift, 3));
    const std::uint64_t base = std::min(baseNanoseconds << shift, baseCap);
    double clamped = jitter;
    // NaN compares false with both bounds and would pass through them, so it is tested by name and
    // treated as 0, the shortest delay.
    if (std::isnan(clamped) || clamped < 0) clamped = 0;
    if (clamped > 1) clamped = 1;
    const double factor = 0.8 + 0.4 * clamped;
    const double delay = std::trunc(static_cast<double>(base) * factor);
    if (!(delay >= 0)) return 0;
    // The cap is checked on the double before the conversion, so rounding in the factor cannot
    // push the result above 1.2 s.
    if (delay >= static_cast<double>(delayCap)) return delayCap;
    return static_cast<std::uint64_t>(delay);
}

// A source needs setup when its permission is not granted and its device is not reported absent.
// System audio also needs it when granted but still awaiting validation: granted with
// systemAudioRequiresValidation true gives true, unless the device is absent.
PermissionSetupNeed permissionNeedsSetup(
    capture_state::CapturePermissionState microphone, capture_state::CapturePermissionState systemAudio,
    bool systemAudioRequiresValidation,
    const std::optional<companion_contract::CompanionAudioSources>& audioSources) noexcept {
    // Without audioSources neither device counts as absent, so the permission states alone decide.
    const bool microphoneAbsent =
        audioSources && audioSources->microphone == companion_contract::CompanionAudioSourceStatus::deviceAbsent;
    const bool systemAudioAbsent =
        audioSources && audioSources->systemAudio == companion_contract::CompanionAudioSourceStatus::deviceAbsent;
    PermissionSetupNeed need;
    need.microphone = microphone != capture_state::CapturePermissionState::granted && !microphoneAbsent;
    need.systemAudio =
        (systemAudio != capture_state::CapturePermissionState::granted || systemAudioRequiresValidation) &&
        !systemAudioAbsent;
    return need;
}

namespace {

// Shared by the three hooks; each checks the bridge before it acts.
struct HookState {
    RequiredUpdateHookTargets targets;
    // This is only a snapshot: the bridge can go right after it. Code that needs the bridge to
    // last locks it instead, as clientPolicyBlockedStep does.
    bool bridgeAlive() const { return !targets.bridge.expired(); }
};

// This runs some time after the sink was called, so it asks again whether the bridge lives, the
// program runs and the policy still blocks. An empty isRunning counts as not running.
void clientPolicyBlockedStep(const std::shared_ptr<HookState>& state) {
    assert(runtime::onMainExecutor());
    auto bridge = state->targets.bridge.lock();
    if (!bridge) return;
    const auto& targets = state->targets;
    if (!targets.isRunning || !targets.isRunning()) return;
    if (!targets.policy || !targets.policy->blocksStart()) return;
    if (targets.setRecordingAvailable) targets.setRecordingAvailable(false);
    if (targets.cancelPendingConsentStartIfUncommitted) targets.cancelPendingConsentStartIfUncommitted();
    // Publishing comes last, so it follows both the availability change and the cancelled consent
    // start.
    if (targets.publishCurrentState) targets.publishCurrentState();
}

runtime::Async<void> registerSink(std::weak_ptr<HookState> weak, std::function<void()> sink) {
    auto state = weak.lock();
    if (!state || !state->bridgeAlive()) co_return;
    auto runtime = state->targets.headlessRuntime.lock();
    // The local reference is dropped before the suspension; the sink passed on carries its own
    // reference to the state.
    state.reset();
    if (!runtime) co_return;
    co_await runtime->setClientPolicyBlockedSink(std::move(sink));
}

runtime::Async<void> eligibilityChanged(std::weak_ptr<HookState> weak) {
    auto state = weak.lock();
    if (!state || !state->bridgeAlive()) co_return;
    if (auto runtime = state->targets.headlessRuntime.lock()) {
        // The state is not held across the wait, which lets it go away meanwhile. It is therefore
        // locked again and the bridge checked again before anything is published. With no headless
        // runtime this part is skipped and the state is still published.
        state.reset();
        co_await runtime->handleClientEligibilityChange();
        state = weak.lock();
        if (!state || !state->bridgeAlive()) co_return;
    }
    if (state->targets.publishCurrentState) state->targets.publishCurrentState();
}

}  // namespace

RequiredUpdateHooks requiredUpdateHooks(RequiredUpdateHookTargets targets) {
    auto state = std::make_shared<HookState>(HookState{std::move(targets)});
    RequiredUpdateHooks hooks;
    // The sink keeps the hook state alive (the headless runtime holds it);
    // the state holds the bridge only weakly. The runtime calls it on its
    // own actor, while what it moves (meeting detection, the consent start,
    // the published state) lives on the main executor: it goes there first.
    hooks.clientPolicyBlocked = [state] {
        runtime::asio::post(state->targets.main, [state] { clientPolicyBlockedStep(state); });
    };
    auto sink = hooks.clientPolicyBlocked;
    hooks.start = [state, sink] {
        if (!state->bridgeAlive()) return;
        runtime::spawnDetached(state->targets.main, registerSink(state, sink));
    };
    hooks.clientContext =
        [state](const core_bridge::velmora_norvalis_core_bridge::ClientContextObservation& observation) {
            if (!state->bridgeAlive() || !state->targets.policy) return;
            // The callback carries a weak reference, so whoever keeps it does not keep the hook
            // state and its targets alive. Once the state or bridge is gone, a late call does
            // nothing.
            std::weak_ptr<HookState> weak = state;
            auto onChange = [weak] {
                auto current = weak.lock();
                if (!current || !current->bridgeAlive()) return;
                runtime::spawnDetached(current->targets.main, eligibilityChanged(weak));
            };
            (void)state->targets.policy->updateCompanionVersions(observation.observedVexilAppVersions,
                                                                 observation.observedPluginVersions,
                                                                 observation.contextCapacityExceeded, onChange);
        };
    return hooks;
}

}  // namespace norvalis_capture_control_utilities
}  // namespace norvalis::app::control_transport
