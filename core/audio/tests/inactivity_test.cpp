#include "norvalis/audio/inactivity.hpp"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace activity = norvalis::audio::activity;
using activity::Decision;

namespace {

constexpr std::uint64_t kSession = 7;

activity::ActivitySnapshot live(std::uint64_t baseline = 0) {
    activity::ActivitySnapshot s;
    s.microphone_live = true;
    s.system_live = true;
    s.baseline_at = baseline;
    return s;
}

struct Tick {
    std::uint64_t now;
    Decision expected;
};

// Runs ticks with the same observation and no capture pressure.
void run(activity::InactivityPolicy& p, const activity::Observation& obs, std::initializer_list<Tick> ticks) {
    for (const auto& t : ticks) {
        EXPECT_EQ(p.evaluate(kSession, t.now, 0, 0, obs, std::nullopt), t.expected) << "tick at " << t.now;
    }
}

}  // namespace

TEST(InactivityDecision, CodesHaveTheirNames) {
    const char* names[] = {"none",
                           "warn-no-meaningful-audio",
                           "warn-inactivity-stop-soon",
                           "warn-meeting-ended",
                           "stop-for-meeting-end",
                           "warn-no-speech",
                           "warn-capture-unhealthy",
                           "warn-recording-limit",
                           "clear-warning",
                           "stop-for-inactivity",
                           "stop-for-lid-closed",
                           "pause-for-duration-limit"};
    for (std::uint8_t code = 0; code < 12; ++code) {
        EXPECT_EQ(activity::decision_name(*activity::decision_from_code(code)), names[code]);
    }
    EXPECT_EQ(activity::decision_from_code(12), std::nullopt);
}

TEST(InactivityPolicy, SilenceWarnsThenCountsDownThenStopsOnce) {
    activity::InactivityPolicy p(kSession, 0, {});
    run(p, live(), {{299999, Decision::None}, {300000, Decision::WarnNoMeaningfulAudio}, {300001, Decision::None}});
    ASSERT_TRUE(p.evidence().has_value());
    EXPECT_EQ(*p.evidence(), (activity::InactivityEvidence{true, false, true, false}));
    EXPECT_EQ(p.stop_countdown_remaining(), std::nullopt);
    run(p, live(), {{600000, Decision::WarnInactivityStopSoon}});
    EXPECT_EQ(p.stop_countdown_remaining(), 300000u);
    run(p, live(), {{899999, Decision::None}});
    EXPECT_EQ(p.stop_countdown_remaining(), 1u);
    run(p, live(), {{900000, Decision::StopForInactivity}, {900500, Decision::None}});

    // A tick earlier than the last one changes nothing, even after the stop is lifted.
    p.defer_stop(kSession);
    EXPECT_EQ(p.stop(), std::nullopt);
    run(p, live(), {{800000, Decision::None}, {901000, Decision::StopForInactivity}});
}

TEST(InactivityPolicy, SignalActivityAndBaselineRestartTheQuietClock) {
    activity::InactivityPolicy p(kSession, 0, {});
    auto heard = live();
    heard.last_speech_at = 250000;
    heard.last_adaptive_at = 250000;
    run(p, heard, {{300000, Decision::None}, {549999, Decision::None}});
    // Raw speech without adaptive activity: adaptive quiet alone counts as general quiet.
    auto unadapted = live();
    unadapted.last_speech_at = 549000;
    run(p, unadapted, {{550000, Decision::WarnNoMeaningfulAudio}});
    EXPECT_EQ(*p.evidence(), (activity::InactivityEvidence{true, false, false, true}));

    activity::InactivityPolicy q(kSession, 0, {});
    run(q, live(400000), {{600000, Decision::None}, {700000, Decision::WarnNoMeaningfulAudio}});
}

