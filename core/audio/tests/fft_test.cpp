/*
 * Checks the numeric base of the canceller: sine and cosine series, the real FFT and the ring that
 * keeps recent reference samples. The plain transform is compared with known spectra and a direct
 * sum, and then serves as the standard for the split, half and lane forms. The ring is addressed
 * by absolute position, counted from the first sample pushed, and answers only for positions it
 * still holds.
 */
#include "aec/fft.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace aec = norvalis::audio::aec;

// The range of 40 radians spans more than six turns on both sides of zero, so reducing the angle
// is tested along with the series.
TEST(SeriesTrig, MatchesTheLibraryOverSeveralTurns) {
    for (double th = -20.0; th <= 20.0; th += 0.01) {
        EXPECT_NEAR(aec::series_sin(th), std::sin(th), 1e-12) << th;
        EXPECT_NEAR(aec::series_cos(th), std::cos(th), 1e-12) << th;
    }
}

TEST(RealFft, ImpulseAndConstantSpectra) {
    aec::RealFft fft(16);
    std::vector<aec::Complex> spectrum;
    std::vector<float> impulse(16, 0.0f);
    impulse[0] = 1.0f;
    fft.forward(impulse, spectrum);
    // Real input of n samples gives n / 2 + 1 bins, here 9, as the remaining bins would be complex
    // conjugates of these.
    ASSERT_EQ(spectrum.size(), 9u);
    // An impulse at sample 0 contains every frequency equally and with no phase, so each bin is 1
    // + 0i.
    for (const auto& bin : spectrum) {
        EXPECT_NEAR(bin.real(), 1.0, 1e-12);
        EXPECT_NEAR(bin.imag(), 0.0, 1e-12);
    }
    fft.forward(std::vector<float>(16, 0.25f), spectrum);
    // The forward transform does not scale: bin 0 is the plain sum, 16 × 0.25 = 4.
    EXPECT_NEAR(spectrum[0].real(), 4.0, 1e-12);
    for (std::size_t k = 1; k < spectrum.size(); ++k) EXPECT_NEAR(std::abs(spectrum[k]), 0.0, 1e-12);
}

TEST(RealFft, MatchesADirectTransform) {
    const std::size_t n = 32;
    aec::RealFft fft(n);
    std::vector<float> x(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& v : x) v = u(rng);
    std::vector<aec::Complex> spectrum;
    fft.forward(x, spectrum);
    // Both end bins, 0 and n / 2, are included, since a packed real transform often treats them
    // separately.
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> direct = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // The minus sign fixes the direction of the forward transform; with the opposite sign
            // the imaginary parts would be flipped.
            direct += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * M_PI * double(j * k) / double(n));
        }
        EXPECT_NEAR(spectrum[k].real(), direct.real(), 1e-9) << k;
        EXPECT_NEAR(spectrum[k].imag(), direct.imag(), 1e-9) << k;
    }
}

TEST(RealFft, InverseRestoresTheInput) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Takes in the smallest size allowed as well as a large one, where rounding has more stages to
    // build up in.
    for (std::size_t n : {2u, 512u, 65536u}) {
        aec::RealFft fft(n);
        std::vector<float> x(n), back;
        for (auto& v : x) v = u(rng);
        std::vector<aec::Complex> spectrum;
        fft.forward(x, spectrum);
        fft.inverse(spectrum, back);
        ASSERT_EQ(back.size(), n);
        // Because forward leaves the sum unscaled, the inverse has to divide by n for this to
        // hold. The tolerance reflects output stored as float.
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 2e-6f) << n << " at " << i;
    }
}

