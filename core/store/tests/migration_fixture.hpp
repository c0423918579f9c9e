#pragma once

// Test helpers for the migration runner: stores made by the runner itself
// and stopped at an earlier version, history reads, and whole-file reads.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "migrations.hpp"
#include "schema_fixture.hpp"
#include "sql.hpp"

namespace norvalis::store::testing {

inline Database open_file_database(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK || !exec(db.get(), "PRAGMA foreign_keys = ON;")) return nullptr;
    return db;
}

// Runs the runner over the table's first `version` entries, in a transaction
// of its own and without the closing verifications (0 leaves a database with
// an empty history).
inline std::expected<void, StoreError> migrate_to(sqlite3* db, std::string_view path, std::int64_t version) {
    return sql::in_transaction(db, sql::Begin::Immediate, [&] {
        return apply_migrations(db, path, STORE_MIGRATIONS.first(static_cast<std::size_t>(version)));
    });
}

// A new in-memory store made by the runner itself: through a whole open to
// the current schema, or stopped after `last_version`.
inline Database migrated_memory_store(std::optional<std::int64_t> last_version = std::nullopt) {
    Database db = open_memory_database();
    auto made = last_version ? migrate_to(db.get(), ":memory:", *last_version)
                             : migrate_and_verify(db.get(), ":memory:", std::nullopt);
    EXPECT_TRUE(made.has_value()) << outcome_text(made);
    return db;
}

inline std::string corrupt_message(std::string_view kind, std::string_view reason) {
    return StoreError::corrupt_state(std::string(kind), std::string(reason)).message();
}

inline std::int64_t query_int(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
}

inline std::optional<std::string> query_text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> value;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
}

struct HistoryRow {
    std::int64_t version;
    std::string name;
    std::string checksum;
    friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

inline std::vector<HistoryRow> read_history_rows(sqlite3* db) {
    std::vector<HistoryRow> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT version, name, checksum FROM core_schema_migrations ORDER BY version", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(stmt, 0), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))});
    }
    sqlite3_finalize(stmt);
    return rows;
}

// The history the runner writes for versions 1 to `version`.
inline std::vector<HistoryRow> expected_history(std::int64_t version) {
    std::vector<HistoryRow> rows;
    for (const SchemaMigration& migration : STORE_MIGRATIONS) {
        if (migration.version > version) break;
        rows.push_back({migration.version, std::string(migration.name), migration_checksum(migration)});
    }
    return rows;
}

inline std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace norvalis::store::testing
