// The application's declaration against the hosted-service double over real
// TLS on loopback: the double reads the start request, the frames and the end
// request this side writes, and this side reads every answer it gives.

#include <gtest/gtest.h>

#include "norvalis/app/record_stream/audio_stream_acknowledgement.hpp"
#include "norvalis/app/record_stream/audio_stream_responses.hpp"
#include "norvalis/app/record_stream/audio_stream_start_request.hpp"
#include "norvalis/app/record_stream/mstr_v2.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "streaming_test_support.hpp"
#include "test_client.hpp"

namespace norvalis::app::record_stream {
namespace {

using namespace streaming_testing;
namespace hd = network::hosted_double;
using Source = VelmoraNorvalisAudioStreamSource;
using Frame = VelmoraNorvalisAudioStreamFrame;
using Acknowledgement = VelmoraNorvalisAudioStreamBatchAcknowledgement;
using AckState = VelmoraNorvalisAudioStreamAcknowledgementState;

// The start request, the frames, the expected acknowledgements and the end request all have to
// name this one epoch, since they belong to a single session.
constexpr std::string_view kDoubleEpoch = "rec-epoch.double";
// Audio and head requests go under the record route, while starting and ending a session go under
// the meetings route.
constexpr std::string_view kRecordPrefix = "/backend-api/record/stream/v2/sessions/";
constexpr std::string_view kMeetingsPrefix = "/backend-api/meetings/stream/v2/sessions/";

// Opens a new TLS connection for each call, so nothing carries over between requests except what
// the double itself stores. The bearer headers go in first and the caller's are added after them.
hd::testing::Reply exchange(const hd::HostedServiceDouble& service, std::string_view method, std::string_view target,
                            std::vector<hd::Header> extra, std::string body = {}) {
    hd::testing::Connection connection(service.port(), hd::testing::trusting(service));
    // ASSERT macros need a function returning void, so a failed connection is only recorded here
    // and the request is still attempted; the caller's status check then stops the test.
    EXPECT_EQ(connection.error(), "");
    std::vector<hd::Header> headers = hd::testing::bearer_headers();
    headers.insert(headers.end(), extra.begin(), extra.end());
    return connection.request(method, target, std::move(headers), std::move(body));
}

// Brings the double's cursors into the application's type, so that both sides can be compared with
// a plain equality.
VelmoraNorvalisAudioStreamCursors cursorsFromDouble(const hd::Cursors& c) {
    return cursorsOf(c.microphone.next_sequence, c.microphone.sample_cursor, c.system.next_sequence,
                     c.system.sample_cursor);
}

// Frames follow one another with no separator or count. The explicit size matters because frames
// contain zero bytes, which would cut a C string short.
std::string batchOf(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::string out;
    for (const auto& f : frames) out.append(reinterpret_cast<const char*>(f.data()), f.size());
    return out;
}

// The steps depend on their order: the start answer supplies the session ID for all later paths,
// the audio moves the cursors, and head and end are then checked against those cursors. A failed
// ASSERT ends the test, as later steps would have nothing valid to work on.
TEST(HostedDoubleExchange, EveryDocumentOfASessionCrossesBothWays) {
    hd::HostedServiceDouble service;

    // Start: the double accepts this side's request and this side reads its answer.
    const VelmoraNorvalisAudioStreamStartRequest request{
        .schemaVersion = velmora_norvalis_audio_streaming_contract::contractSchemaVersion,
        .recordingEpoch = std::string(kDoubleEpoch),
        .context = VelmoraNorvalisAudioStreamStartContext{.title = "Planning"},
        .audioFormat = {"opus", 24000, 1, {"mop1", 16000, 20}},
        .clientInfo =
            VelmoraNorvalisAudioStreamClientInfo{
                "Velmora Norvalis", "1.0", std::nullopt, "macos", std::nullopt, "x86_64", {"opus", "silence"}},
        .httpReplay = true,
    };
    auto started = exchange(service, "POST", "/backend-api/meetings/stream/v2/sessions",
                            {{"Content-Type", "application/json"}, {"Idempotency-Key", "idem-1"}}, written(request));
    ASSERT_EQ(started.status, 201u) << started.body;
    auto start = support::decodeFromText<VelmoraNorvalisAudioStreamStartResponse>(started.body);
    ASSERT_TRUE(start.has_value()) << started.body;
    // The double's own record is a second witness beside its answer: it shows what actually
    // arrived, and the next checks compare it with what was sent and what was answered.
    const auto session = service.session(start->sessionID);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->start_request, written(request));
    EXPECT_EQ(start->meetingID, session->meeting_id);
    EXPECT_EQ(start->recordingEpoch, kDoubleEpoch);
    EXPECT_EQ(start->ingressStatus, "ready");
    // No audio has been sent yet, so the cursors must equal a default-constructed value.
    EXPECT_EQ(start->cursors, VelmoraNorvalisAudioStreamCursors{});
    EXPECT_EQ(start->httpReplay, true);
    EXPECT_EQ(start->preferredBatchBytes, 1'048'576);
    EXPECT_EQ(start->maxDecodedBatchBytes, 8'388'608);
    EXPECT_EQ(start->supportedEncodings, session->supported_encodings);

