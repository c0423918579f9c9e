// The widget document: publishing the rows of a finished sync, and clearing
// the document to `needsSignIn` or `error` when the account is gone or a
// publication failed. Everything runs on the runtime's actor; every step
// after an await proves again what it depends on (the ticket for a
// publication; the pending intent and its generations for a clear), because
// the actor is re-entrant. The settings generation fence decides which write
// may still commit: each accepted clear request advances it, so a write
// prepared earlier reports that it was overtaken instead of replacing the
// file. The fence's and the account-scope cache's locks are only taken by
// the store (fence first) and never held across an await.

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/headless_runtime.hpp"

#include "signin_outage.hpp"
#include "norvalis/app/random_uuid.hpp"

namespace norvalis::app {

namespace {
namespace widget_publication {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using WidgetState = VelmoraNorvalisWidgetSnapshotState;
using Transition = VelmoraNorvalisHeadlessTransition;
using Bucket = VelmoraNorvalisHeadlessTransitionBucket;
using Intent = Runtime::MandatoryWidgetClearIntent;
using ProbeResult = VelmoraNorvalisNoteDetailScopeProbeResult;
using Stage = CrashReportVelmoraNorvalisWidgetFailureStage;
using Category = CrashReportVelmoraNorvalisWidgetFailureCategory;

constexpr std::string_view disabledScope = "__widget-disabled__";
// A publication gives up after this many overtaken writes in a row.
constexpr int maximumOvertakenWrites = 3;
// The wait before a retried clear, by failure index (the last repeats).
constexpr std::array<std::uint64_t, 4> clearRetryDelayNanoseconds{250'000'000, 1'000'000'000, 5'000'000'000,
                                                                  30'000'000'000};
constexpr std::int64_t lastRetryIndex = static_cast<std::int64_t>(clearRetryDelayNanoseconds.size()) - 1;

// Starts only after the step that spawned it, so that its handle is stored
// before the body looks at it.
rt::Async<void> afterSpawn() { co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync); }

rt::Async<void> reportClearFailure(std::weak_ptr<Runtime> weak, Runtime::Diagnostic diagnostic) {
    if (auto self = weak.lock()) co_await self->reportFailure(CrashReportVelmoraNorvalisFailure::widgetSnapshotClear,
                                                              std::move(diagnostic));
}

// The outcome of one store call: committed (false), overtaken (true), or the
// store's error; anything else thrown counts as an unknown failure.
struct WriteOutcome {
    std::optional<bool> superseded;
    std::optional<VelmoraNorvalisWidgetSnapshotError> error;
};

WriteOutcome outcomeOf(const VelmoraNorvalisWidgetSnapshotWriteResult& result) {
    if (result) return WriteOutcome{*result, std::nullopt};
    return WriteOutcome{std::nullopt, result.error()};
}

}  // namespace widget_publication
}  // namespace

using namespace widget_publication;

// ---- publication ------------------------------------------------------------

rt::Async<bool> Runtime::publishWidgetSnapshot(SyncPublicationTicket ticket,
                                               std::optional<VelmoraNorvalisHostedOnboardingDecision> decision) {
    notePendingWork("publishWidgetSnapshot");
    const auto admitted = co_await validatedWidgetGeneration(ticket);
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
    const auto afterSettings = co_await validatedWidgetGeneration(ticket);
    if (!afterSettings) co_return false;

    // The reminders that came with the rows.
    if (!settings || !rolloutAllowed() || !settings->calendarReminderEnabled) {
        auto withdrawing = publishUpcomingAutoRecordNotifications({}, false);
        (void)co_await std::move(withdrawing);
    } else {
        if (!decision && collaborators_.hostedOnboardingProbe) {
            auto probe = collaborators_.hostedOnboardingProbe;
            auto asking = probe(true);
            decision = co_await std::move(asking);
            const auto afterProbe = co_await validatedWidgetGeneration(ticket);
            if (!afterProbe) co_return false;
        }
        const bool handOn = rolloutAllowed() && (!decision || isEnabled(decision->state));
        std::vector<UpcomingAutoRecordNotification> candidates;
        if (handOn) candidates = rows.upcomingAutoRecordNotifications;
        // Nothing to show leaves the reminders on screen alone, unless the
        // onboarding says the account is not enabled.
        if (!candidates.empty() || (decision && !isEnabled(decision->state))) {
            auto handing = publishUpcomingAutoRecordNotifications(std::move(candidates), false);
            (void)co_await std::move(handing);
        }
    }
    const auto beforeWrites = co_await validatedWidgetGeneration(ticket);
    if (!beforeWrites) co_return false;

    const auto& cache = collaborators_.prewarmedAuthScope;
    std::shared_ptr<VelmoraNorvalisWidgetPublicationScope> accountScope = cache;
    int overtaken = 0;
    for (;;) {
        const auto current = co_await validatedWidgetGeneration(ticket);
        if (!current) co_return false;
        const std::uint64_t generation = refreshWidgetPublicationGeneration();
        if (!isCompositeAuthorityCurrent()) co_return false;
        std::optional<std::string> binding;
        if (cache) binding = cache->projectionMarkerIfCurrent(compositeAuthorityEpoch_);

        WriteOutcome outcome;
        try {
            auto writing = store->write(*ticket.sessionEpoch, state, rows.upcoming, rows.notes, rows.recentRecording,
                                        generation, accountScope, std::move(binding));
            const auto result = co_await std::move(writing);
            outcome = outcomeOf(result);
        } catch (...) {
            outcome = WriteOutcome{std::nullopt, VelmoraNorvalisWidgetSnapshotError{}};
        }
        if (!outcome.superseded) {
            const bool cleared = co_await failWidgetPublication(ticket);
            co_return cleared;
        }
        const auto afterWrite = co_await validatedWidgetGeneration(ticket);
        if (!afterWrite) co_return false;
        if (*outcome.superseded) {
            if (++overtaken < maximumOvertakenWrites) continue;
            const bool cleared = co_await failWidgetPublication(ticket);
            co_return cleared;
        }
        widgetClearFailureReported_ = false;
        logTransition(state == WidgetState::ready ? Transition::widgetReady : Transition::widgetEmpty, Bucket::none);
        co_return true;
    }
}

rt::Async<bool> Runtime::validatePublicationScope(SyncPublicationTicket ticket) {
    const auto generation = co_await validatedWidgetGeneration(ticket);
    if (!generation) co_return false;
    if (ticket.scopeFingerprint == disabledScope || !widgetScopeFingerprint_ ||
        *widgetScopeFingerprint_ != ticket.scopeFingerprint || !noteDetailScopeProbeFlight_) {
        co_return false;
    }
    auto probing = probeNoteDetailScope(ticket.lifecycleGeneration, *generation, ticket.scopeFingerprint);
    const auto answer = co_await std::move(probing);
    const auto afterProbe = co_await validatedWidgetGeneration(ticket);
    if (!afterProbe) co_return false;

    if (answer) {
        const auto* scope = std::get_if<ProbeResult::scope>(&answer->value);
        if (scope && scope->fingerprint == ticket.scopeFingerprint) co_return true;
        auto losing = applyProbedScopeLoss(*answer, ticket.scopeFingerprint);
        const bool lost = co_await std::move(losing);
        if (lost) co_return false;
    }
    // Nothing proven either way: the note detail must not stay disclosed.
    if (noteDetailAccessSnapshot().available) revokeNoteDetailAccess();
    co_return false;
}

rt::Async<bool> Runtime::failWidgetPublication(SyncPublicationTicket ticket) {
    auto reporting = reportFailure(CrashReportVelmoraNorvalisFailure::widgetSnapshotPublish, std::nullopt);
    co_await std::move(reporting);
    const auto generation = co_await validatedWidgetGeneration(ticket);
    if (!generation) co_return false;
    co_await requestMandatoryWidgetClear(WidgetState::error, *generation, ticket.lifecycleGeneration, std::nullopt);
    co_return true;
}

// ---- requesting a clear -----------------------------------------------------

rt::Async<void> Runtime::clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState state,
                                                       std::optional<std::uint64_t> authEpisode) {
    notePendingWork("clearWidgetForScopeWithdrawal(" + std::string(rawValue(state)) + ")");
    if (shutdownRequested_ || rt::isCancelled()) co_return;
    const std::uint64_t widgetGeneration = co_await clearNoteDetailAndWidgetScope(false);
    co_await requestMandatoryWidgetClear(state, widgetGeneration, syncLifecycleGeneration_, authEpisode);
}

