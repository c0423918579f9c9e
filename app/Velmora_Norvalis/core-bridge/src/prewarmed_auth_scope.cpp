/*
 * Decides, under one mutex, which account scope may be published, and hands out epochs and markers
 * by which callers notice a change. Two witnesses feed the decision, the observation from a
 * revalidation and the local proof, and each is stamped with a generation counter, so raising the
 * counter retires it. On top sits the managed gate: binding a fence closes it,
 * applyManagedProjection opens it for one scope, and an account invalidation closes it again under
 * a higher epoch. Methods ending in Locked expect the mutex to be held; the other methods take it
 * themselves.
 */
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"

#include <cassert>

#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app {

namespace {

using Gate = VelmoraNorvalisPrewarmedAuthScope::ManagedGate;

}  // namespace

std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> VelmoraNorvalisPrewarmedAuthScope::create(
    std::shared_ptr<HostedAccountAuthority> hostedAccountAuthority, std::function<void()> beforeProjectionLockWait,
    std::function<std::uint64_t()> uptimeNanoseconds, rt::SerialQueue snapshotQueue) {
    std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> cache(
        new VelmoraNorvalisPrewarmedAuthScope(hostedAccountAuthority, std::move(beforeProjectionLockWait),
                                              std::move(uptimeNanoseconds), std::move(snapshotQueue)));
    if (hostedAccountAuthority) {
        // The handler holds a weak pointer, so it does not keep the cache alive, and an
        // invalidation that comes after the cache is gone does nothing. It is registered here and
        // not in the constructor because a weak pointer needs the finished shared_ptr.
        std::weak_ptr<VelmoraNorvalisPrewarmedAuthScope> weak = cache;
        hostedAccountAuthority->addInvalidationHandler([weak](const HostedAccountEpoch&) {
            if (auto alive = weak.lock()) alive->advanceManagedEpoch();
        });
    }
    return cache;
}

// The random namespace starts each marker this instance makes. Without it, two instances at the
// same revision would produce equal markers, and one could accept a marker taken from the other.
VelmoraNorvalisPrewarmedAuthScope::VelmoraNorvalisPrewarmedAuthScope(std::shared_ptr<HostedAccountAuthority> authority,
                                                                     std::function<void()> beforeProjectionLockWait,
                                                                     std::function<std::uint64_t()> uptimeNanoseconds,
                                                                     rt::SerialQueue snapshotQueue)
    : beforeProjectionLockWait_(std::move(beforeProjectionLockWait)),
      hostedAccountAuthority_(std::move(authority)),
      uptimeNanoseconds_(std::move(uptimeNanoseconds)),
      snapshotQueue_(std::move(snapshotQueue)),
      projectionNamespace_(randomUUIDText()) {
    // The entry points may wait for the lock: never on an actor-kind queue.
    assert(snapshotQueue_.kind() == rt::SerialQueue::Kind::blocking);
}

// ---------------------------------------------------------------------------
// Derived values (lock held)

bool VelmoraNorvalisPrewarmedAuthScope::hostedStateAccepted(const std::shared_ptr<HostedAccountState>& state,
                                                            const VelmoraAuthScopeFingerprint& scope) const {
    // Without an authority the witnesses are stored with a null state, so null is accepted then.
    // With an authority, a witness without a state does not count.
    if (!state) return hostedAccountAuthority_ == nullptr;
    // The state is asked again on each use, so a witness stops counting once its account goes
    // inactive, even though no generation has moved.
    return state->isActive() && state->epoch().identity.scopeFingerprint == scope;
}

// An observation of an older generation is passed over and left in place. One whose account state
// is no longer accepted is dropped for good, so it takes another revalidation to get a scope, even
// if the state would match again later.
auto VelmoraNorvalisPrewarmedAuthScope::authObservationLocked() -> std::optional<AuthObservation> {
    if (!authObservation_ || authObservation_->generation != generation_) return std::nullopt;
    if (!hostedStateAccepted(authObservation_->hostedAccountState, authObservation_->scope)) {
        authObservation_.reset();
        return std::nullopt;
    }
    return authObservation_;
}

// Reads the one outcome completeLocalProof stored for the current generation. The three fields are
// compared with the counter, so raising it turns the answer into undetermined without clearing
// them. A proof whose hosted state is no longer accepted is dropped and also ends as undetermined,
// since absence and unavailability are not set beside a proof.
auto VelmoraNorvalisPrewarmedAuthScope::localProofLocked() -> LocalProofState {
    if (localProof_ && localProof_->generation == localProofGeneration_) {
        if (hostedStateAccepted(localProof_->hostedAccountState, localProof_->scope)) {
            return {LocalProofState::Kind::proven, localProof_->scope};
        }
        localProof_.reset();
    }
    if (localAbsence_ == localProofGeneration_) return {LocalProofState::Kind::absent, std::nullopt};
    if (localUnavailable_ == localProofGeneration_) return {LocalProofState::Kind::unavailable, std::nullopt};
    return {};
}

