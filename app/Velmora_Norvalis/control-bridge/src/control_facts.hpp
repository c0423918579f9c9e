#pragma once

// The control facts of the control bridge: a flat description of the
// capture state, the permissions, the owner's readiness and the account
// eligibility that the core's companion-control authority projects
// companion state from, and what a publication gathers for them. It keeps
// no state of its own. Main executor only.

#include <expected>
#include <optional>
#include <string>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;

class ControlFacts {
public:
    using Coordinator = Bridge::Coordinator;

    explicit ControlFacts(Bridge& bridge);
    // The bridge's own component.
    static ControlFacts& of(Bridge& bridge);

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
        std::optional<capture_state::CaptureSnapshot> snapshot;
        std::optional<companion_contract::CompanionRecordingSummary> summary;
        bool retainsVolatileRecordings = false;
        std::optional<std::string> meetingID;
        bool startupBlockedBySQLiteFailure = false;
        std::optional<companion_contract::CompanionBootstrapRecoveryStatus> bootstrapRecovery;
    };
    rt::Async<Gathered> gather(bool freshSnapshot = false);

    // The given snapshot, or a fresh one; at most three attempts, each
    // dropped when a publication was recorded while it was gathered. Fails
    // "control state was superseded" (not running, or overtaken three
    // times) or "control bridge stopped" (descriptor no longer ours).
    rt::Async<std::expected<JSON, control_transport::ControlError>> controlFacts(std::optional<capture_state::CaptureSnapshot> snapshot);
    // The companion state document the core projects from the current facts.
    rt::Async<std::expected<JSON, control_transport::ControlError>> companionStateProjection(std::optional<capture_state::CaptureSnapshot> snapshot);
    // The same document with the eligibility cache its facts carry, so that
    // an answer made of it is completed with the cache it was projected from.
    // `text` is the state as the core wrote it (compact, keys sorted), for
    // an answer that passes the state on as it stands.
    struct ProjectedState {
        JSON state;
        Coordinator::CompanionEligibilityCache eligibility;
        std::string text;
    };
    rt::Async<std::expected<ProjectedState, control_transport::ControlError>> projectedState(std::optional<capture_state::CaptureSnapshot> snapshot);
    // The eligibility cache handed to the core for the signed-in scope.
    rt::Async<std::optional<Coordinator::CompanionEligibilityCache>> currentEligibilityCache();
    // A required update blocks every start.
    bool clientPolicyBlocksStart() const;
    // The `unavailableParts` hook's list into the state facts.
    void addUnavailableParts(JSON& facts) const;

private:
    struct FactsAndCache {
        JSON facts;
        Coordinator::CompanionEligibilityCache eligibility;
    };
    rt::Async<std::expected<FactsAndCache, control_transport::ControlError>> factsAndCache(std::optional<capture_state::CaptureSnapshot> snapshot);
    // The headless runtime's projection of its feature-flag notice; without
    // a runtime, the application's version and the scope alone.
    rt::Async<Coordinator::CompanionEligibilityCache> eligibilityCache(std::optional<std::string> scope);

    Bridge& bridge_;
};

}  // namespace norvalis::app::control_bridge
