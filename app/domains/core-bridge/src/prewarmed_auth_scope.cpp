/*
 * Decides, under one mutex, which account scope may be published and whether projected data tied
 * to it is still current. A revalidation witness, a local proof, a managed gate and a detail lease
 * share that mutex, and a validation object judges the first three together. Callers take an epoch
 * or marker, do their work and hand it back; a value that no longer matches is refused. Steps that
 * close or reopen the gate first advance the bound publication fence outside the mutex. The
 * asynchronous entry points leave their waiting for the mutex to a blocking serial queue, while
 * the try variants answer busy.
 */
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"

#include <cassert>

#include "auth_scope_validation.hpp"
#include "auth_scope_witnesses.hpp"
#include "detail_access_lease.hpp"
#include "managed_projection_gate.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::core_bridge {

namespace {

using Gate = VelmoraNorvalisPrewarmedAuthScope::ManagedGate;
using LocalKind = LocalScopeProofState::Kind;

}  // namespace

// The invalidation handler is added here and not in the constructor, because no shared_ptr owns
// the object while it is being constructed, so there would be nothing to take a weak reference
// from.
std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> VelmoraNorvalisPrewarmedAuthScope::create(
    std::shared_ptr<accounts::HostedAccountAuthority> hostedAccountAuthority,
    std::function<void()> beforeProjectionLockWait, std::function<std::uint64_t()> uptimeNanoseconds,
    runtime::SerialQueue snapshotQueue) {
    std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> cache(
        new VelmoraNorvalisPrewarmedAuthScope(hostedAccountAuthority, std::move(beforeProjectionLockWait),
                                              std::move(uptimeNanoseconds), std::move(snapshotQueue)));
    if (hostedAccountAuthority) {
        // The weak reference keeps the handler from holding the cache alive; once the cache is
        // gone the handler does nothing. The epoch it receives is ignored, so an invalidation for
        // any account closes the gate.
        std::weak_ptr<VelmoraNorvalisPrewarmedAuthScope> weak = cache;
        hostedAccountAuthority->addInvalidationHandler([weak](const accounts::HostedAccountEpoch&) {
            if (auto alive = weak.lock()) alive->advanceManagedEpoch();
        });
    }
    return cache;
}

// Members are initialised in their declaration order, and that order matters here:
// hostedAccountAuthority_ has to be set before the witness and the proof are told whether it is
// null, and the witness, the proof and the gate have to exist before the validation takes
// references to them.
VelmoraNorvalisPrewarmedAuthScope::VelmoraNorvalisPrewarmedAuthScope(
    std::shared_ptr<accounts::HostedAccountAuthority> authority, std::function<void()> beforeProjectionLockWait,
    std::function<std::uint64_t()> uptimeNanoseconds, runtime::SerialQueue snapshotQueue)
    : beforeProjectionLockWait_(std::move(beforeProjectionLockWait)),
      hostedAccountAuthority_(std::move(authority)),
      snapshotQueue_(std::move(snapshotQueue)),
      projectionNamespace_(support::randomUUIDText()),
      revalidation_(std::make_unique<AuthRevalidationWitness>(hostedAccountAuthority_ != nullptr)),
      localProof_(std::make_unique<LocalScopeProof>(hostedAccountAuthority_ != nullptr)),
      gate_(std::make_unique<ManagedProjectionGate>()),
      detail_(std::make_unique<DetailAccessLease>(std::move(uptimeNanoseconds))),
      validation_(std::make_unique<AuthScopeValidation>(*revalidation_, *localProof_, *gate_)) {
    // The entry points may wait for the lock: never on an actor-kind queue.
    assert(snapshotQueue_.kind() == runtime::SerialQueue::Kind::blocking);
}

// Defined here, where the types behind the unique_ptr members are complete; a default in the
// header would need their full definitions there.
VelmoraNorvalisPrewarmedAuthScope::~VelmoraNorvalisPrewarmedAuthScope() = default;

// ---------------------------------------------------------------------------
// Lock held

