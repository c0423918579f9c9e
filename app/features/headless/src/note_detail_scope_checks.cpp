// The scope validations through the note-detail probe: they prove again the
// account scope the widget and the feature-flag notice are bound to.
//
// The validations run on the actor and suspend only at the shared scope
// probe and at the authority confirmation; after each they re-check the
// lifecycle, the widget generation and the bound scope and give up without
// effect when one moved.

#include "note_detail_scope_checks.hpp"

#include <chrono>
#include <utility>

#include "account_scope_loss.hpp"
#include "feature_flag_notice.hpp"
#include "private_note_detail.hpp"
#include "signin_outage.hpp"

namespace norvalis::app::headless {

namespace {

using Readiness = settings::VelmoraNorvalisAuthReadiness;
using ProbeResult = settings::VelmoraNorvalisNoteDetailScopeProbeResult;
using SystemClock = std::chrono::system_clock;

// The sync scope when there is no widget to bind: nothing is published to
// a widget and no scope needs proving.
constexpr std::string_view noWidgetSyncScope = "__widget-disabled__";
// The expected scope of a probe while the widget has none yet.
constexpr std::string_view unboundScope = "__unbound__";
constexpr auto scopeValidationInterval = std::chrono::seconds(30);

// Whether at least `interval` has passed from `since` to `now`; equal counts.
// The distant past is always long enough ago, a `since` after `now` never.
bool intervalElapsed(SystemClock::time_point now, SystemClock::time_point since, SystemClock::duration interval) {
    if (since == SystemClock::time_point::min()) return true;
    if (now < since) return false;
    if (now < SystemClock::time_point::min() + interval) return false;
    return since <= now - interval;
}

}  // namespace

NoteDetailScopeChecks::NoteDetailScopeChecks(const RuntimeHost& runtime, Needs needs, Host host)
    : runtime_(runtime), needs_(std::move(needs)), host_(std::move(host)) {
    needs_.featureFlagNotice.listen(*this);
}

runtime::Async<bool> NoteDetailScopeChecks::ensureAuthorityCurrentForNotice() { return host_.ensureAuthorityCurrent(); }

runtime::Async<bool> NoteDetailScopeChecks::validateWidgetScopeForNotice(std::string scope,
                                                                         std::uint64_t widgetGeneration,
                                                                         std::uint64_t lifecycleGeneration) {
    return validateWidgetScopeBinding(std::move(scope), widgetGeneration, lifecycleGeneration);
}

runtime::Async<void> NoteDetailScopeChecks::markAuthUnavailableForNotice() {
    return host_.markAuthUnavailable(needs_.signin.probeGeneration);
}

// ---- scope validations -------------------------------------------------------------

runtime::Async<std::optional<ProbeResult>> NoteDetailScopeChecks::probe(std::uint64_t lifecycleGeneration,
                                                                        std::uint64_t widgetGeneration,
                                                                        std::string scope) {
    settings::VelmoraNorvalisNoteDetailScopeProbeKey key{lifecycleGeneration, widgetGeneration, std::move(scope),
                                                         needs_.privateNoteDetail.snapshot().scopeRevision};
    const auto flight = host_.scopeProbeFlight;
    auto probing = flight->probe(std::move(key));
    auto answer = co_await std::move(probing);
    co_return answer;
}

runtime::Async<bool> NoteDetailScopeChecks::applyProbedScopeLoss(ProbeResult answer, std::string expectedScope) {
    if (std::holds_alternative<ProbeResult::signedOut>(answer.value)) {
        auto losing = needs_.accountScopeLoss.applyAuthScopeLoss({.signedOut = true}, std::nullopt);
        (void)co_await std::move(losing);
        co_return true;
    }
    const auto* proved = std::get_if<ProbeResult::scope>(&answer.value);
    if (!proved || proved->fingerprint == expectedScope) co_return false;
    // Only a scope that parses is named as the replacement.
    std::optional<std::string> replacement;
    if (account_contract::VelmoraAuthScopeFingerprint::fromRawValue(proved->fingerprint))
        replacement = proved->fingerprint;
    auto losing = needs_.accountScopeLoss.applyAuthScopeLoss({}, std::move(replacement));
    (void)co_await std::move(losing);
    co_return true;
}

runtime::Async<std::optional<std::string>> NoteDetailScopeChecks::resolveSyncScope(std::uint64_t W, std::uint64_t L) {
    if (!runtime_.isLifecycleCurrent(L)) co_return std::nullopt;
    if (!host_.widgetSnapshotStore || !host_.scopeProbeFlight || !host_.widgetSessionEpoch) {
        co_return std::string(noWidgetSyncScope);
    }
    const std::string expected = host_.widgetScope.value_or(std::string(unboundScope));
    auto probing = probe(L, W, expected);
    const auto answer = co_await std::move(probing);
    if (!runtime_.isLifecycleCurrent(L) || host_.widgetGeneration != W) co_return std::nullopt;
    if (!answer) co_return std::nullopt;

    if (std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        if (needs_.privateNoteDetail.snapshot().available) needs_.privateNoteDetail.revoke();
        needs_.signinOutage.openEpisode();
        needs_.signinOutage.scheduleRecovery();
        co_return std::nullopt;
    }
    const auto* proved = std::get_if<ProbeResult::scope>(&answer->value);
    if (!proved) {
        auto losing = applyProbedScopeLoss(*answer, expected);
        (void)co_await std::move(losing);
        co_return std::nullopt;
    }
    const std::string scope = proved->fingerprint;
    if (host_.widgetScope && *host_.widgetScope != scope) {
        auto losing = applyProbedScopeLoss(*answer, *host_.widgetScope);
        (void)co_await std::move(losing);
        co_return std::nullopt;
    }
    if (!host_.widgetScope || !needs_.privateNoteDetail.snapshot().available) {
        host_.widgetScope = scope;
        needs_.privateNoteDetail.grant(host_.widgetScope);
    }
    host_.widgetScope = scope;
    co_return scope;
}

runtime::Async<bool> NoteDetailScopeChecks::validateWidgetScopeBinding(std::string S, std::uint64_t W,
                                                                       std::uint64_t L) {
    const auto stillBound = [this, &S, W, L] {
        return runtime_.isLifecycleCurrent(L) && host_.widgetGeneration == W && host_.widgetScope == S;
    };
    if (!stillBound() || !host_.scopeProbeFlight) co_return false;
    auto probing = probe(L, W, S);
    const auto answer = co_await std::move(probing);
    if (!stillBound()) co_return false;

    // An answer that proves nothing withdraws access until a proof comes.
    if (!answer || std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        if (needs_.privateNoteDetail.snapshot().available) needs_.privateNoteDetail.revoke();
        co_return false;
    }
    auto losing = applyProbedScopeLoss(*answer, S);
    const bool lost = co_await std::move(losing);
    if (lost) co_return false;

    if (needs_.signin.readiness != Readiness::ready) co_return false;
    auto confirming = host_.ensureAuthorityCurrent();
    const bool current = co_await std::move(confirming);
    if (!current || !stillBound() || needs_.signin.readiness != Readiness::ready ||
        !needs_.signin.isCompositeAuthorityCurrent()) {
        co_return false;
    }
    if (!needs_.privateNoteDetail.snapshot().available) needs_.privateNoteDetail.grant(host_.widgetScope);
    co_return true;
}

runtime::Async<std::optional<std::string>> NoteDetailScopeChecks::revalidateWidgetScopeIfDue() {
    const std::uint64_t L = runtime_.lifecycleGeneration;
    if (!runtime_.isLifecycleCurrent(L) || !host_.widgetScope || !host_.scopeProbeFlight ||
        !host_.widgetSnapshotStore || !host_.widgetSessionEpoch) {
        co_return std::nullopt;
    }
    const auto now = needs_.privateNoteDetail.validationNow();
    if (!intervalElapsed(now, lastWidgetScopeValidationAt_, scopeValidationInterval)) co_return std::nullopt;
    lastWidgetScopeValidationAt_ = now;
    const std::string scope = *host_.widgetScope;
    auto validating = validateWidgetScopeBinding(scope, host_.widgetGeneration, L);
    const bool proved = co_await std::move(validating);
    // A scope only when it was proved just now.
    if (!proved) co_return std::nullopt;
    co_return scope;
}

runtime::Async<void> NoteDetailScopeChecks::revalidateStatsigNoticeScope(std::optional<std::string> expectedScope) {
    const std::uint64_t L = runtime_.lifecycleGeneration;
    const auto noticeScope = needs_.featureFlagNotice.scopeFingerprint();
    if (!runtime_.isLifecycleCurrent(L) || !noticeScope || !host_.scopeProbeFlight) co_return;
    const auto now = needs_.privateNoteDetail.validationNow();
    if (!intervalElapsed(now, needs_.featureFlagNotice.lastScopeValidationAt(), scopeValidationInterval)) co_return;
    needs_.featureFlagNotice.noteScopeValidation(now);

    // The widget's scope was proved a moment ago: a second probe would only
    // ask the same question again.
    if (expectedScope && *expectedScope == *noticeScope) {
        auto confirming = host_.ensureAuthorityCurrent();
        (void)co_await std::move(confirming);
        co_return;
    }
    const std::uint64_t noticeGeneration = needs_.featureFlagNotice.generation();
    auto probing = probe(L, host_.widgetGeneration, *noticeScope);
    const auto answer = co_await std::move(probing);
    if (!runtime_.isLifecycleCurrent(L) || needs_.featureFlagNotice.generation() != noticeGeneration ||
        needs_.featureFlagNotice.scopeFingerprint() != noticeScope) {
        co_return;
    }
    if (!answer || std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        auto marking = host_.markAuthUnavailable(needs_.signin.probeGeneration);
        co_await std::move(marking);
        co_return;
    }
    auto losing = applyProbedScopeLoss(*answer, *noticeScope);
    const bool lost = co_await std::move(losing);
    if (lost) co_return;
    auto confirming = host_.ensureAuthorityCurrent();
    (void)co_await std::move(confirming);
}

runtime::Async<void> NoteDetailScopeChecks::revalidatePrivateNoteDetailDisclosure() {
    const std::uint64_t L = runtime_.lifecycleGeneration;
    // Nothing activates a disclosure, so there is never one to renew: the
    // pass ends at this gate.
    if (runtime::isCancelled() || !runtime_.isLifecycleCurrent(L) || !needs_.privateNoteDetail.disclosureSettled() ||
        needs_.signin.readiness != Readiness::ready) {
        co_return;
    }
}

}  // namespace norvalis::app::headless
