#pragma once

// The compare-and-swap on the 32-bit state words that the capture path and
// the handoff share with their callbacks.

#include <atomic>
#include <cstdint>

namespace ostrel {

// Sets `word` to `to` if it holds `from`; true when it did. Sequentially
// consistent, as every other access to these words is.
inline bool compareAndSwap(std::atomic<std::int32_t>& word, std::int32_t from, std::int32_t to) {
    return word.compare_exchange_strong(from, to, std::memory_order_seq_cst);
}

}  // namespace ostrel
