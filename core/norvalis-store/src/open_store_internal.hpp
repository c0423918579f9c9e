#pragma once

// Pieces shared by the store open, the memory stores and the encrypted move.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "norvalis/store/error.hpp"

namespace norvalis::store::open_internal {

// Runs SQL without results; a failure is Sql.
std::expected<void, StoreError> exec(sqlite3* db, std::string_view sql);

// The first column of the first row as text (no row: Sql).
std::expected<std::string, StoreError> first_text(sqlite3* db, std::string_view sql);
std::expected<std::int64_t, StoreError> first_int(sqlite3* db, std::string_view sql);

// `source_instance` of the policy row: absent when NULL.
std::expected<std::optional<std::string>, StoreError> read_source_instance(sqlite3* db);

// "ROLLBACK", its failure ignored.
void rollback(sqlite3* db) noexcept;

// A transaction body between "BEGIN <mode>" and "COMMIT", rolled back when
// anything fails.
template <class Body>
std::expected<void, StoreError> in_transaction(sqlite3* db, std::string_view begin, Body&& body) {
    if (auto begun = exec(db, begin); !begun) return begun;
    if (auto done = body(); !done) {
        rollback(db);
        return done;
    }
    if (auto committed = exec(db, "COMMIT"); !committed) {
        rollback(db);
        return committed;
    }
    return {};
}

void set_busy_timeout(sqlite3* db, std::chrono::nanoseconds timeout) noexcept;

// A schema object name as a double-quoted identifier.
std::string quote_identifier(std::string_view name);

// The two steps of the open that live with the schema runner and the
// calendar ledger.
std::expected<void, StoreError> run_migrations(sqlite3* db, std::string_view database_path,
                                               std::optional<std::string_view> source_instance);
std::expected<void, StoreError> verify_calendar(sqlite3* db);

}  // namespace norvalis::store::open_internal
