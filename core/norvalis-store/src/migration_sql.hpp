#pragma once

// Statement helpers and the small journal reads shared by the migration
// runner, its data steps, the accidental-v14 repair and the calendar
// authority ledger. Internal to the store.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local_sql.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::migration_sql {

inline constexpr std::string_view kZeroDigest = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kZeroKey = "00000000000000000000";

// A statement parameter: NULL, an INTEGER or TEXT.
using Param = std::variant<std::monostate, std::int64_t, std::string_view>;

// Runs one batch of statements.
std::expected<void, StoreError> exec_batch(sqlite3* db, std::string_view sql);

// Prepares `sql` and binds `params` as ?1, ?2 ...
std::expected<local_sql::Statement, StoreError> prepare_bound(sqlite3* db, std::string_view sql,
                                                              std::initializer_list<Param> params);

// Runs a writing statement to its end; the number of rows it changed.
std::expected<int, StoreError> execute(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {});

// The first column of the one row a query returns, as a boolean / integer.
std::expected<bool, StoreError> query_bool(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {});
std::expected<std::int64_t, StoreError> query_int(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<Param> params = {});

// The outbox command journal metadata, with keys parsed and counts checked
// to be non-negative; the flags as stored (0 or 1).
struct JournalFacts {
    bool sealed = false;
    std::string store_lineage_id;
    std::uint64_t current_epoch = 0;
    std::uint64_t compacted_through_sequence = 0;
    std::uint64_t last_sequence = 0;
    std::uint64_t retained_count = 0;
    bool legacy_protocol_retired = false;
    std::uint64_t retirement_source_epoch = 0;
    std::uint64_t retirement_source_head_sequence = 0;
    std::uint64_t retirement_source_retained_count = 0;
    std::uint64_t retirement_source_materialized_revision = 0;
    std::uint64_t rotation_source_epoch = 0;
    std::uint64_t rotation_source_head_sequence = 0;
    std::uint64_t rotation_source_retained_count = 0;
    std::string compacted_receipt_sha256;
    std::string journal_head_sha256;
    bool materialized_present = false;
    std::uint64_t materialized_revision = 0;
    std::string materialized_sha256;
};

// The `outbox_command_journal_meta` singleton. A missing table or row is Sql;
// a malformed key is CorruptState of kind "outbox command journal".
std::expected<JournalFacts, StoreError> read_journal_facts(sqlite3* db);

// The digest that `outbox_materialized_attestation` carries for a journal
// and a store instance: every fact of the metadata, in column order.
std::string materialized_attestation_digest(const JournalFacts& journal, std::string_view store_instance_id);

// `attestation_sha256` of the `outbox_materialized_attestation` singleton;
// Sql when the row is missing.
std::expected<std::string, StoreError> read_materialized_attestation_sha256(sqlite3* db);

// Checks the materialized attestation row against the journal (nothing to
// check before version 9 is recorded). CorruptState of kind "outbox
// materialized attestation" when the row is missing or does not match.
std::expected<void, StoreError> check_materialized_attestation(sqlite3* db, const JournalFacts& journal);

}  // namespace norvalis::store::migration_sql
