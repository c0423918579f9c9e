/*
 * Cuts mixed PCM into small chunks and passes them through a bounded stream to an asynchronous
 * consumer. open() creates the stream and spawns the pump, feeder() gives the producer a callable
 * that writes into it, and close() finishes it and waits for the pump. The feeder must be
 * requested after open().
 */
#include "mixed_audio_stream.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace norvalis::app::recording_engine::capture {

namespace {

// One channel gives 480 bytes, two give 960. The floor of 2 keeps the divisor in the constructor
// and the feeder's step above zero.
std::int64_t mixedChunkBytesFor(std::int64_t channels) { return std::max<std::int64_t>(2, channels * 240 * 2); }

rt::Async<void> pumpMixedAudio(rt::AsyncStream<RecordingPCM> stream, std::uint64_t generation,
                               MixedAudioStream::Deliver deliver) {
    while (auto chunk = co_await stream.next()) {
        auto delivering = deliver(std::move(*chunk), generation);
        if (!co_await std::move(delivering)) co_return;
    }
}

}  // namespace

// At 24000 Hz mono, five seconds are 240000 bytes, which makes 500 chunks of 480 bytes.
MixedAudioStream::MixedAudioStream(rt::asio::any_io_executor executor, std::int64_t sampleRate, std::int64_t channels)
    : executor_(std::move(executor)),
      chunkBytes_(static_cast<std::size_t>(mixedChunkBytesFor(channels))),
      capacityFrames_(std::max<std::int64_t>(sampleRate * channels * 2 * 5, mixedChunkBytesFor(channels)) /
                      mixedChunkBytesFor(channels)) {}

void MixedAudioStream::open(std::uint64_t generation, Deliver deliver) {
    auto [stream, continuation] = rt::AsyncStream<RecordingPCM>::make(
        rt::StreamBuffering::newest(static_cast<std::size_t>(std::max<std::int64_t>(capacityFrames_, 1))));
    accepting_ = generation;
    continuation_ = continuation;
    pump_ = rt::spawn(executor_, pumpMixedAudio(stream, generation, std::move(deliver)));
}

MixedAudioChunkHandler MixedAudioStream::feeder() const {
    assert(continuation_ && "the mixed-audio stream is fed only while open");
    // Copies the continuation and chunk size, so the callable does not touch this object later. A
    // buffer of 1000 bytes is yielded as 480, 480 and 40.
    return [continuation = *continuation_, piece = chunkBytes_](RecordingPCM buffer) mutable {
        for (std::size_t offset = 0; offset < buffer.size(); offset += piece) {
            const std::size_t end = std::min(buffer.size(), offset + piece);
            // A dropped element or a finished stream is fine: the stream
            // keeps the newest chunks.
            continuation.yield(RecordingPCM(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                                            buffer.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    };
}

// The stream is finished first, as the pump would otherwise keep waiting for a next chunk.
rt::Async<void> MixedAudioStream::close() {
    if (continuation_) {
        continuation_->finish();
        continuation_.reset();
    }
    auto task = std::exchange(pump_, std::nullopt);
    if (task) {
        try {
            co_await task->value();
        } catch (...) {
        }
    }
    // A stream opened again while this one's pump ended keeps its generation.
    if (!pump_) accepting_.reset();
}

}  // namespace norvalis::app::recording_engine::capture
