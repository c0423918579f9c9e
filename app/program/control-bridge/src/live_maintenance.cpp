// The bridge's background work while it runs: the polling loop, the
// heartbeat, the cached publication, the detector publication and the
// update watcher. Every task holds the bridge weakly and does its work only
// while the published descriptor is still ours.

#include "live_maintenance.hpp"

#include <cassert>

#include "control_facts.hpp"
#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "live_publication.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"
#include "recording_overlay.hpp"
#include "snapshot_presentation.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

using WeakMaintenance = WeakComponent<LiveMaintenance>;

runtime::Async<void> liveMaintenanceLoop(WeakMaintenance weak, const BridgeBasis* basis,
                                         std::shared_ptr<ports::Clock> clock) {
    {
        auto maintenance = weak.lock();
        if (!maintenance) co_return;
        auto registering = maintenance->runRegistration();
        maintenance.reset();
        co_await std::move(registering);
    }
    for (;;) {
        std::uint64_t interval = LiveMaintenance::activePollingNanoseconds;
        {
            auto maintenance = weak.lock();
            if (!maintenance || runtime::isCancelled() || basis->stopped) co_return;
            auto passing = maintenance->runPass();
            interval = co_await std::move(passing);
        }
        if (!clock) co_return;
        // Plain task sleeps; a cancelled one ends the loop at its head.
        auto sleeping = clock->sleepFor(std::chrono::nanoseconds(interval));
        co_await std::move(sleeping);
    }
}

runtime::Async<void> updateWatcherLoop(std::weak_ptr<void> weak, const BridgeBasis* basis,
                                       DescriptorOwnership* descriptor, UpdateHandoff* handoff,
                                       ControlBridgeSleep sleep) {
    for (;;) {
        if (runtime::isCancelled()) co_return;
        if (sleep) {
            auto sleeping = sleep(LiveMaintenance::updateWatcherNanoseconds);
            co_await std::move(sleeping);
        }
        auto bridge = weak.lock();
        if (!bridge || basis->stopped || runtime::isCancelled()) co_return;
        auto verifying = descriptor->verify();
        if (co_await std::move(verifying)) handoff->scheduleAutonomousCheck();
        if (runtime::isCancelled()) co_return;
    }
}

template <auto Member>
runtime::Async<void> runOnBridge(WeakMaintenance weak) {
    auto maintenance = weak.lock();
    if (!maintenance) co_return;
    auto running = ((*maintenance).*Member)();
    co_await std::move(running);
}

bool phaseKeepsUploadBusy(capture_state::CaptureUploadPhase phase) {
    return phase == capture_state::CaptureUploadPhase::waitingForArtifact ||
           phase == capture_state::CaptureUploadPhase::queued || phase == capture_state::CaptureUploadPhase::uploading;
}

// Clears a one-shot task's flag on every way out.
struct RunningFlag {
    bool& flag;
    ~RunningFlag() { flag = false; }
};

}  // namespace

LiveMaintenance::LiveMaintenance(const BridgeBasis& basis, SnapshotPresentation& presentation,
                                 DescriptorOwnership& descriptor, const ControlFacts& facts,
                                 LivePublication& publication, const HandoffHolds& holds, UpdateHandoff& handoff,
                                 const DetectionLinks& links, ControlStatePayload& payload, RecordingOverlay& overlay)
    : basis_(basis),
      presentation_(presentation),
      descriptor_(descriptor),
      facts_(facts),
      publication_(publication),
      holds_(holds),
      handoff_(handoff),
      links_(links),
      payload_(payload),
      overlay_(overlay) {}

void LiveMaintenance::stop() {
    assert(onMainExecutor());
    if (refreshAhead_) refreshAhead_->cancel();
    refreshAhead_.reset();
    if (maintenanceTask_) maintenanceTask_->cancel();
    maintenanceTask_.reset();
    if (updateWatcherTask_) updateWatcherTask_->cancel();
    updateWatcherTask_.reset();
}

void LiveMaintenance::notePresented(const capture_state::CaptureSnapshot& s) {
    assert(onMainExecutor());
    lastObservedCaptureStatus_ = s.status;
    const auto& lastUpload = s.upload.lastRecordingUpload;
    lastObservedUploadAllowsIdlePolling_ = s.uploadObservationAvailable && !phaseKeepsUploadBusy(s.upload.phase) &&
                                           (!lastUpload || !phaseKeepsUploadBusy(lastUpload->phase));
    const auto readiness = overlay_presenting::UpcomingAutoRecordNotificationReadiness::fromCaptureSnapshot(s);
    meetingDetectorRecordingAvailable_ = allowsRecordNow(readiness.status);
}

