/*
 * Builds and checks a hash-chained table that gives each outbox receipt an ordinal and, where it
 * is known, a completion sequence. project_receipts derives the rows and one metadata record from
 * the materialized state, inserts them and ends in verify_receipt_projections, which compares the
 * stored data with the rest of the store. The hashes build on each other: a row's hash covers the
 * previous row's, the state hash covers the chain head and the counters, and the attestation hash
 * covers the state hash and the materialization it belongs to. A mismatch is reported as
 * corruption and is not repaired.
 */
#include "receipt_projections.hpp"

#include <limits>
#include <map>
#include <set>

#include "instance.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "rotation_authority.hpp"
#include "snapshots.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

constexpr std::string_view kProjectionKind = "outbox receipt projection";

using ledger_common::corrupt;

// SQLite integers are signed 64-bit, so counts and row limits above this value cannot be bound to
// a statement.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

// Decides whether a row must carry a sequence. The verifiers require an exact match both ways: a
// row of LegacyOrderUnknown with a sequence is as invalid as a row of these two kinds without one.
bool provenance_has_completion_sequence(CompletionOrderProvenance provenance) noexcept {
    return provenance == CompletionOrderProvenance::StoreObservedSingleReceipt ||
           provenance == CompletionOrderProvenance::LegacyEmbeddedCommandOrder;
}

std::string receipt_projection_row_hash(const ReceiptProjectionRow& row, std::string_view store_instance_id,
                                        std::string_view store_lineage_id) {
    const std::string ordinal = format_u64_key(row.projection_ordinal);
    // A missing sequence is hashed as a word, so the field list keeps its length and order. In the
    // table itself it is stored as NULL.
    const std::string sequence = row.completion_sequence ? format_u64_key(*row.completion_sequence) : "unknown";
    // The leading label keeps hashes of different record kinds apart. Changing the label, the
    // fields or their order would make existing rows fail verification. The instance and lineage
    // ids tie the row to one store, so a row copied from another store does not match.
    return domain_sha256_hex("outbox-receipt-projection-row-v1",
                             {store_instance_id, store_lineage_id, ordinal, row.intent_id, row.receipt_sha256, sequence,
                              completion_order_provenance_text(row.order_provenance), row.previous_projection_sha256});
}

// Covers the counters and the chain head but nothing about the materialization, which the
// attestation hash adds.
std::string receipt_projection_state_hash(const ReceiptProjectionMeta& m) {
    const std::string projection = format_u64_key(m.projection_high_water);
    const std::string completion = format_u64_key(m.completion_high_water);
    const std::string receipts = format_u64_key(m.receipt_count);
    const std::string known = format_u64_key(m.known_completion_count);
    return domain_sha256_hex(
        "outbox-receipt-projection-state-v1",
        {m.store_instance_id, m.store_lineage_id, projection, completion, receipts, known, m.row_chain_head_sha256});
}

// Takes projection_state_sha256 as it stands in the record, so that field must be filled in before
// this call. When verifying, the attestation proves the counters only together with a recomputed
// state hash.
std::string receipt_projection_attestation_hash(const ReceiptProjectionMeta& m) {
    const std::string revision = format_u64_key(m.materialized_revision);
    return domain_sha256_hex("outbox-receipt-projection-attestation-v1",
                             {m.store_instance_id, m.store_lineage_id, m.projection_state_sha256, revision,
                              m.materialized_sha256, m.v9_attestation_sha256});
}

