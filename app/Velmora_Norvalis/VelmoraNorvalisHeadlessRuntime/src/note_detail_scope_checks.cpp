// The scope validations through the note-detail probe: they prove again the
// account scope the widget and the feature-flag notice are bound to.
//
// The validations run on the actor and suspend only at the shared scope
// probe and at the authority confirmation; after each they re-check the
// lifecycle, the widget generation and the bound scope and give up without
// effect when one moved.

#include "note_detail_scope_checks.hpp"
#include "runtime_core.hpp"

#include <chrono>
#include <utility>

#include "account_scope_loss.hpp"
#include "feature_flag_notice.hpp"
#include "private_note_detail.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "widget_publication.hpp"

namespace norvalis::app::headless {

namespace {

using Readiness = VelmoraNorvalisAuthReadiness;
using ProbeResult = VelmoraNorvalisNoteDetailScopeProbeResult;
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

// ---- scope validations -------------------------------------------------------------

rt::Async<std::optional<ProbeResult>> NoteDetailScopeChecks::probe(std::uint64_t lifecycleGeneration,
                                                                    std::uint64_t widgetGeneration,
                                                                    std::string scope) {
    VelmoraNorvalisNoteDetailScopeProbeKey key{lifecycleGeneration, widgetGeneration, std::move(scope),
                                               runtime_.parts.privateNoteDetail->snapshot().scopeRevision};
    const auto flight = runtime_.noteDetailScopeProbeFlight_;
    auto probing = flight->probe(std::move(key));
    auto answer = co_await std::move(probing);
    co_return answer;
}

rt::Async<bool> NoteDetailScopeChecks::applyProbedScopeLoss(ProbeResult answer, std::string expectedScope) {
    if (std::holds_alternative<ProbeResult::signedOut>(answer.value)) {
        auto losing = runtime_.parts.accountScopeLoss->applyAuthScopeLoss(true, false, std::nullopt);
        (void)co_await std::move(losing);
        co_return true;
    }
    const auto* proved = std::get_if<ProbeResult::scope>(&answer.value);
    if (!proved || proved->fingerprint == expectedScope) co_return false;
    // Only a scope that parses is named as the replacement.
    std::optional<std::string> replacement;
    if (VelmoraAuthScopeFingerprint::fromRawValue(proved->fingerprint)) replacement = proved->fingerprint;
    auto losing = runtime_.parts.accountScopeLoss->applyAuthScopeLoss(false, false, std::move(replacement));
    (void)co_await std::move(losing);
    co_return true;
}

rt::Async<std::optional<std::string>> NoteDetailScopeChecks::resolveSyncScope(std::uint64_t W, std::uint64_t L) {
    if (!runtime_.isLifecycleCurrent(L)) co_return std::nullopt;
    if (!runtime_.collaborators_.widgetSnapshotStore || !runtime_.noteDetailScopeProbeFlight_ || !runtime_.parts.widgetPublication->widgetSessionEpoch()) {
        co_return std::string(noWidgetSyncScope);
    }
    const std::string expected = runtime_.widgetScopeFingerprint_.value_or(std::string(unboundScope));
    auto probing = probe(L, W, expected);
    const auto answer = co_await std::move(probing);
    if (!runtime_.isLifecycleCurrent(L) || runtime_.widgetGeneration_ != W) co_return std::nullopt;
    if (!answer) co_return std::nullopt;

    if (std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        if (runtime_.parts.privateNoteDetail->snapshot().available) runtime_.parts.privateNoteDetail->revoke();
        runtime_.parts.signinOutage->openEpisode();
        runtime_.parts.signinOutage->scheduleRecovery();
        co_return std::nullopt;
    }
    const auto* proved = std::get_if<ProbeResult::scope>(&answer->value);
    if (!proved) {
        auto losing = applyProbedScopeLoss(*answer, expected);
        (void)co_await std::move(losing);
        co_return std::nullopt;
    }
    const std::string scope = proved->fingerprint;
    if (runtime_.widgetScopeFingerprint_ && *runtime_.widgetScopeFingerprint_ != scope) {
        auto losing = applyProbedScopeLoss(*answer, *runtime_.widgetScopeFingerprint_);
        (void)co_await std::move(losing);
        co_return std::nullopt;
    }
    if (!runtime_.widgetScopeFingerprint_ || !runtime_.parts.privateNoteDetail->snapshot().available) {
        runtime_.widgetScopeFingerprint_ = scope;
        runtime_.parts.privateNoteDetail->grant(runtime_.widgetScopeFingerprint_);
    }
    runtime_.widgetScopeFingerprint_ = scope;
    co_return scope;
}

rt::Async<bool> NoteDetailScopeChecks::validateWidgetScopeBinding(std::string S, std::uint64_t W, std::uint64_t L) {
    const auto stillBound = [this, &S, W, L] {
        return runtime_.isLifecycleCurrent(L) && runtime_.widgetGeneration_ == W && runtime_.widgetScopeFingerprint_ == S;
    };
    if (!stillBound() || !runtime_.noteDetailScopeProbeFlight_) co_return false;
    auto probing = probe(L, W, S);
    const auto answer = co_await std::move(probing);
    if (!stillBound()) co_return false;

    // An answer that proves nothing withdraws access until a proof comes.
    if (!answer || std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        if (runtime_.parts.privateNoteDetail->snapshot().available) runtime_.parts.privateNoteDetail->revoke();
        co_return false;
    }
    auto losing = applyProbedScopeLoss(*answer, S);
    const bool lost = co_await std::move(losing);
    if (lost) co_return false;

    if (runtime_.parts.signinReadiness->authReadiness() != Readiness::ready) co_return false;
    auto confirming = runtime_.parts.signinReadiness->ensureAuthorityCurrent();
    const bool current = co_await std::move(confirming);
    if (!current || !stillBound() || runtime_.parts.signinReadiness->authReadiness() != Readiness::ready || !runtime_.parts.signinReadiness->isCompositeAuthorityCurrent()) {
        co_return false;
    }
    if (!runtime_.parts.privateNoteDetail->snapshot().available) runtime_.parts.privateNoteDetail->grant(runtime_.widgetScopeFingerprint_);
    co_return true;
}

rt::Async<std::optional<std::string>> NoteDetailScopeChecks::revalidateWidgetScopeIfDue() {
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    if (!runtime_.isLifecycleCurrent(L) || !runtime_.widgetScopeFingerprint_ || !runtime_.noteDetailScopeProbeFlight_ ||
        !runtime_.collaborators_.widgetSnapshotStore || !runtime_.parts.widgetPublication->widgetSessionEpoch()) {
        co_return std::nullopt;
    }
    const auto now = runtime_.parts.privateNoteDetail->validationNow();
    if (!intervalElapsed(now, lastWidgetScopeValidationAt_, scopeValidationInterval)) co_return std::nullopt;
    lastWidgetScopeValidationAt_ = now;
    const std::string scope = *runtime_.widgetScopeFingerprint_;
    auto validating = validateWidgetScopeBinding(scope, runtime_.widgetGeneration_, L);
    const bool proved = co_await std::move(validating);
    // A scope only when it was proved just now.
    if (!proved) co_return std::nullopt;
    co_return scope;
}

rt::Async<void> NoteDetailScopeChecks::revalidateStatsigNoticeScope(std::optional<std::string> expectedScope) {
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    const auto noticeScope = runtime_.parts.featureFlagNotice->scopeFingerprint();
    if (!runtime_.isLifecycleCurrent(L) || !noticeScope || !runtime_.noteDetailScopeProbeFlight_) co_return;
    const auto now = runtime_.parts.privateNoteDetail->validationNow();
    if (!intervalElapsed(now, runtime_.parts.featureFlagNotice->lastScopeValidationAt(), scopeValidationInterval)) co_return;
    runtime_.parts.featureFlagNotice->noteScopeValidation(now);

    // The widget's scope was proved a moment ago: a second probe would only
    // ask the same question again.
    if (expectedScope && *expectedScope == *noticeScope) {
        auto confirming = runtime_.parts.signinReadiness->ensureAuthorityCurrent();
        (void)co_await std::move(confirming);
        co_return;
    }
    const std::uint64_t noticeGeneration = runtime_.parts.featureFlagNotice->generation();
    auto probing = probe(L, runtime_.widgetGeneration_, *noticeScope);
    const auto answer = co_await std::move(probing);
    if (!runtime_.isLifecycleCurrent(L) || runtime_.parts.featureFlagNotice->generation() != noticeGeneration ||
        runtime_.parts.featureFlagNotice->scopeFingerprint() != noticeScope) {
        co_return;
    }
    if (!answer || std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        auto marking = runtime_.parts.signinReadiness->markAuthUnavailable(runtime_.parts.signinReadiness->authProbeGeneration());
        co_await std::move(marking);
        co_return;
    }
    auto losing = applyProbedScopeLoss(*answer, *noticeScope);
    const bool lost = co_await std::move(losing);
    if (lost) co_return;
    auto confirming = runtime_.parts.signinReadiness->ensureAuthorityCurrent();
    (void)co_await std::move(confirming);
}

rt::Async<void> NoteDetailScopeChecks::revalidatePrivateNoteDetailDisclosure() {
    const std::uint64_t L = runtime_.syncLifecycleGeneration_;
    // Nothing activates a disclosure, so there is never one to renew: the
    // pass ends at this gate.
    if (rt::isCancelled() || !runtime_.isLifecycleCurrent(L) || !runtime_.parts.privateNoteDetail->disclosureSettled() ||
        runtime_.parts.signinReadiness->authReadiness() != Readiness::ready) {
        co_return;
    }
}

}  // namespace norvalis::app::headless
