/*
 * Drives a HostedServiceDouble over real client connections and checks that each scripted fault
 * reaches the client in the scripted form. The tests share one path: build a script, register it
 * on the service under a route and a call number, make that call, then compare what the client
 * read with what the service logged or stored. Scripts have to be registered before the call they
 * are meant for, and call numbers start at 1 and run separately for each route. Where framing,
 * timing or the way a connection ends matters, the tests read raw bytes through raw_get or
 * RawSocket instead of a parsed reply.
 */
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/support/testing/eventually.hpp"
#include "support.hpp"
#include "test_client.hpp"

namespace norvalis::network::hosted_double::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Uses up one StartSession call, so a test that scripts that route has to count it. A reply
// without a session_id makes at() throw, which fails the test here rather than at a later step.
std::string start_session(HostedServiceDouble& service) {
    Connection http(service.port(), trusting(service));
    const Reply reply = http.request("POST", kMeetingsSessions, start_headers("key-1"), start_body(kEpoch));
    return json::parse(reply.body).at("session_id");
}

// A request written by hand, so that what comes back can be read byte by byte.
std::string raw_get(std::string_view target) {
    // "Connection: close" makes the service end the connection after its answer, which is what
    // lets read_to_end finish with Eof instead of waiting for a further response.
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
           std::string(kBearerToken) + "\r\nVelmora-Account-Id: " + std::string(kAccountId) +
           "\r\nConnection: close\r\n\r\n";
}

constexpr std::string_view kPreferences = "/backend-api/meetings/settings/preferences";

