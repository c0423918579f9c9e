// The capture state's values: the live control-state document built from
// snapshots, the receipts' object forms, the vocabularies and the calendar
// occurrence reference. Pure values, so tables of cases.

#include "norvalis/app/capture_state/capture_state.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_state {
namespace {

// Hyphenated session form: lowercase hex in groups of 8, 4, 4, 4 and 12. Several tests expect this
// exact text to be published or accepted, and the rejected samples below differ from it by small
// edits such as a capital letter or a trailing newline.
const std::string kSession = "session-0123abcd-0123-4567-89ab-0123456789ab";
// Well-formed recording identifier, the prefix plus 64 lowercase hex characters. Tests swap in a
// capitalised or shortened version to see the field withheld.
const std::string kRecordingID = "recording-" + std::string(64, 'b');

// Shared starting point for the payload tests. It is returned by value, so a test can alter its
// own copy without affecting the next row. Two settings shape many expectations: the meeting
// identifier is well formed but has the "meeting-" prefix, which the payload reports as null, and
// the upload observation is unavailable, which reduces the upload object to a phase and a message.
CaptureSnapshot finalizationFailedSnapshot() {
    CaptureSnapshot s;
    s.status = recording_contract::RecordingNativeStatus::finalizationFailed;
    s.sessionID = kSession;
    s.meetingID = "meeting-0123abcd-0123-4567-89ab-0123456789ab";
    s.startedAt = "2025-03-04T09:15:02.123Z";
    s.microphone = CapturePermissionState::granted;
    s.systemAudio = CapturePermissionState::granted;
    s.uploadObservationAvailable = false;
    s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
    s.message = "Could not finalize";
    return s;
}

// Collects the keys in iteration order, so comparing the result with a vector checks the order of
// the keys as well as their names. Adding, dropping or moving a key in a payload therefore fails
// the test.
std::vector<std::string> keysOf(const support::OrderedJSON& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(CaptureLiveState, FinalizationFailedSnapshotPublishesItsSessionAndUnavailableUpload) {
    const support::OrderedJSON live = finalizationFailedSnapshot().liveStatePayload();
    EXPECT_EQ(live["schemaVersion"], 1);
    EXPECT_EQ(live["status"], "finalization-failed");
    // The fixture does carry a meeting identifier; it comes out as null because of its "meeting-"
    // prefix. The table of identifiers further down shows which form gets through.
    EXPECT_TRUE(live["meetingId"].is_null());
    EXPECT_EQ(live["startedAt"], "2025-03-04T09:15:02.123Z");
    EXPECT_EQ(live["canStart"], false);
    // A failed finalization still offers stop, while start, pause and resume are all closed.
    EXPECT_EQ(live["canStop"], true);
    EXPECT_EQ(live["canPause"], false);
    EXPECT_EQ(live["canResume"], false);
    EXPECT_EQ(live["permissions"], support::OrderedJSON::parse(R"({"microphone":"granted","systemAudio":"granted"})"));
    // Comparing the whole object, rather than two fields, also proves that nothing else is
    // present: with no upload observation there are no items and no completed identifiers.
    support::OrderedJSON upload = support::OrderedJSON::object();
    upload["phase"] = "unknown";
    upload["message"] = support::norvalis_l10n::string("capture.upload_status.local_unavailable");
    EXPECT_EQ(live["upload"], upload);
    // The comparison above looks up the same localized text on both sides, so it would pass
    // whatever the lookup returned. This line pins the actual English wording.
    EXPECT_EQ(live["upload"]["message"], "Local recording status is unavailable.");
    EXPECT_EQ(live["startup"], support::OrderedJSON::parse(R"({"recovery":"ready"})"));
    EXPECT_EQ(live["source"], "velmora-norvalis-native");
    EXPECT_EQ(live["sessionId"], kSession);
    // These two keys are left out when they have no value, unlike meetingId, which stays in the
    // document as null. A reader has to test for their presence.
    EXPECT_FALSE(live.contains("admissionFenced"));
    EXPECT_FALSE(live.contains("activeAudioCapturePlan"));
    // Full top-level key order for a snapshot with a session but no fence and no active plan. The
    // optional sessionId comes last, after source.
    EXPECT_EQ(keysOf(live),
              (std::vector<std::string>{"schemaVersion", "status", "meetingId", "startedAt", "message", "canStart",
                                        "canStop", "canPause", "canResume", "permissions", "recording", "upload",
                                        "startup", "databaseTooNew", "capabilities", "source", "sessionId"}));
    // The fixture sets no byte counts, signal times or health values, yet the keys for them are
    // all present. This object has a fixed shape, whatever is known so far.
    EXPECT_EQ(keysOf(live["recording"]),
              (std::vector<std::string>{"mixedBytes", "startedAt", "lastAudioSavedLocally", "lastAudioBytes",
                                        "lastAudioDurationMs", "lastRecording", "pauseReason", "activityWarning",
                                        "lastSignalMs", "lastSpeechMs", "micHealthy", "systemHealthy"}));
    EXPECT_TRUE(live["capabilities"].is_array());
    EXPECT_FALSE(live["capabilities"].empty());
}

// Runs one snapshot through eight statuses. In these rows the session identifier is published
// exactly when stop is offered, while the active plan is also shown during stopping, when the
// other two are already withdrawn.
TEST(CaptureLiveState, StatusDecidesControlsSessionAndActivePlan) {
    struct Case {
        recording_contract::RecordingNativeStatus status;
        bool canStop;
        bool hasSession;
        bool hasPlan;
    };
    const Case cases[] = {
        {recording_contract::RecordingNativeStatus::recording, true, true, true},
        {recording_contract::RecordingNativeStatus::pausing, true, true, true},
        {recording_contract::RecordingNativeStatus::paused, true, true, true},
        {recording_contract::RecordingNativeStatus::resuming, true, true, true},
        {recording_contract::RecordingNativeStatus::finalizationFailed, true, true, true},
        {recording_contract::RecordingNativeStatus::stopping, false, false, true},
        {recording_contract::RecordingNativeStatus::starting, false, false, false},
        {recording_contract::RecordingNativeStatus::idle, false, false, false},
    };
    for (const Case& c : cases) {
        CaptureSnapshot s = finalizationFailedSnapshot();
        s.status = c.status;
        // Set for every row, including starting and idle, so a missing plan in the payload can
        // only come from the status and not from absent data.
        s.activeAudioCapturePlan = CaptureAudioCapturePlan{true, false};
        const support::OrderedJSON live = s.liveStatePayload();
        // Labels a failure with the published status word, so the row can be found without
        // decoding an enum number.
        SCOPED_TRACE(live["status"].get<std::string>());
        EXPECT_EQ(live["canStop"], c.canStop);
        EXPECT_EQ(live.contains("sessionId"), c.hasSession);
        EXPECT_EQ(live.contains("activeAudioCapturePlan"), c.hasPlan);
        if (c.hasPlan) {
            EXPECT_EQ(live["activeAudioCapturePlan"],
                      support::OrderedJSON::parse(R"({"microphone":true,"systemAudio":false})"));
        }
    }
}

TEST(CaptureLiveState, MalformedSessionIdentifierIsNeverPublished) {
    CaptureSnapshot s = finalizationFailedSnapshot();
    // Recording is a status that publishes a valid session identifier, as the table above shows.
    // The missing key can therefore be blamed on the identifier alone.
    s.status = recording_contract::RecordingNativeStatus::recording;
    // Differs from kSession only in the capitals of its first group. Hex digits are accepted in
    // lowercase only, and a bad identifier drops the key instead of publishing null.
    s.sessionID = "session-0123ABCD-0123-4567-89ab-0123456789ab";
    EXPECT_FALSE(s.liveStatePayload().contains("sessionId"));
}

// Resuming needs both the paused status and room below a byte limit. The first two rows sit on
// either side of that limit: 1072693225 bytes may resume, one byte more may not.
TEST(CaptureLiveState, ResumeStopsAtTheMixedByteLimit) {
    struct Case {
        recording_contract::RecordingNativeStatus status;
        std::int64_t mixedBytes;
        bool canResume;
    };
    // The negative count checks that a value below zero is treated as under the limit and does not
    // block resuming. The last row has plenty of room but is refused because it is recording, not
    // paused.
    const Case cases[] = {
        {recording_contract::RecordingNativeStatus::paused, 1072693225, true},
        {recording_contract::RecordingNativeStatus::paused, 1072693226, false},
        {recording_contract::RecordingNativeStatus::paused, -1, true},
        {recording_contract::RecordingNativeStatus::recording, 0, false},
    };
    for (const Case& c : cases) {
        CaptureSnapshot s = finalizationFailedSnapshot();
        s.status = c.status;
        s.mixedBytes = c.mixedBytes;
        SCOPED_TRACE(c.mixedBytes);
        EXPECT_EQ(s.liveStatePayload()["canResume"], c.canResume);
        // Pause depends on the status and not on the byte count here: the three paused rows give
        // false on both sides of the limit, and the recording row gives true.
        EXPECT_EQ(s.liveStatePayload()["canPause"], c.status == recording_contract::RecordingNativeStatus::recording);
    }
}

TEST(CaptureLiveState, OnlyUpcomingMeetingIdentifiersArePublished) {
    // The accepted form is "upcoming-" followed by exactly 64 lowercase hex characters. The row
    // ending in a newline guards against a pattern whose end anchor tolerates one trailing line
    // break, which would let a control character into the payload.
    const std::pair<std::string, bool> cases[] = {
        {"meeting-0123abcd-0123-4567-89ab-0123456789ab", false},
        {"upcoming-" + std::string(64, 'a'), true},
        {"upcoming-" + std::string(64, 'A'), false},
        {"upcoming-" + std::string(63, 'a'), false},
        {"upcoming-" + std::string(64, 'a') + "\n", false},
    };
    for (const auto& [id, published] : cases) {
        CaptureSnapshot s = finalizationFailedSnapshot();
        s.meetingID = id;
        SCOPED_TRACE(id);
        // A refused identifier is replaced by null. The key list in the first test shows that the
        // key itself remains.
        EXPECT_EQ(s.liveStatePayload()["meetingId"],
                  published ? support::OrderedJSON(id) : support::OrderedJSON(nullptr));
    }
}

TEST(CaptureLiveState, StartupAndUploadObjectsFollowTheRecoveryGate) {
    CaptureSnapshot s = finalizationFailedSnapshot();
    s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::recovering;
    support::OrderedJSON live = s.liveStatePayload();
    // The upload observation is still unavailable here, but the message differs from the first
    // test: while recovery is running it says that local status is being checked, and once the
    // gate is ready it says that the status is unavailable.
    EXPECT_EQ(live["upload"]["message"],
              support::norvalis_l10n::string("capture.upload_recovery.checking_local_status"));
    EXPECT_EQ(live["startup"], support::OrderedJSON::parse(R"({"recovery":"recovering"})"));

    // Assigns the gate and the attention detail together. Only the stage is supplied for the
    // failure, so the "threw" outcome expected below is what comes out when no outcome is given.
    s.startupRecovery = {
        recording_contract::RecordingStartupRecovery::blocked,
        CaptureStartupRecoveryState::StartupRecoveryFailed{{CaptureStartupRecoveryState::Failure::Stage::coreReport}}};
    EXPECT_EQ(s.liveStatePayload()["startup"],
              support::OrderedJSON::parse(R"({"recovery":"blocked","attention":{"kind":"startup-recovery-failed",)"
                                          R"("stage":"core-report","outcome":"threw"}})"));
    // Gate and attention are independent: a ready gate can still carry something for the user to
    // deal with, and this kind has no further fields in the JSON.
    s.startupRecovery = {recording_contract::RecordingStartupRecovery::ready,
                         CaptureStartupRecoveryState::RetainedAudioNeedsManualRecovery{}};
    EXPECT_EQ(s.liveStatePayload()["startup"],
              support::OrderedJSON::parse(
                  R"({"recovery":"ready","attention":{"kind":"retained-audio-needs-manual-recovery"}})"));
    // The pair shows the difference between the two questions. The first looks at the gate and
    // ignores the attention, while the second is false as long as an attention is attached. Code
    // that swaps one for the other changes behaviour for retained audio.
    EXPECT_TRUE(s.startupRecovery.isReady());
    EXPECT_FALSE(s.startupRecovery.isReadyWithoutAttention());
}

TEST(CaptureLiveState, UnknownStatusShowsTheUnsupportedMessageAndFenceOnlyWhenSet) {
    CaptureSnapshot s = finalizationFailedSnapshot();
    s.status = recording_contract::RecordingNativeStatus::unknown;
    s.admissionFenced = true;
    const support::OrderedJSON live = s.liveStatePayload();
    // The fixture's own message, "Could not finalize", is overridden. For a status the app does
    // not know, the fixed unsupported text takes its place.
    EXPECT_EQ(live["message"], support::norvalis_l10n::string("capture.status.local_recording_unsupported"));
    // The key appears because the flag is true; the first test covers its absence when the flag is
    // left alone.
    EXPECT_EQ(live["admissionFenced"], true);
}

// Starts each row from a snapshot that is ready and changes it in one respect, so a false result
// points to the condition that was broken. The rows expecting true show changes that must not
// block a start.
TEST(CaptureLiveState, ReadinessNeedsSourcesRecoveryIdleNoFenceAndNoBlockingPolicy) {
    auto ready = [] {
        CaptureSnapshot s;
        s.status = recording_contract::RecordingNativeStatus::idle;
        s.microphone = CapturePermissionState::granted;
        s.systemAudio = CapturePermissionState::granted;
        s.systemAudioRequiresValidation = true;  // not consulted for readiness
        s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::ready;
        return s;
    };
    struct Case {
        const char* name;
        // A plain function pointer, which works because the lambdas in the table capture nothing.
        // A lambda with a capture would not convert and would not compile here.
        void (*change)(CaptureSnapshot&);
        bool ready;
    };
    const Case cases[] = {
        {"ready", [](CaptureSnapshot&) {}, true},
        {"mic denied", [](CaptureSnapshot& s) { s.microphone = CapturePermissionState::denied; }, false},
        {"recovering",
         [](CaptureSnapshot& s) { s.startupRecovery.gate = recording_contract::RecordingStartupRecovery::recovering; },
         false},
        {"recording", [](CaptureSnapshot& s) { s.status = recording_contract::RecordingNativeStatus::recording; },
         false},
        {"fenced", [](CaptureSnapshot& s) { s.admissionFenced = true; }, false},
        {"required update",
         [](CaptureSnapshot& s) {
             // A required update blocks recording, whereas the warning level in the next row does
             // not.
             s.clientPolicy.pluginUpdate = core_bridge::NorvalisRequiredUpdatePolicy::Status::required;
         },
         false},
        {"warning update",
         [](CaptureSnapshot& s) {
             s.clientPolicy.appUpdate = core_bridge::NorvalisRequiredUpdatePolicy::Status::warning;
         },
         true},
        {"policy blocks", [](CaptureSnapshot& s) { s.clientPolicy.blocksStart = true; }, false},
        {"sources without plan",
         [](CaptureSnapshot& s) { s.audioSources = companion_contract::CompanionAudioSources{}; }, false},
        {"sources with plan, permissions denied",
         [](CaptureSnapshot& s) {
             // Once audio sources are present, the capture plan decides in place of the two
             // permissions. This row stays ready with the microphone denied because it has a plan,
             // while the row before it has granted permissions but no plan and is refused.
             s.audioSources = companion_contract::CompanionAudioSources{};
             s.audioCapturePlan = CaptureAudioCapturePlan{true, false};
             s.microphone = CapturePermissionState::denied;
         },
         true},
    };
    for (const Case& c : cases) {
        CaptureSnapshot s = ready();
        c.change(s);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.isReadyToRecord(), c.ready);
        // The published canStart must agree with isReadyToRecord in every row, so the interface
        // and the native check cannot drift apart.
        EXPECT_EQ(s.liveStatePayload()["canStart"], c.ready);
    }
}

// Covers the narrower question of whether sources or permissions allow a start. It is stricter
// than readiness on one point: a pending system audio validation gives false here, although the
// readiness test above passes with that same flag set.
TEST(CaptureLiveState, StartAnswerAndBlockerFollowSourcesOrPermissions) {
    struct Case {
        const char* name;
        CapturePermissionState microphone;
        CapturePermissionState systemAudio;
        bool requiresValidation;
        bool withSources;
        std::optional<CaptureAudioCapturePlan> plan;
        std::optional<companion_contract::CompanionErrorKind> sourceError;
        bool canStart;
        // The blocker has a value even in rows where starting is allowed, such as "granted" with
        // permissionRequired. It means something only after canStartRecording has returned false.
        companion_contract::CompanionErrorKind blocker;
    };
    using P = CapturePermissionState;
    using K = companion_contract::CompanionErrorKind;
    // Without sources, a denied permission gives permissionDenied and the other rows give
    // permissionRequired. With sources, the permissions are ignored: a recorded source error is
    // passed on, and without one the answer is recordingUnavailable.
    const Case cases[] = {
        {"granted", P::granted, P::granted, false, false, {}, {}, true, K::permissionRequired},
        {"needs validation", P::granted, P::granted, true, false, {}, {}, false, K::permissionRequired},
        {"system denied", P::granted, P::denied, false, false, {}, {}, false, K::permissionDenied},
        {"mic not determined", P::notDetermined, P::granted, false, false, {}, {}, false, K::permissionRequired},
        {"sources, plan",
         P::denied,
         P::denied,
         false,
         true,
         CaptureAudioCapturePlan{true, true},
         {},
         true,
         K::recordingUnavailable},
        {"sources, no plan", P::granted, P::granted, false, true, {}, {}, false, K::recordingUnavailable},
        {"sources, error", P::granted, P::granted, false, true, {}, K::permissionDenied, false, K::permissionDenied},
    };
    for (const Case& c : cases) {
        CaptureSnapshot s;
        s.microphone = c.microphone;
        s.systemAudio = c.systemAudio;
        s.systemAudioRequiresValidation = c.requiresValidation;
        // A default-constructed value is enough, because it is the presence of sources that moves
        // the decision from permissions to the plan.
        if (c.withSources) s.audioSources = companion_contract::CompanionAudioSources{};
        s.audioCapturePlan = c.plan;
        s.audioSourceStartErrorKind = c.sourceError;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.canStartRecording(), c.canStart);
        EXPECT_EQ(s.startBlocker(), c.blocker);
    }
}

