// A live session's WebSocket against the hosted-service double over real TLS
// on loopback: upgrade answers, what the service sends back, cancellation; and
// the session's results check and end-detection request.

#include <gtest/gtest.h>

#include "live_session_peer.hpp"
#include "websocket_upgrade.hpp"

namespace live_connection_test {

using namespace live_peer;

// ---------------------------------------------------------------------------
// The upgrade answer's check

TEST(UpgradeAnswerCheck, Table) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = norvalis::network::websocket_accept_value(key);
    const std::string protocol = "tavlin-bearer.token";
    const std::string good_headers =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::optional<Kind> expected;  // none: passes
        std::optional<std::uint16_t> status = {};
    };
    const std::vector<Case> cases = {
        {"good, without a protocol line", "HTTP/1.1 101 Switching Protocols\r\n" + good_headers + "\r\n", {}},
        {"protocol echoed",
         "HTTP/1.1 101 X\r\n" + good_headers + "Sec-WebSocket-Protocol: " + protocol + "\r\n\r\n",
         {}},
        {"status with a plus and no reason", "HTTP/1.1 +101\r\n" + good_headers + "\r\n", {}},
        {"names and values in other cases",
         "HTTP/1.1 101 OK\r\nuPGRADE:  WebSocket \r\nconnection: keep-alive , upgrade\r\nsec-websocket-accept: " +
             accept + "\r\nContent-Length: 0\r\n\r\n",
         {}},
        {"HTTP/1.0", "HTTP/1.0 101 OK\r\n" + good_headers + "\r\n", Kind::InvalidResponse},
        {"status not a number", "HTTP/1.1 1o1 OK\r\n" + good_headers + "\r\n", Kind::InvalidResponse},
        {"status over 65535", "HTTP/1.1 65536 OK\r\n" + good_headers + "\r\n", Kind::InvalidResponse},
        {"another status", "HTTP/1.1 401 Unauthorized\r\n\r\n", Kind::HttpStatus, 401},
        {"line without a colon", "HTTP/1.1 101 OK\r\n" + good_headers + "Broken\r\n\r\n", Kind::InvalidResponse},
        {"second Upgrade", "HTTP/1.1 101 OK\r\n" + good_headers + "Upgrade: websocket\r\n\r\n", Kind::InvalidResponse},
        {"second Connection", "HTTP/1.1 101 OK\r\n" + good_headers + "Connection: Upgrade\r\n\r\n",
         Kind::InvalidResponse},
        {"second accept", "HTTP/1.1 101 OK\r\n" + good_headers + "Sec-WebSocket-Accept: " + accept + "\r\n\r\n",
         Kind::InvalidResponse},
        {"wrong accept",
         "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n",
         Kind::InvalidResponse},
        {"no Connection", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
         Kind::InvalidResponse},
        {"another protocol", "HTTP/1.1 101 OK\r\n" + good_headers + "Sec-WebSocket-Protocol: tavlin-bearer.x\r\n\r\n",
         Kind::ProtocolViolation},
        {"protocol twice",
         "HTTP/1.1 101 OK\r\n" + good_headers + "Sec-WebSocket-Protocol: " + protocol +
             "\r\nSec-WebSocket-Protocol: " + protocol + "\r\n\r\n",
         Kind::ProtocolViolation},
        {"an extension", "HTTP/1.1 101 OK\r\n" + good_headers + "Sec-WebSocket-Extensions: x\r\n\r\n",
         Kind::ProtocolViolation},
        {"Content-Length 5", "HTTP/1.1 101 OK\r\n" + good_headers + "Content-Length: 5\r\n\r\n", Kind::InvalidResponse},
        {"Transfer-Encoding", "HTTP/1.1 101 OK\r\n" + good_headers + "Transfer-Encoding: chunked\r\n\r\n",
         Kind::InvalidResponse},
        {"not UTF-8", "HTTP/1.1 101 OK\r\n" + good_headers + "X: \xff\r\n\r\n", Kind::InvalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = rs::parse_upgrade_response(c.answer, accept, protocol);
        if (!c.expected) {
            EXPECT_TRUE(checked) << int(checked.error().code());
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind(), *c.expected);
        EXPECT_EQ(checked.error().carried_status(), c.status);
    }
}

