/*
 * Judges the quality of a recording: counters gathered while it ran are set against limits, and a
 * stall, rate or count above its limit becomes a short violation text in a report, which passes
 * when there is none. The constructors lift out-of-range numbers to their floors, evaluate turns
 * raw counts into per-minute rates and fills the report, and the JSON pairs at the end read and
 * write thresholds, counters and reports under matching key names. The pop counter works apart
 * from this, on one run of samples at a time, and its caller carries the last sample from one call
 * to the next. Nothing here keeps state between calls.
 */
#include "norvalis/app/recording_engine/recording_quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

namespace norvalis::app::recording_engine {

namespace {

double nonNegative(double value) { return value >= 0 ? value : 0; }  // NaN -> 0
float nonNegative(float value) { return value >= 0 ? value : 0; }
// The template argument is spelled out because the literal 0 is an int and std::max deduces a
// single type from both arguments.
std::int64_t atLeastZero(std::int64_t value) { return std::max<std::int64_t>(0, value); }

// "%.2f" with a point whatever the process's locale: the classic locale is
// imbued explicitly.
std::string twoDecimals(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // Fixed notation makes the precision count digits after the point. Without it the 2 would mean
    // significant digits, and 123.4 would come out as 1.2e+02 instead of 123.40.
    out.setf(std::ios::fixed);
    out.precision(2);
    out << value;
    return out.str();
}

// Reads the number as a double and then narrows it, the reverse of how the float threshold is
// encoded; a decoding error is handed on as it came.
Decoded<float> decodeFloat(const JSON& value, const CodingPath& path) {
    auto decoded = decodeValue<double>(value, path);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return static_cast<float>(*decoded);
}

}  // namespace

// Out-of-range limits are lifted, not refused: a stall limit of 100 becomes 250, a negative or NaN
// rate becomes 0, and a zero silence time becomes 1. The repeat interval is at least the first
// warning's time, so 8000 with a repeat of 5000 gives 8000 for both. That last step reads the
// member systemSilenceWarningMs, not the parameter, and members are initialised in the order the
// class declares them, so it has to stay declared before systemSilenceWarningRepeatMs.
RecordingQualityThresholds::RecordingQualityThresholds(
    std::int64_t maxMicStall, std::int64_t maxSystemStall, double maxFallbackRate, double maxPopRate,
    std::int64_t maxRestartFailures, std::int64_t maxUnexpectedExits, std::int64_t maxLowRateEvents, float silenceRMS,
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

// The arguments are positional: 1.5 s of stall for either source, 8 fallback events and 4 pop
// samples a minute, one microphone restart failure, one unexpected system exit, four low-rate
// events, then the silence level, 8 s until a silence warning and 30 s until it repeats.
RecordingQualityThresholds RecordingQualityThresholds::captureServiceDefaults() {
    return RecordingQualityThresholds(1500, 1500, 8.0, 4.0, 1, 1, 4, 0.0001f, 8000, 30000);
}

// Fourteen arguments of one type, so the compiler cannot notice two that are swapped. Their order
// is that of the field list further down, from startedAtMs to systemSilentWarningEvents. A
// negative value becomes 0; nothing checks that the end is after the start.
RecordingQualityCounters::RecordingQualityCounters(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d,
                                                   std::int64_t e, std::int64_t f, std::int64_t g, std::int64_t h,
                                                   std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l,
                                                   std::int64_t m, std::int64_t n)
    : startedAtMs(atLeastZero(a)),
      endedAtMs(atLeastZero(b)),
      maxMicStallMs(atLeastZero(c)),
      maxSystemStallMs(atLeastZero(d)),
      microphoneFallbackEvents(atLeastZero(e)),
      systemFallbackEvents(atLeastZero(f)),
      transientPopSamples(atLeastZero(g)),
      microphoneRestartAttempts(atLeastZero(h)),
      microphoneRestartFailures(atLeastZero(i)),
      systemRestartAttempts(atLeastZero(j)),
      systemUnexpectedExits(atLeastZero(k)),
      lowEffectiveSampleRateEvents(atLeastZero(l)),
      maxConsecutiveSystemSilentMs(atLeastZero(m)),
      systemSilentWarningEvents(atLeastZero(n)) {}

// Clamps the numbers but derives nothing: the rates, the pass flag and the violations are taken as
// given, so a caller has to keep the flag and the list in agreement, as evaluate does. Many
// neighbouring arguments share a type, and a swapped pair would still compile.
RecordingQualityReport::RecordingQualityReport(
    std::int64_t duration, std::int64_t mixed, std::int64_t micStall, std::int64_t systemStall,
    std::int64_t micFallback, std::int64_t systemFallback, double fallbackRate, std::int64_t pops, double popRate,
    std::int64_t micRestartAttempts, std::int64_t micRestartFailures, std::int64_t systemRestarts,
    std::int64_t unexpectedExits, std::int64_t lowRateEvents, std::int64_t silentMs, std::int64_t silentWarnings,
    RecordingQualityThresholds limits, bool ok, std::vector<std::string> violationList,
    std::vector<std::string> warningList)
    : durationMs(atLeastZero(duration)),
      mixedBytes(atLeastZero(mixed)),
      maxMicStallMs(atLeastZero(micStall)),
      maxSystemStallMs(atLeastZero(systemStall)),
      microphoneFallbackEvents(atLeastZero(micFallback)),
      systemFallbackEvents(atLeastZero(systemFallback)),
      fallbackEventsPerMinute(nonNegative(fallbackRate)),
      transientPopSamples(atLeastZero(pops)),
      transientPopSamplesPerMinute(nonNegative(popRate)),
      microphoneRestartAttempts(atLeastZero(micRestartAttempts)),
      microphoneRestartFailures(atLeastZero(micRestartFailures)),
      systemRestartAttempts(atLeastZero(systemRestarts)),
      systemUnexpectedExits(atLeastZero(unexpectedExits)),
      lowEffectiveSampleRateEvents(atLeastZero(lowRateEvents)),
      maxConsecutiveSystemSilentMs(atLeastZero(silentMs)),
      systemSilentWarningEvents(atLeastZero(silentWarnings)),
      thresholds(limits),
      passed(ok),
      violations(std::move(violationList)),
      warnings(std::move(warningList)) {}

namespace RecordingQualityAssessment {

// Compares with a strict greater-than throughout, so a value equal to its limit still passes. With
// a limit of 8 a minute, a 90 s recording counts as 1.5 minutes: 12 fallback events give exactly
// 8.0 and pass, 13 give about 8.67 and do not. Restart attempts and the silence figures are copied
// into the report without being judged.
RecordingQualityReport evaluate(const RecordingQualityCounters& counters, const RecordingQualityThresholds& limits,
                                std::int64_t durationMs, std::int64_t mixedBytes) {
    // The report carries this raised value too: a length of 0 or less is reported as 1 ms.
    const std::int64_t duration = std::max<std::int64_t>(1, durationMs);
    // A recording shorter than a minute is rated as a full minute, so that a few early events are
    // not blown up: 6 events in 15 s count as 6 a minute, not 24.
    const double minutes = std::max(1.0, static_cast<double>(duration) / 60000.0);
    // Both lanes share one fallback limit: 5 microphone and 4 system events within one minute
    // exceed a limit of 8, though neither lane does so alone.
    const double fallbackRate =
        static_cast<double>(counters.microphoneFallbackEvents + counters.systemFallbackEvents) / minutes;
    const double popRate = static_cast<double>(counters.transientPopSamples) / minutes;

    // The order of the checks below is the order of the texts in the report. Each text names the
    // limit that was passed, not the measured value, which stands in the report's own field.
    std::vector<std::string> violations;
    if (counters.maxMicStallMs > limits.maxMicStallMs) {
        violations.push_back("mic-stall>" + std::to_string(limits.maxMicStallMs) + "ms");
    }
    if (counters.maxSystemStallMs > limits.maxSystemStallMs) {
        violations.push_back("system-stall>" + std::to_string(limits.maxSystemStallMs) + "ms");
    }
    if (fallbackRate > limits.maxFallbackEventsPerMinute) {
        // Rate limits are printed with two decimals, so a limit of 8 reads
        // "fallback-rate>8.00/min", while the whole-number limits go through std::to_string.
        violations.push_back("fallback-rate>" + twoDecimals(limits.maxFallbackEventsPerMinute) + "/min");
    }
    if (popRate > limits.maxTransientPopSamplesPerMinute) {
        violations.push_back("transient-pop-rate>" + twoDecimals(limits.maxTransientPopSamplesPerMinute) + "/min");
    }
    if (counters.microphoneRestartFailures > limits.maxMicrophoneRestartFailures) {
        violations.push_back("microphone-restart-failures>" + std::to_string(limits.maxMicrophoneRestartFailures));
    }
    if (counters.systemUnexpectedExits > limits.maxSystemUnexpectedExits) {
        violations.push_back("system-unexpected-exits>" + std::to_string(limits.maxSystemUnexpectedExits));
    }
    if (counters.lowEffectiveSampleRateEvents > limits.maxLowEffectiveSampleRateEvents) {
        violations.push_back("low-effective-sample-rate-events>" +
                             std::to_string(limits.maxLowEffectiveSampleRateEvents));
    }
    // Taken before the call below, which moves the list away. The order in which arguments are
    // evaluated is not fixed, so asking violations.empty() there could see the emptied list.
    const bool passed = violations.empty();
    // The final empty braces are the warnings: evaluate does not produce any, and a silent system
    // lane shows through its two counters instead.
    return RecordingQualityReport(duration, mixedBytes, counters.maxMicStallMs, counters.maxSystemStallMs,
                                  counters.microphoneFallbackEvents, counters.systemFallbackEvents, fallbackRate,
                                  counters.transientPopSamples, popRate, counters.microphoneRestartAttempts,
                                  counters.microphoneRestartFailures, counters.systemRestartAttempts,
                                  counters.systemUnexpectedExits, counters.lowEffectiveSampleRateEvents,
                                  counters.maxConsecutiveSystemSilentMs, counters.systemSilentWarningEvents, limits,
                                  passed, std::move(violations), {});
}

// Counts jumps between neighbouring samples where both sides are loud enough. With a threshold of
// 0.5 and a minimum of 0.2, the samples 0.6, -0.5, 0.1, 0.9 give 1: the first step counts, the
// other two touch 0.1, which is too quiet. A lone spike such as 0.3, 0.9, 0.3 counts twice, going
// up and coming down.
TransientPops countTransientPops(std::span<const float> samples, std::optional<float> previousSample,
                                 float jumpThreshold, float minimumMagnitude) {
    // An empty chunk hands the previous sample back, so the next chunk is still compared with the
    // last one heard.
    if (samples.empty()) return TransientPops{0, previousSample};
    // With no earlier sample the first one is compared with itself, a jump of 0, so the start of a
    // stream is not counted under a positive threshold.
    float p = previousSample.value_or(samples.front());
    std::int64_t count = 0;
    for (const float s : samples) {
        if (std::fabs(s - p) >= jumpThreshold && std::fabs(s) >= minimumMagnitude && std::fabs(p) >= minimumMagnitude) {
            ++count;
        }
        p = s;
    }
    // The last sample is meant to come back as previousSample on the next call; otherwise a jump
    // right at the border between two chunks would be missed.
    return TransientPops{count, samples.back()};
}

}  // namespace RecordingQualityAssessment

// Fills a default-made value field by field instead of calling the constructor with the limits, so
// the floors applied there are not applied to what was read.
Decoded<RecordingQualityThresholds> decodeJSON(std::type_identity<RecordingQualityThresholds>, const JSON& value,
                                               const CodingPath& path) {
    RecordReader in(value, path);
    RecordingQualityThresholds out;
    in.required("maxMicStallMs", out.maxMicStallMs);
    in.required("maxSystemStallMs", out.maxSystemStallMs);
    in.required("maxFallbackEventsPerMinute", out.maxFallbackEventsPerMinute);
    in.required("maxTransientPopSamplesPerMinute", out.maxTransientPopSamplesPerMinute);
    in.required("maxMicrophoneRestartFailures", out.maxMicrophoneRestartFailures);
    in.required("maxSystemUnexpectedExits", out.maxSystemUnexpectedExits);
    in.required("maxLowEffectiveSampleRateEvents", out.maxLowEffectiveSampleRateEvents);
    in.required("systemSilenceWarningRMS", out.systemSilenceWarningRMS, decodeFloat);
    in.required("systemSilenceWarningMs", out.systemSilenceWarningMs);
    in.required("systemSilenceWarningRepeatMs", out.systemSilenceWarningRepeatMs);
    return in.finish(out);
}

OrderedJSON encodeJSON(const RecordingQualityThresholds& value) {
    ObjectEncoder out;
    out.encode("maxMicStallMs", value.maxMicStallMs);
    out.encode("maxSystemStallMs", value.maxSystemStallMs);
    out.encode("maxFallbackEventsPerMinute", value.maxFallbackEventsPerMinute);
    out.encode("maxTransientPopSamplesPerMinute", value.maxTransientPopSamplesPerMinute);
    out.encode("maxMicrophoneRestartFailures", value.maxMicrophoneRestartFailures);
    out.encode("maxSystemUnexpectedExits", value.maxSystemUnexpectedExits);
    out.encode("maxLowEffectiveSampleRateEvents", value.maxLowEffectiveSampleRateEvents);
    // Widening a float to double is exact, so narrowing on reading restores the same value. In the
    // JSON the default 0.0001f therefore stands as roughly 0.0000999999975.
    out.encode("systemSilenceWarningRMS", static_cast<double>(value.systemSilenceWarningRMS));
    out.encode("systemSilenceWarningMs", value.systemSilenceWarningMs);
    out.encode("systemSilenceWarningRepeatMs", value.systemSilenceWarningRepeatMs);
    return std::move(out).finish();
}

// The one list of counter fields that reading and writing share. An entry is both the member and,
// turned into a string, its JSON key, so renaming a member changes the stored format. A new
// counter goes in here and in the constructor; its place decides when it is written.
#define NORVALIS_QUALITY_COUNTER_FIELDS(X)                                                                        \
    X(startedAtMs) X(endedAtMs) X(maxMicStallMs) X(maxSystemStallMs) X(microphoneFallbackEvents)                 \
        X(systemFallbackEvents) X(transientPopSamples) X(microphoneRestartAttempts) X(microphoneRestartFailures) \
            X(systemRestartAttempts) X(systemUnexpectedExits) X(lowEffectiveSampleRateEvents)                    \
                X(maxConsecutiveSystemSilentMs) X(systemSilentWarningEvents)

Decoded<RecordingQualityCounters> decodeJSON(std::type_identity<RecordingQualityCounters>, const JSON& value,
                                             const CodingPath& path) {
    RecordReader in(value, path);
    RecordingQualityCounters out;
// Expands to one line per field, such as in.required("startedAtMs", out.startedAtMs), and is
// undefined right after use so that the name stays local to this function.
#define NORVALIS_READ(field) in.required(#field, out.field);
    NORVALIS_QUALITY_COUNTER_FIELDS(NORVALIS_READ)
#undef NORVALIS_READ
    return in.finish(out);
}

OrderedJSON encodeJSON(const RecordingQualityCounters& value) {
    ObjectEncoder out;
#define NORVALIS_WRITE(field) out.encode(#field, value.field);
    NORVALIS_QUALITY_COUNTER_FIELDS(NORVALIS_WRITE)
#undef NORVALIS_WRITE
    return std::move(out).finish();
}

// The rates and the verdict are read as they were stored, not worked out again from the counts and
// thresholds, so an old report keeps the judgement it was given.
Decoded<RecordingQualityReport> decodeJSON(std::type_identity<RecordingQualityReport>, const JSON& value,
                                           const CodingPath& path) {
    RecordReader in(value, path);
    RecordingQualityReport out;
    in.required("durationMs", out.durationMs);
    in.required("mixedBytes", out.mixedBytes);
    in.required("maxMicStallMs", out.maxMicStallMs);
    in.required("maxSystemStallMs", out.maxSystemStallMs);
    in.required("microphoneFallbackEvents", out.microphoneFallbackEvents);
    in.required("systemFallbackEvents", out.systemFallbackEvents);
    in.required("fallbackEventsPerMinute", out.fallbackEventsPerMinute);
    in.required("transientPopSamples", out.transientPopSamples);
    in.required("transientPopSamplesPerMinute", out.transientPopSamplesPerMinute);
    in.required("microphoneRestartAttempts", out.microphoneRestartAttempts);
    in.required("microphoneRestartFailures", out.microphoneRestartFailures);
    in.required("systemRestartAttempts", out.systemRestartAttempts);
    in.required("systemUnexpectedExits", out.systemUnexpectedExits);
    in.required("lowEffectiveSampleRateEvents", out.lowEffectiveSampleRateEvents);
    in.required("maxConsecutiveSystemSilentMs", out.maxConsecutiveSystemSilentMs);
    in.required("systemSilentWarningEvents", out.systemSilentWarningEvents);
    in.required("thresholds", out.thresholds);
    in.required("passed", out.passed);
    in.required("violations", out.violations);
    in.required("warnings", out.warnings);
    // The report is moved because it owns two lists of strings; the smaller records above are
    // passed by copy.
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const RecordingQualityReport& value) {
    ObjectEncoder out;
    out.encode("durationMs", value.durationMs);
    out.encode("mixedBytes", value.mixedBytes);
    out.encode("maxMicStallMs", value.maxMicStallMs);
    out.encode("maxSystemStallMs", value.maxSystemStallMs);
    out.encode("microphoneFallbackEvents", value.microphoneFallbackEvents);
    out.encode("systemFallbackEvents", value.systemFallbackEvents);
    out.encode("fallbackEventsPerMinute", value.fallbackEventsPerMinute);
    out.encode("transientPopSamples", value.transientPopSamples);
    out.encode("transientPopSamplesPerMinute", value.transientPopSamplesPerMinute);
    out.encode("microphoneRestartAttempts", value.microphoneRestartAttempts);
    out.encode("microphoneRestartFailures", value.microphoneRestartFailures);
    out.encode("systemRestartAttempts", value.systemRestartAttempts);
    out.encode("systemUnexpectedExits", value.systemUnexpectedExits);
    out.encode("lowEffectiveSampleRateEvents", value.lowEffectiveSampleRateEvents);
    out.encode("maxConsecutiveSystemSilentMs", value.maxConsecutiveSystemSilentMs);
    out.encode("systemSilentWarningEvents", value.systemSilentWarningEvents);
    out.encode("thresholds", value.thresholds);
    out.encode("passed", value.passed);
    // Starts as an array, not as a default value, so that a report without violations still writes
    // a list for the reader that requires the key.
    OrderedJSON violations = OrderedJSON::array();
    for (const auto& v : value.violations) violations.push_back(v);
    OrderedJSON warnings = OrderedJSON::array();
    for (const auto& w : value.warnings) warnings.push_back(w);
    auto object = std::move(out).finish();
    // Added after finish has given up the object, so both lists come after the fields encoded
    // above.
    object["violations"] = std::move(violations);
    object["warnings"] = std::move(warnings);
    return object;
}

}  // namespace norvalis::app::recording_engine
