// The coordinator's host callbacks: each reaches the bridge weakly and
// hands the call to the component that answers it.

#include <utility>

#include "bridge_messages.hpp"
#include "bridge_components.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "client_policy.hpp"
#include "companion_requests_component.hpp"
#include "control_facts.hpp"
#include "control_host.hpp"
#include "control_state_payload.hpp"
#include "live_publication.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

namespace HostUtilities = control_transport::NorvalisCaptureControlUtilities;
using HostBridge = NorvalisCaptureControlBridge;
using HostCoordinator = ControlBridgeCoordinator;
using namespace bridge_messages;

// The raw component pointer is followed only after the bridge has been locked, and the lock is
// held until the facts are back. A failure keeps its message and changes only its type, from
// ControlError to HostError.
rt::Async<HostCoordinator::HostResult<JSON>> hostFacts(std::weak_ptr<HostBridge> weak, control_bridge::ControlFacts* source) {
    auto bridge = weak.lock();
    if (!bridge) co_return std::unexpected(HostCoordinator::HostError{kBridgeStopped});
    auto gathering = source->controlFacts(std::nullopt);
    auto facts = co_await std::move(gathering);
    if (!facts) co_return std::unexpected(HostCoordinator::HostError{facts.error().message});
    co_return std::move(*facts);
}

rt::Async<HostCoordinator::HostResult<std::optional<std::string>>> hostAccount(std::weak_ptr<HostBridge> weak) {
    using Answer = HostCoordinator::HostResult<std::optional<std::string>>;
    auto bridge = weak.lock();
    if (!bridge) co_return Answer(std::unexpected(HostCoordinator::HostError{kBridgeStopped}));
    // Ownership before and after: a scope read while another process took
    // over the endpoint must not reach the core.
    auto before = bridge->verifyDescriptorOwnership();
    if (!co_await std::move(before)) co_return Answer(std::unexpected(HostCoordinator::HostError{kBridgeStopped}));
    std::optional<std::string> scope;
    // Copies the runtime's shared pointer, so the runtime stays alive across the await whatever
    // happens to the bridge's own member.
    if (auto runtime = control_bridge::ControlHost::of(*bridge).headlessRuntime()) {
        scope = co_await runtime->normalizedAccountScopeFingerprint();
    }
    auto after = bridge->verifyDescriptorOwnership();
    if (!co_await std::move(after)) co_return Answer(std::unexpected(HostCoordinator::HostError{kBridgeStopped}));
    // Without a runtime this is a success that holds no scope, which the caller can tell apart
    // from the kBridgeStopped error.
    co_return Answer(std::move(scope));
}

rt::Async<void> hostCatchUp(std::weak_ptr<HostBridge> weak, const control_bridge::LivePublication* publication,
                            control_bridge::ControlStatePayload* payload, std::uint64_t revision) {
    auto bridge = weak.lock();
    // Publishes only when the given revision lies below the next sequence. With a next sequence of
    // 8, revision 7 leads to a publication and revision 8 does not. The bridge test comes first,
    // so the publication pointer is not read after the bridge is gone.
    if (!bridge || revision >= publication->nextStatePublicationSequence()) co_return;
    auto publishing = payload->publishCurrentState();
    co_await std::move(publishing);
}

// The three update callbacks share one shape: lock the bridge, then pass the claim on to the
// handoff while the lock is held across the await. A bridge already gone answers false here and in
// hostCommit, so the step does not count as done.
rt::Async<bool> hostMarkStaged(std::weak_ptr<HostBridge> weak, control_bridge::UpdateHandoff* handoff, HostCoordinator::UpdateClaim claim) {
    auto bridge = weak.lock();
    if (!bridge) co_return false;
    auto marking = handoff->markStaged(std::move(claim));
    co_return co_await std::move(marking);
}

rt::Async<bool> hostCommit(std::weak_ptr<HostBridge> weak, control_bridge::UpdateHandoff* handoff, HostCoordinator::UpdateClaim claim) {
    auto bridge = weak.lock();
    if (!bridge) co_return false;
    auto committing = handoff->commit(std::move(claim));
    co_return co_await std::move(committing);
}

// Has no result to give, so a missing bridge simply ends it. The republish choice is passed to the
// handoff unchanged.
rt::Async<void> hostRollback(std::weak_ptr<HostBridge> weak, control_bridge::UpdateHandoff* handoff, HostCoordinator::UpdateClaim claim, bool republish) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto rolling = handoff->rollback(std::move(claim), republish);
    co_await std::move(rolling);
}