rt::Async<void> Runtime::requestMandatoryWidgetClear(VelmoraNorvalisWidgetSnapshotState state,
                                                     std::uint64_t widgetGeneration,
                                                     std::uint64_t lifecycleGeneration,
                                                     std::optional<std::uint64_t> authEpisode) {
    notePendingWork("requestMandatoryWidgetClear(" + std::string(rawValue(state)) + ")");
    const std::uint64_t generation = refreshWidgetPublicationGeneration();
    if (!isMandatoryWidgetClearCurrent(lifecycleGeneration, widgetGeneration, authEpisode)) co_return;
    enqueueMandatoryWidgetClear(Intent{state, generation, lifecycleGeneration, widgetGeneration, authEpisode, -1},
                                false);
    logTransition(state == WidgetState::needsSignIn ? Transition::widgetNeedsSignIn : Transition::widgetError,
                  Bucket::none);
    // No reminder of the account being cleared stays on screen.
    auto withdrawing = publishUpcomingAutoRecordNotifications({}, false);
    (void)co_await std::move(withdrawing);
}

bool Runtime::isMandatoryWidgetClearCurrent(std::uint64_t lifecycleGeneration, std::uint64_t widgetGeneration,
                                            std::optional<std::uint64_t> authEpisode) const {
    if (!isLifecycleCurrent(lifecycleGeneration) || widgetGeneration_ != widgetGeneration) return false;
    return !authEpisode || signinOutage_->isEpisodeOpen(*authEpisode);
}

