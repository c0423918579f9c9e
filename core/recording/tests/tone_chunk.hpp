#pragma once

// 20 ms of PCM on one lane for tests that feed a runtime: a sine tone whose
// phase goes on from `offset` samples, so that consecutive chunks join up.
// Free of the test framework: the crash child feeds the same audio.

#include <cmath>
#include <cstdint>

#include "norvalis/network/record_stream_frame.hpp"

namespace norvalis::recording::runtime_testing {

inline network::record_audio_streaming_contract::AudioChunk tone_chunk(std::uint8_t lane, std::uint64_t offset,
                                                                       double amplitude = 6000,
                                                                       std::uint64_t generation = 1) {
    network::record_audio_streaming_contract::AudioChunk chunk;
    chunk.sample_count = 480;
    chunk.generation = generation;
    chunk.lane = lane;
    chunk.encoding = 1;
    chunk.payload.resize(960);
    for (std::size_t i = 0; i < 480; ++i) {
        const double t = static_cast<double>(offset + i) / 24000.0;
        const auto v =
            static_cast<std::int16_t>(amplitude * std::sin(2 * 3.14159265358979 * (lane == 1 ? 330 : 220) * t));
        chunk.payload[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff);
        chunk.payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
    return chunk;
}

}  // namespace norvalis::recording::runtime_testing
