/*
 * Pins the canonical JSON, the version rules and the refusal messages of capture start, stop and
 * audio binding requests. Small builders supply a valid request, a table case changes part of it,
 * and outcome_text turns the result into "ok" or the error message, so that whole strings are
 * compared. Stored start text is also read through the wire reader, rebuilt and printed again, and
 * must come back as the same bytes. The builders and the JSON constants repeat the same values and
 * have to be changed together.
 */
#include "capture_requests.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema_fixture.hpp"

namespace hc = norvalis::store::host_contract;
namespace st = norvalis::store;
namespace fx = norvalis::store::testing;
using st::StoreError;
using st::StoreErrorKind;

namespace {

// The prefix and 64 lower-case hex characters. The same shape with upper-case letters is refused
// by the wire reader further down.
const std::string kFingerprint = "v1:" + std::string(64, 'b');

// Start and stop use the same ids, so the two command texts below differ in kind alone. The
// session is a pair of id and generation, here s-1 and 7.
hc::LifecycleCommand command(hc::LifecycleKind kind = hc::LifecycleKind::Start) {
    return {"cmd-1", "meet-1", {"s-1", 7}, 1700, kind};
}

// Protocol version 1, then five flags. The fixed false at the end is the transport flag in the
// canonical text.
hc::HostCapabilitySnapshot capabilities(bool microphone = true, bool system_audio = true) {
    return {1, {microphone, system_audio, true, true, false}};
}

// A microphone is part of every plan built here, while system audio is optional. One channel
// against two lets a test see if the two formats were swapped.
st::CanonicalCapturePlan plan(bool with_system = true) {
    st::CanonicalCapturePlan p{"mic-1", {48000, 1}, std::nullopt};
    if (with_system) p.system_audio = st::SystemAudioPlan{"sys-1", {48000, 2}};
    return p;
}

// The three empty optionals are the originating scope, the scope authority version and the live
// observation. Version 1 prints the first as null and refuses a request that sets either of the
// others.
st::CanonicalStartRequest start_v1() {
    return {1,
            "req-1",
            command(),
            "Weekly sync",
            "session-abc_1+x.wav",
            "2024-05-01T10:00:00Z",
            std::nullopt,
            std::nullopt,
            std::nullopt,
            capabilities(),
            plan()};
}

// Version 2 needs scope authority version 1. The originating scope stays empty because version 2
// refuses a text there. The observation's counters are 3 and 0, so they can be told apart in the
// output.
st::CanonicalStartRequest start_v2() {
    auto r = start_v1();
    r.version = 2;
    r.scope_authority_version = 1;
    r.live_auth_observation = st::LiveAuthObservation{kFingerprint, 3, 0};
    return r;
}

// The kind is passed because command() defaults to start, which a stop request refuses. The two
// empty values at the end belong to version 2.
st::CanonicalStopRequest stop_v1() { return {1, "stop-1", command(hc::LifecycleKind::Stop), "stop-e1", {}, {}}; }

// Keys are in sorted order without spaces, whatever order the struct has its fields in.
const char* kCommandJson =
    R"({"command_id":"cmd-1","kind":"start","meeting_id":"meet-1","occurred_at_ms":1700,"session":{"generation":7,"session_id":"s-1"}})";

// The plan is written out as a list of effects, each with its own protocol version and the session
// of the command as target. The encoding pcm_i16_le appears in the text although plan() does not
// set it. The generation is a plain number here, unlike the counters of a live observation.
const std::string kStartV1Json =
    std::string(
        R"({"capabilities":{"capabilities":{"auth":true,"filesystem":true,"microphone":true,"system_audio":true,"transport":false},"protocol_version":1},)") +
    R"("command":)" + kCommandJson +
    R"(,"created_at":"2024-05-01T10:00:00Z","expected_audio_file_name":"session-abc_1+x.wav",)" +
    R"("originating_scope":null,"plan":{"effects":[)" +
    R"({"effect_id":"mic-1","kind":{"format":{"channels":1,"encoding":"pcm_i16_le","sample_rate_hz":48000},"type":"start_microphone"},"protocol_version":1,"target":{"generation":7,"session_id":"s-1"}},)" +
    R"({"effect_id":"sys-1","kind":{"format":{"channels":2,"encoding":"pcm_i16_le","sample_rate_hz":48000},"type":"start_system_audio"},"protocol_version":1,"target":{"generation":7,"session_id":"s-1"}}]},)" +
    R"("request_id":"req-1","title":"Weekly sync","version":1})";

}  // namespace

