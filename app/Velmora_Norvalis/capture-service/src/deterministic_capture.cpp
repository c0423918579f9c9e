/*
 * Feeds the capture service synthetic 16-bit PCM in place of real audio sources. Two thin source
 * actors hand their chunk handlers to one shared coordinator: the microphone has to attach first,
 * and the system-audio start then drives both handlers with the same chunk. Depending on the
 * scenario that is one long tone delivered once, or a short segment repeated on the pool until
 * cancelled. The sources reach the coordinator through isolated calls on its actor, and a
 * generation number ties a microphone's stop to its own attach.
 */
#include "deterministic_capture.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

namespace norvalis::app {

namespace {

// At the 24000 samples per second used for the tone below, 96000 samples last 4 s and fill 192000
// bytes.
constexpr std::size_t toneSamples = 96000;
// 480 samples are 20 ms at 24000 per second, which equals the streaming interval, so repeated
// chunks keep the pace of real time. A change to one needs the same change to the other.
constexpr std::size_t segmentSamples = 480;
constexpr auto streamingInterval = std::chrono::milliseconds(20);

RecordingPCM toneSamplesPCM(std::size_t count) {
    RecordingPCM pcm;
    pcm.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // Sample 1 gives about 137.9 and is rounded to 138. The amplitude of 1200 lies well inside
        // 16 bits, so the narrowing loses nothing.
        const double value = 1200.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 24000.0);
        const auto sample = static_cast<std::int16_t>(std::lround(value));
        // Written low byte first: 138 becomes 8A 00 and -138 becomes 76 FF. Going through the
        // unsigned type keeps sign bits out of the shift.
        const auto bits = static_cast<std::uint16_t>(sample);
        pcm.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return pcm;
}

}  // namespace

// Built on first use and kept until the program ends, as are the two chunks below; a running
// stream relies on this, since it holds just a pointer.
const RecordingPCM& deterministicToneChunk() {
    static const RecordingPCM chunk = toneSamplesPCM(toneSamples);
    return chunk;
}

const RecordingPCM& deterministicSilenceChunk() {
    static const RecordingPCM chunk(segmentSamples * 2, 0);
    return chunk;
}

const RecordingPCM& deterministicNoSpeechChunk() {
    static const RecordingPCM chunk = toneSamplesPCM(segmentSamples);
    return chunk;
}

// ---- Coordinator ----------------------------------------------------------

CaptureServiceDeterministicCaptureCoordinator::CaptureServiceDeterministicCaptureCoordinator(
    rt::asio::any_io_executor pool, std::shared_ptr<ports::Clock> clock, CaptureDeterministicAudioScenario scenario)
    : Actor(pool), pool_(std::move(pool)), clock_(std::move(clock)), scenario_(scenario) {}

CaptureServiceDeterministicCaptureCoordinator::~CaptureServiceDeterministicCaptureCoordinator() {
    // The stream outlives its handle unless told to end.
    cancelStreaming();
}

std::uint64_t CaptureServiceDeterministicCaptureCoordinator::attachMicrophone(CaptureSourceChunkHandler handler) {
    // A later attach makes older generations stale, so a late stop of a previous microphone cannot
    // detach the current one.
    generation_ += 1;
    microphoneCallback_ = std::move(handler);
    return generation_;
}

void CaptureServiceDeterministicCaptureCoordinator::startSystemAudio(CaptureSourceChunkHandler handler) {
    // Without an attached microphone the call delivers nothing and keeps no handler, so the order
    // of the two starts matters.
    if (!microphoneCallback_) return;
    if (scenario_ == CaptureDeterministicAudioScenario::frozenTone) {
        // The microphone handler is taken out before delivery: the tone is sent once, and another
        // system-audio start does nothing until a microphone attaches again.
        auto microphone = std::exchange(microphoneCallback_, nullptr);
        if (handler) handler(deterministicToneChunk(), std::nullopt);
        microphone(deterministicToneChunk(), std::nullopt);
        return;
    }
    // A repeated start replaces the running stream instead of adding a second one beside it.
    cancelStreaming();
    const RecordingPCM* chunk = scenario_ == CaptureDeterministicAudioScenario::silence ? &deterministicSilenceChunk()
                                                                                         : &deterministicNoSpeechChunk();
    // The stream gets its own copy of the microphone handler, so clearing the member does not
    // silence it; detaching has to cancel the task as well.
    streamingTask_ = rt::spawnDetached(pool_, stream(clock_, chunk, std::move(handler), microphoneCallback_));
}

