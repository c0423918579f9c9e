/*
 * Estimates the real input rate of a byte stream from its throughput and flags delivery that is
 * too slow. observe feeds two independent windows: one smooths the estimate behind
 * currentInputRate, the other compares the raw rate with healthReferenceRate and counts low
 * windows in a row. Once applyDeclaredRate has run, throughput no longer changes the input rate
 * until reset.
 */
#include "norvalis/app/audio/sample_rate_monitor.hpp"

#include <algorithm>
#include <cmath>

namespace norvalis::app::audio {

namespace {

std::optional<double> measuredRate(std::int64_t deltaBytes, std::uint64_t elapsedNs) {
    const double seconds = static_cast<double>(elapsedNs) / 1e9;
    if (deltaBytes <= 0 || !(seconds > 0)) return std::nullopt;
    // Two bytes per sample: 96000 bytes in one second measure 48000.
    const double measured = static_cast<double>(deltaBytes) * 0.5 / seconds;
    if (!std::isfinite(measured) || !(measured > 0)) return std::nullopt;
    return measured;
}

}  // namespace

SampleRateMonitor::SampleRateMonitor(double targetRate, std::uint64_t nowNs) {
    // reset falls back to currentInputRate when targetRate is not finite, so it needs a value
    // first.
    currentInputRate = minRate;
    reset(targetRate, nowNs);
}

double SampleRateMonitor::clamp(double rate) const noexcept { return std::min(std::max(minRate, rate), maxRate); }

void SampleRateMonitor::reset(double targetRate, std::uint64_t nowNs) {
    const double r0 = std::isfinite(targetRate) ? clamp(std::round(targetRate)) : currentInputRate;
    currentInputRate = r0;
    estimatedInputRate = r0;
    healthReferenceRate = r0;
    hasDeclaredInputRate = false;
    totalBytes = 0;
    lastEstimateBytes = 0;
    lastHealthBytes = 0;
    lowRateStreak = 0;
    lastEstimateAtNs = nowNs;
    lastHealthAtNs = nowNs;
}

SampleRateMonitor::DeclaredRate SampleRateMonitor::applyDeclaredRate(double rate, std::uint64_t nowNs) {
    const double b = std::isfinite(rate) ? clamp(std::round(rate)) : currentInputRate;
    const bool wasDeclared = hasDeclaredInputRate;
    hasDeclaredInputRate = true;

    DeclaredRate result;
    result.referenceChanged = std::fabs(b - healthReferenceRate) >= minHelperRateUpdateDeltaHz;
    healthReferenceRate = b;
    // Both windows restart, so that bytes gathered under the old reference are not judged against
    // the new one.
    if (result.referenceChanged) {
        lastEstimateAtNs = nowNs;
        lastHealthAtNs = nowNs;
        lastEstimateBytes = totalBytes;
        lastHealthBytes = totalBytes;
        estimatedInputRate = b;
        lowRateStreak = 0;
    }

    // A small change is ignored after an earlier declaration, but the first declaration is applied
    // unless it equals the current rate, since it replaces a mere estimate.
    const bool small = std::fabs(b - currentInputRate) < minHelperRateUpdateDeltaHz;
    if (!(small && (wasDeclared || b == currentInputRate))) {
        currentInputRate = b;
        estimatedInputRate = b;
        result.newInputRate = b;
    }
    return result;
}

SampleRateMonitor::Observation SampleRateMonitor::observe(std::int64_t byteCount, std::uint64_t nowNs) {
    Observation result;
    result.lowRateStreak = lowRateStreak;
    // Windows close only when bytes arrive, so a stall shows up as a longer window with a lower
    // rate at the next call.
    if (byteCount <= 0) return result;
    totalBytes += byteCount;

    // The first test keeps the unsigned subtraction from wrapping when the time passed in is not
    // newer.
    if (nowNs > lastEstimateAtNs && nowNs - lastEstimateAtNs >= estimateWindowNs) {
        if (!hasDeclaredInputRate) {
            if (const auto measured = measuredRate(totalBytes - lastEstimateBytes, nowNs - lastEstimateAtNs)) {
                const double m = clamp(std::round(*measured));
                // A new measurement moves the estimate three tenths of the way: 44100 against
                // 48000 gives 46830.
                const double smoothed = m * 0.3 + estimatedInputRate * 0.7;
                if (std::isfinite(smoothed)) estimatedInputRate = clamp(std::round(smoothed));
                if (std::fabs(estimatedInputRate - currentInputRate) >= minEffectiveRateUpdateDeltaHz) {
                    currentInputRate = estimatedInputRate;
                    result.newInputRate = currentInputRate;
                }
            }
        }
        lastEstimateAtNs = nowNs;
        lastEstimateBytes = totalBytes;
    }

    if (nowNs > lastHealthAtNs && nowNs - lastHealthAtNs >= healthWindowNs) {
        const auto measured = measuredRate(totalBytes - lastHealthBytes, nowNs - lastHealthAtNs);
        if (!measured) {
            lowRateStreak = 0;
        } else {
            // Not clamped, unlike the estimate, so a stream far below minRate reports its real
            // rate.
            const double h = std::round(*measured);
            result.healthRate = h;
            if (healthReferenceRate * lowRateThresholdRatio > h) {
                ++lowRateStreak;
                result.isLow = true;
            } else {
                lowRateStreak = 0;
            }
        }
        result.lowRateStreak = lowRateStreak;
        lastHealthAtNs = nowNs;
        lastHealthBytes = totalBytes;
    }
    return result;
}

}  // namespace norvalis::app::audio
