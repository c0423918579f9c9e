#pragma once

// The synchronously readable cache of the signed-in account's scope, and the
// managed gate that decides when account-scoped data may be shown.
//
// Two witnesses of the scope, each stamped with its own generation:
//   - the auth observation, confirmed by a hosted-account revalidation
//     (stamped with `generation`);
//   - the local proof, the scope of the hosted-account authority's active
//     state (stamped with `localProofGeneration`), or the knowledge that the
//     local side is signed out or gave no answer.
// A stored witness counts only while its generation is current and, when it
// holds a hosted-account state, while that state is active with the same
// scope; a witness that fails this is dropped when next read.
//
// The managed gate is legacyUnmanaged (nothing gated) until a widget
// publication fence is bound or the epoch is advanced; then closed(epoch) or
// ready(epoch, scope, authGeneration, localGeneration). Every gate change
// advances the fence with the lock released, once before the change and once
// after it is visible (and again whenever the epoch moved in between), so a
// widget snapshot prepared under the old state can never be written after
// it. Every transition moves projectionRevision and detailRevision, and every
// close clears the scope state, so any composite epoch, projection marker
// ("<namespace>.<projectionRevision>") or detail marker
// ("<namespace>.d.<detailRevision>") handed out before no longer matches.
// The namespace is a random UUID in upper case, fixed for the cache's life.
//
// Locking: one mutex guards every field. Synchronous operations take it
// themselves; the operations of `Locked` are for callers already holding it
// (withLock, withStableEpoch). The try variants never wait: they answer busy
// when the lock is held elsewhere. Handlers, the test hook and the fence run
// with the lock released. The four asynchronous entry points run their bodies
// one at a time on the process-wide serial queue
// "com.tavlin.velmora-norvalis.control-account-snapshot" and never block the
// caller's executor. No operation fails: refusals are results.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/settings_generation_fence.hpp"
#include "norvalis/app/settings/widget_publication_scope.hpp"

