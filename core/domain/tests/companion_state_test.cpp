/*
 * Checks how a companion state becomes JSON and how strictly it is read back. Two builders supply
 * the states: a minimal idle one, paired with its exact text, and a full one that the later tables
 * alter in one place or a few. The value writer is compared with literal text and by round trip,
 * and then serves as the yardstick for the writer that produces text directly. The last two tests
 * run altered documents through the reader row by row and look at whether it succeeds. The
 * builders return a fresh state per call, so changes in one case do not reach another.
 */
#include "norvalis/domain/companion_state.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"
#include "json_change.hpp"
#include "norvalis/support/json.hpp"

namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;

namespace {

using fixtures::compact;
using fixtures::parse;

// Permissions granted, start enabled, replacement allowed, revision 1.
session::CompanionState built_idle_state() {
    session::CompanionState state;
    // Members not set here keep their defaults. kIdle spells out the result, so a change to this
    // builder or to a default that gets written must be matched there.
    state.revision = 1;
    state.recording.phase = session::CompanionRecordingPhase::Idle;
    state.recording.controls.start.enabled = true;
    state.recording.controls.stop.enabled = false;
    state.recording.permissions.microphone = {session::CompanionPermissionStatus::Granted, false};
    state.recording.permissions.system_audio = {session::CompanionPermissionStatus::Granted, false};
    state.lifecycle.replacement.allowed = true;
    return state;
}

// Keys stand in alphabetical order, and absent optionals come in two forms. Some are written as
// null, such as session, notice and blockedReason; others are left out entirely, such as
// norvalisEligibility, recordingSummary, audioSources and bootstrapRecovery. Moving a member from
// one form to the other changes this text.
const std::string kIdle =
    R"({"accountScopeFingerprint":null,"lifecycle":{"replacement":{"allowed":true,"blockedReason":null}},)"
    R"("recording":{"controls":{"start":{"disabledReason":null,"enabled":true},"stop":{"enabled":false}},)"
    R"("notice":null,"permissions":{"microphone":{"canRequest":false,"status":"granted"},)"
    R"("systemAudio":{"canRequest":false,"status":"granted"}},"phase":"idle","session":null},"revision":1})";

// The version texts are the same for every update, so the status alone tells one update from
// another.
session::CompanionEligibilityUpdate update(session::CompanionEligibilityUpdateStatus status) {
    return {status, "1.2.0", "1.0.0", "1.1.0"};
}

// Every optional member given, every record present.
session::CompanionState full_state() {
    // Starts from the idle state and overwrites it, so anything not touched below, such as the
    // granted microphone permission, comes from there.
    session::CompanionState state = built_idle_state();
    state.revision = 42;
    state.account_scope_fingerprint = std::string(64, 'f');
    session::CompanionNorvalisEligibilityDecision decision;
    decision.can_use_norvalis = false;
    decision.reason = session::CompanionEligibilityReason::AppUpdate;
    decision.service_capacity = session::CompanionEligibilityCapacity::Warning;
    decision.plugin_availability = session::CompanionEligibilityAvailability::ComingSoon;
    // Three different statuses, so that records read into one another's places would make the
    // round trip comparison fail.
    decision.required_updates = {update(session::CompanionEligibilityUpdateStatus::Required),
                                 update(session::CompanionEligibilityUpdateStatus::None),
                                 update(session::CompanionEligibilityUpdateStatus::Warning)};
    decision.platform = session::CompanionEligibilityPlatform::Windows;
    decision.client = {"2.0.0", std::string("3.1.0")};
    state.norvalis_eligibility =
        session::CompanionNorvalisEligibility{session::CompanionEligibilityStatus::Resolved, decision};
    state.recording.phase = session::CompanionRecordingPhase::Recording;
    state.recording.session =
        session::CompanionRecordingSession{"session-0001", "2024-06-15T10:30:00Z", std::string("meeting-1")};
    state.recording.controls.start = {false, session::CompanionStartDisabledReason::RecordingActive};
    state.recording.controls.stop.enabled = true;
    state.recording.permissions.system_audio = {session::CompanionPermissionStatus::Promptable, true};
    state.recording.notice = session::CompanionRecordingNotice{
        session::CompanionRecordingNoticeKind::PermissionRequired, "Allow system audio",
        session::CompanionRequestPermissionAction{session::CompanionPermissionKind::SystemAudio}};
    state.recording.audio_sources = session::CompanionAudioSources{session::CompanionAudioSourceStatus::Ready,
                                                                   session::CompanionAudioSourceStatus::DeviceAbsent,
                                                                   std::string("No output device")};
    // The first number is the sum of the other eight: six ones, a two and a one make 9. The
    // writers do not depend on that sum, since a later case raises the total alone.
    state.recording_summary = session::CompanionRecordingSummary{9, 1, 1, 1, 1, 1, 1, 2, 1};
    state.lifecycle.replacement = {false, session::CompanionReplacementBlockedReason::RecordingActive};
    state.lifecycle.bootstrap_recovery =
        session::CompanionBootstrapRecovery{session::CompanionBootstrapRecoveryStatus::Exhausted};
    return state;
}

// Works on its own copy and goes down through objects only: an array is returned as it is, with
// any nulls inside it. For example, {"allowed":true,"blockedReason":null} becomes
// {"allowed":true}. An object whose members are all null stays as an empty object instead of
// vanishing.
json without_nulls(json value) {
    if (value.is_object()) {
        json out = json::object();
        for (auto& [key, member] : value.items()) {
            if (!member.is_null()) out[key] = without_nulls(member);
        }
        return out;
    }
    return value;
}

}  // namespace

