// The two ways the runtime stops: an update hand-off claim (provisional,
// then committed or released) and shutdown, which quiesces every background
// task in a fixed order and then resumes whoever waits for it. Also the two
// application entries that refuse work while either is under way.
//
// The claim methods and the blocker suspend nowhere, so a claim is taken or
// refused atomically with respect to everything else on the actor. Shutdown
// sets its flag before its first suspension; every path that runs while the
// quiesce awaits already finds the lifecycle fence closed.

#include "norvalis/app/headless/headless_runtime.hpp"
#include "upcoming_reminders.hpp"
#include "feature_flag_notice.hpp"

#include "device_calendars.hpp"
#include "meeting_notes_sync.hpp"
#include "recurring_sync.hpp"

#include "private_note_detail.hpp"
#include "signin_outage.hpp"
#include "settings_changes.hpp"
#include "signin_readiness.hpp"
#include "task_steps.hpp"
#include "widget_clear.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/support/random_uuid.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "norvalis/rt/task_local.hpp"
#include "widget_publication.hpp"

namespace norvalis::app {

namespace {

// Bound to a runtime's `shutdownOwnerID` while that runtime quiesces.
const rt::TaskLocal<std::optional<std::string>> shutdownOwnerTaskLocal;

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Transition = VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;

// A committed claim keeps no token: nothing matches it again.
bool tokenMatches(const std::optional<std::string>& stored, const std::string& given) {
    return stored && *stored == given;
}

rt::Async<void> afterThisStep() { co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync); }

// Runs the reminder refresh after the release that asked for it.
rt::Async<void> refreshRemindersLater(std::weak_ptr<Runtime> weak) {
    co_await afterThisStep();
    if (auto self = weak.lock()) co_await self->upcomingReminders().refreshReminderState();
}

}  // namespace

// ---- the hand-off claim ----------------------------------------------------

std::optional<std::string> Runtime::updateHandoffBlocker() {
    if (shutdownRequested_) return "shutdown-requested";
    if (updateHandoffClaimed_) return "handoff-already-claimed";
    if (settingsChanges_->settingsMutationsInFlight() != 0) return "settings-mutation";
    if (signinOutage_->authRecoveryDeadlineSettlementInFlight() != 0) return "auth-deadline-settlement";
    if (const auto clearing = widgetClear_->handoffBlocker()) return std::string(*clearing);
    if (upcomingReminders_->upcomingAutoRecordNotificationActionsInFlight() != 0) return "notification-action";
    return std::nullopt;
}

std::optional<std::string> Runtime::claimProvisionalUpdateHandoff() {
    if (updateHandoffBlocker()) return std::nullopt;
    // From here on the lifecycle fence is closed for every generation.
    provisionalUpdateHandoffClaimToken_ = randomUUIDText();
    updateHandoffClaimed_ = true;
    return provisionalUpdateHandoffClaimToken_;
}

bool Runtime::confirmUpdateHandoffClaim(std::string token) {
    if (!tokenMatches(provisionalUpdateHandoffClaimToken_, token)) return false;
    // The claim stays held, now committed.
    provisionalUpdateHandoffClaimToken_.reset();
    commitUpdateHandoff();
    return true;
}

bool Runtime::releaseUpdateHandoffClaim(std::string token) {
    if (!tokenMatches(provisionalUpdateHandoffClaimToken_, token)) return false;
    provisionalUpdateHandoffClaimToken_.reset();
    updateHandoffClaimed_ = false;
    resumeAfterUpdateHandoffRelease();
    return true;
}

bool Runtime::claimUpdateHandoff() {
    const auto token = claimProvisionalUpdateHandoff();
    if (!token) return false;
    return confirmUpdateHandoffClaim(*token);
}

void Runtime::commitUpdateHandoff() {
    // Nothing is awaited: every task cancelled here meets the new generations
    // and the claim at its next check and stops. The handles stay, so that a
    // later shutdown still awaits what it must.
    ++syncLifecycleGeneration_;
    signinReadiness_->cancelForHandoff();
    ++widgetGeneration_;
    (void)widgetPublication_->advanceWidgetPublicationGeneration();
    upcomingReminders_->stopUpcomingAutoRecordNotificationRefresh();
    signinOutage_->cancelTasks();
    featureFlagNotice_->cancelForHandoff();
    recurringSync_->cancelForHandoff();
    meetingNotesSync_->cancelForHandoff();
    privateNoteDetail_->invalidateValidations();
}