TEST(HostedDoubleFaults, ScriptedAnswersReachTheClientAsGiven) {
    // Both times are taken once and reused in the checks. A second now() could fall into the next
    // second and format to a different HTTP date.
    const auto retry_at = std::chrono::system_clock::now() + 120s;
    const auto server_date = std::chrono::system_clock::now() - 30s;
    // The loop compares status for every row; check holds only what is particular to the row. Some
    // checks capture the two times above by reference, so the table must not outlive them.
    struct Case {
        const char* what;
        HttpAnswer answer;
        unsigned status;
        std::function<void(const Reply&)> check;
    };
    const Case cases[] = {
        {"retry-after digits", answers::retry_after_seconds(503, "30"), 503,
         [](const Reply& r) { EXPECT_EQ(r.header("Retry-After"), "30"); }},
        {"retry-after date and date", answers::retry_after_date(429, retry_at, server_date), 429,
         [&](const Reply& r) {
             EXPECT_EQ(r.header("Retry-After"), answers::http_date(retry_at));
             EXPECT_EQ(r.header("Date"), answers::http_date(server_date));
             EXPECT_TRUE(r.header("Date")->ends_with(" GMT"));
         }},
        {"redirect", answers::redirect(307, "https://127.0.0.1:1/elsewhere"), 307,
         [](const Reply& r) { EXPECT_EQ(r.header("Location"), "https://127.0.0.1:1/elsewhere"); }},
        {"plain 5xx", answers::detail(500, "internal"), 500, [](const Reply&) {}},
        {"replay expired", answers::detail(410, "stream_replay_expired"), 410,
         [](const Reply& r) { EXPECT_EQ(json::parse(r.body).at("detail"), "stream_replay_expired"); }},
        {"403 reason 0", answers::forbidden(0), 403,
         [](const Reply& r) { EXPECT_EQ(json::parse(r.body).at("detail"), "record_feature_disabled"); }},
        {"403 reason 1", answers::forbidden(1), 403,
         [](const Reply& r) { EXPECT_EQ(json::parse(r.body).at("detail"), "Paid plan required."); }},
        {"403 reason 2", answers::forbidden(2), 403,
         [](const Reply& r) {
             // For reason 2 the detail is an object with a code inside, while reasons 0 and 1
             // carry a plain string there, hence the JSON pointer.
             EXPECT_EQ(json::parse(r.body).at(json::json_pointer("/detail/code")), "quorum_verification_required");
         }},
        {"403 reason 3", answers::forbidden(3), 403,
         [](const Reply& r) {
             // Reason 3 puts its code under "error" and not under "detail", so a client that looks
             // in one place only would miss it.
             EXPECT_EQ(json::parse(r.body).at(json::json_pointer("/error/code")), "view_as_access_denied");
         }},
        {"403 reason 4", answers::forbidden(4), 403,
         [](const Reply& r) {
             EXPECT_EQ(json::parse(r.body).at(json::json_pointer("/detail/message")),
                       "Endpoint requires a federal compliance workspace");
         }},
        {"malformed json", answers::malformed_json(), 200,
         [](const Reply& r) { EXPECT_TRUE(json::parse(r.body, nullptr, false).is_discarded()); }},
        {"oversized, announced", answers::oversized(200, 4'194'305), 200,
         [](const Reply& r) {
             // 4,194,305 is one byte more than 4 MiB (4 * 1,048,576 = 4,194,304). The full body is
             // really sent, not just announced.
             EXPECT_EQ(r.header("Content-Length"), "4194305");
             EXPECT_EQ(r.body.size(), 4'194'305u);
         }},
        {"oversized, chunked", answers::oversized(200, 4'194'305, Framing::Chunked), 200,
         [](const Reply& r) {
             // A chunked answer announces no length, so the client learns the size only by
             // reading: the same 4,194,305 bytes, counted without the chunk framing.
             EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
             EXPECT_FALSE(r.header("Content-Length"));
             EXPECT_EQ(r.body.size(), 4'194'305u);
         }},
        {"close-delimited", HttpAnswer{200, {}, "{}", Framing::CloseDelimited, {}, 16'384}, 200,
         [](const Reply& r) {
             // With neither a length nor chunks, the end of the connection is the only thing that
             // marks the end of the body.
             EXPECT_FALSE(r.header("Content-Length"));
             EXPECT_EQ(r.body, "{}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new service for each row starts the call count afresh, so the script for call 1
        // applies and entry 0 of the request log belongs to this row.
        HostedServiceDouble service;
        HttpScript script;
        script.answer = c.answer;
        // The extra header is expected in every row, which shows that it is added whatever the
        // answer's status or framing.
        script.extra_headers = {{"X-Scripted", "yes"}};
        service.script(Route::Preferences, 1, script);
        Connection http(service.port(), trusting(service));
        const Reply reply = http.request("GET", kPreferences, bearer_headers());
        // A failed ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT
        // lets the loop go on.
        ASSERT_EQ(reply.error, "");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("X-Scripted"), "yes");
        c.check(reply);
        EXPECT_EQ(service.requests(Route::Preferences).at(0).status, c.status);
    }
}

// Contrasts a script bound to one call number with one that holds for every call of a route.
TEST(HostedDoubleFaults, ScriptsFollowCallNumbersAndAReplacedAnswerChangesNothing) {
    HostedServiceDouble service;
    HttpScript unauthorized_once;
    unauthorized_once.answer = answers::unauthorized();
    service.script(Route::StartSession, 1, unauthorized_once);
    HttpScript busy;
    busy.answer = answers::retry_after_seconds(503, "5");
    // Unlike script(), this takes no call number and is not used up: both Head calls below get the
    // 503.
    service.script_every(Route::Head, busy);

    Connection http(service.port(), trusting(service));
    EXPECT_EQ(http.request("POST", kMeetingsSessions, start_headers("k"), start_body(kEpoch)).status, 401u);
    // The scripted 401 stood in for the route's own answer, so no session was created. The second
    // start passes the same key "k" and still gets a 201, so the first one left nothing behind
    // under that key.
    EXPECT_TRUE(service.session_ids().empty());
    const Reply second = http.request("POST", kMeetingsSessions, start_headers("k"), start_body(kEpoch));
    ASSERT_EQ(second.status, 201u);
    const std::string sid = json::parse(second.body).at("session_id");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(http.request("GET", session_path(sid, "head"), bearer_headers()).status, 503u);
    // Calls answered by a script count like any others: one 401 and one 201 make two starts, and
    // the two 503s make two heads.
    EXPECT_EQ(service.calls(Route::StartSession), 2u);
    EXPECT_EQ(service.calls(Route::Head), 2u);
    const auto starts = service.requests(Route::StartSession);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].call, 1u);
    EXPECT_EQ(starts[1].call, 2u);
}

// One service serves all four parts, so the Preferences scripts are numbered 1, 2 and 3 in the
// order of the blocks. Moving or adding a Preferences request shifts those numbers.
TEST(HostedDoubleFaults, AnswersAreDelayedWithheldOrTrickledAndBodiesReadSlowly) {
    HostedServiceDouble service;
    const std::string sid = start_session(service);

    // Delayed: nothing within a short wait, then the whole answer.
    HttpScript delayed;
    // The delay has to stay well above the 50 ms of the first read below, or the answer could
    // arrive before that read gives up.
    delayed.delay = 400ms;
    service.script(Route::Preferences, 1, delayed);
    {
        Connection raw(service.port(), trusting(service));
        ASSERT_TRUE(raw.write(raw_get(kPreferences)));
        // A timeout does not spoil this raw connection: read_to_end carries on with it and gets
        // the answer from its first byte.
        const Read early = raw.read_some(50ms);
        EXPECT_EQ(early.end, End::Timeout);
        EXPECT_EQ(early.data, "");
        const Read rest = raw.read_to_end();
        EXPECT_TRUE(rest.data.starts_with("HTTP/1.1 200 OK\r\n")) << rest.data;
        EXPECT_EQ(rest.end, End::Eof);
    }

    // Withheld: the request is logged and acted on, and no byte ever comes back.
    HttpScript withheld;
    withheld.withhold = true;
    service.script(Route::Preferences, 2, withheld);
    {
        Connection raw(service.port(), trusting(service));
        ASSERT_TRUE(raw.write(raw_get(kPreferences)));
        // Silence can only be shown for a limited time, here 300 ms, so this wait is a fixed cost
        // of the test.
        const Read nothing = raw.read_some(300ms);
        EXPECT_EQ(nothing.end, End::Timeout);
        EXPECT_EQ(nothing.data, "");
        // Entry 0 is the delayed request from the block before and entry 1 the withheld one. Its
        // status stays 0 because no answer was sent.
        const auto logged = service.requests(Route::Preferences);
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[1].status, 0u);
    }

    // Trickled: every piece is a TLS record of its own, so one read cannot take two.
    HttpScript trickled;
    // Pieces of 16 bytes, 2 ms apart.
    trickled.trickle = Pace{16, 2ms};
    service.script(Route::Preferences, 3, trickled);
    {
        Connection raw(service.port(), trusting(service));
        ASSERT_TRUE(raw.write(raw_get(kPreferences)));
        const Read all = raw.read_to_end();
        ASSERT_TRUE(all.data.starts_with("HTTP/1.1 200 OK\r\n"));
        // The division rounds down, so a short last piece is not demanded: 330 bytes would go out
        // as 21 pieces, and the bound asks for 20 reads.
        EXPECT_GE(raw.reads(), all.data.size() / 16);
    }

    // A request body read in pieces of 4 KiB.
    HttpScript slow;
    slow.slow_body_read = Pace{4096, 1ms};
    service.script(Route::EndDetection, 1, slow);
    {
        Connection http(service.port(), trusting(service));
        // The padding of 262,144 bytes sits in a field of its own, so the body stays valid JSON
        // and the route can still answer 200.
        const std::string body =
            R"({"recording_epoch":")" + std::string(kEpoch) + R"(","pad":")" + std::string(256 * 1024, 'p') + "\"}";
        const Reply reply = http.request("POST", session_path(sid, "end-detection"),
                                         with(bearer_headers(), {{"Content-Type", "application/json"}}), body);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        const auto logged = service.requests(Route::EndDetection);
        ASSERT_EQ(logged.size(), 1u);
        // Slow reading must not lose or reorder bytes. The bound below follows from the padding
        // alone: (262,144 - 16,384) / 4,096 = 60 reads, and the other fields of the body can only
        // raise it.
        EXPECT_EQ(logged[0].body, body);
        // At most one TLS record (16 KiB) came in with the header.
        EXPECT_GE(logged[0].body_reads, (body.size() - 16'384) / 4096);
    }
}

TEST(HostedDoubleFaults, ConnectionsAreRefusedForAWhileOrNeverAnswered) {
    HostedServiceDouble service;
    // Read before connections are refused, so that the later comparison proves the service came
    // back on the same port.
    const std::uint16_t port = service.port();
    service.refuse_connections();
    {
        // The constructor makes the connection and keeps a failure in the object, to be asked for
        // with refused() or error().
        Connection refused(port, trusting(service));
        EXPECT_TRUE(refused.refused()) << refused.error();
    }
    service.accept_connections();
    EXPECT_EQ(service.port(), port);
    {
        Connection again(port, trusting(service));
        EXPECT_EQ(again.error(), "");
        EXPECT_EQ(again.request("GET", kPreferences, bearer_headers()).status, 200u);
    }

    // Refused for a while: the same port takes connections again by itself.
    service.refuse_connections(200ms);
    // This has to run within the 200 ms set just above; a longer pause between the two lines would
    // find the port open again.
    EXPECT_TRUE(Connection(port, trusting(service)).refused());
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] { return Connection(port, trusting(service)).error().empty(); }, 5s, 50ms));

    // Applies to one connection only: the next one made is left without an answer, and the one
    // after it works normally. The order of silent and next therefore matters.
    service.silence_connections(1);
    ClientOptions quick = trusting(service);
    // Cuts short the client's own wait, which is what ends the attempt on a connection that never
    // answers.
    quick.limit = 300ms;
    Connection silent(port, quick);
    EXPECT_NE(silent.error(), "");
    Connection next(port, trusting(service));
    EXPECT_EQ(next.error(), "");
    // The four are again, the probe that finally succeeded, silent and next.
    ASSERT_TRUE(service.wait_for_connections(4, 5s));
    const auto connections = service.connections();
    ASSERT_GE(connections.size(), 4u);
    EXPECT_TRUE(
        std::any_of(connections.begin(), connections.end(), [](const LoggedConnection& c) { return c.silenced; }));
    // Only the connection named again asked for the preferences; the others add no request to the
    // log.
    EXPECT_EQ(service.requests(Route::Preferences).size(), 1u);
}