void VelmoraNorvalisPrewarmedAuthScope::clearScopeStateLocked() {
    // Forgets what was learned about the scope and who was refreshing it. The gate itself is not
    // closed, so a caller that also wants that uses closeGateLocked.
    revalidation_->clear();
    localProof_->clear();
    gate_->dropRefreshOwner();
    detail_->clear();
}

// The caller holds lock_ and is expected to have come through the stable-epoch procedure where a
// fence may be bound, since nothing here advances the fence.
void VelmoraNorvalisPrewarmedAuthScope::closeGateLocked() {
    gate_->close();
    detail_->bumpRevision();
    clearScopeStateLocked();
}

// ---------------------------------------------------------------------------
// Stable-epoch procedure

std::pair<std::unique_lock<std::mutex>, VelmoraNorvalisPrewarmedAuthScope::Fence>
VelmoraNorvalisPrewarmedAuthScope::lockStableEpoch() {
    // Returns with lock_ held and with the epoch known to be the one seen before the fence was
    // advanced. If another thread changes any part of the epoch while the lock is open, the
    // comparison fails and the whole round starts again, so there is no fixed number of rounds.
    for (;;) {
        std::unique_lock guard(lock_);
        const CompositeEpoch before = validation_->compositeEpoch();
        // Read again in each round, because another thread may have bound a different fence while
        // the lock was open.
        Fence fence = gate_->boundFence();
        guard.unlock();
        // The fence is advanced with the lock released, so whatever it waits for or calls does not
        // run under lock_.
        if (fence) fence->advance();
        guard.lock();
        if (validation_->compositeEpoch() == before) return {std::move(guard), std::move(fence)};
        guard.unlock();
        // A lost round advances the fence it used once more before retrying. With one interruption
        // the fence is thus advanced twice in the first round and once in the second.
        if (fence) fence->advance();
    }
}

// ---------------------------------------------------------------------------
// Locked operations

void VelmoraNorvalisPrewarmedAuthScope::Locked::clearScopeStateLocked() { cache_.clearScopeStateLocked(); }

std::uint64_t VelmoraNorvalisPrewarmedAuthScope::Locked::beginRevalidation(bool allowColdLocalProof) {
    return cache_.revalidation_->begin(allowColdLocalProof);
}

// Closes the gate whether or not the caller was up to date. The flag only reports whether the
// caller's view was the current one, and the epoch returned is the one after the close.
std::pair<VelmoraNorvalisCompositeAuthorityEpoch, bool>
VelmoraNorvalisPrewarmedAuthScope::Locked::invalidateManagedScope(
    const account_contract::VelmoraAuthScopeFingerprint& scope, std::uint64_t expectedGateEpoch) {
    auto& c = cache_;
    const auto* ready = c.gate_->ready();
    const bool gateMismatch = (ready && ready->scope != scope) || c.gate_->isUnmanaged();
    const auto local = c.localProof_->state();
    const bool localMismatch = local.kind == LocalKind::proven && *local.scope != scope;
    const auto observation = c.revalidation_->observation();
    // Worked out before the close, which clears the observation and the proof compared here. With
    // the gate at epoch 4 and ready for scope A, a call for scope B with epoch 4 yields false
    // through gateMismatch. A missing observation or an unproven local scope does not count as a
    // mismatch.
    const bool wasCurrent = expectedGateEpoch == c.gate_->epoch() && !gateMismatch && !localMismatch &&
                            !c.revalidation_->authoritativelyMissing() && (!observation || observation->scope == scope);
    c.closeGateLocked();
    return {c.validation_->compositeEpoch(), wasCurrent};
}

// Whether a revalidation is in flight is read under the same lock as the gate's decision, so it
// cannot change in between.
std::optional<std::uint64_t> VelmoraNorvalisPrewarmedAuthScope::Locked::beginManagedProjectionRefresh(
    const std::optional<CompositeEpoch>& expected) {
    return cache_.gate_->beginRefresh(expected, cache_.revalidation_->inFlight());
}

// ---------------------------------------------------------------------------
// Scope state

