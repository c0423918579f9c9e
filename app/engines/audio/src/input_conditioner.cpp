/*
 * Filters PCM audio chunk by chunk: a one-pole high-pass runs over every sample, then an optional
 * gate scales the whole chunk by one gain. Filter history, gate state and gain carry over between
 * calls, so chunks of one stream must arrive in order.
 */
#include "norvalis/app/audio/input_conditioner.hpp"

#include <algorithm>
#include <cmath>

#include "norvalis/app/audio/pcm.hpp"

namespace norvalis::app::audio {

namespace {

float gateCoefficient(float milliseconds, float effectiveRate) {
    // The lower bound on the time keeps a zero setting from dividing by zero. At 24,000 Hz and 10
    // ms the exponent is -0.01 / 0.01 = -1, giving about 0.63.
    const double seconds = std::max(static_cast<double>(milliseconds) / 1000.0, 0.0001);
    return static_cast<float>(1.0 - std::exp(-240.0 / static_cast<double>(effectiveRate) / seconds));
}

}  // namespace

InputConditioner::InputConditioner(const Settings& settings, double sampleRate) {
    const float rate = std::max(static_cast<float>(sampleRate), 8000.0f);
    const float cutoff = std::max(settings.highPassCutoffHz, 20.0f);
    // For an 80 Hz cutoff at 16,000 Hz, rc is about 0.00199 and dt 0.0000625, so alpha is about
    // 0.97.
    const float rc = 1.0f / (cutoff * 6.283185f);
    const float dt = 1.0f / rate;
    highPassAlpha_ = rc / (dt + rc);
    gateOpenRMS_ = std::max(settings.gateOpenRMS, 0.0001f);
    // Closing is capped at the opening level; a level between the two leaves the gate as it was,
    // which prevents chatter.
    gateCloseRMS_ = std::max(std::min(settings.gateOpenRMS, settings.gateCloseRMS), 0.0001f);
    float floor = std::min(1.0f, settings.gateFloorGain);
    if (floor < 0) floor = 0;
    gateFloorGain_ = floor;
    gateAttackCoeff_ = gateCoefficient(settings.gateAttackMs, rate);
    gateReleaseCoeff_ = gateCoefficient(settings.gateReleaseMs, rate);
}

// The returned span views either the caller's chunk, when nothing decodes, or a scratch buffer
// that the next call overwrites.
std::span<const std::uint8_t> InputConditioner::process(std::span<const std::uint8_t> chunk, bool gateEnabled) {
    pcm::decodeFloats(chunk, scratchSamples_);
    if (scratchSamples_.empty()) return chunk;

    for (float& sample : scratchSamples_) {
        const float x = sample;
        const float y = highPassAlpha_ * (previousOutput_ + x - previousInput_);
        previousInput_ = x;
        previousOutput_ = y;
        sample = y;
    }

    if (gateEnabled) {
        const float level = pcm::rms(scratchSamples_);
        float target;
        float coefficient;
        if (gateOpen_ && level < gateCloseRMS_) {
            gateOpen_ = false;
        } else if (!gateOpen_ && level >= gateOpenRMS_) {
            gateOpen_ = true;
        }
        if (gateOpen_) {
            target = 1;
            coefficient = gateAttackCoeff_;
        } else {
            target = gateFloorGain_;
            coefficient = gateReleaseCoeff_;
        }
        // Moves the gain part of the way once per chunk, whatever its length: from 0.2 towards 1
        // with coefficient 0.63 it becomes about 0.70.
        gateGain_ = gateGain_ + (target - gateGain_) * coefficient;
        if (gateGain_ < 0.999f) {
            for (float& sample : scratchSamples_) sample *= gateGain_;
        }
    }

    pcm::encodePCM16(scratchSamples_, scratchPCM16_);
    return scratchPCM16_;
}

}  // namespace norvalis::app::audio
