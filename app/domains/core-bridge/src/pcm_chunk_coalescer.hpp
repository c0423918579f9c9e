#pragma once

// Gathers the PCM the capture hands over, per lane, into chunks of 7,680
// samples (15,360 bytes: the largest block of the core's audio journal)
// before it goes to the core. The core turns every chunk it takes into Opus
// blocks of its own, each from a reset encoder with a padding frame, so 20 ms
// chunks cost about twice the Opus work of full blocks.
//
// - A lane's held PCM belongs to one recording, generation and silence flag;
//   a chunk with others first releases what the lane holds, whatever its size.
// - The system lane releases every whole 15,360 bytes as they fill.
// - The microphone lane releases whole 15,360 bytes once the system lane of
//   the same recording and generation has released at least as much: the
//   core's echo canceller needs the system audio (its reference) before the
//   microphone audio it cancels. A microphone lane holding two chunks' worth
//   releases anyway (the system lane has stalled, or has not started).
// - `takeAll` releases everything held, the system lane first; the caller
//   does that before every request whose meaning depends on the audio handed
//   over before it, so none overtakes that audio (a stop or checkpoint
//   covers all of it), while the readings a running recording asks for leave
//   the lanes to fill whole chunks.
//
// Not thread-safe: the caller serializes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

class PcmChunkCoalescer {
public:
    static constexpr std::size_t kChunkBytes = 2 * 7680;
    static constexpr std::size_t kMicrophoneHoldLimitBytes = 2 * kChunkBytes;

    struct Chunk {
        std::string recordingID;
        bool systemAudio = false;
        std::uint64_t generation = 0;
        bool silence = false;
        std::vector<std::uint8_t> pcm;
        friend bool operator==(const Chunk&, const Chunk&) = default;
    };

    // Takes one chunk; answers what is to go to the core now, in order.
    std::vector<Chunk> add(std::string_view recordingID, bool systemAudio, std::span<const std::uint8_t> pcm,
                           std::uint64_t generation, bool silence);
    std::vector<Chunk> takeAll();
    bool holdsNothing() const noexcept { return lanes_[0].held.empty() && lanes_[1].held.empty(); }
    std::size_t heldBytes(bool systemAudio) const noexcept { return lanes_[systemAudio ? 1 : 0].held.size(); }

private:
    struct Lane {
        std::string recordingID;
        std::uint64_t generation = 0;
        bool silence = false;
        std::vector<std::uint8_t> held;
        std::uint64_t releasedBytes = 0;  // of this recording and generation
    };

    void release(Lane& lane, bool systemAudio, std::size_t bytes, std::vector<Chunk>& out);
    void releaseMicrophone(std::vector<Chunk>& out);

    std::array<Lane, 2> lanes_;  // the microphone, then the system lane
};

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
