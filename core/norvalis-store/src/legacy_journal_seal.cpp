/*
 * Refuses to seal a snapshot journal: the call returns a corrupt-state error without touching the
 * database, so no completion order is given.
 */
#include "norvalis/store/legacy_journal_seal.hpp"

namespace norvalis::store {

std::expected<std::vector<CompletionProofEntry>, StoreError> seal_snapshot_journal(sqlite3* /*db*/,
                                                                                  const std::string& /*lineage_id*/) {
    return std::unexpected(
        StoreError::corrupt_state("outbox command journal", "legacy migration step is not available"));
}

}  // namespace norvalis::store