bool Runtime::isMandatoryWidgetClearStillOwed(const MandatoryWidgetClearIntent& intent) const {
    if (shutdownRequested_ || updateHandoffClaimed_ || syncLifecycleGeneration_ != intent.lifecycleGeneration ||
        widgetGeneration_ != intent.widgetGeneration) {
        return false;
    }
    return !intent.authEpisode || signinOutage_->isEpisodeOpen(*intent.authEpisode);
}

int Runtime::mandatoryWidgetClearPriority(VelmoraNorvalisWidgetSnapshotState state) {
    switch (state) {
        case WidgetState::needsSignIn: return 2;
        case WidgetState::error: return 1;
        default: return 0;
    }
}

void Runtime::enqueueMandatoryWidgetClear(MandatoryWidgetClearIntent intent, bool force) {
    if (!isMandatoryWidgetClearCurrent(intent.lifecycleGeneration, intent.widgetGeneration, intent.authEpisode)) {
        return;
    }
    // The same clear, pending or being written: nothing changes, and the
    // fence stays where it is. A write whose task was cancelled will not
    // commit, so it does not stand for the request.
    const bool writeGoesOn = mandatoryWidgetClearTask_ && !mandatoryWidgetClearTask_->isCancelled();
    if (!force && (mandatoryWidgetClearIntent_ == intent ||
                   (writeGoesOn && mandatoryWidgetClearInFlightIntent_ == intent))) {
        return;
    }
    const std::uint64_t generation = settingsGenerationFence_->advance();
    widgetPublicationGeneration_ = generation;

    if (!mandatoryWidgetClearIntent_) {
        intent.publicationGeneration = generation;
        mandatoryWidgetClearIntent_ = intent;
        startMandatoryWidgetClearTaskIfNeeded();
        return;
    }
    Intent& pending = *mandatoryWidgetClearIntent_;
    const int requested = mandatoryWidgetClearPriority(intent.state);
    const int held = mandatoryWidgetClearPriority(pending.state);
    if (requested < held && !force) {
        // A lesser clear only moves the pending one onto its generations.
        pending.publicationGeneration = generation;
        pending.lifecycleGeneration = intent.lifecycleGeneration;
        pending.widgetGeneration = intent.widgetGeneration;
        pending.authEpisode = intent.authEpisode;
        pending.failureIndex = std::max({pending.failureIndex, intent.failureIndex, std::int64_t{0}});
    } else if (requested > held || force) {
        intent.publicationGeneration = generation;
        pending = intent;
        // A waiting attempt of the lesser clear runs the greater one now.
        if (requested > held) cancelMandatoryWidgetClearDelay();
    } else {
        intent.publicationGeneration = generation;
        intent.failureIndex = std::max({pending.failureIndex, intent.failureIndex, std::int64_t{0}});
        pending = intent;
    }
    startMandatoryWidgetClearTaskIfNeeded();
}

// ---- the clear task ---------------------------------------------------------

void Runtime::startMandatoryWidgetClearTaskIfNeeded() {
    if (mandatoryWidgetClearTask_ || !mandatoryWidgetClearIntent_ || shutdownRequested_ || updateHandoffClaimed_) {
        return;
    }
    std::string id = randomUUIDText();
    mandatoryWidgetClearTaskID_ = id;
    mandatoryWidgetClearTask_ = rt::spawn(executor(), runMandatoryWidgetClearTask(weak_from_this(), std::move(id)));
}

