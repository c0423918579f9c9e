/*
 * Keeps a microphone observation worker, driven on a serial queue, in step with what callers on
 * the main executor ask for. Starting or stopping observation bumps a generation counter, and
 * applyChanges sends the latest wanted state to the worker queue, one cycle at a time. Results and
 * events are posted back to the main executor carrying the generation they belong to, so stale
 * ones can be recognised. The monitor's fields have no lock, so its public calls belong on that
 * same executor. Two free functions at the end build the logging and usage sinks.
 */
#include "norvalis/app/meeting_detection/meeting_microphone_activity_monitor.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>

namespace norvalis::app::meeting_detection {

std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor> CoreAudioMeetingMicrophoneActivityMonitor::create(
    runtime::asio::any_io_executor main, runtime::SerialQueue queue,
    std::shared_ptr<ports::MeetingAudioProcessObserving> source, DiagnosticSink diagnostic, UsageSink usage,
    MeetingMicrophoneObservationWorker::Sleep sleep) {
    auto worker = MeetingMicrophoneObservationWorker::create(std::move(queue), std::move(source), std::move(sleep));
    return std::shared_ptr<CoreAudioMeetingMicrophoneActivityMonitor>(new CoreAudioMeetingMicrophoneActivityMonitor(
        std::move(main), std::move(worker), std::move(diagnostic), std::move(usage)));
}

CoreAudioMeetingMicrophoneActivityMonitor::CoreAudioMeetingMicrophoneActivityMonitor(
    runtime::asio::any_io_executor main, std::shared_ptr<MeetingMicrophoneObservationWorker> worker,
    DiagnosticSink diagnostic, UsageSink usage)
    : main_(std::move(main)),
      worker_(std::move(worker)),
      diagnostic_(std::move(diagnostic)),
      usage_(std::move(usage)) {}

CoreAudioMeetingMicrophoneActivityMonitor::~CoreAudioMeetingMicrophoneActivityMonitor() {
    // The queued stop keeps the worker alive until it has run.
    worker_->queue().post([worker = worker_] { worker->stop(); });
}

void CoreAudioMeetingMicrophoneActivityMonitor::observe(const MeetingDetectionApplication& application,
                                                        ActivityHandler handler) {
    // While a handler is set, a further call is ignored, even for a different application; stop()
    // has to come first to switch.
    if (activityHandler_) return;
    ++generation_;
    application_ = application;
    activityHandler_ = std::move(handler);
    applyChanges();
}

void CoreAudioMeetingMicrophoneActivityMonitor::stop() {
    // A new generation makes deliver drop events that the old observation has already posted.
    ++generation_;
    application_.reset();
    outputActive_.reset();
    activityHandler_ = nullptr;
    // The list is emptied before any completion runs, so one that calls back into the monitor
    // cannot change the vector being walked.
    std::vector<RefreshCompletion> waiting = std::exchange(refreshHandlers_, {});
    for (auto& completion : waiting) completion(std::nullopt);
    applyChanges();
}

void CoreAudioMeetingMicrophoneActivityMonitor::refresh(RefreshCompletion completion) {
    if (!activityHandler_) {
        completion(std::nullopt);
        return;
    }
    refreshHandlers_.push_back(std::move(completion));
    applyChanges();
}

void CoreAudioMeetingMicrophoneActivityMonitor::applyChanges() {
    // Only one cycle is in flight. Changes made meanwhile collapse: if generation 1 is being
    // applied and stop() then observe() move it to 3, the next cycle applies 3 directly and 2 is
    // never sent.
    if (working_) return;
    if (generation_ == appliedGeneration_ && refreshHandlers_.empty()) return;
    working_ = true;
    const std::uint64_t stamp = generation_;
    const bool changed = generation_ != appliedGeneration_;
    std::optional<MeetingDetectionApplication> application = application_;
    std::vector<RefreshCompletion> completions = std::exchange(refreshHandlers_, {});
    // Queued work holds the monitor weakly, so it does not prolong its life, but holds the worker
    // strongly. If the monitor is gone when the result arrives, the completions are dropped
    // uncalled.
    std::weak_ptr<CoreAudioMeetingMicrophoneActivityMonitor> weak = weak_from_this();
    auto main = main_;
    auto worker = worker_;
    worker_->queue().post([weak, main, worker, stamp, changed, application = std::move(application),
                           completions = std::move(completions)]() mutable {
        // A cycle that only serves refreshes leaves the running observation alone. After stop()
        // there is no application, so the worker is stopped and not restarted.
        if (changed) {
            worker->stop();
            if (application) {
                worker->start(*application,
                              [weak, main, stamp](const MeetingMicrophoneObservationWorker::Event& event) {
                                  // The event is captured by copy because the reference may not
                                  // outlive this callback.
                                  boost::asio::post(main, [weak, stamp, event] {
                                      if (auto self = weak.lock()) self->deliver(event, stamp);
                                  });
                              });
            }
        }
        std::optional<bool> activity;
        // One worker refresh answers the whole batch of completions.
        if (!completions.empty()) activity = worker->refresh();
        CycleResult result{stamp,
                           worker->outputActivity(),
                           worker->continuityRevision(),
                           worker->outputContinuityRevision(),
                           std::move(completions),
                           activity};
        boost::asio::post(main, [weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->completeApply(std::move(result));
        });
    });
}

void CoreAudioMeetingMicrophoneActivityMonitor::completeApply(CycleResult result) {
    appliedGeneration_ = result.generation;
    // Cleared before the completions run, so a refresh() made from inside one can start the next
    // cycle at once.
    working_ = false;
    if (result.generation == generation_) {
        outputActive_ = result.output;
        outputContinuityRevision_ = result.outputContinuityRevision;
        continuityRevision_ = result.continuityRevision;
        for (auto& completion : result.completions) completion(result.activity);
    } else {
        // The generation moved on during the cycle, say stamp 4 against a current 5, so the
        // reading is discarded and the cached fields stay untouched.
        for (auto& completion : result.completions) completion(std::nullopt);
    }
    // Picks up whatever changed or queued while this cycle was running; it returns at once if
    // nothing did.
    applyChanges();
}

void CoreAudioMeetingMicrophoneActivityMonitor::deliver(const MeetingMicrophoneObservationWorker::Event& event,
                                                        std::uint64_t stamp) {
    // The check uses generation_, not appliedGeneration_, so events raised while the worker is
    // still starting are accepted before completeApply has run.
    if (stamp != generation_) return;
    if (const auto* activity = std::get_if<MeetingMicrophoneObservationWorker::Activity>(&event)) {
        // The cached fields are updated before the handler is called, so code it reaches sees
        // state that matches the event.
        outputContinuityRevision_ = activity->outputContinuityRevision;
        outputActive_ = activity->output;
        continuityRevision_ = activity->continuityRevision;
        if (activityHandler_) activityHandler_(activity->microphone);
    } else if (const auto* diagnostic = std::get_if<observability::MeetingDetectionDiagnostic>(&event)) {
        if (diagnostic_) diagnostic_(*diagnostic);
    } else if (const auto* usage = std::get_if<observability::VelmoraNorvalisReminderEvent>(&event)) {
        if (usage_) usage_(*usage);
    }
}

namespace {

// Both parameters are taken by value so they live in the coroutine frame across the co_await,
// after the calling sink has returned.
runtime::Async<void> logTransition(std::shared_ptr<observability::Logger> logger,
                                   observability::MeetingDetectionDiagnostic diagnostic) {
    observability::LogMetadata metadata;
    metadata.emplace("phase", std::string(wireName(diagnostic)));
    co_await logger->info(std::string("meeting-detection:transition"), std::move(metadata));
}

}  // namespace

CoreAudioMeetingMicrophoneActivityMonitor::DiagnosticSink meetingDetectionTransitionLog(
    std::shared_ptr<observability::Logger> logger, runtime::asio::any_io_executor main) {
    return [logger = std::move(logger), main = std::move(main)](observability::MeetingDetectionDiagnostic diagnostic) {
        // The log write is detached, so the sink returns without waiting for it.
        runtime::spawnDetached(main, logTransition(logger, diagnostic));
    };
}

CoreAudioMeetingMicrophoneActivityMonitor::UsageSink meetingDetectionUsage(
    std::function<void(const observability::VelmoraNorvalisReminderEvent&,
                       observability::VelmoraNorvalisReminderSource)>
        recordReminderOutcome) {
    // Binds the source to meetingDetection, leaving callers of the sink to supply just the event.
    return [record = std::move(recordReminderOutcome)](const observability::VelmoraNorvalisReminderEvent& event) {
        record(event, observability::VelmoraNorvalisReminderSource::meetingDetection);
    };
}

}  // namespace norvalis::app::meeting_detection
