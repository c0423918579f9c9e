/*
 * Collects audio bytes in two lanes, microphone and system, and hands them out in larger chunks.
 * System audio leaves as soon as a chunk is full, while microphone audio waits until the system
 * lane is a chunk ahead in the same capture or its own backlog reaches a limit. A change of
 * recording, generation or silence flushes the lane first.
 */
#include "pcm_chunk_coalescer.hpp"

#include <algorithm>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

void PcmChunkCoalescer::release(Lane& lane, bool systemAudio, std::size_t bytes, std::vector<Chunk>& out) {
    bytes = std::min(bytes, lane.held.size());
    if (bytes == 0) return;
    // The chunk takes its labels from the lane, so a flush must happen before add() overwrites
    // them.
    Chunk chunk{lane.recordingID, systemAudio, lane.generation, lane.silence, {}};
    chunk.pcm.assign(lane.held.begin(), lane.held.begin() + static_cast<std::ptrdiff_t>(bytes));
    lane.held.erase(lane.held.begin(), lane.held.begin() + static_cast<std::ptrdiff_t>(bytes));
    lane.releasedBytes += bytes;
    out.push_back(std::move(chunk));
}

void PcmChunkCoalescer::releaseMicrophone(std::vector<Chunk>& out) {
    Lane& microphone = lanes_[0];
    const Lane& system = lanes_[1];
    while (microphone.held.size() >= kChunkBytes) {
        const bool sameCapture =
            system.recordingID == microphone.recordingID && system.generation == microphone.generation;
        // If both lanes have released two chunks, the microphone's third waits until the system
        // lane has released three.
        const bool referenceAhead = sameCapture && system.releasedBytes >= microphone.releasedBytes + kChunkBytes;
        if (!referenceAhead && microphone.held.size() < kMicrophoneHoldLimitBytes) return;
        release(microphone, false, kChunkBytes, out);
    }
}

std::vector<PcmChunkCoalescer::Chunk> PcmChunkCoalescer::add(std::string_view recordingID, bool systemAudio,
                                                             std::span<const std::uint8_t> pcm,
                                                             std::uint64_t generation, bool silence) {
    std::vector<Chunk> out;
    Lane& lane = lanes_[systemAudio ? 1 : 0];
    const bool sameCapture = lane.recordingID == recordingID && lane.generation == generation;
    if (!sameCapture || lane.silence != silence) release(lane, systemAudio, lane.held.size(), out);
    if (!sameCapture) {
        lane.recordingID.assign(recordingID);
        lane.generation = generation;
        lane.releasedBytes = 0;
    }
    lane.silence = silence;
    lane.held.insert(lane.held.end(), pcm.begin(), pcm.end());
    if (systemAudio) {
        while (lane.held.size() >= kChunkBytes) release(lane, true, kChunkBytes, out);
    }
    // Runs for either source, since new system audio may free microphone chunks already waiting.
    // System chunks thus precede them in the result.
    releaseMicrophone(out);
    return out;
}

std::vector<PcmChunkCoalescer::Chunk> PcmChunkCoalescer::takeAll() {
    std::vector<Chunk> out;
    // Remainders go out even when shorter than a chunk, and empty lanes add nothing.
    release(lanes_[1], true, lanes_[1].held.size(), out);
    release(lanes_[0], false, lanes_[0].held.size(), out);
    return out;
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
