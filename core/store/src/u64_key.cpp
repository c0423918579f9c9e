#include "u64_key.hpp"

#include "norvalis/support/decimal.hpp"

namespace norvalis::store {

std::string format_u64_key(std::uint64_t value) { return support::format_u64_key_text(value); }

std::expected<std::uint64_t, StoreError> parse_u64_key(std::string_view kind, std::string_view text) {
    const auto parsed = support::parse_u64_key_text(text);
    if (!parsed) {
        if (parsed.error() == support::U64KeyTextError::TooLarge) {
            return std::unexpected(StoreError::corrupt_state(
                std::string(kind), "invalid u64 key: number too large to fit in target type"));
        }
        return std::unexpected(StoreError::corrupt_state(std::string(kind), "invalid canonical u64 key"));
    }
    // Twenty digits always format back to themselves; the comparison keeps
    // the canonical-form guarantee explicit should the parser ever loosen.
    if (format_u64_key(*parsed) != text) {
        return std::unexpected(StoreError::corrupt_state(std::string(kind), "invalid canonical u64 key"));
    }
    return *parsed;
}

}  // namespace norvalis::store
