// A live record-stream session against the hosted-service double over real
// TLS on loopback: the whole road of one session, recovery after a lost
// connection, and establishment of new and existing sessions.

#include <gtest/gtest.h>

#include "live_session_peer.hpp"

namespace live_session_test {

using namespace live_peer;

// Head and audio live under the first base, start and end under the second. Both end in a slash so
// that a session id can follow; the start has no id, so its check cuts the slash off.
const std::string kRecordBase = "/backend-api/record/stream/v2/sessions/";
const std::string kMeetingsBase = "/backend-api/meetings/stream/v2/sessions/";

TEST(LiveSessionRoad, StartHeadUpgradeOneBatchAcknowledgementsAndEnd) {
    LiveFixture f;
    auto settings = f.settings();
    // The linger has to outlast the 50 ms pause between the two enqueues. With the fixture's 0 ms
    // the first chunk could leave alone, and there would be two batches instead of one.
    settings.limits.flush_interval = 400ms;
    auto session = f.drive(settings);
    ASSERT_TRUE(session) << int(session.error().code());
    const std::string sid = session->context->session_id;

    // Three chunks within the linger leave as one message.
    LiveFixture::enqueue(*session, 1);
    std::this_thread::sleep_for(50ms);
    LiveFixture::enqueue(*session, 2);
    ASSERT_TRUE(f.delivered(*session, mic_after(3)));

    auto end = LiveFixture::finish(*session);
    ASSERT_TRUE(end) << int(end.error().code());
    EXPECT_EQ(end->cursors, mic_after(3));

    const auto all = f.service.requests();
    // The exact count matters as much as the order: a retry, a second head read or a replay would
    // show up as a fifth request. It is fatal because the checks below index into the list.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].request_line, "POST " + kMeetingsBase.substr(0, kMeetingsBase.size() - 1) + " HTTP/1.1");
    EXPECT_EQ(all[1].request_line, "GET " + kRecordBase + sid + "/head HTTP/1.1");
    EXPECT_EQ(all[2].route, hd::Route::WebSocket);
    EXPECT_EQ(all[3].request_line, "POST " + kMeetingsBase + sid + "/end HTTP/1.1");

    // The upgrade: the standard lines, then the session's, in this order and spelling.
    const auto& upgrade = all[2];
    EXPECT_EQ(upgrade.request_line, "GET " + kRecordBase + sid + "/audio HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& line : upgrade.header_lines) names.push_back(header_name(line));
    // Comparing the whole vector catches a missing, extra, reordered or differently cased header
    // in one go.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                               "Sec-WebSocket-Key", "Sec-WebSocket-Protocol", "cache-control",
                                               "x-record-stream-ack-mode", "User-Agent", "velmora-account-id"}));
    // The values are read by position, so the size has to be certain first.
    ASSERT_EQ(upgrade.header_lines.size(), 10u);
    EXPECT_EQ(upgrade.header_lines[0], "Host: localhost:" + std::to_string(f.service.port()));
    EXPECT_EQ(upgrade.header_lines[3], "Sec-WebSocket-Version: 13");
    // The bearer token travels as a WebSocket subprotocol; the list above has no Authorization
    // header.
    EXPECT_EQ(upgrade.header_lines[5], "Sec-WebSocket-Protocol: tavlin-bearer." + std::string(hd::kBearerToken));
    EXPECT_EQ(upgrade.header_lines[6], "cache-control: no-store, max-age=0");
    EXPECT_EQ(upgrade.header_lines[7], "x-record-stream-ack-mode: accepted-durable-v1");
    EXPECT_EQ(upgrade.header_lines[8], "User-Agent: " + norvalis::network::user_agent_header());
    EXPECT_EQ(upgrade.header_lines[9], "velmora-account-id: " + std::string(hd::kAccountId));

    const auto batches = f.messages(hd::Direction::Received, hd::MessageKind::Binary);
    ASSERT_EQ(batches.size(), 1u);
    // Three frames back to back, each a header and 100 samples of two bytes, so 200 bytes of
    // payload. The message adds nothing around them.
    EXPECT_EQ(batches[0].data.size(), 3 * (contract::kFrameHeaderSize + 200));
    const auto acks = f.messages(hd::Direction::Sent, hd::MessageKind::Text);
    // Acknowledgements come per batch, not per chunk: three chunks in one message bring one
    // "accepted" and then one "durable".
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_NE(acks[0].data.find("\"accepted\""), std::string::npos);
    EXPECT_NE(acks[1].data.find("\"durable\""), std::string::npos);

    const std::string& end_body = all[3].body;
    // `next_sequence` counts chunks and `sample_cursor` counts samples, so 3 chunks of 100 give 3
    // and 300. The system lane got nothing and stays at zero, but is still written. The text match
    // also fixes member order and spacing.
    EXPECT_NE(end_body.find("\"cursors\":{\"microphone\":{\"next_sequence\":3,\"sample_cursor\":300},"
                            "\"system\":{\"next_sequence\":0,\"sample_cursor\":0}}"),
              std::string::npos)
        << end_body;
    // The index follows durable batches, not chunks: this run had one batch of three chunks, hence
    // 1.
    EXPECT_NE(end_body.find("\"target_next_segment_index\":1"), std::string::npos) << end_body;

    const auto record = LiveFixture::record(*session);
    // One attempt that opened, so the road above was walked without a reconnect.
    EXPECT_EQ(record.attempts, 1u);
    EXPECT_EQ(record.opened, 1u);
    const auto metrics = LiveFixture::metrics(*session);
    EXPECT_TRUE(metrics.acknowledgement_received);
    EXPECT_FALSE(metrics.fell_back_to_replay);
    EXPECT_FALSE(metrics.failure_present);
}

