#pragma once

// The calendar action authority ledger: decisions taken on calendar
// occurrences (committed, vetoed or still pending), each named by the aliases
// of the occurrence it covers, chained by hashes and bound to the store's
// current outbox materialization. The store only reads and verifies it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store::calendar {

// The decision id of an occurrence's origin aliases: the domain hash
// labelled "calendar-record-decision-v1" over the aliases in list order.
// None for an empty list, more than 1024 aliases, an alias that is not 64
// lowercase hexadecimal digits, or an alias that occurs twice.
std::optional<std::string> record_decision_id(std::span<const std::string> origin_aliases);

}  // namespace norvalis::store::calendar

namespace norvalis::store::calendar_authority {

using store::StoreError;

inline constexpr std::size_t kMaxAuthorities = 1024;
inline constexpr std::size_t kMaxAliasRows = 1024;
inline constexpr std::size_t kMaxAliasesPerList = 1024;
// Decided rows stop suppressing their aliases this long after they expire.
inline constexpr std::int64_t kSuppressionWindowMs = 2592000000;  // 30 days

enum class AuthorityState { Pending, Committed, Vetoed };

// "pending", "committed", "vetoed".
std::string_view authority_state_text(AuthorityState state) noexcept;

struct CalendarActionAuthorityRow {
    std::string authority_id;
    AuthorityState state = AuthorityState::Pending;
    std::int64_t start_time_ms = 0;
    std::int64_t expires_at_ms = 0;
    std::int64_t created_at_ms = 0;
    std::optional<std::int64_t> transitioned_at_ms;
    std::vector<std::string> origin_aliases;
    std::vector<std::string> claim_aliases;
    std::string row_sha256;
    // Whether the stored JSON text is the compact encoding of the list.
    bool origin_list_canonical = false;
    bool claim_list_canonical = false;
    friend bool operator==(const CalendarActionAuthorityRow&, const CalendarActionAuthorityRow&) = default;
};

struct CalendarActionAuthorityMeta {
    std::string store_instance_id;
    std::string store_lineage_id;
    std::uint64_t materialized_revision = 0;
    std::string materialized_sha256;
    std::string v9_attestation_sha256;
    std::uint64_t authority_count = 0;
    std::uint64_t alias_count = 0;
    std::string state_root_sha256;
    std::string attestation_sha256;
    friend bool operator==(const CalendarActionAuthorityMeta&, const CalendarActionAuthorityMeta&) = default;
};

// The facts that tie the ledger to the store's current materialization.
struct MaterializationBinding {
    std::string store_instance_id;
    std::string store_lineage_id;
    std::uint64_t materialized_revision = 0;
    std::string materialized_sha256;
    std::string v9_attestation_sha256;
    friend bool operator==(const MaterializationBinding&, const MaterializationBinding&) = default;
};

struct AliasCheck {
    std::uint64_t alias_count = 0;
    std::string state_root_sha256;
};

// Hashes of the ledger (all domain hashes; integers as decimal text).
std::string row_hash(const CalendarActionAuthorityRow& row);
std::string chain_step(std::string_view previous_head, std::string_view row_sha256);
// Current form, over the binding, the two counts and the state root.
std::string meta_attestation(const MaterializationBinding& binding, std::uint64_t authority_count,
                             std::uint64_t alias_count, std::string_view state_root);
// First form, written for the empty ledger before the binding existed.
std::string meta_attestation_v1(std::string_view store_instance_id, std::uint64_t authority_count,
                                std::uint64_t alias_count, std::string_view state_root);

// Every authority row in authority id order (at most 1024).
std::expected<std::vector<CalendarActionAuthorityRow>, StoreError> load_authorities(sqlite3* db);
// The meta row (missing: Sql).
std::expected<CalendarActionAuthorityMeta, StoreError> load_authority_meta(sqlite3* db);
// The binding read from the store: instance id, the journal's lineage and
// materialization (checked against the materialized attestation) and the
// stored attestation digest.
std::expected<MaterializationBinding, StoreError> read_current_binding(sqlite3* db);
// The alias rows against the authority rows and their hash chain.
std::expected<AliasCheck, StoreError> verify_aliases(sqlite3* db, std::span<const CalendarActionAuthorityRow> rows);

// Rows, meta, binding, aliases, chain and attestation; run at every open.
std::expected<void, StoreError> verify_calendar_authority(sqlite3* db);

// The sorted, duplicate-free claim aliases that committed and vetoed rows
// suppress at `now_ms`; rows that expired more than 30 days earlier and
// pending rows add nothing.
std::vector<std::string> suppressed_claim_aliases(std::span<const CalendarActionAuthorityRow> rows,
                                                  std::int64_t now_ms);

}  // namespace norvalis::store::calendar_authority
