// The bridge's side of the consent start: the fences it answers, what it
// presents, and the start entry every recording goes through.

#include "consent_start_wiring.hpp"
#include "bridge_components.hpp"

#include "capture_consent_start.hpp"
#include "live_publication.hpp"
#include "recording_overlay.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

// Takes the bridge weakly by value, so the pointer lives in the coroutine frame and does not
// depend on the lambda that started it. The locked bridge stays held until the check has answered.
// A bridge already gone counts as not owning the descriptor, so it answers false.
rt::Async<bool> consentOwnsDescriptor(std::weak_ptr<Bridge> weak) {
    auto bridge = weak.lock();
    if (!bridge) co_return false;
    auto verifying = bridge->verifyDescriptorOwnership();
    co_return co_await std::move(verifying);
}

rt::Async<bool> consentConfirmRequiredUpdate(std::weak_ptr<Bridge> weak) {
    std::function<rt::Async<bool>()> confirm;
    // The hook is copied out and the strong reference ends with this statement, so a confirmation
    // that waits long for its answer does not keep the bridge alive. No bridge or no hook both
    // leave confirm empty, which answers false below.
    if (auto bridge = weak.lock()) confirm = bridge->hooks().confirmRequiredUpdateForNativeStart;
    if (!confirm) co_return false;
    auto asking = confirm();
    co_return co_await std::move(asking);
}

// A withdrawn countdown: the overlay returns to the real state (or the
// saved confirmation of a recording that had begun), then companions see it.
rt::Async<void> consentDidCancel(std::weak_ptr<Bridge> weak, SnapshotPresentation* presentation,
                                 capture_state::CaptureSnapshot after,
                                 std::optional<overlay_presenting::RecordingOverlayState> saved) {
    auto bridge = weak.lock();
    // A bridge that is gone or has stopped neither changes the overlay nor writes its state, even
    // if the cancellation arrives late.
    if (!bridge || !bridge->isRunning()) co_return;
    if (saved) {
        RecordingOverlay::of(*bridge).presentSavedConfirmation(*saved, after);
    } else {
        presentation->presentCaptureSnapshot(after);
    }
    // The snapshot is moved only here, because both branches above still read it.
    auto writing = presentation->writeOverlayState(std::move(after));
    co_await std::move(writing);
}

// The last choice in consentStart(): used when the constructor got no countdown source and the
// bridge has no headless runtime.
rt::Async<std::uint64_t> noCountdownSeconds() { co_return 0; }

rt::Async<ControlBridgeConsentStartOutcome> consentUnavailable() {
    co_return std::unexpected(ControlBridgeConsentStartFailure{control_transport::ControlError{"capture start is unavailable during update handoff"}});
}

// The service is taken by value, so the frame keeps it alive while the cancellation runs detached,
// even if the bridge is released meanwhile. A null service has nothing to cancel.
rt::Async<void> giveUpConsentStart(std::shared_ptr<NorvalisCaptureServiceAccess> service) {
    if (!service) co_return;
    auto cancelling = service->cancelPendingConsentStart();
    co_await std::move(cancelling);
}

}  // namespace

// Keeps references to the bridge and its components, which must outlive this object. The consent
// object is not made here: its callbacks need weak_from_this(), which yields an empty pointer
// until a shared_ptr owns the bridge.
ConsentStartWiring::ConsentStartWiring(Bridge& bridge, SnapshotPresentation& presentation, LivePublication& publication, const HandoffHolds& handoff,
                                       std::shared_ptr<NorvalisConsentCaptureService> service,
                                       std::function<rt::Async<std::uint64_t>()> countdownSeconds)
    : bridge_(bridge), presentation_(presentation), publication_(publication), handoff_(handoff), service_(std::move(service)), countdownSeconds_(std::move(countdownSeconds)) {}

ConsentStartWiring& ConsentStartWiring::of(Bridge& bridge) { return *bridge.parts_->consent; }

void ConsentStartWiring::stop() {
    // With a consent service this makes the object even if no start was ever requested. It stays
    // in consentStart_, so a start requested after the stop meets the deactivated object and not a
    // new one.
    if (auto consent = consentStart()) {
        consent->deactivate();
    } else {
        // This function cannot await, so the cancellation is spawned on the main executor and goes
        // through the bridge's general capture service.
        rt::spawnDetached(bridge_.environment_.main, giveUpConsentStart(bridge_.service_));
    }
}

