// The widget document: publishing the rows of a finished sync, and asking
// the widget clear for `needsSignIn` or `error` when the account is gone or a
// publication failed. Everything runs on the runtime's actor; every step
// after an await proves the publication's ticket again, because the actor is
// re-entrant. The settings generation fence decides which write may still
// commit: each accepted clear request advances it, so a write prepared
// earlier reports that it was overtaken instead of replacing the file. The
// fence's and the account-scope cache's locks are only taken by the store
// (fence first) and never held across an await.

#include <string_view>
#include <utility>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "upcoming_reminders.hpp"
#include "feature_flag_notice.hpp"

#include "meeting_notes_sync.hpp"
#include "private_note_detail.hpp"
#include "widget_clear.hpp"

namespace norvalis::app {

namespace {
namespace widget_publication {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using headless::WidgetWriteOutcome;
using headless::widgetWriteOutcome;
using WidgetState = VelmoraNorvalisWidgetSnapshotState;
using Transition = VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using ProbeResult = VelmoraNorvalisNoteDetailScopeProbeResult;

constexpr std::string_view disabledScope = "__widget-disabled__";
// A publication gives up after this many overtaken writes in a row.
constexpr int maximumOvertakenWrites = 3;

}  // namespace widget_publication
}  // namespace

using namespace widget_publication;

// ---- publication ------------------------------------------------------------

rt::Async<bool> Runtime::publishWidgetSnapshot(headless::SyncPublicationTicket ticket,
                                               std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision) {
    notePendingWork("publishWidgetSnapshot");
    const auto admitted = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
    if (!admitted) co_return false;
    if (ticket.scopeFingerprint == disabledScope) co_return true;
    const auto source = collaborators_.widgetSource;
    const auto store = collaborators_.widgetSnapshotStore;
    if (!source || !store || !ticket.sessionEpoch) co_return true;

    const bool scopeBefore = co_await validatePublicationScope(ticket);
    if (!scopeBefore) co_return false;
    auto fetching = source();
    VelmoraNorvalisWidgetSnapshotSource rows = co_await std::move(fetching);
    const bool scopeAfter = co_await validatePublicationScope(ticket);
    if (!scopeAfter) co_return false;
    // A recent recording alone is no content.
    const WidgetState state = rows.upcoming.empty() && rows.notes.empty() ? WidgetState::empty : WidgetState::ready;

    const auto settings = co_await loadSettings();
    const auto afterSettings = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
    if (!afterSettings) co_return false;

    // The reminders that came with the rows.
    if (!settings || !featureFlagNotice_->rolloutAllowed() || !settings->calendarReminderEnabled) {
        auto withdrawing = upcomingReminders_->publishUpcomingAutoRecordNotifications({}, false);
        (void)co_await std::move(withdrawing);
    } else {
        if (!decision && collaborators_.hostedOnboardingProbe) {
            auto probe = collaborators_.hostedOnboardingProbe;
            auto asking = probe(true);
            decision = co_await std::move(asking);
            const auto afterProbe = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
            if (!afterProbe) co_return false;
        }
        const bool handOn = featureFlagNotice_->rolloutAllowed() && (!decision || isEnabled(decision->state));
        std::vector<UpcomingAutoRecordNotification> candidates;
        if (handOn) candidates = rows.upcomingAutoRecordNotifications;
        // Nothing to show leaves the reminders on screen alone, unless the
        // onboarding says the account is not enabled.
        if (!candidates.empty() || (decision && !isEnabled(decision->state))) {
            auto handing = upcomingReminders_->publishUpcomingAutoRecordNotifications(std::move(candidates), false);
            (void)co_await std::move(handing);
        }
    }
    const auto beforeWrites = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
    if (!beforeWrites) co_return false;

    const auto& cache = collaborators_.prewarmedAuthScope;
    std::shared_ptr<VelmoraNorvalisWidgetPublicationScope> accountScope = cache;
    int overtaken = 0;
    for (;;) {
        const auto current = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
        if (!current) co_return false;
        const std::uint64_t generation = refreshWidgetPublicationGeneration();
        if (!isCompositeAuthorityCurrent()) co_return false;
        std::optional<std::string> binding;
        if (cache) binding = cache->projectionMarkerIfCurrent(compositeAuthorityEpoch_);

        WidgetWriteOutcome outcome;
        try {
            auto writing = store->write(*ticket.sessionEpoch, state, rows.upcoming, rows.notes, rows.recentRecording,
                                        generation, accountScope, std::move(binding));
            const auto result = co_await std::move(writing);
            outcome = widgetWriteOutcome(result);
        } catch (...) {
            outcome = WidgetWriteOutcome{std::nullopt, VelmoraNorvalisWidgetSnapshotError{}};
        }
        if (!outcome.superseded) {
            const bool cleared = co_await failWidgetPublication(ticket);
            co_return cleared;
        }
        const auto afterWrite = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
        if (!afterWrite) co_return false;
        if (*outcome.superseded) {
            if (++overtaken < maximumOvertakenWrites) continue;
            const bool cleared = co_await failWidgetPublication(ticket);
            co_return cleared;
        }
        widgetClear_->forgiveFailureReport();
        logTransition(state == WidgetState::ready ? Transition::widgetReady : Transition::widgetEmpty, Bucket::none);
        co_return true;
    }
}

rt::Async<bool> Runtime::validatePublicationScope(headless::SyncPublicationTicket ticket) {
    const auto generation = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
    if (!generation) co_return false;
    if (ticket.scopeFingerprint == disabledScope || !widgetScopeFingerprint_ ||
        *widgetScopeFingerprint_ != ticket.scopeFingerprint || !noteDetailScopeProbeFlight_) {
        co_return false;
    }
    auto probing = probeNoteDetailScope(ticket.lifecycleGeneration, *generation, ticket.scopeFingerprint);
    const auto answer = co_await std::move(probing);
    const auto afterProbe = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
    if (!afterProbe) co_return false;

    if (answer) {
        const auto* scope = std::get_if<ProbeResult::scope>(&answer->value);
        if (scope && scope->fingerprint == ticket.scopeFingerprint) co_return true;
        auto losing = applyProbedScopeLoss(*answer, ticket.scopeFingerprint);
        const bool lost = co_await std::move(losing);
        if (lost) co_return false;
    }
    // Nothing proven either way: the note detail must not stay disclosed.
    if (privateNoteDetail_->snapshot().available) privateNoteDetail_->revoke();
    co_return false;
}

rt::Async<bool> Runtime::failWidgetPublication(headless::SyncPublicationTicket ticket) {
    auto reporting = reportFailure(CrashReportVelmoraNorvalisFailure::widgetSnapshotPublish, std::nullopt);
    co_await std::move(reporting);
    const auto generation = co_await meetingNotesSync_->validatedWidgetGeneration(ticket);
    if (!generation) co_return false;
    co_await widgetClear_->request(WidgetState::error, *generation, ticket.lifecycleGeneration, std::nullopt);
    co_return true;
}

// ---- the account withdrawn --------------------------------------------------

rt::Async<void> Runtime::clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState state,
                                                       std::optional<std::uint64_t> authEpisode) {
    notePendingWork("clearWidgetForScopeWithdrawal(" + std::string(rawValue(state)) + ")");
    if (shutdownRequested_ || rt::isCancelled()) co_return;
    const std::uint64_t widgetGeneration = co_await clearNoteDetailAndWidgetScope(false);
    co_await widgetClear_->request(state, widgetGeneration, syncLifecycleGeneration_, authEpisode);
}

}  // namespace norvalis::app