TEST(UpgradeRequest, EightNamesAreCapitalisedTheRestWrittenAsHeld) {
    const auto url = *norvalis::support::WebUrl::parse("ws://127.0.0.1:8443/a/audio");
    auto request = rs::websocket_upgrade_request(url, snapshot(), "agent/1");
    ASSERT_TRUE(request);
    request->headers.push_back({"origin", "o", false});
    const std::string text(rs::upgrade_request_text(*request));
    EXPECT_TRUE(text.starts_with("GET /a/audio HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nConnection: Upgrade\r\n"));
    EXPECT_NE(text.find("\r\nUser-Agent: agent/1\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nx-record-stream-ack-mode: accepted-durable-v1\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nOrigin: o\r\n\r\n"), std::string::npos);

    const auto https = *norvalis::support::WebUrl::parse("https://127.0.0.1/a/audio");
    const auto refused = rs::websocket_upgrade_request(https, snapshot(), "agent/1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidResponse);
    const auto bad_token = rs::websocket_upgrade_request(url, snapshot("bad token"), "agent/1");
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().kind(), Kind::InvalidCredential);
}

// The opening itself, against the double.
TEST(ConnectWebSocket, Outcomes) {
    struct Case {
        const char* name;
        std::optional<hd::UpgradeAnswer> upgrade;
        std::optional<hd::HttpAnswer> answer;
        bool https_url;
        std::string want;  // the first item read, or the error
        bool backoff_armed;
    };
    const std::vector<Case> cases = {
        {"bytes after the 101 are the framer's first input",
         hd::UpgradeAnswer::PingWithAnswer,
         {},
         false,
         "ping ping",
         false},
        {"503 with Retry-After",
         {},
         hd::answers::retry_after_seconds(503, "2"),
         false,
         "kind 10 status 503 after 2",
         true},
        {"503 without Retry-After", {}, hd::answers::detail(503, "busy"), false, "kind 10 status 503 after 0", false},
        {"404", {}, hd::answers::detail(404, "Not Found"), false, "kind 8 status 404", false},
        {"an https URL", {}, {}, true, "kind 17", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::HostedServiceDouble service;
        const auto sid = service.create_session("epoch-1");
        if (c.upgrade) {
            hd::WebSocketScript script;
            script.upgrade = *c.upgrade;
            service.script_websocket(1, script);
        }
        if (c.answer) service.script(hd::Route::WebSocket, 1, hd::HttpScript{.answer = *c.answer});
        const std::string path = "/backend-api/record/stream/v2/sessions/" + sid + "/audio";
        const auto url = *norvalis::support::WebUrl::parse((c.https_url ? "https://localhost:" : "wss://localhost:") +
                                                           std::to_string(service.port()) + path);
        const auto key = norvalis::network::server_backoff::endpoint_key(kPeerScope, url.href());
        auto client = std::make_shared<net::HttpClient>(client_for(service));
        auto request = std::make_shared<rs::UpgradeRequest>(rs::UpgradeRequest{url, {}, "k", "p"});
        if (!c.https_url) {
            auto built = rs::websocket_upgrade_request(url, snapshot(), client->user_agent());
            ASSERT_TRUE(built);
            *request = std::move(*built);
        }
        auto got = run<std::string>([client, request, key]() -> net::asio::awaitable<rs::Result<std::string>> {
            auto opened = co_await rs::connect_websocket(*client, *request, key, 65'536);
            if (!opened) {
                const auto& e = opened.error();
                std::string text = "kind " + std::to_string(e.code());
                if (e.carried_status()) text += " status " + std::to_string(*e.carried_status());
                if (e.retry_after_seconds()) text += " after " + std::to_string(*e.retry_after_seconds());
                co_return text;
            }
            auto item = co_await (*opened)->next();
            (*opened)->drop();
            co_return std::string(item.kind == norvalis::network::WebSocketItemKind::Ping ? "ping " : "other ") +
                item.data;
        });
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(norvalis::network::server_backoff::remaining(key).has_value(), c.backoff_armed);
        EXPECT_EQ(service.calls(hd::Route::WebSocket), c.https_url ? 0u : 1u);
    }
}

// ---------------------------------------------------------------------------
// Upgrade answers of the double: the first opening fails (or, for the unusual
// spelling, passes and the connection then ends), the session recovers and
// delivers on its second connection.

TEST(LiveSessionUpgrade, AnswersTable) {
    struct Case {
        const char* name;
        std::optional<hd::UpgradeAnswer> upgrade;
        std::optional<hd::HttpAnswer> answer;
        std::string failure_class;
        std::string stage;
        std::optional<std::uint16_t> status;
        std::uint64_t opened;
        std::chrono::milliseconds gap;  // at least between the two upgrades
    };
    const std::vector<Case> cases = {
        {"lower-case upgrade with keep-alive passes",
         hd::UpgradeAnswer::UnusualSpelling,
         {},
         "internal",
         "receive",
         {},
         2,
         0ms},
        {"Content-Length 5", hd::UpgradeAnswer::ContentLength5, {}, "invalid-response", "connect", {}, 1, 0ms},
        {"another protocol", hd::UpgradeAnswer::OtherProtocol, {}, "protocol-violation", "connect", {}, 1, 0ms},
        {"401", {}, hd::answers::unauthorized(), "http-rejected", "connect", 401, 1, 0ms},
        {"503 with Retry-After",
         {},
         hd::answers::retry_after_seconds(503, "1"),
         "http-rejected",
         "connect",
         503,
         1,
         1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        if (c.upgrade) {
            hd::WebSocketScript script;
            script.upgrade = *c.upgrade;
            f.service.script_websocket(1, script);
        }
        if (c.answer) f.service.script(hd::Route::WebSocket, 1, hd::HttpScript{.answer = *c.answer});
        auto session = f.drive(f.settings());
        ASSERT_TRUE(session);
        LiveFixture::enqueue(*session, 2);
        ASSERT_TRUE(f.delivered(*session, mic_after(2)));
        ASSERT_TRUE(LiveFixture::finish(*session));

        const auto metrics = LiveFixture::metrics(*session);
        EXPECT_EQ(metrics.failure_class, c.failure_class);
        EXPECT_EQ(metrics.failure_stage, c.stage);
        EXPECT_EQ(metrics.failure_status, c.status);
        EXPECT_FALSE(metrics.fell_back_to_replay);
        const auto record = LiveFixture::record(*session);
        EXPECT_EQ(record.attempts, 2u);
        EXPECT_EQ(record.opened, c.opened);
        const auto upgrades = f.service.requests(hd::Route::WebSocket);
        ASSERT_EQ(upgrades.size(), 2u);
        EXPECT_GE(upgrades[1].received_at - upgrades[0].received_at, c.gap);
    }
}

// ---------------------------------------------------------------------------
// What the service sends back

TEST(LiveSessionMessages, AcknowledgementTextLimit) {
    // 65,536 bytes are read (and are no acknowledgement: the session ends
    // without recovery); one byte more is refused unread and recovered from.
    struct Case {
        std::size_t bytes;
        bool ends;
        std::size_t head_reads;
    };
    for (const auto& c : {Case{65'536, true, 1}, Case{65'537, false, 2}}) {
        SCOPED_TRACE(c.bytes);
        LiveFixture f;
        hd::WebSocketScript script;
        script.batches[1].text_message_bytes = c.bytes;
        f.service.script_websocket(1, script);
        auto session = f.drive(f.settings());
        ASSERT_TRUE(session);
        LiveFixture::enqueue(*session, 1);
        if (c.ends) {
            const auto failure = LiveFixture::terminal_failure(*session);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), Kind::InvalidResponse);
        } else {
            ASSERT_TRUE(f.delivered(*session, mic_after(1)));
        }
        const auto metrics = LiveFixture::metrics(*session);
        EXPECT_EQ(metrics.failure_class, "invalid-response");
        EXPECT_EQ(metrics.failure_stage, "acknowledgement");
        EXPECT_EQ(f.service.calls(hd::Route::Head), c.head_reads);
    }
}

TEST(LiveSessionMessages, HowTheConnectionEndedIsRecorded) {
    // The recovery's head read is refused, so the session ends with the
    // connection record as the lost connection left it.
    struct Case {
        const char* name;
        hd::Ending ending;
        std::string initiator;
        std::string cause;
        std::optional<std::uint16_t> code;
    };
    const std::vector<Case> cases = {
        {"close 1000", hd::Ending::CloseFrame, "remote-close-frame", "close-frame", 1000},
        {"plain end", hd::Ending::Fin, "", "eof", {}},
        {"reset", hd::Ending::Reset, "", "io", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        auto script = ending_after(1);
        script.ending = c.ending;
        f.service.script_websocket(1, script);
        f.service.script(hd::Route::Head, 2, hd::HttpScript{.answer = hd::answers::detail(503, "busy")});
        auto session = f.drive(f.settings());
        ASSERT_TRUE(session);
        LiveFixture::enqueue(*session, 1);
        const auto failure = LiveFixture::terminal_failure(*session);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), Kind::HttpStatus);
        const auto record = LiveFixture::record(*session);
        EXPECT_EQ(record.close_initiator, c.initiator);
        EXPECT_EQ(record.close_cause, c.cause);
        EXPECT_EQ(record.close_code, c.code);
        EXPECT_TRUE(record.duration_ms.has_value());
        const auto metrics = LiveFixture::metrics(*session);
        EXPECT_EQ(metrics.failure_stage, "receive");
    }
}

