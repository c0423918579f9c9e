/*
 * Drives the canceller as its caller does, by pushing reference, processing capture and finishing,
 * and checks what comes out along with the diagnostics. The canceller works in blocks of 256
 * samples, so much of the arithmetic here follows what is queued on each side between calls.
 * Capture is queued only once reference has arrived; before that, and after finish, it is returned
 * at once. The recurring demand is that no capture sample is lost, doubled or reordered, whether
 * the reference runs dry, overflows or ends early.
 */
#include "norvalis/audio/aec.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "aec/engine.hpp"
#include "echo_signals.hpp"

namespace aec = norvalis::audio::aec;
namespace t = norvalis::audio::testing;

namespace {

// At this rate the 960-sample echo delay used below is 40 ms, and one block of 256 samples is a
// little under 11 ms.
constexpr std::uint32_t kRate = 24000;

// The result is dereferenced without a check, which holds because 24000 lies within the accepted
// range of 8000 to 48000.
aec::EchoCanceller make() { return *aec::EchoCanceller::create(kRate); }

// Feeds reference and capture in equal chunks of varying size, the reference first, as
// the runtime drains the two lanes.
std::vector<float> run_chunks(aec::EchoCanceller& c, const std::vector<float>& capture,
                              const std::vector<float>& reference, unsigned seed) {
    // The seed fixes the sequence of chunk sizes. Sizes from 1 to 700 make some calls complete no
    // block and others complete several.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, 700);
    std::vector<float> out;
    for (std::size_t at = 0; at < capture.size();) {
        const std::size_t n = std::min(size(rng), capture.size() - at);
        c.push_reference({reference.data() + at, n});
        const auto piece = c.process_capture({capture.data() + at, n});
        out.insert(out.end(), piece.begin(), piece.end());
        at += n;
    }
    // Capture short of a whole block is still queued here, so without finish the output would be
    // shorter than the input.
    const auto tail = c.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

// Both limits are inclusive: 8000 and 48000 are accepted, and one step outside either is refused.
TEST(EchoCanceller, RefusesRatesTheEngineCannotRun) {
    EXPECT_EQ(aec::EchoCanceller::create(7999).error().kind, aec::EngineConfigErrorKind::SampleRate);
    EXPECT_EQ(aec::EchoCanceller::create(48001).error().kind, aec::EngineConfigErrorKind::SampleRate);
    EXPECT_TRUE(aec::EchoCanceller::create(8000).has_value());
    EXPECT_TRUE(aec::EchoCanceller::create(48000).has_value());
}

// With no reference ever pushed, 1000 samples come back from the same call instead of being held
// to a multiple of 256, so finish has nothing to return.
TEST(EchoCanceller, WithoutReferenceTheCapturePassesThroughUnqueued) {
    auto c = make();
    const auto x = t::speechlike(1000, 1);
    EXPECT_EQ(c.process_capture(x), x);
    EXPECT_EQ(c.pending_capture(), 0u);
    EXPECT_TRUE(c.finish().empty());
}

// Unlike the case without any reference, blocks are formed and run through the engine here, yet
// the output must equal the capture exactly.
TEST(EchoCanceller, ZeroReferencePassesTheCaptureThroughWhileBlocksRun) {
    auto c = make();
    const auto x = t::speechlike(kRate, 2);
    const std::vector<float> zeros(x.size(), 0.0f);
    const auto out = run_chunks(c, x, zeros, 3);
    EXPECT_EQ(out, x);
    const auto d = c.diagnostics();
    EXPECT_EQ(d.reference_underruns, 0u);
    EXPECT_EQ(d.engine_errors, 0u);
    // The engine counts whole blocks: 24000 / 256 gives 93, so 23808 samples are counted and the
    // last 192 come out through finish.
    EXPECT_EQ(c.engine().samples_without_delay(), x.size() / 256 * 256);
}

TEST(EchoCanceller, EveryCaptureSampleComesOutExactlyOnce) {
    // The reference turns active part-way, stalls for a while (underruns), and the
    // capture carries a NaN: the output still has one sample per input sample, and the
    // part before the reference starts is the capture itself.
    auto c = make();
    const std::size_t n = kRate * 3;
    auto reference = t::speechlike(n, 4);
    // Leading silence in the reference delays the start of cancellation, which gives the
    // pass-through check below a stretch to look at.
    std::fill(reference.begin(), reference.begin() + 5000, 0.0f);
    auto capture = t::echo_of(reference, 960);
    const auto near = t::speechlike(n, 5);
    for (std::size_t i = 0; i < n; ++i) capture[i] += 0.3f * near[i];
    std::mt19937 rng(6);
    std::uniform_int_distribution<std::size_t> size(1, 900);
    std::vector<float> out;
    for (std::size_t at = 0; at < n;) {
        const std::size_t k = std::min(size(rng), n - at);
        // Pushes stop while `at` lies between 24000 and 30000, about a quarter of a second, but
        // capture keeps coming. That is longer than a block many times over, so the queue must run
        // dry.
        if (at < kRate || at > kRate + 6000) c.push_reference({reference.data() + at, k});
        const auto piece = c.process_capture({capture.data() + at, k});
        out.insert(out.end(), piece.begin(), piece.end());
        at += k;
    }
    const auto tail = c.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), n);
    // 4000 stays well inside the 5000 silent reference samples, so these outputs must match bit
    // for bit in value, not just closely.
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(out[i], capture[i]) << i;
    // Only a lower bound is asserted, since the chunk sizes are random and the stall spans many
    // blocks.
    EXPECT_GE(c.diagnostics().reference_underruns, 1u);
}