std::optional<std::uint64_t> VelmoraNorvalisPrewarmedAuthScope::synchronizeHostedAccountBody() {
    // Proves the authority's active account as the local scope and answers the proof's generation.
    // Without an authority or an active state it answers nothing and leaves the existing proof as
    // it was.
    if (!hostedAccountAuthority_) return std::nullopt;
    const auto state = hostedAccountAuthority_->currentState();
    if (!state || !state->isActive()) return std::nullopt;
    const account_contract::VelmoraAuthScopeFingerprint scope = state->epoch().identity.scopeFingerprint;
    // The hook runs before the lock is taken; lock_ is not recursive, so a hook that calls back
    // into the cache would otherwise lock it twice.
    if (beforeProjectionLockWait_) beforeProjectionLockWait_();
    {
        std::lock_guard guard(lock_);
        // The same active state already proven: nothing to refresh.
        if (localProof_->proves(scope, state)) return localProof_->generation();
    }
    // The lock is given up between beginning and completing the refresh. The generation g links
    // the two, and completeLocalProof reads the authority's state afresh, so an account change in
    // the gap is noticed.
    const std::uint64_t g = withStableEpoch([](Locked& locked) { return locked.cache_.localProof_->beginRefresh(); });
    return completeLocalProof(
        accounts::HostedAccountScopeProbeResult{accounts::HostedAccountScopeProbeResult::fingerprint{scope}}, g);
}

// A fingerprint is accepted only if the authority still reports that same scope as active. Other
// results, and any result when there is no authority, reach the proof with a null state.
std::optional<std::uint64_t> VelmoraNorvalisPrewarmedAuthScope::completeLocalProof(
    const accounts::HostedAccountScopeProbeResult& result, std::uint64_t g) {
    std::shared_ptr<accounts::HostedAccountState> state;
    const auto* fingerprint = std::get_if<accounts::HostedAccountScopeProbeResult::fingerprint>(&result.value);
    if (fingerprint && hostedAccountAuthority_) {
        // Read without the cache's lock; a state that moved on leaves the
        // refresh in flight, so nothing proves the scope meanwhile.
        state = hostedAccountAuthority_->currentState();
        if (!state || !state->isActive() || state->epoch().identity.scopeFingerprint != fingerprint->scope) {
            return std::nullopt;
        }
    }
    std::lock_guard guard(lock_);
    return localProof_->complete(result, g, std::move(state));
}

// Runs a function on the snapshot queue and keeps queuedEntries_ raised from before it is queued
// until it has run. snapshot relies on that count to know whether it would overtake earlier work.
template <class F>
auto VelmoraNorvalisPrewarmedAuthScope::runQueued(F function) {
    // Ends the count once: right after the function ran, or when the work is
    // dropped without running.
    struct Counted {
        // Keeps the cache alive as long as the count is raised, even if every other owner lets go
        // while the work waits.
        std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> owner;
        bool ended = false;
        explicit Counted(std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> counted) : owner(std::move(counted)) {
            owner->queuedEntries_.fetch_add(1, std::memory_order_acq_rel);
        }
        // A copy would lower the count a second time for one raise.
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        void end() {
            // The exchange makes a second call harmless: after a normal run the destructor calls
            // end again and finds it done. If the function throws, the destructor is what lowers
            // the count.
            if (!std::exchange(ended, true)) owner->queuedEntries_.fetch_sub(1, std::memory_order_acq_rel);
        }
        ~Counted() { end(); }
    };
    // Counted sits behind a unique_ptr so the closure can be moved into the queue without moving
    // or destroying the counter itself.
    return snapshotQueue_.run(
        [counted = std::make_unique<Counted>(shared_from_this()), function = std::move(function)]() mutable {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                function();
                counted->end();
            } else {
                // The result is held back until the count is lowered, so a caller resumed with it
                // does not still see this entry as queued.
                auto result = function();
                counted->end();
                return result;
            }
        });
}

