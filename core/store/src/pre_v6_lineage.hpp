#pragma once

// The live capture of a store last migrated at version 4 or 5: checked
// across its lease, Start, audio binding, Stop and snapshots before version
// 6 runs, and, when it is a bound-audio capture, digested into the store
// lineage that the sealed command journal carries from then on.

#include <expected>
#include <optional>
#include <string>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

// Nothing without a lease, without its Start, without an audio binding, or
// once the bound capture's Stop carries its terminal event; otherwise the
// 64-digit lineage digest of the live bound capture. Runs after the SQL of
// version 5 in the same transaction, so the bound Stop links are readable
// (for a store that was at 4, as version 5 filled them). CorruptState kind
// "pre-v6 store lineage" for a capture whose ledgers disagree; the errors
// of the ledger readers and verifiers it calls pass through unchanged.
std::expected<std::optional<std::string>, StoreError> derive_live_capture_lineage(sqlite3* db);

}  // namespace norvalis::store
