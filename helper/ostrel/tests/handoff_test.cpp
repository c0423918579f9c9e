// The hand-off driven in-process with scripted PCM writers, sleepers and
// callbacks, as the IO procedure would drive it.

#include "handoff.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/support/testing/eventually.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Queues scripted audio callbacks into an AudioFrameHandoff and checks what its writer makes of
// them: PCM bytes, sequence numbers, diagnostic lines, counters and failure codes. A Callback is
// copied into the ring by its enqueue(), and the writer that start() sets going passes the result
// to the hooks that options() points at a Collected. Several tests queue everything before
// start(), so that the writer's timing cannot change the result. The writer ends after
// stopAccepting(), or by itself on a failure or a dead producer, and then releases `finished`.
// Tests wait for that before they read Collected without its mutex.
const TapStreamFormat kStereo{48000, 2, 8, true};

// Buffers of 32-bit float samples handed over as one callback.
struct Callback {
    // One inner vector per AudioBuffer: a single one for interleaved layouts, one per channel for
    // planar ones.
    std::vector<std::vector<float>> buffers;
    double sampleTime = 0;
    // Indices past the end fall back to the vector's real size, so a case can misstate just the
    // buffers it is about.
    std::vector<std::uint32_t> byteCounts = {};  // overrides, when given

    // Returns the entry point's own result: 1 for a queued callback, 0 for a dropped one, -1 for a
    // refused one. The same list and stamp serve as input and output, so a test that needs the two
    // sides to differ must build its own lists.
    std::int32_t enqueue(AudioFrameHandoff& handoff) {
        // Room for three buffers, as many as the three-channel planar case needs; a case with more
        // needs larger storage here.
        AudioBufferListStorage<3> list;
        list.numberBuffers = static_cast<std::uint32_t>(buffers.size());
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            const auto bytes =
                i < byteCounts.size() ? byteCounts[i] : static_cast<std::uint32_t>(buffers[i].size() * sizeof(float));
            // The channel field is 1 even for interleaved stereo. The expected samples are still
            // averages over the channels of the TapStreamFormat, so the cases describe their
            // layout there and not here.
            list.buffers[i] = AudioBuffer{1, bytes, buffers[i].data()};
        }
        AudioTimeStamp stamp{};
        stamp.sampleTime = sampleTime;
        stamp.flags = kTimeStampSampleTimeValid;
        return norvalis_system_audio_realtime_enqueue(handoff.realtimeContext(), &stamp, list.list(), &stamp,
                                                      list.list(), &stamp);
    }
};

// Filled by the hooks while the writer runs, hence the mutex. It must outlive the hand-off, whose
// hooks hold a reference to it, so tests declare it first.
struct Collected {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> sequences;
    std::vector<std::string> lines;
};

// Mind the order of the three counts: slots, minimum frames, maximum frames. The maximum also sets
// the size of a slot's buffers: 4 frames of 8 bytes take 32 bytes, and one byte more is refused.
AudioFrameHandoff::Options options(TapStreamFormat format, std::int64_t slots, std::int64_t minimumFrames,
                                   std::int64_t maxFrames, Collected& collected) {
    AudioFrameHandoff::Options o;
    o.format = format;
    o.minimumFrames = minimumFrames;
    o.maxFrames = maxFrames;
    o.queueCapacity = slots;
    // Appends, so the output of successive writes can be compared as one stream, wherever the
    // writes were split.
    o.pcmWriter = [&collected](const std::uint8_t* bytes, std::size_t count) {
        std::lock_guard lock(collected.mutex);
        collected.bytes.insert(collected.bytes.end(), bytes, bytes + count);
    };
    o.frameObserver = [&collected](std::int64_t sequence, const AudioTimeStamp&) {
        std::lock_guard lock(collected.mutex);
        collected.sequences.push_back(sequence);
    };
    o.diagnostics = [&collected](std::string_view line, bool) {
        std::lock_guard lock(collected.mutex);
        // Makes a string of its own, because the view need not stay valid after the call.
        collected.lines.emplace_back(line);
    };
    return o;
}