runtime::Async<std::optional<std::uint64_t>> VelmoraNorvalisPrewarmedAuthScope::synchronizeHostedAccount() {
    auto self = shared_from_this();
    return runQueued([self] { return self->synchronizeHostedAccountBody(); });
}

// Answers at once when it can and otherwise takes its turn in the queue, so a snapshot asked for
// after a queued synchronization sees its outcome.
runtime::Async<std::optional<account_contract::VelmoraAuthScopeFingerprint>>
VelmoraNorvalisPrewarmedAuthScope::snapshot() {
    auto self = shared_from_this();
    // Looked at when the snapshot is awaited, where it would join the queue:
    // with nothing of ours before it there and the lock free, the queue would
    // run it next and read the same.
    if (self->queuedEntries_.load(std::memory_order_acquire) == 0) {
        // Only tried, never waited for: this part runs wherever the coroutine is running, which
        // need not be a queue that may block. A taken lock sends the reading to the queue.
        std::unique_lock guard(self->lock_, std::try_to_lock);
        if (guard.owns_lock()) co_return self->validation_->publishableScope();
    }
    auto reading = runQueued([self] {
        std::lock_guard guard(self->lock_);
        return self->validation_->publishableScope();
    });
    co_return co_await std::move(reading);
}

// The lock is taken and dropped with nothing done in between. Completion means that the work
// queued earlier has run and that the lock was free at that moment; it reserves nothing
// afterwards.
runtime::Async<void> VelmoraNorvalisPrewarmedAuthScope::waitForProjectionAccess() {
    auto self = shared_from_this();
    return runQueued([self] {
        if (self->beforeProjectionLockWait_) self->beforeProjectionLockWait_();
        std::lock_guard guard(self->lock_);
    });
}

// The expected epoch is compared when the queue reaches this work, not when the caller asks, so a
// gate closed in the meantime gives no marker.
runtime::Async<std::optional<std::string>> VelmoraNorvalisPrewarmedAuthScope::projectionMarker(
    std::optional<CompositeEpoch> expectedEpoch) {
    auto self = shared_from_this();
    return runQueued([self, expectedEpoch] {
        if (self->beforeProjectionLockWait_) self->beforeProjectionLockWait_();
        return self->projectionMarkerIfCurrent(expectedEpoch);
    });
}

auto VelmoraNorvalisPrewarmedAuthScope::currentEpoch() -> CompositeEpoch {
    std::lock_guard guard(lock_);
    return validation_->compositeEpoch();
}

std::optional<account_contract::VelmoraAuthScopeFingerprint> VelmoraNorvalisPrewarmedAuthScope::publishableScope() {
    std::lock_guard guard(lock_);
    return validation_->publishableScope();
}

bool VelmoraNorvalisPrewarmedAuthScope::isObservationOpen(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    return revalidation_->isOpen(generation);
}

// Follows the same pattern as completeLocalProof: the authority is asked before lock_ is taken,
// and a scope that no longer matches returns false without touching the witness.
bool VelmoraNorvalisPrewarmedAuthScope::completeRevalidation(const accounts::HostedAccountScopeProbeResult& result,
                                                             std::uint64_t generation) {
    std::shared_ptr<accounts::HostedAccountState> state;
    const auto* fingerprint = std::get_if<accounts::HostedAccountScopeProbeResult::fingerprint>(&result.value);
    if (fingerprint && hostedAccountAuthority_) {
        state = hostedAccountAuthority_->currentState();
        if (!state || !state->isActive() || state->epoch().identity.scopeFingerprint != fingerprint->scope) {
            return false;
        }
    }
    std::lock_guard guard(lock_);
    return revalidation_->complete(result, generation, std::move(state));
}

void VelmoraNorvalisPrewarmedAuthScope::setAcceptedHostedAccountObservationHandler(
    std::function<void(std::uint64_t)> handler) {
    std::lock_guard guard(lock_);
    acceptedHostedAccountObservationHandler_ = std::move(handler);
}

