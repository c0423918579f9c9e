// Permission requests, the guidance shown when one ends without the
// permission, the watchdog for a system prompt that never appeared, and the
// two loops that keep watching a permission after the user was sent to the
// system's settings.

#include <boost/asio/post.hpp>

#include <chrono>

#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/localized_texts.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;
using PermissionKind = NorvalisPermissionKind;
using WindowPhase = NorvalisPermissionPhase;
namespace Utilities = NorvalisCaptureControlUtilities;

// A permission request that ends without access leads to guidance in a shared window and a polling
// loop that waits for the user to change the setting. The request sequence handles the microphone
// first and system audio second, and starts the loop for the one that failed. Each loop pass reads
// the state again, presents and publishes it, and decides whether to go on. Loops carry a
// generation number, so one that was replaced cannot clear its successor's handle. The watchdog
// runs beside the requests and only changes what the window says. Most steps check again after a
// suspension that the bridge is still running or the window still open.
CapturePermissionState permissionStateOf(PermissionKind kind, const CaptureSnapshot& snapshot) {
    return kind == PermissionKind::microphone ? snapshot.microphone : snapshot.systemAudio;
}

// The guidance of a permission state: a denied permission sends the user to
// the settings, anything else reports that the check failed.
std::string_view permissionGuidanceKey(PermissionKind kind, CapturePermissionState state) {
    const bool denied = state == CapturePermissionState::denied;
    if (kind == PermissionKind::microphone) {
        return denied ? "permissions.microphone.allow_in_settings" : "permissions.microphone.check_failed_try_settings";
    }
    return denied ? "permissions.system_audio.allow_in_settings" : "permissions.system_audio.check_failed_try_settings";
}

bool permissionMicrophoneAbsent(const CaptureSnapshot& snapshot) {
    // A snapshot without audio source data counts as having a microphone, so the permission is
    // still asked for.
    return snapshot.audioSources && snapshot.audioSources->microphone == CompanionAudioSourceStatus::deviceAbsent;
}

NorvalisPermissionsWindowContent permissionWindowContent(PermissionKind kind, WindowPhase phase, const CaptureSnapshot& snapshot,
                                               std::string message) {
    return NorvalisPermissionsWindowContent{kind, phase, snapshot.microphone, snapshot.systemAudio, std::move(message)};
}

// A loop holds the bridge only for one pass, never across its sleep.
rt::Async<void> permissionMonitoringLoop(std::weak_ptr<Bridge> weak, PermissionKind kind, std::uint64_t generation) {
    bool writeFailureReported = false;
    // The number of rounds is bounded, so a window left open does not keep the polling going
    // without end.
    for (int iteration = 0; iteration < Bridge::permissionMonitoringIterations; ++iteration) {
        std::uint64_t revision = 0;
        std::shared_ptr<ports::Clock> clock;
        {
            auto bridge = weak.lock();
            if (!bridge) co_return;
            if (rt::isCancelled() || !bridge->permissionsWindowIsOpen()) {
                bridge->endPermissionMonitoring(kind, generation);
                co_return;
            }
            // Read before the sleep, so the pass can notice a publication made during the sleep or
            // during its own reads.
            revision = bridge->statePublicationRevision();
            clock = bridge->permissionClock();
        }
        // With no clock the loop goes straight on to the checks.
        if (clock) {
            // An interrupted sleep is no failure: the checks below decide.
            auto sleeping = clock->sleepForContinuous(std::chrono::nanoseconds(Bridge::permissionMonitoringNanoseconds));
            co_await std::move(sleeping);
        }
        auto bridge = weak.lock();
        if (!bridge) co_return;
        // Repeated after the sleep, since the user may have closed the window or a restart may
        // have cancelled this loop in the meantime.
        if (rt::isCancelled() || !bridge->permissionsWindowIsOpen()) {
            bridge->endPermissionMonitoring(kind, generation);
            co_return;
        }
        // The flag lives in this frame and is passed by pointer; that holds because the loop waits
        // for the pass to finish before it goes on.
        auto passing = bridge->runPermissionMonitoringPass(kind, revision, &writeFailureReported);
        const bool goesOn = co_await std::move(passing);
        if (!goesOn) {
            bridge->endPermissionMonitoring(kind, generation);
            co_return;
        }
    }
    // Reached when all rounds are used up without an answer: the guidance is taken down and the
    // task handle released.
    if (auto bridge = weak.lock()) {
        bridge->closePermissionsWindow();
        bridge->endPermissionMonitoring(kind, generation);
    }
}

