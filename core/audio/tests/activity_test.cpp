/*
 * Checks how the activity detector turns chunks of 16-bit audio into the times of the last signal,
 * speech and adaptive frame, and when its two lanes count as live. Most tests go through a fixture
 * whose voice scripts set the speech score and record the frames and resets that reach each lane,
 * so the results do not hang on a real voice detector. Time is passed in as millisecond stamps,
 * not read from a clock, which lets a test cover minutes at once. The timing tests call
 * reset_tallies for a known start before they feed chunks with rising stamps and read the outcome.
 */
#include "norvalis/audio/activity.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_voice_detector.hpp"

namespace support = norvalis::support;
namespace activity = norvalis::audio::activity;
namespace t = norvalis::audio::testing;

namespace {

// Writes each sample low byte first, whatever the host's byte order. The cast to unsigned comes
// before the split, so -7 becomes 0xFFF9 and goes out as F9, FF.
std::vector<std::uint8_t> le_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * 2);
    for (auto s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// A 16 kHz mono detector with scripted voice detectors on both lanes.
struct Fixture {
    // Both scripts must be declared before the detector: members are initialised in declaration
    // order, and the detector's initialiser hands the scripts to its factory.
    std::shared_ptr<t::VoiceScript> mic = std::make_shared<t::VoiceScript>();
    std::shared_ptr<t::VoiceScript> sys = std::make_shared<t::VoiceScript>();
    activity::ActivityDetector detector;

    // The result of create is dereferenced at once, so pass only formats and source flags that it
    // accepts. The system lane is mono at the microphone's rate.
    explicit Fixture(std::uint32_t rate = 16000, std::uint64_t mic_channels = 1, bool mic_real = true,
                     bool sys_real = true)
        : detector(*activity::ActivityDetector::create({rate, mic_channels}, {rate, 1}, mic_real, sys_real,
                                                       t::scripted_factory(mic, sys))) {}

    // Feeds `frames` 16 ms frames of constant `level` on the microphone, one per chunk,
    // the first ending at `start`. Returns the time of the last frame.
    std::uint64_t feed_frames(std::uint64_t start, int frames, std::int16_t level) {
        // 256 samples last 16 ms only at 16 kHz mono; with another rate or channel count a chunk
        // would no longer be one frame.
        const auto bytes = le_bytes(std::vector<std::int16_t>(256, level));
        std::uint64_t at = start;
        for (int i = 0; i < frames; ++i, at += 16) {
            // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that
            // returns void.
            EXPECT_TRUE(detector.process(0, bytes, at, false).has_value());
        }
        // The loop leaves the time one step past the last frame. From 16 with 125 frames it ends
        // at 2016 and 2000 is returned; `frames` must be at least 1.
        return at - 16;
    }
};

}  // namespace

TEST(ActivityDetectorCreate, ChecksSourcesRatesAndChannels) {
    struct Case {
        activity::LaneFormat mic, sys;
        bool mic_real, sys_real;
        std::optional<support::AudioError> error;
    };
    const auto sources =
        support::AudioError::invalid_configuration("activity capture requires at least one real audio source");
    const auto rate =
        support::AudioError::invalid_configuration("activity input sample rate is outside the supported range");
    // The rates 7999 and 384001 lie just outside the accepted range, 8000 and 384000 on its ends.
    // Rows with two faults pin down which error is reported first.
    const Case cases[] = {
        {{24000, 1}, {24000, 1}, false, false, sources},
        {{7999, 3}, {24000, 1}, false, false, sources},  // sources checked first
        {{7999, 1}, {24000, 1}, true, false, rate},
        {{24000, 1}, {384001, 1}, true, true, rate},
        {{7999, 3}, {24000, 1}, true, true, rate},  // rate before channels
        {{24000, 3}, {24000, 1}, true, true, support::AudioError::unsupported_channel_count(3)},
        {{24000, 1}, {24000, 0}, true, true, support::AudioError::unsupported_channel_count(0)},
        {{8000, 1}, {384000, 2}, false, true, std::nullopt},
        {{48000, 2}, {24000, 1}, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = activity::ActivityDetector::create(c.mic, c.sys, c.mic_real, c.sys_real);
        if (c.error) {
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error(), *c.error) << d.error().to_string();
        } else {
            EXPECT_TRUE(d.has_value());
        }
    }
}

