#pragma once

// The capture snapshots the control bridge presents. Each presented snapshot
// reaches, in this order, the polling pace, the prompt arbitration, the
// overlay and the reminder, meeting detection (told only ever "no" from
// here) and storage recovery; the features above hear of it through the
// listener they registered. Main executor only.

#include <functional>
#include <memory>

#include "bridge_basis.hpp"
#include "detection_links.hpp"
#include "handoff_holds.hpp"

namespace norvalis::app::control_bridge {

class ControlStatePayload;
class LivePublication;

class SnapshotPresentation {
public:
    // What follows each presented snapshot; an absent part hears nothing.
    struct Listener {
        // The polling pace (before anything else).
        std::function<void(const capture_state::CaptureSnapshot&)> pace;
        // The overlay and the reminder (after the prompt arbitration).
        std::function<void(const capture_state::CaptureSnapshot&)> overlay;
        // Storage recovery (last of all).
        std::function<void(const capture_state::CaptureSnapshot&)> storageRecovery;
    };

    SnapshotPresentation(const BridgeBasis& basis, LivePublication& publication, ControlStatePayload& payload,
                         const HandoffHolds& holds, DetectionLinks& links);
    void listen(Listener listener) { listener_ = std::move(listener); }

    void presentCaptureSnapshot(const capture_state::CaptureSnapshot& snapshot);
    // Presents the snapshot and writes the control state authoritatively;
    // false when a newer write overtook it, the bridge stopped or the write
    // failed (reported once and logged).
    runtime::Async<bool> writeOverlayState(capture_state::CaptureSnapshot snapshot);

    // A running bridge only: the detector attached before resets its
    // recording context, the new one starts without a scope and is then
    // shown the capture service's snapshot.
    void attachMeetingDetector(const std::shared_ptr<meeting_detection::MeetingDetector>& detector);
    // The bridge's stop: the detector's recording context is reset.
    void stop();

private:
    const BridgeBasis& basis_;
    LivePublication& publication_;
    ControlStatePayload& payload_;
    const HandoffHolds& holds_;
    DetectionLinks& links_;
    Listener listener_;
};

}  // namespace norvalis::app::control_bridge
