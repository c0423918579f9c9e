#pragma once

// The PCM path of one system-audio run: the helper's standard output (mono
// PCM16 little-endian at the tap's rate) becomes even-sized PCM16 chunks at
// the target rate. It keeps the odd byte for the next read, measures the
// effective input rate (reporting low-rate windows to the health handler),
// follows the rate through the resampler (bypassed near the target), holds a
// timed run's first PCM until the capture timeline's host time is known and
// stamps each chunk with the host time of its first sample. A plain object
// on the capture engine's actor; it calls the run's handlers synchronously.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "norvalis/app/audio/band_limited_sinc_resampler.hpp"
#include "norvalis/app/audio/sample_rate_monitor.hpp"
#include "norvalis/app/audio/system_audio_values.hpp"

namespace norvalis::app::audio {

class SystemAudioPcmIntake {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ChunkHandler = std::function<void(Bytes pcm)>;
    using TimedChunkHandler = std::function<void(Bytes pcm, std::optional<std::uint64_t> hostTime)>;
    using HealthHandler = std::function<void(SystemAudioHealthEvent event)>;

    // The most a timed run holds before its capture timeline is known.
    static constexpr std::size_t captureTimelineHoldBytes = 16'384;

    SystemAudioPcmIntake(double targetSampleRate, std::uint64_t nowNs);

    // A new run delivering to these handlers (a timed one when `onTimed` is
    // given, which then also awaits the capture timeline); nothing of the
    // previous run is kept.
    void begin(ChunkHandler onChunk, TimedChunkHandler onTimed, HealthHandler onHealth, std::uint64_t nowNs);
    // The run ended: its bytes, timeline, rate window and handlers are gone.
    // The resampler keeps its state until the next `begin`.
    void reset(std::uint64_t nowNs);

    bool awaitingCaptureTimeline() const { return awaitingCaptureTimeline_; }
    // Holds bytes while the timeline is awaited; false when they do not fit
    // beside what is held (the caller then ends the hold and consumes them).
    bool hold(const Bytes& data);
    // Stops awaiting the timeline and answers what was held.
    Bytes endHold();
    void setCaptureTimelineHostTime(std::optional<std::uint64_t> hostTime) { captureTimelineHostTime_ = hostTime; }

    // Takes bytes of standard output and delivers the whole samples among
    // what it has. With `measuredAt` (uptime ns) the bytes count towards the
    // effective rate; answers a newly measured input rate when chunks were
    // delivered under it.
    std::optional<double> consume(const Bytes& data, std::optional<std::uint64_t> measuredAt);
    // The rate the helper declared: answers the rate applied (rounded), or
    // none when the monitor keeps its own.
    std::optional<double> applyDeclaredRate(double declared, std::uint64_t nowNs);
    // Delivers what the resampler still holds.
    void flush();
    // Bytes of a sample that never completed.
    std::size_t partialBytes() const { return pending_.size() - pendingReadOffset_; }

private:
    void compactPending();
    void applyInputRate(double rate, bool flushWhileResampling);
    bool resamplerBypassing() const;
    void deliverResampled(const std::vector<float>& samples);
    void deliverPCM16(const Bytes& bytes);

    const double targetSampleRate_;
    Bytes pending_;
    std::size_t pendingReadOffset_ = 0;
    BandLimitedSincResampler resampler_;
    SampleRateMonitor sampleRateMonitor_;
    std::vector<float> decodeScratch_;
    Bytes encodeScratch_;
    bool awaitingCaptureTimeline_ = false;
    Bytes captureTimelinePending_;
    std::optional<std::uint64_t> captureTimelineHostTime_;
    std::uint64_t captureTimelineOutputSamples_ = 0;
    ChunkHandler onChunk_;
    TimedChunkHandler onTimedChunk_;
    HealthHandler onHealth_;
};

}  // namespace norvalis::app::audio
