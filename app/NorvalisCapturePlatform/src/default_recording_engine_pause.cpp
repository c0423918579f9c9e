// The recording engine's pause and resume: a pause stops both sources and
// drains their callbacks while the recording keeps its generation; a resume
// starts new source instances under that generation, and a resume that fails
// returns to the paused state. A stop overtakes either through the generation.

#include <utility>

#include "norvalis/app/capture_platform/default_recording_engine.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "source_timeline.hpp"

namespace norvalis::app {

namespace {

// Used here both for a request that is refused at once and for an operation overtaken by a stop,
// so a caller can tell the two apart by the message alone.
RecordingEngineFailure invalidStateFailure(std::string message) {
    return NorvalisError{NorvalisError::invalidState{std::move(message)}};
}

// The NorvalisError is tried first. The std::get that follows would throw on a variant that holds
// anything but the retryable startup error, so a new kind of start failure needs its own branch
// here.
RecordingEngineFailure asFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<NorvalisError>(&failure)) return *error;
    return std::get<RetryableAudioStartupError>(failure);
}

constexpr const char* pauseSuperseded = "Recording engine pause superseded by stop";
constexpr const char* resumeSuperseded = "Recording engine resume superseded by stop";

}  // namespace

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::pause() {
    return isolated(&DefaultRecordingEngine::pauseOnActor);
}

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::resume() {
    return isolated(&DefaultRecordingEngine::resumeOnActor);
}

