#pragma once

// The control bridge's live-state publication: the publication revision and
// sequence, the authoritative writes in flight, the last published payloads
// and the once-per-run report of a failed state write. A publication is due
// only by the repeat limits, runs under the headless runtime's projection
// access and hands the coordinator the facts gathered for it; it is dropped
// when a newer revision or sequence overtook it. Main executor only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap_recovery_owner.hpp"
#include "bridge_basis.hpp"
#include "control_facts.hpp"
#include "handoff_holds.hpp"
#include "publication_order.hpp"

namespace norvalis::app::control_bridge {

class DescriptorOwnership;

// A coordinator failure that is no state write: the request-failure
// observer hears of a failed response write, then the failure is captured.
void reportResponseWriteFailure(const BridgeBasis& basis);

class LivePublication {
public:
    struct Parts {
        DescriptorOwnership& descriptor;
        BootstrapRecoveryOwner& recoveryOwner;
        ControlFacts& facts;
        PublicationOrder& order;
        const HandoffHolds& handoff;
    };
    LivePublication(const BridgeBasis& basis, Parts parts);

    // Writes the control state so that it supersedes every publication begun
    // before it: the publication revision moves on by one (wrapping) before
    // anything is awaited, and passive publications wait while the in-flight
    // count is above 0; the count is back down on every way out. A write
    // overtaken by a newer one fails "control state write was superseded"
    // of kind `superseded`; a publication's own failure passes through
    // unchanged.
    runtime::Async<std::expected<void, control_transport::ControlError>> writeAuthoritativeState(support::JSON payload);
    // Publishes the payload stamped with the current revision; false when a
    // newer revision or sequence overtook it while it was prepared.
    runtime::Async<std::expected<bool, control_transport::ControlError>> publishLiveState(support::JSON payload,
                                                                                          bool authoritative);
    // One telemetry failure per run of failed state writes: the latch is
    // cleared by the next publication that succeeds.
    void reportStateWriteFailureOnce();
    // A failed state write of fire-and-forget work: telemetry once per run
    // of failures, and the system log's line "velmora-norvalis:<logWord>".
    void reportStateWriteFailure(std::string_view logWord);
    // Routes a coordinator failure: state-write stages to the once-latch,
    // every other stage as a failed response write.
    void reportCoordinatorFailure(ControlBridgeCoordinator::FailureStage stage);
    // A state shown before it is written (a consent transition): every
    // publication already preparing is overtaken.
    void supersede() noexcept { order_.supersede(); }

    std::uint64_t statePublicationRevision() const noexcept { return order_.revision(); }
    std::uint64_t nextStatePublicationSequence() const noexcept { return order_.nextSequence(); }
    std::int64_t authoritativeStatePublicationsInFlight() const noexcept {
        return authoritativeStatePublicationsInFlight_;
    }
    bool hasReportedStateWriteFailure() const noexcept { return hasReportedStateWriteFailure_; }
    const std::string& lastPublishedStatePayload() const noexcept { return lastPublishedStatePayload_; }
    const std::string& lastPublishedPassiveStatePayload() const noexcept { return lastPublishedPassiveStatePayload_; }
    std::int64_t lastStatePublicationAtMillis() const noexcept { return lastStatePublicationAtMillis_; }

    // What the projection access hands the due test and the publisher: is
    // the payload's projection marker still current (protected ids may be
    // published), the note-detail access seen, and the account scope the
    // grant was made under ("v1:"-prefixed; none without an account-scope
    // cache, whose grant is always current).
    struct ProjectionGrant {
        bool projectionCurrent = true;
        bool noteDetailAvailable = false;
        std::string noteDetailScopeRevision;
        std::optional<std::string> accountScopeFingerprint;
    };
    enum class ProjectionAccessAnswer { refused = 0, accepted = 1, busy = 2 };
    // Runs `work` under the runtime's projection access without waiting:
    // busy when the access is held elsewhere.
    ProjectionAccessAnswer withProjectionAccess(const std::optional<std::string>& projectionRevision,
                                                const std::function<bool(const ProjectionGrant&)>& work);
    runtime::Async<void> waitForProjectionAccess();
    // How often one publication may start over (access busy, scope moved).
    static constexpr int maximumPublicationStartOvers = 3;

private:
    struct PublisherAnswer {
        bool sent = false;
        bool restart = false;
        std::optional<control_transport::ControlError> error;
    };
    PublisherAnswer publishPrepared(const support::JSON& payload, bool authoritative, std::uint64_t r0,
                                    std::uint64_t s0, const ControlFacts::Gathered& gathered,
                                    const ProjectionGrant& grant);

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    BootstrapRecoveryOwner& recoveryOwner_;
    ControlFacts& facts_;
    PublicationOrder& order_;
    const HandoffHolds& handoff_;
    std::int64_t authoritativeStatePublicationsInFlight_ = 0;
    std::string lastPublishedStatePayload_;
    // The prepared payload whose canonical text that is.
    support::JSON lastPublishedPreparedPayload_;
    // The session the last accepted facts named: a stopping payload names
    // none, so every publication while a recording stops carries this one on.
    std::optional<std::string> lastPublishedSessionID_;
    std::string lastPublishedPassiveStatePayload_;
    std::int64_t lastStatePublicationAtMillis_ = 0;
    bool hasReportedStateWriteFailure_ = false;
};

}  // namespace norvalis::app::control_bridge
