/*
 * Two source actors forward their starts and stops to one coordinator actor, which decides at the
 * system-audio start what both handlers receive. The microphone has to be attached first, since a
 * stream takes its copy of the microphone handler at that moment. A generation number ties a
 * microphone stop to the attach it belongs to. The one-shot tone is delivered on the coordinator
 * itself, the repeated segments by a detached loop that touches none of the coordinator's members.
 */
#include "deterministic_capture.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

namespace norvalis::app::capture_service {

namespace {

constexpr std::size_t toneSamples = 96000;
// At 24000 samples a second, 480 samples last 20 ms, the same as the interval below; changing one
// without the other makes the stream run faster or slower than real time.
constexpr std::size_t segmentSamples = 480;
constexpr auto streamingInterval = std::chrono::milliseconds(20);

// The phase comes from the index alone, so a shorter count gives a prefix of a longer one. For i =
// 1 the value is about 137.9, rounded to 138 (0x008A) and stored as 8A 00.
recording_engine::RecordingPCM toneSamplesPCM(std::size_t count) {
    recording_engine::RecordingPCM pcm;
    pcm.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const double value = 1200.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 24000.0);
        const auto sample = static_cast<std::int16_t>(std::lround(value));
        // The unsigned copy keeps the two's complement bits for the split: -138 becomes 0xFF76 and
        // is stored as 76 FF.
        const auto bits = static_cast<std::uint16_t>(sample);
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

}  // namespace

const recording_engine::RecordingPCM& deterministicToneChunk() {
    static const recording_engine::RecordingPCM chunk = toneSamplesPCM(toneSamples);
    return chunk;
}

const recording_engine::RecordingPCM& deterministicSilenceChunk() {
    // The static storage lets the streaming loop keep a plain pointer to the chunk without owning
    // it.
    static const recording_engine::RecordingPCM chunk(segmentSamples * 2, 0);
    return chunk;
}

const recording_engine::RecordingPCM& deterministicNoSpeechChunk() {
    // This holds 8.8 cycles of the tone, so a repeated chunk jumps in phase at each seam.
    static const recording_engine::RecordingPCM chunk = toneSamplesPCM(segmentSamples);
    return chunk;
}

// ---- Coordinator ----------------------------------------------------------

CaptureServiceDeterministicCaptureCoordinator::CaptureServiceDeterministicCaptureCoordinator(
    runtime::asio::any_io_executor pool, std::shared_ptr<ports::Clock> clock,
    capture_state::CaptureDeterministicAudioScenario scenario)
    : Actor(pool), pool_(std::move(pool)), clock_(std::move(clock)), scenario_(scenario) {}

CaptureServiceDeterministicCaptureCoordinator::~CaptureServiceDeterministicCaptureCoordinator() {
    // The stream outlives its handle unless told to end.
    cancelStreaming();
}

// The first attach returns 1. A stream already running keeps the handler it was started with; the
// new one is used from the next system-audio start.
std::uint64_t CaptureServiceDeterministicCaptureCoordinator::attachMicrophone(
    recording_engine::CaptureSourceChunkHandler handler) {
    generation_ += 1;
    microphoneCallback_ = std::move(handler);
    return generation_;
}

void CaptureServiceDeterministicCaptureCoordinator::startSystemAudio(
    recording_engine::CaptureSourceChunkHandler handler) {
    if (!microphoneCallback_) return;
    if (scenario_ == capture_state::CaptureDeterministicAudioScenario::frozenTone) {
        // Taking the handler out makes the tone a single delivery: a second system-audio start
        // finds no microphone and returns above until one attaches again.
        auto microphone = std::exchange(microphoneCallback_, nullptr);
        if (handler) handler(deterministicToneChunk(), std::nullopt);
        microphone(deterministicToneChunk(), std::nullopt);
        return;
    }
    // Overwriting the handle alone would leave the earlier loop feeding its handlers beside the
    // new one.
    cancelStreaming();
    const recording_engine::RecordingPCM* chunk = scenario_ == capture_state::CaptureDeterministicAudioScenario::silence
                                                      ? &deterministicSilenceChunk()
                                                      : &deterministicNoSpeechChunk();
    streamingTask_ = runtime::spawnDetached(pool_, stream(clock_, chunk, std::move(handler), microphoneCallback_));
}

// With generation 2 attached, a late detach of 1 changes nothing, while a detach of 2 ends the
// stream and drops the handler.
void CaptureServiceDeterministicCaptureCoordinator::detachMicrophone(std::uint64_t generation) {
    if (generation != generation_) return;
    cancelStreaming();
    microphoneCallback_ = nullptr;
}

// This only requests the end and does not wait for it, so a segment being handed out may still
// reach the handlers afterwards. Without a task it does nothing.
void CaptureServiceDeterministicCaptureCoordinator::cancelStreaming() {
    if (streamingTask_) {
        streamingTask_->cancel();
        streamingTask_.reset();
    }
}

// Being static and taking its arguments by value, the loop stays valid after the coordinator is
// gone. The sleep comes on top of the time the handlers take.
runtime::Async<void> CaptureServiceDeterministicCaptureCoordinator::stream(
    std::shared_ptr<ports::Clock> clock, const recording_engine::RecordingPCM* chunk,
    recording_engine::CaptureSourceChunkHandler systemAudio, recording_engine::CaptureSourceChunkHandler microphone) {
    while (!runtime::isCancelled()) {
        if (systemAudio) systemAudio(*chunk, std::nullopt);
        if (microphone) microphone(*chunk, std::nullopt);
        // A sleep cut short by cancellation ends the loop at the next check.
        auto sleeping = clock->sleepFor(streamingInterval);
        co_await std::move(sleeping);
    }
}

// ---- Microphone source ------------------------------------------------------

CaptureServiceDeterministicMicrophoneCapture::CaptureServiceDeterministicMicrophoneCapture(
    runtime::asio::any_io_executor pool, std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator)
    : Actor(std::move(pool)), coordinator_(std::move(coordinator)) {}

runtime::Async<recording_engine::CaptureSourceStartResult> CaptureServiceDeterministicMicrophoneCapture::start(
    recording_engine::CaptureSourceChunkHandler onChunk) {
    return isolated(&CaptureServiceDeterministicMicrophoneCapture::startOnActor, std::move(onChunk));
}

runtime::Async<void> CaptureServiceDeterministicMicrophoneCapture::stop() {
    return isolated(&CaptureServiceDeterministicMicrophoneCapture::stopOnActor);
}

// The synthetic source opens no device, so the latch has nothing to act on.
runtime::Async<void> CaptureServiceDeterministicMicrophoneCapture::setMicrophoneAuthorizationLatched(bool) {
    co_return;
}

runtime::Async<recording_engine::CaptureSourceStartResult> CaptureServiceDeterministicMicrophoneCapture::startOnActor(
    recording_engine::CaptureSourceChunkHandler onChunk) {
    auto attaching =
        coordinator_->isolated(&CaptureServiceDeterministicCaptureCoordinator::attachMicrophone, std::move(onChunk));
    // The number is kept for the stop, which can detach only what this start attached.
    coordinatorGeneration_ = co_await std::move(attaching);
    co_return recording_engine::CaptureSourceStartResult{};
}

runtime::Async<void> CaptureServiceDeterministicMicrophoneCapture::stopOnActor() {
    // Cleared before the wait, so a second stop arriving during the detach finds no generation and
    // returns, as does a stop without a start.
    const auto generation = std::exchange(coordinatorGeneration_, std::nullopt);
    if (!generation) co_return;
    auto detaching =
        coordinator_->isolated(&CaptureServiceDeterministicCaptureCoordinator::detachMicrophone, *generation);
    co_await std::move(detaching);
}

// ---- System-audio source ------------------------------------------------------

CaptureServiceDeterministicSystemAudioCapture::CaptureServiceDeterministicSystemAudioCapture(
    runtime::asio::any_io_executor pool, std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator)
    : Actor(std::move(pool)), coordinator_(std::move(coordinator)) {}

runtime::Async<recording_engine::CaptureSourceStartResult> CaptureServiceDeterministicSystemAudioCapture::start(
    recording_engine::CaptureSourceChunkHandler onChunk, HealthHandler, ExitHandler) {
    return isolated(&CaptureServiceDeterministicSystemAudioCapture::startOnActor, std::move(onChunk));
}

runtime::Async<void> CaptureServiceDeterministicSystemAudioCapture::stop() { co_return; }

runtime::Async<recording_engine::CaptureSourceStartResult> CaptureServiceDeterministicSystemAudioCapture::startOnActor(
    recording_engine::CaptureSourceChunkHandler onChunk) {
    auto starting =
        coordinator_->isolated(&CaptureServiceDeterministicCaptureCoordinator::startSystemAudio, std::move(onChunk));
    // The start completes only after the coordinator has acted: the frozen tone has then been
    // handed to both handlers, whereas a stream has merely been spawned.
    co_await std::move(starting);
    co_return recording_engine::CaptureSourceStartResult{};
}

}  // namespace norvalis::app::capture_service