std::optional<VelmoraAuthScopeFingerprint> VelmoraNorvalisPrewarmedAuthScope::resolvedScopeLocked() {
    const auto local = localProofLocked();
    const auto proven = local.kind == LocalProofState::Kind::proven ? local.scope : std::nullopt;
    // While a revalidation runs no scope is resolved, except that before the first one has
    // completed a caller may have allowed the local proof to stand in.
    if (revalidationInFlight_) return allowColdLocalProofWhileRevalidating_ ? proven : std::nullopt;
    // Before any revalidation has completed the local proof is enough by itself. From then on an
    // observation is required as well.
    if (!hasCompletedRevalidation_) return proven;
    const auto observation = authObservationLocked();
    if (!observation) return std::nullopt;
    switch (local.kind) {
        case LocalProofState::Kind::proven:
            return *local.scope == observation->scope ? local.scope : std::nullopt;
        // A local signed-out result does not contradict the observation, so the observed scope
        // stands. An unavailable or undetermined local result gives no scope, because it cannot
        // confirm or rule out a conflict.
        case LocalProofState::Kind::absent: return observation->scope;
        default: return std::nullopt;
    }
}

std::optional<VelmoraAuthScopeFingerprint> VelmoraNorvalisPrewarmedAuthScope::publishableScopeLocked() {
    if (std::holds_alternative<Gate::closed>(managedGate_.value)) return std::nullopt;
    auto resolved = resolvedScopeLocked();
    if (const auto* ready = std::get_if<Gate::ready>(&managedGate_.value)) {
        // A ready gate vouches for the generations it was opened under. If it was opened at auth
        // generation 4 and beginRevalidation raises the counter to 5, nothing is published until
        // the gate is written again, even when the same scope resolves. An unmanaged gate skips
        // this check and passes the resolved scope on.
        if (!resolved || *resolved != ready->scope || ready->authGeneration != generation_ ||
            ready->localGeneration != localProofGeneration_) {
            return std::nullopt;
        }
    }
    return resolved;
}

std::uint64_t VelmoraNorvalisPrewarmedAuthScope::gateEpochLocked() const {
    if (const auto* closed = std::get_if<Gate::closed>(&managedGate_.value)) return closed->epoch;
    if (const auto* ready = std::get_if<Gate::ready>(&managedGate_.value)) return ready->epoch;
    // Zero stands for an unmanaged gate. Managed epochs start at 1, so boundFenceLocked and
    // applyManagedProjection can treat zero as having nothing to work on.
    return 0;
}

// Combines the gate epoch, both generations and the projection revision, so a change in one of
// them outdates an epoch taken earlier. The detail revision is left out: granting or revoking
// detail access does not disturb a projection in progress.
auto VelmoraNorvalisPrewarmedAuthScope::compositeEpochLocked() const -> CompositeEpoch {
    return {gateEpochLocked(), generation_, localProofGeneration_, projectionRevision_};
}

std::optional<VelmoraAuthScopeFingerprint> VelmoraNorvalisPrewarmedAuthScope::managedReadyScopeLocked() const {
    const auto* ready = std::get_if<Gate::ready>(&managedGate_.value);
    if (!ready || ready->authGeneration != generation_ || ready->localGeneration != localProofGeneration_) {
        return std::nullopt;
    }
    return ready->scope;
}

bool VelmoraNorvalisPrewarmedAuthScope::isScopeValidLocked(const VelmoraAuthScopeFingerprint& scope) {
    if (std::holds_alternative<Gate::closed>(managedGate_.value)) return false;
    // An unmanaged gate accepts any scope, so grantDetailAccess succeeds there. detailStateLocked
    // still reports detail as unavailable, since it asks for a ready gate.
    if (std::holds_alternative<Gate::legacyUnmanaged>(managedGate_.value)) return true;
    const auto ready = managedReadyScopeLocked();
    if (!ready || *ready != scope) return false;
    const auto resolved = resolvedScopeLocked();
    if (!resolved || *resolved != scope) return false;
    // Stored witnesses of the current generations must not name another scope,
    // whether or not their hosted state is still accepted.
    if (authObservation_ && authObservation_->generation == generation_ && authObservation_->scope != scope) return false;
    if (localProof_ && localProof_->generation == localProofGeneration_ && localProof_->scope != scope) return false;
    return true;
}

bool VelmoraNorvalisPrewarmedAuthScope::managedReadyScopeValidLocked() {
    const auto ready = managedReadyScopeLocked();
    return ready && isScopeValidLocked(*ready);
}

// The mark names a generation, so a refresh begun for an older one stops counting as in flight
// once the counter moves on.
bool VelmoraNorvalisPrewarmedAuthScope::localProofRefreshInFlightLocked() const {
    return localProofRefreshInFlightGeneration_ == localProofGeneration_;
}

