// Companion request execution: the methods it carries out, the
// strictly typed parameters, the account-scope compare and the one failure
// exit that turns any failed step into the method's error kind.

#include <cassert>
#include <variant>

#include "bridge_messages.hpp"
#include "companion_request_support.hpp"
#include "companion_requests_component.hpp"
#include "consent_start_wiring.hpp"
#include "control_facts.hpp"
#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/companion_contract/companion_recording.hpp"
#include "norvalis/app/companion_contract/companion_requests.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

using RequestExecution = ControlBridgeCoordinator::Execution;
using RequestOutcome = std::expected<RequestExecution, control_transport::ControlError>;
using companion_requests::decodedParameters;
using companion_requests::errorAnswer;

// The runtime pointer is taken by value, so the coroutine frame keeps the runtime alive while the
// call is suspended. The lambda captures nothing and works only on the reference it is handed.
runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> republishedHeadlessSnapshot(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.published().publishSnapshot(); });
}

// The three ways a failed step can be answered. The method alone picks one; the text of the failed
// step plays no part.
enum class FailureAnswer { operationCancelled, recordingUnavailable, settingsUnavailable };

// A method not listed here falls through to operationCancelled, so a new method gets that answer
// until it is added. For example, a failed settingsUpdate maps to settingsUnavailable, while a
// failed settingsGet maps to operationCancelled.
FailureAnswer failureAnswerOf(CompanionRequests::Method method) {
    using Method = CompanionRequests::Method;
    if (method == Method::recordingStop || method == Method::recordingGetUploads || method == Method::recordingRetry) {
        return FailureAnswer::recordingUnavailable;
    }
    if (method == Method::settingsUpdate) return FailureAnswer::settingsUnavailable;
    return FailureAnswer::operationCancelled;
}

}  // namespace

// Parts is passed by value but holds references, so the members bind to the features themselves
// and not to the parameter. The basis and each feature must therefore outlive this object.
CompanionRequests::CompanionRequests(const BridgeBasis& basis, Parts parts)
    : basis_(basis),
      descriptor_(parts.descriptor),
      facts_(parts.facts),
      payload_(parts.payload),
      handoff_(parts.handoff),
      permissions_(parts.permissions),
      overlay_(parts.overlay),
      consent_(parts.consent),
      settings_(parts.settings) {}

// Two absent scopes do not match: a request without a scope while nobody is signed in yields
// false, not true.
bool CompanionRequests::accountScopeMatches(const std::optional<std::string>& requested,
                                            const std::optional<std::string>& signedIn) {
    // Byte for byte: a prefixed or upper-case form names another account.
    return requested && signedIn && *requested == *signedIn;
}

// Wraps dispatch and settles its answer, so the rule of exactly one result or error kind is
// enforced here, whichever branch produced the execution.
runtime::Async<RequestExecution> CompanionRequests::execute(Method method, support::JSON parameters,
                                                            std::string claimIdentifier,
                                                            bool allowsPartialAudioSources) {
    assert(onMainExecutor());
    auto dispatching = dispatch(method, std::move(parameters), claimIdentifier, allowsPartialAudioSources);
    RequestExecution execution = co_await std::move(dispatching);
    // Every answer carries exactly one of a result and an error kind.
    if (execution.errorKind) {
        // The error wins. An execution that came back with both an error kind and a result loses
        // the result and its written text, so the companion never sees data beside a failure.
        execution.result.reset();
        execution.writtenResult.reset();
    } else if (!execution.result) {
        // An execution with neither a result nor an error kind would tell the companion nothing,
        // so it is reported as cancelled.
        execution.errorKind = "operation-cancelled";
    }
    co_return execution;
}

