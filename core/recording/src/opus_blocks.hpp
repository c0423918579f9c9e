#pragma once

// Opus audio in self-contained MOP1 blocks: the payload of an AudioChunk with
// encoding 2 (opus). A block holds at most 7680 samples (320 ms at 24000 Hz
// mono) and starts from a reset encoder, so every block decodes on its own.
//
// MOP1 block (integers big-endian):
//
//   offset size field
//        0    4 magic "MOP1"
//        4    1 version, 1
//        5    2 frame count F = ceil((S + P) / 480), S the chunk's sample count
//        7    2 pre-skip P: the encoder's lookahead in samples, at most 2880
//        9  ... F packets, each a u16 length (1..1275) and one Opus packet of
//               480 samples (20 ms)
//
// Decoding gives F x 480 samples; the chunk's audio is samples P to P + S - 1,
// the rest is the codec's delay and zero padding.
//
// Encoder settings: 24000 Hz, one channel, VOIP application, 16000 bit/s,
// complexity 5, voice signal. Each lane has its own encoder, made on its first
// block and kept for the recording; one whose creation failed is tried again
// on the next chunk.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "norvalis/network/record_stream_frame.hpp"

struct OpusEncoder;

namespace norvalis::recording::opus_encoder {

using network::record_audio_streaming_contract::AudioChunk;

inline constexpr std::uint32_t kSampleRate = 24'000;
inline constexpr std::size_t kFrameSamples = 480;
inline constexpr std::size_t kMaxBlockSamples = 7'680;
inline constexpr std::size_t kMaxPacketBytes = 1'275;
inline constexpr std::uint16_t kMaxPreSkip = 2'880;
inline constexpr std::int32_t kBitrate = 16'000;
inline constexpr std::int32_t kComplexity = 5;

struct MopError {
    enum class Kind : std::uint8_t {
        InvalidChunk = 0,  // the chunk cannot be encoded as given
        Codec = 1,         // libopus refused a call or answered outside the limits
    };
    Kind kind = Kind::InvalidChunk;
    int opus_status = 0;  // libopus's status for a refused call, else 0
    friend bool operator==(const MopError&, const MopError&) = default;
};

struct EncoderDeleter {
    void operator()(OpusEncoder* encoder) const noexcept;
};
using EncoderHandle = std::unique_ptr<OpusEncoder, EncoderDeleter>;

// One encoder slot per lane: lane 1 the microphone, any other the system audio.
struct LaneEncoders {
    EncoderHandle microphone;
    EncoderHandle system;
};

// The chunks to journal for one chunk of capture, in order, each with the
// input's lane and capture stamp: PCM as MOP1 blocks of at most 7680 samples,
// an all-zero piece as a silence chunk, silence as silence chunks of at most
// 7680 samples. A failure part-way gives no output at all.
std::expected<std::vector<AudioChunk>, MopError> encode_mop1_block(LaneEncoders& encoders, const AudioChunk& chunk);

}  // namespace norvalis::recording::opus_encoder

namespace norvalis::recording::opus_decoder {

// The chunk's S samples of one MOP1 block (an opus chunk), decoded with a
// fresh decoder; nothing when anything about the block is wrong.
std::optional<std::vector<std::int16_t>> decode_mop1_block(const opus_encoder::AudioChunk& chunk);

// The big-endian u16 at `offset`; nothing when fewer than two bytes remain.
std::optional<std::uint16_t> read_u16_be(std::span<const std::uint8_t> block, std::size_t offset) noexcept;

}  // namespace norvalis::recording::opus_decoder
