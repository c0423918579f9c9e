#pragma once

// The detector's microphone inputs for the followed application: whether its
// microphone and output are active, as the activity monitor last said. Every
// observation has a generation of its own (bumped when one starts or stops),
// which fences late readings; a refresh is asked at most once per
// observation, its waiters answered together. The monitor's continuity
// revisions are remembered so that a break between two readings is seen once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "norvalis/app/meeting_detection/meeting_application_metadata_coordinator.hpp"
#include "norvalis/app/meeting_detection/meeting_microphone_activity_monitor.hpp"

namespace norvalis::app::meeting_detection {

class DetectionMicrophoneInputs {
public:
    using Completion = std::function<void(bool)>;
    using Completions = std::map<MeetingDetectionUUID, Completion>;
    // A reading of the observation of the given generation.
    using Reading = std::function<void(std::uint64_t generation, std::optional<bool> value)>;
    struct Breaks {
        bool output = false;
        bool continuity = false;
    };

    explicit DetectionMicrophoneInputs(std::shared_ptr<MeetingMicrophoneActivityMonitoring> microphone);

    bool hasMonitor() const noexcept { return microphone_ != nullptr; }
    bool observing() const noexcept { return observing_; }
    bool current(std::uint64_t generation) const noexcept { return observing_ && generation_ == generation; }
    const std::optional<bool>& microphoneActive() const noexcept { return microphoneActive_; }
    const std::optional<bool>& outputActive() const noexcept { return outputActive_; }

    // Starts observing `application` unless an observation runs already.
    void observe(const MeetingDetectionApplication& application, Reading reading);
    // Asks the monitor to read again (once per observation); `completion`
    // waits for that reading under `id`.
    void refresh(MeetingDetectionUUID id, Completion completion, Reading reading);
    // The waiters of the refresh of `generation`, or nothing when that
    // refresh is not the one awaited.
    std::optional<Completions> takeRefresh(std::uint64_t generation);
    // The continuity breaks since the last call.
    Breaks takeBreaks();
    // Both readings become unknown.
    void forgetReadings();
    void take(std::optional<bool> microphoneActive);
    void forget(MeetingDetectionUUID id) { refreshCompletions_.erase(id); }
    // Ends the observation; the refresh's waiters get false.
    void stop();

private:
    std::shared_ptr<MeetingMicrophoneActivityMonitoring> microphone_;
    bool observing_ = false;
    std::uint64_t generation_ = 0;
    std::optional<bool> microphoneActive_;
    std::optional<bool> outputActive_;
    std::uint64_t observedContinuityRevision_ = 0;
    std::uint64_t observedOutputRevision_ = 0;
    std::optional<std::uint64_t> refreshGeneration_;
    Completions refreshCompletions_;
};

}  // namespace norvalis::app::meeting_detection
