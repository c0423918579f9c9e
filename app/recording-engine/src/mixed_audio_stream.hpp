#pragma once

// The mixed-audio stream of a core-bound recording: the native pump's sink
// produces mixed buffers on its own thread; they are cut into chunks of
// max(2, channels × 240 × 2) bytes (500 at 24000 Hz mono) and buffered,
// keeping the newest max(5 s of PCM, one chunk) / chunk chunks, and a pump
// task hands each chunk to the engine while the stream belongs to the
// generation it was opened for. Opened, closed and read on the engine's
// actor; the feeder may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>

#include "norvalis/app/recording_engine/recording_engine.hpp"
#include "norvalis/rt/async_stream.hpp"
#include "norvalis/rt/executor.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::recording_engine::capture {

class MixedAudioStream {
public:
    // Hands one chunk of `generation` on; answers false when there is no one
    // left to take it (the pump then ends).
    using Deliver = std::function<rt::Async<bool>(RecordingPCM chunk, std::uint64_t generation)>;

    MixedAudioStream(rt::asio::any_io_executor executor, std::int64_t sampleRate, std::int64_t channels);

    // How many chunks the stream keeps.
    std::int64_t capacityFrames() const { return capacityFrames_; }

    // Opens the stream for `generation` and starts its pump.
    void open(std::uint64_t generation, Deliver deliver);
    // Whether chunks of `generation` are still taken.
    bool accepts(std::uint64_t generation) const { return accepting_ == generation; }
    // What the native pump's sink calls with each mixed buffer; only while
    // the stream is open.
    MixedAudioChunkHandler feeder() const;
    // Finishes the stream and waits for its pump to end.
    rt::Async<void> close();

private:
    const rt::asio::any_io_executor executor_;
    const std::size_t chunkBytes_;
    const std::int64_t capacityFrames_;
    std::optional<rt::AsyncStream<RecordingPCM>::Continuation> continuation_;
    std::optional<rt::Task<void>> pump_;
    std::optional<std::uint64_t> accepting_;
};

}  // namespace norvalis::app::recording_engine::capture
