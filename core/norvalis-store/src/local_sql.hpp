#pragma once

// Minimal statement helpers for the store's own small reads and writes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "norvalis/store/error.hpp"

namespace norvalis::store::local_sql {

class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::expected<Statement, StoreError> prepare(sqlite3* db, std::string_view sql);

// Steps once: true when a row is available, false when done.
std::expected<bool, StoreError> step(sqlite3* db, const Statement& stmt);

// Steps once and requires a row (no row: the connection layer's no-row error).
std::expected<void, StoreError> step_row(sqlite3* db, const Statement& stmt);

std::string_view storage_class_name(int type) noexcept;

// Column forms: TEXT holding valid UTF-8; INTEGER; INTEGER read as a boolean.
std::expected<std::string, StoreError> column_text(const Statement& stmt, int column);
std::expected<std::int64_t, StoreError> column_int(const Statement& stmt, int column);
std::expected<bool, StoreError> column_bool(const Statement& stmt, int column);

}  // namespace norvalis::store::local_sql
