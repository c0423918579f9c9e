// The recording engine's pause and resume: a pause stops both sources and
// drains their callbacks while the recording keeps its generation; a resume
// starts new source instances under that generation, and a resume that fails
// returns to the paused state. A stop overtakes either through the generation.

#include <utility>

#include "current_recording.hpp"
#include "lane_sources.hpp"
#include "engine_values.hpp"
#include "recording_pausing.hpp"

#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "audio_routing.hpp"
#include "recording_stop.hpp"
#include "source_supervision.hpp"
#include "source_timeline.hpp"

namespace norvalis::app::recording_engine {

namespace {

RecordingEngineFailure invalidStateFailure(std::string message) {
    return support::NorvalisError{support::NorvalisError::invalidState{std::move(message)}};
}

// The microphone's start failure and the engine's failure are different variant types, so the
// alternative held is unpacked and wrapped again.
RecordingEngineFailure asFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<support::NorvalisError>(&failure)) return *error;
    return std::get<audio::RetryableAudioStartupError>(failure);
}

constexpr const char* pauseSuperseded = "Recording engine pause superseded by stop";
constexpr const char* resumeSuperseded = "Recording engine resume superseded by stop";

}  // namespace

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::pause() {
    return isolated([](DefaultRecordingEngine& e) { return e.pausing_->pause(); });
}

rt::Async<RecordingEngine::Result> DefaultRecordingEngine::resume() {
    return isolated([](DefaultRecordingEngine& e) { return e.pausing_->resume(); });
}


