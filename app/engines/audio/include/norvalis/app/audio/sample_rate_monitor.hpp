#pragma once

// Tells the system-audio engine the real rate of the PCM its helper writes.
// A rate the helper declares wins and applies at once; until one is declared,
// the rate measured from the bytes that arrive is smoothed and applied when
// it moves far enough. Independently, every health window compares the
// measured rate with the declared (or assumed) one and reports windows that
// deliver clearly fewer samples.
//
// A plain value used from one task; it never reads a clock: every call takes
// the current uptime in nanoseconds. A PCM sample is 2 bytes (mono, 16-bit).
// Rounding is to nearest with halves away from zero; rates are clamped to
// [minRate, maxRate] except the health window's measured rate.
//
// - applyDeclaredRate(rate, now): b = the clamped rounded rate (the current
//   rate when not finite). The health reference becomes b; it "changed" when it
//   moved by 16 Hz or more, which also restarts both windows at now, sets the
//   estimate to b and clears the low streak. b becomes the new input rate
//   unless it is within 16 Hz of the current rate and either a rate was
//   declared before in this stream or b equals the current rate: the first
//   declaration applies even a small move.
// - observe(bytes, now): ignores a count of 0 or less. An estimate window of
//   1 s that has elapsed (and whose clock advanced) measures bytes x 0.5 per
//   second; while nothing is declared the estimate becomes round(0.3 x
//   measured + 0.7 x estimate) and, when it is 48 Hz or more from the current
//   rate, the new input rate. An elapsed 3 s health window reports its
//   measured rate and is low when it is below 0.75 x the reference; the streak
//   counts consecutive low windows and resets on a normal or empty one. A
//   window that has not elapsed keeps its start, so each window is measured
//   over its real length.

#include <cstdint>
#include <optional>

namespace norvalis::app::audio {

struct SampleRateMonitor {
    struct DeclaredRate {
        std::optional<double> newInputRate;
        bool referenceChanged = false;
        friend bool operator==(const DeclaredRate&, const DeclaredRate&) = default;
    };

    struct Observation {
        std::optional<double> newInputRate;
        std::optional<double> healthRate;
        bool isLow = false;
        int lowRateStreak = 0;
        friend bool operator==(const Observation&, const Observation&) = default;
    };

    // Rates from `targetRate` (rounded and clamped; the lowest rate when it is
    // not finite), both windows starting at `nowNs`.
    SampleRateMonitor(double targetRate, std::uint64_t nowNs);

    // At every stream start: as a new monitor, except that a target that is
    // not finite keeps the current rate. The constants are kept.
    void reset(double targetRate, std::uint64_t nowNs);

    DeclaredRate applyDeclaredRate(double rate, std::uint64_t nowNs);
    Observation observe(std::int64_t byteCount, std::uint64_t nowNs);

    double minRate = 8000;
    double maxRate = 96000;
    double lowRateThresholdRatio = 0.75;
    std::uint64_t estimateWindowNs = 1'000'000'000;
    std::uint64_t healthWindowNs = 3'000'000'000;
    double minEffectiveRateUpdateDeltaHz = 48;
    double minHelperRateUpdateDeltaHz = 16;
    std::int64_t totalBytes = 0;
    std::uint64_t lastEstimateAtNs = 0;
    std::int64_t lastEstimateBytes = 0;
    std::uint64_t lastHealthAtNs = 0;
    std::int64_t lastHealthBytes = 0;
    double estimatedInputRate = 0;
    double currentInputRate = 0;
    bool hasDeclaredInputRate = false;
    double healthReferenceRate = 0;
    int lowRateStreak = 0;

private:
    double clamp(double rate) const noexcept;
};

}  // namespace norvalis::app::audio