TEST(CaptureLiveState, CompletedRecordingIdentifierNeedsAConfirmedMatchingDelivery) {
    // Builds a snapshot that meets every condition for publishing the completed recording. The
    // receipt and the last upload are tied together by the same intent, "intent-1"; each row below
    // then breaks one condition.
    auto delivered = [] {
        CaptureSnapshot s = finalizationFailedSnapshot();
        s.status = recording_contract::RecordingNativeStatus::idle;
        // Overrides the fixture, whose unavailable observation would reduce the upload object to
        // phase and message and hide the identifier in every row.
        s.uploadObservationAvailable = true;
        s.upload.phase = CaptureUploadPhase::uploaded;
        s.upload.lastRecordingUpload =
            CaptureLastRecordingUpload{"intent-1", CaptureUploadPhase::uploaded, true, "hm-1", false};
        CaptureRecordingReceipt receipt;
        receipt.uploadIntentID = "intent-1";
        receipt.recordingID = kRecordingID;
        receipt.streamingCompleted = true;
        s.lastRecording = receipt;
        return s;
    };
    struct Case {
        const char* name;
        void (*change)(CaptureSnapshot&);
        bool published;
    };
    // The queue's own phase and the phase of the last upload are separate conditions, and each has
    // a row in which it alone is still uploading. A matching intent keeps the identifier of one
    // recording from being announced on the strength of another one's upload.
    const Case cases[] = {
        {"delivered", [](CaptureSnapshot&) {}, true},
        {"not streamed", [](CaptureSnapshot& s) { s.lastRecording->streamingCompleted = false; }, false},
        {"queue still uploading", [](CaptureSnapshot& s) { s.upload.phase = CaptureUploadPhase::uploading; }, false},
        {"other intent", [](CaptureSnapshot& s) { s.upload.lastRecordingUpload->intentID = "intent-2"; }, false},
        {"last upload not done",
         [](CaptureSnapshot& s) { s.upload.lastRecordingUpload->phase = CaptureUploadPhase::uploading; }, false},
        {"scope revoked", [](CaptureSnapshot& s) { s.upload.lastRecordingUpload->isCompletionScopeRevoked = true; },
         false},
        {"malformed id", [](CaptureSnapshot& s) { s.lastRecording->recordingID = "recording-1"; }, false},
        {"no upload", [](CaptureSnapshot& s) { s.upload.lastRecordingUpload.reset(); }, false},
    };
    for (const Case& c : cases) {
        CaptureSnapshot s = delivered();
        c.change(s);
        SCOPED_TRACE(c.name);
        const support::OrderedJSON upload = s.liveStatePayload()["upload"];
        // When any condition fails, the key is left out altogether, not set to null.
        EXPECT_EQ(upload.contains("completedRecordingId"), c.published);
        if (c.published) {
            EXPECT_EQ(upload["completedRecordingId"], kRecordingID);
        }
    }
    const support::OrderedJSON upload = delivered().liveStatePayload()["upload"];
    EXPECT_EQ(upload["phase"], "uploaded");
    // Comes from the last upload entry, not from the receipt, which has no meeting identifier set
    // in this test.
    EXPECT_EQ(upload["completedMeetingId"], "hm-1");
    // With nothing queued, the list is an empty array, so a reader can iterate over it without a
    // null check.
    EXPECT_EQ(upload["items"], support::OrderedJSON::array());
}

