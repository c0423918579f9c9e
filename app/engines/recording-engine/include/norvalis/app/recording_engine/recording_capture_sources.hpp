#pragma once

// The two capture sources the recording engine drives, as interfaces, and
// their implementations over the capture engines of app-audio.
//
// Both carry what the concrete engines deliver: each chunk with the optional
// host time (CLOCK_MONOTONIC nanoseconds) of its first sample, and for system
// audio the health events and the exit with its optional failure kind. A
// source that knows no host time or failure kind passes none. Handlers are
// called on the source's own thread or task and must not block.
//
// `start` fails with the source's error: a `NorvalisError`, or a
// `RetryableAudioStartupError` for a start-up failure that may pass. `stop`
// never fails. Constructing an adapter starts nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/audio/microphone_capture_engine.hpp"
#include "norvalis/app/audio/retryable_audio_startup_error.hpp"
#include "norvalis/app/audio/system_audio_capture_engine.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

using CaptureSourceStartFailure = std::variant<support::NorvalisError, audio::RetryableAudioStartupError>;
using CaptureSourceStartResult = std::expected<void, CaptureSourceStartFailure>;
using CaptureSourceChunkHandler =
    std::function<void(std::vector<std::uint8_t> pcm, std::optional<std::uint64_t> hostTime)>;

// The error's readable text, whichever kind it is.
std::string describeCaptureSourceFailure(const CaptureSourceStartFailure& failure);

class DefaultRecordingEngineMicrophoneCapture {
public:
    virtual ~DefaultRecordingEngineMicrophoneCapture() = default;
    virtual runtime::Async<CaptureSourceStartResult> start(CaptureSourceChunkHandler onChunk) = 0;
    virtual runtime::Async<void> stop() = 0;
    virtual runtime::Async<void> setMicrophoneAuthorizationLatched(bool latched) = 0;
};

class DefaultRecordingEngineSystemAudioCapture {
public:
    using HealthHandler = std::function<void(audio::SystemAudioHealthEvent event)>;
    using ExitHandler = std::function<void(audio::SystemAudioStreamExit exit)>;

    virtual ~DefaultRecordingEngineSystemAudioCapture() = default;
    virtual runtime::Async<CaptureSourceStartResult> start(CaptureSourceChunkHandler onChunk, HealthHandler onHealth,
                                                           ExitHandler onExit) = 0;
    virtual runtime::Async<void> stop() = 0;
};

class MicrophoneCaptureEngineSource final : public DefaultRecordingEngineMicrophoneCapture {
public:
    explicit MicrophoneCaptureEngineSource(std::shared_ptr<audio::MicrophoneCaptureEngine> engine);

    runtime::Async<CaptureSourceStartResult> start(CaptureSourceChunkHandler onChunk) override;
    runtime::Async<void> stop() override;
    runtime::Async<void> setMicrophoneAuthorizationLatched(bool latched) override;

    const std::shared_ptr<audio::MicrophoneCaptureEngine>& engine() const noexcept { return engine_; }

private:
    const std::shared_ptr<audio::MicrophoneCaptureEngine> engine_;
};

class SystemAudioCaptureEngineSource final : public DefaultRecordingEngineSystemAudioCapture {
public:
    explicit SystemAudioCaptureEngineSource(std::shared_ptr<audio::SystemAudioCaptureEngine> engine);

    // Starts the engine's timed stream, whose chunks carry host times.
    runtime::Async<CaptureSourceStartResult> start(CaptureSourceChunkHandler onChunk, HealthHandler onHealth,
                                                   ExitHandler onExit) override;
    runtime::Async<void> stop() override;

    const std::shared_ptr<audio::SystemAudioCaptureEngine>& engine() const noexcept { return engine_; }

private:
    const std::shared_ptr<audio::SystemAudioCaptureEngine> engine_;
};

using MicrophoneCaptureFactory = std::function<std::shared_ptr<DefaultRecordingEngineMicrophoneCapture>()>;
using SystemAudioCaptureFactory = std::function<std::shared_ptr<DefaultRecordingEngineSystemAudioCapture>()>;

}  // namespace norvalis::app::recording_engine
