/*
 * Runs SQL on a SQLite connection and turns result codes and column values into std::expected
 * results. A call prepares a Statement or borrows a kept one, binds the parameters, steps it and
 * hands the Row to a reader; releasing the Statement then finalizes it, or resets it for its next
 * use. A Row only points at the running statement, so values must be taken from it before the next
 * step. SQLite keeps its error details and change count on the connection, where later calls
 * replace them, so both are read right after the call they belong to.
 */
#include "sql.hpp"

#include <algorithm>
#include <climits>

#include <sqlite3.h>

#include "norvalis/support/json.hpp"

namespace norvalis::store::sql {

namespace {

StoreError connection_error(sqlite3* db, int rc) { return StoreError::sql(SqlError::from_connection(db, rc)); }

std::string_view storage_class_name(int type) noexcept {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        // SQLITE_NULL is the one remaining storage class and lands here.
        default: return "NULL";
    }
}

// Binds the values by position. More values than the statement has parameters fail with SQLite's
// range error, while parameters left without a value read as NULL.
std::expected<void, StoreError> bind(sqlite3* db, sqlite3_stmt* stmt, Params params) {
    int index = 0;
    for (const Value& value : params.values()) {
        // SQLite numbers parameters from 1, so the index is raised before it is used.
        ++index;
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            rc = sqlite3_bind_int64(stmt, index, *number);
        } else if (const auto* text = std::get_if<std::string_view>(&value)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need not outlive
            // this call even though the statement is stepped later.
            rc = sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(stmt, index);
        }
        if (rc != SQLITE_OK) return std::unexpected(connection_error(db, rc));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Row

SqlError Row::type_error(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    // SQLite can return a null name, for instance when memory runs out, and an empty name then
    // stands in for it.
    return SqlError::column_type(column, name != nullptr ? name : "", storage_class(column));
}

bool Row::is_null(int column) const noexcept { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Row::storage_class(int column) const {
    // Still gives the original class after a read, because the typed readers check the class first
    // and so never make SQLite convert the column.
    return std::string(storage_class_name(sqlite3_column_type(stmt_, column)));
}

std::expected<std::string, SqlError> Row::text(int column) const {
    // The class is checked before the value is fetched, since sqlite3_column_text would turn an
    // INTEGER 5 into the text "5" instead of failing.
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(type_error(column));
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The length is asked for after the text, so it counts the bytes of the UTF-8 form just
    // fetched. Passing it explicitly also keeps text after an embedded NUL.
    std::string value(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    if (!support::is_valid_utf8(value)) return std::unexpected(SqlError::conversion(column, "TEXT", "invalid UTF-8"));
    return value;
}

std::expected<std::optional<std::string>, SqlError> Row::optional_text(int column) const {
    if (is_null(column)) return std::optional<std::string>();
    auto value = text(column);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
}

std::expected<std::int64_t, SqlError> Row::integer(int column) const {
    // Without this check SQLite would convert silently: NULL would read as 0 and the text "12abc"
    // as 12.
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(type_error(column));
    return sqlite3_column_int64(stmt_, column);
}

std::expected<std::uint64_t, SqlError> Row::non_negative_integer(int column) const {
    auto value = integer(column);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value < 0) return std::unexpected(SqlError::out_of_range(column, *value));
    return static_cast<std::uint64_t>(*value);
}

std::expected<bool, SqlError> Row::boolean(int column) const {
    auto value = integer(column);
    if (!value) return std::unexpected(std::move(value.error()));
    // Not limited to 0 and 1: a stored 2 or -1 also reads as true.
    return *value != 0;
}

std::expected<std::vector<std::uint8_t>, SqlError> Row::blob(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::unexpected(type_error(column));
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    // SQLite returns a null pointer for a BLOB of length zero, which is a valid empty value here
    // and not an error.
    if (bytes == nullptr) return std::vector<std::uint8_t>();
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// ---------------------------------------------------------------------------
// Statement

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept {
    if (!kept) {
        sqlite3_finalize(stmt);
        return;
    }
    // The reset ends the read that the statement holds open, and clearing the bindings keeps one
    // use's values from reaching the next. The reset's result code is ignored because it only
    // repeats a failure that step has already reported.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

KeptStatements::~KeptStatements() {
    // No Statement borrowed from this object may still be alive here, since its release would
    // reset a statement that has been finalized.
    for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
}

// Looks the SQL up by its exact text, so a different space makes a second entry. The connection is
// not part of the key, so one KeptStatements belongs to one connection. Two live uses of the same
// text would share one sqlite3_stmt, so a reader must not run the same kept query again while its
// row is open.
std::expected<Statement, StoreError> Statement::kept(sqlite3* db, KeptStatements& kept, std::string_view sql,
                                                     Params params) {
    auto found = std::find_if(kept.statements_.begin(), kept.statements_.end(),
                              [&](const auto& entry) { return entry.first == sql; });
    if (found == kept.statements_.end()) {
        sqlite3_stmt* raw = nullptr;
        const int rc =
            sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        if (rc != SQLITE_OK) {
            // After a failed prepare raw is null, and finalizing null does nothing.
            sqlite3_finalize(raw);
            return std::unexpected(connection_error(db, rc));
        }
        found = kept.statements_.insert(kept.statements_.end(), {std::string(sql), raw});
    }
    // Wrapped before binding, so that a failed bind still resets the statement and clears the
    // values bound so far.
    Statement statement(db, found->second, true);
    if (auto bound = bind(db, found->second, params); !bound) return std::unexpected(std::move(bound.error()));
    return statement;
}

std::expected<Statement, StoreError> Statement::prepare(sqlite3* db, std::string_view sql, Params params) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so the text needs no terminator. Only the first statement in it is
    // compiled and the rest is ignored; batches go through exec.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Takes ownership before any check, so a failed bind finalizes the statement on return.
    Statement statement(db, raw);
    if (rc != SQLITE_OK) return std::unexpected(connection_error(db, rc));
    if (auto bound = bind(db, raw, params); !bound) return std::unexpected(std::move(bound.error()));
    return statement;
}

std::expected<bool, StoreError> Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code is an error, including SQLITE_BUSY once the busy timeout has run out; nothing
    // is retried here.
    return std::unexpected(connection_error(db_, rc));
}

std::expected<int, StoreError> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        // The count belongs to the connection and is set by INSERT, UPDATE and DELETE. Another
        // kind of statement leaves the earlier count standing, so the result has meaning only for
        // those three.
        if (!*row) return sqlite3_changes(db_);
    }
}

// ---------------------------------------------------------------------------
// Whole statements

std::expected<void, StoreError> exec(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string text(sql);
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(connection_error(db, rc));
    return {};
}

std::expected<int, StoreError> execute(sqlite3* db, std::string_view sql, Params params) {
    auto statement = Statement::prepare(db, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->run();
}

std::expected<bool, StoreError> read_first_row(sqlite3* db, std::string_view sql, Params params,
                                               const RowReader& read) {
    auto statement = Statement::prepare(db, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return false;
    // The reader runs while the statement is still open and sees only the first row; any further
    // rows are dropped when the statement is released.
    if (auto done = read(statement->row()); !done) return std::unexpected(StoreError::sql(std::move(done.error())));
    return true;
}

std::expected<bool, StoreError> read_first_row(sqlite3* db, KeptStatements& kept, std::string_view sql, Params params,
                                               const RowReader& read) {
    auto statement = Statement::kept(db, kept, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return false;
    if (auto done = read(statement->row()); !done) return std::unexpected(StoreError::sql(std::move(done.error())));
    return true;
}

std::expected<void, StoreError> read_each_row(sqlite3* db, std::string_view sql, Params params, const RowReader& read) {
    auto statement = Statement::prepare(db, sql, params);
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (!*stepped) return {};
        // A failing reader ends the loop, but rows handed over earlier have already taken effect
        // in the caller's data.
        if (auto done = read(statement->row()); !done) {
            return std::unexpected(StoreError::sql(std::move(done.error())));
        }
    }
}

std::expected<std::string, StoreError> query_text(sqlite3* db, std::string_view sql, Params params) {
    return query_one(db, sql, params, [](const Row& row) { return row.text(0); });
}

std::expected<std::int64_t, StoreError> query_int(sqlite3* db, std::string_view sql, Params params) {
    // An aggregate over no rows still gives one row, so max() of an empty table fails here as a
    // NULL column and not as a missing row.
    return query_one(db, sql, params, [](const Row& row) { return row.integer(0); });
}

std::expected<bool, StoreError> query_bool(sqlite3* db, std::string_view sql, Params params) {
    return query_one(db, sql, params, [](const Row& row) { return row.boolean(0); });
}

// ---------------------------------------------------------------------------
// Transactions, settings and names

void rollback(sqlite3* db) noexcept {
    // SQLite ends the transaction itself after some errors, such as a full disk. Autocommit is
    // then on again, and a ROLLBACK would itself fail.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void set_busy_timeout(sqlite3* db, std::chrono::nanoseconds timeout) noexcept {
    // The cast truncates, so 1.9 ms becomes 1 ms and anything under 1 ms becomes 0, which turns
    // waiting off in SQLite. The cap of INT_MAX milliseconds is about 24.8 days.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    sqlite3_busy_timeout(db, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        // An inner quote is doubled, so a"b becomes "a""b" and stays one identifier. Names need
        // this because SQLite parameters can stand only for values.
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

}  // namespace norvalis::store::sql
