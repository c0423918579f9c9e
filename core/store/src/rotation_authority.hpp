#pragma once

// Two single-row ledgers that pin the outbox command journal as it stood when
// the store was upgraded: the materialized attestation (a digest over every
// fact of the sealed journal metadata and the store instance) and the
// rotation request authority (the journal's rotation source, a digest of the
// protected intents and an attestation over both). Each row is written once
// by its data step and checked against the journal at every open.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvalis/store/error.hpp"
#include "outbox_journal.hpp"

struct sqlite3;

namespace norvalis::store {

struct RotationRequestAuthority {
    std::string store_lineage_id;
    std::string protected_intent_ids_sha256;
    std::string attestation_sha256;
    std::uint64_t source_epoch = 0;
    std::uint64_t source_head_sequence = 0;
    std::uint64_t source_retained_count = 0;
    std::uint64_t source_materialized_revision = 0;
    bool source_materialized_revision_known = false;
    friend bool operator==(const RotationRequestAuthority&, const RotationRequestAuthority&) = default;
};

// The value 0 to 15 of 0-9 or a-f; nothing for any other character (A-F too).
std::optional<std::uint8_t> hex_digit_value(char c) noexcept;

// The attestation digest over the 21 journal facts and the store instance id.
std::string materialized_attestation_hash(const OutboxJournalMeta& journal, std::string_view store_instance_id);

// Plain SHA-256 of the concatenated 32-byte forms of the ids, in order. The
// ids must be 64 lowercase hexadecimal digits.
std::string rotation_request_authority_hash(std::span<const std::string> intent_ids);

// The authority's attestation over its facts and the store instance id.
std::string rotation_authority_attestation_hash(const RotationRequestAuthority& authority,
                                                std::string_view store_instance_id);

// Succeeds without reading while version 9 is not recorded; otherwise the
// row must copy the journal's lineage, materialization and head and carry
// the attestation digest of `journal` and this store.
std::expected<void, StoreError> verify_materialized_attestation(sqlite3* db, const OutboxJournalMeta& journal);

// The stored attestation digest; no row is Sql.
std::expected<std::string, StoreError> read_materialized_attestation_hash(sqlite3* db);

// Nothing while version 16 is not recorded; otherwise the checked row, bound
// to the journal's rotation source and this store.
std::expected<std::optional<RotationRequestAuthority>, StoreError> verify_rotation_request_authority(
    sqlite3* db, const OutboxJournalMeta& journal);

}  // namespace norvalis::store