TEST(CompanionState, WritesTheIdleStateExactlyAndReadsItBack) {
    const json written = session::write_json(built_idle_state());
    EXPECT_EQ(compact(written), kIdle);

    const auto read = session::read_document<session::CompanionState>(written);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, built_idle_state());

    // For the optional members, a missing key must read the same as an explicit null, so both
    // documents have to give an equal state.
    const auto read_without_nulls = session::read_document<session::CompanionState>(without_nulls(written));
    ASSERT_TRUE(read_without_nulls) << read_without_nulls.error().message;
    EXPECT_EQ(*read_without_nulls, built_idle_state());
}

TEST(CompanionState, WritesEveryMemberAndReadsTheSameDocumentBack) {
    const json written = session::write_json(full_state());
    // Objects iterate in sorted key order, so the joined names form one predictable text. The
    // space after each name is why the expected text ends in a space.
    std::string keys;
    for (const auto& [key, member] : written.items()) keys += key + " ";
    EXPECT_EQ(keys, "accountScopeFingerprint lifecycle norvalisEligibility recording recordingSummary revision ");
    EXPECT_EQ(compact(written["recording"]["notice"]["action"]),
              R"({"kind":"request-permission","permission":"systemAudio"})");
    // Enum words do not share one spelling style: these two use underscores, while action kinds
    // use hyphens and the permission name systemAudio is in camel case. A common conversion rule
    // for all enums would break one of them.
    EXPECT_EQ(written["norvalisEligibility"]["decision"]["pluginAvailability"], "coming_soon");
    EXPECT_EQ(written["norvalisEligibility"]["decision"]["reason"], "app_update");

    // Comparing with a newly built full state reveals a member that is written but not read, or
    // read into the wrong place. The idle round trip cannot show this for members it lacks.
    const auto read = session::read_document<session::CompanionState>(written);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, full_state());
}

