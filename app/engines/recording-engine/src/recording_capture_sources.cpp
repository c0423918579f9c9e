/*
 * Adapts the microphone and system audio engines to the source interface of the recording engine
 * and orders their chunks through an optional shared handoff. With a handoff, a microphone chunk
 * is parked until the next microphone chunk, the next system chunk or a flush releases it, while a
 * system chunk first releases the parked one and is then delivered directly. Without a handoff,
 * both sources pass chunks straight to the caller's handler.
 */
#include "norvalis/app/recording_engine/recording_capture_sources.hpp"

#include <utility>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

std::string describeCaptureSourceFailure(const CaptureSourceStartFailure& failure) {
    if (const auto* error = std::get_if<support::NorvalisError>(&failure)) return error->message();
    return std::get<audio::RetryableAudioStartupError>(failure).errorDescription;
}

// Parks at most one delivery. If A, B and C come in turn, A is parked, B runs A and then itself,
// and C is parked again. Deliveries run under the lock, so a concurrent hand or carry cannot
// overtake them.
void CaptureChunkHandoff::hand(Delivery delivery) {
    std::lock_guard lock(lock_);
    if (!waiting_) {
        waiting_ = std::move(delivery);
        return;
    }
    // The slot is emptied before the call, so a delivery cannot run a second time.
    std::exchange(waiting_, nullptr)();
    delivery();
}

void CaptureChunkHandoff::carry() {
    std::lock_guard lock(lock_);
    if (waiting_) std::exchange(waiting_, nullptr)();
}

void CaptureChunkHandoff::flush() { carry(); }

MicrophoneCaptureEngineSource::MicrophoneCaptureEngineSource(std::shared_ptr<audio::MicrophoneCaptureEngine> engine,
                                                             std::shared_ptr<CaptureChunkHandoff> handoff)
    : engine_(std::move(engine)), handoff_(std::move(handoff)) {}

runtime::Async<CaptureSourceStartResult> MicrophoneCaptureEngineSource::start(CaptureSourceChunkHandler onChunk) {
    audio::MicrophoneCaptureEngine::ChunkHandler handler = std::move(onChunk);
    if (handoff_) {
        // Deliveries share one handler through this pointer, so a chunk still parked keeps the
        // handler alive.
        auto deliver = std::make_shared<CaptureSourceChunkHandler>(std::move(handler));
        handler = [handoff = handoff_, deliver](std::vector<std::uint8_t> pcm, std::optional<std::uint64_t> hostTime) {
            handoff->hand(
                [deliver, pcm = std::move(pcm), hostTime]() mutable { (*deliver)(std::move(pcm), hostTime); });
        };
    }
    auto starting = engine_->start(std::move(handler));
    co_return co_await std::move(starting);
}

runtime::Async<void> MicrophoneCaptureEngineSource::stop() {
    auto stopping = engine_->stop();
    co_await std::move(stopping);
    // The flush follows the awaited stop because the last microphone chunk may still be parked,
    // with no later chunk to release it.
    if (handoff_) handoff_->flush();
}

runtime::Async<void> MicrophoneCaptureEngineSource::setMicrophoneAuthorizationLatched(bool latched) {
    auto setting = engine_->setLatchedAuthorizationGrant(latched);
    co_await std::move(setting);
}

void MicrophoneCaptureEngineSource::handOverWaitingChunk() {
    if (handoff_) handoff_->flush();
}

SystemAudioCaptureEngineSource::SystemAudioCaptureEngineSource(std::shared_ptr<audio::SystemAudioCaptureEngine> engine,
                                                               std::shared_ptr<CaptureChunkHandoff> handoff)
    : engine_(std::move(engine)), handoff_(std::move(handoff)) {}

runtime::Async<CaptureSourceStartResult> SystemAudioCaptureEngineSource::start(CaptureSourceChunkHandler onChunk,
                                                                               HealthHandler onHealth,
                                                                               ExitHandler onExit) {
    audio::SystemAudioCaptureEngine::TimedChunkHandler chunks = std::move(onChunk);
    if (handoff_) {
        chunks = [handoff = handoff_, deliver = std::move(chunks)](std::vector<std::uint8_t> pcm,
                                                                   std::optional<std::uint64_t> hostTime) {
            // The parked microphone chunk goes first: microphone M1 followed by system S1 reaches
            // the caller as M1, S1.
            handoff->carry();
            deliver(std::move(pcm), hostTime);
        };
    }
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