// Checks presence, sign and number format only. Hashes and the agreement with journal and receipts
// are left to verify_receipt_projections.
std::expected<ReceiptProjectionMeta, StoreError> verify_receipt_projection_meta(sqlite3* db) {
    auto row = read_receipt_projection_meta_row(db);
    if (!row) return std::unexpected(std::move(row.error()));
    // An absent record counts as corruption, so this should be called only for a store on which
    // migration 12 has been applied.
    if (!*row) return std::unexpected(corrupt(kProjectionKind, "v12 projection metadata is missing"));
    const ReceiptProjectionMetaRow& r = **row;
    // Both signs must be checked before the casts to unsigned below, where -1 would turn into
    // 18446744073709551615.
    if (r.receipt_count < 0) return std::unexpected(corrupt(kProjectionKind, "receipt count is invalid"));
    if (r.known_completion_count < 0)
        return std::unexpected(corrupt(kProjectionKind, "known completion count is invalid"));
    auto projection = parse_u64_key("receipt projection high water", r.projection_high_water);
    if (!projection) return std::unexpected(std::move(projection.error()));
    auto completion = parse_u64_key("receipt completion high water", r.completion_high_water);
    if (!completion) return std::unexpected(std::move(completion.error()));
    auto revision = parse_u64_key("receipt projection materialization", r.materialized_revision);
    if (!revision) return std::unexpected(std::move(revision.error()));
    ReceiptProjectionMeta m;
    m.store_instance_id = r.store_instance_id;
    m.store_lineage_id = r.store_lineage_id;
    m.row_chain_head_sha256 = r.row_chain_head_sha256;
    m.projection_state_sha256 = r.projection_state_sha256;
    m.materialized_sha256 = r.materialized_sha256;
    m.v9_attestation_sha256 = r.v9_attestation_sha256;
    m.attestation_sha256 = r.attestation_sha256;
    m.projection_high_water = *projection;
    m.completion_high_water = *completion;
    m.receipt_count = static_cast<std::uint64_t>(r.receipt_count);
    m.known_completion_count = static_cast<std::uint64_t>(r.known_completion_count);
    m.materialized_revision = *revision;
    return m;
}

// Judges a row by itself, with the store ids from the metadata. The previous hash is checked for
// its form only, so success says nothing about the row's place in the chain or whether its receipt
// exists.
std::expected<void, StoreError> verify_projection_row(const ReceiptProjectionRow& row, const ReceiptProjectionMeta& m) {
    const bool valid =
        row.projection_ordinal != 0 && is_lowercase_sha256_hex(row.intent_id) &&
        is_lowercase_sha256_hex(row.receipt_sha256) && is_lowercase_sha256_hex(row.previous_projection_sha256) &&
        is_lowercase_sha256_hex(row.projection_sha256) &&
        row.completion_sequence.has_value() == provenance_has_completion_sequence(row.order_provenance) &&
        row.projection_sha256 == receipt_projection_row_hash(row, m.store_instance_id, m.store_lineage_id);
    return corrupt_unless(valid, kProjectionKind, "projection row identity or hash is invalid");
}