// Checks the exact message for each refusal. Where two parts are wrong at once, the message shows
// which check runs first.
TEST(CaptureRequests, StartValidationMessages) {
    struct Case {
        const char* name;
        // Receives the request by reference, so a case can edit a field or replace the whole
        // request with the version 2 one.
        std::function<void(st::CanonicalStartRequest&)> change;
        std::string message;
    };
    const std::string invalid = "invalid atomic start request: ";
    // A field that does not fit the version is reported as an unsupported version, not by its own
    // name. File names need the session- prefix, a non-empty middle and the .wav ending; the
    // middle of the built request, abc_1+x, is accepted, while a dot or a colon in it is refused.
    // Titles are measured in bytes: 512 pass and 513 do not.
    const std::vector<Case> cases = {
        {"v1 as built", [](auto&) {}, "ok"},
        {"v2 with null originating scope", [](auto& r) { r = start_v2(); }, "ok"},
        {"v2 without live observation",
         [](auto& r) {
             r = start_v2();
             r.live_auth_observation.reset();
         },
         "ok"},
        {"v2 with a text originating scope",
         [](auto& r) {
             // The fingerprint is well formed, so the refusal is about version 2 carrying an
             // originating scope, not about its text.
             r = start_v2();
             r.originating_scope = kFingerprint;
         },
         invalid + "unsupported request version"},
        {"v2 with scope authority version 2",
         [](auto& r) {
             // The value is checked and not just its presence: 1 passes, 2 is refused.
             r = start_v2();
             r.scope_authority_version = 2;
         },
         invalid + "unsupported request version"},
        {"v2 without scope authority version",
         [](auto& r) {
             r = start_v2();
             r.scope_authority_version.reset();
         },
         invalid + "unsupported request version"},
        {"v1 with scope authority version", [](auto& r) { r.scope_authority_version = 1; },
         invalid + "unsupported request version"},
        {"v1 with live observation",
         [](auto& r) {
             r.live_auth_observation = st::LiveAuthObservation{kFingerprint, 1, 1};
         },
         invalid + "unsupported request version"},
        {"version 3", [](auto& r) { r.version = 3; }, invalid + "unsupported request version"},
        {"command kind stop", [](auto& r) { r.command.kind = hc::LifecycleKind::Stop; },
         invalid + "atomic request must contain Start"},
        // Version comes before the command kind.
        {"version 0 and kind stop",
         [](auto& r) {
             r.version = 0;
             r.command.kind = hc::LifecycleKind::Stop;
         },
         invalid + "unsupported request version"},
        {"unsafe meeting id", [](auto& r) { r.command.meeting_id = "meet 1"; }, invalid + "opaque id is not safe"},
        {"unsafe session id", [](auto& r) { r.command.session.session_id = "a/b"; }, invalid + "opaque id is not safe"},
        {"unsafe command id", [](auto& r) { r.command.command_id = "Secret-1"; }, invalid + "opaque id is not safe"},
        {"unsafe request id", [](auto& r) { r.request_id = std::string(193, 'r'); },
         invalid + "request id is not a safe opaque id"},
        {"command ids before request id",
         [](auto& r) {
             // Both ids are empty, and the message for the command ids wins over the one for the
             // request id.
             r.request_id = "";
             r.command.command_id = "";
         },
         invalid + "opaque id is not safe"},
        {"file name with a dot inside", [](auto& r) { r.expected_audio_file_name = "session-a.b.wav"; },
         invalid + "expected audio file name is not portable"},
        {"file name with a colon inside", [](auto& r) { r.expected_audio_file_name = "session-a:b.wav"; },
         invalid + "expected audio file name is not portable"},
        {"file name with an empty middle", [](auto& r) { r.expected_audio_file_name = "session-.wav"; },
         invalid + "expected audio file name is not portable"},
        {"file name of another extension", [](auto& r) { r.expected_audio_file_name = "session-abc.m4a"; },
         invalid + "expected audio file name is not portable"},
        {"file name with another prefix", [](auto& r) { r.expected_audio_file_name = "meeting-abc.wav"; },
         invalid + "expected audio file name is not portable"},
        {"created_at with a leading space", [](auto& r) { r.created_at = " 2024"; },
         invalid + "created_at is not portable secret-free text"},
        {"created_at of 129 bytes", [](auto& r) { r.created_at = std::string(129, '1'); },
         invalid + "created_at is not portable secret-free text"},
        {"title with a trailing line feed", [](auto& r) { r.title = "Sync\n"; },
         invalid + "title is not portable secret-free text"},
        {"title of 512 bytes", [](auto& r) { r.title = std::string(512, 't'); }, "ok"},
        {"title of 513 bytes", [](auto& r) { r.title = std::string(513, 't'); },
         invalid + "title is not portable secret-free text"},
        {"no title", [](auto& r) { r.title.reset(); }, "ok"},
    };
    for (const auto& c : cases) {
        // Built again for each case, so changes do not carry over.
        auto request = start_v1();
        c.change(request);
        // Validation is reached through the serializer, so an invalid request yields an error and
        // no text.
        EXPECT_EQ(fx::outcome_text(st::canonical_start_json(request)), c.message) << c.name;
    }
}

