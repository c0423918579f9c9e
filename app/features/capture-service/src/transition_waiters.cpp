/*
 * Callers park on gates of their own while the shared status is transitional, and a release with a
 * settled status answers them all.
 */
#include "transition_waiters.hpp"

#include <utility>

namespace norvalis::app::capture_service {

bool isTransitionalStatus(recording_contract::RecordingNativeStatus status) {
    switch (status) {
        case recording_contract::RecordingNativeStatus::preparing:
        case recording_contract::RecordingNativeStatus::starting:
        case recording_contract::RecordingNativeStatus::pausing:
        case recording_contract::RecordingNativeStatus::resuming:
        case recording_contract::RecordingNativeStatus::stopping: return true;
        default: return false;
    }
}

runtime::Async<bool> TransitionWaiters::wait() {
    if (!isTransitionalStatus(state_.status)) co_return true;
    auto gate = std::make_shared<NorvalisTransitionWaitGate>();
    waiters_.emplace(nextArrival_++, gate);
    runtime::Async<bool> parked = gate->wait();
    // The captured pointer keeps the gate valid even after a release has dropped it from the map.
    auto answerFalse = [gate] { gate->resolve(false); };
    co_return co_await runtime::withCancellationHandler(std::move(parked), std::move(answerFalse));
}

void TransitionWaiters::release() {
    if (isTransitionalStatus(state_.status)) return;
    // The map is emptied first, so a caller parking anew cannot disturb the loop.
    auto waiters = std::exchange(waiters_, {});
    for (auto& [arrival, gate] : waiters) gate->resolve(true);
}

void TransitionWaiters::resetToIdle(std::optional<std::string> message) {
    state_.status = recording_contract::RecordingNativeStatus::idle;
    if (message) state_.message = std::move(*message);
    // Must follow the status change, since `release` does nothing while the status is
    // transitional.
    release();
}

}  // namespace norvalis::app::capture_service