std::string VelmoraNorvalisPrewarmedAuthScope::projectionMarkerLocked() const {
    return projectionNamespace_ + "." + std::to_string(projectionRevision_);
}

// The ".d." part keeps detail markers apart from projection markers: at revision 7 they end in
// ".d.7" and ".7". The marker is returned even when detail is unavailable, so callers can name the
// state they saw.
auto VelmoraNorvalisPrewarmedAuthScope::detailStateLocked() -> DetailAccessState {
    return {detailAvailable_ && managedReadyScopeValidLocked(),
            projectionNamespace_ + ".d." + std::to_string(detailRevision_)};
}

// No timer ends a lease; it ends when a method that calls this next takes the lock. Such methods
// must call it before reading the detail state, or they would report access whose deadline has
// passed. A deadline equal to the current uptime counts as passed.
void VelmoraNorvalisPrewarmedAuthScope::expireDetailLeaseLocked() {
    if (detailAvailable_ && detailLeaseDeadlineNanoseconds_ && uptimeNanoseconds_() >= *detailLeaseDeadlineNanoseconds_) {
        revokeDetailAccessLocked();
    }
}

void VelmoraNorvalisPrewarmedAuthScope::revokeDetailAccessLocked() {
    // Raised even when access was already off, so a detail marker handed out before the call no
    // longer matches.
    ++detailRevision_;
    detailAvailable_ = false;
    detailLeaseDeadlineNanoseconds_.reset();
}

void VelmoraNorvalisPrewarmedAuthScope::bumpRevisionsLocked() {
    ++projectionRevision_;
    ++detailRevision_;
}

// Raising both generations makes results still on their way fail their generation check.
// hasCompletedRevalidation_ is kept on purpose of the resolve rule: after a reset, a local proof
// alone does not bring a scope back. The revisions are not touched here; closeGateLocked raises
// them and bindWidgetPublicationFence sets them.
void VelmoraNorvalisPrewarmedAuthScope::clearScopeStateLocked() {
    ++generation_;
    ++localProofGeneration_;
    authObservation_.reset();
    localProof_.reset();
    localAbsence_.reset();
    localUnavailable_.reset();
    localProofRefreshInFlightGeneration_.reset();
    managedProjectionRefreshOwner_.reset();
    detailLeaseDeadlineNanoseconds_.reset();
    revalidationInFlight_ = false;
    authoritativeAuthMissing_ = false;
    detailAvailable_ = false;
}

void VelmoraNorvalisPrewarmedAuthScope::closeGateLocked() {
    // The new epoch is computed from the old gate before the assignment replaces it: ready at 3
    // becomes closed at 4, and an unmanaged gate becomes closed at 1.
    managedGate_ = Gate{Gate::closed{gateEpochLocked() + 1}};
    bumpRevisionsLocked();
    clearScopeStateLocked();
}

// ---------------------------------------------------------------------------
// Stable-epoch procedure

auto VelmoraNorvalisPrewarmedAuthScope::boundFenceLocked() const -> Fence {
    const bool managed = !std::holds_alternative<Gate::legacyUnmanaged>(managedGate_.value) && gateEpochLocked() != 0;
    return managed ? widgetPublicationFence_ : nullptr;
}

// Returns with the lock held and with the fence already advanced for the epoch that is in force.
// The fence is advanced with the lock released, so another thread may change the epoch in between.
// The caller must not hold lock_, since the mutex is not recursive.
std::pair<std::unique_lock<std::mutex>, VelmoraNorvalisPrewarmedAuthScope::Fence>
VelmoraNorvalisPrewarmedAuthScope::lockStableEpoch() {
    for (;;) {
        std::unique_lock guard(lock_);
        const CompositeEpoch before = compositeEpochLocked();
        Fence fence = boundFenceLocked();
        guard.unlock();
        if (fence) fence->advance();
        guard.lock();
        // Equal epochs prove that no generation, revision or gate change slipped in while the lock
        // was free. If beginRevalidation had raised the auth generation from 5 to 6 meanwhile, the
        // values would differ and the loop would start over with a fresh epoch and fence.
        if (compositeEpochLocked() == before) return {std::move(guard), std::move(fence)};
        guard.unlock();
        if (fence) fence->advance();
    }
}

// ---------------------------------------------------------------------------
// Locked operations

void VelmoraNorvalisPrewarmedAuthScope::Locked::clearScopeStateLocked() { cache_.clearScopeStateLocked(); }

