#pragma once

// The exact reading of a JSON integer from a parsed tree, for values whose
// meaning would change if a Boolean, a floating-point number or a rounded
// integer were taken for an integer.
//
// exactInteger gives a value only for an integer token (an optional sign and
// decimal digits, no fraction, no exponent) that fits a signed 64-bit
// integer. An absent value (nullptr), null, a Boolean, any number written
// with a fraction or an exponent (5.0, 5e0), a string of digits and an
// integer beyond the signed 64-bit range give none. It never fails.

#include <cstdint>
#include <optional>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::support::strict_json_number {

std::optional<std::int64_t> exactInteger(const JSON* value) noexcept;

inline std::optional<std::int64_t> exactInteger(const JSON& value) noexcept { return exactInteger(&value); }

}  // namespace norvalis::app::support::strict_json_number
