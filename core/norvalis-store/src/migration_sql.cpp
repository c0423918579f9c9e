/*
 * Small layer over SQLite that turns SQL text and a parameter list into a finished result or a
 * StoreError. Reads and writes share one path: prepare_bound compiles and binds, then the
 * statement is stepped and finalized when its owner goes out of scope. None of these helpers opens
 * a transaction, so grouping several calls into one unit is up to the caller.
 */
#include "migration_sql.hpp"

#include <sqlite3.h>


namespace norvalis::store::migration_sql {

namespace {

// The position in the list is the parameter number: {5, "a"} binds 5 to ?1 and "a" to ?2.
std::expected<void, StoreError> bind_params(sqlite3* db, const local_sql::Statement& stmt,
                                            std::initializer_list<Param> params) {
    int index = 1;
    for (const Param& param : params) {
        int rc = SQLITE_OK;
        if (const auto* integer = std::get_if<std::int64_t>(&param)) {
            rc = sqlite3_bind_int64(stmt.get(), index, *integer);
        } else if (const auto* text = std::get_if<std::string_view>(&param)) {
            // SQLITE_TRANSIENT makes SQLite copy the text. prepare_bound hands the statement back
            // to its caller, who may step it after the viewed string is gone.
            rc = sqlite3_bind_text64(stmt.get(), index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(stmt.get(), index);
        }
        if (rc != SQLITE_OK) return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
        ++index;
    }
    return {};
}

}  // namespace

std::expected<void, StoreError> exec_batch(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    // Statements of the batch that ran before the failing one are not undone here.
    if (rc != SQLITE_OK) return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
    return {};
}

std::expected<local_sql::Statement, StoreError> prepare_bound(sqlite3* db, std::string_view sql,
                                                              std::initializer_list<Param> params) {
    auto stmt = local_sql::prepare(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = bind_params(db, *stmt, params); !bound) return std::unexpected(std::move(bound.error()));
    return std::move(*stmt);
}

std::expected<int, StoreError> execute(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = prepare_bound(db, sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Steps until done, so that a statement which also yields rows still completes; the rows are
    // dropped.
    for (;;) {
        auto row = local_sql::step(db, *stmt);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
    }
    return sqlite3_changes(db);
}

std::expected<std::int64_t, StoreError> query_int(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<Param> params) {
    auto stmt = prepare_bound(db, sql, params);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto row = local_sql::step_row(db, *stmt); !row) return std::unexpected(std::move(row.error()));
    return local_sql::column_int(*stmt, 0);
}

std::expected<bool, StoreError> query_bool(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    auto value = query_int(db, sql, params);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
}

}  // namespace norvalis::store::migration_sql