std::expected<void, StoreError> verify_receipt_projections(sqlite3* db, const OutboxJournalMeta& journal,
                                                           const std::optional<outbox::OutboxState>& materialized) {
    auto applied = migration_applied(db, 12);
    if (!applied) return std::unexpected(std::move(applied.error()));
    // Without migration 12 there is nothing to compare, so this counts as success.
    if (!*applied) return {};
    auto meta = verify_receipt_projection_meta(db);
    if (!meta) return std::unexpected(std::move(meta.error()));
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    auto attestation = read_materialized_attestation_hash(db);
    if (!attestation) return std::unexpected(std::move(attestation.error()));
    // Stays empty when there is no materialized state; the metadata must then state a receipt
    // count of zero.
    ReceiptSet receipts;
    if (materialized) {
        auto set = receipt_set(*materialized);
        if (!set) return std::unexpected(std::move(set.error()));
        receipts = std::move(*set);
    }

    const ReceiptProjectionMeta& m = *meta;
    // Ordinals and known sequences both run from 1 without gaps, so each high water must equal its
    // count. Three receipts of which two have a known order give 3 and 3 for the projection, 2 and
    // 2 for completion. The journal and attestation comparisons catch metadata left over from an
    // earlier materialization, even when its own hashes are consistent.
    const bool binds =
        m.store_instance_id == *instance && m.store_lineage_id == journal.store_lineage_id &&
        m.projection_high_water == m.receipt_count && m.completion_high_water == m.known_completion_count &&
        m.materialized_revision == journal.materialized_revision &&
        m.materialized_sha256 == journal.materialized_sha256 && m.v9_attestation_sha256 == *attestation &&
        receipt_projection_state_hash(m) == m.projection_state_sha256 &&
        receipt_projection_attestation_hash(m) == m.attestation_sha256 &&
        is_lowercase_sha256_hex(m.row_chain_head_sha256) && receipts.size() == m.receipt_count;
    if (!binds) {
        return std::unexpected(
            corrupt(kProjectionKind, "v12 metadata does not bind current store and materialization authority"));
    }
    // Tested before the addition below, which could otherwise wrap to a limit of zero.
    if (receipts.size() == std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(corrupt(kProjectionKind, "row limit overflowed"));
    }
    // Asking for one row more than expected reveals a surplus without reading an arbitrarily long
    // table: for 3 receipts the limit is 4, and a fourth row fails the size check.
    const std::uint64_t limit = static_cast<std::uint64_t>(receipts.size()) + 1;
    if (limit > static_cast<std::uint64_t>(kInt64Max))
        return std::unexpected(corrupt(kProjectionKind, "row limit is not representable"));
    auto stored = read_receipt_projection_rows(db, static_cast<std::int64_t>(limit));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->size() > receipts.size())
        return std::unexpected(corrupt(kProjectionKind, "row count exceeds attested capacity"));
    // The metadata count was already found equal to the number of receipts, so what is left to
    // catch here is missing rows.
    if (stored->size() != m.receipt_count) {
        return std::unexpected(corrupt(kProjectionKind, "projection row count disagrees with metadata"));
    }

    // The walk expects rows in ordinal order, starting at 1, with kZeroDigest as the first row's
    // previous hash. project_receipts starts from the same values; the two must stay in step.
    std::uint64_t expected_ordinal = 1;
    std::string chain(kZeroDigest);
    std::set<std::string> seen_intents;
    std::set<std::uint64_t> seen_sequences;
    for (const StoredReceiptProjectionRow& stored_row : *stored) {
        auto decoded = decode_receipt_projection_row(stored_row);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        const ReceiptProjectionRow& row = *decoded;
        const auto receipt = receipts.find(row.intent_id);
        // The order of the terms matters: the lookup result is tested against end() before it is
        // dereferenced, and the insert into seen_intents doubles as the test for a repeated
        // intent. The row's own hash needs no format check because it is compared with a freshly
        // computed one.
        const bool valid =
            row.projection_ordinal == expected_ordinal && is_lowercase_sha256_hex(row.intent_id) &&
            is_lowercase_sha256_hex(row.receipt_sha256) && receipt != receipts.end() &&
            receipt->second == row.receipt_sha256 && seen_intents.insert(row.intent_id).second &&
            row.previous_projection_sha256 == chain &&
            row.completion_sequence.has_value() == provenance_has_completion_sequence(row.order_provenance) &&
            row.projection_sha256 == receipt_projection_row_hash(row, m.store_instance_id, m.store_lineage_id);
        if (!valid) {
            return std::unexpected(
                corrupt(kProjectionKind, "projection row identity, receipt digest, or hash chain is invalid"));
        }
        if (row.completion_sequence) {
            // Sequences count from 1, so zero is never valid. Distinct, nonzero values are also
            // what the density test after the loop relies on.
            if (*row.completion_sequence == 0 || !seen_sequences.insert(*row.completion_sequence).second) {
                return std::unexpected(corrupt(kProjectionKind, "completion sequence is zero or duplicated"));
            }
        }
        // The next row must name this hash as its predecessor, so a removed, reordered or altered
        // row breaks the chain at that point or at the final head comparison.
        chain = row.projection_sha256;
        if (expected_ordinal == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(corrupt(kProjectionKind, "projection ordinal overflowed during validation"));
        }
        ++expected_ordinal;
    }
    // The sequences are distinct and nonzero: they are exactly 1..high water
    // when there are high-water many of them and none lies above it.
    const bool dense = seen_intents.size() == receipts.size() && seen_sequences.size() == m.completion_high_water &&
                       (seen_sequences.empty() || *seen_sequences.rbegin() == m.completion_high_water) &&
                       chain == m.row_chain_head_sha256;
    return corrupt_unless(dense, kProjectionKind, "projection rows are not a complete dense receipt authority");
}

