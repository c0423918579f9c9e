#pragma once

// The main-thread face of the microphone observation.
//
// `MeetingMicrophoneActivityMonitoring` is what the meeting detector holds:
//   - `observe(application, handler)`: watch that application; ignored while
//     one is watched (a different application needs `stop` first). The
//     handler receives the microphone activity (absent = undetermined).
//   - `stop()`: stop watching; refresh completions still waiting are called
//     at once with an undetermined value, in call order.
//   - `refresh(completion)`: ask for freshly read values. While idle the
//     completion is called at once, before `refresh` returns, with an
//     undetermined value; otherwise later, with the value read, or with an
//     undetermined value when the observation changed meanwhile. Every
//     completion is called exactly once (unless the monitor is destroyed
//     first: then it is released uncalled).
//   - `outputActive`, `continuityRevision`, `outputContinuityRevision`: the
//     values of the latest activity or refresh of the current observation;
//     the revisions keep their values across `stop`.
//
// `CoreAudioMeetingMicrophoneActivityMonitor` drives a
// `MeetingMicrophoneObservationWorker` on the worker's serial queue: at most
// one apply cycle is in flight; observe and stop requests made meanwhile
// collapse into the next cycle (which restarts the worker once, with the
// latest application) and refresh requests made meanwhile are served together
// by it. Everything coming back is stamped with the generation it was made
// for and dropped (or answered undetermined) when superseded. Diagnostics and
// usage events go to the two sinks, on the main thread. All members are used
// on the main executor given at creation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "norvalis/app/meeting_detection/meeting_microphone_observation_worker.hpp"
#include "norvalis/app/observability/logger.hpp"

namespace norvalis::app::meeting_detection {

class MeetingMicrophoneActivityMonitoring {
public:
    using ActivityHandler = std::function<void(std::optional<bool>)>;
    using RefreshCompletion = std::function<void(std::optional<bool>)>;

    virtual ~MeetingMicrophoneActivityMonitoring() = default;

    virtual void observe(const MeetingDetectionApplication& application, ActivityHandler handler) = 0;
    virtual void stop() = 0;
    virtual void refresh(RefreshCompletion completion) = 0;
    virtual std::optional<bool> outputActive() const = 0;
    virtual std::uint64_t continuityRevision() const = 0;
    virtual std::uint64_t outputContinuityRevision() const = 0;
};

class CoreAudioMeetingMicrophoneActivityMonitor final
    : public MeetingMicrophoneActivityMonitoring,
      public std::enable_shared_from_this<CoreAudioMeetingMicrophoneActivityMonitor> {
public:
    using DiagnosticSink = std::function<void(observability::MeetingDetectionDiagnostic)>;
    using UsageSink = std::function<void(const observability::VelmoraNorvalisReminderEvent&)>;

    static std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> create(
        runtime::asio::any_io_executor main, runtime::SerialQueue queue,
        std::shared_ptr<ports::MeetingAudioProcessObserving> source, DiagnosticSink diagnostic, UsageSink usage,
        MeetingMicrophoneObservationWorker::Sleep sleep);
    ~CoreAudioMeetingMicrophoneActivityMonitor() override;

    void observe(const MeetingDetectionApplication& application, ActivityHandler handler) override;
    void stop() override;
    void refresh(RefreshCompletion completion) override;
    std::optional<bool> outputActive() const override { return outputActive_; }
    std::uint64_t continuityRevision() const override { return continuityRevision_; }
    std::uint64_t outputContinuityRevision() const override { return outputContinuityRevision_; }

private:
    CoreAudioMeetingMicrophoneActivityMonitor(runtime::asio::any_io_executor main,
                                              std::shared_ptr<MeetingMicrophoneObservationWorker> worker,
                                              DiagnosticSink diagnostic, UsageSink usage);

    struct CycleResult {
        std::uint64_t generation;
        std::optional<bool> output;
        std::uint64_t continuityRevision;
        std::uint64_t outputContinuityRevision;
        std::vector<RefreshCompletion> completions;
        std::optional<bool> activity;
    };

    void applyChanges();
    void completeApply(CycleResult result);
    void deliver(const MeetingMicrophoneObservationWorker::Event& event, std::uint64_t generation);

    runtime::asio::any_io_executor main_;
    std::shared_ptr<MeetingMicrophoneObservationWorker> worker_;
    DiagnosticSink diagnostic_;
    UsageSink usage_;
    std::optional<MeetingDetectionApplication> application_;
    ActivityHandler activityHandler_;
    std::uint64_t generation_ = 0;
    std::uint64_t appliedGeneration_ = 0;
    bool working_ = false;
    std::vector<RefreshCompletion> refreshHandlers_;
    std::optional<bool> outputActive_;
    std::uint64_t continuityRevision_ = 0;
    std::uint64_t outputContinuityRevision_ = 0;
};

// The application's diagnostic sink: logs each diagnostic at info level as
// "meeting-detection:transition" with {"phase": its wire name}, from a task
// on `main`. Never fails.
CoreAudioMeetingMicrophoneActivityMonitor::DiagnosticSink meetingDetectionTransitionLog(
    std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor main);

// The application's usage sink: hands each event to `recordReminderOutcome`
// with the meeting-detection source.
CoreAudioMeetingMicrophoneActivityMonitor::UsageSink meetingDetectionUsage(
    std::function<void(const observability::VelmoraNorvalisReminderEvent&,
                       observability::VelmoraNorvalisReminderSource)>
        recordReminderOutcome);

}  // namespace norvalis::app::meeting_detection
