/*
 * Checks which answers count as valid replies to a given companion control request, and that typed
 * results survive the way from JSON and back. The small builders make well-formed results and wrap
 * them in a JSON-RPC envelope; the case table then mostly spoils one spot of such a value with
 * changed_at. An answer is judged together with its parsed request, because the method decides
 * which result shape applies and the parameters decide which account or owner it must name. The
 * second test reads results into types, writes them out and compares text or value.
 */
#include "norvalis/domain/companion_results.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"
#include "json_change.hpp"
#include "norvalis/domain/companion_session.hpp"

namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;
using namespace fixtures;

namespace {

// The id is the one the fixture requests carry, so an answer built here matches its request until
// a case changes "/id".
json success(json result) { return {{"id", kRequestId}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

json failure(json error) { return {{"id", kRequestId}, {"jsonrpc", "2.0"}, {"error", std::move(error)}}; }

// Code and kind are json rather than an integer and a string, so a case can hand in -32001.0 or an
// unsigned 64-bit number and have it reach the check with its JSON number type intact.
json error_body(json code = -32001, json kind = "recording-unavailable") {
    return {{"code", std::move(code)}, {"message", "Recording is unavailable"}, {"data", {{"kind", std::move(kind)}}}};
}

// Phase, session, controls and replacement depend on each other, so all four are changed together.
// With only the phase switched, the idle values left behind would make the state inconsistent, and
// the cases would fail for that reason instead of the one they name.
json recording_state() {
    json state = parse(kIdleState);
    state["recording"]["phase"] = "recording";
    state["recording"]["session"] = {{"id", "session-0001"}, {"startedAt", "2024-06-15T10:30:00Z"}};
    state["recording"]["controls"] = {{"start", {{"enabled", false}, {"disabledReason", "recording-active"}}},
                                      {"stop", {{"enabled", true}}}};
    state["lifecycle"]["replacement"] = {{"allowed", false}, {"blockedReason", "recording-active"}};
    return state;
}

json settings_result() {
    return {{"accountScopeFingerprint", hex64()},
            {"revision", 3},
            {"status", "ready"},
            {"canUpdate", true},
            {"values", {{"soundEffectsEnabled", true}}},
            {"availability", json::object()}};
}

// An empty page that agrees with itself: no items, a total of 0 and a null nextOffset. The account
// is the one named in the getUploads request of the test, which an acceptable answer has to
// repeat.
json uploads_page() {
    return {{"accountScopeFingerprint", hex64()},
            {"queue",
             {{"items", json::array()},
              {"totalCount", 0},
              {"nextOffset", nullptr},
              {"revision", hex64('b')},
              {"hasFailedUploads", false},
              {"hasUploadsNeedingSignIn", false}}}};
}

json initialize_result() {
    return {{"protocolVersion", 2},
            {"ownerEpoch", kEpoch},
            {"companionVersion", "1.0.0"},
            {"capabilities", json::array({"recording.control.v2"})},
            {"state", parse(kIdleState)}};
}

}  // namespace

TEST(CompanionResults, AcceptsOnlyAnswersThatAnswerTheirRequest) {
    const auto get_state = parsed(request("companion.getState"));
    const auto retry = parsed(
        request("recording.retry", {{"accountScopeFingerprint", hex64()}, {"recordingId", "recording-" + hex64()}}));
    const auto set_context = parsed(request("client.setContext", {{"vexilAppVersion", "26.915.31945"}}));
    const auto stop = parsed(request("recording.stop", {{"expectedSessionId", "session-0001"}}));
    const auto quit = parsed(request("lifecycle.quitForUpdate", {{"expectedOwnerEpoch", kEpoch}}));
    const auto settings = parsed(request("settings.get", {{"accountScopeFingerprint", hex64()}}));
    const auto uploads = parsed(request("recording.getUploads", {{"accountScopeFingerprint", hex64()}}));
    const auto home = parsed(request("home.getSnapshot", {{"accountScopeFingerprint", hex64()}}));
    // Parsed against a default session, since a connection that is already negotiated refuses a
    // second initialize. std::get throws if the outcome is a refusal, so a broken fixture stops
    // the test here.
    const auto initialize = std::get<session::ParsedRequest>(
        session::parse_message(offer(), session::CompanionSession{},
                               request("companion.initialize", initialize_params({"recording.control.v2"})), kNow));

    struct Case {
        const char* name;
        // Refers to the parsed requests above, which therefore have to outlive the table.
        const session::ParsedRequest& request;
        json answer;
        bool acceptable;
    };
    const json completion = {{"sessionId", "session-0001"}, {"outcome", "saved"}};
    // Numbers are held to their JSON type as well as their value: -32001.0 is refused, and so is
    // 18446744073709519615, which is 2^64 - 32001 and would turn into -32001 if cast to a signed
    // 64-bit integer. Strictness about extra keys differs by method: a state and a setContext
    // result refuse them, while both forms of the quit result let them pass. A null completion
    // counts as none, but a completion that is present must say "saved" and carry a well-formed
    // session id.
    const Case cases[] = {
        {"a state", get_state, success(parse(kIdleState)), true},
        {"a state and an error", get_state, changed_at(success(parse(kIdleState)), "/error", error_body()), false},
        {"neither state nor error", get_state, changed_at(success(parse(kIdleState)), "/result", std::nullopt), false},
        {"another id", get_state, changed_at(success(parse(kIdleState)), "/id", json("req-00000002")), false},
        {"jsonrpc 1.0", get_state, changed_at(success(parse(kIdleState)), "/jsonrpc", json("1.0")), false},
        {"an inconsistent state", get_state,
         changed_at(success(parse(kIdleState)), "/result/recording/controls/stop/enabled", json(true)), false},
        {"a state with an unknown key", get_state, changed_at(success(parse(kIdleState)), "/result/extra", json(1)),
         false},
        {"an error of any method", settings, failure(error_body()), true},
        {"an error with code -32000", get_state, failure(error_body(-32000)), false},
        {"an error with code -32001.0", get_state, failure(error_body(-32001.0)), false},
        {"an error with an unsigned code that wraps", get_state, failure(error_body(18446744073709519615ULL)), false},
        {"an error without a kind", get_state, changed_at(failure(error_body()), "/error/data/kind", std::nullopt),
         false},
        {"an error without data", get_state, changed_at(failure(error_body()), "/error/data", std::nullopt), false},
        {"an error of an unknown kind", get_state, failure(error_body(-32001, "recording-broken")), false},
        {"an error without a message", get_state, changed_at(failure(error_body()), "/error/message", std::nullopt),
         false},
        {"a retry taken on", retry, success({{"accepted", true}}), true},
        {"a retry not taken on", retry, success({{"accepted", false}}), false},
        {"a context not taken on", set_context, success({{"accepted", false}}), false},
        {"a context with a further key", set_context, success({{"accepted", true}, {"note", "x"}}), false},
        {"a stop without completion", stop, success({{"state", recording_state()}}), true},
        {"a stop with a saved completion", stop, success({{"state", recording_state()}, {"completion", completion}}),
         true},
        {"a stop with a null completion", stop, success({{"state", recording_state()}, {"completion", nullptr}}), true},
        {"a stop with a discarded completion", stop,
         success({{"state", recording_state()}, {"completion", changed_at(completion, "/outcome", json("discarded"))}}),
         false},
        {"a stop completing a session id of 7 bytes", stop,
         success({{"state", recording_state()}, {"completion", changed_at(completion, "/sessionId", json("session"))}}),
         false},
        {"a stop with an inconsistent state", stop,
         success({{"state", changed_at(recording_state(), "/recording/session", json(nullptr))}}), false},
        {"a blocked quit with an extra key", quit,
         success({{"disposition", "blocked"}, {"reason", "recording-active"}, {"retryAfter", 5}}), true},
        {"an accepted quit", quit, success(accepted_quit()), true},
        {"an accepted quit with an extra key", quit, success(changed_at(accepted_quit(), "/note", json("x"))), true},
        {"an accepted quit, admission open", quit,
         success(changed_at(accepted_quit(), "/captureAdmissionFenced", json(false))), false},
        {"an accepted quit of another owner", quit,
         success(changed_at(accepted_quit(), "/ownerEpoch", json("epoch-0002"))), false},
        {"an accepted quit with a malformed hand-off", quit,
         success(changed_at(accepted_quit(), "/handoffId", json("h1"))), false},
        {"a quit of another disposition", quit, success(changed_at(accepted_quit(), "/disposition", json("deferred"))),
         false},
        {"a quit without disposition", quit, success(changed_at(accepted_quit(), "/disposition", std::nullopt)), false},
        {"a blocked quit with an unknown reason", quit, success({{"disposition", "blocked"}, {"reason", "busy"}}),
         false},
        {"settings with an empty availability", settings, success(settings_result()), true},
        {"settings at revision 1.5", settings, success(changed_at(settings_result(), "/revision", json(1.5))), false},
        {"settings of an upper-case account", settings,
         success(changed_at(settings_result(), "/accountScopeFingerprint", json(hex64('A')))), false},
        {"settings with an unknown status", settings, success(changed_at(settings_result(), "/status", json("Ready"))),
         false},
        {"an uploads page", uploads, success(uploads_page()), true},
        {"an uploads page of another account", uploads,
         success(changed_at(uploads_page(), "/accountScopeFingerprint", json(hex64('c')))), false},
        {"a home snapshot", home, success({{"accountScopeFingerprint", hex64()}}), true},
        {"a home snapshot without account", home, success(json::object()), false},
        {"an initialize result", initialize, success(initialize_result()), true},
        {"an initialize result without state", initialize,
         success(changed_at(initialize_result(), "/state", std::nullopt)), false},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure. The offer supplies
    // the owner's epoch, against which the quit answer of "epoch-0002" fails.
    for (const auto& c : cases) {
        EXPECT_EQ(session::answer_acceptable(c.answer, c.request, offer()), c.acceptable) << c.name;
    }
}

TEST(CompanionResults, WritesTheCanonicalFormAndReadsItBack) {
    // A null completion is read as an absent one, and an absent one is left out when writing. The
    // text expected below therefore has only the "state" key, although the input had two.
    const json without_completion = {{"state", parse(kIdleState)}, {"completion", nullptr}};
    const auto stop = session::read_document<session::CompanionStopRecordingResult>(without_completion);
    ASSERT_TRUE(stop) << stop.error().message;
    // Comparing text works because kIdleState is itself in the compact form with sorted keys that
    // the writer gives.
    EXPECT_EQ(compact(session::write_json(*stop)), std::string(R"({"state":)") + kIdleState + "}");

    auto with_completion = *stop;
    with_completion.completion = session::CompanionRecordingCompletion{"session-0001", "saved"};
    const json written = session::write_json(with_completion);
    // nlohmann::json keeps object keys sorted by default, so "outcome" comes before "sessionId"
    // whatever order the writer sets them in.
    EXPECT_EQ(compact(written["completion"]), R"({"outcome":"saved","sessionId":"session-0001"})");
    EXPECT_EQ(session::read_document<session::CompanionStopRecordingResult>(written).value(), with_completion);

    const auto settings = session::read_document<session::CompanionSettingsState>(settings_result());
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(compact(session::write_json(*settings)),
              R"({"accountScopeFingerprint":")" + hex64() +
                  R"(","availability":{},"canUpdate":true,"revision":3,"status":"ready",)"
                  R"("values":{"soundEffectsEnabled":true}})");

    const auto init = session::read_document<session::CompanionInitializeResult>(initialize_result());
    ASSERT_TRUE(init) << init.error().message;
    // Compares JSON values, not text, so this checks that no member is lost, added or changed on
    // the way through the type.
    EXPECT_EQ(session::write_json(*init), initialize_result());
    // 4294967296 is 2^32. Narrowed to 32 bits it would become 0, so the reader has to refuse it
    // instead of storing a wrapped version.
    EXPECT_FALSE(session::read_document<session::CompanionInitializeResult>(
        changed_at(initialize_result(), "/protocolVersion", json(4294967296))));
}