// Reads the bytes in the host's order, so the result matches only on a little-endian machine; the
// byte order itself is checked by the test that compares raw bytes. An odd last byte would be left
// out.
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Positive means scale by 32767 and negative ones by 32768: 0.5 gives 16383.5, rounded to 16384,
// and -1 gives exactly -32768. Where a case has two callbacks, their samples must follow each
// other in the order queued.
TEST(Handoff, CallbacksAreDownmixedToMonoPcm16InCallbackOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const TapStreamFormat planar{48000, 2, 4, false};
    const struct {
        const char* name;
        TapStreamFormat format;
        std::vector<Callback> callbacks;
        // In the rounding case 0x1p-16 times 32767 is just below 0.5 and gives 0, while -0x1p-16
        // times 32768 is exactly -0.5 and gives -1. Likewise -1.5 gives -2 and -2.5 gives -3.
        std::vector<std::int16_t> samples;
    } cases[] = {
        {"interleaved stereo", kStereo, {{{{-1, -1, 0.5f, 0.5f}}}, {{{0.25f, 0.25f}}}}, {-32768, 16384, 8192}},
        {"channels are averaged", kStereo, {{{{1, 0, -0.5f, 0}}}}, {16384, -8192}},
        {"planar stereo", planar, {{{{0.5f, -1}, {0.5f, -1}}}}, {16384, -32768}},
        // Scaled to x.5, a sample rounds away from zero; below it, towards.
        {"halves round away from zero",
         kStereo,
         {{{{0x1p-16f, 0x1p-16f, 0x1p-15f, 0x1p-15f, -0x1p-16f, -0x1p-16f, -0x3p-16f, -0x3p-16f, -0x5p-16f, -0x5p-16f,
             -0x1p-17f, -0x1p-17f}}}},
         {0, 1, -1, -2, -3, 0}},
        {"limits and NaN", kStereo, {{{{2, 2, -3, -3, nan, 0, 1, 1}}}}, {32767, -32768, 32767, 32767}},
        {"a partial trailing frame is cut", kStereo, {{{{0.5f, 0.5f, 0.5f}}}}, {16384}},
        {"mono passes through", TapStreamFormat{48000, 1, 4, true}, {{{{0.5f, -0.25f, -1}}}}, {16384, -8192, -32768}},
        {"three channels are averaged",
         TapStreamFormat{48000, 3, 12, true},
         {{{{0.75f, 0.75f, -0.75f, 1, 0.5f, 0}}}},
         {8192, 16384}},
        {"planar channels are averaged",
         TapStreamFormat{48000, 3, 4, false},
         {{{{0.75f, 1}, {0.75f, 0.5f}, {-0.75f, 0}}}},
         {8192, 16384}},
        // A frame wider than its channels: the rest of it is not a channel.
        {"padding after the channels is skipped",
         TapStreamFormat{48000, 2, 12, true},
         {{{{0.5f, 0.5f, 9, -0.5f, -0.5f, 9}}}},
         {16384, -16384}},
    };
    // Copies each case, because the table is const and enqueue() is not.
    for (auto c : cases) {
        Collected collected;
        auto handoff = AudioFrameHandoff::make(options(c.format, 4, 1, 8, collected));
        for (auto& callback : c.callbacks) ASSERT_EQ(callback.enqueue(*handoff), 1) << c.name;
        handoff->start();
        // Called with callbacks possibly still in the ring: stopping refuses new ones, but those
        // already queued must still be written.
        handoff->stopAccepting();
        ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s))) << c.name;
        EXPECT_EQ(samplesOf(collected.bytes), c.samples) << c.name;
        EXPECT_EQ(handoff->failureCode(), 0) << c.name;
    }
}

// The rule for one mono value, written independently of the writer's own
// arithmetic: the mean in double precision, full scale for 1 or more and NaN,
// scaled by 32767 or 32768 and rounded half away from zero.
std::int16_t expectedSample(double mean) {
    // NaN needs its own test, since every comparison with it is false and it would otherwise reach
    // the cast, which is undefined for it.
    if (std::isnan(mean) || mean >= 1) return 32767;
    // Exactly -1 passes on to the scaling, where it gives -32768 and still fits.
    if (mean < -1) return -32768;
    // std::round takes halves away from zero whatever the rounding mode. For example, 0.999985
    // times 32767 is about 32766.51 and gives 32767 without clamping.
    return static_cast<std::int16_t>(std::round(mean * (mean >= 0 ? 32767.0 : 32768.0)));
}

