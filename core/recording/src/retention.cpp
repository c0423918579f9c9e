#include "retention.hpp"

#include "norvalis/network/hosted_calendar.hpp"
#include "norvalis/support/ascii.hpp"

namespace norvalis::recording {

namespace {

using support::is_ascii_digit;

// The length of the zone at the end of `text`, or 0 when it has none.
std::size_t zone_length(std::string_view text) noexcept {
    if (text.ends_with('Z')) return 1;
    if (text.size() < 6) return 0;
    const std::string_view zone = text.substr(text.size() - 6);
    if ((zone[0] != '+' && zone[0] != '-') || !is_ascii_digit(zone[1]) || !is_ascii_digit(zone[2]) || zone[3] != ':' ||
        !is_ascii_digit(zone[4]) || !is_ascii_digit(zone[5])) {
        return 0;
    }
    return 6;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis_rounded_up(std::string_view text) {
    const std::size_t zone = zone_length(text);
    if (zone == 0) return std::nullopt;
    const auto millis = hosted_calendar::parse_rfc3339_millis(text);
    if (!millis || *millis < 0) return std::nullopt;
    const std::string_view local = text.substr(0, text.size() - zone);
    bool beyond_millis = false;
    if (local.size() > 22 && local[19] == '.') {
        for (std::size_t i = 23; i < local.size(); ++i)
            beyond_millis = beyond_millis || (is_ascii_digit(local[i]) && local[i] != '0');
    }
    if (beyond_millis) return *millis + 1;
    return *millis;
}

bool started_before(const store::recording_stream::RecordingStreamState& record, std::int64_t cutoff_ms) {
    if (record.capture_phase != store::recording_stream::CapturePhase::Stopped) return false;
    const auto started = parse_rfc3339_millis_rounded_up(record.recording_started_at);
    return started && *started <= cutoff_ms;
}

}  // namespace norvalis::recording