// The handler is copied under the lock and called after it is released, so it may call back into
// the cache. A replacement set in the meantime takes effect from the next notification.
void VelmoraNorvalisPrewarmedAuthScope::notifyAcceptedObservation(std::uint64_t generation) {
    std::function<void(std::uint64_t)> handler;
    {
        std::lock_guard guard(lock_);
        // Only the latest finished proof is announced. Generation 3 stays silent once the proof
        // has moved to 4, and generation 4 stays silent while its refresh is still running.
        if (generation != localProof_->generation() || localProof_->refreshing()) return;
        handler = acceptedHostedAccountObservationHandler_;
    }
    if (handler) handler(generation);
}

// ---------------------------------------------------------------------------
// Managed gate

auto VelmoraNorvalisPrewarmedAuthScope::bindWidgetPublicationFence(Fence fence) -> CompositeEpoch {
    std::lock_guard guard(lock_);
    // Only when the gate reports a change are the detail revisions restarted and the scope state
    // cleared; otherwise what was learned so far is kept.
    if (gate_->bind(std::move(fence))) {
        detail_->restartRevisions();
        clearScopeStateLocked();
    }
    return validation_->compositeEpoch();
}

// Closes the gate unconditionally and answers the epoch that results. The authority's invalidation
// handler ends here too, so this may run on whatever thread reports an invalidation.
auto VelmoraNorvalisPrewarmedAuthScope::advanceManagedEpoch() -> CompositeEpoch {
    return withStableEpoch([](Locked& locked) {
        locked.cache_.closeGateLocked();
        return locked.cache_.validation_->compositeEpoch();
    });
}

// Opens the gate for a scope if nothing has moved since the caller took its epoch. All checks and
// the opening happen under one hold of the lock, and a refusal changes neither the gate nor the
// detail lease.
bool VelmoraNorvalisPrewarmedAuthScope::applyManagedProjection(
    const CompositeEpoch& expected, const account_contract::VelmoraAuthScopeFingerprint& scope, bool allowScopeChange) {
    return withStableEpoch([&](Locked& locked) {
        auto& c = locked.cache_;
        if (c.gate_->isUnmanaged()) return false;
        const auto epoch = c.gate_->epoch();
        // Epoch 0 is refused even when the caller also expects 0.
        if (epoch == 0 || epoch != expected.rawValue) return false;
        if (c.revalidation_->generation() != expected.authGeneration ||
            c.localProof_->generation() != expected.localGeneration ||
            c.gate_->projectionRevision() != expected.projectionRevision) {
            return false;
        }
        const auto resolved = c.validation_->resolvedScope();
        if (!resolved || *resolved != scope) return false;
        auto newEpoch = expected.rawValue;
        // The epoch moves only when a ready gate changes scope. At epoch 5, ready for A, applying
        // A again keeps 5; applying B gives 6 if a change is allowed and is refused otherwise. A
        // gate that was not ready opens at the expected epoch.
        if (const auto* ready = c.gate_->ready(); ready && ready->scope != scope) {
            if (!allowScopeChange) return false;
            newEpoch = expected.rawValue + 1;
        }
        c.gate_->open(Gate::ready{newEpoch, scope, c.revalidation_->generation(), c.localProof_->generation()});
        c.detail_->bumpRevision();
        c.detail_->open();
        return true;
    });
}