// The layouts whose channels' floats are packed, which the writer downmixes
// four frames at a time.
struct NamedLayout {
    const char* name;
    TapStreamFormat format;
};
const NamedLayout kPackedLayouts[] = {
    {"mono", TapStreamFormat{48000, 1, 4, true}},
    {"interleaved stereo", kStereo},
    {"planar stereo", TapStreamFormat{48000, 2, 4, false}},
};

// Callbacks long enough to run through the writer's loops for whole groups of
// frames and the frames left over, with values at every rounding and clamping
// edge spread over all positions; the samples of each layout must follow the
// rule frame by frame, and its statistics line (every 200th callback) the
// RMS and peak of the means.
TEST(Handoff, LongCallbacksOfEveryLayoutFollowTheRuleAtEveryFrame) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> edges{0x1p-16f, -0x1p-16f, -0x3p-16f, -0x5p-16f, 0x1p-17f,  -0x1p-17f, 1,       -1,
                                   2,        -3,        -0.0f,     0,         0.999985f, -0.99999f, 0.25f,   -0.5f,
                                   1e-30f,   -1e-38f,   0.1f,      -0.7f,     0.33333f,  0.000015f, 0x1p-15f};
    std::vector<NamedLayout> layouts(std::begin(kPackedLayouts), std::end(kPackedLayouts));
    layouts.push_back({"interleaved three channels", TapStreamFormat{48000, 3, 12, true}});
    layouts.push_back({"interleaved stereo with padding", TapStreamFormat{48000, 2, 12, true}});
    // A NaN in the measured callback makes its RMS NaN, so the second pass, without NaN, is the
    // one that can check the RMS figure.
    for (const bool withNaN : {true, false}) {
        for (const auto& layout : layouts) {
            const std::int64_t channels = layout.format.channelCount;
            // Counts padding too: 12 bytes per frame make three floats, of which a stereo layout
            // uses two. A planar buffer holds one channel, so its step is 1.
            const std::int64_t floatsPerFrame = layout.format.isInterleaved ? layout.format.bytesPerFrame / 4 : 1;
            Collected collected;
            // 256 slots hold all 200 callbacks even if the writer gets no time to run; a full ring
            // would refuse one and stay closed.
            auto handoff = AudioFrameHandoff::make(options(layout.format, 256, 1, 64, collected));
            handoff->start();
            std::vector<std::int16_t> expected;
            std::vector<double> lastMeans;
            for (int callback = 0; callback < 200; ++callback) {
                // 1 to 64 frames, so every count of frames left over comes up;
                // the last, whose statistics are written, has 61.
                const auto frames = static_cast<std::size_t>(64 - (callback * 37) % 64);
                std::vector<std::vector<float>> buffers(
                    layout.format.isInterleaved ? 1 : static_cast<std::size_t>(channels),
                    std::vector<float>(frames * static_cast<std::size_t>(floatsPerFrame), 99.0f));
                // Keeps the means of the current callback only, so after the loop they belong to
                // the 200th, the one the statistics line describes.
                lastMeans.clear();
                for (std::size_t i = 0; i < frames; ++i) {
                    double sum = 0;
                    for (std::int64_t j = 0; j < channels; ++j) {
                        // The steps 7 and 5 share no factor with 23, the number of edges, or with
                        // 24, so every value moves through all positions. Callback 1, frame 3,
                        // channel 1 gives 7 + 15 + 1 = 23: the NaN when there is one, else 23 % 23
                        // = 0, the first edge.
                        const std::size_t k =
                            (static_cast<std::size_t>(callback) * 7 + i * 5 + static_cast<std::size_t>(j)) %
                            (edges.size() + (withNaN ? 1 : 0));
                        const float value = k < edges.size() ? edges[k] : nan;
                        if (layout.format.isInterleaved) {
                            buffers[0][i * static_cast<std::size_t>(floatsPerFrame) + static_cast<std::size_t>(j)] =
                                value;
                        } else {
                            buffers[static_cast<std::size_t>(j)][i] = value;
                        }
                        sum += value;
                    }
                    const double mean = sum / static_cast<double>(channels);
                    lastMeans.push_back(mean);
                    expected.push_back(expectedSample(mean));
                }
                Callback queued{buffers};
                ASSERT_EQ(queued.enqueue(*handoff), 1) << layout.name;
            }
            handoff->stopAccepting();
            ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s))) << layout.name;
            EXPECT_EQ(samplesOf(collected.bytes), expected) << layout.name << (withNaN ? " with NaN" : "");

            // A NaN mean makes the RMS NaN and leaves the peak as it was.
            double squares = 0;
            double peak = 0;
            for (const double mean : lastMeans) {
                squares += mean * mean;
                if (!std::isnan(mean)) peak = std::max(peak, std::fabs(mean));
            }
            // The spaces at both ends make the search match whole fields, not the beginning of a
            // longer number. With NaN the RMS is left out, as its printed form may carry a sign.
            char levels[96];
            if (withNaN) {
                std::snprintf(levels, sizeof levels, " peak=%.8f ", peak);
            } else {
                std::snprintf(levels, sizeof levels, " rms=%.8f peak=%.8f ",
                              std::sqrt(squares / static_cast<double>(lastMeans.size())), peak);
            }
            // Stays empty if the line never came; the search below then fails and the message
            // shows an empty line.
            std::string stats;
            for (const auto& line : collected.lines) {
                if (line.starts_with("[ostrel] callbackStats count=200 ")) stats = line;
            }
            EXPECT_NE(stats.find(levels), std::string::npos) << layout.name << ": " << stats << " wants" << levels;
        }
    }
}

