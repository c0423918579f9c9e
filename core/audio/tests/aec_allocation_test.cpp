// The echo canceller runs on the journal thread for every chunk: once built, its blocks
// must not touch the heap. Operator new is replaced in this test program to count the
// allocations made by the calling thread while counting is switched on.

#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "aec/engine.hpp"
#include "echo_signals.hpp"
#include "norvalis/audio/aec.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Counts the allocations of the calling thread while alive.
class AllocationCount {
public:
    AllocationCount() {
        allocations = 0;
        counting = true;
    }
    ~AllocationCount() { counting = false; }
    std::size_t stop() {
        counting = false;
        return allocations;
    }
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace aec = norvalis::audio::aec;
namespace t = norvalis::audio::testing;

namespace {

constexpr std::uint32_t kRate = 24000;

// Echo 40 ms late with a stretch of near-end talk, so that the delay search locks, the
// filters adapt and the double-talk detector acts.
struct Scene {
    std::vector<float> reference = t::speechlike(kRate * 8, 31);
    std::vector<float> capture = t::echo_of(reference, kRate * 40 / 1000);
    Scene() {
        const auto near = t::speechlike(kRate, 32);
        for (std::size_t i = 0; i < near.size(); ++i) capture[kRate * 5 + i] += 0.5f * near[i];
    }
};

}  // namespace

TEST(EchoAllocations, EngineBlocksAllocateNothing) {
    const Scene s;
    aec::EchoEngineConfig config;
    config.sample_rate = kRate;
    config.filter_ms = 120;
    config.suppression_weight = 1.0;
    auto engine = *aec::EchoEngine::create(config);
    std::vector<float> out;
    out.reserve(s.capture.size());

    bool locked = false;
    AllocationCount count;
    for (std::size_t at = 0; at + 256 <= s.capture.size(); at += 256) {
        // a jump in the capture after the near-end talk, and a fresh start near the end
        if (at == kRate * 6 / 256 * 256) {
            locked = engine.metrics().status == aec::DelayStatus::Locked;
            engine.note_discontinuity(at);
        }
        if (at == kRate * 7 / 256 * 256) engine.reset();
        ASSERT_TRUE(engine.process({s.capture.data() + at, 256}, out).has_value());
        engine.push_reference({s.reference.data() + at, 256});
    }
    EXPECT_EQ(count.stop(), 0u);
    EXPECT_TRUE(locked);
    EXPECT_EQ(out.size(), s.capture.size() / 256 * 256);
}

TEST(EchoAllocations, CancellerAllocatesOnlyTheVectorItReturns) {
    const Scene s;
    auto c = *aec::EchoCanceller::create(kRate);
    std::size_t calls = 0;
    std::size_t samples = 0;

    AllocationCount count;
    for (std::size_t at = 0; at < s.capture.size(); at += 480) {
        const std::size_t n = std::min<std::size_t>(480, s.capture.size() - at);
        c.push_reference({s.reference.data() + at, n});
        const auto piece = c.process_capture({s.capture.data() + at, n});
        samples += piece.size();
        ++calls;
    }
    const std::size_t made = count.stop();
    EXPECT_EQ(made, calls);
    EXPECT_EQ(c.diagnostics().delay_status, "locked");
    EXPECT_EQ(c.diagnostics().engine_errors, 0u);
    EXPECT_GT(samples, s.capture.size() - 256);
}
