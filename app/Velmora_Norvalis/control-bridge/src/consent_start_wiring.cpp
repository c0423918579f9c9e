// The bridge's side of the consent start: the fences it answers, what it
// presents, and the start entry every recording goes through.

#include "capture_consent_start.hpp"
#include "norvalis/app/capture_control_bridge.hpp"
#include "bridge_components.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;

rt::Async<bool> consentOwnsDescriptor(std::weak_ptr<Bridge> weak) {
    auto bridge = weak.lock();
    if (!bridge) co_return false;
    auto verifying = bridge->verifyDescriptorOwnership();
    co_return co_await std::move(verifying);
}

rt::Async<bool> consentConfirmRequiredUpdate(std::weak_ptr<Bridge> weak) {
    std::function<rt::Async<bool>()> confirm;
    if (auto bridge = weak.lock()) confirm = bridge->hooks().confirmRequiredUpdateForNativeStart;
    if (!confirm) co_return false;
    auto asking = confirm();
    co_return co_await std::move(asking);
}

// A withdrawn countdown: the overlay returns to the real state (or the
// saved confirmation of a recording that had begun), then companions see it.
rt::Async<void> consentDidCancel(std::weak_ptr<Bridge> weak, CaptureSnapshot after,
                                 std::optional<RecordingOverlayState> saved) {
    auto bridge = weak.lock();
    if (!bridge || !bridge->isRunning()) co_return;
    if (saved) {
        control_bridge::RecordingOverlay::of(*bridge).presentSavedConfirmation(*saved, after);
    } else {
        bridge->presentCaptureSnapshot(after);
    }
    auto writing = bridge->writeOverlayState(std::move(after));
    co_await std::move(writing);
}

rt::Async<std::uint64_t> noCountdownSeconds() { co_return 0; }

rt::Async<Bridge::ConsentStartOutcome> consentUnavailable() {
    co_return std::unexpected(Bridge::ConsentStartFailure{ControlError{"capture start is unavailable during update handoff"}});
}

}  // namespace

std::shared_ptr<NorvalisCaptureConsentStart> Bridge::consentStart() {
    if (consentStart_ || !consentService_) return consentStart_;
    std::weak_ptr<Bridge> weak = weak_from_this();
    NorvalisCaptureConsentStart::Host host;
    host.ownsDescriptor = [weak] { return consentOwnsDescriptor(weak); };
    host.stopGeneration = [weak]() -> std::uint64_t {
        auto bridge = weak.lock();
        return bridge ? bridge->overlay_->terminalStopGeneration() : 0;
    };
    host.allowsStart = [weak] {
        auto bridge = weak.lock();
        return bridge && !bridge->handoff_->fencesCapture();
    };
    host.confirmRequiredUpdate = [weak] { return consentConfirmRequiredUpdate(weak); };
    host.frontmostVexil = [weak]() -> std::optional<std::string> {
        auto bridge = weak.lock();
        if (!bridge || !bridge->hooks_.frontmostVexilBundleIdentifier) return std::nullopt;
        return bridge->hooks_.frontmostVexilBundleIdentifier();
    };
    host.didStart = [weak](std::optional<std::string> initiator) {
        if (auto bridge = weak.lock()) bridge->overlay_->noteInitiatingApplication(std::move(initiator));
    };
    host.presentTransition = [weak](CaptureSnapshot snapshot) {
        auto bridge = weak.lock();
        if (!bridge) return;
        ++bridge->statePublicationRevision_;
        bridge->presentCaptureSnapshot(snapshot);
    };
    host.presentConsent = [weak](CaptureSnapshot snapshot) {
        if (auto bridge = weak.lock()) bridge->presentCaptureSnapshot(snapshot);
    };
    host.reminderIsVisible = [weak] {
        auto bridge = weak.lock();
        if (!bridge) return false;
        auto overlay = bridge->overlay_->overlay();
        return overlay && overlay->isConsentCountdownVisible();
    };
    host.didCancel = [weak](CaptureSnapshot after, std::optional<RecordingOverlayState> saved) {
        return consentDidCancel(weak, std::move(after), std::move(saved));
    };
    auto seconds = consentCountdownSeconds_;
    if (!seconds) seconds = headlessRuntime_ ? headlessConsentCountdownSeconds(headlessRuntime_) : noCountdownSeconds;
    consentStart_ = NorvalisCaptureConsentStart::make(
        {environment_.main, consentService_, std::move(seconds), environment_.workspace, std::move(host)});
    return consentStart_;
}

rt::Async<Bridge::ConsentStartOutcome> Bridge::requestConsentStart(CaptureStartContext context, bool companionStart,
                                                                  bool allowsPartialAudioSources,
                                                                  bool confirmsRequiredUpdate,
                                                                  std::function<bool()> promptIsCurrent) {
    auto consent = consentStart();
    if (!consent) {
        auto refusing = consentUnavailable();
        co_return co_await std::move(refusing);
    }
    auto starting = consent->start(std::move(context), companionStart, allowsPartialAudioSources,
                                   confirmsRequiredUpdate, std::move(promptIsCurrent));
    co_return co_await std::move(starting);
}

}  // namespace norvalis::app
