#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"

#include <limits>
#include <utility>

#include "timeout_race.hpp"

namespace norvalis::app::recording_engine {

// ---------------------------------------------------------------------------
// Completion signal

void DefaultRecordingEngineCompletionSignal::finish() {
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

runtime::Async<bool> waitForCompletionSignals(Signals signals, std::uint64_t timeoutNs, runtime::asio::any_io_executor where,
                                         std::shared_ptr<ports::Clock> clock) {
    std::erase_if(signals, [](const auto& signal) { return !signal || signal->isFinished(); });
    if (signals.empty()) co_return true;
    using Outcome = DefaultRecordingEngineCompletionWaitOutcome;
    auto waiting = waitForAll(signals);
    Outcome outcome = co_await detail::runTimeoutRace<Outcome>(std::move(where), std::move(clock), std::move(waiting),
                                                               timeoutNs, Outcome::timedOut, std::nullopt,
                                                               Outcome::timedOut);
    if (outcome == Outcome::completed) co_return true;
    co_return allFinished(signals);
}

// ---------------------------------------------------------------------------
// Callback tracker

DefaultRecordingEngineCallbackTracker::DefaultRecordingEngineCallbackTracker(runtime::asio::any_io_executor where)
    : where_(std::move(where)) {}

void DefaultRecordingEngineCallbackTracker::admit(Operation operation) {
    std::lock_guard lock(lock_);
    if (!accepting_) return;
    pendingOperations_ += 1;
    if (admissionRevision_ != std::numeric_limits<std::uint64_t>::max()) admissionRevision_ += 1;
    // Spawning under the lock keeps the tails in admission order; the task
    // only starts running once posted, so nothing calls back in here.
    auto body = runAdmitted(shared_from_this(), tail_, std::move(operation));
    tail_ = runtime::spawn(where_, std::move(body));
}

runtime::Async<void> DefaultRecordingEngineCallbackTracker::runAdmitted(
    std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker, std::optional<runtime::Task<void>> previous,
    Operation operation) {
    if (previous) {
        try {
            co_await previous->value();
        } catch (...) {
            // The previous operation's failure is its own; this one still runs.
        }
    }
    previous.reset();
    try {
        auto running = operation();
        co_await std::move(running);
    } catch (...) {
        tracker->leave();
        throw;
    }
    tracker->leave();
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

void DefaultRecordingEngineCallbackTracker::stopAccepting() {
    std::lock_guard lock(lock_);
    accepting_ = false;
}

void DefaultRecordingEngineCallbackTracker::advanceRevision() {
    std::lock_guard lock(lock_);
    if (admissionRevision_ != std::numeric_limits<std::uint64_t>::max()) admissionRevision_ += 1;
}

bool DefaultRecordingEngineCallbackTracker::isQuiescent(std::uint64_t atRevision) const {
    std::lock_guard lock(lock_);
    return accepting_ && pendingOperations_ == 0 && admissionRevision_ == atRevision;
}

DefaultRecordingEngineCallbackTracker::Snapshot DefaultRecordingEngineCallbackTracker::snapshot() const {
    std::lock_guard lock(lock_);
    return Snapshot{accepting_, pendingOperations_, admissionRevision_};
}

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
    return std::exchange(valid_, false);
}

}  // namespace norvalis::app::recording_engine
