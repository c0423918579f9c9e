#pragma once

// Writes of the ledger data steps: one statement with numbered parameters,
// each an INTEGER, a TEXT or NULL, giving the number of rows it changed.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <variant>

#include <sqlite3.h>

#include "local_sql.hpp"
#include "norvalis/store/row_readers.hpp"

namespace norvalis::store::ledger_write {

using Param = std::optional<SqlParam>;

inline std::expected<int, StoreError> execute(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    auto stmt = local_sql::prepare(db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    int index = 0;
    for (const Param& param : params) {
        ++index;
        int rc = SQLITE_OK;
        if (!param) {
            rc = sqlite3_bind_null(stmt->get(), index);
        } else if (const auto* number = std::get_if<std::int64_t>(&*param)) {
            rc = sqlite3_bind_int64(stmt->get(), index, *number);
        } else {
            const auto text = std::get<std::string_view>(*param);
            rc = sqlite3_bind_text64(stmt->get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return std::unexpected(StoreError::sql(SqlError::from_connection(db, rc)));
    }
    auto done = local_sql::step(db, *stmt);
    if (!done) return std::unexpected(std::move(done.error()));
    return sqlite3_changes(db);
}

}  // namespace norvalis::store::ledger_write