TEST(LiveSessionMessages, AcknowledgementOfAnotherEpochEndsTheSession) {
    LiveFixture f;
    hd::WebSocketScript script;
    script.batches[1].recording_epoch = "epoch-2";
    f.service.script_websocket(1, script);
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 1);
    const auto failure = LiveFixture::terminal_failure(*session);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), 18);
    EXPECT_EQ(LiveFixture::metrics(*session).failure_stage, "acknowledgement");
    EXPECT_EQ(f.service.calls(hd::Route::Head), 1u);
}

TEST(LiveSessionMessages, CancellingDropsTheConnectionWithoutCloseHandshake) {
    LiveFixture f;
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 1);
    ASSERT_TRUE(f.delivered(*session, mic_after(1)));
    ASSERT_TRUE(f.service.wait_for_messages(3, 5s));

    LiveFixture::cancel(*session);
    ASSERT_TRUE(eventually([&] { return LiveFixture::record(*session).close_initiator == "client-cancelled"; }));
    EXPECT_TRUE(LiveFixture::record(*session).duration_ms.has_value());
    EXPECT_TRUE(norvalis::support::testing::holds_for(
        [&] { return f.messages(hd::Direction::Received, hd::MessageKind::Close).empty(); }, 300ms));
    EXPECT_FALSE(LiveFixture::metrics(*session).failure_present);
}

