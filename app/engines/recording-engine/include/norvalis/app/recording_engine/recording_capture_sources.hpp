#pragma once

// The two capture sources the recording engine drives, as interfaces, and
// their implementations over the capture engines of app-audio.
//
// Both carry what the concrete engines deliver: each chunk with the optional
// host time (CLOCK_MONOTONIC nanoseconds) of its first sample, and for system
// audio the health events and the exit with its optional failure kind. A
// source that knows no host time or failure kind passes none. Handlers are
// called on the source's own thread or task (a microphone chunk that waited
// in a handoff, below, on the thread of what handed it over) and must not
// block.
//
// `start` fails with the source's error: a `NorvalisError`, or a
// `RetryableAudioStartupError` for a start-up failure that may pass. `stop`
// never fails. Constructing an adapter starts nothing.
//
// The two adapters may share a `CaptureChunkHandoff`, through which the
// microphone's chunks reach the engine together with the system audio's
// (see there).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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
    // Hands over at once a chunk that waits to go along with another (see
    // `CaptureChunkHandoff`). The engine's watchdog calls it every tick, so a
    // chunk left waiting when both sources fell silent is delivered within a
    // tick, not when the microphone is next stopped: a late chunk would read
    // as a microphone delivering again. A source that holds nothing back does
    // nothing. On the engine's actor.
    virtual void handOverWaitingChunk() {}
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

// Each source delivers a chunk about every 20 ms, the microphone on the
// sound server client's thread, the system audio on the actor pool (the
// system-audio engine's own steps). Handing a chunk over from a thread outside
// the pool wakes a pool thread; handing it over from the pool does not (the
// work runs on that thread once its step ends). So a microphone chunk waits
// here for the next chunk of either source and is handed over with it, before
// it: beside a running system audio each microphone chunk costs no wake-up of
// its own and waits 20 ms at most; alone, the microphone wakes the pool once
// for every two chunks. At most one chunk waits. `flush` hands over the
// waiting one (the microphone stopped: nothing comes after it; or both
// sources fell silent and the engine's watchdog asks for it). Deliveries
// are made under the handoff's lock, so the microphone's chunks keep their
// order whichever thread hands them over. Any thread.
class CaptureChunkHandoff {
public:
    using Delivery = std::function<void()>;

    // A microphone chunk: delivered now with the waiting one before it, or
    // left waiting when none waits.
    void hand(Delivery delivery);
    // A system-audio chunk is about to be handed over here: the waiting
    // microphone chunk goes first.
    void carry();
    void flush();

private:
    std::mutex lock_;
    Delivery waiting_;
};

class MicrophoneCaptureEngineSource final : public DefaultRecordingEngineMicrophoneCapture {
public:
    // With a handoff, the chunks go through it (and the one waiting there is
    // handed over once the engine stopped).
    explicit MicrophoneCaptureEngineSource(std::shared_ptr<audio::MicrophoneCaptureEngine> engine,
                                           std::shared_ptr<CaptureChunkHandoff> handoff = nullptr);

    runtime::Async<CaptureSourceStartResult> start(CaptureSourceChunkHandler onChunk) override;
    runtime::Async<void> stop() override;
    runtime::Async<void> setMicrophoneAuthorizationLatched(bool latched) override;
    void handOverWaitingChunk() override;

    const std::shared_ptr<audio::MicrophoneCaptureEngine>& engine() const noexcept { return engine_; }

private:
    const std::shared_ptr<audio::MicrophoneCaptureEngine> engine_;
    const std::shared_ptr<CaptureChunkHandoff> handoff_;
};

class SystemAudioCaptureEngineSource final : public DefaultRecordingEngineSystemAudioCapture {
public:
    // With a handoff, each chunk carries the microphone chunk waiting there.
    explicit SystemAudioCaptureEngineSource(std::shared_ptr<audio::SystemAudioCaptureEngine> engine,
                                            std::shared_ptr<CaptureChunkHandoff> handoff = nullptr);

    // Starts the engine's timed stream, whose chunks carry host times.
    runtime::Async<CaptureSourceStartResult> start(CaptureSourceChunkHandler onChunk, HealthHandler onHealth,
                                                   ExitHandler onExit) override;
    runtime::Async<void> stop() override;

    const std::shared_ptr<audio::SystemAudioCaptureEngine>& engine() const noexcept { return engine_; }

private:
    const std::shared_ptr<audio::SystemAudioCaptureEngine> engine_;
    const std::shared_ptr<CaptureChunkHandoff> handoff_;
};

using MicrophoneCaptureFactory = std::function<std::shared_ptr<DefaultRecordingEngineMicrophoneCapture>()>;
using SystemAudioCaptureFactory = std::function<std::shared_ptr<DefaultRecordingEngineSystemAudioCapture>()>;

}  // namespace norvalis::app::recording_engine
