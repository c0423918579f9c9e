/*
 * Exercises the batch acknowledgement, the end request and the resume headers, both as wire text
 * and as values. The JSON tests parse literal text into a struct, compare it with an expected
 * value, then write it out again and compare the whole string, so key order and spacing count as
 * part of the result. End requests are also held against the text the core writes for the same
 * values. The resume header tests involve no parsing of JSON: they hand header strings to
 * validatedCursors, which judges identity first and cursor numbers second, and expect one fixed
 * error for each of those two stages.
 */
#include <gtest/gtest.h>

#include "norvalis/app/record_stream/audio_stream_acknowledgement.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "streaming_test_support.hpp"

namespace norvalis::app::record_stream {

using support::encodeJSON;

namespace {

using namespace streaming_testing;
namespace core = network::record_audio_streaming_contract;
using Acknowledgement = VelmoraNorvalisAudioStreamBatchAcknowledgement;
using AckState = VelmoraNorvalisAudioStreamAcknowledgementState;
using EndRequest = VelmoraNorvalisAudioStreamEndRequest;
using ResumeHeaders = VelmoraNorvalisAudioStreamResumeHeaders;
using Error = VelmoraNorvalisAudioStreamingError;

// Text form of cursorsOf(2, 960, 1, 480), whose arguments run microphone sequence, microphone
// sample, system sequence, system sample. The two must change together, because the tests compare
// structs and text against each other.
constexpr std::string_view kAckCursors =
    R"({"microphone":{"next_sequence":2,"sample_cursor":960},"system":{"next_sequence":1,"sample_cursor":480}})";

// The index and the duplicate flag are pasted in unquoted, so a caller passes raw JSON tokens,
// including numbers beyond the accepted range.
std::string ackWith(std::string_view state, std::string_view segmentIndex, std::string_view duplicate) {
    std::string out = R"({"schema_version":2,"ack_state":")" + std::string(state) +
                      R"(","session_id":"s","recording_epoch":"e","segment_index":)" + std::string(segmentIndex);
    // An empty argument drops the whole key, not just its value; that is how the missing-key case
    // below is produced.
    if (!duplicate.empty()) out += R"(,"duplicate":)" + std::string(duplicate);
    return out + R"(,"cursors":)" + std::string(kAckCursors) + "}";
}

TEST(BatchAcknowledgementDocument, ReadsBothStatesAndTheSafeSegmentIndex) {
    auto durable = read<Acknowledgement>(ackWith("durable", "9007199254740991", "true"));
    ASSERT_TRUE(durable.has_value());
    EXPECT_EQ(*durable, (Acknowledgement{2, AckState::durable, "s", "e", kSafeMax, true, cursorsOf(2, 960, 1, 480)}));
    EXPECT_EQ(written(*durable), ackWith("durable", "9007199254740991", "true"));

    EXPECT_EQ(read<Acknowledgement>(ackWith("accepted", "0", "false")).value().ackState, AckState::accepted);
    // State names match by exact case, so "Durable" is refused just like the unknown word
    // "committed".
    EXPECT_FALSE(read<Acknowledgement>(ackWith("Durable", "0", "false")).has_value());
    EXPECT_FALSE(read<Acknowledgement>(ackWith("committed", "0", "false")).has_value());
    EXPECT_EQ(read<Acknowledgement>(ackWith("durable", "0", "")).error().kind, support::DecodingErrorKind::keyNotFound);
    // 9007199254740992 is 2^53, one above kSafeMax. It is still a valid unsigned number, so the
    // refusal comes from the bound and names segment_index.
    EXPECT_EQ(read<Acknowledgement>(ackWith("durable", "9007199254740992", "true")).error(),
              unsafeOnRead(path("segment_index")));

    // Starting from a document that has just been written successfully leaves the index as the one
    // possible cause. The struct itself holds the value without complaint; encoding is what
    // refuses it.
    Acknowledgement unsafe = *durable;
    unsafe.segmentIndex = kFirstUnsafe;
    EXPECT_EQ(encodeJSON(unsafe).error(), unsafeOnWrite(kFirstUnsafe, path("segment_index")));
}

