/*
 * Measures how long system audio has been near silent and decides when that deserves a warning or
 * an all-clear. Each observed chunk either lengthens the current silent run or ends it, with time
 * derived from the byte count rather than the clock; the clock only spaces repeated warnings. No
 * warning is given until a signal has been heard once. The tracker and its events can also be
 * written to JSON and read back.
 */
#include "norvalis/app/recording_engine/system_audio_silence_tracker.hpp"

#include <algorithm>
#include <cmath>

namespace norvalis::app::recording_engine {

using support::decodeJSON;
using support::encodeJSON;

namespace {

// The comparison is false for NaN, so NaN and negative levels both become 0 and later count as
// silence.
float level(float value) { return value >= 0 ? value : 0; }  // NaN -> 0
std::int64_t atLeastZero(std::int64_t value) { return std::max<std::int64_t>(0, value); }

// Reads the number as a double and narrows it to the float the event stores; a decoding error is
// passed on unchanged.
support::Decoded<float> decodeLevel(const support::JSON& value, const support::CodingPath& path) {
    auto decoded = support::decodeValue<double>(value, path);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return static_cast<float>(*decoded);
}

}  // namespace

SystemAudioSilenceEvent::SystemAudioSilenceEvent(SystemAudioSilenceEventKind k, std::int64_t silentMs,
                                                 std::int64_t warnings, float r, float p)
    : kind(k),
      consecutiveSilentMs(atLeastZero(silentMs)),
      warningEvents(atLeastZero(warnings)),
      rms(level(r)),
      peak(level(p)) {}

SystemAudioSilenceTracker::SystemAudioSilenceTracker(std::int64_t silentMs, std::int64_t maxSilentMs,
                                                     std::int64_t warnings, bool signal, std::int64_t lastWarning)
    : consecutiveSilentMs(atLeastZero(silentMs)),
      maxConsecutiveSilentMs(atLeastZero(maxSilentMs)),
      warningEvents(atLeastZero(warnings)),
      signalObserved(signal),
      lastWarningAtMs(atLeastZero(lastWarning)) {}

// Two bytes make one sample: 3200 bytes at 16000 Hz are 1600 samples, or 100 ms. Samples and rate
// are raised to at least 1, which rules out a division by zero, and the result is at least 1 ms so
// that even tiny chunks move the silent run forward.
std::int64_t SystemAudioSilenceTracker::chunkDurationMs(std::int64_t byteCount, std::int64_t sampleRate) {
    const std::int64_t samples = std::max<std::int64_t>(1, byteCount / 2);
    const std::int64_t rate = std::max<std::int64_t>(1, sampleRate);
    const double duration = std::round(static_cast<double>(samples) / static_cast<double>(rate) * 1000.0);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(duration));
}