namespace norvalis::app::core_bridge {

struct VelmoraNorvalisCompositeAuthorityEpoch {
    std::uint64_t rawValue = 0;
    std::uint64_t authGeneration = 0;
    std::uint64_t localGeneration = 0;
    std::uint64_t projectionRevision = 0;
    friend bool operator==(const VelmoraNorvalisCompositeAuthorityEpoch&,
                           const VelmoraNorvalisCompositeAuthorityEpoch&) = default;
};

struct VelmoraNorvalisHostedAuthBinding {
    account_contract::VelmoraAuthScopeFingerprint scope;
    std::optional<std::uint64_t> authGeneration;
    std::optional<std::uint64_t> localProofGeneration;
    friend bool operator==(const VelmoraNorvalisHostedAuthBinding&, const VelmoraNorvalisHostedAuthBinding&) = default;
};

struct VelmoraNorvalisManagedAuthorityReconciliation {
    struct reopen {
        VelmoraNorvalisHostedAuthBinding binding;
        friend bool operator==(const reopen&, const reopen&) = default;
    };
#define NORVALIS_RECONCILIATION_CASE(name)                          \
    struct name {                                                   \
        friend bool operator==(const name&, const name&) = default; \
    }
    NORVALIS_RECONCILIATION_CASE(refreshLocalProof);
    NORVALIS_RECONCILIATION_CASE(localProofUnavailable);
    NORVALIS_RECONCILIATION_CASE(revalidateAuth);
    NORVALIS_RECONCILIATION_CASE(pending);
    NORVALIS_RECONCILIATION_CASE(invalid);
#undef NORVALIS_RECONCILIATION_CASE
    std::variant<reopen, refreshLocalProof, localProofUnavailable, revalidateAuth, pending, invalid> value;
    friend bool operator==(const VelmoraNorvalisManagedAuthorityReconciliation&,
                           const VelmoraNorvalisManagedAuthorityReconciliation&) = default;
};

class AuthRevalidationWitness;
class LocalScopeProof;
class ManagedProjectionGate;
class DetailAccessLease;
class AuthScopeValidation;

class VelmoraNorvalisPrewarmedAuthScope : public std::enable_shared_from_this<VelmoraNorvalisPrewarmedAuthScope>,
                                          public settings::VelmoraNorvalisWidgetPublicationScope {
public:
    using CompositeEpoch = VelmoraNorvalisCompositeAuthorityEpoch;
    using Fence = std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence>;

    struct ManagedGate {
        struct legacyUnmanaged {
            friend bool operator==(const legacyUnmanaged&, const legacyUnmanaged&) = default;
        };
        struct closed {
            std::uint64_t epoch = 0;
            friend bool operator==(const closed&, const closed&) = default;
        };
        struct ready {
            std::uint64_t epoch = 0;
            account_contract::VelmoraAuthScopeFingerprint scope;
            std::uint64_t authGeneration = 0;
            std::uint64_t localGeneration = 0;
            friend bool operator==(const ready&, const ready&) = default;
        };
        std::variant<legacyUnmanaged, closed, ready> value;
        friend bool operator==(const ManagedGate&, const ManagedGate&) = default;
    };

    // A refusal of authorizeManagedProjection: mismatch when the gate or a
    // witness names another scope, otherwise not yet settled.
    struct ProjectionRefusal {
        bool mismatch = false;
        friend bool operator==(const ProjectionRefusal&, const ProjectionRefusal&) = default;
    };

    enum class ProjectionAccess { accepted, refused, busy };

    // What a projection-access decision is told, computed under the lock.
    struct ProjectionAccessFacts {
        bool projectionCurrent = false;
        bool detailAvailable = false;
        std::string detailMarker;
        std::optional<account_contract::VelmoraAuthScopeFingerprint> publishableScope;
    };

    struct DetailAccessState {
        bool available = false;
        std::string detailMarker;
        friend bool operator==(const DetailAccessState&, const DetailAccessState&) = default;
    };

    // The operations for a caller that holds the lock.
    class Locked {
    public:
        void clearScopeStateLocked();
        std::uint64_t beginRevalidation(bool allowColdLocalProof);
        // Inside the stable-epoch procedure: closes the gate one epoch on and
        // says whether `scope` was the current one under `expectedGateEpoch`.
        std::pair<CompositeEpoch, bool> invalidateManagedScope(
            const account_contract::VelmoraAuthScopeFingerprint& scope, std::uint64_t expectedGateEpoch);
        std::optional<std::uint64_t> beginManagedProjectionRefresh(const std::optional<CompositeEpoch>& expected);

    private:
        friend class VelmoraNorvalisPrewarmedAuthScope;
        explicit Locked(VelmoraNorvalisPrewarmedAuthScope& cache) : cache_(cache) {}
        VelmoraNorvalisPrewarmedAuthScope& cache_;
    };

    // The application passes the process's authority, no hook, the system
    // uptime clock and its one snapshot queue
    // ("com.tavlin.velmora-norvalis.control-account-snapshot" on the
    // runtime's blocking pool). The cache registers an invalidation handler
    // with the authority that advances the managed epoch while the cache
    // exists.
    static std::shared_ptr<VelmoraNorvalisPrewarmedAuthScope> create(
        std::shared_ptr<accounts::HostedAccountAuthority> hostedAccountAuthority,
        std::function<void()> beforeProjectionLockWait, std::function<std::uint64_t()> uptimeNanoseconds,
        runtime::SerialQueue snapshotQueue);

    ~VelmoraNorvalisPrewarmedAuthScope() override;

    const std::string& projectionNamespace() const noexcept { return projectionNamespace_; }

    // Asynchronous entry points, run one at a time in the order called on
    // the snapshot queue (blocking kind: they may wait for the cache's lock).
    // A snapshot taken while none of the others waits on the queue or runs
    // there, and while the lock is free, is read at once on the caller's
    // thread: the order is the same, and no thread is woken for it.
    runtime::Async<std::optional<std::uint64_t>> synchronizeHostedAccount();
    runtime::Async<std::optional<account_contract::VelmoraAuthScopeFingerprint>> snapshot();
    runtime::Async<void> waitForProjectionAccess();
    runtime::Async<std::optional<std::string>> projectionMarker(std::optional<CompositeEpoch> expectedEpoch);

    // Scope state.
    CompositeEpoch currentEpoch();
    bool completeRevalidation(const accounts::HostedAccountScopeProbeResult& result, std::uint64_t generation);
    void setAcceptedHostedAccountObservationHandler(std::function<void(std::uint64_t)> handler);
    void notifyAcceptedObservation(std::uint64_t generation);
    // Whether the revalidation opened under `generation` is still the
    // current one and still open (not completed or superseded).
    bool isObservationOpen(std::uint64_t generation);
    // The account scope that may be published now: the ready managed scope
    // while its generations match and it is the observed scope.
    std::optional<account_contract::VelmoraAuthScopeFingerprint> publishableScope();

    // Runs `body(Locked&)` with the lock held.
    template <class F>
    auto withLock(F body) {
        std::lock_guard guard(lock_);
        Locked locked(*this);
        return body(locked);
    }
    // Runs `change(Locked&)` inside the stable-epoch procedure: the fence is
    // advanced before, and once more after the change is made.
    template <class F>
    auto withStableEpoch(F change) {
        auto [guard, fence] = lockStableEpoch();
        Locked locked(*this);
        if constexpr (std::is_void_v<decltype(change(locked))>) {
            change(locked);
            guard.unlock();
            if (fence) fence->advance();
        } else {
            auto result = change(locked);
            guard.unlock();
            if (fence) fence->advance();
            return result;
        }
    }

    // Managed gate.
    CompositeEpoch bindWidgetPublicationFence(Fence fence);
    CompositeEpoch advanceManagedEpoch();
    bool applyManagedProjection(const CompositeEpoch& expected,
                                const account_contract::VelmoraAuthScopeFingerprint& scope, bool allowScopeChange);
    VelmoraNorvalisManagedAuthorityReconciliation reconcileManagedAuthority(
        const std::optional<CompositeEpoch>& expected, std::optional<std::uint64_t> owner);
    std::expected<CompositeEpoch, ProjectionRefusal> authorizeManagedProjection(
        const account_contract::VelmoraAuthScopeFingerprint& scope, std::uint64_t gateEpoch);
    void completeManagedRefresh(std::uint64_t token);
    bool isManagedScopeCurrent(const std::optional<CompositeEpoch>& expected);
    std::optional<std::string> currentProjectionMarker();
    std::optional<std::string> projectionMarkerIfCurrent(const std::optional<CompositeEpoch>& expected);
    ManagedGate managedGate();

    // Detail access.
    void revokeDetailAccess();
    bool grantDetailAccess(const account_contract::VelmoraAuthScopeFingerprint& scope);
    DetailAccessState detailAccessState();
    bool holdDetailLease(bool expectedAvailable, const std::string& expectedMarker,
                         std::optional<std::uint64_t> deadlineNanoseconds);
    bool releaseDetailLease(std::uint64_t deadlineNanoseconds);

    // Projection access without waiting. The decision and the action run
    // with the lock held and must not call back into the cache; an exception
    // from either passes on with the lock released.
    ProjectionAccess tryWithProjectionAccess(const std::optional<std::string>& expectedMarker,
                                             const std::function<bool(const ProjectionAccessFacts&)>& decision);
    ProjectionAccess tryWithCurrentProjection(const std::optional<std::string>& expectedMarker,
                                              const std::function<void()>& action);

    // The widget publication check: as tryWithCurrentProjection, but waits
    // for the lock (the widget store calls it under the fence's lock). The
    // binding is the projection marker the document was built under.
    bool publishIfBindingCurrent(const std::optional<std::string>& binding,
                                 const std::function<void()>& commit) override;

private:
    VelmoraNorvalisPrewarmedAuthScope(std::shared_ptr<accounts::HostedAccountAuthority> authority,
                                      std::function<void()> beforeProjectionLockWait,
                                      std::function<std::uint64_t()> uptimeNanoseconds,
                                      runtime::SerialQueue snapshotQueue);

    // The stable-epoch procedure up to the change: returns holding the lock,
    // with the fence to advance once more after the change.
    std::pair<std::unique_lock<std::mutex>, Fence> lockStableEpoch();

    // Lock held.
    void clearScopeStateLocked();
    void closeGateLocked();

    // The prewarm of the local proof from the authority's active state.
    std::optional<std::uint64_t> synchronizeHostedAccountBody();
    std::optional<std::uint64_t> completeLocalProof(const accounts::HostedAccountScopeProbeResult& result,
                                                    std::uint64_t g);

    std::mutex lock_;
    const std::function<void()> beforeProjectionLockWait_;
    const std::shared_ptr<accounts::HostedAccountAuthority> hostedAccountAuthority_;
    const runtime::SerialQueue snapshotQueue_;
    // The entry points given to the snapshot queue and not yet ended there.
    std::atomic<std::size_t> queuedEntries_{0};
    // Runs `function` on the snapshot queue, counted in `queuedEntries_`
    // from now until it has run (or was dropped unrun).
    template <class F>
    auto runQueued(F function);
    std::function<void(std::uint64_t)> acceptedHostedAccountObservationHandler_;
    const std::string projectionNamespace_;
    // The parts (declared in the module's sources), each owning its state
    // under the one lock; the validation reads the other three.
    std::unique_ptr<AuthRevalidationWitness> revalidation_;
    std::unique_ptr<LocalScopeProof> localProof_;
    std::unique_ptr<ManagedProjectionGate> gate_;
    std::unique_ptr<DetailAccessLease> detail_;
    std::unique_ptr<AuthScopeValidation> validation_;
};

}  // namespace norvalis::app::core_bridge