TEST(CaptureReceipt, AbsentDigestAndPartialTerminalGiveNineteenKeys) {
    CaptureCoreReceipt core;
    core.protocolVersion = 3;
    // A negative count must come through unchanged as "-5", neither clamped to zero nor wrapped
    // into a huge unsigned number.
    core.pendingPCMBytes = -5;
    // The largest 64-bit unsigned value. Passing it through a signed integer would give -1, and a
    // double cannot hold it exactly, so either conversion would show up in the dumped text below.
    core.microphoneLastSequence = std::numeric_limits<std::uint64_t>::max();
    core.completeness = "partial";
    core.terminal = CaptureCoreTerminal::partialCapturedArtifact;
    // Set on the core receipt, but none of the nineteen keys expected below carries it.
    core.stopOccurredAtMs = 1741079702123;
    CaptureRecordingReceipt receipt;
    receipt.meetingID = "meeting-0123abcd-0123-4567-89ab-0123456789ab";
    receipt.recordingID = kRecordingID;
    receipt.stoppedAt = "2025-03-04T09:20:00.000Z";
    receipt.core = core;

    const support::OrderedJSON object = receipt.jsonObject();
    // Refers into the local JSON object, which is a finished copy. The later changes to the
    // receipt do not reach it, hence the second call to jsonObject.
    const support::OrderedJSON& coreObject = object["core"];
    EXPECT_EQ(keysOf(coreObject),
              (std::vector<std::string>{"protocolVersion", "startCount", "effectAckCount", "bindingCount", "stopCount",
                                        "microphonePacketCount", "microphoneLastSequence", "systemPacketCount",
                                        "systemLastSequence", "pendingPCMBytes", "totalPCMBytes", "wavBytes",
                                        "durationMs", "completeness", "terminal", "sinkCommitted", "wavSha256",
                                        "terminalBeforeOutboxAdmission", "cleanReopen"}));
    // An absent digest is an explicit null that keeps its key, while the absent streamingCompleted
    // below loses its key. The two kinds of absence must not be mixed up.
    EXPECT_TRUE(coreObject["wavSha256"].is_null());
    EXPECT_EQ(coreObject["terminal"], "partial-captured-artifact");
    EXPECT_TRUE(coreObject["microphoneLastSequence"].is_number_unsigned());
    EXPECT_EQ(coreObject["microphoneLastSequence"].dump(), "18446744073709551615");
    EXPECT_EQ(coreObject["pendingPCMBytes"].dump(), "-5");
    EXPECT_FALSE(object.contains("streamingCompleted"));
    // The receipt treats a "meeting-" identifier just as the live state does and gives null.
    EXPECT_TRUE(object["meetingId"].is_null());
    EXPECT_EQ(object["recordingId"], kRecordingID);
    EXPECT_TRUE(object["startedAt"].is_null());

    receipt.core->wavSHA256Hex = std::string(64, 'c');
    receipt.streamingCompleted = true;
    // The same length and prefix as the valid identifier, but with capital letters, so the rebuilt
    // object reports null instead of the malformed text.
    receipt.recordingID = "recording-" + std::string(64, 'B');
    const support::OrderedJSON streamed = receipt.jsonObject();
    EXPECT_EQ(streamed["core"]["wavSha256"], std::string(64, 'c'));
    EXPECT_EQ(streamed["streamingCompleted"], true);
    EXPECT_TRUE(streamed["recordingId"].is_null());
    // A receipt without a core gives null and not an object filled with zeros, which could be
    // mistaken for real counts.
    EXPECT_TRUE(CaptureRecordingReceipt{}.jsonObject()["core"].is_null());
}

