#pragma once

// Checks the journal's readers and planners share: the one way they refuse a
// record or cursor as corrupt, and the overflow guard on 64-bit positions.

#include <cstdint>
#include <expected>
#include <limits>

#include "journal_error.hpp"

namespace norvalis::recording::journal {

inline constexpr std::uint64_t kMaxPosition = std::numeric_limits<std::uint64_t>::max();

inline std::unexpected<JournalError> corrupt() { return std::unexpected(JournalError::corrupt()); }

// Whether `a + b` wraps around.
inline bool add_overflows(std::uint64_t a, std::uint64_t b) noexcept { return a > kMaxPosition - b; }

}  // namespace norvalis::recording::journal
