// The recording engine's audio routing: source chunks, the start timeline
// that lines the two lanes up, fallback silence for a lane that has none and
// system-audio silence tracking.

#include "current_recording.hpp"
#include "engine_values.hpp"
#include "audio_routing.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "caller_handlers.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/audio/pcm.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "silence_events.hpp"
#include "source_supervision.hpp"
#include "source_timeline.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::recording_engine {

namespace {

// Silence goes out in blocks of at most 8192 samples, which is 16384 bytes, so a long gap is
// filled by several handler calls instead of one large buffer.
constexpr std::int64_t silenceBlockSamples = 8192;
// How long the fallback timer sleeps before held system audio is flushed without waiting further
// for the microphone's start.
constexpr auto timelineHoldTime = std::chrono::milliseconds(35);
// The pending counts of the two lanes are reduced together in multiples of this many samples; a
// smaller remainder stays pending.
constexpr std::int64_t pendingSampleGranule = 240;

// A sample takes two bytes here, so the integer division ignores an odd trailing byte.
// handOnSilence uses the inverse, 2 * samples, and both must change together.
std::int64_t sampleCount(const RecordingPCM& pcm) { return static_cast<std::int64_t>(pcm.size() / 2); }

}  // namespace

// Gives the distance between two host times in samples, whichever comes first; the caller has to
// compare the times itself to learn the direction. At 48000 Hz with a timebase of 125/3, a
// difference of 240000 ticks is 10,000,000 ns and gives 480 samples. A missing timebase, a zero in
// it or a rate below one gives no value.
std::optional<std::int64_t> capture::hostTimeOffsetSamples(std::uint64_t a, std::uint64_t b,
                                                                         std::int64_t sampleRate,
                                                                         std::optional<HostTimebase> timebase) {
    if (sampleRate <= 0 || !timebase || timebase->numerator == 0 || timebase->denominator == 0) return std::nullopt;
    // The operands are unsigned, so the smaller is taken from the larger; the other way round the
    // result would wrap to a huge number.
    const std::uint64_t difference = a > b ? a - b : b - a;
    const double nanoseconds = static_cast<double>(difference) * static_cast<double>(timebase->numerator) /
                               static_cast<double>(timebase->denominator);
    const double samples = std::round(static_cast<double>(sampleRate) * nanoseconds / 1'000'000'000.0);
    // The upper bound is 2^63, the first double that no longer fits the signed 64-bit result.
    // Casting such a value would be undefined behaviour, so it yields no value instead.
    if (!std::isfinite(samples) || samples < 0 || samples >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

namespace capture {

AudioRouting::AudioRouting(Engine& engine)
    : engine_(engine), timeline_(std::make_unique<SourceTimeline>()), zeroChunks_(std::make_unique<ZeroChunks>()) {}

AudioRouting::~AudioRouting() = default;

// The handler is told only when noteCondition returns true. The call can suspend, so both chunk
// handlers check again afterwards that their recording still takes audio.
rt::Async<void> AudioRouting::tellDelivering(Lane& lane) {
    // A lane given up for the recording stays given up, whatever its last
    // instance still hands in.
    if (lane.restartTerminalForSession || !lane.noteCondition(RecordingSourceCondition::delivering)) co_return;
    auto telling = engine_.handlers_->tellSourceCondition(lane.audioSource(), RecordingSourceCondition::delivering);
    co_await std::move(telling);
}

// ---------------------------------------------------------------------------
// Source chunks

rt::Async<void> AudioRouting::handleMicrophoneChunk(RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                                              std::uint64_t generation) {
    // Audio from a generation that no longer accepts callbacks is dropped. The check is repeated
    // after the awaits below because a stop or a new start can run while this coroutine is
    // suspended.
    if (!engine_.generations_->acceptsCallbacks(generation)) co_return;
    if (hostTime) timeline_->noteMicrophoneStart(*hostTime);
    // This chunk may supply the start time that held system audio was waiting for. Resolving comes
    // before the chunk is handed on, so that leading silence for the microphone lands ahead of its
    // first audio.
    if (timeline_->microphoneStarted() && timeline_->pending() && timeline_->systemAudioStarted()) {
        auto resolving = resolveSourceTimeline(generation);
        co_await std::move(resolving);
        if (!engine_.generations_->acceptsCallbacks(generation)) co_return;
    }

    const std::int64_t now = engine_.nowMs();
    engine_.microphone_->noteChunk(now);
    {
        auto telling = tellDelivering(*engine_.microphone_);
        co_await std::move(telling);
        if (!engine_.generations_->acceptsCallbacks(generation)) co_return;
    }

    // Microphone chunks act as the clock for a stalled system-audio lane: as they arrive, the
    // other lane is filled up with silence to match.
    if (engine_.systemAudio_->stalled(engine_.systemAudio_->active, now, engine_.limits_.stallThresholdMs)) {
        // The size of this chunk is passed in because it is not yet in the microphone's pending
        // count; recordLaneSamples adds it at the end.
        const std::int64_t inserted = insertFallbackSilence(LaneKind::systemAudio, sampleCount(pcm), generation);
        if (engine_.systemAudio_->active) {
            auto logging = engine_.silenceEvents_->logFallbackSilence(*engine_.systemAudio_, now,
                                                                now - engine_.systemAudio_->lastChunkAtMs, inserted);
            co_await std::move(logging);
        }
    }

    // Counted before the buffer is moved into the handler, since its contents can't be relied on
    // afterwards.
    const std::int64_t samples = sampleCount(pcm);
    // The last argument is false for captured audio and true for the silence sent by
    // handOnSilence. Without a handler the audio goes nowhere, but the lane is still counted.
    if (engine_.handlers_->sourceAudio && *engine_.handlers_->sourceAudio) (*engine_.handlers_->sourceAudio)(RecordingAudioSource::microphone, std::move(pcm), false);
    recordLaneSamples(samples, LaneKind::microphone);
}

// While the timeline is pending, a chunk takes one of four paths: flush and deliver when it has no
// host time, resolve when the microphone has started, flush and deliver when it doesn't fit, or
// hold. Calls made with bypassTimeline set skip this choice, which keeps a flushed chunk from
// being held again.
rt::Async<void> AudioRouting::handleSystemAudioChunk(
    RecordingPCM pcm, std::optional<std::uint64_t> hostTime, std::uint64_t generation,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken, bool bypassTimeline) {
    // The chunk must come from the capture instance the lane uses now. Comparing the shared
    // pointers rejects late audio from an instance that a restart has replaced, and a null token
    // is rejected too.
    auto tokenIsCurrent = [this, &instanceToken] {
        return instanceToken && engine_.systemAudio_->instanceToken == instanceToken && instanceToken->isValid();
    };
    auto stillTaken = [this, generation] { return engine_.generations_->acceptsCallbacks(generation) && engine_.systemAudio_->active; };

    if (!engine_.generations_->acceptsCallbacks(generation) || !tokenIsCurrent() || !engine_.systemAudio_->active) co_return;

    if (!bypassTimeline && timeline_->pending()) {
        // A chunk without a usable host time can't be aligned, and zero counts as missing. Held
        // audio is flushed first so that this newer chunk doesn't overtake it.
        if (!hostTime || *hostTime == 0) {
            auto flushing = flushSourceTimeline(generation);
            co_await std::move(flushing);
            if (stillTaken()) {
                auto again = handleSystemAudioChunk(std::move(pcm), std::nullopt, generation, instanceToken, true);
                co_await std::move(again);
            }
            co_return;
        }
        timeline_->noteSystemAudioStart(*hostTime);
        // Both starts are known, so the held chunks go out inside the resolve and this chunk then
        // continues below as ordinary audio.
        if (timeline_->microphoneStarted()) {
            auto resolving = resolveSourceTimeline(generation);
            co_await std::move(resolving);
            // There is no room to keep waiting for the microphone. The held chunks leave first and
            // this one follows, without alignment silence.
            if (!stillTaken()) co_return;
        } else if (!timeline_->canHold(pcm.size())) {
            auto flushing = flushSourceTimeline(generation);
            co_await std::move(flushing);
            if (stillTaken()) {
                auto again = handleSystemAudioChunk(std::move(pcm), hostTime, generation, instanceToken, true);
                co_await std::move(again);
            }
            co_return;
        } else {
            if (timeline_->hold({std::move(pcm), *hostTime, generation, instanceToken})) {
                // The values are parameters and not captures because a coroutine copies its
                // parameters into its own frame, while captures would die with this temporary
                // lambda. The weak pointer lets the engine be destroyed while the timer sleeps.
                auto sourceTimelineFallbackTask = [](std::weak_ptr<DefaultRecordingEngine> weak,
                                                     std::shared_ptr<ports::Clock> clock,
                                                     std::uint64_t generation) -> rt::Async<void> {
                    auto sleeping = clock->sleepFor(timelineHoldTime);
                    const bool slept = co_await std::move(sleeping);
                    if (!slept || rt::isCancelled()) co_return;
                    auto engine = weak.lock();
                    if (!engine) co_return;
                    auto firing = engine->isolated(
                        [](DefaultRecordingEngine& e, std::uint64_t generation) {
                            return e.routing_->sourceTimelineFallbackFired(generation);
                        },
                        generation);
                    co_await std::move(firing);
                };
                timeline_->armTimer(rt::spawn(engine_.services_.actors,
                                              sourceTimelineFallbackTask(engine_.weak_from_this(), engine_.services_.clock, generation)));
            }
            co_return;
        }
    }

    const std::int64_t now = engine_.nowMs();
    engine_.systemAudio_->noteChunk(now);
    {
        auto telling = tellDelivering(*engine_.systemAudio_);
        co_await std::move(telling);
        if (!stillTaken()) co_return;
    }

    // Filled by the silence tracking and passed to the activity handler further down, after the
    // audio itself has been handed on.
    double level = 0;
    {
        auto tracking =
            engine_.silenceEvents_->trackSystemAudioSilence(pcm, now, engine_.recording_->context ? engine_.recording_->context->sessionID : std::string());
        level = co_await std::move(tracking);
    }
    if (!stillTaken()) co_return;

    // The mirror of the microphone path: system audio now paces a stalled microphone, provided the
    // microphone is enabled in the configuration.
    if (engine_.microphone_->stalled(engine_.config_.enableMicrophone, now, engine_.limits_.stallThresholdMs)) {
        const std::int64_t inserted = insertFallbackSilence(LaneKind::microphone, sampleCount(pcm), generation);
        auto logging = engine_.silenceEvents_->logFallbackSilence(*engine_.microphone_, now,
                                                            now - engine_.microphone_->lastChunkAtMs, inserted);
        co_await std::move(logging);
    }

    // The capture instance may have been replaced during the awaits above, which stillTaken
    // doesn't notice because it looks at the generation and the active flag.
    if (!tokenIsCurrent()) co_return;
    const std::int64_t samples = sampleCount(pcm);
    const bool nonEmpty = !pcm.empty();
    if (engine_.handlers_->sourceAudio && *engine_.handlers_->sourceAudio) (*engine_.handlers_->sourceAudio)(RecordingAudioSource::systemAudio, std::move(pcm), false);
    if (engine_.handlers_->systemAudioActivity && *engine_.handlers_->systemAudioActivity) (*engine_.handlers_->systemAudioActivity)(level);
    recordLaneSamples(samples, LaneKind::systemAudio);

    // The first audio after a start confirms that system-audio permission
    // works again.
    if (engine_.generations_->acceptsCallbacks(generation) && engine_.systemAudio_->active && engine_.systemAudio_->recoveryObservationPending && nonEmpty &&
        engine_.recording_->callbackGenerationToken && engine_.recording_->callbackGenerationToken->isActive() && engine_.handlers_->systemAudioPermissionRecovered &&
        *engine_.handlers_->systemAudioPermissionRecovered) {
        // A local copy is needed because the recording can drop or replace its token while the
        // handler is awaited.
        auto generationToken = engine_.recording_->callbackGenerationToken;
        // The check captures the two tokens and not the engine, so the handler can call it without
        // depending on the engine's lifetime.
        std::function<bool()> isStillCurrent = [generationToken, instanceToken] {
            return generationToken->isActive() && instanceToken->isValid();
        };
        auto recovering = (*engine_.handlers_->systemAudioPermissionRecovered)(std::move(isStillCurrent));
        const bool recovered = co_await std::move(recovering);
        // The flag is cleared only after the handler reports success for a recording and instance
        // that are still current. Otherwise it stays set and a later non-empty chunk asks again.
        if (recovered && generationToken->isActive() && tokenIsCurrent()) engine_.systemAudio_->recoveryObservationPending = false;
    }
}

// ---------------------------------------------------------------------------
// Timeline

void AudioRouting::resetTimeline() {
    // Alignment needs two lanes, so it is requested only when both sources are enabled.
    timeline_->reset(engine_.config_.enableMicrophone && engine_.config_.enableSystemAudio);
}

// Puts silence in front of the lane that started later. If system audio starts 10 ms after the
// microphone at 48000 Hz, it gets 480 samples of silence. Without a usable offset, or with one
// above the maximum, the held audio is flushed unaligned.
rt::Async<void> AudioRouting::resolveSourceTimeline(std::uint64_t generation) {
    const auto starts = timeline_->startsToAlign();
    std::optional<std::int64_t> offset;
    if (starts) {
        // Without a timebase function the default HostTimebase is used. A function that returns no
        // value leads to no offset and so to an unaligned flush.
        const auto timebase =
            engine_.services_.hostTimebase ? engine_.services_.hostTimebase() : std::optional<HostTimebase>(HostTimebase{});
        offset = capture::hostTimeOffsetSamples(starts->first, starts->second, engine_.config_.sampleRate, timebase);
    }
    if (!offset || *offset > SourceTimeline::maximumAlignmentSamples) {
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
        co_return;
    }
    timeline_->markAligned();
    const auto [microphoneStart, systemStart] = *starts;
    if (microphoneStart < systemStart) {
        // The silence must come before the flush, because the held chunks are the beginning of
        // this lane's audio.
        insertLeadingSilence(LaneKind::systemAudio, *offset, generation);
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
    } else {
        // Here the held audio needs no padding and leaves first. Equal starts end with the flush;
        // otherwise the microphone's silence follows, before the chunk that triggered the resolve.
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
        if (systemStart < microphoneStart) {
            insertLeadingSilence(LaneKind::microphone, *offset, generation);
        }
    }
}

rt::Async<void> AudioRouting::flushSourceTimeline(std::uint64_t generation) {
    auto held = timeline_->release();
    for (auto& chunk : held) {
        // Checked for each chunk, because handling the previous one may have suspended while the
        // recording ended. Chunks of another generation are discarded.
        if (chunk.generation != generation || !engine_.generations_->acceptsCallbacks(generation)) continue;
        auto handling = handleSystemAudioChunk(std::move(chunk.data), chunk.hostTime, chunk.generation,
                                               chunk.instanceToken, true);
        co_await std::move(handling);
    }
    // A flush that outlives its generation leaves the byte count alone, as it may by then belong
    // to a newer recording.
    if (engine_.generations_->acceptsCallbacks(generation)) timeline_->forgetHeldBytes();
}

rt::Async<void> AudioRouting::sourceTimelineFallbackFired(std::uint64_t generation) {
    if (rt::isCancelled()) co_return;
    // The timer ends here: the flush must not cancel the task it runs in.
    timeline_->timerFired();
    auto flushing = flushSourceTimeline(generation);
    co_await std::move(flushing);
}

// ---------------------------------------------------------------------------
// Silence

void AudioRouting::insertLeadingSilence(LaneKind lane, std::int64_t samples, std::uint64_t generation) {
    if (samples < 1 || samples > SourceTimeline::maximumAlignmentSamples ||
        !engine_.generations_->acceptsCallbacks(generation)) {
        return;
    }
    // For example, 20000 samples go out as blocks of 8192, 8192 and 3616.
    for (std::int64_t remaining = samples; remaining > 0;) {
        const std::int64_t block = std::min(remaining, silenceBlockSamples);
        handOnSilence(lane, block);
        remaining -= block;
    }
}

// Fills the lane up to where the other will be once its incoming chunk of the given size is
// counted. With 100 samples pending here, 300 on the other lane and 480 incoming, the deficit is
// 680 samples. A lane already ahead gets nothing. The result is in bytes, here 1360.
std::int64_t AudioRouting::insertFallbackSilence(LaneKind lane, std::int64_t samples, std::uint64_t generation) {
    if (!engine_.generations_->acceptsCallbacks(generation)) return 0;
    // Both counts are copied before the loop, since handing on silence changes the fields they
    // come from.
    const std::int64_t own = engine_.laneOf(lane).pendingSamples;
    const std::int64_t other = engine_.otherLane(lane).pendingSamples;
    std::int64_t deficit = std::max<std::int64_t>(0, other + std::max<std::int64_t>(samples, 0) - own);
    std::int64_t inserted = 0;
    while (deficit > 0) {
        const std::int64_t block = std::min(deficit, silenceBlockSamples);
        handOnSilence(lane, block);
        inserted += 2 * block;
        deficit -= block;
    }
    return inserted;
}

void AudioRouting::handOnSilence(LaneKind lane, std::int64_t samples) {
    // The buffer belongs to zeroChunks_, so it is passed on without being moved from.
    const RecordingPCM& zeros = zeroChunks_->get(2 * samples);
    if (engine_.handlers_->sourceAudio && *engine_.handlers_->sourceAudio) (*engine_.handlers_->sourceAudio)(lane, zeros, true);
    recordLaneSamples(samples, lane);
}

// Adds to one lane, then removes what both lanes have in common. With 700 and 500 samples pending,
// the common part is 500, of which 480 is removed, leaving 220 and 20. What remains shows how far
// one lane is ahead and feeds the deficit in insertFallbackSilence.
void AudioRouting::recordLaneSamples(std::int64_t samples, LaneKind lane) {
    // The count stops at six seconds of samples, 288000 at 48000 Hz. This limits how much fallback
    // silence a long one-sided stretch can call for later; the audio itself isn't cut.
    const std::int64_t cap = engine_.config_.sampleRate * 6;
    std::int64_t& pending = engine_.laneOf(lane).pendingSamples;
    pending = std::min(pending + samples, cap);
    const std::int64_t common = std::min(engine_.microphone_->pendingSamples, engine_.systemAudio_->pendingSamples);
    const std::int64_t whole = common - common % pendingSampleGranule;
    engine_.microphone_->pendingSamples -= whole;
    engine_.systemAudio_->pendingSamples -= whole;
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
