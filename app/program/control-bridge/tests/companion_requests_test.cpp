// A companion's recording, upload, permission, settings and home requests
// through the bridge's request execution: the error kinds each method
// answers from its own checks and from a failed step, the stop of the
// current session, the cancelled start, the upload scope fence, the System
// Settings launch and the settings document. The bridge runs with the real
// coordinator, the real headless runtime and the real account-scope cache;
// the capture service is scripted.

#include <gtest/gtest.h>

#include "consent_start_rig.hpp"
#include "overlay_fixture.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using Execution = Bridge::Coordinator::Execution;

// The fixture signs in with the letter 'a', which stands for this 64-character scope; signing in
// with 'b' switches to the other one. Requests must name the scope in this bare form: with "v1:"
// in front it is refused as another account.
const std::string kScope(64, 'a');
const std::string kOtherScope(64, 'b');

// A state from which a start would be allowed: both permissions granted and the start-up recovery
// ready. The refused starts below each spoil a copy of it, so the spoiled part explains the
// refusal.
capture_state::CaptureSnapshot idleReady() {
    capture_state::CaptureSnapshot s;
    s.microphone = capture_state::CapturePermissionState::granted;
    s.systemAudio = capture_state::CapturePermissionState::granted;
    s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    return s;
}

// Builds a complete five-field context and applies the overrides to it. A null removes the field
// and anything else replaces it: {"title", nullptr} leaves four fields, while {"eventId", "   "}
// keeps five with a blank one. A field holding an actual null therefore cannot be made this way.
support::JSON calendarContext(support::JSON overrides = support::JSON::object()) {
    support::JSON context = {{"accountScopeFingerprint", kScope},
                             {"source", "google"},
                             {"eventId", "event-1"},
                             {"occurrenceStart", "2026-03-01T10:00:00Z"},
                             {"title", "Weekly"}};
    for (auto& [key, value] : overrides.items()) {
        if (value.is_null()) {
            context.erase(key);
        } else {
            context[key] = value;
        }
    }
    return context;
}

// Runs requests straight through the bridge's request execution, so an answer is seen as a result
// or an error kind and no socket is involved. Tests replace the inherited service before they
// build a bridge, since the bridge takes the service that is set at that moment.
class CompanionRequestTest : public OverlayFixture {
protected:
    // Drives the request to its end before returning, so the calls recorded by the service can be
    // checked right after it. Partial audio sources are allowed unless the test says otherwise.
    Execution execute(const std::shared_ptr<Bridge>& bridge, const std::string& method, const support::JSON& parameters,
                      bool allowsPartial = true) {
        return drive(
            TestAccess::requests(*bridge).execute(TestAccess::method(method), parameters, "claim-1", allowsPartial));
    }
    // A bridge whose headless runtime reads the account scope from the
    // real account-scope cache, signed in to the scope of 64 "a"s.
    std::shared_ptr<Bridge> makeSignedIn(std::function<void(Bridge::Configuration&)> adjust = {}) {
        cache = openedCache('a');
        runtime = headlessRuntime(cache);
        // The test's own adjustment runs last, so it sees the headless runtime already set and can
        // add hooks or replace what was configured.
        return makeOverlaid([&](Bridge::Configuration& c) {
            c.headlessRuntime = runtime;
            if (adjust) adjust(c);
        });
    }
    // Whether the runtime reads the signed-in scope from the cache: the
    // scoped success paths need it.
    bool runtimeReadsTheScope() {
        // The runtime is asked inside its own isolation, and the parameter pack hands on whatever
        // the isolated call supplies. The comparison needs the exact bare scope, so an empty
        // answer counts as not signed in.
        return drive(runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r, auto... a) {
                   return r.published().normalizedAccountScopeFingerprint(std::move(a)...);
               })) == std::optional<std::string>(kScope);
    }
    // Held by the fixture so that a test can sign in to another account while a bridge is running,
    // even in the middle of a request.
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> cache;
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime;
};

