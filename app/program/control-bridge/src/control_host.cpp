// The coordinator's host callbacks: each holds the bridge weakly and hands
// the call to the component that answers it.

#include "control_host.hpp"

#include <cassert>
#include <utility>

#include "bridge_messages.hpp"
#include "client_policy.hpp"
#include "companion_requests_component.hpp"
#include "control_facts.hpp"
#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "live_publication.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

using HostCoordinator = ControlBridgeCoordinator;
using HostRuntime = std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime>;
using namespace bridge_messages;

// The strong reference from the lock stays in the coroutine frame across the await, so the bridge
// cannot be released while the facts are being gathered, and the raw pointer is used only after
// the lock has succeeded. The weak pointer comes by value so that the frame has its own copy and
// does not depend on the callback that started it.
runtime::Async<HostCoordinator::HostResult<support::JSON>> hostFacts(std::weak_ptr<void> weak,
                                                                     control_bridge::ControlFacts* source) {
    auto bridge = weak.lock();
    if (!bridge) co_return std::unexpected(HostCoordinator::HostError{kBridgeStopped});
    auto gathering = source->controlFacts(std::nullopt);
    auto facts = co_await std::move(gathering);
    // Only the message of the facts' error crosses over; the host's own error type is built from
    // it.
    if (!facts) co_return std::unexpected(HostCoordinator::HostError{facts.error().message});
    co_return std::move(*facts);
}

// Gives one of three answers: an error when the bridge is gone or the endpoint is no longer ours,
// an empty optional when there is no runtime to ask, or whatever fingerprint the runtime gives. An
// empty answer is therefore a success and must not be folded into the error.
runtime::Async<HostCoordinator::HostResult<std::optional<std::string>>> hostAccount(std::weak_ptr<void> weak,
                                                                                    DescriptorOwnership* descriptor,
                                                                                    const HostRuntime* runtime) {
    using Answer = HostCoordinator::HostResult<std::optional<std::string>>;
    auto bridge = weak.lock();
    if (!bridge) co_return Answer(std::unexpected(HostCoordinator::HostError{kBridgeStopped}));
    // Ownership before and after: a scope read while another process took
    // over the endpoint must not reach the core.
    auto before = descriptor->verify();
    if (!co_await std::move(before)) co_return Answer(std::unexpected(HostCoordinator::HostError{kBridgeStopped}));
    std::optional<std::string> scope;
    // The pointer leads to the basis's own shared pointer, so the runtime is looked up at the time
    // of the call and not when the host was made. The local copy keeps that runtime alive across
    // the await.
    if (auto current = *runtime) {
        scope = co_await current->normalizedAccountScopeFingerprint();
    }
    // The scope read above suspends, so the first check says nothing about this moment; on a
    // failure here the scope already read is dropped.
    auto after = descriptor->verify();
    if (!co_await std::move(after)) co_return Answer(std::unexpected(HostCoordinator::HostError{kBridgeStopped}));
    co_return Answer(std::move(scope));
}

runtime::Async<void> hostCatchUp(std::weak_ptr<void> weak, const control_bridge::LivePublication* publication,
                                 control_bridge::ControlStatePayload* payload, std::uint64_t revision) {
    auto bridge = weak.lock();
    // A revision at or past the next sequence number has not been published yet, so there is
    // nothing to catch up with. With a next sequence of 8, revision 7 publishes the current state
    // again and revision 8 returns at once.
    if (!bridge || revision >= publication->nextStatePublicationSequence()) co_return;
    auto publishing = payload->publishCurrentState();
    co_await std::move(publishing);
}

runtime::Async<bool> hostMarkStaged(std::weak_ptr<void> weak, control_bridge::UpdateHandoff* handoff,
                                    HostCoordinator::UpdateClaim claim) {
    auto bridge = weak.lock();
    // A stopped bridge answers false, the same value the hand-off can give, so the caller needs no
    // separate case for it.
    if (!bridge) co_return false;
    auto marking = handoff->markStaged(std::move(claim));
    co_return co_await std::move(marking);
}

// Takes the claim by value because the coroutine can outlive the caller's argument, then moves it
// on to the hand-off, whose answer is passed back unchanged.
runtime::Async<bool> hostCommit(std::weak_ptr<void> weak, control_bridge::UpdateHandoff* handoff,
                                HostCoordinator::UpdateClaim claim) {
    auto bridge = weak.lock();
    if (!bridge) co_return false;
    auto committing = handoff->commit(std::move(claim));
    co_return co_await std::move(committing);
}

runtime::Async<void> hostRollback(std::weak_ptr<void> weak, control_bridge::UpdateHandoff* handoff,
                                  HostCoordinator::UpdateClaim claim, bool republish) {
    auto bridge = weak.lock();
    // With the bridge gone nothing is rolled back or published, and the caller is not told, since
    // the result is void.
    if (!bridge) co_return;
    auto rolling = handoff->rollback(std::move(claim), republish);
    co_await std::move(rolling);
}

