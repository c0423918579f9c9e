/*
 * Gives the recording engine interface its base answers and the text of its failures. The longer
 * start overloads lead into one another: the full source handler is wrapped into the short form,
 * the short form is dropped, the hook runs, and the start with just a context and a mixed-audio
 * handler does the rest. Pause and resume answer an invalid state, and the remaining calls do
 * nothing or report that there is nothing pending.
 */
#include "norvalis/app/recording_engine/recording_engine.hpp"

#include <algorithm>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

// Negative sizes and durations are raised to zero, so a byte count of -5 is stored as 0, while
// positive values stay as given.
RecordingStopArtifacts::RecordingStopArtifacts(std::optional<std::string> path, std::int64_t bytes,
                                               std::int64_t durationMs, std::string error,
                                               std::optional<std::string> reportPath, bool passed, std::string summary)
    : audioPath(std::move(path)),
      audioBytes(std::max<std::int64_t>(0, bytes)),
      audioDurationMs(std::max<std::int64_t>(0, durationMs)),
      errorText(std::move(error)),
      qualityReportPath(std::move(reportPath)),
      qualityPassed(passed),
      qualitySummary(std::move(summary)) {}

// The visitor needs an overload that accepts each alternative, so a new kind of failure does not
// compile until it has a text here. A stream exit with code 3 reads "System audio capture exited
// with code 3".
std::string describeRecordingEngineFailure(const RecordingEngineFailure& failure) {
    struct Describe {
        std::string operator()(const support::NorvalisError& e) const { return e.message(); }
        std::string operator()(const audio::RetryableAudioStartupError& e) const { return e.errorDescription; }
        std::string operator()(const audio::SystemAudioStreamExit& e) const {
            return "System audio capture exited with code " + std::to_string(e.code);
        }
        std::string operator()(const RecordingTaskCancelled&) const { return "cancelled"; }
    };
    return std::visit(Describe{}, failure);
}

const RecordingStopArtifacts& RecordingStopArtifacts::empty() {
    // Built once on first use and then shared by reference. The quality flag is true, so a stop
    // without audio does not read as a failed quality check.
    static const RecordingStopArtifacts value(std::nullopt, 0, 0, "", std::nullopt, true, "");
    return value;
}

runtime::Async<RecordingEngine::Result> RecordingEngine::start(RecordingStartContext context,
                                                               std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                                               MixedAudioChunkHandler onMixedAudioChunk) {
    // Both tests are needed, because the optional can be set and still hold an empty hook.
    if (beforeSourcesStart && *beforeSourcesStart) {
        auto hook = (*beforeSourcesStart)();
        auto hooked = co_await std::move(hook);
        // A failing hook ends the start here, before the inner start is called, and its error
        // becomes the result.
        if (!hooked) co_return std::unexpected(RecordingEngineFailure{hooked.error()});
    }
    auto started = start(std::move(context), std::move(onMixedAudioChunk));
    co_return co_await std::move(started);
}

runtime::Async<RecordingEngine::Result> RecordingEngine::start(RecordingStartContext context,
                                                               std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                                               MixedAudioChunkHandler onMixedAudioChunk,
                                                               ShortSourceAudioChunkHandler) {
    // The source handler is left out of this call, so the base version delivers mixed audio alone.
    auto started = start(std::move(context), std::move(beforeSourcesStart), std::move(onMixedAudioChunk));
    co_return co_await std::move(started);
}

runtime::Async<RecordingEngine::Result> RecordingEngine::start(RecordingStartContext context,
                                                               std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                                               MixedAudioChunkHandler onMixedAudioChunk,
                                                               SourceAudioChunkHandler onSourceAudioChunk) {
    // The short form has no third argument, so the wrapper passes false for it. The wrapper is set
    // even when the caller's handler is empty, which is why the test sits inside it.
    ShortSourceAudioChunkHandler wrapped = [onSourceAudioChunk](RecordingAudioSource source, RecordingPCM pcm) {
        if (onSourceAudioChunk) onSourceAudioChunk(source, std::move(pcm), false);
    };
    auto started =
        start(std::move(context), std::move(beforeSourcesStart), std::move(onMixedAudioChunk), std::move(wrapped));
    co_return co_await std::move(started);
}

runtime::Async<RecordingEngine::Result> RecordingEngine::pause() {
    co_return std::unexpected(RecordingEngineFailure{
        support::NorvalisError{support::NorvalisError::invalidState{"Recording engine does not support pause"}}});
}

runtime::Async<RecordingEngine::Result> RecordingEngine::resume() {
    co_return std::unexpected(RecordingEngineFailure{
        support::NorvalisError{support::NorvalisError::invalidState{"Recording engine does not support resume"}}});
}

runtime::Async<std::optional<RecordingStartContext>> RecordingEngine::pendingFinalizationContext() {
    co_return std::nullopt;
}

runtime::Async<void> RecordingEngine::setCapturePersistenceStateHandler(std::optional<CapturePersistenceStateHandler>) {
    co_return;
}

runtime::Async<void> RecordingEngine::setMicrophoneAuthorizationLatched(bool) { co_return; }

runtime::Async<RecordingActivityObservation> RecordingEngine::activityObservation() {
    RecordingActivityObservation observation;
    observation.current = true;
    // The validator agrees with the current flag: both report the base observation as valid at any
    // time.
    observation.validate = [] { return true; };
    co_return observation;
}

runtime::Async<void> RecordingEngine::setCaptureDiscontinuityHandler(std::optional<CaptureDiscontinuityHandler>) {
    co_return;
}

runtime::Async<bool> RecordingEngine::isActivityCurrent() {
    // Goes through the observation so that the two answers come from one place. It returns the
    // flag as observed and does not run the validator.
    auto observing = activityObservation();
    const auto observation = co_await std::move(observing);
    co_return observation.current;
}

}  // namespace norvalis::app::recording_engine