TEST(EndRequestDocument, TargetIndexIsPlainAndTheTextMatchesTheCoresWriter) {
    const EndRequest bare{2, "rec-1", std::nullopt, cursorsOf(2, 960, 1, 480), std::nullopt};
    // Both optionals are empty here, and their keys are left out of the text instead of being
    // written as null.
    EXPECT_EQ(written(bare),
              R"({"schema_version":2,"recording_epoch":"rec-1","cursors":)" + std::string(kAckCursors) + "}");
    EXPECT_EQ(read<EndRequest>(written(bare)).value(), bare);

    struct Case {
        std::optional<std::string> endedAt;
        std::optional<std::uint64_t> target;
    };
    // The target index has no 2^53 limit in this document, so 2^53 and the largest 64-bit value
    // must both pass, and 0 must come back as a present value, not as an absent one.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"2026-12-14T07:30:00.000Z", 0},
        {std::nullopt, kFirstUnsafe},
        {"", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        // The system sample cursor sits on its upper limit, so the two writers are also compared
        // at the largest cursor this side will write.
        const EndRequest ours{2, "rec-1", c.endedAt, cursorsOf(2, 960, 1, kSafeMax), c.target};
        const core::AudioStreamEndRequest theirs{2, "rec-1", c.endedAt, {{2, 960}, {1, kSafeMax}}, c.target};
        const std::string text = written(ours);
        EXPECT_EQ(text, core::document_text(theirs).value());
        EXPECT_EQ(read<EndRequest>(text).value(), ours) << text;
    }

    // The cursors still obey the safe rule.
    EXPECT_EQ(encodeJSON(EndRequest{2, "e", std::nullopt, cursorsOf(0, kFirstUnsafe, 0, 0), std::nullopt}).error(),
              unsafeOnWrite(kFirstUnsafe, path("cursors", "microphone", "sample_cursor")));
}

// Apart from the two parameters, the fields are valid for the session "rsess:expected": 17 is the
// microphone sample cursor, 3 the system sequence and 48000 the system sample cursor.
ResumeHeaders resumeHeaders(std::string_view ingress, std::string_view micSequence) {
    return ResumeHeaders{"2",  "2", "rsess:expected", "mtg", std::string(ingress), std::string(micSequence),
                         "17", "3", "48000"};
}

TEST(ResumeHeaders, ValidHeadersGiveTheServersCursors) {
    auto cursors = resumeHeaders("ready", "0").validatedCursors("rsess:expected");
    ASSERT_TRUE(cursors.has_value());
    EXPECT_EQ(
        written(*cursors),
        R"({"microphone":{"next_sequence":0,"sample_cursor":17},"system":{"next_sequence":3,"sample_cursor":48000}})");
}

TEST(ResumeHeaders, CursorValuesAreCanonicalDecimalsBelowTwoToThe53) {
    const Error cursorError{Error::invalidResponse{std::string(ResumeHeaders::cursorHeaderMessage)}};
    // Zero has a single spelling, so "00" fails. 18446744073709551616 is 2^64 and would wrap to 0,
    // a legal cursor, if the parser let it overflow.
    for (std::string_view bad : {"", "007", "00", "+1", "-1", " 1", "1 ", "1.0", "1e3", "0x1", "9007199254740992",
                                 "18446744073709551615", "18446744073709551616", "99999999999999999999"}) {
        EXPECT_EQ(ResumeHeaders::parseCursorHeader(bad).error(), cursorError) << bad;
        EXPECT_EQ(resumeHeaders("ready", bad).validatedCursors("rsess:expected").error(), cursorError) << bad;
    }
    EXPECT_EQ(ResumeHeaders::parseCursorHeader("0").value(), 0u);
    EXPECT_EQ(ResumeHeaders::parseCursorHeader("9007199254740991").value(), kSafeMax);
}

// Each header set here also carries the sequence "007", which would give the cursor error by
// itself. Getting the identity error instead proves which check runs first.
TEST(ResumeHeaders, IdentityIsCheckedExactlyAndBeforeAnyCursor) {
    const Error identityError{Error::protocolViolation{std::string(ResumeHeaders::identityMessage)}};
    std::vector<ResumeHeaders> wrong;
    for (std::string_view ingress : {"ready ", "Ready", "", "completed"})
        wrong.push_back(resumeHeaders(ingress, "007"));
    // Works on a fresh copy for each call, so every entry it adds has one identity field changed
    // and the failures cannot hide one another.
    auto edit = [&](auto change) {
        ResumeHeaders h = resumeHeaders("ready", "007");
        change(h);
        wrong.push_back(h);
    };
    edit([](ResumeHeaders& h) { h.schemaVersion = "02"; });
    edit([](ResumeHeaders& h) { h.schemaVersion = " 2"; });
    edit([](ResumeHeaders& h) { h.frameVersion = "1"; });
    edit([](ResumeHeaders& h) { h.sessionID = "RSESS:expected"; });
    edit([](ResumeHeaders& h) { h.meetingID = ""; });
    for (const auto& h : wrong) {
        EXPECT_EQ(h.validatedCursors("rsess:expected").error(), identityError)
            << h.schemaVersion << "|" << h.frameVersion << "|" << h.sessionID << "|" << h.meetingID << "|"
            << h.ingressStatus;
    }
}

}  // namespace
}  // namespace norvalis::app::record_stream
