// Private note detail as the runtime uses it: the companions' entries (the
// access itself is its own component), and the scope validations that prove
// again the account scope the widget and the feature-flag notice are bound
// to.
//
// The validations run on the actor and suspend only at the shared scope
// probe and at the authority confirmation; after each they re-check the
// lifecycle, the widget generation and the bound scope and give up without
// effect when one moved.

#include <chrono>
#include <utility>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "feature_flag_notice.hpp"

#include "private_note_detail.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "widget_publication.hpp"
#include "account_scope_loss.hpp"

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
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

// ---- the companions' entries -------------------------------------------------------

static_assert(Runtime::noteDetailAccessBusy == headless::PrivateNoteDetail::busy);

rt::Async<std::optional<std::string>> Runtime::projectionMarker(
    std::optional<VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch) {
    return privateNoteDetail_->projectionMarker(std::move(expectedEpoch));
}

rt::Async<void> Runtime::waitForProjectionAccess() { return privateNoteDetail_->waitForProjectionAccess(); }

int Runtime::acquireNoteDetailAccess(std::optional<std::string> projectionRevision, const NoteDetailStep& step) {
    return privateNoteDetail_->step(projectionRevision, step);
}

int Runtime::noteDetailAccessAllowed(std::optional<std::string> projectionRevision, const NoteDetailStep& step) {
    return privateNoteDetail_->step(projectionRevision, step);
}

// ---- scope validations -------------------------------------------------------------

rt::Async<std::optional<ProbeResult>> Runtime::probeNoteDetailScope(std::uint64_t lifecycleGeneration,
                                                                    std::uint64_t widgetGeneration,
                                                                    std::string scope) {
    VelmoraNorvalisNoteDetailScopeProbeKey key{lifecycleGeneration, widgetGeneration, std::move(scope),
                                               privateNoteDetail_->snapshot().scopeRevision};
    const auto flight = noteDetailScopeProbeFlight_;
    auto probing = flight->probe(std::move(key));
    auto answer = co_await std::move(probing);
    co_return answer;
}

rt::Async<bool> Runtime::applyProbedScopeLoss(ProbeResult answer, std::string expectedScope) {
    if (std::holds_alternative<ProbeResult::signedOut>(answer.value)) {
        auto losing = accountScopeLoss_->applyAuthScopeLoss(true, false, std::nullopt);
        (void)co_await std::move(losing);
        co_return true;
    }
    const auto* proved = std::get_if<ProbeResult::scope>(&answer.value);
    if (!proved || proved->fingerprint == expectedScope) co_return false;
    // Only a scope that parses is named as the replacement.
    std::optional<std::string> replacement;
    if (VelmoraAuthScopeFingerprint::fromRawValue(proved->fingerprint)) replacement = proved->fingerprint;
    auto losing = accountScopeLoss_->applyAuthScopeLoss(false, false, std::move(replacement));
    (void)co_await std::move(losing);
    co_return true;
}

rt::Async<std::optional<std::string>> Runtime::resolveSyncScope(std::uint64_t W, std::uint64_t L) {
    if (!isLifecycleCurrent(L)) co_return std::nullopt;
    if (!collaborators_.widgetSnapshotStore || !noteDetailScopeProbeFlight_ || !widgetPublication_->widgetSessionEpoch()) {
        co_return std::string(noWidgetSyncScope);
    }
    const std::string expected = widgetScopeFingerprint_.value_or(std::string(unboundScope));
    auto probing = probeNoteDetailScope(L, W, expected);
    const auto answer = co_await std::move(probing);
    if (!isLifecycleCurrent(L) || widgetGeneration_ != W) co_return std::nullopt;
    if (!answer) co_return std::nullopt;

    if (std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        if (privateNoteDetail_->snapshot().available) privateNoteDetail_->revoke();
        signinOutage_->openEpisode();
        signinOutage_->scheduleRecovery();
        co_return std::nullopt;
    }
    const auto* proved = std::get_if<ProbeResult::scope>(&answer->value);
    if (!proved) {
        auto losing = applyProbedScopeLoss(*answer, expected);
        (void)co_await std::move(losing);
        co_return std::nullopt;
    }
    const std::string scope = proved->fingerprint;
    if (widgetScopeFingerprint_ && *widgetScopeFingerprint_ != scope) {
        auto losing = applyProbedScopeLoss(*answer, *widgetScopeFingerprint_);
        (void)co_await std::move(losing);
        co_return std::nullopt;
    }
    if (!widgetScopeFingerprint_ || !privateNoteDetail_->snapshot().available) {
        widgetScopeFingerprint_ = scope;
        privateNoteDetail_->grant(widgetScopeFingerprint_);
    }
    widgetScopeFingerprint_ = scope;
    co_return scope;
}