rt::Async<HostCoordinator::Execution> hostExecute(std::weak_ptr<HostBridge> weak, std::string method, JSON parameters,
                                                  std::string claim, bool allowsPartialAudioSources) {
    auto bridge = weak.lock();
    // A bridge that is gone still yields a complete Execution: the second field says the operation
    // was cancelled and the other four stay empty.
    if (!bridge) co_return HostCoordinator::Execution{std::nullopt, std::string("operation-cancelled"), std::nullopt, std::nullopt, std::nullopt};
    auto executing =
        control_bridge::CompanionRequests::of(*bridge).execute(std::move(method), std::move(parameters), std::move(claim), allowsPartialAudioSources);
    co_return co_await std::move(executing);
}

rt::Async<std::optional<HostCoordinator::CompanionEligibilityCache>> hostEligibility(std::weak_ptr<HostBridge> weak,
                                                                                    control_bridge::ControlFacts* facts) {
    auto bridge = weak.lock();
    if (!bridge) co_return std::nullopt;
    auto reading = facts->currentEligibilityCache();
    co_return co_await std::move(reading);
}

// Serves two paths: the plain eligibility callback, and the last step of hostEligibilityChanged().
rt::Async<void> hostRepublish(std::weak_ptr<HostBridge> weak, control_bridge::ControlStatePayload* payload) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto publishing = payload->publishCurrentState();
    co_await std::move(publishing);
}

// The runtime hears of the new companion versions first, so that the state
// published next carries the policy that follows from them.
rt::Async<void> hostEligibilityChanged(std::weak_ptr<HostBridge> weak, control_bridge::ControlStatePayload* payload,
                                       std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility) {
    // The shared pointer lives in the frame, so the object outlasts the await. Without one, only
    // the republication takes place.
    if (eligibility) {
        auto handling = eligibility->handleClientEligibilityChange();
        co_await std::move(handling);
    }
    // The bridge is not locked in this coroutine. hostRepublish() locks it now, so a bridge that
    // went away while the eligibility was handled publishes nothing.
    auto publishing = hostRepublish(weak, payload);
    co_await std::move(publishing);
}

}  // namespace

// Stores references only. makeHost() hands the addresses of these components to the callbacks, so
// they must stay in place for as long as the bridge can still be locked.
control_bridge::ControlHost::ControlHost(Bridge& bridge, const ClientPolicy& clientPolicy, ControlFacts& facts,
                                         LivePublication& publication, UpdateHandoff& handoff,
                                         ControlStatePayload& payload)
    : bridge_(bridge),
      clientPolicy_(clientPolicy),
      facts_(facts),
      publication_(publication),
      handoff_(handoff),
      payload_(payload) {}

control_bridge::ControlHost& control_bridge::ControlHost::of(Bridge& bridge) { return *bridge.parts_->host; }

const std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime>& control_bridge::ControlHost::headlessRuntime() const noexcept {
    return bridge_.headlessRuntime_;
}

void control_bridge::ControlHost::reportFailure(HostCoordinator::FailureStage stage) {
    using Stage = HostCoordinator::FailureStage;
    // The three publication stages go to the live publication's own report and return, so they do
    // not reach the two request-failure hooks below. Any other stage goes to both hooks, as far as
    // they are set.
    switch (stage) {
        case Stage::descriptorPublication:
        case Stage::statePublication:
        case Stage::stateTransportUnavailable:
            publication_.reportStateWriteFailureOnce();
            return;
        default:
            break;
    }
    if (bridge_.hooks_.bridgeRequestFailureObserver) {
        bridge_.hooks_.bridgeRequestFailureObserver(observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind::responseWrite);
    }
    if (bridge_.environment_.captureFailure) {
        bridge_.environment_.captureFailure(observability::CrashReportVelmoraNorvalisFailure::bridgeRequest);
    }
}

// Made on first use and then kept. While no overlay logger is set the member stays null, so a
// later call tries again.
const std::shared_ptr<control_bridge::ControlDiagnosticLog>& control_bridge::ControlHost::diagnosticLog() {
    if (!diagnosticLog_ && bridge_.hooks_.overlayDiagnosticsLogger) {
        diagnosticLog_ = ControlDiagnosticLog::make(bridge_.hooks_.overlayDiagnosticsLogger, bridge_.environment_.main);
    }
    return diagnosticLog_;
}

