#pragma once

// The control bridge's background work while it runs: the polling loop, the
// heartbeat, the cached publication, the meeting detector's publication and
// the update watcher. Every task holds the bridge weakly and does its work
// only while the published descriptor is still ours. Main executor only.

#include <cstdint>
#include <optional>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;

class LiveMaintenance {
public:
    explicit LiveMaintenance(Bridge& bridge);
    // The bridge's own component.
    static LiveMaintenance& of(Bridge& bridge);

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
    rt::Async<void> runRegistration();
    // One pass of the polling loop; answers the sleep before the next.
    rt::Async<std::uint64_t> runPass();
    // The capture snapshot a passive publication states: the one the
    // service published at the end of its last step, else its answer.
    rt::Async<CaptureSnapshot> passiveCaptureSnapshot();
    // The heartbeat, when none runs and at least 1 s (as an unsigned
    // difference, so a clock set back counts) passed since the last.
    rt::Async<void> ensureHeartbeat();
    rt::Async<void> ensureCachedCaptureStatePublication();
    void ensureMeetingDetectorStatePublication();
    // The one-shot tasks' bodies (each clears its flag on every way out).
    rt::Async<void> runHeartbeat();
    rt::Async<void> runCachedCaptureStatePublication();
    rt::Async<void> runMeetingDetectorStatePublication();

    // What a presented snapshot tells the polling pace and meeting
    // detection; answers whether the snapshot would let a recording start.
    bool notePresented(const CaptureSnapshot& snapshot);

    static constexpr std::uint64_t activePollingNanoseconds = 200'000'000;
    static constexpr std::uint64_t idlePollingNanoseconds = 1'000'000'000;
    static constexpr std::int64_t heartbeatSpacingMillis = 1000;
    static constexpr std::uint64_t updateWatcherNanoseconds = 300'000'000'000;

private:
    Bridge& bridge_;
    std::optional<rt::Task<void>> maintenanceTask_;
    std::optional<rt::Task<void>> updateWatcherTask_;
    // The one-shot tasks, present while they run.
    bool heartbeatRunning_ = false;
    bool cachedPublicationRunning_ = false;
    bool detectorPublicationRunning_ = false;
    std::int64_t lastHeartbeatAtMillis_ = 0;
    std::optional<RecordingNativeStatus> lastObservedCaptureStatus_;
    bool lastObservedUploadAllowsIdlePolling_ = false;
    bool meetingDetectorRecordingAvailable_ = false;
};

}  // namespace norvalis::app::control_bridge