rt::Async<void> discardPermissionSetup(rt::Async<std::expected<CaptureSnapshot, ControlError>> setup) {
    // Waits for the setup to end and drops either outcome, since the monitoring that started it
    // has no use for the snapshot or the error.
    auto ended = co_await std::move(setup);
    (void)ended;
}

}  // namespace

std::shared_ptr<ports::Clock> Bridge::permissionClock() const { return environment_.clock; }

bool Bridge::hasPermissionsApplication() const {
    // Every use of permissionsWindow_ in these methods sits behind this check, directly or through
    // permissionsWindowIsOpen, so the pointer may be null when no window was supplied.
    return permissionsWindow_ && environment_.shell && environment_.shell->hasApplication();
}

bool Bridge::permissionsWindowIsOpen() const {
    return hasPermissionsApplication() && permissionsWindow_->hasSharedWindow();
}

void Bridge::closePermissionsWindow() {
    if (hasPermissionsApplication()) permissionsWindow_->closeShared();
}

bool Bridge::hasPermissionMonitoring(PermissionKind kind) const {
    return kind == PermissionKind::microphone ? microphonePermissionMonitoringTask_.has_value()
                                    : systemAudioPermissionMonitoringTask_.has_value();
}

std::uint64_t Bridge::permissionMonitoringGeneration(PermissionKind kind) const {
    // The two permissions count separately, so restarting the microphone loop leaves a running
    // system audio loop valid.
    return kind == PermissionKind::microphone ? microphonePermissionMonitoringGeneration_
                                    : systemAudioPermissionMonitoringGeneration_;
}

void Bridge::presentPermissionGuidance(PermissionKind kind, const CaptureSnapshot& snapshot, bool openSettings) {
    // Stays silent while storage recovery has its own settings visit under way or while admission
    // is fenced, so the guidance does not cover either.
    if (!hasPermissionsApplication() || storageRecoverySettingsToken_ || snapshot.admissionFenced) return;
    const CapturePermissionState state = permissionStateOf(kind, snapshot);
    const bool denied = state == CapturePermissionState::denied;
    permissionsWindow_->present(permissionWindowContent(kind, denied ? WindowPhase::waitingForSettings : WindowPhase::error, snapshot,
                                              NorvalisL10n::string(permissionGuidanceKey(kind, state))));
    // Only a denied permission opens the settings. A notDetermined one shows the error phase even
    // when openSettings is true. Monitoring passes false, so the settings do not come to the front
    // again on each round.
    if (openSettings && denied) permissionsWindow_->openSystemSettings(kind);
}

void Bridge::restartPermissionMonitoring(PermissionKind kind) {
    auto& slot = kind == PermissionKind::microphone ? microphonePermissionMonitoringTask_ : systemAudioPermissionMonitoringTask_;
    auto& generation =
        kind == PermissionKind::microphone ? microphonePermissionMonitoringGeneration_ : systemAudioPermissionMonitoringGeneration_;
    if (slot) slot->cancel();
    // Raised before the new loop starts. If the old loop ran as generation 3, the new one gets 4,
    // and the old one's closing call with 3 no longer matches and leaves the new handle alone.
    ++generation;
    slot = rt::spawnDetached(environment_.main, permissionMonitoringLoop(weak_from_this(), kind, generation));
}

void Bridge::endPermissionMonitoring(PermissionKind kind, std::uint64_t generation) {
    // Compared here and again in the posted handler, because a restart can slip in between the two
    // and put a new task into the slot.
    if (permissionMonitoringGeneration(kind) != generation) return;
    // Dropped from a fresh turn of the main executor, never from inside the
    // task whose handle this is.
    boost::asio::post(environment_.main, [weak = weak_from_this(), kind, generation] {
        auto bridge = weak.lock();
        if (!bridge || bridge->permissionMonitoringGeneration(kind) != generation) return;
        (kind == PermissionKind::microphone ? bridge->microphonePermissionMonitoringTask_
                                  : bridge->systemAudioPermissionMonitoringTask_)
            .reset();
    });
}