// A NaN mean leaves the peak as it was, before and after it: every position
// of the peak against every position of the NaN in callbacks of nine frames,
// each after a silent one, so that its signal-restored line tells its peak.
TEST(Handoff, ThePeakPassesOverANaNWhereverEitherFalls) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto& layouts = kPackedLayouts;
    // Two groups of four frames and one left over, so peak and NaN meet within a group, across
    // groups and in the remainder.
    constexpr std::size_t kFrames = 9;
    for (const auto& layout : layouts) {
        const auto channels = static_cast<std::size_t>(layout.format.channelCount);
        Collected collected;
        // 9 peak positions times 8 NaN positions, with two callbacks each, make 144, all queued
        // before start(); 256 slots hold them.
        auto handoff = AudioFrameHandoff::make(options(layout.format, 256, 1, kFrames, collected));
        std::vector<std::string> positions;
        for (std::size_t peakAt = 0; peakAt < kFrames; ++peakAt) {
            for (std::size_t nanAt = 0; nanAt < kFrames; ++nanAt) {
                if (nanAt == peakAt) continue;
                // One frame of zeros is enough to count as silence, so the loud callback after it
                // brings a signal-restored line of its own.
                std::vector<std::vector<float>> silent(
                    layout.format.isInterleaved ? 1 : channels,
                    std::vector<float>(layout.format.isInterleaved ? channels : 1, 0));
                std::vector<std::vector<float>> loud(
                    layout.format.isInterleaved ? 1 : channels,
                    std::vector<float>(layout.format.isInterleaved ? kFrames * channels : kFrames, 0.125f));
                // Hides the layout from the code below: an interleaved sample lies at frame *
                // channels + channel of the one buffer, a planar one at the frame's index in its
                // channel's buffer.
                const auto at = [&](std::size_t frame, std::size_t channel) -> float& {
                    return layout.format.isInterleaved ? loud[0][frame * channels + channel] : loud[channel][frame];
                };
                // Set in every channel so that the mean is exactly -0.75; the line must show its
                // absolute value. For the NaN one channel will do, since it makes the whole mean
                // NaN.
                for (std::size_t j = 0; j < channels; ++j) at(peakAt, j) = -0.75f;
                at(nanAt, 0) = nan;
                ASSERT_EQ(Callback{silent}.enqueue(*handoff), 1);
                ASSERT_EQ(Callback{loud}.enqueue(*handoff), 1);
                positions.push_back("peak at frame " + std::to_string(peakAt) + ", NaN at " + std::to_string(nanAt));
            }
        }
        handoff->start();
        handoff->stopAccepting();
        ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s))) << layout.name;
        std::vector<std::string> restored;
        for (const auto& line : collected.lines) {
            if (line.starts_with("[ostrel] signalRestored ")) restored.push_back(line);
        }
        // Lines and positions are matched by index below, so the counts must agree first.
        ASSERT_EQ(restored.size(), positions.size()) << layout.name;
        for (std::size_t i = 0; i < restored.size(); ++i) {
            // Only the end of the line is compared, because the RMS before it is NaN in these
            // callbacks.
            EXPECT_TRUE(restored[i].ends_with(" peak=0.75000000\n"))
                << layout.name << ", " << positions[i] << ": " << restored[i];
        }
    }
}

