#pragma once

// What a recording engine may tell an observer about a running recording: a
// status, a state record and the publishing interface. The engine takes an
// optional publisher; the application builds none, so these calls are an
// extension point only. Both operations cannot fail and are awaited.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_engine {

enum class RecordingRuntimeStatus { idle, starting, recording, paused, degraded, stopping, finalizationFailed, error };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app::support {

template <>
struct EnumWords<recording_engine::RecordingRuntimeStatus> {
    using E = recording_engine::RecordingRuntimeStatus;
    static constexpr std::string_view typeName = "RecordingRuntimeStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 8> words{{
        {E::idle, "idle"},
        {E::starting, "starting"},
        {E::recording, "recording"},
        {E::paused, "paused"},
        {E::degraded, "degraded"},
        {E::stopping, "stopping"},
        {E::finalizationFailed, "finalizationFailed"},
        {E::error, "error"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_engine {

struct RecordingRuntimeState {
    RecordingRuntimeStatus status = RecordingRuntimeStatus::idle;
    std::optional<std::string> meetingID;
    std::optional<std::string> sessionID;
    std::string message;
    std::optional<std::string> linkedCalendarEventTitle;
    std::optional<std::int64_t> recordingStartedAtMs;
    std::optional<std::int64_t> linkedCalendarEventEndTimeMs;
    friend bool operator==(const RecordingRuntimeState&, const RecordingRuntimeState&) = default;
};

class RecordingRuntimeEventPublishing {
public:
    virtual ~RecordingRuntimeEventPublishing() = default;
    virtual runtime::Async<void> publishState(RecordingRuntimeState state) = 0;
    virtual runtime::Async<void> publishMessage(std::string message) = 0;
};

}  // namespace norvalis::app::recording_engine
