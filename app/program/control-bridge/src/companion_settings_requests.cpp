// A companion's permission, settings and home requests. Permission requests
// are refused while storage recovery holds the settings; settings and the
// home document are served only for the signed-in account's scope, read
// before and after the work so that one account's data never goes out
// under another's scope.

#include "bridge_messages.hpp"
#include "companion_request_support.hpp"
#include "companion_requests_component.hpp"
#include "consent_start_wiring.hpp"
#include "control_facts.hpp"
#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/companion_contract/companion_state.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "parsed_tree.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

using support::encodeJSON;

namespace {

using namespace companion_requests;

// The match is exact and case-sensitive. A missing kind equals neither name, so absent and unknown
// kinds both give nullopt, and a caller that must tell them apart has to check the text first.
std::optional<NorvalisPermissionKind> permissionKindNamed(const std::optional<std::string>& kind) {
    if (kind == std::optional<std::string>("microphone")) return NorvalisPermissionKind::microphone;
    if (kind == std::optional<std::string>("systemAudio")) return NorvalisPermissionKind::systemAudio;
    return std::nullopt;
}

// Only these two statuses lead to System Settings; in any other status executeOpenSystemSettings
// skips the launch and simply answers with the state.
bool asksTheUser(companion_contract::CompanionAudioSourceStatus status) {
    return status == companion_contract::CompanionAudioSourceStatus::permissionDenied ||
           status == companion_contract::CompanionAudioSourceStatus::permissionRequired;
}

// Used for settingsGet. It asks the runtime to refresh its published state and returns the
// snapshot; unlike the update path, the caller does not apply that snapshot to the payload.
runtime::Async<settings::VelmoraNorvalisHeadlessSnapshot> refreshedHeadlessState(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    co_return co_await runtime->isolated(
        [](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.published().refreshPublishedState(); });
}

// The runtime applies the change only under the scope the companion named.
runtime::Async<std::expected<settings::VelmoraNorvalisHeadlessSnapshot, headless::VelmoraNorvalisSettingsUpdateError>>
updatedHeadlessSettings(std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime,
                        settings::VelmoraNorvalisSettingsPatch patch, std::string accountScope) {
    // The scope goes to the runtime along with the patch, so the account is compared again where
    // the change is made and not only in the request body.
    co_return co_await runtime->isolated(&headless::VelmoraNorvalisHeadlessRuntime::updateSettings, std::move(patch),
                                         std::optional<std::string>(std::move(accountScope)));
}

}  // namespace

// Each field is an optional that stays empty unless the key holds a JSON Boolean. For example,
// {"soundEffectsEnabled": false, "meetingDetectionEnabled": "yes"} sets sound effects to false and
// leaves the other two empty.
settings::VelmoraNorvalisSettingsPatch CompanionRequests::settingsPatch(const support::JSON& changes) {
    // Any other value, and every other key, leaves the settings alone.
    settings::VelmoraNorvalisSettingsPatch patch;
    // The names differ by one letter: the companion's key has the plural "Reminders", the patch
    // field the singular.
    patch.calendarReminderEnabled = boolParameter(changes, "calendarRemindersEnabled");
    patch.meetingDetectionEnabled = boolParameter(changes, "meetingDetectionEnabled");
    patch.soundEffectsEnabled = boolParameter(changes, "soundEffectsEnabled");
    return patch;
}

// Works only from its arguments, so the caller must pass a revision and a snapshot that belong
// together and a scope it has already checked.
support::JSON CompanionRequests::settingsState(const std::string& accountScopeFingerprint, std::uint64_t revision,
                                               const settings::VelmoraNorvalisHeadlessSnapshot& snapshot) {
    const bool available = snapshot.settingsAvailable;
    companion_contract::CompanionSettingsState state;
    state.accountScopeFingerprint = accountScopeFingerprint;
    state.revision = revision;
    state.status = available ? companion_contract::CompanionSettingsStatus::ready
                             : companion_contract::CompanionSettingsStatus::unavailable;
    state.canUpdate = available;
    // The values are filled in even when the settings are unavailable, so a reader has to look at
    // the status before relying on them.
    state.values.calendarRemindersEnabled = snapshot.settings.calendarReminderEnabled;
    // Suppressed detection is off whatever the setting says; a setting
    // never written counts as on.
    state.values.meetingDetectionEnabled =
        !snapshot.meetingDetectionSuppressed && snapshot.settings.automaticMeetingDetectionEnabled.value_or(true);
    state.values.soundEffectsEnabled = snapshot.settings.soundEffectsEnabled;
    state.availability.reminders = available;
    // Needs both flags. With the settings available but meeting detection not, the status is ready
    // and this is false, while the value above may still read as on.
    state.availability.meetingDetection = available && snapshot.meetingDetectionAvailable;
    state.availability.soundEffects = available;
    return parsedTree(encodeJSON(state));
}

