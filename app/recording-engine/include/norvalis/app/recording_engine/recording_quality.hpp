#pragma once

// How a recording is judged.
//
// - `RecordingQualityThresholds`: the limits. The constructor clamps (stall
//   limits at least 250 ms, rates and the silence RMS at least 0 with NaN as
//   0, counts at least 0, the silence warning at least 1 ms and its repeat
//   never below the warning); later assignments do not.
// - `RecordingQualityCounters`: what the engine counts; the constructor
//   stores each value as at least 0.
// - `RecordingQualityReport`: the verdict, written as the recording's
//   quality.json; the constructor clamps integers and rates at 0 and keeps
//   thresholds, `passed` and both lists as given.
// - `RecordingQualityAssessment::evaluate`: rates over at least one minute;
//   a violation for each value strictly above its limit, in a fixed order,
//   its text naming the limit ("%.2f" for rates, always with a point).
// - `RecordingQualityAssessment::countTransientPops`: samples that jump by at
//   least the threshold between two samples that are both at least the
//   minimum magnitude.
//
// All three structures code as JSON objects whose keys are the field names;
// decoding requires every key and stores the values unclamped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_engine {

using norvalis::app::decodeJSON;
using norvalis::app::encodeJSON;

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

struct RecordingQualityCounters {
    std::int64_t startedAtMs = 0;
    std::int64_t endedAtMs = 0;
    std::int64_t maxMicStallMs = 0;
    std::int64_t maxSystemStallMs = 0;
    std::int64_t microphoneFallbackEvents = 0;
    std::int64_t systemFallbackEvents = 0;
    std::int64_t transientPopSamples = 0;
    std::int64_t microphoneRestartAttempts = 0;
    std::int64_t microphoneRestartFailures = 0;
    std::int64_t systemRestartAttempts = 0;
    std::int64_t systemUnexpectedExits = 0;
    std::int64_t lowEffectiveSampleRateEvents = 0;
    std::int64_t maxConsecutiveSystemSilentMs = 0;
    std::int64_t systemSilentWarningEvents = 0;

    RecordingQualityCounters() = default;
    RecordingQualityCounters(std::int64_t startedAtMs, std::int64_t endedAtMs, std::int64_t maxMicStallMs,
                             std::int64_t maxSystemStallMs, std::int64_t microphoneFallbackEvents,
                             std::int64_t systemFallbackEvents, std::int64_t transientPopSamples,
                             std::int64_t microphoneRestartAttempts, std::int64_t microphoneRestartFailures,
                             std::int64_t systemRestartAttempts, std::int64_t systemUnexpectedExits,
                             std::int64_t lowEffectiveSampleRateEvents, std::int64_t maxConsecutiveSystemSilentMs,
                             std::int64_t systemSilentWarningEvents);

    friend bool operator==(const RecordingQualityCounters&, const RecordingQualityCounters&) = default;
};

struct RecordingQualityReport {
    std::int64_t durationMs = 1;
    std::int64_t mixedBytes = 0;
    std::int64_t maxMicStallMs = 0;
    std::int64_t maxSystemStallMs = 0;
    std::int64_t microphoneFallbackEvents = 0;
    std::int64_t systemFallbackEvents = 0;
    double fallbackEventsPerMinute = 0;
    std::int64_t transientPopSamples = 0;
    double transientPopSamplesPerMinute = 0;
    std::int64_t microphoneRestartAttempts = 0;
    std::int64_t microphoneRestartFailures = 0;
    std::int64_t systemRestartAttempts = 0;
    std::int64_t systemUnexpectedExits = 0;
    std::int64_t lowEffectiveSampleRateEvents = 0;
    std::int64_t maxConsecutiveSystemSilentMs = 0;
    std::int64_t systemSilentWarningEvents = 0;
    RecordingQualityThresholds thresholds;
    bool passed = true;
    std::vector<std::string> violations;
    std::vector<std::string> warnings;

    RecordingQualityReport() = default;
    RecordingQualityReport(std::int64_t durationMs, std::int64_t mixedBytes, std::int64_t maxMicStallMs,
                           std::int64_t maxSystemStallMs, std::int64_t microphoneFallbackEvents,
                           std::int64_t systemFallbackEvents, double fallbackEventsPerMinute,
                           std::int64_t transientPopSamples, double transientPopSamplesPerMinute,
                           std::int64_t microphoneRestartAttempts, std::int64_t microphoneRestartFailures,
                           std::int64_t systemRestartAttempts, std::int64_t systemUnexpectedExits,
                           std::int64_t lowEffectiveSampleRateEvents, std::int64_t maxConsecutiveSystemSilentMs,
                           std::int64_t systemSilentWarningEvents, RecordingQualityThresholds thresholds,
                           bool passed, std::vector<std::string> violations, std::vector<std::string> warnings);

    friend bool operator==(const RecordingQualityReport&, const RecordingQualityReport&) = default;
};

namespace RecordingQualityAssessment {

RecordingQualityReport evaluate(const RecordingQualityCounters& counters, const RecordingQualityThresholds& thresholds,
                                std::int64_t durationMs, std::int64_t mixedBytes);

struct TransientPops {
    std::int64_t count = 0;
    std::optional<float> lastSample;
    friend bool operator==(const TransientPops&, const TransientPops&) = default;
};

TransientPops countTransientPops(std::span<const float> samples, std::optional<float> previousSample,
                                 float jumpThreshold, float minimumMagnitude);

}  // namespace RecordingQualityAssessment

Decoded<RecordingQualityThresholds> decodeJSON(std::type_identity<RecordingQualityThresholds>, const JSON& value,
                                               const CodingPath& path);
OrderedJSON encodeJSON(const RecordingQualityThresholds& value);
Decoded<RecordingQualityCounters> decodeJSON(std::type_identity<RecordingQualityCounters>, const JSON& value,
                                             const CodingPath& path);
OrderedJSON encodeJSON(const RecordingQualityCounters& value);
Decoded<RecordingQualityReport> decodeJSON(std::type_identity<RecordingQualityReport>, const JSON& value,
                                           const CodingPath& path);
OrderedJSON encodeJSON(const RecordingQualityReport& value);

}  // namespace norvalis::app::recording_engine
