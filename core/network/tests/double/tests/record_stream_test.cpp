#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "test_client.hpp"

namespace norvalis::network::hosted_double::testing {
namespace {

using nlohmann::json;

// Starts a session through the start route and gives its answer.
json start(HostedServiceDouble& service, std::string_view key, bool http_replay = false) {
    Connection http(service.port(), trusting(service));
    const Reply reply = http.request("POST", kMeetingsSessions, start_headers(key), start_body(kEpoch, http_replay));
    EXPECT_EQ(reply.status, 201u) << reply.error << reply.body;
    return json::parse(reply.body);
}

TEST(HostedDoubleRecordStream, StartHeadAndWebSocketBatchAreAcknowledgedAcceptedThenDurable) {
    HostedServiceDouble service;
    const json answer = start(service, "key-1");
    const std::string sid = answer.at("session_id");
    ASSERT_EQ(sid.size(), 38u);
    EXPECT_TRUE(sid.starts_with("rsess:"));
    const std::string base = std::string(kRecordSessions) + "/" + sid;
    EXPECT_EQ(answer.at("websocket_path"), base + "/audio");
    EXPECT_EQ(answer.at("http_audio_path"), base + "/audio");
    EXPECT_EQ(answer.at("resume_path"), base + "/resume");
    EXPECT_EQ(answer.at("results_path"), base + "/results");
    EXPECT_EQ(answer.at("end_path"), base + "/end");
    EXPECT_EQ(answer.at("ingress_status"), "ready");
    EXPECT_EQ(answer.at("recording_epoch"), kEpoch);
    EXPECT_EQ(read_cursors(answer.at("cursors")), Cursors{});
    EXPECT_FALSE(answer.contains("http_replay"));

    Connection http(service.port(), trusting(service));
    const Reply head = http.request("GET", session_path(sid, "head"), bearer_headers());
    ASSERT_EQ(head.status, 200u) << head.body;
    EXPECT_EQ(json::parse(head.body).at("next_segment_index"), 0);

    // Microphone, system, microphone: the batch ends at mic {2, 960}, system {1, 480}.
    const std::string batch = concat(pcm_frames(kEpoch, {1, 2, 1}));
    Connection ws(service.port(), trusting(service));
    ASSERT_EQ(ws.websocket_handshake(session_path(sid, "audio"), upgrade_headers()), "");
    EXPECT_EQ(ws.echoed_protocol(), "tavlin-bearer." + std::string(kBearerToken));
    ASSERT_TRUE(ws.send_binary(batch));
    const Cursors after_third = cursors(2, 960, 1, 480);
    for (const char* state : {"accepted", "durable"}) {
        const WebSocketMessage message = ws.read_message();
        ASSERT_EQ(message.end, End::None) << message.error;
        ASSERT_TRUE(message.text);
        const json ack = json::parse(message.data);
        EXPECT_EQ(ack.at("ack_state"), state);
        EXPECT_EQ(ack.at("schema_version"), 2);
        EXPECT_EQ(ack.at("session_id"), sid);
        EXPECT_EQ(ack.at("recording_epoch"), kEpoch);
        EXPECT_EQ(ack.at("segment_index"), 0);
        EXPECT_EQ(ack.at("duplicate"), false);
        EXPECT_EQ(read_cursors(ack.at("cursors")), after_third);
    }
    ws.close_websocket();

    const json head_after = json::parse(http.request("GET", session_path(sid, "head"), bearer_headers()).body);
    EXPECT_EQ(read_cursors(head_after.at("cursors")), after_third);
    EXPECT_EQ(head_after.at("next_segment_index"), 1);
    const auto kept = service.session(sid);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->microphone_frames.size(), 2u);
    EXPECT_EQ(kept->system_frames.size(), 1u);
    EXPECT_EQ(kept->durable, after_third);

