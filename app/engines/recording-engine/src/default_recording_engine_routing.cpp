// The recording engine's audio routing: source chunks, the start timeline
// that lines the two lanes up, fallback silence for a lane that has none and
// system-audio silence tracking.

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string>
#include <utility>

#include "audio_routing.hpp"
#include "caller_handlers.hpp"
#include "current_recording.hpp"
#include "engine_actor.hpp"
#include "engine_clock.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "silence_events.hpp"
#include "source_timeline.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::recording_engine {

namespace {

// A block counts samples, and handOnSilence asks for twice as many buffer elements. Alignment and
// fallback silence are cut into blocks of at most this size.
constexpr std::int64_t silenceBlockSamples = 8192;
// A gap is filled in larger blocks, so that even a long one stays well within
// the chunks the core queues (its silence counts only as chunks).
constexpr std::int64_t gapBlockSamples = 192'000;
// How long held system audio waits for the microphone's start. When it runs out, the held chunks
// go out without alignment.
constexpr auto timelineHoldTime = std::chrono::milliseconds(35);
// recordLaneSamples takes the audio both lanes have in common off their pending counts only in
// whole multiples of this.
constexpr std::int64_t pendingSampleGranule = 240;

// Each sample takes two elements of the buffer. The division rounds down, so an odd trailing
// element isn't counted.
std::int64_t sampleCount(const RecordingPCM& pcm) { return static_cast<std::int64_t>(pcm.size() / 2); }

}  // namespace

