// The sign-in's authority: what the readiness probe and the loss of the
// account scope both move, on the runtime's actor.

#include "signin_authority.hpp"

#include <cassert>
#include <utility>

namespace norvalis::app::headless {

// The runtime and the state are held by reference and must outlive this object. The starting epoch
// goes into the shared state at once.
SigninAuthority::SigninAuthority(const RuntimeHost& runtime, Host host, SigninState& state, std::optional<Epoch> epoch)
    : runtime_(runtime), host_(std::move(host)), state_(state) {
    state_.compositeAuthorityEpoch = std::move(epoch);
}

// The state always takes the new value; only the telling is filtered. The sequence unavailable,
// checking, unavailable is told once, because checking leaves toldReadiness_ as it was.
void SigninAuthority::settle(Readiness readiness) {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    state_.readiness = readiness;
    if (readiness == Readiness::checking || toldReadiness_ == readiness) return;
    // Recorded before the call, so a settle reached from inside tellReadiness with the same value
    // does not tell it again.
    toldReadiness_ = readiness;
    if (host_.tellReadiness) host_.tellReadiness(readiness);
}

// ---- the probe generation and the running probe ---------------------------

std::uint64_t SigninAuthority::nextProbeGeneration() {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    return ++state_.probeGeneration;
}

// A step that resumes after a suspension must match both numbers before it acts on its result.
bool SigninAuthority::probeCurrent(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) const {
    return runtime_.isLifecycleCurrent(lifecycleGeneration) && state_.probeGeneration == probeGeneration;
}

std::uint64_t SigninAuthority::supersedeProbe() {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    // The generation moves before the cancel, so a probe that still gets to run fails
    // probeCurrent.
    const std::uint64_t generation = ++state_.probeGeneration;
    if (state_.probeTask) state_.probeTask->cancel();
    clearProbeTask();
    return generation;
}

void SigninAuthority::cancelForHandoff() {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    // The owner stays along with the handle, so the cancelled probe's releaseProbeTask still
    // matches and clears both.
    ++state_.probeGeneration;
    if (state_.probeTask) state_.probeTask->cancel();
}

// A newer claim replaces the owner, and a late release under the older serial then does nothing.
std::uint64_t SigninAuthority::claimProbeTask() {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    const std::uint64_t serial = ++probeTaskSerial_;
    probeTaskOwner_ = serial;
    return serial;
}

void SigninAuthority::storeProbeTask(std::uint64_t serial, runtime::Task<void> task) {
    // If a body claimed as 5 ends before this call, its release has emptied the owner, 5 no longer
    // matches and the finished task's handle is not kept.
    if (probeTaskOwner_ == serial) state_.probeTask = std::move(task);
}

void SigninAuthority::releaseProbeTask(std::uint64_t serial) {
    if (probeTaskOwner_ == serial) clearProbeTask();
}

void SigninAuthority::clearProbeTask() {
    state_.probeTask.reset();
    probeTaskOwner_.reset();
}

// ---- the composite authority ----------------------------------------------

void SigninAuthority::advanceCompositeAuthority() {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    if (const auto& cache = host_.prewarmedAuthScope) {
        state_.compositeAuthorityEpoch = cache->advanceManagedEpoch();
    } else {
        state_.compositeAuthorityEpoch.reset();
    }
}

void SigninAuthority::setCompositeAuthorityEpoch(std::optional<Epoch> epoch) {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    state_.compositeAuthorityEpoch = std::move(epoch);
}

// ---- the recording auth cache's identity ----------------------------------

void SigninAuthority::beginRecordingAuthIdentityTransition(std::uint64_t probeGeneration) {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    // A later transition replaces the generation of an earlier one. Only the cache revision is
    // forgotten here; the committed scope stays until commitScope or forgetCommittedScope.
    recordingAuthIdentityTransitionProbeGeneration_ = probeGeneration;
    state_.committedCacheRevision.reset();
}

bool SigninAuthority::endRecordingAuthIdentityTransition(std::uint64_t probeGeneration) {
    // An older probe cannot end the transition of a newer one, and with none under way the empty
    // value matches no generation.
    if (recordingAuthIdentityTransitionProbeGeneration_ != probeGeneration) return false;
    recordingAuthIdentityTransitionProbeGeneration_.reset();
    return true;
}

runtime::Async<std::optional<std::uint64_t>> SigninAuthority::updateRecordingAuthScopeCache(
    VelmoraNorvalisAuthScopeCacheObservation observation, std::uint64_t probeGeneration,
    std::uint64_t lifecycleGeneration, std::int64_t nowMillis) {
    // Without a hook the answer is revision 0, not none, so the caller does not take it for a
    // failed update.
    if (!host_.authScopeCacheUpdateHook) co_return std::uint64_t{0};
    auto update = host_.authScopeCacheUpdateHook;
    // Back to back, no pause: the cache either takes the update at once or
    // the probe gives up.
    constexpr int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto revision = co_await update(observation, probeGeneration, nowMillis);
        // Checked before the revision is looked at: a probe outdated during the await gets none,
        // even if the cache took its update.
        if (!probeCurrent(lifecycleGeneration, probeGeneration)) co_return std::nullopt;
        if (revision) co_return revision;
    }
    // Four refusals give the same answer as an outdated probe; probeCurrent tells the two apart.
    co_return std::nullopt;
}

// Scope and revision change together without a suspension, so other work on the actor never sees
// one without the other.
void SigninAuthority::commitScope(account_contract::VelmoraAuthScopeFingerprint scope,
                                  std::optional<std::uint64_t> cacheRevision) {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    state_.committedScope = std::move(scope);
    state_.committedCacheRevision = cacheRevision;
}

void SigninAuthority::forgetCommittedScope() {
    assert(runsOnActor(runtime_.executor) && "the sign-in authority runs on the runtime's actor");
    state_.committedScope.reset();
    state_.committedCacheRevision.reset();
}

}  // namespace norvalis::app::headless
