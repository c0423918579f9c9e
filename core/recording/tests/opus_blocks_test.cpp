// MOP1 blocks with the real libopus: how chunks are cut into blocks and
// silence, the block layout, round trips and the decoder's refusals.

#include "opus_blocks.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "byte_order.hpp"

namespace norvalis::recording::opus_test {
namespace {

using network::record_audio_streaming_contract::AudioChunk;
using opus_encoder::MopError;

// Builds an encoding 1 chunk whose payload is the samples as little-endian 16-bit pairs, so the
// payload is twice as many bytes as there are samples. For example, -2 is 0xFFFE and is stored as
// FE, then FF. The stamp goes into the generation field.
AudioChunk pcm_of(const std::vector<std::int16_t>& samples, std::uint8_t lane = 1, std::uint64_t stamp = 5) {
    AudioChunk chunk;
    chunk.lane = lane;
    chunk.encoding = 1;
    chunk.generation = stamp;
    chunk.sample_count = samples.size();
    for (const auto s : samples) {
        chunk.payload.push_back(static_cast<std::uint8_t>(s & 0xff));
        chunk.payload.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
    }
    return chunk;
}

// Starts a quarter period in, so that even the first sample is not zero.
std::vector<std::int16_t> tone(std::size_t samples, double hz = 440.0, double amplitude = 8000.0) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // At 24000 samples a second, one period of the default 440 Hz tone is about 54.5 samples.
        // The peak of 8000 stays well inside the 16-bit range, so the cast never overflows with
        // the default amplitude.
        out[i] = static_cast<std::int16_t>(amplitude *
                                           std::cos(2 * std::numbers::pi * hz * static_cast<double>(i) / 24000.0));
    }
    return out;
}

// What the cutting test compares for each output chunk. The defaulted equality lets whole vectors
// be compared, so one check covers the number of pieces, their order and their lengths.
struct Shape {
    std::uint8_t encoding;
    std::uint64_t samples;
    friend bool operator==(const Shape&, const Shape&) = default;
};

std::vector<Shape> shapes(const std::vector<AudioChunk>& chunks) {
    std::vector<Shape> out;
    for (const auto& c : chunks) out.push_back({c.encoding, c.sample_count});
    return out;
}

// A chunk is cut every 7680 samples and the rest forms a shorter last piece: 16000 gives 7680,
// 7680 and 640. Sound or silence is decided for each piece after the cut, so one chunk can yield
// both encoding 2 and encoding 3.
TEST(Mop1Encoding, ChunksBecomeBlocksAndSilence) {
    std::vector<std::int16_t> zeros_then_one(7680 + 100, 0);
    zeros_then_one[7680 + 50] = 1;  // only the second piece holds sound
    // The last sample is 1, stored as 01 00, so one byte of the 600 is not zero. Silence must mean
    // that every byte is zero, right to the end of the piece; otherwise this quiet sample would be
    // lost.
    std::vector<std::int16_t> one_low_byte(300, 0);
    one_low_byte[299] = 1;

    struct Case {
        const char* what;
        AudioChunk chunk;
        std::vector<Shape> expected;
    };
    const Case cases[] = {
        {"7680 samples", pcm_of(tone(7680)), {{2, 7680}}},
        {"7681 samples", pcm_of(tone(7681)), {{2, 7680}, {2, 1}}},
        {"zeros", pcm_of(std::vector<std::int16_t>(16000, 0)), {{3, 7680}, {3, 7680}, {3, 640}}},
        {"zeros, then one sample", pcm_of(zeros_then_one), {{3, 7680}, {2, 100}}},
        {"one non-zero byte", pcm_of(one_low_byte), {{2, 300}}},
        {"silence of 20000", network::record_stream::silence_chunk(2, 20000, 9), {{3, 7680}, {3, 7680}, {3, 4640}}},
        {"silence of 7680", network::record_stream::silence_chunk(2, 7680, 9), {{3, 7680}}},
    };
    for (const auto& c : cases) {
        // New encoders for each case, so that no result depends on what an earlier case left on
        // the lane.
        opus_encoder::LaneEncoders encoders;
        auto out = opus_encoder::encode_mop1_block(encoders, c.chunk);
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(shapes(*out), c.expected) << c.what;
        for (const auto& chunk : *out) {
            EXPECT_EQ(chunk.lane, c.chunk.lane) << c.what;
            EXPECT_EQ(chunk.generation, c.chunk.generation) << c.what;
            // Silence carries its length in sample_count alone.
            if (chunk.encoding == 3) {
                EXPECT_TRUE(chunk.payload.empty()) << c.what;
            }
        }
    }
}

