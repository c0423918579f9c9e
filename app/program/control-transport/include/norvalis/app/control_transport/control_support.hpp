#pragma once

// Small pieces the capture control bridge uses around the control transport.
//
// Errors. `ControlError` is the error of the control support and bridge
// code: one message, which is also its description, and a kind for callers
// that act on the failure rather than pass it on: `superseded` marks a state
// write overtaken by a newer one (which published the state), every other
// failure is `failed`. The bootstrap recovery
// record fails with exactly "bootstrap recovery owner unavailable" or
// "bootstrap recovery budget unavailable". The initial control publication
// fails `inactive` ("control bridge stopped") or `unavailable` ("initial
// control state unavailable").
//
// `activateCompanionApplication(windows, identifier)` brings a companion's
// host application to the front. Only the six companion hosts are ever
// activated: any other identifier answers false without asking the window
// system anything. Of the running processes with that identity (in the
// window system's order) the first that has not ended is activated; the
// answer is the window system's. No X11 display, no running instance or a
// refusal answer false. Main executor only.
//
// `retryDelayNanoseconds(attempt, maximumAttempts, jitter)` is the back-off
// of the overlay's automatic stop retry: shift = attempt clamped to
// 0...maximumAttempts-1 (the clamp happens before any shift, so no shift of
// 64 or more is ever made; a maximum below 1 gives shift 0); base = 250 ms
// << shift, capped at 1 s; factor = 0.8 + 0.4 x jitter clamped to 0...1 (NaN
// and negatives count as 0); delay = base x factor truncated to whole
// nanoseconds, capped at 1.2 s. Every input gives 0...1.2 s.
//
// `permissionNeedsSetup` decides whether microphone or system-audio
// permission still needs the setup flow; a source reported "device-absent"
// never needs it.
//
// `requiredUpdateHooks(targets)` makes the three reactions to the
// required-update policy that the bridge installs. Each holds the bridge
// weakly (`targets.bridge`) and does nothing once it is gone:
//   - `start`: starts a main task that registers `clientPolicyBlocked` with
//     the headless runtime (which then evaluates eligibility once);
//   - `clientPolicyBlocked` (callable on any thread; the headless runtime
//     calls it on its actor): a main task that, only while the bridge runs and
//     the policy blocks starts: recording unavailable to meeting detection,
//     cancel an uncommitted consent start, publish the control state, in
//     that order;
//   - `clientContext(observation)`: hands the companion versions and the
//     capacity flag to the policy; when the policy reports a change, a main
//     task lets the headless runtime handle the eligibility change and then
//     publishes the control state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/companion_contract/companion_recording.hpp"
#include "norvalis/app/core_bridge/client_context.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/ports/window_activation.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/settings/headless_runtime_eligibility.hpp"

namespace norvalis::app::control_transport {

struct ControlError {
    enum class Kind { failed, superseded };
    std::string message;
    Kind kind = Kind::failed;
    const std::string& description() const noexcept { return message; }
    friend bool operator==(const ControlError&, const ControlError&) = default;
};

enum class VelmoraNorvalisInitialControlPublicationError { inactive, unavailable };
std::string_view description(VelmoraNorvalisInitialControlPublicationError error) noexcept;

namespace norvalis_capture_control_utilities {

inline constexpr std::string_view bootstrapRecoveryOwnerUnavailable = "bootstrap recovery owner unavailable";
inline constexpr std::string_view bootstrapRecoveryBudgetUnavailable = "bootstrap recovery budget unavailable";

// The six companion host identifiers, built once.
const std::vector<std::string>& companionHostBundleIdentifiers();
bool isCompanionHostBundleIdentifier(std::string_view identifier);

bool activateCompanionApplication(ports::WindowActivation& windows, std::string_view bundleIdentifier);

std::uint64_t retryDelayNanoseconds(int attempt, int maximumAttempts, double jitter) noexcept;

struct PermissionSetupNeed {
    bool microphone = false;
    bool systemAudio = false;
    friend bool operator==(const PermissionSetupNeed&, const PermissionSetupNeed&) = default;
};

PermissionSetupNeed permissionNeedsSetup(
    capture_state::CapturePermissionState microphone, capture_state::CapturePermissionState systemAudio,
    bool systemAudioRequiresValidation,
    const std::optional<companion_contract::CompanionAudioSources>& audioSources) noexcept;

struct RequiredUpdateHookTargets {
    // The bridge; the hooks do nothing once it is gone.
    std::weak_ptr<void> bridge;
    runtime::asio::any_io_executor main;
    // Whether the bridge is running (started and not stopping).
    std::function<bool()> isRunning;
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy;
    // Held weakly: the runtime keeps the sink, and the sink these targets.
    std::weak_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> headlessRuntime;
    // Meeting detection's recording availability.
    std::function<void(bool available)> setRecordingAvailable;
    // The capture service's cancellation of a consent start not yet committed.
    std::function<void()> cancelPendingConsentStartIfUncommitted;
    std::function<void()> publishCurrentState;
};

struct RequiredUpdateHooks {
    std::function<void()> start;
    std::function<void()> clientPolicyBlocked;
    std::function<void(const core_bridge::velmora_norvalis_core_bridge::ClientContextObservation&)> clientContext;
};

RequiredUpdateHooks requiredUpdateHooks(RequiredUpdateHookTargets targets);

}  // namespace norvalis_capture_control_utilities
}  // namespace norvalis::app::control_transport
