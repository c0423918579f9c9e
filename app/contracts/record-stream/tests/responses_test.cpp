/*
 * Checks the server's answers as the application reads and writes them: start, head, end target
 * and end result, plus the upload association's own validity check. Small builders wrap a varying
 * piece of JSON in an otherwise valid document, so a refusal can be traced to that piece by its
 * kind and key path. Written text is compared as a whole string, which fixes the key order and the
 * rule that empty optionals are left out. A further test passes documents between the core's types
 * and the application's in both directions and compares values instead of text.
 */
#include <gtest/gtest.h>

#include "norvalis/app/record_stream/audio_stream_responses.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "streaming_test_support.hpp"

namespace norvalis::app::record_stream {

using support::encodeJSON;

namespace {

using namespace streaming_testing;
namespace core = network::record_audio_streaming_contract;
using StartResponse = VelmoraNorvalisAudioStreamStartResponse;
using HeadResponse = VelmoraNorvalisAudioStreamHeadResponse;
using EndTarget = VelmoraNorvalisAudioStreamEndTarget;
using EndResult = VelmoraNorvalisAudioStreamEndResult;
using HeadStatus = VelmoraNorvalisAudioStreamHeadProcessingStatus;
using EndStatus = VelmoraNorvalisAudioStreamProcessingStatus;
using Association = VelmoraNorvalisAudioStreamUploadAssociation;
using Kind = support::DecodingErrorKind;

// Text form of cursorsOf(1, 480, 0, 0); the tests that write documents rely on the two staying
// equal.
constexpr std::string_view kResponseCursors =
    R"({"microphone":{"next_sequence":1,"sample_cursor":480},"system":{"next_sequence":0,"sample_cursor":0}})";

// The members go in the middle with a comma supplied on both sides, so they must not be empty or
// bring an outer comma of their own.
std::string headWith(std::string_view members) {
    return R"({"schema_version":2,"session_id":"s","meeting_id":"m","recording_epoch":"e","ingress_status":"ready",)" +
           std::string(members) + R"(,"cursors":)" + std::string(kResponseCursors) + "}";
}

// The status is put between quotes here, so callers pass the bare word.
std::string endResultWith(std::string_view status) {
    return R"({"schema_version":2,"session_id":"s","meeting_id":"m","recording_epoch":"e","ingress_status":"completed",)"
           R"("processing_status":")" +
           std::string(status) + R"(","cursors":)" + std::string(kResponseCursors) + "}";
}

// Here the members follow the cursors and must bring their own leading comma. That allows an empty
// string, which stands for a target without an index.
std::string endTargetWith(std::string_view members) {
    return R"({"recording_epoch":"e","cursors":)" + std::string(kResponseCursors) + std::string(members) + "}";
}

TEST(StartResponseDocument, OptionalBatchFieldsStayOutAndRequiredPathsMustBeThere) {
    // The two supported lists are empty but present. The optional batch fields are absent, and the
    // text must come back unchanged, without nulls in their place.
    const std::string text =
        R"({"schema_version":2,"session_id":"s","meeting_id":"m","recording_epoch":"e","ingress_status":"ready",)"
        R"("websocket_path":"/w","http_audio_path":"/a","resume_path":"/r","results_path":"/q","end_path":"/e",)"
        R"("supported_frame_versions":[],"supported_encodings":[],"cursors":)" +
        std::string(kResponseCursors) + "}";
    auto response = read<StartResponse>(text);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->httpReplay, std::nullopt);
    EXPECT_EQ(response->maxDecodedBatchBytes, std::nullopt);
    EXPECT_EQ(written(*response), text);

    // The pair is removed together with its comma, so what remains is valid JSON and the failure
    // is the missing key, not a syntax error.
    std::string withoutEnd = text;
    withoutEnd.erase(withoutEnd.find(R"("end_path":"/e",)"), std::string_view(R"("end_path":"/e",)").size());
    auto refused = read<StartResponse>(withoutEnd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::keyNotFound);
}