// A missing kind is refused before anything else, but an unknown one only after the ownership and
// recovery checks. During storage recovery a kind such as "camera" is therefore answered with
// "recording-unavailable", not "invalid-arguments".
runtime::Async<CompanionRequests::Outcome> CompanionRequests::executePermissionRequest(support::JSON parameters) {
    const auto named = textParameter(parameters, "kind");
    if (!named) co_return ownAnswer("invalid-arguments");
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    // A failed step, not an own answer: it takes dispatch's failure exit, which releases the claim
    // and answers "operation-cancelled" for the permission methods.
    if (!owned) co_return failedStep(bridge_messages::kBridgeStopped);
    // Read after the ownership await, so a hold that began during that wait is still seen before
    // the user is prompted.
    if (settings_.storageRecoveryToken) co_return ownAnswer("recording-unavailable");
    const auto kind = permissionKindNamed(named);
    if (!kind) co_return ownAnswer("invalid-arguments");
    capture_state::CaptureSnapshot after;
    if (*kind == NorvalisPermissionKind::microphone) {
        auto requesting = basis_.service->requestMicrophonePermission();
        after = co_await std::move(requesting);
    } else {
        auto requesting = basis_.service->requestSystemAudioPermission(true);
        after = co_await std::move(requesting);
    }
    // The companion's answer is the state projected from the snapshot the permission request
    // returned, published in the same step.
    auto publishing = payload_.publishAndProjectState(std::move(after));
    auto state = co_await std::move(publishing);
    if (!state) co_return std::unexpected(state.error());
    co_return resultAnswer(std::move(*state));
}

// Ownership is checked after the service has answered, just before publishing, so a bridge that
// lost the descriptor during the recheck does not publish the result.
runtime::Async<CompanionRequests::Outcome> CompanionRequests::executePermissionRecheck() {
    // Refused before the capture service is asked anything.
    if (settings_.storageRecoveryToken) co_return ownAnswer("recording-unavailable");
    auto rechecking = basis_.service->requestPermissions();
    capture_state::CaptureSnapshot after = co_await std::move(rechecking);
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned) co_return failedStep(bridge_messages::kBridgeStopped);
    auto publishing = payload_.publishAndProjectState(std::move(after));
    auto state = co_await std::move(publishing);
    if (!state) co_return std::unexpected(state.error());
    co_return resultAnswer(std::move(*state));
}

// The steps run from cheap to visible: the kind, a fresh permission reading, ownership, the
// recovery and admission fences, and only then the launch of System Settings.
runtime::Async<CompanionRequests::Outcome> CompanionRequests::executeOpenSystemSettings(support::JSON parameters) {
    const auto kind = permissionKindNamed(textParameter(parameters, "kind"));
    if (!kind) co_return ownAnswer("invalid-arguments");
    auto rechecking = basis_.service->requestPermissions();
    const capture_state::CaptureSnapshot current = co_await std::move(rechecking);
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned) co_return failedStep(bridge_messages::kBridgeStopped);
    // Both conditions are tested after the awaits. The fence comes from the snapshot just read, so
    // it reflects the service's present state.
    if (settings_.storageRecoveryToken || current.admissionFenced) co_return ownAnswer("recording-unavailable");

    // Only a permission the user still has to give opens System Settings.
    bool opens = false;
    // Without audio source details there is no status to judge, so nothing opens and the request
    // still answers with the current state.
    if (current.audioSources) {
        // Only the kind asked for counts. A request for the microphone does not open System
        // Settings because system audio still lacks permission.
        const auto status = *kind == NorvalisPermissionKind::microphone ? current.audioSources->microphone
                                                                        : current.audioSources->systemAudio;
        opens = asksTheUser(status);
    }
    if (opens) {
        // Must be paired with endSettingsLaunch. No return may be placed between the two, or the
        // launch would stay marked as under way.
        permissions_.beginSettingsLaunch();
        auto opening = basis_.hooks.openSettingsForPermission(*kind);
        const bool opened = co_await std::move(opening);
        // Ownership is asked again because it may have been lost while System Settings was
        // opening.
        auto checking = descriptor_.verify();
        const bool stillOwned = co_await std::move(checking);
        // Ends the launch before either result is judged, so both returns below leave it closed.
        permissions_.endSettingsLaunch();
        // Tested before the launch result: if ownership is gone and the launch failed too, the
        // companion gets "operation-cancelled", not "settings-unavailable".
        if (!stillOwned) co_return failedStep(bridge_messages::kBridgeStopped);
        if (!opened) co_return ownAnswer("settings-unavailable");
    }
    // Reached after a successful launch and also when none was needed. No snapshot is passed in,
    // unlike in the other two permission requests.
    auto publishing = payload_.publishAndProjectState(std::nullopt);
    auto state = co_await std::move(publishing);
    if (!state) co_return std::unexpected(state.error());
    co_return resultAnswer(std::move(*state));
}

