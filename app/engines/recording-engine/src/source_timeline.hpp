#pragma once

// The start timeline that lines the two lanes of a recording up by capture
// host time (CLOCK_MONOTONIC nanoseconds). Until the microphone's first host
// time is known, up to 16384 bytes of system audio are held, for at most
// 35 ms (the engine arms that timer); once both first host times are known
// the later lane is given leading silence for the offset, up to 48000
// samples. Its status is "pending" while it waits, "aligned" once lined up
// and "unavailable" when a recording captures one lane only or alignment was
// given up. A plain object on the engine's actor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::recording_engine::capture {

// A system-audio chunk held until the timeline is lined up.
struct HeldSystemChunk {
    RecordingPCM data;
    std::uint64_t hostTime = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken;
};

class SourceTimeline {
public:
    // The most leading silence alignment inserts.
    static constexpr std::int64_t maximumAlignmentSamples = 48000;

    // A new recording (or a resume): forgets the first host times and what
    // is held; pending only when both lanes are captured.
    void reset(bool bothLanesCaptured);

    bool pending() const { return status_ == "pending"; }
    const std::string& status() const { return status_; }

    // The lanes' first capture host times, kept once known.
    void noteMicrophoneStart(std::uint64_t hostTime);
    void noteSystemAudioStart(std::uint64_t hostTime);
    bool microphoneStarted() const { return microphoneStart_.has_value(); }
    bool systemAudioStarted() const { return systemAudioStart_.has_value(); }

    // Both first host times (microphone, system audio) while the timeline
    // waits for them and once both are known; none otherwise.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> startsToAlign() const;
    // The lanes were lined up.
    void markAligned() { status_ = "aligned"; }

    // Whether another `bytes` of system audio may still be held.
    bool canHold(std::size_t bytes) const;
    // Holds a system-audio chunk; answers true when the hold timer is to be
    // armed (none runs yet).
    bool hold(HeldSystemChunk chunk);
    void armTimer(runtime::Task<void> timer) { timer_ = std::move(timer); }
    // The hold timer ended by itself (releasing must not cancel it).
    void timerFired() { timer_.reset(); }
    // Stops waiting (a pending timeline becomes unavailable), cancels the
    // timer and answers the held chunks; the held byte count stays until
    // `forgetHeldBytes`.
    std::vector<HeldSystemChunk> release();
    void forgetHeldBytes() { heldBytes_ = 0; }
    // Held system audio counts as capture activity still in flight.
    std::size_t heldBytes() const { return heldBytes_; }

private:
    friend struct TestAccess;

    std::string status_ = "pending";
    std::optional<std::uint64_t> microphoneStart_;
    std::optional<std::uint64_t> systemAudioStart_;
    std::vector<HeldSystemChunk> held_;
    std::size_t heldBytes_ = 0;
    std::optional<runtime::Task<void>> timer_;
};

}  // namespace norvalis::app::recording_engine::capture
