#pragma once

// Writing and reading shared by the companion-control authority and its
// connections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/json_coding.hpp"

namespace norvalis::app::VelmoraNorvalisCoreBridge::companion_control_detail {

// Compact JSON with object keys in ascending byte order.
std::string serializeSorted(const JSON& value);
// An unsigned integer, or a non-negative whole number within 64 bits.
std::optional<std::uint64_t> unsignedAnswer(const JSON* value);
// An inbound message: an object or an array.
Decoded<JSON> parseMessage(std::string_view bytes);

}  // namespace norvalis::app::VelmoraNorvalisCoreBridge::companion_control_detail