// Compares raw bytes instead of samples: -32768 is 0x8000 and comes out as 00 80, 16384 as 00 40,
// 8192 as 00 20. The second callback starts at sample time 102, right after the first one's two
// frames.
TEST(Handoff, TheDocumentedBytesComeOutLittleEndian) {
    Collected collected;
    auto handoff = AudioFrameHandoff::make(options(kStereo, 4, 1, 4, collected));
    handoff->start();
    Callback first{{{-1, -1, 0.5f, 0.5f}}, 100};
    Callback second{{{0.25f, 0.25f}}, 102};
    ASSERT_EQ(first.enqueue(*handoff), 1);
    ASSERT_EQ(second.enqueue(*handoff), 1);
    handoff->stopAccepting();
    ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s)));
    EXPECT_EQ(collected.bytes, (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 0x40, 0x00, 0x20}));
    EXPECT_EQ(collected.sequences, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(handoff->workerWriteCount, 2);
}

// The gate holds the writer inside its first write. Of two slots, one is then still taken by the
// frame being written and one by the next callback, so the third finds no room. The refusal also
// ends the capture: the writer finishes without a call to stopAccepting().
TEST(Handoff, AFullRingRefusesTheNextCallbackAndTheQueuedOnesAreStillWritten) {
    Collected collected;
    std::binary_semaphore entered{0};
    std::binary_semaphore gate{0};
    // Needs no lock, as only the writer's calls use it once start() has run.
    bool firstWrite = true;
    auto o = options(kStereo, 2, 1, 1, collected);
    // Copied before the hook is replaced, so that the gated writer can still pass its bytes on to
    // Collected.
    auto collect = o.pcmWriter;
    o.pcmWriter = [&](const std::uint8_t* bytes, std::size_t count) {
        if (firstWrite) {
            firstWrite = false;
            entered.release();
            gate.acquire();
        }
        collect(bytes, count);
    };
    auto handoff = AudioFrameHandoff::make(std::move(o));
    handoff->start();
    Callback frame{{{0.5f, 0.5f}}};
    ASSERT_EQ(frame.enqueue(*handoff), 1);
    // Waits until the writer is known to be inside the write. Without this it could free the first
    // slot in time for the third callback, which would then be accepted.
    ASSERT_TRUE(entered.try_acquire_for(norvalis::support::testing::hangCeiling(5s)));
    EXPECT_EQ(frame.enqueue(*handoff), 1);
    EXPECT_EQ(frame.enqueue(*handoff), -1);
    EXPECT_EQ(frame.enqueue(*handoff), -1) << "once refused, later callbacks stay refused";
    gate.release();
    ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s)));
    EXPECT_EQ(handoff->failureCode(), static_cast<std::int32_t>(AudioHandoffFailure::queueFull));
    EXPECT_EQ(handoff->callbackCount(), 2);
    EXPECT_EQ(handoff->workerWriteCount, 2);
}

