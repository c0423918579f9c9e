/*
 * Shared helpers for opening a store: running SQL, reading a single value, rolling back, setting
 * the lock wait and quoting names. The readers prepare a statement, require one row and return its
 * first column as an owned value, ignoring further rows.
 */
#include "open_store_internal.hpp"

#include "local_sql.hpp"

namespace norvalis::store::open_internal {

std::expected<void, StoreError> exec(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
    return {};
}

std::expected<std::string, StoreError> first_text(sqlite3* db, std::string_view sql) {
    auto stmt = local_sql::prepare(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    return local_sql::column_text(*stmt, 0);
}

std::expected<std::int64_t, StoreError> first_int(sqlite3* db, std::string_view sql) {
    auto stmt = local_sql::prepare(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    return local_sql::column_int(*stmt, 0);
}

// Three outcomes: an error when the policy row is missing or unreadable, an empty optional for
// NULL, otherwise the text.
std::expected<std::optional<std::string>, StoreError> read_source_instance(sqlite3* db) {
    auto stmt = local_sql::prepare(db, "SELECT source_instance FROM core_sqlcipher_policy WHERE singleton=1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    // NULL is sorted out first because column_text accepts only TEXT.
    if (sqlite3_column_type(stmt->get(), 0) == SQLITE_NULL) return std::optional<std::string>{};
    auto text = local_sql::column_text(*stmt, 0);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// Returns nothing, so in_transaction can still report the error that led to it.
void rollback(sqlite3* db) noexcept { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

void set_busy_timeout(sqlite3* db, std::chrono::nanoseconds timeout) noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // SQLite takes an int of milliseconds, so longer waits are capped at INT32_MAX; fractions are
    // cut, 2.9 ms becoming 2.
    sqlite3_busy_timeout(db, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        // A quote inside the name is doubled: a"b becomes "a""b", which SQL reads as one
        // identifier.
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

}  // namespace norvalis::store::open_internal
