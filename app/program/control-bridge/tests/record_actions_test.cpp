// Record actions of the upcoming-meeting reminder and the detected-meeting
// prompt, on the real bridge with a real signed-in headless runtime, the
// real notification coordinator and meeting detector (their core requests
// answered by a script), a scripted capture service and consent service.

#include <gtest/gtest.h>

#include "capture_consent_start.hpp"
#include "consent_start_peers.hpp"
#include "consent_start_rig.hpp"
#include "norvalis/app/meeting_detection/meeting_detector.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "permission_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using ActionResult = overlay::UpcomingAutoRecordNotificationActionResult;
using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using State = capture_state::CapturePermissionState;
using consent_start_test::ScriptedConsentCaptureService;

// Stands in for the reminder presenter. A test sets current and token before an action, and reads
// suppressed afterwards to see which tokens the bridge handed back. The revocation number is fixed
// at 3, so nothing here simulates a revocation in mid-action; a test uses current for that.
class RecordingReminder final : public control_bridge::NorvalisUpcomingReminderPresenting {
public:
    bool performNextMeetingAction(std::chrono::system_clock::time_point) override { return false; }
    void shutdown() override {}
    std::uint64_t recordingContextRevocation() const override { return 3; }
    bool isCandidateCurrent(const overlay_presenting::UpcomingAutoRecordNotification&,
                            std::uint64_t revocation) const override {
        // Both parts must hold: with current left true, a candidate checked against 3 passes and
        // one checked against 2 is refused. An action therefore has to pass on the number it got
        // from recordingContextRevocation.
        return current && revocation == 3;
    }
    std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> currentSuppressionToken()
        const override {
        return token;
    }
    void suppress(const overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken& suppressed) override {
        // The parameter hides the member of the same name, so this-> is needed to append to the
        // list rather than address the argument.
        this->suppressed.push_back(suppressed);
    }
    // Starts true so that only a test about an outdated reminder has to touch it.
    bool current = true;
    // Empty by default, which means no reminder can be suppressed until a test supplies a token.
    std::optional<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> token;
    std::vector<overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken> suppressed;
};

// Stands in for the recording overlay. It agrees to each dismissal at once and counts it, so
// transitions tells a test whether the action got as far as replacing the recording on screen.
class TransitionOverlay final : public control_bridge::NorvalisRecordingOverlayPresenting {
public:
    void update(const overlay_presenting::RecordingOverlayState&) override {}
    void hide() override {}
    runtime::Async<void> awaitSavedConfirmationDismissal() override { co_return; }
    bool isConsentCountdownVisible() const override { return true; }
    runtime::Async<bool> dismissForRecordingTransition() override {
        ++transitions;
        co_return true;
    }
    int transitions = 0;
};

runtime::Async<accounts::AuthStatusProbeOutcome> signedInStatus() {
    // The fingerprint is dereferenced without a check, so the raw text has to keep a form that
    // fromRawValue accepts: here "v1:" followed by 64 times the letter a.
    co_return accounts::AuthStatusProbeOutcome{
        accounts::AuthStatusProbeOutcome::authoritative{account_contract::AuthStatus{
            true, std::nullopt,
            *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, 'a'))}}};
}

// Builds a calendar reminder that starts at midnight on 2025-03-14, the moment the virtual wall
// clock shows; the caller chooses only the identity and the end. The end is passed through as
// text, so it may be unreadable on purpose.
overlay_presenting::UpcomingAutoRecordNotification reminderFor(std::string id, std::string endTime) {
    overlay_presenting::UpcomingAutoRecordNotification n;
    // Only the first character of id goes into both identifiers: "b" gives "occurrence-" and 64
    // times b. Ids that share a first character therefore name the same occurrence, and id must
    // not be empty because front() needs a character.
    n.occurrenceID = "occurrence-" + std::string(64, id.front());
    n.meetingID = "upcoming-" + std::string(64, id.front());
    n.title = "Meeting " + id;
    n.startTime = "2025-03-14T00:00:00Z";
    n.endTime = std::move(endTime);
    n.calendarOccurrence = capture_state::NorvalisCalendarOccurrenceReference{"event-" + id, "2025-03-14T00:00:00Z"};
    return n;
}

