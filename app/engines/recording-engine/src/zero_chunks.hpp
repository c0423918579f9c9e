#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "norvalis/app/recording_engine/recording_engine.hpp"

namespace norvalis::app::recording_engine::capture {

// The zero blocks of fallback and leading silence. Served from a bounded
// cache: the block size always, and a bounded number of other sizes.
class ZeroChunks {
public:
    const RecordingPCM& get(std::int64_t byteCount);
    void clear() { cache_.clear(); }
    std::size_t cachedSizes() const { return cache_.size(); }

private:
    std::map<std::int64_t, RecordingPCM> cache_;
    // Served but not kept: the cache stays bounded.
    RecordingPCM uncached_;
};

}  // namespace norvalis::app::recording_engine::capture
