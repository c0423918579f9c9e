// The companion state and its members: recording presentation, lifecycle,
// summary, eligibility; the initialize result and the settings state.

#include <gtest/gtest.h>

#include "companion_test_support.hpp"
#include "norvalis/app/companion_contract/companion_state.hpp"

namespace norvalis::app::companion_contract::companion_state_documents_tests {

using support::encodeJSON;
using support::rawValue;

namespace {

using namespace testing;
using namespace norvalis::app::companion_contract::test_support;
using Kind = support::DecodingErrorKind;

// The smallest presentation that reads: phase, controls and permissions, with no session, notice
// or audio sources. Its keys stand in the order the writer uses, because the tests compare it as
// text. stateWith also places it inside larger documents, so a change here reaches the state and
// initialize tests too.
const char* kIdlePresentation = R"({"phase":"idle","controls":{"start":{"enabled":true},"stop":{"enabled":false}},)"
                                R"("permissions":{"microphone":{"status":"granted","canRequest":false},)"
                                R"("systemAudio":{"status":"promptable","canRequest":true}}})";

// Reads the idle document, checks that the optional members came out empty and that writing gives
// back the same text, then tries nulls and equality on variations of it.
TEST(CompanionRecordingPresentationDocument, IdleReadsWithNothingOptionalAndWritesItsThreeKeys) {
    const auto idle = companionRead<CompanionRecordingPresentation>(kIdlePresentation);
    EXPECT_EQ(idle.phase, CompanionRecordingPhase::idle);
    EXPECT_EQ(idle.session, std::nullopt);
    EXPECT_EQ(idle.notice, std::nullopt);
    EXPECT_EQ(idle.audioSources, std::nullopt);
    EXPECT_EQ(idle.permissions.systemAudio, (CompanionPermission{CompanionPermissionStatus::promptable, true}));
    // Equal text means that the three empty members left no keys and that a false such as
    // stop.enabled was still written.
    EXPECT_EQ(support::encodeToText(encodeJSON(idle)), kIdlePresentation);

    // Nulls, as the core writes its absent members, read as absent and are not written.
    auto withNulls = tree(kIdlePresentation);
    // The nulls are placed at two depths, on the presentation and inside controls.start, so that
    // the rule is tried on a nested member as well. The result must equal the idle value, which
    // means that null and missing cannot be told apart once read.
    withNulls["notice"] = nullptr;
    withNulls["session"] = nullptr;
    withNulls["controls"]["start"]["disabledReason"] = nullptr;
    EXPECT_EQ(support::decodeValue<CompanionRecordingPresentation>(withNulls).value(), idle);

    // Changes one boolean two levels down. The comparisons in these tests rely on equality
    // reaching that far, so it is checked by itself.
    auto otherCanRequest = idle;
    otherCanRequest.permissions.systemAudio.canRequest = false;
    EXPECT_NE(otherCanRequest, idle);
}

TEST(CompanionRecordingPresentationDocument, EachVocabularyTakesOnlyItsOwnWords) {
    // A row is a place, a replacement (std::nullopt removes the member), the expected error kind
    // (std::nullopt if the document still reads) and an optional path. The path is given where a
    // whole object is put in but the fault is inside it: a session of only an id fails at
    // /session/startedAt. Words must match exactly and in their own field: "device-absent" is a
    // status for an audio source, but neither a reason for a disabled control nor a kind of
    // notice.
    expectCompanionEdits<CompanionRecordingPresentation>(
        kIdlePresentation,
        {
            {"/permissions", std::nullopt, Kind::keyNotFound},
            {"/controls", "null", Kind::valueNotFound},
            {"/phase", R"("paused")", Kind::dataCorrupted},
            {"/phase", R"("Idle")", Kind::dataCorrupted},
            {"/phase", R"("stopping")", std::nullopt},
            {"/controls/start/disabledReason", R"("update-in-progress")", std::nullopt},
            {"/controls/start/disabledReason", R"("updateInProgress")", Kind::dataCorrupted},
            {"/controls/start/disabledReason", R"("update_in_progress")", Kind::dataCorrupted},
            {"/controls/start/disabledReason", R"("device-absent")", Kind::dataCorrupted},
            {"/controls/stop/enabled", R"("false")", Kind::typeMismatch},
            {"/permissions/microphone/status", R"("notDetermined")", Kind::dataCorrupted},
            {"/permissions/microphone/status", R"("unknown")", std::nullopt},
            {"/permissions/systemAudio/canRequest", "1", Kind::typeMismatch},
            {"/session", R"({"id":"s-1","startedAt":"2026-12-14T07:00:00Z"})", std::nullopt},
            {"/session", R"({"id":"s-1"})", Kind::keyNotFound, "/session/startedAt"},
            {"/notice", R"({"kind":"finalization-failed","message":"m","action":{"kind":"retry-stop"}})", std::nullopt},
            {"/notice", R"({"kind":"device-absent","message":"m"})", Kind::dataCorrupted, "/notice/kind"},
            // The action's permission is not tied to its kind.
            {"/notice",
             R"({"kind":"permission-denied","message":"","action":{"kind":"retry-stop","permission":"microphone"}})",
             std::nullopt},
            {"/notice",
             R"({"kind":"permission-denied","message":"m","action":{"kind":"open-system-settings","permission":"system-audio"}})",
             Kind::dataCorrupted, "/notice/action/permission"},
            {"/audioSources", R"({"microphone":"ready","systemAudio":"device-absent","warning":""})", std::nullopt},
            {"/audioSources", R"({"microphone":"deviceAbsent","systemAudio":"ready"})", Kind::dataCorrupted,
             "/audioSources/microphone"},
            {"/audioSources", R"({"microphone":"device_absent","systemAudio":"ready"})", Kind::dataCorrupted,
             "/audioSources/microphone"},
            {"/audioSources", R"({"microphone":"ready"})", Kind::keyNotFound, "/audioSources/systemAudio"},
        });

    // An empty warning is a value and is written back.
    const auto sources =
        companionRead<CompanionAudioSources>(R"({"microphone":"ready","systemAudio":"ready","warning":""})");
    // Compared with an optional that holds an empty text, not with std::nullopt. Treating an empty
    // warning as no warning would fail here and again in the written text below.
    EXPECT_EQ(sources.warning, std::optional<std::string>(""));
    EXPECT_EQ(support::encodeToText(encodeJSON(sources)),
              R"({"microphone":"ready","systemAudio":"ready","warning":""})");
    // The C++ name is in camel case and the word on the wire has a hyphen. The table above refuses
    // "deviceAbsent" for the same status, so the two spellings must not be mixed.
    EXPECT_EQ(rawValue(CompanionAudioSourceStatus::deviceAbsent), "device-absent");
}

TEST(CompanionLifecycleDocuments, ReplacementReasonsAndRecoveryStatus) {
    // Has both lifecycle members and a blocked reason, so one comparison covers writing all of
    // them. The document after it has only the required replacement and shows that the other keys
    // are then left out.
    const char* full =
        R"({"replacement":{"allowed":false,"blockedReason":"owner-unavailable"},"bootstrapRecovery":{"status":"exhausted"}})";
    EXPECT_EQ(support::encodeToText(encodeJSON(companionRead<CompanionLifecycleState>(full))), full);
    EXPECT_EQ(support::encodeToText(
                  encodeJSON(companionRead<CompanionLifecycleState>(R"({"replacement":{"allowed":true}})"))),
              R"({"replacement":{"allowed":true}})");
    // The recovery is optional, but an empty object in its place is not accepted, because its
    // status is required. Of the blocked reasons tried, "owner-unavailable" and "recording-active"
    // read. "update-in-progress" does not, although the start control above takes it as its
    // disabled reason: the two fields have vocabularies of their own.
    expectCompanionEdits<CompanionLifecycleState>(
        full, {
                  {"/bootstrapRecovery", "null", std::nullopt},
                  {"/bootstrapRecovery", "{}", Kind::keyNotFound, "/bootstrapRecovery/status"},
                  {"/replacement", std::nullopt, Kind::keyNotFound},
                  {"/replacement/blockedReason", R"("recording-unavailable")", Kind::dataCorrupted},
                  {"/replacement/blockedReason", R"("update-in-progress")", Kind::dataCorrupted},
                  {"/replacement/blockedReason", R"("RECORDING-ACTIVE")", Kind::dataCorrupted},
                  {"/replacement/blockedReason", R"("recording-active")", std::nullopt},
                  {"/replacement/blockedReason", "null", std::nullopt},
                  // Nothing is checked across members.
                  {"/replacement/allowed", "true", std::nullopt},
              });
    EXPECT_EQ(support::enumFromRawValue<CompanionBootstrapRecoveryStatus>("restarting"),
              CompanionBootstrapRecoveryStatus::restarting);
    // The lookup wants the whole word. "restart" is only the beginning of "restarting" and finds
    // nothing, nor does an empty text; both give std::nullopt and not a default status.
    EXPECT_EQ(support::enumFromRawValue<CompanionBootstrapRecoveryStatus>("restart"), std::nullopt);
    EXPECT_EQ(support::enumFromRawValue<CompanionBootstrapRecoveryStatus>(""), std::nullopt);
}

// None of the counts is treated as optional when writing: a zero is a value and keeps its key. A
// writer that skipped zeros would turn this document into {}.
TEST(CompanionRecordingSummaryDocument, NineCountsAlwaysWrittenAndEachInRange) {
    const char* zeros = R"({"total":0,"capturing":0,"stopped":0,"waitingForAuth":0,"creatingStream":0,"streaming":0,)"
                        R"("finalizing":0,"delivered":0,"blocked":0})";
    EXPECT_EQ(support::encodeToText(encodeJSON(companionRead<CompanionRecordingSummary>(zeros))), zeros);
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number, and must still read,
    // so a signed 64-bit count would be too small. Below the range, -1 fails. Nothing is
    // converted: 2.5, the text "2" and true are all type mismatches.
    expectCompanionEdits<CompanionRecordingSummary>(zeros, {
                                                               {"/blocked", std::nullopt, Kind::keyNotFound},
                                                               {"/streaming", "-1", Kind::typeMismatch},
                                                               {"/streaming", "2.5", Kind::typeMismatch},
                                                               {"/streaming", R"("2")", Kind::typeMismatch},
                                                               {"/streaming", "true", Kind::typeMismatch},
                                                               {"/total", "18446744073709551615", std::nullopt},
                                                               // Counts need not add up.
                                                               {"/delivered", "7", std::nullopt},
                                                           });
}

// The three required updates have three different statuses (none, warning, required), so a reader
// that mixed up app, plugin and vexil would not give back the same text. Versions are plain texts
// here, and the empty ones for the app are values that must be written again.
const char* kDecision =
    R"({"canUseNorvalis":false,"reason":"vexil_update","serviceCapacity":"warning","pluginAvailability":"coming_soon",)"
    R"("requiredUpdates":{"app":{"status":"none","currentVersion":"1.0.0","minimumVersion":"","warningVersion":""},)"
    R"("plugin":{"status":"warning","currentVersion":"1.2.3","minimumVersion":"1.0.0","warningVersion":"1.3.0"},)"
    R"("vexil":{"status":"required","currentVersion":"26.0","minimumVersion":"27.0","warningVersion":"27.0"}},)"
    R"("platform":"macos","client":{"pluginVersion":"1.2.3","vexilVersion":"26.0"}})";

// The eligibility words use underscores where other parts of the state use hyphens. The
// enumerators do not show this: comingSoon is "coming_soon" and vexilUpdate is "vexil_update".
TEST(CompanionEligibilityDocuments, SnakeCaseWordsEachInItsOwnField) {
    const auto decision = companionRead<CompanionNorvalisEligibilityDecision>(kDecision);
    EXPECT_EQ(decision.pluginAvailability, CompanionEligibilityAvailability::comingSoon);
    EXPECT_EQ(decision.reason, CompanionEligibilityReason::vexilUpdate);
    EXPECT_EQ(support::encodeToText(encodeJSON(decision)), kDecision);

    // Similar fields take different words. Service capacity may be "blocked" but not "required";
    // an update status may be "required" but not "blocked". Optional and required also stand side
    // by side: the reason may be null or missing and the client's vexilVersion may be missing, but
    // pluginVersion must be a text, and all of the updates must be present, vexil included.
    expectCompanionEdits<CompanionNorvalisEligibilityDecision>(
        kDecision, {
                       {"/pluginAvailability", R"("comingSoon")", Kind::dataCorrupted},
                       {"/reason", R"("vexil-update")", Kind::dataCorrupted},
                       {"/reason", "null", std::nullopt},
                       {"/reason", std::nullopt, std::nullopt},
                       {"/platform", R"("linux")", Kind::dataCorrupted},
                       {"/platform", R"("windows")", std::nullopt},
                       {"/serviceCapacity", R"("required")", Kind::dataCorrupted},
                       {"/serviceCapacity", R"("blocked")", std::nullopt},
                       {"/requiredUpdates/app/status", R"("blocked")", Kind::dataCorrupted},
                       {"/requiredUpdates/vexil", std::nullopt, Kind::keyNotFound},
                       {"/client/vexilVersion", std::nullopt, std::nullopt},
                       {"/client/pluginVersion", "null", Kind::valueNotFound},
                   });

    // Wraps the decision in the eligibility that carries it. Status and decision are not checked
    // against each other: "error" reads with a decision or without one. A decision that is present
    // must be whole, so a gap two levels inside it fails the eligibility.
    const std::string withDecision = std::string(R"({"status":"error","decision":)") + kDecision + "}";
    expectCompanionEdits<CompanionNorvalisEligibility>(
        withDecision, {
                          {"/decision", std::nullopt, std::nullopt},
                          {"/status", R"("resolved")", std::nullopt},
                          {"/status", R"("Resolved")", Kind::dataCorrupted},
                          {"/decision/requiredUpdates/vexil", std::nullopt, Kind::keyNotFound},
                      });
    // Only the app's warning version changes, from an empty text to "1.0.1". Equality has to go
    // through the required updates down to that text.
    auto otherWarning = decision;
    otherWarning.requiredUpdates.app.warningVersion = "1.0.1";
    EXPECT_NE(otherWarning, decision);
}

// Builds a state document by joining text. The argument is inserted as it stands and must be a
// complete JSON object, as kIdlePresentation is. Keys come in the order revision, recording,
// lifecycle, which has to match the writer because the results are compared as text.
std::string stateWith(const char* presentation) {
    return std::string(R"({"revision":5,"recording":)") + presentation +
           R"(,"lifecycle":{"replacement":{"allowed":true}}})";
}

// Starts from a state with its required members only, then adds optional ones or breaks something
// at different depths. A fault deep inside, such as an unknown microphone status, fails the
// reading of the whole state.
TEST(CompanionStateDocument, OptionalMembersAndFailuresAnywhereInside) {
    const std::string state = stateWith(kIdlePresentation);
    const auto read = companionRead<CompanionState>(state);
    EXPECT_EQ(read.norvalisEligibility, std::nullopt);
    EXPECT_EQ(read.accountScopeFingerprint, std::nullopt);
    EXPECT_EQ(read.recordingSummary, std::nullopt);
    EXPECT_EQ(support::encodeToText(encodeJSON(read)), state);

    // The added summary {"total":1} gets past total and fails at the next count, which is why its
    // path ends in capturing. An eligibility with a status alone reads, since its decision is
    // optional. The revision must be a number from zero up: -1 and the text "5" are both refused.
    expectCompanionEdits<CompanionState>(
        state,
        {
            {"/accountScopeFingerprint", "null", std::nullopt},
            {"/accountScopeFingerprint", R"("v1:ab")", std::nullopt},
            {"/lifecycle", std::nullopt, Kind::keyNotFound},
            {"/revision", "-1", Kind::typeMismatch},
            {"/revision", R"("5")", Kind::typeMismatch},
            {"/recording/permissions/microphone/status", R"("allowed")", Kind::dataCorrupted},
            {"/norvalisEligibility", R"({"status":"unresolved"})", std::nullopt},
            {"/norvalisEligibility", R"({"status":"pending"})", Kind::dataCorrupted, "/norvalisEligibility/status"},
            {"/recordingSummary", R"({"total":1})", Kind::keyNotFound, "/recordingSummary/capturing"},
        });
    // Two states that differ in nothing but their revision, 5 and 6, are unequal. Code that
    // compares states to find out whether something changed will therefore see a new revision as a
    // change.
    auto later = read;
    later.revision = 6;
    EXPECT_NE(later, read);
}

// Capabilities are kept as the texts that arrived and not matched against a list of known ones.
// "made.up.v9" must survive reading and writing, so that an unknown capability does not make the
// initialize result unreadable.
TEST(CompanionInitializeResultDocument, CapabilitiesAreTextsInOrder) {
    // The state comes from stateWith and the last brace closes the result around it. The
    // capabilities are deliberately not in alphabetical order, so a reader or writer that sorted
    // them would fail the comparisons below.
    const std::string result =
        std::string(R"({"protocolVersion":2,"ownerEpoch":"E1","companionVersion":"1.2.3",)") +
        R"("capabilities":["workspace.events.v1","recording.control.v2","made.up.v9"],"state":)" +
        stateWith(kIdlePresentation) + "}";
    const auto read = companionRead<CompanionInitializeResult>(result);
    EXPECT_EQ(read.capabilities,
              (std::vector<std::string>{"workspace.events.v1", "recording.control.v2", "made.up.v9"}));
    EXPECT_EQ(support::encodeToText(encodeJSON(read)), result);
    // An empty list is accepted but a missing one is not. A bad word in the nested state fails the
    // whole result, and the protocol version must be written as an integer, so 2.0 is refused
    // although it equals 2.
    expectCompanionEdits<CompanionInitializeResult>(result,
                                                    {
                                                        {"/capabilities", "[]", std::nullopt},
                                                        {"/capabilities", std::nullopt, Kind::keyNotFound},
                                                        {"/state/recording/phase", R"("paused")", Kind::dataCorrupted},
                                                        {"/protocolVersion", "2.0", Kind::typeMismatch},
                                                    });
}

// An availability is true, false or not stated, and the three must stay apart. Here reminders is
// stated as false and soundEffects is not stated at all.
TEST(CompanionSettingsStateDocument, ThreeStateAvailabilityAndStatusWords) {
    const char* settings = R"({"accountScopeFingerprint":"v1:f","revision":3,"status":"saving","canUpdate":false,)"
                           R"("values":{"calendarRemindersEnabled":true},"availability":{"reminders":false}})";
    const auto read = companionRead<CompanionSettingsState>(settings);
    // The expected value is an optional that holds false. EXPECT_FALSE on the member would instead
    // ask whether it holds something, and would fail for a false that is present.
    EXPECT_EQ(read.availability.reminders, std::optional<bool>(false));
    EXPECT_EQ(read.availability.soundEffects, std::nullopt);
    EXPECT_EQ(support::encodeToText(encodeJSON(read)), settings);
    // With nothing stated the object is written as {}, without a false for each member.
    EXPECT_EQ(support::encodeToText(encodeJSON(companionRead<CompanionSettingsAvailability>("{}"))), "{}");
    // The availability object is required even though all that is in it may be left out: {} reads,
    // a missing key does not. Status words are matched with their case, so "Saving" fails where
    // "saving" reads. A setting of 0 is not taken for false, and a revision cannot be negative.
    expectCompanionEdits<CompanionSettingsState>(settings, {
                                                               {"/status", R"("Saving")", Kind::dataCorrupted},
                                                               {"/status", R"("unavailable")", std::nullopt},
                                                               {"/availability", std::nullopt, Kind::keyNotFound},
                                                               {"/availability", "{}", std::nullopt},
                                                               {"/values/soundEffectsEnabled", "0", Kind::typeMismatch},
                                                               {"/revision", "-3", Kind::typeMismatch},
                                                           });
}

}  // namespace
}  // namespace norvalis::app::companion_contract::companion_state_documents_tests