rt::Async<bool> Bridge::runPermissionMonitoringPass(PermissionKind kind, std::uint64_t revision, bool* writeFailureReported) {
    // Keeps the bridge alive over the suspensions below, since members are used after each of
    // them.
    const auto self = shared_from_this();
    auto reading = service_->makeSnapshot();
    CaptureSnapshot snapshot = co_await std::move(reading);
    if (kind == PermissionKind::microphone) {
        if (!isRunning()) co_return false;
        // The window is refreshed only while access is missing; a granted microphone is dealt with
        // in the switch at the end.
        if (snapshot.microphone != CapturePermissionState::granted) presentPermissionGuidance(kind, snapshot, false);
    } else {
        // The system audio check goes through the service's request call, so ownership is
        // confirmed first and the window must still be open.
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || !permissionsWindowIsOpen()) co_return false;
        permissionsWindow_->updatePermissionStates(permissionWindowContent(
            kind, WindowPhase::requesting, snapshot, NorvalisL10n::string("permissions.system_audio.waiting_for_access")));
        auto checking = service_->requestSystemAudioPermission(false);
        // The answer replaces the earlier snapshot, so that presenting, publishing and the final
        // switch all use the state after the check.
        snapshot = co_await std::move(checking);
        if (!isRunning()) co_return false;
        if (snapshot.systemAudio == CapturePermissionState::granted) {
            closePermissionsWindow();
        } else {
            presentPermissionGuidance(kind, snapshot, false);
        }
    }

    // Presented before the payload is built, and also when the write below is skipped.
    presentCaptureSnapshot(snapshot);
    auto preparing = currentControlStatePayload(snapshot);
    JSON payload = co_await std::move(preparing);
    if (!isRunning()) co_return false;
    // Someone else published meanwhile: that state is newer than ours.
    if (statePublicationRevision_ != revision) co_return true;
    auto writing = writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    // Reported once per loop, however many rounds fail. A failed write does not end the
    // monitoring, and the next round writes again.
    if (!written && !*writeFailureReported) {
        *writeFailureReported = true;
        if (environment_.captureFailure) environment_.captureFailure(CrashReportVelmoraNorvalisFailure::bridgeStateWrite);
        if (environment_.systemLog) environment_.systemLog("velmora-norvalis:permission-state-write-failed");
    }

    switch (permissionStateOf(kind, snapshot)) {
    case CapturePermissionState::granted:
        if (kind == PermissionKind::systemAudio) {
            closePermissionsWindow();
            co_return false;
        }
        // Microphone access alone may not be enough. If system audio still needs setup, that is
        // run and awaited from here; otherwise the window closes. This microphone loop ends either
        // way.
        if (Utilities::permissionNeedsSetup(snapshot.microphone, snapshot.systemAudio,
                                            snapshot.systemAudioRequiresValidation, std::nullopt)
                .systemAudio) {
            auto setting = discardPermissionSetup(runPermissionSetup(false, false, true));
            co_await std::move(setting);
        } else {
            closePermissionsWindow();
        }
        co_return false;
    case CapturePermissionState::unsupported:
        closePermissionsWindow();
        co_return false;
    // The user may still change either state in the settings, so polling goes on.
    case CapturePermissionState::denied:
    case CapturePermissionState::notDetermined:
        co_return true;
    }
    co_return true;
}