std::optional<SystemAudioSilenceEvent> SystemAudioSilenceTracker::observe(std::int64_t byteCount,
                                                                          std::int64_t sampleRate, std::int64_t nowMs,
                                                                          const RecordingQualityThresholds& thresholds,
                                                                          float rms, float peak) {
    // Less than one whole sample changes nothing, neither the run nor the signal flag.
    if (byteCount < 2) return std::nullopt;
    rms = level(rms);
    peak = level(peak);
    // A level equal to the threshold is still silent. Only the RMS decides; the peak is merely
    // carried into the event.
    if (rms <= thresholds.systemSilenceWarningRMS) {
        consecutiveSilentMs += chunkDurationMs(byteCount, sampleRate);
        maxConsecutiveSilentMs = std::max(maxConsecutiveSilentMs, consecutiveSilentMs);
        // The run keeps growing before any signal was heard, only without a warning. Once one was
        // heard, a warning time of 10000 ms and chunks of 100 ms give the first warning on the
        // 100th silent chunk in a row.
        if (consecutiveSilentMs < thresholds.systemSilenceWarningMs || !signalObserved) return std::nullopt;
        // A lastWarningAtMs of 0 means this run has not warned yet, so its first warning skips the
        // repeat interval. Later ones must lie at least systemSilenceWarningRepeatMs apart.
        if (lastWarningAtMs != 0 && nowMs - lastWarningAtMs < thresholds.systemSilenceWarningRepeatMs) {
            return std::nullopt;
        }
        warningEvents += 1;
        lastWarningAtMs = std::max<std::int64_t>(0, nowMs);
        return SystemAudioSilenceEvent(SystemAudioSilenceEventKind::silentWarning, consecutiveSilentMs, warningEvents,
                                       rms, peak);
    }
    // Saved before the counter is cleared, since the restored event reports the length of the run
    // that ended.
    const std::int64_t run = consecutiveSilentMs;
    consecutiveSilentMs = 0;
    // Clearing this lets the next silent run warn as soon as it is long enough. warningEvents is
    // not cleared here and goes on counting across runs.
    lastWarningAtMs = 0;
    signalObserved = true;
    // Short pauses end without an event; a run is reported as restored only if it reached the
    // warning time.
    if (run < thresholds.systemSilenceWarningMs) return std::nullopt;
    return SystemAudioSilenceEvent(SystemAudioSilenceEventKind::signalRestored, run, warningEvents, rms, peak);
}

void SystemAudioSilenceTracker::reset() { *this = SystemAudioSilenceTracker(); }

// The type_identity argument carries no data; it selects the overload by the type to be decoded,
// as there is no other argument that names it.
support::Decoded<SystemAudioSilenceEvent> decodeJSON(std::type_identity<SystemAudioSilenceEvent>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    support::RecordReader in(value, path);
    SystemAudioSilenceEvent out;
    in.required("kind", out.kind);
    in.required("consecutiveSilentMs", out.consecutiveSilentMs);
    in.required("warningEvents", out.warningEvents);
    in.required("rms", out.rms, decodeLevel);
    in.required("peak", out.peak, decodeLevel);
    return in.finish(out);
}

// The keys must stay the same as those decodeJSON reads above. Widening the levels from float to
// double loses nothing, so narrowing them again on decoding gives the same value.
support::OrderedJSON encodeJSON(const SystemAudioSilenceEvent& value) {
    support::ObjectEncoder out;
    out.encode("kind", value.kind);
    out.encode("consecutiveSilentMs", value.consecutiveSilentMs);
    out.encode("warningEvents", value.warningEvents);
    out.encode("rms", static_cast<double>(value.rms));
    out.encode("peak", static_cast<double>(value.peak));
    return std::move(out).finish();
}

support::Decoded<SystemAudioSilenceTracker> decodeJSON(std::type_identity<SystemAudioSilenceTracker>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    support::RecordReader in(value, path);
    SystemAudioSilenceTracker out;
    in.required("consecutiveSilentMs", out.consecutiveSilentMs);
    in.required("maxConsecutiveSilentMs", out.maxConsecutiveSilentMs);
    in.required("warningEvents", out.warningEvents);
    in.required("signalObserved", out.signalObserved);
    in.required("lastWarningAtMs", out.lastWarningAtMs);
    return in.finish(out);
}

// Writes the whole running state, including signalObserved and lastWarningAtMs, so a decoded
// tracker can continue a silent run and its warning spacing.
support::OrderedJSON encodeJSON(const SystemAudioSilenceTracker& value) {
    support::ObjectEncoder out;
    out.encode("consecutiveSilentMs", value.consecutiveSilentMs);
    out.encode("maxConsecutiveSilentMs", value.maxConsecutiveSilentMs);
    out.encode("warningEvents", value.warningEvents);
    out.encode("signalObserved", value.signalObserved);
    out.encode("lastWarningAtMs", value.lastWarningAtMs);
    return std::move(out).finish();
}

}  // namespace norvalis::app::recording_engine