TEST(HeadResponseDocument, ReadingTraps) {
    // An empty refusal means that the text must be readable; the path is looked at only for
    // refused texts.
    struct Case {
        std::string text;
        std::optional<Kind> refusal;
        support::CodingPath at;
    };
    // Null counts as absent for processing_status and end_target, but not for supported_encodings,
    // which may be left out yet not be null. For the index, 2^53 - 1 passes, 2^53 breaks the bound
    // as dataCorrupted, and -1 is a typeMismatch because it is not unsigned at all. The rows with
    // two faults show the order of reading, since the first fault met is the one reported; in the
    // last row cursors are missing altogether and the error still names end_target.
    const Case cases[] = {
        {headWith(R"("next_segment_index":4)"), {}, {}},
        {headWith(R"("processing_status":null,"next_segment_index":4)"), {}, {}},
        {headWith(R"("processing_status":"recording","next_segment_index":4)"), {}, {}},
        {headWith(R"("processing_status":"paused","next_segment_index":4)"), Kind::dataCorrupted,
         path("processing_status")},
        {headWith(R"("supported_encodings":null,"next_segment_index":4)"), Kind::valueNotFound,
         path("supported_encodings")},
        {headWith(R"("supported_encodings":"opus","next_segment_index":4)"), Kind::typeMismatch,
         path("supported_encodings")},
        {headWith(R"("end_target":null,"next_segment_index":4)"), {}, {}},
        {headWith(R"("next_segment_index":9007199254740991)"), {}, {}},
        {headWith(R"("next_segment_index":9007199254740992)"), Kind::dataCorrupted, path("next_segment_index")},
        {headWith(R"("next_segment_index":-1)"), Kind::typeMismatch, path("next_segment_index")},
        {headWith(R"("next_segment_index":null)"), Kind::valueNotFound, path("next_segment_index")},
        {headWith(R"("unrelated":1)"), Kind::keyNotFound, path("next_segment_index")},
        // Its own order: "supported_encodings" is read before "next_segment_index".
        {headWith(R"("supported_encodings":null,"next_segment_index":-1)"), Kind::valueNotFound,
         path("supported_encodings")},
        // ... and "end_target" before "cursors".
        {R"({"schema_version":2,"session_id":"s","meeting_id":"m","recording_epoch":"e","ingress_status":"r",)"
         R"("next_segment_index":0,"end_target":7})",
         Kind::typeMismatch, path("end_target")},
    };
    for (const auto& c : cases) {
        auto head = read<HeadResponse>(c.text);
        EXPECT_EQ(head.has_value(), !c.refusal) << c.text;
        // Both conditions are needed: a text that was read has no error to ask for, and a text
        // expected to pass has no refusal to dereference. A mismatch is already reported by the
        // line before.
        if (!head && c.refusal) {
            EXPECT_EQ(head.error().kind, *c.refusal) << c.text;
            EXPECT_EQ(head.error().codingPath, c.at) << c.text;
        }
    }
    // The table compares kind and path only; this compares the full error, including its
    // description.
    EXPECT_EQ(read<HeadResponse>(headWith(R"("next_segment_index":9007199254740992)")).error(),
              unsafeOnRead(path("next_segment_index")));
}

TEST(HeadResponseDocument, WritesEndTargetBeforeSupportedEncodingsAndRefusesAnUnsafeIndex) {
    // Designated initializers must follow declaration order, and here supportedEncodings is
    // declared before endTarget. The written text has them the other way round, so the output
    // order cannot be read off the struct.
    HeadResponse head{.schemaVersion = 2,
                      .sessionID = "s",
                      .meetingID = "m",
                      .recordingEpoch = "e",
                      .ingressStatus = "ready",
                      .processingStatus = HeadStatus::finalizing,
                      .nextSegmentIndex = 3,
                      .cursors = cursorsOf(1, 480, 0, 0),
                      .supportedEncodings = std::vector<std::string>{"opus"},
                      .endTarget = EndTarget{"e", cursorsOf(1, 480, 0, 0), 3}};
    const std::string text = written(head);
    const std::string cursors(kResponseCursors);
    EXPECT_EQ(text, R"({"schema_version":2,"session_id":"s","meeting_id":"m","recording_epoch":"e",)"
                    R"("ingress_status":"ready","processing_status":"finalizing","next_segment_index":3,"cursors":)" +
                        cursors + R"(,"end_target":{"recording_epoch":"e","cursors":)" + cursors +
                        R"(,"target_next_segment_index":3},"supported_encodings":["opus"]})");
    // Reading takes supported_encodings before next_segment_index although the text has it last,
    // so reading does not depend on the position of keys.
    EXPECT_EQ(read<HeadResponse>(text).value(), head);

    head.nextSegmentIndex = kFirstUnsafe;
    EXPECT_EQ(encodeJSON(head).error(), unsafeOnWrite(kFirstUnsafe, path("next_segment_index")));
    // The outer index is put back first. It would otherwise be refused before the writer reached
    // the nested target, and the second check would see the wrong path.
    head.nextSegmentIndex = 3;
    head.endTarget->targetNextSegmentIndex = kFirstUnsafe;
    EXPECT_EQ(encodeJSON(head).error(), unsafeOnWrite(kFirstUnsafe, path("end_target", "target_next_segment_index")));
}