// The text writer must give, byte for byte, what the value writer and a
// compact dump give: states with each optional part present or absent, every
// notice action form, and strings that need escapes. The same again with the
// member texts written ahead from the state itself and from the full state,
// which most cases differ from in their recording or lifecycle: a text
// written ahead is taken only for a member that did not change.
TEST(CompanionState, WritesTheSameTextWithoutBuildingTheValue) {
    struct Case {
        const char* name;
        session::CompanionState state;
    };
    std::vector<Case> cases = {{"idle", built_idle_state()}, {"everything given", full_state()}};
    // Takes a full state, lets the given function alter it and stores the result. The changes may
    // therefore dereference optionals such as the notice or the decision without a check, because
    // full_state() has filled them.
    auto add = [&](const char* name, auto change) {
        session::CompanionState state = full_state();
        change(state);
        cases.push_back({name, std::move(state)});
    };
    add("no eligibility decision, no reason", [](session::CompanionState& s) {
        // The empty braces leave the decision optional unset; they do not create a decision with
        // default members.
        s.norvalis_eligibility = session::CompanionNorvalisEligibility{session::CompanionEligibilityStatus::Error, {}};
    });
    add("decision without reason or vexil version", [](session::CompanionState& s) {
        s.norvalis_eligibility->decision->reason.reset();
        s.norvalis_eligibility->decision->client.vexil_version.reset();
        s.norvalis_eligibility->decision->can_use_norvalis = true;
    });
    add("open-system-settings action", [](session::CompanionState& s) {
        s.recording.notice->action =
            session::CompanionOpenSystemSettingsAction{session::CompanionPermissionKind::Microphone};
    });
    // This action and the next one carry no permission, so their written form has the kind alone.
    add("retry-stop action",
        [](session::CompanionState& s) { s.recording.notice->action = session::CompanionRetryStopAction{}; });
    add("recheck-audio action",
        [](session::CompanionState& s) { s.recording.notice->action = session::CompanionRecheckAudioAction{}; });
    add("notice without action, sources without warning", [](session::CompanionState& s) {
        // Clears only the inner optionals. The notice and the audio sources remain, which
        // exercises an absent part inside a record that is present.
        s.recording.notice->action.reset();
        s.recording.audio_sources->warning.reset();
    });
    add("session without meeting, no summary, no recovery", [](session::CompanionState& s) {
        s.recording.session->meeting_id.reset();
        s.recording_summary.reset();
        s.lifecycle.bootstrap_recovery.reset();
    });
    add("strings that need escapes", [](session::CompanionState& s) {
        // Covers quotes, a backslash, control bytes with and without a short escape, two-byte and
        // four-byte UTF-8, and the delete byte. The space after \x01 matters: without it the
        // letters of "caf" are hex digits and would be taken into the escape.
        s.recording.notice->message = "Say \"yes\"\\ then\n\t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f";
        s.recording.audio_sources->warning = std::string("line\r\nbreak");
        // JSON allows a slash to be escaped but does not require it, so the two writers have to
        // make the same choice.
        s.account_scope_fingerprint = std::string("</script>");
    });
    add("largest revision and counts", [](session::CompanionState& s) {
        // 18446744073709551615 does not fit a signed 64-bit integer and would lose digits as a
        // double, so a writer that goes through either type fails here.
        s.revision = std::numeric_limits<std::uint64_t>::max();
        s.recording_summary->total = std::numeric_limits<std::uint64_t>::max();
    });
    const session::CompanionState full = full_state();
    // The texts belong to this very state, and the two are passed together: the writer needs the
    // state to tell which members still match their text.
    const auto full_texts = session::write_member_texts(full);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = compact(session::write_json(c.state));
        EXPECT_EQ(session::write_text(c.state), expected);
        // Nothing differs from the state the texts came from, so reusing them must not alter the
        // output.
        EXPECT_EQ(session::write_text(c.state, c.state, session::write_member_texts(c.state)), expected);
        // Here a stale text would show. In the retry-stop case, reusing the full state's recording
        // text would bring back the request-permission action.
        EXPECT_EQ(session::write_text(c.state, full, full_texts), expected);
    }
    // Compares with the literal as well, since the loop only proves that the writers agree with
    // each other.
    EXPECT_EQ(session::write_text(built_idle_state()), kIdle);
}

