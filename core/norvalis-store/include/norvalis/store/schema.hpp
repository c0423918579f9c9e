#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace norvalis::store {

// One step of the store's schema history: its version, its fixed name and the
// SQL it runs as one batch. The SQL text is hashed into the recorded
// checksum, so a text never changes once it has shipped.
struct SchemaMigration {
    std::int64_t version;
    std::string_view name;
    std::string_view sql;
};

inline constexpr std::int64_t SUPPORTED_SCHEMA_VERSION = 29;

// Every migration in ascending version order, 1 to 29 without gaps.
extern const std::array<SchemaMigration, 29> STORE_MIGRATIONS;

// The migration with the given version, or nullptr when there is none.
const SchemaMigration* find_migration(std::int64_t version) noexcept;

// The runner's own bookkeeping table: one row per applied migration.
inline constexpr std::string_view SCHEMA_MIGRATIONS_TABLE = "core_schema_migrations";
extern const std::string_view SCHEMA_MIGRATIONS_TABLE_SQL;

// Migration 18 creates the bound calendar meta table beside the unbound one;
// once its row is written, this batch puts it in the unbound table's place.
extern const std::string_view CALENDAR_META_SWAP_SQL;

}  // namespace norvalis::store
