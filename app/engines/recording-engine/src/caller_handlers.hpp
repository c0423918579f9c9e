#pragma once

// What the engine's caller gave it to hear from a recording: the per-source
// audio, the system lane's activity level and permission changes, the
// sources' conditions and the capture's discontinuities. Set through the
// engine's face, read on its actor.

#include <optional>

#include "norvalis/app/recording_engine/recording_engine.hpp"

namespace norvalis::app::recording_engine::capture {

struct CallerHandlers {
    std::optional<SourceAudioChunkHandler> sourceAudio;
    std::optional<SystemAudioActivityHandler> systemAudioActivity;
    std::optional<SystemAudioPermissionDeniedHandler> systemAudioPermissionDenied;
    std::optional<SystemAudioPermissionRecoveredHandler> systemAudioPermissionRecovered;
    std::optional<CaptureDiscontinuityHandler> captureDiscontinuity;
    std::optional<SourceConditionHandler> sourceCondition;

    // A recording's end (or failed start) forgets the handlers given for it;
    // the discontinuity handler outlives recordings.
    void forgetRecording() {
        sourceAudio.reset();
        systemAudioActivity.reset();
        systemAudioPermissionDenied.reset();
        systemAudioPermissionRecovered.reset();
        sourceCondition.reset();
    }

    // Tells the caller that `source` is now in `condition`.
    runtime::Async<void> tellSourceCondition(RecordingAudioSource source, RecordingSourceCondition condition) const {
        if (!sourceCondition || !*sourceCondition) co_return;
        auto handler = *sourceCondition;
        auto telling = handler(source, condition);
        co_await std::move(telling);
    }
};

}  // namespace norvalis::app::recording_engine::capture