TEST(LiveSessionRoad, EndDocumentSegmentIndexByRoute) {
    // Replay never records a durable segment; nothing delivered at all ends with 0.
    struct Case {
        const char* name;
        bool file_mode;
        std::size_t chunks;
        std::optional<std::string> target;  // the end document's member, when written
    };
    // Two chunks in one live batch still give index 1. An empty `target` means that the member
    // must be absent, which differs from the written 0 of a session that delivered nothing.
    const std::vector<Case> cases = {
        {"live, nothing delivered", false, 0, "\"target_next_segment_index\":0"},
        {"live, one batch", false, 2, "\"target_next_segment_index\":1"},
        {"file mode by replay", true, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh double for each row, because the request counts below start from zero.
        LiveFixture f;
        auto session = f.drive(f.settings(c.file_mode));
        ASSERT_TRUE(session) << int(session.error().code());
        // With no chunks there is nothing to wait for, and the finish goes out on an untouched
        // session.
        if (c.chunks > 0) {
            LiveFixture::enqueue(*session, c.chunks);
            ASSERT_TRUE(f.delivered(*session, mic_after(c.chunks)));
        }
        auto end = LiveFixture::finish(*session);
        ASSERT_TRUE(end) << int(end.error().code());
        const auto ends = f.service.requests(hd::Route::End);
        ASSERT_EQ(ends.size(), 1u);
        // Searches for the bare member name, so the replay row fails on any value and not only on
        // a particular one.
        const auto at = ends[0].body.find("target_next_segment_index");
        if (c.target) {
            EXPECT_NE(ends[0].body.find(*c.target), std::string::npos) << ends[0].body;
        } else {
            EXPECT_EQ(at, std::string::npos) << ends[0].body;
        }
        if (c.file_mode) {
            // The start did not ask for replay: one resume request did.
            const auto starts = f.service.requests(hd::Route::StartSession);
            // The first start opens the session, the second resumes it by id; only then does the
            // PATCH carry the audio.
            ASSERT_EQ(starts.size(), 2u);
            EXPECT_NE(starts[1].body.find("\"resume_session_id\""), std::string::npos);
            const auto patches = f.service.requests(hd::Route::FileReplay);
            ASSERT_EQ(patches.size(), 1u);
            EXPECT_EQ(patches[0].header("x-record-stream-mode"), "file");
            // File mode does not even try the socket, so this is a chosen route and not a
            // fallback.
            EXPECT_EQ(f.service.calls(hd::Route::WebSocket), 0u);
        }
    }
}

// The second batch goes out once the first is "accepted"; the service then
// answers the first batch's "durable" before anything of the second. That
// "durable" belongs to the oldest batch in flight, not to the new one.
TEST(LiveSessionRoad, AnOlderBatchTurnsDurableWhileTheNextAwaitsItsFirstAcknowledgement) {
    LiveFixture f;
    hd::WebSocketScript slow;
    // Keys count the batches of a connection from 1. Holding back the first batch's "durable" for
    // a second leaves time to send the next batch while the first is still in flight.
    slow.batches[1].durable_delay = 1s;
    f.service.script_websocket(1, slow);
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 1);
    // The batch and its "accepted" have crossed.
    ASSERT_TRUE(f.service.wait_for_messages(2, 5s));
    // The double's log shows what crossed the wire, not what the session holds. This asks the
    // session's own window, under its mutex, whether the first batch still counts as in flight.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(session->state->buffer_mutex);
        return session->state->buffer->window().batches_in_flight() == 1;
    }));
    LiveFixture::enqueue(*session, 2);
    // 1 chunk in the first batch and 2 in the second: the cursors reach 3 only when both are
    // durable.
    ASSERT_TRUE(f.delivered(*session, mic_after(3)));

    auto end = LiveFixture::finish(*session);
    ASSERT_TRUE(end) << int(end.error().code()) << f.trace(*session);
    EXPECT_EQ(end->cursors, mic_after(3));
    // Two batches turned durable, hence 2. Had the late "durable" been credited to the wrong
    // batch, the cursors or this index would be off.
    EXPECT_NE(f.service.requests(hd::Route::End).at(0).body.find("\"target_next_segment_index\":2"), std::string::npos);
    // One message for each batch: the slow acknowledgement caused no resend.
    EXPECT_EQ(f.messages(hd::Direction::Received, hd::MessageKind::Binary).size(), 2u);
    const auto metrics = LiveFixture::metrics(*session);
    EXPECT_FALSE(metrics.failure_present);
    EXPECT_TRUE(metrics.durable_over_websocket);
}

