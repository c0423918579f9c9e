/*
 * Checks the value types that judge a recording's quality and source health: threshold limits, a
 * health state machine, a restart circuit breaker, a source failure policy and a silence tracker.
 * No test reads a real clock: times are passed in as millisecond integers, so window and cool-down
 * edges can be hit exactly. The breaker, state machine and tracker carry state from call to call,
 * so the order of calls within a test matters. Whole-object comparisons show when a call must
 * leave that state untouched.
 */
#include <cmath>
#include <limits>
#include <locale>

#include <gtest/gtest.h>

#include "norvalis/app/recording_engine/recording_quality.hpp"
#include "norvalis/app/recording_engine/source_health.hpp"
#include "norvalis/app/recording_engine/system_audio_silence_tracker.hpp"

namespace {

namespace app = norvalis::app;

constexpr double kQualityNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RecordingQualityThresholdsTest, TheConstructorClampsEveryLimit) {
    // Stall limits are raised to 250, negative counts and the NaN rate become 0, and the warning
    // time is raised to 1. The repeat time of 5 stays, as it is already above that warning time.
    const app::recording_engine::RecordingQualityThresholds built(0, 100, -1.0, kQualityNaN, -3, -1, -2, -0.5f, 0, 5);
    EXPECT_EQ(built.maxMicStallMs, 250);
    EXPECT_EQ(built.maxSystemStallMs, 250);
    EXPECT_EQ(built.maxFallbackEventsPerMinute, 0.0);
    EXPECT_EQ(built.maxTransientPopSamplesPerMinute, 0.0);
    EXPECT_EQ(built.maxMicrophoneRestartFailures, 0);
    EXPECT_EQ(built.maxSystemUnexpectedExits, 0);
    EXPECT_EQ(built.maxLowEffectiveSampleRateEvents, 0);
    EXPECT_EQ(built.systemSilenceWarningRMS, 0.0f);
    EXPECT_EQ(built.systemSilenceWarningMs, 1);
    EXPECT_EQ(built.systemSilenceWarningRepeatMs, 5);
    // The repeat time may not be shorter than the warning time, so 1000 is raised to 8000.
    EXPECT_EQ(app::recording_engine::RecordingQualityThresholds(1500, 1500, 8, 4, 1, 1, 4, 0.0001f, 8000, 1000)
                  .systemSilenceWarningRepeatMs,
              8000);
}

TEST(SourceHealthTest, RecoveryNeedsConsecutiveHealthyTicks) {
    using State = app::recording_engine::SourceHealthState;
    // The tick that enters recovering counts towards the three. In the table, two healthy ticks
    // followed by a stall lose their progress, and only the third healthy tick of the next run
    // reaches stable.
    app::recording_engine::SourceHealthStateMachine machine(State::stable, 3);
    const struct {
        bool stalled;
        // Set only on a tick that changes the state; a second stalled tick in a row reports
        // nothing.
        std::optional<State> reported;
        State state;
    } ticks[] = {
        {false, std::nullopt, State::stable},          {true, State::degraded, State::degraded},
        {true, std::nullopt, State::degraded},         {false, State::recovering, State::recovering},
        {false, std::nullopt, State::recovering},      {true, State::degraded, State::degraded},
        {false, State::recovering, State::recovering}, {false, std::nullopt, State::recovering},
        {false, State::stable, State::stable},
    };
    int i = 0;
    for (const auto& t : ticks) {
        EXPECT_EQ(machine.observe(false, t.stalled), t.reported) << i;
        EXPECT_EQ(machine.state, t.state) << i++;
    }
    // A requirement of -2 becomes 1, yet leaving degraded still takes two healthy ticks, because
    // the first one only moves to recovering.
    app::recording_engine::SourceHealthStateMachine least(State::degraded, -2);
    EXPECT_EQ(least.requiredRecoveryTicks, 1);
    EXPECT_EQ(least.observe(false, false), State::recovering);
    EXPECT_EQ(least.observe(false, false), State::stable);
}

