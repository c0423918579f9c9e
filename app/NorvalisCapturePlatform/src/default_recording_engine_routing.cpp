// The recording engine's audio routing: source chunks, the start timeline
// that lines the two lanes up, fallback silence for a lane that has none,
// system-audio silence tracking and the idle-sleep inhibition.

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "caller_handlers.hpp"
#include "norvalis/app/capture_platform/default_recording_engine.hpp"
#include "norvalis/app/audio/pcm.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "source_timeline.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app {

namespace {

using Lane = DefaultRecordingEngineNativeAudioLane;

// Upper bound for one block of inserted silence, counted in samples; the buffer requested for it
// is twice as long in bytes. A fallback gap of 20,000 samples goes out as blocks of 8192, 8192 and
// 3616, with the generation tested between blocks so that a stop can end the run early.
constexpr std::int64_t silenceBlockSamples = 8192;
// How long system audio that arrived first is held back for the first microphone chunk before it
// is released without alignment.
constexpr auto timelineHoldTime = std::chrono::milliseconds(35);
constexpr std::int64_t pendingSampleGranule = 240;

// The PCM is counted at two bytes per sample, so 960 bytes are 480 samples. An odd trailing byte
// would not be counted.
std::int64_t sampleCount(const RecordingPCM& pcm) { return static_cast<std::int64_t>(pcm.size() / 2); }

RecordingAudioSource sourceOf(Lane lane) {
    return lane == Lane::microphone ? RecordingAudioSource::microphone : RecordingAudioSource::systemAudio;
}

}  // namespace

