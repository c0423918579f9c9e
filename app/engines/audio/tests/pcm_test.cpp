/*
 * Pins down the conversion between float samples and little-endian 16-bit PCM, and the level
 * measurements made on both forms. Encoding multiplies negatives by 32768 and positives by 32767,
 * while decoding divides by 32768, so the round trip is not exact for every positive sample. Bytes
 * built by hand in pcmOfSamples keep the decoding and level tests independent of the encoder.
 */
#include "norvalis/app/audio/pcm.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace audio_pcm = norvalis::app::audio::pcm;

// Writes the low byte first: 16384 is 0x4000 and becomes 00 40, and -32768 is 0x8000 and becomes
// 00 80.
std::vector<std::uint8_t> pcmOfSamples(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    for (const std::int16_t s : samples) {
        const auto bits = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

TEST(PCMEncoding, ClipsScalesAndRoundsHalvesAwayFromZero) {
    struct Case {
        float value;
        std::int16_t expected;
    };
    // NaN is encoded as full positive scale, not as silence.
    const Case cases[] = {
        {-1.0f, -32768},
        {1.0f, 32767},
        {0.5f, 16384},  // 16383.5 rounds up
        {-0.5f, -16384},
        {std::numeric_limits<float>::quiet_NaN(), 32767},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {1.5f, 32767},
        {-1.000001f, -32768},
        {0.0f, 0},
        {-0.0f, 0},
        {0.25f, 8192},           // 8191.75
        {-1.0f / 65536.0f, -1},  // exactly half a step below zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_pcm::encodeSample(c.value), c.expected) << c.value;
        const auto bytes = audio_pcm::encodePCM16(std::vector<float>{c.value});
        ASSERT_EQ(bytes.size(), 2u);
        // The bytes combine as an int, so 00 80 gives 32768; the cast to 16 bits restores the
        // sign.
        EXPECT_EQ(static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8)), c.expected) << c.value;
    }
}

TEST(PCMEncoding, DecodingThenEncodingKeepsNegativesAndLosesAtMostOneStepAboveZero) {
    std::vector<std::int16_t> all;
    // The counter is an int because a 16-bit one could not pass 32767 to end the loop.
    for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<std::int16_t>(v));
    const auto decoded = audio_pcm::decodeFloats(pcmOfSamples(all));
    ASSERT_EQ(decoded.size(), all.size());
    EXPECT_EQ(decoded.front(), -1.0f);
    EXPECT_EQ(decoded.back(), 32767.0f / 32768.0f);
    const auto encoded = audio_pcm::encodePCM16(decoded);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const int k = all[i];
        const int back = static_cast<std::int16_t>(encoded[2 * i] | (encoded[2 * i + 1] << 8));
        if (k <= 0) {
            ASSERT_EQ(back, k);
        } else {
            // A positive k comes back as k - k/32768, rounded. For 100 that is 99.997 and gives
            // 100; for 20000 it is 19999.39 and gives 19999.
            ASSERT_TRUE(back == k || back == k - 1) << k;
        }
    }
}

TEST(PCMDecoding, IgnoresAnOddTrailingByteAndReusesTheDestination) {
    EXPECT_EQ(audio_pcm::decodeFloats(std::vector<std::uint8_t>{0x00, 0x40, 0x7f}), std::vector<float>{0.5f});

    std::vector<float> into(100, 9.0f);
    const auto capacity = into.capacity();
    audio_pcm::decodeFloats(pcmOfSamples({-32768, 16384}), into);
    EXPECT_EQ(into, (std::vector<float>{-1.0f, 0.5f}));
    // An unchanged capacity shows that the vector's storage was reused for the two samples.
    EXPECT_EQ(into.capacity(), capacity);

    // Input without a whole sample must empty the destination, or old samples would pass for new
    // ones.
    audio_pcm::decodeFloats(std::vector<std::uint8_t>{0x01}, into);
    EXPECT_TRUE(into.empty());

    std::vector<std::uint8_t> bytes(10, 0xff);
    audio_pcm::encodePCM16(std::vector<float>{}, bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST(PCMLevels, MeasureTheVisitedSamples) {
    // Samples 0 and 4 are the only ones a stride of 4 visits over 8 samples;
    // the others are loud enough to show if they were counted.
    const auto pcm = pcmOfSamples({16384, 32767, 32767, 32767, -8192, 32767, 32767, 32767});
    struct Case {
        std::ptrdiff_t stride;
        float rms;
        float peak;
    };
    const float everyRms = std::sqrt((0.25f + 0.0625f + 6 * std::pow(32767.0f / 32768.0f, 2.0f)) / 8.0f);
    // Strides of 0 and below act as 1. A stride of 100 goes past the end after sample 0, so RMS
    // and peak are both 0.5.
    const Case cases[] = {
        {4, std::sqrt((0.25f + 0.0625f) / 2.0f), 0.5f},
        {1, everyRms, 32767.0f / 32768.0f},
        {0, everyRms, 32767.0f / 32768.0f},
        {-3, everyRms, 32767.0f / 32768.0f},
        {100, 0.5f, 0.5f},
    };
    for (const auto& c : cases) {
        const auto levels = audio_pcm::levels(pcm, c.stride);
        EXPECT_FLOAT_EQ(levels.rms, c.rms) << c.stride;
        EXPECT_FLOAT_EQ(levels.peak, c.peak) << c.stride;
    }
    EXPECT_EQ(audio_pcm::levels(std::vector<std::uint8_t>{0x7f}, 1), (audio_pcm::Levels{0, 0}));
    EXPECT_EQ(audio_pcm::levels(std::vector<std::uint8_t>{}, 1), (audio_pcm::Levels{0, 0}));
}

TEST(PCMLevels, RmsAndPeakOfArrays) {
    EXPECT_EQ(audio_pcm::rms(std::vector<float>{}), 0.0f);
    EXPECT_EQ(audio_pcm::peak(std::vector<float>{}), 0.0f);
    // (0.36 + 0.64) / 2 = 0.5 under the root. The peak below is taken from absolute values, so
    // -0.8 wins over 0.7.
    EXPECT_FLOAT_EQ(audio_pcm::rms(std::vector<float>{0.6f, -0.8f}), std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(audio_pcm::peak(std::vector<float>{0.6f, -0.8f, 0.7f}), 0.8f);
}

}  // namespace
