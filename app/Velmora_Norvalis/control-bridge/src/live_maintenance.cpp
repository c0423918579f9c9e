// The bridge's background work while it runs: the polling loop, the
// heartbeat, the cached publication, the detector publication and the
// update watcher. Every task holds the bridge weakly and does its work only
// while the published descriptor is still ours.

#include "automatic_stop_handlers.hpp"
#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/meeting_detector.hpp"
#include "bridge_components.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;

rt::Async<void> liveMaintenanceLoop(std::weak_ptr<Bridge> weak, std::shared_ptr<ports::Clock> clock) {
    {
        auto bridge = weak.lock();
        if (!bridge) co_return;
        auto registering = bridge->runMaintenanceRegistration();
        bridge.reset();
        co_await std::move(registering);
    }
    for (;;) {
        std::uint64_t interval = Bridge::activePollingNanoseconds;
        {
            auto bridge = weak.lock();
            if (!bridge || rt::isCancelled() || bridge->isStopped()) co_return;
            auto passing = bridge->runMaintenancePass();
            interval = co_await std::move(passing);
        }
        if (!clock) co_return;
        // Plain task sleeps; a cancelled one ends the loop at its head.
        auto sleeping = clock->sleepFor(std::chrono::nanoseconds(interval));
        co_await std::move(sleeping);
    }
}

rt::Async<void> updateWatcherLoop(std::weak_ptr<Bridge> weak, Bridge::Sleep sleep) {
    for (;;) {
        if (rt::isCancelled()) co_return;
        if (sleep) {
            auto sleeping = sleep(Bridge::updateWatcherNanoseconds);
            co_await std::move(sleeping);
        }
        auto bridge = weak.lock();
        if (!bridge || bridge->isStopped() || rt::isCancelled()) co_return;
        auto verifying = bridge->verifyDescriptorOwnership();
        if (co_await std::move(verifying)) control_bridge::UpdateHandoff::of(*bridge).scheduleAutonomousCheck();
        if (rt::isCancelled()) co_return;
    }
}

template <auto Member>
rt::Async<void> runOnBridge(std::weak_ptr<Bridge> weak) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto running = ((*bridge).*Member)();
    co_await std::move(running);
}

// Clears a one-shot task's flag on every way out.
struct RunningFlag {
    bool& flag;
    ~RunningFlag() { flag = false; }
};

}  // namespace

rt::Async<void> Bridge::runMaintenanceRegistration() {
    if (!service_) co_return;
    auto registering = service_->setLidHandlers(control_bridge::automaticStopHandler(weak_from_this()),
                                                control_bridge::activityUpdatePublisher(weak_from_this()));
    co_await std::move(registering);
}

void Bridge::startLiveMaintenance() {
    if (liveMaintenanceTask_ || !service_) return;
    liveMaintenanceTask_ = rt::spawnDetached(environment_.main, liveMaintenanceLoop(weak_from_this(), environment_.clock));
}

void Bridge::startUpdateWatcher() {
    if (updateWatcherTask_ || captureRuntimeMode_ == CaptureRuntimeMode::isolatedDeterministicCore) return;
    updateWatcherTask_ = rt::spawnDetached(environment_.main, updateWatcherLoop(weak_from_this(), hooks_.updateWatcherSleep));
}

rt::Async<std::uint64_t> Bridge::runMaintenancePass() {
    const auto self = shared_from_this();
    auto verifying = verifyDescriptorOwnership();
    if (!co_await std::move(verifying)) co_return activePollingNanoseconds;
    if (hooks_.pollIterationObserver) hooks_.pollIterationObserver();

    // Without a recording the tick answers none and changes nothing: the
    // service is not woken for it.
    std::optional<CaptureService::RecordingActivityUpdate> update;
    if (const auto published = service_->publishedState(); !published || published->activityTickApplies) {
        auto ticking = service_->runActivityTick(control_bridge::automaticStopHandler(weak_from_this()));
        update = co_await std::move(ticking);
    }
    if (update && isRunning()) {
        auto writing = writeOverlayState(update->snapshot);
        co_await std::move(writing);
        if (update->completedSessionID) {
            if (liveControlCoordinator_) liveControlCoordinator_->broadcastNotification(*update->completedSessionID);
            handoff_->scheduleAutonomousCheck();
        }
    }
    // A failed refresh is the coordinator's to report; the loop goes on.
    if (liveControlCoordinator_) (void)liveControlCoordinator_->refreshClientContext();
    {
        auto ensuring = ensureCachedCaptureStatePublication();
        co_await std::move(ensuring);
    }
    {
        auto ensuring = ensureHeartbeat();
        co_await std::move(ensuring);
    }
    bool capturing = false;
    if (const auto published = service_->publishedState()) {
        capturing = published->captureActive;
    } else {
        auto asking = service_->isCaptureActive();
        capturing = co_await std::move(asking);
    }
    const bool quiet = !capturing && lastObservedCaptureStatus_ == RecordingNativeStatus::idle &&
                       lastObservedUploadAllowsIdlePolling_;
    co_return quiet ? idlePollingNanoseconds : activePollingNanoseconds;
}

rt::Async<CaptureSnapshot> Bridge::passiveCaptureSnapshot() {
    if (auto published = service_->publishedState()) co_return std::move(published->snapshot);
    auto reading = service_->makeSnapshot();
    co_return co_await std::move(reading);
}

rt::Async<void> Bridge::ensureCachedCaptureStatePublication() {
    auto verifying = verifyDescriptorOwnership();
    if (!co_await std::move(verifying) || cachedCaptureStatePublicationRunning_) co_return;
    cachedCaptureStatePublicationRunning_ = true;
    rt::spawnDetached(environment_.main, runOnBridge<&Bridge::runCachedCaptureStatePublication>(weak_from_this()));
}

