#pragma once

#include <string>
#include <vector>

#include "capture_requests.hpp"
#include "host_contract.hpp"

namespace norvalis::store {

// An atomic Start whose stored row has been proved against its canonical
// request: the typed request and the effects its plan stands for.
struct VerifiedStart {
    CanonicalStartRequest request;
    std::vector<host_contract::EngineEffect> plan;

    const std::string& request_id() const noexcept { return request.request_id; }
    const std::string& meeting_id() const noexcept { return request.command.meeting_id; }
    const host_contract::SessionTarget& target() const noexcept { return request.command.session; }
    std::int64_t started_at_ms() const noexcept { return request.command.occurred_at_ms; }
    // Version 2 Starts carry no scope of their own: the scope that the
    // recording's upload uses is confirmed when it stops.
    bool confirms_scope_at_stop() const noexcept { return request.scope_authority_version.has_value(); }

    friend bool operator==(const VerifiedStart&, const VerifiedStart&) = default;
};

}  // namespace norvalis::store