runtime::Async<void> LiveMaintenance::runRegistration() {
    const auto& service = basis_.service;
    if (!service) co_return;
    auto registering = service->setLidHandlers(overlay_.automaticStopHandler(), overlay_.activityUpdatePublisher());
    co_await std::move(registering);
}

void LiveMaintenance::start() {
    assert(onMainExecutor());
    if (maintenanceTask_ || !basis_.service) return;
    const auto& environment = basis_.environment;
    maintenanceTask_ =
        runtime::spawnDetached(environment.main, liveMaintenanceLoop(weakSelf(), &basis_, environment.clock));
}

void LiveMaintenance::startUpdateWatcher() {
    assert(onMainExecutor());
    if (updateWatcherTask_ || basis_.captureRuntimeMode == capture_state::CaptureRuntimeMode::isolatedDeterministicCore)
        return;
    updateWatcherTask_ = runtime::spawnDetached(
        basis_.environment.main,
        updateWatcherLoop(basis_.lifetime, &basis_, &descriptor_, &handoff_, basis_.hooks.updateWatcherSleep));
}

runtime::Async<std::uint64_t> LiveMaintenance::runPass() {
    const auto self = basis_.lifetime.lock();
    const auto& service = basis_.service;
    const auto& hooks = basis_.hooks;
    const auto& coordinator = basis_.coordinator;
    auto verifying = descriptor_.verify();
    if (!co_await std::move(verifying)) {
        // A descriptor changed or removed behind the bridge is written again
        // while the program still holds its lease; the next pass is the
        // owner's.
        (void)descriptor_.republishIfLost();
        co_return activePollingNanoseconds;
    }
    if (hooks.pollIterationObserver) hooks.pollIterationObserver();

    // Without a recording the tick answers none and changes nothing: the
    // service is not woken for it.
    std::optional<capture_service::CaptureService::RecordingActivityUpdate> update;
    if (const auto published = service->publishedState(); !published || published->activityTickApplies) {
        auto ticking = service->runActivityTick(overlay_.automaticStopHandler());
        update = co_await std::move(ticking);
    }
    // A tick that changed nothing writes nothing: the cached publication
    // below presents the capture state of this pass anyway, and a write per
    // pass would be an authoritative publication per pass.
    if (update && basis_.isRunning()) {
        if (update->changed || update->completedSessionID) {
            auto writing = presentation_.writeOverlayState(update->snapshot);
            co_await std::move(writing);
        }
        if (update->completedSessionID) {
            if (coordinator) coordinator->broadcastNotification(*update->completedSessionID);
            handoff_.scheduleAutonomousCheck();
        }
    }
    // A failed refresh is the coordinator's to report; the loop goes on.
    if (coordinator) (void)coordinator->refreshClientContext();
    {
        auto ensuring = ensureCachedCaptureStatePublication();
        co_await std::move(ensuring);
    }
    {
        auto ensuring = ensureHeartbeat();
        co_await std::move(ensuring);
    }
    bool capturing = false;
    if (const auto published = service->publishedState()) {
        capturing = published->captureActive;
    } else {
        auto asking = service->isCaptureActive();
        capturing = co_await std::move(asking);
    }
    const bool quiet = !capturing && lastObservedCaptureStatus_ == recording_contract::RecordingNativeStatus::idle &&
                       lastObservedUploadAllowsIdlePolling_;
    co_return quiet ? idlePollingNanoseconds : activePollingNanoseconds;
}

runtime::Async<capture_state::CaptureSnapshot> LiveMaintenance::passiveCaptureSnapshot() {
    const auto& service = basis_.service;
    if (auto published = service->publishedState()) co_return std::move(published->snapshot);
    auto reading = service->makeSnapshot();
    co_return co_await std::move(reading);
}

runtime::Async<void> LiveMaintenance::ensureCachedCaptureStatePublication() {
    assert(onMainExecutor());
    auto verifying = descriptor_.verify();
    if (!co_await std::move(verifying) || cachedPublicationRunning_) co_return;
    cachedPublicationRunning_ = true;
    runtime::spawnDetached(basis_.environment.main,
                           runOnBridge<&LiveMaintenance::runCachedCaptureStatePublication>(weakSelf()));
}

