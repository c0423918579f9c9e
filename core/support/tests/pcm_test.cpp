/*
 * Checks how 16-bit PCM bytes become float samples and how a byte count becomes a length in
 * milliseconds. The duration tests work in whole numbers, with halves rounded up and oversized
 * results held at the maximum, and the last one fixes which error wins when both format values are
 * zero.
 */
#include "norvalis/support/pcm.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace support = norvalis::support;
namespace pcm = norvalis::support::pcm;

TEST(Pcm16ToSamples, DecodesLittleEndianAndIgnoresTrailingByte) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<float> samples;
    };
    // Each pair is a signed value, low byte first, divided by 32768: 00 80 is -32768 and gives -1,
    // FF 7F is 32767 and stays just below 1. The results are exact in a float, so plain equality
    // is enough.
    const Case cases[] = {
        {{}, {}},
        {{0x12}, {}},
        {{0x00, 0x80}, {-1.0f}},
        {{0xFF, 0x7F}, {0.999969482421875f}},
        {{0x01, 0x00, 0xFF}, {3.0517578125e-05f}},
        {{0x00, 0x40, 0xFF, 0xFF}, {0.5f, -3.0517578125e-05f}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pcm::pcm16le_to_samples(c.bytes), c.samples);
    }
}

TEST(PcmDuration, RoundsHalfAwayAndSaturates) {
    struct Case {
        std::uint64_t bytes;
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint64_t ms;
    };
    // The length is bytes * 1000 / (rate * channels * 2). 48000 bytes at 24000 Hz mono are 24000
    // samples, or 1000 ms. In the last row the true result is 500 times the largest 64-bit value,
    // so it saturates.
    const Case cases[] = {
        {48000, 24000, 1, 1000},
        {0, 24000, 1, 0},
        {96000, 24000, 2, 1000},
        {1, 24000, 1, 0},   // 0.0208 ms
        {24, 24000, 1, 1},  // 0.5 ms rounds away from zero
        {23, 24000, 1, 0},  // 0.479 ms
        {3, 1000, 1, 2},    // odd byte count gives 1.5 ms
        {std::numeric_limits<std::uint64_t>::max(), 1, 1, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        auto got = pcm::duration_ms(c.bytes, c.rate, c.channels);
        ASSERT_TRUE(got.has_value()) << c.bytes;
        EXPECT_EQ(*got, c.ms) << c.bytes << " bytes at " << c.rate;
    }
}

// Lengths of exactly k + 0.5 ms round up to k + 1, one byte less rounds down to k; a
// floating-point quotient lands some of these halves just below .5.
TEST(PcmDuration, ExactHalfMillisecondsRoundUp) {
    struct Format {
        std::uint32_t rate;
        std::uint16_t channels;
    };
    const Format formats[] = {{8000, 1}, {16000, 1}, {24000, 1}, {24000, 2}, {48000, 1}, {48000, 2}};
    for (const auto& f : formats) {
        // Bytes in half a millisecond, which divides evenly for all the listed formats: 24 at
        // 24000 Hz mono.
        const std::uint64_t half_ms_bytes = std::uint64_t{f.rate} * f.channels * 2 / 2000;
        std::vector<std::uint64_t> ks;
        for (std::uint64_t k = 0; k < 4000; ++k) ks.push_back(k);
        // Byte lengths around 2^32, and far beyond it.
        const std::uint64_t near_2_32 = (std::uint64_t{1} << 32) / (2 * half_ms_bytes);
        for (std::uint64_t k = near_2_32 - 3; k <= near_2_32 + 3; ++k) ks.push_back(k);
        // At 24000 Hz mono this is about 2^55.6 bytes: past the integers a double holds exactly,
        // and too large to multiply by 1000 in 64 bits.
        ks.push_back((std::uint64_t{1} << 50) + 7);
        for (const auto k : ks) {
            const std::uint64_t bytes = half_ms_bytes * (2 * k + 1);
            auto exact = pcm::duration_ms(bytes, f.rate, f.channels);
            auto below = pcm::duration_ms(bytes - 1, f.rate, f.channels);
            ASSERT_TRUE(exact.has_value() && below.has_value());
            ASSERT_EQ(*exact, k + 1) << bytes << " bytes at " << f.rate << " Hz x" << f.channels;
            ASSERT_EQ(*below, k) << bytes - 1 << " bytes at " << f.rate << " Hz x" << f.channels;
        }
    }
    // 500.5 ms, rounded up.
    EXPECT_EQ(pcm::duration_ms(24024, 24000, 1).value(), 501u);
}

TEST(PcmDuration, RefusesZeroRateBeforeZeroChannels) {
    auto both = pcm::duration_ms(100, 0, 0);
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(), support::AudioError::invalid_argument("sample rate must be positive"));
    EXPECT_EQ(both.error().to_string(), "sample rate must be positive");

    auto channels = pcm::duration_ms(100, 24000, 0);
    ASSERT_FALSE(channels.has_value());
    // The error carries the refused channel count.
    EXPECT_EQ(channels.error(), support::AudioError::unsupported_channel_count(0));
}
