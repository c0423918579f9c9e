#pragma once

// What the observation worker last published: the microphone and output
// activity (sent again only when it changes, unless forced) and the two
// continuity revisions, each grown once per drain period in which a flag of
// its kind changed; the revisions only grow and survive a stop. Touched on
// the worker's queue only.

#include <cstdint>
#include <optional>

#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"

namespace norvalis::app::meeting_detection {

class ActivityPublication {
public:
    using Activity = MeetingMicrophoneObservationWorker::Activity;

    std::uint64_t continuityRevision() const noexcept { return continuityRevision_; }
    std::uint64_t outputContinuityRevision() const noexcept { return outputContinuityRevision_; }
    void breakContinuity(bool input) noexcept { ++(input ? continuityRevision_ : outputContinuityRevision_); }
    // The activity to send, or nothing when it is what was sent last.
    std::optional<Activity> next(std::optional<bool> microphone, std::optional<bool> output, bool force);
    // A refresh handed the activity to its caller directly.
    void taken(std::optional<bool> microphone, std::optional<bool> output) noexcept;
    // Nothing published since; the last output stays for the comparison.
    void reset() noexcept;

private:
    std::uint64_t continuityRevision_ = 0;
    std::uint64_t outputContinuityRevision_ = 0;
    std::optional<bool> lastActivity_;
    std::optional<bool> lastOutput_;
    bool hasPublished_ = false;
};

}  // namespace norvalis::app::meeting_detection
