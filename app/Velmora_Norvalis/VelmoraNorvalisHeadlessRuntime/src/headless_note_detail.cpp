// Private note detail: the revocable access flag companions read, its
// grant, revocation and lease, the companions' try-locked entries, and the
// scope validations that prove again the account scope the widget and the
// feature-flag notice are bound to.
//
// Access lives in the account-scope cache when the runtime has one, else in
// the runtime's own access state; every grant or revoke gives a new
// revision, so a view taken before a change never matches after it. The
// validations run on the actor and suspend only at the shared scope probe
// and at the authority confirmation; after each they re-check the lifecycle,
// the widget generation and the bound scope and give up without effect when
// one moved.

#include <chrono>
#include <utility>

#include "norvalis/app/headless_runtime.hpp"
#include "feature_flag_notice.hpp"

#include "signin_outage.hpp"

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

// ---- access --------------------------------------------------------------------

Runtime::NoteDetailAccessView Runtime::noteDetailAccessSnapshot() {
    if (const auto& cache = collaborators_.prewarmedAuthScope) {
        auto state = cache->detailAccessState();
        return {state.available, std::move(state.detailMarker)};
    }
    auto access = noteDetailAccessState_->currentAccess();
    return {access.available, std::move(access.scopeRevision)};
}

void Runtime::grantNoteDetailAccess() {
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (!cache) {
        noteDetailAccessState_->setAvailability(true, std::nullopt);
        return;
    }
    // The cache grants only for a scope it can name; a binding that is no
    // scope at all leaves nothing to grant for.
    const auto scope = widgetScopeFingerprint_ ? VelmoraAuthScopeFingerprint::fromRawValue(*widgetScopeFingerprint_)
                                               : std::nullopt;
    if (!scope) {
        cache->revokeDetailAccess();
        return;
    }
    // A grant that is already there keeps its revision.
    if (cache->detailAccessState().available) return;
    (void)cache->grantDetailAccess(*scope);
}

void Runtime::revokeNoteDetailAccess() {
    if (const auto& cache = collaborators_.prewarmedAuthScope) {
        cache->revokeDetailAccess();
        return;
    }
    noteDetailAccessState_->setAvailability(false, std::nullopt);
}

bool Runtime::renewNoteDetailLease(bool expectedAvailable, const std::string& scopeRevision,
                                   std::uint64_t deadlineNanoseconds) {
    if (const auto& cache = collaborators_.prewarmedAuthScope) {
        return cache->holdDetailLease(expectedAvailable, scopeRevision, deadlineNanoseconds);
    }
    return noteDetailAccessState_->extendLease(expectedAvailable, scopeRevision, deadlineNanoseconds);
}

// The lease task and its scheduled deadline go together: a cancelled lease
// leaves no deadline behind that a later renewal could mistake for its own.
void Runtime::cancelPrivateNoteDetailLease() {
    if (privateNoteDetailLeaseTask_) privateNoteDetailLeaseTask_->cancel();
    privateNoteDetailLeaseTask_.reset();
    privateNoteDetailScheduledDeadlineNanoseconds_.reset();
}

// ---- the companions' entries -------------------------------------------------------

rt::Async<std::optional<std::string>> Runtime::projectionMarker(
    std::optional<VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch) {
    // The cache is fixed at construction: reading it needs no hop.
    const auto cache = collaborators_.prewarmedAuthScope;
    if (!cache) co_return std::nullopt;
    auto marking = cache->projectionMarker(expectedEpoch);
    auto marker = co_await std::move(marking);
    co_return marker;
}

rt::Async<void> Runtime::waitForProjectionAccess() {
    if (const auto cache = collaborators_.prewarmedAuthScope) {
        auto waiting = cache->waitForProjectionAccess();
        co_await std::move(waiting);
        co_return;
    }
    auto waiting = VelmoraNorvalisNoteDetailAccessState::waitForSnapshotAccess(noteDetailAccessState_);
    co_await std::move(waiting);
}

int Runtime::noteDetailAccessStep(const std::optional<std::string>& projectionRevision, const NoteDetailStep& step) {
    if (const auto& cache = collaborators_.prewarmedAuthScope) {
        using Access = VelmoraNorvalisPrewarmedAuthScope::ProjectionAccess;
        const auto outcome = cache->tryWithProjectionAccess(projectionRevision, step);
        if (outcome == Access::busy) return noteDetailAccessBusy;
        return outcome == Access::accepted ? 1 : 0;
    }
    // Without the cache nothing is bound to a projection marker: the view is
    // always current and names no publishable scope.
    const auto answer = noteDetailAccessState_->tryWithAccess([&step](bool available, const std::string& revision) {
        NoteDetailAccessFacts facts;
        facts.projectionCurrent = true;
        facts.detailAvailable = available;
        facts.detailMarker = revision;
        return step(facts);
    });
    if (!answer) return noteDetailAccessBusy;
    return *answer ? 1 : 0;
}

int Runtime::acquireNoteDetailAccess(std::optional<std::string> projectionRevision, const NoteDetailStep& step) {
    return noteDetailAccessStep(projectionRevision, step);
}

int Runtime::noteDetailAccessAllowed(std::optional<std::string> projectionRevision, const NoteDetailStep& step) {
    return noteDetailAccessStep(projectionRevision, step);
}

