#pragma once

// The control bridge's background work while it runs: the polling loop, the
// heartbeat, the cached publication, the meeting detector's publication and
// the update watcher. Every task holds the bridge weakly and does its work
// only while the published descriptor is still ours. Main executor only.

#include <cstdint>
#include <optional>

#include "bridge_basis.hpp"
#include "detection_links.hpp"
#include "handoff_holds.hpp"

namespace norvalis::app::control_bridge {

class ControlFacts;
class ControlStatePayload;
class LivePublication;
class RecordingOverlay;
class UpdateHandoff;
class DescriptorOwnership;

class SnapshotPresentation;

class LiveMaintenance {
public:
    LiveMaintenance(const BridgeBasis& basis, SnapshotPresentation& presentation, DescriptorOwnership& descriptor,
                    const ControlFacts& facts, LivePublication& publication, const HandoffHolds& holds,
                    UpdateHandoff& handoff, const DetectionLinks& links, ControlStatePayload& payload,
                    RecordingOverlay& overlay);

    // The polling loop: lid handlers once, then per pass (while the
    // descriptor is ours) the activity tick, the client-context refresh,
    // the cached publication and the heartbeat; 0.2 s apart while anything
    // is active or unknown, 1 s when idle and quiet.
    void start();
    // Every 300 s a look for a staged update; never in the isolated mode.
    void startUpdateWatcher();
    // The bridge's stop: both loops end.
    void stop();
    // Gives the capture service the bridge's lid-close handlers.
    runtime::Async<void> runRegistration();
    // One pass of the polling loop; answers the sleep before the next.
    runtime::Async<std::uint64_t> runPass();
    // The capture snapshot a passive publication states: the one the
    // service published at the end of its last step, else its answer.
    runtime::Async<capture_state::CaptureSnapshot> passiveCaptureSnapshot();
    // The heartbeat, when none runs and at least 1 s (as an unsigned
    // difference, so a clock set back counts) passed since the last.
    runtime::Async<void> ensureHeartbeat();
    runtime::Async<void> ensureCachedCaptureStatePublication();
    void ensureMeetingDetectorStatePublication();
    // The one-shot tasks' bodies (each clears its flag on every way out).
    // The heartbeat uses the refresh started ahead of it when there is one
    // and no other headless snapshot was applied since it started (waiting
    // for it only while it still runs), else waits for a refresh of its own;
    // once it applied the snapshot it starts the next heartbeat's refresh.
    runtime::Async<void> runHeartbeat();
    runtime::Async<void> runCachedCaptureStatePublication();
    runtime::Async<void> runMeetingDetectorStatePublication();
    // What the detector publication tells an owner's detector: the kept
    // headless snapshot's detection scope, and whether a recording may be
    // offered.
    std::pair<std::optional<std::string>, bool> detectorStateToPublish() const;

    // What a presented snapshot tells the polling pace and the detector
    // publication: whether the snapshot would let a recording start.
    void notePresented(const capture_state::CaptureSnapshot& snapshot);

    // What a passive publication's payload is made of, apart from what the
    // publisher reads when it runs: equal inputs give equal payloads. None
    // when the payload also depends on a read made while it is built (the
    // projection marker of a capture's upload authority) or no headless
    // snapshot is kept.
    struct PassiveInputs {
        std::uint64_t statePublicationRevision = 0;
        std::uint64_t headlessPayloadRevision = 0;
        bool running = false;
        bool handoffQuiescent = false;
        capture_state::CaptureSnapshot capture;
        friend bool operator==(const PassiveInputs&, const PassiveInputs&) = default;
    };
    std::optional<PassiveInputs> passiveInputs(const capture_state::CaptureSnapshot& capture,
                                               std::uint64_t revision) const;
    // The inputs of the last passive payload built and handed to the
    // publisher; the cached publication builds none from the same inputs
    // while the publisher would drop it as a repeat.
    void notePassivePublication(std::optional<PassiveInputs> inputs);
    bool repeatsLastPassivePublication(const std::optional<PassiveInputs>& inputs) const;
    // How many passive payloads the heartbeat and the cached publication built.
    std::uint64_t passivePayloadsBuilt() const noexcept { return passivePayloadsBuilt_; }

    static constexpr std::uint64_t activePollingNanoseconds = 200'000'000;
    static constexpr std::uint64_t idlePollingNanoseconds = 1'000'000'000;
    static constexpr std::int64_t heartbeatSpacingMillis = 1000;
    static constexpr std::uint64_t updateWatcherNanoseconds = 300'000'000'000;

private:
    WeakComponent<LiveMaintenance> weakSelf() { return WeakComponent<LiveMaintenance>(basis_.lifetime, this); }

    const BridgeBasis& basis_;
    SnapshotPresentation& presentation_;
    DescriptorOwnership& descriptor_;
    const ControlFacts& facts_;
    LivePublication& publication_;
    const HandoffHolds& holds_;
    UpdateHandoff& handoff_;
    const DetectionLinks& links_;
    ControlStatePayload& payload_;
    RecordingOverlay& overlay_;
    std::optional<runtime::Task<void>> maintenanceTask_;
    std::optional<runtime::Task<void>> updateWatcherTask_;
    // The one-shot tasks, present while they run.
    bool heartbeatRunning_ = false;
    bool cachedPublicationRunning_ = false;
    bool detectorPublicationRunning_ = false;
    std::int64_t lastHeartbeatAtMillis_ = 0;
    // The refresh the next heartbeat uses, started when the last one had
    // applied its snapshot, and the headless revision it started at: a
    // snapshot applied since then wins over it.
    std::optional<runtime::Task<settings::VelmoraNorvalisHeadlessSnapshot>> refreshAhead_;
    std::uint64_t refreshAheadRevision_ = 0;
    std::optional<recording_contract::RecordingNativeStatus> lastObservedCaptureStatus_;
    bool lastObservedUploadAllowsIdlePolling_ = false;
    bool meetingDetectorRecordingAvailable_ = false;
    std::optional<PassiveInputs> lastPassiveInputs_;
    std::uint64_t passivePayloadsBuilt_ = 0;
};

}  // namespace norvalis::app::control_bridge
