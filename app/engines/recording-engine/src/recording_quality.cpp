#include "norvalis/app/recording_engine/recording_quality.hpp"

#include <algorithm>

namespace norvalis::app::recording_engine {

namespace {

double nonNegative(double value) { return value >= 0 ? value : 0; }  // NaN -> 0
float nonNegative(float value) { return value >= 0 ? value : 0; }
std::int64_t atLeastZero(std::int64_t value) { return std::max<std::int64_t>(0, value); }

}  // namespace

RecordingQualityThresholds::RecordingQualityThresholds(std::int64_t maxMicStall, std::int64_t maxSystemStall,
                                                       double maxFallbackRate, double maxPopRate,
                                                       std::int64_t maxRestartFailures, std::int64_t maxUnexpectedExits,
                                                       std::int64_t maxLowRateEvents, float silenceRMS,
                                                       std::int64_t silenceMs, std::int64_t silenceRepeatMs)
    : maxMicStallMs(std::max<std::int64_t>(250, maxMicStall)),
      maxSystemStallMs(std::max<std::int64_t>(250, maxSystemStall)),
      maxFallbackEventsPerMinute(nonNegative(maxFallbackRate)),
      maxTransientPopSamplesPerMinute(nonNegative(maxPopRate)),
      maxMicrophoneRestartFailures(atLeastZero(maxRestartFailures)),
      maxSystemUnexpectedExits(atLeastZero(maxUnexpectedExits)),
      maxLowEffectiveSampleRateEvents(atLeastZero(maxLowRateEvents)),
      systemSilenceWarningRMS(nonNegative(silenceRMS)),
      systemSilenceWarningMs(std::max<std::int64_t>(1, silenceMs)),
      systemSilenceWarningRepeatMs(std::max(systemSilenceWarningMs, silenceRepeatMs)) {}

RecordingQualityThresholds RecordingQualityThresholds::captureServiceDefaults() {
    return RecordingQualityThresholds(1500, 1500, 8.0, 4.0, 1, 1, 4, 0.0001f, 8000, 30000);
}

}  // namespace norvalis::app::recording_engine