// A malformed callback returns 0 and leaves the hand-off open; an oversized one returns -1,
// records failure 2 and closes it for good, so that even a good callback is refused afterwards.
TEST(Handoff, MalformedCallbacksAreDroppedAndOversizedBuffersStopTheCapture) {
    const TapStreamFormat planar{48000, 2, 4, false};
    const struct {
        const char* name;
        TapStreamFormat format;
        Callback callback;
        std::int32_t result;
        std::int32_t failure;
    } cases[] = {
        {"fewer buffers than the layout needs", planar, {{{0.5f, 0.5f}}}, 0, 0},
        {"no input bytes at all", kStereo, {std::vector<std::vector<float>>(1)}, 0, 0},
        {"bytes without data",
         kStereo,
         {std::vector<std::vector<float>>(1), 0, {8}},
         0,
         0},  // an empty vector has no data
        {"one byte more than a slot buffer", kStereo, {{std::vector<float>(10, 0.1f)}, 0, {33}}, -1, 2},
        {"the second planar buffer oversized", planar, {{{0.1f}, std::vector<float>(10, 0.1f)}, 0, {4, 17}}, -1, 2},
    };
    for (auto c : cases) {
        Collected collected;
        // Four frames make slot buffers of 32 bytes for interleaved stereo (4 * 8) and 16 for each
        // planar channel (4 * 4). The counts 33 and 17 are each one byte above.
        auto handoff = AudioFrameHandoff::make(options(c.format, 4, 1, 4, collected));
        EXPECT_EQ(c.callback.enqueue(*handoff), c.result) << c.name;
        EXPECT_EQ(handoff->failureCode(), c.failure) << c.name;
        EXPECT_EQ(handoff->acceptingValue(), c.failure == 0 ? 1 : 0) << c.name;
        // A published callback after a drop takes sequence 0: numbers stay contiguous.
        Callback good{c.format.isInterleaved ? std::vector<std::vector<float>>{{0.5f, 0.5f}}
                                             : std::vector<std::vector<float>>{{0.5f}, {0.5f}}};
        EXPECT_EQ(good.enqueue(*handoff), c.failure == 0 ? 1 : -1) << c.name;
        handoff->start();
        handoff->stopAccepting();
        ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s)));
        EXPECT_EQ(collected.sequences, c.failure == 0 ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{})
            << c.name;
    }
}

// Records the idle sleeps without sleeping; after `limit` of them it stops
// the hand-off so that the writer ends.
struct SleepRecorder {
    std::vector<std::uint32_t> delays;
    // The number of sleeps after which the writer is stopped; at 0 it would never be.
    std::size_t limit;
    // Points to the test's variable, not to the hand-off, because the sleeper goes into the
    // options before the hand-off exists. The variable must be filled before start().
    std::shared_ptr<AudioFrameHandoff>* handoff = nullptr;

    PollSleeper sleeper() {
        // Captures `this`, so the recorder must stay where it is until the writer has ended. The
        // delays are read only after `finished`.
        return [this](std::uint32_t micros) {
            delays.push_back(micros);
            if (delays.size() == limit) (*handoff)->stopAccepting();
        };
    }
};

// Each idle delay doubles up to 100000 microseconds: 64000 would become 128000 and 68288 would
// become 136576, so both are cut. After a write the first delay is longer: 512 frames last about
// 10667 microseconds at 48 kHz, and the first sleep is 11201, a little more than that.
TEST(Handoff, AnIdleWriterBacksOffFromTheLastCallbackUpToTheBound) {
    const struct {
        const char* name;
        std::int64_t framesBefore;
        std::vector<std::uint32_t> delays;
    } cases[] = {
        {"idle from the start",
         0,
         {1000, 2000, 4000, 8000, 16000, 32000, 64000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000}},
        {"after a 512-frame write", 512, {11201, 2134, 4268, 8536, 17072, 34144, 68288, 100000, 100000}},
    };
    for (const auto& c : cases) {
        Collected collected;
        // Stops after exactly as many sleeps as the case lists, so the two vectors can be compared
        // whole.
        SleepRecorder recorder{{}, c.delays.size()};
        std::shared_ptr<AudioFrameHandoff> handoff;
        recorder.handoff = &handoff;
        auto o = options(kStereo, 256, 128, 512, collected);
        o.pollSleeper = recorder.sleeper();
        handoff = AudioFrameHandoff::make(std::move(o));
        if (c.framesBefore > 0) {
            Callback callback{{std::vector<float>(static_cast<std::size_t>(c.framesBefore) * 2, 0.25f)}};
            ASSERT_EQ(callback.enqueue(*handoff), 1);
        }
        handoff->start();
        ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s))) << c.name;
        EXPECT_EQ(recorder.delays, c.delays) << c.name;
        EXPECT_EQ(handoff->workerIdleWakeCount, static_cast<std::int64_t>(c.delays.size())) << c.name;
    }
}

