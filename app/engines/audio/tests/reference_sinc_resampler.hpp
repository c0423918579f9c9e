/*
 * Converts a stream of float samples to a fixed output rate, chunk by chunk. Input collects in a
 * history that calls share with a fractional read position; process emits outputs while the window
 * ahead of that position is filled, then drops samples no later output can reach. flush ends the
 * stream by emitting the outputs still owed from the samples left, and clears the state so that
 * the next stream starts empty.
 */
#pragma once

// The band-limited sinc resampler evaluated the plain way: the window and the
// sinc computed for every tap of every output sample. The product keeps its
// kernels; its output must stay bit for bit this one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace norvalis::app::audio::testing {

class ReferenceSincResampler {
public:
    explicit ReferenceSincResampler(double outputRate)
        : inputRate(outputRate > 8000 ? outputRate : 8000), outputRate_(outputRate > 8000 ? outputRate : 8000) {}

    // May change between chunks: held samples and position stay, and the next call computes its
    // ratio anew.
    double inputRate;

    void reset() {
        history_.clear();
        phase_ = 0;
        expected_ = 0;
        produced_ = 0;
    }

    std::vector<float> process(std::span<const float> chunk) {
        if (chunk.empty()) return {};
        if (bypassing()) {
            reset();
            return {chunk.begin(), chunk.end()};
        }
        history_.insert(history_.end(), chunk.begin(), chunk.end());
        const double ratio = inputRate / outputRate_;
        if (!valid(ratio)) {
            std::vector<float> passed = history_;
            reset();
            return passed;
        }
        // Added per chunk at the ratio then in force, so a rate change leaves earlier shares
        // intact. 480 samples at 48000 Hz in and 24000 Hz out add 240.
        expected_ += static_cast<double>(chunk.size()) / ratio;
        std::vector<float> out;
        const double c = cutoff(ratio);
        // The last tap is floor(phase_) + 16, so this strict test ensures that it exists: at
        // phase_ 0 the first output waits for 17 samples.
        while (static_cast<double>(history_.size()) > phase_ + 16) {
            out.push_back(interpolate(c));
            phase_ += ratio;
        }
        produced_ += static_cast<std::int64_t>(out.size());
        // Taps reach back 15 samples, within the 18 kept here. A phase_ of 40.5 drops 22 and
        // becomes 18.5, the same sample in the shortened history.
        const auto drop = static_cast<std::int64_t>(std::floor(phase_)) - 18;
        if (drop > 0) {
            history_.erase(history_.begin(),
                           history_.begin() + std::min<std::int64_t>(drop, static_cast<std::int64_t>(history_.size())));
            phase_ -= static_cast<double>(drop);
        }
        return out;
    }

    std::vector<float> flush() {
        const double ratio = inputRate / outputRate_;
        std::vector<float> out;
        if (!bypassing() && valid(ratio)) {
            const auto expected = static_cast<std::int64_t>(std::round(expected_));
            const std::int64_t missing = std::max(expected, produced_) - produced_;
            const double c = cutoff(ratio);
            for (std::int64_t i = 0; i < missing; ++i) {
                out.push_back(interpolate(c));
                phase_ += ratio;
            }
        }
        reset();
        return out;
    }

private:
    bool bypassing() const { return std::fabs(inputRate - outputRate_) < 8; }
    static bool valid(double ratio) { return std::isfinite(ratio) && ratio > 0; }
    // At 2:1 this is 0.25 x 0.94 = 0.235; without a reduction in rate it is 0.47.
    static double cutoff(double ratio) { return std::min((0.5 / std::max(ratio, 1.0)) * 0.94, 0.5); }

    float interpolate(double cutoff) const {
        const double x = 2 * cutoff;
        const auto base = static_cast<std::int64_t>(std::floor(phase_));
        const auto count = static_cast<std::int64_t>(history_.size());
        double sum = 0;
        double weightSum = 0;
        for (std::int64_t i = base - 15; i <= base + 16; ++i) {
            // Near the stream's edges taps are missing; dividing by weightSum below keeps the
            // level from fading there.
            if (i < 0 || i >= count) continue;
            const double t = phase_ - static_cast<double>(i);
            if (!std::isfinite(t) || std::fabs(t) > 16) continue;
            const double d = std::fabs(t) * 0.0625;
            double w = std::cos(d * 3.141592653589793) * 0.5 + 0.42;
            w = std::cos(d * 6.283185307179586) * 0.08 + w;
            if (w <= 0) continue;
            const double u = t * x;
            // The sinc's limit at zero, which avoids 0 / 0 when a tap falls on the read position.
            const double s = std::fabs(u) < 1e-12 ? 1.0 : std::sin(u * 3.141592653589793) / (u * 3.141592653589793);
            const double k = w * (s * x);
            if (k != 0) {
                sum += static_cast<double>(history_[static_cast<std::size_t>(i)]) * k;
                weightSum += k;
            }
        }
        const double y = std::fabs(weightSum) > 1e-9 ? sum / weightSum : 0.0;
        if (!std::isfinite(y)) return 0;
        if (y < -1) return -1;
        return static_cast<float>(std::min(y, 1.0));
    }

    double outputRate_;
    double phase_ = 0;
    std::vector<float> history_;
    double expected_ = 0;
    std::int64_t produced_ = 0;
};

}  // namespace norvalis::app::audio::testing