// Checks the plan by itself first, then its expansion into engine effects.
TEST(CaptureRequests, CapturePlanChecks) {
    // The id m is safe by itself; it is refused because both effects use it.
    EXPECT_EQ(fx::outcome_text(st::check_capture_plan("m", {8000, 1}, st::SystemAudioPlan{"m", {8000, 1}})),
              "invalid atomic start request: capture effect ids must be distinct");
    EXPECT_EQ(fx::outcome_text(st::check_capture_plan("m/1", {8000, 1}, std::nullopt)),
              "invalid atomic start request: microphone effect id is not safe");
    EXPECT_EQ(fx::outcome_text(st::check_capture_plan("m", {8000, 1}, st::SystemAudioPlan{"", {8000, 1}})),
              "invalid atomic start request: system audio effect id is not safe");
    // Comparing with plan() shows that a valid input comes back unchanged.
    EXPECT_EQ(st::check_capture_plan("mic-1", {48000, 1}, st::SystemAudioPlan{"sys-1", {48000, 2}}).value(), plan());

    // The microphone effect comes first and system audio second, and the session of the command
    // becomes the target. The test that reads stored text back relies on this order.
    const auto effects = st::normalized_capture_plan(plan(), command()).value();
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0].kind, (hc::EngineEffectKind{hc::StartMicrophone{{48000, 1}}}));
    EXPECT_EQ(effects[1].kind, (hc::EngineEffectKind{hc::StartSystemAudio{{48000, 2}}}));
    EXPECT_EQ(effects[1].target, (hc::SessionTarget{"s-1", 7}));
    // Without system audio the list has one effect, not an empty second one.
    EXPECT_EQ(st::normalized_capture_plan(plan(false), command()).value().size(), 1u);
}

