#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "norvalis/store/error.hpp"

namespace norvalis::store {

// The durable text of a 64-bit key: exactly 20 zero-padded decimal digits.
std::string format_u64_key(std::uint64_t value);

// Reads a durable 64-bit key. Anything but 20 ASCII digits is
// CorruptState { kind, "invalid canonical u64 key" }; 20 digits above the
// largest u64 are CorruptState { kind, "invalid u64 key: number too large to
// fit in target type" }. `kind` names the record under check.
std::expected<std::uint64_t, StoreError> parse_u64_key(std::string_view kind, std::string_view text);

}  // namespace norvalis::store
