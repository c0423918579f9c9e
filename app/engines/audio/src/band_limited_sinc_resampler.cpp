#include "norvalis/app/audio/band_limited_sinc_resampler.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>

namespace norvalis::app::audio {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Samples kept before the integer part of the phase.
constexpr std::int64_t kKeptBehind = 18;

}  // namespace

BandLimitedSincResampler::BandLimitedSincResampler(double outputRate)
    : inputRate(outputRate > 8000 ? outputRate : 8000), outputRate_(outputRate > 8000 ? outputRate : 8000) {}

bool BandLimitedSincResampler::bypassing() const noexcept {
    return std::fabs(inputRate - outputRate_) < nearEqualRateBypassHz;
}

bool BandLimitedSincResampler::ratioIsValid(double ratio) const noexcept { return std::isfinite(ratio) && ratio > 0; }

double BandLimitedSincResampler::cutoff(double ratio) noexcept {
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

BandLimitedSincResampler::Kernel BandLimitedSincResampler::makeKernel(double cutoff, double fraction) noexcept {
    const double x = 2 * cutoff;
    Kernel kernel;
    for (int m = 0; m < kTaps; ++m) {
        // Tap m is index base - 15 + m; its distance phase - i is fraction + 15 - m.
        const double t = fraction + static_cast<double>(halfTaps - 1 - m);
        if (!std::isfinite(t) || std::fabs(t) > halfTaps) continue;
        const double d = std::fabs(t) * 0.0625;
        double w = std::cos(d * kPi) * 0.5 + 0.42;
        w = std::cos(d * kTwoPi) * 0.08 + w;
        if (w <= 0) continue;
        const double u = t * x;
        const double s = std::fabs(u) < epsilon ? 1.0 : std::sin(u * kPi) / (u * kPi);
        const double k = w * (s * x);
        if (k != 0) {
            kernel.weight[static_cast<std::size_t>(m)] = k;
            kernel.used |= 1u << m;
            kernel.fullWeightSum += k;
        }
    }
    return kernel;
}

const BandLimitedSincResampler::Kernel& BandLimitedSincResampler::kernelFor(double cutoff, double fraction) {
    if (cutoff != cachedCutoff_) {
        kernels_.clear();
        lastKernel_ = nullptr;
        cachedCutoff_ = cutoff;
    }
    const auto bits = std::bit_cast<std::uint64_t>(fraction);
    if (lastKernel_ != nullptr && bits == lastFractionBits_) return *lastKernel_;
    auto found = kernels_.find(bits);
    if (found == kernels_.end()) {
        // A ratio whose phases never repeat must not grow the cache for ever.
        if (kernels_.size() >= kernelCacheLimit) kernels_.clear();
        found = kernels_.emplace(bits, makeKernel(cutoff, fraction)).first;
    }
    lastKernel_ = &found->second;
    lastFractionBits_ = bits;
    return found->second;
}

float BandLimitedSincResampler::interpolate(double cutoff) {
    const double floorPhase = std::floor(phase_);
    const auto base = static_cast<std::int64_t>(floorPhase);
    const Kernel& kernel = kernelFor(cutoff, phase_ - floorPhase);
    const auto count = static_cast<std::int64_t>(history_.size());
    const std::int64_t first = base - (halfTaps - 1);
    double sum = 0;
    double weightSum = 0;
    if (first >= 0 && first + kTaps <= count) {
        const float* taps = history_.data() + first;
        for (int m = 0; m < kTaps; ++m) {
            if ((kernel.used >> m & 1u) == 0) continue;
            sum += static_cast<double>(taps[m]) * kernel.weight[static_cast<std::size_t>(m)];
        }
        weightSum = kernel.fullWeightSum;
    } else {
        for (int m = 0; m < kTaps; ++m) {
            const std::int64_t i = first + m;
            if (i < 0 || i >= count || (kernel.used >> m & 1u) == 0) continue;
            const double k = kernel.weight[static_cast<std::size_t>(m)];
            sum += static_cast<double>(history_[static_cast<std::size_t>(i)]) * k;
            weightSum += k;
        }
    }
    const double y = std::fabs(weightSum) > 1e-9 ? sum / weightSum : 0.0;
    if (!std::isfinite(y)) return 0;
    if (y < -1) return -1;
    return static_cast<float>(std::min(y, 1.0));
}

}  // namespace norvalis::app::audio