TEST(ActivityDetectorProcess, RefusesOddAndPartialChunksWithoutChangingState) {
    // With two channels, three samples have an even byte length but make one and a half frames, so
    // the partial-frame check is reached, not the odd-length one.
    Fixture f(16000, 2);
    f.detector.reset_tallies(1000);
    const std::vector<std::uint8_t> three(3, 0);
    auto odd = f.detector.process(0, three, 2000, true);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error(), support::AudioError::odd_byte_length(3));

    const auto partial_bytes = le_bytes({1, 2, 3});
    auto partial = f.detector.process(0, partial_bytes, 2000, false);
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error(), support::AudioError::partial_frame(3, 2));
    EXPECT_EQ(f.detector.lane(0).last_fed_at, 1000u);

    // An empty chunk is accepted but does not count as input, so the stamp 9000 is not stored.
    // Lanes are 0 for the microphone and 1 for the system; index 2 is refused.
    EXPECT_TRUE(f.detector.process(0, {}, 9000, false).has_value());
    EXPECT_EQ(f.detector.lane(0).last_fed_at, 1000u);
    EXPECT_FALSE(f.detector.process(2, {}, 9000, false).has_value());
}

TEST(ActivityDetectorProcess, ResamplesToSixteenKilohertz) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t channels;
        std::vector<std::int16_t> input;  // enough for exactly one frame
        std::int16_t first, second;       // the frame's first two samples
    };
    std::vector<std::int16_t> at48k, at8k, stereo;
    for (int i = 0; i < 256; ++i) {
        // The three values average 3i + 2, which equals none of them, so a resampler that merely
        // picked one sample of three would fail.
        at48k.insert(at48k.end(), {static_cast<std::int16_t>(3 * i), static_cast<std::int16_t>(3 * i + 1),
                                   static_cast<std::int16_t>(3 * i + 5)});
    }
    for (int i = 0; i < 128; ++i) at8k.push_back(static_cast<std::int16_t>(100 + i));
    // The first pair sums to -7: half of it truncates to -3, where rounding down would give -4.
    for (int i = 0; i < 256; ++i) stereo.insert(stereo.end(), {static_cast<std::int16_t>(i), -7});
    std::vector<std::int16_t> at16k(256);
    for (int i = 0; i < 256; ++i) at16k[i] = static_cast<std::int16_t>(-i);
    const Case cases[] = {
        {16000, 1, at16k, 0, -1},
        {48000, 1, at48k, 2, 5},     // (0 + 1 + 5) / 3, (3 + 4 + 8) / 3
        {8000, 1, at8k, 100, 100},   // each input sample emitted twice
        {16000, 2, stereo, -3, -3},  // (0 - 7) / 2 and (1 - 7) / 2 truncate toward zero
    };
    for (const auto& c : cases) {
        Fixture f(c.rate, c.channels);
        ASSERT_TRUE(f.detector.process(0, le_bytes(c.input), 500, false).has_value());
        // Must stop the test on failure, as the lines below index the first frame.
        ASSERT_EQ(f.mic->frames.size(), 1u) << c.rate;
        EXPECT_EQ(f.mic->frames[0][0], c.first) << c.rate;
        EXPECT_EQ(f.mic->frames[0][1], c.second) << c.rate;
        EXPECT_TRUE(f.sys->frames.empty());
    }
}

