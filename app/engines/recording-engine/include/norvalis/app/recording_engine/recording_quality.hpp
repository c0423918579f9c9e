#pragma once

// The quality limits of a recording as the capture service configures them.
// The engine reads the system lane's silence warning among them: its RMS
// level, how long a silent run lasts before the first warning and how often
// the warning repeats. The constructor clamps (stall limits at
// least 250 ms, rates and the silence RMS at least 0 with NaN as 0, counts
// at least 0, the silence warning at least 1 ms and its repeat never below
// the warning); later assignments do not.

#include <cstdint>

namespace norvalis::app::recording_engine {

struct RecordingQualityThresholds {
    std::int64_t maxMicStallMs = 250;
    std::int64_t maxSystemStallMs = 250;
    double maxFallbackEventsPerMinute = 0;
    double maxTransientPopSamplesPerMinute = 0;
    std::int64_t maxMicrophoneRestartFailures = 0;
    std::int64_t maxSystemUnexpectedExits = 0;
    std::int64_t maxLowEffectiveSampleRateEvents = 0;
    float systemSilenceWarningRMS = 0;
    std::int64_t systemSilenceWarningMs = 1;
    std::int64_t systemSilenceWarningRepeatMs = 1;

    RecordingQualityThresholds() = default;
    RecordingQualityThresholds(std::int64_t maxMicStallMs, std::int64_t maxSystemStallMs,
                               double maxFallbackEventsPerMinute, double maxTransientPopSamplesPerMinute,
                               std::int64_t maxMicrophoneRestartFailures, std::int64_t maxSystemUnexpectedExits,
                               std::int64_t maxLowEffectiveSampleRateEvents, float systemSilenceWarningRMS,
                               std::int64_t systemSilenceWarningMs, std::int64_t systemSilenceWarningRepeatMs);

    // The capture service's limits.
    static RecordingQualityThresholds captureServiceDefaults();

    friend bool operator==(const RecordingQualityThresholds&, const RecordingQualityThresholds&) = default;
};

}  // namespace norvalis::app::recording_engine
