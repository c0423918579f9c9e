#pragma once

// Private note detail: the revocable access flag companions read, its grant,
// revocation and lease, the companions' try-locked entries, and the
// disclosure that a renewal keeps alive.
//
// Access lives in the account-scope cache when the runtime has one, else in
// the object's own access state; every grant or revoke gives a new revision,
// so a view taken before a change never matches after it.
//
// A plain object inside the runtime. The grant, revocation, lease and
// disclosure run on the runtime's actor; `step`, `projectionMarker` and
// `waitForProjectionAccess` may be called from any thread, since they read
// only what is fixed at construction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"

namespace norvalis::app::headless {

class PrivateNoteDetail {
public:
    using Facts = core_bridge::VelmoraNorvalisPrewarmedAuthScope::ProjectionAccessFacts;
    using Step = std::function<bool(const Facts&)>;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    // What `step` answers when another holder has the access store's lock.
    static constexpr int busy = 2;

    // The detail access as the store holding it reports it: available, and
    // the revision that names the current grant or revocation.
    struct View {
        bool available = false;
        std::string scopeRevision;
    };

    // `fallback` holds the access without a cache.
    PrivateNoteDetail(std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache,
                      std::shared_ptr<settings::VelmoraNorvalisNoteDetailAccessState> fallback,
                      WallClock validationNow);

    // ---- access (on the actor)
    View snapshot() const;
    // With the cache, grants only for a bound `widgetScope` that parses
    // (revoking otherwise) and leaves a grant already there alone.
    void grant(const std::optional<std::string>& widgetScope);
    void revoke();
    bool renewLease(bool expectedAvailable, const std::string& scopeRevision, std::uint64_t deadlineNanoseconds);
    // When a scope validation runs: `validationNow`, else the wall clock.
    std::chrono::system_clock::time_point validationNow() const;

    // ---- the disclosure (on the actor)
    // Every scope validation under way is outdated and the lease stops.
    void invalidateValidations();
    // The disclosure ends, with what `invalidateValidations` does.
    void withdrawDisclosure();
    // A disclosure is active and no activation is on its way.
    bool disclosureSettled() const noexcept { return disclosureActive_ && pendingDisclosureActivations_ == 0; }
    bool disclosureActive() const noexcept { return disclosureActive_; }

    // ---- the companions' entries (from any thread)
    // Synchronous, never waiting: the access store's lock is tried once, and
    // `busy` answers at once when another holder has it. Otherwise the step
    // runs under that lock (an expired lease dropped first) and its answer is
    // given as 0 or 1.
    int step(const std::optional<std::string>& projectionRevision, const Step& step) const;
    // The marker while `expectedEpoch` is still the cache's current epoch
    // (none without a cache); the wait for the access store's lock.
    runtime::Async<std::optional<std::string>> projectionMarker(
        std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> expectedEpoch) const;
    runtime::Async<void> waitForProjectionAccess() const;

    const std::shared_ptr<settings::VelmoraNorvalisNoteDetailAccessState>& accessState() const noexcept {
        return fallback_;
    }

private:
    void cancelLease();

    const std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache_;
    const std::shared_ptr<settings::VelmoraNorvalisNoteDetailAccessState> fallback_;
    const WallClock validationNow_;

    bool disclosureActive_ = false;
    std::chrono::system_clock::time_point lastScopeValidationAt_ = std::chrono::system_clock::time_point::min();
    std::uint64_t scopeValidationGeneration_ = 0;
    std::optional<std::uint64_t> renewalInFlightGeneration_;
    // The lease task and its scheduled deadline go together.
    std::optional<runtime::Task<void>> leaseTask_;
    std::optional<std::uint64_t> scheduledDeadlineNanoseconds_;
    std::uint64_t disclosureActivationGeneration_ = 0;
    std::int64_t pendingDisclosureActivations_ = 0;
    std::optional<std::uint64_t> deliveredDisclosureDeadline_;
};

}  // namespace norvalis::app::headless
