// The bridge's side of the consent start: the fences it answers, what it
// presents, and the start entry every recording goes through.

#include "consent_start_wiring.hpp"

#include <cassert>

#include "capture_consent_start.hpp"
#include "descriptor_ownership.hpp"
#include "live_publication.hpp"
#include "recording_overlay.hpp"
#include "snapshot_presentation.hpp"

namespace norvalis::app::control_bridge {

namespace {

// The raw pointer is used only after the lock succeeds, and the lock is held in the frame until
// the check finishes. A bridge that is gone counts as not owning the descriptor.
runtime::Async<bool> consentOwnsDescriptor(std::weak_ptr<void> weak, DescriptorOwnership* descriptor) {
    auto bridge = weak.lock();
    if (!bridge) co_return false;
    auto verifying = descriptor->verify();
    co_return co_await std::move(verifying);
}

// The hook is copied out under the lock, which ends with that statement, so a long wait for the
// user does not hold the bridge's lifetime. A gone bridge or an unset hook counts as no
// confirmation.
runtime::Async<bool> consentConfirmRequiredUpdate(std::weak_ptr<void> weak, const BridgeBasis* basis) {
    std::function<runtime::Async<bool>()> confirm;
    if (auto bridge = weak.lock()) confirm = basis->hooks.confirmRequiredUpdateForNativeStart;
    if (!confirm) co_return false;
    auto asking = confirm();
    co_return co_await std::move(asking);
}

// A withdrawn countdown: the overlay returns to the real state (or the
// saved confirmation of a recording that had begun), then companions see it.
runtime::Async<void> consentDidCancel(std::weak_ptr<void> weak, const BridgeBasis* basis,
                                      ConsentStartWiring::Parts parts, capture_state::CaptureSnapshot after,
                                      std::optional<overlay_presenting::RecordingOverlayState> saved) {
    auto bridge = weak.lock();
    // A stopped bridge draws and writes nothing, even if its lifetime is still held.
    if (!bridge || !basis->isRunning()) co_return;
    SnapshotPresentation* presentation = &parts.presentation;
    if (saved) {
        parts.overlay.presentSavedConfirmation(*saved, after);
    } else {
        presentation->presentCaptureSnapshot(after);
    }
    // The snapshot is moved only here, after both presenting branches have read it.
    auto writing = presentation->writeOverlayState(std::move(after));
    co_await std::move(writing);
}

// The fallback when neither a countdown source nor a headless runtime exists: zero seconds.
runtime::Async<std::uint64_t> noCountdownSeconds() { co_return 0; }

runtime::Async<ControlBridgeConsentStartOutcome> consentUnavailable() {
    co_return std::unexpected(ControlBridgeConsentStartFailure{
        control_transport::ControlError{"capture start is unavailable during update handoff"}});
}

// Takes shared ownership of the service because it runs detached and may outlast the wiring that
// started it. Without a service it does nothing.
runtime::Async<void> giveUpConsentStart(std::shared_ptr<NorvalisCaptureServiceAccess> service) {
    if (!service) co_return;
    auto cancelling = service->cancelPendingConsentStart();
    co_await std::move(cancelling);
}

}  // namespace

// The service may be null. Then no consent start is ever built and requestStart refuses each
// request.
ConsentStartWiring::ConsentStartWiring(const BridgeBasis& basis, Parts parts,
                                       std::shared_ptr<NorvalisConsentCaptureService> service,
                                       std::function<runtime::Async<std::uint64_t>()> countdownSeconds)
    : basis_(basis), parts_(parts), service_(std::move(service)), countdownSeconds_(std::move(countdownSeconds)) {}

// Because consentStart builds on demand, stopping before the first recording creates the consent
// start and deactivates it at once. Without a consent service, the pending start is cancelled
// through the basis service instead, detached because this method cannot await.
void ConsentStartWiring::stop() {
    assert(onMainExecutor());
    if (auto consent = consentStart()) {
        consent->deactivate();
    } else {
        runtime::spawnDetached(basis_.environment.main, giveUpConsentStart(basis_.service));
    }
}

// Builds the consent start on first use and returns the same one afterwards. Main executor only,
// since the check and the assignment are not otherwise guarded.
std::shared_ptr<NorvalisCaptureConsentStart> ConsentStartWiring::consentStart() {
    assert(onMainExecutor());
    if (consentStart_ || !service_) return consentStart_;
    // The callbacks hold the lifetime weakly, so they do not keep the bridge alive. Each one locks
    // it before touching the raw pointers captured beside it, and a new callback must do the same.
    std::weak_ptr<void> weak = basis_.lifetime;
    const BridgeBasis* basis = &basis_;
    NorvalisCaptureConsentStart::Host host;
    host.ownsDescriptor = [weak, descriptor = &parts_.descriptor] { return consentOwnsDescriptor(weak, descriptor); };
    // A bridge that is gone reports generation 0.
    host.stopGeneration = [weak, stops = &parts_.stops]() -> std::uint64_t {
        auto bridge = weak.lock();
        return bridge ? stops->generation : 0;
    };
    // A start is allowed only while the bridge lives and the update handoff does not fence
    // capture; it is evaluated on each call, so a fence raised later is seen.
    host.allowsStart = [weak, handoff = &parts_.handoff] {
        auto bridge = weak.lock();
        return bridge && !handoff->fencesCapture();
    };
    host.confirmRequiredUpdate = [weak, basis] { return consentConfirmRequiredUpdate(weak, basis); };
    host.frontmostVexil = [weak, basis]() -> std::optional<std::string> {
        auto bridge = weak.lock();
        if (!bridge || !basis->hooks.frontmostVexilBundleIdentifier) return std::nullopt;
        return basis->hooks.frontmostVexilBundleIdentifier();
    };
    RecordingOverlay* overlay = &parts_.overlay;
    host.didStart = [weak, overlay](std::optional<std::string> initiator) {
        if (auto bridge = weak.lock()) overlay->noteInitiatingApplication(std::move(initiator));
    };
    SnapshotPresentation* presentation = &parts_.presentation;
    // Supersedes the publication before presenting. presentConsent below shows its snapshot
    // without superseding anything.
    host.presentTransition = [weak, publication = &parts_.publication,
                              presentation](capture_state::CaptureSnapshot snapshot) {
        auto bridge = weak.lock();
        if (!bridge) return;
        publication->supersede();
        presentation->presentCaptureSnapshot(snapshot);
    };
    host.presentConsent = [weak, presentation](capture_state::CaptureSnapshot snapshot) {
        if (auto bridge = weak.lock()) presentation->presentCaptureSnapshot(snapshot);
    };
    // Looks the presenter up on each call, as there may be none; no presenter means no visible
    // countdown.
    host.reminderIsVisible = [weak, overlay] {
        auto bridge = weak.lock();
        if (!bridge) return false;
        auto presenter = overlay->overlay();
        return presenter && presenter->isConsentCountdownVisible();
    };
    // The parts are captured by copy, so the cancel step does not reach through this object for
    // them.
    host.didCancel = [weak, basis, parts = parts_](capture_state::CaptureSnapshot after,
                                                   std::optional<overlay_presenting::RecordingOverlayState> saved) {
        return consentDidCancel(weak, basis, parts, std::move(after), std::move(saved));
    };
    auto seconds = countdownSeconds_;
    const auto& runtime = basis_.headlessRuntime;
    // Order of choice: the countdown given to the constructor, then the headless runtime's, then
    // zero. For example, a wiring built with its own countdown never asks the runtime.
    if (!seconds) seconds = runtime ? headlessConsentCountdownSeconds(runtime) : noCountdownSeconds;
    const auto& environment = basis_.environment;
    consentStart_ = NorvalisCaptureConsentStart::make(
        {environment.main, service_, std::move(seconds), environment.workspace, std::move(host)});
    return consentStart_;
}

// Without a consent start the caller gets an unavailable failure, not a recording begun without
// consent. Otherwise the context, options and prompt check go on to the consent start, whose
// outcome is returned unchanged.
runtime::Async<ControlBridgeConsentStartOutcome> ConsentStartWiring::requestStart(
    capture_state::CaptureStartContext context, StartOptions options, std::function<bool()> promptIsCurrent) {
    auto consent = consentStart();
    if (!consent) {
        auto refusing = consentUnavailable();
        co_return co_await std::move(refusing);
    }
    auto starting = consent->start(std::move(context), options, std::move(promptIsCurrent));
    co_return co_await std::move(starting);
}

}  // namespace norvalis::app::control_bridge