TEST(ActivityDetectorFrames, SignalNeedsLevelOnEnoughSamplesAndIsSustainedAfter125Frames) {
    {
        Fixture f;
        f.detector.reset_tallies(0);
        f.feed_frames(16, 200, 0);  // digital silence
        std::vector<std::int16_t> spiky(256, 0);
        for (int i = 0; i < 7; ++i) spiky[i * 30] = 30000;  // 7 of 256 samples < 1/32
        const auto bytes = le_bytes(spiky);
        // Stamps carry on from the silence, whose last frame was at 3200, so no gap empties the
        // windows; the last spiky frame falls at 6400.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(f.detector.process(0, bytes, 3216 + 16 * i, false));
        EXPECT_EQ(f.detector.snapshot(6400).last_signal_at, std::nullopt);
    }
    {
        Fixture f;
        f.detector.reset_tallies(0);
        // 124 frames end at 1984, one short of the 2 s needed; the next, at 2000, completes them
        // and gives the signal its time.
        const auto at124 = f.feed_frames(16, 124, 200);
        EXPECT_EQ(f.detector.snapshot(at124).last_signal_at, std::nullopt);
        const auto at125 = f.feed_frames(at124 + 16, 1, 200);
        EXPECT_EQ(f.detector.snapshot(at125).last_signal_at, at125);
        // scripted score 0: signal but never speech; not loud either (200 < 0.008 FS)
        EXPECT_EQ(f.detector.snapshot(at125).last_speech_at, std::nullopt);
        EXPECT_EQ(f.detector.snapshot(at125).last_adaptive_at, std::nullopt);
    }
}

TEST(ActivityDetectorFrames, GapOfMoreThan250MsEmptiesTheWindows) {
    Fixture f;
    f.detector.reset_tallies(0);
    f.mic->score = 0.9f;
    const auto before = f.feed_frames(16, 124, 2000);
    // Compared as a difference below, so resets made before this point do not matter.
    const int resets = f.mic->resets;
    // 267 ms later: windows restart, so one more frame does not make 125.
    const auto after = f.feed_frames(before + 267, 1, 2000);
    // The late frame ends 267 ms after the previous one and lasts 16 ms, leaving 251 ms without
    // audio. Had the old 124 frames been kept, it would have been the 125th and set the signal
    // time.
    EXPECT_EQ(f.mic->resets, resets + 1);
    EXPECT_EQ(f.detector.snapshot(after).last_signal_at, std::nullopt);
    const auto sustained = f.feed_frames(after + 16, 124, 2000);
    const auto snap = f.detector.snapshot(sustained);
    EXPECT_EQ(snap.last_signal_at, sustained);
    EXPECT_EQ(snap.last_speech_at, sustained);
    // uncalibrated: every loud frame is adaptive
    EXPECT_EQ(snap.last_adaptive_at, sustained);
}

TEST(ActivityDetectorFrames, ResetFlagRestartsTheStreamButKeepsTimes) {
    Fixture f;
    f.detector.reset_tallies(0);
    const auto at = f.feed_frames(16, 125, 2000);
    ASSERT_EQ(f.detector.snapshot(at).last_signal_at, at);
    // The flag takes effect even though the chunk carries no bytes.
    ASSERT_TRUE(f.detector.process(0, {}, at + 16, true));
    // One frame short of 125 on purpose: with the windows kept, the signal time would have moved
    // on from 2000.
    const auto again = f.feed_frames(at + 16, 124, 2000);
    EXPECT_EQ(f.detector.snapshot(again).last_signal_at, at);  // windows emptied
    f.detector.reset_tallies(again);
    EXPECT_EQ(f.detector.snapshot(again).last_signal_at, std::nullopt);
    EXPECT_EQ(f.detector.snapshot(again).baseline_at, again);
}

