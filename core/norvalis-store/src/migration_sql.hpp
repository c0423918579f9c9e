#pragma once

// Statement helpers shared by the migration runner, its data steps, the
// accidental-v14 repair and the calendar authority ledger. Internal to the
// store.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local_sql.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::migration_sql {

inline constexpr std::string_view kZeroDigest = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kZeroKey = "00000000000000000000";

// A statement parameter: NULL, an INTEGER or TEXT.
using Param = std::variant<std::monostate, std::int64_t, std::string_view>;

// Runs one batch of statements.
std::expected<void, StoreError> exec_batch(sqlite3* db, std::string_view sql);

// Prepares `sql` and binds `params` as ?1, ?2 ...
std::expected<local_sql::Statement, StoreError> prepare_bound(sqlite3* db, std::string_view sql,
                                                              std::initializer_list<Param> params);

// Runs a writing statement to its end; the number of rows it changed.
std::expected<int, StoreError> execute(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {});

// The first column of the one row a query returns, as a boolean / integer.
std::expected<bool, StoreError> query_bool(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {});
std::expected<std::int64_t, StoreError> query_int(sqlite3* db, std::string_view sql,
                                                  std::initializer_list<Param> params = {});

}  // namespace norvalis::store::migration_sql
