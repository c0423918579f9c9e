#pragma once

// The recording in progress: its start context, and the
// callback tracker and generation token that its sources' callbacks pass
// through. A plain object on the engine's actor; a stop or a failed start
// clears it.

#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"
#include "norvalis/app/recording_engine/recording_engine.hpp"

namespace norvalis::app::recording_engine::capture {

struct CurrentRecording {
    std::optional<RecordingStartContext> context;
    std::shared_ptr<DefaultRecordingEngineCallbackTracker> callbackTracker;
    std::shared_ptr<DefaultRecordingEngineGenerationToken> callbackGenerationToken;
};

}  // namespace norvalis::app::recording_engine::capture
