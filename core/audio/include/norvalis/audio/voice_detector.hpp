#pragma once

// Voice-activity detection for the activity detector: 16 ms frames of 256
// samples at 16000 Hz scored with a speech probability in 0..1 (0.5 decides).
// A detector keeps state between frames and does not allocate while scoring;
// the built-in one needs no model.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace norvalis::audio::activity {

// Frames scored by a voice-activity detector: 256 samples (16 ms) at 16000 Hz.
inline constexpr std::size_t kVoiceFrameSamples = 256;
inline constexpr std::uint32_t kVoiceSampleRate = 16000;

// Scores frames with a speech probability in 0..1; 0.5 is the decision threshold.
// Keeps state between frames; reset() forgets it. Implementations must not allocate
// while scoring.
class VoiceDetector {
public:
    virtual ~VoiceDetector() = default;
    virtual float score(std::span<const std::int16_t, kVoiceFrameSamples> frame) = 0;
    virtual void reset() = 0;
};

using VoiceDetectorFactory = std::function<std::unique_ptr<VoiceDetector>()>;

// The built-in detector: periodicity over the 60-400 Hz pitch range and energy against
// a tracked noise floor, both in a band-limited (about 100-900 Hz) copy of the signal,
// and a hangover that carries the decision across the unvoiced parts of an utterance.
class PitchEnergyVoiceDetector final : public VoiceDetector {
public:
    PitchEnergyVoiceDetector();
    float score(std::span<const std::int16_t, kVoiceFrameSamples> frame) override;
    void reset() override;

    static constexpr std::size_t kDecimation = 4;
    static constexpr std::size_t kDecimatedFrame = kVoiceFrameSamples / kDecimation;  // 64
    static constexpr std::size_t kHistoryFrames = 3;
    static constexpr std::size_t kWindow = kDecimatedFrame * kHistoryFrames;  // 192 at 4 kHz
    static constexpr std::size_t kMinLag = 10;                                // 400 Hz
    static constexpr std::size_t kMaxLag = 66;                                // about 60 Hz
    static constexpr std::size_t kMinimumBlocks = 8;
    static constexpr std::size_t kFramesPerMinimumBlock = 12;
    // The lags whose correlation is summed: kMinLag - 1 .. kMaxLag + 1.
    static constexpr std::size_t kSummedLags = kMaxLag - kMinLag + 3;

private:
    float periodicity() const;
    double update_noise_floor(double energy);

    // band-limiting filters (high-pass, two low-pass stages)
    float hp_prev_in_ = 0.0f;
    float hp_prev_out_ = 0.0f;
    float lp1_ = 0.0f;
    float lp2_ = 0.0f;
    std::array<float, kWindow> band_{};  // the last kHistoryFrames frames, oldest first
    // minimum-statistics noise floor of the frame energy
    std::array<double, kMinimumBlocks> block_minima_{};
    double current_minimum_ = 0.0;
    std::size_t frames_in_block_ = 0;
    std::size_t block_index_ = 0;
    std::size_t hangover_ = 0;
    std::size_t voiced_run_ = 0;
    float voiced_smoothed_ = 0.0f;
};

std::unique_ptr<VoiceDetector> make_default_voice_detector();

}  // namespace norvalis::audio::activity
