#pragma once

// Pieces shared by the readers of the request documents that come through the
// C interface (the companion owner's operations and the recording requests).

#include <cstddef>

#include <norvalis/support/json.hpp>
#include <norvalis/support/json_decode.hpp>

namespace norvalis::ffi {

// Levels of arrays and objects a request may nest, its own outermost one
// counted.
inline constexpr std::size_t kMaxRequestDepth = 127;

// Any JSON value, kept as it was given; repeated keys are refused inside it
// too, and its nesting counts on top of the levels around it.
support::Decoder<nlohmann::json> any_value();

}  // namespace norvalis::ffi
