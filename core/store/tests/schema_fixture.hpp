#pragma once

// Test helper: databases laid out as the store's schema had them at a given
// version, for tests of the code that reads, migrates and verifies them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "norvalis/store/error.hpp"
#include "norvalis/support/hash.hpp"
#include "schema.hpp"

namespace norvalis::store::testing {

struct DatabaseCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// "ok", or the error's message: lets a table of cases compare outcomes as text.
template <class T>
std::string outcome_text(const std::expected<T, StoreError>& result) {
    return result ? std::string("ok") : result.error().message();
}

// The checksum the migration runner records for a migration.
inline std::string migration_checksum(const SchemaMigration& migration) { return support::fnv1a64_hex(migration.sql); }

// Runs one batch of SQL; the error is SQLite's message.
inline std::expected<void, std::string> exec(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

// A fresh private in-memory database with foreign keys enforced, as every
// store connection runs. Null when SQLite cannot open one.
inline Database open_memory_database() {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK || !exec(db.get(), "PRAGMA foreign_keys = ON;")) return nullptr;
    return db;
}

// Called after the SQL of each migration, before it is recorded (and, for
// 18, before the bound calendar meta table replaces the unbound one): the
// place where a fixture writes what the runner's data step for that version
// would write.
using AfterMigration = std::function<std::expected<void, std::string>(sqlite3* db, std::int64_t version)>;

// Brings an empty database to schema version `version` (0 to 29) the way the
// migration runner lays it out: the bookkeeping table, then texts 1 to
// `version` in order, each recorded with its name and checksum, and after
// text 18 the swap of the calendar meta table. Rows that data steps write
// (the sealed journal of 7; the singleton rows of 9, 12, 14, 15, 16, 18) are
// not written here: pass `after` to write them. `user_version` is left alone.
inline std::expected<void, std::string> build_schema_version(sqlite3* db, std::int64_t version,
                                                             const AfterMigration& after = {}) {
    if (version < 0 || version > SUPPORTED_SCHEMA_VERSION) {
        return std::unexpected("no schema version " + std::to_string(version));
    }
    if (auto created = exec(db, SCHEMA_MIGRATIONS_TABLE_SQL); !created) {
        return std::unexpected("bookkeeping table: " + created.error());
    }
    for (const SchemaMigration& migration : STORE_MIGRATIONS) {
        if (migration.version > version) break;
        const std::string where = "migration " + std::to_string(migration.version) + ": ";
        if (auto applied = exec(db, migration.sql); !applied) return std::unexpected(where + applied.error());
        if (after) {
            if (auto stepped = after(db, migration.version); !stepped) {
                return std::unexpected(where + stepped.error());
            }
        }
        if (migration.version == 18) {
            if (auto swapped = exec(db, CALENDAR_META_SWAP_SQL); !swapped) {
                return std::unexpected(where + swapped.error());
            }
        }
        sqlite3_stmt* insert = nullptr;
        int rc = sqlite3_prepare_v2(db,
                                    "INSERT INTO core_schema_migrations(version, name, checksum) "
                                    "VALUES (?1, ?2, ?3)",
                                    -1, &insert, nullptr);
        if (rc == SQLITE_OK) {
            const std::string checksum = migration_checksum(migration);
            sqlite3_bind_int64(insert, 1, migration.version);
            sqlite3_bind_text(insert, 2, migration.name.data(), static_cast<int>(migration.name.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, checksum.data(), static_cast<int>(checksum.size()), SQLITE_TRANSIENT);
            rc = sqlite3_step(insert);
        }
        sqlite3_finalize(insert);
        if (rc != SQLITE_DONE) return std::unexpected(where + "record: " + sqlite3_errmsg(db));
    }
    return {};
}

// An in-memory database at schema version `version`, or why it could not be
// built.
inline std::expected<Database, std::string> memory_database_at(std::int64_t version, const AfterMigration& after = {}) {
    Database db = open_memory_database();
    if (!db) return std::unexpected(std::string("cannot open an in-memory database"));
    if (auto built = build_schema_version(db.get(), version, after); !built) return std::unexpected(built.error());
    return db;
}

}  // namespace norvalis::store::testing