// ---------------------------------------------------------------------------
// Results and end detection

TEST(LiveSessionResults, Table) {
    LiveFixture f;
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    const auto& context = session->context;
    struct Case {
        const char* name;
        std::optional<hd::HttpAnswer> answer;
        std::optional<Kind> expected;
    };
    const std::vector<Case> cases = {
        {"the service's own answer", {}, {}},
        {"another meetingId", hd::answers::json(200, R"({"meetingId":"mtg_other","feeds":[]})"),
         Kind::ProtocolViolation},
        {"feeds not an array", hd::answers::json(200, R"({"meetingId":")" + context->meeting_id + R"(","feeds":{}})"),
         Kind::InvalidResponse},
        {"not an object", hd::answers::json(200, "[]"), Kind::InvalidResponse},
        {"503", hd::answers::detail(503, "busy"), Kind::Retryable},
        {"404", hd::answers::detail(404, "Not Found"), Kind::HttpStatus},
    };
    std::size_t call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++call;
        if (c.answer) f.service.script(hd::Route::Results, call, hd::HttpScript{.answer = *c.answer});
        const auto token = session->state->token;
        auto checked = run<std::monostate>([context, token]() -> net::asio::awaitable<rs::Result<std::monostate>> {
            auto result = co_await rs::check_results(*context, token);
            if (!result) co_return std::unexpected(result.error());
            co_return std::monostate{};
        });
        if (!c.expected) {
            EXPECT_TRUE(checked) << int(checked.error().code());
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind(), *c.expected);
        }
    }
    LiveFixture::cancel(*session);
}

TEST(LiveSessionEndDetection, AnsweredRetriedAfter401AndTimedOut) {
    struct Case {
        const char* name;
        std::vector<hd::HttpScript> scripts;
        std::chrono::milliseconds limit;
        std::optional<Kind> expected;
        std::size_t posts;
    };
    const std::vector<Case> cases = {
        {"answered", {}, 20'000ms, {}, 1},
        {"401, then answered", {hd::HttpScript{.answer = hd::answers::unauthorized()}}, 20'000ms, {}, 2},
        {"unanswered past the limit", {hd::HttpScript{.withhold = true}}, 500ms, Kind::Timeout, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        auto session = f.drive(f.settings());
        ASSERT_TRUE(session);
        for (std::size_t i = 0; i < c.scripts.size(); ++i)
            f.service.script(hd::Route::EndDetection, i + 1, c.scripts[i]);
        const auto context = session->context;
        const auto token = session->state->token;
        const auto started = std::chrono::steady_clock::now();
        auto detection = run<contract::UserStreamEndDetectionResponseV2>(
            [context, token, limit = c.limit] { return rs::run_end_detection_request(*context, token, limit); });
        const auto posts = f.service.requests(hd::Route::EndDetection);
        ASSERT_EQ(posts.size(), c.posts);
        EXPECT_EQ(posts[0].path, "/backend-api/record/stream/v2/sessions/" + context->session_id + "/end-detection");
        EXPECT_EQ(posts[0].body, R"({"recording_epoch":"epoch-1"})");
        if (!c.expected) {
            ASSERT_TRUE(detection) << int(detection.error().code());
            EXPECT_EQ(detection->session_id, context->session_id);
        } else {
            ASSERT_FALSE(detection);
            EXPECT_EQ(detection.error().kind(), *c.expected);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        }
        const std::vector<bool> forced = c.posts == 2 ? std::vector<bool>{false, true} : std::vector<bool>{false};
        EXPECT_EQ(f.credentials.forced(), forced);
        LiveFixture::cancel(*session);
    }
}

}  // namespace live_connection_test
