/*
 * Hands out zero-filled PCM buffers by byte count, kept in a map while there is room and otherwise
 * rebuilt in one shared buffer.
 */
#include "zero_chunks.hpp"

#include <algorithm>
#include <utility>

namespace norvalis::app::recording_engine::capture {

namespace {

constexpr std::int64_t zeroChunkCachedBlockBytes = 16384;
constexpr std::size_t zeroChunkCacheOtherSizes = 62;

}  // namespace

const RecordingPCM& ZeroChunks::get(std::int64_t byteCount) {
    if (auto found = cache_.find(byteCount); found != cache_.end()) return found->second;
    const bool cached = byteCount == zeroChunkCachedBlockBytes || cache_.size() <= zeroChunkCacheOtherSizes;
    RecordingPCM zeros(static_cast<std::size_t>(std::max<std::int64_t>(byteCount, 0)), 0);
    if (cached) return cache_.emplace(byteCount, std::move(zeros)).first->second;
    // A reference answered from here shows its zeros only until the next uncached request replaces
    // the contents.
    uncached_ = std::move(zeros);
    return uncached_;
}

}  // namespace norvalis::app::recording_engine::capture