namespace capture {

void Pausing::forgetFinished() {
    if (pauseOperation_ && pauseOperation_->isFinished()) pauseOperation_.reset();
    if (resumeOperation_ && resumeOperation_->isFinished()) resumeOperation_.reset();
}

// Refuses unless the engine is running and otherwise idle, then blocks new callbacks, stops both
// sources, and drains and flushes what they had already delivered. It can lose to a stop at each
// suspension, so the generation is compared again before success is reported.
rt::Async<Pausing::Result> Pausing::pause() {
    // A resume still starting its sources is refused too: otherwise it could
    // report success while the engine is paused with stopped sources.
    if (!engine_.generations_->running() || engine_.generations_->paused() || engine_.generations_->pausing() || engine_.generations_->startup() || engine_.stopping_->inFlight() ||
        engine_.stopping_->pendingFinalization() || resumeUnfinished()) {
        co_return std::unexpected(invalidStateFailure("Recording engine cannot pause right now"));
    }
    // Generation and instance token are captured before the first suspension; later comparisons
    // against them reveal whether another operation took over meanwhile.
    const std::uint64_t g = engine_.generations_->current();
    auto instance = engine_.systemAudio_->instanceToken;
    auto signal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // From here to cancelAll nothing suspends, so other work on the actor sees the pausing mark,
    // the operation signal, the paused flag and the invalid token together.
    engine_.generations_->beginPausing(g);
    pauseOperation_ = signal;
    engine_.generations_->setPaused(true);
    if (engine_.recording_->callbackGenerationToken) engine_.recording_->callbackGenerationToken->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    // Supervision is cancelled before the sources stop, so that it doesn't react to their silence;
    // its tasks are awaited only after both stops.
    auto signals = engine_.supervision_->cancelAll();

    // Must run on each exit after beginPausing, or the engine would stay marked as pausing and
    // refuse further pauses and resumes. The signal is compared first so that a newer pause's
    // operation isn't dropped, and it finishes last, when the state is already clean for whoever
    // waits on it.
    auto unwind = [this, g, signal] {
        engine_.generations_->endPausing(g);
        if (pauseOperation_ == signal) pauseOperation_.reset();
        signal->finish();
    };

    // The local copy keeps using the same capture across the suspension even if the lane's member
    // is replaced.
    if (auto microphone = engine_.microphone_->capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (auto systemAudio = engine_.systemAudio_->capture) {
        auto stopping = systemAudio->stop();
        co_await std::move(stopping);
    }
    {
        auto waiting = engine_.supervision_->awaitCompletions(std::move(signals));
        co_await std::move(waiting);
    }
    // With g at 4, a current generation of 5 means that this recording is no longer the pause's to
    // touch. It leaves without flushing the timeline or clearing the system audio lane.
    if (engine_.generations_->current() != g || engine_.stopping_->inFlight()) {
        unwind();
        co_return std::unexpected(invalidStateFailure(pauseSuperseded));
    }
    {
        // Callbacks drain before the timeline is flushed; one still running afterwards could add
        // audio that the flush had missed.
        auto draining = engine_.sources_->drainCallbackTracker();
        co_await std::move(draining);
    }
    {
        auto flushing = engine_.routing_->flushSourceTimeline(g);
        co_await std::move(flushing);
    }
    // Only the instance seen at the start is invalidated, so a token installed by someone else
    // during the suspensions survives.
    if (instance && engine_.systemAudio_->instanceToken == instance) {
        instance->invalidate();
        engine_.systemAudio_->instanceToken.reset();
    }
    engine_.systemAudio_->active = false;
    {
        auto logging = engine_.logger_->info("recording-engine:pause",
                                     observability::LogMetadata{{"meetingID", engine_.recording_->context ? engine_.recording_->context->meetingID : ""},
                                                 {"sessionID", engine_.recording_->context ? engine_.recording_->context->sessionID : ""},
                                                 {"generation", std::to_string(g)}});
        co_await std::move(logging);
    }
    unwind();
    // Checked once more because draining, flushing and logging all suspend. The unwind comes first
    // since both outcomes need it.
    if (engine_.stopping_->inFlight() || engine_.generations_->current() != g) co_return std::unexpected(invalidStateFailure(pauseSuperseded));
    co_return Result{};
}

// Starts the microphone, then system audio, on renewed captures under the unchanged generation.
// Supervision begins only after both have started and the token is active; each failure before
// that goes through rollBackResume.
rt::Async<Pausing::Result> Pausing::resume() {
    if (!engine_.generations_->running() || !engine_.generations_->paused() || engine_.generations_->pausing() || engine_.stopping_->inFlight() || engine_.stopping_->pendingFinalization()) {
        co_return std::unexpected(invalidStateFailure("Recording engine cannot resume right now"));
    }
    const std::uint64_t g = engine_.generations_->current();
    auto resumeSignal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    resumeOperation_ = resumeSignal;
    // The renewed captures are held locally as well, so a rollback stops exactly the instances
    // this resume created.
    auto microphone = engine_.microphone_->renew();
    auto systemAudio = engine_.systemAudio_->renew();
    // Pausing left the previous token invalid, so resumed callbacks need a new one. The tracker,
    // by contrast, is reused if there is one.
    auto token = std::make_shared<DefaultRecordingEngineGenerationToken>();
    engine_.recording_->callbackGenerationToken = token;
    if (!engine_.recording_->callbackTracker) engine_.recording_->callbackTracker = std::make_shared<DefaultRecordingEngineCallbackTracker>(engine_.services_.actors);
    auto tracker = engine_.recording_->callbackTracker;
    // The paused flag is lifted before the sources start, which is why a failed resume has to set
    // it again.
    engine_.generations_->setPaused(false);
    // The timeline is told whether both lanes will deliver: microphone and system audio enabled
    // gives true, either one alone gives false.
    engine_.routing_->timeline().reset(engine_.config_.enableMicrophone && engine_.config_.enableSystemAudio);

    // Evaluated after suspensions, where a stop may have slipped in. Without it, sources started
    // for a stopped recording would be left running.
    auto superseded = [this, g] { return engine_.generations_->current() != g || engine_.stopping_->inFlight(); };
    auto rollBack = [&](RecordingEngineFailure error) {
        return rollBackResume(g, std::move(error), resumeSignal, token, microphone, systemAudio);
    };

    if (engine_.config_.enableMicrophone) {
        {
            auto latching = microphone->setMicrophoneAuthorizationLatched(engine_.microphoneAuthorizationLatched_);
            co_await std::move(latching);
        }
        auto starting = engine_.sources_->startMicrophone("resume", g, tracker, microphone);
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
    if (engine_.config_.enableSystemAudio) {
        auto starting = engine_.sources_->startSystemAudio("resume", g, tracker, token, systemAudio);
        auto started = co_await std::move(starting);
        if (!started) {
            auto rolling = rollBack(started.error());
            co_return co_await std::move(rolling);
        }
    } else {
        engine_.systemAudio_->active = false;
    }
    if (superseded()) {
        auto rolling = rollBack(invalidStateFailure(resumeSuperseded));
        co_return co_await std::move(rolling);
    }
    // Activation can hand back a system audio exit instead of succeeding; the resume then fails
    // with that exit rather than reporting a recording whose source is gone.
    if (auto exit = token->activate()) {
        auto rolling = rollBack(capture::systemAudioExitError(*exit, "resume"));
        co_return co_await std::move(rolling);
    }

    // Supervision restarts from the present time before the watchdog runs, so the time spent
    // paused isn't counted as a stall.
    engine_.supervision_->resetSupervision(engine_.nowMs());
    engine_.supervision_->startWatchdog(g);
    {
        auto logging = engine_.logger_->info("recording-engine:resume",
                                     observability::LogMetadata{{"meetingID", engine_.recording_->context ? engine_.recording_->context->meetingID : ""},
                                                 {"sessionID", engine_.recording_->context ? engine_.recording_->context->sessionID : ""},
                                                 {"generation", std::to_string(g)}});
        co_await std::move(logging);
    }
    // The operation is cleared only if it is still this resume's, and the signal finishes
    // afterwards.
    if (resumeOperation_ == resumeSignal) resumeOperation_.reset();
    resumeSignal->finish();
    co_return Result{};
}

// Undoes a partial resume. If a stop has taken over, it only stops the new sources and leaves the
// pause state alone; otherwise it performs a pause of its own and returns the error that caused
// the rollback. Both captures are stopped even when only the microphone had been started.
rt::Async<Pausing::Result> Pausing::rollBackResume(
    std::uint64_t generation, RecordingEngineFailure error,
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> resumeSignal,
    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio) {
    const std::uint64_t g = generation;
    auto finishResume = [this, resumeSignal] {
        if (resumeOperation_ == resumeSignal) resumeOperation_.reset();
        resumeSignal->finish();
    };
    if (engine_.generations_->current() != g || engine_.stopping_->inFlight()) {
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
    // The rollback is published as a pause operation, so the engine counts as pausing until the
    // sources have stopped and their callbacks have drained. There is no watchdog to cancel,
    // because resume starts it only after its last rollback point.
    auto pauseSignal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    engine_.generations_->beginPausing(g);
    pauseOperation_ = pauseSignal;
    engine_.generations_->setPaused(true);
    {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    {
        auto stopping = systemAudio->stop();
        co_await std::move(stopping);
    }
    {
        auto draining = engine_.sources_->drainCallbackTracker();
        co_await std::move(draining);
    }
    // On this path the token is invalidated only after the callbacks have drained, whereas the
    // superseded path above invalidates it before stopping.
    token->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    if (engine_.systemAudio_->instanceToken) {
        engine_.systemAudio_->instanceToken->invalidate();
        engine_.systemAudio_->instanceToken.reset();
    }
    engine_.systemAudio_->active = false;
    // The pausing mark is removed and the pause signal finished before the resume signal, so
    // whoever waits for the resume finds the engine fully paused.
    engine_.generations_->endPausing(g);
    if (pauseOperation_ == pauseSignal) pauseOperation_.reset();
    pauseSignal->finish();
    finishResume();
    co_return std::unexpected(std::move(error));
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
