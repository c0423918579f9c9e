/*
 * Drives SampleRateMonitor with made-up byte counts and nanosecond timestamps, so window lengths
 * and rates are exact and no test sleeps. Two sources feed the monitor: a rate the stream
 * declares, and the rate measured from observed bytes, where two bytes make one sample. The tests
 * pin how these combine: a measurement moves the input rate only while nothing is declared, while
 * a separate health window compares throughput with a reference and counts low results in a row.
 */
#include "norvalis/app/audio/sample_rate_monitor.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace {

using norvalis::app::audio::SampleRateMonitor;

constexpr std::uint64_t kSecond = 1'000'000'000;
// A start other than zero lets the tests tell a stored start time from a zeroed field.
constexpr std::uint64_t kStreamStart = 5 * kSecond;

TEST(SampleRateMonitor, StartsAtTheTargetRate) {
    const SampleRateMonitor monitor(24000, kStreamStart);
    EXPECT_EQ(monitor.currentInputRate, 24000);
    EXPECT_EQ(monitor.estimatedInputRate, 24000);
    EXPECT_EQ(monitor.healthReferenceRate, 24000);
    EXPECT_EQ(monitor.lastEstimateAtNs, kStreamStart);
    EXPECT_EQ(monitor.lastHealthAtNs, kStreamStart);
    // Constructor targets are clamped and rounded like declared rates: 200000 becomes 96000 and
    // 24000.5 becomes 24001.
    EXPECT_EQ(SampleRateMonitor(200000, 0).currentInputRate, 96000);
    EXPECT_EQ(SampleRateMonitor(24000.5, 0).currentInputRate, 24001);
}

TEST(SampleRateMonitor, DeclaredRates) {
    struct Step {
        double declared;
        // Empty when the current input rate stays as it is.
        std::optional<double> newRate;
        bool referenceChanged;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A first declaration applies even for a 10 Hz move (24010 against 24000), though the health
    // reference stays; afterwards a change of 10 Hz is ignored and one of 16 Hz applies.
    const Case cases[] = {
        {"a first 48000 moves both", {{48000, 48000, true}}},
        {"a small first declaration still applies", {{24010, 24010, false}}},
        {"the target itself is no new rate", {{24000, std::nullopt, false}}},
        {"a later small change is ignored", {{48000, 48000, true}, {48010, std::nullopt, false}}},
        {"a later change of 16 Hz applies", {{48000, 48000, true}, {48016, 48016, true}}},
        {"rates are clamped", {{200000, 96000, true}, {10, 8000, true}}},
        {"rates are rounded", {{44099.5, 44100, true}}},
        {"not finite keeps the current rate", {{nan, std::nullopt, false}}},
    };
    for (const auto& c : cases) {
        SampleRateMonitor monitor(24000, kStreamStart);
        std::uint64_t now = kStreamStart;
        for (const auto& step : c.steps) {
            now += kSecond / 2;
            const auto result = monitor.applyDeclaredRate(step.declared, now);
            EXPECT_EQ(result, (SampleRateMonitor::DeclaredRate{step.newRate, step.referenceChanged})) << c.name;
            // A new reference restarts both windows, so the next measurement does not span the
            // change.
            if (result.referenceChanged) {
                EXPECT_EQ(monitor.lastEstimateAtNs, now) << c.name;
                EXPECT_EQ(monitor.lastHealthAtNs, now) << c.name;
            }
        }
        // Holds even for NaN and for the unchanged target: the call itself marks the stream as
        // declared.
        EXPECT_TRUE(monitor.hasDeclaredInputRate) << c.name;
    }
}

TEST(SampleRateMonitor, AnUndeclaredStreamFollowsTheMeasuredRate) {
    SampleRateMonitor monitor(24000, kStreamStart);
    // 96,000 bytes (48,000 samples) a second, in chunks of a tenth of a second.
    std::vector<double> applied;
    std::uint64_t now = kStreamStart;
    for (int tenth = 1; tenth <= 50; ++tenth) {
        now += kSecond / 10;
        const auto observation = monitor.observe(9600, now);
        if (observation.newInputRate) applied.push_back(*observation.newInputRate);
        // Nine chunks span 0.9 s, short of the one-second estimate window.
        if (tenth < 10) {
            EXPECT_FALSE(observation.newInputRate) << tenth;
        }
    }
    ASSERT_GE(applied.size(), 3u);
    EXPECT_EQ(applied[0], 31200);  // round(0.3 x 48000 + 0.7 x 24000)
    // 0.3 x 48000 + 0.7 x 31200 = 14400 + 21840. Each step closes 30% of the remaining gap, so the
    // values rise toward 48000 without reaching it.
    EXPECT_EQ(applied[1], 36240);
    for (std::size_t i = 1; i < applied.size(); ++i) EXPECT_GT(applied[i], applied[i - 1]);
    EXPECT_LT(applied.back(), 48000);
}

TEST(SampleRateMonitor, ADeclaredRateIsNotOverriddenByMeasurements) {
    SampleRateMonitor monitor(24000, kStreamStart);
    monitor.applyDeclaredRate(48000, kStreamStart);
    std::uint64_t now = kStreamStart;
    for (int second = 1; second <= 4; ++second) {
        now += kSecond;
        // 48,000 bytes a second is 24,000 samples, half the declared rate, and still does not move
        // it.
        EXPECT_FALSE(monitor.observe(96000 / 2, now).newInputRate);
    }
    EXPECT_EQ(monitor.currentInputRate, 48000);
}

TEST(SampleRateMonitor, LowHealthWindowsCountAStreak) {
    SampleRateMonitor monitor(24000, kStreamStart);
    monitor.applyDeclaredRate(48000, kStreamStart);
    // 60,000 bytes (30,000 samples) a second for nine seconds, then a normal window.
    std::vector<SampleRateMonitor::Observation> windows;
    std::uint64_t now = kStreamStart;
    for (int second = 1; second <= 12; ++second) {
        now += kSecond;
        // Health is measured over three seconds, so twelve seconds give four windows: 30,000
        // samples a second against 48,000 three times, then one at the full rate, which sets the
        // streak back to zero.
        const auto observation = monitor.observe(second <= 9 ? 60000 : 96000, now);
        if (observation.healthRate) {
            windows.push_back(observation);
        } else {
            EXPECT_FALSE(observation.isLow);
        }
    }
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[0], (SampleRateMonitor::Observation{std::nullopt, 30000, true, 1}));
    EXPECT_EQ(windows[1], (SampleRateMonitor::Observation{std::nullopt, 30000, true, 2}));
    EXPECT_EQ(windows[2], (SampleRateMonitor::Observation{std::nullopt, 30000, true, 3}));
    EXPECT_EQ(windows[3], (SampleRateMonitor::Observation{std::nullopt, 48000, false, 0}));
}

