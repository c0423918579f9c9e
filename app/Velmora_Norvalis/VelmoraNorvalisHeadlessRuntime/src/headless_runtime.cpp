#include "norvalis/app/headless_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/random_uuid.hpp"
#include "norvalis/app/telemetry_monitoring.hpp"

namespace norvalis::app {

void checkedInFlight(std::int64_t& counter, std::int64_t delta, std::int64_t floor) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(counter, delta, &sum) || sum < floor) std::abort();
    counter = sum;
}

std::string_view syncTriggerWord(VelmoraNorvalisSyncTrigger trigger) {
    switch (trigger) {
        case VelmoraNorvalisSyncTrigger::startup: return "startup";
        case VelmoraNorvalisSyncTrigger::wakeRecovery: return "wakeRecovery";
        case VelmoraNorvalisSyncTrigger::explicitRefresh: return "explicitRefresh";
        case VelmoraNorvalisSyncTrigger::recurring: return "recurring";
        case VelmoraNorvalisSyncTrigger::durableReceipt: return "durableReceipt";
        case VelmoraNorvalisSyncTrigger::settingsReplay: return "settingsReplay";
        case VelmoraNorvalisSyncTrigger::authRecovery: return "authRecovery";
    }
    return "unknown";
}

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;

// Parameters are copies held by the coroutine frames.
rt::Async<void> reportWithoutDiagnostic(std::function<rt::Async<void>(Runtime::Failure)> capture,
                                        Runtime::Failure failure) {
    co_await capture(failure);
}

rt::Async<void> postCapture(rt::asio::any_io_executor main, Runtime::MainCapture capture, Runtime::Failure failure,
                            Runtime::Diagnostic diagnostic) {
    rt::asio::post(main, [capture = std::move(capture), failure, diagnostic = std::move(diagnostic)] {
        capture(failure, diagnostic);
    });
    co_return;
}

Runtime::FailureReporter makeFailureReporter(const Runtime::Collaborators& c, const Runtime::Placement& placement) {
    if (c.failureReporter) return c.failureReporter;
    if (c.failureCapture) {
        return [capture = c.failureCapture](Runtime::Failure failure, Runtime::Diagnostic) {
            return reportWithoutDiagnostic(capture, failure);
        };
    }
    Runtime::MainCapture capture = placement.mainCapture;
    if (!capture) {
        capture = [](Runtime::Failure failure, const Runtime::Diagnostic& diagnostic) {
            (void)CrashReportMonitoring::captureFailure(failure, currentCrashReportPlatform, diagnostic);
        };
    }
    return [main = placement.main, capture = std::move(capture)](Runtime::Failure failure,
                                                                  Runtime::Diagnostic diagnostic) {
        return postCapture(main, capture, failure, std::move(diagnostic));
    };
}

// Runs the reminder refresh after the step that asked for it.
rt::Async<void> refreshRemindersLater(std::weak_ptr<Runtime> weak) {
    co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync);
    if (auto self = weak.lock()) co_await self->refreshReminderState();
}

rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult> probeThroughAuthScope(
    std::function<rt::Async<std::optional<std::string>>()> authScopeProbe) {
    auto scope = co_await authScopeProbe();
    if (!scope) co_return VelmoraNorvalisNoteDetailScopeProbeResult{VelmoraNorvalisNoteDetailScopeProbeResult::signedOut{}};
    co_return VelmoraNorvalisNoteDetailScopeProbeResult{VelmoraNorvalisNoteDetailScopeProbeResult::scope{std::move(*scope)}};
}

}  // namespace

