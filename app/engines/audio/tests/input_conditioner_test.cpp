/*
 * Runs short synthetic 16-bit PCM chunks through an InputConditioner, a high-pass filter followed
 * by a noise gate, and checks the samples and the state left behind. The filter memory, the gate's
 * open flag and its gain live in the conditioner and carry over from one process call to the next,
 * so the order of calls within a test is part of its setup. Tests that need a reference feed the
 * same bytes to a second conditioner with the gate switched off.
 */
#include "norvalis/app/audio/input_conditioner.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/audio/pcm.hpp"

namespace {

using norvalis::app::audio::InputConditioner;
namespace pcm = norvalis::app::audio::pcm;

constexpr double kConditionerRate = 24000;

// `count` samples of a 1 kHz sine (well above the cutoff, so the filter
// passes it almost unchanged) at the given RMS, continuing from sample
// `start`.
std::vector<std::uint8_t> sineChunk(float rmsLevel, std::size_t count, std::size_t start = 0) {
    // The RMS of a sine is its amplitude divided by sqrt(2), hence the factor below. One period is
    // 24 samples at 24000 Hz, so 480 samples hold 20 whole periods and the chunk's RMS matches the
    // requested level.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] =
            rmsLevel * std::sqrt(2.0f) *
            static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(start + i) / kConditionerRate));
    }
    return pcm::encodePCM16(samples);
}