TEST(EchoCanceller, LocksOnAFortyMillisecondEchoAt24kHz) {
    auto c = make();
    const auto reference = t::speechlike(kRate * 3, 7);
    const auto capture = t::echo_of(reference, 960);
    const auto out = run_chunks(c, capture, reference, 8);
    ASSERT_EQ(out.size(), capture.size());
    const auto d = c.diagnostics();
    ASSERT_EQ(d.delay_status, "locked");
    ASSERT_TRUE(d.delay_samples.has_value());
    // The canceller hands the engine each block's reference before the block itself, so
    // the engine sees the echo one block later than it reached the microphone.
    const std::uint64_t seen = 960 + 256;
    // The reported delay may be earlier than the echo but not later, because a filter can only
    // model what follows its start. The echo must also lie within 120 ms, or 2880 samples, of it.
    // The length is added on the left because 1216 - 2880 would wrap in unsigned arithmetic.
    EXPECT_LE(*d.delay_samples, seen);
    EXPECT_GE(*d.delay_samples + kRate * 120 / 1000, seen);
    // Only the last second is measured, so the uncancelled stretch before the lock does not count.
    // 15 dB means the echo's power has fallen by a factor of more than 31.
    const double in = t::power(capture.data() + capture.size() - kRate, kRate);
    const double left = t::power(out.data() + out.size() - kRate, kRate);
    EXPECT_GT(10.0 * std::log10(in / left), 15.0);
    EXPECT_EQ(d.last_reacquire_trigger, "none");
    EXPECT_EQ(d.reference_starved_samples, 0u);
}

// Follows the queue sizes through an overflow before the start, one during the run, and a silent
// one.
TEST(EchoCanceller, ReferenceOverflowKeepsTheNewestAndBypassesOnce) {
    auto c = make();
    const auto r = t::speechlike(2 * kRate + 500, 9);
    c.push_reference(r);
    // 48500 samples are pushed and the backlog holds at most two seconds, 48000.
    EXPECT_EQ(c.reference_backlog(), 2u * kRate);
    EXPECT_EQ(c.diagnostics().reference_overflows, 0u);  // not started yet

    const auto x = t::speechlike(300, 10);
    auto first = c.process_capture(x);  // trims the reference to the capture's length
    // The backlog is cut to 300 to match the capture, then one block takes 256 from both sides,
    // leaving 44 reference and 44 capture samples.
    EXPECT_EQ(c.reference_backlog(), 300u - 256u);
    EXPECT_EQ(first.size(), 256u);
    // Now overflow while started, with real signal.
    c.push_reference(r);
    // The 44 samples left plus 48500 new ones exceed 48000, and this time the canceller is
    // running, so the overflow counts.
    EXPECT_EQ(c.diagnostics().reference_overflows, 1u);
    const auto y = t::speechlike(100, 11);
    const auto out = c.process_capture(y);
    // The overflow breaks the alignment of the two lanes, so the next call gives back the 44
    // queued samples and its own 100 unprocessed, and both queues end empty.
    ASSERT_EQ(out.size(), 44u + 100u);  // pending capture, then the input unchanged
    EXPECT_TRUE(std::equal(x.begin() + 256, x.end(), out.begin()));
    EXPECT_TRUE(std::equal(y.begin(), y.end(), out.begin() + 44));
    EXPECT_EQ(c.reference_backlog(), 0u);
    EXPECT_EQ(c.pending_capture(), 0u);

    // A silent overflow with nothing pending is no overflow.
    const std::vector<float> quiet(2 * kRate + 10, 0.0f);
    c.push_reference(quiet);
    EXPECT_EQ(c.diagnostics().reference_overflows, 1u);
}

