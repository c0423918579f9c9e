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
#include "norvalis/store/outbox_journal.hpp"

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

// The checked outbox command journal metadata.
using JournalFacts = OutboxJournalMeta;

// `store::read_outbox_journal_meta`: a missing table or row is Sql, a
// malformed or inconsistent row CorruptState of kind "outbox command journal".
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
