#pragma once

// Watches one meeting application's use of the microphone and of the audio
// output, on its own serial queue (no lock: every member is touched there
// only; `start`, `stop` and `refresh` assert it).
//
// While started it listens on the system object for process-list changes and
// service restarts, keeps a catalog of the process objects that belong to the
// application's family (`owns`, at most 32 observed of at most 256 listed),
// listens to the running-input and running-output flags of each, and sends
// through the handler (synchronously, on the queue):
//   - `Activity`: microphone and output activity (absent = undetermined) with
//     the input and output continuity revisions. A revision grows by one for
//     each drain period in which a flag of its kind changed; revisions only
//     grow and survive `stop`.
//   - a `MeetingDetectionDiagnostic`: the failure of the moment (once per
//     episode; a different failure is reported again), "recovery-exhausted",
//     "observation-recovered", "hal-restarted";
//   - a `VelmoraNorvalisReminderEvent`: `unavailable(reason)` after a
//     failure's diagnostic, `recovered(reason)` before "observation-recovered".
// A failure is retried 250, 1000 and 3000 ms after the reconciliations that
// found it (the `sleep` answers false when cancelled), then reported as
// exhausted once. A service restart stops and starts the observation anew.
//
// Everything queued or listening holds the worker weakly and carries a stamp
// (observation generation, process binding, drain generation): stale work
// does nothing. Flag notifications that arrive before the drain runs share
// that one drain.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "norvalis/app/meeting_detection/meeting_application_catalog.hpp"
#include "norvalis/app/observability/meeting_detection_diagnostic.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/meeting_audio.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::meeting_detection {

class ObservedProcessCatalog;
class ObservationRecovery;
class ActivityPublication;

class MeetingMicrophoneObservationWorker : public std::enable_shared_from_this<MeetingMicrophoneObservationWorker> {
public:
    struct Activity {
        std::optional<bool> microphone;
        std::optional<bool> output;
        std::uint64_t continuityRevision = 0;
        std::uint64_t outputContinuityRevision = 0;
        friend bool operator==(const Activity&, const Activity&) = default;
    };
    using Event =
        std::variant<Activity, observability::MeetingDetectionDiagnostic, observability::VelmoraNorvalisReminderEvent>;
    using Handler = std::function<void(const Event&)>;
    // Waits the given milliseconds; false when cancelled.
    using Sleep = std::function<runtime::Async<bool>(std::uint64_t milliseconds)>;

    static constexpr std::size_t listedProcessLimit = 256;
    static constexpr std::size_t observedProcessLimit = 32;
    static constexpr std::array<std::uint64_t, 3> recoveryDelaysMilliseconds{250, 1000, 3000};

    // The application's sleep: on the clock's continuous time (a suspend
    // counts), the milliseconds clamped to what the clock can represent.
    static Sleep continuousSleep(std::shared_ptr<ports::Clock> clock);

    static std::shared_ptr<MeetingMicrophoneObservationWorker> create(
        runtime::SerialQueue queue, std::shared_ptr<ports::MeetingAudioProcessObserving> source, Sleep sleep);
    ~MeetingMicrophoneObservationWorker();

    void start(const MeetingDetectionApplication& application, Handler handler);
    void stop();
    std::optional<bool> refresh();

    std::optional<bool> microphoneActivity() const;
    std::optional<bool> outputActivity() const;
    std::uint64_t continuityRevision() const;
    std::uint64_t outputContinuityRevision() const;

    const runtime::SerialQueue& queue() const { return queue_; }

private:
    MeetingMicrophoneObservationWorker(runtime::SerialQueue queue,
                                       std::shared_ptr<ports::MeetingAudioProcessObserving> source, Sleep sleep);

    void bind();
    void rebuildCatalog();
    void publish(std::optional<bool> activity, bool force);
    void processFlagChanged(ports::AudioObjectID objectID, std::uint64_t binding, ports::AudioSelector selector);
    void scheduleDrain();
    void drainIfCurrent(std::uint64_t topologyGeneration);
    std::optional<bool> drain(bool full);
    void topologyChanged(std::uint64_t generation, ports::AudioSelector selector);
    void reconcileIssue();
    void recover(std::uint64_t generation);
    void emit(const Event& event);

    std::shared_ptr<ports::MeetingAudioProcessObserving> source_;
    Sleep sleep_;
    std::optional<MeetingDetectionApplication> application_;
    Handler activityHandler_;
    std::vector<ports::ListenerCancellation> topologyListeners_;
    std::uint64_t generation_ = 0;
    std::uint64_t topologyGeneration_ = 0;
    bool topologyPending_ = false;
    bool drainScheduled_ = false;
    std::set<ports::AudioObjectID> dirtyInputs_;
    std::set<ports::AudioObjectID> dirtyOutputs_;
    // The parts (declared in the module's sources): the family's process
    // catalog, the failure episodes with their recovery, and what was
    // published last.
    std::unique_ptr<ObservedProcessCatalog> catalog_;
    std::unique_ptr<ObservationRecovery> recovery_;
    std::unique_ptr<ActivityPublication> publication_;
    runtime::SerialQueue queue_;
};

}  // namespace norvalis::app::meeting_detection
