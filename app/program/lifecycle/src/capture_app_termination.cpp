// The delegate's start-up entry and its termination: every way out of the
// process (the termination signals, the bridge's request after a committed
// update hand-off) goes through `requestTermination`.

#include "capture_app_termination.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "capture_app_delegate_objects.hpp"
#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/capture_service/capture_recording_controls.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/lifecycle/capture_app_delegate.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"

namespace norvalis::app::lifecycle {

namespace {

runtime::Async<void> logLine(std::shared_ptr<observability::FileLogger> logger, std::string message) {
    if (logger) co_await logger->info(std::move(message));
}

// Capture ends in order: no new work is admitted, a consent start still
// pending is given up, a running transition settles, and an active
// recording is stopped and finalized. A stop the core refuses leaves the
// recording in its journal for the next start's recovery.
runtime::Async<void> endCapture(std::shared_ptr<capture_service::CaptureService> service) {
    co_await service->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                      &capture_service::CaptureUpdateHandoff::setShutdownRequested));
    co_await service->isolated(onFace(&capture_service::CaptureService::consent,
                                      &capture_service::CaptureConsentControls::cancelPendingConsentStart));
    (void)co_await service->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                            &capture_service::CaptureUpdateHandoff::waitForTransition));
    const bool active = co_await service->isolated(&capture_service::CaptureService::isCaptureActive);
    if (active)
        (void)co_await service->isolated(onFace(&capture_service::CaptureService::recording,
                                                &capture_service::CaptureRecordingControls::stopRecording),
                                         std::optional<std::string>{});
    // Its tasks end before the main loop does, and with it the runtime.
    co_await service->isolated(
        onFace(&capture_service::CaptureService::updateHandoff, &capture_service::CaptureUpdateHandoff::endTasks));
}

runtime::Async<void> refuseNewCapture(std::shared_ptr<capture_service::CaptureService> service) {
    co_await service->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                      &capture_service::CaptureUpdateHandoff::setShutdownRequested));
}

// A writer whose work may still be queued when the process ends: whether it
// holds work not yet written, and the wait for it. Both read the objects
// when they are called, so a writer the step start-up is finishing makes
// meanwhile is not missed.
struct PendingWriter {
    bool (*pending)(const CaptureAppDelegateObjects&);
    runtime::Async<void> (*flush)(const CaptureAppDelegateObjects&);
};

bool placementPending(const CaptureAppDelegateObjects& o) {
    return o.storage.placementStore && o.storage.placementStore->hasUnsavedPlacement();
}

// Awaited even with nothing unsaved: a write the store is running is waited for.
runtime::Async<void> flushPlacement(const CaptureAppDelegateObjects& o) {
    if (o.storage.placementStore) co_await o.storage.placementStore->flush();
}

bool dispositionsPending(const CaptureAppDelegateObjects& o) {
    return o.presenters && o.presenters->upcomingReminder &&
           o.presenters->upcomingReminder->hasUnpersistedDispositions();
}

runtime::Async<void> flushDispositions(const CaptureAppDelegateObjects& o) {
    if (!dispositionsPending(o)) co_return;
    const auto reminder = o.presenters->upcomingReminder;
    co_await reminder->flushDispositions();
}

bool snoozesPending(const CaptureAppDelegateObjects& o) {
    return o.meetingDetection && o.meetingDetection->detector->isSnoozePersistenceWriting();
}

runtime::Async<void> flushSnoozes(const CaptureAppDelegateObjects& o) {
    if (!snoozesPending(o)) co_return;
    const auto detector = o.meetingDetection->detector;
    co_await detector->flush();
}

// Every writer the termination waits for, in the order it flushes them.
constexpr PendingWriter pendingWriters[] = {
    {placementPending, flushPlacement},
    {dispositionsPending, flushDispositions},
    {snoozesPending, flushSnoozes},
};

}  // namespace

overlay::RecordingOverlayPlacementStore* CaptureAppDelegate::overlayPlacementStore() const {
    return objects_->storage.placementStore.get();
}