// The order is mark, cancel, stop, wait, drain, flush. Nothing suspends between the guard and the
// first stop, so a second pause that gets in at a co_await already finds the engine paused and
// pausing and is refused.
rt::Async<RecordingEngine::Result> DefaultRecordingEngine::pauseOnActor() {
    // A resume still starting its sources is refused too: otherwise it could
    // report success while the engine is paused with stopped sources.
    const bool resumeUnfinished = resumeOperationCompletion_ && !resumeOperationCompletion_->isFinished();
    if (!generations_->running() || generations_->paused() || generations_->pausing() || generations_->startup() || stopInFlight_ ||
        pendingFinalization_ || resumeUnfinished) {
        co_return std::unexpected(invalidStateFailure("Recording engine cannot pause right now"));
    }
    const std::uint64_t g = generations_->current();
    // Taken before the first suspension, so that the token found after the drains can be compared
    // with the one this pause set out to retire.
    auto instance = systemAudioInstanceToken_;
    auto signal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    generations_->beginPausing(g);
    pauseOperationCompletion_ = signal;
    generations_->setPaused(true);
    if (callbackGenerationToken_) callbackGenerationToken_->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    // Cancelling only asks the restart operations to end. Their signals are kept and awaited
    // further down, after both sources have been told to stop.
    auto signals = cancelSourceTasks();

    // Both the superseded and the normal way out run this. The member is cleared only while it
    // still holds this pause's signal, and the signal is finished either way so that its waiters
    // go on.
    auto unwind = [this, g, signal] {
        generations_->endPausing(g);
        if (pauseOperationCompletion_ == signal) pauseOperationCompletion_.reset();
        signal->finish();
    };

    // The local pointer keeps the capture alive across the await, even if the lane is given
    // another one in the meantime.
    if (auto microphone = microphone_->capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (auto systemAudio = systemAudio_->capture) {
        auto stopping = systemAudio->stop();
        co_await std::move(stopping);
    }
    {
        // The result is dropped on purpose of the flow: a restart that outlasts the timeout is
        // logged by awaitSourceRestartCompletions and does not fail the pause.
        auto waiting = awaitSourceRestartCompletions(std::move(signals));
        co_await std::move(waiting);
    }
    // A stop may have come in during the awaits above. The pause then leaves the tracker and the
    // timeline alone and reports that it was overtaken.
    if (generations_->current() != g || stopInFlight_) {
        unwind();
        co_return std::unexpected(invalidStateFailure(pauseSuperseded));
    }
    {
        // Callbacks are drained before the timeline is flushed, since a callback still at work
        // could otherwise add audio behind the flush.
        auto draining = drainCallbackTracker();
        co_await std::move(draining);
    }
    {
        auto flushing = flushSourceTimeline(g);
        co_await std::move(flushing);
    }
    // An exit report handled during the awaits may already have spent and cleared this token, so
    // it is retired only if it is still the current one.
    if (instance && systemAudioInstanceToken_ == instance) {
        instance->invalidate();
        systemAudioInstanceToken_.reset();
    }
    systemAudioActive_ = false;
    {
        auto logging = logger_->info("recording-engine:pause",
                                     LogMetadata{{"meetingID", activeContext_ ? activeContext_->meetingID : ""},
                                                 {"sessionID", activeContext_ ? activeContext_->sessionID : ""},
                                                 {"generation", std::to_string(g)}});
        co_await std::move(logging);
    }
    unwind();
    // Asked again because the drain, the flush and the log call all suspend. The pause is unwound
    // first, so its signal is finished whichever result is returned.
    if (stopInFlight_ || generations_->current() != g) co_return std::unexpected(invalidStateFailure(pauseSuperseded));
    co_return Result{};
}

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::resumeOnActor() {
    // A pause sets paused() at its start and clears pausing() at its end, so it is the pausing()
    // test that refuses a resume arriving halfway through a pause.
    if (!generations_->running() || !generations_->paused() || generations_->pausing() || stopInFlight_ || pendingFinalization_) {
        co_return std::unexpected(invalidStateFailure("Recording engine cannot resume right now"));
    }
    const std::uint64_t g = generations_->current();
    auto resumeSignal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // While this signal is unfinished, pauseOnActor refuses to run. Each way out below therefore
    // has to finish it, here or in rollBackResume.
    resumeOperationCompletion_ = resumeSignal;
    // Both captures are made even if the config turns a source off, and rollBackResume stops both
    // without a null check, so the factories must return an object.
    auto microphone = microphoneCaptureFactory_();
    auto systemAudio = systemAudioCaptureFactory_();
    // The pause left the former token invalid, so the new sources get one of their own. The
    // callback tracker, in contrast, is kept if there is one.
    auto token = std::make_shared<DefaultRecordingEngineGenerationToken>();
    microphone_->capture = microphone;
    systemAudio_->capture = systemAudio;
    callbackGenerationToken_ = token;
    if (!callbackTracker_) callbackTracker_ = std::make_shared<DefaultRecordingEngineCallbackTracker>(services_.actors);
    auto tracker = callbackTracker_;
    generations_->setPaused(false);
    timeline_->reset(config_.enableMicrophone && config_.enableSystemAudio);

    auto superseded = [this, g] { return generations_->current() != g || stopInFlight_; };
    // The references point into this coroutine's frame, which lives on while it awaits the
    // rollback. rollBackResume takes its arguments by value.
    auto rollBack = [&](RecordingEngineFailure error) {
        return rollBackResume(g, std::move(error), resumeSignal, token, microphone, systemAudio);
    };

    if (config_.enableMicrophone) {
        {
            // The capture is a new instance, so the authorization state the engine remembers is
            // handed over before the start.
            auto latching = microphone->setMicrophoneAuthorizationLatched(microphoneAuthorizationLatched_);
            co_await std::move(latching);
        }
        auto starting = startMicrophone("resume", g, tracker, microphone);
        auto started = co_await std::move(starting);
        if (!started) {
            auto rolling = rollBack(asFailure(started.error()));
            co_return co_await std::move(rolling);
        }
        if (superseded()) {
            auto rolling = rollBack(invalidStateFailure(resumeSuperseded));
            co_return co_await std::move(rolling);
        }
    }
    if (config_.enableSystemAudio) {
        auto starting = startSystemAudio("resume", g, tracker, token, systemAudio);
        auto started = co_await std::move(starting);
        if (!started) {
            auto rolling = rollBack(started.error());
            co_return co_await std::move(rolling);
        }
    } else {
        systemAudioActive_ = false;
    }
    // This is the check for a stop that came in while system audio was starting, and it also
    // covers a config with both sources off.
    if (superseded()) {
        auto rolling = rollBack(invalidStateFailure(resumeSuperseded));
        co_return co_await std::move(rolling);
    }
    // An exit reported while the sources were still starting comes out here, and the resume is
    // then treated as failed although both starts succeeded.
    if (auto exit = token->activate()) {
        auto rolling = rollBack(systemAudioExitError(*exit, "resume"));
        co_return co_await std::move(rolling);
    }

    // Without this the pause itself would look like a stall: with a last chunk at 10000 ms and a
    // resume at 70000 ms, the first tick would see an age of over 60000 ms. It has to come before
    // the watchdog starts.
    resetSourceSupervision(nowMs());
    startSourceWatchdog(g);
    {
        auto logging = logger_->info("recording-engine:resume",
                                     LogMetadata{{"meetingID", activeContext_ ? activeContext_->meetingID : ""},
                                                 {"sessionID", activeContext_ ? activeContext_->sessionID : ""},
                                                 {"generation", std::to_string(g)}});
        co_await std::move(logging);
    }
    if (resumeOperationCompletion_ == resumeSignal) resumeOperationCompletion_.reset();
    resumeSignal->finish();
    co_return Result{};
}

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::rollBackResume(
    std::uint64_t generation, RecordingEngineFailure error,
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> resumeSignal,
    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio) {
    const std::uint64_t g = generation;
    auto finishResume = [this, resumeSignal] {
        if (resumeOperationCompletion_ == resumeSignal) resumeOperationCompletion_.reset();
        resumeSignal->finish();
    };
    // The stop owns the state by now, so the pause marks are not touched. The new sources are
    // still stopped, and the caller's error gives way to the superseded message.
    if (generations_->current() != g || stopInFlight_) {
        token->setState(DefaultRecordingEngineGenerationToken::State::invalid);
        {
            auto stopping = microphone->stop();
            co_await std::move(stopping);
        }
        {
            auto stopping = systemAudio->stop();
            co_await std::move(stopping);
        }
        finishResume();
        co_return std::unexpected(invalidStateFailure(resumeSuperseded));
    }
    auto pauseSignal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // Marked as a pause in progress before the first await, so that another pause or resume is
    // refused while the sources are being stopped.
    generations_->beginPausing(g);
    pauseOperationCompletion_ = pauseSignal;
    generations_->setPaused(true);
    {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    {
        auto stopping = systemAudio->stop();
        co_await std::move(stopping);
    }
    {
        auto draining = drainCallbackTracker();
        co_await std::move(draining);
    }
    token->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    if (systemAudioInstanceToken_) {
        systemAudioInstanceToken_->invalidate();
        systemAudioInstanceToken_.reset();
    }
    systemAudioActive_ = false;
    // Pausing ends while paused stays set, which is the state resumeOnActor asks for, so the
    // resume can be tried again under the same generation.
    generations_->endPausing(g);
    if (pauseOperationCompletion_ == pauseSignal) pauseOperationCompletion_.reset();
    pauseSignal->finish();
    finishResume();
    co_return std::unexpected(std::move(error));
}

}  // namespace norvalis::app