runtime::Async<HostCoordinator::Execution> hostExecute(std::weak_ptr<void> weak,
                                                       control_bridge::CompanionRequests* requests,
                                                       HostCoordinator::Method method, support::JSON parameters,
                                                       std::string claim, bool allowsPartialAudioSources) {
    auto bridge = weak.lock();
    // The caller still gets a complete execution record when the bridge is gone: only the second
    // field is set, to the cancellation word, and the other four stay empty.
    if (!bridge)
        co_return HostCoordinator::Execution{std::nullopt, std::string("operation-cancelled"), std::nullopt,
                                             std::nullopt, std::nullopt};
    auto executing = requests->execute(method, std::move(parameters), std::move(claim), allowsPartialAudioSources);
    co_return co_await std::move(executing);
}

runtime::Async<std::optional<HostCoordinator::CompanionEligibilityCache>> hostEligibility(
    std::weak_ptr<void> weak, control_bridge::ControlFacts* facts) {
    auto bridge = weak.lock();
    // An empty optional here means that the bridge is gone.
    if (!bridge) co_return std::nullopt;
    auto reading = facts->currentEligibilityCache();
    co_return co_await std::move(reading);
}

// Drops the bool that the publication answers with, so callers learn nothing of a failure from
// here; the payload component reports failed writes itself.
runtime::Async<void> hostRepublish(std::weak_ptr<void> weak, control_bridge::ControlStatePayload* payload) {
    auto bridge = weak.lock();
    if (!bridge) co_return;
    auto publishing = payload->publishCurrentState();
    co_await std::move(publishing);
}

// The runtime hears of the new companion versions first, so that the state
// published next carries the policy that follows from them.
runtime::Async<void> hostEligibilityChanged(
    std::weak_ptr<void> weak, control_bridge::ControlStatePayload* payload,
    std::shared_ptr<settings::VelmoraNorvalisHeadlessRuntimeEligibility> eligibility) {
    // Without an eligibility object the step is skipped and the state is still published. The
    // shared pointer is held by this frame, so the object outlives the await even if the bridge
    // does not.
    if (eligibility) {
        auto handling = eligibility->handleClientEligibilityChange();
        co_await std::move(handling);
    }
    // No strong reference to the bridge is held up to this point; the callee locks it anew and
    // touches the payload pointer only if that succeeds.
    auto publishing = hostRepublish(weak, payload);
    co_await std::move(publishing);
}

}  // namespace

// Copying the parts copies references, not components, so the basis and each component must
// outlive this object.
control_bridge::ControlHost::ControlHost(const BridgeBasis& basis, Parts parts) : basis_(basis), parts_(parts) {}

const std::shared_ptr<control_bridge::ControlDiagnosticLog>& control_bridge::ControlHost::diagnosticLog() {
    // The log is made at most once. Without a logger the member stays null and the next call looks
    // at the hook again.
    if (!diagnosticLog_ && basis_.hooks.overlayDiagnosticsLogger) {
        diagnosticLog_ = ControlDiagnosticLog::make(basis_.hooks.overlayDiagnosticsLogger, basis_.environment.main);
    }
    return diagnosticLog_;
}

