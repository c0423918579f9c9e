#include "norvalis/app/support/strict_json_number.hpp"

#include <limits>

namespace norvalis::app::support::strict_json_number {

std::optional<std::int64_t> exactInteger(const JSON* value) noexcept {
    // The parse keeps an integer token as a signed or unsigned 64-bit value and
    // turns a fraction, an exponent or more than 64 bits into a double, so the
    // token's own form decides here, never its value.
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace norvalis::app::support::strict_json_number