TEST(Handoff, TheWriterStopsAcceptingOnceTheProducerIsGone) {
    Collected collected;
    std::atomic<bool> alive{true};
    std::atomic<int> asked{0};
    auto o = options(kStereo, 4, 1, 4, collected);
    // Asked by the writer while the test thread changes the answer and reads the count, so both
    // are atomic.
    o.producerIsAlive = [&] {
        ++asked;
        return alive.load();
    };
    auto handoff = AudioFrameHandoff::make(std::move(o));
    Callback queued{{{0.5f, 0.5f}}};
    ASSERT_EQ(queued.enqueue(*handoff), 1);
    handoff->start();
    // Asked a third time, the writer has been round its loop twice (the
    // queued frame written, then idle) with the producer alive.
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return asked.load() >= 3; }, 60s, 1ms));
    // Must not succeed: a live producer keeps the writer going though the ring is empty.
    EXPECT_FALSE(handoff->finished.try_acquire());
    alive = false;
    ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s)));
    EXPECT_EQ(handoff->acceptingValue(), 0);
    // The producer's end is a normal stop, not a failure.
    EXPECT_EQ(handoff->failureCode(), 0);
    EXPECT_EQ(handoff->workerWriteCount, 1);
}

// With SIGPIPE ignored, writing to a pipe without a reader returns an error instead of killing the
// process. Two frames are queued, yet no write is counted: the first fails, and the second is not
// tried.
TEST(Handoff, AClosedPipeRecordsTheWriteFailureAndStopsWithoutDraining) {
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    Collected collected;
    auto o = options(kStereo, 4, 1, 4, collected);
    o.pcmWriter = descriptorPcmWriter(ends[1]);
    auto handoff = AudioFrameHandoff::make(std::move(o));
    Callback frame{{{0.5f, 0.5f}}};
    ASSERT_EQ(frame.enqueue(*handoff), 1);
    ASSERT_EQ(frame.enqueue(*handoff), 1);
    handoff->start();
    ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s)));
    ::close(ends[1]);
    EXPECT_EQ(handoff->failureCode(), static_cast<std::int32_t>(AudioHandoffFailure::stdoutWrite));
    EXPECT_EQ(handoff->acceptingValue(), 0);
    EXPECT_EQ(handoff->workerWriteCount, 0);
    EXPECT_EQ(frame.enqueue(*handoff), -1);
}

TEST(Handoff, AWriteInterruptedBySignalsIsRepeatedWithoutLoss) {
    // A handler without SA_RESTART makes a blocked write return early.
    struct sigaction action {};
    // Does nothing, but it must exist: the default action of SIGUSR1 would end the process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // One MiB is far more than a pipe holds, so the writer blocks again and again while the loop
    // below drains it in small pieces.
    std::vector<std::uint8_t> payload(1 << 20);
    // The pattern repeats only every 256 bytes, so a shorter run lost or written twice shifts the
    // rest and shows in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    std::atomic<bool> done{false};
    bool failed = false;
    std::thread writer([&] {
        try {
            writeAllToDescriptor(ends[1], payload.data(), payload.size());
        } catch (const StdoutWriteFailure&) {
            // Caught here because an exception that leaves a thread's function terminates the
            // process. The flag needs no atomic, as it is read after join().
            failed = true;
        }
        done = true;
    });
    std::vector<std::uint8_t> received;
    std::uint8_t chunk[4096];
    while (received.size() < payload.size()) {
        // Goes to the writer's thread alone, so the read below is not the call interrupted. The
        // handle stays valid even after the writer has returned, since join() comes after the
        // loop.
        pthread_kill(writer.native_handle(), SIGUSR1);
        // Gives the writer time to fill the pipe and block again before the next signal.
        std::this_thread::sleep_for(100us);
        const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
        ASSERT_GT(got, 0);
        received.insert(received.end(), chunk, chunk + got);
    }
    writer.join();
    ::close(ends[0]);
    ::close(ends[1]);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(failed);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print the payload.
    EXPECT_TRUE(received == payload);
}

