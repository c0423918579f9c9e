#pragma once

// SHA-512's compression function run on eight messages at once, one per
// 64-bit lane of an AVX-512 register. A single SHA-512 is a chain of
// dependent rounds that a processor cannot overlap; eight independent ones
// fill its vector units, so the pages of a batch authenticate in about a
// third of the time the same pages take one by one.
//
// The state is word-major: state[w][lane] is word w of that lane's chaining
// value (the `h` array of OpenSSL's SHA512_CTX, for each lane).

#include <cstddef>
#include <cstdint>

namespace norvalis::cipher::detail {

inline constexpr std::size_t kSha512Lanes = 8;
inline constexpr std::size_t kSha512Block = 128;

using Sha512LaneState = std::uint64_t[8][kSha512Lanes];

// Whether this processor runs sha512_lanes (AVX-512F and AVX-512BW).
bool sha512_lanes_available() noexcept;

// Absorbs `blocks` consecutive 128-byte blocks starting at each lane's
// pointer into that lane's state. Only when sha512_lanes_available().
void sha512_lanes(Sha512LaneState& state, const std::uint8_t* const (&lanes)[kSha512Lanes],
                  std::size_t blocks) noexcept;

}  // namespace norvalis::cipher::detail
