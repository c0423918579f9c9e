#include "pcm_chunk_coalescer.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace {

using Coalescer = PcmChunkCoalescer;

// What went to the core: lane (1 microphone, 2 system), silence, bytes.
struct Passed {
    int lane;
    bool silence;
    std::size_t bytes;
    std::uint64_t generation = 1;
    friend bool operator==(const Passed&, const Passed&) = default;
};

std::vector<Passed> summary(const std::vector<Coalescer::Chunk>& chunks) {
    std::vector<Passed> out;
    for (const auto& c : chunks) out.push_back({c.systemAudio ? 2 : 1, c.silence, c.pcm.size(), c.generation});
    return out;
}

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first = 0) {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

TEST(PcmChunkCoalescer, TheMicrophoneWaitsForItsReferenceUnlessTheSystemLaneStalls) {
    Coalescer coalescer;
    std::vector<Passed> passed;
    const auto add = [&](bool system, std::size_t count) {
        for (const auto& p : summary(coalescer.add("rec", system, bytes(count), 1, false))) passed.push_back(p);
    };
    // A whole block of microphone audio is held while the system lane has none.
    add(false, 20000);
    EXPECT_TRUE(passed.empty());
    add(true, 16000);
    EXPECT_EQ(passed, (std::vector<Passed>{{2, false, 15360}, {1, false, 15360}}));
    passed.clear();
    // The system lane stalls: once the microphone holds two blocks, one goes anyway.
    add(false, 26000);
    EXPECT_TRUE(passed.empty());
    add(false, 80);
    EXPECT_EQ(passed, (std::vector<Passed>{{1, false, 15360}}));
    passed.clear();
    EXPECT_EQ(summary(coalescer.takeAll()), (std::vector<Passed>{{2, false, 640}, {1, false, 15360}}));
    EXPECT_TRUE(coalescer.holdsNothing());
    EXPECT_TRUE(coalescer.takeAll().empty());
}

TEST(PcmChunkCoalescer, AnotherFlagGenerationOrRecordingReleasesTheLaneFirstAndKeepsTheBytes) {
    Coalescer coalescer;
    const auto first = bytes(100, 1);
    const auto second = bytes(50, 200);
    EXPECT_TRUE(coalescer.add("rec", true, first, 1, false).empty());
    // Fallback silence on the same lane: the audio before it goes as it is.
    const auto onSilence = coalescer.add("rec", true, second, 1, true);
    ASSERT_EQ(onSilence.size(), 1u);
    EXPECT_EQ(onSilence[0].pcm, first);
    EXPECT_EQ(onSilence[0].recordingID, "rec");
    EXPECT_FALSE(onSilence[0].silence);
    // A new generation, then a new recording.
    EXPECT_EQ(summary(coalescer.add("rec", true, first, 2, true)), (std::vector<Passed>{{2, true, 50, 1}}));
    const auto onRecording = coalescer.add("other", true, first, 1, true);
    ASSERT_EQ(onRecording.size(), 1u);
    EXPECT_EQ(onRecording[0].generation, 2u);
    EXPECT_EQ(onRecording[0].pcm, first);
    const auto rest = coalescer.takeAll();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].recordingID, "other");
    // A microphone whose system lane has not started waits up to two blocks.
    EXPECT_TRUE(coalescer.add("third", false, bytes(15360), 1, false).empty());
    EXPECT_EQ(summary(coalescer.add("third", false, bytes(15360), 1, false)), (std::vector<Passed>{{1, false, 15360}}));
}

}  // namespace
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
