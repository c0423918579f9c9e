#pragma once

// The receipt projection: a hash-chained, ordered list of every upload
// receipt of the materialized outbox snapshot, with the order in which the
// receipts were completed where that order is known, and its metadata row
// bound to the store, the journal's materialization and the attestation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/outbox/model.hpp"
#include "norvalis/store/error.hpp"
#include "outbox_journal.hpp"
#include "outbox_rows.hpp"
#include "row_readers.hpp"

struct sqlite3;

namespace norvalis::store {

struct ReceiptProjectionMeta {
    std::string store_instance_id;
    std::string store_lineage_id;
    std::string row_chain_head_sha256;
    std::string projection_state_sha256;
    std::string materialized_sha256;
    std::string v9_attestation_sha256;
    std::string attestation_sha256;
    std::uint64_t projection_high_water = 0;
    std::uint64_t completion_high_water = 0;
    std::uint64_t receipt_count = 0;
    std::uint64_t known_completion_count = 0;
    std::uint64_t materialized_revision = 0;
    friend bool operator==(const ReceiptProjectionMeta&, const ReceiptProjectionMeta&) = default;
};

// Whether a provenance carries a completion sequence (the first two do).
bool provenance_has_completion_sequence(CompletionOrderProvenance provenance) noexcept;

std::string receipt_projection_row_hash(const ReceiptProjectionRow& row, std::string_view store_instance_id,
                                        std::string_view store_lineage_id);
std::string receipt_projection_state_hash(const ReceiptProjectionMeta& meta);
std::string receipt_projection_attestation_hash(const ReceiptProjectionMeta& meta);

// The metadata row with its counts and keys checked; the text columns as stored.
std::expected<ReceiptProjectionMeta, StoreError> verify_receipt_projection_meta(sqlite3* db);

// One row's form and hash against the metadata.
std::expected<void, StoreError> verify_projection_row(const ReceiptProjectionRow& row,
                                                      const ReceiptProjectionMeta& meta);

// Succeeds without reading while version 12 is not recorded; otherwise the
// metadata must bind this store, the journal's materialization and the
// attestation, and the rows must be exactly the receipts of `materialized`
// (none without it), densely ordered and chained.
std::expected<void, StoreError> verify_receipt_projections(sqlite3* db, const OutboxJournalMeta& journal,
                                                           const std::optional<outbox::OutboxState>& materialized);

std::expected<void, StoreError> insert_receipt_projection(sqlite3* db, const ReceiptProjectionRow& row);
std::expected<void, StoreError> insert_receipt_projection_meta(sqlite3* db, const ReceiptProjectionMeta& meta);

// One entry of the completion order that a replayed legacy journal proved:
// an intent and the business digest of the receipt its command added.
using CompletionProofEntry = std::pair<std::string, std::string>;

// The version 12 data step's build and writes: one row per receipt of
// `materialized` in intent order, with its place in `proof` when the proof
// names it, then the metadata row; then verify_receipt_projections.
std::expected<void, StoreError> project_receipts(sqlite3* db, const OutboxJournalMeta& journal,
                                                 const std::optional<outbox::OutboxState>& materialized,
                                                 const std::optional<std::vector<CompletionProofEntry>>& proof);

}  // namespace norvalis::store