TEST(SampleRateMonitor, IgnoredObservations) {
    SampleRateMonitor monitor(24000, kStreamStart);
    // Nothing counted, nothing measured.
    EXPECT_EQ(monitor.observe(0, kStreamStart + 10 * kSecond), (SampleRateMonitor::Observation{}));
    // The far later timestamp must leave no trace: the calls below go back to the stream's start
    // and expect windows that still begin there.
    EXPECT_EQ(monitor.observe(-5, kStreamStart + 10 * kSecond), (SampleRateMonitor::Observation{}));
    EXPECT_EQ(monitor.totalBytes, 0);
    // A clock that did not advance measures nothing and keeps the windows.
    EXPECT_EQ(monitor.observe(1000, kStreamStart), (SampleRateMonitor::Observation{}));
    EXPECT_EQ(monitor.lastEstimateAtNs, kStreamStart);
    // A window that has not elapsed keeps its start, so the next one is measured
    // over its real length: 48,000 bytes over 1.5 s after the 1,000 above.
    EXPECT_EQ(monitor.observe(47000, kStreamStart + kSecond / 2), (SampleRateMonitor::Observation{}));
    const auto observation = monitor.observe(24000, kStreamStart + kSecond * 3 / 2);
    // (1000 + 47000 + 24000) / 2 / 1.5 = 24,000 samples a second: no move.
    EXPECT_FALSE(observation.newInputRate);
    EXPECT_EQ(monitor.estimatedInputRate, 24000);
    EXPECT_EQ(monitor.lastEstimateAtNs, kStreamStart + kSecond * 3 / 2);
}

TEST(SampleRateMonitor, ResetStartsAStreamAfresh) {
    SampleRateMonitor monitor(24000, kStreamStart);
    monitor.applyDeclaredRate(48000, kStreamStart);
    // 30,000 samples over 3 s are 10,000 a second, one low window, which gives the reset a streak
    // to clear.
    monitor.observe(60000, kStreamStart + 3 * kSecond);
    ASSERT_EQ(monitor.lowRateStreak, 1);
    monitor.reset(std::numeric_limits<double>::infinity(), 20 * kSecond);
    EXPECT_EQ(monitor.currentInputRate, 48000);  // a target that is not finite keeps the rate
    EXPECT_FALSE(monitor.hasDeclaredInputRate);
    EXPECT_EQ(monitor.lowRateStreak, 0);
    EXPECT_EQ(monitor.totalBytes, 0);
    EXPECT_EQ(monitor.lastHealthAtNs, 20 * kSecond);
    // A finite target replaces both the current rate and the health reference left by the earlier
    // declaration.
    monitor.reset(24000, 30 * kSecond);
    EXPECT_EQ(monitor.currentInputRate, 24000);
    EXPECT_EQ(monitor.healthReferenceRate, 24000);
}

}  // namespace
