/*
 * Checks a streaming sample-rate converter with a 24000 Hz output through its process, flush and
 * reset calls. The tests build one with resamplerFrom, feed it generated samples and compare
 * counts or values. resampleAll does the feeding chunk by chunk and ends with a flush, because
 * process holds back samples that still lack their look-ahead. inputRate is a plain member, and
 * some tests assign it in mid-stream to check what happens to the held samples. The last test runs
 * the same input through ReferenceSincResampler and demands equal bits.
 */
#include "norvalis/app/audio/band_limited_sinc_resampler.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/audio/pcm.hpp"
#include "reference_sinc_resampler.hpp"

namespace {

using norvalis::app::audio::BandLimitedSincResampler;

// The rate is set before reset, so the returned resampler starts at position 0 with nothing held.
BandLimitedSincResampler resamplerFrom(double inputRate) {
    BandLimitedSincResampler resampler(24000);
    resampler.inputRate = inputRate;
    resampler.reset();
    return resampler;
}

// A sawtooth with a period of 200 samples: sample 0 is -0.5, sample 199 is 0.495 and sample 200 is
// back at -0.5. Neighbouring samples differ, so a shift by one shows up in an exact comparison.
std::vector<float> rampSamples(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
    return samples;
}

// Everything `process` gives for `input` cut into chunks of `chunk`, then the flush.
std::vector<float> resampleAll(BandLimitedSincResampler& resampler, const std::vector<float>& input,
                               std::size_t chunk) {
    std::vector<float> out;
    // chunk must be above zero, or the loop never advances. The last chunk is cut to what is left:
    // 10000 samples in chunks of 333 make 30 full chunks and one of 10.
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const std::size_t n = std::min(chunk, input.size() - at);
        const auto part = resampler.process(std::span(input).subspan(at, n));
        out.insert(out.end(), part.begin(), part.end());
    }
    // Without the flush, the outputs near the end of the input would be missing.
    const auto tail = resampler.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(BandLimitedSincResampler, NearlyEqualRatesPassTheInputThrough) {
    // Rates this close to 24000 count as equal: the samples come back exactly and none are held,
    // so flush has nothing to give.
    for (const double rate : {24003.0, 23992.5, 24000.0}) {
        auto resampler = resamplerFrom(rate);
        const auto input = rampSamples(960);
        EXPECT_EQ(resampler.process(input), input) << rate;
        EXPECT_TRUE(resampler.flush().empty()) << rate;
    }
    // A new resampler starts in the bypass.
    BandLimitedSincResampler fresh(24000);
    EXPECT_EQ(fresh.inputRate, 24000);
    EXPECT_EQ(fresh.process(rampSamples(10)), rampSamples(10));
    // A requested output rate of 100 is raised to 8000.
    EXPECT_EQ(BandLimitedSincResampler(100).outputRate(), 8000);
}

// With indices 0 to 959, position 942 reads up to sample 958, while 944 would need sample 960.
// That gives 942 / 2 + 1 = 472 outputs. An empty chunk adds no look-ahead, so it releases nothing
// more.
TEST(BandLimitedSincResampler, HalvingHoldsBackTheLookAhead) {
    auto resampler = resamplerFrom(48000);
    // Positions 0, 2, ..., 942: the last needs 16 samples after it.
    EXPECT_EQ(resampler.process(rampSamples(960)).size(), 472u);
    EXPECT_TRUE(resampler.process(std::vector<float>{}).empty());
}

TEST(BandLimitedSincResampler, FlushCompletesTheExpectedCountInAnyChunking) {
    struct Case {
        double inputRate;
        std::size_t inputCount;
        std::size_t expected;
    };
    // The expected count is inputCount * 24000 / inputRate, so 1000 samples at 96000 Hz give 250.
    // At 44100 Hz output 23999 sits at input position 44098.16, and the next would sit at 44100,
    // just past the last sample.
    const Case cases[] = {{48000, 48000, 24000}, {44100, 44100, 24000}, {16000, 16000, 24000}, {96000, 1000, 250}};
    for (const auto& c : cases) {
        // Chunks of 1 cover calls that return nothing while the look-ahead fills; 100000 exceeds
        // each input count, so everything goes in with one call.
        for (const std::size_t chunk : {1, 7, 441, 960, 4096, 100000}) {
            auto resampler = resamplerFrom(c.inputRate);
            EXPECT_EQ(resampleAll(resampler, rampSamples(c.inputCount), chunk).size(), c.expected)
                << c.inputRate << " Hz in chunks of " << chunk;
        }
    }
}

// The two runs cut the input differently and may differ by 1e-6, unlike the reference test at the
// end, which cuts both inputs alike and allows no difference.
TEST(BandLimitedSincResampler, ChunkingDoesNotChangeTheOutput) {
    auto whole = resamplerFrom(44100);
    auto pieces = resamplerFrom(44100);
    const auto input = rampSamples(10000);
    const auto once = resampleAll(whole, input, input.size());
    const auto cut = resampleAll(pieces, input, 333);
    ASSERT_EQ(once.size(), cut.size());
    for (std::size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(once[i], cut[i], 1e-6) << i;
}

// The first output sits on position 0. Samples 0 to 15 are 0.5 and the later ones -0.9, so any
// noticeable weight on sample 16 would pull out[0] below 0.5.
TEST(BandLimitedSincResampler, UpsamplingStartsFromTheFirstSixteenSamplesOnly) {
    auto resampler = resamplerFrom(16000);
    std::vector<float> input(40, -0.9f);
    std::fill(input.begin(), input.begin() + 16, 0.5f);
    const auto out = resampler.process(input);
    ASSERT_FALSE(out.empty());
    EXPECT_NEAR(out[0], 0.5f, 1e-6);
}

// At both ends part of the kernel lies outside the input. Counting the absent samples as zeros
// would make the level sag there, so each output is checked, the flushed ones included.
TEST(BandLimitedSincResampler, ConstantInputStaysConstantToTheLastFlushedSample) {
    for (const double rate : {48000.0, 44100.0, 16000.0, 8000.0}) {
        auto resampler = resamplerFrom(rate);
        const auto out = resampleAll(resampler, std::vector<float>(3000, 0.5f), 512);
        ASSERT_FALSE(out.empty());
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6) << rate << " Hz, sample " << i;
    }
}

// Alternating +1 and -1 at 48000 Hz is a 24000 Hz tone, above the 12000 Hz that the output rate
// can carry. Taking every second sample without a filter would give a constant 1.0.
TEST(BandLimitedSincResampler, AlternatingFullScaleIsAttenuatedAndBounded) {
    auto resampler = resamplerFrom(48000);
    std::vector<float> input(4800);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = i % 2 == 0 ? 1.0f : -1.0f;
    const auto out = resampleAll(resampler, input, 480);
    ASSERT_EQ(out.size(), 2400u);
    for (const float s : out) ASSERT_LE(std::fabs(s), 1.0f);
    // Away from the edges, where the kernel is whole.
    const std::span middle(out.begin() + 16, out.end() - 16);
    // The 16 outputs skipped at each end cover 32 input samples, twice the look-ahead.
    EXPECT_LT(norvalis::app::audio::pcm::peak(std::vector<float>(middle.begin(), middle.end())), 0.01f);
}

// The 1000 samples leave some look-ahead held, which flush would turn into output if reset did not
// drop it.
TEST(BandLimitedSincResampler, ResetForgetsEverything) {
    auto resampler = resamplerFrom(48000);
    resampler.process(rampSamples(1000));
    resampler.reset();
    EXPECT_TRUE(resampler.flush().empty());
    EXPECT_TRUE(resamplerFrom(48000).flush().empty());
    // After a reset the first chunk is read from position 0 again.
    auto fresh = resamplerFrom(48000);
    EXPECT_EQ(resampler.process(rampSamples(960)), fresh.process(rampSamples(960)));
}

TEST(BandLimitedSincResampler, AnInvalidRatioPassesWhatItHoldsThrough) {
    auto resampler = resamplerFrom(48000);
    const auto first = rampSamples(10);
    EXPECT_TRUE(resampler.process(first).empty());  // all of it is look-ahead
    // The order of the rates matters. 0.0 comes first, while the ten samples are still held, and
    // returns them followed by the two new ones. Nothing is held after that, so the later rates
    // return just the two.
    for (const double rate :
         {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        resampler.inputRate = rate;
        const std::vector<float> second{0.25f, -0.25f};
        auto expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        if (rate == 0.0) {
            EXPECT_EQ(resampler.process(second), expected);
        } else {
            EXPECT_EQ(resampler.process(second), second) << rate;
        }
        EXPECT_TRUE(resampler.flush().empty()) << rate;
    }
}

TEST(BandLimitedSincResampler, ARateChangeKeepsTheHistory) {
    auto resampler = resamplerFrom(48000);
    const auto input = std::vector<float>(2000, 0.5f);
    resampler.process(input);
    resampler.inputRate = 44100;
    const auto out = resampler.process(input);
    ASSERT_FALSE(out.empty());
    for (const float s : out) ASSERT_NEAR(s, 0.5f, 1e-6);
}

// Speech-like test input: two tones, a sweep and noise, with full-scale
// clipping and digital silence in it.
std::vector<float> busySamples(std::size_t count) {
    std::vector<float> samples(count);
    std::uint32_t noise = 7;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same in each run. The
        // upper 24 bits divided by 16777216 lie in [0, 1), which makes noise from -0.1 to just
        // below 0.1.
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i);
        double v = 0.4 * std::sin(t * 0.031) + 0.3 * std::sin(t * t * 1e-6) +
                   (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.2;
        if (i % 5000 < 300) v = 0;
        // This follows the silence and wins where both apply: samples 0 to 49 alternate at full
        // scale, and 50 to 299 are silent.
        if (i % 7000 < 50) v = i % 2 == 0 ? 1.0 : -1.0;
        samples[i] = static_cast<float>(v);
    }
    return samples;
}

TEST(BandLimitedSincResampler, OutputIsBitIdenticalToThePerTapEvaluation) {
    struct Case {
        double inputRate;
        std::size_t chunk;
    };
    const Case cases[] = {{48000, 480}, {48000, 4096}, {48000, 1},   {44100, 441}, {44100, 4096},
                          {96000, 960}, {16000, 160},  {32000, 333}, {22050, 512}, {8000, 80}};
    const auto input = busySamples(30000);
    for (const auto& c : cases) {
        auto resampler = resamplerFrom(c.inputRate);
        norvalis::app::audio::testing::ReferenceSincResampler reference(24000);
        reference.inputRate = c.inputRate;
        reference.reset();
        std::vector<float> produced;
        std::vector<float> expected;
        for (std::size_t at = 0; at < input.size(); at += c.chunk) {
            const std::size_t n = std::min(c.chunk, input.size() - at);
            // A rate change in the middle keeps history and phase in both.
            if (at >= input.size() / 2 && at < input.size() / 2 + c.chunk) {
                // The window is one chunk wide, so exactly one chunk start falls into it: for
                // chunks of 480 that is 15360. The 16000 Hz case moves to 24000 Hz here, which
                // equals the output rate, so it also covers entering the bypass in mid-stream.
                resampler.inputRate = reference.inputRate = c.inputRate * 1.5;
            }
            const auto part = resampler.process(std::span(input).subspan(at, n));
            const auto want = reference.process(std::span(input).subspan(at, n));
            produced.insert(produced.end(), part.begin(), part.end());
            expected.insert(expected.end(), want.begin(), want.end());
        }
        const auto tail = resampler.flush();
        const auto wantTail = reference.flush();
        produced.insert(produced.end(), tail.begin(), tail.end());
        expected.insert(expected.end(), wantTail.begin(), wantTail.end());
        ASSERT_EQ(produced.size(), expected.size()) << c.inputRate << " Hz in chunks of " << c.chunk;
        for (std::size_t i = 0; i < produced.size(); ++i) {
            // Comparing bits is stricter than comparing floats, as it also tells 0.0 from -0.0.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(produced[i]), std::bit_cast<std::uint32_t>(expected[i]))
                << c.inputRate << " Hz in chunks of " << c.chunk << ", sample " << i;
        }
    }
}

}  // namespace