// Each branch either stores an outcome and breaks, or returns directly. A stored answer leaves
// through the first return after the switch; a stored failure continues into the failure exit.
runtime::Async<RequestExecution> CompanionRequests::dispatch(Method method, support::JSON parameters,
                                                             std::string claimIdentifier,
                                                             bool allowsPartialAudioSources) {
    // Starting out as a failure means a method value that matches no case still ends in the
    // failure exit instead of yielding an empty answer.
    RequestOutcome outcome = std::unexpected(control_transport::ControlError{"companion request is unavailable"});
    switch (method) {
        case Method::companionGetState: {
            auto projecting = facts_.projectedState(nullptr);
            auto projected = co_await std::move(projecting);
            if (projected) {
                // The state goes to the core's completion as the core wrote it.
                RequestExecution execution;
                execution.result = std::move(projected->state);
                // Eligibility travels beside the state, not inside it. The shared answer helpers
                // leave this field and the written text empty.
                execution.eligibility = std::move(projected->eligibility);
                execution.writtenResult = std::move(projected->text);
                outcome = std::move(execution);
            } else {
                outcome = std::unexpected(projected.error());
            }
            break;
        }
        case Method::recordingStart: {
            auto running = executeRecordingStart(std::move(parameters), allowsPartialAudioSources);
            outcome = co_await std::move(running);
            break;
        }
        case Method::recordingStop: {
            auto running = executeRecordingStop(std::move(parameters));
            outcome = co_await std::move(running);
            break;
        }
        case Method::recordingGetUploads:
        case Method::recordingRetry: {
            // Both upload methods share one body, so the method is passed along to tell them
            // apart.
            auto running = executeUploadRequest(method, std::move(parameters));
            outcome = co_await std::move(running);
            break;
        }
        case Method::permissionsRequest: {
            auto running = executePermissionRequest(std::move(parameters));
            outcome = co_await std::move(running);
            break;
        }
        case Method::permissionsRecheck: {
            auto running = executePermissionRecheck();
            outcome = co_await std::move(running);
            break;
        }
        case Method::permissionsOpenSystemSettings: {
            auto running = executeOpenSystemSettings(std::move(parameters));
            outcome = co_await std::move(running);
            break;
        }
        case Method::settingsGet:
        case Method::settingsUpdate: {
            auto running = executeSettingsRequest(method, std::move(parameters));
            outcome = co_await std::move(running);
            break;
        }
        case Method::homeGetSnapshot: {
            auto running = executeHomeSnapshot(std::move(parameters));
            outcome = co_await std::move(running);
            break;
        }
        case Method::lifecycleQuitForUpdate: {
            // The identifier is not moved from here, because the failure exit below still needs it
            // to release the claim.
            auto running = handoff_.executeQuitForUpdate(std::move(parameters), claimIdentifier);
            outcome = co_await std::move(running);
            break;
        }
        // The handshake and the client context are the owner's to answer;
        // neither reaches the bridge as a request to carry out.
        case Method::companionInitialize:
        case Method::clientSetContext:
        // Returns past the failure exit, so no claim is released for these methods.
        case Method::unrecognized: co_return errorAnswer("unsupported-capability");
    }
    // A refusal built with ownAnswer is an outcome with a value, so it leaves here with its own
    // error kind. "invalid-arguments", for instance, reaches the companion unchanged, with no
    // claim release and no republishing. Only a failed step goes further.
    if (outcome) co_return std::move(*outcome);

    // The failure exit: whatever the request claimed goes back, and the
    // failure's own text stays here.
    auto releasing = handoff_.releaseClaim(claimIdentifier);
    // Awaited before any error is returned, so the release has finished by the time the companion
    // learns of the failure.
    co_await std::move(releasing);
    switch (failureAnswerOf(method)) {
        case FailureAnswer::recordingUnavailable: co_return errorAnswer("recording-unavailable");
        case FailureAnswer::settingsUnavailable:
            // Without a runtime there is nothing to republish, and the error kind stays the same.
            // The local copy of the pointer holds the runtime through the await.
            if (auto runtime = basis_.headlessRuntime) {
                auto republishing = republishedHeadlessSnapshot(runtime);
                // A successful update applies its snapshot in executeSettingsRequest. This is the
                // counterpart for a failed one: the payload takes what the runtime now publishes
                // before the error goes out.
                payload_.applyHeadlessSnapshot(co_await std::move(republishing));
            }
            co_return errorAnswer("settings-unavailable");
        case FailureAnswer::operationCancelled: break;
    }
    co_return errorAnswer("operation-cancelled");
}

}  // namespace norvalis::app::control_bridge
