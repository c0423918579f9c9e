/*
 * Exercises the engine beneath the canceller directly, in blocks of exactly 256 samples and with
 * no queue in front of it. Most tests go through a small driver that processes a capture block
 * first and pushes its reference afterwards, then read the engine's metrics for delay, status and
 * trigger. The others cover the order of configuration errors and the ring's behaviour when the
 * reference runs far ahead.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "aec/engine.hpp"
#include "echo_signals.hpp"

namespace aec = norvalis::audio::aec;
namespace t = norvalis::audio::testing;

namespace {

// Fields not set here keep their defaults, so tests that depend on max_delay_ms rely on the
// default of the config type.
aec::EchoEngineConfig canceller_config(std::uint32_t rate = 24000) {
    aec::EchoEngineConfig c;
    c.sample_rate = rate;
    c.filter_ms = 120;
    c.residual_suppression = true;
    c.suppression_weight = 1.0;
    return c;
}

// Runs blocks as a real-time driver would: each capture block is processed, then the
// reference of the same interval arrives.
struct EngineRun {
    // The constructor dereferences the result of create unchecked, so a test must pass a
    // configuration that create accepts.
    aec::EchoEngine engine;
    // Output gathers over successive calls to blocks, so it lines up with the capture as long as
    // the runs start at 0 and follow on from each other.
    std::vector<float> out;
    explicit EngineRun(const aec::EchoEngineConfig& c) : engine(*aec::EchoEngine::create(c)) {}
    // Runs whole blocks only; a remainder shorter than 256 before `to` is left out. It returns
    // void because gtest's fatal assertions need that, and a failed one ends this method but not
    // the test that called it.
    void blocks(const std::vector<float>& capture, const std::vector<float>& reference, std::size_t from,
                std::size_t to) {
        for (std::size_t at = from; at + 256 <= to; at += 256) {
            // Processing before pushing makes the engine see the echo at its true delay. Pushing
            // first would shift every delay by one block, 960 to 1216.
            ASSERT_TRUE(engine.process({capture.data() + at, 256}, out).has_value());
            engine.push_reference({reference.data() + at, 256});
        }
    }
};

}  // namespace

TEST(EchoEngineConfig, RefusesOutOfRangeValuesInOrder) {
    using K = aec::EngineConfigErrorKind;
    struct Case {
        aec::EchoEngineConfig config;
        K kind;
    };
    // Starts each case from a default configuration, so only the fields changed by the lambda can
    // be at fault.
    auto with = [](auto change) {
        aec::EchoEngineConfig c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {with([](auto& c) {
             // Two fields are wrong at once here, and the sample rate must be the one reported.
             c.sample_rate = 7999;
             c.filter_ms = 15;
         }),
         K::SampleRate},
        {with([](auto& c) { c.sample_rate = 48001; }), K::SampleRate},
        {with([](auto& c) {
             // Likewise the filter length is reported ahead of the maximum delay.
             c.filter_ms = 15;
             c.max_delay_ms = 1001;
         }),
         K::FilterLength},
        {with([](auto& c) { c.filter_ms = 501; }), K::FilterLength},
        {with([](auto& c) { c.max_delay_ms = 1001; }), K::MaxDelay},
        {with([](auto& c) { c.max_delay_ms = 9; }), K::MaxDelay},
        {with([](auto& c) { c.history_ms = 249; }), K::History},
        {with([](auto& c) {
             c.max_delay_ms = 600;
             c.history_ms = 2001;
         }),
         K::History},
        {with([](auto& c) { c.suppression_weight = 1.5; }), K::SuppressionWeight},
        {with([](auto& c) { c.suppression_weight = std::numeric_limits<double>::quiet_NaN(); }), K::SuppressionWeight},
        {with([](auto& c) { c.suppression_weight = -0.1; }), K::SuppressionWeight},
    };
    for (const auto& c : cases) {
        auto e = aec::EchoEngine::create(c.config);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind, c.kind) << e.error().to_string();
    }
    auto ok = aec::EchoEngine::create(canceller_config(8000));
    ASSERT_TRUE(ok.has_value());
    // The ring holds four seconds plus 370 ms: 32000 + 2960 = 34960 samples at 8000 Hz.
    EXPECT_EQ(ok->ring_capacity(), 4u * 8000 + 8000 * (120 + 250) / 1000);
}

// With a silent reference there is nothing to find a delay from, so all eight blocks must come out
// exactly as they went in while the search stays open.
TEST(EchoEngine, PassesCaptureThroughUntilADelayIsKnown) {
    EngineRun run(canceller_config());
    const auto capture = t::speechlike(256 * 8, 1);
    const std::vector<float> silence(capture.size(), 0.0f);
    run.blocks(capture, silence, 0, capture.size());
    ASSERT_EQ(run.out, capture);
    EXPECT_EQ(run.engine.samples_without_delay(), 256u * 8);
    EXPECT_EQ(run.engine.metrics().delay, std::nullopt);
    EXPECT_EQ(run.engine.metrics().status, aec::DelayStatus::Searching);
}

TEST(EchoEngine, LocksOnASpeechLikeEchoFortyMillisecondsLate) {
    const std::size_t rate = 24000, delay = 960;
    EngineRun run(canceller_config());
    const auto reference = t::speechlike(rate * 5, 2);
    const auto capture = t::echo_of(reference, delay);
    run.blocks(capture, reference, 0, reference.size());
    const auto m = run.engine.metrics();
    ASSERT_EQ(m.status, aec::DelayStatus::Locked);
    ASSERT_TRUE(m.delay.has_value());
    // The echo has to fall inside the 120 ms the filter covers after the reported delay, that is
    // within 2880 samples of it.
    EXPECT_LE(*m.delay, delay);
    EXPECT_GE(*m.delay + rate * 120 / 1000, delay);
    EXPECT_EQ(m.trigger, aec::ReacquireTrigger::None);
    EXPECT_EQ(m.reference_starved, 0u);
    // the last two seconds are well cancelled
    const std::size_t tail = rate * 2;
    // The output holds 468 whole blocks, 119808 of 120000 samples, so the two tails end 192
    // samples apart. Average power over two seconds hardly notices that.
    const double in = t::power(capture.data() + capture.size() - tail, tail);
    const double out = t::power(run.out.data() + run.out.size() - tail, tail);
    EXPECT_GT(10.0 * std::log10(in / out), 15.0);
    EXPECT_FALSE(m.filter.double_talk);
}

TEST(EchoEngine, DiscontinuityWhileLockedReacquiresAndFadesToTheCapture) {
    const std::size_t rate = 24000;
    EngineRun run(canceller_config());
    const auto reference = t::speechlike(rate * 5, 3);
    const auto capture = t::echo_of(reference, 960);
    // Four seconds are 96000 samples, exactly 375 blocks, so the later run continues without a
    // gap.
    run.blocks(capture, reference, 0, rate * 4);
    ASSERT_EQ(run.engine.metrics().status, aec::DelayStatus::Locked);
    run.engine.note_discontinuity(12345);
    auto m = run.engine.metrics();
    EXPECT_EQ(m.status, aec::DelayStatus::Reacquiring);
    EXPECT_EQ(m.trigger, aec::ReacquireTrigger::Discontinuity);
    EXPECT_EQ(m.reacquisitions, 1u);
    EXPECT_TRUE(m.delay.has_value());  // the delay in use stays until a new lock
    // A different echo path now: the filter no longer works, so the output fades to the capture.
    const auto other = t::echo_of(reference, 3000);
    // Twenty blocks are about 213 ms, long enough for the fade to begin; the check asks only that
    // the mix has left 1, not that it has reached the capture.
    run.blocks(other, reference, rate * 4, rate * 4 + 256 * 20);
    EXPECT_LT(run.engine.mix(), 1.0f);
    EXPECT_EQ(run.engine.hints(), 1u);
}

TEST(EchoEngine, FixedDelayReadsLockedAndStarvedReferenceCountsAsZero) {
    auto config = canceller_config(16000);
    config.fixed_delay = true;
    config.fixed_delay_ms = 2000;  // capped at max_delay_ms (250)
    EngineRun run(config);
    // The 2000 ms asked for would be 32000 samples; the cap of 250 ms gives 4000 at 16000 Hz. The
    // delay and the lock are there before any block has run.
    EXPECT_EQ(run.engine.metrics().delay, 4000u);
    EXPECT_EQ(run.engine.metrics().status, aec::DelayStatus::Locked);
    EXPECT_EQ(run.engine.metrics().trigger, aec::ReacquireTrigger::None);
    const auto x = t::speechlike(256 * 4, 4, 16000);
    run.blocks(x, x, 0, x.size());
    // positions before the delay are not in the ring
    EXPECT_EQ(run.engine.reference_starved(), 256u * 4);
}

TEST(EchoEngine, CaptureFallingBehindByTheRingCapacityResyncs) {
    EngineRun run(canceller_config(8000));
    const auto x = t::speechlike(256, 5, 8000);
    std::vector<float> out;
    ASSERT_TRUE(run.engine.process(x, out));
    // One block longer than the ring, so the oldest samples are overwritten while the capture has
    // advanced by a single block.
    const std::vector<float> flood(run.engine.ring_capacity() + 256, 0.01f);
    run.engine.push_reference(flood);
    ASSERT_TRUE(run.engine.process(x, out));
    EXPECT_EQ(run.engine.resyncs(), 1u);
    // A block of any length but 256 is reported as an error; 100 samples are refused.
    EXPECT_FALSE(run.engine.process(std::vector<float>(100), out).has_value());
}
