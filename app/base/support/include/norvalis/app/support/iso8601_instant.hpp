#pragma once

// An ISO 8601 date-time reader for the one shape the system exchanges:
// "YYYY-MM-DDTHH:MM:SS", a fraction of the second when the shape asks for
// one (required then, refused otherwise), and a zone designator, "Z" or a
// sign with two hour and two minute digits ("±HH:MM" or "±HHMM"; the colon
// only where the shape allows it). The whole text must match; the date must
// exist; hours are at most 23, minutes and seconds at most 59, and an offset
// at most 23:59.
//
// The answer is the instant as whole seconds since the Unix epoch (UTC) and
// the fraction's first nine digits as nanoseconds; later digits are read and
// dropped, and `fractionDigits` says how many there were, so that a caller
// with a limit can refuse more. Invariant: 0 <= nanoseconds < 1e9.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace norvalis::app::support {

struct ISO8601Instant {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
    std::size_t fractionDigits = 0;
};

struct ISO8601Shape {
    bool fraction = false;
    bool offsetColon = true;
};

std::optional<ISO8601Instant> readISO8601Instant(std::string_view text, ISO8601Shape shape);

}  // namespace norvalis::app::support