TEST(InactivityPolicy, CalendarQuietWarnsEarlyWithAdaptiveEvidence) {
    activity::InactivityPolicy p(kSession, 0, {});
    auto heard = live();
    heard.last_signal_at = 190000;
    EXPECT_EQ(p.evaluate(kSession, 200000, 0, 0, heard, 119999), Decision::None);
    EXPECT_EQ(p.evaluate(kSession, 200001, 0, 0, heard, 120000), Decision::WarnNoMeaningfulAudio);
    EXPECT_EQ(*p.evidence(), (activity::InactivityEvidence{false, true, false, true}));
}

TEST(InactivityPolicy, DeadLaneHoldsTheClocksAndWarnsCaptureUnhealthy) {
    activity::InactivityPolicy p(kSession, 0, {});
    auto dead = live();
    dead.system_live = false;
    run(p, dead, {{1000000, Decision::WarnCaptureUnhealthy}, {2000000, Decision::None}});
    EXPECT_EQ(p.evidence(), std::nullopt);
    run(p, live(),
        {{2000001, Decision::ClearWarning}, {2299999, Decision::None}, {2300000, Decision::WarnNoMeaningfulAudio}});
    // dismissing capture-unhealthy holds while the lane stays dead
    run(p, dead, {{2300001, Decision::WarnCaptureUnhealthy}});
    p.dismiss_warning(kSession);
    run(p, dead, {{2300002, Decision::None}});
    EXPECT_EQ(p.warning(), Decision::ClearWarning);
}

TEST(InactivityPolicy, SilenceStopCanBeSwitchedOff) {
    activity::AutomationValues values;
    values.silence_stop_countdown_seconds = UINT64_MAX;
    activity::InactivityPolicy p(kSession, 0, values);
    run(p, live(), {{300000, Decision::WarnNoMeaningfulAudio}, {10000000, Decision::None}});
    EXPECT_EQ(p.stop_countdown_remaining(), std::nullopt);
    EXPECT_EQ(p.stop(), std::nullopt);
}

TEST(InactivityPolicy, LengthAndSizeLimits) {
    struct Case {
        std::uint64_t active_ms;
        std::uint64_t bytes;
        Decision expected;
    };
    const Case cases[] = {
        {43200000, 0, Decision::PauseForDurationLimit},
        {0, activity::kPcmByteCeiling, Decision::PauseForDurationLimit},
        {42600000, 0, Decision::WarnRecordingLimit},
        {42599999, 0, Decision::None},
        {0, activity::kPcmByteCeiling - 600000 * 48, Decision::WarnRecordingLimit},
        {0, activity::kPcmByteCeiling - 600000 * 48 - 1, Decision::None},
    };
    for (const auto& c : cases) {
        activity::InactivityPolicy p(kSession, 0, {});
        EXPECT_EQ(p.evaluate(kSession, 1000, c.active_ms, c.bytes, live(), std::nullopt), c.expected)
            << c.active_ms << " ms, " << c.bytes << " bytes";
    }
}

TEST(InactivityPolicy, RetryPauseHoldsStopsForFiveSeconds) {
    activity::InactivityPolicy p(kSession, 0, {});
    const auto full = activity::kPcmByteCeiling;
    EXPECT_EQ(p.evaluate(kSession, 10000, 0, full, live(), std::nullopt), Decision::PauseForDurationLimit);
    EXPECT_EQ(p.evaluate(kSession, 10001, 0, full, live(), std::nullopt), Decision::None);
    p.retry_pause(kSession);
    EXPECT_EQ(p.stop(), std::nullopt);
    EXPECT_EQ(p.evaluate(kSession, 14999, 0, full, live(), std::nullopt), Decision::None);
    EXPECT_EQ(p.evaluate(kSession, 15000, 0, full, live(), std::nullopt), Decision::PauseForDurationLimit);

    // A limit during the hold with a hold observation still reports the limit warning.
    activity::InactivityPolicy q(kSession, 0, {});
    EXPECT_EQ(q.evaluate(kSession, 10000, 0, full, live(), std::nullopt), Decision::PauseForDurationLimit);
    q.retry_pause(kSession);
    EXPECT_EQ(q.evaluate(kSession, 12000, 0, full, activity::HoldObservation{}, std::nullopt),
              Decision::WarnRecordingLimit);
}

