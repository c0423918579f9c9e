#include "norvalis/app/feature_flags/statsig_state.hpp"

#include "norvalis/ffi/norvalis_core.h"

namespace norvalis::app::feature_flags {

using support::rawValue;

using Notice = VelmoraNorvalisStatsigNotice;

NorvalisStatsigState::CacheAction NorvalisStatsigState::cacheAction(bool authoritative, bool usable) {
    const std::uint32_t answer = statsig_cache_action_v1(authoritative ? 1u : 0u, usable ? 1u : 0u);
    if (answer == 0) return CacheAction::keep;
    if (answer == 1) return CacheAction::accept;
    return CacheAction::clear;
}

void NorvalisStatsigState::reset(bool loading) {
    accepted.reset();
    scopeFingerprint.reset();
    ownerEpoch.reset();
    lastFailure.reset();
    fallback = loading ? Notice::loading() : Notice::empty();
}

void NorvalisStatsigState::markRefreshing() {
    if (!accepted) fallback = Notice::loading();
}

void NorvalisStatsigState::apply(const Notice& notice, const std::optional<std::string>& scope, bool authoritative,
                                 std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> epoch) {
    if (scopeFingerprint != scope) {
        accepted.reset();
        ownerEpoch.reset();
        lastFailure.reset();
        fallback = Notice::empty();
    }
    scopeFingerprint = scope;
    const bool usable = notice.status != VelmoraNorvalisStatsigNoticeStatus::error;
    switch (cacheAction(authoritative, usable)) {
        case CacheAction::accept:
            accepted = notice;
            ownerEpoch = epoch;
            lastFailure.reset();
            fallback = Notice::empty();
            break;
        case CacheAction::keep:
            lastFailure = notice.failure.value_or(VelmoraNorvalisStatsigFailure::fetch);
            fallback = notice;
            break;
        case CacheAction::clear:
            accepted.reset();
            scopeFingerprint.reset();
            ownerEpoch.reset();
            lastFailure.reset();
            fallback = Notice::empty();
            break;
    }
}

std::optional<NorvalisStatsigState::Diagnostic> NorvalisStatsigState::diagnosticFields() {
    Diagnostic fields;
    fields["statsigRefresh"] = lastFailure ? "failed" : "accepted";
    fields["statsigCache"] = !accepted ? "none" : (lastFailure ? "last_known_good" : "fresh");
    fields["statsigFailure"] = lastFailure ? std::string(rawValue(*lastFailure)) : "none";
    if (lastDiagnostic == fields) return std::nullopt;
    lastDiagnostic = fields;
    return fields;
}

}  // namespace norvalis::app::feature_flags
