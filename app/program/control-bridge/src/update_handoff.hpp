#pragma once

// The control bridge's update hand-off. The application hands over to an
// update only while nothing records or waits, the capture service and the
// headless runtime both agreed to take no new work, and a verified successor
// is staged (or, for a restart after a failed storage bootstrap, this
// process is still the recovery owner). One leader at a time; while it asks
// the capture service and the headless runtime, capture admission is fenced.
// The termination-signal bracket holds the same fence. Main executor only.

#include <functional>
#include <optional>
#include <string>

#include "bridge_basis.hpp"
#include "handoff_holds.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_values.hpp"
#include "work_in_flight.hpp"

namespace norvalis::app::control_bridge {

class BootstrapRecoveryOwner;
class DescriptorOwnership;

class UpdateHandoff {
public:
    using Coordinator = ControlBridgeCoordinator;
    using RequestOutcome = std::expected<Coordinator::Execution, control_transport::ControlError>;

    struct Parts {
        DescriptorOwnership& descriptor;
        BootstrapRecoveryOwner& recoveryOwner;
        // Written by the hand-off alone.
        HandoffHolds& holds;
        const WorkInFlight& work;
    };
    // What the hand-off tells the parts above it.
    struct Listener {
        // A claim callback found the claim it was given out of order.
        std::function<void(Coordinator::FailureStage)> failure;
        // A rollback asks for the current state to be published again.
        std::function<runtime::Async<void>()> republish;
    };
    UpdateHandoff(const BridgeBasis& basis, Parts parts, Listener listener);

    // Whether `claim` may still own the hand-off: the bridge runs, no
    // termination is armed, and there is no owner or the owner is `claim`
    // (an absent claim matches only an absent owner).
    bool isClaimCurrent(const std::optional<std::string>& claim) const;
    // Quiet enough to try: the descriptor is ours, the snapshot is idle and
    // not fenced, the start-up recovery is ready (for a restart: blocked by
    // the SQLite failure), and no permission setup, overlay action or claim
    // owner exists.
    runtime::Async<bool> admissible(capture_state::CaptureSnapshot snapshot, bool bootstrapRecovery);
    // Whether a verified successor is staged and registered. Concurrent
    // callers share one probe; only the caller that started it also requires
    // the bridge not to have stopped meanwhile.
    runtime::Async<bool> verifyRegistration();
    // The leader (the caller holds the leader flag): the capture service's
    // snapshot with its claim, or none when refused. Every refusal after the
    // capture service's claim gives that claim back.
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> leadAdmission(std::string claim,
                                                                                bool bootstrapRecovery);
    // A companion's admission: false at once while a leader, a fence or an
    // owner exists; true when `claim` now owns the hand-off.
    runtime::Async<bool> admit(std::string claim, bool bootstrapRecovery);
    // Gives back the hand-off and bootstrap-recovery claims this request
    // owns; nothing when it owns none.
    runtime::Async<void> releaseClaim(std::string claimIdentifier);
    // lifecycle.quitForUpdate: accepted with an update claim, or blocked.
    runtime::Async<RequestOutcome> executeQuitForUpdate(support::JSON parameters, std::string claimIdentifier);

    // The hand-off the bridge starts by itself (live mode only): true when
    // the termination was requested.
    runtime::Async<bool> attemptAutonomous();
    // The body of the autonomous check task: the attempt, then a check asked
    // for meanwhile is scheduled again.
    runtime::Async<void> runAutonomousCheck();
    // An update check wanted while the hand-off is busy stays pending.
    void scheduleAutonomousCheck();
    void requestAutonomousCheckLater() { autonomousCheckPending_ = true; }

    // The coordinator's claim callbacks: a claim is staged at most once;
    // only a staged claim that still owns the hand-off is committed (the
    // owner is then cleared and the termination stays armed); anything else
    // reports `replayInvariant` and rolls back. A rollback disarms the
    // termination only for the owning claim, releases the headless claim and
    // the bridge's claim, and republishes when asked and still running.
    runtime::Async<bool> markStaged(Coordinator::UpdateClaim claim);
    runtime::Async<bool> commit(Coordinator::UpdateClaim claim);
    void terminateCommitted();
    runtime::Async<void> rollback(Coordinator::UpdateClaim claim, bool republish);

    // The termination-signal bracket (see the bridge's face).
    std::optional<std::string> beginSignalAdmission();
    bool confirmSignalAdmission(const std::optional<std::string>& token);
    void releaseSignalAdmission(const std::optional<std::string>& token);

    // A restart after a finished storage reset arms the termination.
    void scheduleTermination() { terminationScheduled_ = true; }
    // The bridge's stop: the checks and the probe end, an owner that has not
    // armed the termination lets go.
    void stop();

    // Capture admission is fenced, or a claim owns the hand-off.
    bool fencesCapture() const noexcept { return holds_.fencesCapture(); }
    // The hand-off takes the screen as well: a restart claim counts too.
    bool holdsCapture() const noexcept { return holds_.holdsCapture(); }
    const std::optional<std::string>& claimOwner() const noexcept { return claimOwner_; }
    const std::optional<std::string>& bootstrapRecoveryClaimOwner() const noexcept {
        return bootstrapRecoveryClaimOwner_;
    }
    bool terminationScheduled() const noexcept { return terminationScheduled_; }
    bool admissionInFlight() const noexcept { return admissionInFlight_; }
    bool leaderInFlight() const noexcept { return leaderInFlight_; }
    bool hasAutonomousCheckTask() const noexcept { return autonomousCheckTask_.has_value(); }
    bool autonomousCheckPending() const noexcept { return autonomousCheckPending_; }

private:
    struct RegistrationProbe {
        std::string token;
        runtime::Task<bool> task;
    };
    void resumeDeferredAutonomousCheck();
    runtime::Async<void> refreshCaptureUploadStatus();
    bool signalAdmissionConditionsHold(bool admissionHeld);
    // "velmora-norvalis-update-handoff:refused" {stage, reason} on the
    // diagnostics logger, when there is one.
    runtime::Async<void> logRefusal(std::string stage, std::string reason);

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    BootstrapRecoveryOwner& recoveryOwner_;
    Listener listener_;
    // Kept where the work that stands back reads them.
    HandoffHolds& holds_;
    const WorkInFlight& work_;
    std::optional<std::string>& claimOwner_ = holds_.claimOwner;
    std::optional<std::string>& bootstrapRecoveryClaimOwner_ = holds_.bootstrapRecoveryClaimOwner;
    bool& admissionInFlight_ = holds_.admissionInFlight;
    bool terminationScheduled_ = false;
    std::optional<std::string> signalAdmissionOwner_;
    bool leaderInFlight_ = false;
    std::optional<RegistrationProbe> registrationTask_;
    std::optional<runtime::Task<void>> autonomousCheckTask_;
    bool autonomousCheckPending_ = false;
};

}  // namespace norvalis::app::control_bridge