// Each chunk breaks one rule of the input. All of them are for lane 1, which is what makes the
// microphone check at the end of the loop meaningful.
TEST(Mop1Encoding, RefusedChunks) {
    auto opus = pcm_of(tone(10));
    opus.encoding = 2;
    auto short_pcm = pcm_of(tone(10));
    short_pcm.payload.pop_back();
    auto silence_with_payload = network::record_stream::silence_chunk(1, 10, 1);
    silence_with_payload.payload = {0};
    auto huge_count = pcm_of({});
    huge_count.sample_count = std::uint64_t{1} << 63;  // twice it wraps to the empty payload's length

    struct Case {
        const char* what;
        AudioChunk chunk;
    };
    const Case cases[] = {
        {"stamp 0", pcm_of(tone(10), 1, 0)},
        {"0 samples", network::record_stream::silence_chunk(1, 0, 1)},
        {"opus input", opus},
        {"pcm of odd length", short_pcm},
        {"silence with a payload", silence_with_payload},
        {"sample count past the payload", huge_count},
    };
    for (const auto& c : cases) {
        opus_encoder::LaneEncoders encoders;
        auto out = opus_encoder::encode_mop1_block(encoders, c.chunk);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().kind, MopError::Kind::InvalidChunk) << c.what;
        // The chunk is checked before the lane's encoder is made, so a refusal leaves the encoders
        // as they were.
        EXPECT_FALSE(encoders.microphone) << c.what;
    }
}

// Walks the block by its byte offsets: magic in 0 to 3, version in 4, frame count in 5 and 6,
// pre-skip in 7 and 8, then from 9 the packets, each behind a two-byte length. The 16-bit fields
// are big-endian.
TEST(Mop1Encoding, BlockLayoutAndExactRoundTrip) {
    opus_encoder::LaneEncoders encoders;
    // 1 and 479 samples are less than one 480-sample frame, 3000 ends inside a frame and 7680 is
    // exactly 16 frames. The encoders are shared, so later blocks are also checked on a lane that
    // was already used.
    for (const std::size_t samples : {std::size_t{1}, std::size_t{479}, std::size_t{3000}, std::size_t{7680}}) {
        auto out = opus_encoder::encode_mop1_block(encoders, pcm_of(tone(samples), 2));
        ASSERT_TRUE(out && out->size() == 1) << samples;
        const auto& block = (*out)[0].payload;
        ASSERT_GE(block.size(), 9u);
        EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "MOP1");
        EXPECT_EQ(block[4], 1);
        const std::size_t frames = byte_order::get_u16(block.data() + 5);
        const std::size_t pre_skip = byte_order::get_u16(block.data() + 7);
        EXPECT_LE(pre_skip, 2880u);
        // The pre-skip is encoded along with the audio, and the sum is rounded up to whole frames.
        // With a pre-skip of 100, for instance, 479 samples would take (479 + 100 + 479) / 480 = 2
        // frames.
        EXPECT_EQ(frames, (samples + pre_skip + 479) / 480) << samples;
        // The packets fill the rest of the block exactly.
        std::size_t offset = 9;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t length = byte_order::get_u16(block.data() + offset);
            EXPECT_GE(length, 1u);
            // 1275 bytes is the largest frame that Opus allows.
            EXPECT_LE(length, 1275u);
            offset += 2 + length;
        }
        EXPECT_EQ(offset, block.size()) << samples;

        auto decoded = opus_decoder::decode_mop1_block((*out)[0]);
        ASSERT_TRUE(decoded) << samples;
        // The decoder drops the pre-skip at the front and the padding of the last frame, so even
        // the one-sample block gives back one sample.
        EXPECT_EQ(decoded->size(), samples);
    }
    EXPECT_TRUE(encoders.system) << "made on the lane's first block";
    EXPECT_FALSE(encoders.microphone);
}

// Signal-to-noise ratio of the decoded tone against the input, in dB.
double snr_db(const std::vector<std::int16_t>& input, const std::vector<std::int16_t>& output) {
    double signal = 0;
    double noise = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        signal += static_cast<double>(input[i]) * input[i];
        const double error = static_cast<double>(output[i]) - input[i];
        noise += error * error;
    }
    // The floor of 1 avoids a division by zero when both signals are equal. A noise energy of a
    // hundredth of the signal's gives 20 dB.
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

// The SNR of `output` moved by `lag` samples (output[i + lag] against input[i]).
double snr_at_lag(const std::vector<std::int16_t>& input, const std::vector<std::int16_t>& output, int lag) {
    std::vector<std::int16_t> moved(input.size(), 0);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The sum is signed because a negative lag takes it below zero, which the range check then
        // catches.
        const auto j = static_cast<std::ptrdiff_t>(i) + lag;
        if (j >= 0 && j < static_cast<std::ptrdiff_t>(output.size())) moved[i] = output[static_cast<std::size_t>(j)];
    }
    return snr_db(input, moved);
}

TEST(Mop1Encoding, ToneDecodesAlignedAboveTheSnrFloor) {
    // At 24 kHz the codec's own delay is a few samples longer than the
    // lookahead it reports, so the decoded tone is compared at its best lag
    // within 4 samples (1/6 ms). A steady 440 Hz tone at 16 kbit/s then comes
    // back above 15 dB; samples taken from the wrong index (a pre-skip not
    // applied, or applied twice) fall far below it at every such lag.
    constexpr double kSnrFloorDb = 15.0;
    constexpr int kMaxLag = 4;
    opus_encoder::LaneEncoders encoders;
    const auto input = tone(7680);
    auto out = opus_encoder::encode_mop1_block(encoders, pcm_of(input));
    ASSERT_TRUE(out && out->size() == 1);
    auto decoded = opus_decoder::decode_mop1_block((*out)[0]);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), input.size());
    // A start value below any possible result: with a peak of 8000 against 16-bit output, the
    // ratio cannot fall under about -18 dB.
    double best = -100;
    for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) best = std::max(best, snr_at_lag(input, *decoded, lag));
    EXPECT_GE(best, kSnrFloorDb);

    // Every block starts from a reset encoder: the same audio again gives the
    // same block, whatever came before it on the lane.
    auto again = opus_encoder::encode_mop1_block(encoders, pcm_of(input));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].payload, (*out)[0].payload);
}

