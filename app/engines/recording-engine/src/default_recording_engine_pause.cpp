// The recording engine's pause and resume: a pause stops both sources and
// drains their callbacks while the recording keeps its generation; a resume
// starts new source instances under that generation, and a resume that fails
// returns to the paused state. A stop overtakes either through the generation.

#include <cassert>
#include <utility>

#include "audio_routing.hpp"
#include "current_recording.hpp"
#include "engine_actor.hpp"
#include "engine_clock.hpp"
#include "engine_values.hpp"
#include "lane_sources.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "operations_in_flight.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "recording_pausing.hpp"
#include "source_supervision.hpp"

namespace norvalis::app::recording_engine {

namespace {

RecordingEngineFailure invalidStateFailure(std::string message) {
    return support::NorvalisError{support::NorvalisError::invalidState{std::move(message)}};
}

// A failure that is neither of these two types would make std::get throw, so a new alternative
// needs its own case here.
RecordingEngineFailure asFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<support::NorvalisError>(&failure)) return *error;
    return std::get<audio::RetryableAudioStartupError>(failure);
}

constexpr const char* pauseSuperseded = "Recording engine pause superseded by stop";
constexpr const char* resumeSuperseded = "Recording engine resume superseded by stop";

}  // namespace

runtime::Async<RecordingEngine::Result> DefaultRecordingEngine::pause() {
    return isolated([](DefaultRecordingEngine& e) { return e.pausing_->pause(); });
}

runtime::Async<RecordingEngine::Result> DefaultRecordingEngine::resume() {
    return isolated([](DefaultRecordingEngine& e) { return e.pausing_->resume(); });
}

