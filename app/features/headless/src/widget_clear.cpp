/*
 * Keeps one pending clear of the widget document and drives it to a committed write, a retry or a
 * drop. A request is merged into the pending intent by enqueue, which advances the publication
 * fence and starts the task if none runs; the task loops over the intent, waits out a retry delay,
 * writes, and ends through finishTask. Because requests, cancels and rebases can land during each
 * await, the task works on a copy of the intent and compares it with the stored one afterwards. A
 * changed intent sends it back to the top of the loop, while a changed task id or a cancellation
 * ends it.
 */
#include "widget_clear.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "norvalis/app/support/random_uuid.hpp"
#include "task_steps.hpp"

namespace norvalis::app::headless {

using support::rawValue;

namespace {

using WidgetState = settings::VelmoraNorvalisWidgetSnapshotState;
using Transition = settings::VelmoraNorvalisHeadlessTransition;
using Intent = WidgetClearIntent;

// The wait before a retried clear, by failure index (the last repeats).
constexpr std::array<std::uint64_t, 4> retryDelayNanoseconds{250'000'000, 1'000'000'000, 5'000'000'000, 30'000'000'000};
// Failure indexes are clamped to this, 3 for the four delays, so a long run of failures keeps
// using the 30 s entry.
constexpr std::int64_t lastRetryIndex = static_cast<std::int64_t>(retryDelayNanoseconds.size()) - 1;

// Ranks states so that enqueue can decide which of two clears survives: 2 beats 1, and any other
// state ranks 0.
int priority(WidgetState state) {
    switch (state) {
        case WidgetState::needsSignIn: return 2;
        case WidgetState::error: return 1;
        default: return 0;
    }
}

}  // namespace

// The runtime, fence and outage are kept by reference and must outlive this object; the
// collaborators and host callbacks are owned.
WidgetClear::WidgetClear(const RuntimeHost& runtime, Collaborators collaborators, Host host,
                         WidgetPublicationFence& fence, const OutageEpisode& outage)
    : runtime_(runtime),
      collaborators_(std::move(collaborators)),
      host_(std::move(host)),
      fence_(fence),
      outage_(outage) {}

// Must run before the first request, which calls through this pointer once its clear is queued.
void WidgetClear::listen(ClearReminderListener& reminders) {
    assert(!reminders_ && "the reminders register once");
    reminders_ = &reminders;
}

// ---- requesting a clear -----------------------------------------------------

runtime::Async<void> WidgetClear::request(WidgetState state, std::uint64_t widgetGeneration,
                                          std::uint64_t lifecycleGeneration, std::optional<std::uint64_t> authEpisode) {
    assert(runsOnActor(runtime_.executor) && "the widget clear runs on the runtime's actor");
    runtime_.notePendingWork("requestMandatoryWidgetClear(" + std::string(rawValue(state)) + ")");
    const std::uint64_t generation = fence_.refreshWidgetPublicationGeneration();
    // A stale request ends here, before it can advance the fence or withdraw a reminder.
    if (!isCurrent(lifecycleGeneration, widgetGeneration, authEpisode)) co_return;
    // A failure index of -1 marks a first attempt, which run writes without waiting.
    enqueue(Intent{state, generation, lifecycleGeneration, widgetGeneration, authEpisode, -1}, false);
    runtime_.logTransition(state == WidgetState::needsSignIn ? Transition::widgetNeedsSignIn : Transition::widgetError,
                           VelmoraNorvalisHeadlessTransitionBucket::none);
    assert(reminders_ && "a clear is asked for before the reminders registered");
    co_await reminders_->withdrawRemindersForClear();
}

bool WidgetClear::isCurrent(std::uint64_t lifecycleGeneration, std::uint64_t widgetGeneration,
                            std::optional<std::uint64_t> authEpisode) const {
    if (!runtime_.isLifecycleCurrent(lifecycleGeneration) || host_.widgetGeneration() != widgetGeneration) return false;
    // A clear asked for without an episode depends on the two generations alone.
    return !authEpisode || outage_.isOpen(*authEpisode);
}

bool WidgetClear::isStillOwed(const Intent& intent) const {
    if (runtime_.shutdownRequested || runtime_.handoffClaimed ||
        runtime_.lifecycleGeneration != intent.lifecycleGeneration ||
        host_.widgetGeneration() != intent.widgetGeneration) {
        return false;
    }
    return !intent.authEpisode || outage_.isOpen(*intent.authEpisode);
}

// Merges a clear into the single pending slot. With `force`, used by run for its own retries, the
// duplicate check and the ranking are skipped and the given intent replaces the pending one.
void WidgetClear::enqueue(Intent intent, bool force) {
    if (!isCurrent(intent.lifecycleGeneration, intent.widgetGeneration, intent.authEpisode)) return;
    // The same clear, pending or being written: nothing changes, and the
    // fence stays where it is. A write whose task was cancelled will not
    // commit, so it does not stand for the request.
    const bool writeGoesOn = task_ && !task_->isCancelled();
    // Equality covers all the fields, failure index included: a fresh request at -1 does not match
    // the same clear already waiting at 0 or more, and goes on to the merge below.
    if (!force && (intent_ == intent || (writeGoesOn && inFlightIntent_ == intent))) return;
    const std::uint64_t generation = fence_.advanceWidgetPublicationGeneration();

    if (!intent_) {
        intent.publicationGeneration = generation;
        intent_ = intent;
        startTaskIfNeeded();
        return;
    }
    Intent& pending = *intent_;
    const int requested = priority(intent.state);
    const int held = priority(pending.state);
    // For example, an `error` (1) asked for while `needsSignIn` (2) is pending keeps `needsSignIn`
    // as the state to write.
    if (requested < held && !force) {
        // A lesser clear only moves the pending one onto its generations.
        pending.publicationGeneration = generation;
        pending.lifecycleGeneration = intent.lifecycleGeneration;
        pending.widgetGeneration = intent.widgetGeneration;
        pending.authEpisode = intent.authEpisode;
        // The floor of 0 means a merged clear is written after at least the 0.25 s delay: -1 and
        // -1 give 0, 2 and -1 give 2.
        pending.failureIndex = std::max({pending.failureIndex, intent.failureIndex, std::int64_t{0}});
    } else if (requested > held || force) {
        // The greater clear keeps its own failure index, so one fresh from request (-1) does not
        // inherit the lesser one's delay.
        intent.publicationGeneration = generation;
        pending = intent;
        // A waiting attempt of the lesser clear runs the greater one now.
        if (requested > held) cancelDelay();
    } else {
        intent.publicationGeneration = generation;
        intent.failureIndex = std::max({pending.failureIndex, intent.failureIndex, std::int64_t{0}});
        pending = intent;
    }
    // Does nothing while a task exists: that task notices the changed intent after its next await
    // and starts over with it.
    startTaskIfNeeded();
}

// Does not advance the fence itself. An attempt already under way sees that the intent differs
// from its copy and begins again under the new values.
void WidgetClear::rebase(std::uint64_t publicationGeneration, std::optional<std::uint64_t> widgetGeneration) {
    assert(runsOnActor(runtime_.executor) && "the widget clear runs on the runtime's actor");
    if (!intent_) return;
    intent_->publicationGeneration = publicationGeneration;
    if (widgetGeneration) intent_->widgetGeneration = *widgetGeneration;
}

// The checks run in order, so a cancelled clear whose write has not returned is reported as the
// task, its intent being gone already.
std::optional<std::string_view> WidgetClear::handoffBlocker() const {
    if (intent_) return "widget-clear-intent";
    if (taskID_) return "widget-clear-task";
    if (inFlightTaskID_) return "widget-clear-in-flight";
    return std::nullopt;
}

// ---- the clear task ---------------------------------------------------------

void WidgetClear::startTaskIfNeeded() {
    if (task_ || !intent_ || runtime_.shutdownRequested || runtime_.handoffClaimed) return;
    std::string id = support::randomUUIDText();
    taskID_ = id;
    // The lambda captures nothing and takes all it needs as parameters, because these are copied
    // into the coroutine frame while captures would die with the lambda object.
    auto body = [](std::weak_ptr<void> life, WidgetClear* self, std::string task) -> runtime::Async<void> {
        co_await afterSpawningStep();
        // The locked pointer keeps the runtime, and so `self`, alive for the whole run.
        if (auto keep = life.lock()) co_await self->run(std::move(task));
    };
    task_ = runtime::spawn(runtime_.executor, body(runtime_.lifetime(), this, std::move(id)));
}

runtime::Async<void> WidgetClear::run(std::string id) {
    // Fails once the task is cancelled or another id has taken its place; checked after each await
    // before shared state is touched.
    const auto owns = [this, &id] { return !runtime::isCancelled() && taskID_ == id; };
    for (;;) {
        // A task that was cancelled or replaced leaves the pending intent to
        // the task that owns it now.
        if (!owns() || !intent_ || runtime_.shutdownRequested || runtime_.handoffClaimed) break;
        const Intent intent = *intent_;
        const auto current = [this, &intent] {
            return isCurrent(intent.lifecycleGeneration, intent.widgetGeneration, intent.authEpisode);
        };
        if (!current()) {
            if (intent_ == intent) intent_.reset();
            continue;
        }

        // Without a sleep there is no way to wait for a retry: the clear is
        // given up rather than retried without a pause.
        bool canAttempt = true;
        if (intent.failureIndex >= 0) {
            if (collaborators_.sleep) {
                // Index 0 waits 0.25 s, 1 waits 1 s, 2 waits 5 s, and 3 or more waits 30 s.
                const auto index = static_cast<std::size_t>(std::min(intent.failureIndex, lastRetryIndex));
                co_await waitForDelay(retryDelayNanoseconds[index]);
            } else {
                canAttempt = false;
            }
        }
        const auto& store = collaborators_.store;
        const auto sessionEpoch = fence_.widgetSessionEpoch();
        if (!canAttempt || !owns() || runtime_.handoffClaimed || intent_ != intent || !current() || !store ||
            !sessionEpoch) {
            // It cannot be written now: no store, no session, or it changed.
            if (intent_ == intent && owns() && !runtime_.handoffClaimed) intent_.reset();
            if (runtime_.handoffClaimed) break;
            continue;
        }

        const auto writer = store;
        // Claims the write before the hook's await, so that a cancel arriving from here on keeps
        // the task registered.
        inFlightTaskID_ = id;
        inFlightIntent_ = intent;
        if (collaborators_.attemptHook) {
            auto hook = collaborators_.attemptHook;
            co_await hook();
        }
        if (!owns() || runtime_.handoffClaimed || intent_ != intent || !current()) {
            // Abandoned before the write.
            if (inFlightTaskID_ == id) {
                inFlightTaskID_.reset();
                inFlightIntent_.reset();
            }
            if (!owns() || runtime_.handoffClaimed) break;
            continue;
        }

        WidgetWriteOutcome outcome;
        try {
            auto writing = writer->writeState(*sessionEpoch, intent.state, intent.publicationGeneration);
            const auto result = co_await std::move(writing);
            outcome = widgetWriteOutcome(result);
        } catch (...) {
            // Not the store's own error: reported as unknown.
            outcome = WidgetWriteOutcome{std::nullopt, std::nullopt};
        }
        const bool failed = !outcome.superseded.has_value();
        // A failure of a clear that was replaced or went stale meanwhile is not reported.
        if (failed && owns() && intent_ == intent && current()) reportFailureOnce(outcome.error);
        // Released before the ownership check below, so that a cancelled task does not leave its
        // write marked as under way.
        if (inFlightTaskID_ == id) {
            inFlightTaskID_.reset();
            inFlightIntent_.reset();
        }
        if (!owns()) break;
        if (intent_ != intent) continue;
        if (!current()) {
            intent_.reset();
            continue;
        }
        if (failed) {
            Intent retry = intent;
            // A first failure goes from -1 to 0, and index 3 stays at 3.
            retry.failureIndex = std::min(std::max(intent.failureIndex + 1, std::int64_t{0}), lastRetryIndex);
            enqueue(retry, true);
        } else if (*outcome.superseded) {
            Intent retry = intent;
            retry.failureIndex = 0;
            // The retry must be forced: a write overtaken at index 0 yields an intent equal to the
            // pending one, which the duplicate check would drop. Passing through enqueue also
            // gives the retry a newly advanced generation.
            enqueue(retry, true);
        } else {
            failureReported_ = false;
            intent_.reset();
        }
    }
    finishTask(id);
}

void WidgetClear::finishTask(const std::string& id) {
    // A task that was already replaced must not erase its successor's handle and id.
    if (taskID_ != id) return;
    task_.reset();
    taskID_.reset();
    // A clear requested while a cancelled task finished its write is still
    // owed: the ending task's own cancellation does not make it stale.
    if (!runtime_.handoffClaimed && intent_ && !isStillOwed(*intent_)) intent_.reset();
    // Picks up a clear that arrived while the ending task still held the slot; the handle was
    // reset above because a set one blocks the start.
    startTaskIfNeeded();
}

// ---- the retry wait ---------------------------------------------------------

runtime::Async<void> WidgetClear::waitForDelay(std::uint64_t nanoseconds) {
    // The id ties the sleeper to this wait, so that a late one cannot wake a newer wait.
    const std::string id = support::randomUUIDText();
    runtime::OneShot<bool> resumed;
    delay_.emplace(id, resumed);
    auto body = [](std::weak_ptr<void> life, WidgetClear* self, Sleep sleep, std::uint64_t pause,
                   std::string delay) -> runtime::Async<void> {
        co_await afterSpawningStep();
        co_await sleep(pause);
        if (auto keep = life.lock()) self->resumeDelay(delay);
    };
    // The previous handle is let go without cancelling it.
    delayTask_ =
        runtime::spawn(runtime_.executor, body(runtime_.lifetime(), this, collaborators_.sleep, nanoseconds, id));
    // Cancelling the clear task ends its wait too.
    auto onCancel = [resumed] { (void)resumed.resume(false); };
    auto waiting = runtime::withCancellationHandler(resumed.value(), std::move(onCancel));
    (void)co_await std::move(waiting);
    // Still set only when the wait ended through cancellation; resumeDelay and cancelDelay empty
    // it before they resume.
    if (delay_ && delay_->first == id) {
        delay_.reset();
        if (delayTask_) delayTask_->cancel();
        delayTask_.reset();
    }
}

void WidgetClear::resumeDelay(const std::string& id) {
    if (!delay_ || delay_->first != id) return;
    const runtime::OneShot<bool> resumed = delay_->second;
    delay_.reset();
    delayTask_.reset();
    resumed.resume(true);
}

void WidgetClear::cancelDelay() {
    if (delayTask_) delayTask_->cancel();
    delayTask_.reset();
    if (delay_) {
        // Copied out first, since the reset destroys the stored one. The waiter ignores the value
        // and checks the intent and ownership again.
        const runtime::OneShot<bool> resumed = delay_->second;
        delay_.reset();
        resumed.resume(true);
    }
}

// ---- stopping ---------------------------------------------------------------

void WidgetClear::cancel() {
    assert(runsOnActor(runtime_.executor) && "the widget clear runs on the runtime's actor");
    runtime_.notePendingWork("cancelMandatoryWidgetClear");
    // Cancelled before its wait is resumed, so the loop wakes to find that it no longer owns the
    // clear.
    if (task_) task_->cancel();
    cancelDelay();
    intent_.reset();
    // With no write under way the slot is freed at once and a new request may start its own task;
    // the old one stops on the id mismatch.
    if (!inFlightTaskID_) {
        task_.reset();
        taskID_.reset();
    }
}

runtime::Async<void> WidgetClear::stopForShutdown() {
    assert(runsOnActor(runtime_.executor) && "the widget clear runs on the runtime's actor");
    // Its retry wait stops too, so that the task can end.
    if (task_) {
        // A copy of the handle, because the ending task resets `task_` in finishTask while this
        // one is awaiting it.
        const auto clear = *task_;
        clear.cancel();
        cancelDelay();
        co_await awaitTaskEnding(clear);
    } else {
        cancelDelay();
    }
    task_.reset();
    taskID_.reset();
    intent_.reset();
}

// ---- the failure report -----------------------------------------------------

void WidgetClear::reportFailureOnce(std::optional<settings::VelmoraNorvalisWidgetSnapshotError> error) {
    if (failureReported_) return;
    // Set before the report is spawned, so further failures stay quiet until a commit clears it.
    failureReported_ = true;
    // An unknown failure carries no error and is reported with a default-constructed cause.
    const settings::VelmoraNorvalisWidgetSnapshotError cause =
        error.value_or(settings::VelmoraNorvalisWidgetSnapshotError{});
    Diagnostic diagnostic = observability::CrashReportVelmoraNorvalisFailureDiagnostic{
        observability::failure_diagnostic::WidgetSnapshot{cause.stage, cause.category}};
    auto body = [](std::weak_ptr<void> life, WidgetClear* self, Diagnostic d) -> runtime::Async<void> {
        if (auto keep = life.lock()) {
            co_await self->runtime_.reportFailure(HeadlessFailure::widgetSnapshotClear, std::move(d));
        }
    };
    // The clear does not wait for the report.
    (void)runtime::spawn(runtime_.executor, body(runtime_.lifetime(), this, std::move(diagnostic)));
}

}  // namespace norvalis::app::headless