// Capabilities are weighed against what the plan asks for: a host without system audio passes when
// none is planned. The microphone is part of the plan in each case, so lacking it is refused.
TEST(CaptureRequests, CapabilitiesAgainstThePlan) {
    struct Case {
        const char* name;
        bool microphone, system_audio, with_system;
        std::string message;
    };
    const std::string denied = "host contract validation error: host lacks required capability ";
    const std::vector<Case> cases = {
        {"both present", true, true, true, "ok"},
        {"system audio planned without capability", true, false, true, denied + "SystemAudio"},
        {"no system audio planned", true, false, false, "ok"},
        {"no microphone", false, true, true, denied + "Microphone"},
    };
    for (const auto& c : cases) {
        auto request = start_v1();
        request.capabilities = capabilities(c.microphone, c.system_audio);
        request.plan = plan(c.with_system);
        const auto result = st::check_start_capabilities(request);
        EXPECT_EQ(fx::outcome_text(result), c.message) << c.name;
        // The text alone would not show the error's kind, so refusals are checked for that too.
        if (!result) {
            EXPECT_TRUE(result.error().is(StoreErrorKind::HostContract)) << c.name;
        }
    }
}

TEST(CaptureRequests, CanonicalStartText) {
    // Compares the full text, so a change in key order, spacing or number format fails here.
    EXPECT_EQ(st::canonical_start_json(start_v1()).value(), kStartV1Json);

    // Version 2 adds its two keys in sorted place; the counters are 20-digit keys.
    const auto v2 = st::canonical_start_json(start_v2()).value();
    // The searched text includes the neighbouring keys, which fixes the position as well as the
    // content. The counter 3 is written as 20 digits, nineteen zeros and a 3. Twenty digits are
    // enough for the largest unsigned 64-bit value, and a fixed width makes text order match
    // number order.
    EXPECT_NE(
        v2.find(
            R"("expected_audio_file_name":"session-abc_1+x.wav","live_auth_observation":{"auth_probe_generation":"00000000000000000003","expected_cache_revision":"00000000000000000000","scope_fingerprint":")" +
            kFingerprint + R"("},"originating_scope":null,)"),
        std::string::npos)
        << v2;
    EXPECT_NE(v2.find(R"("request_id":"req-1","scope_authority_version":1,"title":"Weekly sync","version":2})"),
              std::string::npos)
        << v2;
    // Version 2 writes a missing observation as null, whereas the version 1 text has no such key.
    auto no_live = start_v2();
    no_live.live_auth_observation.reset();
    EXPECT_NE(st::canonical_start_json(no_live).value().find(R"("live_auth_observation":null,)"), std::string::npos);

    // A title that holds a forbidden word is still text: only keys are screened.
    auto request = start_v1();
    request.title = std::nullopt;
    EXPECT_NE(st::canonical_start_json(request).value().find(R"("title":null)"), std::string::npos);
}

