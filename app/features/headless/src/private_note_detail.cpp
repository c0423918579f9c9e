/*
 * Sends each access call to one of two stores: the account-scope cache if it is non-null, else the
 * fallback, which is then dereferenced unchecked, so one of the two must exist. Both pointers are
 * const, so the choice holds for the object's lifetime. The disclosure state is kept apart from
 * access: withdrawDisclosure calls invalidateValidations, which calls cancelLease, each resetting
 * less than its caller. None of the three touches a store, so ending access as well takes a
 * separate revoke.
 */
#include "private_note_detail.hpp"

#include <utility>

namespace norvalis::app::headless {

PrivateNoteDetail::PrivateNoteDetail(std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache,
                                     std::shared_ptr<settings::VelmoraNorvalisNoteDetailAccessState> fallback,
                                     WallClock validationNow)
    : cache_(std::move(cache)), fallback_(std::move(fallback)), validationNow_(std::move(validationNow)) {}

// ---- access --------------------------------------------------------------------

PrivateNoteDetail::View PrivateNoteDetail::snapshot() const {
    // The cache's marker fills the same field as the fallback's revision, so callers such as the
    // scope probe can key on it without knowing which store answered.
    if (cache_) {
        auto state = cache_->detailAccessState();
        return {state.available, std::move(state.detailMarker)};
    }
    auto access = fallback_->currentAccess();
    return {access.available, std::move(access.scopeRevision)};
}

void PrivateNoteDetail::grant(const std::optional<std::string>& widgetScope) {
    // The fallback ignores the scope, and a repeated grant is passed on rather than skipped as it
    // is with the cache.
    if (!cache_) {
        fallback_->setAvailability(true, std::nullopt);
        return;
    }
    // The cache grants only for a scope it can name; a binding that is no
    // scope at all leaves nothing to grant for.
    const auto scope =
        widgetScope ? account_contract::VelmoraAuthScopeFingerprint::fromRawValue(*widgetScope) : std::nullopt;
    // Reached both for no scope and for one that does not parse. Revoking, not just returning,
    // keeps an earlier grant from outliving its scope.
    if (!scope) {
        cache_->revokeDetailAccess();
        return;
    }
    // A grant that is already there keeps its revision.
    if (cache_->detailAccessState().available) return;
    (void)cache_->grantDetailAccess(*scope);
}

void PrivateNoteDetail::revoke() {
    if (cache_) {
        cache_->revokeDetailAccess();
        return;
    }
    fallback_->setAvailability(false, std::nullopt);
}

// The store's answer is returned unchanged; the lease task and its scheduled deadline stay as they
// are.
bool PrivateNoteDetail::renewLease(bool expectedAvailable, const std::string& scopeRevision,
                                   std::uint64_t deadlineNanoseconds) {
    if (cache_) return cache_->holdDetailLease(expectedAvailable, scopeRevision, deadlineNanoseconds);
    return fallback_->extendLease(expectedAvailable, scopeRevision, deadlineNanoseconds);
}

std::chrono::system_clock::time_point PrivateNoteDetail::validationNow() const {
    return validationNow_ ? validationNow_() : std::chrono::system_clock::now();
}

// ---- the disclosure ----------------------------------------------------------------

// A cancelled lease leaves no deadline behind that a later renewal could
// mistake for its own.
void PrivateNoteDetail::cancelLease() {
    // Cancel comes before the reset, which drops the handle needed to reach the task.
    if (leaseTask_) leaseTask_->cancel();
    leaseTask_.reset();
    scheduledDeadlineNanoseconds_.reset();
}

void PrivateNoteDetail::invalidateValidations() {
    // A generation captured earlier, say 4, no longer equals the current 5.
    ++scopeValidationGeneration_;
    renewalInFlightGeneration_.reset();
    cancelLease();
}

void PrivateNoteDetail::withdrawDisclosure() {
    disclosureActive_ = false;
    deliveredDisclosureDeadline_.reset();
    lastScopeValidationAt_ = std::chrono::system_clock::time_point::min();
    invalidateValidations();
}

// ---- the companions' entries -------------------------------------------------------

int PrivateNoteDetail::step(const std::optional<std::string>& projectionRevision, const Step& step) const {
    if (cache_) {
        using Access = core_bridge::VelmoraNorvalisPrewarmedAuthScope::ProjectionAccess;
        const auto outcome = cache_->tryWithProjectionAccess(projectionRevision, step);
        // Busy must stay apart from a refusal: a held lock gives 2, an accepted step 1, any other
        // outcome 0.
        if (outcome == Access::busy) return busy;
        return outcome == Access::accepted ? 1 : 0;
    }
    // Without the cache nothing is bound to a projection marker: the view is
    // always current and names no publishable scope.
    const auto answer = fallback_->tryWithAccess([&step](bool available, const std::string& revision) {
        Facts facts;
        facts.projectionCurrent = true;
        facts.detailAvailable = available;
        facts.detailMarker = revision;
        return step(facts);
    });
    // An empty answer means the step did not run, while a contained false is the step's own
    // refusal and gives 0.
    if (!answer) return busy;
    return *answer ? 1 : 0;
}

runtime::Async<std::optional<std::string>> PrivateNoteDetail::projectionMarker(
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch) const {
    if (!cache_) co_return std::nullopt;
    // The local copy lives in the coroutine frame and keeps the cache alive while suspended, even
    // if this object goes away.
    const auto cache = cache_;
    auto marking = cache->projectionMarker(expectedEpoch);
    auto marker = co_await std::move(marking);
    co_return marker;
}

runtime::Async<void> PrivateNoteDetail::waitForProjectionAccess() const {
    if (const auto cache = cache_) {
        auto waiting = cache->waitForProjectionAccess();
        co_await std::move(waiting);
        co_return;
    }
    auto waiting = settings::VelmoraNorvalisNoteDetailAccessState::waitForSnapshotAccess(fallback_);
    co_await std::move(waiting);
}

}  // namespace norvalis::app::headless