TEST(Handoff, SilenceAndAlternateOutputLinesFollowTheirThresholds) {
    Collected collected;
    auto o = options(kStereo, 64, 1, 4, collected);
    auto handoff = AudioFrameHandoff::make(std::move(o));
    // Silent input (a peak at the threshold, as near as a float gets, still
    // counts as silent) with signal on the output side; then input returns.
    for (int i = 0; i < 20; ++i) {
        AudioBufferListStorage<1> input;
        // These vectors are gone at the end of each round, before the writer starts, so enqueueing
        // must copy the samples.
        std::vector<float> quiet{0.00001f, 0.00001f};
        input.buffers[0] = AudioBuffer{2, 8, quiet.data()};
        AudioBufferListStorage<1> output;
        std::vector<float> loud{i == 0 ? 0.0001f : 0.5f, i == 0 ? 0.0001f : 0.5f};
        output.buffers[0] = AudioBuffer{2, 8, loud.data()};
        AudioTimeStamp stamp{};
        ASSERT_EQ(norvalis_system_audio_realtime_enqueue(handoff->realtimeContext(), &stamp, input.list(), &stamp,
                                                         output.list(), &stamp),
                  1);
    }
    // This callback's list serves as output too, which is why the last expected line shows 0.5 for
    // both sides.
    Callback restored{{{0.5f, 0.5f}}};
    ASSERT_EQ(restored.enqueue(*handoff), 1);
    handoff->start();
    handoff->stopAccepting();
    ASSERT_TRUE(handoff->finished.try_acquire_for(norvalis::support::testing::hangCeiling(5s)));

    std::vector<std::string> kinds;
    // The prefix "[ostrel] " is 9 characters long, so the search starts after its space and cuts
    // at the end of the event name.
    for (const auto& line : collected.lines) kinds.push_back(line.substr(0, line.find_first_of(" =", 9)));
    // The first callback's output peak is at the signal threshold, which is
    // not signal: 19 callbacks make the streak, so no line comes at 20.
    EXPECT_EQ(kinds, (std::vector<std::string>{"[ostrel] selectedBufferSource", "[ostrel] signalRestored",
                                               "[ostrel] alternateOutputSignalEnded"}));
    ASSERT_EQ(collected.lines.size(), 3u);
    EXPECT_EQ(collected.lines[1], "[ostrel] signalRestored silentCallbackStreak=20 rms=0.50000000 peak=0.50000000\n");
    EXPECT_EQ(collected.lines[2],
              "[ostrel] alternateOutputSignalEnded selected=input streak=19 inputRMS=0.50000000 "
              "inputPeak=0.50000000 outputRMS=0.50000000 outputPeak=0.50000000\n");
}

TEST(Handoff, ConfigurationsOutsideTheLimitsAreRefused) {
    const std::string invalid = "Invalid system audio handoff configuration";
    const std::string budget = "System audio handoff exceeds the bounded 64 MiB allocation budget";
    const struct {
        TapStreamFormat format;
        // The sizes in the table follow from slots * maxFrames * bytes per frame * 2: 256 * 4096 *
        // 8 * 2 is 16 MiB, and 256 * 4097 * 32 * 2 is 16384 bytes over 64 MiB.
        std::int64_t minimumFrames, maxFrames, slots;
        std::string message;
    } cases[] = {
        {kStereo, 0, 4, 4, invalid},
        {kStereo, 8, 4, 4, invalid},
        {{48000, 2, 0, true}, 1, 4, 4, invalid},
        {{48000, 0, 4, false}, 1, 4, 4, invalid},
        {kStereo, 1, 4, 0, invalid},
        {kStereo, 128, 4096, 256, ""},                                          // the session's own: 16 MiB
        {{48000, 8, 32, true}, 128, 4097, 256, budget},                         // just over 64 MiB
        {kStereo, 1, std::numeric_limits<std::int64_t>::max() / 4, 2, budget},  // the product overflows
    };
    for (const auto& c : cases) {
        Collected collected;
        // Stays empty when make() does not throw, which is what the accepted case expects.
        std::string message;
        try {
            // The result is dropped at once, so an accepted hand-off is also destroyed here
            // without having been started.
            AudioFrameHandoff::make(options(c.format, c.slots, c.minimumFrames, c.maxFrames, collected));
        } catch (const CaptureFailure& failure) {
            message = failure.message();
            EXPECT_EQ(failure.kind(), CaptureFailureKind::captureSetup);
        }
        EXPECT_EQ(message, c.message) << c.minimumFrames << " " << c.maxFrames << " " << c.slots;
    }
}

}  // namespace
}  // namespace ostrel