namespace capture {

// The two lane timelines read needs_ rather than the moved-from parameter. Members are initialised
// in declaration order, so needs_ has to stay declared ahead of them in the class. A sample rate
// of zero or less becomes 24000.
AudioRouting::AudioRouting(Needs needs)
    : needs_(std::move(needs)),
      timeline_(std::make_unique<SourceTimeline>()),
      zeroChunks_(std::make_unique<ZeroChunks>()),
      microphoneTimeline_(LaneTimeline::Limits{.sampleRate = needs_.sampleRate > 0 ? needs_.sampleRate : 24000}),
      systemAudioTimeline_(LaneTimeline::Limits{.sampleRate = needs_.sampleRate > 0 ? needs_.sampleRate : 24000}) {}

// Defined here because the unique_ptr members need the complete SourceTimeline and ZeroChunks
// types to destroy them, and their headers are included above.
AudioRouting::~AudioRouting() = default;

Lane& AudioRouting::laneOf(LaneKind lane) {
    return lane == LaneKind::microphone ? needs_.microphone : needs_.systemAudio;
}

Lane& AudioRouting::otherLane(LaneKind lane) {
    return lane == LaneKind::microphone ? needs_.systemAudio : needs_.microphone;
}

LaneTimeline& AudioRouting::timelineOf(LaneKind lane) {
    return lane == LaneKind::microphone ? microphoneTimeline_ : systemAudioTimeline_;
}

// Tells the caller that a lane delivers, but only when noteCondition returns true. For a lane that
// was given up, the first test short-circuits, so its noted condition isn't touched either.
runtime::Async<void> AudioRouting::tellDelivering(Lane& lane) {
    // A lane given up for the recording stays given up, whatever its last
    // instance still hands in.
    if (lane.restartTerminalForSession || !lane.noteCondition(RecordingSourceCondition::delivering)) co_return;
    auto telling = needs_.handlers.tellSourceCondition(lane.audioSource(), RecordingSourceCondition::delivering);
    co_await std::move(telling);
}

// ---------------------------------------------------------------------------
// Source chunks

runtime::Async<void> AudioRouting::handleMicrophoneChunk(RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                                         std::uint64_t generation) {
    assert(needs_.actor.isCurrent());
    // Other work on the actor can run during a co_await and end this generation. That is why the
    // same check follows the awaits below and a late chunk is dropped instead of reaching a newer
    // recording.
    if (!needs_.generations.acceptsCallbacks(generation)) co_return;
    if (hostTime) timeline_->noteMicrophoneStart(*hostTime);
    // Runs once both lanes have a start and alignment is still pending. It comes before this chunk
    // is handed on, so leading silence and held system audio go out first.
    if (timeline_->microphoneStarted() && timeline_->pending() && timeline_->systemAudioStarted()) {
        auto resolving = resolveSourceTimeline(generation);
        co_await std::move(resolving);
        if (!needs_.generations.acceptsCallbacks(generation)) co_return;
    }

    const std::int64_t now = wallClockMs(*needs_.clock);
    needs_.microphone.noteChunk(now);
    {
        auto telling = tellDelivering(needs_.microphone);
        co_await std::move(telling);
        if (!needs_.generations.acceptsCallbacks(generation)) co_return;
    }
    {
        // Any gap is filled before the chunk is handed on, because the silence stands for the time
        // in front of it.
        auto keeping = keepToTimeline(needs_.microphone, sampleCount(pcm), hostTime, generation);
        co_await std::move(keeping);
        if (!needs_.generations.acceptsCallbacks(generation)) co_return;
    }

    if (needs_.systemAudio.stalled(needs_.systemAudio.active, now, needs_.stallThresholdMs)) {
        // While system audio is stalled, each microphone chunk brings silence for that lane, so
        // the two lanes stay equally long. The chunk's own length is passed in because it isn't
        // recorded until the end of this method.
        const std::int64_t inserted = insertFallbackSilence(LaneKind::systemAudio, sampleCount(pcm), generation);
        if (needs_.systemAudio.active) {
            auto logging = needs_.silenceEvents.logFallbackSilence(needs_.systemAudio, now,
                                                                   now - needs_.systemAudio.lastChunkAtMs, inserted);
            co_await std::move(logging);
        }
    }

    // Counted before the buffer is moved into the handler. The samples are recorded even when no
    // handler is set.
    const std::int64_t samples = sampleCount(pcm);
    if (needs_.handlers.sourceAudio && *needs_.handlers.sourceAudio)
        (*needs_.handlers.sourceAudio)(RecordingAudioSource::microphone, std::move(pcm), false);
    recordLaneSamples(samples, LaneKind::microphone);
}

runtime::Async<void> AudioRouting::handleSystemAudioChunk(
    RecordingPCM pcm, std::optional<std::uint64_t> hostTime, std::uint64_t generation,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken, bool bypassTimeline) {
    assert(needs_.actor.isCurrent());
    // Both the identity and the validity of the token count. A chunk from a capture instance that
    // has since been replaced is refused even if its generation is still accepted.
    auto tokenIsCurrent = [this, &instanceToken] {
        return instanceToken && needs_.systemAudio.instanceToken == instanceToken && instanceToken->isValid();
    };
    auto stillTaken = [this, generation] {
        return needs_.generations.acceptsCallbacks(generation) && needs_.systemAudio.active;
    };

    if (!needs_.generations.acceptsCallbacks(generation) || !tokenIsCurrent() || !needs_.systemAudio.active) co_return;

    // bypassTimeline is true for chunks that come out of a flush or directly follow one. They go
    // straight on to the lane and can't be held a second time.
    if (!bypassTimeline && timeline_->pending()) {
        // A chunk without a usable host time can't be aligned. What is already held goes out first
        // to keep the order, then this chunk follows with no host time.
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
        // With both starts known, the held chunks are released here and this chunk then carries on
        // below as usual.
        if (timeline_->microphoneStarted()) {
            auto resolving = resolveSourceTimeline(generation);
            co_await std::move(resolving);
            if (!stillTaken()) co_return;
        } else if (!timeline_->canHold(pcm.size())) {
            // There is no room to hold this chunk, so waiting for the microphone ends: the held
            // chunks go out, then this one.
            auto flushing = flushSourceTimeline(generation);
            co_await std::move(flushing);
            if (stillTaken()) {
                auto again = handleSystemAudioChunk(std::move(pcm), hostTime, generation, instanceToken, true);
                co_await std::move(again);
            }
            co_return;
        } else {
            if (timeline_->hold({std::move(pcm), *hostTime, generation, instanceToken})) {
                // The coroutine gets everything as parameters, not captures. Parameters are copied
                // into its frame, while captures would live in this temporary lambda, which is
                // gone before the sleep ends. The routing pointer doesn't own its target, which
                // must still exist when the entry runs.
                auto sourceTimelineFallbackTask = [](ActorEntry entry, AudioRouting* routing,
                                                     std::shared_ptr<ports::Clock> clock,
                                                     std::uint64_t generation) -> runtime::Async<void> {
                    auto sleeping = clock->sleepFor(timelineHoldTime);
                    const bool slept = co_await std::move(sleeping);
                    if (!slept || runtime::isCancelled()) co_return;
                    // The flush touches lane state that belongs to the actor, so the timer task
                    // goes back in through the actor entry instead of calling the method directly.
                    auto firing =
                        entry.enter([routing, generation] { return routing->sourceTimelineFallbackFired(generation); });
                    co_await std::move(firing);
                };
                timeline_->armTimer(runtime::spawn(
                    needs_.actors, sourceTimelineFallbackTask(needs_.actor.entry(), this, needs_.clock, generation)));
            }
            co_return;
        }
    }

    const std::int64_t now = wallClockMs(*needs_.clock);
    needs_.systemAudio.noteChunk(now);
    {
        auto telling = tellDelivering(needs_.systemAudio);
        co_await std::move(telling);
        if (!stillTaken()) co_return;
    }

    double level = 0;
    {
        // The measured level is kept for the activity handler further down. Without a recording
        // context the session ID is empty.
        auto tracking = needs_.silenceEvents.trackSystemAudioSilence(
            pcm, now, needs_.recording.context ? needs_.recording.context->sessionID : std::string());
        level = co_await std::move(tracking);
    }
    if (!stillTaken()) co_return;
    // The instance may have been replaced during the awaits above. Its chunk must then no longer
    // move the lane's timeline.
    if (tokenIsCurrent()) {
        auto keeping = keepToTimeline(needs_.systemAudio, sampleCount(pcm), hostTime, generation);
        co_await std::move(keeping);
        if (!stillTaken()) co_return;
    }

    // The mirror image of the microphone path: a stalled microphone lane is filled up to the
    // length system audio has reached.
    if (needs_.microphone.stalled(needs_.microphoneEnabled, now, needs_.stallThresholdMs)) {
        const std::int64_t inserted = insertFallbackSilence(LaneKind::microphone, sampleCount(pcm), generation);
        auto logging = needs_.silenceEvents.logFallbackSilence(needs_.microphone, now,
                                                               now - needs_.microphone.lastChunkAtMs, inserted);
        co_await std::move(logging);
    }

    if (!tokenIsCurrent()) co_return;
    const std::int64_t samples = sampleCount(pcm);
    // Read before the move below. An empty chunk doesn't count as proof that permission is back.
    const bool nonEmpty = !pcm.empty();
    if (needs_.handlers.sourceAudio && *needs_.handlers.sourceAudio)
        (*needs_.handlers.sourceAudio)(RecordingAudioSource::systemAudio, std::move(pcm), false);
    if (needs_.handlers.systemAudioActivity && *needs_.handlers.systemAudioActivity)
        (*needs_.handlers.systemAudioActivity)(level);
    recordLaneSamples(samples, LaneKind::systemAudio);

    // The first audio after a start confirms that system-audio permission
    // works again.
    if (needs_.generations.acceptsCallbacks(generation) && needs_.systemAudio.active &&
        needs_.systemAudio.recoveryObservationPending && nonEmpty && needs_.recording.callbackGenerationToken &&
        needs_.recording.callbackGenerationToken->isActive() && needs_.handlers.systemAudioPermissionRecovered &&
        *needs_.handlers.systemAudioPermissionRecovered) {
        // Copied so that the answer is judged against the recording that asked, even if
        // needs_.recording changes during the await.
        auto generationToken = needs_.recording.callbackGenerationToken;
        std::function<bool()> isStillCurrent = [generationToken, instanceToken] {
            return generationToken->isActive() && instanceToken->isValid();
        };
        auto recovering = (*needs_.handlers.systemAudioPermissionRecovered)(std::move(isStillCurrent));
        const bool recovered = co_await std::move(recovering);
        // The flag is cleared only if the handler reports success and both tokens still hold.
        // Otherwise the next non-empty chunk asks again.
        if (recovered && generationToken->isActive() && tokenIsCurrent())
            needs_.systemAudio.recoveryObservationPending = false;
    }
}

// ---------------------------------------------------------------------------
// Timeline

void AudioRouting::resetTimeline() {
    assert(needs_.actor.isCurrent());
    // Alignment is asked for only when both lanes are enabled, since a single lane has nothing to
    // line up with.
    timeline_->reset(needs_.microphoneEnabled && needs_.systemAudioEnabled);
    microphoneTimeline_.reset();
    systemAudioTimeline_.reset();
}

// Lines the lanes up by putting silence in front of the one that started later. If the starts or
// the offset are missing, or the offset exceeds the maximum, the held chunks are released
// unaligned.
runtime::Async<void> AudioRouting::resolveSourceTimeline(std::uint64_t generation) {
    const auto starts = timeline_->startsToAlign();
    std::optional<std::int64_t> offset;
    if (starts) offset = needs_.alignmentOffset(starts->first, starts->second);
    if (!offset || *offset > SourceTimeline::maximumAlignmentSamples) {
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
        co_return;
    }
    timeline_->markAligned();
    // starts has a value here, because an offset is only worked out from it.
    const auto [microphoneStart, systemStart] = *starts;
    if (microphoneStart < systemStart) {
        // The silence must precede the flush, since the held chunks are this lane's first audio.
        // With an offset of 240, the lane gets 240 silent samples and then the held chunks.
        insertLeadingSilence(LaneKind::systemAudio, *offset, generation);
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
    } else {
        // System audio started first or at the same moment, so its held chunks need nothing in
        // front. Equal starts add no silence to either lane.
        auto flushing = flushSourceTimeline(generation);
        co_await std::move(flushing);
        if (systemStart < microphoneStart) {
            insertLeadingSilence(LaneKind::microphone, *offset, generation);
        }
    }
}

// Takes the held chunks out of the timeline and sends them through handleSystemAudioChunk in
// order. Chunks of another generation are dropped, and the check is repeated for each one because
// the generation can end while an earlier chunk is awaited.
runtime::Async<void> AudioRouting::flushSourceTimeline(std::uint64_t generation) {
    assert(needs_.actor.isCurrent());
    auto held = timeline_->release();
    for (auto& chunk : held) {
        if (chunk.generation != generation || !needs_.generations.acceptsCallbacks(generation)) continue;
        auto handling =
            handleSystemAudioChunk(std::move(chunk.data), chunk.hostTime, chunk.generation, chunk.instanceToken, true);
        co_await std::move(handling);
    }
    if (needs_.generations.acceptsCallbacks(generation)) timeline_->forgetHeldBytes();
}

runtime::Async<void> AudioRouting::sourceTimelineFallbackFired(std::uint64_t generation) {
    assert(needs_.actor.isCurrent());
    // Cancellation can still arrive between the end of the sleep and the entry into the actor.
    if (runtime::isCancelled()) co_return;
    // The timer ends here: the flush must not cancel the task it runs in.
    timeline_->timerFired();
    auto flushing = flushSourceTimeline(generation);
    co_await std::move(flushing);
}

// ---------------------------------------------------------------------------
// Silence

void AudioRouting::insertLeadingSilence(LaneKind lane, std::int64_t samples, std::uint64_t generation) {
    // A length outside the range is ignored altogether, not cut down to the maximum.
    if (samples < 1 || samples > SourceTimeline::maximumAlignmentSamples ||
        !needs_.generations.acceptsCallbacks(generation)) {
        return;
    }
    // For example, 20000 samples go out as blocks of 8192, 8192 and 3616.
    for (std::int64_t remaining = samples; remaining > 0;) {
        const std::int64_t block = std::min(remaining, silenceBlockSamples);
        handOnSilence(lane, block);
        remaining -= block;
    }
}

std::int64_t AudioRouting::insertFallbackSilence(LaneKind lane, std::int64_t samples, std::uint64_t generation) {
    if (!needs_.generations.acceptsCallbacks(generation)) return 0;
    const std::int64_t own = laneOf(lane).pendingSamples;
    const std::int64_t other = otherLane(lane).pendingSamples;
    // Silence needed for this lane to match the other once the incoming chunk is counted. With 960
    // pending on the other lane, a chunk of 480 and 240 pending here, it is 960 + 480 - 240 =
    // 1200. A lane that is already ahead gets none. It is worked out once, because handing on
    // silence changes the pending counts.
    std::int64_t deficit = std::max<std::int64_t>(0, other + std::max<std::int64_t>(samples, 0) - own);
    std::int64_t inserted = 0;
    while (deficit > 0) {
        const std::int64_t block = std::min(deficit, silenceBlockSamples);
        handOnSilence(lane, block);
        // Counts buffer elements, not samples, so 1200 samples return 2400.
        inserted += 2 * block;
        deficit -= block;
    }
    return inserted;
}

runtime::Async<std::int64_t> AudioRouting::keepToTimeline(Lane& lane, std::int64_t samples,
                                                          std::optional<std::uint64_t> hostTime,
                                                          std::uint64_t generation) {
    std::optional<std::int64_t> hostNs;
    // A host time of zero counts as missing. The chunk is then placed without one, with only its
    // arrival time.
    if (hostTime && *hostTime != 0 && needs_.hostNanoseconds) hostNs = needs_.hostNanoseconds(*hostTime);
    const auto placement =
        timelineOf(lane.kind())
            .place(LaneTimeline::Chunk{
                .samples = samples, .arrivalNs = needs_.clock->uptime().count(), .hostNs = hostNs, .run = lane.runs});
    if (placement.silenceSamples <= 0) co_return 0;
    // A gap of 200000 samples goes out as 192000 and then 8000.
    for (std::int64_t remaining = placement.silenceSamples; remaining > 0;) {
        const std::int64_t block = std::min(remaining, gapBlockSamples);
        handOnSilence(lane.kind(), block);
        remaining -= block;
    }
    // A gap in a running capture reaches the caller as a restart's does: the
    // core's echo canceller looks for the lanes' delay again and its activity
    // tracking knows of the gap.
    if (placement.gap == LaneTimeline::Gap::lateDelivery && needs_.handlers.captureDiscontinuity &&
        *needs_.handlers.captureDiscontinuity) {
        // Copied so that the same callable lives through both awaits. The capture is checked
        // before each phase, so one that ends after the first gets no second call.
        auto handler = *needs_.handlers.captureDiscontinuity;
        for (const auto phase : {RecordingSourceRestartPhase::starting, RecordingSourceRestartPhase::finished}) {
            if (!needs_.generations.isActiveCapture(generation)) break;
            auto telling = handler(lane.audioSource(), phase);
            co_await std::move(telling);
        }
    }
    // Converts samples to whole milliseconds for the log: 12000 samples at a rate of 24000 are 500
    // ms.
    const std::int64_t gapMs = placement.silenceSamples * 1000 / (needs_.sampleRate > 0 ? needs_.sampleRate : 24000);
    auto logging =
        needs_.silenceEvents.logFallbackSilence(lane, wallClockMs(*needs_.clock), gapMs, 2 * placement.silenceSamples);
    co_await std::move(logging);
    co_return placement.silenceSamples;
}

// The last argument marks the chunk as inserted silence, where captured audio passes false.
// Silence is recorded like real audio, so the lane's timeline and pending count advance with it.
void AudioRouting::handOnSilence(LaneKind lane, std::int64_t samples) {
    const RecordingPCM& zeros = zeroChunks_->get(2 * samples);
    if (needs_.handlers.sourceAudio && *needs_.handlers.sourceAudio) (*needs_.handlers.sourceAudio)(lane, zeros, true);
    recordLaneSamples(samples, lane);
}

// Moves the lane's timeline on and keeps count of how far each lane is ahead. Each chunk handed
// on, real or silent, must pass through here once, or later gaps and deficits come out wrong.
void AudioRouting::recordLaneSamples(std::int64_t samples, LaneKind lane) {
    assert(needs_.actor.isCurrent());
    timelineOf(lane).advance(samples);
    // Six seconds of samples, so the count of a lane whose partner delivers nothing can't grow
    // without end.
    const std::int64_t cap = needs_.sampleRate * 6;
    std::int64_t& pending = laneOf(lane).pendingSamples;
    pending = std::min(pending + samples, cap);
    const std::int64_t common = std::min(needs_.microphone.pendingSamples, needs_.systemAudio.pendingSamples);
    // Both lanes lose the same amount, so their difference stays. With 1000 and 700 pending, the
    // common part is 700, of which 480 is whole granules, leaving 520 and 220.
    const std::int64_t whole = common - common % pendingSampleGranule;
    needs_.microphone.pendingSamples -= whole;
    needs_.systemAudio.pendingSamples -= whole;
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
