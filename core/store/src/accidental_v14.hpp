#pragma once

// An earlier, narrower form of migration 14 created the two legacy outbox
// authority tables in another shape and recorded itself with a checksum of
// its own. Such a store is rolled back to version 13 (and then migrated as
// usual) only when it is provably empty and untouched.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

// The SQL of the earlier migration 14: the schema the repair compares with.
extern const std::string_view ACCIDENTAL_V14_REFERENCE_SQL;

// One schema object of the two authority tables, its SQL in canonical form.
struct SchemaObjectRow {
    std::string type;
    std::string name;
    std::string tbl_name;
    std::string sql;
    friend bool operator==(const SchemaObjectRow&, const SchemaObjectRow&) = default;
};

// The text with white space and double quotes outside single-quoted
// literals dropped and ASCII capitals outside them folded to lower case.
std::string canonical_sql_text(std::string_view sql);

// The schema objects of `outbox_legacy_intent_authority_events` and
// `outbox_legacy_intent_authority_meta`, ordered by type, then name.
std::expected<std::vector<SchemaObjectRow>, StoreError> read_legacy_authority_schema(sqlite3* db);

// Proves the store empty (no application artifacts beside it, integrity,
// the earlier schema, no durable state, the pristine attestation) and drops
// the two tables and the version-14 record. Failures are
// MigrationDrift(14, ...); SQLite failures Sql.
std::expected<void, StoreError> repair_accidental_v14(sqlite3* db, std::string_view database_path,
                                                      std::int64_t last_applied_version);

}  // namespace norvalis::store