std::uint64_t VelmoraNorvalisPrewarmedAuthScope::Locked::beginRevalidation(bool allowColdLocalProof) {
    auto& c = cache_;
    // The new generation makes completeRevalidation refuse the result of an earlier run. It also
    // stops a ready gate from matching, so publishing pauses although the gate is not closed.
    ++c.generation_;
    c.authObservation_.reset();
    c.revalidationInFlight_ = true;
    // Permission to use a cold local proof carries over when a second revalidation starts before
    // the first has completed, even if the second caller does not ask for it. After a first
    // completion it can no longer be given.
    c.allowColdLocalProofWhileRevalidating_ =
        !c.hasCompletedRevalidation_ && (allowColdLocalProof || c.allowColdLocalProofWhileRevalidating_);
    return c.generation_;
}

std::pair<VelmoraNorvalisCompositeAuthorityEpoch, bool> VelmoraNorvalisPrewarmedAuthScope::Locked::invalidateManagedScope(
    const VelmoraAuthScopeFingerprint& scope, std::uint64_t expectedGateEpoch) {
    auto& c = cache_;
    const auto* ready = std::get_if<Gate::ready>(&c.managedGate_.value);
    // An unmanaged gate counts as a mismatch, since it has no scope that could be invalidated.
    const bool gateMismatch =
        (ready && ready->scope != scope) || std::holds_alternative<Gate::legacyUnmanaged>(c.managedGate_.value);
    const auto local = c.localProofLocked();
    const bool localMismatch = local.kind == LocalProofState::Kind::proven && *local.scope != scope;
    const auto observation = c.authObservationLocked();
    // This must be worked out before closeGateLocked, which raises the epoch and clears the
    // witnesses being compared. A missing observation does not count against the scope; one that
    // names another scope does.
    const bool wasCurrent = expectedGateEpoch == c.gateEpochLocked() && !gateMismatch && !localMismatch &&
                            !c.authoritativeAuthMissing_ && (!observation || observation->scope == scope);
    // The gate closes whether or not the scope was current. The flag returned beside the new epoch
    // tells the caller which case it was.
    c.closeGateLocked();
    return {c.compositeEpochLocked(), wasCurrent};
}

std::optional<std::uint64_t> VelmoraNorvalisPrewarmedAuthScope::Locked::beginManagedProjectionRefresh(
    const std::optional<CompositeEpoch>& expected) {
    auto& c = cache_;
    // One refresh may own the projection at a time, and none starts during a revalidation. Just
    // the gate epoch and projection revision are compared, so a refresh can also start after the
    // generations have moved under a ready gate.
    if (c.managedProjectionRefreshOwner_ || c.revalidationInFlight_ || !expected ||
        expected->rawValue != c.gateEpochLocked() || !std::holds_alternative<Gate::ready>(c.managedGate_.value) ||
        expected->projectionRevision != c.projectionRevision_) {
        return std::nullopt;
    }
    // The counter is not reset when the scope state is cleared, so a token is not reused. A late
    // completion with token 3 leaves owner 4 in place.
    c.managedProjectionRefreshOwner_ = ++c.managedProjectionRefreshGeneration_;
    return c.managedProjectionRefreshOwner_;
}

// ---------------------------------------------------------------------------
// Scope state

std::optional<std::uint64_t> VelmoraNorvalisPrewarmedAuthScope::synchronizeHostedAccountBody() {
    if (!hostedAccountAuthority_) return std::nullopt;
    const auto state = hostedAccountAuthority_->currentState();
    if (!state || !state->isActive()) return std::nullopt;
    const VelmoraAuthScopeFingerprint scope = state->epoch().identity.scopeFingerprint;
    // Called with the lock free, so the hook may block or use the cache without deadlocking on
    // this thread.
    if (beforeProjectionLockWait_) beforeProjectionLockWait_();
    {
        std::lock_guard guard(lock_);
        // The same active state already proven: nothing to refresh.
        if (!localProofRefreshInFlightLocked() && localProof_ && localProof_->scope == scope &&
            localProof_->hostedAccountState == state) {
            return localProofGeneration_;
        }
    }
    const std::uint64_t g = withStableEpoch([](Locked& locked) {
        auto& c = locked.cache_;
        // A new generation opens the refresh and drops the old outcome. Until completeLocalProof
        // fills it, the local answer is undetermined, and a gate opened under the previous
        // generation no longer matches.
        const auto next = ++c.localProofGeneration_;
        c.localProofRefreshInFlightGeneration_ = next;
        c.localProof_.reset();
        c.localAbsence_.reset();
        c.localUnavailable_.reset();
        return next;
    });
    // Runs after the stable-epoch section because completeLocalProof takes the lock itself.
    return completeLocalProof(HostedAccountScopeProbeResult{HostedAccountScopeProbeResult::fingerprint{scope}}, g);
}