// std::span has no operator==, so results are copied into vectors before EXPECT_EQ compares them.
std::vector<std::uint8_t> copyOfChunk(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The expected values follow from the default settings. With RC = 1 / (2 * pi * 85), alpha is RC /
// (RC + 1/24000) = 0.978231. The gate coefficients are 1 - exp(-t / T) with t = 240 / 24000 = 10
// ms: T = 12 ms gives 0.565402 and T = 190 ms gives 0.051271.
TEST(InputConditioner, CoefficientsOfTheRecordingEngineSettings) {
    const InputConditioner conditioner({}, kConditionerRate);
    EXPECT_NEAR(conditioner.highPassAlpha(), 0.978231, 1e-6);
    EXPECT_NEAR(conditioner.gateAttackCoeff(), 0.565402, 1e-6);
    EXPECT_NEAR(conditioner.gateReleaseCoeff(), 0.051271, 1e-6);
    EXPECT_FLOAT_EQ(conditioner.gateOpenRMS(), 0.011f);
    EXPECT_FLOAT_EQ(conditioner.gateCloseRMS(), 0.007f);
    EXPECT_FLOAT_EQ(conditioner.gateFloorGain(), 0.22f);
    EXPECT_TRUE(conditioner.gateOpen());
    EXPECT_EQ(conditioner.gateGain(), 1.0f);
}

// Out-of-range settings are limited, not refused. The six values are cutoff in Hz, open level,
// close level, floor gain, attack in ms and release in ms.
TEST(InputConditioner, SettingsAreLimited) {
    // 10 ms divided by 0.1 ms is 100, the exponent used here.
    const double nearlyOne = 1 - std::exp(-100.0);  // 0.1 ms at 24000 Hz
    struct Case {
        const char* name;
        InputConditioner::Settings settings;
        double rate;
        float open, close, floor;
        double attack, release;
    };
    const Case cases[] = {
        {"close above open uses open for both",
         {85, 0.005f, 0.02f, 0.22f, 12, 190},
         kConditionerRate,
         0.005f,
         0.005f,
         0.22f,
         0.565402,
         0.051271},
        {"levels have a lower bound",
         {85, 0, -1, 0.22f, 12, 190},
         kConditionerRate,
         0.0001f,
         0.0001f,
         0.22f,
         0.565402,
         0.051271},
        {"0 ms acts as 0.1 ms",
         {85, 0.011f, 0.007f, 0.22f, 0, -5},
         kConditionerRate,
         0.011f,
         0.007f,
         0.22f,
         nearlyOne,
         nearlyOne},
        {"floor above 1", {85, 0.011f, 0.007f, 3, 12, 190}, kConditionerRate, 0.011f, 0.007f, 1, 0.565402, 0.051271},
        {"floor below 0",
         {85, 0.011f, 0.007f, -0.5f, 12, 190},
         kConditionerRate,
         0.011f,
         0.007f,
         0,
         0.565402,
         0.051271},
        {"rates below 8000 Hz count as 8000",
         {85, 0.011f, 0.007f, 0.22f, 12, 190},
         100,
         0.011f,
         0.007f,
         0.22f,
         1 - std::exp(-240.0 / 8000 / 0.012),
         1 - std::exp(-240.0 / 8000 / 0.19)},
    };
    for (const auto& c : cases) {
        const InputConditioner conditioner(c.settings, c.rate);
        EXPECT_FLOAT_EQ(conditioner.gateOpenRMS(), c.open) << c.name;
        EXPECT_FLOAT_EQ(conditioner.gateCloseRMS(), c.close) << c.name;
        EXPECT_FLOAT_EQ(conditioner.gateFloorGain(), c.floor) << c.name;
        EXPECT_NEAR(conditioner.gateAttackCoeff(), c.attack, 1e-6) << c.name;
        EXPECT_NEAR(conditioner.gateReleaseCoeff(), c.release, 1e-6) << c.name;
    }
    // The cutoff has a lower bound of 20 Hz.
    EXPECT_EQ(InputConditioner({5, 0.011f, 0.007f, 0.22f, 12, 190}, kConditionerRate).highPassAlpha(),
              InputConditioner({20, 0.011f, 0.007f, 0.22f, 12, 190}, kConditionerRate).highPassAlpha());
}

// The first output is alpha * 0.5 = 0.489, and each later one is the previous times alpha because
// a constant input adds no change. The fourth chunk therefore starts at 0.5 * alpha^181, about
// 0.0093, just under the final limit of 0.01. A filter that restarted per chunk would peak at
// 0.489 every time.
TEST(InputConditioner, DirectCurrentDecaysAcrossChunks) {
    InputConditioner conditioner({}, kConditionerRate);
    const auto dc = pcm::encodePCM16(std::vector<float>(60, 0.5f));
    float previousPeak = 1;
    for (int chunk = 0; chunk < 4; ++chunk) {
        const auto out = pcm::decodeFloats(conditioner.process(dc, false));
        ASSERT_EQ(out.size(), 60u);
        if (chunk == 0) {
            EXPECT_NEAR(out[0], 0.5f * conditioner.highPassAlpha(), 1e-4);
        }
        const float peak = pcm::peak(out);
        EXPECT_LT(peak, previousPeak) << chunk;
        previousPeak = peak;
        // The filter state carries over: each chunk starts where the last ended.
        EXPECT_NEAR(out.back(), conditioner.previousOutput(), 1e-4);
    }
    EXPECT_LT(previousPeak, 0.01f);
}

TEST(InputConditioner, GateHysteresis) {
    // A chunk at RMS 0.009 lies between the close (0.007) and open (0.011) levels.
    InputConditioner open({}, kConditionerRate);
    // A new conditioner starts with its gate open, and 0.009 is not below the close level, so it
    // stays open.
    open.process(sineChunk(0.009f, 480), true);
    EXPECT_TRUE(open.gateOpen());
    EXPECT_EQ(open.gateGain(), 1.0f);

    InputConditioner closed({}, kConditionerRate);
    // Silence closes the gate first, so the same 0.009 chunk now meets a closed gate and is too
    // quiet to open it.
    closed.process(pcm::encodePCM16(std::vector<float>(480, 0.0f)), true);
    ASSERT_FALSE(closed.gateOpen());
    const float gainAfterClosing = closed.gateGain();
    closed.process(sineChunk(0.009f, 480), true);
    EXPECT_FALSE(closed.gateOpen());
    // The gain is still on its way down to the floor: one release step gives 0.960, the second
    // 0.922.
    EXPECT_LT(closed.gateGain(), gainAfterClosing);

    closed.process(sineChunk(0.02f, 480, 480), true);
    EXPECT_TRUE(closed.gateOpen());
}

TEST(InputConditioner, TheChunkThatClosesTheGateIsAlreadyLowered) {
    const auto quiet = sineChunk(0.004f, 480);
    InputConditioner gated({}, kConditionerRate);
    InputConditioner ungated({}, kConditionerRate);
    const auto lowered = pcm::decodeFloats(gated.process(quiet, true));
    const auto filtered = pcm::decodeFloats(ungated.process(quiet, false));
    ASSERT_FALSE(gated.gateOpen());
    // A process call moves the gain one step towards its target, whatever the chunk's length: 1 -
    // 0.78 * 0.051271 = 0.960.
    const float gain = 1 - (1 - 0.22f) * gated.gateReleaseCoeff();
    EXPECT_FLOAT_EQ(gated.gateGain(), gain);
    ASSERT_EQ(lowered.size(), filtered.size());
    // Both outputs were rounded to 16 bits separately, so they may differ by a step or two.
    for (std::size_t i = 0; i < lowered.size(); ++i) EXPECT_NEAR(lowered[i], filtered[i] * gain, 2.0 / 32768) << i;

    // Without the gate, nothing of the gate changes, however quiet the input.
    EXPECT_TRUE(ungated.gateOpen());
    EXPECT_EQ(ungated.gateGain(), 1.0f);
}

TEST(InputConditioner, ALoudChunkThroughAnOpenGateIsOnlyFiltered) {
    const auto loud = sineChunk(0.3f, 960);
    InputConditioner gated({}, kConditionerRate);
    InputConditioner ungated({}, kConditionerRate);
    // With the gain at exactly 1 the gate must not alter a single byte, so no tolerance is
    // allowed.
    EXPECT_EQ(copyOfChunk(gated.process(loud, true)), copyOfChunk(ungated.process(loud, false)));
}

TEST(InputConditioner, ChunksWithoutASampleComeBackUnchanged) {
    InputConditioner conditioner({}, kConditionerRate);
    // These two chunks leave a closed gate, a lowered gain and a nonzero filter memory, so that a
    // reset or an extra gain step would show in the comparison below.
    conditioner.process(pcm::encodePCM16(std::vector<float>(480, 0.0f)), true);
    conditioner.process(sineChunk(0.009f, 480), true);
    const auto before = std::tuple(conditioner.previousInput(), conditioner.previousOutput(), conditioner.gateOpen(),
                                   conditioner.gateGain());
    ASSERT_NE(std::get<1>(before), 0.0f);
    // A lone byte comes back as it is, unlike the odd byte after whole samples, which is dropped.
    for (const std::vector<std::uint8_t>& tiny : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x55}}) {
        EXPECT_EQ(copyOfChunk(conditioner.process(tiny, true)), tiny);
        EXPECT_EQ(std::tuple(conditioner.previousInput(), conditioner.previousOutput(), conditioner.gateOpen(),
                             conditioner.gateGain()),
                  before);
    }
}

TEST(InputConditioner, OutputHasTheInputsSampleCountAndAnOddByteIsDropped) {
    InputConditioner conditioner({}, kConditionerRate);
    auto chunk = sineChunk(0.2f, 100);
    chunk.push_back(0x12);
    EXPECT_EQ(conditioner.process(chunk, true).size(), 200u);
}

}  // namespace