// Tests for the record actions. The peers are held by shared pointer and read when makeRecorder
// runs, so a test that wants a fresh service, consent service or reminder must replace the member
// first; a later replacement does not reach a bridge already made.
class RecordActionsTest : public PermissionFixture {
protected:
    // The reminder and detection peers around a bridge that runs (not
    // started: no maintenance beside the test).
    std::shared_ptr<Bridge> makeRecorder(
        std::shared_ptr<control_bridge::NorvalisCaptureServiceAccess> realService = nullptr,
        std::shared_ptr<control_bridge::NorvalisConsentCaptureService> realConsent = nullptr) {
        runtime = signedInRuntime();
        shell->setHasApplication(true);
        auto c = configuration();
        // Null arguments keep the scripted services. A test on the real capture service passes
        // both, so that snapshots and consent starts speak of the same recording.
        if (realService) c.service = std::move(realService);
        c.permissionsWindow = window;
        c.headlessRuntime = runtime;
        c.consentService = realConsent ? std::move(realConsent) : consent;
        // The countdown before a consent start is answered as zero seconds, so a start has no
        // countdown length to wait through on the virtual clock.
        c.consentCountdownSeconds = [] { return zeroSeconds(); };
        c.hooks.confirmRequiredUpdateForNativeStart = [] { return confirmed(); };
        // The bridge gets the fixture's virtual wall clock in milliseconds since the epoch.
        // Whether a meeting has ended thus depends on the test's time and not on the day it is
        // run.
        c.hooks.currentTimeMillis = [this] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
        };
        auto e = environment();
        e.shell = shell;
        // Collected lines are what systemLinesNamed counts. The hook captures the fixture, as the
        // time hook does, so neither may be called after the fixture is gone.
        e.systemLog = [this](std::string_view line) { systemLines.emplace_back(line); };
        auto made = make(std::move(c), std::move(e));
        // An ASSERT macro cannot be used in a function that returns a value, so the failure is
        // recorded here and null is returned. Each caller checks the pointer with ASSERT_TRUE
        // before using it.
        EXPECT_TRUE(made.has_value());
        if (!made) return nullptr;
        auto bridge = *made;
        bridge->attachUpcomingAutoRecordNotification(reminder);
        bridge->attachRecordingOverlay(overlay);
        // Lets work queued by the construction and the attachments run now, so that it does not
        // mix with the calls a test counts later.
        pumpFor(10ms);
        return bridge;
    }
    // The fixture's runtime, signed in and past its start-up, so reminder
    // actions are admitted.
    std::shared_ptr<Runtime> signedInRuntime() {
        // Each clock and sleep set below is replaced by a fixed value or a hook that does not
        // wait, which keeps the runtime independent of real time.
        Runtime::Collaborators c;
        c.settingsStore = std::make_shared<settings::VelmoraNorvalisSettingsStore>(root / "settings.json");
        c.auth.authStatusProbe = [] { return headlessReadinessUnavailable(); };
        // The typed probe is the one that reports the signed-in account; the untyped probe above
        // answers that readiness is unavailable.
        c.auth.typedAuthStatusProbe = [](bool) { return signedInStatus(); };
        c.reminders.reminderUsage = [](observability::VelmoraNorvalisReminderSource,
                                       observability::VelmoraNorvalisReminderEvent) {};
        c.statsigNotice.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.0.0");
        c.statsigNotice.statsigNoticeNow = [] { return std::chrono::system_clock::time_point{} + 1000h; };
        c.sync.sleepHook = headlessNoSleep;
        c.noteDetail.privateNoteDetailValidationNow = [] { return std::chrono::system_clock::time_point{}; };
        c.noteDetail.privateNoteDetailLeaseSleepHook = headlessNoSleep;
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [] { return std::uint64_t{1}; };
        c.signinOutage.authRecoverySleep = headlessNoSleep;
        // One manual executor serves all three places, so the runtime's work advances only while
        // the test pumps it, in the same order on each run.
        Runtime::Placement placement{
            manual.executor(), manual.executor(),
            [](observability::CrashReportVelmoraNorvalisFailure, const Runtime::Diagnostic&) {}, manual.executor()};
        auto made = std::make_shared<Runtime>(std::move(placement), std::move(c));
        // Driven to its end before the runtime is handed out, so no test begins with this reset
        // still pending.
        driveVoid(made->isolated(&Runtime::resetStatsigNotice));
        return made;
    }
    // A notification coordinator whose core shows the reminder of `key` and
    // accepts every switch; each request is noted by its kind.
    std::shared_ptr<meeting_detection::NorvalisNotificationCoordinator> coordinatorShowing(const std::string& key) {
        // The handler copies key but refers to the fixture through this, since it appends to
        // coreRequests each time the core is asked.
        auto coordinator = std::make_shared<meeting_detection::NorvalisNotificationCoordinator>(
            [this, key](const support::JSON& payload)
                -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
                const std::string kind = payload.value("kind", "");
                // The outcome is joined to the kind for this one request, giving entries such as
                // "switch_stopped finalized" or "switch_stopped failed". Other requests are noted
                // by kind alone, and one without a kind is noted as an empty string.
                coreRequests.push_back(kind == "switch_stopped" ? kind + " " + payload.value("outcome", "") : kind);
                support::JSON answer = {{"accepted", true}, {"suppressed_keys", support::JSON::array()}};
                // The same reply goes to whatever is asked: candidate 41 is accepted and still
                // shown. The key must equal the occurrence ID of the reminder under test, because
                // that is how a switch is tied to what is on display.
                answer["current"] = {{"id", 41},
                                     {"candidate", {{"key", key}, {"kind", "calendar"}, {"expires_at_ms", 1}}},
                                     {"phase", "shown"}};
                return answer.dump();
            },
            [] { return std::chrono::system_clock::time_point{}; });
        // Publishes a candidate with the same key as the scripted reply. Requests this causes also
        // land in coreRequests, which is why the tests count entries by name and do not compare
        // the whole list.
        coordinator->publish(
            meeting_detection::NorvalisNotificationCoordinator::Source::calendar,
            {key, "calendar", 1, std::nullopt, std::nullopt}, [] { return true; }, [] {});
        return coordinator;
    }
    static runtime::Async<std::uint64_t> zeroSeconds() { co_return 0; }
    static runtime::Async<bool> confirmed() { co_return true; }
    ActionResult recordNow(const std::shared_ptr<Bridge>& bridge,
                           overlay_presenting::UpcomingAutoRecordNotification n) {
        // Runs the action to its end on the manual executor and returns its answer, so a test can
        // check the peers straight after the call.
        return drive(
            bridge->handleUpcomingAutoRecordNotificationAction(overlay_presenting::UpcomingAutoRecordNotificationAction{
                overlay_presenting::UpcomingAutoRecordNotificationAction::recordNow{std::move(n)}}));
    }

    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<ScriptedConsentCaptureService> consent = std::make_shared<ScriptedConsentCaptureService>();
    std::shared_ptr<RecordingReminder> reminder = std::make_shared<RecordingReminder>();
    std::shared_ptr<TransitionOverlay> overlay = std::make_shared<TransitionOverlay>();
    std::vector<std::string> coreRequests;

