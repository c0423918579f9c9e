#pragma once

// Decides, chunk by chunk, when the system-audio lane has been silent too
// long and when its signal came back. A pure value.
//
// A chunk (16-bit mono PCM) is silent when its RMS is at most
// `systemSilenceWarningRMS` (negative or NaN levels count as 0). Silent
// chunks add their duration (whole samples / rate x 1000, rounded, at least
// 1 ms; rate at least 1) to the run. A warning comes with the chunk that
// brings the run to `systemSilenceWarningMs`, only once a signal has been
// seen in the recording, and again no sooner than
// `systemSilenceWarningRepeatMs` after the last one (by `nowMs`). A chunk with
// signal ends the run and reports `signalRestored` when the run had reached
// the warning length. Chunks of fewer than 2 bytes are ignored.
// `warningEvents` and `maxConsecutiveSilentMs` only grow until `reset`.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "norvalis/app/recording_engine/recording_quality.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_engine {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class SystemAudioSilenceEventKind { silentWarning, signalRestored };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app::support {

template <>
struct EnumWords<recording_engine::SystemAudioSilenceEventKind> {
    using E = recording_engine::SystemAudioSilenceEventKind;
    static constexpr std::string_view typeName = "SystemAudioSilenceEventKind";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::silentWarning, "silentWarning"},
        {E::signalRestored, "signalRestored"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_engine {

struct SystemAudioSilenceEvent {
    SystemAudioSilenceEventKind kind = SystemAudioSilenceEventKind::silentWarning;
    std::int64_t consecutiveSilentMs = 0;
    std::int64_t warningEvents = 0;
    float rms = 0;
    float peak = 0;

    SystemAudioSilenceEvent() = default;
    SystemAudioSilenceEvent(SystemAudioSilenceEventKind kind, std::int64_t consecutiveSilentMs,
                            std::int64_t warningEvents, float rms, float peak);

    friend bool operator==(const SystemAudioSilenceEvent&, const SystemAudioSilenceEvent&) = default;
};

struct SystemAudioSilenceTracker {
    std::int64_t consecutiveSilentMs = 0;
    std::int64_t maxConsecutiveSilentMs = 0;
    std::int64_t warningEvents = 0;
    bool signalObserved = false;
    std::int64_t lastWarningAtMs = 0;

    SystemAudioSilenceTracker() = default;
    SystemAudioSilenceTracker(std::int64_t consecutiveSilentMs, std::int64_t maxConsecutiveSilentMs,
                              std::int64_t warningEvents, bool signalObserved, std::int64_t lastWarningAtMs);

    std::optional<SystemAudioSilenceEvent> observe(std::int64_t byteCount, std::int64_t sampleRate, std::int64_t nowMs,
                                                   const RecordingQualityThresholds& thresholds, float rms, float peak);
    void reset();

    static std::int64_t chunkDurationMs(std::int64_t byteCount, std::int64_t sampleRate);

    friend bool operator==(const SystemAudioSilenceTracker&, const SystemAudioSilenceTracker&) = default;
};

support::Decoded<SystemAudioSilenceEvent> decodeJSON(std::type_identity<SystemAudioSilenceEvent>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const SystemAudioSilenceEvent& value);
support::Decoded<SystemAudioSilenceTracker> decodeJSON(std::type_identity<SystemAudioSilenceTracker>,
                                                       const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const SystemAudioSilenceTracker& value);

}  // namespace norvalis::app::recording_engine