runtime::Async<void> LiveMaintenance::runCachedCaptureStatePublication() {
    const auto self = basis_.lifetime.lock();
    const auto& hooks = basis_.hooks;
    RunningFlag running{cachedPublicationRunning_};
    {
        auto verifying = descriptor_.verify();
        if (!co_await std::move(verifying) || !payload_.lastHeadlessSnapshot()) co_return;
    }
    const std::uint64_t revision = publication_.statePublicationRevision();
    if (hooks.beforeCachedCaptureStatePublication) {
        auto before = hooks.beforeCachedCaptureStatePublication();
        co_await std::move(before);
    }
    {
        auto verifying = descriptor_.verify();
        if (!co_await std::move(verifying) || publication_.statePublicationRevision() != revision ||
            !payload_.lastHeadlessSnapshot())
            co_return;
    }
    auto reading = passiveCaptureSnapshot();
    capture_state::CaptureSnapshot capture = co_await std::move(reading);
    {
        auto verifying = descriptor_.verify();
        if (!co_await std::move(verifying) || publication_.statePublicationRevision() != revision ||
            !payload_.lastHeadlessSnapshot())
            co_return;
    }
    presentation_.presentCaptureSnapshot(capture);
    // At rest every pass would build the payload the heartbeat has just
    // published, only for the publisher to drop it as a repeat.
    auto inputs = passiveInputs(capture, revision);
    if (repeatsLastPassivePublication(inputs)) co_return;
    ++passivePayloadsBuilt_;
    auto building = payload_.controlStatePayload(std::move(capture), payload_.lastHeadlessSnapshot());
    support::JSON payload = co_await std::move(building);
    auto publishing = publication_.publishLiveState(std::move(payload), false);
    auto published = co_await std::move(publishing);
    if (!published) {
        publication_.reportStateWriteFailure("state-write-failed");
        co_return;
    }
    notePassivePublication(std::move(inputs));
}

std::optional<LiveMaintenance::PassiveInputs> LiveMaintenance::passiveInputs(
    const capture_state::CaptureSnapshot& capture, std::uint64_t revision) const {
    auto& payload = payload_;
    if (capture.upload.lastRecordingUploadAuthority || !payload.lastHeadlessSnapshot()) return std::nullopt;
    PassiveInputs inputs;
    inputs.statePublicationRevision = revision;
    inputs.headlessPayloadRevision = payload.headlessPayloadRevision();
    inputs.running = basis_.isRunning();
    inputs.handoffQuiescent = payload.handoffQuiescent(capture);
    // The snapshot itself, not the document made of it: comparing the
    // members costs far less than building the document at every pass.
    inputs.capture = capture;
    return inputs;
}

void LiveMaintenance::notePassivePublication(std::optional<PassiveInputs> inputs) {
    lastPassiveInputs_ = std::move(inputs);
}

bool LiveMaintenance::repeatsLastPassivePublication(const std::optional<PassiveInputs>& inputs) const {
    if (!inputs || inputs != lastPassiveInputs_) return false;
    // A repeat still goes out once the full interval has passed since the
    // last publication: only until then is it the publisher's to drop.
    const auto& publication = publication_;
    if (publication.lastPublishedStatePayload().empty()) return false;
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(basis_.currentMillis(), publication.lastStatePublicationAtMillis(), &elapsed))
        return false;
    return elapsed >= 0 &&
           elapsed < control_transport::norvalis_capture_control_utilities::fullStatePublicationIntervalMillis;
}

runtime::Async<void> LiveMaintenance::ensureHeartbeat() {
    assert(onMainExecutor());
    auto verifying = descriptor_.verify();
    if (!co_await std::move(verifying) || heartbeatRunning_) co_return;
    const std::int64_t now = basis_.currentMillis();
    // Unsigned, so that a clock set back makes the heartbeat due at once.
    const std::uint64_t elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(lastHeartbeatAtMillis_);
    if (elapsed < static_cast<std::uint64_t>(heartbeatSpacingMillis)) co_return;
    lastHeartbeatAtMillis_ = now;
    heartbeatRunning_ = true;
    runtime::spawnDetached(basis_.environment.main, runOnBridge<&LiveMaintenance::runHeartbeat>(weakSelf()));
}