TEST(InactivityPolicy, HoldObservationKeepsTheWarning) {
    activity::InactivityPolicy p(kSession, 0, {});
    run(p, live(), {{300000, Decision::WarnNoMeaningfulAudio}});
    run(p, activity::HoldObservation{}, {{2000000, Decision::None}});
    EXPECT_EQ(p.warning(), Decision::WarnNoMeaningfulAudio);
    EXPECT_EQ(p.stop(), std::nullopt);
}

TEST(InactivityPolicy, DismissalLastsUntilAdaptiveActivityOrContinue) {
    activity::InactivityPolicy p(kSession, 0, {});
    run(p, live(), {{300000, Decision::WarnNoMeaningfulAudio}});
    p.dismiss_warning(kSession);
    EXPECT_EQ(p.warning(), Decision::ClearWarning);
    EXPECT_EQ(p.evidence(), std::nullopt);
    run(p, live(), {{310000, Decision::None}, {320000, Decision::None}});

    auto adaptive = live();
    adaptive.last_adaptive_at = 325000;
    run(p, adaptive, {{330000, Decision::WarnNoMeaningfulAudio}});  // raw quiet remains

    p.continue_recording(kSession, 331000);
    EXPECT_EQ(p.warning(), Decision::ClearWarning);
    EXPECT_EQ(p.last_activity_at(), 331000u);
    run(p, adaptive, {{340000, Decision::None}, {631000, Decision::WarnNoMeaningfulAudio}});
}

TEST(InactivityPolicy, LidCloseArmsOnlyForAnOpenToClosedStepOfOneRegistration) {
    using activity::LidState;
    struct Case {
        const char* name;
        activity::LidObservation first, second;
        bool lid_auto_stop;
        Decision expected;
    };
    const Case cases[] = {
        {"open then closed",
         {1, 1, LidState::Open, false},
         {1, 2, LidState::Closed, false},
         true,
         Decision::StopForLidClosed},
        {"closed with awake external display",
         {1, 1, LidState::Open, {}},
         {1, 2, LidState::Closed, true},
         true,
         Decision::None},
        {"closed with display unknown",
         {1, 1, LidState::Open, {}},
         {1, 2, LidState::Closed, {}},
         true,
         Decision::StopForLidClosed},
        {"closed in a new epoch", {1, 1, LidState::Open, false}, {2, 1, LidState::Closed, false}, true, Decision::None},
        {"older revision", {1, 5, LidState::Open, false}, {1, 4, LidState::Closed, false}, true, Decision::None},
        {"epoch 0 ignored", {0, 1, LidState::Open, false}, {0, 2, LidState::Closed, false}, true, Decision::None},
        {"auto stop disabled", {1, 1, LidState::Open, false}, {1, 2, LidState::Closed, false}, false, Decision::None},
    };
    for (const auto& c : cases) {
        activity::AutomationValues values;
        values.lid_close_auto_stop_enabled = c.lid_auto_stop;
        activity::InactivityPolicy p(kSession, 0, values);
        EXPECT_EQ(p.observe_lid(kSession, 100, c.first), Decision::None) << c.name;
        EXPECT_EQ(p.observe_lid(kSession, 200, c.second), c.expected) << c.name;
        EXPECT_EQ(p.lid_stop_armed(), c.expected == Decision::StopForLidClosed) << c.name;
    }
}

