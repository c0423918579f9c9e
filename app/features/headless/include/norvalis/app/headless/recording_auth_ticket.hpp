#pragma once

// The committed sign-in as the recording auth cache knows it: the headless
// runtime hands it out, and its feature-flag notice binds a refresh to it.

#include <cstdint>

#include "norvalis/app/account_contract/account_scope.hpp"

namespace norvalis::app::headless {

struct VelmoraNorvalisCommittedRecordingAuthTicket {
    account_contract::VelmoraAuthScopeFingerprint scope;
    std::uint64_t probeGeneration = 0;
    std::uint64_t cacheRevision = 0;
    friend bool operator==(const VelmoraNorvalisCommittedRecordingAuthTicket&,
                           const VelmoraNorvalisCommittedRecordingAuthTicket&) = default;
};

}  // namespace norvalis::app::headless
