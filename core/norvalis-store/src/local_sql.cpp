/*
 * Thin layer over SQLite statements that turns result codes and column values into
 * `std::expected`. A statement comes from `prepare`, is advanced by `step` or `step_row`, and only
 * while it stands on a row may the column readers be used. The readers check the storage class
 * first, so SQLite's silent conversions never apply.
 */
#include "local_sql.hpp"

#include "norvalis/support/json.hpp"

namespace norvalis::store::local_sql {

std::expected<Statement, StoreError> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed explicitly because a `string_view` need not end in a NUL.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
    }
    return Statement(raw);
}

std::expected<bool, StoreError> step(sqlite3* db, const Statement& stmt) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
}

// For queries that must yield a row: running out of rows, which `step` reports as false, becomes
// an error here.
std::expected<void, StoreError> step_row(sqlite3* db, const Statement& stmt) {
    auto row = step(db, stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StoreError::sql(SqlError::no_rows()));
    return {};
}

std::string_view storage_class_name(int type) noexcept {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

namespace {
std::string column_name(const Statement& stmt, int column) {
    const char* name = sqlite3_column_name(stmt.get(), column);
    return name != nullptr ? name : "";
}
}  // namespace

std::expected<std::string, StoreError> column_text(const Statement& stmt, int column) {
    // The type has to be read before the value, since SQLite leaves it undefined after a
    // conversion.
    const int type = sqlite3_column_type(stmt.get(), column);
    if (type != SQLITE_TEXT) {
        return std::unexpected(StoreError::sql(
            SqlError::column_type(column, column_name(stmt, column), std::string(storage_class_name(type)))));
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), column));
    // Taking the byte count from SQLite keeps text with embedded NULs whole.
    std::string text(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), column)));
    // SQLite stores TEXT without checking its encoding, so malformed bytes can reach this point.
    if (!support::is_valid_utf8(text)) {
        return std::unexpected(StoreError::sql(SqlError::conversion(column, "TEXT", "invalid UTF-8")));
    }
    return text;
}

std::expected<std::int64_t, StoreError> column_int(const Statement& stmt, int column) {
    const int type = sqlite3_column_type(stmt.get(), column);
    // A REAL 1.0, a TEXT '1' or a NULL is refused, not coerced to 1 or 0.
    if (type != SQLITE_INTEGER) {
        return std::unexpected(StoreError::sql(
            SqlError::column_type(column, column_name(stmt, column), std::string(storage_class_name(type)))));
    }
    return sqlite3_column_int64(stmt.get(), column);
}

std::expected<bool, StoreError> column_bool(const Statement& stmt, int column) {
    auto value = column_int(stmt, column);
    if (!value) return std::unexpected(std::move(value.error()));
    // Any nonzero integer counts as true, so 2 and -1 do as well.
    return *value != 0;
}

}  // namespace norvalis::store::local_sql