// ---------------------------------------------------------------------------
// Recovery

TEST(LiveSessionRecovery, DropBeforeDurableResendsTheSameBytes) {
    LiveFixture f;
    // Scripts the first connection only; the reconnect meets the double's normal behaviour, and
    // the resend can succeed.
    f.service.script_websocket(1, ending_after(1));
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 3);
    ASSERT_TRUE(f.delivered(*session, mic_after(3)));
    auto end = LiveFixture::finish(*session);
    ASSERT_TRUE(end) << int(end.error().code());

    const auto batches = f.messages(hd::Direction::Received, hd::MessageKind::Binary);
    ASSERT_EQ(batches.size(), 2u);
    // The resend has to repeat the sequence numbers and samples exactly, since that is how the
    // service can know the batch as one it already holds.
    EXPECT_EQ(batches[0].data, batches[1].data);
    // One head read at establishment and one before the reconnect, which tells the session what
    // the service already has.
    EXPECT_EQ(f.service.calls(hd::Route::Head), 2u);
    EXPECT_EQ(f.service.calls(hd::Route::WebSocket), 2u);
    const auto metrics = LiveFixture::metrics(*session);
    // The metrics keep the failure even though the session recovered from it. An ended connection
    // is classed "internal", unlike the "timeout" of a silent one.
    EXPECT_EQ(metrics.failure_class, "internal");
    EXPECT_EQ(metrics.failure_stage, "receive");
    EXPECT_FALSE(metrics.fell_back_to_replay);
    // The resend was acknowledged as a duplicate: no durable segment in this run.
    EXPECT_EQ(f.service.requests(hd::Route::End).at(0).body.find("target_next_segment_index"), std::string::npos);
}