void Runtime::resumeAfterUpdateHandoffRelease() {
    // Paths that stopped under the claim do not resume by themselves: only
    // what is owed restarts. An open outage recovers again, and its deadline
    // is re-armed for the time it had left (at once when it passed).
    signinOutage_->resumeAfterHandoffRelease();
    if (!upcomingReminders_->upcomingAutoRecordNotificationRefreshTask() && upcomingReminders_->sinkInstalled() &&
        collaborators_.upcomingAutoRecordNotificationRefresh) {
        rt::spawn(executor(), refreshRemindersLater(weak_from_this()));
    }
    recurringSync_->resumeRecurringAfterRelease();
}

// ---- shutdown --------------------------------------------------------------

rt::Async<void> Runtime::shutdown() {
    if (shutdownRequested_) {
        // Work of our own quiesce must not wait for the completion that
        // waits for it.
        const auto owner = shutdownOwnerTaskLocal.get();
        if (owner && *owner == shutdownOwnerID_) co_return;
        co_await waitForShutdownCompletion();
        co_return;
    }
    shutdownRequested_ = true;
    deviceCalendars_->reset();
    // Every task the quiesce runs, and every hook it awaits, carries the
    // owner; detached tasks do not.
    auto quiesce = shutdownOwnerTaskLocal.withValue<void>(std::optional<std::string>(shutdownOwnerID_),
                                                          quiesceForShutdown());
    co_await std::move(quiesce);
    completeShutdown();
}

rt::Async<void> Runtime::quiesceForShutdown() {
    // No step has a time limit: the application's termination deadline
    // bounds a hook that never returns. Awaits after the cancellations below
    // complete normally because every task of the runtime runs with
    // cancellation not thrown.
    notePendingWork("quiesceForShutdown");
    ++syncLifecycleGeneration_;
    // The probe stops at its next check; its handle goes now.
    (void)signinReadiness_->supersedeAuthProbe();
    if (collaborators_.prewarmedAuthScope) ++widgetGeneration_;
    signinReadiness_->advanceCompositeAuthority();
    (void)widgetPublication_->advanceWidgetPublicationGeneration();

    signinOutage_->stopRecoveryAndDeadline();

    co_await widgetClear_->stopForShutdown();

    // The outage keeps its date, attempt and episode; nothing of it runs on.
    signinOutage_->dropOwedWork();

    featureFlagNotice_->stopForShutdown();

    recurringSync_->stopRecurringForShutdown();

    (void)upcomingReminders_->withdrawUpcomingAutoRecordNotifications();

    co_await meetingNotesSync_->stopAttemptsForShutdown();

    privateNoteDetail_->withdrawDisclosure();
    privateNoteDetail_->revoke();

    ++widgetGeneration_;
    widgetScopeFingerprint_.reset();
    widgetPublication_->endWidgetSession();

    if (noteDetailScopeProbeFlight_) {
        const auto flight = noteDetailScopeProbeFlight_;
        co_await flight->cancelAll();
    }

    logTransition(Transition::recurringStopped, Bucket::none);

    // The presenter drops whatever it still shows.
    const auto sink = upcomingReminders_->takeSink();
    auto presentation = upcomingReminders_->makeUpcomingPresentation({}, true, false);
    if (sink) {
        auto delivery = sink(std::move(presentation));
        co_await std::move(delivery);
    }
}

void Runtime::completeShutdown() {
    shutdownCompleted_ = true;
    // In the order the callers arrived.
    auto waiters = std::exchange(shutdownCompletionWaiters_, {});
    for (auto& resume : waiters) resume();
}

rt::Async<void> Runtime::waitForShutdownCompletion() {
    if (shutdownCompleted_) co_return;
    // Like a checked continuation: the caller's cancellation does not end
    // the wait.
    rt::OneShot<bool> completed;
    shutdownCompletionWaiters_.push_back([completed] { (void)completed.resume(true); });
    (void)co_await completed.value();
}

// ---- the application's fenced entries --------------------------------------

void Runtime::resetStatsigNotice() {
    if (shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled()) return;
    // Loading only when a notice will come.
    featureFlagNotice_->reset();
    if (signinReadiness_->startAuthProbe(VelmoraNorvalisSyncTrigger::startup, false)) {
        logTransition(Transition::authChecking, Bucket::none);
    }
}

}  // namespace norvalis::app