std::shared_ptr<NorvalisCaptureConsentStart> ConsentStartWiring::consentStart() {
    if (consentStart_ || !service_) return consentStart_;
    // The callbacks are stored in an object the bridge itself owns through this component. A
    // strong pointer in them would close a cycle and the bridge would never be freed.
    std::weak_ptr<Bridge> weak = bridge_.weak_from_this();
    NorvalisCaptureConsentStart::Host host;
    host.ownsDescriptor = [weak] { return consentOwnsDescriptor(weak); };
    host.stopGeneration = [weak]() -> std::uint64_t {
        auto bridge = weak.lock();
        return bridge ? RecordingOverlay::of(*bridge).terminalStopGeneration() : 0;
    };
    // The fence is asked anew at each call, not fixed when the callback is made. The lock comes
    // first in the condition, so the raw handoff pointer is not touched once the bridge is gone.
    host.allowsStart = [weak, handoff = &handoff_] {
        auto bridge = weak.lock();
        return bridge && !handoff->fencesCapture();
    };
    host.confirmRequiredUpdate = [weak] { return consentConfirmRequiredUpdate(weak); };
    host.frontmostVexil = [weak]() -> std::optional<std::string> {
        auto bridge = weak.lock();
        if (!bridge || !bridge->hooks().frontmostVexilBundleIdentifier) return std::nullopt;
        return bridge->hooks().frontmostVexilBundleIdentifier();
    };
    host.didStart = [weak](std::optional<std::string> initiator) {
        if (auto bridge = weak.lock()) RecordingOverlay::of(*bridge).noteInitiatingApplication(std::move(initiator));
    };
    SnapshotPresentation* presentation = &presentation_;
    // Unlike presentConsent below, a transition supersedes the live publication, and does so
    // before the new snapshot is shown.
    host.presentTransition = [weak, publication = &publication_, presentation](capture_state::CaptureSnapshot snapshot) {
        auto bridge = weak.lock();
        if (!bridge) return;
        publication->supersede();
        presentation->presentCaptureSnapshot(snapshot);
    };
    host.presentConsent = [weak, presentation](capture_state::CaptureSnapshot snapshot) {
        if (auto bridge = weak.lock()) presentation->presentCaptureSnapshot(snapshot);
    };
    host.reminderIsVisible = [weak] {
        auto bridge = weak.lock();
        if (!bridge) return false;
        auto overlay = RecordingOverlay::of(*bridge).overlay();
        return overlay && overlay->isConsentCountdownVisible();
    };
    host.didCancel = [weak, presentation](capture_state::CaptureSnapshot after,
                                          std::optional<overlay_presenting::RecordingOverlayState> saved) {
        return consentDidCancel(weak, presentation, std::move(after), std::move(saved));
    };
    // Order of choice: the constructor's source, then the headless runtime's, then a fixed 0.
    auto seconds = countdownSeconds_;
    const auto& runtime = bridge_.headlessRuntime_;
    if (!seconds) seconds = runtime ? headlessConsentCountdownSeconds(runtime) : noCountdownSeconds;
    const auto& environment = bridge_.environment_;
    consentStart_ = NorvalisCaptureConsentStart::make(
        {environment.main, service_, std::move(seconds), environment.workspace, std::move(host)});
    return consentStart_;
}

rt::Async<ControlBridgeConsentStartOutcome> ConsentStartWiring::requestStart(capture_state::CaptureStartContext context,
                                                                       bool companionStart,
                                                                       bool allowsPartialAudioSources,
                                                                       bool confirmsRequiredUpdate,
                                                                       std::function<bool()> promptIsCurrent) {
    // The local shared pointer keeps the consent object alive across the await. It is null only
    // when the wiring was built without a consent service, and the request is then refused as an
    // error value.
    auto consent = consentStart();
    if (!consent) {
        auto refusing = consentUnavailable();
        co_return co_await std::move(refusing);
    }
    auto starting = consent->start(std::move(context), companionStart, allowsPartialAudioSources,
                                   confirmsRequiredUpdate, std::move(promptIsCurrent));
    co_return co_await std::move(starting);
}

}  // namespace norvalis::app::control_bridge
