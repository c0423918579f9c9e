#pragma once

// The sign-in's authority: the readiness as settled and told, the probe
// generation with the running probe's handle, the composite authority epoch,
// the recording auth cache's identity transition and the committed scope.
//
// Both the readiness probe and the loss of the account scope move these, so
// they sit here, below both: neither calls the other to move them. It calls
// no other component; it moves the `SigninState` the rest of the runtime
// reads. A plain object inside the runtime, run on its actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class SigninAuthority {
public:
    using Readiness = settings::VelmoraNorvalisAuthReadiness;
    using Epoch = core_bridge::VelmoraNorvalisCompositeAuthorityEpoch;

    struct Host {
        std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> prewarmedAuthScope;  // may be empty
        std::function<runtime::Async<std::optional<std::uint64_t>>(VelmoraNorvalisAuthScopeCacheObservation,
                                                                   std::uint64_t,
                                                                   std::int64_t)>
            authScopeCacheUpdateHook;  // may be empty
        // Says a settled readiness in words, once per change.
        std::function<void(Readiness)> tellReadiness;
    };

    // `epoch` is the composite authority the runtime starts under (none
    // without an account-scope cache).
    SigninAuthority(const RuntimeHost& runtime, Host host, SigninState& state, std::optional<Epoch> epoch);

    // ---- readiness
    // Readiness becomes `readiness`; a settled one that differs from the one
    // last told is told.
    void settle(Readiness readiness);

    // ---- the probe generation and the running probe
    // A probe begins: every result or step begun under an older generation
    // is stale. Answers the new generation.
    std::uint64_t nextProbeGeneration();
    bool probeCurrent(std::uint64_t lifecycleGeneration, std::uint64_t probeGeneration) const;
    // Any probe in flight is stale from here on: a new probe generation,
    // the running probe cancelled and its handle dropped. Answers the new
    // generation.
    std::uint64_t supersedeProbe();
    // An update hand-off: a new probe generation and the running probe
    // cancelled; its handle stays, so that a later shutdown awaits it.
    void cancelForHandoff();
    // A probe about to start: the identity its body releases the handle
    // with. Recorded before the task exists, so that a body that ends
    // before the handle is stored still finds it its own.
    std::uint64_t claimProbeTask();
    // Stores the handle unless the body that owns `serial` already ended.
    void storeProbeTask(std::uint64_t serial, runtime::Task<void> task);
    // A probe that ended by any path gives its handle back, or no later
    // probe or recovery attempt could start.
    void releaseProbeTask(std::uint64_t serial);
    void clearProbeTask();

    // ---- the composite authority
    // The cache's managed epoch moves on (none without a cache).
    void advanceCompositeAuthority();
    // The epoch the cache confirmed or moved to.
    void setCompositeAuthorityEpoch(std::optional<Epoch> epoch);

    // ---- the recording auth cache's identity
    void beginRecordingAuthIdentityTransition(std::uint64_t probeGeneration);
    bool endRecordingAuthIdentityTransition(std::uint64_t probeGeneration);
    // The recording auth cache's revision after telling it about the
    // account; nil when it did not take (4 tries) or the fences moved.
    runtime::Async<std::optional<std::uint64_t>> updateRecordingAuthScopeCache(
        VelmoraNorvalisAuthScopeCacheObservation observation, std::uint64_t probeGeneration,
        std::uint64_t lifecycleGeneration, std::int64_t nowMillis);
    std::optional<std::uint64_t> recordingAuthIdentityTransitionProbeGeneration() const noexcept {
        return recordingAuthIdentityTransitionProbeGeneration_;
    }
    // A confirmed account: its scope and the recording auth cache revision
    // it was told under.
    void commitScope(account_contract::VelmoraAuthScopeFingerprint scope, std::optional<std::uint64_t> cacheRevision);
    // Neither a committed scope nor its cache revision stays.
    void forgetCommittedScope();

private:
    const RuntimeHost& runtime_;
    Host host_;
    SigninState& state_;
    // The settled readiness last told in words: a probe passes through
    // `checking` without the user hearing of it.
    std::optional<Readiness> toldReadiness_;
    // The identity of the stored probe task: a probe body releases the handle
    // only while it is still its own.
    std::uint64_t probeTaskSerial_ = 0;
    std::optional<std::uint64_t> probeTaskOwner_;
    // The recording auth identity transition under way.
    std::optional<std::uint64_t> recordingAuthIdentityTransitionProbeGeneration_;
};

}  // namespace norvalis::app::headless
