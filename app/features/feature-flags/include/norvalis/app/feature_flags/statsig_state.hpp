#pragma once

// The feature-flag notice the headless runtime keeps for the signed-in
// account scope: the last accepted notice (the last known good), the failure
// of the latest refresh and the notice that stands while nothing is accepted.
// A plain value, changed in place by its one owner; no lock.
//
// `apply(notice, scope, authoritative, epoch)`:
//   1. a different scope (present against absent counts) drops everything
//      first; the given scope is then stored;
//   2. the notice is usable unless its status is error;
//   3. the core's cache rule (statsig_cache_action_v1, through the C
//      interface) decides: 1 accept (the notice, the epoch, no failure, the
//      empty fallback), 0 keep (the accepted notice stays; the failure is the
//      notice's own, "fetch" when it has none; the fallback is the notice),
//      anything else clear (nothing accepted, no scope, the empty fallback).
// `reset(loading)` forgets everything but `lastDiagnostic`; the fallback is
// the loading or the empty notice. `markRefreshing` shows the loading notice
// only while nothing is accepted.
//
// `diagnosticFields` answers {"statsigRefresh": "accepted"|"failed",
// "statsigCache": "none"|"fresh"|"last_known_good", "statsigFailure": "none"
// or the failure word} only when it differs from the map it answered last.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"

namespace norvalis::app::feature_flags {

struct NorvalisStatsigState {
    using Diagnostic = std::map<std::string, std::string>;
    enum class CacheAction : std::uint32_t { keep = 0, accept = 1, clear = 2 };

    std::optional<VelmoraNorvalisStatsigNotice> accepted;
    std::optional<std::string> scopeFingerprint;
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> ownerEpoch;
    std::optional<VelmoraNorvalisStatsigFailure> lastFailure;
    VelmoraNorvalisStatsigNotice fallback = VelmoraNorvalisStatsigNotice::empty();
    std::optional<Diagnostic> lastDiagnostic;

    // `accepted` when present, else `fallback`.
    const VelmoraNorvalisStatsigNotice& notice() const { return accepted ? *accepted : fallback; }

    void reset(bool loading);
    void markRefreshing();
    void apply(const VelmoraNorvalisStatsigNotice& notice, const std::optional<std::string>& scope, bool authoritative,
               std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> epoch);
    std::optional<Diagnostic> diagnosticFields();

    // The core's rule; an answer outside the table reads as clear.
    static CacheAction cacheAction(bool authoritative, bool usable);

    friend bool operator==(const NorvalisStatsigState&, const NorvalisStatsigState&) = default;
};

}  // namespace norvalis::app::feature_flags