// Turns the distance between two host times into samples at the given rate; the order of the two
// times does not matter. With a timebase of 125/3, 24,000 ticks are 1,000,000 ns, which at 48,000
// Hz gives 48 samples. An empty result means no alignment can be computed, and the caller then
// releases the held audio unpadded.
std::optional<std::int64_t> DefaultRecordingEngine::hostTimeOffsetSamples(std::uint64_t a, std::uint64_t b,
                                                                         std::int64_t sampleRate,
                                                                         std::optional<HostTimebase> timebase) {
    if (sampleRate <= 0 || !timebase || timebase->numerator == 0 || timebase->denominator == 0) return std::nullopt;
    // The times are unsigned, so the smaller is subtracted from the larger; a plain a - b would
    // wrap to a huge value when b is later.
    const std::uint64_t difference = a > b ? a - b : b - a;
    const double nanoseconds = static_cast<double>(difference) * static_cast<double>(timebase->numerator) /
                               static_cast<double>(timebase->denominator);
    const double samples = std::round(static_cast<double>(sampleRate) * nanoseconds / 1'000'000'000.0);
    // The limit is 2^63, the first double above the int64 range. Converting a value at or beyond
    // it would be undefined behaviour, so the range is tested before the cast.
    if (!std::isfinite(samples) || samples < 0 || samples >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

// ---------------------------------------------------------------------------
// Source chunks

rt::Async<void> DefaultRecordingEngine::handleMicrophoneChunk(RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                                              std::uint64_t generation) {
    // A chunk may still be queued when its capture ends, so its generation is tested on entry. It
    // is tested again after the suspensions below, because a stop or a new start can change the
    // engine while this coroutine waits.
    if (!generations_->acceptsCallbacks(generation)) co_return;
    if (hostTime) timeline_->noteMicrophoneStart(*hostTime);
    // Both first host times are known now, so the lanes can be aligned. This is done before the
    // chunk is forwarded: any leading silence for the microphone lane has to precede its first
    // audio.
    if (timeline_->microphoneStarted() && timeline_->pending() && timeline_->systemAudioStarted()) {
        auto resolving = resolveSourceTimeline(generation);
        co_await std::move(resolving);
        if (!generations_->acceptsCallbacks(generation)) co_return;
    }

    const std::int64_t now = nowMs();
    microphone_->lastChunkAtMs = now;
    // An arriving chunk shows that the source delivers, so earlier restart failures no longer
    // count against it.
    microphone_->restartCircuit.reset();
    microphone_->lastCircuitBlockedLogAtMs = 0;
    microphone_->chunkCount += 1;

    // The microphone chunk drives the other lane: while system audio is stalled, silence matching
    // this chunk is put into the system lane first, so the two lanes keep growing together.
    if (systemAudio_->stalled(systemAudioActive_, now, sourceStallThresholdMs_)) {
        auto inserting = insertFallbackSilence(Lane::systemAudio, sampleCount(pcm), generation);
        const std::int64_t inserted = co_await std::move(inserting);
        if (!generations_->acceptsCallbacks(generation)) co_return;
        if (systemAudioActive_) {
            auto logging = logFallbackSilence("system", now - systemAudio_->lastChunkAtMs, inserted);
            co_await std::move(logging);
        }
    }

    const std::int64_t samples = sampleCount(pcm);
    // The handler is an optional holding a function, and either layer may be empty. It runs before
    // the forwarding because that moves the PCM away. The last argument is false for captured
    // audio and true for inserted silence.
    if (handlers_->sourceAudio && *handlers_->sourceAudio) (*handlers_->sourceAudio)(RecordingAudioSource::microphone, pcm, false);
    auto forwarding = forwardToNativeAudioPump(Lane::microphone, std::move(pcm), generation);
    co_await std::move(forwarding);
    recordNativeLaneSamples(samples, Lane::microphone);
}

// Takes one system-audio chunk, either from the source or out of the held timeline. While the
// start timeline is pending the chunk may be held, may trigger the alignment or may force a flush;
// bypassTimeline skips that stage, which keeps a flushed chunk from being held again.
rt::Async<void> DefaultRecordingEngine::handleSystemAudioChunk(
    RecordingPCM pcm, std::optional<std::uint64_t> hostTime, std::uint64_t generation,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken, bool bypassTimeline) {
    // Each start of the source has its own token, so comparing pointers drops late chunks of an
    // instance that has been replaced, even though the generation is still the same.
    auto tokenIsCurrent = [this, &instanceToken] {
        return instanceToken && systemAudioInstanceToken_ == instanceToken && instanceToken->isValid();
    };
    auto stillTaken = [this, generation] { return generations_->acceptsCallbacks(generation) && systemAudioActive_; };

    if (!generations_->acceptsCallbacks(generation) || !tokenIsCurrent() || !systemAudioActive_) co_return;

    if (!bypassTimeline && timeline_->pending()) {
        // Without a host time the chunk cannot be aligned. The held chunks are flushed first and
        // this one follows with the bypass set, so the order of the audio is kept.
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
        if (timeline_->microphoneStarted()) {
            auto resolving = resolveSourceTimeline(generation);
            co_await std::move(resolving);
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
                // The coroutine takes its state as parameters and captures nothing, because
                // parameters are kept in the coroutine frame while captures would die with the
                // lambda object. The weak pointer keeps a sleeping timer from prolonging the
                // engine's life.
                auto sourceTimelineFallbackTask = [](std::weak_ptr<DefaultRecordingEngine> weak,
                                                     std::shared_ptr<ports::Clock> clock,
                                                     std::uint64_t generation) -> rt::Async<void> {
                    auto sleeping = clock->sleepFor(timelineHoldTime);
                    const bool slept = co_await std::move(sleeping);
                    if (!slept || rt::isCancelled()) co_return;
                    auto engine = weak.lock();
                    if (!engine) co_return;
                    auto firing = engine->isolated(&DefaultRecordingEngine::sourceTimelineFallbackFired, generation);
                    co_await std::move(firing);
                };
                timeline_->armTimer(rt::spawn(services_.actors,
                                              sourceTimelineFallbackTask(weak_from_this(), services_.clock, generation)));
            }
            co_return;
        }
    }

    const std::int64_t now = nowMs();
    systemAudio_->lastChunkAtMs = now;
    systemAudio_->restartCircuit.reset();
    systemAudio_->lastCircuitBlockedLogAtMs = 0;
    systemAudio_->chunkCount += 1;

    double level = 0;
    {
        auto tracking =
            metrics_->trackSystemAudioSilence(pcm, now, activeContext_ ? activeContext_->sessionID : std::string());
        level = co_await std::move(tracking);
    }
    if (!stillTaken()) co_return;

    // The mirror of the microphone path: system audio keeps the time while the microphone is
    // stalled, and silence fills the microphone lane before this chunk is forwarded.
    if (microphone_->stalled(config_.enableMicrophone, now, sourceStallThresholdMs_)) {
        auto inserting = insertFallbackSilence(Lane::microphone, sampleCount(pcm), generation);
        const std::int64_t inserted = co_await std::move(inserting);
        if (!stillTaken()) co_return;
        auto logging = logFallbackSilence("microphone", now - microphone_->lastChunkAtMs, inserted);
        co_await std::move(logging);
    }

    // The source may have been restarted during the awaits above. The generation would not show
    // that, so the instance token is compared again before the chunk reaches the handlers.
    if (!tokenIsCurrent()) co_return;
    const std::int64_t samples = sampleCount(pcm);
    // Read now because the forwarding below moves the PCM; the permission check afterwards needs
    // to know whether there was audio in it.
    const bool nonEmpty = !pcm.empty();
    if (handlers_->sourceAudio && *handlers_->sourceAudio) (*handlers_->sourceAudio)(RecordingAudioSource::systemAudio, pcm, false);
    if (handlers_->systemAudioActivity && *handlers_->systemAudioActivity) (*handlers_->systemAudioActivity)(level);
    {
        auto forwarding = forwardToNativeAudioPump(Lane::systemAudio, std::move(pcm), generation);
        co_await std::move(forwarding);
    }
    recordNativeLaneSamples(samples, Lane::systemAudio);

    // The first audio after a start confirms that system-audio permission
    // works again.
    if (generations_->acceptsCallbacks(generation) && systemAudioActive_ && systemAudioRecoveryObservationPending_ && nonEmpty &&
        callbackGenerationToken_ && callbackGenerationToken_->isActive() && handlers_->systemAudioPermissionRecovered &&
        *handlers_->systemAudioPermissionRecovered) {
        // The token is copied because the member can be reset or replaced while the handler runs.
        // The predicate owns its tokens too, so it can be called later without touching the
        // engine.
        auto generationToken = callbackGenerationToken_;
        std::function<bool()> isStillCurrent = [generationToken, instanceToken] {
            return generationToken->isActive() && instanceToken->isValid();
        };
        auto recovering = (*handlers_->systemAudioPermissionRecovered)(std::move(isStillCurrent));
        const bool recovered = co_await std::move(recovering);
        // The observation is closed only on a positive answer from a capture that is still
        // current. Otherwise the flag stays set and the next non-empty chunk asks again.
        if (recovered && generationToken->isActive() && tokenIsCurrent()) systemAudioRecoveryObservationPending_ = false;
    }
}

// ---------------------------------------------------------------------------
// Timeline

std::int64_t DefaultRecordingEngine::resetCaptureCounters() {
    microphone_->chunkCount = 0;
    systemAudio_->chunkCount = 0;
    // There is something to line up only when both sources are enabled; with a single source there
    // is no second start time to compare.
    timeline_->reset(config_.enableMicrophone && config_.enableSystemAudio);
    const std::int64_t now = nowMs();
    metrics_->restartClock(now);
    return now;
}

// Pads the lane that started later by the distance between the two starts, then lets the held
// system audio through. When the starts, the timebase or the offset cannot be used, or the offset
// exceeds the maximum, the held audio is released without padding.
rt::Async<void> DefaultRecordingEngine::resolveSourceTimeline(std::uint64_t generation) {
    const auto starts = timeline_->startsToAlign();
    std::optional<std::int64_t> offset;
    if (starts) {
        const auto timebase =
            services_.hostTimebase ? services_.hostTimebase() : std::optional<HostTimebase>(HostTimebase{});
        offset = hostTimeOffsetSamples(starts->first, starts->second, config_.sampleRate, timebase);
    }
    if (!offset || *offset > capture::SourceTimeline::maximumAlignmentSamples) {
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
        co_return;
    }
    timeline_->markAligned();
    // Dereferencing is valid here because an offset exists only if the starts did.
    const auto [microphoneStart, systemStart] = *starts;
    // The system lane started later, so its silence must go in ahead of the held chunks; flushing
    // first would put the gap after the audio it should precede. In the other branch the padding
    // belongs to the microphone lane, and equal starts need none.
    if (microphoneStart < systemStart) {
        auto padding = insertLeadingSilence(Lane::systemAudio, *offset, generation);
        co_await std::move(padding);
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
    } else {
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
        if (systemStart < microphoneStart) {
            auto padding = insertLeadingSilence(Lane::microphone, *offset, generation);
            co_await std::move(padding);
        }
    }
}

// Feeds the held chunks back through the system-audio handler in the order they were released,
// with the timeline bypassed. The generation is tested for each chunk because handling one
// suspends, and a stop in between must make the rest drop out.
rt::Async<void> DefaultRecordingEngine::flushSourceTimeline(std::uint64_t generation) {
    auto held = timeline_->release();
    for (auto& chunk : held) {
        if (chunk.generation != generation || !generations_->acceptsCallbacks(generation)) continue;
        auto handling = handleSystemAudioChunk(std::move(chunk.data), chunk.hostTime, chunk.generation,
                                               chunk.instanceToken, true);
        co_await std::move(handling);
    }
    // Skipped when the capture has changed meanwhile, as the byte count may then belong to the
    // next one.
    if (generations_->acceptsCallbacks(generation)) timeline_->forgetHeldBytes();
}

rt::Async<void> DefaultRecordingEngine::sourceTimelineFallbackFired(std::uint64_t generation) {
    if (rt::isCancelled()) co_return;
    // The timer ends here: the flush must not cancel the task it runs in.
    timeline_->timerFired();
    auto flushing = flushSourceTimeline(generation);
    co_await std::move(flushing);
}

// ---------------------------------------------------------------------------
// Silence

rt::Async<void> DefaultRecordingEngine::insertLeadingSilence(Lane lane, std::int64_t samples, std::uint64_t generation) {
    // Lengths below one sample or above the alignment limit insert nothing, so a wrong offset
    // cannot flood a lane with silence.
    if (samples < 1 || samples > capture::SourceTimeline::maximumAlignmentSamples ||
        !generations_->acceptsCallbacks(generation)) {
        co_return;
    }
    std::int64_t remaining = samples;
    while (remaining > 0) {
        const std::int64_t block = std::min(remaining, silenceBlockSamples);
        RecordingPCM zeros = zeroChunks_->get(2 * block);
        // Inserted silence reaches the source handler only when the engine depends on an external
        // consumer of the source audio; captured chunks are passed on whenever a handler is set.
        if (requiresExternalSourceAudioConsumer_ && handlers_->sourceAudio && *handlers_->sourceAudio) {
            (*handlers_->sourceAudio)(sourceOf(lane), zeros, true);
        }
        auto forwarding = forwardToNativeAudioPump(lane, std::move(zeros), generation);
        co_await std::move(forwarding);
        if (!generations_->acceptsCallbacks(generation)) co_return;
        recordNativeLaneSamples(block, lane);
        remaining -= block;
        if (!generations_->acceptsCallbacks(generation)) co_return;
    }
}

// Fills one lane up to where the other will be once its incoming chunk of the given samples is
// counted. The result is in bytes, not samples, and covers only blocks recorded before the
// generation ended.
rt::Async<std::int64_t> DefaultRecordingEngine::insertFallbackSilence(Lane lane, std::int64_t samples,
                                                                      std::uint64_t generation) {
    const std::int64_t own = lane == Lane::microphone ? microphone_->pendingNativeSamples : systemAudio_->pendingNativeSamples;
    const std::int64_t other = lane == Lane::microphone ? systemAudio_->pendingNativeSamples : microphone_->pendingNativeSamples;
    // With 480 samples pending on the other lane, 480 arriving and none pending here, the deficit
    // is 960. A lane that is already ahead gives a negative value, which becomes 0 and inserts
    // nothing.
    std::int64_t deficit = std::max<std::int64_t>(0, other + std::max<std::int64_t>(samples, 0) - own);
    std::int64_t inserted = 0;
    while (deficit > 0 && generations_->acceptsCallbacks(generation)) {
        const std::int64_t block = std::min(deficit, silenceBlockSamples);
        RecordingPCM zeros = zeroChunks_->get(2 * block);
        const auto bytes = static_cast<std::int64_t>(zeros.size());
        if (requiresExternalSourceAudioConsumer_ && handlers_->sourceAudio && *handlers_->sourceAudio) {
            (*handlers_->sourceAudio)(sourceOf(lane), zeros, true);
        }
        if (lane == Lane::microphone || config_.enableSystemAudio) {
            auto forwarding = forwardToNativeAudioPump(lane, std::move(zeros), generation);
            co_await std::move(forwarding);
        }
        if (!generations_->acceptsCallbacks(generation)) break;
        recordNativeLaneSamples(block, lane);
        inserted += bytes;
        deficit -= block;
    }
    co_return inserted;
}

// Keeps, for each lane, the samples the other lane has not yet matched. The matched part is
// removed from both in multiples of the granule: 1000 and 700 have 700 in common, of which 480 is
// removed, leaving 520 and 220.
void DefaultRecordingEngine::recordNativeLaneSamples(std::int64_t samples, Lane lane) {
    // A lane running alone counts at most six seconds, which is 288,000 samples at 48,000 Hz. This
    // also bounds the silence a later fallback can demand.
    const std::int64_t cap = config_.sampleRate * 6;
    std::int64_t& pending = lane == Lane::microphone ? microphone_->pendingNativeSamples : systemAudio_->pendingNativeSamples;
    pending = std::min(pending + samples, cap);
    const std::int64_t common = std::min(microphone_->pendingNativeSamples, systemAudio_->pendingNativeSamples);
    const std::int64_t whole = common - common % pendingSampleGranule;
    microphone_->pendingNativeSamples -= whole;
    systemAudio_->pendingNativeSamples -= whole;
}

rt::Async<void> DefaultRecordingEngine::forwardToNativeAudioPump(Lane lane, RecordingPCM pcm,
                                                                 std::uint64_t generation) {
    if (!nativeAudioPump_) co_return;
    auto appending = nativeAudioPump_->append(lane, std::move(pcm), generation);
    auto failure = co_await std::move(appending);
    if (failure && !hasPublishedNativeAudioPumpFailure_) {
        // Set before the publishing suspends, so further failed appends meanwhile do not publish
        // again. Beginning the pump for a new recording clears it.
        hasPublishedNativeAudioPumpFailure_ = true;
        auto publishing = publishDegradedMessage(failure->message(), generation, true);
        co_await std::move(publishing);
    }
}

}  // namespace norvalis::app