runtime::Async<CaptureAppStartupOutcome> CaptureAppDelegate::runStartup() {
    assert(runtime::onMainExecutor());
    auto self = shared_from_this();
    auto building = buildObjects();
    CaptureAppStartupOutcome outcome = co_await std::move(building);
    auto& o = *objects_;
    if (termination_->began() && !startupFailurePath_ && outcome != CaptureAppStartupOutcome::started) {
        // The termination stopped start-up; an object built by the step that
        // was running when it came stops here.
        if (o.control.controlBridge) o.control.controlBridge->stop();
        co_return CaptureAppStartupOutcome::cancelled;
    }
    if (outcome == CaptureAppStartupOutcome::failed || outcome == CaptureAppStartupOutcome::ownerLost) {
        // The start-up failure path: whatever start-up built stops, the
        // pending writes reach their stores, and the caller ends the process.
        if (o.control.controlBridge) o.control.controlBridge->stop();
        termination_->stopPresenters();
        co_await termination_->flushPendingWrites(self);
        co_await logStartupFailure();
    }
    co_return outcome;
}

runtime::Async<void> CaptureAppDelegate::logStartupFailure() {
    if (!startupFailure_) co_return;
    std::shared_ptr<observability::Logger> logger = objects_->storage.fileLogger;
    // A lease that could not be taken leaves a verified layout, whose log
    // takes the line.
    if (!logger && startupFailureLogURL_ && environment_.platform.clock) {
        logger = std::make_shared<observability::FileLogger>(
            *startupFailureLogURL_, support::norvalis_private_filesystem::defaultFileManager(),
            CaptureAppDelegate::logRotateBytes, *environment_.platform.clock, environment_.executors.blocking);
    }
    if (!logger) co_return;
    observability::LogMetadata metadata;
    metadata["reason"] = *startupFailure_;
    co_await logger->error("velmora-norvalis:startup:failed", std::move(metadata));
}

CaptureAppTerminationReply CaptureAppDelegate::requestTermination() {
    assert(runtime::onMainExecutor());
    return termination_->request(weak_from_this().lock());
}

void CaptureAppDelegate::handleTerminationSignal() {
    assert(runtime::onMainExecutor());
    termination_->handleSignal(weak_from_this().lock());
}

bool CaptureAppDelegate::terminationBegan() const noexcept { return termination_->began(); }

std::optional<CaptureAppTerminationKind> CaptureAppDelegate::terminationEnded() const noexcept {
    return termination_->ended();
}

CaptureAppTermination::CaptureAppTermination(const CaptureAppExecutors& executors, const CaptureAppPlatform& platform,
                                             const CaptureAppMainLoop& mainLoop, CaptureAppDelegateObjects& objects,
                                             const bool& startupFailurePath)
    : executors_(executors),
      platform_(platform),
      mainLoop_(mainLoop),
      objects_(objects),
      startupFailurePath_(startupFailurePath) {}

CaptureAppTerminationReply CaptureAppTermination::request(std::shared_ptr<const void> owner) {
    auto& o = objects_;
    if (startupFailurePath_) {
        runtime::spawnDetached(executors_.main, logLine(o.storage.fileLogger, "velmora-norvalis:termination:refused"));
        return CaptureAppTerminationReply::cancel;
    }
    if (began_) {
        // A second request while capture ends in order does not wait for it.
        if (o.tasks.terminationDeadline && !forcing_ && !ended_) force(owner);
        return CaptureAppTerminationReply::later;
    }
    began_ = true;
    cancelBackgroundTasks();
    // Nothing may reach the companions or the user any more.
    if (o.control.controlBridge) o.control.controlBridge->stop();
    stopPresenters();

    if (!o.capture.captureService) {
        if (hasPendingWrites()) {
            o.tasks.gracefulTermination.emplace(runtime::spawn(executors_.main, quitAfterFlushing(owner)));
            return CaptureAppTerminationReply::later;
        }
        ended_ = CaptureAppTerminationKind::graceful;
        if (mainLoop_.stop) mainLoop_.stop();
        return CaptureAppTerminationReply::now;
    }
    runtime::spawnDetached(executors_.main, logLine(o.storage.fileLogger, "velmora-norvalis:termination:graceful"));
    o.tasks.gracefulTermination.emplace(runtime::spawn(executors_.main, runGraceful(owner)));
    o.tasks.terminationDeadline.emplace(runtime::spawn(executors_.main, runDeadline(owner)));
    return CaptureAppTerminationReply::later;
}

