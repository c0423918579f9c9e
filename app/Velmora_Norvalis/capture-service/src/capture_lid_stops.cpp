// The lid of a running recording: the observations handed to the core and
// the stop it decides.

#include "capture_lid_stops.hpp"

#include <utility>

#include "capture_documents.hpp"
#include "capture_service_parts.hpp"

namespace norvalis::app::capture_service {
namespace {

rt::Async<void> stopForLidClosed(std::weak_ptr<CaptureService> weak, std::optional<std::string> sessionID) {
    auto self = weak.lock();
    if (!self) co_return;
    (void)co_await self->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::stopRecording),
                                  std::move(sessionID));
}

}  // namespace

LidStops::LidStops(ServiceState& state) : state_(state) {}

void LidStops::setHandlers(CaptureService::StopHandler stopHandler, CaptureService::ActivityUpdatePublisher publisher) {
    stopHandler_ = std::move(stopHandler);
    publisher_ = std::move(publisher);
}

const recording_engine::RecordingLidSubscription& LidStops::subscribe(recording_engine::RecordingLidObserver& observer) {
    subscription_ = std::make_shared<recording_engine::RecordingLidSubscription>(observer.subscribe());
    return *subscription_;
}

void LidStops::startObserving(std::weak_ptr<CaptureService> service, std::string recordingID,
                              std::uint64_t generation) {
    if (!subscription_) return;
    auto executor = service.lock();
    if (!executor) return;
    observationTask_ = rt::spawn(executor->executor(),
                                 consume(std::move(service), subscription_, std::move(recordingID), generation));
}

void LidStops::cancelObservation() {
    if (subscription_) subscription_->cancelObservation();
}

void LidStops::end() {
    cancelObservation();
    subscription_.reset();
    if (observationTask_) observationTask_->cancel();
    observationTask_.reset();
}

std::optional<rt::Task<void>> LidStops::releaseTask() {
    auto task = std::exchange(observationTask_, std::nullopt);
    end();
    if (task) task->cancel();
    return task;
}

rt::Async<void> LidStops::consume(std::weak_ptr<CaptureService> weak,
                                  std::shared_ptr<recording_engine::RecordingLidSubscription> subscription, std::string recordingID,
                                  std::uint64_t generation) {
    for (;;) {
        auto next = subscription->observations.next();
        auto observation = co_await std::move(next);
        if (!observation || rt::isCancelled()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        const recording_engine::RecordingLidObservation seen = *observation;
        auto taking = self->isolated([weak, seen, recordingID, generation](CaptureService& s) {
            return s.parts().lid.take(weak, seen, recordingID, generation);
        });
        if (!co_await std::move(taking)) co_return;
    }
}

bool LidStops::take(std::weak_ptr<CaptureService> service, const recording_engine::RecordingLidObservation& observation,
                    const std::string& recordingID, std::uint64_t generation) {
    if (!state_.isCurrent(recordingID, generation)) return false;
    if (!state_.runtime) return false;
    const auto answer = reportLidObservation(observation, *state_.runtime, recordingID, generation);
    if (!answer) return true;
    const auto parsed = parseJSON(*answer);
    if (!parsed || !parsed->is_object()) return true;
    const auto decision = parsed->find("decision");
    if (decision == parsed->end() || !decision->is_string() || decision->get<std::string>() != "stop-for-lid-closed")
        return true;
    auto self = service.lock();
    if (!self) return false;
    if (stopHandler_ && state_.sessionID) {
        rt::spawnDetached(self->executor(), runAutomaticStop(service, *state_.sessionID, stopHandler_, publisher_));
    } else {
        rt::spawnDetached(self->executor(), stopForLidClosed(service, state_.sessionID));
    }
    return false;
}

rt::Async<void> LidStops::runAutomaticStop(std::weak_ptr<CaptureService> weak, std::string sessionID,
                                           CaptureService::StopHandler handler,
                                           CaptureService::ActivityUpdatePublisher publisher) {
    auto self = weak.lock();
    if (!self) co_return;
    auto claiming = self->isolated(onFace(&CaptureService::recording, &CaptureRecordingControls::beginStop),
                                   std::optional<std::string>(sessionID));
    if (!co_await std::move(claiming)) co_return;
    auto stopping = handler(sessionID);
    auto stopped = co_await std::move(stopping);
    if (!publisher) co_return;
    auto reading = self->isolated(&CaptureService::makeSnapshot);
    CaptureService::RecordingActivityUpdate update;
    update.snapshot = co_await std::move(reading);
    if (stopped) update.completedSessionID = sessionID;
    publisher(std::move(update));
}

}  // namespace norvalis::app::capture_service