TEST(EndTargetDocument, OptionalIndexObeysTheSafeRule) {
    // A missing index and a null one read as the same empty value; when writing, the key is left
    // out, so a null does not survive a round trip.
    EXPECT_EQ(read<EndTarget>(endTargetWith("")).value().targetNextSegmentIndex, std::nullopt);
    EXPECT_EQ(read<EndTarget>(endTargetWith(R"(,"target_next_segment_index":null)")).value().targetNextSegmentIndex,
              std::nullopt);
    EXPECT_EQ(read<EndTarget>(endTargetWith(R"(,"target_next_segment_index":9007199254740991)"))
                  .value()
                  .targetNextSegmentIndex,
              kSafeMax);
    EXPECT_EQ(read<EndTarget>(endTargetWith(R"(,"target_next_segment_index":9007199254740992)")).error(),
              unsafeOnRead(path("target_next_segment_index")));
    EXPECT_EQ(written(EndTarget{"e", cursorsOf(1, 480, 0, 0), std::nullopt}), endTargetWith(""));
    // The refusal depends on the index alone, so default cursors are enough here.
    EXPECT_EQ(encodeJSON(EndTarget{"e", {}, kFirstUnsafe}).error(),
              unsafeOnWrite(kFirstUnsafe, path("target_next_segment_index")));
}

