/*
 * Writes and reads 16, 32 and 64-bit unsigned integers most significant byte first, whatever the
 * host's own byte order. The pointer must cover the full width of the integer; no length is passed
 * or checked.
 */
#pragma once

// Big-endian integers of the journal's stored forms.

#include <cstdint>

namespace norvalis::recording::byte_order {

inline void put_u16(std::uint8_t* out, std::uint16_t value) noexcept {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

inline void put_u32(std::uint8_t* out, std::uint32_t value) noexcept {
    // Fills from the last byte back, shifting eight bits each time: 0x01020304 is stored as 01 02
    // 03 04.
    for (int i = 3; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

inline void put_u64(std::uint8_t* out, std::uint64_t value) noexcept {
    for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t get_u16(const std::uint8_t* in) noexcept {
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

inline std::uint32_t get_u32(const std::uint8_t* in) noexcept {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | in[i];
    return value;
}

inline std::uint64_t get_u64(const std::uint8_t* in) noexcept {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

}  // namespace norvalis::recording::byte_order
