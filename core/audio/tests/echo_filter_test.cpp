/*
 * Tests the adaptive filter alone, with capture and reference already aligned, so no delay search
 * takes part. The filter takes input of any length, emits output in blocks of 256 and holds the
 * rest until flush. The tests check convergence on a known echo path, and that silence, non-finite
 * input and numeric overflow leave usable output of the right length.
 */
#include "aec/echo_filter.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace aec = norvalis::audio::aec;

namespace {

aec::EchoFilterConfig config24k() { return {24000, 120, true, 1.0}; }

// Noise shaped like speech: a random excitation through a resonant filter with a
// slowly varying amplitude.
std::vector<float> speechlike(std::size_t n, unsigned seed) {
    // A fixed seed repeats the signal exactly. Capture and reference use different seeds where
    // they must be unrelated.
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> out(n);
    float a = 0.0f, b = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // The envelope swings between 0.2 and 1.0 and never reaches silence, so the filter always
        // has something to adapt on.
        const float env = 0.6f + 0.4f * std::sin(static_cast<float>(i) * 0.0007f);
        // a and b hold the two previous values of v. The poles have a radius of about 0.89 (the
        // root of 0.8), so the resonance decays and the signal stays bounded.
        const float v = g(rng) + 1.6f * a - 0.8f * b;
        b = a;
        a = v;
        out[i] = 0.05f * env * v;
    }
    return out;
}

// The echo: the reference delayed by `delay` samples through a short decaying path.
std::vector<float> echo_of(const std::vector<float>& x, std::size_t delay) {
    std::vector<float> y(x.size(), 0.0f);
    const float taps[] = {0.5f, -0.25f, 0.12f, 0.05f};
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (std::size_t t = 0; t < 4; ++t) {
            // The indices are unsigned, so the guard must come before the subtraction; without it
            // the first samples would read far outside x.
            if (i >= delay + t) y[i] += taps[t] * x[i - delay - t];
        }
    }
    return y;
}

}  // namespace

TEST(EchoFilter, PartitionsCoverTheFilterLength) {
    // 120 ms at 24000 Hz is 2880 samples, 11.25 blocks of 256, which rounds up to 12. At 16000 Hz,
    // 7.5 becomes 8, and 128 samples still take one whole partition.
    EXPECT_EQ(aec::EchoFilter({24000, 120, true, 1.0}).partitions(), 12u);
    EXPECT_EQ(aec::EchoFilter({16000, 120, true, 1.0}).partitions(), 8u);
    EXPECT_EQ(aec::EchoFilter({8000, 16, true, 1.0}).partitions(), 1u);
}

TEST(EchoFilter, ZeroReferencePassesTheCaptureThrough) {
    aec::EchoFilter filter(config24k());
    const auto capture = speechlike(24000, 1);
    const std::vector<float> zeros(capture.size(), 0.0f);
    std::vector<float> out;
    filter.process(capture, zeros, out);
    // 24000 samples make 93 whole blocks, so 23808 come out and 192 stay pending.
    ASSERT_EQ(out.size(), capture.size() / 256 * 256);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], capture[i]) << i;
    // Output equal to input means no echo was removed, which reads as 0 dB.
    EXPECT_NEAR(filter.metrics().erle_db, 0.0f, 0.01f);
}

TEST(EchoFilter, ConvergesOnAnEchoWithinItsLength) {
    aec::EchoFilter filter(config24k());
    const auto reference = speechlike(24000 * 6, 2);
    const auto capture = echo_of(reference, 480);  // 20 ms
    std::vector<float> out;
    bool double_talk = false;
    for (std::size_t at = 0; at < reference.size(); at += 256) {
        const std::size_t n = std::min<std::size_t>(256, reference.size() - at);
        filter.process({capture.data() + at, n}, {reference.data() + at, n}, out);
        // Double talk is watched only after two seconds, since an unconverged filter leaves an
        // error that can look like near-end speech.
        if (at > 24000 * 2) double_talk = double_talk || filter.metrics().double_talk;
    }
    EXPECT_GT(filter.metrics().erle_db, 15.0f);
    EXPECT_FALSE(double_talk);
    EXPECT_GT(filter.metrics().coherence, 0.6f);
}

TEST(EchoFilter, NonFiniteInputNeverReachesTheOutput) {
    aec::EchoFilter filter(config24k());
    auto capture = speechlike(2048, 3);
    auto reference = speechlike(2048, 4);
    // The NaN falls in the first block and the infinity in the second, one in each signal, so both
    // inputs are covered and later blocks show whether the filter recovers.
    capture[10] = std::numeric_limits<float>::quiet_NaN();
    reference[300] = std::numeric_limits<float>::infinity();
    std::vector<float> out;
    filter.process(capture, reference, out);
    ASSERT_EQ(out.size(), 2048u);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(EchoFilter, OverflowingErrorResetsTheFiltersAndPassesTheBlock) {
    aec::EchoFilter filter(config24k());
    // A loud echo path (gain 4), so that the learnt weights amplify the reference.
    const auto reference = speechlike(256 * 282, 5);  // whole blocks: nothing pending
    std::vector<float> capture(reference.size(), 0.0f);
    // Starting at 100 keeps the unsigned index from wrapping and makes the path a plain delay of
    // 100 samples.
    for (std::size_t i = 100; i < capture.size(); ++i) capture[i] = 4.0f * reference[i - 100];
    std::vector<float> out;
    filter.process(capture, reference, out);
    ASSERT_GT(filter.metrics().erle_db, 10.0f);  // the output filter holds real weights
    const auto before = filter.metrics().reset_count;
    // A reference near the float limit drives both echo estimates beyond it.
    const std::vector<float> huge(256, 3.0e38f);
    const std::vector<float> quiet(256, 0.01f);
    // Clearing leaves only the overflowing block in out, so the checks below do not see the
    // training output.
    out.clear();
    // These inputs are finite, so it is the filter's own arithmetic that overflows: 3.0e38 through
    // a path of gain 4 would be 1.2e39, past the float limit of about 3.4e38.
    filter.process(quiet, huge, out);
    EXPECT_GE(filter.metrics().reset_count, before + 2);  // background and foreground
    ASSERT_EQ(out.size(), 256u);
    // The overflowing block goes out as the capture itself, not as silence.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.01f) << i;
}

TEST(EchoFilter, FlushEmitsExactlyThePendingSamples) {
    aec::EchoFilter filter(config24k());
    const auto x = speechlike(356, 6);
    std::vector<float> out;
    filter.process(x, x, out);
    EXPECT_EQ(out.size(), 256u);
    // The first flush adds the 100 samples left of 356 - 256; the second finds nothing pending and
    // must add nothing.
    filter.flush(out);
    EXPECT_EQ(out.size(), 356u);
    filter.flush(out);
    EXPECT_EQ(out.size(), 356u);
}