TEST(InactivityPolicy, ArmedLidStopOutlivesRebindAndRetries) {
    using activity::LidState;
    activity::InactivityPolicy p(kSession, 0, {});
    p.observe_lid(kSession, 100, {1, 1, LidState::Open, false});
    ASSERT_EQ(p.observe_lid(kSession, 200, {1, 2, LidState::Closed, false}), Decision::StopForLidClosed);
    EXPECT_FALSE(p.can_resume(kSession, 0));
    EXPECT_EQ(p.evaluate(kSession, 300, 0, 0, live(), std::nullopt), Decision::None);

    p.retry_pause(kSession);
    EXPECT_EQ(p.evaluate(kSession, 4000, 0, 0, live(), std::nullopt), Decision::None);
    EXPECT_EQ(p.evaluate(kSession, 5200, 0, 0, live(), std::nullopt), Decision::StopForLidClosed);

    p.rebind(kSession, 6000);
    p.continue_recording(kSession, 6000);
    EXPECT_EQ(p.stop(), Decision::StopForLidClosed);
    EXPECT_EQ(p.last_activity_at(), 0u);
}

TEST(InactivityPolicy, OtherSessionsAreIgnored) {
    activity::InactivityPolicy p(kSession, 0, {});
    EXPECT_EQ(p.evaluate(kSession + 1, 300000, 0, 0, live(), std::nullopt), Decision::None);
    EXPECT_EQ(p.observe_lid(kSession + 1, 1, {1, 1, activity::LidState::Open, {}}), Decision::None);
    p.rebind(kSession + 1, 5000);
    EXPECT_EQ(p.last_activity_at(), 0u);
    run(p, live(), {{300000, Decision::WarnNoMeaningfulAudio}});
    p.dismiss_warning(kSession + 1);
    EXPECT_EQ(p.warning(), Decision::WarnNoMeaningfulAudio);
    EXPECT_FALSE(p.can_resume(kSession + 1, 0));
    EXPECT_TRUE(p.can_resume(kSession, activity::kPcmByteCeiling - 1));
    EXPECT_FALSE(p.can_resume(kSession, activity::kPcmByteCeiling));
}

TEST(InactivityPolicy, RebindRestartsFromTheGivenTime) {
    activity::InactivityPolicy p(kSession, 0, {});
    run(p, live(), {{900000, Decision::StopForInactivity}});
    p.rebind(kSession, 1000000);
    EXPECT_EQ(p.stop(), std::nullopt);
    EXPECT_EQ(p.warning(), Decision::ClearWarning);
    run(p, live(), {{1299999, Decision::None}, {1300000, Decision::WarnNoMeaningfulAudio}});
}

TEST(InactivityTickOutcome, MergesTheMeetingEndCountdown) {
    using S = activity::MeetingEndStatus;
    struct Case {
        Decision code;
        S status;
        Decision warning;
        Decision expected;
    };
    const Case cases[] = {
        {Decision::WarnNoMeaningfulAudio, S::None, Decision::WarnNoMeaningfulAudio, Decision::WarnNoMeaningfulAudio},
        {Decision::None, S::None, Decision::ClearWarning, Decision::None},
        {Decision::StopForInactivity, S::CountdownElapsed, Decision::ClearWarning, Decision::StopForInactivity},
        {Decision::None, S::CountdownRunning, Decision::WarnCaptureUnhealthy, Decision::WarnCaptureUnhealthy},
        {Decision::None, S::CountdownElapsed, Decision::WarnRecordingLimit, Decision::WarnRecordingLimit},
        {Decision::None, S::CountdownRunning, Decision::WarnNoMeaningfulAudio, Decision::WarnMeetingEnded},
        {Decision::None, S::CountdownElapsed, Decision::ClearWarning, Decision::StopForMeetingEnd},
        {Decision::None, S::CountdownCancelled, Decision::WarnInactivityStopSoon, Decision::WarnInactivityStopSoon},
        {Decision::None, S::CountdownCancelled, Decision::ClearWarning, Decision::ClearWarning},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(activity::InactivityPolicy::tick_outcome(c.code, c.status, c.warning), c.expected)
            << activity::decision_name(c.code) << " / " << activity::decision_name(c.warning);
    }
}