namespace capture {

// Marks the engine as pausing, stops the sources, waits for cancelled restarts, then drains
// callbacks and flushes the timeline. Each co_await lets other work onto the actor, so a stop can
// come in between; the pause then reports that it was superseded.
runtime::Async<Pausing::Result> Pausing::pause() {
    assert(needs_.actor.isCurrent());
    // A resume still starting its sources is refused too: otherwise it could
    // report success while the engine is paused with stopped sources.
    if (!needs_.generations.running() || needs_.generations.paused() || needs_.generations.pausing() ||
        needs_.generations.startup() || needs_.operations.stopInFlight || needs_.operations.pendingFinalization ||
        needs_.operations.resumeUnfinished()) {
        co_return std::unexpected(invalidStateFailure("Recording engine cannot pause right now"));
    }
    // Read before the first suspension, so that later checks can tell whether the recording is
    // still the one this pause began with.
    const std::uint64_t g = needs_.generations.current();
    auto instance = needs_.systemAudio.instanceToken;
    auto signal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    // The pausing mark, the signal and the paused flag are set before anything suspends. A second
    // pause or a resume is therefore refused from here on, and system-audio reports for this
    // generation are turned away.
    needs_.generations.beginPausing(g);
    needs_.operations.pause = signal;
    needs_.generations.setPaused(true);
    if (needs_.recording.callbackGenerationToken)
        needs_.recording.callbackGenerationToken->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    // Restarts are cancelled before the sources stop, so that none brings a source back, but their
    // signals are awaited only after both stops.
    auto signals = needs_.supervision.cancelAll();

    // Shared by the superseded and the normal end. The pause slot is cleared only if it still
    // holds this signal, and finish() comes last, so whoever waited finds the pausing mark gone.
    // The paused flag is left set.
    auto unwind = [this, g, signal] {
        needs_.generations.endPausing(g);
        if (needs_.operations.pause == signal) needs_.operations.pause.reset();
        signal->finish();
    };

    // The local copy keeps the capture alive while its stop is awaited, even if the lane gets
    // another one meanwhile.
    if (auto microphone = needs_.microphone.capture) {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    if (auto systemAudio = needs_.systemAudio.capture) {
        auto stopping = systemAudio->stop();
        co_await std::move(stopping);
    }
    {
        // The result is not used: a restart that outlasts the time limit is logged by
        // awaitCompletions(), and the pause goes on.
        auto waiting = needs_.supervision.awaitCompletions(std::move(signals));
        co_await std::move(waiting);
    }
    if (needs_.generations.current() != g || needs_.operations.stopInFlight) {
        unwind();
        co_return std::unexpected(invalidStateFailure(pauseSuperseded));
    }
    {
        // Callbacks already admitted may still deliver chunks, so they are drained before the
        // timeline is flushed.
        auto draining = needs_.sources.drainCallbackTracker();
        co_await std::move(draining);
    }
    {
        auto flushing = needs_.routing.flushSourceTimeline(g);
        co_await std::move(flushing);
    }
    // Compared with the token read at the start, so an instance that began during the suspensions
    // is not invalidated by this pause.
    if (instance && needs_.systemAudio.instanceToken == instance) {
        instance->invalidate();
        needs_.systemAudio.instanceToken.reset();
    }
    needs_.systemAudio.active = false;
    {
        auto logging =
            needs_.logger->info("recording-engine:pause",
                                observability::LogMetadata{
                                    {"meetingID", needs_.recording.context ? needs_.recording.context->meetingID : ""},
                                    {"sessionID", needs_.recording.context ? needs_.recording.context->sessionID : ""},
                                    {"generation", std::to_string(g)}});
        co_await std::move(logging);
    }
    unwind();
    // Writing the log suspends too, so the check is made once more after the pause has been
    // unwound.
    if (needs_.operations.stopInFlight || needs_.generations.current() != g)
        co_return std::unexpected(invalidStateFailure(pauseSuperseded));
    co_return Result{};
}

// Renews both captures, starts the enabled ones under the same generation and activates the token
// last. Until then a failed start, a stop or an early system-audio exit leads to rollBackResume(),
// whose result is returned.
runtime::Async<Pausing::Result> Pausing::resume() {
    assert(needs_.actor.isCurrent());
    if (!needs_.generations.running() || !needs_.generations.paused() || needs_.generations.pausing() ||
        needs_.operations.stopInFlight || needs_.operations.pendingFinalization) {
        co_return std::unexpected(invalidStateFailure("Recording engine cannot resume right now"));
    }
    const std::uint64_t g = needs_.generations.current();
    auto resumeSignal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    needs_.operations.resume = resumeSignal;
    auto microphone = needs_.microphone.renew();
    auto systemAudio = needs_.systemAudio.renew();
    // The pause invalidated the former token, and a token that has left start-up cannot go back,
    // so each resume needs a new one.
    auto token = std::make_shared<DefaultRecordingEngineGenerationToken>();
    needs_.recording.callbackGenerationToken = token;
    if (!needs_.recording.callbackTracker)
        needs_.recording.callbackTracker =
            std::make_shared<DefaultRecordingEngineCallbackTracker>(needs_.actor.executor());
    auto tracker = needs_.recording.callbackTracker;
    needs_.generations.setPaused(false);
    // The paused span is no gap: both lanes' timelines are drawn again by
    // the first chunks after the resume.
    needs_.routing.resetTimeline();

    // Asked again after the starts, because a stop may have reached the actor while a source was
    // starting.
    auto superseded = [this, g] { return needs_.generations.current() != g || needs_.operations.stopInFlight; };
    auto rollBack = [&](RecordingEngineFailure error) {
        return rollBackResume(g, std::move(error), resumeSignal, token, microphone, systemAudio);
    };

    if (needs_.microphoneEnabled) {
        {
            auto latching = microphone->setMicrophoneAuthorizationLatched(needs_.microphoneAuthorizationLatched());
            co_await std::move(latching);
        }
        auto starting = needs_.sources.startMicrophone("resume", g, tracker, microphone);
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
    if (needs_.systemAudioEnabled) {
        auto starting = needs_.sources.startSystemAudio("resume", g, tracker, token, systemAudio);
        auto started = co_await std::move(starting);
        if (!started) {
            auto rolling = rollBack(started.error());
            co_return co_await std::move(rolling);
        }
    } else {
        needs_.systemAudio.active = false;
    }
    if (superseded()) {
        auto rolling = rollBack(invalidStateFailure(resumeSuperseded));
        co_return co_await std::move(rolling);
    }
    // An exit during start-up was recorded in the token rather than ending the start. If there is
    // one, activate() returns it and the resume fails with that error, although both starts
    // reported success.
    if (auto exit = token->activate()) {
        auto rolling = rollBack(capture::systemAudioExitError(*exit, "resume"));
        co_return co_await std::move(rolling);
    }

    // The watchdog measures chunk ages against the clock, so supervision is reset first. An age
    // counted from before a one-minute pause would be 60000 ms or more and could pass for a stall.
    needs_.supervision.resetSupervision(wallClockMs(*needs_.clock));
    needs_.supervision.startWatchdog(g);
    {
        auto logging =
            needs_.logger->info("recording-engine:resume",
                                observability::LogMetadata{
                                    {"meetingID", needs_.recording.context ? needs_.recording.context->meetingID : ""},
                                    {"sessionID", needs_.recording.context ? needs_.recording.context->sessionID : ""},
                                    {"generation", std::to_string(g)}});
        co_await std::move(logging);
    }
    // The slot is emptied before the signal finishes, so a waiter that wakes up no longer finds
    // this resume in flight.
    if (needs_.operations.resume == resumeSignal) needs_.operations.resume.reset();
    resumeSignal->finish();
    co_return Result{};
}

// Ends in an error on both paths. If the resume was overtaken, it stops the two new captures and
// reports that; otherwise it carries out a small pause of its own and returns the error it was
// given.
runtime::Async<Pausing::Result> Pausing::rollBackResume(
    std::uint64_t generation, RecordingEngineFailure error,
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> resumeSignal,
    std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
    std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
    std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio) {
    const std::uint64_t g = generation;
    auto finishResume = [this, resumeSignal] {
        if (needs_.operations.resume == resumeSignal) needs_.operations.resume.reset();
        resumeSignal->finish();
    };
    // The paused flag and the pausing mark are left alone here, since the generation now belongs
    // to the stop or to a later recording.
    if (needs_.generations.current() != g || needs_.operations.stopInFlight) {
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
    // The way back counts as a pause: it has its own signal and pausing mark, so another pause or
    // resume is refused until the sources have stopped and the callbacks are drained.
    auto pauseSignal = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    needs_.generations.beginPausing(g);
    needs_.operations.pause = pauseSignal;
    needs_.generations.setPaused(true);
    {
        auto stopping = microphone->stop();
        co_await std::move(stopping);
    }
    {
        auto stopping = systemAudio->stop();
        co_await std::move(stopping);
    }
    {
        // Both sources are stopped by now, so the drain does not compete with a source that is
        // still delivering.
        auto draining = needs_.sources.drainCallbackTracker();
        co_await std::move(draining);
    }
    token->setState(DefaultRecordingEngineGenerationToken::State::invalid);
    if (needs_.systemAudio.instanceToken) {
        needs_.systemAudio.instanceToken->invalidate();
        needs_.systemAudio.instanceToken.reset();
    }
    needs_.systemAudio.active = false;
    needs_.generations.endPausing(g);
    if (needs_.operations.pause == pauseSignal) needs_.operations.pause.reset();
    // The pause signal finishes first, so whoever waits for the resume finds the pause that undid
    // it already over.
    pauseSignal->finish();
    finishResume();
    co_return std::unexpected(std::move(error));
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