    // Audio: the double checks this side's frames and acknowledges them, live
    // ("accepted", then "durable") and, sent again by replay, as a duplicate.
    const std::string audioPath = std::string(kRecordPrefix) + start->sessionID + "/audio";
    // 480 samples of 16-bit PCM take 960 bytes; the encoder refuses any other length for that
    // sample count.
    const std::vector<std::uint8_t> pcm(960, 0x11);
    // Each lane counts its own sequence: the microphone sends 0 and 1, the system lane sends 0.
    // The second microphone frame starts at sample 480, exactly where the first one ends.
    const std::string batch = batchOf({
        velmora_norvalis_mstr_v2::encodeFrame(kDoubleEpoch, Frame(Source::microphone, pcm, 480, 1), 0, 0).value(),
        velmora_norvalis_mstr_v2::encodeFrame(kDoubleEpoch, Frame(Source::system, 480, 1), 0, 0).value(),
        velmora_norvalis_mstr_v2::encodeFrame(kDoubleEpoch, Frame(Source::microphone, pcm, 480, 1), 1, 480).value(),
    });
    // Two microphone frames give next sequence 2 and 2 * 480 = 960 samples. The silent system
    // frame has no payload but still moves its lane to 1 and 480.
    const auto afterBatch = cursorsOf(2, 960, 1, 480);
    // Segment index 0 is expected for the live batch and for its replay alike; just the state and
    // the duplicate flag vary.
    const auto ackOf = [&](AckState state, bool duplicate) {
        return Acknowledgement{2, state, start->sessionID, std::string(kDoubleEpoch), 0, duplicate, afterBatch};
    };
    {
        // The inner block ends the live connection's lifetime before the same audio is sent again
        // over HTTP.
        hd::testing::Connection live(service.port(), hd::testing::trusting(service));
        // An empty string means that the handshake succeeded; otherwise it is the error text that
        // the failure shows.
        ASSERT_EQ(live.websocket_handshake(audioPath, hd::testing::upgrade_headers()), "");
        ASSERT_TRUE(live.send_binary(batch));
        // The list gives the order of arrival as well: one batch brings two messages, and
        // "accepted" has to come before "durable".
        for (AckState state : {AckState::accepted, AckState::durable}) {
            const auto message = live.read_message();
            ASSERT_TRUE(message.text) << message.error;
            auto ack = support::decodeFromText<Acknowledgement>(message.data);
            ASSERT_TRUE(ack.has_value()) << message.data;
            EXPECT_EQ(*ack, ackOf(state, false));
        }
        live.close_websocket();
    }
    // The same bytes go to the same path. The answer is durable at once and marked as a duplicate,
    // with no "accepted" stage.
    auto replayed = exchange(service, "PATCH", audioPath, {{"Content-Type", "application/octet-stream"}}, batch);
    ASSERT_EQ(replayed.status, 200u) << replayed.body;
    auto replayAck = support::decodeFromText<Acknowledgement>(replayed.body);
    ASSERT_TRUE(replayAck.has_value()) << replayed.body;
    EXPECT_EQ(*replayAck, ackOf(AckState::durable, true));
    // A replay must not count twice: the stored cursors stay at 960 and 480 samples instead of
    // doubling.
    EXPECT_EQ(cursorsFromDouble(service.session(start->sessionID)->durable), afterBatch);

    // Head.
    auto headed = exchange(service, "GET", std::string(kRecordPrefix) + start->sessionID + "/head", {});
    ASSERT_EQ(headed.status, 200u) << headed.body;
    auto head = support::decodeFromText<VelmoraNorvalisAudioStreamHeadResponse>(headed.body);
    ASSERT_TRUE(head.has_value()) << headed.body;
    EXPECT_EQ(head->sessionID, start->sessionID);
    // One batch made one segment, index 0, so the next is 1. Had the replay been stored as a
    // segment of its own, this would be 2.
    EXPECT_EQ(head->nextSegmentIndex, 1u);
    EXPECT_EQ(head->cursors, afterBatch);

    // End: the double takes this side's end request and this side reads the result.
    const VelmoraNorvalisAudioStreamEndRequest end{2, std::string(kDoubleEpoch), "2026-12-14T07:30:00.000Z", afterBatch,
                                                   1};
    // The request states the cursors and the target index 1 that the head has just reported, so no
    // audio is still outstanding when the session ends.
    auto ended = exchange(service, "POST", std::string(kMeetingsPrefix) + start->sessionID + "/end",
                          {{"Content-Type", "application/json"}}, written(end));
    ASSERT_EQ(ended.status, 200u) << ended.body;
    auto result = support::decodeFromText<VelmoraNorvalisAudioStreamEndResult>(ended.body);
    ASSERT_TRUE(result.has_value()) << ended.body;
    EXPECT_EQ(result->ingressStatus, "completed");
    EXPECT_EQ(result->processingStatus, VelmoraNorvalisAudioStreamProcessingStatus::processing);
    // With everything already stored, the current, target and durable cursors coincide.
    EXPECT_EQ(result->cursors, afterBatch);
    EXPECT_EQ(result->targetCursors, afterBatch);
    EXPECT_EQ(result->durableCursors, afterBatch);
    // Confirms that the target index was taken from the request and kept by the double, which the
    // answer's fields checked above do not show.
    EXPECT_EQ(service.session(start->sessionID)->end_target->target_next_segment_index, 1u);
}

}  // namespace
}  // namespace norvalis::app::record_stream
