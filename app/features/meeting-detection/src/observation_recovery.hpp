#pragma once

// The observation worker's failure episodes and their recovery: the issue
// of the moment is reported once per episode (a different one again, with
// its reminder reason's unavailability after it), retried after each of the
// worker's recovery delays and then reported as exhausted once; its end is
// reported as recovered. Touched on the worker's queue only.

#include <cstdint>
#include <functional>
#include <optional>

#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"

namespace norvalis::app::meeting_detection {

class ObservationRecovery {
public:
    using Emit = std::function<void(const MeetingMicrophoneObservationWorker::Event&)>;
    // Arms one recovery attempt after the milliseconds given.
    using Schedule = std::function<runtime::Task<void>(std::uint64_t delay)>;

    ObservationRecovery() = default;
    ObservationRecovery(const ObservationRecovery&) = delete;
    ObservationRecovery& operator=(const ObservationRecovery&) = delete;
    ~ObservationRecovery();

    // Takes the issue found now (none: recovered).
    void reconcile(std::optional<observability::MeetingDetectionDiagnostic> issue, const Emit& emit,
                   const Schedule& schedule);
    // The armed attempt runs.
    void attempting() { task_.reset(); }
    void cancel();
    // Forgets the episode and its attempts.
    void reset();

private:
    std::optional<runtime::Task<void>> task_;
    std::int64_t attempt_ = 0;
    bool exhausted_ = false;
    std::optional<observability::MeetingDetectionDiagnostic> lastIssue_;
};

}  // namespace norvalis::app::meeting_detection
