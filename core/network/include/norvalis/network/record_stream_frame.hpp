#pragma once

// The binary frame in which every piece of recorded audio travels to the
// hosted service and is kept in the local audio journal: MSTR, version 2.
// The live record-stream session and the journal frame the same chunks with
// this one encoder, so audio read back from the journal is sent unchanged.
//
// Frame layout (every integer big-endian; 108-byte header, then the payload;
// no padding, no trailer; 108 to 262,252 bytes in all):
//
//   offset size field
//        0    4 magic "MSTR"
//        4    2 frame version, 2
//        6    1 lane (AudioLane code)
//        7    1 encoding (AudioEncoding code)
//        8    8 sequence: the frame's number within its lane
//       16    8 sample start: the lane's position of the first sample
//       24    8 sample end: sample start + sample count (exclusive)
//       32    8 generation: the capture generation (never 0)
//       40   32 epoch digest
//       72   32 frame digest
//      104    4 payload length n (at most 262,144)
//      108    n payload
//
//   epoch digest = SHA-256( "tavlin.record.stream.epoch.v2" 0x00
//                           || u16 epoch length || epoch bytes )
//   frame digest = SHA-256( "tavlin.record.stream.frame.v2" 0x00
//                           || u16 version 2 || epoch digest || lane || encoding
//                           || u64 sequence || u64 sample start || u64 sample end
//                           || u64 generation || u32 payload length || payload )
//
// In the frame digest the epoch digest comes right after the version, before
// lane and encoding: not in its header position.
//
// Callers keep a next sequence and a sample cursor per lane, pass them in and
// advance them by one and by the sample count once a frame is built.
//
// Everything here is a pure function without shared state. The encoder
// checks everything before it hashes or allocates, and then allocates exactly
// one buffer, the frame itself.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace norvalis::network::record_audio_streaming_contract {

// Lane codes; the encoder copies the lane byte without checking it.
enum class AudioLane : std::uint8_t { Microphone = 1, System = 2 };

// Encoding codes. Unknown (0) stands for a name that is none of the three;
// no frame this system builds carries it.
enum class AudioEncoding : std::uint8_t { Unknown = 0, PcmS16le = 1, Opus = 2, Silence = 3 };

inline constexpr std::uint16_t kFrameVersion = 2;
inline constexpr std::size_t kFrameHeaderSize = 108;
inline constexpr std::size_t kMaxFramePayload = 262'144;
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFramePayload;
inline constexpr std::uint64_t kMaxFrameSamples = 192'000;  // 8 s at 24000 Hz
inline constexpr std::uint64_t kMaxSilenceSamples = 8'192;

// One lane's audio at 24000 Hz mono, as handed to the encoder and to the live
// session. The payload follows the encoding: 16-bit little-endian samples, one
// Opus MOP1 block, or nothing for silence.
struct AudioChunk {
    std::vector<std::uint8_t> payload;
    std::uint64_t sample_count = 0;
    std::uint64_t generation = 0;  // never 0 in a valid frame
    std::uint8_t lane = 0;         // an AudioLane code
    std::uint8_t encoding = 0;     // an AudioEncoding code

    friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

// Why a chunk cannot be framed; callers word it in their own failures.
enum class FrameEncodeError : std::uint8_t {
    InvalidRecordingEpoch = 0,
    ZeroGeneration = 1,
    InvalidSampleSpan = 2,  // sample count outside 1..192000, or the end overflows
    PayloadTooLarge = 3,    // above 262,144 bytes, whatever the encoding
    PcmLengthMismatch = 4,  // pcm_s16le without exactly 2 bytes per sample
    EmptyOpusPayload = 5,
    InvalidSilence = 6,  // any other encoding with a payload or more than 8192 samples
};

// Frames one chunk. The checks run in the order of FrameEncodeError's codes
// and the first failure decides; the chunk is only read.
std::expected<std::vector<std::uint8_t>, FrameEncodeError> encode_frame_v2(std::string_view recording_epoch,
                                                                           const AudioChunk& chunk,
                                                                           std::uint64_t sequence,
                                                                           std::uint64_t sample_start);

// 1 "pcm_s16le", 2 "opus", 3 "silence", 0 for anything else (exact, case-sensitive).
std::uint8_t encoding_from_name(std::string_view name) noexcept;

// 1 to 160 bytes of ASCII letters, digits, ".", "_" and "-", and neither "." nor "..".
bool is_valid_recording_epoch(std::string_view text) noexcept;

// Exactly 38 bytes: "rsess:" and 32 ASCII letters, digits, "_" or "-".
bool is_valid_session_id(std::string_view text) noexcept;

}  // namespace norvalis::network::record_audio_streaming_contract

namespace norvalis::network::record_stream {

// A silence chunk: empty payload, encoding 3 and the given values. It checks
// nothing; the frame encoder does.
record_audio_streaming_contract::AudioChunk silence_chunk(std::uint8_t lane, std::uint64_t sample_count,
                                                          std::uint64_t generation);

}  // namespace norvalis::network::record_stream