VelmoraNorvalisHeadlessRuntime::VelmoraNorvalisHeadlessRuntime(Placement placement, Collaborators collaborators)
    : Actor(placement.actors), placement_(std::move(placement)), collaborators_(std::move(collaborators)) {
    auto& c = collaborators_;
    // The probe flight: the full-result probe, else the scope-text probe.
    if (c.noteDetailScopeProbe) {
        noteDetailScopeProbeFlight_ =
            std::make_shared<VelmoraNorvalisNoteDetailScopeProbeFlight>(placement_.actors, c.noteDetailScopeProbe);
    } else if (c.authScopeProbe) {
        noteDetailScopeProbeFlight_ = std::make_shared<VelmoraNorvalisNoteDetailScopeProbeFlight>(
            placement_.actors, scopeProbeFromAuthScope(c.authScopeProbe));
    }
    failureReporter_ = makeFailureReporter(c, placement_);

    // One fence shared with the widget store when there is one.
    settingsGenerationFence_ = c.widgetSnapshotStore ? c.widgetSnapshotStore->settingsGenerationFence()
                                                     : std::make_shared<VelmoraNorvalisSettingsGenerationFence>();
    if (c.prewarmedAuthScope) {
        compositeAuthorityEpoch_ = c.prewarmedAuthScope->bindWidgetPublicationFence(settingsGenerationFence_);
    }
    settingsMutationGeneration_ = settingsGenerationFence_->current();
    widgetPublicationGeneration_ = settingsMutationGeneration_;
    meetingDetectionOptOutFence_ = std::make_shared<VelmoraNorvalisSettingsGenerationFence>();

    localCalendarPermissionStatus_ =
        std::string(rawValue(c.localCalendarAuthorizationProbe ? NorvalisLocalCalendarAuthorizationStatus::notDetermined
                                                               : NorvalisLocalCalendarAuthorizationStatus::unavailable));
    noteDetailAccessState_ =
        std::make_shared<VelmoraNorvalisNoteDetailAccessState>(c.privateNoteDetailLeaseNowNanoseconds);
    shutdownOwnerID_ = randomUUIDText();
}

std::function<rt::Async<VelmoraNorvalisNoteDetailScopeProbeResult>()>
VelmoraNorvalisHeadlessRuntime::scopeProbeFromAuthScope(std::function<rt::Async<std::optional<std::string>>()> authScopeProbe) {
    return [probe = std::move(authScopeProbe)] { return probeThroughAuthScope(probe); };
}

