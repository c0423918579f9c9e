// Companion request execution: the method table in its fixed order, the
// strictly typed parameters, the account-scope compare and the one failure
// exit that turns any failed step into the method's error kind.

#include <algorithm>
#include <variant>

#include "bridge_messages.hpp"
#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/companion_recording.hpp"
#include "norvalis/app/companion_requests.hpp"
#include "norvalis/app/headless_runtime.hpp"

namespace norvalis::app {

namespace {

using RequestBridge = NorvalisCaptureControlBridge;
using RequestExecution = RequestBridge::Coordinator::Execution;
using RequestOutcome = std::expected<RequestExecution, ControlError>;

// The failure text of a method whose work is not part of the bridge yet.
constexpr const char* kRequestUnavailable = "companion request is unavailable";

// Parameters are taken only with the expected JSON type; any other value
// counts as absent, exactly like a missing key.
std::optional<std::string> textParameter(const JSON& parameters, const char* key) {
    // An empty string still counts as present: {"recordingId": ""} gives "", while {"recordingId":
    // 7} gives nullopt.
    if (!parameters.is_object()) return std::nullopt;
    auto found = parameters.find(key);
    if (found == parameters.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

const JSON* objectParameter(const JSON& parameters, const char* key) {
    if (!parameters.is_object()) return nullptr;
    auto found = parameters.find(key);
    if (found == parameters.end() || !found->is_object()) return nullptr;
    // Points into the caller's JSON, so it is valid only while that object lives and is not
    // changed.
    return &*found;
}

RequestExecution requestError(std::string kind) { return RequestExecution{std::nullopt, std::move(kind), std::nullopt}; }
// Wraps an error kind as a successful outcome. The dispatcher then returns that kind unchanged,
// where an unexpected ControlError would go through the failure exit and be replaced by the
// method's general kind.
RequestOutcome ownCheck(const char* kind) { return RequestOutcome(requestError(kind)); }
RequestOutcome unavailableBody() { return std::unexpected(ControlError{kRequestUnavailable}); }

// Exact and case-sensitive. An absent kind matches neither name, so callers can pass the result of
// textParameter unchecked.
bool isPermissionKind(const std::optional<std::string>& kind) {
    return kind == std::optional<std::string>("microphone") || kind == std::optional<std::string>("systemAudio");
}

// Decodes the whole parameters object the way the wire carries it.
template <class T>
std::expected<T, ControlError> decodedParameters(const JSON& parameters) {
    // Goes through text because decodeFromText reads text. A failure in either step comes back as
    // a ControlError, which callers pass on to the failure exit.
    auto text = support::dump_compact(parameters);
    if (!text) return std::unexpected(ControlError{"companion parameters cannot be encoded"});
    auto decoded = decodeFromText<T>(*text);
    if (!decoded) return std::unexpected(ControlError{"companion parameters cannot be decoded"});
    return std::move(*decoded);
}

// Without a runtime there is no scope, and accountScopeMatches refuses an absent scope, so
// requests bound to an account are turned down. Taking the shared_ptr by value keeps the runtime
// alive while the call is suspended.
rt::Async<std::optional<std::string>> signedInScope(std::shared_ptr<VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return std::nullopt;
    co_return co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::normalizedAccountScopeFingerprint);
}

// Unlike signedInScope this does not test the pointer, so the caller must pass a non-null runtime.
rt::Async<VelmoraNorvalisHeadlessSnapshot> republishedHeadlessSnapshot(
    std::shared_ptr<VelmoraNorvalisHeadlessRuntime> runtime) {
    co_return co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::publishSnapshot);
}

enum class FailureAnswer { operationCancelled, recordingUnavailable, settingsUnavailable };

// Picks the answer for a failed step by method name. Names not listed fall through to
// operationCancelled, and that includes settings.get: a failed settings.update answers
// settings-unavailable, a failed settings.get operation-cancelled.
FailureAnswer failureAnswerOf(std::string_view method) {
    if (method == "recording.stop" || method == "recording.getUploads" || method == "recording.retry") {
        return FailureAnswer::recordingUnavailable;
    }
    if (method == "settings.update") return FailureAnswer::settingsUnavailable;
    return FailureAnswer::operationCancelled;
}

}  // namespace

// Both sides must be present. Two absent values do not match, so a request without a fingerprint
// is refused even when nobody is signed in.
bool RequestBridge::accountScopeMatches(const std::optional<std::string>& requested,
                                        const std::optional<std::string>& signedIn) {
    // Byte for byte: a prefixed or upper-case form names another account.
    return requested && signedIn && *requested == *signedIn;
}

rt::Async<RequestExecution> RequestBridge::executeCompanionRequest(std::string method, JSON parameters,
                                                                   std::string claimIdentifier,
                                                                   bool allowsPartialAudioSources) {
    auto dispatching = dispatchCompanionRequest(method, std::move(parameters), claimIdentifier,
                                                allowsPartialAudioSources);
    RequestExecution execution = co_await std::move(dispatching);
    // Every answer carries exactly one of a result and an error kind.
    if (execution.errorKind) {
        // An error kind wins over a result that was also set.
        execution.result.reset();
    } else if (!execution.result) {
        // With neither set, the caller still gets a definite answer instead of an empty execution.
        execution.errorKind = "operation-cancelled";
    }
    co_return execution;
}

rt::Async<RequestExecution> RequestBridge::dispatchCompanionRequest(std::string method, JSON parameters,
                                                                   std::string claimIdentifier,
                                                                   bool allowsPartialAudioSources) {
    (void)allowsPartialAudioSources;
    static constexpr std::string_view methods[] = {
        "companion.getState",   "recording.start",      "recording.stop",
        "recording.getUploads", "recording.retry",      "permissions.request",
        "permissions.recheck",  "permissions.openSystemSettings", "settings.get",
        "settings.update",      "home.getSnapshot",     "lifecycle.quitForUpdate"};
    // The comparison is exact, so "Recording.stop" is unsupported. Unknown names leave here before
    // anything is awaited or any claim is touched.
    if (std::find(std::begin(methods), std::end(methods), method) == std::end(methods)) {
        co_return requestError("unsupported-capability");
    }

    // Starts out as a failure, and a branch that only checks its parameters replaces it only when
    // a check fails. A permissions.request with kind "microphone" passes its check, keeps this
    // value and ends as operation-cancelled; permissions.recheck has no branch and ends the same
    // way.
    RequestOutcome outcome = unavailableBody();
    if (method == "companion.getState") {
        auto projecting = companionStateProjection(std::nullopt);
        auto state = co_await std::move(projecting);
        outcome = state ? RequestOutcome(RequestExecution{std::move(*state), std::nullopt, std::nullopt})
                        : RequestOutcome(std::unexpected(state.error()));
    } else if (method == "recording.start") {
        // A decoding failure is a ControlError and not an own check, so bad start parameters
        // answer operation-cancelled rather than invalid-arguments.
        auto decoded = decodedParameters<CompanionStartParams>(parameters);
        if (!decoded) outcome = std::unexpected(decoded.error());
    } else if (method == "recording.stop") {
        // A missing id and one that is not a string get the same answer.
        if (!textParameter(parameters, "expectedSessionId")) outcome = ownCheck("session-mismatch");
    } else if (method == "recording.getUploads" || method == "recording.retry") {
        const auto requested = textParameter(parameters, "accountScopeFingerprint");
        const bool retry = method == "recording.retry";
        // Arguments are checked before the runtime is asked for its scope, so a malformed request
        // is answered without that wait. recordingId is required for retry only; getUploads needs
        // just the fingerprint.
        if (!requested || (retry && !textParameter(parameters, "recordingId"))) {
            outcome = ownCheck("invalid-arguments");
        } else {
            auto reading = signedInScope(headlessRuntime_);
            const auto scope = co_await std::move(reading);
            if (!accountScopeMatches(requested, scope)) outcome = ownCheck("account-changed");
        }
    } else if (method == "permissions.request" || method == "permissions.openSystemSettings") {
        if (!isPermissionKind(textParameter(parameters, "kind"))) outcome = ownCheck("invalid-arguments");
    } else if (method == "settings.get" || method == "settings.update") {
        const auto requested = textParameter(parameters, "accountScopeFingerprint");
        auto reading = signedInScope(headlessRuntime_);
        const auto scope = co_await std::move(reading);
        // Here the account comes first, the reverse of the recording branch. A missing fingerprint
        // therefore answers account-changed, and a settings.update without an object under
        // "changes" gets invalid-arguments only once the account matches.
        if (!accountScopeMatches(requested, scope)) {
            outcome = ownCheck("account-changed");
        } else if (method == "settings.update" && !objectParameter(parameters, "changes")) {
            outcome = ownCheck("invalid-arguments");
        }
    } else if (method == "home.getSnapshot") {
        const auto requested = textParameter(parameters, "accountScopeFingerprint");
        auto reading = signedInScope(headlessRuntime_);
        const auto scope = co_await std::move(reading);
        // The same account mismatch is reported as settings-unavailable for this method, not as
        // account-changed.
        if (!accountScopeMatches(requested, scope)) outcome = ownCheck("settings-unavailable");
    } else if (method == "lifecycle.quitForUpdate") {
        auto decoded = decodedParameters<CompanionQuitForUpdateParameters>(parameters);
        if (!decoded) outcome = std::unexpected(decoded.error());
    }
    // True for results and for own checks alike; only a ControlError continues to the failure
    // exit.
    if (outcome) co_return std::move(*outcome);

    // The failure exit: whatever the request claimed goes back, and the
    // failure's own text stays here.
    auto releasing = releaseUpdateHandoffClaim(claimIdentifier);
    // Awaited before the answer is chosen, so the claim is already given back when the caller sees
    // the error, whichever case follows.
    co_await std::move(releasing);
    switch (failureAnswerOf(method)) {
        case FailureAnswer::recordingUnavailable:
            co_return requestError("recording-unavailable");
        case FailureAnswer::settingsUnavailable:
            // The local copy holds the runtime across the suspension. The fresh snapshot is
            // applied before the error is returned, so the bridge's headless state is renewed by
            // the time the caller learns that the update failed. Without a runtime the step is
            // skipped and the answer stays the same.
            if (auto runtime = headlessRuntime_) {
                auto republishing = republishedHeadlessSnapshot(runtime);
                applyHeadlessSnapshot(co_await std::move(republishing));
            }
            co_return requestError("settings-unavailable");
        case FailureAnswer::operationCancelled:
            break;
    }
    co_return requestError("operation-cancelled");
}

rt::Async<void> RequestBridge::releaseUpdateHandoffClaim(std::string claimIdentifier) {
    // Each owner is cleared only if it equals this identifier, so a failed request cannot drop a
    // claim held by another one. The two are tested separately because one identifier may hold
    // both, and releasing an identifier that holds neither changes nothing.
    if (updateHandoffClaimOwner_ == claimIdentifier) updateHandoffClaimOwner_.reset();
    if (bootstrapRecoveryClaimOwner_ == claimIdentifier) bootstrapRecoveryClaimOwner_.reset();
    co_return;
}

}  // namespace norvalis::app
