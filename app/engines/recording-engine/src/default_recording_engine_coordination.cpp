/*
 * Lets engine work wait for other work to end, and lets callbacks learn whether they still count.
 * A completion signal finishes once and wakes its waiters; waitForCompletionSignals() waits for a
 * list of them against a timeout. The callback tracker queues admitted operations for a single
 * drain task and counts those not yet done, so a caller can stop admission and then wait for the
 * count to reach zero. The tokens hold a small state under a lock, to be checked by work that may
 * arrive late.
 */
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "timeout_race.hpp"

namespace norvalis::app::recording_engine {

// ---------------------------------------------------------------------------
// Completion signal

void DefaultRecordingEngineCompletionSignal::finish() {
    // The waiters are moved out under the lock and resumed after it, so one that calls back into
    // the signal finds the lock free. A second finish() returns early and resumes nobody.
    std::map<std::uint64_t, runtime::OneShot<bool>> waiters;
    {
        std::lock_guard lock(lock_);
        if (finished_) return;
        finished_ = true;
        waiters.swap(waiters_);
    }
    for (auto& [id, waiter] : waiters) waiter.resume(true);
}

bool DefaultRecordingEngineCompletionSignal::isFinished() const {
    std::lock_guard lock(lock_);
    return finished_;
}

std::size_t DefaultRecordingEngineCompletionSignal::waiterCount() const {
    std::lock_guard lock(lock_);
    return waiters_.size();
}

runtime::Async<bool> DefaultRecordingEngineCompletionSignal::wait() {
    runtime::OneShot<bool> waiter;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(lock_);
        // The flag is tested and the waiter stored under one lock. Otherwise a finish() between
        // the two would swap out a map without this waiter and leave it waiting.
        if (finished_) co_return true;
        id = ++nextWaiter_;
        waiters_.emplace(id, waiter);
    }
    // The waiter holds the signal only weakly: a cancelled wait removes its
    // entry when the signal is still there.
    std::weak_ptr<DefaultRecordingEngineCompletionSignal> weak = weak_from_this();
    auto onCancel = [weak, id, waiter] {
        if (auto signal = weak.lock()) {
            std::lock_guard lock(signal->lock_);
            signal->waiters_.erase(id);
        }
        waiter.resume(false);
    };
    co_return co_await runtime::withCancellationHandler(waiter.value(), std::move(onCancel));
}

namespace {

using Signals = std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>>;

// Waiting one after another takes no longer than the slowest signal, since wait() returns at once
// on a finished one. A wait that yields false ends the whole wait with no outcome.
runtime::Async<std::optional<DefaultRecordingEngineCompletionWaitOutcome>> waitForAll(Signals signals) {
    for (const auto& signal : signals) {
        if (!co_await signal->wait()) co_return std::nullopt;
    }
    co_return DefaultRecordingEngineCompletionWaitOutcome::completed;
}

bool allFinished(const Signals& signals) {
    for (const auto& signal : signals) {
        if (!signal->isFinished()) return false;
    }
    return true;
}

}  // namespace

runtime::Async<bool> waitForCompletionSignals(Signals signals, std::uint64_t timeoutNs,
                                              runtime::asio::any_io_executor where,
                                              std::shared_ptr<ports::Clock> clock) {
    std::erase_if(signals, [](const auto& signal) { return !signal || signal->isFinished(); });
    if (signals.empty()) co_return true;
    using Outcome = DefaultRecordingEngineCompletionWaitOutcome;
    // waitForAll() gets its own copy of the list, because the list is read again after the race.
    auto waiting = waitForAll(signals);
    Outcome outcome =
        co_await detail::runTimeoutRace<Outcome>(std::move(where), std::move(clock), std::move(waiting), timeoutNs,
                                                 Outcome::timedOut, std::nullopt, Outcome::timedOut);
    if (outcome == Outcome::completed) co_return true;
    // Signals may have finished although the race was not won, so their present state decides the
    // result.
    co_return allFinished(signals);
}

// ---------------------------------------------------------------------------
// Callback tracker

DefaultRecordingEngineCallbackTracker::DefaultRecordingEngineCallbackTracker(runtime::asio::any_io_executor where)
    : where_(std::move(where)) {}

DefaultRecordingEngineCallbackTracker::~DefaultRecordingEngineCallbackTracker() {
    // A drain waiting for the next admission ends.
    if (waiter_) waiter_->resume(false);
}

void DefaultRecordingEngineCallbackTracker::admit(Operation operation) {
    bool start = false;
    std::optional<runtime::OneShot<bool>> waiting;
    {
        std::lock_guard lock(lock_);
        if (!accepting_) return;
        pendingOperations_ += 1;
        if (admissionRevision_ != std::numeric_limits<std::uint64_t>::max()) admissionRevision_ += 1;
        queued_.push_back(std::move(operation));
        waiting.swap(waiter_);
        // A drain task is started only when none exists. The first admission finds draining_ false
        // and spawns one; a second during a running operation just queues; one that finds the
        // drain idle wakes it through waiter_.
        start = !waiting && !draining_;
        draining_ = true;
    }
    if (waiting) {
        waiting->resume(true);
    } else if (start) {
        runtime::spawnDetached(where_, drain(weak_from_this()));
    }
}

namespace {

// An operation's failure is its own: reported as a task's failure is, while
// the operations after it still run.
runtime::Async<void> failedWith(std::exception_ptr failure) {
    // The co_return after this is not reached, but it makes the function a coroutine, so the
    // exception surfaces in the spawned task and not at the call.
    std::rethrow_exception(failure);
    co_return;
}

}  // namespace

