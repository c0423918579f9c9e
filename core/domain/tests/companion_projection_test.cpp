/*
 * Checks the path from raw native facts to the state that a companion client sees. Facts are built
 * as JSON by changing an idle baseline at JSON pointers, read into a typed document, projected
 * into a state and, in later tests, filtered by the capabilities a client negotiated. Reading and
 * projecting refuse for different reasons: the reader rejects wrong shapes and types, the
 * projection rejects facts that read well but are out of range or contradict one another. Two
 * helpers condense a state into short strings, so that a table row can state the whole outcome.
 */
#include "norvalis/domain/companion_projection.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"
#include "json_change.hpp"
#include "norvalis/domain/companion_session.hpp"

namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;
using namespace fixtures;
using Cap = session::CompanionCapability;

namespace {

using Change = std::pair<const char*, std::optional<json>>;

// Applies the changes from left to right, each to the result of the one before, so a later change
// to the same pointer wins. A change without a value removes the member, which is not the same as
// json(nullptr): that leaves the member present and null, and the reader treats the two
// differently for some fields.
json facts_with(std::vector<Change> changes) {
    json facts = idle_facts();
    for (const auto& [pointer, value] : changes) facts = changed_at(facts, pointer, value);
    return facts;
}

// Drops the error text, since these tests ask only whether the facts were accepted.
std::optional<session::CompanionNativeStateFacts> read_facts(const json& value) {
    auto facts = session::read_document<session::CompanionNativeStateFacts>(value);
    if (!facts) return std::nullopt;
    return *facts;
}

// For tests that take a valid projection for granted. Failures are recorded together with the
// facts that caused them, but do not end the calling test.
session::CompanionState project(const json& facts) {
    const auto read = read_facts(facts);
    EXPECT_TRUE(read) << compact(facts);
    // After a failed read, default facts are projected instead, so the function goes on without
    // dereferencing an empty optional. The fallback on return does the same for a failed
    // projection.
    const auto state = session::project_state(read.value_or(session::CompanionNativeStateFacts{}));
    EXPECT_TRUE(state) << compact(facts);
    return state.value_or(session::CompanionState{});
}

// "phase [session] start:on|reason stop:on|off replace:on|reason".
std::string shown(const session::CompanionState& state) {
    const auto& p = state.recording;
    std::string out(session::word(p.phase));
    // Shows presence only. The id, start time and meeting are compared field by field in a later
    // test.
    if (p.session) out += " session";
    // Relies on a rule of the state: a disabled start carries its reason, just as a blocked
    // replacement does below. Stop is shown without a reason. An idle state with nothing in the
    // way reads "idle start:on stop:off replace:on".
    out += " start:" + (p.controls.start.enabled ? std::string("on")
                                                 : std::string(session::word(*p.controls.start.disabled_reason)));
    out += p.controls.stop.enabled ? " stop:on" : " stop:off";
    const auto& replacement = state.lifecycle.replacement;
    out += " replace:" +
           (replacement.allowed ? std::string("on") : std::string(session::word(*replacement.blocked_reason)));
    return out;
}

// "-", or "kind | message | action[:permission]".
std::string notice_of(const session::CompanionState& state) {
    const auto& notice = state.recording.notice;
    // The lone dash is also the default notice of a table row, so rows without a notice need not
    // mention it.
    if (!notice) return "-";
    std::string out = std::string(session::word(notice->kind)) + " | " + notice->message + " | ";
    if (!notice->action) return out + "-";
    // Goes through the JSON writer so that actions with and without a permission are handled
    // alike. A request for the microphone gives "request-permission:microphone", while
    // "retry-stop" has no permission and stands alone.
    const json action = session::write_json(*notice->action);
    out += action["kind"].get<std::string>();
    if (action.contains("permission")) out += ":" + action["permission"].get<std::string>();
    return out;
}

// The status alone would be refused, as the row "recording without a session" shows, so the
// session id and the start time go with it.
const std::vector<Change> kRecording = {
    {"/status", json("recording")}, {"/sessionId", json("session-0001")}, {"/startedAt", json("2024-06-15T10:30:00Z")}};

// The caller's changes go last because order decides in facts_with. For a paused recording the
// status is first set to "recording" and then to "paused", while the session id and start time
// stay.
std::vector<Change> recording_and(std::vector<Change> more) {
    std::vector<Change> out = kRecording;
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// The warning is an explicit null, as the reader accepts it both null and absent. The projection
// supplies the text where one is needed.
json sources(const char* microphone, const char* system_audio) {
    return {{"microphone", microphone}, {"systemAudio", system_audio}, {"warning", nullptr}};
}

// The recordings are counted twice, and both counts must equal the total: capturing plus stopped,
// and the phases from waitingForAuth to blocked. The other phases are 0 here, so `delivered` alone
// has to match. summary(3, 1, 2, 3) passes, since 1 + 2 = 3 and delivered is 3. With
// 18446744073709551615 capturing and 4 stopped, a 64-bit sum would wrap round to 3 and seem to
// fit, yet the facts are refused.
json summary(std::uint64_t total, std::uint64_t capturing, std::uint64_t stopped, std::uint64_t delivered) {
    return {{"total", total},      {"capturing", capturing}, {"stopped", stopped},
            {"waitingForAuth", 0}, {"creatingStream", 0},    {"streaming", 0},
            {"finalizing", 0},     {"delivered", delivered}, {"blocked", 0}};
}

// Shared by two rows, one of them with an update fence. There the reason for the disabled start
// changes to update-in-progress, but the notice about the permission stays the same.
const std::string kM4Microphone = "Microphone permission is required";

}  // namespace

// Availability is decided before the capture status. With a database that is too new, an owner
// that is not ready, or a disabled or unknown status, the phase is "unavailable"; the session is
// left out and stop is off even when the facts describe a running recording. After that the status
// gives the phase: paused counts as recording, signed-out as idle, and a failed finalization as
// stopping, with stop left on so that it can be retried.
TEST(CompanionProjection, ProjectsTheFactsIntoTheCompanionState) {
    // "refused" cannot be confused with a text made by `shown`, because that has "start:", "stop:"
    // and "replace:" in it.
    struct Case {
        const char* name;
        std::vector<Change> changes;
        const char* expected;  // `shown`, or "refused"
        std::string notice = "-";
    };
    // Covers several causes: an owner that is not ready, the disabled status, a status word that
    // is not known and a pending recovery. "Recording" with a capital letter is such an unknown
    // word, because words are matched exactly.
    const std::string m1 = "companion-unavailable | Recording companion is unavailable | -";
    // Wins over the previous text when the database is too new and the owner is not ready at the
    // same time.
    const std::string m2 =
        "companion-unavailable | This database was created by a newer version of Norvalis. Are you running an older "
        "version? Update Norvalis and try again. | -";
    // Start of the notices that offer "recheck-audio". They appear once audio sources are given: a
    // ready microphone with an absent output can still start, but two absent devices, or one that
    // is "unavailable", cannot. A system audio permission that is not known also ends here, even
    // with both sources ready. Without audio sources, an unsupported microphone gives a notice of
    // the same kind with no action.
    const std::string device_recheck = "recording-unavailable | ";
    // Refused rows mark the limits of what fits together. A capture plan needs a running capture,
    // audio sources and at least one source turned on. A meeting needs an account. Recovery
    // excludes a ready owner, a session and the "ready" status, and under an update fence only
    // "restarting" passes. The start time matters only in use: "2024-06-15 10:30" is refused while
    // recording but passes while idle. A plan has its session checked even when the owner is not
    // ready, so "s1" is refused there instead of giving "unavailable".
    const Case cases[] = {
        {"idle", {}, "idle start:on stop:off replace:on"},
        {"too new while recording", recording_and({{"/databaseTooNew", json(true)}}),
         "unavailable start:companion-unavailable stop:off replace:owner-unavailable", m2},
        {"owner not ready", recording_and({{"/ownerReady", json(false)}}),
         "unavailable start:companion-unavailable stop:off replace:owner-unavailable", m1},
        {"too new and not ready",
         {{"/databaseTooNew", json(true)}, {"/ownerReady", json(false)}},
         "unavailable start:companion-unavailable stop:off replace:owner-unavailable",
         m2},
        {"disabled",
         {{"/status", json("disabled")}},
         "unavailable start:companion-unavailable stop:off replace:owner-unavailable",
         m1},
        {"an unknown status word",
         {{"/status", json("Recording")}},
         "unavailable start:companion-unavailable stop:off replace:owner-unavailable",
         m1},
        {"preparing, with session facts", recording_and({{"/status", json("preparing")}}),
         "starting start:recording-active stop:off replace:recording-starting"},
        {"recording", kRecording, "recording session start:recording-active stop:on replace:recording-active"},
        {"paused", recording_and({{"/status", json("paused")}}),
         "recording session start:recording-active stop:on replace:recording-active"},
        {"stopping", recording_and({{"/status", json("stopping")}}),
         "stopping session start:recording-active stop:off replace:recording-stopping"},
        {"finalization failed", recording_and({{"/status", json("finalization-failed")}}),
         "stopping session start:recording-active stop:on replace:recording-stopping",
         "finalization-failed | Recording could not be finalized | retry-stop"},
        {"signed out is idle", {{"/status", json("signed-out")}}, "idle start:on stop:off replace:on"},
        {"microphone to ask, system audio denied",
         {{"/microphone", json("notDetermined")}, {"/systemAudio", json("denied")}},
         "idle start:permission-required stop:off replace:on",
         "permission-required | " + kM4Microphone + " | request-permission:microphone"},
        {"system audio denied",
         {{"/systemAudio", json("denied")}},
         "idle start:permission-denied stop:off replace:on",
         "permission-denied | System audio permission was denied | open-system-settings:systemAudio"},
        {"microphone unsupported",
         {{"/microphone", json("unsupported")}},
         "idle start:recording-unavailable stop:off replace:on",
         "recording-unavailable | Microphone recording is unavailable | -"},
        {"no output device",
         {{"/audioSources", sources("ready", "device-absent")}},
         "idle start:on stop:off replace:on"},
        {"no devices at all",
         {{"/audioSources", sources("device-absent", "device-absent")}},
         "idle start:recording-unavailable stop:off replace:on",
         device_recheck + std::string(session::kMessageNoAudioDevices) + " | recheck-audio"},
        {"ready sources, microphone denied",
         {{"/audioSources", sources("ready", "ready")}, {"/microphone", json("denied")}},
         "idle start:permission-denied stop:off replace:on",
         "permission-denied | Microphone access is denied. Allow access in system settings, then try again. | "
         "open-system-settings:microphone"},
        {"ready sources, system audio to ask",
         {{"/audioSources", sources("ready", "ready")}, {"/systemAudio", json("notDetermined")}},
         "idle start:permission-required stop:off replace:on",
         "permission-required | Output audio access is required. Allow access to start recording. | "
         "request-permission:systemAudio"},
        {"ready sources, system audio unknown",
         {{"/audioSources", sources("ready", "ready")}, {"/systemAudio", json("restricted")}},
         "idle start:recording-unavailable stop:off replace:on",
         device_recheck + std::string(session::kMessageOutputUnavailable) + " | recheck-audio"},
        {"no microphone, output unusable",
         {{"/audioSources", sources("device-absent", "unavailable")}},
         "idle start:recording-unavailable stop:off replace:on",
         device_recheck + std::string(session::kMessageOutputUnavailable) + " | recheck-audio"},
        {"microphone unusable",
         {{"/audioSources", sources("unavailable", "ready")}},
         "idle start:recording-unavailable stop:off replace:on",
         device_recheck + std::string(session::kMessageMicrophoneUnavailable) + " | recheck-audio"},
        {"fenced, with a permission notice",
         {{"/microphone", json("notDetermined")}, {"/updateFenced", json(true)}},
         "idle start:update-in-progress stop:off replace:on",
         "permission-required | " + kM4Microphone + " | request-permission:microphone"},
        {"client policy blocks the start",
         {{"/clientPolicyBlocksStart", json(true)}},
         "idle start:update-in-progress stop:off replace:on"},
        {"volatile recordings held",
         {{"/retainsVolatileRecordings", json(true)}},
         "idle start:on stop:off replace:owner-unavailable"},
        {"revision 2^53 - 1", {{"/revision", json(9007199254740991)}}, "idle start:on stop:off replace:on"},
        {"revision 2^53", {{"/revision", json(9007199254740992)}}, "refused"},
        {"a summary that adds up", {{"/recordingSummary", summary(3, 1, 2, 3)}}, "idle start:on stop:off replace:on"},
        {"a summary whose phases add to 2", {{"/recordingSummary", summary(3, 1, 2, 2)}}, "refused"},
        {"a summary whose capture counts overflow",
         {{"/recordingSummary", summary(3, 18446744073709551615ULL, 4, 3)}},
         "refused"},
        {"an upper-case account", {{"/accountScopeFingerprint", json(hex64('A'))}}, "refused"},
        {"an account with two prefixes", {{"/accountScopeFingerprint", json("v1:v1:" + hex64())}}, "refused"},
        {"a start time without T while recording", recording_and({{"/startedAt", json("2024-06-15 10:30")}}),
         "refused"},
        {"a start time without T while idle",
         {{"/startedAt", json("2024-06-15 10:30")}},
         "idle start:on stop:off replace:on"},
        {"recording without a session", {{"/status", json("recording")}}, "refused"},
        {"a meeting without an account", recording_and({{"/meetingId", json("meeting-0001")}}), "refused"},
        {"a meeting with an account",
         recording_and({{"/meetingId", json("meeting-0001")}, {"/accountScopeFingerprint", json(hex64())}}),
         "recording session start:recording-active stop:on replace:recording-active"},
        {"recovery pending",
         {{"/bootstrapRecovery", json{{"status", "restartable"}}}, {"/ownerReady", json(false)}},
         "unavailable start:companion-unavailable stop:off replace:owner-unavailable",
         m1},
        {"recovery with a ready owner", {{"/bootstrapRecovery", json{{"status", "restartable"}}}}, "refused"},
        {"recovery while fenced",
         {{"/bootstrapRecovery", json{{"status", "restartable"}}},
          {"/ownerReady", json(false)},
          {"/updateFenced", json(true)}},
         "refused"},
        {"restarting while fenced",
         {{"/bootstrapRecovery", json{{"status", "restarting"}}},
          {"/ownerReady", json(false)},
          {"/updateFenced", json(true)}},
         "unavailable start:companion-unavailable stop:off replace:owner-unavailable",
         m1},
        {"recovery with a session",
         {{"/bootstrapRecovery", json{{"status", "exhausted"}}},
          {"/ownerReady", json(false)},
          {"/sessionId", json("session-0001")}},
         "refused"},
        {"recovery while ready",
         {{"/bootstrapRecovery", json{{"status", "exhausted"}}},
          {"/ownerReady", json(false)},
          {"/status", json("ready")}},
         "refused"},
        {"a plan of no source",
         recording_and({{"/audioSources", sources("ready", "ready")},
                        {"/activeAudioCapturePlan", json{{"microphone", false}, {"systemAudio", false}}}}),
         "refused"},
        {"a plan without sources",
         recording_and({{"/activeAudioCapturePlan", json{{"microphone", true}, {"systemAudio", false}}}}), "refused"},
        {"a plan while idle",
         {{"/audioSources", sources("ready", "ready")},
          {"/activeAudioCapturePlan", json{{"microphone", true}, {"systemAudio", false}}}},
         "refused"},
        {"idle after a full disk stopped the last recording",
         {{"/storageExhaustion", json{{"reason", "disk-full"}, {"keptMs", 19600}}}},
         "idle start:on stop:off replace:on",
         "recording-unavailable | The disk is full, so the recording stopped. 19 seconds of audio was kept and will be "
         "uploaded once there is space again. | -"},
        {"idle after the disk quota stopped an hour's recording",
         {{"/storageExhaustion", json{{"reason", "disk-quota"}, {"keptMs", 3'661'500}}}},
         "idle start:on stop:off replace:on",
         "recording-unavailable | The disk quota is used up, so the recording stopped. 1 hour 1 minute 1 second of "
         "audio "
         "was kept and will be uploaded once there is space again. | -"},
        {"idle after a disk error, under a second kept",
         {{"/storageExhaustion", json{{"reason", "disk-error"}, {"keptMs", 400}}}},
         "idle start:on stop:off replace:on",
         "recording-unavailable | The disk could not be written, so the recording stopped. Less than a second of audio "
         "was "
         "kept and will be uploaded once the disk can be written again. | -"},
        {"idle after a full disk, nothing kept",
         {{"/storageExhaustion", json{{"reason", "disk-full"}, {"keptMs", 0}}}},
         "idle start:on stop:off replace:on",
         "recording-unavailable | The disk is full, so the recording stopped. No audio was kept. | -"},
        {"a permission notice comes before the full disk's",
         {{"/storageExhaustion", json{{"reason", "disk-full"}, {"keptMs", 19600}}}, {"/systemAudio", json("denied")}},
         "idle start:permission-denied stop:off replace:on",
         "permission-denied | System audio permission was denied | open-system-settings:systemAudio"},
        {"a plan with a malformed session, owner not ready",
         recording_and({{"/sessionId", json("s1")},
                        {"/ownerReady", json(false)},
                        {"/audioSources", sources("ready", "ready")},
                        {"/activeAudioCapturePlan", json{{"microphone", true}, {"systemAudio", true}}}}),
         "refused"},
    };
    for (const auto& c : cases) {
        const json facts = facts_with(c.changes);
        const auto read = read_facts(facts);
        // Holds for the refused rows too, so their refusal is known to come from the projection
        // and not from the reader.
        ASSERT_TRUE(read) << c.name;
        const auto state = session::project_state(*read);
        // The string_view makes this a comparison of characters; comparing the two pointers would
        // compare addresses.
        if (std::string_view(c.expected) == "refused") {
            EXPECT_FALSE(state) << c.name;
            continue;
        }
        ASSERT_TRUE(state) << c.name;
        EXPECT_EQ(shown(*state), c.expected) << c.name;
        // The whole text is compared, which also fixes how kept audio is worded. 19600 ms is cut
        // down to 19 seconds. 3661500 ms is 3600 + 60 + 1 seconds with the last 500 ms dropped,
        // giving "1 hour 1 minute 1 second". 400 ms becomes "Less than a second", and 0 becomes
        // "No audio was kept".
        EXPECT_EQ(notice_of(*state), c.notice) << c.name;
        // A state can match both strings and still break a rule between fields that they do not
        // show, so the state's own check runs as well.
        EXPECT_TRUE(session::state_consistent(*state)) << c.name;
        // None of these rows adds eligibility data, and the projection must not make any up. The
        // filter test therefore sets this field by hand.
        EXPECT_FALSE(state->norvalis_eligibility) << c.name;
    }
}

// Looks at the values that the condensed strings leave out, such as ids, counts, the revision and
// the source warning.
TEST(CompanionProjection, CarriesSourcesSessionAccountAndSummaryIntoTheState) {
    // The facts carry a null warning, so the text expected below is the projection's own work.
    const auto output_missing = project(facts_with({{"/audioSources", sources("ready", "device-absent")}}));
    EXPECT_EQ(compact(session::write_json(*output_missing.recording.audio_sources)),
              R"({"microphone":"ready","systemAudio":"device-absent","warning":"No output audio device found. )"
              R"(Only microphone audio will be recorded."})");

    // A running capture reports the plan it records, whatever the sources would allow now.
    const auto microphone_only = project(
        facts_with(recording_and({{"/audioSources", sources("ready", "ready")},
                                  {"/activeAudioCapturePlan", json{{"microphone", true}, {"systemAudio", false}}}})));
    // Both sources are ready in the facts, so this text can only stem from the plan, in which
    // systemAudio is false.
    EXPECT_EQ(microphone_only.recording.audio_sources->warning,
              "No output audio device found. Only microphone audio will be recorded.");

    // These changes have to satisfy the projection together: the meeting comes with an account,
    // and the summary adds up both ways.
    const auto recording = project(facts_with(recording_and({{"/meetingId", json("meeting-0001")},
                                                             {"/accountScopeFingerprint", json("v1:" + hex64())},
                                                             {"/recordingSummary", summary(3, 1, 2, 3)},
                                                             {"/revision", json(77)}})));
    EXPECT_EQ(recording.revision, 77U);
    // The facts gave the account with the prefix "v1:"; the state holds the bare form. One prefix
    // is taken off, and the table above shows a doubled one being refused.
    EXPECT_EQ(recording.account_scope_fingerprint, hex64());
    EXPECT_EQ(recording.recording.session, (session::CompanionRecordingSession{"session-0001", "2024-06-15T10:30:00Z",
                                                                               std::string("meeting-0001")}));
    EXPECT_EQ(recording.recording_summary->stopped, 2U);

    const auto recovery =
        project(facts_with({{"/bootstrapRecovery", json{{"status", "restartable"}}}, {"/ownerReady", json(false)}}));
    EXPECT_EQ(recovery.lifecycle.bootstrap_recovery,
              session::CompanionBootstrapRecovery{session::CompanionBootstrapRecoveryStatus::Restartable});
    // Allowed for a restartable recovery whose owner cannot be replaced. The checks that follow
    // take away one condition at a time: the attempts are exhausted, there is no recovery at all,
    // or replacement is allowed.
    EXPECT_TRUE(session::bootstrap_restart_allowed(recovery));
    EXPECT_FALSE(session::bootstrap_restart_allowed(
        project(facts_with({{"/bootstrapRecovery", json{{"status", "exhausted"}}}, {"/ownerReady", json(false)}}))));
    EXPECT_FALSE(session::bootstrap_restart_allowed(project(idle_facts())));
    // Built by hand because the projection blocks replacement while a recovery is pending. An
    // allowed replacement has no blocked reason, hence the nullopt.
    auto replaceable = recovery;
    replaceable.lifecycle.replacement = {true, std::nullopt};
    EXPECT_FALSE(session::bootstrap_restart_allowed(replaceable));

    // The parts the application could not reach pass through with its own
    // reasons, written and read back the same way; without any the state
    // has no such member.
    const json unreachable = json::array({json{{"part", "sound-server"}, {"reason", "Connection refused"}},
                                          json{{"part", "recording-store"}, {"reason", "/x/db: is a FIFO"}}});
    const auto degraded = project(facts_with({{"/unavailable", unreachable}}));
    // Has to stop on a wrong size, because element 0 is read next.
    ASSERT_EQ(degraded.unavailable.size(), 2U);
    EXPECT_EQ(degraded.unavailable[0],
              (session::CompanionUnavailable{session::CompanionUnavailablePart::SoundServer, "Connection refused"}));
    EXPECT_EQ(session::write_json(degraded)["unavailable"], unreachable);
    // Ties the two writers together: the direct text must equal the compact dump of the JSON
    // value, including member order and omitted members.
    EXPECT_EQ(session::write_text(degraded), compact(session::write_json(degraded)));
    // Compares the read result with the state directly. A refused read holds an error and compares
    // unequal, so no separate check for success is needed.
    EXPECT_EQ(session::read_document<session::CompanionState>(session::write_json(degraded)), degraded);
    EXPECT_FALSE(session::write_json(project(idle_facts())).contains("unavailable"));
}

