/*
 * Keeps the book on source restarts: which operations are running, which reasons wait for a later
 * moment, and when a health restart was last made. Operations enter through add() and leave
 * through finish(), and cancelling alone does not remove them. Each kind of put-off restart has a
 * single slot tagged with a generation, so a reason left from an earlier capture is not handed to
 * a later one.
 */
#include "source_restarts.hpp"

namespace norvalis::app::recording_engine::capture {

namespace {

constexpr std::int64_t healthRestartIntervalMs = 8000;

// Empties the slot only on a match; a reason stored for another generation stays where it is.
std::optional<RestartReason> takeFor(std::optional<std::pair<std::uint64_t, RestartReason>>& slot,
                                     std::uint64_t generation) {
    if (!slot || slot->first != generation) return std::nullopt;
    auto reason = std::move(slot->second);
    slot.reset();
    return reason;
}

}  // namespace

void SourceRestarts::add(std::uint64_t operationID, RestartOperation operation) {
    operations_.emplace(operationID, std::move(operation));
}

// The entries stay in the map, so idle() remains false until each operation has called finish().
// The caller can wait on the returned signals; operations without one are cancelled but not
// represented.
std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> SourceRestarts::cancelAll() {
    if (watchdog_) watchdog_->cancel();
    watchdog_.reset();
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> signals;
    for (auto& [id, operation] : operations_) {
        operation.task.cancel();
        if (operation.completion) signals.push_back(operation.completion);
    }
    return signals;
}

void SourceRestarts::forgetAll() {
    // The map is emptied before anything is cancelled, so a finish() reached during a cancel
    // cannot erase from the map this loop walks.
    auto operations = std::exchange(operations_, {});
    for (auto& [id, operation] : operations) operation.task.cancel();
    forgetDeferred();
}

void SourceRestarts::setWatchdog(runtime::Task<void> task) {
    if (watchdog_) watchdog_->cancel();
    watchdog_ = std::move(task);
}

// One slot only: a later reason replaces an earlier one, even of the same generation.
void SourceRestarts::deferUntilStarted(std::uint64_t generation, RestartReason reason) {
    deferredUntilStarted_ = std::make_pair(generation, std::move(reason));
}

void SourceRestarts::deferUntilCurrentEnds(std::uint64_t generation, RestartReason reason) {
    deferredUntilCurrentEnds_ = std::make_pair(generation, std::move(reason));
}

std::optional<RestartReason> SourceRestarts::takeDeferredUntilStarted(std::uint64_t generation) {
    // Put off for another start, it is dropped all the same.
    auto reason = takeFor(deferredUntilStarted_, generation);
    deferredUntilStarted_.reset();
    return reason;
}

std::optional<RestartReason> SourceRestarts::takeDeferredUntilCurrentEnds(std::uint64_t generation) {
    return takeFor(deferredUntilCurrentEnds_, generation);
}

void SourceRestarts::forgetDeferred() {
    deferredUntilStarted_.reset();
    deferredUntilCurrentEnds_.reset();
}

bool SourceRestarts::healthRestartAllowed(std::int64_t now) const {
    return now - lastHealthRestartAtMs_ >= healthRestartIntervalMs;
}

std::optional<SourceHealthState> SourceRestarts::observeHealth(bool microphoneStalled, bool systemAudioStalled) {
    return health_.observe(microphoneStalled, systemAudioStalled);
}

void SourceRestarts::resetSupervision() {
    health_ = SourceHealthStateMachine{SourceHealthState::stable, 3};
    // Zero lets the first health restart through once `now` is at least 8000, without waiting out
    // an interval from the previous supervision.
    lastHealthRestartAtMs_ = 0;
}

}  // namespace norvalis::app::recording_engine::capture
