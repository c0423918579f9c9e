#pragma once

// Where the audio of a recording goes. Every source chunk enters through the
// callback tracker and, after each await, is dropped unless its generation
// is still accepted (and, for system audio, its instance token is current and
// valid and the lane is active). The two lanes are lined up by capture host
// time through the start timeline; a lane that is disabled or stalled is
// filled with zero blocks of at most 8192 samples so that both lanes the
// caller hands on keep the same length; each lane keeps to its line on the
// recording's timeline (lane_timeline.hpp): a gap in its capture (a freeze, a
// restart, audio the sound server dropped) is filled with silence before the
// chunk that follows it, logged as the lane's fallback silence, and a gap
// found in a running capture is told as a capture discontinuity, as a
// restart's is; each chunk goes to the caller's source-audio handler; the
// first chunk of a lane after a restart tells the caller the lane delivers
// again. It owns the start timeline, the lanes' timelines and the zero
// blocks; it reads the lanes, the generations, the recording and the
// caller's handlers it is given, on the engine's actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lane_timeline.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

class EngineActor;
class Generations;
class Lane;
class SilenceEvents;
class SourceTimeline;
class ZeroChunks;
struct CallerHandlers;
struct CurrentRecording;

class AudioRouting {
public:
    using LaneKind = RecordingAudioSource;

    // What the routing reads and where it runs.
    struct Needs {
        const EngineActor& actor;
        // The pool the start timeline's hold timer runs on, and its clock.
        runtime::asio::any_io_executor actors;
        std::shared_ptr<ports::Clock> clock;
        std::int64_t sampleRate = 0;
        bool microphoneEnabled = false;
        bool systemAudioEnabled = false;
        std::int64_t stallThresholdMs = 0;
        // The samples between the lanes' first host times, or none when they
        // cannot be lined up.
        std::function<std::optional<std::int64_t>(std::uint64_t microphone, std::uint64_t systemAudio)> alignmentOffset;
        // A host time in nanoseconds of the clock's uptime, or none.
        std::function<std::optional<std::int64_t>(std::uint64_t hostTime)> hostNanoseconds;
        const Generations& generations;
        Lane& microphone;
        Lane& systemAudio;
        const CurrentRecording& recording;
        const CallerHandlers& handlers;
        SilenceEvents& silenceEvents;
    };

    explicit AudioRouting(Needs needs);
    ~AudioRouting();

    // Source chunks (entered by the callback tracker's jobs).
    runtime::Async<void> handleMicrophoneChunk(RecordingPCM pcm, std::optional<std::uint64_t> hostTime,
                                               std::uint64_t generation);
    runtime::Async<void> handleSystemAudioChunk(
        RecordingPCM pcm, std::optional<std::uint64_t> hostTime, std::uint64_t generation,
        std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken, bool bypassTimeline);
    // Hands on the system audio the timeline holds for `generation`.
    runtime::Async<void> flushSourceTimeline(std::uint64_t generation);

    // Counts `samples` more of `lane` handed on and takes what both lanes
    // have in common, in whole granules of 240 samples; a lane's lead is
    // capped at 6 s.
    void recordLaneSamples(std::int64_t samples, LaneKind lane);
    // A new recording or a resume: the start timeline and the lanes'
    // timelines begin anew.
    void resetTimeline();

    SourceTimeline& timeline() { return *timeline_; }
    ZeroChunks& zeroChunks() { return *zeroChunks_; }

private:
    // A chunk of `lane` came: tells the caller it delivers again after a
    // restart.
    runtime::Async<void> tellDelivering(Lane& lane);
    std::int64_t insertFallbackSilence(LaneKind lane, std::int64_t samples, std::uint64_t generation);
    void insertLeadingSilence(LaneKind lane, std::int64_t samples, std::uint64_t generation);
    // Places a chunk of `lane` on its timeline and fills the gap before it,
    // if any; answers the gap's samples.
    runtime::Async<std::int64_t> keepToTimeline(Lane& lane, std::int64_t samples, std::optional<std::uint64_t> hostTime,
                                                std::uint64_t generation);
    // Hands `samples` of silence of `lane` to the caller, flagged as such.
    void handOnSilence(LaneKind lane, std::int64_t samples);
    runtime::Async<void> resolveSourceTimeline(std::uint64_t generation);
    runtime::Async<void> sourceTimelineFallbackFired(std::uint64_t generation);
    Lane& laneOf(LaneKind lane);
    Lane& otherLane(LaneKind lane);
    LaneTimeline& timelineOf(LaneKind lane);

    Needs needs_;
    std::unique_ptr<SourceTimeline> timeline_;
    std::unique_ptr<ZeroChunks> zeroChunks_;
    LaneTimeline microphoneTimeline_;
    LaneTimeline systemAudioTimeline_;
};

}  // namespace norvalis::app::recording_engine::capture
