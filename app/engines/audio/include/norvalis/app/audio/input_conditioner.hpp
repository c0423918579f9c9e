#pragma once

// Cleans the microphone signal chunk by chunk: a one-pole high-pass filter
// removes rumble and DC, and an RMS noise gate lowers quiet chunks towards a
// floor gain. One conditioner serves one capture, from its tap thread only.
//
// Coefficients (the sample rate is taken in single precision, R = max(rate,
// 8000)): highPassAlpha = RC / (1/R + RC) with RC = 1 / (max(cutoff, 20) x
// 6.283185), all in single precision; each gate coefficient is
// 1 - exp(-240 / R / T) computed in double, with T = max(ms / 1000, 0.0001)
// seconds (240 samples is the step one gain update stands for, whatever the
// chunk's length). The open level is at least 0.0001; the close level is the
// smaller of the two levels and at least 0.0001; the floor gain is limited to
// 0...1. The gate starts open with gain 1.
//
// `process(chunk, gateEnabled)`:
// - a chunk of fewer than 2 bytes comes back as it is, nothing changes;
// - every sample is high-passed, the filter state carrying across chunks;
// - with the gate enabled, one decision per chunk on the filtered RMS: an open
//   gate closes below the close level (target floor, release coefficient),
//   else aims at 1 (attack); a closed gate opens at or above the open level
//   (target 1, attack), else aims at the floor (release); the gain moves
//   towards the target by the coefficient and scales the chunk while it is
//   below 0.999;
// - the result is PCM16 of the same sample count, in a buffer owned by the
//   conditioner: it stays valid until the next call. The sample and byte
//   buffers are reused, so a steady stream allocates nothing.

#include <cstdint>
#include <span>
#include <vector>

namespace norvalis::app::audio {

class InputConditioner {
public:
    struct Settings {
        float highPassCutoffHz = 85;
        float gateOpenRMS = 0.011f;
        float gateCloseRMS = 0.007f;
        float gateFloorGain = 0.22f;
        float gateAttackMs = 12;
        float gateReleaseMs = 190;
    };

    InputConditioner(const Settings& settings, double sampleRate);

    std::span<const std::uint8_t> process(std::span<const std::uint8_t> chunk, bool gateEnabled);

    float highPassAlpha() const noexcept { return highPassAlpha_; }
    float gateOpenRMS() const noexcept { return gateOpenRMS_; }
    float gateCloseRMS() const noexcept { return gateCloseRMS_; }
    float gateFloorGain() const noexcept { return gateFloorGain_; }
    float gateAttackCoeff() const noexcept { return gateAttackCoeff_; }
    float gateReleaseCoeff() const noexcept { return gateReleaseCoeff_; }
    float previousInput() const noexcept { return previousInput_; }
    float previousOutput() const noexcept { return previousOutput_; }
    bool gateOpen() const noexcept { return gateOpen_; }
    float gateGain() const noexcept { return gateGain_; }

private:
    float highPassAlpha_;
    float gateOpenRMS_;
    float gateCloseRMS_;
    float gateFloorGain_;
    float gateAttackCoeff_;
    float gateReleaseCoeff_;
    float previousInput_ = 0;
    float previousOutput_ = 0;
    bool gateOpen_ = true;
    float gateGain_ = 1;
    std::vector<float> scratchSamples_;
    std::vector<std::uint8_t> scratchPCM16_;
};

}  // namespace norvalis::app::audio