// Each row is a request that must be refused, with the error kind it answers and the service calls
// that would show it had gone too far. The signed-in bridge lets a scope mismatch be told from a
// missing sign-in.
TEST_F(CompanionRequestTest, OwnChecksAndFailedStepsAnswerTheirErrorKinds) {
    struct Row {
        const char* name;
        const char* method;
        support::JSON parameters;
        std::function<void(ScriptedCaptureService&, Bridge&)> arrange;
        const char* errorKind;
        // Calls of the capture service that must not happen.
        std::vector<std::string> neverCalled;
    };
    const auto noArrangement = [](ScriptedCaptureService&, Bridge&) {};
    const auto recordingS1 = [](ScriptedCaptureService& s, Bridge&) { s.nextSnapshot = recordingOf("S1"); };
    const auto withSnapshot = [](capture_state::CaptureSnapshot snapshot) {
        return [snapshot](ScriptedCaptureService& s, Bridge&) { s.nextSnapshot = snapshot; };
    };
    // Holding a settings token is what puts the bridge into storage recovery for these rows; the
    // number itself does not matter to them.
    const auto storageRecovery = [](ScriptedCaptureService&, Bridge& b) {
        TestAccess::storageRecovery(b).setSettingsToken(9);
    };
    capture_state::CaptureSnapshot micDenied = idleReady();
    micDenied.microphone = capture_state::CapturePermissionState::denied;
    capture_state::CaptureSnapshot systemAudioUndecided = idleReady();
    systemAudioUndecided.systemAudio = capture_state::CapturePermissionState::notDetermined;
    // Both permissions stay granted and the microphone's device is absent, yet the row expects
    // "permission-required": the kind recorded with the failed source start is what gets answered,
    // not one derived from the statuses.
    capture_state::CaptureSnapshot sourcesRefused = idleReady();
    sourcesRefused.audioSources =
        companion_contract::CompanionAudioSources{companion_contract::CompanionAudioSourceStatus::deviceAbsent,
                                                  companion_contract::CompanionAudioSourceStatus::ready, std::nullopt};
    sourcesRefused.audioSourceStartErrorKind = companion_contract::CompanionErrorKind::permissionRequired;
    // Copied after the sources were set, so it differs just in having no recorded kind. The
    // request then falls back to "recording-unavailable".
    capture_state::CaptureSnapshot sourcesUnplanned = sourcesRefused;
    sourcesUnplanned.audioSourceStartErrorKind.reset();
    // Some rows fix the order of the checks. The permission kind "camera" alone is an invalid
    // argument, but during storage recovery it answers "recording-unavailable", so recovery is
    // looked at first. A stop naming its session as a number is refused before any snapshot is
    // read, while one naming "S2" needs the snapshot to find that "S1" is recording.
    const std::vector<Row> rows = {
        {"stop naming its session as a number",
         "recording.stop",
         {{"expectedSessionId", 7}},
         recordingS1,
         "session-mismatch",
         {"snapshot", "beginStop"}},
        {"stop naming another session",
         "recording.stop",
         {{"expectedSessionId", "S2"}},
         recordingS1,
         "session-mismatch",
         {"beginStop", "stopClaimedRecording", "stopRecording"}},
        {"stop with nothing recording",
         "recording.stop",
         {{"expectedSessionId", "S1"}},
         withSnapshot(idleReady()),
         "session-mismatch",
         {"beginStop"}},
        {"stop whose claim fails",
         "recording.stop",
         {{"expectedSessionId", "S1"}},
         [](ScriptedCaptureService& s, Bridge&) {
             // The session must match for the request to get as far as the claim; the scripted
             // error then makes the claim itself the failing step, and neither way of stopping may
             // follow.
             s.nextSnapshot = recordingOf("S1");
             s.beginStopError = captureError("There is no active recording");
         },
         "recording-unavailable",
         {"stopClaimedRecording", "stopRecording"}},
        {"permission kind as a number",
         "permissions.request",
         {{"kind", 1}},
         noArrangement,
         "invalid-arguments",
         {"requestMicrophonePermission"}},
        {"permission kind outside the two",
         "permissions.request",
         {{"kind", "camera"}},
         noArrangement,
         "invalid-arguments",
         {"requestMicrophonePermission", "requestSystemAudioPermission"}},
        {"permission request during storage recovery",
         "permissions.request",
         {{"kind", "camera"}},
         storageRecovery,
         "recording-unavailable",
         {"requestMicrophonePermission"}},
        {"re-check during storage recovery",
         "permissions.recheck",
         support::JSON::object(),
         storageRecovery,
         "recording-unavailable",
         {"requestPermissions", "snapshot", "makeSnapshot"}},
        {"System Settings for no permission",
         "permissions.openSystemSettings",
         {{"kind", "camera"}},
         noArrangement,
         "invalid-arguments",
         {"requestPermissions"}},
        {"System Settings during storage recovery",
         "permissions.openSystemSettings",
         {{"kind", "microphone"}},
         storageRecovery,
         "recording-unavailable",
         {}},
        {"uploads without a scope",
         "recording.getUploads",
         support::JSON::object(),
         noArrangement,
         "invalid-arguments",
         {"uploadQueueSnapshot"}},
        {"uploads of another account",
         "recording.getUploads",
         {{"accountScopeFingerprint", kOtherScope}},
         noArrangement,
         "account-changed",
         {"uploadQueueSnapshot"}},
        {"retry with the prefixed scope",
         "recording.retry",
         {{"accountScopeFingerprint", "v1:" + kScope}, {"recordingId", "r"}},
         noArrangement,
         "account-changed",
         {"retryUpload"}},
        {"settings without a scope", "settings.get", support::JSON::object(), noArrangement, "account-changed", {}},
        {"settings update of another account without changes",
         "settings.update",
         {{"accountScopeFingerprint", kOtherScope}},
         noArrangement,
         "account-changed",
         {}},
        {"home with an unknown notes source",
         "home.getSnapshot",
         {{"accountScopeFingerprint", kScope}, {"notesSource", "x"}},
         noArrangement,
         "settings-unavailable",
         {}},
        {"home without a scope",
         "home.getSnapshot",
         support::JSON::object(),
         noArrangement,
         "settings-unavailable",
         {}},
        {"home of another account",
         "home.getSnapshot",
         {{"accountScopeFingerprint", kOtherScope}},
         noArrangement,
         "settings-unavailable",
         {}},
        {"start with a blank event",
         "recording.start",
         {{"calendarContext", calendarContext({{"eventId", "   "}})}},
         noArrangement,
         "invalid-arguments",
         {"snapshot"}},
        {"start with an event over 512 bytes",
         "recording.start",
         {{"calendarContext", calendarContext({{"eventId", std::string(513, 'e')}})}},
         noArrangement,
         "invalid-arguments",
         {"snapshot"}},
        {"start with an occurrence that is no date",
         "recording.start",
         {{"calendarContext", calendarContext({{"occurrenceStart", "tomorrow"}})}},
         noArrangement,
         "invalid-arguments",
         {"snapshot"}},
        {"start with four of the five context fields",
         "recording.start",
         {{"calendarContext", calendarContext({{"title", nullptr}})}},
         noArrangement,
         "operation-cancelled",
         {"snapshot"}},
        {"start while recording", "recording.start", support::JSON::object(), recordingS1, "recording-active", {}},
        {"start with the microphone denied",
         "recording.start",
         support::JSON::object(),
         withSnapshot(micDenied),
         "permission-denied",
         {}},
        {"start with system audio undecided",
         "recording.start",
         support::JSON::object(),
         withSnapshot(systemAudioUndecided),
         "permission-required",
         {}},
        {"start the source policy refuses",
         "recording.start",
         support::JSON::object(),
         withSnapshot(sourcesRefused),
         "permission-required",
         {}},
        {"start the source policy gives no kind",
         "recording.start",
         support::JSON::object(),
         withSnapshot(sourcesUnplanned),
         "recording-unavailable",
         {}},
        // Without a consent service every start is refused by the consent
        // start itself: a failed step.
        {"start the consent start refuses",
         "recording.start",
         support::JSON::object(),
         withSnapshot(idleReady()),
         "operation-cancelled",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new service for each row keeps the call counts from adding up, and it has to be in
        // place before the bridge is built with it.
        service = std::make_shared<ScriptedCaptureService>();
        service->nextSnapshot = idleReady();
        auto bridge = makeSignedIn();
        ASSERT_TRUE(bridge);
        // Runs once the bridge exists because the storage recovery rows change the bridge itself
        // and not the service.
        row.arrange(*service, *bridge);
        const auto execution = execute(bridge, row.method, row.parameters);
        EXPECT_FALSE(execution.result.has_value());
        // One mistake can have a different kind in each method: a missing scope is
        // "invalid-arguments" for uploads, "account-changed" for settings and
        // "settings-unavailable" for home. A caller that reacts to these kinds depends on the
        // difference.
        EXPECT_EQ(execution.errorKind, std::optional<std::string>(row.errorKind));
        // For a start the forbidden call is the snapshot, so its arguments are judged before the
        // recording state. A blank event, one of 513 bytes and an undated occurrence are
        // "invalid-arguments", whereas a context lacking its title is "operation-cancelled".
        for (const auto& call : row.neverCalled) EXPECT_EQ(service->count(call), 0u) << call;
        // The bridge is stopped and the executor pumped briefly so that work left over from this
        // row can finish before the next row replaces the service and the bridge.
        bridge->stop();
        pumpFor(5ms);
    }
}

// The completion is reported when the state after the stop shows that the requested session's
// recording is kept, here or at the service. Otherwise the answer still succeeds with the idle
// state and simply lacks the completion.
TEST_F(CompanionRequestTest, AStopOfTheCurrentSessionAnswersItsStateAndASavedCompletionOnly) {
    struct Row {
        const char* name;
        capture_state::CaptureSnapshot afterStop;
        bool completion;
    };
    // The receipt still names "S1"; just the flag for the locally saved audio is cleared, which is
    // enough to withhold the completion.
    capture_state::CaptureSnapshot unsaved = savedIdleOf("S1", "intent-1");
    unsaved.lastAudioSavedLocally = false;
    // The delivery finished before the stop read the upload status: the
    // recording is no longer held here because the service has it.
    capture_state::CaptureSnapshot delivered = savedIdleOf("S1", "intent-1");
    // Both signs of a local copy are cleared and the completed streaming stands in for them, so
    // this row still answers "saved". Without that rule a quick delivery would look like a lost
    // recording.
    delivered.lastAudioSavedLocally = false;
    delivered.lastRecording->savedLocally = false;
    delivered.lastRecording->streamingCompleted = true;
    // A saved recording left over from "S0". It must not be passed off as the result of stopping
    // "S1", so the session is compared as well as the saved flags.
    capture_state::CaptureSnapshot anotherSaved = savedIdleOf("S0", "intent-0");
    for (const auto& row : {Row{"saved", savedIdleOf("S1", "intent-1"), true}, Row{"not saved", unsaved, false},
                            Row{"delivered before the answer", delivered, true},
                            Row{"an earlier recording saved", anotherSaved, false}}) {
        SCOPED_TRACE(row.name);
        service = std::make_shared<ScriptedCaptureService>();
        // The first read has to show "S1" recording or the stop would be refused as a mismatch.
        // Reads after that one get the row's state from after the stop.
        service->snapshotAnswers = {recordingOf("S1")};
        service->nextSnapshot = row.afterStop;
        auto bridge = makeOverlaid();
        ASSERT_TRUE(bridge);
        // Taken before the request, so the check below measures the one step this stop adds
        // whatever the generation was to begin with.
        const auto generation = TestAccess::overlay(*bridge).terminalStopGeneration();
        const auto execution = execute(bridge, "recording.stop", {{"expectedSessionId", "S1"}});
        ASSERT_TRUE(execution.result.has_value()) << execution.errorKind.value_or("");
        support::JSON result = *execution.result;
        ASSERT_TRUE(result.contains("state")) << result.dump();
        EXPECT_EQ(result["state"]["recording"]["phase"], "idle") << result.dump();
        if (row.completion) {
            // Compared as a whole object, so an extra field in the completion would fail here as
            // much as a wrong outcome.
            EXPECT_EQ(result["completion"], (support::JSON{{"sessionId", "S1"}, {"outcome", "saved"}}));
        } else {
            EXPECT_FALSE(result.contains("completion")) << result.dump();
        }
        // One claimed stop, never retried; the stop generation moved on.
        EXPECT_EQ(service->count("beginStop S1"), 1u);
        // A stop has two steps, the claim and the stop of what was claimed, and both name the
        // session. The unclaimed stop must stay unused, since it is not tied to the session the
        // companion asked for.
        EXPECT_EQ(service->count("stopClaimedRecording S1"), 1u);
        EXPECT_EQ(service->count("stopRecording"), 0u);
        EXPECT_EQ(TestAccess::overlay(*bridge).terminalStopGeneration(), generation + 1);
        // The last authoritative write is the stopped state, and the answer
        // carries the newest revision.
        support::JSON published = support::JSON::parse(TestAccess::publication(*bridge).lastPublishedStatePayload());
        EXPECT_EQ(published["status"], "idle");
        EXPECT_GE(result["state"]["revision"].get<std::uint64_t>(),
                  TestAccess::publication(*bridge).statePublicationRevision());
        // The next sequence is one past the last number handed out: if it reads 8, revision 7 was
        // the last, and the answer must carry at least 7. An older revision would let a companion
        // discard the answer as stale.
        EXPECT_GE(result["state"]["revision"].get<std::uint64_t>(),
                  TestAccess::publication(*bridge).nextStatePublicationSequence() - 1);
        bridge->stop();
        pumpFor(5ms);
    }
}

// A cancellation by the user is an ordinary end of a start, so it answers the state document. That
// sets it apart from a start the consent start refuses, which answers "operation-cancelled".
TEST_F(CompanionRequestTest, AStartCancelledDuringItsCountdownAnswersTheState) {
    auto consentService = std::make_shared<consent_start_test::ScriptedConsentCaptureService>();
    // The scripted consent service ends the countdown with the cancellation error, distinct from
    // the general errors a failing service reports.
    consentService->result = capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>{
        std::unexpected(capture_service::CaptureService::ConsentStartCancelled{})};
    service->nextSnapshot = idleReady();
    auto bridge = makeOverlaid([&](Bridge::Configuration& c) { c.consentService = consentService; });
    ASSERT_TRUE(bridge);
    // The complete context gets past the argument checks, and the last argument forbids partial
    // audio sources, which must turn up as partial=0 in the recorded call.
    const auto execution = execute(bridge, "recording.start", {{"calendarContext", calendarContext()}}, false);
    ASSERT_TRUE(execution.result.has_value()) << execution.errorKind.value_or("");
    support::JSON state = *execution.result;
    EXPECT_EQ(state["recording"]["phase"], "idle") << state.dump();
    // A companion's start is passed on with companion=1 and seconds=0.
    EXPECT_EQ(consentService->count("beginConsentStart seconds=0 companion=1 partial=0"), 1u);
    // The state after the cancellation was read again.
    EXPECT_EQ(service->count("snapshot"), 2u);
}

// The microphone's source status decides whether System Settings is opened. Denied and required
// open it, while a ready source or missing statuses answer the state without a launch.
TEST_F(CompanionRequestTest, OnlyAPermissionTheUserMustGiveOpensSystemSettings) {
    struct Row {
        const char* name;
        std::optional<companion_contract::CompanionAudioSourceStatus> microphone;  // none: no source statuses
        // What the launch hook answers. The last two rows have false here and still expect no
        // error, because the hook is not asked for them.
        bool opens;
        const char* errorKind;  // nullptr: the state document
    };
    const std::vector<Row> rows = {
        {"denied, opened", companion_contract::CompanionAudioSourceStatus::permissionDenied, true, nullptr},
        {"required, cannot open", companion_contract::CompanionAudioSourceStatus::permissionRequired, false,
         "settings-unavailable"},
        {"granted", companion_contract::CompanionAudioSourceStatus::ready, false, nullptr},
        {"no source statuses", std::nullopt, false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service = std::make_shared<ScriptedCaptureService>();
        service->nextSnapshot = idleReady();
        // Without a status the sources stay unset, which is a different case from sources that are
        // present and ready.
        if (row.microphone) {
            service->nextSnapshot.audioSources = companion_contract::CompanionAudioSources{
                *row.microphone, companion_contract::CompanionAudioSourceStatus::ready, std::nullopt};
        }
        std::vector<control_bridge::NorvalisPermissionKind> launches;
        std::int64_t inFlightDuringLaunch = 0;
        // Declared ahead of its assignment because the hook refers to it. The hook runs during a
        // request, by which time the bridge has been assigned.
        std::shared_ptr<Bridge> bridge;
        bridge = makeOverlaid([&](Bridge::Configuration& c) {
            c.hooks.openSettingsForPermission = [&, opens = row.opens](control_bridge::NorvalisPermissionKind kind) {
                launches.push_back(kind);
                // Read from inside the hook, as this is the moment at which the launch has to be
                // counted as under way.
                inFlightDuringLaunch = TestAccess::permissions(*bridge).settingsLaunchesInFlight();
                // The answer is a parameter and not a capture: a coroutine copies its parameters
                // into its frame, while captures stay in the lambda object, which is a temporary
                // gone by the time the coroutine may be resumed.
                return [](bool answer) -> runtime::Async<bool> { co_return answer; }(opens);
            };
        });
        ASSERT_TRUE(bridge);
        const auto execution = execute(bridge, "permissions.openSystemSettings", {{"kind", "microphone"}});
        const bool asked = row.microphone == companion_contract::CompanionAudioSourceStatus::permissionDenied ||
                           row.microphone == companion_contract::CompanionAudioSourceStatus::permissionRequired;
        EXPECT_EQ(launches.size(), asked ? 1u : 0u);
        if (asked) {
            EXPECT_EQ(inFlightDuringLaunch, 1);
        }
        // The count returns to zero after a launch that failed as well as after one that
        // succeeded; a count left behind would make a launch seem to be still in progress.
        EXPECT_EQ(TestAccess::permissions(*bridge).settingsLaunchesInFlight(), 0);
        if (row.errorKind) {
            EXPECT_EQ(execution.errorKind, std::optional<std::string>(row.errorKind));
        } else {
            ASSERT_TRUE(execution.result.has_value()) << execution.errorKind.value_or("");
            EXPECT_TRUE(execution.result->contains("recording"));
        }
        // The permissions are asked for once in every row, including those without a launch.
        EXPECT_EQ(service->count("requestPermissions"), 1u);
        bridge->stop();
        pumpFor(5ms);
    }
}

// The request succeeds even when the permission is refused: the answer is the state, and the
// refusal is found inside it.
TEST_F(CompanionRequestTest, PermissionRequestsAskTheServiceAndAnswerTheState) {
    struct Row {
        const char* method;
        support::JSON parameters;
        const char* call;
    };
    for (const auto& row :
         {Row{"permissions.request", {{"kind", "microphone"}}, "requestMicrophonePermission"},
          Row{"permissions.request", {{"kind", "systemAudio"}}, "requestSystemAudioPermission prompt"},
          Row{"permissions.recheck", support::JSON::object(), "requestPermissions"}}) {
        SCOPED_TRACE(row.call);
        service = std::make_shared<ScriptedCaptureService>();
        service->nextSnapshot = idleReady();
        // Denied although the other states are ready, so the "denied" in the answer must come from
        // the service's snapshot and cannot be assumed from the request having gone through.
        service->nextSnapshot.microphone = capture_state::CapturePermissionState::denied;
        auto bridge = makeOverlaid();
        ASSERT_TRUE(bridge);
        const auto execution = execute(bridge, row.method, row.parameters);
        ASSERT_TRUE(execution.result.has_value()) << execution.errorKind.value_or("");
        EXPECT_EQ(service->count(row.call), 1u);
        support::JSON state = *execution.result;
        EXPECT_EQ(state["recording"]["permissions"]["microphone"]["status"], "denied") << state.dump();
        bridge->stop();
        pumpFor(5ms);
    }
}

// The document is computed from the snapshot alone, so no bridge is needed. Values and
// availability are independent: a setting can be on and unavailable, or off and available.
TEST(CompanionSettingsDocument, ValuesAndAvailabilityFollowTheHeadlessSnapshot) {
    struct Row {
        const char* name;
        bool available;
        bool suppressed;
        // Empty stands for a setting that was never written, which is shown as on; a stored false
        // stays off.
        std::optional<bool> detectionSetting;
        bool detectionAvailable;
        support::JSON values;
        support::JSON availability;
        const char* status;
    };
    // Meeting detection shows as on when it is not suppressed and its setting is true or
    // unwritten. It is available when the settings are available and detection is too: the second
    // row loses it through detection alone while reminders stay available, and the last row loses
    // it through the settings although detection is available.
    const std::vector<Row> rows = {
        {"suppressed overrides the setting",
         true,
         true,
         true,
         true,
         {{"calendarRemindersEnabled", true}, {"meetingDetectionEnabled", false}, {"soundEffectsEnabled", false}},
         {{"reminders", true}, {"meetingDetection", true}, {"soundEffects", true}},
         "ready"},
        {"a setting never written is on",
         true,
         false,
         std::nullopt,
         false,
         {{"calendarRemindersEnabled", true}, {"meetingDetectionEnabled", true}, {"soundEffectsEnabled", false}},
         {{"reminders", true}, {"meetingDetection", false}, {"soundEffects", true}},
         "ready"},
        {"turned off",
         true,
         false,
         false,
         true,
         {{"calendarRemindersEnabled", true}, {"meetingDetectionEnabled", false}, {"soundEffectsEnabled", false}},
         {{"reminders", true}, {"meetingDetection", true}, {"soundEffects", true}},
         "ready"},
        {"unavailable settings keep their values",
         false,
         false,
         true,
         true,
         {{"calendarRemindersEnabled", true}, {"meetingDetectionEnabled", true}, {"soundEffectsEnabled", false}},
         {{"reminders", false}, {"meetingDetection", false}, {"soundEffects", false}},
         "unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        settings::VelmoraNorvalisHeadlessSnapshot snapshot;
        snapshot.settingsAvailable = row.available;
        snapshot.meetingDetectionSuppressed = row.suppressed;
        snapshot.meetingDetectionAvailable = row.detectionAvailable;
        snapshot.settings.automaticMeetingDetectionEnabled = row.detectionSetting;
        // The reminder setting is left as the snapshot creates it, and the rows expect it to read
        // as on; sound effects are turned off so that the two cannot be mixed up unnoticed.
        snapshot.settings.soundEffectsEnabled = false;
        const support::JSON document = control_bridge::CompanionRequests::settingsState(kScope, 7, snapshot);
        EXPECT_EQ(document["accountScopeFingerprint"], kScope);
        EXPECT_EQ(document["revision"], 7);
        EXPECT_EQ(document["status"], row.status);
        EXPECT_EQ(document["canUpdate"], row.available);
        EXPECT_EQ(document["values"], row.values);
        EXPECT_EQ(document["availability"], row.availability);
    }
}

// A change of the wrong type is dropped without an error, and the remaining changes in the same
// request still apply.
TEST(CompanionSettingsChange, OnlyJSONBooleansChangeASetting) {
    struct Row {
        support::JSON changes;
        settings::VelmoraNorvalisSettingsPatch expected;
    };
    settings::VelmoraNorvalisSettingsPatch remindersOff;
    remindersOff.calendarReminderEnabled = false;
    settings::VelmoraNorvalisSettingsPatch all;
    all.calendarReminderEnabled = true;
    all.meetingDetectionEnabled = false;
    all.soundEffectsEnabled = true;
    // The text "no", the number 0 and null each leave the setting untouched; 0 in particular is
    // not read as false. In the third row the reminder change is kept and the sync interval,
    // though a proper number, is ignored.
    const std::vector<Row> rows = {
        {{{"soundEffectsEnabled", "no"}}, settings::VelmoraNorvalisSettingsPatch{}},
        {{{"soundEffectsEnabled", 0}, {"meetingDetectionEnabled", nullptr}}, settings::VelmoraNorvalisSettingsPatch{}},
        {{{"calendarRemindersEnabled", false}, {"syncIntervalMinutes", 5}}, remindersOff},
        {{{"calendarRemindersEnabled", true}, {"meetingDetectionEnabled", false}, {"soundEffectsEnabled", true}}, all},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.changes.dump());
        const auto patch = control_bridge::CompanionRequests::settingsPatch(row.changes);
        // These are optional values, so an unset field and one set to false compare as different:
        // leaving a setting alone must not turn into switching it off.
        EXPECT_EQ(patch.calendarReminderEnabled, row.expected.calendarReminderEnabled);
        EXPECT_EQ(patch.meetingDetectionEnabled, row.expected.meetingDetectionEnabled);
        EXPECT_EQ(patch.soundEffectsEnabled, row.expected.soundEffectsEnabled);
        // Fields of the patch that a companion's change must leave unset, whatever it sends.
        EXPECT_FALSE(patch.localCalendarSyncEnabled || patch.selectedLocalCalendarIDs || patch.localCalendarThreadID ||
                     patch.localCalendarThreadIDWasProvided || patch.syncIntervalMinutes);
    }
}

// The scoped paths need the signed-in account's scope from the runtime.
TEST_F(CompanionRequestTest, UploadsAreReadAndRetriedOnlyUnderTheSignedInScope) {
    auto bridge = makeSignedIn();
    ASSERT_TRUE(bridge);
    // Checked up front because without a readable scope the rows meant to succeed would be
    // refused, and the account switch would prove nothing.
    ASSERT_TRUE(runtimeReadsTheScope());
    struct Row {
        const char* name;
        const char* method;
        support::JSON parameters;
        // The texts the core will answer with. An empty list makes the upload call fail, as in the
        // row where the core failed.
        std::deque<control_bridge::NorvalisCaptureServiceAccess::CoreAnswer> answers;
        // Run by the scripted service while the upload call is under way, which is how the account
        // can change between the request's first scope check and its answer.
        std::function<void()> duringCall;
        std::string expectedCall;  // empty: none
        // Left empty where the row is about the call made and not the document returned; the
        // result is then required to exist but is not compared.
        std::optional<support::JSON> result;
        const char* errorKind;
    };
    const support::JSON queue = {{"items", support::JSON::array({{{"recordingId", "recording-1"}}})}, {"offset", 0}};
    // The service answers in text and the result nests the parsed object under "queue". That is
    // why a row answering "[1]", valid JSON but no object, is refused.
    const std::string queueText = queue.dump();
    // An offset that cannot be used falls back to the first page and is not an error: both -3 and
    // the text "24" reach the service as 0, while the number 24 is passed on. A retry has no such
    // fallback, and without a recording it is refused before the service is called.
    const std::vector<Row> rows = {
        {"the first page",
         "recording.getUploads",
         {{"accountScopeFingerprint", kScope}},
         {queueText},
         {},
         "uploadQueueSnapshot " + kScope + " 0",
         support::JSON{{"accountScopeFingerprint", kScope}, {"queue", queue}},
         nullptr},
        {"an offset",
         "recording.getUploads",
         {{"accountScopeFingerprint", kScope}, {"offset", 24}},
         {queueText},
         {},
         "uploadQueueSnapshot " + kScope + " 24",
         support::JSON{{"accountScopeFingerprint", kScope}, {"queue", queue}},
         nullptr},
        {"a negative offset",
         "recording.getUploads",
         {{"accountScopeFingerprint", kScope}, {"offset", -3}},
         {queueText},
         {},
         "uploadQueueSnapshot " + kScope + " 0",
         std::nullopt,
         nullptr},
        {"an offset as text",
         "recording.getUploads",
         {{"accountScopeFingerprint", kScope}, {"offset", "24"}},
         {queueText},
         {},
         "uploadQueueSnapshot " + kScope + " 0",
         std::nullopt,
         nullptr},
        {"the account switched meanwhile",
         "recording.getUploads",
         {{"accountScopeFingerprint", kScope}},
         {queueText},
         [this] { signInTo(*cache, 'b'); },
         "uploadQueueSnapshot " + kScope + " 0",
         std::nullopt,
         "account-changed"},
        {"the core failed",
         "recording.getUploads",
         {{"accountScopeFingerprint", kScope}},
         {},
         {},
         "uploadQueueSnapshot " + kScope + " 0",
         std::nullopt,
         "recording-unavailable"},
        {"an answer that is no object",
         "recording.getUploads",
         {{"accountScopeFingerprint", kScope}},
         {"[1]"},
         {},
         "uploadQueueSnapshot " + kScope + " 0",
         std::nullopt,
         "recording-unavailable"},
        {"a retry",
         "recording.retry",
         {{"accountScopeFingerprint", kScope}, {"recordingId", "recording-1"}},
         {R"({"accepted":true})"},
         {},
         "retryUpload recording-1 " + kScope,
         support::JSON{{"accepted", true}},
         nullptr},
        {"a retry of no recording",
         "recording.retry",
         {{"accountScopeFingerprint", kScope}},
         {},
         {},
         "",
         std::nullopt,
         "invalid-arguments"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One bridge serves all rows, and the row that switches accounts leaves the cache signed
        // in to the other scope, so each row signs in again first.
        signInTo(*cache, 'a');
        // The service also lives through all rows and keeps its list of calls, so just those added
        // from this position on belong to the current row.
        const auto before = service->calls().size();
        service->coreAnswers = row.answers;
        service->duringUploadCall = row.duringCall;
        const auto execution = execute(bridge, row.method, row.parameters);
        const auto calls = service->calls();
        std::vector<std::string> uploadCalls;
        for (std::size_t i = before; i < calls.size(); ++i) {
            // Other calls made on the way to an answer are left out, so the comparison below
            // covers the upload calls alone, with their arguments and their number.
            if (calls[i].starts_with("uploadQueueSnapshot") || calls[i].starts_with("retryUpload")) {
                uploadCalls.push_back(calls[i]);
            }
        }
        // The row with the account switch still expects its call: the request was allowed when it
        // began, and the queue it fetched is withheld because the scope is compared again
        // afterwards.
        EXPECT_EQ(uploadCalls,
                  row.expectedCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.expectedCall});
        if (row.errorKind) {
            EXPECT_EQ(execution.errorKind, std::optional<std::string>(row.errorKind));
        } else {
            ASSERT_TRUE(execution.result.has_value()) << execution.errorKind.value_or("");
            if (row.result) {
                EXPECT_EQ(*execution.result, *row.result);
            }
        }
    }
}

TEST_F(CompanionRequestTest, SettingsAndHomeAreServedForTheSignedInScope) {
    // Declared before the bridge whose hook writes to it by reference, so it is destroyed after
    // the bridge.
    std::vector<std::pair<std::string, std::optional<std::string>>> homeAsks;
    const support::JSON home = {{"authScopeFingerprint", kScope}};
    auto bridge = makeSignedIn([&](Bridge::Configuration& c) {
        c.hooks.currentHomeSnapshot = [&](std::string scope, std::optional<std::string> source) {
            homeAsks.emplace_back(scope, source);
            // The bytes are handed over as a parameter for the coroutine's frame to keep, since
            // the lambda and the dumped text are temporaries that end with this statement.
            return
                [](std::string bytes) -> runtime::Async<std::optional<std::string>> { co_return bytes; }(home.dump());
        };
    });
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(runtimeReadsTheScope());

    const auto settings = execute(bridge, "settings.get", {{"accountScopeFingerprint", kScope}});
    ASSERT_TRUE(settings.result.has_value()) << settings.errorKind.value_or("");
    EXPECT_EQ((*settings.result)["accountScopeFingerprint"], kScope);
    EXPECT_TRUE((*settings.result)["values"].is_object());

    // The scope is right here, so the missing changes are what is refused. With another account's
    // scope the same omission answers "account-changed", which shows that the scope is checked
    // first.
    const auto missingChanges = execute(bridge, "settings.update", {{"accountScopeFingerprint", kScope}});
    EXPECT_EQ(missingChanges.errorKind, std::optional<std::string>("invalid-arguments"));

    // A notes source that is not text counts as not given, and the hook receives an empty source.
    // An unknown text is treated more strictly and refuses the request.
    const auto served = execute(bridge, "home.getSnapshot", {{"accountScopeFingerprint", kScope}, {"notesSource", 3}});
    ASSERT_TRUE(served.result.has_value()) << served.errorKind.value_or("");
    // The hook's own document names its scope "authScopeFingerprint"; the companion's answer
    // carries the scope under the name used in its requests.
    EXPECT_EQ((*served.result)["accountScopeFingerprint"], kScope);
    ASSERT_EQ(homeAsks.size(), 1u);
    EXPECT_EQ(homeAsks[0], std::make_pair(kScope, std::optional<std::string>()));
    const auto meetings =
        execute(bridge, "home.getSnapshot", {{"accountScopeFingerprint", kScope}, {"notesSource", "meetings"}});
    EXPECT_TRUE(meetings.result.has_value());
    // Two served requests made two calls to the hook, so the second was not answered from the
    // first one's snapshot, which had been fetched for a different source.
    ASSERT_EQ(homeAsks.size(), 2u);
    EXPECT_EQ(homeAsks[1].second, std::optional<std::string>("meetings"));
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
