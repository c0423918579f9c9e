#pragma once

// The crash-report endpoint: "https://<key>@<host>[:<port>]/<project>".
//
// The key and the project are 1 to 128 characters of A-Z, a-z, 0-9, "_" and
// "-" (they travel in a header and a path); the host is a name or an IPv4
// address, or an IPv6 address in brackets; a port is 1 to 65535. No password,
// no further path segment, no query and no fragment. Anything else is
// malformed and leaves the client disabled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvalis::app::linux_crash_report::crash_report {

struct DSN {
    std::string key;
    std::string host;  // as written (brackets kept for IPv6)
    std::optional<std::uint16_t> port;
    std::string project;

    // "https://<host>[:<port>]/api/<project>/envelope"
    std::string envelopeURL() const;
    friend bool operator==(const DSN&, const DSN&) = default;
};

std::optional<DSN> parseDSN(std::string_view text);

}  // namespace norvalis::app::linux_crash_report::crash_report