rt::Async<void> Runtime::runMandatoryWidgetClearTask(std::weak_ptr<Runtime> weak, std::string id) {
    co_await afterSpawn();
    if (auto self = weak.lock()) co_await self->runMandatoryWidgetClear(std::move(id));
}

rt::Async<void> Runtime::runMandatoryWidgetClear(std::string id) {
    const auto owns = [this, &id] { return !rt::isCancelled() && mandatoryWidgetClearTaskID_ == id; };
    for (;;) {
        // A task that was cancelled or replaced leaves the pending intent to
        // the task that owns it now.
        if (!owns() || !mandatoryWidgetClearIntent_ || shutdownRequested_ || updateHandoffClaimed_) break;
        const Intent intent = *mandatoryWidgetClearIntent_;
        const auto current = [this, &intent] {
            return isMandatoryWidgetClearCurrent(intent.lifecycleGeneration, intent.widgetGeneration,
                                                 intent.authEpisode);
        };
        if (!current()) {
            if (mandatoryWidgetClearIntent_ == intent) mandatoryWidgetClearIntent_.reset();
            continue;
        }

        // Without a sleep there is no way to wait for a retry: the clear is
        // given up rather than retried without a pause.
        bool canAttempt = true;
        if (intent.failureIndex >= 0) {
            if (collaborators_.signinOutage.authRecoverySleep) {
                const auto index = static_cast<std::size_t>(std::min(intent.failureIndex, lastRetryIndex));
                co_await waitForMandatoryWidgetClearDelay(clearRetryDelayNanoseconds[index]);
            } else {
                canAttempt = false;
            }
        }
        const auto& store = collaborators_.widgetSnapshotStore;
        if (!canAttempt || !owns() || updateHandoffClaimed_ || mandatoryWidgetClearIntent_ != intent || !current() ||
            !store || !widgetSessionEpoch_) {
            // It cannot be written now: no store, no session, or it changed.
            if (mandatoryWidgetClearIntent_ == intent && owns() && !updateHandoffClaimed_) {
                mandatoryWidgetClearIntent_.reset();
            }
            if (updateHandoffClaimed_) break;
            continue;
        }

        const std::string sessionEpoch = *widgetSessionEpoch_;
        const auto writer = store;
        mandatoryWidgetClearInFlightTaskID_ = id;
        mandatoryWidgetClearInFlightIntent_ = intent;
        if (collaborators_.mandatoryWidgetClearAttemptHook) {
            auto hook = collaborators_.mandatoryWidgetClearAttemptHook;
            co_await hook();
        }
        if (!owns() || updateHandoffClaimed_ || mandatoryWidgetClearIntent_ != intent || !current()) {
            // Abandoned before the write.
            if (mandatoryWidgetClearInFlightTaskID_ == id) {
                mandatoryWidgetClearInFlightTaskID_.reset();
                mandatoryWidgetClearInFlightIntent_.reset();
            }
            if (!owns() || updateHandoffClaimed_) break;
            continue;
        }

        WriteOutcome outcome;
        try {
            auto writing = writer->writeState(sessionEpoch, intent.state, intent.publicationGeneration);
            const auto result = co_await std::move(writing);
            outcome = outcomeOf(result);
        } catch (...) {
            // Not the store's own error: reported as unknown.
            outcome = WriteOutcome{std::nullopt, std::nullopt};
        }
        const bool failed = !outcome.superseded.has_value();
        if (failed && owns() && mandatoryWidgetClearIntent_ == intent && current()) {
            reportWidgetClearFailureOnce(outcome.error);
        }
        if (mandatoryWidgetClearInFlightTaskID_ == id) {
            mandatoryWidgetClearInFlightTaskID_.reset();
            mandatoryWidgetClearInFlightIntent_.reset();
        }
        if (!owns()) break;
        if (mandatoryWidgetClearIntent_ != intent) continue;
        if (!current()) {
            mandatoryWidgetClearIntent_.reset();
            continue;
        }
        if (failed) {
            Intent retry = intent;
            retry.failureIndex = std::min(std::max(intent.failureIndex + 1, std::int64_t{0}), lastRetryIndex);
            enqueueMandatoryWidgetClear(retry, true);
        } else if (*outcome.superseded) {
            Intent retry = intent;
            retry.failureIndex = 0;
            enqueueMandatoryWidgetClear(retry, true);
        } else {
            widgetClearFailureReported_ = false;
            mandatoryWidgetClearIntent_.reset();
        }
    }
    finishMandatoryWidgetClearTask(id);
}

