/*
 * Pins the binary layout of a version 2 frame and checks that the application's encoder agrees
 * with the core's. One known frame is compared in hex field by field, then a table of inputs runs
 * through both encoders, which must give equal bytes or matching refusals. Two further tests look
 * at the digests inside the frame: what each one depends on, and how long an epoch the digest
 * function takes. A frame is a 108-byte header followed by its payload, and the offsets used below
 * (40 for the epoch digest, 72 for the frame digest) refer to that header.
 */
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "norvalis/app/record_stream/mstr_v2.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/support/hex.hpp"
#include "streaming_test_support.hpp"

namespace norvalis::app::record_stream {

using support::rawValue;

namespace {

namespace mstr = velmora_norvalis_mstr_v2;
namespace core = network::record_audio_streaming_contract;
using Source = VelmoraNorvalisAudioStreamSource;
using Encoding = VelmoraNorvalisAudioStreamEncoding;
using Frame = VelmoraNorvalisAudioStreamFrame;
using Error = VelmoraNorvalisAudioStreamingError;
using Bytes = std::vector<std::uint8_t>;

// The range must lie inside the bytes, since subspan does not check it. Offsets up to 108 hold for
// any encoded frame, even one with no payload.
std::string frameHex(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t count) {
    return norvalis::support::hex_encode(bytes.subspan(from, count));
}

// Gives 1, 8, 15 and so on, modulo 256. Neighbouring bytes differ and the pattern repeats only
// after 256 bytes, so a shifted or dropped byte shows up in a comparison. A count of zero gives an
// empty vector.
Bytes filledBytes(std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

// Carries over what belongs to the audio itself. Epoch, sequence and start position are not part
// of a chunk and go to the core's encoder as separate arguments.
core::AudioChunk coreChunkOf(const Frame& frame) {
    return core::AudioChunk{.payload = frame.payload,
                            .sample_count = frame.sampleCount,
                            .generation = frame.generation,
                            .lane = rawValue(frame.source),
                            .encoding = rawValue(frame.encoding)};
}

TEST(FrameCodec, GoldenSilenceFrame) {
    auto frame = mstr::encodeFrame("rec-epoch.1", Frame(Source::microphone, 480, 1), 0, 0);
    ASSERT_TRUE(frame.has_value());
    // 40 bytes of fixed fields, two digests of 32 bytes and a last field of 4 add up to 108.
    // Checking the size first keeps the hex slices below within range.
    ASSERT_EQ(frame->size(), 108u);
    // Numbers are big-endian: 480 samples appear as 01e0 at the end of an eight-byte field. Lane 1
    // and encoding 3 take one byte each, right after the two-byte version.
    EXPECT_EQ(frameHex(*frame, 0, 40),
              "4d535452"
              "0002"
              "01"
              "03"
              "0000000000000000"
              "0000000000000000"
              "00000000000001e0"
              "0000000000000001");
    EXPECT_EQ(frameHex(*frame, 40, 32), "d1df45da8638e8a9d1cae9b351d03f97e95fc0ce6d4a83aa9d678f8dc21408aa");
    EXPECT_EQ(frameHex(*frame, 72, 32), "45c022bbb810067cf0b511e741ce0b5de11aa01a9c6f3eb0ca756114c638270d");
    // The last four header bytes are zero for this frame, which has no payload.
    EXPECT_EQ(frameHex(*frame, 104, 4), "00000000");

    // The span below only points at the characters, so the text needs a named string that outlives
    // the call. The result must equal the 32 bytes found at offset 40.
    const std::string epoch = "rec-epoch.1";
    auto digest = mstr::epochDigest(std::span(reinterpret_cast<const std::uint8_t*>(epoch.data()), epoch.size()));
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(norvalis::support::hex_encode(*digest),
              "d1df45da8638e8a9d1cae9b351d03f97e95fc0ce6d4a83aa9d678f8dc21408aa");
}

TEST(FrameCodec, LabelsAreTheTextsWithAZeroByte) {
    // The text has 29 characters and the explicit length of 30 takes in the zero byte. Without a
    // length, string_view would stop before it and the comparison would fail.
    EXPECT_EQ(mstr::epochDomainLabel, std::string_view("tavlin.record.stream.epoch.v2\0", 30));
    EXPECT_EQ(mstr::frameDomainLabelHex, norvalis::support::hex_encode(mstr::frameDomainLabel));
    EXPECT_EQ(mstr::epochDomainLabelHex, norvalis::support::hex_encode(mstr::epochDomainLabel));
}

// The application's codec and the core's encoder write the same bytes for
// every accepted input, and refuse the same inputs.
TEST(FrameCodec, SameBytesAndSameRefusalsAsTheCoreEncoder) {
    // 160 characters is the longest epoch accepted; the table adds one more character to get the
    // refusal.
    const std::string epoch160(160, 'e');
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Both refusals must be set or both left empty, because the loop tests the first and then
    // dereferences the second as well.
    struct Case {
        std::string epoch;
        Frame frame;
        std::uint64_t sequence;
        std::uint64_t start;
        std::optional<Error> refusal;  // nothing: accepted
        std::optional<core::FrameEncodeError> coreRefusal;
    };
    const auto invalidFrame = [](std::string_view m) { return Error{Error::invalidFrame{std::string(m)}}; };
    using CE = core::FrameEncodeError;
    // Limits come in pairs: 8192 samples of silence pass and 8193 fail, 192,000 Opus samples pass
    // and 192,001 fail, 262,144 payload bytes pass and 262,145 fail. Start plus samples must fit
    // in 64 bits: top - 1 with one sample ends exactly at top, while top with one sample
    // overflows. The PCM frame of 192,000 samples has its correct 384,000 bytes and still fails on
    // size. Rows with two faults fix the order: a bad epoch beats generation 0, generation 0 beats
    // zero samples, and size beats the rule that silence has no payload.
    const Case cases[] = {
        // Accepted, on both lanes and all three encodings, at the edges.
        {"rec-epoch.1", Frame(Source::microphone, filledBytes(1920), 960, 3), 7, 48'000, {}, {}},
        {"a-b.c_D9", Frame(Source::system, Encoding::opus, 960, 2, filledBytes(262'144)), 1, 0, {}, {}},
        {"x", Frame(Source::system, 8192, 1), 0, 0, {}, {}},
        {epoch160, Frame(Source::microphone, Encoding::opus, 480, top, filledBytes(1)), top, 0, {}, {}},
        {"...", Frame(Source::system, filledBytes(2), 1, 5), 2, top - 1, {}, {}},
        {"e", Frame(Source::microphone, filledBytes(384'000), 192'000, 1), 0, 0,
         invalidFrame(mstr::payloadTooLargeMessage), CE::PayloadTooLarge},
        {"e", Frame(Source::microphone, Encoding::opus, 192'000, 1, {1}), 0, 0, {}, {}},
        // Refused: each check in order, and an earlier check decides over a later one.
        {".", Frame(Source::microphone, 480, 0), 0, 0,
         Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}, CE::InvalidRecordingEpoch},
        {"..", Frame(Source::microphone, 480, 1), 0, 0,
         Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}, CE::InvalidRecordingEpoch},
        {epoch160 + "e", Frame(Source::microphone, 480, 1), 0, 0,
         Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}, CE::InvalidRecordingEpoch},
        {"", Frame(Source::microphone, 480, 1), 0, 0,
         Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}, CE::InvalidRecordingEpoch},
        {"a b", Frame(Source::microphone, 480, 1), 0, 0,
         Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}, CE::InvalidRecordingEpoch},
        {"a/b", Frame(Source::microphone, 480, 1), 0, 0,
         Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}, CE::InvalidRecordingEpoch},
        {"\xc3\xa9t\xc3\xa9", Frame(Source::microphone, 480, 1), 0, 0,
         Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}, CE::InvalidRecordingEpoch},
        {"e", Frame(Source::microphone, 0, 0), 0, 0, invalidFrame(mstr::generationMessage), CE::ZeroGeneration},
        {"e", Frame(Source::microphone, 0, 1), 0, 0, invalidFrame(mstr::sampleSpanMessage), CE::InvalidSampleSpan},
        {"e", Frame(Source::microphone, Encoding::opus, 192'001, 1, {1}), 0, 0, invalidFrame(mstr::sampleSpanMessage),
         CE::InvalidSampleSpan},
        {"e", Frame(Source::microphone, filledBytes(2), 1, 1), 0, top, invalidFrame(mstr::sampleSpanMessage),
         CE::InvalidSampleSpan},
        {"e", Frame(Source::system, Encoding::silence, 1, 1, filledBytes(262'145)), 0, 0,
         invalidFrame(mstr::payloadTooLargeMessage), CE::PayloadTooLarge},
        {"e", Frame(Source::system, filledBytes(1919), 960, 1), 0, 0, invalidFrame(mstr::pcmLengthMessage),
         CE::PcmLengthMismatch},
        {"e", Frame(Source::system, filledBytes(1921), 960, 1), 0, 0, invalidFrame(mstr::pcmLengthMessage),
         CE::PcmLengthMismatch},
        {"e", Frame(Source::system, Bytes{}, 960, 1), 0, 0, invalidFrame(mstr::pcmLengthMessage),
         CE::PcmLengthMismatch},
        {"e", Frame(Source::system, Encoding::opus, 960, 1, {}), 0, 0, invalidFrame(mstr::emptyOpusMessage),
         CE::EmptyOpusPayload},
        {"e", Frame(Source::system, 8193, 1), 0, 0, invalidFrame(mstr::silenceMessage), CE::InvalidSilence},
        {"e", Frame(Source::system, Encoding::silence, 10, 1, {0}), 0, 0, invalidFrame(mstr::silenceMessage),
         CE::InvalidSilence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "epoch '" << c.epoch << "', encoding " << int(rawValue(c.frame.encoding)) << ", "
                     << c.frame.sampleCount << " samples, " << c.frame.payload.size() << " bytes, start " << c.start);
        auto ours = mstr::encodeFrame(c.epoch, c.frame, c.sequence, c.start);
        auto theirs = core::encode_frame_v2(c.epoch, coreChunkOf(c.frame), c.sequence, c.start);
        if (!c.refusal) {
            // On failure this prints which alternative the error holds, enough to tell a
            // configuration error from a frame error.
            ASSERT_TRUE(ours.has_value()) << ours.error().value.index();
            ASSERT_TRUE(theirs.has_value());
            EXPECT_EQ(*ours, *theirs);
            EXPECT_EQ(ours->size(), 108 + c.frame.payload.size());
        } else {
            ASSERT_FALSE(ours.has_value());
            EXPECT_EQ(ours.error(), *c.refusal);
            // Asserted separately from our own refusal, so a core encoder that accepts the input
            // is reported before its error is read.
            ASSERT_FALSE(theirs.has_value());
            EXPECT_EQ(theirs.error(), *c.coreRefusal);
        }
    }
}

TEST(FrameCodec, EpochDigestBindsEveryFrameOfAnEpochAndTheFrameDigestCoversEveryField) {
    const Frame base(Source::system, Encoding::opus, 960, 2, filledBytes(40));
    const Bytes reference = mstr::encodeFrame("epoch-a", base, 5, 9600).value();
    // Byte 6 is the lane and byte 7 the encoding, here system and Opus, both with the number 2.
    EXPECT_EQ(frameHex(reference, 6, 2), "0202");

    struct Variation {
        std::string_view what;
        std::string epoch;
        Frame frame;
        std::uint64_t sequence;
        std::uint64_t start;
    };
    // Flipping one bit of the last byte keeps the length the same, so a digest that covered only
    // the payload's size or its beginning would be caught.
    Frame lastByte = base;
    lastByte.payload.back() ^= 1;
    // Each row changes one input of the reference frame. 961 samples with 40 bytes is acceptable
    // because Opus, unlike PCM, has no fixed number of bytes per sample.
    const Variation variations[] = {
        {"lane", "epoch-a", Frame(Source::microphone, Encoding::opus, 960, 2, filledBytes(40)), 5, 9600},
        {"samples", "epoch-a", Frame(Source::system, Encoding::opus, 961, 2, filledBytes(40)), 5, 9600},
        {"generation", "epoch-a", Frame(Source::system, Encoding::opus, 960, 3, filledBytes(40)), 5, 9600},
        {"payload", "epoch-a", lastByte, 5, 9600},
        {"sequence", "epoch-a", base, 6, 9600},
        {"start", "epoch-a", base, 5, 9601},
        {"epoch", "epoch-b", base, 5, 9600},
    };
    for (const auto& v : variations) {
        // A refused frame would make value() throw, so every variation has to stay within the
        // encoder's limits.
        const Bytes changed = mstr::encodeFrame(v.epoch, v.frame, v.sequence, v.start).value();
        EXPECT_NE(frameHex(changed, 72, 32), frameHex(reference, 72, 32)) << v.what;
        // The epoch digest must stay the same for all rows but the last: lane, counters and
        // payload have no part in it, and another epoch has to change it.
        EXPECT_EQ(frameHex(changed, 40, 32) == frameHex(reference, 40, 32), v.epoch == "epoch-a") << v.what;
    }
}

// 65,535 is the largest number two bytes can hold, so 65,536 is refused. The 160-character limit
// and the allowed characters are not applied here: the long run of letters is accepted, although
// encodeFrame would refuse it as an epoch.
TEST(FrameCodec, EpochDigestRefusesWhatItsLengthFieldCannotState) {
    const Bytes longest(65'535, 'a');
    EXPECT_TRUE(mstr::epochDigest(longest).has_value());
    const Bytes tooLong(65'536, 'a');
    EXPECT_EQ(mstr::epochDigest(tooLong).error(),
              (Error{Error::invalidConfiguration{std::string(mstr::epochMessage)}}));
}

}  // namespace
}  // namespace norvalis::app::record_stream
