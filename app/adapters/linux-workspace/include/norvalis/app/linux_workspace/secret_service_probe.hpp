#pragma once

// Whether the desktop's secret service (org.freedesktop.secrets, where the
// core keeps its audio key) can be found, asked over sd-bus without starting
// anything.
//
// `secretServiceUnreachable(environment, limit)` answers none when the
// service is on the session bus (owned now, or activatable) and also when it
// cannot tell without starting a bus: with a display and no session bus
// named, the libraries start one for the display (and the service on it).
// Otherwise it answers why not: no session bus named (DBUS_SESSION_BUS_ADDRESS
// unset, empty or "disabled:", and no "$XDG_RUNTIME_DIR/bus"), a bus that
// cannot be reached or does not answer within `limit` per step, or a bus
// without the service. It blocks the calling thread for at most about three
// times `limit`.
//
// `probeSecretService` answers the same, and also whether a service that is
// not running now is one the bus starts when it is first asked for (named
// as activatable): the first use then waits until the started service
// claims its name, or the caller's own limit ends the wait. The words name
// the service and the bus, for a log line that says what is waited for.

#include <chrono>
#include <optional>
#include <string>

#include "norvalis/app/ports/environment.hpp"

namespace norvalis::app::linux_workspace {

std::optional<std::string> secretServiceUnreachable(const ports::EnvironmentMap& environment,
                                                    std::chrono::milliseconds limit);

struct SecretServiceReach {
    // Why the service cannot be found; none when it can (or cannot be told).
    std::optional<std::string> unreachable;
    // Not running now, started by the bus when first asked for: which
    // service on which bus, in words.
    std::optional<std::string> startsWhenAsked;
};

SecretServiceReach probeSecretService(const ports::EnvironmentMap& environment, std::chrono::milliseconds limit);

}  // namespace norvalis::app::linux_workspace