TEST(LiveSessionRecovery, NothingIsResentWhenTheHeadCoversTheBatch) {
    LiveFixture f;
    f.service.script_websocket(1, ending_after(1));
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    // The scripted head must name this very session, so the ids are read once it exists. The
    // script must also be in place before the enqueue, because the first batch sets off the drop
    // and with it the second head read.
    const auto sid = session->context->session_id;
    const auto mid = session->context->meeting_id;
    // The service says it holds the batch.
    f.service.script(
        hd::Route::Head, 2,
        hd::HttpScript{.answer = hd::answers::json(
                           200, "{\"schema_version\":2,\"session_id\":\"" + sid + "\",\"meeting_id\":\"" + mid +
                                    "\",\"recording_epoch\":\"epoch-1\",\"ingress_status\":\"ready\","
                                    "\"next_segment_index\":1,\"cursors\":{\"microphone\":{\"next_"
                                    "sequence\":3,\"sample_cursor\":300},\"system\":{\"next_sequence\":0,"
                                    "\"sample_cursor\":0}}}")});
    // Three chunks of 100 samples, to agree with the 3 and 300 in the scripted head.
    LiveFixture::enqueue(*session, 3);
    ASSERT_TRUE(f.delivered(*session, mic_after(3)));
    // The scripted answer did not touch the double's own session, where the batch is received but
    // not yet durable. Bring it in line before the end is posted with those cursors.
    f.service.update_session(sid, [](hd::Session& s) { s.durable = s.received; });
    auto end = LiveFixture::finish(*session);
    ASSERT_TRUE(end) << int(end.error().code());

    // The head alone settles the batch, so there is no second message, and with nothing left to
    // send no second connection either.
    EXPECT_EQ(f.messages(hd::Direction::Received, hd::MessageKind::Binary).size(), 1u);
    EXPECT_EQ(f.service.calls(hd::Route::WebSocket), 1u);
    EXPECT_EQ(f.service.calls(hd::Route::Head), 2u);
}

TEST(LiveSessionRecovery, WithheldDurableAckTimesOutAtReceiveThenRecovers) {
    LiveFixture f;
    hd::WebSocketScript withheld;
    // "accepted" still arrives and the connection stays open, so only the session's own timeout
    // can reveal the loss.
    withheld.batches[1].durable = hd::AckSend::Withhold;
    f.service.script_websocket(1, withheld);
    auto settings = f.settings();
    // Shorter than the fixture's 5 s, so the timeout, the reconnect and the resend end well within
    // the 20 s that `delivered` waits.
    settings.limits.request_timeout = 1s;
    auto session = f.drive(settings);
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 2);
    ASSERT_TRUE(f.delivered(*session, mic_after(2)));

    const auto metrics = LiveFixture::metrics(*session);
    // Same stage as a dropped connection but another class: the session was waiting for a message
    // and none came.
    EXPECT_EQ(metrics.failure_class, "timeout");
    EXPECT_EQ(metrics.failure_stage, "receive");
    const auto batches = f.messages(hd::Direction::Received, hd::MessageKind::Binary);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].data, batches[1].data);
    EXPECT_EQ(f.service.calls(hd::Route::Head), 2u);
    // The session is fully usable after the recovery: the end still goes through.
    ASSERT_TRUE(LiveFixture::finish(*session));
}

TEST(LiveSessionRecovery, FinishWhileInFlightWaitsForDurableThroughATimeout) {
    LiveFixture f;
    hd::WebSocketScript withheld;
    withheld.batches[1].durable = hd::AckSend::Withhold;
    f.service.script_websocket(1, withheld);
    auto settings = f.settings();
    settings.limits.request_timeout = 1s;
    auto session = f.drive(settings);
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 2);
    // The batch and its "accepted": the batch is in flight when the finish comes.
    ASSERT_TRUE(f.service.wait_for_messages(2, 5s));

    // Sent without waiting for delivery first. The call blocks through the 1 s timeout, the
    // reconnect and the resend, all within its default limit of 30 s.
    auto end = LiveFixture::finish(*session);
    ASSERT_TRUE(end) << int(end.error().code()) << f.trace(*session);
    // Full cursors show that the finish waited for the batch instead of ending with what was
    // durable at the time of the request.
    EXPECT_EQ(end->cursors, mic_after(2));
    EXPECT_EQ(LiveFixture::metrics(*session).failure_class, "timeout");
    EXPECT_EQ(f.messages(hd::Direction::Received, hd::MessageKind::Binary).size(), 2u);
}

