#pragma once

// One synchronous read of the PulseAudio server's (or pipewire-pulse's)
// default source and sink names, for the capture service's device probe.
//
// `readPulseServerDefaults(limit)` connects a short-lived client of its own
// (no autospawn, the environment's server), asks for the server information
// once and disconnects. It answers the two names (empty when the server has
// no default of that kind) or, when the server cannot be reached, refuses the
// client or does not answer within `limit`, why not (the library's text, or
// "no answer within <limit> ms"). The read runs on a thread of its own and
// the caller waits for it at most `limit` and half a second: libpulse may
// block its thread for good (reading a cookie file that never answers), and
// while such a read is still blocked, later calls answer at once that an
// earlier read is still waiting. It may run on any thread that is not a
// PulseAudio mainloop's.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace norvalis::app::linux_pulse {

struct PulseServerDefaults {
    std::string sourceName;
    std::string sinkName;
    friend bool operator==(const PulseServerDefaults&, const PulseServerDefaults&) = default;
};

std::expected<PulseServerDefaults, std::string> readPulseServerDefaults(std::chrono::milliseconds limit);

}  // namespace norvalis::app::linux_pulse
