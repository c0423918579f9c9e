#pragma once

// The control facts of the control bridge: a flat description of the
// capture state, the permissions, the owner's readiness and the account
// eligibility that the core's companion-control authority projects
// companion state from, and what a publication gathers for them. Its one
// state is the last facts it made, kept with what they were made of and
// what the owner projected from them (see `MadeFacts`). Main executor only.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "bootstrap_recovery_owner.hpp"
#include "bridge_basis.hpp"
#include "handoff_holds.hpp"
#include "work_in_flight.hpp"

namespace norvalis::app::control_bridge {

class ClientPolicy;
class DescriptorOwnership;
class PublicationOrder;

class ControlFacts {
public:
    using Coordinator = ControlBridgeCoordinator;

    // Reads the hand-off's holds and the work in flight, never the parts
    // that keep them.
    struct Parts {
        DescriptorOwnership& descriptor;
        BootstrapRecoveryOwner& recoveryOwner;
        const ClientPolicy& clientPolicy;
        const PublicationOrder& order;
        const HandoffHolds& handoff;
        const WorkInFlight& work;
    };
    ControlFacts(const BridgeBasis& basis, Parts parts);

    // What the hand-off and the admission hold now, for the bootstrap
    // recovery status.
    BootstrapRecoveryOwner::Holds recoveryHolds(bool admissionFenced) const;

    // What one publication gathers beside its payload, in this order: the
    // account scope and the eligibility cache for it (one visit to the
    // runtime), then in one visit to the capture service the snapshot with
    // the upload status read anew (when `freshSnapshot`), the recording
    // summary, whether volatile recordings are kept, the active recording's
    // meeting in that scope and whether a failed store bootstrap holds
    // start-up. The bootstrap recovery status is left to the caller.
    struct Gathered {
        std::optional<std::string> scope;
        Coordinator::CompanionEligibilityCache eligibility;
        std::shared_ptr<const capture_state::CaptureSnapshot> snapshot;
        std::optional<companion_contract::CompanionRecordingSummary> summary;
        bool retainsVolatileRecordings = false;
        std::optional<std::string> meetingID;
        bool startupBlockedBySQLiteFailure = false;
        std::optional<companion_contract::CompanionBootstrapRecoveryStatus> bootstrapRecovery;
    };
    runtime::Async<Gathered> gather(bool freshSnapshot = false);

    // The given snapshot, or a fresh one; at most three attempts, each
    // dropped when a publication was recorded while it was gathered. Fails
    // "control state was superseded" (not running, or overtaken three
    // times) or "control bridge stopped" (descriptor no longer ours).
    runtime::Async<std::expected<support::JSON, control_transport::ControlError>> controlFacts(
        std::optional<capture_state::CaptureSnapshot> snapshot);
    // The companion state document the core projects from the current facts.
    runtime::Async<std::expected<support::JSON, control_transport::ControlError>> companionStateProjection(
        std::optional<capture_state::CaptureSnapshot> snapshot);
    // The same document with the eligibility cache its facts carry, so that
    // an answer made of it is completed with the cache it was projected from.
    // `text` is the state as the core wrote it (compact, keys sorted), for
    // an answer that passes the state on as it stands.
    struct ProjectedState {
        support::JSON state;
        Coordinator::CompanionEligibilityCache eligibility;
        std::string text;
    };
    // The snapshot is read, never changed: the one given is shared with the
    // facts it goes into instead of copied at each step.
    runtime::Async<std::expected<ProjectedState, control_transport::ControlError>> projectedState(
        std::shared_ptr<const capture_state::CaptureSnapshot> snapshot);
    // The eligibility cache handed to the core for the signed-in scope.
    runtime::Async<std::optional<Coordinator::CompanionEligibilityCache>> currentEligibilityCache();
    // A required update blocks every start.
    bool clientPolicyBlocksStart() const;
    // The `unavailableParts` hook's list into the state facts.
    void addUnavailableParts(support::JSON& facts) const;

private:
    // A snapshot held read-only by the facts made of it: two are the same
    // input when they hold equal snapshots, wherever each was read.
    struct SharedSnapshot {
        std::shared_ptr<const capture_state::CaptureSnapshot> held;
        const capture_state::CaptureSnapshot& operator*() const { return *held; }
        const capture_state::CaptureSnapshot* operator->() const { return held.get(); }
        friend bool operator==(const SharedSnapshot& a, const SharedSnapshot& b) {
            return a.held == b.held || (a.held && b.held && *a.held == *b.held);
        }
    };
    // Everything the facts are made of besides constants: facts made of
    // equal inputs are the same document.
    struct FactsInputs {
        std::uint64_t revision = 0;
        SharedSnapshot snapshot;
        bool awaitingBootstrap = false;
        bool clientPolicyBlocksStart = false;
        bool updateFenced = false;
        Coordinator::CompanionEligibilityCache eligibility;
        std::optional<companion_contract::CompanionRecordingSummary> summary;
        std::optional<std::string> meetingID;
        std::optional<companion_contract::CompanionBootstrapRecoveryStatus> bootstrapRecovery;
        std::optional<std::string> scope;
        bool retainsVolatileRecordings = false;
        support::JSON unavailableParts;  // the hook's list as it answered, null without a hook
        friend bool operator==(const FactsInputs&, const FactsInputs&) = default;
    };
    // The facts as made of their inputs, and the companion state the owner
    // projected from them, once asked. A companion asking for the state
    // again while nothing it is made of moved (every `getState` between two
    // changes) is answered from here instead of the facts being built,
    // written, projected and read once more: the facts are a function of
    // their inputs, and the projection of the facts alone for one owner
    // (`CompanionControlV2Authority::projectStateText`). Invariants: `facts`
    // is what `makeFacts(inputs)` builds; `projection`, when present, is
    // what `authority` answered for `facts`, with `state` its text read.
    // Never changed once shared: a newer one replaces it.
    struct MadeFacts {
        FactsInputs inputs;
        support::JSON facts;
        struct Projection {
            std::weak_ptr<const void> authority;
            std::string text;
            support::JSON state;
        };
        std::optional<Projection> projection;
    };
    struct FactsAndCache {
        std::shared_ptr<const MadeFacts> made;
        Coordinator::CompanionEligibilityCache eligibility;
    };
    // None when the eligibility cache cannot be written as JSON.
    std::optional<support::JSON> makeFacts(const FactsInputs& inputs) const;
    runtime::Async<std::expected<FactsAndCache, control_transport::ControlError>> factsAndCache(
        std::shared_ptr<const capture_state::CaptureSnapshot> snapshot);
    // The headless runtime's projection of its feature-flag notice; without
    // a runtime, the application's version and the scope alone.
    runtime::Async<Coordinator::CompanionEligibilityCache> eligibilityCache(std::optional<std::string> scope);

    const BridgeBasis& basis_;
    Parts parts_;
    std::shared_ptr<const MadeFacts> lastFacts_;
};

}  // namespace norvalis::app::control_bridge