TEST(LiveSessionRecovery, ReconnectRefusedWith404FallsBackToReplayForGood) {
    LiveFixture f;
    f.service.script_websocket(1, ending_after(1));
    // The second upgrade is answered with plain HTTP 404, so the batch that the first connection
    // lost has no socket to go over.
    f.service.script(hd::Route::WebSocket, 2, hd::HttpScript{.answer = hd::answers::detail(404, "Not Found")});
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 2);
    ASSERT_TRUE(f.delivered(*session, mic_after(2)));
    // Later batches go by replay too.
    LiveFixture::enqueue(*session, 1);
    ASSERT_TRUE(f.delivered(*session, mic_after(3)));
    ASSERT_TRUE(LiveFixture::finish(*session));

    const auto patches = f.service.requests(hd::Route::AudioReplay);
    // One PATCH for the batch left over from the socket and one for the chunk enqueued later.
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].method, "PATCH");
    // Replay carries the very bytes of the WebSocket message, so the batch is not encoded anew
    // when the route changes.
    EXPECT_EQ(patches[0].body, f.messages(hd::Direction::Received, hd::MessageKind::Binary).at(0).data);
    // The first connection and the refused upgrade. A third call would mean that the later batch
    // had tried the socket again.
    EXPECT_EQ(f.service.calls(hd::Route::WebSocket), 2u);
    const auto metrics = LiveFixture::metrics(*session);
    EXPECT_TRUE(metrics.fell_back_to_replay);
    EXPECT_TRUE(metrics.replay_after_fallback);
}

// Valid until the double has answered the head read that recovery makes.
class ValidUntilSecondHead final : public rs::AuthorizationState {
public:
    explicit ValidUntilSecondHead(const hd::HostedServiceDouble& service) : service_(service) {}
    rs::AuthorizationStateValue state() const override {
        // The count is 1 after establishment and 2 after recovery's read, so the credential turns
        // invalid at a fixed point of the exchange and not after some delay.
        return service_.calls(hd::Route::Head) >= 2 ? rs::AuthorizationStateValue::Invalid
                                                    : rs::AuthorizationStateValue::Valid;
    }

private:
    // Borrowed: the double has to outlive every snapshot that shares this state.
    const hd::HostedServiceDouble& service_;
};

TEST(LiveSessionRecovery, ReconnectWhoseCredentialIsRefusedEndsTheSession) {
    LiveFixture f;
    auto first = snapshot();
    first.authorization = std::make_shared<ValidUntilSecondHead>(f.service);
    // The queue is answered in order: establishment gets this snapshot, the refresh gets the
    // error. Past its end the source would hand out the valid default, so the error must be queued
    // explicitly.
    f.credentials.credentials.push_back(first);
    f.credentials.credentials.push_back(std::unexpected(rs::RecordStreamError::of(Kind::InvalidCredential)));
    f.service.script_websocket(1, ending_after(1));
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 1);

    const auto failure = LiveFixture::terminal_failure(*session);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::InvalidCredential);
    // The second head read was still made with the valid credential; the refusal comes between it
    // and the upgrade, which is why only one socket was opened.
    EXPECT_EQ(f.service.calls(hd::Route::Head), 2u);
    EXPECT_EQ(f.service.calls(hd::Route::WebSocket), 1u);
    // The first request takes whatever credential is at hand; the second, after the state turned
    // invalid, forces a refresh.
    EXPECT_EQ(f.credentials.forced(), (std::vector<bool>{false, true}));
    // A refused credential ends the session; unlike a 404 on the upgrade, it does not lead to
    // replay.
    EXPECT_FALSE(LiveFixture::metrics(*session).fell_back_to_replay);
}

TEST(LiveSessionRecovery, BatchThatFailsTwiceEndsTheSessionWithTheRecordedFailure) {
    LiveFixture f;
    f.service.script_websocket(1, ending_after(1));
    // The second connection takes the resent batch and ends before any acknowledgement, so the
    // same batch fails twice.
    f.service.script_websocket(2, ending_after(0));
    auto session = f.drive(f.settings());
    ASSERT_TRUE(session);
    LiveFixture::enqueue(*session, 2);

    const auto failure = LiveFixture::terminal_failure(*session);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Kind::Internal);
    // The original and one resend; there is no third try.
    EXPECT_EQ(f.messages(hd::Direction::Received, hd::MessageKind::Binary).size(), 2u);
    EXPECT_EQ(f.service.calls(hd::Route::WebSocket), 2u);
    // Establishment, the first recovery, and one more read after the second failure, before the
    // session gives up.
    EXPECT_EQ(f.service.calls(hd::Route::Head), 3u);
    EXPECT_TRUE(f.service.requests(hd::Route::End).empty());
    // Nobody may be left to answer, so the wait is cut to 1 s. A refused inbox, a missing answer
    // and an error from the session all count as failure here.
    const auto finished = LiveFixture::finish(*session, 1s);
    EXPECT_FALSE(finished);
}