public:
    using PermissionFixture::pumpFor;
};

TEST_F(RecordActionsTest, ADismissAnswersStartedAndAsksNothing) {
    auto bridge = makeRecorder();
    ASSERT_TRUE(bridge);
    // Making the bridge may already have called the service, so the test compares with the count
    // at this point instead of expecting zero.
    const auto before = service->calls().size();
    const auto result = drive(
        bridge->handleUpcomingAutoRecordNotificationAction(overlay_presenting::UpcomingAutoRecordNotificationAction{
            overlay_presenting::UpcomingAutoRecordNotificationAction::dismiss{
                reminderFor("a", "2025-03-14T10:30:00Z")}}));
    EXPECT_EQ(result, ActionResult::started);
    EXPECT_EQ(service->calls().size(), before);
    EXPECT_TRUE(consent->calls().empty());
}

// Each row records S1 and then asks to record another meeting. In the first row the end lies one
// second before the clock, so S1 keeps running; in the last it lies 30 minutes and 250
// milliseconds ahead, so S1 is stopped, S2 is started and the reminder is suppressed. The fraction
// also shows that such an end can be read.
TEST_F(RecordActionsTest, ASwitchStopsTheRunningRecordingOnlyForAMeetingThatHasNotEnded) {
    struct Case {
        const char* name;
        const char* endTime;
        ActionResult result;
        bool stops;
        bool reminderCurrent = true;
    };
    // The virtual wall clock reads 2025-03-14 00:00:00.
    const std::vector<Case> cases = {
        {"the meeting already ended", "2025-03-13T23:59:59Z", ActionResult::notReady, false},
        {"the end cannot be read", "tomorrow", ActionResult::notReady, false},
        {"the reminder is no longer current", "2025-03-14T00:30:00Z", ActionResult::notReady, false, false},
        {"the meeting still runs", "2025-03-14T00:30:00.250Z", ActionResult::started, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Fresh peers for each row, because their call records accumulate. They have to be in
        // place before makeRecorder reads them.
        service = std::make_shared<ScriptedCaptureService>();
        consent = std::make_shared<ScriptedConsentCaptureService>();
        reminder = std::make_shared<RecordingReminder>();
        reminder->current = row.reminderCurrent;
        coreRequests.clear();
        auto bridge = makeRecorder();
        ASSERT_TRUE(bridge);
        const auto n = reminderFor("b", row.endTime);
        // The token is present in the refused rows too, so an empty suppressed list there comes
        // from the refusal and not from a missing token.
        reminder->token = overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken{n, "presentation-1"};
        auto coordinator = coordinatorShowing(n.occurrenceID);
        bridge->attachNotificationCoordinator(coordinator);
        // A snapshot with a running recording is what turns the request into a switch; with an
        // idle one the action would have nothing to stop.
        service->nextSnapshot = recordingOf("S1");
        // The stop answers that S1 is idle and saved, which is reported to the core as
        // "switch_stopped finalized".
        capture_state::CaptureSnapshot stopped = savedIdleOf("S1", "intent-S1");
        service->answers["stopClaimedRecording"] = {stopped};
        consent->result = recordingOf("S2");

        const auto result = recordNow(bridge, n);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(service->count("beginStop S1"), row.stops ? 1u : 0u);
        EXPECT_EQ(service->count("stopClaimedRecording S1"), row.stops ? 1u : 0u);
        // The core is asked to begin the switch once in each row, refused ones included: the end
        // time and the currency of the reminder decide about the stop, not about this request.
        EXPECT_EQ(std::count(coreRequests.begin(), coreRequests.end(), "begin_switch"), 1);
        EXPECT_EQ(std::count(coreRequests.begin(), coreRequests.end(), "switch_stopped finalized"), row.stops ? 1 : 0);
        EXPECT_EQ(consent->count("beginConsentStart"), row.stops ? 1u : 0u);
        EXPECT_EQ(overlay->transitions, row.stops ? 1 : 0);
        EXPECT_EQ(reminder->suppressed.size(), row.stops ? 1u : 0u);
        // The overlay is the one peer not replaced for each row, so its counter is reset by hand.
        overlay->transitions = 0;
    }
}

// When the running recording cannot be stopped, the new one must not be started: the consent
// service stays untouched, the core is told that the stop failed, and the state is published
// again.
TEST_F(RecordActionsTest, AFailedStopDuringASwitchIsReportedAndAnsweredFailed) {
    auto bridge = makeRecorder();
    ASSERT_TRUE(bridge);
    const auto n = reminderFor("c", "2025-03-14T01:00:00Z");
    auto coordinator = coordinatorShowing(n.occurrenceID);
    bridge->attachNotificationCoordinator(coordinator);
    service->nextSnapshot = recordingOf("S1");
    service->answers["stopClaimedRecording"] = {std::unexpected(captureError("stop failed"))};
    // Read just before the action. The later check asks only for a greater number, since the
    // action may publish more than once.
    const std::uint64_t revision = TestAccess::publication(*bridge).statePublicationRevision();
    EXPECT_EQ(recordNow(bridge, n), ActionResult::failed);
    EXPECT_EQ(std::count(coreRequests.begin(), coreRequests.end(), "switch_stopped failed"), 1);
    EXPECT_GT(TestAccess::publication(*bridge).statePublicationRevision(), revision);
    EXPECT_TRUE(consent->calls().empty());
}

// The microphone is undecided in the snapshot and again in the recheck, while the other permission
// is granted. The action asks for the microphone once, finds it still missing and gives up before
// any consent start.
TEST_F(RecordActionsTest, AMicrophoneStillMissingAfterTheSetupWritesTheStateAndIsNotReady) {
    auto bridge = makeRecorder();
    ASSERT_TRUE(bridge);
    const capture_state::CaptureSnapshot undecided = idleWithPermissions(State::notDetermined, State::granted);
    service->nextSnapshot = undecided;
    service->permissionAnswers["recheckPermissions"] = {undecided};
    const std::uint64_t revision = TestAccess::publication(*bridge).statePublicationRevision();
    // On this platform the request answers the status read: still undecided.
    EXPECT_EQ(recordNow(bridge, reminderFor("d", "2025-03-14T01:00:00Z")), ActionResult::notReady);
    EXPECT_EQ(service->count("requestMicrophonePermission"), 1u);
    EXPECT_GT(TestAccess::publication(*bridge).statePublicationRevision(), revision);
    EXPECT_TRUE(consent->calls().empty());
    // The watch on the microphone permission outlasts the refused action, so a decision made later
    // can still be noticed.
    EXPECT_TRUE(TestAccess::permissions(*bridge).hasMonitoring(control_bridge::NorvalisPermissionKind::microphone));
}

TEST_F(RecordActionsTest, ATerminalStopDuringAnAwaitEndsTheActionNotReady) {
    auto bridge = makeRecorder();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = idleWithPermissions(State::granted, State::granted);
    // The hook runs while the action is waiting for its snapshot, which places the terminal stop
    // in the middle of the action. Both permissions are granted, so a start would otherwise be
    // possible; the action has to look again after the wait.
    service->duringSnapshot = [&]() -> runtime::Async<void> {
        TestAccess::overlay(*bridge).prepareTerminalStop();
        co_return;
    };
    EXPECT_EQ(recordNow(bridge, reminderFor("e", "2025-03-14T01:00:00Z")), ActionResult::notReady);
    EXPECT_TRUE(consent->calls().empty());
    EXPECT_EQ(service->count("beginStop"), 0u);
}

// Separates two ways a start can fail. A capture error is logged and answered as failed; a
// cancelled consent is answered as cancelled and not logged, so the line count, which runs over
// both halves, stays at 1.
TEST_F(RecordActionsTest, AStartFailureIsLoggedAndAnsweredByWhatTheCaptureWouldAllowNow) {
    auto bridge = makeRecorder();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = idleWithPermissions(State::granted, State::granted);
    consent->result = std::unexpected(capture_service::CaptureService::ConsentError{captureError("engine failed")});
    EXPECT_EQ(recordNow(bridge, reminderFor("f", "2025-03-14T01:00:00Z")), ActionResult::failed);
    EXPECT_EQ(systemLinesNamed("velmora-norvalis:upcoming-record-action-failed"), 1u);

    consent->result = std::unexpected(
        capture_service::CaptureService::ConsentError{capture_service::CaptureService::ConsentStartCancelled{}});
    EXPECT_EQ(recordNow(bridge, reminderFor("f", "2025-03-14T01:00:00Z")), ActionResult::cancelled);
    EXPECT_EQ(systemLinesNamed("velmora-norvalis:upcoming-record-action-failed"), 1u);
}

// All rows share one bridge and start the same reminder, g. The start succeeds whatever the token;
// a token for h names another occurrence and must not be used up, so only the token made for g is
// handed back.
TEST_F(RecordActionsTest, AStartedReminderIsSuppressedOnlyByATokenTakenForItBeforeTheStart) {
    auto bridge = makeRecorder();
    ASSERT_TRUE(bridge);
    service->nextSnapshot = idleWithPermissions(State::granted, State::granted);
    consent->result = recordingOf("S3");
    const auto n = reminderFor("g", "2025-03-14T01:00:00Z");
    struct Case {
        const char* name;
        std::optional<overlay_presenting::UpcomingAutoRecordNotification> tokenFor;
        std::size_t suppressed;
    };
    const std::vector<Case> cases = {
        {"no token", std::nullopt, 0},
        {"a token of another reminder", reminderFor("h", "2025-03-14T01:00:00Z"), 0},
        {"a token of this reminder", n, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The reminder peer lives through all rows, so what the previous row recorded and its
        // token are removed first.
        reminder->suppressed.clear();
        reminder->token.reset();
        if (row.tokenFor)
            reminder->token = overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken{*row.tokenFor, "p"};
        EXPECT_EQ(recordNow(bridge, n), ActionResult::started);
        EXPECT_EQ(reminder->suppressed.size(), row.suppressed);
    }
}

TEST_F(RecordActionsTest, ARecordNowRecordsWithTheRealCaptureServiceAndCoreAndSuppressesTheReminder) {
    // Declared before the bridge because locals are destroyed in reverse order, which leaves the
    // peers alive until the bridge and its stop guard are done.
    capture_service::peers::ConsentPeers peers;
    auto bridge = makeRecorder(control_bridge::captureServiceAccess(peers.service),
                               control_bridge::consentCaptureService(peers.service));
    ASSERT_TRUE(bridge);
    // The bridge's work ends before the capture service's peers go.
    const auto stopping = stopFirst(bridge);
    // The capture service reads its end on the real clock.
    const auto n = reminderFor("9", "2099-01-01T00:00:00Z");
    reminder->token = overlay_presenting::UpcomingAutoRecordNotificationSuppressionToken{n, "presentation-r"};

    // The result is shared with the detached task. If the wait below runs out and the test returns
    // early, the task still has a valid place to write to.
    auto out = std::make_shared<std::optional<ActionResult>>();
    runtime::spawnDetached(manual.executor(),
                           storeResult(bridge->handleUpcomingAutoRecordNotificationAction(
                                           overlay_presenting::UpcomingAutoRecordNotificationAction{
                                               overlay_presenting::UpcomingAutoRecordNotificationAction::recordNow{n}}),
                                       out));
    // The real service does not finish within a fixed number of steps, so the executor is pumped
    // until the answer arrives, for 30 seconds at most. The assertion also protects the double
    // dereference that follows.
    ASSERT_TRUE(pumpUntil([&] { return out->has_value(); }, 30000ms));
    EXPECT_EQ(**out, ActionResult::started);
    const support::JSON published = support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload());
    EXPECT_EQ(published["status"], "recording") << published.dump();
    // Asserted, not expected, because the next line reads the first element.
    ASSERT_EQ(reminder->suppressed.size(), 1u);
    EXPECT_EQ(reminder->suppressed[0].presentationActionToken, "presentation-r");
    // The reminder's meeting is the recording's.
    const capture_state::CaptureSnapshot now =
        drive(control_bridge::captureServiceAccess(peers.service)->makeSnapshot());
    EXPECT_EQ(now.meetingID, n.meetingID);
}

// The detector's core refuses whatever it is asked, so detection 7 cannot be claimed. The refusal
// has to come before any snapshot, stop or consent start.
TEST_F(RecordActionsTest, AStaleDetectionIsNotReadyWithoutTouchingTheCaptureService) {
    auto bridge = makeRecorder();
    ASSERT_TRUE(bridge);
    meeting_detection::MeetingDetector::Options options;
    options.main = manual.executor();
    options.request =
        [](const support::JSON&) -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
        return support::JSON{{"accepted", false}}.dump();
    };
    auto detector = meeting_detection::MeetingDetector::create(std::move(options));
    bridge->attachMeetingDetector(detector);
    pumpFor(5ms);
    // Taken after the detector is attached and the executor pumped, so calls caused by the
    // attachment are not charged to the action.
    const auto before = service->calls().size();
    EXPECT_EQ(drive(bridge->handleDetectedMeetingRecordAction(7)), ActionResult::notReady);
    EXPECT_EQ(service->calls().size(), before);
    EXPECT_TRUE(consent->calls().empty());
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
