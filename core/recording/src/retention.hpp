#pragma once

// The timestamps of audio retention: when a stopped recording started, read
// from its stored RFC 3339 text, compared with a cutoff.

#include <cstdint>
#include <optional>
#include <string_view>

#include "norvalis/store/recording_stream.hpp"

namespace norvalis::recording {

// Milliseconds since the epoch of a text that ends in "Z" or in an offset
// "+HH:MM" / "-HH:MM"; none for any other text, a failed parse or a time
// before 1970. A fraction longer than milliseconds with a non-zero digit
// beyond the third is rounded up by one millisecond, so that a time is never
// taken as earlier than it is.
std::optional<std::int64_t> parse_rfc3339_millis_rounded_up(std::string_view text);

// Capture stopped and the recording started no later than `cutoff_ms`.
bool started_before(const store::recording_stream::RecordingStreamState& record, std::int64_t cutoff_ms);

}  // namespace norvalis::recording