// ---------------------------------------------------------------------------
// WebSocket scripts, read as raw bytes off the TLS stream.

struct RawSocket {
    // Sends the upgrade by hand and splits what comes back into the head and the bytes after it.
    // Failures are reported with EXPECT because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    RawSocket(HostedServiceDouble& service, const std::string& sid) : connection(service.port(), trusting(service)) {
        EXPECT_TRUE(connection.write(raw_upgrade_request(session_path(sid, "audio"))));
        while (head.find("\r\n\r\n") == std::string::npos) {
            const Read read = connection.read_some();
            // Appended before the end is looked at, so bytes that arrive together with the end are
            // kept. Without the break, a connection that closed before the blank line would keep
            // the loop running; head then holds whatever came and rest stays empty.
            head += read.data;
            if (read.end != End::None) break;
        }
        const auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            // One read can carry the head and the first bytes after it, so the surplus is copied
            // out before head is cut. The blank line stays in head: "...\r\n\r\nhello" leaves
            // "hello" in rest.
            rest = head.substr(end + 4);
            head.resize(end + 4);
        }
    }
    Connection connection;
    std::string head;
    std::string rest;  // bytes after the head
};

TEST(HostedDoubleFaults, WebSocketConnectionsEndAsScripted) {
    struct Case {
        const char* what;
        Ending ending;
        std::size_t after;
        std::size_t complete_frames;  // before the end
        std::size_t cut_bytes;        // bytes of a frame cut short
        End end;                      // how the client's read ends
        std::uint16_t close_code;
    };
    // The single batch sent below is first acknowledged as accepted, and that is the one whole
    // frame of the two fin rows. The mid-frame row adds 24 bytes of an unfinished frame, the close
    // row counts the close frame as its second, and the reset row ends before any frame.
    const Case cases[] = {
        {"fin at a frame boundary", Ending::Fin, 1, 1, 0, End::Eof, 0},
        {"fin mid-frame", Ending::FinMidFrame, 1, 1, 24, End::Eof, 0},
        {"reset", Ending::Reset, 0, 0, 0, End::Reset, 0},
        {"close frame", Ending::CloseFrame, 1, 2, 0, End::Eof, 4001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostedServiceDouble service;
        WebSocketScript script;
        script.end_after_frames = c.after;
        script.ending = c.ending;
        script.close_code = c.close_code;
        service.script_websocket(1, script);
        const std::string sid = start_session(service);
        RawSocket raw(service, sid);
        ASSERT_TRUE(raw.head.starts_with("HTTP/1.1 101")) << raw.head;
        // Opcode 2 is a binary message, which is how audio frames travel.
        ASSERT_TRUE(raw.connection.write(client_frame(2, concat(pcm_frames(kEpoch, {1})))));
        if (c.ending == Ending::CloseFrame) {
            // The close handshake waits for the client's close frame.
            for (Read more; server_frames(raw.rest).size() < c.complete_frames && more.end == End::None;) {
                // Some frames may already be in raw.rest from reading the head, so they are
                // counted before each read. The loop also stops when a read ends, so a missing
                // close frame cannot hang it.
                more = raw.connection.read_some();
                raw.rest += more.data;
            }
            // Opcode 8 is a close frame and its payload is the code in network byte order: 0x0fa1
            // = 15 * 256 + 161 = 4001, the code the service was told to send.
            ASSERT_TRUE(raw.connection.write(client_frame(8, std::string("\x0f\xa1", 2))));
        }
        const Read tail = raw.connection.read_to_end();
        // A frame may begin in one part and finish in the other, so the two are joined before
        // parsing.
        const std::string bytes = raw.rest + tail.data;
        std::size_t cut = 0;
        // Returns the whole frames and reports in cut how many bytes of an unfinished one are left
        // over.
        const auto frames = server_frames(bytes, &cut);
        EXPECT_EQ(frames.size(), c.complete_frames);
        EXPECT_EQ(cut, c.cut_bytes);
        EXPECT_EQ(tail.end, c.end) << tail.error;
        if (c.ending == Ending::CloseFrame) {
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[1].opcode, 8);
            ASSERT_GE(frames[1].payload.size(), 2u);
            // The casts matter where char is signed: 0xa1 would turn negative and spoil the OR
            // with the high byte.
            EXPECT_EQ((static_cast<std::uint8_t>(frames[1].payload[0]) << 8) |
                          static_cast<std::uint8_t>(frames[1].payload[1]),
                      c.close_code);
        }
        // The reset row yields no frames, so frames[0] may only be touched in the other rows.
        if (c.complete_frames >= 1) {
            EXPECT_EQ(json::parse(frames[0].payload).at("ack_state"), "accepted");
        }
    }
}