// One task runs what is admitted, in admission order. Between operations it
// waits for the next admission rather than ending, so a steady flow of
// callbacks makes no task per callback, and one that ends with its operation
// leaves nothing else queued behind it. It ends once the tracker stops
// accepting and nothing is left, or when the tracker is gone.
runtime::Async<void> DefaultRecordingEngineCallbackTracker::drain(
    std::weak_ptr<DefaultRecordingEngineCallbackTracker> weak) {
    for (;;) {
        Operation operation;
        std::optional<runtime::OneShot<bool>> next;
        {
            auto tracker = weak.lock();
            if (!tracker) co_return;
            // Declared after the strong reference, the guard unlocks before that reference,
            // possibly the last one, is dropped.
            std::lock_guard lock(tracker->lock_);
            // The queue is looked at before accepting_, so operations admitted before
            // stopAccepting() still run.
            if (!tracker->queued_.empty()) {
                operation = std::move(tracker->queued_.front());
                tracker->queued_.pop_front();
            } else if (!tracker->accepting_) {
                tracker->draining_ = false;
                co_return;
            } else {
                next.emplace();
                // Stored under the same lock that found the queue empty, so no admission can slip
                // in unnoticed.
                tracker->waiter_ = *next;
            }
        }
        if (next) {
            // Held weakly while it waits: a tracker let go of ends it.
            if (!co_await next->value()) co_return;
            continue;
        }
        std::exception_ptr failure;
        try {
            auto running = operation();
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        // The callable outlives the task it returned, which may read its captures, and is released
        // before leave() wakes those waiting for the count to reach zero.
        operation = nullptr;
        auto tracker = weak.lock();
        if (!tracker) co_return;
        tracker->leave();
        if (failure) runtime::spawnDetached(tracker->where_, failedWith(failure));
    }
}

void DefaultRecordingEngineCallbackTracker::leave() {
    std::vector<runtime::OneShot<bool>> waiters;
    {
        std::lock_guard lock(lock_);
        pendingOperations_ -= 1;
        if (pendingOperations_ == 0) waiters.swap(emptyWaiters_);
    }
    for (auto& waiter : waiters) waiter.resume(true);
}

// The idle drain is resumed with true, so it goes round its loop once more, finds nothing queued
// and clears draining_ itself.
void DefaultRecordingEngineCallbackTracker::stopAccepting() {
    std::optional<runtime::OneShot<bool>> waiting;
    {
        std::lock_guard lock(lock_);
        accepting_ = false;
        waiting.swap(waiter_);
    }
    // A drain waiting for the next admission ends.
    if (waiting) waiting->resume(true);
}

void DefaultRecordingEngineCallbackTracker::advanceRevision() {
    std::lock_guard lock(lock_);
    if (admissionRevision_ != std::numeric_limits<std::uint64_t>::max()) admissionRevision_ += 1;
}

bool DefaultRecordingEngineCallbackTracker::isQuiescent(std::uint64_t atRevision) const {
    std::lock_guard lock(lock_);
    // A count of zero is not enough: if an operation was admitted and finished since revision 7
    // was read, the count is zero again but the revision is 8, and the answer is false.
    return accepting_ && pendingOperations_ == 0 && admissionRevision_ == atRevision;
}

DefaultRecordingEngineCallbackTracker::Snapshot DefaultRecordingEngineCallbackTracker::snapshot() const {
    std::lock_guard lock(lock_);
    return Snapshot{accepting_, pendingOperations_, admissionRevision_};
}

// Waits for the count to reach zero, so operations admitted meanwhile prolong the wait unless
// stopAccepting() came first.
runtime::Async<void> DefaultRecordingEngineCallbackTracker::waitForCurrentOperations() {
    runtime::OneShot<bool> waiter;
    {
        std::lock_guard lock(lock_);
        if (pendingOperations_ == 0) co_return;
        emptyWaiters_.push_back(waiter);
    }
    co_await waiter.value();
}

// ---------------------------------------------------------------------------
// Tokens

DefaultRecordingEngineGenerationToken::State DefaultRecordingEngineGenerationToken::recordStartupSystemAudioExit(
    audio::SystemAudioStreamExit exit) {
    std::lock_guard lock(lock_);
    if (state_ == State::startup && !startupSystemAudioExit_) startupSystemAudioExit_ = exit;
    return state_;
}

// An exit recorded during start-up keeps the token out of the active state and is handed back. An
// empty result means that no exit was recorded, not that the token is active: an invalid one stays
// invalid.
std::optional<audio::SystemAudioStreamExit> DefaultRecordingEngineGenerationToken::activate() {
    std::lock_guard lock(lock_);
    if (state_ == State::startup && !startupSystemAudioExit_) state_ = State::active;
    return startupSystemAudioExit_;
}

bool DefaultRecordingEngineGenerationToken::isActive() const {
    std::lock_guard lock(lock_);
    return state_ == State::active;
}

void DefaultRecordingEngineGenerationToken::setState(State state) {
    std::lock_guard lock(lock_);
    // Once left, start-up is never entered again.
    if (state == State::startup && state_ != State::startup) return;
    state_ = state;
}

DefaultRecordingEngineGenerationToken::State DefaultRecordingEngineGenerationToken::state() const {
    std::lock_guard lock(lock_);
    return state_;
}

bool DefaultRecordingEngineSystemAudioInstanceToken::isValid() const {
    std::lock_guard lock(lock_);
    return valid_;
}

bool DefaultRecordingEngineSystemAudioInstanceToken::invalidate() {
    std::lock_guard lock(lock_);
    // True for the first caller only, which lets one of several reports claim the instance.
    return std::exchange(valid_, false);
}

}  // namespace norvalis::app::recording_engine
