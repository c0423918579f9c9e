// The two prompts that can start a recording: the upcoming-meeting
// reminder's "record now" (which may first stop a recording of another
// meeting) and the detected-meeting prompt. Every await is followed by the
// fences again: the bridge still runs and no terminal stop happened.

#include "record_actions.hpp"

#include <cassert>

#include "consent_start_wiring.hpp"
#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"
#include "snapshot_presentation.hpp"

namespace norvalis::app::control_bridge {

namespace {

using ActionResult = RecordActions::ActionResult;
using RecordRuntime = headless::VelmoraNorvalisHeadlessRuntime;
using RecordReadiness = overlay_presenting::UpcomingAutoRecordNotificationReadiness;
namespace utilities = control_transport::norvalis_capture_control_utilities;

// A start the user asked for from a prompt: whatever audio sources can
// record will do, and a required update's warning is confirmed first.
constexpr ConsentStartWiring::StartOptions kPromptedStart{.allowsPartialAudioSources = true,
                                                          .confirmsRequiredUpdate = true};

// A countdown the user cancelled, or a required update the user declined.
bool recordStartUserCancelled(const ControlBridgeConsentStartFailure& failure) {
    // A declined required update and a cancelled countdown arrive as different alternatives of the
    // failure variant, the second nested inside the service's own ConsentError, so each needs its
    // own test. Any other failure answers false and is reported as a real one.
    if (std::holds_alternative<core_bridge::NorvalisRequiredUpdatePolicy::StartCancelled>(failure)) return true;
    const auto* service = std::get_if<capture_service::CaptureService::ConsentError>(&failure);
    return service && std::holds_alternative<capture_service::CaptureService::ConsentStartCancelled>(*service);
}

// Narrower than recordStartUserCancelled: a StartCancelled from the update policy does not count
// here, so the detected-meeting prompt answers failed for it, where the reminder answers
// cancelled.
bool recordCountdownCancelled(const ControlBridgeConsentStartFailure& failure) {
    const auto* service = std::get_if<capture_service::CaptureService::ConsentError>(&failure);
    return service && std::holds_alternative<capture_service::CaptureService::ConsentStartCancelled>(*service);
}

// True when permission is what stands in the way. A microphone reported as deviceAbsent is not
// missing in this sense, so the start may go on without it; with no audioSources in the snapshot,
// the permission alone decides.
bool recordMicrophoneMissing(const capture_state::CaptureSnapshot& snapshot) {
    const bool absent = snapshot.audioSources && snapshot.audioSources->microphone ==
                                                     companion_contract::CompanionAudioSourceStatus::deviceAbsent;
    return snapshot.microphone != capture_state::CapturePermissionState::granted && !absent;
}

std::optional<std::chrono::system_clock::time_point> reminderWallTime(
    const std::optional<overlay_presenting::UpcomingReminderDate>& date) {
    // An absent date and one that cannot be turned into milliseconds both give nullopt, so the
    // start context simply carries no calendar end.
    if (!date) return std::nullopt;
    const auto milliseconds = overlay_presenting::epochMilliseconds(*date);
    if (!milliseconds) return std::nullopt;
    return std::chrono::system_clock::time_point{std::chrono::milliseconds(*milliseconds)};
}

}  // namespace

RecordActions::RecordActions(const BridgeBasis& basis, Parts parts)
    : basis_(basis),
      descriptor_(parts.descriptor),
      presentation_(parts.presentation),
      payload_(parts.payload),
      permissions_(parts.permissions),
      overlay_(parts.overlay),
      consent_(parts.consent),
      links_(parts.links) {}

void RecordActions::attachNotificationCoordinator(
    const std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator>& coordinator) {
    assert(onMainExecutor());
    links_.coordinator = coordinator;
    const auto& headless = payload_.lastHeadlessSnapshot();
    // A coordinator attached after a headless snapshot was applied gets its scope at once instead
    // of waiting for the next one. A null coordinator only replaces the link, and without a
    // snapshot no scope is set here.
    if (coordinator && headless) coordinator->setScope(headless->notificationScope);
}

runtime::Async<ActionResult> RecordActions::handleUpcomingAutoRecordNotificationAction(
    overlay_presenting::UpcomingAutoRecordNotificationAction action) {
    assert(onMainExecutor());
    const auto* record =
        std::get_if<overlay_presenting::UpcomingAutoRecordNotificationAction::recordNow>(&action.value);
    // Every choice other than recordNow ends here, answered as started although no recording
    // begins.
    if (!record) co_return ActionResult::started;
    auto recording = recordReminderNow(record->notification);
    co_return co_await std::move(recording);
}

runtime::Async<ActionResult> RecordActions::recordReminderNow(overlay_presenting::UpcomingAutoRecordNotification n) {
    // The strong reference sits in the coroutine frame, so the bridge that the member references
    // rely on outlives every await below.
    const auto self = basis_.lifetime.lock();
    // Taken before anything is awaited: only the reminder shown now may be
    // suppressed by this start.
    std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> token;
    // Stays empty when no reminder presenter is attached. The later test `check && !check()` then
    // lets the action through, so an empty function means no objection, not a refusal.
    std::function<bool()> check;
    if (auto presenter = overlay_.reminder()) {
        auto current = presenter->currentSuppressionToken();
        if (current && current->notification == n) token = std::move(current);
        // Captured weakly so that the check, which travels on into the consent start, does not
        // keep the presenter alive. Once the presenter is gone the check answers false. The
        // revocation value is read now, before any await, so the check always asks about the
        // reminder as it stood when the user chose.
        std::weak_ptr<NorvalisUpcomingReminderPresenting> weakPresenter = presenter;
        const std::uint64_t revocation = presenter->recordingContextRevocation();
        check = [weakPresenter, revocation, n] {
            auto held = weakPresenter.lock();
            return held && held->isCandidateCurrent(n, revocation);
        };
    }
    if (!basis_.isRunning()) co_return ActionResult::notReady;
    const auto runtime = basis_.headlessRuntime;
    if (!runtime) co_return ActionResult::notReady;
    auto asking = runtime->isolated([](RecordRuntime& r) { return r.reminders().canRunUpcomingNotificationActions(); });
    const bool canRun = co_await std::move(asking);
    if (!canRun) co_return ActionResult::notReady;

    // Read before the snapshot is awaited and compared after the awaits that follow. If it is 4
    // here and a terminal stop moves it to 5 meanwhile, the comparisons fail and the action ends
    // as notReady. The same value is handed to startReminderMeeting, so the fence covers the whole
    // action.
    const std::uint64_t generation = overlay_.terminalStopGeneration();
    auto reading = basis_.service->makeSnapshot();
    const capture_state::CaptureSnapshot s = co_await std::move(reading);
    if (!basis_.isRunning() || overlay_.terminalStopGeneration() != generation) co_return ActionResult::notReady;
    presentation_.presentCaptureSnapshot(s);
    // With nothing being recorded there is nothing to switch from, and the snapshot just read
    // serves as the starting state.
    if (s.status != recording_contract::RecordingNativeStatus::recording) {
        auto starting = startReminderMeeting(std::move(n), s, std::move(token), std::move(check), generation);
        co_return co_await std::move(starting);
    }

    // Switching from the running recording to the reminder's meeting.
    auto coordinator = links_.notificationCoordinator();
    if (!s.sessionID || !coordinator) co_return ActionResult::notReady;
    const std::string session = *s.sessionID;
    const auto switchID = coordinator->beginSwitch(n.occurrenceID, session);
    // The strong reference is dropped before the next await and the link is asked again after it,
    // so this task does not keep the coordinator alive while suspended.
    coordinator.reset();
    if (!switchID || runtime::isCancelled()) co_return ActionResult::notReady;
    // The new meeting is admitted before the running recording is touched, so a refusal leaves
    // that recording going. startReminderMeeting asks again, because the stop in between takes
    // time, and uses that later answer's calendar occurrence.
    auto admitting = runtime->isolated(
        [](RecordRuntime& r, overlay_presenting::UpcomingAutoRecordNotification n) {
            return r.reminders().beginUpcomingNotificationAction(std::move(n));
        },
        n);
    const overlay_presenting::UpcomingAutoRecordNotificationActionAdmission admission = co_await std::move(admitting);
    // A meeting that has ended, or whose end cannot be read, is no reason
    // to stop anything.
    const auto end = n.endDate() ? overlay_presenting::epochMilliseconds(*n.endDate()) : std::nullopt;
    // The end must lie strictly in the future: a meeting ending at exactly the current millisecond
    // counts as over. These tests are the last ones before the stop, so everything that could make
    // the switch pointless is checked here.
    if (!admission.isAllowed || (check && !check()) || !end || *end <= basis_.currentMillis() ||
        overlay_.terminalStopGeneration() != generation) {
        co_return ActionResult::notReady;
    }

    // Stays empty in three cases, all handled alike below: the required update does not allow a
    // start, the stop could not be claimed, or the claimed stop failed. The update is asked first,
    // so a recording is not stopped for a successor that may not start.
    std::optional<capture_state::CaptureSnapshot> stopped;
    auto allowing = basis_.service->requiredUpdateAllowsStart();
    const auto allowed = co_await std::move(allowing);
    if (allowed) {
        auto claiming = basis_.service->beginStop(session);
        const auto claimed = co_await std::move(claiming);
        if (claimed) {
            auto stopping = basis_.service->stopClaimedRecording(session);
            auto outcome = co_await std::move(stopping);
            if (outcome) stopped = std::move(*outcome);
        }
    }
    if (!stopped) {
        // Closes the switch begun above; the last argument is true when the recording did not end
        // properly. The coordinator may have gone during the awaits, hence the new lookup.
        if (auto held = links_.notificationCoordinator()) held->switchStopped(*switchID, session, true);
        // The snapshot from before the stop attempt may be outdated, so the overlay gets a newly
        // read one.
        auto rereading = basis_.service->makeSnapshot();
        capture_state::CaptureSnapshot s2 = co_await std::move(rereading);
        auto writing = presentation_.writeOverlayState(std::move(s2));
        co_await std::move(writing);
        co_return ActionResult::failed;
    }
    // Idle alone is not enough: the service must hold no session and its last recording must be
    // the one stopped here. An idle snapshot whose last recording has another session ID is passed
    // to the coordinator as not finalized.
    const bool finalized = stopped->status == recording_contract::RecordingNativeStatus::idle && !stopped->sessionID &&
                           stopped->lastRecording && stopped->lastRecording->sessionID == session;
    auto held = links_.notificationCoordinator();
    const bool accepted = held && held->switchStopped(*switchID, session, !finalized);
    held.reset();
    if (!accepted || runtime::isCancelled()) co_return ActionResult::notReady;
    if (!basis_.isRunning() || overlay_.terminalStopGeneration() != generation) co_return ActionResult::notReady;
    // The stopped recording's idle state is not shown between the two.
    overlay_.retireSession(session);
    if (auto overlay = overlay_.overlay()) {
        // Must come before the dismissal: the overlay is about to go away by other means than a
        // handed state, so the remembered state would no longer match what it shows.
        overlay_.forgetHandedState();
        auto dismissing = overlay->dismissForRecordingTransition();
        overlay.reset();
        const bool dismissed = co_await std::move(dismissing);
        if (!dismissed) co_return ActionResult::notReady;
    }
    // The dismissal was awaited, so cancellation, a stopped bridge and a terminal stop are all
    // tested again before anything is written or started.
    if (runtime::isCancelled() || !basis_.isRunning() || overlay_.terminalStopGeneration() != generation)
        co_return ActionResult::notReady;
    auto writing = presentation_.writeOverlayState(*stopped);
    co_await std::move(writing);
    auto starting = startReminderMeeting(std::move(n), *stopped, std::move(token), std::move(check), generation);
    co_return co_await std::move(starting);
}

runtime::Async<ActionResult> RecordActions::startReminderMeeting(
    overlay_presenting::UpcomingAutoRecordNotification n, capture_state::CaptureSnapshot t,
    std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> token,
    std::function<bool()> check, std::uint64_t generation) {
    const auto self = basis_.lifetime.lock();
    if (runtime::isCancelled()) co_return ActionResult::notReady;
    // Tested before the permission setup, so the user is not led through it for a state that
    // offers no recording anyway.
    if (!offersRecordButton(RecordReadiness::fromCaptureSnapshot(t).status)) co_return ActionResult::notReady;
    const auto needs =
        utilities::permissionNeedsSetup(t.microphone, t.systemAudio, t.systemAudioRequiresValidation, std::nullopt);
    if (needs.microphone || needs.systemAudio) {
        auto setting = permissions_.runSetup({.resetMonitoring = true, .interactive = true});
        auto u = co_await std::move(setting);
        if (!u) {
            auto failing = reminderStartFailed(false);
            co_return co_await std::move(failing);
        }
        if (!basis_.isRunning() || overlay_.terminalStopGeneration() != generation) co_return ActionResult::notReady;
        // Only the microphone can end the action after setup. System audio that is still not
        // granted does not, in keeping with kPromptedStart, which allows partial sources.
        if (recordMicrophoneMissing(*u)) {
            auto writing = presentation_.writeOverlayState(*u);
            co_await std::move(writing);
            co_return ActionResult::notReady;
        }
    }
    if (overlay_.terminalStopGeneration() != generation) co_return ActionResult::notReady;
    const auto runtime = basis_.headlessRuntime;
    if (!runtime) co_return ActionResult::notReady;
    auto admitting = runtime->isolated(
        [](RecordRuntime& r, overlay_presenting::UpcomingAutoRecordNotification n) {
            return r.reminders().beginUpcomingNotificationAction(std::move(n));
        },
        n);
    const overlay_presenting::UpcomingAutoRecordNotificationActionAdmission admission = co_await std::move(admitting);
    if (!admission.isAllowed) co_return ActionResult::notReady;

    capture_state::CaptureStartContext context;
    context.meetingID = n.meetingID;
    context.title = n.title;
    context.calendarOccurrence = admission.calendarOccurrence;
    context.calendarEndDate = reminderWallTime(n.endDate());
    context.calendarReminderOccurrenceID = n.occurrenceID;
    // The check moves into the consent start along with the context, so the reminder can still be
    // questioned there after this function has handed over.
    auto starting = consent_.requestStart(std::move(context), kPromptedStart, std::move(check));
    auto started = co_await std::move(starting);
    if (!started) {
        auto failing = reminderStartFailed(recordStartUserCancelled(started.error()));
        co_return co_await std::move(failing);
    }
    if (!basis_.isRunning()) co_return ActionResult::notReady;
    const capture_state::CaptureSnapshot& r = *started;
    // The reminder is suppressed only once a recording really runs, and only with the token taken
    // at the beginning; a reminder that was not the one shown then leaves the token empty.
    if (token && r.status == recording_contract::RecordingNativeStatus::recording) {
        if (auto presenter = overlay_.reminder()) presenter->suppress(*token);
    }
    auto writing = presentation_.writeOverlayState(r);
    co_await std::move(writing);
    co_return ActionResult::started;
}

runtime::Async<ActionResult> RecordActions::reminderStartFailed(bool cancelled) {
    // A cancelled start leaves before the snapshot is read, so it writes no overlay state and logs
    // no failure.
    if (cancelled) co_return ActionResult::cancelled;
    if (!basis_.isRunning()) co_return ActionResult::notReady;
    const auto self = basis_.lifetime.lock();
    auto reading = basis_.service->makeSnapshot();
    capture_state::CaptureSnapshot s3 = co_await std::move(reading);
    // Worked out before s3 is moved into the overlay write. It picks the answer: failed when the
    // state would have allowed a recording, notReady when the state itself ruled it out.
    const bool couldStart = allowsRecordNow(RecordReadiness::fromCaptureSnapshot(s3).status);
    auto writing = presentation_.writeOverlayState(std::move(s3));
    co_await std::move(writing);
    if (basis_.environment.systemLog) basis_.environment.systemLog("velmora-norvalis:upcoming-record-action-failed");
    co_return couldStart ? ActionResult::failed : ActionResult::notReady;
}

runtime::Async<ActionResult> RecordActions::handleDetectedMeetingRecordAction(std::uint64_t token) {
    assert(onMainExecutor());
    const auto self = basis_.lifetime.lock();
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    auto detector = links_.meetingDetector();
    if (!owned || !detector) co_return ActionResult::notReady;
    auto confirming = detector->recordCurrentDetection(token);
    // As with the coordinator, no strong reference to the detector is kept across an await; each
    // later use looks it up again and ends as notReady if it is gone.
    detector.reset();
    const bool current = co_await std::move(confirming);
    if (!current) co_return ActionResult::notReady;

    const std::uint64_t generation = overlay_.terminalStopGeneration();
    std::optional<std::string> scope;
    if (const auto runtime = basis_.headlessRuntime) {
        auto scoping = runtime->isolated([](RecordRuntime& r) { return r.reminders().refreshMeetingDetectionScope(); });
        const auto fingerprint = co_await std::move(scoping);
        if (fingerprint) scope = fingerprint->rawValue();
    }
    detector = links_.meetingDetector();
    if (!detector) co_return ActionResult::notReady;
    // Without a runtime or a fingerprint the scope is set to nullopt rather than left as it was.
    // It is set before the second confirmation below, so that one is asked under the refreshed
    // scope.
    detector->setScope(std::move(scope));
    detector.reset();

    auto reading = basis_.service->makeSnapshot();
    const capture_state::CaptureSnapshot s = co_await std::move(reading);
    // Ownership and the detection are both confirmed a second time, because the scope refresh and
    // the snapshot were awaited since the first answers.
    auto reverifying = descriptor_.verify();
    const bool stillOwned = co_await std::move(reverifying);
    if (!stillOwned || overlay_.terminalStopGeneration() != generation) co_return ActionResult::notReady;
    detector = links_.meetingDetector();
    if (!detector) co_return ActionResult::notReady;
    auto reconfirming = detector->recordCurrentDetection(token);
    detector.reset();
    const bool stillCurrent = co_await std::move(reconfirming);
    if (!stillCurrent || !allowsRecordNow(RecordReadiness::fromCaptureSnapshot(s).status))
        co_return ActionResult::notReady;
    detector = links_.meetingDetector();
    // From here on the detector holds a recording context for this token, and both ways out below
    // release it through clearContext. A new early return after this point must do so too.
    if (!detector || !detector->beginRecordingContext(token)) co_return ActionResult::notReady;
    std::weak_ptr<meeting_detection::MeetingDetector> weakDetector = detector;
    detector.reset();
    std::function<bool()> check = [weakDetector, token] {
        auto held = weakDetector.lock();
        return held && held->isRecordingContextCurrent(token);
    };
    const auto clearContext = [weakDetector, token] {
        if (auto held = weakDetector.lock()) held->clearRecordingContext(token);
    };

    // The context is empty because a detected meeting brings no meeting ID, title or calendar data
    // with it.
    auto starting = consent_.requestStart(capture_state::CaptureStartContext{}, kPromptedStart, std::move(check));
    auto started = co_await std::move(starting);
    if (started) {
        // A start that succeeds without the snapshot showing a recording is answered as notReady,
        // not as started.
        const ActionResult outcome = started->status == recording_contract::RecordingNativeStatus::recording
                                         ? ActionResult::started
                                         : ActionResult::notReady;
        auto writing = presentation_.writeOverlayState(*started);
        co_await std::move(writing);
        // Released only after the overlay write has finished, so the context stays current until
        // the new state has been presented.
        clearContext();
        co_return outcome;
    }
    // Read before the next awaits, so a cancellation of this task that arrives while the snapshot
    // is reread does not turn a real failure into cancelled.
    const bool cancelled = recordCountdownCancelled(started.error()) || runtime::isCancelled();
    auto rereading = basis_.service->makeSnapshot();
    capture_state::CaptureSnapshot s2 = co_await std::move(rereading);
    auto writing = presentation_.writeOverlayState(std::move(s2));
    co_await std::move(writing);
    if (!cancelled && basis_.environment.systemLog)
        basis_.environment.systemLog("velmora-norvalis:detected-record-action-failed");
    clearContext();
    co_return cancelled ? ActionResult::cancelled : ActionResult::failed;
}

}  // namespace norvalis::app::control_bridge