namespace {

// The capture service's running transition, or the deadline, whichever ends
// first: a signal never waits longer than a termination may take.
runtime::Async<void> settleTransition(std::shared_ptr<capture_service::CaptureService> service,
                                      runtime::OneShot<bool> settled) {
    (void)co_await service->isolated(onFace(&capture_service::CaptureService::updateHandoff,
                                            &capture_service::CaptureUpdateHandoff::waitForTransition));
    (void)settled.resume(true);
}

runtime::Async<void> settleDeadline(std::shared_ptr<ports::Clock> clock, std::chrono::seconds limit,
                                    runtime::OneShot<bool> settled) {
    (void)co_await clock->sleepFor(limit);
    (void)settled.resume(false);
}

}  // namespace

void CaptureAppTermination::handleSignal(std::shared_ptr<const void> owner) {
    auto& o = objects_;
    if (began_ || signalAdmissionPending_ || !o.control.controlBridge || !o.control.controlBridge->isRunning() ||
        !o.capture.captureService) {
        (void)request(owner);
        return;
    }
    auto admission = o.control.controlBridge->beginCaptureAwareSignalAdmission();
    if (!admission) {
        // Something else holds the bridge (an overlay action, a permission
        // setup, an update hand-off); the termination ends it.
        (void)request(owner);
        return;
    }
    signalAdmissionPending_ = true;
    runtime::spawnDetached(executors_.main, runFencedSignal(std::move(owner), std::move(*admission)));
}

runtime::Async<void> CaptureAppTermination::runFencedSignal(std::shared_ptr<const void> owner, std::string admission) {
    auto& o = objects_;
    runtime::OneShot<bool> settled;
    auto waiting = runtime::spawn(executors_.actors, settleTransition(o.capture.captureService, settled));
    auto limit = runtime::spawn(executors_.main,
                                settleDeadline(platform_.clock, CaptureAppDelegate::terminationDeadline, settled));
    (void)co_await settled.value();
    waiting.cancel();
    limit.cancel();
    signalAdmissionPending_ = false;
    const auto bridge = o.control.controlBridge;
    const std::optional<std::string> token = admission;
    // A termination that began meanwhile (a second signal, a committed
    // update) goes its own way.
    if (began_) {
        if (bridge) bridge->releaseCaptureAwareSignalAdmission(token);
        co_return;
    }
    if (!bridge || !bridge->confirmCaptureAwareSignalAdmission(token)) {
        if (bridge) bridge->releaseCaptureAwareSignalAdmission(token);
    }
    if (request(owner) == CaptureAppTerminationReply::cancel && bridge) {
        bridge->releaseCaptureAwareSignalAdmission(token);
    }
}

void CaptureAppTermination::cancelBackgroundTasks() {
    auto& o = objects_;
    // Start-up stops at its next step (see `ownerStillCurrent`).
    if (o.tasks.coreOpen) o.tasks.coreOpen->cancel();
    if (o.tasks.accountRefresh) o.tasks.accountRefresh->cancel();
    if (o.tasks.signInCheck) o.tasks.signInCheck->cancel();
    if (o.tasks.startupSync) o.tasks.startupSync->cancel();
    if (o.account.settledCalendarSync)
        runtime::spawnDetached(executors_.actors, o.account.settledCalendarSync->cancel());
    if (o.capture.resourceSampler) o.capture.resourceSampler->stop();
    if (o.capture.wakeRecovery) o.capture.wakeRecovery->stop();
}