TEST(CompanionState, ReadsEveryNoticeActionForm) {
    struct Case {
        const char* action;
        std::optional<session::CompanionRecordingNoticeAction> expected;  // none: the read fails
        // The text expected when the action is written again. Rows that must fail do not use it,
        // as the loop moves on first.
        const char* written;
    };
    // Unlike the other records, an action tolerates keys it does not need: hint, extra and even a
    // permission beside retry-stop are ignored and are gone when it is written again. The kind may
    // come after other keys but must match exactly, case included. A kind that needs a permission
    // fails when that is missing, null or misspelled.
    const Case cases[] = {
        {R"({"kind":"request-permission","permission":"microphone"})",
         session::CompanionRequestPermissionAction{session::CompanionPermissionKind::Microphone},
         R"({"kind":"request-permission","permission":"microphone"})"},
        {R"({"kind":"open-system-settings","permission":"systemAudio","hint":{"deep":[1]}})",
         session::CompanionOpenSystemSettingsAction{session::CompanionPermissionKind::SystemAudio},
         R"({"kind":"open-system-settings","permission":"systemAudio"})"},
        {R"({"permission":"microphone","kind":"retry-stop"})", session::CompanionRetryStopAction{},
         R"({"kind":"retry-stop"})"},
        {R"({"kind":"recheck-audio","extra":null})", session::CompanionRecheckAudioAction{},
         R"({"kind":"recheck-audio"})"},
        {R"({"kind":"request-permission"})", std::nullopt, ""},
        {R"({"kind":"request-permission","permission":"system-audio"})", std::nullopt, ""},
        {R"({"kind":"request-permission","permission":null})", std::nullopt, ""},
        {R"({"permission":"microphone"})", std::nullopt, ""},
        {R"({"kind":"retry"})", std::nullopt, ""},
        {R"({"kind":"Retry-Stop"})", std::nullopt, ""},
        {R"(["retry-stop"])", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto read = session::read_document<session::CompanionRecordingNoticeAction>(parse(c.action));
        // Failing rows end here, before either optional result is dereferenced.
        if (!c.expected) {
            EXPECT_FALSE(read) << c.action;
            continue;
        }
        ASSERT_TRUE(read) << c.action << ": " << read.error().message;
        EXPECT_EQ(*read, *c.expected) << c.action;
        EXPECT_EQ(compact(session::write_json(*read)), c.written) << c.action;
    }
}

TEST(CompanionState, ReadsStrictlyMemberByMember) {
    // Each row changes the fully populated state at one place; "remove" leaves the key out.
    struct Case {
        const char* name;
        // A JSON pointer into the written full state. Rows for unlisted keys name a key that the
        // state does not have.
        const char* pointer;
        // json(nullptr) and std::nullopt are different changes: the first puts a null in the
        // document, the second takes the key away.
        std::optional<json> value;  // none: remove the member
        bool reads;
    };
    // The largest 64-bit unsigned value, the top of the revision range; the row with -1 lies just
    // below the bottom.
    const json big = json(18446744073709551615ull);
    // Numbers are judged by their JSON kind, not their value: 1.0 and 1e1 are whole but parse as
    // floating point, so they fail. Null is accepted for optional members and refused for required
    // ones. Unlisted keys are refused at any depth tried here, and enum words must match their
    // exact spelling, so coming_soon reads while comingSoon and coming-soon do not.
    const Case cases[] = {
        {"revision 0", "/revision", json(0), true},
        {"largest revision", "/revision", big, true},
        {"revision -1", "/revision", json(-1), false},
        {"revision 1.5", "/revision", json(1.5), false},
        {"revision 1.0", "/revision", json(1.0), false},
        {"revision as text", "/revision", json("1"), false},
        {"revision null", "/revision", json(nullptr), false},
        {"without revision", "/revision", std::nullopt, false},
        {"key differing from revision in case", "/Revision", json(1), false},
        {"unlisted key in recording", "/recording/extra", json(true), false},
        {"unlisted key in a permission", "/recording/permissions/microphone/granted", json(true), false},
        {"unlisted key in the summary", "/recordingSummary/paused", json(0), false},
        {"eligibility null", "/norvalisEligibility", json(nullptr), true},
        {"summary null", "/recordingSummary", json(nullptr), true},
        {"meetingId null", "/recording/session/meetingId", json(nullptr), true},
        {"vexilVersion null", "/norvalisEligibility/decision/client/vexilVersion", json(nullptr), true},
        {"decision without reason", "/norvalisEligibility/decision/reason", std::nullopt, true},
        {"decision without client", "/norvalisEligibility/decision/client", std::nullopt, false},
        {"summary without one count", "/recordingSummary/blocked", std::nullopt, false},
        {"summary count with an exponent", "/recordingSummary/total", parse("1e1"), false},
        {"update without warningVersion", "/norvalisEligibility/decision/requiredUpdates/app/warningVersion",
         std::nullopt, false},
        {"coming_soon", "/norvalisEligibility/decision/pluginAvailability", json("coming_soon"), true},
        {"comingSoon", "/norvalisEligibility/decision/pluginAvailability", json("comingSoon"), false},
        {"coming-soon", "/norvalisEligibility/decision/pluginAvailability", json("coming-soon"), false},
        {"appUpdate", "/norvalisEligibility/decision/reason", json("appUpdate"), false},
        {"platform macos", "/norvalisEligibility/decision/platform", json("macos"), true},
        {"platform linux", "/norvalisEligibility/decision/platform", json("linux"), false},
        {"phase Idle", "/recording/phase", json("Idle"), false},
        {"permission status unknown", "/recording/permissions/microphone/status", json("unknown"), true},
        {"permission status notDetermined", "/recording/permissions/microphone/status", json("notDetermined"), false},
        {"required member null", "/recording/controls/start/enabled", json(nullptr), false},
        {"boolean given as 1", "/recording/controls/stop/enabled", json(1), false},
        {"text given as a number", "/recording/session/id", json(7), false},
        {"record given as an array", "/lifecycle/replacement", parse("[true,null]"), false},
        {"without lifecycle", "/lifecycle", std::nullopt, false},
        {"audio source word", "/recording/audioSources/systemAudio", json("permission-required"), true},
        {"audio source in camel case", "/recording/audioSources/systemAudio", json("deviceAbsent"), false},
        {"bootstrap status restarting", "/lifecycle/bootstrapRecovery/status", json("restarting"), true},
        {"blocked reason owner-unavailable", "/lifecycle/replacement/blockedReason", json("owner-unavailable"), true},
        {"blocked reason unknown", "/lifecycle/replacement/blockedReason", json("update-in-progress"), false},
    };
    const json base = session::write_json(full_state());
    // The unchanged document must read first; otherwise the rows that expect failure would pass
    // for a reason unrelated to their change.
    ASSERT_TRUE(session::read_document<session::CompanionState>(base));
    for (const auto& c : cases) {
        // Every row starts from the same constant base, so changes do not add up from row to row.
        const json changed = changed_at(base, c.pointer, c.value);
        const auto read = session::read_document<session::CompanionState>(changed);
        // The error message is fetched only when the read failed, as a successful result holds no
        // error.
        EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error().message);
    }
    // A valid state wrapped in a one-element array is still refused: the top level must be the
    // object itself.
    EXPECT_FALSE(session::read_document<session::CompanionState>(json::array({base})));
}
