#pragma once

// The control bridge's side of the consent start: the fences it answers,
// what it presents, and the start entry every recording goes through. Main
// executor only.

#include <cstdint>
#include <functional>
#include <memory>

#include "bridge_basis.hpp"
#include "capture_consent_start.hpp"
#include "handoff_holds.hpp"
#include "terminal_stops.hpp"

namespace norvalis::app::control_bridge {

class DescriptorOwnership;
class RecordingOverlay;
class LivePublication;

class SnapshotPresentation;

class ConsentStartWiring {
public:
    // What the consent start's host callbacks read and tell.
    struct Parts {
        DescriptorOwnership& descriptor;
        SnapshotPresentation& presentation;
        LivePublication& publication;
        RecordingOverlay& overlay;
        const HandoffHolds& handoff;
        const TerminalStops& stops;
    };

    ConsentStartWiring(const BridgeBasis& basis, Parts parts, std::shared_ptr<NorvalisConsentCaptureService> service,
                       std::function<runtime::Async<std::uint64_t>()> countdownSeconds);

    // Made on first use; none without a consent service.
    std::shared_ptr<NorvalisCaptureConsentStart> consentStart();
    // Every recording start: the consent countdown in the overlay, fenced by
    // the bridge's ownership, terminal stops and the update hand-off.
    using StartOptions = NorvalisCaptureConsentStart::StartOptions;
    runtime::Async<ControlBridgeConsentStartOutcome> requestStart(capture_state::CaptureStartContext context,
                                                                  StartOptions options,
                                                                  std::function<bool()> promptIsCurrent);
    // The bridge's stop: a countdown still pending must never turn into a
    // recording.
    void stop();

private:
    const BridgeBasis& basis_;
    Parts parts_;
    std::shared_ptr<NorvalisConsentCaptureService> service_;
    std::function<runtime::Async<std::uint64_t>()> countdownSeconds_;
    std::shared_ptr<NorvalisCaptureConsentStart> consentStart_;
};

}  // namespace norvalis::app::control_bridge