void CaptureAppTermination::stopPresenters() {
    auto& o = objects_;
    if (o.presenters) {
        if (o.presenters->upcomingReminder) o.presenters->upcomingReminder->shutdown();
        if (o.presenters->recordingOverlay) {
            o.presenters->recordingOverlay->cancelCurrentSoundRequest();
            o.presenters->recordingOverlay->hide();
        }
        if (o.presenters->reminderHost) o.presenters->reminderHost->hide();
    }
    if (o.control.permissionsWindow) o.control.permissionsWindow->closeShared();
}

bool CaptureAppTermination::hasPendingWrites() const {
    return std::ranges::any_of(pendingWriters,
                               [this](const PendingWriter& writer) { return writer.pending(objects_); });
}

runtime::Async<void> CaptureAppTermination::flushPendingWrites([[maybe_unused]] std::shared_ptr<const void> owner) {
    for (const PendingWriter& writer : pendingWriters) co_await writer.flush(objects_);
}

runtime::Async<void> CaptureAppTermination::quitAfterFlushing(std::shared_ptr<const void> owner) {
    co_await flushPendingWrites(owner);
    co_await finish(owner, CaptureAppTerminationKind::graceful);
}

runtime::Async<void> CaptureAppTermination::runGraceful(std::shared_ptr<const void> owner) {
    auto& o = objects_;
    if (o.account.homeCache) co_await o.account.homeCache->isolated(&home_cache::VelmoraNorvalisHomeCacheRuntime::stop);
    if (o.runtime.headlessRuntime)
        co_await o.runtime.headlessRuntime->isolated(
            [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().shutdown(); });
    co_await endCapture(o.capture.captureService);
    if (runtime::isCancelled() || forcing_) co_return;
    co_await flushPendingWrites(owner);
    if (o.account.authService) co_await o.account.authService->isolated(&accounts::AuthService::shutdown);
    if (o.account.credentialProvider) co_await o.account.credentialProvider->shutdown();
    if (forcing_ || ended_) co_return;
    if (o.tasks.terminationDeadline) o.tasks.terminationDeadline->cancel();
    co_await finish(owner, CaptureAppTerminationKind::graceful);
}

runtime::Async<void> CaptureAppTermination::runDeadline(std::shared_ptr<const void> owner) {
    const bool elapsed = co_await platform_.clock->sleepFor(CaptureAppDelegate::terminationDeadline);
    if (!elapsed || forcing_ || ended_) co_return;
    force(owner);
}

void CaptureAppTermination::force(std::shared_ptr<const void> owner) {
    auto& o = objects_;
    forcing_ = true;
    if (o.tasks.terminationDeadline) o.tasks.terminationDeadline->cancel();
    if (o.tasks.gracefulTermination) o.tasks.gracefulTermination->cancel();
    runtime::spawnDetached(executors_.main, runForced(std::move(owner)));
}

runtime::Async<void> CaptureAppTermination::runForced(std::shared_ptr<const void> owner) {
    auto& o = objects_;
    co_await logLine(o.storage.fileLogger, "velmora-norvalis:termination:forced");
    // The service takes no new work in the moments left; what it has not
    // finalized stays in the core's journal.
    if (o.capture.captureService) runtime::spawnDetached(executors_.actors, refuseNewCapture(o.capture.captureService));
    co_await flushPendingWrites(owner);
    co_await finish(owner, CaptureAppTerminationKind::forced);
}

runtime::Async<void> CaptureAppTermination::finish([[maybe_unused]] std::shared_ptr<const void> owner,
                                                   CaptureAppTerminationKind kind) {
    if (ended_) co_return;
    ended_ = kind;
    co_await logLine(objects_.storage.fileLogger, kind == CaptureAppTerminationKind::graceful
                                                      ? "velmora-norvalis:termination:ended"
                                                      : "velmora-norvalis:termination:forced-ended");
    if (mainLoop_.stop) mainLoop_.stop();
}

}  // namespace norvalis::app::lifecycle
