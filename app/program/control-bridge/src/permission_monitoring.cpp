// Permission requests, the guidance shown when one ends without the
// permission, the watchdog for a system prompt that never appeared, and the
// two loops that keep watching a permission after the user was sent to the
// system's settings.

#include <cassert>
#include <chrono>

#include <boost/asio/post.hpp>

#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "live_publication.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "permission_flow.hpp"
#include "snapshot_presentation.hpp"

namespace norvalis::app::control_bridge {

namespace {

using PermissionKind = NorvalisPermissionKind;
using WindowPhase = NorvalisPermissionPhase;
namespace utilities = control_transport::norvalis_capture_control_utilities;

// Picks the one field of the snapshot that belongs to the kind. The monitoring pass goes through
// here both for its guidance and for its decision to go on, so the two can't look at different
// permissions.
capture_state::CapturePermissionState permissionStateOf(PermissionKind kind,
                                                        const capture_state::CaptureSnapshot& snapshot) {
    return kind == PermissionKind::microphone ? snapshot.microphone : snapshot.systemAudio;
}

// The guidance of a permission state: a denied permission sends the user to
// the settings, anything else reports that the check failed.
std::string_view permissionGuidanceKey(PermissionKind kind, capture_state::CapturePermissionState state) {
    // Only a denied state selects the settings text. A microphone that is still notDetermined or
    // is unsupported gets "permissions.microphone.check_failed_try_settings", the same text for
    // both.
    const bool denied = state == capture_state::CapturePermissionState::denied;
    if (kind == PermissionKind::microphone) {
        return denied ? "permissions.microphone.allow_in_settings" : "permissions.microphone.check_failed_try_settings";
    }
    return denied ? "permissions.system_audio.allow_in_settings" : "permissions.system_audio.check_failed_try_settings";
}

// Tells a missing device apart from a refusal, so that runRequests can go on to system audio on a
// machine without a microphone. A snapshot that carries no audio sources answers false, and the
// permission state alone then decides.
bool permissionMicrophoneAbsent(const capture_state::CaptureSnapshot& snapshot) {
    return snapshot.audioSources &&
           snapshot.audioSources->microphone == companion_contract::CompanionAudioSourceStatus::deviceAbsent;
}

// Both permission states go into the content whatever the kind is, so the window can show the two
// side by side while the phase and message speak of one.
NorvalisPermissionsWindowContent permissionWindowContent(PermissionKind kind, WindowPhase phase,
                                                         const capture_state::CaptureSnapshot& snapshot,
                                                         std::string message) {
    return NorvalisPermissionsWindowContent{kind, phase, snapshot.microphone, snapshot.systemAudio, std::move(message)};
}

// A loop holds the bridge only for one pass, never across its sleep.
runtime::Async<void> permissionMonitoringLoop(std::weak_ptr<void> weak, PermissionFlow* owner, PermissionKind kind,
                                              std::uint64_t generation) {
    // Lives in the loop's own frame and is handed to each pass by address. The loop awaits every
    // pass to its end, so the address stays valid, and a restarted loop begins with a fresh latch
    // and may report once more.
    bool writeFailureReported = false;
    // With a clock, 90 rounds of 2 s give the user about 180 s plus the time the passes take.
    // Without a clock the rounds follow each other with no pause.
    for (int iteration = 0; iteration < PermissionFlow::monitoringIterations; ++iteration) {
        std::uint64_t revision = 0;
        std::shared_ptr<ports::Clock> clock;
        {
            // The raw owner pointer may be used only while this lock is held, because the flow
            // lives no longer than the bridge. The block ends before the sleep, so a waiting loop
            // can't keep a stopped bridge alive. The clock is copied out as a shared pointer for
            // the same reason.
            auto bridge = weak.lock();
            if (!bridge) co_return;
            auto& flow = *owner;
            // A closed window ends the loop: nobody is looking at the guidance any more. Because
            // of this check, callers present the guidance before they start a loop.
            if (runtime::isCancelled() || !flow.windowIsOpen()) {
                flow.endMonitoring(kind, generation);
                co_return;
            }
            // Read before the sleep, so a publication during the 2 s counts as well as one during
            // the pass. If this reads 7 and the pass later finds 8, the pass leaves its own state
            // unwritten.
            revision = flow.publicationRevision();
            clock = flow.clock();
        }
        if (clock) {
            // An interrupted sleep is no failure: the checks below decide.
            auto sleeping = clock->sleepForContinuous(std::chrono::nanoseconds(PermissionFlow::monitoringNanoseconds));
            co_await std::move(sleeping);
        }
        // The bridge may have gone during the sleep, so the lock is taken anew before owner is
        // touched. This one is held through the whole pass.
        auto bridge = weak.lock();
        if (!bridge) co_return;
        auto& flow = *owner;
        // The same test as before the sleep, since a cancel or a closed window in those 2 s would
        // otherwise still lead to a permission check.
        if (runtime::isCancelled() || !flow.windowIsOpen()) {
            flow.endMonitoring(kind, generation);
            co_return;
        }
        auto passing = flow.runMonitoringPass(kind, revision, &writeFailureReported);
        const bool goesOn = co_await std::move(passing);
        if (!goesOn) {
            flow.endMonitoring(kind, generation);
            co_return;
        }
    }
    // Reached only when all rounds ran without an answer. The window closes here, as no loop of
    // this kind would update its text from now on.
    if (auto bridge = weak.lock()) {
        auto& flow = *owner;
        flow.closeWindow();
        flow.endMonitoring(kind, generation);
    }
}

// Turns a setup into a task without a result. The monitoring pass needs the setup to have ended,
// but neither its snapshot nor its error changes what the pass answers.
runtime::Async<void> discardPermissionSetup(
    runtime::Async<std::expected<capture_state::CaptureSnapshot, control_transport::ControlError>> setup) {
    auto ended = co_await std::move(setup);
    (void)ended;
}

}  // namespace

std::shared_ptr<ports::Clock> PermissionFlow::clock() const { return basis_.environment.clock; }

// The window pointer and the shell may each be null, and either one missing counts as no
// application. Code that touches window_ goes through this check first, directly or by way of
// windowIsOpen.
bool PermissionFlow::hasApplication() const {
    const auto& shell = basis_.environment.shell;
    return window_ && shell && shell->hasApplication();
}

bool PermissionFlow::windowIsOpen() const { return hasApplication() && window_->hasSharedWindow(); }

void PermissionFlow::closeWindow() {
    if (hasApplication()) window_->closeShared();
}

std::optional<runtime::Task<void>>& PermissionFlow::monitoringSlot(PermissionKind kind) {
    return kind == PermissionKind::microphone ? microphoneMonitoringTask_ : systemAudioMonitoringTask_;
}

bool PermissionFlow::hasMonitoring(PermissionKind kind) const {
    return kind == PermissionKind::microphone ? microphoneMonitoringTask_.has_value()
                                              : systemAudioMonitoringTask_.has_value();
}

std::uint64_t PermissionFlow::monitoringGeneration(PermissionKind kind) const {
    return kind == PermissionKind::microphone ? microphoneMonitoringGeneration_ : systemAudioMonitoringGeneration_;
}

// Callers may call this without checking first, since it does nothing when there is no window to
// use. A denied permission gives the waitingForSettings phase and any other state the error phase.
// The system's settings open only for a denied one, even if openSettings is true.
void PermissionFlow::presentGuidance(PermissionKind kind, const capture_state::CaptureSnapshot& snapshot,
                                     bool openSettings) {
    if (!hasApplication() || settings_.storageRecoveryToken || snapshot.admissionFenced) return;
    const capture_state::CapturePermissionState state = permissionStateOf(kind, snapshot);
    const bool denied = state == capture_state::CapturePermissionState::denied;
    window_->present(permissionWindowContent(kind, denied ? WindowPhase::waitingForSettings : WindowPhase::error,
                                             snapshot,
                                             support::norvalis_l10n::string(permissionGuidanceKey(kind, state))));
    if (openSettings && denied) window_->openSystemSettings(kind);
}

void PermissionFlow::restartMonitoring(PermissionKind kind) {
    auto& slot = monitoringSlot(kind);
    auto& generation =
        kind == PermissionKind::microphone ? microphoneMonitoringGeneration_ : systemAudioMonitoringGeneration_;
    // Cancelling only asks the old loop to stop, and it may still run up to its next check.
    // Raising the generation makes its late endMonitoring harmless: if the old loop carries 3 and
    // the kind is now at 4, the call returns without touching the new task.
    if (slot) slot->cancel();
    ++generation;
    // The loop takes the generation by value, so it keeps the number it was started with when the
    // member moves on.
    slot = runtime::spawnDetached(basis_.environment.main,
                                  permissionMonitoringLoop(basis_.lifetime, this, kind, generation));
}

void PermissionFlow::endMonitoring(PermissionKind kind, std::uint64_t generation) {
    // Tested here and again in the posted turn, because restartMonitoring can run between the two.
    // Without the second test the posted turn would drop the handle of the newer loop.
    if (monitoringGeneration(kind) != generation) return;
    // Dropped from a fresh turn of the main executor, never from inside the
    // task whose handle this is.
    boost::asio::post(basis_.environment.main, [weak = basis_.lifetime, owner = this, kind, generation] {
        auto bridge = weak.lock();
        if (!bridge) return;
        auto& flow = *owner;
        if (flow.monitoringGeneration(kind) != generation) return;
        flow.monitoringSlot(kind).reset();
    });
}

// Reads the permission, refreshes the guidance, publishes the new state and then answers from the
// permission alone. True means another sleep and pass, false means the loop ends. The bridge can
// stop during each wait, which is why isRunning is asked again after them.
runtime::Async<bool> PermissionFlow::runMonitoringPass(PermissionKind kind, std::uint64_t revision,
                                                       bool* writeFailureReported) {
    assert(onMainExecutor());
    const auto self = basis_.lifetime.lock();
    const auto& service = basis_.service;
    const auto& environment = basis_.environment;
    auto reading = service->makeSnapshot();
    capture_state::CaptureSnapshot snapshot = co_await std::move(reading);
    if (kind == PermissionKind::microphone) {
        if (!basis_.isRunning()) co_return false;
        // The settings are not opened from here. A pass runs about every 2 s, and each one would
        // bring them up again over what the user is doing.
        if (snapshot.microphone != capture_state::CapturePermissionState::granted)
            presentGuidance(kind, snapshot, false);
    } else {
        // The system audio pass asks the service to check the permission and doesn't just read it,
        // so it first makes sure that the descriptor is still ours and the window still open.
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned || !windowIsOpen()) co_return false;
        window_->updatePermissionStates(
            permissionWindowContent(kind, WindowPhase::requesting, snapshot,
                                    support::norvalis_l10n::string("permissions.system_audio.waiting_for_access")));
        // Called with false here, while runRequests makes the same call with true. The answer
        // replaces the snapshot read above, so the guidance, the published state and the final
        // decision all rest on the checked result.
        auto checking = service->requestSystemAudioPermission(false);
        snapshot = co_await std::move(checking);
        if (!basis_.isRunning()) co_return false;
        if (snapshot.systemAudio == capture_state::CapturePermissionState::granted) {
            closeWindow();
        } else {
            presentGuidance(kind, snapshot, false);
        }
    }

