#pragma once

// Where a recording's audio ends up. A core-bound engine has a native audio
// pump over the core's sink, the mixed-audio stream the pump feeds, and the
// generation whose recording the pump runs; a source-only engine has no pump
// and requires the caller's source-audio consumer instead. A plain object on
// the engine's actor.

#include <cstdint>
#include <memory>
#include <optional>

#include "mixed_audio_stream.hpp"
#include "norvalis/app/recording_engine/default_recording_engine_native_audio_pump.hpp"

namespace norvalis::app::recording_engine::capture {

struct CoreOutput {
    std::shared_ptr<DefaultRecordingEngineSerializedNativeAudioPump> nativeAudioPump;
    bool requiresExternalSourceAudioConsumer = false;
    std::unique_ptr<MixedAudioStream> mixed;
    std::optional<std::uint64_t> nativeAudioPumpGeneration;
};

}  // namespace norvalis::app::recording_engine::capture
