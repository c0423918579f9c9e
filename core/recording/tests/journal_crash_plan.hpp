#pragma once

// The frames the kill-loop child appends and the test checks: frame k of the
// journal (counted over both lanes) is fully determined by k, so whatever
// prefix survives a kill can be compared byte for byte.

#include <cstdint>
#include <string_view>
#include <vector>

#include "norvalis/network/record_stream_frame.hpp"

namespace norvalis::recording::journal_crash_plan {

inline constexpr std::string_view kIdentity = "epoch-crash";
inline constexpr std::string_view kJournalName = "crash.mfrm";
inline constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Lanes alternate; sizes vary so that cut points fall at many offsets.
inline network::record_audio_streaming_contract::AudioChunk frame_chunk(std::uint64_t k) {
    network::record_audio_streaming_contract::AudioChunk chunk;
    chunk.lane = k % 2 == 0 ? 1 : 2;
    chunk.encoding = 1;
    chunk.generation = k + 1;
    chunk.sample_count = 240 + (k % 7) * 480;
    chunk.payload.resize(2 * chunk.sample_count);
    for (std::size_t i = 0; i < chunk.payload.size(); ++i) {
        chunk.payload[i] = static_cast<std::uint8_t>((k * 131 + i * 7) & 0xff);
    }
    return chunk;
}

}  // namespace norvalis::recording::journal_crash_plan