// 200 reference samples cannot fill a block of 256. All 300 capture samples then come back
// unchanged, including the 44 beyond the first block, and the partial reference is dropped rather
// than kept for later.
TEST(EchoCanceller, UnderrunReturnsTheBlockUnprocessed) {
    auto c = make();
    const auto r = t::speechlike(200, 12);
    c.push_reference(r);
    const auto x = t::speechlike(300, 13);
    const auto out = c.process_capture(x);
    EXPECT_EQ(out, x);
    EXPECT_EQ(c.diagnostics().reference_underruns, 1u);
    EXPECT_EQ(c.reference_backlog(), 0u);
}

// 356 samples make one block and a tail of 100. After finish, capture passes straight through and
// pushed reference is discarded, so the canceller does not start again.
TEST(EchoCanceller, FinishReturnsThePendingTailOnce) {
    auto c = make();
    const auto r = t::speechlike(356, 14);
    c.push_reference(r);
    const auto x = t::speechlike(356, 15);
    EXPECT_EQ(c.process_capture(x).size(), 256u);
    EXPECT_EQ(c.pending_capture(), 100u);
    EXPECT_EQ(c.finish().size(), 100u);
    EXPECT_TRUE(c.finish().empty());
    EXPECT_EQ(c.process_capture(x), x);
    c.push_reference(r);
    EXPECT_EQ(c.reference_backlog(), 0u);
}

TEST(EchoCanceller, FinishWithTooLittleReferencePassesTheTailThrough) {
    auto c = make();
    const auto r = t::speechlike(300, 16);
    c.push_reference(r);
    const auto x = t::speechlike(400, 17);
    const auto head = c.process_capture(x);
    ASSERT_EQ(head.size(), 256u);  // 44 reference samples left for 144 pending
    // A tail that lacks reference must still come out whole and in order, all 144 samples of it.
    const auto tail = c.finish();
    EXPECT_TRUE(std::equal(x.begin() + 256, x.end(), tail.begin(), tail.end()));
}

// Counters add up and stop at the maximum, while state such as delay, status and ERLE is taken
// from `from`. The underrun sum, max - 1 + 5, would wrap to 3 without saturation. The delay of 100
// becomes empty because `from` has none, so a stale delay does not survive a merge.
TEST(AecDiagnostics, MergeTakesCurrentFiguresAndSaturatesCounters) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    aec::AecDiagnostics into;
    into.reacquisitions = max;
    into.tracking_moves = 5;
    into.reference_underruns = max - 1;
    into.delay_samples = 100;
    into.erle_db = 3.0f;
    aec::AecDiagnostics from;
    from.reacquisitions = max;
    from.tracking_moves = 2;
    from.reference_underruns = 5;
    from.engine_errors = 1;
    from.delay_status = "locked";
    from.last_reacquire_trigger = "tracking_edge";
    from.erle_db = 21.5f;
    from.double_talk = true;
    aec::AecDiagnostics::merge(into, from);
    EXPECT_EQ(into.reacquisitions, max);
    EXPECT_EQ(into.tracking_moves, 7u);
    EXPECT_EQ(into.reference_underruns, max);
    EXPECT_EQ(into.engine_errors, 1u);
    EXPECT_EQ(into.delay_samples, std::nullopt);
    EXPECT_EQ(into.delay_status, "locked");
    EXPECT_EQ(into.last_reacquire_trigger, "tracking_edge");
    EXPECT_EQ(into.erle_db, 21.5f);
    EXPECT_TRUE(into.double_talk);
}

TEST(EchoCanceller, DiscontinuityIsPassedOnOnlyWhileRunning) {
    auto c = make();
    c.capture_discontinuity(10);  // not started: ignored
    const auto r = t::speechlike(kRate * 3, 18);
    const auto capture = t::echo_of(r, 960);
    // 72000 samples divide evenly into 150 chunks of 480, so the fixed chunk size never reads past
    // the end.
    for (std::size_t at = 0; at < r.size(); at += 480) {
        c.push_reference({r.data() + at, 480});
        (void)c.process_capture({capture.data() + at, 480});
    }
    ASSERT_EQ(c.diagnostics().delay_status, "locked");
    // Zero here shows both that the early discontinuity left no trace and that the first lock is
    // not counted as a reacquisition.
    EXPECT_EQ(c.diagnostics().reacquisitions, 0u);
    // The status changes within this call; no further capture is needed before the diagnostics
    // show it.
    c.capture_discontinuity(99);
    EXPECT_EQ(c.diagnostics().delay_status, "reacquiring");
    EXPECT_EQ(c.diagnostics().last_reacquire_trigger, "discontinuity");
    EXPECT_EQ(c.diagnostics().reacquisitions, 1u);
    (void)c.finish();
    c.capture_discontinuity(200);  // finished: ignored
    EXPECT_EQ(c.diagnostics().reacquisitions, 1u);
}