// The head and end answers use separate status enums, and "recording" exists only in the head's.
// It is a proper string without a matching value, which makes it dataCorrupted and not a
// typeMismatch.
TEST(EndResultDocument, RecordingIsNotAnEndStatus) {
    EXPECT_EQ(read<EndResult>(endResultWith("partial")).value().processingStatus, EndStatus::partial);
    auto refused = read<EndResult>(endResultWith("recording"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::dataCorrupted);
    EXPECT_EQ(refused.error().codingPath, path("processing_status"));
    EXPECT_EQ(support::enumFromRawValue<HeadStatus>("recording"), HeadStatus::recording);
    EXPECT_EQ(support::enumFromRawValue<EndStatus>("recording"), std::nullopt);
}

// Answers written by the core's writers (the ones the store also keeps) read
// back with equal values on this side.
TEST(ResponseDocuments, TheApplicationReadsTheCoresHeadAndEndAnswers) {
    // The system sample cursor is at 2^53 - 1, so the exchange also covers the largest value that
    // this side accepts.
    const core::AudioStreamCursors coreCursors{{4, 1920}, {2, kSafeMax}};
    const auto ourCursors = cursorsOf(4, 1920, 2, kSafeMax);

    // Every optional of the head is filled except the index inside the end target, which is tested
    // separately further down.
    const core::AudioStreamHeadResponse coreHead{
        .schema_version = 2,
        .session_id = "rsess:" + std::string(32, 'x'),
        .meeting_id = "mtg_1",
        .recording_epoch = "rec-1",
        .ingress_status = "ready",
        .processing_status = core::AudioStreamHeadProcessingStatus::Recording,
        .supported_encodings = std::vector<std::string>{"opus", "silence"},
        .next_segment_index = kSafeMax,
        .cursors = coreCursors,
        .end_target = core::AudioStreamEndTarget{"rec-1", coreCursors, std::nullopt},
    };
    // Mirrors the core's value field by field. The two structs declare their members in different
    // orders, so match them by name when adding a field.
    const HeadResponse ourHead{.schemaVersion = 2,
                               .sessionID = "rsess:" + std::string(32, 'x'),
                               .meetingID = "mtg_1",
                               .recordingEpoch = "rec-1",
                               .ingressStatus = "ready",
                               .processingStatus = HeadStatus::recording,
                               .nextSegmentIndex = kSafeMax,
                               .cursors = ourCursors,
                               .supportedEncodings = std::vector<std::string>{"opus", "silence"},
                               .endTarget = EndTarget{"rec-1", ourCursors, std::nullopt}};
    EXPECT_EQ(read<HeadResponse>(core::document_text(coreHead).value()).value(), ourHead);

    // The same head with its three optionals cleared on both sides: the reader must leave the
    // matching fields empty instead of filling in defaults.
    core::AudioStreamHeadResponse bareHead = coreHead;
    bareHead.processing_status.reset();
    bareHead.supported_encodings.reset();
    bareHead.end_target.reset();
    HeadResponse ourBareHead = ourHead;
    ourBareHead.processingStatus.reset();
    ourBareHead.supportedEncodings.reset();
    ourBareHead.endTarget.reset();
    EXPECT_EQ(read<HeadResponse>(core::document_text(bareHead).value()).value(), ourBareHead);

    // Covers the target index that the head above leaves out.
    const core::AudioStreamEndTarget coreTarget{"rec-1", coreCursors, 12};
    EXPECT_EQ(read<EndTarget>(core::document_text(coreTarget).value()).value(), (EndTarget{"rec-1", ourCursors, 12}));

    // Filled and empty optionals are mixed on purpose. A reader that put the target cursors into
    // the durable ones, or confused the two timestamps, would no longer match.
    const core::AudioStreamEndResponse coreEnd{
        .schema_version = 2,
        .session_id = "rsess:" + std::string(32, 'x'),
        .meeting_id = "mtg_1",
        .recording_epoch = "rec-1",
        .ingress_status = "completed",
        .processing_status = core::AudioStreamProcessingStatus::Failed,
        .cursors = coreCursors,
        .target_cursors = coreCursors,
        .durable_cursors = std::nullopt,
        .audio_drain_deadline_at = "2026-12-14T08:00:00.000Z",
        .workflow_start_confirmed_at = std::nullopt,
    };
    const EndResult ourEnd{.schemaVersion = 2,
                           .sessionID = "rsess:" + std::string(32, 'x'),
                           .meetingID = "mtg_1",
                           .recordingEpoch = "rec-1",
                           .ingressStatus = "completed",
                           .processingStatus = EndStatus::failed,
                           .cursors = ourCursors,
                           .targetCursors = ourCursors,
                           .durableCursors = std::nullopt,
                           .audioDrainDeadlineAt = "2026-12-14T08:00:00.000Z",
                           .workflowStartConfirmedAt = std::nullopt};
    EXPECT_EQ(read<EndResult>(core::document_text(coreEnd).value()).value(), ourEnd);
    // And the other way: what this side writes, the core reads as the same answer.
    EXPECT_EQ(core::read_document<core::AudioStreamEndResponse>(written(ourEnd)).value(), coreEnd);
    // The comparison is by value, so the core may use another key order than this side without
    // failing the test.
    EXPECT_EQ(core::read_document<core::AudioStreamHeadResponse>(written(ourHead)).value(), coreHead);
}

TEST(UploadAssociation, ChecksTheSessionAndEpochForms) {
    // 30 letters plus "-_" make exactly 32 characters after the prefix, and bring in the two
    // punctuation marks that a session ID may contain.
    const std::string session = "rsess:" + std::string(30, 'a') + "-_";
    struct Case {
        std::string session;
        std::string epoch;
        bool valid;
    };
    // The session part must be exactly 32 characters long, so 31 and 33 both fail, and the prefix
    // is case-sensitive. A dot is refused in the session but allowed in the epoch, where 160 dots
    // pass while "." and ".." do not. The epoch holds 1 to 160 characters, and a slash or a colon
    // is refused.
    const Case cases[] = {
        {session, "Rec-1.2_x", true},
        {session, std::string(160, '.'), true},
        {"rsess:" + std::string(31, 'a'), "e", false},
        {"rsess:" + std::string(33, 'a'), "e", false},
        {"rsess:" + std::string(31, 'a') + ".", "e", false},
        {"RSESS:" + std::string(32, 'a'), "e", false},
        {session, "", false},
        {session, ".", false},
        {session, "..", false},
        {session, std::string(161, 'e'), false},
        {session, "a/b", false},
        {session, "a:b", false},
    };
    for (const auto& c : cases) {
        // The extra parentheses are required: the preprocessor does not treat braces as grouping,
        // so the comma inside them would split the macro's arguments.
        EXPECT_EQ((Association{c.session, c.epoch}.isValid()), c.valid) << c.session << " " << c.epoch;
    }
    // Reading takes any text; the check is separate.
    auto loose = read<Association>(R"({"stream_session_id":"x","recording_epoch":".."})");
    // Callers must therefore ask isValid themselves after reading; a successful read says nothing
    // about the form of either text.
    ASSERT_TRUE(loose.has_value());
    EXPECT_FALSE(loose->isValid());
}

}  // namespace
}  // namespace norvalis::app::record_stream