// The callbacks capture the weak lifetime, the address of the basis and the addresses of the
// components, but not this object. Each one that uses those addresses must lock the lifetime
// first, since the addresses alone say nothing about whether the bridge still exists.
HostCoordinator::Host control_bridge::ControlHost::makeHost() {
    assert(onMainExecutor());
    std::weak_ptr<void> weak = basis_.lifetime;
    // Capturing the member by name would capture this object instead, so its address is taken into
    // a local first.
    const BridgeBasis* basis = &basis_;
    HostCoordinator::Host host;
    host.isActive = [weak, basis] {
        auto bridge = weak.lock();
        return bridge && basis->isRunning();
    };
    host.nowMillis = [weak, basis]() -> std::uint64_t {
        auto bridge = weak.lock();
        if (!bridge) return 0;
        const auto now = basis->currentMillis();
        // Readings below 1 become 0 before the cast, so a negative value such as -5 is never cast
        // to an unsigned type. Zero is also the answer when the bridge is gone.
        return now < 1 ? 0 : static_cast<std::uint64_t>(now);
    };
    host.currentFacts = [weak, facts = &parts_.facts] { return hostFacts(weak, facts); };
    host.currentAccount = [weak, descriptor = &parts_.descriptor, runtime = &basis_.headlessRuntime] {
        return hostAccount(weak, descriptor, runtime);
    };
    control_bridge::ControlStatePayload* payload = &parts_.payload;
    host.catchUpState = [weak, publication = &parts_.publication, payload](std::uint64_t revision) {
        return hostCatchUp(weak, publication, payload, revision);
    };
    control_bridge::UpdateHandoff* handoff = &parts_.handoff;
    host.didDeliverSavedRecordingStop = [weak, handoff] {
        if (auto bridge = weak.lock()) handoff->requestAutonomousCheckLater();
    };
    // The captures belong to the closure and not to the coroutine frame, so they are read only
    // before the await. What is needed later, the hook and its pending read, is held in locals.
    host.workspaceChanges =
        [weak, basis](std::string account) -> runtime::Async<std::vector<HostCoordinator::WorkspaceChange>> {
        auto bridge = weak.lock();
        if (!bridge) co_return std::vector<HostCoordinator::WorkspaceChange>{};
        auto hook = basis->hooks.currentWorkspaceChanges;
        // Unlike the other coroutines, this one gives up its strong reference before it waits, so
        // a slow hook does not keep the bridge alive. The hook has to be copied out of the basis
        // before this line.
        bridge.reset();
        auto reading = hook(std::move(account));
        co_return co_await std::move(reading);
    };
    host.execute = [weak, requests = &parts_.requests](HostCoordinator::Method method, support::JSON parameters,
                                                       std::string claim, bool partial) {
        return hostExecute(weak, requests, method, std::move(parameters), std::move(claim), partial);
    };
    host.markUpdateStaged = [weak, handoff](HostCoordinator::UpdateClaim claim) {
        return hostMarkStaged(weak, handoff, std::move(claim));
    };
    host.commitUpdate = [weak, handoff](HostCoordinator::UpdateClaim claim) {
        return hostCommit(weak, handoff, std::move(claim));
    };
    // Runs synchronously: the strong reference lasts for this one call, and a bridge that is gone
    // makes it a no-op.
    host.terminateCommittedUpdate = [weak, handoff] {
        if (auto bridge = weak.lock()) handoff->terminateCommitted();
    };
    host.rollbackUpdate = [weak, handoff](HostCoordinator::UpdateClaim claim, bool republish) {
        return hostRollback(weak, handoff, std::move(claim), republish);
    };
    host.reportFailure = [weak, publication = &parts_.publication](HostCoordinator::FailureStage stage) {
        if (auto bridge = weak.lock()) publication->reportCoordinatorFailure(stage);
    };
    // Called on the server's queue, for every client that comes and goes:
    // the diagnostic joins the log's bounded backlog and nothing is posted
    // per call.
    host.reportDiagnostic = [log = diagnosticLog()](const std::string& stage, const std::string& outcome,
                                                    const std::optional<std::string>& reason,
                                                    std::optional<std::uint32_t> peer) {
        if (!log) return;
        observability::LogMetadata metadata{{"stage", stage}, {"outcome", outcome}};
        // Reason and peer are left out of the metadata when absent and not written as empty text.
        // A peer of 412 is stored as the string "412".
        if (reason) metadata["reason"] = *reason;
        if (peer) metadata["peerPid"] = std::to_string(*peer);
        log->record(std::move(metadata));
    };
    host.clientContextDidChange = [weak, basis, clientPolicy = &parts_.clientPolicy,
                                   payload](const HostCoordinator::ClientContextObservation& observation) {
        auto bridge = weak.lock();
        if (!bridge) return;
        const auto& policy = clientPolicy->policy();
        if (!policy) return;
        // The update reports back through a callback, which captures only the weak lifetime and
        // plain pointers, so a pending update does not keep the bridge alive.
        policy->updateCompanionVersions(
            observation.observedVexilAppVersions, observation.observedPluginVersions,
            observation.contextCapacityExceeded, [weak, basis, clientPolicy, payload, main = basis->environment.main] {
                // The callback does no work where it is called: it posts to the main executor and
                // the bridge is checked there, because the components must be used on that
                // executor and the bridge may stop between the post and its run.
                boost::asio::post(main, [weak, basis, clientPolicy, payload] {
                    auto current = weak.lock();
                    if (!current) return;
                    // Nobody awaits this work. The eligibility object is fetched here, after the
                    // versions were updated, and handed over as a shared pointer.
                    runtime::spawnDetached(basis->environment.main,
                                           hostEligibilityChanged(weak, payload, clientPolicy->eligibility()));
                });
            });
    };
    host.currentEligibilityCache = [weak, facts = &parts_.facts] { return hostEligibility(weak, facts); };
    // Publishes only; the runtime is not told of a change on this path, unlike the one for a
    // changed client context.
    host.clientEligibilityDidChange = [weak, payload] { return hostRepublish(weak, payload); };
    return host;
}

}  // namespace norvalis::app::control_bridge
