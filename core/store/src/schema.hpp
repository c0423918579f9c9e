#pragma once

// The store's schema history as one table: each migration's version, its
// fixed name, the SQL text it runs as one batch and, for the migrations that
// carry data forward, its data step. The runner (migrations.hpp) walks the
// table in order; the latest version is the table's last entry.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "norvalis/store/error.hpp"

namespace norvalis::store {

struct MigrationRun;
struct SchemaMigration;

// A data step runs in the runner's transaction in place of the plain batch:
// it runs the entry's SQL text itself (run_migration_sql) at its own point,
// before or after the work it does on the data.
using MigrationStep = std::expected<void, StoreError> (*)(MigrationRun& run, const SchemaMigration& migration);

// One step of the schema history. The SQL text is hashed into the recorded
// checksum, so a text never changes once it has shipped.
struct SchemaMigration {
    std::int64_t version;
    std::string_view name;
    std::string_view sql;
    MigrationStep step = nullptr;
};

// Every migration in ascending version order, 1 to the latest without gaps.
extern const std::span<const SchemaMigration> STORE_MIGRATIONS;

// The latest version: the version of the table's last entry.
extern const std::int64_t SUPPORTED_SCHEMA_VERSION;

// The migration with the given version, or nullptr when there is none.
const SchemaMigration* find_migration(std::int64_t version) noexcept;

// The runner's own bookkeeping table: one row per applied migration.
inline constexpr std::string_view SCHEMA_MIGRATIONS_TABLE = "core_schema_migrations";
extern const std::string_view SCHEMA_MIGRATIONS_TABLE_SQL;

// Migration 18 creates the bound calendar meta table beside the unbound one;
// once its row is written, this batch puts it in the unbound table's place.
extern const std::string_view CALENDAR_META_SWAP_SQL;

}  // namespace norvalis::store