void CaptureServiceDeterministicCaptureCoordinator::detachMicrophone(std::uint64_t generation) {
    if (generation != generation_) return;
    cancelStreaming();
    microphoneCallback_ = nullptr;
}

void CaptureServiceDeterministicCaptureCoordinator::cancelStreaming() {
    if (streamingTask_) {
        streamingTask_->cancel();
        streamingTask_.reset();
    }
}

rt::Async<void> CaptureServiceDeterministicCaptureCoordinator::stream(std::shared_ptr<ports::Clock> clock,
                                                                      const RecordingPCM* chunk,
                                                                      CaptureSourceChunkHandler systemAudio,
                                                                      CaptureSourceChunkHandler microphone) {
    while (!rt::isCancelled()) {
        if (systemAudio) systemAudio(*chunk, std::nullopt);
        if (microphone) microphone(*chunk, std::nullopt);
        // A sleep cut short by cancellation ends the loop at the next check.
        auto sleeping = clock->sleepFor(streamingInterval);
        co_await std::move(sleeping);
    }
}

// ---- Microphone source ------------------------------------------------------

CaptureServiceDeterministicMicrophoneCapture::CaptureServiceDeterministicMicrophoneCapture(
    rt::asio::any_io_executor pool, std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator)
    : Actor(std::move(pool)), coordinator_(std::move(coordinator)) {}

rt::Async<CaptureSourceStartResult> CaptureServiceDeterministicMicrophoneCapture::start(
    CaptureSourceChunkHandler onChunk) {
    return isolated(&CaptureServiceDeterministicMicrophoneCapture::startOnActor, std::move(onChunk));
}

rt::Async<void> CaptureServiceDeterministicMicrophoneCapture::stop() {
    return isolated(&CaptureServiceDeterministicMicrophoneCapture::stopOnActor);
}

rt::Async<void> CaptureServiceDeterministicMicrophoneCapture::setMicrophoneAuthorizationLatched(bool) { co_return; }

rt::Async<CaptureSourceStartResult> CaptureServiceDeterministicMicrophoneCapture::startOnActor(
    CaptureSourceChunkHandler onChunk) {
    auto attaching = coordinator_->isolated(&CaptureServiceDeterministicCaptureCoordinator::attachMicrophone,
                                            std::move(onChunk));
    coordinatorGeneration_ = co_await std::move(attaching);
    co_return CaptureSourceStartResult{};
}

rt::Async<void> CaptureServiceDeterministicMicrophoneCapture::stopOnActor() {
    // Cleared before the wait, so a second stop, or one without a completed start, finds no
    // generation and returns at once.
    const auto generation = std::exchange(coordinatorGeneration_, std::nullopt);
    if (!generation) co_return;
    auto detaching = coordinator_->isolated(&CaptureServiceDeterministicCaptureCoordinator::detachMicrophone,
                                            *generation);
    co_await std::move(detaching);
}

// ---- System-audio source ------------------------------------------------------

CaptureServiceDeterministicSystemAudioCapture::CaptureServiceDeterministicSystemAudioCapture(
    rt::asio::any_io_executor pool, std::shared_ptr<CaptureServiceDeterministicCaptureCoordinator> coordinator)
    : Actor(std::move(pool)), coordinator_(std::move(coordinator)) {}

rt::Async<CaptureSourceStartResult> CaptureServiceDeterministicSystemAudioCapture::start(
    CaptureSourceChunkHandler onChunk, HealthHandler, ExitHandler) {
    return isolated(&CaptureServiceDeterministicSystemAudioCapture::startOnActor, std::move(onChunk));
}

// Nothing to end here: the shared stream stops when the microphone detaches or the coordinator is
// destroyed.
rt::Async<void> CaptureServiceDeterministicSystemAudioCapture::stop() { co_return; }

rt::Async<CaptureSourceStartResult> CaptureServiceDeterministicSystemAudioCapture::startOnActor(
    CaptureSourceChunkHandler onChunk) {
    auto starting = coordinator_->isolated(&CaptureServiceDeterministicCaptureCoordinator::startSystemAudio,
                                           std::move(onChunk));
    co_await std::move(starting);
    // The default result is returned even when the coordinator had no microphone and ignored the
    // start.
    co_return CaptureSourceStartResult{};
}

}  // namespace norvalis::app