// Covers the reader alone; nothing is projected, so facts that the projection would refuse can
// pass here, such as a recovery next to a ready owner. Enumerations may come as a word or as a
// position. What is not recognised depends on the field: a status or a permission becomes Unknown,
// while a source status, an unavailable part or a storage reason makes the whole document refused.
TEST(CompanionProjection, ReadsTheFactsAsTheCBoundaryGivesThem) {
    // An expected Unknown and a missing status are different outcomes: with Unknown the facts are
    // accepted, without a status they are refused. The microphone defaults to Granted, as in the
    // idle facts, so just the rows that change it name another word.
    struct Case {
        const char* name;
        json facts;
        std::optional<session::CompanionCaptureStatus> status;  // none: refused
        session::PermissionWord microphone = session::PermissionWord::Granted;
    };
    using Status = session::CompanionCaptureStatus;
    using Word = session::PermissionWord;
    // One element for each of the 18 fields, in the order the reader expects; the number 1 is the
    // revision and "idle" the status. Optional fields may be null, but the booleans are spelled
    // out because null is refused for them. A change to the order or number of fields has to be
    // made here as well.
    json positional = json::array({nullptr, 1, "idle", nullptr, nullptr, nullptr, "granted", "granted", nullptr,
                                   nullptr, true, false, nullptr, false, false, false, nullptr, nullptr});
    json positional_short = positional;
    // Removes the last null, leaving 17 elements. The array form needs its full length even where
    // the missing element would have been null.
    positional_short.erase(positional_short.size() - 1);
    // Status positions run up to 21, Completed. 22 gives Unknown, and so does
    // 18446744073709551615, which must not be narrowed into some valid position; -1 and 1.5 are
    // refused as not being unsigned integers. Null stands for absence in optional fields such as
    // sessionId, but not in booleans with a default such as databaseTooNew. A keptMs of 2^53 is
    // refused here by the reader, whereas a revision of 2^53 gets past it and is refused by the
    // projection.
    const Case cases[] = {
        {"the idle facts", idle_facts(), Status::Idle},
        {"a status in other letter case", facts_with({{"/status", json("Recording")}}), Status::Unknown},
        {"a status by position", facts_with({{"/status", json(3)}}), Status::Recording},
        {"the last status position", facts_with({{"/status", json(21)}}), Status::Completed},
        {"a status position past the list", facts_with({{"/status", json(22)}}), Status::Unknown},
        {"a huge status position", facts_with({{"/status", json(18446744073709551615ULL)}}), Status::Unknown},
        {"a negative status position", facts_with({{"/status", json(-1)}}), std::nullopt},
        {"a fractional status position", facts_with({{"/status", json(1.5)}}), std::nullopt},
        {"a status that is a boolean", facts_with({{"/status", json(true)}}), std::nullopt},
        {"a null status", facts_with({{"/status", json(nullptr)}}), std::nullopt},
        {"a restricted microphone", facts_with({{"/microphone", json("restricted")}}), Status::Idle, Word::Unknown},
        {"a microphone by position", facts_with({{"/microphone", json(2)}}), Status::Idle, Word::NotDetermined},
        {"a microphone position past the list", facts_with({{"/microphone", json(4)}}), Status::Idle, Word::Unknown},
        {"too new given as null", facts_with({{"/databaseTooNew", json(nullptr)}}), std::nullopt},
        {"volatile given as null", facts_with({{"/retainsVolatileRecordings", json(nullptr)}}), std::nullopt},
        {"a session id given as null", facts_with({{"/sessionId", json(nullptr)}}), Status::Idle},
        {"without revision", facts_with({{"/revision", std::nullopt}}), std::nullopt},
        {"without status", facts_with({{"/status", std::nullopt}}), std::nullopt},
        {"without microphone", facts_with({{"/microphone", std::nullopt}}), std::nullopt},
        {"without systemAudio", facts_with({{"/systemAudio", std::nullopt}}), std::nullopt},
        {"without ownerReady", facts_with({{"/ownerReady", std::nullopt}}), std::nullopt},
        {"without updateFenced", facts_with({{"/updateFenced", std::nullopt}}), std::nullopt},
        {"an unknown key", facts_with({{"/recordingState", json("idle")}}), std::nullopt},
        {"a negative revision", facts_with({{"/revision", json(-1)}}), std::nullopt},
        {"a summary without blocked",
         facts_with({{"/recordingSummary", changed_at(summary(0, 0, 0, 0), "/blocked", std::nullopt)}}), std::nullopt},
        {"a summary with an extra key",
         facts_with({{"/recordingSummary", changed_at(summary(0, 0, 0, 0), "/other", json(0))}}), std::nullopt},
        {"a source status by position", facts_with({{"/audioSources", json{{"microphone", 1}, {"systemAudio", 0}}}}),
         Status::Idle},
        {"a source status past the list", facts_with({{"/audioSources", json{{"microphone", 5}, {"systemAudio", 0}}}}),
         std::nullopt},
        {"a source status in other letter case", facts_with({{"/audioSources", sources("Ready", "ready")}}),
         std::nullopt},
        {"a recovery status by position", facts_with({{"/bootstrapRecovery", json{{"status", 2}}}}), Status::Idle},
        {"an eligibility cache object", facts_with({{"/norvalisEligibilityCache", json{{"platform", "macos"}}}}),
         Status::Idle},
        {"an eligibility cache that is a string", facts_with({{"/norvalisEligibilityCache", json("macos")}}),
         std::nullopt},
        {"an unreachable part the facts do not know",
         facts_with({{"/unavailable", json::array({json{{"part", "camera"}, {"reason", "gone"}}})}}), std::nullopt},
        {"an unreachable part without its reason",
         facts_with({{"/unavailable", json::array({json{{"part", "system-bus"}}})}}), std::nullopt},
        {"a storage stop of a reason the facts do not know",
         facts_with({{"/storageExhaustion", json{{"reason", "disk-slow"}, {"keptMs", 1}}}}), std::nullopt},
        {"a storage stop kept 2^53 ms",
         facts_with({{"/storageExhaustion", json{{"reason", "disk-full"}, {"keptMs", 9007199254740992}}}}),
         std::nullopt},
        {"a storage stop given as null", facts_with({{"/storageExhaustion", json(nullptr)}}), Status::Idle},
        {"all fields by position", positional, Status::Idle},
        {"by position without the last optional field", positional_short, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto facts = read_facts(c.facts);
        // No expected status means that the facts must be refused, and then there are no fields to
        // compare.
        if (!c.status) {
            EXPECT_FALSE(facts) << c.name;
            continue;
        }
        ASSERT_TRUE(facts) << c.name;
        EXPECT_EQ(facts->status, *c.status) << c.name;
        EXPECT_EQ(facts->microphone, c.microphone) << c.name;
    }

    const auto defaults = read_facts(idle_facts());
    EXPECT_FALSE(defaults->database_too_new);
    EXPECT_FALSE(defaults->retains_volatile_recordings);
    EXPECT_FALSE(defaults->client_policy_blocks_start);
    // Compares whole documents, so an element in the wrong slot is noticed even where the table
    // looks at just the status and the microphone.
    EXPECT_EQ(read_facts(positional), defaults);

    // The table accepts these positions without looking at what they turn into. Here source
    // position 1 has to mean DeviceAbsent and recovery position 2 Exhausted.
    const auto by_position = read_facts(facts_with(
        {{"/audioSources", json{{"microphone", 1}, {"systemAudio", 0}}}, {"/bootstrapRecovery", json{{"status", 2}}}}));
    EXPECT_EQ(by_position->audio_sources->microphone, session::CompanionAudioSourceStatus::DeviceAbsent);
    EXPECT_EQ(by_position->bootstrap_recovery->status, session::CompanionBootstrapRecoveryStatus::Exhausted);
    const auto with_cache = read_facts(facts_with({{"/norvalisEligibilityCache", json{{"platform", "macos"}}}}));
    // The cache is kept as compact JSON text and not as a typed document, so it is compared with a
    // string.
    EXPECT_EQ(with_cache->norvalis_eligibility_cache, R"({"platform":"macos"})");
}

// Filtering must not merely hide fields: where a hidden field explained the state, the controls
// and the notice have to change with it.
TEST(CompanionProjection, FiltersTheStateForWhatAClientNegotiated) {
    const auto all = all_capabilities();
    // Lacks a single capability, so the differences in the views below come from the audio sources
    // alone.
    const auto old_client = without(all, {Cap::RecordingAudioSourcesV1});

    const auto output_missing = project(facts_with({{"/audioSources", sources("ready", "device-absent")}}));
    // In the full state start is on, with a warning that just the microphone will be recorded.
    // This client's view has no audio_sources to carry that warning, so start is turned off and
    // the notice asks for an update.
    const auto old_view = session::filter_state(output_missing, old_client);
    EXPECT_EQ(shown(old_view), "idle start:recording-unavailable stop:off replace:on");
    EXPECT_EQ(notice_of(old_view),
              "recording-unavailable | " + std::string(session::kMessageUpdateForAudioSource) + " | -");
    EXPECT_FALSE(old_view.recording.audio_sources);
    // With the full set of capabilities the state comes through unchanged, compared as a whole.
    EXPECT_EQ(session::filter_state(output_missing, all), output_missing);

    const auto both_ready = project(facts_with({{"/audioSources", sources("ready", "ready")}}));
    // Nothing is missing from the recording here, so start stays on and the sources are simply
    // removed.
    const auto old_ready = session::filter_state(both_ready, old_client);
    EXPECT_EQ(shown(old_ready), "idle start:on stop:off replace:on");
    EXPECT_FALSE(old_ready.recording.audio_sources);

    const auto no_devices = project(facts_with({{"/audioSources", sources("device-absent", "device-absent")}}));
    // Start was already blocked, so the message stays. The action "recheck-audio", which the
    // projection gives for the same facts, is replaced by none.
    EXPECT_EQ(notice_of(session::filter_state(no_devices, old_client)),
              "recording-unavailable | " + std::string(session::kMessageNoAudioDevices) + " | -");

    auto with_extras =
        project(facts_with({{"/bootstrapRecovery", json{{"status", "restartable"}}}, {"/ownerReady", json(false)}}));
    // A default value is enough, since the checks below ask only whether the field is present.
    with_extras.norvalis_eligibility = session::CompanionNorvalisEligibility{};
    // Control alone brings neither eligibility nor recovery; both are removed from the view,
    // although the state still carries them.
    const auto bare = session::filter_state(with_extras, session::CompanionCapabilities{Cap::RecordingControlV2});
    EXPECT_FALSE(bare.norvalis_eligibility);
    EXPECT_FALSE(bare.lifecycle.bootstrap_recovery);
    const auto full = session::filter_state(with_extras, all);
    EXPECT_TRUE(full.norvalis_eligibility);
    EXPECT_TRUE(full.lifecycle.bootstrap_recovery);
}

// filter_settings_state edits its argument in place and returns whether the request's account
// matches that of the settings. The first part checks both effects, the second the account
// comparison on its own.
TEST(CompanionProjection, ChecksAndCutsSettingsForTheRequestAndTheClient) {
    struct Case {
        const char* name;
        std::optional<std::string> expected_account;
        session::CompanionCapabilities capabilities;
        session::CompanionSettingsStatus status;
        const char* written;  // nullptr: refused
    };
    session::CompanionSettingsState settings;
    settings.account_scope_fingerprint = hex64();
    settings.revision = 4;
    // Starts as true so that the saving and unavailable rows can show the filter turning it off.
    settings.can_update = true;
    // The single false sits in a different place in each list: meeting detection among the values,
    // sound effects in the availability below. Mixing up the two lists would therefore show in the
    // written text.
    settings.values = {true, false, true};
    settings.availability = {true, true, false};
    const auto all = all_capabilities();
    // A request without an account is refused, not taken to mean any account. Capabilities decide
    // which settings remain: with reminders alone, one member is left in each object, and with an
    // empty set both objects are still written, but empty.
    const Case cases[] = {
        {"the same account, prefixed", "v1:" + hex64(), all, session::CompanionSettingsStatus::Ready,
         R"({"availability":{"meetingDetection":true,"reminders":true,"soundEffects":false},"canUpdate":true,)"
         R"("values":{"calendarRemindersEnabled":true,"meetingDetectionEnabled":false,"soundEffectsEnabled":true}})"},
        {"no account in the request", std::nullopt, all, session::CompanionSettingsStatus::Ready, nullptr},
        {"another account", hex64('b'), all, session::CompanionSettingsStatus::Ready, nullptr},
        {"only reminders negotiated",
         hex64(),
         {Cap::RecordingControlV2, Cap::SettingsV2, Cap::SettingsRemindersV1},
         session::CompanionSettingsStatus::Ready,
         R"({"availability":{"reminders":true},"canUpdate":true,"values":{"calendarRemindersEnabled":true}})"},
        {"saving",
         hex64(),
         {},
         session::CompanionSettingsStatus::Saving,
         R"({"availability":{},"canUpdate":false,"values":{}})"},
        {"unavailable",
         hex64(),
         {},
         session::CompanionSettingsStatus::Unavailable,
         R"({"availability":{},"canUpdate":false,"values":{}})"},
    };
    for (const auto& c : cases) {
        // A copy for each row, because the filter cuts members out of the value and the next row
        // needs them again.
        auto value = settings;
        value.status = c.status;
        const bool accepted = session::filter_settings_state(value, c.expected_account, c.capabilities);
        ASSERT_EQ(accepted, c.written != nullptr) << c.name;
        if (!accepted) {
            // After a refusal the values must be as they were before the call, not partly cut.
            EXPECT_EQ(value.values, settings.values) << c.name;
            continue;
        }
        json written = session::write_json(value);
        // Stays in the bare form even when the request named the account with a prefix.
        EXPECT_EQ(written["accountScopeFingerprint"], hex64()) << c.name;
        // Removes the members that do not depend on the capabilities, so the expected texts can
        // stay short and show just the parts being cut.
        written.erase("accountScopeFingerprint");
        written.erase("revision");
        written.erase("status");
        EXPECT_EQ(compact(written), c.written) << c.name;
    }

    struct Scope {
        std::optional<std::string> expected;
        std::string actual;
        bool matches;
    };
    // The prefix is accepted on the expected side only, and once: "v1:" before a bare account
    // matches, but a prefixed actual value or a doubled prefix does not. The upper-case pair is
    // equal character for character and still fails, so the form is checked as well as equality. A
    // missing expected account matches nothing here.
    const Scope scopes[] = {
        {hex64(), hex64(), true},          {"v1:" + hex64(), hex64(), true}, {std::nullopt, hex64(), false},
        {hex64(), "v1:" + hex64(), false}, {hex64('A'), hex64('A'), false},  {"v1:v1:" + hex64(), hex64(), false},
    };
    for (const auto& s : scopes) {
        EXPECT_EQ(session::account_scope_matches(s.expected, s.actual), s.matches)
            << s.expected.value_or("(none)") << " / " << s.actual;
    }
}