// Tells the caller the next step towards reopening the gate and changes nothing itself. The order
// of the checks matters: a stale epoch is invalid before anything else, and work still running is
// pending before its unfinished results are judged.
VelmoraNorvalisManagedAuthorityReconciliation VelmoraNorvalisPrewarmedAuthScope::reconcileManagedAuthority(
    const std::optional<CompositeEpoch>& expected, std::optional<std::uint64_t> owner) {
    using R = VelmoraNorvalisManagedAuthorityReconciliation;
    std::lock_guard guard(lock_);
    const auto* ready = gate_->ready();
    if (!expected || expected->rawValue != gate_->epoch() ||
        expected->projectionRevision != gate_->projectionRevision() || !ready) {
        return {R::invalid{}};
    }
    const auto& refreshOwner = gate_->refreshOwner();
    // A refresh holds up everyone but its owner. With refresh owner 7, a caller passing 7 goes on,
    // while one passing 8 or nothing gets pending.
    if (revalidation_->inFlight() || localProof_->refreshing() || (refreshOwner && owner != refreshOwner)) {
        return {R::pending{}};
    }
    if (revalidation_->authoritativelyMissing()) return {R::invalid{}};
    const auto observation = revalidation_->observation();
    if (!observation) return {R::revalidateAuth{}};
    if (observation->scope != ready->scope) return {R::invalid{}};
    const auto local = localProof_->state();
    switch (local.kind) {
        case LocalKind::proven:
            // A proven scope has to agree with the gate. An absent one cannot disagree, so it
            // shares the reopen answer below.
            if (*local.scope != ready->scope) return {R::invalid{}};
            [[fallthrough]];
        case LocalKind::absent:
            return {R::reopen{VelmoraNorvalisHostedAuthBinding{ready->scope, revalidation_->generation(),
                                                               localProof_->generation()}}};
        case LocalKind::unavailable: return {R::localProofUnavailable{}};
        case LocalKind::undetermined: break;
    }
    return {R::refreshLocalProof{}};
}

// Refuses with true when the gate or a known scope contradicts the request, and with false when
// nothing contradicts it but it cannot be confirmed at this moment, for example during a
// revalidation.
std::expected<VelmoraNorvalisCompositeAuthorityEpoch, VelmoraNorvalisPrewarmedAuthScope::ProjectionRefusal>
VelmoraNorvalisPrewarmedAuthScope::authorizeManagedProjection(
    const account_contract::VelmoraAuthScopeFingerprint& scope, std::uint64_t gateEpoch) {
    std::lock_guard guard(lock_);
    const auto* ready = gate_->ready();
    if (!ready || ready->epoch != gateEpoch || ready->scope != scope) return std::unexpected(ProjectionRefusal{true});
    const auto observation = revalidation_->observation();
    const auto local = localProof_->state();
    if ((observation && observation->scope != scope) || (local.kind == LocalKind::proven && *local.scope != scope)) {
        return std::unexpected(ProjectionRefusal{true});
    }
    const auto publishable = validation_->publishableScope();
    if (revalidation_->authoritativelyMissing() || revalidation_->inFlight() || localProof_->refreshing() ||
        gate_->refreshOwner() || !publishable || *publishable != scope || !validation_->isScopeValid(scope)) {
        return std::unexpected(ProjectionRefusal{false});
    }
    return validation_->compositeEpoch();
}

void VelmoraNorvalisPrewarmedAuthScope::completeManagedRefresh(std::uint64_t token) {
    std::lock_guard guard(lock_);
    gate_->completeRefresh(token);
}

bool VelmoraNorvalisPrewarmedAuthScope::isManagedScopeCurrent(const std::optional<CompositeEpoch>& expected) {
    std::lock_guard guard(lock_);
    return expected && *expected == validation_->compositeEpoch() && validation_->isManagedReadyScopeValid();
}

std::optional<std::string> VelmoraNorvalisPrewarmedAuthScope::currentProjectionMarker() {
    std::lock_guard guard(lock_);
    if (!gate_->ready() || !validation_->isManagedReadyScopeValid()) return std::nullopt;
    return gate_->projectionMarker(projectionNamespace_);
}

// The epoch comparison and the reading of the marker share one hold of the lock, so the marker
// cannot belong to a later epoch than the one checked.
std::optional<std::string> VelmoraNorvalisPrewarmedAuthScope::projectionMarkerIfCurrent(
    const std::optional<CompositeEpoch>& expected) {
    std::lock_guard guard(lock_);
    if (!expected || *expected != validation_->compositeEpoch() || !gate_->ready() ||
        !validation_->isManagedReadyScopeValid()) {
        return std::nullopt;
    }
    return gate_->projectionMarker(projectionNamespace_);
}

auto VelmoraNorvalisPrewarmedAuthScope::managedGate() -> ManagedGate {
    std::lock_guard guard(lock_);
    return gate_->gate();
}

