/*
 * Computes the digests that tie two single-row tables to the outbox journal and to one store
 * instance, and checks the stored rows against them. Both verify functions ask whether their
 * migration is recorded, read the row and the store instance id, rebuild the digest and compare.
 * The materialized check rebuilds it from the journal, the rotation check from the row's own
 * values next to a direct comparison with the journal. Read errors are passed on, while an absent
 * or mismatching row is reported as corrupt.
 */
#include "rotation_authority.hpp"

#include "instance.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/hex.hpp"
#include "row_readers.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

using ledger_common::corrupt;

constexpr std::string_view kAttestationKind = "outbox materialized attestation";
constexpr std::string_view kRotationKind = "outbox rotation request authority";

// Flags enter the digests as one-character texts. Both are literals, so the returned view does not
// dangle.
std::string_view sql_flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::optional<std::uint8_t> hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    // 'c' gives 'c' - 'a' + 10 = 12.
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

// Stored attestations are compared with this result, so the field order, the text form of the
// numbers and the domain string belong to the stored format: changing one makes existing rows fail
// verify_materialized_attestation. The "1" is a constant field and is not taken from the journal.
std::string materialized_attestation_hash(const OutboxJournalMeta& j, std::string_view store_instance_id) {
    const std::string current_epoch = format_u64_key(j.current_epoch);
    const std::string compacted = format_u64_key(j.compacted_through_sequence);
    const std::string last = format_u64_key(j.last_sequence);
    const std::string retained = format_u64_key(j.retained_count);
    const std::string retirement_epoch = format_u64_key(j.retirement_source_epoch);
    const std::string retirement_head = format_u64_key(j.retirement_source_head_sequence);
    const std::string retirement_retained = format_u64_key(j.retirement_source_retained_count);
    const std::string retirement_revision = format_u64_key(j.retirement_source_materialized_revision);
    const std::string rotation_epoch = format_u64_key(j.rotation_source_epoch);
    const std::string rotation_head = format_u64_key(j.rotation_source_head_sequence);
    const std::string rotation_retained = format_u64_key(j.rotation_source_retained_count);
    const std::string revision = format_u64_key(j.materialized_revision);
    return domain_sha256_hex("outbox-materialized-attestation-v1", {store_instance_id,
                                                                    "1",
                                                                    sql_flag(j.sealed),
                                                                    j.store_lineage_id,
                                                                    current_epoch,
                                                                    compacted,
                                                                    last,
                                                                    retained,
                                                                    sql_flag(j.legacy_protocol_retired),
                                                                    retirement_epoch,
                                                                    retirement_head,
                                                                    retirement_retained,
                                                                    retirement_revision,
                                                                    rotation_epoch,
                                                                    rotation_head,
                                                                    rotation_retained,
                                                                    j.compacted_receipt_sha256,
                                                                    j.journal_head_sha256,
                                                                    sql_flag(j.materialized_present),
                                                                    revision,
                                                                    j.materialized_sha256});
}

