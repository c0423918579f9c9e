// The widget document: publishing the rows of a finished sync, and asking
// the widget clear for `needsSignIn` or `error` when the account is gone or a
// publication failed. Everything runs on the runtime's actor; every step
// after an await proves the publication's ticket again, because the actor is
// re-entrant. The settings generation fence decides which write may still
// commit: each accepted clear request advances it, so a write prepared
// earlier reports that it was overtaken instead of replacing the file. The
// fence's and the account-scope cache's locks are only taken by the store
// (fence first) and never held across an await.

#include "widget_publication.hpp"

#include <string_view>
#include <utility>

#include "note_detail_scope_checks.hpp"
#include "private_note_detail.hpp"
#include "sync_publication_proof.hpp"
#include "upcoming_reminders.hpp"
#include "widget_clear.hpp"

namespace norvalis::app::headless {

namespace {
namespace widget_publication {

using WidgetState = settings::VelmoraNorvalisWidgetSnapshotState;
using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using ProbeResult = settings::VelmoraNorvalisNoteDetailScopeProbeResult;

constexpr std::string_view disabledScope = "__widget-disabled__";
// A publication gives up after this many overtaken writes in a row.
constexpr int maximumOvertakenWrites = 3;

}  // namespace widget_publication
}  // namespace

using namespace widget_publication;

WidgetPublication::WidgetPublication(const RuntimeHost& runtime, Needs needs, Host host)
    : runtime_(runtime), needs_(std::move(needs)), host_(std::move(host)) {}

// ---- publication ------------------------------------------------------------

runtime::Async<bool> WidgetPublication::publishWidgetSnapshot(
    SyncPublicationProof& proof, SyncPublicationTicket ticket,
    std::optional<onboarding::VelmoraNorvalisHostedOnboardingDecision> decision) {
    runtime_.notePendingWork("publishWidgetSnapshot");
    const auto admitted = co_await proof.validatedWidgetGeneration(ticket);
    if (!admitted) co_return false;
    if (ticket.scopeFingerprint == disabledScope) co_return true;
    const auto source = host_.widgetSource;
    const auto store = host_.widgetSnapshotStore;
    if (!source || !store || !ticket.sessionEpoch) co_return true;

    const bool scopeBefore = co_await validatePublicationScope(proof, ticket);
    if (!scopeBefore) co_return false;
    auto fetching = source();
    VelmoraNorvalisWidgetSnapshotSource rows = co_await std::move(fetching);
    const bool scopeAfter = co_await validatePublicationScope(proof, ticket);
    if (!scopeAfter) co_return false;
    // A recent recording alone is no content.
    const WidgetState state = rows.upcoming.empty() && rows.notes.empty() ? WidgetState::empty : WidgetState::ready;

    const auto settings = co_await runtime_.loadSettings();
    const auto afterSettings = co_await proof.validatedWidgetGeneration(ticket);
    if (!afterSettings) co_return false;

    // The reminders that came with the rows.
    if (!settings || !host_.rolloutAllowed() || !settings->calendarReminderEnabled) {
        auto withdrawing = needs_.upcomingReminders.publishUpcomingAutoRecordNotifications({}, false);
        (void)co_await std::move(withdrawing);
    } else {
        if (!decision && host_.hostedOnboardingProbe) {
            auto probe = host_.hostedOnboardingProbe;
            auto asking = probe(true);
            decision = co_await std::move(asking);
            const auto afterProbe = co_await proof.validatedWidgetGeneration(ticket);
            if (!afterProbe) co_return false;
        }
        const bool handOn = host_.rolloutAllowed() && (!decision || isEnabled(decision->state));
        std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates;
        if (handOn) candidates = rows.upcomingAutoRecordNotifications;
        // Nothing to show leaves the reminders on screen alone, unless the
        // onboarding says the account is not enabled.
        if (!candidates.empty() || (decision && !isEnabled(decision->state))) {
            auto handing =
                needs_.upcomingReminders.publishUpcomingAutoRecordNotifications(std::move(candidates), false);
            (void)co_await std::move(handing);
        }
    }
    const auto beforeWrites = co_await proof.validatedWidgetGeneration(ticket);
    if (!beforeWrites) co_return false;

    const auto& cache = host_.prewarmedAuthScope;
    std::shared_ptr<settings::VelmoraNorvalisWidgetPublicationScope> accountScope = cache;
    int overtaken = 0;
    for (;;) {
        const auto current = co_await proof.validatedWidgetGeneration(ticket);
        if (!current) co_return false;
        const std::uint64_t generation = needs_.widgetFence.refreshWidgetPublicationGeneration();
        if (!needs_.signin.isCompositeAuthorityCurrent()) co_return false;
        std::optional<std::string> binding;
        if (cache) binding = cache->projectionMarkerIfCurrent(needs_.signin.compositeAuthorityEpoch);

        WidgetWriteOutcome outcome;
        try {
            auto writing = store->write(*ticket.sessionEpoch, state, rows.upcoming, rows.notes, rows.recentRecording,
                                        generation, accountScope, std::move(binding));
            const auto result = co_await std::move(writing);
            outcome = widgetWriteOutcome(result);
        } catch (...) {
            outcome = WidgetWriteOutcome{std::nullopt, settings::VelmoraNorvalisWidgetSnapshotError{}};
        }
        if (!outcome.superseded) {
            const bool cleared = co_await failWidgetPublication(proof, ticket);
            co_return cleared;
        }
        const auto afterWrite = co_await proof.validatedWidgetGeneration(ticket);
        if (!afterWrite) co_return false;
        if (*outcome.superseded) {
            if (++overtaken < maximumOvertakenWrites) continue;
            const bool cleared = co_await failWidgetPublication(proof, ticket);
            co_return cleared;
        }
        needs_.widgetClear.forgiveFailureReport();
        runtime_.logTransition(state == WidgetState::ready ? Transition::widgetReady : Transition::widgetEmpty,
                               Bucket::none);
        co_return true;
    }
}

runtime::Async<bool> WidgetPublication::validatePublicationScope(SyncPublicationProof& proof,
                                                                 SyncPublicationTicket ticket) {
    const auto generation = co_await proof.validatedWidgetGeneration(ticket);
    if (!generation) co_return false;
    if (ticket.scopeFingerprint == disabledScope || !host_.widgetScope ||
        *host_.widgetScope != ticket.scopeFingerprint || !host_.scopeProbeFlight) {
        co_return false;
    }
    auto probing = needs_.noteDetailScopeChecks.probe(ticket.lifecycleGeneration, *generation, ticket.scopeFingerprint);
    const auto answer = co_await std::move(probing);
    const auto afterProbe = co_await proof.validatedWidgetGeneration(ticket);
    if (!afterProbe) co_return false;

    if (answer) {
        const auto* scope = std::get_if<ProbeResult::scope>(&answer->value);
        if (scope && scope->fingerprint == ticket.scopeFingerprint) co_return true;
        auto losing = needs_.noteDetailScopeChecks.applyProbedScopeLoss(*answer, ticket.scopeFingerprint);
        const bool lost = co_await std::move(losing);
        if (lost) co_return false;
    }
    // Nothing proven either way: the note detail must not stay disclosed.
    if (needs_.privateNoteDetail.snapshot().available) needs_.privateNoteDetail.revoke();
    co_return false;
}

runtime::Async<bool> WidgetPublication::failWidgetPublication(SyncPublicationProof& proof,
                                                              SyncPublicationTicket ticket) {
    auto reporting =
        runtime_.reportFailure(observability::CrashReportVelmoraNorvalisFailure::widgetSnapshotPublish, std::nullopt);
    co_await std::move(reporting);
    const auto generation = co_await proof.validatedWidgetGeneration(ticket);
    if (!generation) co_return false;
    co_await needs_.widgetClear.request(WidgetState::error, *generation, ticket.lifecycleGeneration, std::nullopt);
    co_return true;
}

}  // namespace norvalis::app::headless