std::optional<std::uint64_t> VelmoraNorvalisPrewarmedAuthScope::completeLocalProof(
    const HostedAccountScopeProbeResult& result, std::uint64_t g) {
    std::shared_ptr<HostedAccountState> state;
    const auto* fingerprint = std::get_if<HostedAccountScopeProbeResult::fingerprint>(&result.value);
    if (fingerprint && hostedAccountAuthority_) {
        // Read without the cache's lock; a state that moved on leaves the
        // refresh in flight, so nothing proves the scope meanwhile.
        state = hostedAccountAuthority_->currentState();
        if (!state || !state->isActive() || state->epoch().identity.scopeFingerprint != fingerprint->scope) {
            return std::nullopt;
        }
    }
    std::lock_guard guard(lock_);
    // Accepts one completion per refresh. A result for an older generation fails the first test,
    // and a second result for the same one fails the other, because the first completion cleared
    // the mark.
    if (g != localProofGeneration_ || localProofRefreshInFlightGeneration_ != g) return std::nullopt;
    localProofRefreshInFlightGeneration_.reset();
    localProof_.reset();
    localAbsence_.reset();
    localUnavailable_.reset();
    // One of the three outcomes is stored: a proof, an absence when signed out, or unavailable for
    // whatever remains. localProofLocked relies on the other two being empty.
    if (fingerprint) {
        localProof_ = LocalProof{fingerprint->scope, g, std::move(state)};
    } else if (std::holds_alternative<HostedAccountScopeProbeResult::signedOut>(result.value)) {
        localAbsence_ = g;
    } else {
        localUnavailable_ = g;
    }
    return g;
}

rt::Async<std::optional<std::uint64_t>> VelmoraNorvalisPrewarmedAuthScope::synchronizeHostedAccount() {
    // The captured pointer keeps the cache alive until the queued work has run. The other queued
    // entry points do the same.
    auto self = shared_from_this();
    return snapshotQueue_.run([self] { return self->synchronizeHostedAccountBody(); });
}

rt::Async<std::optional<VelmoraAuthScopeFingerprint>> VelmoraNorvalisPrewarmedAuthScope::snapshot() {
    auto self = shared_from_this();
    return snapshotQueue_.run([self] {
        std::lock_guard guard(self->lock_);
        return self->publishableScopeLocked();
    });
}

rt::Async<void> VelmoraNorvalisPrewarmedAuthScope::waitForProjectionAccess() {
    auto self = shared_from_this();
    return snapshotQueue_.run([self] {
        if (self->beforeProjectionLockWait_) self->beforeProjectionLockWait_();
        // Taking and dropping the lock is the whole wait: the result arrives once the current
        // holder is done. It reserves nothing, so a caller that was told busy has to try again and
        // may be told busy again.
        std::lock_guard guard(self->lock_);
    });
}

rt::Async<std::optional<std::string>> VelmoraNorvalisPrewarmedAuthScope::projectionMarker(
    std::optional<CompositeEpoch> expectedEpoch) {
    auto self = shared_from_this();
    // The epoch is captured by value and compared when the job runs, so a change that happens
    // while the job is queued gives no marker.
    return snapshotQueue_.run([self, expectedEpoch] {
        if (self->beforeProjectionLockWait_) self->beforeProjectionLockWait_();
        return self->projectionMarkerIfCurrent(expectedEpoch);
    });
}

auto VelmoraNorvalisPrewarmedAuthScope::currentEpoch() -> CompositeEpoch {
    std::lock_guard guard(lock_);
    return compositeEpochLocked();
}

std::optional<VelmoraAuthScopeFingerprint> VelmoraNorvalisPrewarmedAuthScope::publishableScope() {
    std::lock_guard guard(lock_);
    return publishableScopeLocked();
}

bool VelmoraNorvalisPrewarmedAuthScope::isObservationOpen(std::uint64_t generation) {
    std::lock_guard guard(lock_);
    return generation == generation_ && revalidationInFlight_;
}

bool VelmoraNorvalisPrewarmedAuthScope::completeRevalidation(const HostedAccountScopeProbeResult& result,
                                                             std::uint64_t generation) {
    std::shared_ptr<HostedAccountState> state;
    const auto* fingerprint = std::get_if<HostedAccountScopeProbeResult::fingerprint>(&result.value);
    // The account state is read before taking the lock. A fingerprint that does not match the
    // active account returns false here and leaves the revalidation in flight, so it can still be
    // completed by another result.
    if (fingerprint && hostedAccountAuthority_) {
        state = hostedAccountAuthority_->currentState();
        if (!state || !state->isActive() || state->epoch().identity.scopeFingerprint != fingerprint->scope) {
            return false;
        }
    }
    std::lock_guard guard(lock_);
    // Set before the generation check, so even a result that came too late ends the period in
    // which a local proof is enough by itself.
    hasCompletedRevalidation_ = true;
    allowColdLocalProofWhileRevalidating_ = false;
    if (generation != generation_ || !revalidationInFlight_) return false;
    if (std::holds_alternative<HostedAccountScopeProbeResult::signedOut>(result.value)) {
        authObservation_.reset();
        authoritativeAuthMissing_ = true;
    } else if (std::holds_alternative<HostedAccountScopeProbeResult::unavailable>(result.value)) {
        // An unavailable result drops the observation but says nothing about being signed out, so
        // authoritativeAuthMissing_ keeps its value. The revalidation still ends and the call
        // returns true.
        authObservation_.reset();
    } else {
        // The account may have gone inactive between the read above and taking the lock, so it is
        // checked once more before the observation is stored.
        if (state && !state->isActive()) return false;
        authObservation_ = AuthObservation{fingerprint->scope, generation_, std::move(state)};
        authoritativeAuthMissing_ = false;
    }
    revalidationInFlight_ = false;
    return true;
}