TEST(SourceHealthTest, TheBreakerAllowsSixAttemptsPerWindowThenCoolsDown) {
    using Decision = app::recording_engine::RestartCircuitBreakerDecision;
    app::recording_engine::RestartCircuitBreaker breaker(6, 30000, 60000);
    for (std::int64_t at = 1000; at <= 6000; at += 1000) {
        EXPECT_EQ(breaker.recordAttempt(at), (Decision{Decision::allowed{}})) << at;
    }
    // The seventh attempt in the window opens the breaker until 7000 + 60000 = 67000.
    EXPECT_EQ(breaker.recordAttempt(7000), (Decision{Decision::opened{67000}}));
    // This copy proves that a blocked attempt neither extends the cool-down nor adds to the count.
    const auto open = breaker;
    EXPECT_EQ(breaker.recordAttempt(66999), (Decision{Decision::blocked{67000}}));
    EXPECT_EQ(breaker, open);
    // The end of the cool-down is exclusive: 66999 is blocked, while 67000 is allowed and becomes
    // the first attempt of a fresh window.
    EXPECT_EQ(breaker.recordAttempt(67000), (Decision{Decision::allowed{}}));
    EXPECT_EQ(breaker.attemptsInWindow, 1);
    EXPECT_EQ(breaker.windowStartedAtMs, 67000);

    app::recording_engine::RestartCircuitBreaker window(1, 30000, 60000);
    EXPECT_EQ(window.recordAttempt(1000), (Decision{Decision::allowed{}}));
    EXPECT_EQ(window.recordAttempt(31000), (Decision{Decision::opened{91000}}));  // age 30000: same window
    // Without the reset, the attempt at 31000 would fall inside the cool-down that runs to 91000.
    window.reset();
    EXPECT_EQ(window.recordAttempt(31000), (Decision{Decision::allowed{}}));
    EXPECT_EQ(window.recordAttempt(61001), (Decision{Decision::allowed{}}));  // a new window

    app::recording_engine::RestartCircuitBreaker atZero(1, 10, 0);
    // A window of 10 and a cool-down of 0 are both raised to 1000.
    EXPECT_EQ(atZero, app::recording_engine::RestartCircuitBreaker(1, 1000, 1000));
    // Despite the limit of one, repeated attempts at a negative time are all allowed, and the
    // window start stays at 0.
    for (int n = 0; n < 3; ++n) EXPECT_EQ(atZero.recordAttempt(-5), (Decision{Decision::allowed{}})) << n;
    EXPECT_EQ(atZero.windowStartedAtMs, 0);

    const app::recording_engine::RecordingSourceFailurePolicy policy;
    EXPECT_EQ(policy.action(app::recording_engine::RecordingSource::systemAudio),
              app::recording_engine::RecordingSourceFailureAction::continueMicOnly);
    EXPECT_EQ(policy.action(app::recording_engine::RecordingSource::microphone),
              app::recording_engine::RecordingSourceFailureAction::requireStopFinalization);
}

