#pragma once

// The service's reading of a batch: MSTR version 2 frames back to back, each
// header and both digests checked against the session's recording epoch.
//
//   offset size field                 frame digest = SHA-256(
//        0    4 "MSTR"                   "tavlin.record.stream.frame.v2" 0x00
//        4    2 version 2                || u16 2 || epoch digest || lane
//        6    1 lane (1, 2)              || encoding || sequence || sample start
//        7    1 encoding (1, 2, 3)       || sample end || generation
//        8    8 sequence                 || u32 payload length || payload)
//       16    8 sample start          epoch digest = SHA-256(
//       24    8 sample end               "tavlin.record.stream.epoch.v2" 0x00
//       32    8 generation               || u16 epoch length || epoch)
//       40   32 epoch digest
//       72   32 frame digest          integers big-endian
//      104    4 payload length
//      108    n payload

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::network::hosted_double {

struct BatchFrame {
    std::uint8_t lane = 0;
    std::uint8_t encoding = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sample_start = 0;
    std::uint64_t sample_end = 0;
    std::uint64_t generation = 0;
    std::span<const std::uint8_t> bytes;  // the whole frame
};

// The frames of a batch, or why it is not one (an empty batch is not).
std::expected<std::vector<BatchFrame>, std::string> read_batch(std::span<const std::uint8_t> body,
                                                               std::string_view recording_epoch);

bool is_valid_recording_epoch(std::string_view text) noexcept;

}  // namespace norvalis::network::hosted_double