rt::Async<CaptureSnapshot> Bridge::runPermissionRequests(CaptureSnapshot snapshot, bool microphoneNeedsSetup,
                                                         bool systemAudioNeedsSetup, bool interactive,
                                                         bool includeSystemAudio) {
    const auto self = shared_from_this();
    if (microphoneNeedsSetup) {
        auto verifying = verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        // Without ownership no prompt is raised, and the caller gets the last snapshot known.
        if (!owned) co_return snapshot;
        auto requesting = service_->requestMicrophonePermission();
        CaptureSnapshot requested = co_await std::move(requesting);
        // The bridge may stop while the system prompt is open. The window must not outlive it, and
        // the request's own answer is returned without another read.
        if (!isRunning()) {
            closePermissionsWindow();
            co_return requested;
        }
        auto reading = service_->makeSnapshot();
        snapshot = co_await std::move(reading);
        if (!isRunning()) co_return snapshot;
        // An absent microphone counts as done: no permission could help there, and system audio
        // can still be set up.
        const bool done = snapshot.microphone == CapturePermissionState::granted || permissionMicrophoneAbsent(snapshot);
        if (!done) {
            presentPermissionGuidance(PermissionKind::microphone, snapshot, true);
            restartPermissionMonitoring(PermissionKind::microphone);
            // A missing microphone permission ends the sequence, so the user is not faced with a
            // second prompt on top of the guidance.
            co_return snapshot;
        }
    }

    // The need for setup was worked out before the microphone request, but the need for validation
    // comes from the newest snapshot and can bring in the system audio step by itself.
    if (!includeSystemAudio || !(systemAudioNeedsSetup || snapshot.systemAudioRequiresValidation)) {
        closePermissionsWindow();
        co_return snapshot;
    }
    auto verifying = verifyDescriptorOwnership();
    const bool owned = co_await std::move(verifying);
    if (!owned) co_return snapshot;
    if (interactive && hasPermissionsApplication()) {
        permissionsWindow_->present(permissionWindowContent(PermissionKind::systemAudio, WindowPhase::requesting, snapshot,
                                                  NorvalisL10n::string("permissions.macos.waiting_for_prompt_system_audio")));
    }
    auto requesting = service_->requestSystemAudioPermission(true);
    CaptureSnapshot requested = co_await std::move(requesting);
    if (!isRunning()) {
        closePermissionsWindow();
        co_return requested;
    }
    auto reading = service_->makeSnapshot();
    snapshot = co_await std::move(reading);
    if (!isRunning()) co_return snapshot;
    // Judged by whether recording can start, not by the system audio state alone, so another
    // obstacle also leads to guidance and monitoring.
    if (snapshot.canStartRecording()) {
        closePermissionsWindow();
    } else {
        presentPermissionGuidance(PermissionKind::systemAudio, snapshot, true);
        restartPermissionMonitoring(PermissionKind::systemAudio);
    }
    co_return snapshot;
}

rt::Async<void> Bridge::watchForMissingPermissionPrompt(bool interactive, std::string token, std::uint64_t generation,
                                                        rt::Task<CaptureSnapshot> setupTask) {
    if (!interactive) co_return;
    std::shared_ptr<ports::Clock> clock = environment_.clock;
    if (clock) {
        auto sleeping = clock->sleepForContinuous(std::chrono::nanoseconds(permissionPromptWatchdogNanoseconds));
        const bool slept = co_await std::move(sleeping);
        // An interrupted sleep means the watch was called off, so nothing is shown.
        if (!slept) co_return;
    }
    const auto current = [&] {
        // Token and generation tie the watchdog to one setup. If that setup finished, was replaced
        // or was overtaken by a terminal stop, the warning would be about a prompt nobody is
        // waiting for.
        return isRunning() && terminalStopGeneration_ == generation && permissionSetupTask_ &&
               permissionSetupTask_->token == token && hasPermissionsApplication();
    };
    if (!current()) co_return;
    auto reading = service_->makeSnapshot();
    const CaptureSnapshot snapshot = co_await std::move(reading);
    const auto needs = Utilities::permissionNeedsSetup(snapshot.microphone, snapshot.systemAudio,
                                                       snapshot.systemAudioRequiresValidation, snapshot.audioSources);
    // Checked again after the snapshot read, now through the task itself, so a setup cancelled
    // meanwhile brings up no error.
    if (rt::isCancelled() || setupTask.isCancelled() || terminalStopGeneration_ != generation ||
        !hasPermissionsApplication()) {
        co_return;
    }
    // One message at most, with the microphone first, in the order the requests are made. The
    // setup is not cancelled, so a late answer to the prompt still counts.
    if (needs.microphone) {
        permissionsWindow_->present(permissionWindowContent(PermissionKind::microphone, WindowPhase::error, snapshot,
                                                  NorvalisL10n::string("native.permissions.microphone_prompt_missing")));
    } else if (needs.systemAudio) {
        permissionsWindow_->present(permissionWindowContent(PermissionKind::systemAudio, WindowPhase::error, snapshot,
                                                  NorvalisL10n::string("native.permissions.system_audio_prompt_missing")));
    }
}

}  // namespace norvalis::app