runtime::Async<CompanionRequests::Outcome> CompanionRequests::executeSettingsRequest(Method method,
                                                                                     support::JSON parameters) {
    const auto requested = textParameter(parameters, "accountScopeFingerprint");
    // A missing or non-text scope is answered like a scope of another account.
    if (!requested) co_return ownAnswer("account-changed");
    // With no runtime this yields no scope, which matches nothing, so the request ends as
    // "account-changed" on the next check.
    auto readingBefore = signedInScope(basis_.headlessRuntime);
    const auto before = co_await std::move(readingBefore);
    if (!accountScopeMatches(requested, before)) co_return ownAnswer("account-changed");
    // The local copy keeps one runtime alive for the whole request, across the awaits that follow.
    auto runtime = basis_.headlessRuntime;
    if (!runtime) co_return failedStep("settings are unavailable");

    settings::VelmoraNorvalisHeadlessSnapshot snapshot;
    if (method == Method::settingsGet) {
        auto refreshing = refreshedHeadlessState(runtime);
        snapshot = co_await std::move(refreshing);
    } else {
        // Points into the parameters object, which lives in this coroutine's frame, so it stays
        // valid over the ownership await.
        const support::JSON* changes = objectParameter(parameters, "changes");
        if (!changes) co_return ownAnswer("invalid-arguments");
        // Only the update checks ownership, because only it changes anything; a settingsGet works
        // without it.
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned) co_return failedStep(bridge_messages::kBridgeStopped);
        // An empty "changes" object is accepted and sends a patch with no field set.
        auto updating = updatedHeadlessSettings(runtime, settingsPatch(*changes), *requested);
        auto updated = co_await std::move(updating);
        // The runtime's own error is dropped here. The failure exit answers "settings-unavailable"
        // and republishes the runtime's snapshot.
        if (!updated) co_return failedStep("settings update failed");
        snapshot = std::move(*updated);
        // Has to come before the revision is read for the answer, so that the answer counts this
        // update.
        payload_.applyHeadlessSnapshot(snapshot);
    }

    auto readingAfter = signedInScope(basis_.headlessRuntime);
    const auto after = co_await std::move(readingAfter);
    // If the account switched during an update, the change already made is not undone here; only
    // the answer is withheld.
    if (!accountScopeMatches(requested, after)) co_return ownAnswer("account-changed");
    co_return resultAnswer(settingsState(*requested, payload_.headlessSnapshotRevision(), snapshot));
}

// Most refusals share "settings-unavailable", so the companion cannot tell a wrong scope from a
// missing document.
runtime::Async<CompanionRequests::Outcome> CompanionRequests::executeHomeSnapshot(support::JSON parameters) {
    // The home document changes nothing, so it needs no ownership check.
    std::optional<std::string> source;
    // A notesSource that is not text counts as absent and the request goes on without a source,
    // whereas an unknown text is refused. The number 5 passes this check; "archive" does not.
    if (const auto named = textParameter(parameters, "notesSource")) {
        if (*named != "meetings" && *named != "private-notes") co_return ownAnswer("settings-unavailable");
        source = named;
    }
    const auto requested = textParameter(parameters, "accountScopeFingerprint");
    if (!requested) co_return ownAnswer("settings-unavailable");
    auto readingBefore = signedInScope(basis_.headlessRuntime);
    const auto before = co_await std::move(readingBefore);
    if (!accountScopeMatches(requested, before)) co_return ownAnswer("settings-unavailable");
    if (!basis_.hooks.currentHomeSnapshot) co_return ownAnswer("settings-unavailable");
    auto fetching = basis_.hooks.currentHomeSnapshot(*requested, source);
    const auto bytes = co_await std::move(fetching);
    if (!bytes) co_return ownAnswer("settings-unavailable");
    // With exceptions turned off, malformed bytes give a discarded value instead of throwing,
    // which the next line tests.
    support::JSON home = support::JSON::parse(*bytes, nullptr, false);
    // The one refusal here that goes through the failure exit, so the companion sees
    // "operation-cancelled".
    if (home.is_discarded()) co_return failedStep("home snapshot is not JSON");
    // The document must name its own scope, and it must be the requested one. A document that is
    // not an object, or has no such text, gives nullopt and is refused as well.
    const auto owner = textParameter(home, "authScopeFingerprint");
    if (owner != requested) co_return ownAnswer("settings-unavailable");

    // The fetch may take long enough for the account to change, so a document that passed the
    // owner check is still held back if its account is no longer signed in.
    auto readingAfter = signedInScope(basis_.headlessRuntime);
    const auto after = co_await std::move(readingAfter);
    if (!accountScopeMatches(requested, after)) co_return ownAnswer("settings-unavailable");
    const bool includePageBindings = boolParameter(parameters, "includePageBindings").value_or(false);
    co_return resultAnswer(control_transport::norvalis_capture_control_utilities::homeSnapshotPayload(
        home, *requested, source, includePageBindings));
}

}  // namespace norvalis::app::control_bridge