// Builds the callback table for the coordinator. The component pointers in it are raw and carry no
// lifetime of their own, so a callback has to lock the weak bridge before it follows one. Keep
// that order when adding a callback.
HostCoordinator::Host control_bridge::ControlHost::makeHost() {
    std::weak_ptr<HostBridge> weak = bridge_.weak_from_this();
    HostCoordinator::Host host;
    host.isActive = [weak] {
        auto bridge = weak.lock();
        return bridge && bridge->isRunning();
    };
    host.nowMillis = [weak]() -> std::uint64_t {
        auto bridge = weak.lock();
        if (!bridge) return 0;
        const auto now = bridge->currentMillis();
        // Anything below 1 becomes 0, so a clock value of -5 is not cast to an unsigned number. A
        // missing bridge also answers 0.
        return now < 1 ? 0 : static_cast<std::uint64_t>(now);
    };
    host.currentFacts = [weak, facts = &facts_] { return hostFacts(weak, facts); };
    host.currentAccount = [weak] { return hostAccount(weak); };
    control_bridge::ControlStatePayload* payload = &payload_;
    host.catchUpState = [weak, publication = &publication_, payload](std::uint64_t revision) {
        return hostCatchUp(weak, publication, payload, revision);
    };
    host.didDeliverSavedRecordingStop = [weak] {
        if (auto bridge = weak.lock()) bridge->parts_->handoff->requestAutonomousCheckLater();
    };
    host.workspaceChanges = [weak](std::string account) -> rt::Async<std::vector<HostCoordinator::WorkspaceChange>> {
        auto bridge = weak.lock();
        if (!bridge) co_return std::vector<HostCoordinator::WorkspaceChange>{};
        // The hook is copied before the bridge is let go on the next line. The read then runs
        // without a strong reference, so a slow one does not hold up the bridge's release.
        auto hook = bridge->hooks_.currentWorkspaceChanges;
        bridge.reset();
        auto reading = hook(std::move(account));
        co_return co_await std::move(reading);
    };
    host.execute = [weak](std::string method, JSON parameters, std::string claim, bool partial) {
        return hostExecute(weak, std::move(method), std::move(parameters), std::move(claim), partial);
    };
    control_bridge::UpdateHandoff* handoff = &handoff_;
    host.markUpdateStaged = [weak, handoff](HostCoordinator::UpdateClaim claim) {
        return hostMarkStaged(weak, handoff, std::move(claim));
    };
    host.commitUpdate = [weak, handoff](HostCoordinator::UpdateClaim claim) { return hostCommit(weak, handoff, std::move(claim)); };
    host.terminateCommittedUpdate = [weak, handoff] {
        // The bridge is locked only to keep the handoff valid during the call; its value is not
        // otherwise used.
        if (auto bridge = weak.lock()) handoff->terminateCommitted();
    };
    host.rollbackUpdate = [weak, handoff](HostCoordinator::UpdateClaim claim, bool republish) {
        return hostRollback(weak, handoff, std::move(claim), republish);
    };
    host.reportFailure = [weak](HostCoordinator::FailureStage stage) {
        // Finds the component through the locked bridge instead of capturing this, so no unguarded
        // pointer to the host is kept.
        if (auto bridge = weak.lock()) of(*bridge).reportFailure(stage);
    };
    // Called on the server's queue, for every client that comes and goes:
    // the diagnostic joins the log's bounded backlog and nothing is posted
    // per call.
    host.reportDiagnostic = [log = diagnosticLog()](const std::string& stage, const std::string& outcome,
                                                    const std::optional<std::string>& reason,
                                                    std::optional<std::uint32_t> peer) {
        // The log is captured as a shared pointer when the table is built, so this callback does
        // not lock the bridge. If there was no logger at that time it stays null here, and
        // diagnostics passed to this table are dropped.
        if (!log) return;
        observability::LogMetadata metadata{{"stage", stage}, {"outcome", outcome}};
        // Reason and peer are added only when present, so an absent one leaves no empty entry. A
        // peer of 412 is stored as the text "412".
        if (reason) metadata["reason"] = *reason;
        if (peer) metadata["peerPid"] = std::to_string(*peer);
        log->record(std::move(metadata));
    };
    host.clientContextDidChange = [weak, clientPolicy = &clientPolicy_, payload](const HostCoordinator::ClientContextObservation& observation) {
        auto bridge = weak.lock();
        if (!bridge) return;
        const auto& policy = clientPolicy->policy();
        // Without a policy the observed versions are dropped and nothing is republished.
        if (!policy) return;
        policy->updateCompanionVersions(
            observation.observedVexilAppVersions, observation.observedPluginVersions,
            observation.contextCapacityExceeded, [weak, clientPolicy, payload, main = bridge->environment_.main] {
                // Wherever the policy runs this completion, the rest is posted to the main
                // executor. Time passes before it runs there, so the bridge is locked again and
                // the eligibility is read at that point, not captured earlier.
                boost::asio::post(main, [weak, clientPolicy, payload] {
                    auto current = weak.lock();
                    if (!current) return;
                    // A posted handler cannot await, so the coroutine is spawned detached. It
                    // receives the weak pointer, not the one locked here, and so does not extend
                    // the bridge's life.
                    rt::spawnDetached(current->environment_.main,
                                      hostEligibilityChanged(weak, payload, clientPolicy->eligibility()));
                });
            });
    };
    host.currentEligibilityCache = [weak, facts = &facts_] { return hostEligibility(weak, facts); };
    // Republishes the state without calling the runtime's eligibility handler, unlike the path
    // taken after a client context change.
    host.clientEligibilityDidChange = [weak, payload] { return hostRepublish(weak, payload); };
    return host;
}

}  // namespace norvalis::app::control_bridge