TEST(HostedDoubleFaults, AcknowledgementsAndExtraMessagesFollowTheBatchScripts) {
    struct Case {
        const char* what;
        BatchScript batch;
        // The messages the client reads: "accepted"/"durable" acks, "binary", "text:<size>".
        std::vector<std::string> expected;
        bool durable_after;  // the frames are durable at the end
    };
    BatchScript other;
    // These values change only what the acknowledgements say. The batch still counts for the real
    // session, which the cursor checks at the end look up by sid.
    other.session_id = "rsess:" + std::string(32, 'o');
    other.recording_epoch = "another-epoch";
    BatchScript binary;
    binary.binary_message = std::string("\x01\x02\x03", 3);
    BatchScript oversized;
    // One byte more than 64 KiB (65,536).
    oversized.text_message_bytes = 65'537;
    BatchScript duplicated;
    duplicated.accepted = AckSend::Twice;
    BatchScript durable_withheld;
    durable_withheld.durable = AckSend::Withhold;
    BatchScript accepted_withheld;
    accepted_withheld.accepted = AckSend::Withhold;
    BatchScript delayed;
    // Has to stay well above the 100 ms wait in the loop, which expects the durable
    // acknowledgement not to have been sent yet.
    delayed.durable_delay = 300ms;
    // The two withheld rows differ in effect: without the accepted acknowledgement the frames
    // still become durable, but withholding the durable one leaves the durable cursors where they
    // were.
    const Case cases[] = {
        {"plain", {}, {"accepted", "durable"}, true},
        {"other session and epoch", other, {"accepted", "durable"}, true},
        {"binary message first", binary, {"binary", "accepted", "durable"}, true},
        {"oversized text first", oversized, {"text:65537", "accepted", "durable"}, true},
        {"accepted twice", duplicated, {"accepted", "accepted", "durable"}, true},
        {"durable withheld", durable_withheld, {"accepted"}, false},
        {"accepted withheld", accepted_withheld, {"durable"}, true},
        {"durable delayed", delayed, {"accepted", "timeout", "durable"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostedServiceDouble service;
        WebSocketScript script;
        // Batches are numbered from 1 within a connection. Both audio frames go out in one binary
        // message, so they form a single batch and this script covers them.
        script.batches[1] = c.batch;
        service.script_websocket(1, script);
        const std::string sid = start_session(service);
        Connection ws(service.port(), trusting(service));
        ASSERT_EQ(ws.websocket_handshake(session_path(sid, "audio"), upgrade_headers()), "");
        ASSERT_TRUE(ws.send_binary(concat(pcm_frames(kEpoch, {1, 2}))));
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const bool wait_short = c.expected[i] == "timeout";
            // A timed-out Beast read leaves the stream unusable: read the rest on the raw log.
            if (wait_short) {
                // "timeout" stands for a pause and not for a message. It is checked on the
                // service's log, so the socket stays usable for the durable acknowledgement that
                // the next round reads.
                EXPECT_FALSE(service.wait_for_messages(3, 100ms));
                seen.push_back("timeout");
                continue;
            }
            const WebSocketMessage m = ws.read_message();
            ASSERT_EQ(m.end, End::None) << m.error;
            if (!m.text) {
                seen.push_back("binary");
            } else if (m.data.size() > 1000) {
                // Acknowledgements are far shorter than 1000 bytes, so a longer text is the
                // scripted filler; it is recorded by its size and not parsed as JSON.
                seen.push_back("text:" + std::to_string(m.data.size()));
            } else {
                const json ack = json::parse(m.data);
                seen.push_back(ack.at("ack_state"));
                // An empty override in the script means that the acknowledgement names the real
                // session, and likewise the real epoch below.
                EXPECT_EQ(ack.at("session_id"), c.batch.session_id.empty() ? sid : c.batch.session_id);
                EXPECT_EQ(ack.at("recording_epoch"),
                          c.batch.recording_epoch.empty() ? std::string(kEpoch) : c.batch.recording_epoch);
            }
        }
        EXPECT_EQ(seen, c.expected);
        const auto session = service.session(sid);
        // The received cursors are the same in every row: withholding, repeating or altering
        // acknowledgements does not change what the service took in.
        EXPECT_EQ(session->received, cursors(1, 480, 1, 480));
        EXPECT_EQ(session->durable, c.durable_after ? cursors(1, 480, 1, 480) : Cursors{});
    }
}

TEST(HostedDoubleFaults, UpgradeAnswersBreakOneRuleAtATime) {
    struct Case {
        const char* what;
        UpgradeAnswer upgrade;
        std::optional<HttpAnswer> refusal;
        std::function<void(const std::string& head, const std::string& rest)> check;
    };
    // The line breaks on both sides force a match on a whole header line, so "Content-Length: 5"
    // does not match "Content-Length: 50". It finds the last header too, because RawSocket keeps
    // the blank line in head. The status line has no break before it and is checked with
    // starts_with instead.
    auto has = [](const std::string& head, std::string_view line) {
        return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
    };
    // The accept value is computed from the key in the request, so this constant has to fit the
    // key that raw_upgrade_request sends.
    const std::string accept_line = "Sec-WebSocket-Accept: " + std::string(kSampleAccept);
    const std::string protocol_line = "Sec-WebSocket-Protocol: tavlin-bearer." + std::string(kBearerToken);
    // Most rows that break something also check that the accept value is still right, so a client
    // that rejects the answer can only have done so for the broken part.
    const Case cases[] = {
        {"accepted",
         UpgradeAnswer::Accept,
         {},
         [&](const std::string& head, const std::string&) {
             EXPECT_TRUE(head.starts_with("HTTP/1.1 101 "));
             EXPECT_TRUE(has(head, accept_line));
             EXPECT_TRUE(has(head, protocol_line));
         }},
        {"status",
         UpgradeAnswer::WrongStatus,
         {},
         [&](const std::string& head, const std::string&) {
             EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
             EXPECT_TRUE(has(head, accept_line));
         }},
        {"accept value",
         UpgradeAnswer::WrongAccept,
         {},
         [&](const std::string& head, const std::string&) {
             EXPECT_TRUE(head.starts_with("HTTP/1.1 101 "));
             EXPECT_FALSE(has(head, accept_line));
             // The header must be present with a different value; leaving it out would be another
             // fault than the one under test.
             EXPECT_NE(head.find("Sec-WebSocket-Accept: "), std::string::npos);
         }},
        {"content length",
         UpgradeAnswer::ContentLength5,
         {},
         [&](const std::string& head, const std::string& rest) {
             EXPECT_TRUE(has(head, "Content-Length: 5"));
             EXPECT_TRUE(has(head, accept_line));
             EXPECT_EQ(rest, "hello");
         }},
        {"extension",
         UpgradeAnswer::Extension,
         {},
         [&](const std::string& head, const std::string&) {
             EXPECT_TRUE(has(head, "Sec-WebSocket-Extensions: permessage-deflate"));
             EXPECT_TRUE(has(head, accept_line));
         }},
        {"other protocol",
         UpgradeAnswer::OtherProtocol,
         {},
         [&](const std::string& head, const std::string&) {
             EXPECT_TRUE(has(head, "Sec-WebSocket-Protocol: tavlin-bearer.other"));
             EXPECT_TRUE(has(head, accept_line));
         }},
        {"401", UpgradeAnswer::Accept, answers::unauthorized(),
         [&](const std::string& head, const std::string&) { EXPECT_TRUE(head.starts_with("HTTP/1.1 401 ")); }},
        {"503 retry-after", UpgradeAnswer::Accept, answers::retry_after_seconds(503, "7"),
         [&](const std::string& head, const std::string&) {
             EXPECT_TRUE(head.starts_with("HTTP/1.1 503 "));
             EXPECT_TRUE(has(head, "Retry-After: 7"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostedServiceDouble service;
        WebSocketScript script;
        script.upgrade = c.upgrade;
        service.script_websocket(1, script);
        if (c.refusal) {
            HttpScript refusal;
            // The refusal is an HttpScript on the same route and call number as the
            // WebSocketScript. Both are set in the refusal rows, and the refusal wins even though
            // the upgrade says Accept.
            refusal.answer = c.refusal;
            service.script(Route::WebSocket, 1, refusal);
        }
        const std::string sid = start_session(service);
        RawSocket raw(service, sid);
        std::string rest = raw.rest;
        // RawSocket stops reading at the blank line, so rest may hold anything from none to all of
        // the five body bytes. The other rows skip this, since they have no body to wait for.
        if (c.upgrade == UpgradeAnswer::ContentLength5) {
            while (rest.size() < 5) {
                const Read more = raw.connection.read_some();
                rest += more.data;
                if (more.end != End::None) break;
            }
        }
        c.check(raw.head, rest);
    }
}

}  // namespace
}  // namespace norvalis::network::hosted_double::testing
