/*
 * Tests the sine and cosine series, the real FFT and the reference ring. The series are held
 * against the standard library, and the transform against known spectra, a direct sum and its own
 * inverse. The ring is checked by absolute position, counted from its first push. Random inputs
 * use fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "aec/fft.hpp"

namespace aec = norvalis::audio::aec;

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
    // Real input of length n yields n/2 + 1 bins, here 16/2 + 1 = 9.
    ASSERT_EQ(spectrum.size(), 9u);
    for (const auto& bin : spectrum) {
        EXPECT_NEAR(bin.real(), 1.0, 1e-12);
        EXPECT_NEAR(bin.imag(), 0.0, 1e-12);
    }
    // The forward transform is unscaled: bin 0 is the plain sum, 16 * 0.25 = 4, and the other bins
    // cancel out.
    fft.forward(std::vector<float>(16, 0.25f), spectrum);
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
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> direct = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // The negative exponent pins the sign convention; a conjugated spectrum would fail on
            // the imaginary parts.
            direct += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * M_PI * double(j * k) / double(n));
        }
        EXPECT_NEAR(spectrum[k].real(), direct.real(), 1e-9) << k;
        EXPECT_NEAR(spectrum[k].imag(), direct.imag(), 1e-9) << k;
    }
}

TEST(RealFft, InverseRestoresTheInput) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Size 2 is the smallest the constructor accepts. The vector back starts empty, so inverse has
    // to size it itself.
    for (std::size_t n : {2u, 512u, 65536u}) {
        aec::RealFft fft(n);
        std::vector<float> x(n), back;
        for (auto& v : x) v = u(rng);
        std::vector<aec::Complex> spectrum;
        fft.forward(x, spectrum);
        fft.inverse(spectrum, back);
        ASSERT_EQ(back.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 2e-6f) << n << " at " << i;
    }
}

TEST(RealFft, RefusesWrongSizes) {
    // 0 and 1 are below the minimum; 3 and 24 are large enough but not powers of two.
    for (std::size_t n : {0u, 1u, 3u, 24u}) {
        try {
            aec::RealFft fft(n);
            ADD_FAILURE() << n;
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "real FFT size must be a power of two of at least 2, got " + std::to_string(n));
        }
    }
    aec::RealFft fft(8);
    std::vector<aec::Complex> spectrum;
    std::vector<float> out;
    EXPECT_THROW(fft.forward(std::vector<float>(7), spectrum), std::logic_error);
    // Size 8 needs 8/2 + 1 = 5 bins, so 4 must be refused.
    EXPECT_THROW(fft.inverse(std::vector<aec::Complex>(4), out), std::logic_error);
}

TEST(ReferenceRing, AnswersOnlyTheRetainedPositions) {
    aec::ReferenceRing ring(4);
    for (int i = 0; i < 6; ++i) ring.push(static_cast<float>(i * 10));
    // Six pushes into four slots keep positions 2 to 5: 0 and 1 are overwritten, and 6 is not
    // written yet.
    for (std::uint64_t p : {0u, 1u, 6u}) EXPECT_EQ(ring.get(p), std::nullopt) << p;
    for (std::uint64_t p = 2; p < 6; ++p) EXPECT_EQ(ring.get(p), static_cast<float>(p * 10)) << p;
    EXPECT_THROW(aec::ReferenceRing(0), std::logic_error);
    ring.clear();
    // Clearing restarts the position count as well, so position 0 is again unwritten.
    EXPECT_EQ(ring.written(), 0u);
    EXPECT_EQ(ring.get(0), std::nullopt);
}
