#pragma once

// What the sign-in readiness has settled, as the components that follow it
// read it: the readiness, the composite authority epoch it holds, the probe
// generation (a result or step begun under an older one is stale) with the
// running probe's task, and the account scope last committed with its
// recording auth cache revision.
//
// Only the sign-in authority, above it, moves these; every other component is
// handed a const reference. It calls nothing of the runtime. A plain value
// inside the runtime, read and moved on its actor.

#include <cstdint>
#include <memory>
#include <optional>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/headless/recording_auth_ticket.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"

namespace norvalis::app::headless {

struct SigninState {
    using Readiness = settings::VelmoraNorvalisAuthReadiness;
    using Epoch = core_bridge::VelmoraNorvalisCompositeAuthorityEpoch;

    // The account-scope cache the authority is checked against; none: the
    // authority is always current.
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache;
    Readiness readiness = Readiness::checking;
    std::optional<Epoch> compositeAuthorityEpoch;
    std::uint64_t probeGeneration = 0;
    // The running probe, at most one.
    std::optional<runtime::Task<void>> probeTask;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> committedScope;
    std::optional<std::uint64_t> committedCacheRevision;

    // Whether the stored epoch is still the cache's.
    bool isCompositeAuthorityCurrent() const {
        if (!cache) return true;
        return cache->isManagedScopeCurrent(compositeAuthorityEpoch);
    }
    bool readyUnderCurrentAuthority() const { return readiness == Readiness::ready && isCompositeAuthorityCurrent(); }
    // Readiness as published: a ready one under a stale authority is not.
    Readiness effectiveReadiness() const {
        if (readiness == Readiness::ready && !isCompositeAuthorityCurrent()) return Readiness::unavailable;
        return readiness;
    }
    // Present only while readiness is ready under the current composite
    // authority with a committed scope and cache revision.
    std::optional<VelmoraNorvalisCommittedRecordingAuthTicket> committedTicket() const {
        if (readiness != Readiness::ready || !isCompositeAuthorityCurrent() || !committedScope ||
            !committedCacheRevision) {
            return std::nullopt;
        }
        return VelmoraNorvalisCommittedRecordingAuthTicket{*committedScope, probeGeneration, *committedCacheRevision};
    }
};

}  // namespace norvalis::app::headless