rt::Async<bool> Runtime::validateWidgetScopeBinding(std::string S, std::uint64_t W, std::uint64_t L) {
    const auto stillBound = [this, &S, W, L] {
        return isLifecycleCurrent(L) && widgetGeneration_ == W && widgetScopeFingerprint_ == S;
    };
    if (!stillBound() || !noteDetailScopeProbeFlight_) co_return false;
    auto probing = probeNoteDetailScope(L, W, S);
    const auto answer = co_await std::move(probing);
    if (!stillBound()) co_return false;

    // An answer that proves nothing withdraws access until a proof comes.
    if (!answer || std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        if (privateNoteDetail_->snapshot().available) privateNoteDetail_->revoke();
        co_return false;
    }
    auto losing = applyProbedScopeLoss(*answer, S);
    const bool lost = co_await std::move(losing);
    if (lost) co_return false;

    if (signinReadiness_->authReadiness() != Readiness::ready) co_return false;
    auto confirming = signinReadiness_->ensureAuthorityCurrent();
    const bool current = co_await std::move(confirming);
    if (!current || !stillBound() || signinReadiness_->authReadiness() != Readiness::ready || !signinReadiness_->isCompositeAuthorityCurrent()) {
        co_return false;
    }
    if (!privateNoteDetail_->snapshot().available) privateNoteDetail_->grant(widgetScopeFingerprint_);
    co_return true;
}

rt::Async<std::optional<std::string>> Runtime::revalidateWidgetScopeIfDue() {
    const std::uint64_t L = syncLifecycleGeneration_;
    if (!isLifecycleCurrent(L) || !widgetScopeFingerprint_ || !noteDetailScopeProbeFlight_ ||
        !collaborators_.widgetSnapshotStore || !widgetPublication_->widgetSessionEpoch()) {
        co_return std::nullopt;
    }
    const auto now = privateNoteDetail_->validationNow();
    if (!intervalElapsed(now, lastWidgetScopeValidationAt_, scopeValidationInterval)) co_return std::nullopt;
    lastWidgetScopeValidationAt_ = now;
    const std::string scope = *widgetScopeFingerprint_;
    auto validating = validateWidgetScopeBinding(scope, widgetGeneration_, L);
    const bool proved = co_await std::move(validating);
    // A scope only when it was proved just now.
    if (!proved) co_return std::nullopt;
    co_return scope;
}

rt::Async<void> Runtime::revalidateStatsigNoticeScope(std::optional<std::string> expectedScope) {
    const std::uint64_t L = syncLifecycleGeneration_;
    const auto noticeScope = featureFlagNotice_->scopeFingerprint();
    if (!isLifecycleCurrent(L) || !noticeScope || !noteDetailScopeProbeFlight_) co_return;
    const auto now = privateNoteDetail_->validationNow();
    if (!intervalElapsed(now, featureFlagNotice_->lastScopeValidationAt(), scopeValidationInterval)) co_return;
    featureFlagNotice_->noteScopeValidation(now);

    // The widget's scope was proved a moment ago: a second probe would only
    // ask the same question again.
    if (expectedScope && *expectedScope == *noticeScope) {
        auto confirming = signinReadiness_->ensureAuthorityCurrent();
        (void)co_await std::move(confirming);
        co_return;
    }
    const std::uint64_t noticeGeneration = featureFlagNotice_->generation();
    auto probing = probeNoteDetailScope(L, widgetGeneration_, *noticeScope);
    const auto answer = co_await std::move(probing);
    if (!isLifecycleCurrent(L) || featureFlagNotice_->generation() != noticeGeneration ||
        featureFlagNotice_->scopeFingerprint() != noticeScope) {
        co_return;
    }
    if (!answer || std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        auto marking = signinReadiness_->markAuthUnavailable(signinReadiness_->authProbeGeneration());
        co_await std::move(marking);
        co_return;
    }
    auto losing = applyProbedScopeLoss(*answer, *noticeScope);
    const bool lost = co_await std::move(losing);
    if (lost) co_return;
    auto confirming = signinReadiness_->ensureAuthorityCurrent();
    (void)co_await std::move(confirming);
}

rt::Async<void> Runtime::revalidatePrivateNoteDetailDisclosure() {
    const std::uint64_t L = syncLifecycleGeneration_;
    // Nothing activates a disclosure, so there is never one to renew: the
    // pass ends at this gate.
    if (rt::isCancelled() || !isLifecycleCurrent(L) || !privateNoteDetail_->disclosureSettled() ||
        signinReadiness_->authReadiness() != Readiness::ready) {
        co_return;
    }
}

}  // namespace norvalis::app