std::expected<void, StoreError> insert_receipt_projection(sqlite3* db, const ReceiptProjectionRow& row) {
    const std::string ordinal = format_u64_key(row.projection_ordinal);
    // A named string, because the values below only view it and it must outlive the execute call.
    // When there is no sequence it goes unused and NULL is bound.
    const std::string sequence = row.completion_sequence ? format_u64_key(*row.completion_sequence) : std::string();
    auto inserted =
        sql::execute(db,
                     "INSERT INTO outbox_receipt_projections(\n"
                     "            projection_ordinal, intent_id, receipt_sha256,\n"
                     "            completion_sequence, order_provenance,\n"
                     "            previous_projection_sha256, projection_sha256\n"
                     "         ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     {std::string_view(ordinal), std::string_view(row.intent_id), std::string_view(row.receipt_sha256),
                      row.completion_sequence ? sql::Value(std::string_view(sequence)) : sql::null,
                      completion_order_provenance_text(row.order_provenance),
                      std::string_view(row.previous_projection_sha256), std::string_view(row.projection_sha256)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

std::expected<void, StoreError> insert_receipt_projection_meta(sqlite3* db, const ReceiptProjectionMeta& m) {
    // Checked before the casts below, since a larger count would become negative and be refused
    // when read back.
    if (m.receipt_count > static_cast<std::uint64_t>(kInt64Max)) {
        return std::unexpected(corrupt(kProjectionKind, "receipt count is not representable"));
    }
    if (m.known_completion_count > static_cast<std::uint64_t>(kInt64Max)) {
        return std::unexpected(corrupt(kProjectionKind, "completion count is not representable"));
    }
    // High waters and the revision are written as formatted keys, not integers, so they are not
    // bound by the signed range that limits the two counts.
    const std::string projection = format_u64_key(m.projection_high_water);
    const std::string completion = format_u64_key(m.completion_high_water);
    const std::string revision = format_u64_key(m.materialized_revision);
    auto inserted =
        sql::execute(db,
                     "INSERT INTO outbox_receipt_projection_meta(\n"
                     "            singleton, store_instance_id, store_lineage_id,\n"
                     "            projection_high_water, completion_high_water,\n"
                     "            receipt_count, known_completion_count,\n"
                     "            row_chain_head_sha256, projection_state_sha256,\n"
                     "            materialized_revision, materialized_sha256,\n"
                     "            v9_attestation_sha256, attestation_sha256\n"
                     "         ) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                     {std::string_view(m.store_instance_id), std::string_view(m.store_lineage_id),
                      std::string_view(projection), std::string_view(completion),
                      static_cast<std::int64_t>(m.receipt_count), static_cast<std::int64_t>(m.known_completion_count),
                      std::string_view(m.row_chain_head_sha256), std::string_view(m.projection_state_sha256),
                      std::string_view(revision), std::string_view(m.materialized_sha256),
                      std::string_view(m.v9_attestation_sha256), std::string_view(m.attestation_sha256)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

// The journal and the materialized state must belong together, because the closing check compares
// the new metadata with both. No transaction is opened here, so rows inserted before a failure
// remain unless the caller rolls them back.
std::expected<void, StoreError> project_receipts(sqlite3* db, const OutboxJournalMeta& journal,
                                                 const std::optional<outbox::OutboxState>& materialized,
                                                 const std::optional<std::vector<CompletionProofEntry>>& proof) {
    ReceiptSet receipts;
    if (materialized) {
        auto set = receipt_set(*materialized);
        if (!set) return std::unexpected(std::move(set.error()));
        receipts = std::move(*set);
    }
    std::map<std::string, std::uint64_t> sequences;
    // The position in the proof becomes the completion sequence, starting at 1. Each entry must
    // name an existing receipt with the same digest, and only once. The reverse is not required:
    // receipts that the proof leaves out get an unknown order.
    if (proof) {
        std::uint64_t position = 0;
        for (const auto& [intent_id, digest] : *proof) {
            ++position;
            const auto receipt = receipts.find(intent_id);
            if (receipt == receipts.end() || receipt->second != digest ||
                !sequences.emplace(intent_id, position).second) {
                return std::unexpected(
                    corrupt(kProjectionKind, "legacy embedded completion proof disagrees with materialized receipts"));
            }
        }
    }
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));

    std::vector<ReceiptProjectionRow> rows;
    std::string chain(kZeroDigest);
    std::uint64_t ordinal = 0;
    std::uint64_t known = 0;
    // Ordinals follow the iteration order of the receipt set, not the order of completion. If the
    // set yields A before B and the proof lists B before A, then A gets ordinal 1 with sequence 2,
    // and B gets ordinal 2 with sequence 1.
    for (const auto& [intent_id, digest] : receipts) {
        if (ordinal == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(corrupt(kProjectionKind, "initial projection ordinal overflowed"));
        }
        ++ordinal;
        ReceiptProjectionRow row;
        row.projection_ordinal = ordinal;
        row.intent_id = intent_id;
        row.receipt_sha256 = digest;
        const auto sequence = sequences.find(intent_id);
        if (sequence != sequences.end()) {
            row.completion_sequence = sequence->second;
            row.order_provenance = CompletionOrderProvenance::LegacyEmbeddedCommandOrder;
            // Since every proof entry matched a distinct receipt, this ends up equal to the
            // proof's length, so the assigned sequences are exactly 1 to known and it can serve as
            // the high water as well.
            ++known;
        } else {
            row.order_provenance = CompletionOrderProvenance::LegacyOrderUnknown;
        }
        // The link must be set before the row is hashed, because the row hash covers it.
        row.previous_projection_sha256 = chain;
        row.projection_sha256 = receipt_projection_row_hash(row, *instance, journal.store_lineage_id);
        chain = row.projection_sha256;
        rows.push_back(std::move(row));
    }

    auto attestation = read_materialized_attestation_hash(db);
    if (!attestation) return std::unexpected(std::move(attestation.error()));
    ReceiptProjectionMeta m;
    m.store_instance_id = *instance;
    m.store_lineage_id = journal.store_lineage_id;
    m.projection_high_water = rows.size();
    m.receipt_count = rows.size();
    m.completion_high_water = known;
    m.known_completion_count = known;
    m.row_chain_head_sha256 = chain;
    m.materialized_revision = journal.materialized_revision;
    m.materialized_sha256 = journal.materialized_sha256;
    m.v9_attestation_sha256 = *attestation;
    // These two come last and in this order: the state hash reads the counters and the chain head,
    // and the attestation hash reads the state hash just stored.
    m.projection_state_sha256 = receipt_projection_state_hash(m);
    m.attestation_sha256 = receipt_projection_attestation_hash(m);
    for (const ReceiptProjectionRow& row : rows) {
        if (auto ok = insert_receipt_projection(db, row); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = insert_receipt_projection_meta(db, m); !ok) return std::unexpected(std::move(ok.error()));
    // Runs the new data through the same check as any later verification. That check returns
    // success at once if migration_applied does not yet report 12, so the read-back depends on the
    // migration being recorded first.
    return verify_receipt_projections(db, journal, materialized);
}

}  // namespace norvalis::store
