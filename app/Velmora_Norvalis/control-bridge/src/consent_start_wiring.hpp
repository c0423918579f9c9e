#pragma once

// The control bridge's side of the consent start: the fences it answers,
// what it presents, and the start entry every recording goes through. Main
// executor only.

#include <cstdint>
#include <functional>
#include <memory>

#include "handoff_holds.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;
class LivePublication;

class SnapshotPresentation;

class ConsentStartWiring {
public:
    ConsentStartWiring(Bridge& bridge, SnapshotPresentation& presentation, LivePublication& publication, const HandoffHolds& handoff,
                       std::shared_ptr<NorvalisConsentCaptureService> service,
                       std::function<rt::Async<std::uint64_t>()> countdownSeconds);
    // The bridge's own component.
    static ConsentStartWiring& of(Bridge& bridge);

    // Made on first use; none without a consent service.
    std::shared_ptr<NorvalisCaptureConsentStart> consentStart();
    // Every recording start: the consent countdown in the overlay, fenced by
    // the bridge's ownership, terminal stops and the update hand-off.
    rt::Async<ControlBridgeConsentStartOutcome> requestStart(capture_state::CaptureStartContext context, bool companionStart,
                                                        bool allowsPartialAudioSources, bool confirmsRequiredUpdate,
                                                        std::function<bool()> promptIsCurrent);
    // The bridge's stop: a countdown still pending must never turn into a
    // recording.
    void stop();

private:
    Bridge& bridge_;
    SnapshotPresentation& presentation_;
    LivePublication& publication_;
    const HandoffHolds& handoff_;
    std::shared_ptr<NorvalisConsentCaptureService> service_;
    std::function<rt::Async<std::uint64_t>()> countdownSeconds_;
    std::shared_ptr<NorvalisCaptureConsentStart> consentStart_;
};

}  // namespace norvalis::app::control_bridge