// ---------------------------------------------------------------------------
// Detail access

void VelmoraNorvalisPrewarmedAuthScope::revokeDetailAccess() {
    std::lock_guard guard(lock_);
    detail_->revoke();
}

// The scope is validated under the same lock as the grant, so it cannot lapse between the two. A
// refusal leaves any earlier grant in place.
bool VelmoraNorvalisPrewarmedAuthScope::grantDetailAccess(const account_contract::VelmoraAuthScopeFingerprint& scope) {
    std::lock_guard guard(lock_);
    if (!validation_->isScopeValid(scope)) return false;
    detail_->grant();
    return true;
}

auto VelmoraNorvalisPrewarmedAuthScope::detailAccessState() -> DetailAccessState {
    std::lock_guard guard(lock_);
    detail_->expire();
    return detail_->state(validation_->isManagedReadyScopeValid(), projectionNamespace_);
}

// The lease is expired first and the state computed afresh, so the caller's expectations are
// compared with what holds now and not with what it read earlier.
bool VelmoraNorvalisPrewarmedAuthScope::holdDetailLease(bool expectedAvailable, const std::string& expectedMarker,
                                                        std::optional<std::uint64_t> deadlineNanoseconds) {
    std::lock_guard guard(lock_);
    detail_->expire();
    const auto state = detail_->state(validation_->isManagedReadyScopeValid(), projectionNamespace_);
    return detail_->hold(state, expectedAvailable, expectedMarker, deadlineNanoseconds);
}

bool VelmoraNorvalisPrewarmedAuthScope::releaseDetailLease(std::uint64_t deadlineNanoseconds) {
    std::lock_guard guard(lock_);
    return detail_->release(deadlineNanoseconds);
}

// ---------------------------------------------------------------------------
// Projection access

auto VelmoraNorvalisPrewarmedAuthScope::tryWithProjectionAccess(
    const std::optional<std::string>& expectedMarker, const std::function<bool(const ProjectionAccessFacts&)>& decision)
    -> ProjectionAccess {
    // Does not wait: a lock held elsewhere gives busy and the decision is not called. The caller
    // can tell this from a refusal and try again.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return ProjectionAccess::busy;
    detail_->expire();
    const bool readyValid = validation_->isManagedReadyScopeValid();
    ProjectionAccessFacts facts;
    facts.projectionCurrent =
        expectedMarker && *expectedMarker == gate_->projectionMarker(projectionNamespace_) && readyValid;
    auto detail = detail_->state(readyValid, projectionNamespace_);
    facts.detailAvailable = detail.available;
    facts.detailMarker = std::move(detail.detailMarker);
    facts.publishableScope = validation_->publishableScope();
    // The decision runs with lock_ held so its facts stay true until it returns. It must not call
    // back into a method that takes the lock.
    return decision(facts) ? ProjectionAccess::accepted : ProjectionAccess::refused;
}

auto VelmoraNorvalisPrewarmedAuthScope::tryWithCurrentProjection(const std::optional<std::string>& expectedMarker,
                                                                 const std::function<void()>& action)
    -> ProjectionAccess {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return ProjectionAccess::busy;
    detail_->expire();
    if (!expectedMarker || *expectedMarker != gate_->projectionMarker(projectionNamespace_) ||
        !validation_->isManagedReadyScopeValid()) {
        return ProjectionAccess::refused;
    }
    action();
    return ProjectionAccess::accepted;
}

// Unlike the try variants this waits for the lock. The commit runs before the lock is released, so
// the gate cannot close between the check and the commit; the commit must not take lock_ itself.
bool VelmoraNorvalisPrewarmedAuthScope::publishIfBindingCurrent(const std::optional<std::string>& binding,
                                                                const std::function<void()>& commit) {
    std::lock_guard guard(lock_);
    detail_->expire();
    if (!binding || *binding != gate_->projectionMarker(projectionNamespace_) ||
        !validation_->isManagedReadyScopeValid()) {
        return false;
    }
    commit();
    return true;
}

}  // namespace norvalis::app::core_bridge
