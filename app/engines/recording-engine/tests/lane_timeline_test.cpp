// The lane timeline's rule, on a simulated capture: a source that captures
// 24000 Hz audio in 20 ms chunks and delivers each 10 ms after its last
// sample was captured, unless the script holds its delivery back (a freeze:
// what it captured meanwhile is then delivered in a burst, as far as the
// sound server kept it, the rest lost) or restarts it (a new run, whose
// first chunk carries its capture's host time). Each case checks the gaps
// the rule fills and that the lane then stands where its capture is.

#include "lane_timeline.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using norvalis::app::recording_engine::capture::LaneTimeline;
using Gap = LaneTimeline::Gap;

constexpr std::int64_t kRate = 24000;
constexpr std::int64_t kChunk = 480;             // 20 ms
constexpr std::int64_t kLatencyNs = 10'000'000;  // until a restart changes it
constexpr std::int64_t kStartNs = 7'000'000'000;

std::int64_t ns(std::int64_t samples) { return samples * 1'000'000'000 / kRate; }
std::int64_t ms(std::int64_t milliseconds) { return milliseconds * kRate / 1000; }

// A gap filled: which rule found it, its samples, and the lane's position
// where the silence went.
struct Filled {
    Gap gap;
    std::int64_t samples;
    std::int64_t at;
};

std::ostream& operator<<(std::ostream& out, const Filled& filled) {
    const char* kind = filled.gap == Gap::newRun ? "newRun" : filled.gap == Gap::lateDelivery ? "lateDelivery" : "none";
    return out << "(" << kind << ", " << filled.samples << " at " << filled.at << ")";
}

// What a case expects of a gap: the rule, the samples, and where it was:
// the silence goes there, or, found by a late delivery, up to 250 ms of
// audio after it (the stretch that confirms the gap).
struct Expected {
    Gap gap;
    std::int64_t samples;
    std::int64_t at;
};

bool matches(const Filled& filled, const Expected& expected) {
    const std::int64_t slack = expected.gap == Gap::lateDelivery ? ms(250) : 0;
    return filled.gap == expected.gap && filled.samples == expected.samples && filled.at >= expected.at &&
           filled.at <= expected.at + slack;
}

// The source and the lane it feeds. `captured` counts the samples the
// source captured (delivered or lost), so it is where the lane should stand.
class Capture {
public:
    // Captures and delivers `millis` of audio at its pace.
    void paced(std::int64_t millis) {
        for (std::int64_t left = ms(millis); left > 0; left -= kChunk) {
            const std::int64_t capturedAt = kStartNs + ns(captured_);
            deliver(kChunk, capturedAt + ns(kChunk) + latencyNs_, capturedAt);
        }
    }
    // The same, the chunks handed over two at a time.
    void pacedInPairs(std::int64_t millis) {
        for (std::int64_t left = ms(millis); left > 0; left -= 2 * kChunk) {
            const std::int64_t capturedAt = kStartNs + ns(captured_);
            const std::int64_t arrival = capturedAt + ns(2 * kChunk) + latencyNs_;
            deliver(kChunk, arrival, capturedAt);
            deliver(kChunk, arrival, capturedAt + ns(kChunk));
        }
    }
    // Delivers nothing for `millis` while capturing; then what the server
    // kept of it (its first `keptMillis`) arrives at once, the rest is lost.
    void frozen(std::int64_t millis, std::int64_t keptMillis) {
        const std::int64_t resumeNs = kStartNs + ns(captured_ + ms(millis));
        for (std::int64_t left = ms(keptMillis); left > 0; left -= kChunk) {
            deliver(kChunk, resumeNs + latencyNs_, kStartNs + ns(captured_));
        }
        captured_ += ms(millis) - ms(keptMillis);
        lost_ += ms(millis) - ms(keptMillis);
    }
    // The burst of a freeze stops for `millis` halfway (the program is slow
    // to read it), nothing of it lost.
    void burstWithPause(std::int64_t frozenMillis, std::int64_t pauseMillis) {
        const std::int64_t resumeNs = kStartNs + ns(captured_ + ms(frozenMillis));
        for (std::int64_t left = ms(frozenMillis) / 2; left > 0; left -= kChunk) {
            deliver(kChunk, resumeNs + latencyNs_, kStartNs + ns(captured_));
        }
        const std::int64_t laterNs = resumeNs + pauseMillis * 1'000'000 + latencyNs_;
        for (std::int64_t left = ms(frozenMillis) - ms(frozenMillis) / 2; left > 0; left -= kChunk) {
            deliver(kChunk, laterNs, kStartNs + ns(captured_));
        }
    }
    // The source stops for `millis` and starts again: a new run, whose
    // chunks take `latencyMillis` from their capture to the lane.
    void restarted(std::int64_t millis, bool withHostTime = true, std::int64_t latencyMillis = 10) {
        captured_ += ms(millis);
        lost_ += ms(millis);
        ++run_;
        hostTimes_ = withHostTime;
        latencyNs_ = latencyMillis * 1'000'000;
    }
    // Delivers `millis` of audio at 90% of its pace, as a source slower than
    // its rate.
    void slow(std::int64_t millis) {
        for (std::int64_t left = ms(millis); left > 0; left -= kChunk) {
            const std::int64_t capturedAt = kStartNs + ns(captured_);
            deliver(kChunk * 9 / 10, capturedAt + ns(kChunk) + latencyNs_, capturedAt);
            captured_ += kChunk / 10;
            lost_ += kChunk / 10;
        }
    }
    // A resume: the line is drawn again, the span between is no gap.
    void resumed(std::int64_t afterMillis) {
        timeline_.reset();
        captured_ += ms(afterMillis);
        ++run_;
    }

    const std::vector<Filled>& filled() const { return filled_; }
    std::int64_t lost() const { return lost_; }
    // How far the lane stands before its capture, in samples.
    std::int64_t behind() const { return captured_ - timeline_.position(); }

private:
    void deliver(std::int64_t samples, std::int64_t arrivalNs, std::int64_t capturedAtNs) {
        std::optional<std::int64_t> host;
        if (hostTimes_) host = capturedAtNs;
        const auto placement = timeline_.place({samples, arrivalNs, host, run_});
        if (placement.silenceSamples > 0)
            filled_.push_back({placement.gap, placement.silenceSamples, timeline_.position()});
        timeline_.advance(placement.silenceSamples + samples);
        captured_ += samples;
    }

    LaneTimeline timeline_{LaneTimeline::Limits{.sampleRate = kRate}};
    std::int64_t captured_ = 0;
    std::int64_t lost_ = 0;
    std::uint64_t run_ = 1;
    bool hostTimes_ = true;
    std::int64_t latencyNs_ = kLatencyNs;
    std::vector<Filled> filled_;
};

TEST(LaneTimelineTest, AGapInTheCaptureIsFilledWhereItWasAndNothingElse) {
    struct Case {
        const char* name;
        void (*script)(Capture&);
        std::vector<Expected> filled;
        // How far the lane may end before its capture (samples the rule
        // leaves as they are).
        std::int64_t behind = 0;
    };
    const std::vector<Case> cases{
        {"a steady capture", [](Capture& c) { c.paced(5000); }, {}},
        {"a restart 2 s long: the new run's host time shows the gap",
         [](Capture& c) {
             c.paced(1000);
             c.restarted(2000);
             c.paced(1000);
         },
         {{Gap::newRun, ms(2000), ms(1000)}}},
        {"a restart of 240 ms",
         [](Capture& c) {
             c.paced(1000);
             c.restarted(240);
             c.paced(1000);
         },
         {{Gap::newRun, ms(240), ms(1000)}}},
        {"a restart of 30 ms is left closed",
         [](Capture& c) {
             c.paced(1000);
             c.restarted(30);
             c.paced(1000);
         },
         {},
         ms(30)},
        {"a new run whose chunks take 700 ms longer to come has no gap but its restart's",
         [](Capture& c) {
             c.paced(1000);
             c.restarted(2000, true, 710);
             c.paced(2000);
         },
         {{Gap::newRun, ms(2000), ms(1000)}}},
        {"a restart without host times is found by its late delivery",
         [](Capture& c) {
             c.paced(1000);
             c.restarted(2000, false);
             c.paced(1000);
         },
         {{Gap::lateDelivery, ms(2000), ms(1000)}}},
        {"a 5 s freeze the server kept whole",
         [](Capture& c) {
             c.paced(1000);
             c.frozen(5000, 5000);
             c.paced(2000);
         },
         {}},
        {"a 30 s freeze of which the server kept 22 s",
         [](Capture& c) {
             c.paced(1000);
             c.frozen(30000, 22000);
             c.paced(2000);
         },
         {{Gap::lateDelivery, ms(8000), ms(23000)}}},
        {"a 10 s freeze the server kept nothing of",
         [](Capture& c) {
             c.paced(1000);
             c.frozen(10000, 0);
             c.paced(2000);
         },
         {{Gap::lateDelivery, ms(10000), ms(1000)}}},
        {"a 10 s freeze, the chunks after it handed over two at a time",
         [](Capture& c) {
             c.pacedInPairs(1000);
             c.frozen(10000, 0);
             c.pacedInPairs(2000);
         },
         {{Gap::lateDelivery, ms(10000), ms(1000)}}},
        {"a burst that stops halfway for 330 ms loses nothing",
         [](Capture& c) {
             c.paced(1000);
             c.burstWithPause(20000, 330);
             c.paced(2000);
         },
         {}},
        {"a source slower than its rate drifts, it does not jump",
         [](Capture& c) {
             c.paced(1000);
             c.slow(10000);
         },
         {},
         ms(1000)},
        {"the span before a resume is no gap",
         [](Capture& c) {
             c.paced(1000);
             c.resumed(60000);
             c.paced(1000);
         },
         {},
         ms(60000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        c.script(capture);
        const auto& filled = capture.filled();
        EXPECT_EQ(filled.size(), c.filled.size());
        for (std::size_t i = 0; i < std::min(filled.size(), c.filled.size()); ++i) {
            EXPECT_TRUE(matches(filled[i], c.filled[i]))
                << "filled " << filled[i] << ", expected "
                << Filled{c.filled[i].gap, c.filled[i].samples, c.filled[i].at};
        }
        EXPECT_EQ(capture.behind(), c.behind);
    }
}

}  // namespace