TEST(SystemAudioSilenceTrackerTest, WarnsOnceTheRunReachesTheLimitAndRepeatsByWallTime) {
    const auto limits = app::recording_engine::RecordingQualityThresholds::captureServiceDefaults();
    app::recording_engine::SystemAudioSilenceTracker tracker;
    std::int64_t now = 1'000'000;
    // An audible chunk has to come first, since silence from the very start of a recording gives
    // no warning.
    EXPECT_EQ(tracker.observe(4800, 24000, now, limits, 0.2f, 0.5f), std::nullopt);
    std::vector<std::pair<int, app::recording_engine::SystemAudioSilenceEvent>> events;
    // At 100 ms a chunk, the run reaches 8000 ms at chunk 80. The repeat follows 30000 ms later at
    // chunk 380, and a third would fall at chunk 680, beyond this loop.
    for (int chunk = 1; chunk <= 500; ++chunk) {
        now += 100;
        if (auto e = tracker.observe(4800, 24000, now, limits, 0.00005f, 0.001f)) events.emplace_back(chunk, *e);
    }
    // Fatal on mismatch, because the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 80);
    EXPECT_EQ(events[0].second,
              app::recording_engine::SystemAudioSilenceEvent(
                  app::recording_engine::SystemAudioSilenceEventKind::silentWarning, 8000, 1, 0.00005f, 0.001f));
    EXPECT_EQ(events[1].first, 380);
    EXPECT_EQ(events[1].second.warningEvents, 2);
    // The restoring event carries the length of the ended run, 500 × 100 = 50000 ms, without the
    // audible chunk itself, along with that chunk's own levels.
    EXPECT_EQ(tracker.observe(4800, 24000, now + 100, limits, 0.3f, 0.4f),
              app::recording_engine::SystemAudioSilenceEvent(
                  app::recording_engine::SystemAudioSilenceEventKind::signalRestored, 50000, 2, 0.3f, 0.4f));
    EXPECT_EQ(tracker.maxConsecutiveSilentMs, 50000);
    EXPECT_EQ(tracker.consecutiveSilentMs, 0);
}

TEST(SystemAudioSilenceTrackerTest, ARecordingSilentFromItsStartNeverWarnsButReportsTheSignal) {
    const auto limits = app::recording_engine::RecordingQualityThresholds::captureServiceDefaults();
    app::recording_engine::SystemAudioSilenceTracker tracker;
    for (int chunk = 1; chunk <= 1000; ++chunk) {
        EXPECT_EQ(tracker.observe(4800, 24000, chunk * 100, limits, 0.0001f, 0.0f), std::nullopt) << chunk;
    }
    // The 100000 ms run is reported as ended even though it never raised a warning, hence the
    // warning count of 0.
    const auto restored = tracker.observe(4800, 24000, 200000, limits, 0.01f, 0.02f);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->kind, app::recording_engine::SystemAudioSilenceEventKind::signalRestored);
    EXPECT_EQ(restored->warningEvents, 0);
    // Tiny chunks change nothing; a short silent run ends quietly.
    const auto before = tracker;
    EXPECT_EQ(tracker.observe(1, 24000, 200100, limits, 0, 0), std::nullopt);
    EXPECT_EQ(tracker, before);
    // A NaN level counts as silence, so this chunk starts a run of 1 ms.
    EXPECT_EQ(tracker.observe(3, 24000, 200100, limits, std::nanf(""), 0), std::nullopt);
    EXPECT_EQ(tracker.consecutiveSilentMs, 1);
    EXPECT_EQ(tracker.observe(4800, 24000, 200200, limits, 0.5f, 0.5f), std::nullopt);
    tracker.reset();
    EXPECT_EQ(tracker, app::recording_engine::SystemAudioSilenceTracker());
}

TEST(SystemAudioSilenceTrackerTest, ChunkDurationsAreWholeMillisecondsOfAtLeastOne) {
    const struct {
        std::int64_t bytes;
        std::int64_t rate;
        std::int64_t ms;
    } cases[] = {{4800, 24000, 100}, {3, 24000, 1},  {2, 0, 1000},   {0, 24000, 1},
                 {48, 48000, 1},     {72, 48000, 1}, {144, 48000, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(app::recording_engine::SystemAudioSilenceTracker::chunkDurationMs(c.bytes, c.rate), c.ms)
            << c.bytes << " " << c.rate;
    }
    // NaN has to become 0 here, or the equality below could not hold, as NaN never equals itself.
    const app::recording_engine::SystemAudioSilenceEvent clamped(
        app::recording_engine::SystemAudioSilenceEventKind::silentWarning, -1, -2, std::nanf(""), -0.5f);
    EXPECT_EQ(clamped, app::recording_engine::SystemAudioSilenceEvent(
                           app::recording_engine::SystemAudioSilenceEventKind::silentWarning, 0, 0, 0, 0));
}

}  // namespace