    // Comes before the revision is compared, so the presentation gets this snapshot even when the
    // write is skipped.
    presentation_.presentCaptureSnapshot(snapshot);
    auto preparing = payload_.currentControlStatePayload(snapshot);
    support::JSON payload = co_await std::move(preparing);
    if (!basis_.isRunning()) co_return false;
    // Someone else published meanwhile: that state is newer than ours.
    if (publication_.statePublicationRevision() != revision) co_return true;
    // A failed write doesn't end the loop. The next pass builds a new payload and tries again, and
    // the permission state below still decides whether there is a next pass.
    auto writing = publication_.writeAuthoritativeState(std::move(payload));
    auto written = co_await std::move(writing);
    // A write that keeps failing could otherwise be reported on every one of the 90 passes. The
    // latch is never lowered, so a success in between doesn't allow a second report.
    if (!written && !*writeFailureReported) {
        *writeFailureReported = true;
        if (environment.captureFailure)
            environment.captureFailure(observability::CrashReportVelmoraNorvalisFailure::bridgeStateWrite);
        if (environment.systemLog) environment.systemLog("velmora-norvalis:permission-state-write-failed");
    }

    switch (permissionStateOf(kind, snapshot)) {
        case capture_state::CapturePermissionState::granted:
            if (kind == PermissionKind::systemAudio) {
                closeWindow();
                co_return false;
            }
            // The microphone is settled, and only the system audio half of the answer is used. No
            // audio sources are passed along.
            if (utilities::permissionNeedsSetup(snapshot.microphone, snapshot.systemAudio,
                                                snapshot.systemAudioRequiresValidation, std::nullopt)
                    .systemAudio) {
                // This setup is not interactive, so runSetup closes the shared window before its
                // requests run. If system audio is then still missing, runRequests shows the
                // guidance for it and starts that kind's own loop. resetMonitoring stays false,
                // because a reset would cancel the microphone loop that is waiting right here.
                auto setting = discardPermissionSetup(runSetup({.includeSystemAudio = true}));
                co_await std::move(setting);
            } else {
                closeWindow();
            }
            co_return false;
        // Waiting can't turn an unsupported permission into a granted one, so the loop gives up at
        // once.
        case capture_state::CapturePermissionState::unsupported: closeWindow(); co_return false;
        case capture_state::CapturePermissionState::denied:
        case capture_state::CapturePermissionState::notDetermined: co_return true;
    }
    co_return true;
}

