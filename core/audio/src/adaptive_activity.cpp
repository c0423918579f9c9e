/*
 * Decides frame by frame whether loud input counts as activity, using a threshold learned from
 * earlier loud speech. Loud speech time goes into per-second totals and per-minute level
 * histograms, both rings. On the first frame of a new second the histograms yield a median level,
 * and later verdicts compare rms with a quarter of it. Quieter loud frames still pass with a good
 * score and enough recent speech. Until calibration succeeds, loudness alone decides.
 */
#include "norvalis/audio/adaptive_activity.hpp"

#include <algorithm>
#include <cmath>

#include "saturating.hpp"

namespace norvalis::audio::adaptive_activity {
namespace {

constexpr std::uint64_t kCalibrationMs = 119999;
constexpr std::uint64_t kMinimumLoudSpeechMs = 30000;
constexpr std::uint64_t kRecentSpeechMs = 10000;
constexpr std::uint32_t kFrameMs = 16;

}  // namespace

// The histograms, median and first frame time stay, so a new stream keeps the learned level but
// starts with no recent speech.
void AdaptiveStage::stream_reset() {
    last_adaptive_frame_at.reset();
    second_tally = {};
}

void AdaptiveStage::full_reset() { *this = AdaptiveStage{}; }

bool AdaptiveStage::frame(std::uint64_t t, float rms, bool loud, bool speech, float score) {
    // Time is held monotonic: a frame stamped before the last one is counted at the last one's
    // time.
    const std::uint64_t k = last_adaptive_frame_at ? std::max(*last_adaptive_frame_at, t) : t;
    last_adaptive_frame_at = k;
    if (!first_frame_at) first_frame_at = k;
    const std::uint64_t second = k / 1000;
    const std::uint64_t minute = k / 60000;

    auto& slot = second_tally[second % second_tally.size()];
    if (slot.second != second) slot = {second, 0};

    if (loud && speech) {
        slot.ms = detail::sat_add(slot.ms, kFrameMs);
        auto& bucket = minute_histograms[minute % minute_histograms.size()];
        if (bucket.minute != minute) {
            bucket.bins.fill(0);
            bucket.minute = minute;
        }
        // Bins are 1 dB wide, counted down from 1.0: rms 0.5 gives 6.02 and bin 6. The floor keeps
        // log10 away from zero, and digital silence lands in bin 63.
        const float level = -20.0f * std::log10(std::max(rms, 1.17549435e-38f));
        const auto bin = static_cast<std::size_t>(std::clamp(level, 0.0f, 63.0f));
        bucket.bins[bin] = detail::sat_add32(bucket.bins[bin], kFrameMs);
    }

    if (!calibration_second || *calibration_second != second) {
        calibration_second = second;
        if (k - *first_frame_at <= kCalibrationMs) {
            calibrated = false;
        } else {
            std::array<std::uint64_t, 64> sums{};
            for (const auto& bucket : minute_histograms) {
                if (bucket.minute <= minute && minute - bucket.minute < minute_histograms.size()) {
                    for (std::size_t j = 0; j < sums.size(); ++j) sums[j] += bucket.bins[j];
                }
            }
            std::uint64_t total = 0;
            for (auto v : sums) total += v;
            if (total < kMinimumLoudSpeechMs) {
                calibrated = false;
            } else {
                std::uint64_t running = 0;
                std::size_t j = 0;
                for (; j < sums.size(); ++j) {
                    running += sums[j];
                    if (2 * running >= total) break;
                }
                // The middle of the median bin is turned back to a linear level: bin 6 gives
                // 10^(-6.5/20), about 0.47, so the threshold below becomes about 0.12.
                median_level = static_cast<float>(std::pow(10.0, -(static_cast<double>(j) + 0.5) / 20.0));
                calibrated = true;
            }
        }
    }

    if (!loud) return false;
    if (!calibrated || rms >= 0.25f * median_level) return true;
    if (score < 0.5f) return false;
    std::uint64_t recent = 0;
    for (const auto& s : second_tally) {
        if (s.second <= second && second - s.second < second_tally.size()) recent += s.ms;
    }
    return recent >= kRecentSpeechMs;
}

}  // namespace norvalis::audio::adaptive_activity
