// The lid of a running recording: the observations handed to the core and
// the stop it decides.

#include "capture_lid_stops.hpp"

#include <cassert>
#include <utility>

#include "capture_documents.hpp"

namespace norvalis::app::capture_service {

// Feeds lid changes to the core for as long as one recording and generation stay current. A
// subscription is made first, then a consumer task loops over it and hops onto the actor for each
// observation, where `take` asks the core for a decision. The answer "stop-for-lid-closed" calls
// the listener and ends the loop. The subscription has to exist before observing starts, and
// ending drops it together with the task.
LidStops::LidStops(ServiceState& state, const ServiceActor& actor) : state_(state), actor_(actor) {}

void LidStops::setHandlers(CaptureStopHandler stopHandler, CaptureActivityUpdatePublisher publisher) {
    stopHandler_ = std::move(stopHandler);
    publisher_ = std::move(publisher);
}

const recording_engine::RecordingLidSubscription& LidStops::subscribe(
    recording_engine::RecordingLidObserver& observer) {
    // Held by shared pointer because the consumer gets its own copy: `end` can drop this one while
    // the consumer is still waiting on the stream.
    subscription_ = std::make_shared<recording_engine::RecordingLidSubscription>(observer.subscribe());
    return *subscription_;
}

void LidStops::startObserving(std::string recordingID, std::uint64_t generation) {
    assert(actor_.isCurrent());
    if (!subscription_) return;
    observationTask_ = runtime::spawn(
        actor_.executor(), consume(actor_.entry(), *this, subscription_, std::move(recordingID), generation));
}

void LidStops::cancelObservation() {
    if (subscription_) subscription_->cancelObservation();
}

void LidStops::end() {
    cancelObservation();
    subscription_.reset();
    // Destroying the handle is not relied on to stop the task, so it is cancelled first.
    if (observationTask_) observationTask_->cancel();
    observationTask_.reset();
}

std::optional<runtime::Task<void>> LidStops::releaseTask() {
    // Taken out before `end`, which would otherwise cancel the task and drop the handle the caller
    // is to await.
    auto task = std::exchange(observationTask_, std::nullopt);
    end();
    if (task) task->cancel();
    return task;
}

runtime::Async<void> LidStops::consume(ActorEntry entry, LidStops& lid,
                                       std::shared_ptr<recording_engine::RecordingLidSubscription> subscription,
                                       std::string recordingID, std::uint64_t generation) {
    for (;;) {
        auto next = subscription->observations.next();
        auto observation = co_await std::move(next);
        if (!observation || runtime::isCancelled()) co_return;
        const recording_engine::RecordingLidObservation seen = *observation;
        // Stays false when the service is gone.
        bool goesOn = false;
        co_await entry.enter([&]() -> runtime::Async<void> {
            goesOn = lid.take(seen, recordingID, generation);
            co_return;
        });
        if (!goesOn) co_return;
    }
}

bool LidStops::take(const recording_engine::RecordingLidObservation& observation, const std::string& recordingID,
                    std::uint64_t generation) {
    assert(actor_.isCurrent());
    if (!state_.isCurrent(recordingID, generation)) return false;
    if (!state_.runtime) return false;
    const auto answer = reportLidObservation(observation, *state_.runtime, recordingID, generation);
    // A failed report or an unreadable answer is no reason to stop watching: the loop goes on to
    // the next observation.
    if (!answer) return true;
    const auto parsed = support::parseJSON(*answer);
    if (!parsed || !parsed->is_object()) return true;
    const auto decision = parsed->find("decision");
    if (decision == parsed->end() || !decision->is_string() || decision->get<std::string>() != "stop-for-lid-closed")
        return true;
    // The handlers are passed as they are now, so handlers replaced during the recording take
    // effect here.
    if (stopDecided_) stopDecided_(state_.sessionID, stopHandler_, publisher_);
    return false;
}

}  // namespace norvalis::app::capture_service
