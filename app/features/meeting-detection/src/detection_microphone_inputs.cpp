/*
 * Follows one application's microphone through the activity monitor and keeps the last readings.
 * Each observation's callbacks carry its generation back to the caller, who checks it with
 * current() or takeRefresh() before storing a value with take(). Starting and stopping both bump
 * that generation, so readings from an ended observation no longer match.
 */
#include "detection_microphone_inputs.hpp"

#include <utility>

namespace norvalis::app::meeting_detection {

DetectionMicrophoneInputs::DetectionMicrophoneInputs(std::shared_ptr<MeetingMicrophoneActivityMonitoring> microphone)
    : microphone_(std::move(microphone)) {}

void DetectionMicrophoneInputs::observe(const MeetingDetectionApplication& application, Reading reading) {
    if (observing_ || !microphone_) return;
    observing_ = true;
    ++generation_;
    // The revisions are noted before the monitor starts, so a break during the start is still
    // reported by takeBreaks. observing_ and generation_ are also set by then, so a reading
    // delivered from inside the call already counts as current.
    observedContinuityRevision_ = microphone_->continuityRevision();
    observedOutputRevision_ = microphone_->outputContinuityRevision();
    const std::uint64_t generation = generation_;
    microphone_->observe(application, [reading = std::move(reading), generation](std::optional<bool> value) {
        reading(generation, value);
    });
}

// Precondition: hasMonitor() is true.
void DetectionMicrophoneInputs::refresh(MeetingDetectionUUID id, Completion completion, Reading reading) {
    if (completion) refreshCompletions_[id] = std::move(completion);
    // While a refresh is awaited, a further call only adds its waiter and its own `reading` is
    // dropped. Two calls at generation 3 make one monitor refresh, and takeRefresh(3) returns both
    // waiters; after that a new refresh can be asked.
    if (refreshGeneration_ == generation_) return;
    refreshGeneration_ = generation_;
    const std::uint64_t generation = generation_;
    microphone_->refresh(
        [reading = std::move(reading), generation](std::optional<bool> value) { reading(generation, value); });
}

// An empty map means the awaited refresh had no waiters, while nullopt means it was not the
// awaited one. The caller has to call the returned completions.
std::optional<DetectionMicrophoneInputs::Completions> DetectionMicrophoneInputs::takeRefresh(std::uint64_t generation) {
    if (!refreshGeneration_ || *refreshGeneration_ != generation) return std::nullopt;
    refreshGeneration_.reset();
    return std::exchange(refreshCompletions_, {});
}

// Several changes between two calls count as one break: with 4 remembered and 6 reported, the flag
// is set once and 6 is remembered.
DetectionMicrophoneInputs::Breaks DetectionMicrophoneInputs::takeBreaks() {
    Breaks breaks;
    if (!microphone_) return breaks;
    if (microphone_->outputContinuityRevision() != observedOutputRevision_) {
        observedOutputRevision_ = microphone_->outputContinuityRevision();
        breaks.output = true;
    }
    if (microphone_->continuityRevision() != observedContinuityRevision_) {
        observedContinuityRevision_ = microphone_->continuityRevision();
        breaks.continuity = true;
    }
    return breaks;
}

void DetectionMicrophoneInputs::forgetReadings() {
    microphoneActive_.reset();
    outputActive_.reset();
}

void DetectionMicrophoneInputs::take(std::optional<bool> microphoneActive) {
    microphoneActive_ = microphoneActive;
    outputActive_ = microphone_ ? microphone_->outputActive() : std::nullopt;
}

void DetectionMicrophoneInputs::stop() {
    ++generation_;
    refreshGeneration_.reset();
    // Detached first, so a completion that calls forget does not alter the map being iterated.
    auto completions = std::exchange(refreshCompletions_, {});
    for (auto& [id, completion] : completions) completion(false);
    if (observing_ && microphone_) microphone_->stop();
    observing_ = false;
    forgetReadings();
}

}  // namespace norvalis::app::meeting_detection