runtime::Async<void> LiveMaintenance::runHeartbeat() {
    const auto self = basis_.lifetime.lock();
    const auto& hooks = basis_.hooks;
    RunningFlag running{heartbeatRunning_};
    {
        auto verifying = descriptor_.verify();
        if (!co_await std::move(verifying)) co_return;
    }
    const std::uint64_t revision = publication_.statePublicationRevision();
    const std::uint64_t headlessRevision = payload_.headlessSnapshotRevision();
    std::optional<settings::VelmoraNorvalisHeadlessSnapshot> fresh;
    if (refreshAhead_) {
        const auto ahead = std::move(*refreshAhead_);
        refreshAhead_.reset();
        // At rest it ended long ago: its answer is taken without a wait.
        if (refreshAheadRevision_ == headlessRevision) {
            auto taking = ahead.value();
            fresh = co_await std::move(taking);
        }
    }
    if (!fresh && hooks.heartbeatHeadlessSnapshot) {
        auto refreshing = hooks.heartbeatHeadlessSnapshot();
        fresh = co_await std::move(refreshing);
    }
    {
        auto verifying = descriptor_.verify();
        if (!co_await std::move(verifying)) co_return;
    }
    auto reading = passiveCaptureSnapshot();
    capture_state::CaptureSnapshot capture = co_await std::move(reading);
    if (hooks.afterHeartbeatCaptureStateSnapshot) {
        auto after = hooks.afterHeartbeatCaptureStateSnapshot();
        co_await std::move(after);
    }
    {
        auto verifying = descriptor_.verify();
        if (!co_await std::move(verifying)) co_return;
    }
    if (publication_.statePublicationRevision() != revision) co_return;
    // A newer headless snapshot applied meanwhile wins over this one.
    if (payload_.headlessSnapshotRevision() == headlessRevision && fresh) {
        payload_.applyHeadlessSnapshot(std::move(*fresh));
        fresh.reset();
    }
    if (const auto& ahead = basis_.environment.headlessRefreshAhead;
        ahead && hooks.heartbeatHeadlessSnapshot && !basis_.stopped) {
        refreshAheadRevision_ = payload_.headlessSnapshotRevision();
        refreshAhead_ = runtime::spawnDetached(ahead, hooks.heartbeatHeadlessSnapshot());
    }
    presentation_.presentCaptureSnapshot(capture);
    // At rest the payload would be the one published last, which the
    // publisher would drop as a repeat: none is built.
    auto inputs = passiveInputs(capture, revision);
    if (repeatsLastPassivePublication(inputs)) co_return;
    ++passivePayloadsBuilt_;
    // The kept headless snapshot when there is one (the fresh one was just
    // applied, or a newer one was meanwhile), else the fresh one.
    const auto& kept = payload_.lastHeadlessSnapshot();
    auto building = payload_.controlStatePayload(std::move(capture), kept ? kept : std::move(fresh));
    support::JSON payload = co_await std::move(building);
    auto publishing = publication_.publishLiveState(std::move(payload), false);
    auto published = co_await std::move(publishing);
    if (!published) {
        publication_.reportStateWriteFailure("state-write-failed");
        co_return;
    }
    notePassivePublication(std::move(inputs));
}

void LiveMaintenance::ensureMeetingDetectorStatePublication() {
    assert(onMainExecutor());
    if (!basis_.isRunning() || !links_.hasMeetingDetector() || detectorPublicationRunning_) return;
    // At rest every heartbeat asks again: while the descriptor is ours by the
    // identity the change notification keeps and the detector already holds
    // what the publication would tell it, the publication would change
    // nothing.
    if (const auto detector = links_.meetingDetector(); detector && descriptor_.ownedByKeptIdentity()) {
        const auto [scope, available] = detectorStateToPublish();
        if (detector->scope() == scope && detector->recordingAvailable() == available) return;
    }
    detectorPublicationRunning_ = true;
    runtime::spawnDetached(basis_.environment.main,
                           runOnBridge<&LiveMaintenance::runMeetingDetectorStatePublication>(weakSelf()));
}

runtime::Async<void> LiveMaintenance::runMeetingDetectorStatePublication() {
    const auto self = basis_.lifetime.lock();
    RunningFlag running{detectorPublicationRunning_};
    auto verifying = descriptor_.verify();
    const bool owner = co_await std::move(verifying);
    auto detector = links_.meetingDetector();
    if (!basis_.isRunning() || !detector) co_return;
    if (owner) {
        auto [scope, available] = detectorStateToPublish();
        detector->setScope(std::move(scope));
        detector->setRecordingAvailable(available);
    } else {
        detector->setScope(std::nullopt);
        detector->setRecordingAvailable(false);
    }
}

std::pair<std::optional<std::string>, bool> LiveMaintenance::detectorStateToPublish() const {
    std::optional<std::string> scope;
    const auto& headless = payload_.lastHeadlessSnapshot();
    if (headless && headless->meetingDetectionScope) scope = headless->meetingDetectionScope->accountScopeFingerprint;
    const bool available =
        meetingDetectorRecordingAvailable_ && !facts_.clientPolicyBlocksStart() && !holds_.admissionInFlight;
    return {std::move(scope), available};
}

}  // namespace norvalis::app::control_bridge
