#pragma once

// Where on the recording's timeline a lane's next chunk belongs. Each lane
// keeps one line from sample positions to capture host times: its origin is
// the host time of its position 0, fixed by the lane's first chunk of a
// recording (or of a resume), whose host time says when it was captured
// (lacking one, when it arrived). From then on the lane's audio runs along
// that line as long as its source captures without a break. When capture
// jumps (the program or the machine froze, the sound server dropped what it
// could not keep, a source was restarted), what the lane's source could not
// capture is absent from the lane, and the lane would close over the gap and
// fall behind the other one. Two rules find such a gap and fill it with
// silence, so that what follows stands where it was captured:
//
//   - a new run: the first chunk after the lane's source started again
//     carries the host time of its capture; when that lies more than
//     `newRunJumpNs` past the lane's position, the span between is the gap
//     (and the new run's lag, below, is its own);
//   - a late delivery: every chunk is measured by how long after its place
//     on the line it arrived (its lag); the lane's usual lag is the lowest
//     seen. Only a lane that delivered nothing for at least `lateJumpNs` can
//     have jumped (a lane that drifts behind slowly is left as it is). What
//     the sound server had buffered meanwhile arrives in a burst, chunk
//     after chunk sooner than they last, and catches up: back to the usual
//     lag when nothing was lost. When chunks arrive at the capture's pace
//     again (each soon after the one before, two no sooner than half of
//     what they carry lasts), at least `confirmChunks` with more than
//     `confirmSamples` of audio one after the other, and the lane is still
//     more than `lateJumpNs` later than usual, the capture
//     jumped: the lowest excess since the lane delivered again is the gap
//     (what the burst brought lies before it), and it is filled before the
//     chunk that confirms it. The audio that confirmed it (its first
//     `confirmSamples` and a chunk) has already gone on before the gap.
//
// A lane that is ahead of its line (its chunks arrive sooner than usual) is
// left as it is: nothing is dropped. Other silence the lane is given (the
// start's alignment, the fallback for a stalled lane) moves it along its line
// like captured audio, through `advance`. A plain value on the engine's
// actor; host times are given in nanoseconds, arrivals on the same clock.

#include <cstdint>
#include <optional>

namespace norvalis::app::recording_engine::capture {

class LaneTimeline {
public:
    struct Limits {
        std::int64_t sampleRate = 24000;
        std::int64_t newRunJumpNs = 50'000'000;
        std::int64_t lateJumpNs = 250'000'000;
        std::int64_t confirmSamples = 4800;
        std::int64_t confirmChunks = 3;
    };

    // One captured chunk as it reaches the lane: its samples, when it
    // arrived, the host time of its first sample when the source gave one,
    // and the count of source starts it comes from.
    struct Chunk {
        std::int64_t samples = 0;
        std::int64_t arrivalNs = 0;
        std::optional<std::int64_t> hostNs;
        std::uint64_t run = 0;
    };

    enum class Gap { none, newRun, lateDelivery };

    // The silence that goes before the chunk, and which rule found it.
    struct Placement {
        std::int64_t silenceSamples = 0;
        Gap gap = Gap::none;
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    explicit LaneTimeline(Limits limits) : limits_(limits) {}

    // A new recording or a resume: the line is drawn again by the next
    // chunk; the position goes on.
    void reset();
    // Samples of the lane handed on (audio or silence).
    void advance(std::int64_t samples) { position_ += samples; }
    std::int64_t position() const { return position_; }

    // Places `chunk`: answers the silence the caller hands on before it (and
    // then advances by, with the chunk itself).
    Placement place(const Chunk& chunk);

private:
    std::int64_t nanoseconds(std::int64_t samples) const;
    std::int64_t samples(std::int64_t nanoseconds) const;
    void forgetLateness() {
        lowestExcessNs_.reset();
        pacedSamples_ = 0;
        pacedChunks_ = 0;
    }

    Limits limits_;
    std::int64_t position_ = 0;
    std::optional<std::int64_t> originNs_;
    std::optional<std::int64_t> usualLagNs_;
    std::uint64_t run_ = 0;
    // When the last two chunks arrived, and what the last carried.
    std::optional<std::int64_t> lastArrivalNs_;
    std::optional<std::int64_t> earlierArrivalNs_;
    std::int64_t lastSamples_ = 0;
    // The lane delivered nothing for a while and has not caught up since;
    // how much later than usual it has been at least since, and the audio
    // that has arrived at the capture's pace one chunk after the other.
    bool resumed_ = false;
    std::optional<std::int64_t> lowestExcessNs_;
    std::int64_t pacedSamples_ = 0;
    std::int64_t pacedChunks_ = 0;
};

}  // namespace norvalis::app::recording_engine::capture
