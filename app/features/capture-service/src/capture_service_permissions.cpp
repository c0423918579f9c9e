// The capture service's permission operations: the face admits them and
// answers the snapshot; the permissions component runs them.

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <utility>

#include "capture_permissions.hpp"
#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_permission_requests.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_service {

using norvalis::app::support::rawValue;
namespace {

// Follows symbolic links, since `stat` does. The regular-file test is needed because a directory
// with search permission also passes `X_OK`; a path that cannot be read at all answers false like
// one that is not executable.
bool isExecutableHelper(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Lowers the in-flight count when an admitted operation ends, on whichever
// path it leaves, and then releases the transition waiters.
struct PermissionOperationScope {
    // Built only after `admits` has answered true, with no suspension between the two, so a second
    // request arriving on the actor finds the count at 1 and is refused.
    PermissionOperationScope(TransitionWaiters& transitions, std::int64_t& inFlight)
        : transitions(transitions), inFlight(inFlight) {
        ++inFlight;
    }
    ~PermissionOperationScope() {
        // The count falls before the waiters are released, so a waiter that looks again at
        // `permissionRequestsInFlight` finds this operation gone. As a destructor it also runs
        // when the awaited operation throws.
        --inFlight;
        transitions.release();
    }
    TransitionWaiters& transitions;
    std::int64_t& inFlight;
};

// Takes its arguments by value because they must live in the coroutine's frame while the probe is
// suspended; references to a caller's temporaries could dangle.
runtime::Async<audio::SystemAudioCaptureEngine::ProbeResult> runHelperProbe(
    audio::SystemAudioCaptureEngine::Services services, std::string helperPath,
    std::shared_ptr<observability::Logger> logger, bool prompt) {
    audio::SystemAudioCaptureConfig config;
    config.helperPath = std::move(helperPath);
    config.targetSampleRate = 24000;
    // The local `engine` stays in this frame across the await, so the object the isolated call
    // works on lives at least until its result is back.
    auto engine =
        std::make_shared<audio::SystemAudioCaptureEngine>(std::move(services), std::move(config), std::move(logger));
    auto result =
        co_await engine->isolated([prompt](audio::SystemAudioCaptureEngine& e) { return e.probePermission(prompt); });
    co_return result;
}

}  // namespace

// Reads the microphone's status without admission or the in-flight count:
// `Permissions::refreshMicrophone` never suspends, so nothing else on the actor can run in the
// middle of it.
void CapturePermissionRequests::refreshMicrophonePermission() {
    assert(fronted_.actor.isCurrent());
    fronted_.permissions.refreshMicrophone();
}

// A refused recheck answers the current snapshot and leaves the message alone. It passes false to
// `admits`, so a cancelled caller is not turned away here, unlike in the two single-permission
// requests.
runtime::Async<capture_state::CaptureSnapshot> CapturePermissionRequests::recheckPermissions() {
    assert(fronted_.actor.isCurrent());
    auto& parts = fronted_;
    if (!parts.permissions.admits(false, parts.storageRecovery.isResetPending())) co_return parts.snapshots.current();
    PermissionOperationScope scope(parts.transitions, parts.state.permissionRequestsInFlight);
    co_await parts.permissions.recheck();
    co_return parts.snapshots.current();
}

// Asks for both permissions in one admitted operation. One scope covers both questions, so the
// count stays at 1 from the device refresh to the end of the system audio probe.
runtime::Async<capture_state::CaptureSnapshot> CapturePermissionRequests::requestPermissions() {
    assert(fronted_.actor.isCurrent());
    auto& parts = fronted_;
    if (!parts.permissions.admits(false, parts.storageRecovery.isResetPending())) co_return parts.snapshots.current();
    PermissionOperationScope scope(parts.transitions, parts.state.permissionRequestsInFlight);
    co_await parts.permissions.requestBoth();
    co_return parts.snapshots.current();
}

// Unlike `recheckPermissions`, a refusal puts a message in the shared state before the snapshot is
// taken, so the answer carries the explanation. Whichever condition in `admits` refused, the
// message is the same.
runtime::Async<capture_state::CaptureSnapshot> CapturePermissionRequests::requestMicrophonePermission() {
    assert(fronted_.actor.isCurrent());
    auto& parts = fronted_;
    if (!parts.permissions.admits(true, parts.storageRecovery.isResetPending())) {
        parts.state.message = support::norvalis_l10n::string("capture.permissions.stop_before_changing");
        co_return parts.snapshots.current();
    }
    PermissionOperationScope scope(parts.transitions, parts.state.permissionRequestsInFlight);
    co_await parts.permissions.requestMicrophoneOnly();
    co_return parts.snapshots.current();
}

// `prompt` is handed down to the requester or the helper's probe; `requestPermissions` takes the
// same path with false.
runtime::Async<capture_state::CaptureSnapshot> CapturePermissionRequests::requestSystemAudioPermission(bool prompt) {
    assert(fronted_.actor.isCurrent());
    auto& parts = fronted_;
    if (!parts.permissions.admits(true, parts.storageRecovery.isResetPending())) {
        parts.state.message = support::norvalis_l10n::string("capture.permissions.stop_before_changing");
        co_return parts.snapshots.current();
    }
    PermissionOperationScope scope(parts.transitions, parts.state.permissionRequestsInFlight);
    co_await parts.permissions.requestSystemAudio(prompt);
    co_return parts.snapshots.current();
}

Permissions::Permissions(const CaptureService::Collaborators& collaborators, ServiceState& state, AudioSources& audio,
                         FailureReport reportFailure)
    : collaborators_(collaborators), state_(state), audio_(audio), reportFailure_(std::move(reportFailure)) {}

// Gives the audio sources their first system audio state without running a probe. The stored hint
// counts only when the helper can be executed: with a stored true but no helper, `remembered`
// stays false. A stored value that is not a bool is ignored as well.
void Permissions::readStartupState() {
    const bool helperAvailable =
        collaborators_.audio.helperPath && isExecutableHelper(*collaborators_.audio.helperPath);
    bool remembered = false;
    if (helperAvailable && collaborators_.audio.userDefaults) {
        if (const auto value = collaborators_.audio.userDefaults->value(CaptureService::systemAudioGrantHintKey)) {
            if (const bool* flag = std::get_if<bool>(&*value)) remembered = *flag;
        }
    }
    audio_.startWith(helperAvailable, remembered);
}

bool Permissions::isIsolated() const {
    return collaborators_.paths &&
           collaborators_.paths->runtimeMode == capture_state::CaptureRuntimeMode::isolatedDeterministicCore;
}

std::string Permissions::text(std::string_view key) const {
    return support::norvalis_l10n::format(key, {{"appName", collaborators_.appName}});
}

// The shared gate of the permission operations: nothing may be shutting down, handed off, awaiting
// a storage reset, already in flight or recording. `request` adds the cancellation test. For
// example, with one operation running the count is 1 and both kinds are refused.
bool Permissions::admits(bool request, bool storageResetPending) const {
    if (state_.shutdownRequested || state_.updateHandoffClaimed || storageResetPending) return false;
    if (state_.permissionRequestsInFlight != 0 || state_.status != recording_contract::RecordingNativeStatus::idle)
        return false;
    return !(request && runtime::isCancelled());
}

// Asked again after an await, because a shutdown, a hand-off claim or a cancellation can arrive
// while the actor is free. It leaves out the in-flight count, which the running operation itself
// has raised.
bool Permissions::interrupted() const {
    return state_.shutdownRequested || state_.updateHandoffClaimed || runtime::isCancelled();
}

// Without a status provider the last known permission stands. The policy is judged again only on a
// change, so repeated reads of the same status cost no further work.
void Permissions::refreshMicrophone() {
    if (!collaborators_.permissions.microphoneStatusProvider) return;
    const auto before = audio_.microphone();
    audio_.setMicrophone(collaborators_.permissions.microphoneStatusProvider());
    // The sources shown were judged with the permission read before: a sound
    // server that came back turns a source it had left "permission-required"
    // ready again.
    if (audio_.microphone() != before) audio_.refreshPolicy();
}

// Devices come first, then the permission. The last policy refresh is unconditional because
// `refreshMicrophone` skips its own when the status did not change.
runtime::Async<void> Permissions::recheck() {
    co_await refreshDevices();
    refreshMicrophone();
    audio_.refreshPolicy();
}

// Settles the microphone first, by the requester if there is one and otherwise by reading the
// status, then probes system audio without a prompt. The microphone's answer does not hold back
// the probe here, whereas `requestSystemAudio` insists on it.
runtime::Async<void> Permissions::requestBoth() {
    co_await refreshDevices();
    if (collaborators_.permissions.microphoneRequester) {
        audio_.setMicrophone(co_await collaborators_.permissions.microphoneRequester());
    } else {
        refreshMicrophone();
    }
    audio_.refreshPolicy();
    // The argument of `isDeviceAbsent` picks the source: true asks about system audio, false about
    // the microphone. A missing helper skips the probe, so this path does not report it as a
    // failure.
    if (!audio_.isDeviceAbsent(true) && audio_.helperAvailable()) co_await probeSystemAudio(false);
    audio_.refreshPolicy();
}

runtime::Async<void> Permissions::requestMicrophoneOnly() {
    co_await refreshDevices();
    // The device refresh may have suspended, so the conditions are checked again before anyone is
    // asked; leaving here keeps the refreshed devices but touches neither permission nor message.
    if (interrupted()) co_return;
    if (!audio_.isDeviceAbsent(false)) co_await requestMicrophoneAccess();
    audio_.refreshPolicy();
}

// Refreshes what is known, requires the microphone to be settled, and then grants or probes. An
// absent system audio device ends in the policy refresh alone, with no probe and no new message.
runtime::Async<void> Permissions::requestSystemAudio(bool prompt) {
    co_await refreshDevices();
    if (interrupted()) co_return;
    refreshMicrophone();
    audio_.refreshPolicy();
    // System audio is asked for only once the microphone is settled.
    if (audio_.microphone() != capture_state::CapturePermissionState::granted && !audio_.isDeviceAbsent(false)) {
        state_.message = text("capture.permissions.microphone_required_enable_in_settings");
        co_return;
    }
    if (isIsolated()) {
        audio_.systemAudioGrantedUnprobed();
        state_.message = support::norvalis_l10n::string("capture.permissions.system_audio_ready");
    } else if (!audio_.isDeviceAbsent(true)) {
        co_await probeSystemAudio(prompt);
    }
    audio_.refreshPolicy();
}

// Three answers: true for granted, false for a decided refusal, and none when cancelled or still
// undetermined. The caller must keep none apart from false, as only false is stored as denied.
std::optional<bool> Permissions::readMicrophoneAnswer() {
    if (runtime::isCancelled()) return std::nullopt;
    // The audio server never prompts: the request answers what it reads,
    // and nothing while no server has decided (none could be reached).
    const capture_state::CapturePermissionState state = collaborators_.permissions.microphoneStatusProvider
                                                            ? collaborators_.permissions.microphoneStatusProvider()
                                                            : audio_.microphone();
    if (state == capture_state::CapturePermissionState::notDetermined) return std::nullopt;
    return state == capture_state::CapturePermissionState::granted;
}

// Three ways to an answer, in order: the isolated mode grants at once, a requester is awaited, or
// the status is read. Only the last two reach the failure report and the log entry.
runtime::Async<void> Permissions::requestMicrophoneAccess() {
    if (isIsolated()) {
        audio_.setMicrophone(capture_state::CapturePermissionState::granted);
        state_.message = support::norvalis_l10n::string("capture.permissions.microphone_ready");
        co_return;
    }
    if (collaborators_.permissions.microphoneRequester) {
        audio_.setMicrophone(co_await collaborators_.permissions.microphoneRequester());
    } else {
        const auto granted = readMicrophoneAnswer();
        // No answer leaves permission and message as they were, and nothing is reported: an
        // undecided server must not show up as a denial.
        if (!granted) co_return;
        audio_.setMicrophone(*granted ? capture_state::CapturePermissionState::granted
                                      : capture_state::CapturePermissionState::denied);
    }
    if (audio_.microphone() == capture_state::CapturePermissionState::granted) {
        state_.message = support::norvalis_l10n::string("capture.permissions.microphone_ready");
    } else {
        state_.message = text("capture.permissions.microphone_required_enable_in_settings");
        reportFailure_(observability::CrashReportVelmoraNorvalisFailure::microphonePermission);
    }
    if (collaborators_.diagnostics.logger) {
        observability::LogMetadata metadata;
        metadata.emplace("status", std::string(rawValue(audio_.microphone())));
        co_await collaborators_.diagnostics.logger->log(observability::LogLevel::info, "permission:microphone",
                                                        std::move(metadata));
    }
}

// An injected requester wins over the isolated mode, and both win over the helper. Only a helper
// probe that returned a result updates the remembered grant.
runtime::Async<void> Permissions::probeSystemAudio(bool prompt) {
    auto readyOrRequired = [this] {
        state_.message = audio_.systemAudio() == capture_state::CapturePermissionState::granted
                             ? support::norvalis_l10n::string("capture.permissions.system_audio_ready")
                             : text("capture.permissions.system_audio_required_enable_in_settings");
    };
    if (collaborators_.permissions.systemAudioRequester) {
        audio_.systemAudioAnswered(co_await collaborators_.permissions.systemAudioRequester(prompt));
        readyOrRequired();
        co_return;
    }
    if (isIsolated()) {
        audio_.systemAudioGranted();
        co_return;
    }
    const auto& helperPath = collaborators_.audio.helperPath;
    // The helper is checked again on disk, since it may have changed after `readStartupState`
    // looked. The services are required too, because the probe's engine is built from them.
    if (!helperPath || !isExecutableHelper(*helperPath) || !collaborators_.audio.systemAudioEngineServices) {
        audio_.systemAudioHelperMissing();
        state_.message = support::norvalis_l10n::string("capture.permissions.system_audio_helper_not_bundled");
        reportFailure_(observability::CrashReportVelmoraNorvalisFailure::systemAudioPermission);
        co_return;
    }
    // The helper may wait up to two minutes for the user: the probe runs on
    // an engine of its own and the actor stays free meanwhile (the in-flight
    // count keeps starts out).
    std::shared_ptr<observability::Logger> probeLogger = collaborators_.diagnostics.captureDiagnosticsLogger;
    if (!probeLogger) probeLogger = collaborators_.diagnostics.logger;
    auto probe = runHelperProbe(*collaborators_.audio.systemAudioEngineServices, *helperPath, probeLogger, prompt);
    const auto result = co_await std::move(probe);
    // No result means the probe itself failed, which says nothing about the user's decision. The
    // state becomes undecided rather than denied, and the early return leaves the stored hint at
    // its earlier value.
    if (!result) {
        audio_.systemAudioUndecided();
        state_.message = support::norvalis_l10n::string("capture.permissions.system_audio_check_failed");
        reportFailure_(observability::CrashReportVelmoraNorvalisFailure::systemAudioPermission);
        if (collaborators_.diagnostics.logger) {
            observability::LogMetadata metadata;
            metadata.emplace("kind", "system-audio-probe-failed");
            co_await collaborators_.diagnostics.logger->log(observability::LogLevel::warn,
                                                            "permission:system-audio:failed", std::move(metadata));
        }
        co_return;
    }
    if (result->granted) {
        audio_.systemAudioGranted();
    } else if (result->failureKind == audio::SystemAudioFailureKind::authorizationOrDeviceAccess) {
        audio_.systemAudioDenied();
    } else {
        audio_.systemAudioUndecided();
    }
    // Stores what the sources now say, after the result was applied, for `readStartupState` to
    // read at the next start. A denial overwrites an earlier true.
    if (collaborators_.audio.userDefaults) {
        collaborators_.audio.userDefaults->setValue(
            CaptureService::systemAudioGrantHintKey,
            audio_.systemAudio() == capture_state::CapturePermissionState::granted);
    }
    readyOrRequired();
}

// The first source available decides: the injected presence, then the isolated mode's two present
// devices, then the real probe. With none of them the known devices stay, and the policy is still
// judged again.
runtime::Async<void> Permissions::refreshDevices() {
    if (collaborators_.permissions.audioDevicePresence) {
        audio_.setDevices(co_await collaborators_.permissions.audioDevicePresence());
    } else if (isIsolated()) {
        audio_.setDevices(
            CaptureAudioDevices{CaptureAudioDevicePresence::present, CaptureAudioDevicePresence::present});
    } else if (collaborators_.audio.audioDeviceProbe) {
        audio_.setDevices(co_await collaborators_.audio.audioDeviceProbe->snapshot());
    }
    audio_.refreshPolicy();
}

}  // namespace norvalis::app::capture_service