void VelmoraNorvalisPrewarmedAuthScope::setAcceptedHostedAccountObservationHandler(
    std::function<void(std::uint64_t)> handler) {
    std::lock_guard guard(lock_);
    acceptedHostedAccountObservationHandler_ = std::move(handler);
}

void VelmoraNorvalisPrewarmedAuthScope::notifyAcceptedObservation(std::uint64_t generation) {
    std::function<void(std::uint64_t)> handler;
    {
        std::lock_guard guard(lock_);
        if (generation != localProofGeneration_ || localProofRefreshInFlightLocked()) return;
        // The handler is copied under the lock and called after it is released, so it can call
        // back into the cache, and replacing the handler meanwhile does not affect this call.
        handler = acceptedHostedAccountObservationHandler_;
    }
    if (handler) handler(generation);
}

// ---------------------------------------------------------------------------
// Managed gate

auto VelmoraNorvalisPrewarmedAuthScope::bindWidgetPublicationFence(Fence fence) -> CompositeEpoch {
    std::lock_guard guard(lock_);
    // The first fence bound stays; a later call keeps it and drops its own argument.
    if (!widgetPublicationFence_) widgetPublicationFence_ = std::move(fence);
    // Just an unmanaged gate is converted, to closed at epoch 1 with both revisions at 1. On a
    // gate that is already managed the call returns the current epoch and leaves the state as it
    // is.
    if (std::holds_alternative<Gate::legacyUnmanaged>(managedGate_.value)) {
        managedGate_ = Gate{Gate::closed{1}};
        projectionRevision_ = 1;
        detailRevision_ = 1;
        clearScopeStateLocked();
    }
    return compositeEpochLocked();
}

// Also run by the account invalidation handler. It takes the lock and may advance the fence, so it
// must not be called with lock_ held. An unmanaged gate ends up closed as well.
auto VelmoraNorvalisPrewarmedAuthScope::advanceManagedEpoch() -> CompositeEpoch {
    return withStableEpoch([](Locked& locked) {
        locked.cache_.closeGateLocked();
        return locked.cache_.compositeEpochLocked();
    });
}

bool VelmoraNorvalisPrewarmedAuthScope::applyManagedProjection(const CompositeEpoch& expected,
                                                               const VelmoraAuthScopeFingerprint& scope,
                                                               bool allowScopeChange) {
    return withStableEpoch([&](Locked& locked) {
        auto& c = locked.cache_;
        if (std::holds_alternative<Gate::legacyUnmanaged>(c.managedGate_.value)) return false;
        const auto epoch = c.gateEpochLocked();
        if (epoch == 0 || epoch != expected.rawValue) return false;
        // All four parts of the epoch must still be the ones the caller started from. A
        // revalidation begun since then raises the auth generation, and the projection is refused
        // although the gate epoch is unchanged.
        if (c.generation_ != expected.authGeneration || c.localProofGeneration_ != expected.localGeneration ||
            c.projectionRevision_ != expected.projectionRevision) {
            return false;
        }
        const auto resolved = c.resolvedScopeLocked();
        if (!resolved || *resolved != scope) return false;
        // The epoch rises just when a ready gate changes scope. Closed at 4 opens as ready at 4,
        // and applying the same scope again keeps 4; another scope needs allowScopeChange and
        // gives 5.
        auto newEpoch = expected.rawValue;
        if (const auto* ready = std::get_if<Gate::ready>(&c.managedGate_.value); ready && ready->scope != scope) {
            if (!allowScopeChange) return false;
            newEpoch = expected.rawValue + 1;
        }
        c.managedGate_ = Gate{Gate::ready{newEpoch, scope, c.generation_, c.localProofGeneration_}};
        // The gate takes the current generations first, then new revisions outdate the markers
        // handed out for the previous projection.
        c.bumpRevisionsLocked();
        c.detailAvailable_ = true;
        return true;
    });
}

