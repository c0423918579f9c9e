#pragma once

// Time arithmetic of the timing rules: every sum and product saturates at the
// limits of its type, so a far-future deadline stays far in the future
// instead of wrapping into the past.

#include <cstdint>
#include <limits>
#include <optional>

namespace norvalis::domain::timing {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kU64Max : sum;
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? kI64Max : kI64Min;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? kI64Max : kI64Min;
}

// a - b, or 0 when b is later than a.
inline std::uint64_t elapsed_since(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// How far apart a and b are, whichever comes first.
inline std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

// a + b, or nothing when the sum does not fit.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// A duration in seconds as milliseconds.
inline std::uint64_t seconds_to_ms(std::uint64_t seconds) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(seconds, std::uint64_t{1000}, &product) ? kU64Max : product;
}

// A millisecond duration on the signed time line.
inline std::int64_t as_signed_ms(std::uint64_t ms) noexcept {
    return ms > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(ms);
}

// -ms on the signed time line.
inline std::int64_t negated_ms(std::uint64_t ms) noexcept {
    return ms > static_cast<std::uint64_t>(kI64Max) ? kI64Min : -static_cast<std::int64_t>(ms);
}

}  // namespace norvalis::domain::timing
