// The canceller's output for a fixed scene, held against a recording of it. Speed work on
// the filter, the transforms and the delay search must not change what comes out.
//
// The recording holds the output from the first sample the canceller changed (before the
// delay is known the capture passes through bit for bit) as little-endian 32-bit floats.
// Run with NORVALIS_WRITE_AEC_FIXTURE=1 to write it anew, only when a change of the output
// is intended.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "echo_signals.hpp"
#include "norvalis/audio/aec.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace aec = norvalis::audio::aec;
namespace t = norvalis::audio::testing;

namespace {

constexpr std::uint32_t kRate = 24000;
constexpr std::size_t kEchoDelay = kRate * 40 / 1000;

struct Scene {
    std::vector<float> reference;
    std::vector<float> capture;
};

// Speech-like far end; the microphone hears it 40 ms late through a low-pass with a weak
// late reflection, plus noise, and a stretch of near-end talk over it.
Scene scene() {
    Scene s;
    const std::size_t n = kRate * 4;
    s.reference = t::speechlike(n, 11);
    const auto near = t::speechlike(kRate * 7 / 10, 12);
    s.capture.assign(n, 0.0f);
    float lp = 0.0f;
    for (std::size_t i = kEchoDelay; i < n; ++i) {
        lp += 0.45f * (s.reference[i - kEchoDelay] - lp);
        float v = 0.5f * lp;
        if (i >= kEchoDelay + 1200) v += 0.12f * s.reference[i - kEchoDelay - 1200];
        s.capture[i] = v;
    }
    const std::size_t talk = kRate * 27 / 10;
    for (std::size_t i = 0; i < near.size(); ++i) s.capture[talk + i] += 0.8f * near[i];
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> noise(-0.001f, 0.001f);
    for (auto& v : s.capture) v += noise(rng);
    return s;
}

// Chunks of uneven sizes, the reference of each interval first, as the runtime drains
// the two lanes.
std::vector<float> cancel(const Scene& s, aec::AecDiagnostics& diagnostics) {
    auto c = *aec::EchoCanceller::create(kRate);
    constexpr std::array<std::size_t, 6> sizes{480, 333, 700, 17, 256, 960};
    std::vector<float> out;
    std::size_t turn = 0;
    for (std::size_t at = 0; at < s.capture.size(); ++turn) {
        const std::size_t n = std::min(sizes[turn % sizes.size()], s.capture.size() - at);
        c.push_reference({s.reference.data() + at, n});
        const auto piece = c.process_capture({s.capture.data() + at, n});
        out.insert(out.end(), piece.begin(), piece.end());
        at += n;
    }
    const auto tail = c.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    diagnostics = c.diagnostics();
    return out;
}

std::filesystem::path fixture_path() {
    return std::filesystem::path(norvalis::support::testing::tree_path(NORVALIS_TEST_DATA_DIR)) /
           "echo_canceller_output.f32";
}

std::vector<float> read_fixture() {
    std::ifstream in(fixture_path(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[4 * i + b]);
        values[i] = std::bit_cast<float>(bits);
    }
    return values;
}

void write_fixture(const std::vector<float>& values) {
    std::filesystem::create_directories(fixture_path().parent_path());
    std::ofstream out(fixture_path(), std::ios::binary | std::ios::trunc);
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) out.put(static_cast<char>((bits >> (8 * b)) & 0xffu));
    }
}

}  // namespace

TEST(EchoCancellerOutput, MatchesTheRecordedOutputSampleBySample) {
    const Scene s = scene();
    aec::AecDiagnostics d;
    const auto out = cancel(s, d);
    ASSERT_EQ(out.size(), s.capture.size());

    std::size_t first = 0;
    while (first < out.size() &&
           std::bit_cast<std::uint32_t>(out[first]) == std::bit_cast<std::uint32_t>(s.capture[first])) {
        ++first;
    }
    // The scene must reach the filter, its adaptation and the near-end talk.
    ASSERT_LT(first, kRate * 2);
    ASSERT_EQ(d.delay_status, "locked");
    ASSERT_GT(d.erle_db, 10.0f);

    const std::vector<float> processed(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    if (std::getenv("NORVALIS_WRITE_AEC_FIXTURE") != nullptr) {
        write_fixture(processed);
        GTEST_SKIP() << "wrote " << fixture_path() << " from sample " << first;
    }
    const auto expected = read_fixture();
    ASSERT_EQ(expected.size(), processed.size()) << "the canceller changed a different stretch of the capture";

    // Within one part in a million of the sample, or of the scene's level for samples
    // near zero, where a change in rounding order is all that may differ.
    const double level = std::sqrt(t::power(s.capture.data(), s.capture.size()));
    double worst = 0.0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < processed.size(); ++i) {
        const double scale = std::max(std::fabs(double(expected[i])), level);
        const double rel = std::fabs(double(processed[i]) - double(expected[i])) / scale;
        if (rel > worst) {
            worst = rel;
            worst_at = i;
        }
    }
    EXPECT_LE(worst, 1e-6) << "at sample " << first + worst_at << ": " << processed[worst_at] << " instead of "
                           << expected[worst_at];
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.3g", worst);
    RecordProperty("worst_relative_difference", figure);
}