TEST(RealFft, RefusesWrongSizes) {
    // 0 and 1 are too small, 3 and 24 are no powers of two; 24 also shows that being even is not
    // enough.
    for (std::size_t n : {0u, 1u, 3u, 24u}) {
        try {
            aec::RealFft fft(n);
            // Reached only if the constructor accepts the size, which turns a missing exception
            // into a failure.
            ADD_FAILURE() << n;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "real FFT size must be a power of two of at least 2, got " + std::to_string(n));
        }
    }
    // Size 8 needs 8 samples and 5 bins; each call below is one short.
    aec::RealFft fft(8);
    std::vector<aec::Complex> spectrum;
    std::vector<float> out;
    EXPECT_THROW(fft.forward(std::vector<float>(7), spectrum), std::logic_error);
    EXPECT_THROW(fft.inverse(std::vector<aec::Complex>(4), out), std::logic_error);
}

TEST(ReferenceRing, AnswersOnlyTheRetainedPositions) {
    aec::ReferenceRing ring(4);
    // Six values go into four slots, so positions 2 to 5 remain, holding 20 to 50. Positions 0 and
    // 1 have been overwritten and 6 is not written yet; all three answer with nothing.
    for (int i = 0; i < 6; ++i) ring.push(static_cast<float>(i * 10));
    for (std::uint64_t p : {0u, 1u, 6u}) EXPECT_EQ(ring.get(p), std::nullopt) << p;
    for (std::uint64_t p = 2; p < 6; ++p) EXPECT_EQ(ring.get(p), static_cast<float>(p * 10)) << p;
    EXPECT_THROW(aec::ReferenceRing(0), std::logic_error);
    // Clearing also restarts the count of positions, so position 0 is unwritten again instead of
    // merely forgotten.
    ring.clear();
    EXPECT_EQ(ring.written(), 0u);
    EXPECT_EQ(ring.get(0), std::nullopt);
}

// The split, half and lane forms serve the echo filter's hot path; they must compute bit
// for bit what the plain transforms compute, or the canceller's output would drift.
TEST(RealFft, EveryFormMatchesThePlainTransformBitForBit) {
    using Half = aec::RealFft::Half;
    constexpr std::size_t L = aec::RealFft::kLanes;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Bits must agree, except that 0.0 and -0.0 count as equal: skipping the half known to be zero
    // may change the sign of a zero without changing any later sum. Float arguments widen exactly,
    // so this serves samples too.
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a == 0 && b == 0); };
    for (std::size_t n : {2u, 4u, 8u, 16u, 32u, 512u, 16384u}) {
        aec::RealFft fft(n);
        const std::size_t bins = n / 2 + 1;
        for (Half half : {Half::Both, Half::First, Half::Second}) {
            // First means that only the first half carries data and the second is taken as zeros;
            // Second is the reverse.
            const auto zeroed = [&](std::size_t j) {
                return (half == Half::First && j >= n / 2) || (half == Half::Second && j < n / 2);
            };
            // At n == 2 both samples are written whichever half is asked for, so that size expects
            // the full result.
            const auto kept = [&](std::size_t j) { return n == 2 || !zeroed(j); };
            std::vector<std::vector<float>> x(L, std::vector<float>(n));
            std::vector<float> lanes_in(n * L);
            for (std::size_t l = 0; l < L; ++l) {
                for (std::size_t j = 0; j < n; ++j) {
                    // Lanes are interleaved: the L values of sample j lie side by side, so lane l
                    // of sample j is at j * L + l. The plain input holds real zeros where the lane
                    // input holds NaN, and a single stray read would spread that NaN through the
                    // bins.
                    x[l][j] = zeroed(j) ? 0.0f : u(rng);
                    // what lies in the half taken as zeros must not be read
                    lanes_in[j * L + l] = zeroed(j) ? std::nanf("") : x[l][j];
                }
            }
            std::vector<double> lre(bins * L), lim(bins * L);
            fft.forward_lanes(lanes_in, lre, lim, half);
            // 7 marks samples the inverse must leave alone; a value of that size is not expected
            // from inputs between -1 and 1.
            std::vector<float> lanes_out(n * L, 7.0f);
            fft.inverse_lanes(lre, lim, lanes_out, half);
            for (std::size_t l = 0; l < L; ++l) {
                // The plain transform of this lane's zero-filled input is the expected result for
                // both the split form and the lane form.
                std::vector<aec::Complex> plain;
                fft.forward(x[l], plain);
                std::vector<float> back;
                fft.inverse(plain, back);
                // Takes this lane back out of the interleaved input, NaNs included, so the split
                // form is held to the same rule about the unread half.
                std::vector<float> input(lanes_in.size() / L);
                for (std::size_t j = 0; j < n; ++j) input[j] = lanes_in[j * L + l];
                std::vector<double> re(bins), im(bins);
                fft.forward(input, re, im, half);
                std::vector<float> out(n, 7.0f);
                fft.inverse(re, im, out, half);
                for (std::size_t k = 0; k < bins; ++k) {
                    ASSERT_TRUE(same(re[k], plain[k].real()) && same(im[k], plain[k].imag())) << n << " bin " << k;
                    ASSERT_TRUE(same(lre[k * L + l], plain[k].real()) && same(lim[k * L + l], plain[k].imag()))
                        << n << " lane " << l << " bin " << k;
                }
                for (std::size_t j = 0; j < n; ++j) {
                    // only the wanted half is written
                    const float expected = kept(j) || half == Half::Both ? back[j] : 7.0f;
                    ASSERT_TRUE(same(out[j], expected)) << n << " sample " << j;
                    ASSERT_TRUE(same(lanes_out[j * L + l], expected)) << n << " lane " << l << " sample " << j;
                }
            }
        }
    }
}

