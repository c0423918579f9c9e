#include "norvalis/app/recording_engine/recording_capture_sources.hpp"

#include <utility>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

std::string describeCaptureSourceFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<support::NorvalisError>(&failure)) return error->message();
    return std::get<audio::RetryableAudioStartupError>(failure).errorDescription;
}

MicrophoneCaptureEngineSource::MicrophoneCaptureEngineSource(std::shared_ptr<audio::MicrophoneCaptureEngine> engine)
    : engine_(std::move(engine)) {}

runtime::Async<CaptureSourceStartResult> MicrophoneCaptureEngineSource::start(CaptureSourceChunkHandler onChunk) {
    audio::MicrophoneCaptureEngine::ChunkHandler handler = std::move(onChunk);
    auto starting = engine_->start(std::move(handler));
    co_return co_await std::move(starting);
}

runtime::Async<void> MicrophoneCaptureEngineSource::stop() {
    auto stopping = engine_->stop();
    co_await std::move(stopping);
}

runtime::Async<void> MicrophoneCaptureEngineSource::setMicrophoneAuthorizationLatched(bool latched) {
    auto setting = engine_->setLatchedAuthorizationGrant(latched);
    co_await std::move(setting);
}

SystemAudioCaptureEngineSource::SystemAudioCaptureEngineSource(std::shared_ptr<audio::SystemAudioCaptureEngine> engine)
    : engine_(std::move(engine)) {}

runtime::Async<CaptureSourceStartResult> SystemAudioCaptureEngineSource::start(CaptureSourceChunkHandler onChunk,
                                                                               HealthHandler onHealth,
                                                                               ExitHandler onExit) {
    audio::SystemAudioCaptureEngine::TimedChunkHandler chunks = std::move(onChunk);
    audio::SystemAudioCaptureEngine::HealthHandler health = std::move(onHealth);
    audio::SystemAudioCaptureEngine::ExitHandler exits = std::move(onExit);
    auto starting = engine_->startTimed(std::move(chunks), std::move(health), std::move(exits));
    co_return co_await std::move(starting);
}

runtime::Async<void> SystemAudioCaptureEngineSource::stop() {
    auto stopping = engine_->stop();
    co_await std::move(stopping);
}

}  // namespace norvalis::app::recording_engine
