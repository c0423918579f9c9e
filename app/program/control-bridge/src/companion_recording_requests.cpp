// A companion's recording and upload requests: "recording.start" through the
// consent countdown, "recording.stop" of the current session (no retry: a
// companion decides itself whether to ask again), and the upload queue and
// upload retry of the signed-in account's scope.

#include <variant>

#include "bridge_messages.hpp"
#include "companion_request_support.hpp"
#include "companion_requests_component.hpp"
#include "consent_start_wiring.hpp"
#include "control_facts.hpp"
#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/companion_contract/companion_results.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

using support::rawValue;

namespace {

using namespace companion_requests;

// Runs companion requests as coroutines that check first, act on the capture service next and
// build the answer last. Refusals go out through ownAnswer, failed steps through failedStep and
// successes through resultAnswer. Start and stop both end in publishAndProjectState, so the
// companion receives the state that was just published. Other work can run at each co_await, so
// earlier readings may be stale: stop hands the expected session to the service again, and uploads
// read the account scope a second time.
bool wasCancelledDuringCountdown(const ControlBridgeConsentStartFailure& failure) {
    const auto* consent = std::get_if<capture_service::CaptureService::ConsentError>(&failure);
    return consent && std::holds_alternative<capture_service::CaptureService::ConsentStartCancelled>(*consent);
}

// Only a NorvalisError brings its own message; every other alternative gets the same fixed text.
std::string describeRequestError(const capture_service::CaptureService::RequestError& error) {
    if (const auto* norvalis = std::get_if<support::NorvalisError>(&error)) return norvalis->message();
    return "recording response unavailable";
}

// Exactly one of the two present, or both present and different.
bool scopeMovedBetween(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    // Two absent scopes count as unmoved. "a" then nothing, or "a" then "b", counts as moved; "a"
    // then "a" does not.
    return before.has_value() != after.has_value() || (before && *before != *after);
}

}  // namespace

runtime::Async<CompanionRequests::Outcome> CompanionRequests::executeRecordingStart(support::JSON parameters,
                                                                                    bool allowsPartialAudioSources) {
    auto decoded = decodedParameters<companion_contract::CompanionStartParams>(parameters);
    if (!decoded) co_return std::unexpected(decoded.error());
    capture_state::CaptureStartContext context;
    if (const auto& calendar = decoded->calendarContext) {
        // make can refuse the event id and start time, and the request then ends before any
        // recording state is read.
        auto occurrence =
            capture_state::NorvalisCalendarOccurrenceReference::make(calendar->eventId, calendar->occurrenceStart);
        if (!occurrence) co_return ownAnswer("invalid-arguments");
        // The calendar's "source" is read but starts nothing different.
        context.title = calendar->title;
        context.calendarOccurrence = std::move(*occurrence);
        // Passed along as an expectation; nothing in this method compares it with the signed-in
        // account.
        context.expectedCalendarScopeFingerprint = calendar->accountScopeFingerprint;
    }

    auto reading = basis_.service->snapshot();
    const capture_state::CaptureSnapshot before = co_await std::move(reading);
    // A countdown already showing is the consent start's to settle.
    if (before.status != recording_contract::RecordingNativeStatus::idle && !before.consentCountdown) {
        co_return ownAnswer("recording-active");
    }
    // Asked before the snapshot's own blocker, so a blocking client policy is answered as
    // "recording-unavailable" even when startBlocker would name another reason.
    if (facts_.clientPolicyBlocksStart()) co_return ownAnswer("recording-unavailable");
    // A showing countdown passes the status check above but must still pass this one; otherwise
    // the blocker's raw value is the answer.
    if (!before.canStartRecording()) co_return ownAnswer(std::string(rawValue(before.startBlocker())));

    auto starting = consent_.requestStart(
        std::move(context), {.companionStart = true, .allowsPartialAudioSources = allowsPartialAudioSources}, {});
    ControlBridgeConsentStartOutcome started = co_await std::move(starting);
    // Filled on two paths, a start that succeeded and a countdown the user cancelled; any other
    // failure returns before it is used.
    capture_state::CaptureSnapshot after;
    if (started) {
        after = std::move(*started);
    } else if (wasCancelledDuringCountdown(started.error())) {
        // The user's cancellation is an answer, not a failure.
        auto rereading = basis_.service->snapshot();
        // The cancellation error carries no snapshot, and the one read before the countdown is out
        // of date, so the state is read again.
        after = co_await std::move(rereading);
    } else {
        co_return failedStep("recording start failed");
    }
    auto publishing = payload_.publishAndProjectState(std::move(after));
    auto state = co_await std::move(publishing);
    if (!state) co_return std::unexpected(state.error());
    co_return resultAnswer(std::move(*state));
}

