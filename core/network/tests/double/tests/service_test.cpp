/*
 * Runs a HostedServiceDouble in process and talks to it through client connections, then checks
 * status codes, parsed JSON bodies and what the double itself recorded. Tests either start a
 * session over HTTP or plant one with create_session, then send audio batches, ends and reads
 * against the session id. Each test builds its own service, so sessions, credentials and request
 * logs don't carry over. The cursors are the thread through the session tests: accepted frames
 * move them, and an end has to repeat them. Scripted state is set on the service before the
 * request that should show it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "test_client.hpp"

namespace norvalis::network::hosted_double::testing {
namespace {

using nlohmann::json;

std::vector<Header> json_headers() { return with(bearer_headers(), {{"Content-Type", "application/json"}}); }

// The end time is fixed, so equal arguments give byte-identical bodies. That makes the second
// matching end in the first test a true retry. The cursors are the caller's claim of what was
// sent, and the double compares them with what it holds.
std::string end_body(std::string_view epoch, const Cursors& c) {
    nlohmann::ordered_json j;
    j["schema_version"] = 2;
    j["recording_epoch"] = epoch;
    j["recording_ended_at"] = "2026-03-01T10:00:00.000Z";
    j["cursors"] = {
        {"microphone", {{"next_sequence", c.microphone.next_sequence}, {"sample_cursor", c.microphone.sample_cursor}}},
        {"system", {{"next_sequence", c.system.next_sequence}, {"sample_cursor", c.system.sample_cursor}}}};
    return j.dump();
}

TEST(HostedDoubleSessions, StartIsIdempotentResumesAndEndsWithTheDurableCursors) {
    HostedServiceDouble service;
    Connection http(service.port(), trusting(service));
    // Both starts carry the same key and the same body, so the second must answer with the first
    // session's id. The session list checked below proves that no second session was made behind a
    // matching answer.
    const Reply first = http.request("POST", kMeetingsSessions, start_headers("key-1"), start_body(kEpoch));
    const Reply same = http.request("POST", kMeetingsSessions, start_headers("key-1"), start_body(kEpoch));
    ASSERT_EQ(first.status, 201u);
    EXPECT_EQ(same.status, 201u);
    const std::string sid = json::parse(first.body).at("session_id");
    EXPECT_EQ(json::parse(same.body).at("session_id"), sid);
    EXPECT_EQ(service.session_ids(), std::vector<std::string>{sid});

    // A file-mode resume asks for replay: the answer admits it, with the batch fields.
    const Reply resumed =
        http.request("POST", kMeetingsSessions, start_headers("key-2"), start_body(kEpoch, true, sid));
    ASSERT_EQ(resumed.status, 201u) << resumed.body;
    const json resume = json::parse(resumed.body);
    EXPECT_EQ(resume.at("session_id"), sid);
    EXPECT_EQ(resume.at("http_replay"), true);
    EXPECT_EQ(resume.at("max_batch_frames"), 512);
    // The query string goes in through the leaf argument, since session_path only joins its parts.
    // The double's request log then has to show it split into a name and a value.
    const json file_head = json::parse(
        http.request("GET", session_path(sid, "file?verify_processing=false", true), bearer_headers()).body);
    EXPECT_EQ(file_head.at("http_replay"), true);
    EXPECT_TRUE(file_head.contains("expires_at"));
    const auto file_reads = service.requests(Route::FileHead);
    ASSERT_EQ(file_reads.size(), 1u);
    EXPECT_EQ(file_reads[0].query, (std::vector<std::pair<std::string, std::string>>{{"verify_processing", "false"}}));

    // Replay two frames in file mode; the end must name exactly what is durable.
    const std::string batch = concat(pcm_frames(kEpoch, {1, 2}));
    // File mode needs this header as well as the file path: the same batch gets 400 without it and
    // 200 with it.
    const auto file_headers = with(bearer_headers(), {{"x-record-stream-mode", "file"}});
    EXPECT_EQ(http.request("PATCH", session_path(sid, "file", true), bearer_headers(), batch).status, 400u);
    ASSERT_EQ(http.request("PATCH", session_path(sid, "file", true), file_headers, batch).status, 200u);
    // Cursors name the next position, not the last frame. One frame with sequence 0 and 480
    // samples on each lane therefore leaves both lanes at sequence 1, sample 480.
    const Cursors held = cursors(1, 480, 1, 480);
    // Default cursors claim that nothing was sent while two frames are held, so the end is
    // refused. The session must stay open after this 409, because the correct end follows on the
    // same id.
    const Reply short_end = http.request("POST", session_path(sid, "end", true), json_headers(), end_body(kEpoch, {}));
    EXPECT_EQ(short_end.status, 409u);
    EXPECT_EQ(json::parse(short_end.body).at("detail"), "stream_cursor_mismatch");
    const Reply ended = http.request("POST", session_path(sid, "end", true), json_headers(), end_body(kEpoch, held));
    ASSERT_EQ(ended.status, 200u) << ended.body;
    const json end_answer = json::parse(ended.body);
    EXPECT_EQ(end_answer.at("ingress_status"), "completed");
    EXPECT_EQ(end_answer.at("meeting_id"), json::parse(first.body).at("meeting_id"));
    EXPECT_EQ(read_cursors(end_answer.at("cursors")), held);
    EXPECT_EQ(read_cursors(end_answer.at("durable_cursors")), held);
    // Repeating an end that already succeeded must return the same body, not a conflict, so a
    // client that lost the answer can ask again.
    EXPECT_EQ(http.request("POST", session_path(sid, "end", true), json_headers(), end_body(kEpoch, held)).body,
              ended.body);

    const json head = json::parse(http.request("GET", session_path(sid, "head"), bearer_headers()).body);
    EXPECT_EQ(head.at("ingress_status"), "completed");
    EXPECT_EQ(head.at("processing_status"), "processing");
    EXPECT_EQ(read_cursors(head.at("end_target").at("cursors")), held);
    // The session took one batch, so the index stands at 1, although that batch held two frames. A
    // session whose only batch was refused stays at 0, as the batch test checks.
    EXPECT_EQ(head.at("end_target").at("target_next_segment_index"), 1);
    // Once the session has ended, even a batch it already holds is answered with 409.
    EXPECT_EQ(http.request("PATCH", session_path(sid, "audio"), bearer_headers(), batch).status, 409u);

    // The results document spells the key meetingId, while the end answer uses meeting_id; both
    // must carry the same value.
    const Reply results = http.request("GET", session_path(sid, "results"), bearer_headers());
    EXPECT_EQ(json::parse(results.body).at("meetingId"), end_answer.at("meeting_id"));
    EXPECT_TRUE(json::parse(results.body).at("feeds").is_array());
}

TEST(HostedDoubleSessions, ScriptedSessionStateShapesTheAnswers) {
    HostedServiceDouble service;
    // The hook has to be registered before create_session, because it shapes sessions as they are
    // made.
    service.on_new_session([](Session& s) {
        s.head_encodings = EncodingsIn::Header;
        s.supported_encodings = {"silence", "opus"};
        s.end_ingress_status = "draining";
    });
    const std::string sid = service.create_session(std::string(kEpoch));
    Connection http(service.port(), trusting(service));

    const Reply head = http.request("GET", session_path(sid, "head"), bearer_headers());
    // With the encodings moved to the header, the list is joined by a comma and a space in the
    // order given, and the JSON body must not repeat it.
    EXPECT_EQ(head.header("x-record-stream-supported-encodings"), "silence, opus");
    EXPECT_FALSE(json::parse(head.body).contains("supported_encodings"));
    EXPECT_FALSE(json::parse(head.body).contains("http_replay"));
    // This session was planted without asking for replay, so the mode header alone doesn't open
    // the file path. The first test got 200 for such a request because its resume had asked for
    // http_replay.
    EXPECT_EQ(json::parse(http.request("PATCH", session_path(sid, "file", true),
                                       with(bearer_headers(), {{"x-record-stream-mode", "file"}}),
                                       concat(pcm_frames(kEpoch, {1})))
                              .body)
                  .at("detail"),
              "stream_replay_not_admitted");

    // No frame was accepted in this session, so default cursors are the right ones here. The
    // scripted draining status turns the answer into 202, where a completed end gives 200.
    const Reply draining = http.request("POST", session_path(sid, "end", true), json_headers(), end_body(kEpoch, {}));
    EXPECT_EQ(draining.status, 202u);
    EXPECT_EQ(json::parse(draining.body).at("ingress_status"), "draining");

    // The raw string stops just after the opening quote of the value, and the last literal closes
    // the quote and the object, giving {"recording_epoch":"epoch-1"}.
    const Reply verdict = http.request("POST", session_path(sid, "end-detection"), json_headers(),
                                       R"({"recording_epoch":")" + std::string(kEpoch) + "\"}");
    ASSERT_EQ(verdict.status, 200u);
    EXPECT_EQ(json::parse(verdict.body).at(json::json_pointer("/detection/state")), "ongoing");
    // Looking up a missing path with at() throws, so this line demands that the key is present and
    // explicitly null.
    EXPECT_TRUE(json::parse(verdict.body).at(json::json_pointer("/detection/after")).is_null());

    // Paths the client must map are not served under their "/record/" spelling.
    EXPECT_EQ(http.request("POST", kRecordSessions, start_headers("k"), start_body(kEpoch)).status, 404u);
    // Head is served under the record spelling, but file is not, so this 404 comes from the path.
    // The next one uses a path that is served and fails on a session id the double never issued.
    EXPECT_EQ(http.request("GET", session_path(sid, "file"), bearer_headers()).status, 404u);
    EXPECT_EQ(http.request("GET", session_path("rsess:" + std::string(32, 'u'), "head"), bearer_headers()).status,
              404u);
}

TEST(HostedDoubleSessions, BatchesThatBreakTheFrameRulesAreRefusedWhole) {
    // Three microphone frames with sequences 0, 1 and 2, starting at samples 0, 480 and 960. The
    // cases below pick from them to build batches in the wrong order.
    const auto good = pcm_frames(kEpoch, {1, 1, 1});
    std::string bad_digest = good[0];
    // Flipping one bit of the last byte keeps the length right, so only a check of the content can
    // catch it. The truncated copy below loses one byte instead.
    bad_digest.back() ^= 1;
    std::string truncated = good[0].substr(0, good[0].size() - 1);
    struct Case {
        const char* what;
        std::string batch;
        unsigned status;
        const char* detail;
    };
    // The 422 cases hold no frame that is acceptable for this session, whatever the cursor. The
    // 409 cases hold valid frames in the wrong place: sequence 0 followed by 2 skips 1, and
    // good[1] starts at 1 while the session expects 0.
    const Case cases[] = {
        {"payload changed", bad_digest, 422, "stream_frame_invalid"},
        {"cut short", truncated, 422, "stream_frame_invalid"},
        {"other epoch", concat(pcm_frames("epoch-2", {1})), 422, "stream_frame_invalid"},
        {"empty", "", 422, "stream_frame_invalid"},
        {"gap in sequence", good[0] + good[2], 409, "stream_frame_gap"},
        {"starts past the cursor", good[1], 409, "stream_frame_gap"},
        {"same frame twice", good[0] + good[0], 409, "stream_frame_conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh service per case keeps the expected cursor at zero, so no case depends on the
        // ones before it.
        HostedServiceDouble service;
        const std::string sid = service.create_session(std::string(kEpoch));
        Connection http(service.port(), trusting(service));
        const Reply reply = http.request("PATCH", session_path(sid, "audio"), bearer_headers(), c.batch);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(json::parse(reply.body).at("detail"), c.detail);
        const auto session = service.session(sid);
        // In the cases that begin with good[0], the first frame would be accepted on its own.
        // Untouched cursors, an empty frame list and index 0 show that a batch is checked whole
        // before any of it is kept.
        EXPECT_EQ(session->received, Cursors{});
        EXPECT_TRUE(session->microphone_frames.empty());
        EXPECT_EQ(session->next_segment_index, 0u);
    }

    // A frame held already must come again byte for byte; over the WebSocket a
    // refusal is a close frame naming it.
    HostedServiceDouble service;
    const std::string sid = service.create_session(std::string(kEpoch));
    Connection http(service.port(), trusting(service));
    ASSERT_EQ(http.request("PATCH", session_path(sid, "audio"), bearer_headers(), good[0]).status, 200u);
    // The fill byte depends only on sequence and lane, so it is the same as in good[0]. The change
    // comes from the length: 240 samples make 480 payload bytes instead of 960.
    auto changed = pcm_frames(kEpoch, {1}, {}, 240);  // sequence 0 again, other content
    const Reply conflict = http.request("PATCH", session_path(sid, "audio"), bearer_headers(), changed[0]);
    EXPECT_EQ(conflict.status, 409u);
    EXPECT_EQ(json::parse(conflict.body).at("detail"), "stream_frame_conflict");

    Connection ws(service.port(), trusting(service));
    // The handshake returns an empty string on success and a non-empty one when refused, as the
    // credentials test shows.
    ASSERT_EQ(ws.websocket_handshake(session_path(sid, "audio"), upgrade_headers()), "");
    // Only sequence 0 is held, so sending sequence 2 leaves a gap. The cursors checked at the end
    // must still be those left by good[0].
    ASSERT_TRUE(ws.send_binary(good[2]));
    const WebSocketMessage closed = ws.read_message();
    EXPECT_EQ(closed.end, End::Closed);
    EXPECT_EQ(closed.close_code, 1007);
    EXPECT_EQ(service.session(sid)->received, cursors(1, 480, 0, 0));
}

TEST(HostedDoubleSessions, CredentialsAreCheckedOnEveryRoute) {
    HostedServiceDouble service;
    service.accept_credential("second-token", "acct_second");
    const std::string sid = service.create_session(std::string(kEpoch));
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        std::vector<Header> headers;
        unsigned status;
    };
    const std::string prefs = "/backend-api/meetings/settings/preferences";
    // Three rules are covered. Hosted routes need a known token together with its own account,
    // stream routes need only the bearer token, and the envelope route takes the crash key and
    // ignores the bearer. The nested project has a valid key, so its 404 comes from the path.
    const Case cases[] = {
        {"hosted, token and account", "GET", prefs, bearer_headers(), 200},
        {"hosted, lower-case account header",
         "GET",
         prefs,
         {{"Authorization", "Bearer second-token"}, {"velmora-account-id", "acct_second"}},
         200},
        {"hosted, no account", "GET", prefs, {{"Authorization", "Bearer second-token"}}, 401},
        {"hosted, another token's account",
         "GET",
         prefs,
         {{"Authorization", "Bearer second-token"}, {"velmora-account-id", std::string(kAccountId)}},
         401},
        {"hosted, unknown token",
         "GET",
         prefs,
         {{"Authorization", "Bearer nope"}, {"velmora-account-id", "acct_second"}},
         401},
        {"stream, no account header",
         "GET",
         session_path(sid, "head"),
         {{"Authorization", "Bearer second-token"}},
         200},
        {"stream, no bearer", "GET", session_path(sid, "head"), {}, 401},
        {"stream, basic scheme", "GET", session_path(sid, "head"), {{"Authorization", "Basic second-token"}}, 401},
        {"envelope, crash key", "POST", "/api/7/envelope", {{"X-Velmora-Crash-Key", std::string(kCrashKey)}}, 200},
        {"envelope, bearer only", "POST", "/api/7/envelope", bearer_headers(), 401},
        {"envelope, unknown crash key", "POST", "/api/7/envelope", {{"X-Velmora-Crash-Key", "nope"}}, 401},
        {"envelope, nested project",
         "POST",
         "/api/7/x/envelope",
         {{"X-Velmora-Crash-Key", std::string(kCrashKey)}},
         404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connection http(service.port(), trusting(service));
        EXPECT_EQ(http.request(c.method, c.target, c.headers).status, c.status);
    }
    // The same request returned 200 in the table above. Withdrawing the token must take effect at
    // once, even for a session that already exists.
    service.refuse_credential("second-token");
    Connection http(service.port(), trusting(service));
    EXPECT_EQ(http.request("GET", session_path(sid, "head"), {{"Authorization", "Bearer second-token"}}).status, 401u);

    Connection ws(service.port(), trusting(service));
    EXPECT_NE(ws.websocket_handshake(session_path(sid, "audio"), upgrade_headers("nope")), "");
    // A refused upgrade is still logged under the WebSocket route, with the status it was answered
    // with.
    EXPECT_EQ(service.requests(Route::WebSocket).back().status, 401u);
}

TEST(HostedDoubleHostedRoutes, CalendarPagesFollowTheCursorAndTheQueryIsFormDecoded) {
    HostedServiceDouble service;
    // Pages are keyed by the cursor that the request carries. The cursor "c 2" contains a space on
    // purpose, so it is only found if the query is decoded first.
    service.set_calendar_pages({
        {"",
         R"({"events":[{"eventId":"a"}],"generatedAt":"2026-03-01T10:00:00Z","stale":false,"truncated":false,"nextCursor":"c 2"})"},
        {"c 2", R"({"events":[{"eventId":"b"}],"generatedAt":"2026-03-01T10:00:00Z","stale":true,"truncated":false})"},
    });
    service.set_notes(R"({"notes":[{"id":"note_1"}]})");
    Connection http(service.port(), trusting(service));
    const std::string events = "/backend-api/meetings/calendar/events";
    const Reply first = http.request(
        "GET",
        events + "?time_min=2026-03-01T09%3A00%3A00.000Z&time_max=2026-03-06T10%3A00%3A00.000Z&limit=200&refresh=true",
        bearer_headers());
    EXPECT_EQ(json::parse(first.body).at("nextCursor"), "c 2");
    // In form encoding a plus stands for a space, so c+2 must arrive as "c 2". Left undecoded it
    // would match no page and get 400, like the unknown cursor below.
    const Reply second = http.request("GET", events + "?limit=200&cursor=c+2", bearer_headers());
    EXPECT_EQ(json::parse(second.body).at("events").at(0).at("eventId"), "b");
    EXPECT_EQ(http.request("GET", events + "?cursor=unknown", bearer_headers()).status, 400u);
    const auto logged = service.requests(Route::CalendarEvents);
    // The request with the unknown cursor is counted too: refused requests are logged like the
    // others.
    ASSERT_EQ(logged.size(), 3u);
    using Query = std::vector<std::pair<std::string, std::string>>;
    // The log keeps the parameters in the order sent, with %3A decoded to a colon.
    EXPECT_EQ(logged[0].query, (Query{{"time_min", "2026-03-01T09:00:00.000Z"},
                                      {"time_max", "2026-03-06T10:00:00.000Z"},
                                      {"limit", "200"},
                                      {"refresh", "true"}}));
    EXPECT_EQ(logged[1].query, (Query{{"limit", "200"}, {"cursor", "c 2"}}));

    const Reply notes =
        http.request("GET", "/backend-api/meetings/notes?limit=40&include_unsuccessful=true", bearer_headers());
    EXPECT_EQ(json::parse(notes.body).at("notes").at(0).at("id"), "note_1");
    // No preferences were set on this service, so this reads the double's default answer.
    const Reply prefs = http.request("GET", "/backend-api/meetings/settings/preferences", bearer_headers());
    EXPECT_EQ(json::parse(prefs.body).at("featureEnabled"), true);
}

}  // namespace
}  // namespace norvalis::network::hosted_double::testing