// Follows a stored request through the reader, the plan check, the version 1 builder and the
// serializer, then tries damaged variants of the same text.
TEST(CaptureRequests, StoredStartReadsBackToItsCanonicalText) {
    const auto wire = st::read_start_request_wire_text(kStartV1Json);
    ASSERT_TRUE(wire) << wire.error().message;
    EXPECT_EQ(wire->version, 1);
    EXPECT_EQ(wire->command, command());
    ASSERT_EQ(wire->plan.effects.size(), 2u);

    // std::get throws if the effect is of the other type, so this depends on the microphone being
    // first.
    const auto& mic = std::get<hc::StartMicrophone>(wire->plan.effects[0].kind);
    const auto& sys = std::get<hc::StartSystemAudio>(wire->plan.effects[1].kind);
    // The wire form holds a list of effects while the request holds a plan, so the ids and formats
    // are taken out and checked again as a plan.
    auto plan_back = st::check_capture_plan(wire->plan.effects[0].effect_id, mic.format,
                                            st::SystemAudioPlan{wire->plan.effects[1].effect_id, sys.format});
    ASSERT_TRUE(plan_back);
    auto rebuilt =
        st::build_start_request_v1(wire->request_id, wire->command, wire->title, wire->expected_audio_file_name,
                                   wire->created_at, wire->originating_scope, wire->capabilities, *plan_back);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    // The rebuilt request must print the same bytes that were read.
    EXPECT_EQ(st::canonical_start_json(*rebuilt).value(), kStartV1Json);

    struct Case {
        const char* name;
        std::string text;
        std::string error;  // substring; empty: reads
    };
    // The erased text includes the comma before the key, so what remains is valid JSON.
    std::string without_title = kStartV1Json;
    without_title.erase(without_title.find(R"(,"title":"Weekly sync")"),
                        std::string(R"(,"title":"Weekly sync")").size());
    std::string without_plan = kStartV1Json;
    const auto plan_at = without_plan.find(R"("plan":)");
    // Erases up to the next key, including the comma between them, so the reader sees a missing
    // field and not a syntax error.
    without_plan.erase(plan_at, without_plan.find(R"("request_id")") - plan_at);
    std::string repeated_meeting = kStartV1Json;
    // 21 is the length of the replaced key and value: 12 characters for the quoted key, 1 for the
    // colon and 8 for the quoted value.
    repeated_meeting.replace(repeated_meeting.find(R"("meeting_id":"meet-1")"), 21,
                             R"("meeting_id":"first","meeting_id":"meet-2")");
    std::string plan_extra = kStartV1Json;
    // Replaces the 8 characters up to and including the opening brace, which puts the extra key
    // inside the plan.
    plan_extra.replace(plan_extra.find(R"("plan":{)"), 8, R"("plan":{"x":1,)");
    std::string upper_scope = kStartV1Json;
    // The 24 characters are the quoted key, the colon and null. The new value has the right length
    // and prefix but upper-case hex letters.
    upper_scope.replace(upper_scope.find(R"("originating_scope":null)"), 24,
                        R"("originating_scope":"v1:)" + std::string(64, 'B') + "\"");
    // A missing title is read as no title, while a missing plan is an error. The protocol case
    // searches for the version together with the command key that follows it, because the effects
    // later in the text have a protocol_version key too; the 20 characters replaced are just the
    // key and its number.
    const std::vector<Case> cases = {
        {"without title", without_title, ""},
        {"without plan", without_plan, "missing field `plan`"},
        {"repeated meeting id keeps the later", repeated_meeting, ""},
        {"unknown key in the plan", plan_extra, "unknown field `x`"},
        {"upper-case originating scope", upper_scope, "invalid auth_scope_fingerprint"},
        {"capability snapshot of protocol 2",
         std::string(kStartV1Json)
             .replace(kStartV1Json.find(R"("protocol_version":1},"command")"), 20, R"("protocol_version":2)"),
         "unsupported protocol version 2"},
    };
    for (const auto& c : cases) {
        const auto result = st::read_start_request_wire_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message);
        } else {
            // Stops the test here if the text was accepted, because the next check reads the
            // error.
            ASSERT_FALSE(result) << c.name;
            EXPECT_NE(result.error().message.find(c.error), std::string::npos)
                << c.name << ": " << result.error().message;
        }
    }
    // Of two equal keys the later value is kept, so meet-2 replaces first.
    EXPECT_EQ(st::read_start_request_wire_text(repeated_meeting)->command.meeting_id, "meet-2");
}