runtime::Async<CompanionRequests::Outcome> CompanionRequests::executeRecordingStop(support::JSON parameters) {
    const auto expected = textParameter(parameters, "expectedSessionId");
    // A missing id is treated as a mismatch, so a stop that names no session never ends whichever
    // recording is running.
    if (!expected) co_return ownAnswer("session-mismatch");
    auto reading = basis_.service->snapshot();
    const capture_state::CaptureSnapshot current = co_await std::move(reading);
    // With no current session the optional is empty and differs from the expected id, so this also
    // refuses a stop when nothing is recording.
    if (current.sessionID != expected) co_return ownAnswer("session-mismatch");

    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned) co_return failedStep(bridge_messages::kBridgeStopped);
    // The session may have changed while ownership was being verified, so the claim names the
    // expected id again. It comes before the overlay calls, so a failed claim leaves the overlay
    // as it was.
    auto claiming = basis_.service->beginStop(expected);
    const auto claimed = co_await std::move(claiming);
    if (!claimed) co_return failedStep(claimed.error().message());
    overlay_.prepareTerminalStop();
    overlay_.cancelActionsExceptStop();

    auto stopping = basis_.service->stopClaimedRecording(expected);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return failedStep(stopped.error().message());
    // If "s1" was expected and "s1" was kept, the result gains a completion entry; if nothing or
    // another session was kept, it holds the state alone.
    const bool kept = stopped->keptRecordingSession() == expected;
    auto publishing = payload_.publishAndProjectState(*stopped);
    auto state = co_await std::move(publishing);
    if (!state) co_return std::unexpected(state.error());
    support::JSON result = {{"state", std::move(*state)}};
    // Only a recording kept, on this machine or by the service, is
    // reported as complete.
    if (kept) {
        result["completion"] = {{"sessionId", *expected},
                                {"outcome", std::string(companion_contract::companionSavedOutcome)}};
    }
    co_return resultAnswer(std::move(result));
}

runtime::Async<CompanionRequests::Outcome> CompanionRequests::executeUploadRequest(Method method,
                                                                                   support::JSON parameters) {
    // Any method other than recordingRetry takes the queue listing branch below.
    const bool retry = method == Method::recordingRetry;
    const auto requested = textParameter(parameters, "accountScopeFingerprint");
    if (!requested) co_return ownAnswer("invalid-arguments");
    // Kept for the whole request, because it is compared with a second reading once the service
    // has answered.
    auto readingBefore = signedInScope(basis_.headlessRuntime);
    const auto before = co_await std::move(readingBefore);
    // Both methods read only the signed-in account's uploads: a companion
    // holding an earlier account's fingerprint reads nothing of it.
    if (!accountScopeMatches(requested, before)) co_return ownAnswer("account-changed");
    // Ownership is settled before either service call, so a bridge that fails the check neither
    // retries an upload nor lists the queue.
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned) co_return failedStep(bridge_messages::kBridgeStopped);

    NorvalisCaptureServiceAccess::CoreAnswer answer;
    if (retry) {
        const auto recording = textParameter(parameters, "recordingId");
        // Checked after the scope and ownership, so a retry with both a wrong account and no
        // recording id is answered "account-changed".
        if (!recording) co_return ownAnswer("invalid-arguments");
        auto retrying = basis_.service->retryUpload(*recording, *requested);
        answer = co_await std::move(retrying);
    } else {
        // A negative, fractional or textual offset reads from the start.
        const std::uint64_t offset = offsetParameter(parameters, "offset").value_or(0);
        auto listing = basis_.service->uploadQueueSnapshot(*requested, offset);
        answer = co_await std::move(listing);
    }
    if (!answer) co_return failedStep(describeRequestError(answer.error()));

    auto readingAfter = signedInScope(basis_.headlessRuntime);
    const auto after = co_await std::move(readingAfter);
    // The answer belongs to the scope it was asked under only.
    if (scopeMovedBetween(before, after)) co_return ownAnswer("account-changed");
    // Exceptions are switched off, so malformed text yields a discarded value instead of throwing
    // out of the coroutine. Valid JSON that is not an object, such as an array, is refused as
    // well.
    support::JSON document = support::JSON::parse(*answer, nullptr, false);
    if (document.is_discarded() || !document.is_object()) co_return failedStep("recording response unavailable");
    // A retry returns the service's object unchanged, while a listing is wrapped with the
    // fingerprint it was requested under.
    if (retry) co_return resultAnswer(std::move(document));
    co_return resultAnswer(support::JSON{{"accountScopeFingerprint", *requested}, {"queue", std::move(document)}});
}

}  // namespace norvalis::app::control_bridge
