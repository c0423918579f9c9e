#pragma once

// The meeting services whose join links the system recognises, and the hosts
// each one uses in its links. This table is the one list of those hosts: the
// core's join-link recognition and the application's canonical conference
// link both look hosts up here, so the two sides never disagree on which
// service a host belongs to.
//
// A host matches an entry when it equals the entry's host or, for an entry
// that takes subdomains, ends with "." followed by it. Hosts are compared as
// given: callers pass the host lower-cased. Entries are tried in table order.

#include <array>
#include <optional>
#include <string_view>

namespace norvalis::support {

enum class ConferenceService { googleMeet, teams, whereby, zoom, webex };

struct ConferenceServiceHost {
    std::string_view host;
    ConferenceService service;
    bool withSubdomains;
};

inline constexpr std::array kConferenceServiceHosts{
    ConferenceServiceHost{"meet.google.com", ConferenceService::googleMeet, false},
    ConferenceServiceHost{"teams.microsoft.com", ConferenceService::teams, false},
    ConferenceServiceHost{"teams.live.com", ConferenceService::teams, false},
    ConferenceServiceHost{"teams.cloud.microsoft", ConferenceService::teams, false},
    ConferenceServiceHost{"whereby.com", ConferenceService::whereby, false},
    ConferenceServiceHost{"zoom.us", ConferenceService::zoom, true},
    ConferenceServiceHost{"zoom.com", ConferenceService::zoom, true},
    ConferenceServiceHost{"zoomgov.com", ConferenceService::zoom, true},
    ConferenceServiceHost{"webex.com", ConferenceService::webex, true},
};

// The service of a lower-cased host, or nothing for any other host.
constexpr std::optional<ConferenceService> conference_service_of_host(std::string_view host) noexcept {
    for (const auto& entry : kConferenceServiceHosts) {
        if (host == entry.host) return entry.service;
        if (entry.withSubdomains && host.size() > entry.host.size() && host.ends_with(entry.host) &&
            host[host.size() - entry.host.size() - 1] == '.')
            return entry.service;
    }
    return std::nullopt;
}

}  // namespace norvalis::support