// ---------------------------------------------------------------------------
// Establishment

std::string requests_trace(const hd::HostedServiceDouble& service) {
    // `LiveFixture::trace` needs a session, and a failed establishment has none, so this prints
    // the requests alone.
    std::string out = "\n";
    for (const auto& r : service.requests()) out += r.request_line + " -> " + std::to_string(r.status) + "\n";
    return out;
}

// One row describes the state found on the service and what `drive` must make of it. `start_posts`
// is checked for refused rows too: 0 there means that the session was turned down before any start
// was posted.
struct EstablishCase {
    const char* name;
    bool file_mode;
    std::string ingress;           // the existing session's; empty: no existing session
    bool with_audio;               // the existing session holds audio
    bool another_meeting;          // the start answer names another meeting (existing "completed" head)
    bool head_moves;               // the head read after the start has other cursors than the answer
    std::optional<Kind> expected;  // none: established
    std::size_t start_posts;
    bool resume_posted;
};

TEST(LiveSessionEstablishment, Table) {
    // The same "ending" state is a protocol violation in live mode but a closed session in file
    // mode. A ready session needs no start when live, and exactly one, as a resume, in file mode.
    const std::vector<EstablishCase> cases = {
        {"live ready resumed without start", false, "ready", false, false, false, std::nullopt, 0, false},
        {"file ready resumed with one resume", true, "ready", false, false, false, std::nullopt, 1, true},
        {"live ending", false, "ending", false, false, false, Kind::ProtocolViolation, 0, false},
        {"file ending", true, "ending", false, false, false, Kind::SessionClosed, 0, false},
        {"file completed with audio", true, "completed", true, false, false, Kind::SessionClosed, 0, false},
        {"start answer of another meeting", false, "completed", false, true, false, Kind::ProtocolViolation, 1, false},
        {"head cursors differ from the answer", false, "", false, false, true, Kind::ProtocolViolation, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveFixture f;
        auto settings = f.settings(c.file_mode);
        if (!c.ingress.empty()) {
            const auto sid = f.service.create_session("epoch-1");
            f.service.update_session(sid, [&](hd::Session& s) {
                s.ingress_status = c.ingress;
                // Admitted in every row with an existing session, so the outcome turns on its
                // ingress status, its audio and the mode.
                s.replay_admitted = true;
                if (c.with_audio) {
                    // As if one chunk of 100 samples had been delivered earlier, with nothing
                    // pending between received and durable.
                    s.durable = s.received = hd::Cursors{{1, 100}, {0, 0}};
                    s.next_segment_index = 1;
                }
            });
            settings.existing_session_id = sid;
            settings.existing_meeting_id = f.service.session(sid)->meeting_id;
        }
        if (c.head_moves) {
            // Runs between the start answer and the head read. Moving the cursors here makes the
            // two disagree: 0 and 0 in the answer, 1 and 100 in the head.
            settings.on_started = [&f](std::string_view sid, std::string_view) -> rs::Result<void> {
                f.service.update_session(sid, [](hd::Session& s) {
                    s.durable = s.received = hd::Cursors{{1, 100}, {0, 0}};
                    s.next_segment_index = 1;
                });
                return {};
            };
        }
        auto session = f.drive(settings);
        if (c.expected) {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error().kind(), *c.expected);
        } else {
            ASSERT_TRUE(session) << int(session.error().code()) << requests_trace(f.service);
            // Safe to dereference because both rows that expect success name an ingress status,
            // which fills the id above.
            EXPECT_EQ(session->context->session_id, *settings.existing_session_id);
            // No audio was sent, so the row asks the session to stop and does not go through an
            // end, before its fixture is destroyed.
            LiveFixture::cancel(*session);
        }
        const auto starts = f.service.requests(hd::Route::StartSession);
        EXPECT_EQ(starts.size(), c.start_posts);
        // The size check above is not fatal, so the emptiness test guards the index.
        if (c.resume_posted && !starts.empty()) {
            EXPECT_NE(starts[0].body.find("\"resume_session_id\":\"" + *settings.existing_session_id + "\""),
                      std::string::npos);
            // The resume asks for replay, which file mode needs for its audio.
            EXPECT_NE(starts[0].body.find("\"http_replay\":true"), std::string::npos);
        }
    }
}

}  // namespace live_session_test