// Awaited through the shared setup task, so the snapshot it returns reaches every caller of
// runSetup that joined. The early returns hand back the newest snapshot at hand instead of an
// error.
runtime::Async<capture_state::CaptureSnapshot> PermissionFlow::runRequests(capture_state::CaptureSnapshot snapshot,
                                                                           bool microphoneNeedsSetup,
                                                                           bool systemAudioNeedsSetup, bool interactive,
                                                                           bool includeSystemAudio) {
    const auto self = basis_.lifetime.lock();
    const auto& service = basis_.service;
    if (microphoneNeedsSetup) {
        auto verifying = descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        if (!owned) co_return snapshot;
        auto requesting = service->requestMicrophonePermission();
        capture_state::CaptureSnapshot requested = co_await std::move(requesting);
        // The snapshot that came with the request is used only when the bridge has stopped.
        // Otherwise a new one is read, and the decision rests on that.
        if (!basis_.isRunning()) {
            closeWindow();
            co_return requested;
        }
        auto reading = service->makeSnapshot();
        snapshot = co_await std::move(reading);
        if (!basis_.isRunning()) co_return snapshot;
        // An absent device counts as done: asking again or sending the user to the settings
        // wouldn't produce a microphone.
        const bool done = snapshot.microphone == capture_state::CapturePermissionState::granted ||
                          permissionMicrophoneAbsent(snapshot);
        if (!done) {
            // Guidance first, loop second: the loop ends at its first check if no window is open.
            presentGuidance(PermissionKind::microphone, snapshot, true);
            restartMonitoring(PermissionKind::microphone);
            co_return snapshot;
        }
    }

    // Looks at the snapshot as well as the flag from the start of the setup, since the microphone
    // step may have replaced it with one that now requires validation.
    if (!includeSystemAudio || !(systemAudioNeedsSetup || snapshot.systemAudioRequiresValidation)) {
        closeWindow();
        co_return snapshot;
    }
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned) co_return snapshot;
    if (interactive && hasApplication()) {
        window_->present(permissionWindowContent(
            PermissionKind::systemAudio, WindowPhase::requesting, snapshot,
            support::norvalis_l10n::string("permissions.macos.waiting_for_prompt_system_audio")));
    }
    auto requesting = service->requestSystemAudioPermission(true);
    capture_state::CaptureSnapshot requested = co_await std::move(requesting);
    if (!basis_.isRunning()) {
        closeWindow();
        co_return requested;
    }
    auto reading = service->makeSnapshot();
    snapshot = co_await std::move(reading);
    if (!basis_.isRunning()) co_return snapshot;
    // Asks whether recording can start as a whole, not just whether system audio is granted.
    if (snapshot.canStartRecording()) {
        closeWindow();
    } else {
        presentGuidance(PermissionKind::systemAudio, snapshot, true);
        restartMonitoring(PermissionKind::systemAudio);
    }
    co_return snapshot;
}

