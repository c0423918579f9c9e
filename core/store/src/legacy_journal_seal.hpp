#pragma once

// The version 7 move of a legacy outbox snapshot's embedded command journal
// into the external journal: every embedded command is replayed from the
// base state and must reproduce its receipt; the receipts become the
// journal's first rows, the snapshot is written back without them and the
// journal is sealed under the store lineage.

#include <expected>
#include <string>
#include <vector>

#include "norvalis/store/error.hpp"
#include "receipt_projections.hpp"

struct sqlite3;

namespace norvalis::store {

// Runs on a pristine unsealed journal with an outbox snapshot present. Gives
// the completion order the replayed commands proved: (intent id, receipt
// digest) of every command that added exactly one receipt, in replay order.
std::expected<std::vector<CompletionProofEntry>, StoreError> seal_snapshot_journal(sqlite3* db,
                                                                                   const std::string& lineage_id);

}  // namespace norvalis::store
