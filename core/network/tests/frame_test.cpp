/*
 * Checks the record-stream frame encoder and the name and identifier rules around it. One table
 * pins the frame sizes and the order in which bad input is refused. reference_frame then builds
 * whole frames field by field with OpenSSL's SHA-256, and the encoder's output must equal them
 * byte for byte. The remaining tests cover what the two digests depend on, the silence helper,
 * encoding names, recording epochs and session ids.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "norvalis/network/record_stream_frame.hpp"

namespace {

namespace contract = norvalis::network::record_audio_streaming_contract;
using contract::AudioChunk;
using contract::AudioEncoding;
using contract::FrameEncodeError;

// The codes as they stand in the frame's encoding byte; the EncodingNames test ties the same
// numbers to their names.
constexpr std::uint8_t kPcm = 1;
constexpr std::uint8_t kOpus = 2;
constexpr std::uint8_t kSilence = 3;

// Does not relate the sample count to the payload size, so a case can build chunks that break the
// encoder's rules.
AudioChunk chunk(std::uint8_t encoding, std::uint64_t samples, std::size_t payload_bytes,
                 std::uint64_t generation = 1) {
    AudioChunk c;
    c.payload.assign(payload_bytes, 0x5a);
    c.sample_count = samples;
    c.generation = generation;
    c.lane = 1;
    c.encoding = encoding;
    return c;
}

// Reads a big-endian number: the bytes 01 04 with width 2 give 0x0104, or 260. The caller must
// make sure that at + width lies within the frame.
std::uint64_t be_at(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

TEST(FrameEncoder, SizesAndRefusalsInCheckOrder) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::string epoch;
        AudioChunk chunk;
        std::uint64_t start;
        // A success is the 108 bytes before the payload plus the payload: 10 bytes give 118.
        std::expected<std::size_t, FrameEncodeError> result;  // the frame's size, or the refusal
    };
    // PCM takes two bytes a sample, so 480 samples need 960 bytes and make a frame of 1068. The
    // limits are tried on both sides, such as 192,000 samples against 192,001. For the end
    // position, kMax - 10 plus 10 samples just reaches the largest value and passes, while kMax -
    // 9 plus 20 wraps round and is refused.
    const Case cases[] = {
        {"pcm 480 samples", "ep-1", chunk(kPcm, 480, 960), 1000, 1068},
        {"pcm one byte short", "ep-1", chunk(kPcm, 480, 959), 0, std::unexpected(FrameEncodeError::PcmLengthMismatch)},
        {"pcm one byte long", "ep-1", chunk(kPcm, 480, 961), 0, std::unexpected(FrameEncodeError::PcmLengthMismatch)},
        {"no samples", "ep-1", chunk(kOpus, 0, 10), 0, std::unexpected(FrameEncodeError::InvalidSampleSpan)},
        {"most samples", "ep-1", chunk(kOpus, 192'000, 10), 0, 118},
        {"one sample too many", "ep-1", chunk(kOpus, 192'001, 10), 0,
         std::unexpected(FrameEncodeError::InvalidSampleSpan)},
        {"end overflows", "ep-1", chunk(kOpus, 20, 10), kMax - 9, std::unexpected(FrameEncodeError::InvalidSampleSpan)},
        {"end reaches the top", "ep-1", chunk(kOpus, 10, 10), kMax - 10, 118},
        {"largest payload", "ep-1", chunk(kOpus, 960, 262'144), 0, 262'252},
        {"payload too large", "ep-1", chunk(kOpus, 960, 262'145), 0,
         std::unexpected(FrameEncodeError::PayloadTooLarge)},
        // The size check comes before the encoding rule.
        {"silence too large", "ep-1", chunk(kSilence, 10, 262'145), 0,
         std::unexpected(FrameEncodeError::PayloadTooLarge)},
        {"silence 8192", "ep-1", chunk(kSilence, 8192, 0), 0, 108},
        {"silence 8193", "ep-1", chunk(kSilence, 8193, 0), 0, std::unexpected(FrameEncodeError::InvalidSilence)},
        {"silence with a byte", "ep-1", chunk(kSilence, 10, 1), 0, std::unexpected(FrameEncodeError::InvalidSilence)},
        // Every code other than pcm and opus follows the silence rule.
        {"unknown encoding, empty", "ep-1", chunk(0, 10, 0), 0, 108},
        {"unknown encoding, payload", "ep-1", chunk(9, 10, 4), 0, std::unexpected(FrameEncodeError::InvalidSilence)},
        {"empty opus", "ep-1", chunk(kOpus, 960, 0), 0, std::unexpected(FrameEncodeError::EmptyOpusPayload)},
        {"opus size free of samples", "ep-1", chunk(kOpus, 1, 4000), 0, 4108},
        {"empty pcm", "ep-1", chunk(kPcm, 0, 0), 0, std::unexpected(FrameEncodeError::InvalidSampleSpan)},
        {"generation 0", "ep-1", chunk(kOpus, 960, 10, 0), 0, std::unexpected(FrameEncodeError::ZeroGeneration)},
        // The first failing check decides.
        {"generation 0, bad epoch", "..", chunk(kSilence, 99'999, 1, 0), 0,
         std::unexpected(FrameEncodeError::InvalidRecordingEpoch)},
        {"bad epoch", "ep 1", chunk(kOpus, 960, 10), 0, std::unexpected(FrameEncodeError::InvalidRecordingEpoch)},
        {"longest epoch", std::string(160, 'e'), chunk(kOpus, 960, 10), 0, 118},
        {"epoch too long", std::string(161, 'e'), chunk(kOpus, 960, 10), 0,
         std::unexpected(FrameEncodeError::InvalidRecordingEpoch)},
    };
    for (const auto& c : cases) {
        // Compared after the call, to show that encoding leaves its input unchanged.
        const AudioChunk before = c.chunk;
        const auto frame = contract::encode_frame_v2(c.epoch, c.chunk, 3, c.start);
        EXPECT_EQ(c.chunk, before) << c.what;
        if (!c.result) {
            ASSERT_FALSE(frame.has_value()) << c.what;
            EXPECT_EQ(frame.error(), c.result.error()) << c.what;
            continue;
        }
        // Must be an ASSERT: the lines below dereference the frame and index into it.
        ASSERT_TRUE(frame.has_value()) << c.what << ": refused with " << static_cast<int>(frame.error());
        ASSERT_EQ(frame->size(), *c.result) << c.what;
        EXPECT_EQ(be_at(*frame, 16, 8), c.start) << c.what;
        // The end is exclusive: start 1000 with 480 samples gives 1480.
        EXPECT_EQ(be_at(*frame, 24, 8), c.start + c.chunk.sample_count) << c.what;
        EXPECT_EQ(be_at(*frame, 104, 4), c.chunk.payload.size()) << c.what;
    }
}

// The frame built independently from the layout, with OpenSSL's digest.
std::vector<std::uint8_t> reference_frame(std::string_view epoch, const AudioChunk& c, std::uint64_t sequence,
                                          std::uint64_t start) {
    // Appends the lowest width bytes of v, most significant first: 2 in two bytes becomes 00 02.
    auto be = [](std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto digest = [](const std::vector<std::uint8_t>& bytes) {
        // SHA-256 yields 32 bytes, so the buffer needs no resizing from the returned length.
        std::vector<std::uint8_t> out(32);
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
        return out;
    };
    // Distinct labels keep an epoch digest and a frame digest from ever hashing the same input.
    const std::string epoch_label = "tavlin.record.stream.epoch.v2";
    const std::string frame_label = "tavlin.record.stream.frame.v2";

    std::vector<std::uint8_t> epoch_input(epoch_label.begin(), epoch_label.end());
    epoch_input.push_back(0);
    // The length prefix marks where the epoch text begins and ends: for "ep-1" the input is the
    // label, 00, 00 04 and the four characters.
    be(epoch_input, epoch.size(), 2);
    epoch_input.insert(epoch_input.end(), epoch.begin(), epoch.end());
    const auto epoch_digest = digest(epoch_input);

    std::vector<std::uint8_t> frame_input(frame_label.begin(), frame_label.end());
    frame_input.push_back(0);
    be(frame_input, 2, 2);
    // The epoch enters the frame digest through its own digest, ahead of lane and encoding; in the
    // frame itself it comes after the generation. The two orders must not be mixed up.
    frame_input.insert(frame_input.end(), epoch_digest.begin(), epoch_digest.end());
    frame_input.push_back(c.lane);
    frame_input.push_back(c.encoding);
    be(frame_input, sequence, 8);
    be(frame_input, start, 8);
    be(frame_input, start + c.sample_count, 8);
    be(frame_input, c.generation, 8);
    be(frame_input, c.payload.size(), 4);
    // The payload is hashed too, so changing one byte of it changes the frame digest.
    frame_input.insert(frame_input.end(), c.payload.begin(), c.payload.end());
    const auto frame_digest = digest(frame_input);

    std::vector<std::uint8_t> frame{'M', 'S', 'T', 'R'};
    be(frame, 2, 2);
    frame.push_back(c.lane);
    frame.push_back(c.encoding);
    be(frame, sequence, 8);
    be(frame, start, 8);
    be(frame, start + c.sample_count, 8);
    be(frame, c.generation, 8);
    // The fields before this add up to 4 + 2 + 1 + 1 + 4 × 8 = 40 bytes. The epoch digest thus
    // fills 40 to 71, the frame digest 72 to 103 and the payload length 104 to 107.
    frame.insert(frame.end(), epoch_digest.begin(), epoch_digest.end());
    frame.insert(frame.end(), frame_digest.begin(), frame_digest.end());
    be(frame, c.payload.size(), 4);
    frame.insert(frame.end(), c.payload.begin(), c.payload.end());
    return frame;
}

TEST(FrameEncoder, MatchesTheLayoutByteForByte) {
    AudioChunk c;
    c.lane = 2;
    c.encoding = kPcm;
    c.sample_count = 480;
    // Eight different bytes, so a wrong byte order or a shortened field would show.
    c.generation = 0x0102030405060708ULL;
    // The product is cut to one byte, so the pattern repeats only after 256 bytes and a shifted
    // payload would not match.
    for (std::size_t i = 0; i < 960; ++i) c.payload.push_back(static_cast<std::uint8_t>(i * 7));
    const std::string epoch = "rec.2026-03-01_a-b";
    // A start above 32 bits shows that the position is written in full width.
    const auto frame = contract::encode_frame_v2(epoch, c, 0x1122334455667788ULL, 0x0000'0001'0000'0000ULL);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, reference_frame(epoch, c, 0x1122334455667788ULL, 0x0000'0001'0000'0000ULL));

    // The longest silence the encoder accepts, with an empty payload and with sequence and start
    // at zero.
    const auto silence = norvalis::network::record_stream::silence_chunk(1, 8192, 9);
    const auto silent_frame = contract::encode_frame_v2(epoch, silence, 0, 0);
    ASSERT_TRUE(silent_frame.has_value());
    EXPECT_EQ(*silent_frame, reference_frame(epoch, silence, 0, 0));
}

TEST(FrameEncoder, EpochDigestDependsOnlyOnTheEpoch) {
    const AudioChunk a = chunk(kOpus, 960, 10);
    AudioChunk b = a;
    // The helper fills payloads with 0x5a, so b differs from a in exactly one byte.
    b.payload[0] = 0x00;
    const auto epoch_digest = [](const std::vector<std::uint8_t>& f) {
        return std::vector<std::uint8_t>(f.begin() + 40, f.begin() + 72);
    };
    const auto frame_digest = [](const std::vector<std::uint8_t>& f) {
        return std::vector<std::uint8_t>(f.begin() + 72, f.begin() + 104);
    };
    const auto a1 = *contract::encode_frame_v2("ep-1", a, 0, 0);
    const auto a2 = *contract::encode_frame_v2("ep-2", a, 0, 0);
    const auto b1 = *contract::encode_frame_v2("ep-1", b, 0, 0);
    EXPECT_NE(epoch_digest(a1), epoch_digest(a2));
    // The epoch digest is part of the frame digest's input, so a new epoch changes both.
    EXPECT_NE(frame_digest(a1), frame_digest(a2));
    EXPECT_EQ(epoch_digest(a1), epoch_digest(b1));
    EXPECT_NE(frame_digest(a1), frame_digest(b1));
}

TEST(FrameEncoder, SilenceChunkCarriesItsValuesUnchecked) {
    // Zero samples and generation 0 are values the encoder refuses; the helper leaves that check
    // to it.
    const AudioChunk c = norvalis::network::record_stream::silence_chunk(2, 0, 0);
    EXPECT_EQ(c, (AudioChunk{.payload = {}, .sample_count = 0, .generation = 0, .lane = 2, .encoding = kSilence}));
}

TEST(EncodingNames, ExactAndCaseSensitive) {
    EXPECT_EQ(contract::encoding_from_name("pcm_s16le"), 1);
    EXPECT_EQ(contract::encoding_from_name("opus"), 2);
    EXPECT_EQ(contract::encoding_from_name("silence"), 3);
    // Unknown names give 0. The encoder treats code 0 by the silence rule and accepts it with an
    // empty payload, so a caller has to check for 0 itself.
    for (const char* other : {"", "Opus", "OPUS", "opus ", "pcm", "pcm_s16be", "mop1"}) {
        EXPECT_EQ(contract::encoding_from_name(other), 0) << other;
    }
}

TEST(Identifiers, RecordingEpochs) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Dots are allowed, but "." and ".." alone are not. The last case passes its length because a
    // plain literal would stop at the zero byte and leave the valid "a".
    const Case cases[] = {
        {"ep-1", true},
        {"a.b", true},
        {"...", true},
        {"A_z-0.9", true},
        {std::string(160, 'x'), true},
        {std::string(161, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"a b", false},
        {" ab", false},
        {"ab~", false},
        {"é", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(contract::is_valid_recording_epoch(c.text), c.valid) << c.text;
}

TEST(Identifiers, SessionIds) {
    const std::string suffix32 = "0123456789abcdefABCDEF_-xyzXYZ01";
    // The cases below cut or extend this suffix by one character, so they test the length rule
    // only if it starts at exactly 32.
    ASSERT_EQ(suffix32.size(), 32u);
    struct Case {
        std::string text;
        bool valid;
    };
    // Replacing the first character by a final "." keeps the length at 32, so only the character
    // rule can refuse that case.
    const Case cases[] = {
        {"rsess:" + suffix32, true},        {"rsess:" + suffix32.substr(1), false},
        {"rsess:" + suffix32 + "a", false}, {"rsess:" + suffix32.substr(1) + ".", false},
        {"rsesx:" + suffix32, false},       {"RSESS:" + suffix32, false},
        {"rsess-" + suffix32, false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(contract::is_valid_session_id(c.text), c.valid) << c.text;
}

}  // namespace