runtime::Async<void> PermissionFlow::watchForMissingPrompt(bool interactive, std::string token,
                                                           std::uint64_t generation,
                                                           runtime::Task<capture_state::CaptureSnapshot> setupTask) {
    if (!interactive) co_return;
    std::shared_ptr<ports::Clock> clock = basis_.environment.clock;
    if (clock) {
        auto sleeping = clock->sleepForContinuous(std::chrono::nanoseconds(promptWatchdogNanoseconds));
        const bool slept = co_await std::move(sleeping);
        // Unlike the monitoring loop, an interrupted sleep ends the watchdog. Too little time has
        // passed to say that a prompt is missing.
        if (!slept) co_return;
    }
    // The token ties the watchdog to its own setup. If that setup has ended and another has begun,
    // the slot holds a different token and no text appears over the new one.
    const auto current = [&] {
        return basis_.isRunning() && stops_.generation == generation && setupTask_ && setupTask_->token == token &&
               hasApplication();
    };
    if (!current()) co_return;
    auto reading = basis_.service->makeSnapshot();
    const capture_state::CaptureSnapshot snapshot = co_await std::move(reading);
    const auto needs = utilities::permissionNeedsSetup(snapshot.microphone, snapshot.systemAudio,
                                                       snapshot.systemAudioRequiresValidation, snapshot.audioSources);
    // Reading the snapshot was another wait, in which the setup may have been cancelled or a stop
    // may have come.
    if (runtime::isCancelled() || setupTask.isCancelled() || stops_.generation != generation || !hasApplication()) {
        co_return;
    }
    // The microphone is requested first, so when both still need setup only its text is shown.
    if (needs.microphone) {
        window_->present(
            permissionWindowContent(PermissionKind::microphone, WindowPhase::error, snapshot,
                                    support::norvalis_l10n::string("native.permissions.microphone_prompt_missing")));
    } else if (needs.systemAudio) {
        window_->present(
            permissionWindowContent(PermissionKind::systemAudio, WindowPhase::error, snapshot,
                                    support::norvalis_l10n::string("native.permissions.system_audio_prompt_missing")));
    }
}

}  // namespace norvalis::app::control_bridge
