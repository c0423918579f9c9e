/*
 * Covers the small value types that the streaming documents and frames are built from: lane and
 * encoding numbers, cursors, the bounded 64-bit integer and the frame value. Numbers and JSON go
 * in, and the tests look at the resulting value or at the exact error, including its kind, its key
 * path and its description. The integer bound is tested through the lane cursor, through the
 * two-lane cursors and directly through its decode and encode functions, which share the same
 * error values. Frames are tested as plain data, without being encoded.
 */
#include <unordered_set>

#include <gtest/gtest.h>

#include "norvalis/app/record_stream/audio_streaming_contract.hpp"
#include "streaming_test_support.hpp"

namespace norvalis::app::record_stream {

using support::encodeJSON;
using support::rawValue;

namespace {

using namespace streaming_testing;
using Source = VelmoraNorvalisAudioStreamSource;
using Encoding = VelmoraNorvalisAudioStreamEncoding;
using LaneCursor = VelmoraNorvalisAudioStreamLaneCursor;
using Cursors = VelmoraNorvalisAudioStreamCursors;
using Frame = VelmoraNorvalisAudioStreamFrame;
using Kind = support::DecodingErrorKind;

TEST(StreamingContractValues, LanesAndEncodingsExistOnlyForTheirWireNumbers) {
    // The counter is wider than a byte on purpose: a std::uint8_t would go from 255 back to 0 and
    // the loop would never end.
    for (unsigned raw = 0; raw <= 255; ++raw) {
        const auto n = static_cast<std::uint8_t>(raw);
        const auto source = audioStreamSource(n);
        const auto encoding = audioStreamEncoding(n);
        // Zero belongs to neither enum, and 3 is an encoding but not a lane, so the two
        // conversions cannot share one range check.
        EXPECT_EQ(source.has_value(), raw == 1 || raw == 2) << raw;
        EXPECT_EQ(encoding.has_value(), raw >= 1 && raw <= 3) << raw;
        if (source) {
            EXPECT_EQ(rawValue(*source), n);
        }
        if (encoding) {
            EXPECT_EQ(rawValue(*encoding), n);
        }
    }
    EXPECT_EQ(audioStreamSource(1), Source::microphone);
    EXPECT_EQ(audioStreamSource(2), Source::system);
    EXPECT_EQ(audioStreamEncoding(1), Encoding::pcmS16LE);
    EXPECT_EQ(audioStreamEncoding(2), Encoding::opus);
    EXPECT_EQ(audioStreamEncoding(3), Encoding::silence);
    // The repeated microphone entry must collapse, leaving two elements; this needs hashing and
    // equality to agree for the lane type.
    std::unordered_set<Source> lanes{Source::microphone, Source::system, Source::microphone};
    EXPECT_EQ(lanes.size(), 2u);
}

TEST(StreamingLaneCursor, ReadsAndWritesTheTwoKeysUpToTheSafeBound) {
    // An unknown key is skipped on reading and is therefore missing from the text written back.
    auto cursor = read<LaneCursor>(R"({"next_sequence":3,"sample_cursor":960,"extra":[1]})");
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(*cursor, (LaneCursor{3, 960}));
    EXPECT_EQ(written(*cursor), R"({"next_sequence":3,"sample_cursor":960})");

    const std::string atBound = R"({"next_sequence":9007199254740991,"sample_cursor":9007199254740991})";
    EXPECT_EQ(read<LaneCursor>(atBound).value(), (LaneCursor{kSafeMax, kSafeMax}));
    EXPECT_EQ(written(LaneCursor{kSafeMax, kSafeMax}), atBound);
}

// Each refusal names its key; the bound is looked at only once the value reads as unsigned.
TEST(StreamingLaneCursor, RefusesWithTheReadersOwnErrorFirstAndTheBoundSecond) {
    // The kind alone does not say why a value was refused, so boundText records whether the
    // description must be the one for the 2^53 bound.
    struct Case {
        std::string_view text;
        Kind kind;
        std::string_view key;
        bool boundText;
    };
    // The largest 64-bit value, 18446744073709551615, still reads as unsigned and then fails the
    // bound as dataCorrupted; one more no longer fits and is a typeMismatch. 5.0 is refused
    // although it equals a whole number, because the reader goes by the form of the number.
    const Case cases[] = {
        {R"({"next_sequence":9007199254740992,"sample_cursor":0})", Kind::dataCorrupted, "next_sequence", true},
        {R"({"next_sequence":0,"sample_cursor":18446744073709551615})", Kind::dataCorrupted, "sample_cursor", true},
        {R"({"next_sequence":0})", Kind::keyNotFound, "sample_cursor", false},
        {R"({"next_sequence":null,"sample_cursor":0})", Kind::valueNotFound, "next_sequence", false},
        {R"({"next_sequence":-1,"sample_cursor":0})", Kind::typeMismatch, "next_sequence", false},
        {R"({"next_sequence":0,"sample_cursor":1.5})", Kind::typeMismatch, "sample_cursor", false},
        {R"({"next_sequence":0,"sample_cursor":5.0})", Kind::typeMismatch, "sample_cursor", false},
        {R"({"next_sequence":"1","sample_cursor":0})", Kind::typeMismatch, "next_sequence", false},
        // Beyond 64 bits is not a wrapped number: the reader refuses it as it stands.
        {R"({"next_sequence":0,"sample_cursor":18446744073709551616})", Kind::typeMismatch, "sample_cursor", false},
    };
    for (const auto& c : cases) {
        // The faulty lane is nested behind a valid microphone lane, so the expected path has two
        // parts, for example system then next_sequence. This shows that the outer reader adds its
        // own key to the inner error.
        auto decoded = read<Cursors>(std::string(R"({"microphone":{"next_sequence":1,"sample_cursor":2},"system":)") +
                                     std::string(c.text) + "}");
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.text;
        EXPECT_EQ(decoded.error().codingPath, path("system", c.key)) << c.text;
        // The comparison works in both directions: the bound's description must appear for the
        // first two cases and must not appear for the others.
        EXPECT_EQ(decoded.error().description == unsafeStreamingIntegerDescription, c.boundText) << c.text;
    }
}

TEST(StreamingLaneCursor, WritingAboveTheBoundFailsWithTheValueAndItsPath) {
    for (std::uint64_t unsafe : {kFirstUnsafe, std::numeric_limits<std::uint64_t>::max()}) {
        // The path handed in stands for the place of this lane in a larger document, and the error
        // must extend it instead of starting afresh.
        auto lane = encodeJSON(LaneCursor{unsafe, 0}, path("cursors", "system"));
        ASSERT_FALSE(lane.has_value());
        EXPECT_EQ(lane.error(), unsafeOnWrite(unsafe, path("cursors", "system", "next_sequence")));

        // The first lane's refusal stops the document before the second lane.
        auto both = encodeJSON(cursorsOf(0, unsafe, kFirstUnsafe, 0));
        ASSERT_FALSE(both.has_value());
        EXPECT_EQ(both.error(), unsafeOnWrite(unsafe, path("microphone", "sample_cursor")));
    }
}

TEST(StreamingSafeInteger, GenericFormReadsAndWritesAtAnyKey) {
    const support::JSON object = tree(R"({"segment_index":9007199254740991,"other":9007199254740992})");
    // The decoder is opened under the path "ack", so its errors begin with that part even though
    // the JSON has no such key.
    auto decoder = support::ObjectDecoder::open(object, path("ack"));
    ASSERT_TRUE(decoder.has_value());
    EXPECT_EQ(decodeSafeUInt64(*decoder, "segment_index").value(), kSafeMax);
    EXPECT_EQ(decodeSafeUInt64(*decoder, "other").error(), unsafeOnRead(path("ack", "other")));
    EXPECT_EQ(decodeSafeUInt64(*decoder, "missing").error().kind, Kind::keyNotFound);

    // One output object serves both calls. After the accepted 2^53 - 1 and the refused 2^53 it
    // must contain a single member.
    support::OrderedJSON out = support::OrderedJSON::object();
    EXPECT_TRUE(encodeSafeUInt64(kSafeMax, out, path("ack"), "segment_index").has_value());
    auto refused = encodeSafeUInt64(kFirstUnsafe, out, path("ack"), "other");
    EXPECT_EQ(refused.error(), unsafeOnWrite(kFirstUnsafe, path("ack", "other")));
    EXPECT_EQ(support::encodeToText(out), R"({"segment_index":9007199254740991})");  // nothing written for the refusal

    // A typed coding key works in place of a string. The object has no such member, so the error
    // path reveals the wire name behind the key.
    EXPECT_EQ(decodeSafeUInt64(*decoder, LaneCursor::CodingKeys::sampleCursor).error().codingPath,
              path("ack", "sample_cursor"));
}

TEST(StreamingCursors, ReplacingOneLaneKeepsTheOther) {
    const Cursors cursors = cursorsOf(1, 2, 3, 4);
    EXPECT_EQ(cursors.cursor(Source::microphone), (LaneCursor{1, 2}));
    EXPECT_EQ(cursors.cursor(Source::system), (LaneCursor{3, 4}));
    // replacing returns a new value: cursors is const and still writes 1, 2, 3, 4 further down.
    EXPECT_EQ(cursors.replacing(Source::system, {9, 9}), cursorsOf(1, 2, 9, 9));
    EXPECT_EQ(cursors.replacing(Source::microphone, {9, 9}), cursorsOf(9, 9, 3, 4));
    EXPECT_EQ(written(cursors),
              R"({"microphone":{"next_sequence":1,"sample_cursor":2},"system":{"next_sequence":3,"sample_cursor":4}})");
    // Neither lane may be left out; an absent system lane is an error, not a lane at zero.
    EXPECT_EQ(read<Cursors>(R"({"microphone":{"next_sequence":1,"sample_cursor":2}})").error().kind, Kind::keyNotFound);
}

TEST(StreamingFrameValue, ConstructorsFillTheEncodingAndCheckNothing) {
    // Seven 16-bit samples would need 14 bytes and a frame needs a nonzero generation, yet this
    // value is built without protest. Those rules are applied by encodeFrame, so holding a Frame
    // proves nothing about its contents.
    const Frame pcm(Source::system, std::vector<std::uint8_t>{1, 2, 3}, 7, 0);
    EXPECT_EQ(pcm, Frame(Source::system, Encoding::pcmS16LE, 7, 0, {1, 2, 3}));
    // Without a payload argument the frame becomes silence with empty bytes. 99,999 samples is far
    // above the 8192 that the encoder accepts for silence.
    const Frame silence(Source::microphone, 99'999, 4);
    EXPECT_EQ(silence, Frame(Source::microphone, Encoding::silence, 99'999, 4, {}));
    EXPECT_NE(pcm, Frame(Source::system, std::vector<std::uint8_t>{1, 2, 4}, 7, 0));
}

}  // namespace
}  // namespace norvalis::app::record_stream
