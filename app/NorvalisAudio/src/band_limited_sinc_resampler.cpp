/*
 * Converts a stream of float samples from inputRate to a fixed output rate by windowed-sinc
 * interpolation. process appends each chunk to history_, emits output while enough later input
 * exists, then trims the front; phase_ is the read position within history_ and moves back with
 * every trim. flush emits the tail that process held back, sized from the running expected and
 * produced counts, and then resets, so it belongs after the last chunk.
 */
#include "norvalis/app/band_limited_sinc_resampler.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace norvalis::app {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Samples kept before the integer part of the phase.
constexpr std::int64_t kKeptBehind = 18;

}  // namespace

// A rate of 8000 or less, or NaN, becomes 8000. Both rates start equal, so the difference that
// bypassing tests is zero until inputRate changes.
BandLimitedSincResampler::BandLimitedSincResampler(double outputRate)
    : inputRate(outputRate > 8000 ? outputRate : 8000), outputRate_(outputRate > 8000 ? outputRate : 8000) {}

bool BandLimitedSincResampler::bypassing() const noexcept {
    return std::fabs(inputRate - outputRate_) < nearEqualRateBypassHz;
}

bool BandLimitedSincResampler::ratioIsValid(double ratio) const noexcept {
    return std::isfinite(ratio) && ratio > 0;
}

double BandLimitedSincResampler::cutoff(double ratio) noexcept {
    // In cycles per input sample. Going from 48000 to 16000 gives ratio 3 and 0.5 / 3 = 0.1667
    // before the margin, which keeps out frequencies the output rate cannot carry; upsampling
    // starts from 0.5.
    return std::min((0.5 / std::max(ratio, 1.0)) * cutoffMargin, 0.5);
}

void BandLimitedSincResampler::reset() {
    history_.clear();
    phase_ = 0;
    expectedOutputSampleCount_ = 0;
    producedOutputSampleCount_ = 0;
}

std::vector<float> BandLimitedSincResampler::process(std::span<const float> chunk) {
    if (chunk.empty()) return {};
    if (bypassing()) {
        reset();
        return {chunk.begin(), chunk.end()};
    }
    history_.insert(history_.end(), chunk.begin(), chunk.end());
    const double ratio = inputRate / outputRate_;
    if (!ratioIsValid(ratio)) {
        std::vector<float> passed(history_.begin(), history_.end());
        reset();
        return passed;
    }
    expectedOutputSampleCount_ += static_cast<double>(chunk.size()) / ratio;

    // An estimate for reserve: 480 samples at phase 0 and ratio 3 give 162. The negated test below
    // also stops NaN before the cast.
    const double room = std::ceil((static_cast<double>(history_.size()) - phase_) / ratio) + 2;
    if (!(room > 0)) return {};
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(room));

    const double c = cutoff(ratio);
    while (static_cast<double>(history_.size()) > phase_ + halfTaps) {
        out.push_back(interpolate(c));
        phase_ += ratio;
    }
    producedOutputSampleCount_ += static_cast<std::int64_t>(out.size());

    // Only whole samples are dropped, so the fraction of the phase survives: phase 50.3 drops 32
    // and becomes 18.3.
    const auto drop = static_cast<std::int64_t>(std::floor(phase_)) - kKeptBehind;
    if (drop > 0) {
        // Only a ratio beyond any rate the engine accepts could ask for more
        // than the history holds.
        const auto removable = std::min<std::int64_t>(drop, static_cast<std::int64_t>(history_.size()));
        history_.erase(history_.begin(), history_.begin() + removable);
        phase_ -= static_cast<double>(drop);
    }
    assert(std::floor(phase_) <= static_cast<double>(kKeptBehind));
    return out;
}

std::vector<float> BandLimitedSincResampler::flush() {
    const double ratio = inputRate / outputRate_;
    if (bypassing() || !ratioIsValid(ratio)) {
        reset();
        return {};
    }
    // Rounding the running total, not each chunk, keeps errors from adding up: 1000 samples at
    // ratio 3 expect 333.
    const auto expected = static_cast<std::int64_t>(std::round(expectedOutputSampleCount_));
    const std::int64_t missing = std::max(expected, producedOutputSampleCount_) - producedOutputSampleCount_;
    if (missing <= 0) {
        reset();
        return {};
    }
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(missing));
    const double c = cutoff(ratio);
    for (std::int64_t i = 0; i < missing; ++i) {
        out.push_back(interpolate(c));
        phase_ += ratio;
    }
    reset();
    return out;
}

float BandLimitedSincResampler::interpolate(double cutoff) const noexcept {
    const double x = 2 * cutoff;
    const auto base = static_cast<std::int64_t>(std::floor(phase_));
    const auto count = static_cast<std::int64_t>(history_.size());
    double sum = 0;
    double weightSum = 0;
    for (std::int64_t i = base - (halfTaps - 1); i <= base + halfTaps; ++i) {
        if (i < 0 || i >= count) continue;
        const double t = phase_ - static_cast<double>(i);
        if (!std::isfinite(t) || std::fabs(t) > halfTaps) continue;
        // 0.0625 is 1/16, so the window falls to 0.42 - 0.5 + 0.08 = 0 at a distance of 16
        // samples.
        const double d = std::fabs(t) * 0.0625;
        double w = std::cos(d * kPi) * 0.5 + 0.42;
        w = std::cos(d * kTwoPi) * 0.08 + w;
        if (w <= 0) continue;
        const double u = t * x;
        const double s = std::fabs(u) < epsilon ? 1.0 : std::sin(u * kPi) / (u * kPi);
        const double k = w * (s * x);
        if (k != 0) {
            sum += static_cast<double>(history_[static_cast<std::size_t>(i)]) * k;
            weightSum += k;
        }
    }
    // Dividing by the weights actually used keeps the level steady where taps fall outside the
    // history, as they do at the start and during flush.
    const double y = std::fabs(weightSum) > 1e-9 ? sum / weightSum : 0.0;
    if (!std::isfinite(y)) return 0;
    if (y < -1) return -1;
    return static_cast<float>(std::min(y, 1.0));
}

}  // namespace norvalis::app
