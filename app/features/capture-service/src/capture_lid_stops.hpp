#pragma once

// The lid of a running recording: its subscription to the lid observer,
// the consumer that hands every observation to the core, and the automatic
// stop the core decides ("stop-for-lid-closed"), told to the one listening
// (the recording's stop, above it) with the stop handler and publisher set
// here. The stop goes through the stop handler when one is set (the
// recording claimed first, then the publisher told of what changed);
// without one the service stops the recording on its own. Observations
// count only for the current recording and lifecycle generation. Every
// member runs on the service's actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_service_actor.hpp"
#include "capture_service_state.hpp"
#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/recording_engine/recording_lid_observer.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

class LidStops {
public:
    // A stop the core decided, for the session given (none without one).
    using StopDecided = std::function<void(std::optional<std::string> sessionID, CaptureStopHandler handler,
                                           CaptureActivityUpdatePublisher publisher)>;

    LidStops(ServiceState& state, const ServiceActor& actor);

    // Replaces the one listener of the decided stops.
    void onStopDecided(StopDecided listener) { stopDecided_ = std::move(listener); }

    // Replaces both handlers.
    void setHandlers(CaptureStopHandler stopHandler, CaptureActivityUpdatePublisher publisher);
    bool hasHandlers() const { return static_cast<bool>(stopHandler_); }

    // A new recording's subscription; its baseline is the first observation.
    const recording_engine::RecordingLidSubscription& subscribe(recording_engine::RecordingLidObserver& observer);
    // Starts consuming the subscription's observations on the actor.
    void startObserving(std::string recordingID, std::uint64_t generation);
    // The subscription stops delivering (kept until `end`).
    void cancelObservation();
    // The recording ended: the subscription and its consumer go.
    void end();
    // The service ends: as `end`, handing the cancelled consumer over to be
    // awaited.
    std::optional<runtime::Task<void>> releaseTask();

    // Hands one observation to the core; false when the consumer should
    // stop (the recording changed, or a stop was started).
    bool take(const recording_engine::RecordingLidObservation& observation, const std::string& recordingID,
              std::uint64_t generation);

private:
    static runtime::Async<void> consume(ActorEntry entry, LidStops& lid,
                                        std::shared_ptr<recording_engine::RecordingLidSubscription> subscription,
                                        std::string recordingID, std::uint64_t generation);

    ServiceState& state_;
    const ServiceActor& actor_;
    StopDecided stopDecided_;
    CaptureStopHandler stopHandler_;
    CaptureActivityUpdatePublisher publisher_;
    std::shared_ptr<recording_engine::RecordingLidSubscription> subscription_;
    std::optional<runtime::Task<void>> observationTask_;
};

}  // namespace norvalis::app::capture_service