// Covers stop validation, the exact text of both versions and the engine effect made from a stop
// request.
TEST(CaptureRequests, StopRequests) {
    struct Case {
        const char* name;
        std::function<void(st::CanonicalStopRequest&)> change;
        std::string message;
    };
    const std::string invalid = "invalid atomic stop request: ";
    const std::vector<Case> cases = {
        {"v1 as built", [](auto&) {}, "ok"},
        {"v2",
         [](auto& r) {
             // Version 2 passes with the scope authority version alone, so the live observation is
             // optional here too.
             r.version = 2;
             r.scope_authority_version = 1;
         },
         "ok"},
        {"v1 with live observation",
         [](auto& r) {
             r.live_auth_observation = st::LiveAuthObservation{kFingerprint, 1, 1};
         },
         invalid + "unsupported request version"},
        {"v2 without scope authority", [](auto& r) { r.version = 2; }, invalid + "unsupported request version"},
        {"kind start", [](auto& r) { r.command.kind = hc::LifecycleKind::Start; },
         invalid + "atomic request must contain Stop"},
        {"unsafe session id", [](auto& r) { r.command.session.session_id = "x\\y"; },
         invalid + "opaque id is not safe"},
        {"unsafe request id", [](auto& r) { r.request_id = "a b"; }, invalid + "request id is not a safe opaque id"},
        {"unsafe stop effect id", [](auto& r) { r.stop_effect_id = "PASSWORD"; },
         invalid + "stop effect id is not safe"},
    };
    for (const auto& c : cases) {
        auto request = stop_v1();
        c.change(request);
        // As with start, the serializer is what runs the validation.
        EXPECT_EQ(fx::outcome_text(st::canonical_stop_json(request)), c.message) << c.name;
    }

    const std::string stop_command =
        R"({"command_id":"cmd-1","kind":"stop","meeting_id":"meet-1","occurred_at_ms":1700,"session":{"generation":7,"session_id":"s-1"}})";
    // Version 1 leaves out the scope authority and observation keys entirely and does not write
    // them as null.
    EXPECT_EQ(st::canonical_stop_json(stop_v1()).value(),
              R"({"command":)" + stop_command + R"(,"request_id":"stop-1","stop_effect_id":"stop-e1","version":1})");
    // The counters 1 and 2 differ, so swapping generation and revision would change the expected
    // text.
    const auto v2 = st::build_stop_request_v2("stop-1", command(hc::LifecycleKind::Stop), "stop-e1", 1,
                                              st::LiveAuthObservation{kFingerprint, 1, 2});
    ASSERT_TRUE(v2);
    EXPECT_EQ(
        st::canonical_stop_json(*v2).value(),
        R"({"command":)" + stop_command +
            R"(,"live_auth_observation":{"auth_probe_generation":"00000000000000000001","expected_cache_revision":"00000000000000000002","scope_fingerprint":")" +
            kFingerprint +
            R"("},"request_id":"stop-1","scope_authority_version":1,"stop_effect_id":"stop-e1","version":2})");

    // The effect takes its id from the request, while the session and the list of started effect
    // ids are passed in by the caller.
    const auto effect = st::stop_capture_effect(stop_v1(), {"s-1", 7}, {"mic-1", "sys-1"});
    ASSERT_TRUE(effect);
    EXPECT_EQ(effect->effect_id, "stop-e1");
    EXPECT_EQ(effect->kind, (hc::EngineEffectKind{hc::StopCapture{{"mic-1", "sys-1"}}}));
    // Naming mic-1 twice is refused with a host contract error, not with the stop request message.
    EXPECT_EQ(fx::outcome_text(st::stop_capture_effect(stop_v1(), {"s-1", 7}, {"mic-1", "mic-1"})),
              "host contract validation error: stop capture start-admission fence is empty, duplicated, or exceeds its "
              "bound");
}

// A binding ties one request id to the id of a start request. The two messages differ, so a caller
// can tell which id was refused.
TEST(CaptureRequests, BindingRequests) {
    EXPECT_EQ(st::canonical_binding_json(st::build_binding_request("a", "b").value()).value(),
              R"({"request_id":"a","start_request_id":"b","version":1})");
    EXPECT_EQ(fx::outcome_text(st::build_binding_request("a/b", "b")),
              "invalid atomic audio binding request: request id is not a safe opaque id");
    EXPECT_EQ(fx::outcome_text(st::build_binding_request("a", "")),
              "invalid atomic audio binding request: Start request id is not a safe opaque id");
    // Filling the struct directly skips the builder, which shows that the serializer checks the
    // version itself.
    EXPECT_EQ(fx::outcome_text(st::canonical_binding_json({2, "a", "b"})),
              "invalid atomic audio binding request: unsupported request version");
}
