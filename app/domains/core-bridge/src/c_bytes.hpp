#pragma once

// Texts handed to the core's C functions, which take a byte pointer and a
// length.

#include <cstdint>
#include <string_view>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

// The bytes of `text`; null for an empty text, whose data() need not point
// anywhere the core could read.
inline const std::uint8_t* bytesOf(std::string_view text) {
    return text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