bool VelmoraNorvalisHeadlessRuntime::isLifecycleCurrent(std::uint64_t generation) const {
    if (shutdownRequested_) return false;
    if (updateHandoffClaimed_) return false;
    if (rt::isCancelled()) return false;
    return generation == syncLifecycleGeneration_;
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::reportFailure(Failure failure, Diagnostic diagnostic) {
    // A failing calendar sync is one report per episode, however many syncs
    // fail in a row.
    if (failure == Failure::calendarSync) {
        if (std::ranges::find(activeSyncFailureEpisodes_, failure) != activeSyncFailureEpisodes_.end()) co_return;
        activeSyncFailureEpisodes_.push_back(failure);
    }
    co_await failureReporter_(failure, std::move(diagnostic));
}

void VelmoraNorvalisHeadlessRuntime::endFailureEpisode(Failure failure) {
    std::erase(activeSyncFailureEpisodes_, failure);
}

// ---- neutral operations ---------------------------------------------------

void VelmoraNorvalisHeadlessRuntime::notePendingWork(std::string call) const {
    if (pendingWorkObserver_) pendingWorkObserver_(std::move(call));
}

rt::Async<void> VelmoraNorvalisHeadlessRuntime::shutdown() {
    if (shutdownRequested_) co_return;
    // From here on every fenced path stops at its next check.
    shutdownRequested_ = true;
    // The sync work stops here; its tasks meet the flag at their next check.
    ++recurringSyncGeneration_;
    for (auto* task : {&recurringSyncTask_, &syncTask_, &durableReceiptCancellationTask_}) {
        if (*task) (*task)->cancel();
    }
    for (auto& [id, task] : orphanedSyncTasks_) task.cancel();
    for (auto& [id, task] : syncCancellationTasks_) task.cancel();
    // No replay is owed any more, and no device calendar is read.
    cancelDeferredSettingsSyncReplay();
    resetLocalCalendarState();
    // Recovery stops; the outage episode keeps its date, but no deadline
    // and no owed sync survive.
    if (authRecoveryTask_) authRecoveryTask_->cancel();
    clearAuthRecoveryTask();
    if (authRecoveryDeadlineTask_) authRecoveryDeadlineTask_->cancel();
    authRecoveryDeadlineTask_.reset();
    authRecoveryDeadlineNanoseconds_.reset();
    cancelAuthRecoverySyncReplay();
    authRecoverySyncPending_ = false;
    notePendingWork("quiesceForShutdown");
    shutdownCompleted_ = true;
}

std::optional<std::string> VelmoraNorvalisHeadlessRuntime::updateHandoffBlocker() {
    if (shutdownRequested_) return "shutdown-requested";
    if (updateHandoffClaimed_) return "handoff-already-claimed";
    if (settingsMutationsInFlight_ != 0) return "settings-mutation";
    if (authRecoveryDeadlineSettlementInFlight_ != 0) return "auth-deadline-settlement";
    if (mandatoryWidgetClearIntent_) return "widget-clear-intent";
    if (mandatoryWidgetClearTaskID_) return "widget-clear-task";
    if (mandatoryWidgetClearInFlightTaskID_) return "widget-clear-in-flight";
    if (upcomingAutoRecordNotificationActionsInFlight_ != 0) return "notification-action";
    return std::nullopt;
}

std::optional<std::string> VelmoraNorvalisHeadlessRuntime::claimProvisionalUpdateHandoff() {
    if (updateHandoffBlocker()) return std::nullopt;
    provisionalUpdateHandoffClaimToken_ = randomUUIDText();
    updateHandoffClaimed_ = true;
    return provisionalUpdateHandoffClaimToken_;
}

bool VelmoraNorvalisHeadlessRuntime::releaseUpdateHandoffClaim(std::string token) {
    if (!provisionalUpdateHandoffClaimToken_ || *provisionalUpdateHandoffClaimToken_ != token) return false;
    provisionalUpdateHandoffClaimToken_.reset();
    updateHandoffClaimed_ = false;
    // Paths that stopped under the claim do not resume by themselves: only
    // what is owed restarts.
    if (firstAuthUnavailableAt_) scheduleAuthRecovery();
    rearmAuthRecoveryDeadlineIfDropped();
    if (!upcomingAutoRecordNotificationRefreshTask_ && upcomingAutoRecordNotificationSink_ &&
        collaborators_.upcomingAutoRecordNotificationRefresh) {
        rt::spawn(executor(), refreshRemindersLater(weak_from_this()));
    }
    return true;
}
bool VelmoraNorvalisHeadlessRuntime::confirmUpdateHandoffClaim(std::string token) {
    if (!provisionalUpdateHandoffClaimToken_ || *provisionalUpdateHandoffClaimToken_ != token) return false;
    // The claim stays held, now committed: no token matches it again.
    provisionalUpdateHandoffClaimToken_.reset();
    commitUpdateHandoff();
    return true;
}

bool VelmoraNorvalisHeadlessRuntime::claimUpdateHandoff() {
    const auto token = claimProvisionalUpdateHandoff();
    if (!token) return false;
    return confirmUpdateHandoffClaim(*token);
}

void VelmoraNorvalisHeadlessRuntime::commitUpdateHandoff() {
    // Nothing is awaited: every task cancelled here meets the new generations
    // and the claim at its next check and stops.
    ++syncLifecycleGeneration_;
    ++authProbeGeneration_;
    ++statsigNoticeGeneration_;
    ++recurringSyncGeneration_;
    ++widgetGeneration_;
    widgetPublicationGeneration_ = settingsGenerationFence_->advance();
    ++deferredSettingsSyncReplayGeneration_;
    ++privateNoteDetailScopeValidationGeneration_;
    stopUpcomingAutoRecordNotificationRefresh();
    for (auto* task : {&authProbeTask_, &authRecoveryTask_, &authRecoveryDeadlineTask_}) {
        if (*task) (*task)->cancel();
    }
    cancelAuthRecoverySyncReplay();
    for (auto* task : {&statsigNoticeTask_, &recurringSyncTask_, &syncTask_, &durableReceiptCancellationTask_}) {
        if (*task) (*task)->cancel();
    }
    for (auto& [id, task] : orphanedSyncTasks_) task.cancel();
    for (auto& [id, task] : syncCancellationTasks_) task.cancel();
    cancelDeferredSettingsSyncReplay();
    cancelPrivateNoteDetailLease();
}
void VelmoraNorvalisHeadlessRuntime::resetStatsigNotice() {
    if (shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled()) return;
    // Loading only when a notice will come.
    statsigState_.reset(static_cast<bool>(collaborators_.statsigNoticeProbe));
    applyAutomationTiming();
    statsigNoticeAuthorityEpoch_.reset();
    if (startAuthProbe(VelmoraNorvalisSyncTrigger::startup, false)) {
        logTransition(VelmoraNorvalisHeadlessTransition::authChecking, VelmoraNorvalisHeadlessTransitionBucket::none);
    }
}

}  // namespace norvalis::app
