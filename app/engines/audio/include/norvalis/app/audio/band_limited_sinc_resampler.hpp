#pragma once

// A streaming windowed-sinc resampler for mono float samples in [-1, 1]: a
// 32-tap Blackman-windowed kernel whose cutoff follows the ratio, in double
// precision. The kernel depends only on the cutoff and the fractional part of
// the phase, so it is computed once per (cutoff, fraction) and kept: a tap's
// distance `phase - i` is the same double as `fraction + (base - i)`, so the
// cached weights are bit for bit the ones a per-sample evaluation would give,
// and the taps are summed in the same order. At 48 -> 24 kHz the fraction is
// always 0 and one kernel serves every sample; any other ratio (even one
// changed at run time) is served exactly, with at most `kernelCacheLimit`
// kernels kept.
//
// - ratio = inputRate / outputRate; the output rate is at least 8000 Hz.
// - Bypass: when the rates differ by less than 8 Hz every call resets and
//   `process` returns its chunk unchanged; nothing is held back.
// - Otherwise `process` keeps 16 input samples of look-ahead, so a call may
//   return fewer or more samples than its chunk scaled by the ratio; `flush`
//   emits the tail so that the total since the last reset is the rounded
//   input duration (never less than what was produced), then resets.
// - A ratio that is not a positive finite number passes everything received
//   through unconverted and starts afresh.
// - Each output is the kernel-weighted mean of the taps that exist (divided
//   by the sum of the weights used), so DC passes at unity gain even at the
//   edges of the history; a result that is not finite is 0, and results are
//   clamped to [-1, 1].
//
// Invariant between calls: `history` holds at most 18 samples before the
// integer part of `phase`, and every newer sample received, so memory stays
// bounded by the newest chunk plus about 35 + ratio samples.
//
// `inputRate` may be changed between calls; history and phase are kept and
// read at the new ratio. Used from one task at a time.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace norvalis::app::audio {

class BandLimitedSincResampler {
public:
    explicit BandLimitedSincResampler(double outputRate);

    double inputRate = 0;

    double outputRate() const noexcept { return outputRate_; }

    std::vector<float> process(std::span<const float> chunk);
    std::vector<float> flush();
    void reset();

    static constexpr int halfTaps = 16;
    static constexpr double epsilon = 1e-12;
    static constexpr double nearEqualRateBypassHz = 8;
    static constexpr double cutoffMargin = 0.94;
    static constexpr std::size_t kernelCacheLimit = 256;

private:
    static constexpr int kTaps = 2 * halfTaps;

    // The weights of the 32 taps from `base - 15` to `base + 16` for one
    // fractional phase; `used` marks the taps that contribute (finite
    // distance within 16, positive window, nonzero weight).
    struct Kernel {
        std::array<double, kTaps> weight{};
        std::uint32_t used = 0;
        double fullWeightSum = 0;  // sum over the used taps, in tap order
    };

    bool bypassing() const noexcept;
    bool ratioIsValid(double ratio) const noexcept;
    static double cutoff(double ratio) noexcept;
    float interpolate(double cutoff);
    const Kernel& kernelFor(double cutoff, double fraction);
    static Kernel makeKernel(double cutoff, double fraction) noexcept;

    double outputRate_;
    double phase_ = 0;
    std::vector<float> history_;
    double expectedOutputSampleCount_ = 0;
    std::int64_t producedOutputSampleCount_ = 0;
    // Kernels by the bits of the fractional phase, for `cachedCutoff_`.
    double cachedCutoff_ = -1;
    std::unordered_map<std::uint64_t, Kernel> kernels_;
    const Kernel* lastKernel_ = nullptr;
    std::uint64_t lastFractionBits_ = 0;
};

}  // namespace norvalis::app::audio
