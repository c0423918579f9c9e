#pragma once

// The bytes of an MSTR version 2 frame: the 108-byte header with its two
// chained SHA-256 digests, then the payload. The core's frame encoder and the
// application's own frame codec both write frames through this one routine,
// so the two can never drift apart by a byte; each keeps its own checks and
// its own way of refusing an input, and calls in here only with inputs it has
// accepted. Nothing here checks a value.
//
// Frame layout (every integer big-endian and unsigned):
//
//   offset size field
//        0    4 magic "MSTR"
//        4    2 frame version, 2
//        6    1 lane
//        7    1 encoding
//        8    8 sequence
//       16    8 sample start
//       24    8 sample end
//       32    8 generation
//       40   32 epoch digest
//       72   32 frame digest
//      104    4 payload length n
//      108    n payload
//
//   epoch digest = SHA-256( "tavlin.record.stream.epoch.v2" 0x00
//                           || u16 epoch length || epoch bytes )
//   frame digest = SHA-256( "tavlin.record.stream.frame.v2" 0x00
//                           || u16 version 2 || epoch digest || lane || encoding
//                           || u64 sequence || u64 sample start || u64 sample end
//                           || u64 generation || u32 payload length || payload )
//
// In the frame digest the epoch digest follows the version, before lane and
// encoding: not in its header position.
//
// Both digests are computed in one pass each, without copying the payload,
// and the frame is the one buffer allocated (108 + n bytes, reserved up
// front). Pure functions: any thread may call them at once.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "norvalis/support/hash.hpp"

namespace norvalis::support::mstr {

inline constexpr std::uint16_t kFrameVersion = 2;
inline constexpr std::size_t kHeaderSize = 108;
// The domain labels, each with its trailing zero byte (30 bytes).
inline constexpr std::string_view kEpochDomainLabel{"tavlin.record.stream.epoch.v2\0", 30};
inline constexpr std::string_view kFrameDomainLabel{"tavlin.record.stream.frame.v2\0", 30};
// The longest epoch the 16-bit length of the epoch digest can state.
inline constexpr std::size_t kMaxDigestibleEpochBytes = 0xffff;

// The header fields a caller supplies; the digests and the length are derived.
struct FrameFields {
    std::uint8_t lane = 0;
    std::uint8_t encoding = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sample_start = 0;
    std::uint64_t sample_end = 0;
    std::uint64_t generation = 0;
};

// The epoch digest of `epoch` (at most kMaxDigestibleEpochBytes bytes).
Sha256Digest epoch_digest(std::string_view epoch) noexcept;

// The whole frame. `epoch` is at most kMaxDigestibleEpochBytes bytes and the
// payload fits the 32-bit length field.
std::vector<std::uint8_t> write_frame(std::string_view epoch, const FrameFields& fields,
                                      std::span<const std::uint8_t> payload);

}  // namespace norvalis::support::mstr
