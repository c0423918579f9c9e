#pragma once

// The live capture of a store last migrated at version 4 or 5: checked
// across its lease, Start, audio binding, Stop and snapshots before version
// 6 runs, and, when it is a bound-audio capture, digested into the store
// lineage that the sealed command journal carries from then on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

// Nothing without a lease, without its Start or without an audio binding;
// otherwise the 64-digit lineage digest of the live bound capture.
std::expected<std::optional<std::string>, StoreError> derive_live_capture_lineage(sqlite3* db,
                                                                                  std::int64_t last_applied);

}  // namespace norvalis::store