rt::Async<void> Bridge::runCachedCaptureStatePublication() {
    const auto self = shared_from_this();
    RunningFlag running{cachedCaptureStatePublicationRunning_};
    {
        auto verifying = verifyDescriptorOwnership();
        if (!co_await std::move(verifying) || !lastHeadlessSnapshot_) co_return;
    }
    const std::uint64_t revision = statePublicationRevision_;
    if (hooks_.beforeCachedCaptureStatePublication) {
        auto before = hooks_.beforeCachedCaptureStatePublication();
        co_await std::move(before);
    }
    {
        auto verifying = verifyDescriptorOwnership();
        if (!co_await std::move(verifying) || statePublicationRevision_ != revision || !lastHeadlessSnapshot_) co_return;
    }
    auto reading = passiveCaptureSnapshot();
    CaptureSnapshot capture = co_await std::move(reading);
    {
        auto verifying = verifyDescriptorOwnership();
        if (!co_await std::move(verifying) || statePublicationRevision_ != revision || !lastHeadlessSnapshot_) co_return;
    }
    presentCaptureSnapshot(capture);
    auto building = controlStatePayload(std::move(capture), lastHeadlessSnapshot_);
    JSON payload = co_await std::move(building);
    auto publishing = publishLiveState(std::move(payload), false);
    auto published = co_await std::move(publishing);
    if (!published) {
        reportStateWriteFailure("state-write-failed");
    }
}

rt::Async<void> Bridge::ensureHeartbeat() {
    auto verifying = verifyDescriptorOwnership();
    if (!co_await std::move(verifying) || heartbeatRunning_) co_return;
    const std::int64_t now = currentMillis();
    // Unsigned, so that a clock set back makes the heartbeat due at once.
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(lastHeadlessHeartbeatAtMillis_);
    if (elapsed < static_cast<std::uint64_t>(heartbeatSpacingMillis)) co_return;
    lastHeadlessHeartbeatAtMillis_ = now;
    heartbeatRunning_ = true;
    rt::spawnDetached(environment_.main, runOnBridge<&Bridge::runHeartbeat>(weak_from_this()));
}

rt::Async<void> Bridge::runHeartbeat() {
    const auto self = shared_from_this();
    RunningFlag running{heartbeatRunning_};
    {
        auto verifying = verifyDescriptorOwnership();
        if (!co_await std::move(verifying)) co_return;
    }
    const std::uint64_t revision = statePublicationRevision_;
    const std::uint64_t headlessRevision = headlessSnapshotRevision_;
    std::optional<VelmoraNorvalisHeadlessSnapshot> fresh;
    if (hooks_.heartbeatHeadlessSnapshot) {
        auto refreshing = hooks_.heartbeatHeadlessSnapshot();
        fresh = co_await std::move(refreshing);
    }
    {
        auto verifying = verifyDescriptorOwnership();
        if (!co_await std::move(verifying)) co_return;
    }
    auto reading = passiveCaptureSnapshot();
    CaptureSnapshot capture = co_await std::move(reading);
    if (hooks_.afterHeartbeatCaptureStateSnapshot) {
        auto after = hooks_.afterHeartbeatCaptureStateSnapshot();
        co_await std::move(after);
    }
    {
        auto verifying = verifyDescriptorOwnership();
        if (!co_await std::move(verifying)) co_return;
    }
    if (statePublicationRevision_ != revision) co_return;
    // A newer headless snapshot applied meanwhile wins over this one.
    std::optional<VelmoraNorvalisHeadlessSnapshot> headless;
    if (headlessSnapshotRevision_ == headlessRevision && fresh) {
        applyHeadlessSnapshot(*fresh);
        headless = lastHeadlessSnapshot_;
    } else {
        headless = lastHeadlessSnapshot_ ? lastHeadlessSnapshot_ : fresh;
    }
    presentCaptureSnapshot(capture);
    auto building = controlStatePayload(std::move(capture), std::move(headless));
    JSON payload = co_await std::move(building);
    auto publishing = publishLiveState(std::move(payload), false);
    auto published = co_await std::move(publishing);
    if (!published) {
        reportStateWriteFailure("state-write-failed");
    }
}

void Bridge::ensureMeetingDetectorStatePublication() {
    if (!isRunning() || meetingDetector_.expired() || meetingDetectorStatePublicationRunning_) return;
    meetingDetectorStatePublicationRunning_ = true;
    rt::spawnDetached(environment_.main, runOnBridge<&Bridge::runMeetingDetectorStatePublication>(weak_from_this()));
}

rt::Async<void> Bridge::runMeetingDetectorStatePublication() {
    const auto self = shared_from_this();
    RunningFlag running{meetingDetectorStatePublicationRunning_};
    auto verifying = verifyDescriptorOwnership();
    const bool owner = co_await std::move(verifying);
    auto detector = meetingDetector_.lock();
    if (!isRunning() || !detector) co_return;
    if (owner) {
        std::optional<std::string> scope;
        if (lastHeadlessSnapshot_ && lastHeadlessSnapshot_->meetingDetectionScope) {
            scope = lastHeadlessSnapshot_->meetingDetectionScope->accountScopeFingerprint;
        }
        detector->setScope(std::move(scope));
        detector->setRecordingAvailable(meetingDetectorRecordingAvailable_ && !clientPolicyBlocksStart() &&
                                        !handoff_->admissionInFlight());
    } else {
        detector->setScope(std::nullopt);
        detector->setRecordingAvailable(false);
    }
}

}  // namespace norvalis::app