// Parsing needs a known word and gives an empty optional for others, without falling back to a
// default. Near misses count as unknown: "finalized" is refused although "host-attested-finalized"
// is a terminal.
TEST(CaptureVocabulary, WordsReadBackOrGiveNone) {
    EXPECT_EQ(captureCoreTerminal("host-attested-finalized"), CaptureCoreTerminal::hostAttestedFinalized);
    EXPECT_EQ(captureCoreTerminal("no-captured-artifact"), CaptureCoreTerminal::noCapturedArtifact);
    EXPECT_EQ(captureCoreTerminal("finalized"), std::nullopt);
    EXPECT_EQ(capturePermissionState("notDetermined"), CapturePermissionState::notDetermined);
    // Not a word of this vocabulary, even though the microphone authorization of that name exists;
    // the next test shows it being folded into denied.
    EXPECT_EQ(capturePermissionState("restricted"), std::nullopt);
    EXPECT_EQ(captureUploadPhase("waiting-for-artifact"), CaptureUploadPhase::waitingForArtifact);
    EXPECT_EQ(captureUploadPhase("needs-manual-retry"), std::nullopt);
    EXPECT_EQ(captureUploadPhase("paused"), std::nullopt);
}

TEST(CaptureVocabulary, MicrophoneAuthorizationMapsToPermission) {
    using A = ports::AudioCaptureAuthorization;
    using P = CapturePermissionState;
    // Restricted and denied both become denied, so the difference between them is lost from here
    // on. The cast value 7 stands for a status outside the four named ones and must land on
    // unsupported, not on a granted or denied answer.
    const std::pair<A, P> cases[] = {
        {A::notDetermined, P::notDetermined}, {A::restricted, P::denied},          {A::denied, P::denied},
        {A::authorized, P::granted},          {static_cast<A>(7), P::unsupported},
    };
    for (const auto& [status, permission] : cases) {
        EXPECT_EQ(capturePermissionForMicrophone(status), permission) << static_cast<int>(status);
    }
}

