#pragma once

// The capture snapshots the control bridge presents, and the meeting
// detection they reach (held weakly). Each presented snapshot reaches every
// feature that follows it: the prompt arbitration, the overlay, the
// reminder, meeting detection (told only ever "no" from here), the polling
// pace and storage recovery. Main executor only.

#include <memory>

#include "detection_links.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;
class LivePublication;

class SnapshotPresentation {
public:
    SnapshotPresentation(Bridge& bridge, LivePublication& publication, DetectionLinks& links);
    // The bridge's own component.
    static SnapshotPresentation& of(Bridge& bridge);

    void presentCaptureSnapshot(const capture_state::CaptureSnapshot& snapshot);
    // Presents the snapshot and writes the control state authoritatively;
    // false when a newer write overtook it, the bridge stopped or the write
    // failed (reported once and logged).
    rt::Async<bool> writeOverlayState(capture_state::CaptureSnapshot snapshot);

    // A running bridge only: the detector attached before resets its
    // recording context, the new one starts without a scope and is then
    // shown the capture service's snapshot.
    void attachMeetingDetector(const std::shared_ptr<meeting_detection::MeetingDetector>& detector);
    // The bridge's stop: the detector's recording context is reset.
    void stop();

private:
    Bridge& bridge_;
    LivePublication& publication_;
    DetectionLinks& links_;
};

}  // namespace norvalis::app::control_bridge