    // Wire facts as received: header lines in order and spelling, SNI, ALPN, bodies.
    const auto starts = service.requests(Route::StartSession);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].request_line, std::string("POST ") + std::string(kMeetingsSessions) + " HTTP/1.1");
    ASSERT_GE(starts[0].header_lines.size(), 6u);
    EXPECT_EQ(starts[0].header_lines[0], "Host: localhost");
    EXPECT_EQ(starts[0].header_lines[1], "Authorization: Bearer " + std::string(kBearerToken));
    EXPECT_EQ(starts[0].header_lines[5], "Idempotency-Key: key-1");
    EXPECT_EQ(starts[0].body, start_body(kEpoch));
    EXPECT_TRUE(starts[0].tls);
    EXPECT_EQ(starts[0].sni, "localhost");
    EXPECT_EQ(starts[0].alpn, "http/1.1");
    const auto upgrades = service.requests(Route::WebSocket);
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].status, 101u);
    EXPECT_EQ(upgrades[0].header("x-record-stream-ack-mode"), "accepted-durable-v1");
    const auto messages = service.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].direction, Direction::Received);
    EXPECT_EQ(messages[0].kind, MessageKind::Binary);
    EXPECT_EQ(messages[0].data, batch);
    EXPECT_EQ(messages[0].session_id, sid);
    EXPECT_EQ(messages[1].direction, Direction::Sent);
}

TEST(HostedDoubleRecordStream, AfterADropAReplayOfTheSameFramesAnswersTheSameCursors) {
    HostedServiceDouble service;
    WebSocketScript drop;
    drop.end_after_frames = 1;  // "accepted" goes out, the connection ends in place of "durable"
    service.script_websocket(1, drop);
    const std::string sid = start(service, "key-1").at("session_id");
    const std::string batch = concat(pcm_frames(kEpoch, {1, 2, 1}));
    const Cursors after_third = cursors(2, 960, 1, 480);

    Connection ws(service.port(), trusting(service));
    ASSERT_EQ(ws.websocket_handshake(session_path(sid, "audio"), upgrade_headers()), "");
    ASSERT_TRUE(ws.send_binary(batch));
    const WebSocketMessage accepted = ws.read_message();
    ASSERT_EQ(accepted.end, End::None) << accepted.error;
    EXPECT_EQ(json::parse(accepted.data).at("ack_state"), "accepted");
    EXPECT_NE(ws.read_message().end, End::None);

    // The frames were received, not made durable: the head still stands at the start.
    Connection http(service.port(), trusting(service));
    const json head = json::parse(http.request("GET", session_path(sid, "head"), bearer_headers()).body);
    EXPECT_EQ(read_cursors(head.at("cursors")), Cursors{});

    // The live session's fall-back path takes the same frames and answers the same cursors.
    const Reply replay = http.request("PATCH", session_path(sid, "audio"),
                                      with(bearer_headers(), {{"Content-Type", "application/octet-stream"}}), batch);
    ASSERT_EQ(replay.status, 200u) << replay.body;
    const json ack = json::parse(replay.body);
    EXPECT_EQ(ack.at("ack_state"), "durable");
    EXPECT_EQ(ack.at("segment_index"), 0);
    EXPECT_EQ(ack.at("duplicate"), true);
    EXPECT_EQ(read_cursors(ack.at("cursors")), after_third);
    EXPECT_EQ(service.session(sid)->durable, after_third);

    // A file-mode replay of the same frames once more: the same answer.
    service.update_session(sid, [](Session& s) { s.replay_admitted = true; });
    const Reply again = http.request(
        "PATCH", session_path(sid, "file", true),
        with(bearer_headers(), {{"x-record-stream-mode", "file"}, {"Content-Type", "application/octet-stream"}}),
        batch);
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(read_cursors(json::parse(again.body).at("cursors")), after_third);
    EXPECT_EQ(service.session(sid)->microphone_frames.size(), 2u);
}

}  // namespace
}  // namespace norvalis::network::hosted_double::testing