TEST(CaptureVocabulary, SessionIdentifierPatterns) {
    // Two forms are valid: "session_" with 32 lowercase hex characters, and "session-" with
    // hyphenated groups. The row starting with "x" has also lost its last digit, so its length
    // equals that of a valid identifier and a length check alone would not catch it.
    const std::pair<std::string, bool> cases[] = {
        {"session_" + std::string(32, 'f'), true},
        {kSession, true},
        {"session_" + std::string(31, 'f'), false},
        {"session_" + std::string(32, 'F'), false},
        {"session-0123abcd-0123-4567-89ab-0123456789ab\n", false},
        {"session-0123abcd_0123-4567-89ab-0123456789ab", false},
        {"xsession-0123abcd-0123-4567-89ab-0123456789a", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidCaptureSessionID(text), valid) << text;
}

TEST(CaptureVocabulary, CalendarOccurrenceIsTrimmedBoundedAndNormalized) {
    struct Case {
        std::string eventID;
        std::string start;
        std::optional<NorvalisCalendarOccurrenceReference> expected;
    };
    // The identifier loses surrounding whitespace, must not end up empty and may have 512
    // characters but not 513. The start is rewritten in UTC with three decimals: 10:15:02.5 at
    // +0100 becomes 09:15:02.500Z. February 29 passes for 2024 and fails for 2025, so the date is
    // checked against the calendar. A space instead of T, the compact form, a missing zone and an
    // offset with a colon are all refused.
    const Case cases[] = {
        {"evt-1", "2025-03-04T09:15:02Z", NorvalisCalendarOccurrenceReference{"evt-1", "2025-03-04T09:15:02.000Z"}},
        {" \n evt-1\t", "2025-03-04T09:15:02.123Z",
         NorvalisCalendarOccurrenceReference{"evt-1", "2025-03-04T09:15:02.123Z"}},
        {"evt", "2025-03-04T10:15:02.5+0100", NorvalisCalendarOccurrenceReference{"evt", "2025-03-04T09:15:02.500Z"}},
        {std::string(512, 'e'), "2024-02-29T00:00:00Z",
         NorvalisCalendarOccurrenceReference{std::string(512, 'e'), "2024-02-29T00:00:00.000Z"}},
        {std::string(513, 'e'), "2025-03-04T09:15:02Z", std::nullopt},
        {"  \n ", "2025-03-04T09:15:02Z", std::nullopt},
        {"evt", "2025-03-04 09:15:02Z", std::nullopt},
        {"evt", "20250304T091502Z", std::nullopt},
        {"evt", "2025-02-29T09:15:02Z", std::nullopt},
        {"evt", "2025-03-04T09:15:02", std::nullopt},
        {"evt", "2025-03-04T09:15:02+01:00", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const auto reference = NorvalisCalendarOccurrenceReference::make(c.eventID, c.start);
        // Compares optionals, so one line covers both outcomes: a refused input must equal
        // nullopt, and an accepted one must match in both identifier and normalized start.
        EXPECT_EQ(reference, c.expected);
    }
}

}  // namespace
}  // namespace norvalis::app::capture_state