VelmoraNorvalisManagedAuthorityReconciliation VelmoraNorvalisPrewarmedAuthScope::reconcileManagedAuthority(
    const std::optional<CompositeEpoch>& expected, std::optional<std::uint64_t> owner) {
    using R = VelmoraNorvalisManagedAuthorityReconciliation;
    std::lock_guard guard(lock_);
    const auto* ready = std::get_if<Gate::ready>(&managedGate_.value);
    // Generations are left out of this comparison on purpose of the task: a gate whose generations
    // have moved is what this method sorts out. It names the next step and leaves the gate as it
    // is.
    if (!expected || expected->rawValue != gateEpochLocked() || expected->projectionRevision != projectionRevision_ ||
        !ready) {
        return {R::invalid{}};
    }
    // Work in progress is answered before the witnesses are judged, since they may be about to
    // change. The holder of the refresh token passes its own token and is not held up by itself.
    if (revalidationInFlight_ || localProofRefreshInFlightLocked() ||
        (managedProjectionRefreshOwner_ && owner != managedProjectionRefreshOwner_)) {
        return {R::pending{}};
    }
    if (authoritativeAuthMissing_) return {R::invalid{}};
    const auto observation = authObservationLocked();
    if (!observation) return {R::revalidateAuth{}};
    if (observation->scope != ready->scope) return {R::invalid{}};
    const auto local = localProofLocked();
    switch (local.kind) {
        case LocalProofState::Kind::proven:
            if (*local.scope != ready->scope) return {R::invalid{}};
            [[fallthrough]];
        case LocalProofState::Kind::absent:
            // The binding carries the current generations, not the ones stored in the gate. A
            // locally signed-out result is enough here, by the same rule as in
            // resolvedScopeLocked.
            return {R::reopen{VelmoraNorvalisHostedAuthBinding{ready->scope, generation_, localProofGeneration_}}};
        case LocalProofState::Kind::unavailable: return {R::localProofUnavailable{}};
        case LocalProofState::Kind::undetermined: break;
    }
    return {R::refreshLocalProof{}};
}

std::expected<VelmoraNorvalisCompositeAuthorityEpoch, VelmoraNorvalisPrewarmedAuthScope::ProjectionRefusal>
VelmoraNorvalisPrewarmedAuthScope::authorizeManagedProjection(const VelmoraAuthScopeFingerprint& scope,
                                                              std::uint64_t gateEpoch) {
    std::lock_guard guard(lock_);
    const auto* ready = std::get_if<Gate::ready>(&managedGate_.value);
    // Refusals come in two kinds. True means that the gate or a witness contradicts the request;
    // false, below, means that no contradiction was found but the state does not allow a
    // projection at this moment.
    if (!ready || ready->epoch != gateEpoch || ready->scope != scope) return std::unexpected(ProjectionRefusal{true});
    const auto observation = authObservationLocked();
    const auto local = localProofLocked();
    if ((observation && observation->scope != scope) ||
        (local.kind == LocalProofState::Kind::proven && *local.scope != scope)) {
        return std::unexpected(ProjectionRefusal{true});
    }
    const auto publishable = publishableScopeLocked();
    if (authoritativeAuthMissing_ || revalidationInFlight_ || localProofRefreshInFlightLocked() ||
        managedProjectionRefreshOwner_ || !publishable || *publishable != scope || !isScopeValidLocked(scope)) {
        return std::unexpected(ProjectionRefusal{false});
    }
    return compositeEpochLocked();
}

void VelmoraNorvalisPrewarmedAuthScope::completeManagedRefresh(std::uint64_t token) {
    std::lock_guard guard(lock_);
    // An outdated token is ignored, so a refresh that was overtaken cannot release its successor.
    if (managedProjectionRefreshOwner_ == token) managedProjectionRefreshOwner_.reset();
}

bool VelmoraNorvalisPrewarmedAuthScope::isManagedScopeCurrent(const std::optional<CompositeEpoch>& expected) {
    std::lock_guard guard(lock_);
    return expected && *expected == compositeEpochLocked() && managedReadyScopeValidLocked();
}

std::optional<std::string> VelmoraNorvalisPrewarmedAuthScope::currentProjectionMarker() {
    std::lock_guard guard(lock_);
    if (!std::holds_alternative<Gate::ready>(managedGate_.value) || !managedReadyScopeValidLocked()) return std::nullopt;
    return projectionMarkerLocked();
}

std::optional<std::string> VelmoraNorvalisPrewarmedAuthScope::projectionMarkerIfCurrent(
    const std::optional<CompositeEpoch>& expected) {
    std::lock_guard guard(lock_);
    // The whole epoch has to match and the ready scope must still hold, so a marker is not given
    // out for a projection that changed after the caller read its epoch.
    if (!expected || *expected != compositeEpochLocked() || !std::holds_alternative<Gate::ready>(managedGate_.value) ||
        !managedReadyScopeValidLocked()) {
        return std::nullopt;
    }
    return projectionMarkerLocked();
}

auto VelmoraNorvalisPrewarmedAuthScope::managedGate() -> ManagedGate {
    std::lock_guard guard(lock_);
    return managedGate_;
}

// ---------------------------------------------------------------------------
// Detail access