TEST(ActivityDetectorFrames, LoudFramesAreAdaptiveOnlyAgainstTheSpeakersMedianOnceCalibrated) {
    Fixture f;
    f.detector.reset_tallies(0);
    f.mic->score = 0.9f;
    // 130 s of loud speech at -20 dBFS calibrates the median near that level.
    const auto loud_end = f.feed_frames(16, 130000 / 16, 3277);
    ASSERT_TRUE(f.detector.lane(0).adaptive.calibrated);
    EXPECT_NEAR(f.detector.lane(0).adaptive.median_level, 0.1f, 0.012f);
    EXPECT_EQ(f.detector.snapshot(loud_end).last_adaptive_at, loud_end);
    // After 31 s of silence the recent seconds are empty: speech 14 dB below the median
    // is signal and speech but not adaptive ...
    const auto silent_end = f.feed_frames(loud_end + 16, 31000 / 16, 0);
    // 200 frames are 3.2 s: enough for sustained speech, too little for the 10 s that adaptive
    // needs. Level 600 is about 14.7 dB below 3277.
    const auto quiet = f.feed_frames(silent_end + 16, 200, 600);
    EXPECT_EQ(f.detector.snapshot(quiet).last_speech_at, quiet);
    EXPECT_EQ(f.detector.snapshot(quiet).last_adaptive_at, loud_end);
    // ... until 10 s of loud speech lie in the last 30 s.
    const auto later = f.feed_frames(quiet + 16, 700, 600);
    EXPECT_EQ(f.detector.snapshot(later).last_adaptive_at, later);
}

TEST(ActivityDetectorLanes, BaselineMovesWhenARealLaneResumesAfterFiveSeconds) {
    struct Case {
        std::uint64_t pause;
        bool real;
        bool moves;
    };
    // 4999 and 5000 pin the exact limit; the last row shows that a lane without a real source
    // leaves the baseline alone even after a minute.
    const Case cases[] = {{4999, true, false}, {5000, true, true}, {60000, false, false}};
    for (const auto& c : cases) {
        Fixture f(16000, 1, c.real, true);
        f.detector.reset_tallies(1000);
        // 16 samples are 1 ms, too few for a frame, so the baseline must react to input arriving,
        // not to finished frames.
        const auto chunk = le_bytes(std::vector<std::int16_t>(16, 0));
        ASSERT_TRUE(f.detector.process(0, chunk, 1000 + c.pause, false));
        EXPECT_EQ(f.detector.baseline_at(), c.moves ? 1000 + c.pause : 1000) << c.pause;
    }
}

TEST(ActivityDetectorLanes, LivenessFollowsInputAndAbsence) {
    Fixture f(16000, 1, true, false);
    EXPECT_EQ(f.detector.snapshot(0).ready(), false);
    f.detector.reset_tallies(1000);
    const auto chunk = le_bytes(std::vector<std::int16_t>(16, 0));
    ASSERT_TRUE(f.detector.process(0, chunk, 2000, false));
    // Input at 2000 keeps the lane live for less than 5000 ms: 4999 ms later it still is, at 5000
    // it is not.
    EXPECT_TRUE(f.detector.lane_flags(6999).microphone_live);
    EXPECT_FALSE(f.detector.lane_flags(7000).microphone_live);
    // the system lane is not a real source: live without input
    EXPECT_TRUE(f.detector.lane_flags(100000).system_live);

    f.detector.set_lane_present(1, false);
    EXPECT_FALSE(f.detector.lane_flags(2000).system_live);
    f.detector.set_lane_present(1, true);
    EXPECT_FALSE(f.detector.lane_flags(2000).system_live);  // until input arrives
    ASSERT_TRUE(f.detector.process(1, chunk, 2500, false));
    EXPECT_TRUE(f.detector.lane_flags(2500).system_live);
    // The baseline moves here although the lane has no real source and only 1500 ms have passed
    // since the tallies were reset: coming back from absence is enough.
    EXPECT_EQ(f.detector.snapshot(2500).baseline_at, 2500u);  // back from absence
}
