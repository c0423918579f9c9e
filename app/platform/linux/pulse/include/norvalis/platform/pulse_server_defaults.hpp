#pragma once

// One synchronous read of the PulseAudio server's (or pipewire-pulse's)
// default source and sink names, for the capture service's device probe.
//
// `readPulseServerDefaults(limit)` connects a short-lived client of its own
// (no autospawn, the environment's server), asks for the server information
// once and disconnects. It answers the two names (empty when the server has
// no default of that kind) or none when the server cannot be reached, refuses
// the client, or does not answer within `limit`. It blocks the calling
// thread for at most about `limit`; it keeps no state between calls and may
// run on any thread that is not a PulseAudio mainloop's.

#include <chrono>
#include <optional>
#include <string>

namespace norvalis::platform {

struct PulseServerDefaults {
    std::string sourceName;
    std::string sinkName;
    friend bool operator==(const PulseServerDefaults&, const PulseServerDefaults&) = default;
};

std::optional<PulseServerDefaults> readPulseServerDefaults(std::chrono::milliseconds limit);

}  // namespace norvalis::platform