void Runtime::finishMandatoryWidgetClearTask(const std::string& id) {
    if (mandatoryWidgetClearTaskID_ != id) return;
    mandatoryWidgetClearTask_.reset();
    mandatoryWidgetClearTaskID_.reset();
    // A clear requested while a cancelled task finished its write is still
    // owed: the ending task's own cancellation does not make it stale.
    if (!updateHandoffClaimed_ && mandatoryWidgetClearIntent_ &&
        !isMandatoryWidgetClearStillOwed(*mandatoryWidgetClearIntent_)) {
        mandatoryWidgetClearIntent_.reset();
    }
    startMandatoryWidgetClearTaskIfNeeded();
}

// ---- the retry wait ---------------------------------------------------------

rt::Async<void> Runtime::waitForMandatoryWidgetClearDelay(std::uint64_t nanoseconds) {
    const std::string id = randomUUIDText();
    rt::OneShot<bool> resumed;
    mandatoryWidgetClearDelay_.emplace(id, resumed);
    auto body = [](std::weak_ptr<Runtime> weak, Sleep sleep, std::uint64_t pause, std::string delay) -> rt::Async<void> {
        co_await afterSpawn();
        co_await sleep(pause);
        if (auto self = weak.lock()) self->resumeMandatoryWidgetClearDelay(delay);
    };
    // The previous handle is let go without cancelling it.
    mandatoryWidgetClearDelayTask_ =
        rt::spawn(executor(), body(weak_from_this(), collaborators_.signinOutage.authRecoverySleep, nanoseconds, id));
    // Cancelling the clear task ends its wait too.
    auto onCancel = [resumed] { (void)resumed.resume(false); };
    auto waiting = rt::withCancellationHandler(resumed.value(), std::move(onCancel));
    (void)co_await std::move(waiting);
    if (mandatoryWidgetClearDelay_ && mandatoryWidgetClearDelay_->first == id) {
        mandatoryWidgetClearDelay_.reset();
        if (mandatoryWidgetClearDelayTask_) mandatoryWidgetClearDelayTask_->cancel();
        mandatoryWidgetClearDelayTask_.reset();
    }
}

void Runtime::resumeMandatoryWidgetClearDelay(const std::string& id) {
    if (!mandatoryWidgetClearDelay_ || mandatoryWidgetClearDelay_->first != id) return;
    const rt::OneShot<bool> resumed = mandatoryWidgetClearDelay_->second;
    mandatoryWidgetClearDelay_.reset();
    mandatoryWidgetClearDelayTask_.reset();
    resumed.resume(true);
}

void Runtime::cancelMandatoryWidgetClearDelay() {
    if (mandatoryWidgetClearDelayTask_) mandatoryWidgetClearDelayTask_->cancel();
    mandatoryWidgetClearDelayTask_.reset();
    if (mandatoryWidgetClearDelay_) {
        const rt::OneShot<bool> resumed = mandatoryWidgetClearDelay_->second;
        mandatoryWidgetClearDelay_.reset();
        resumed.resume(true);
    }
}

void Runtime::cancelMandatoryWidgetClear() {
    notePendingWork("cancelMandatoryWidgetClear");
    if (mandatoryWidgetClearTask_) mandatoryWidgetClearTask_->cancel();
    cancelMandatoryWidgetClearDelay();
    mandatoryWidgetClearIntent_.reset();
    // A write under way keeps its task until it returns, so that no second
    // task can start meanwhile.
    if (!mandatoryWidgetClearInFlightTaskID_) {
        mandatoryWidgetClearTask_.reset();
        mandatoryWidgetClearTaskID_.reset();
    }
}

// ---- the failure report -----------------------------------------------------

void Runtime::reportWidgetClearFailureOnce(std::optional<VelmoraNorvalisWidgetSnapshotError> error) {
    if (widgetClearFailureReported_) return;
    widgetClearFailureReported_ = true;
    const VelmoraNorvalisWidgetSnapshotError cause = error.value_or(VelmoraNorvalisWidgetSnapshotError{});
    Diagnostic diagnostic =
        CrashReportVelmoraNorvalisFailureDiagnostic{failure_diagnostic::WidgetSnapshot{cause.stage, cause.category}};
    // The clear does not wait for the report.
    rt::spawn(executor(), reportClearFailure(weak_from_this(), std::move(diagnostic)));
}

}  // namespace norvalis::app