// Hashes the raw bytes, not the hex text. There is no error result: a character that is no
// lowercase digit counts as 0, missing digits leave zero bytes and digits after the 64th are
// ignored, so the form of the ids must be checked beforehand. An empty list gives the SHA-256 of
// empty input.
std::string rotation_request_authority_hash(std::span<const std::string> intent_ids) {
    support::Sha256 hasher;
    for (const std::string& id : intent_ids) {
        std::uint8_t bytes[32] = {};
        // The second test keeps both digits of a pair inside the id. With 64 characters the last
        // pair is 62 and 63, at i = 31.
        for (std::size_t i = 0; i < 32 && 2 * i + 1 < id.size(); ++i) {
            const auto high = hex_digit_value(id[2 * i]).value_or(0);
            const auto low = hex_digit_value(id[2 * i + 1]).value_or(0);
            // For "3f" high is 3 and low is 15, so the byte is 48 | 15 = 63.
            bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
        }
        hasher.update(std::span<const std::uint8_t>(bytes, 32));
    }
    const auto digest = hasher.finish();
    return support::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// a.attestation_sha256 is left out of the input because it holds the result, so a verifier can
// pass a fully filled record. The known flag is a field of its own: a known revision 0 and an
// unknown one give different digests.
std::string rotation_authority_attestation_hash(const RotationRequestAuthority& a, std::string_view store_instance_id) {
    const std::string epoch = format_u64_key(a.source_epoch);
    const std::string head = format_u64_key(a.source_head_sequence);
    const std::string retained = format_u64_key(a.source_retained_count);
    const std::string revision = format_u64_key(a.source_materialized_revision);
    return domain_sha256_hex("outbox-rotation-request-authority-v1",
                             {store_instance_id, a.store_lineage_id, epoch, head, retained, revision,
                              sql_flag(a.source_materialized_revision_known), a.protected_intent_ids_sha256});
}

std::expected<void, StoreError> verify_materialized_attestation(sqlite3* db, const OutboxJournalMeta& journal) {
    auto applied = migration_applied(db, 9);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return {};
    auto row = read_materialized_attestation_row(db);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(corrupt(kAttestationKind, "v9 attestation row is missing"));
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    // This digest comes from the journal, not from the row's columns. A row with the right digest
    // but differing copies would pass on the digest alone, so the copies are compared one by one
    // below.
    const std::string expected = materialized_attestation_hash(journal, *instance);
    const MaterializedAttestationRow& r = **row;
    // The integer column has to be exactly 0 or 1 to match, and the revision is compared as key
    // text, so the same number spelled differently does not match.
    const bool binds = r.store_lineage_id == journal.store_lineage_id &&
                       r.materialized_present == (journal.materialized_present ? 1 : 0) &&
                       r.materialized_revision == format_u64_key(journal.materialized_revision) &&
                       r.materialized_sha256 == journal.materialized_sha256 &&
                       r.journal_head_sha256 == journal.journal_head_sha256 && r.attestation_sha256 == expected;
    return corrupt_unless(binds, kAttestationKind,
                          "attestation does not bind lineage, materialization, and journal head");
}

std::expected<std::string, StoreError> read_materialized_attestation_hash(sqlite3* db) {
    return sql::query_text(db, "SELECT attestation_sha256 FROM outbox_materialized_attestation WHERE singleton = 1");
}

std::expected<std::optional<RotationRequestAuthority>, StoreError> verify_rotation_request_authority(
    sqlite3* db, const OutboxJournalMeta& journal) {
    auto applied = migration_applied(db, 16);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return std::nullopt;
    auto row = read_rotation_request_authority_row(db);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(corrupt(kRotationKind, "authority row is missing"));
    const RotationRequestAuthorityRow& r = **row;
    // Checked before the cast to unsigned further down, where -1 would become
    // 18446744073709551615.
    if (r.source_retained_count < 0) return std::unexpected(corrupt(kRotationKind, "source retained count is invalid"));
    auto epoch = parse_u64_key("outbox rotation authority source epoch", r.source_epoch);
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    auto head = parse_u64_key("outbox rotation authority source head", r.source_head_sequence);
    if (!head) return std::unexpected(std::move(head.error()));
    auto revision =
        parse_u64_key("outbox rotation authority source materialized revision", r.source_materialized_revision);
    if (!revision) return std::unexpected(std::move(revision.error()));
    // Checks the row's form before it is compared with the journal. A revision other than 0
    // requires the known flag: revision 7 with flag 0 is refused, while revision 0 passes with
    // either flag. A retained count of 1024 passes, 1025 does not.
    const bool well_formed =
        (r.source_materialized_revision_known == 0 || r.source_materialized_revision_known == 1) &&
        r.source_retained_count <= 1024 && (*revision == 0 || r.source_materialized_revision_known == 1) &&
        is_lowercase_sha256_hex(r.store_lineage_id) && is_lowercase_sha256_hex(r.protected_intent_ids_sha256) &&
        is_lowercase_sha256_hex(r.attestation_sha256);
    if (!well_formed) return std::unexpected(corrupt(kRotationKind, "authority row is malformed"));
    RotationRequestAuthority a;
    a.store_lineage_id = r.store_lineage_id;
    a.protected_intent_ids_sha256 = r.protected_intent_ids_sha256;
    a.attestation_sha256 = r.attestation_sha256;
    a.source_epoch = *epoch;
    a.source_head_sequence = *head;
    a.source_retained_count = static_cast<std::uint64_t>(r.source_retained_count);
    a.source_materialized_revision = *revision;
    a.source_materialized_revision_known = r.source_materialized_revision_known == 1;
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    // Four facts are compared directly with the journal. The materialized revision, its known flag
    // and the digest of the intent ids are covered here by the attestation alone, recomputed from
    // the row's values and this store's instance id.
    const bool binds = a.store_lineage_id == journal.store_lineage_id &&
                       a.source_epoch == journal.rotation_source_epoch &&
                       a.source_head_sequence == journal.rotation_source_head_sequence &&
                       a.source_retained_count == journal.rotation_source_retained_count &&
                       a.attestation_sha256 == rotation_authority_attestation_hash(a, *instance);
    if (!binds) return std::unexpected(corrupt(kRotationKind, "authority does not bind the journal rotation source"));
    return a;
}

}  // namespace norvalis::store