TEST(ReferenceRing, CopiesRetainedPositionsAcrossTheWrap) {
    aec::ReferenceRing ring(5);
    EXPECT_EQ(ring.oldest(), 0u);
    // Eight values in a ring of five leave positions 3 to 7, each holding its own number, so a
    // misplaced sample shows at once.
    for (int i = 0; i < 8; ++i) ring.push(static_cast<float>(i));
    EXPECT_EQ(ring.oldest(), 3u);
    std::vector<float> out(5);
    ring.copy(3, out);
    EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6, 7}));
    // A copy may start after the oldest position and be shorter than the ring; the length comes
    // from the span passed in.
    ring.copy(4, std::span(out.data(), 2));
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[1], 5.0f);
}

// Values pushed as a run land where pushing them one by one puts them: across the wrap,
// filling the ring exactly, and beyond its capacity.
TEST(ReferenceRing, ARunOfValuesIsStoredAsSinglePushesWouldStoreIt) {
    struct Case {
        std::size_t before;  // values pushed one by one first
        std::size_t run;
    };
    // In order: a run that fits, one that crosses the end, one as long as the ring after two
    // single pushes, one longer than the ring, an empty run, and a single value. For 4 then 12,
    // positions 11 to 15 remain, holding 12 to 16.
    for (const Case c : {Case{0, 3}, Case{3, 4}, Case{2, 5}, Case{4, 12}, Case{0, 0}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.before << " then " << c.run);
        aec::ReferenceRing single(5), runs(5);
        std::vector<float> values;
        // Values start at 1 so that a slot never written, if it reads as zero, cannot pass for a
        // stored sample.
        for (std::size_t i = 0; i < c.before + c.run; ++i) values.push_back(static_cast<float>(i + 1));
        for (float v : values) single.push(v);
        for (std::size_t i = 0; i < c.before; ++i) runs.push(values[i]);
        runs.push(std::span<const float>(values).subspan(c.before));
        ASSERT_EQ(runs.written(), single.written());
        ASSERT_EQ(runs.oldest(), single.oldest());
        // Includes the position just past the last write, where both rings must answer with
        // nothing, as well as those already overwritten.
        for (std::uint64_t p = 0; p <= single.written(); ++p) EXPECT_EQ(runs.get(p), single.get(p)) << p;
    }
}
