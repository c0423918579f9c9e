#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace norvalis::audio::detail {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// How far apart two positions are, whichever comes first.
inline std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint32_t>::max() : r;
}
// Keeps the later of a stored time and a new one.
inline void keep_max(std::optional<std::uint64_t>& slot, std::uint64_t value) {
    slot = slot ? (*slot > value ? *slot : value) : value;
}
// ceil(count * 1000 / rate), the product saturating.
inline std::uint64_t ceil_ms(std::uint64_t count, std::uint32_t rate) {
    const std::uint64_t product = sat_mul(count, 1000);
    return product / rate + (product % rate != 0 ? 1 : 0);
}

}  // namespace norvalis::audio::detail