TEST(Mop1Decoding, RefusedBlocks) {
    opus_encoder::LaneEncoders encoders;
    auto out = opus_encoder::encode_mop1_block(encoders, pcm_of(tone(1000)));
    ASSERT_TRUE(out);
    const AudioChunk good = (*out)[0];
    // The unchanged block decodes, so each refusal below comes from the one change made to it.
    ASSERT_TRUE(opus_decoder::decode_mop1_block(good));

    // Applies the change to a copy, which leaves the good block intact for the next case.
    const auto with = [&](auto change) {
        AudioChunk copy = good;
        change(copy);
        return copy;
    };
    struct Case {
        const char* what;
        AudioChunk chunk;
    };
    // Byte 6 is the low byte of the frame count. Adding 480 samples always raises the needed frame
    // count by exactly one, so that case no longer matches the packets present.
    const Case cases[] = {
        {"one byte appended", with([](AudioChunk& c) { c.payload.push_back(0); })},
        {"version 2", with([](AudioChunk& c) { c.payload[4] = 2; })},
        {"frame count one more", with([](AudioChunk& c) { c.payload[6] += 1; })},
        {"sample count needing another frame", with([](AudioChunk& c) { c.sample_count += 480; })},
        {"4-byte payload", with([](AudioChunk& c) { c.payload.resize(4); })},
        {"magic", with([](AudioChunk& c) { c.payload[0] = 'X'; })},
        {"last packet cut short", with([](AudioChunk& c) { c.payload.pop_back(); })},
        {"packet length 0", with([](AudioChunk& c) {
             // Bytes 9 and 10 are the length of the first packet.
             c.payload[9] = 0;
             c.payload[10] = 0;
         })},
        {"0 samples", with([](AudioChunk& c) { c.sample_count = 0; })},
        {"7681 samples", with([](AudioChunk& c) { c.sample_count = 7681; })},
        {"pcm encoding", with([](AudioChunk& c) { c.encoding = 1; })},
    };
    for (const auto& c : cases) EXPECT_FALSE(opus_decoder::decode_mop1_block(c.chunk)) << c.what;
}

// A block of `frames` copies of one real packet, with the given pre-skip.
AudioChunk block_of_copies(const AudioChunk& source, std::uint16_t frames, std::uint16_t pre_skip) {
    const std::size_t first_length = norvalis::recording::byte_order::get_u16(source.payload.data() + 9);
    AudioChunk out = source;
    out.payload.assign(source.payload.begin(), source.payload.begin() + 9);
    norvalis::recording::byte_order::put_u16(out.payload.data() + 5, frames);
    norvalis::recording::byte_order::put_u16(out.payload.data() + 7, pre_skip);
    for (std::uint16_t i = 0; i < frames; ++i) {
        // Copies the two length bytes together with the packet. For a 40-byte packet that is the
        // range from 9 up to, but not including, 51.
        out.payload.insert(out.payload.end(), source.payload.begin() + 9,
                           source.payload.begin() + 11 + static_cast<std::ptrdiff_t>(first_length));
    }
    return out;
}

// The frame count is right on both sides of the limit: (1000 + 2880 + 479) / 480 and (1000 + 2881
// + 479) / 480 both give 9. The refusal can therefore only come from the pre-skip itself.
TEST(Mop1Decoding, PreSkipAtMost2880) {
    opus_encoder::LaneEncoders encoders;
    auto out = opus_encoder::encode_mop1_block(encoders, pcm_of(tone(1000)));
    ASSERT_TRUE(out);
    // Both need 9 packets for 1000 samples; only the pre-skip differs.
    auto at_limit = opus_decoder::decode_mop1_block(block_of_copies((*out)[0], 9, 2880));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 1000u);
    EXPECT_FALSE(opus_decoder::decode_mop1_block(block_of_copies((*out)[0], 9, 2881)));
}

// Both bytes must lie inside the buffer: offset 2 leaves only one byte, and offset 7 starts past
// the end.
TEST(Mop1Decoding, ReadU16) {
    const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03};
    EXPECT_EQ(opus_decoder::read_u16_be(bytes, 0), 0x0102);
    EXPECT_EQ(opus_decoder::read_u16_be(bytes, 1), 0x0203);
    EXPECT_FALSE(opus_decoder::read_u16_be(bytes, 2));
    EXPECT_FALSE(opus_decoder::read_u16_be(bytes, 7));
}

}  // namespace
}  // namespace norvalis::recording::opus_test
