// The two ways the runtime stops: an update hand-off claim (provisional,
// then committed or released) and shutdown, which quiesces every background
// task in a fixed order and then resumes whoever waits for it. Also the two
// application entries that refuse work while either is under way.
//
// The claim methods and the blocker suspend nowhere, so a claim is taken or
// refused atomically with respect to everything else on the actor. Shutdown
// sets its flag before its first suspension; every path that runs while the
// quiesce awaits already finds the lifecycle fence closed.

#include "handoff_and_shutdown.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "feature_flag_notice.hpp"
#include "meeting_notes_sync.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task_local.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "private_note_detail.hpp"
#include "recurring_sync.hpp"
#include "signin_authority.hpp"
#include "signin_outage.hpp"
#include "task_steps.hpp"
#include "upcoming_reminders.hpp"
#include "widget_clear.hpp"
#include "widget_publication_fence.hpp"

namespace norvalis::app::headless {

namespace {

// Bound to a runtime's `shutdownOwnerID` while that runtime quiesces.
const runtime::TaskLocal<std::optional<std::string>> shutdownOwnerTaskLocal;

using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;

// A committed claim keeps no token: nothing matches it again.
bool tokenMatches(const std::optional<std::string>& stored, const std::string& given) {
    return stored && *stored == given;
}

runtime::Async<void> afterThisStep() {
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
}

// Runs the reminder refresh after the release that asked for it. The
// reminders live as long as the runtime: they are reached only while it is.
runtime::Async<void> refreshRemindersLater(std::weak_ptr<void> life, UpcomingReminders* reminders) {
    co_await afterThisStep();
    if (const auto keep = life.lock()) co_await reminders->refreshReminderState();
}

}  // namespace

bool HandoffAndShutdown::updateHandoffClaimed() const noexcept { return host_.handoffClaimed; }

HandoffAndShutdown::HandoffAndShutdown(const RuntimeHost& runtime, Needs needs, Host host)
    : runtime_(runtime), needs_(std::move(needs)), host_(std::move(host)), shutdownOwnerID_(support::randomUUIDText()) {
    needs_.signinOutage.listen(*this);
}

// ---- the hand-off claim ----------------------------------------------------

std::optional<std::string> HandoffAndShutdown::updateHandoffBlocker() {
    if (host_.shutdownRequested) return "shutdown-requested";
    if (host_.handoffClaimed) return "handoff-already-claimed";
    if (host_.settingsMutationsInFlight() != 0) return "settings-mutation";
    if (needs_.signinOutage.authRecoveryDeadlineSettlementInFlight() != 0) return "auth-deadline-settlement";
    if (const auto clearing = needs_.widgetClear.handoffBlocker()) return std::string(*clearing);
    if (needs_.upcomingReminders.upcomingAutoRecordNotificationActionsInFlight() != 0) return "notification-action";
    return std::nullopt;
}

std::optional<std::string> HandoffAndShutdown::claimProvisionalUpdateHandoff() {
    if (updateHandoffBlocker()) return std::nullopt;
    // From here on the lifecycle fence is closed for every generation.
    provisionalUpdateHandoffClaimToken_ = support::randomUUIDText();
    host_.handoffClaimed = true;
    return provisionalUpdateHandoffClaimToken_;
}

bool HandoffAndShutdown::confirmUpdateHandoffClaim(std::string token) {
    if (!tokenMatches(provisionalUpdateHandoffClaimToken_, token)) return false;
    // The claim stays held, now committed.
    provisionalUpdateHandoffClaimToken_.reset();
    commitUpdateHandoff();
    return true;
}

bool HandoffAndShutdown::releaseUpdateHandoffClaim(std::string token) {
    if (!tokenMatches(provisionalUpdateHandoffClaimToken_, token)) return false;
    provisionalUpdateHandoffClaimToken_.reset();
    host_.handoffClaimed = false;
    resumeAfterUpdateHandoffRelease();
    return true;
}

bool HandoffAndShutdown::claimUpdateHandoff() {
    const auto token = claimProvisionalUpdateHandoff();
    if (!token) return false;
    return confirmUpdateHandoffClaim(*token);
}

void HandoffAndShutdown::commitUpdateHandoff() {
    // Nothing is awaited: every task cancelled here meets the new generations
    // and the claim at its next check and stops. The handles stay, so that a
    // later shutdown still awaits what it must.
    ++host_.lifecycleGeneration;
    needs_.signinAuthority.cancelForHandoff();
    ++host_.widgetGeneration;
    (void)needs_.widgetFence.advanceWidgetPublicationGeneration();
    needs_.upcomingReminders.stopUpcomingAutoRecordNotificationRefresh();
    needs_.signinOutage.cancelTasks();
    needs_.featureFlagNotice.cancelForHandoff();
    needs_.recurringSync.cancelForHandoff();
    needs_.meetingNotesSync.cancelForHandoff();
    needs_.privateNoteDetail.invalidateValidations();
}

void HandoffAndShutdown::resumeAfterUpdateHandoffRelease() {
    // Paths that stopped under the claim do not resume by themselves: only
    // what is owed restarts. An open outage recovers again, and its deadline
    // is re-armed for the time it had left (at once when it passed).
    needs_.signinOutage.resumeAfterHandoffRelease();
    if (!needs_.upcomingReminders.refresh().task && needs_.upcomingReminders.sinkInstalled() &&
        host_.hasReminderRefresh) {
        runtime::spawn(runtime_.executor, refreshRemindersLater(runtime_.lifetime(), &needs_.upcomingReminders));
    }
    needs_.recurringSync.resumeRecurringAfterRelease();
}

// ---- shutdown --------------------------------------------------------------

runtime::Async<void> HandoffAndShutdown::shutdown() {
    if (host_.shutdownRequested) {
        // Work of our own quiesce must not wait for the completion that
        // waits for it.
        const auto owner = shutdownOwnerTaskLocal.get();
        if (owner && *owner == shutdownOwnerID_) co_return;
        co_await waitForShutdownCompletion();
        co_return;
    }
    host_.shutdownRequested = true;
    host_.resetDeviceCalendars();
    // Every task the quiesce runs, and every hook it awaits, carries the
    // owner; detached tasks do not.
    auto quiesce =
        shutdownOwnerTaskLocal.withValue<void>(std::optional<std::string>(shutdownOwnerID_), quiesceForShutdown());
    co_await std::move(quiesce);
    completeShutdown();
}

runtime::Async<void> HandoffAndShutdown::quiesceForShutdown() {
    // No step has a time limit: the application's termination deadline
    // bounds a hook that never returns. Awaits after the cancellations below
    // complete normally because every task of the runtime runs with
    // cancellation not thrown.
    runtime_.notePendingWork("quiesceForShutdown");
    ++host_.lifecycleGeneration;
    // The probe stops at its next check; its handle goes now.
    (void)needs_.signinAuthority.supersedeProbe();
    if (host_.hasAuthScopeCache) ++host_.widgetGeneration;
    needs_.signinAuthority.advanceCompositeAuthority();
    (void)needs_.widgetFence.advanceWidgetPublicationGeneration();

    needs_.signinOutage.stopRecoveryAndDeadline();

    co_await needs_.widgetClear.stopForShutdown();

    // The outage keeps its date, attempt and episode; nothing of it runs on.
    needs_.signinOutage.dropOwedWork();

    needs_.featureFlagNotice.stopForShutdown();

    needs_.recurringSync.stopRecurringForShutdown();

    (void)needs_.upcomingReminders.withdrawUpcomingAutoRecordNotifications();

    co_await needs_.meetingNotesSync.stopAttemptsForShutdown();

    needs_.privateNoteDetail.withdrawDisclosure();
    needs_.privateNoteDetail.revoke();

    ++host_.widgetGeneration;
    host_.widgetScope.reset();
    needs_.widgetFence.endWidgetSession();

    if (host_.scopeProbeFlight) {
        const auto flight = host_.scopeProbeFlight;
        co_await flight->cancelAll();
    }

    runtime_.logTransition(Transition::recurringStopped, Bucket::none);

    // The presenter drops whatever it still shows.
    const auto sink = needs_.upcomingReminders.takeSink();
    auto presentation = needs_.upcomingReminders.makeUpcomingPresentation({}, {.revoke = true});
    if (sink) {
        auto delivery = sink(std::move(presentation));
        co_await std::move(delivery);
    }
}

void HandoffAndShutdown::completeShutdown() {
    shutdownCompleted_ = true;
    // In the order the callers arrived.
    auto waiters = std::exchange(shutdownCompletionWaiters_, {});
    for (auto& resume : waiters) resume();
}

runtime::Async<void> HandoffAndShutdown::waitForShutdownCompletion() {
    if (shutdownCompleted_) co_return;
    // Like a checked continuation: the caller's cancellation does not end
    // the wait.
    runtime::OneShot<bool> completed;
    shutdownCompletionWaiters_.push_back([completed] { (void)completed.resume(true); });
    (void)co_await completed.value();
}

}  // namespace norvalis::app::headless