void VelmoraNorvalisPrewarmedAuthScope::revokeDetailAccess() {
    std::lock_guard guard(lock_);
    revokeDetailAccessLocked();
}

bool VelmoraNorvalisPrewarmedAuthScope::grantDetailAccess(const VelmoraAuthScopeFingerprint& scope) {
    std::lock_guard guard(lock_);
    // A refused scope changes nothing: existing access, its marker and its lease stay as they
    // were.
    if (!isScopeValidLocked(scope)) return false;
    ++detailRevision_;
    detailAvailable_ = true;
    // A new grant has no deadline; holdDetailLease can add one later. The raised revision outdates
    // detail markers from before the grant.
    detailLeaseDeadlineNanoseconds_.reset();
    return true;
}

auto VelmoraNorvalisPrewarmedAuthScope::detailAccessState() -> DetailAccessState {
    std::lock_guard guard(lock_);
    expireDetailLeaseLocked();
    return detailStateLocked();
}

bool VelmoraNorvalisPrewarmedAuthScope::holdDetailLease(bool expectedAvailable, const std::string& expectedMarker,
                                                        std::optional<std::uint64_t> deadlineNanoseconds) {
    std::lock_guard guard(lock_);
    expireDetailLeaseLocked();
    const auto state = detailStateLocked();
    // The caller has to name the exact state it last saw. The marker changes with each grant and
    // revocation, so a lease cannot be attached to a later grant by mistake.
    if (!detailAvailable_ || state.available != expectedAvailable || state.detailMarker != expectedMarker) return false;
    // No deadline means holding without a time limit, so a deadline set earlier is removed.
    if (!deadlineNanoseconds) {
        detailLeaseDeadlineNanoseconds_.reset();
        return true;
    }
    // A deadline already reached is refused and an earlier lease stays untouched. At uptime 500, a
    // deadline of 500 is refused and 501 is stored.
    if (uptimeNanoseconds_() >= *deadlineNanoseconds) return false;
    detailLeaseDeadlineNanoseconds_ = deadlineNanoseconds;
    return true;
}

bool VelmoraNorvalisPrewarmedAuthScope::releaseDetailLease(std::uint64_t deadlineNanoseconds) {
    std::lock_guard guard(lock_);
    // The deadline doubles as the identity of the lease. If a lease until 501 was replaced by one
    // until 900, releasing 501 returns false and access stays; releasing 900 revokes it.
    if (!detailAvailable_ || detailLeaseDeadlineNanoseconds_ != deadlineNanoseconds) return false;
    revokeDetailAccessLocked();
    return true;
}

// ---------------------------------------------------------------------------
// Projection access

auto VelmoraNorvalisPrewarmedAuthScope::tryWithProjectionAccess(
    const std::optional<std::string>& expectedMarker, const std::function<bool(const ProjectionAccessFacts&)>& decision)
    -> ProjectionAccess {
    // Does not wait: a held lock is reported as busy, and the caller can use
    // waitForProjectionAccess before trying again.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return ProjectionAccess::busy;
    expireDetailLeaseLocked();
    ProjectionAccessFacts facts;
    facts.projectionCurrent = expectedMarker && *expectedMarker == projectionMarkerLocked() && managedReadyScopeValidLocked();
    auto detail = detailStateLocked();
    facts.detailAvailable = detail.available;
    facts.detailMarker = std::move(detail.detailMarker);
    facts.publishableScope = publishableScopeLocked();
    // The decision runs with the lock held, so the facts stay true until it returns. It must not
    // call back into a method of this cache that takes the lock.
    return decision(facts) ? ProjectionAccess::accepted : ProjectionAccess::refused;
}

auto VelmoraNorvalisPrewarmedAuthScope::tryWithCurrentProjection(const std::optional<std::string>& expectedMarker,
                                                                 const std::function<void()>& action)
    -> ProjectionAccess {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return ProjectionAccess::busy;
    expireDetailLeaseLocked();
    if (!expectedMarker || *expectedMarker != projectionMarkerLocked() || !managedReadyScopeValidLocked()) {
        return ProjectionAccess::refused;
    }
    // Runs under the lock, so the projection cannot be replaced while the action uses it. Keep it
    // short: other callers get busy or wait meanwhile.
    action();
    return ProjectionAccess::accepted;
}

// Unlike the two methods above, this one waits for the lock. The check and the commit share one
// locked section, so the binding cannot go out of date between them; commit must not use a method
// here that locks. False means that commit was not run.
bool VelmoraNorvalisPrewarmedAuthScope::publishIfBindingCurrent(const std::optional<std::string>& binding,
                                                                const std::function<void()>& commit) {
    std::lock_guard guard(lock_);
    expireDetailLeaseLocked();
    if (!binding || *binding != projectionMarkerLocked() || !managedReadyScopeValidLocked()) return false;
    commit();
    return true;
}

}  // namespace norvalis::app