// ---- scope validations -------------------------------------------------------------

SystemClock::time_point Runtime::noteDetailValidationNow() const {
    const auto& now = collaborators_.privateNoteDetailValidationNow;
    return now ? now() : SystemClock::now();
}

rt::Async<std::optional<ProbeResult>> Runtime::probeNoteDetailScope(std::uint64_t lifecycleGeneration,
                                                                    std::uint64_t widgetGeneration,
                                                                    std::string scope) {
    VelmoraNorvalisNoteDetailScopeProbeKey key{lifecycleGeneration, widgetGeneration, std::move(scope),
                                               noteDetailAccessSnapshot().scopeRevision};
    const auto flight = noteDetailScopeProbeFlight_;
    auto probing = flight->probe(std::move(key));
    auto answer = co_await std::move(probing);
    co_return answer;
}

rt::Async<bool> Runtime::applyProbedScopeLoss(ProbeResult answer, std::string expectedScope) {
    if (std::holds_alternative<ProbeResult::signedOut>(answer.value)) {
        auto losing = applyAuthScopeLoss(true, false, std::nullopt);
        (void)co_await std::move(losing);
        co_return true;
    }
    const auto* proved = std::get_if<ProbeResult::scope>(&answer.value);
    if (!proved || proved->fingerprint == expectedScope) co_return false;
    // Only a scope that parses is named as the replacement.
    std::optional<std::string> replacement;
    if (VelmoraAuthScopeFingerprint::fromRawValue(proved->fingerprint)) replacement = proved->fingerprint;
    auto losing = applyAuthScopeLoss(false, false, std::move(replacement));
    (void)co_await std::move(losing);
    co_return true;
}

rt::Async<std::optional<std::string>> Runtime::resolveSyncScope(std::uint64_t W, std::uint64_t L) {
    if (!isLifecycleCurrent(L)) co_return std::nullopt;
    if (!collaborators_.widgetSnapshotStore || !noteDetailScopeProbeFlight_ || !widgetSessionEpoch_) {
        co_return std::string(noWidgetSyncScope);
    }
    const std::string expected = widgetScopeFingerprint_.value_or(std::string(unboundScope));
    auto probing = probeNoteDetailScope(L, W, expected);
    const auto answer = co_await std::move(probing);
    if (!isLifecycleCurrent(L) || widgetGeneration_ != W) co_return std::nullopt;
    if (!answer) co_return std::nullopt;

    if (std::holds_alternative<ProbeResult::indeterminate>(answer->value)) {
        if (noteDetailAccessSnapshot().available) revokeNoteDetailAccess();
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
    if (!widgetScopeFingerprint_ || !noteDetailAccessSnapshot().available) {
        widgetScopeFingerprint_ = scope;
        grantNoteDetailAccess();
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
        if (noteDetailAccessSnapshot().available) revokeNoteDetailAccess();
        co_return false;
    }
    auto losing = applyProbedScopeLoss(*answer, S);
    const bool lost = co_await std::move(losing);
    if (lost) co_return false;

    if (authReadiness_ != Readiness::ready) co_return false;
    auto confirming = ensureAuthorityCurrent();
    const bool current = co_await std::move(confirming);
    if (!current || !stillBound() || authReadiness_ != Readiness::ready || !isCompositeAuthorityCurrent()) {
        co_return false;
    }
    if (!noteDetailAccessSnapshot().available) grantNoteDetailAccess();
    co_return true;
}

rt::Async<std::optional<std::string>> Runtime::revalidateWidgetScopeIfDue() {
    const std::uint64_t L = syncLifecycleGeneration_;
    if (!isLifecycleCurrent(L) || !widgetScopeFingerprint_ || !noteDetailScopeProbeFlight_ ||
        !collaborators_.widgetSnapshotStore || !widgetSessionEpoch_) {
        co_return std::nullopt;
    }
    const auto now = noteDetailValidationNow();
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
    const auto now = noteDetailValidationNow();
    if (!intervalElapsed(now, featureFlagNotice_->lastScopeValidationAt(), scopeValidationInterval)) co_return;
    featureFlagNotice_->noteScopeValidation(now);

    // The widget's scope was proved a moment ago: a second probe would only
    // ask the same question again.
    if (expectedScope && *expectedScope == *noticeScope) {
        auto confirming = ensureAuthorityCurrent();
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
        auto marking = markAuthUnavailable(authProbeGeneration_);
        co_await std::move(marking);
        co_return;
    }
    auto losing = applyProbedScopeLoss(*answer, *noticeScope);
    const bool lost = co_await std::move(losing);
    if (lost) co_return;
    auto confirming = ensureAuthorityCurrent();
    (void)co_await std::move(confirming);
}

rt::Async<void> Runtime::revalidatePrivateNoteDetailDisclosure() {
    const std::uint64_t L = syncLifecycleGeneration_;
    // Nothing activates a disclosure, so there is never one to renew: the
    // pass ends at this gate.
    if (rt::isCancelled() || !isLifecycleCurrent(L) || !privateNoteDetailDisclosureActive_ ||
        pendingPrivateNoteDetailDisclosureActivations_ != 0 || authReadiness_ != Readiness::ready) {
        co_return;
    }
}

}  // namespace norvalis::app
