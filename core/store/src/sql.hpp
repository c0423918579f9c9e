#pragma once

// The store's one way of talking to SQLite: statements prepared with numbered
// parameters, columns read by position in a fixed set of typed forms, whole
// statements run in one call, and transactions. Every failure is an error of
// the connection layer (`SqlError`, reported as `StoreError::Sql`), so store
// code never calls sqlite3_* for a statement itself.
//
// A store operation reads and writes like this:
//
//   auto row = sql::query_optional(db, "SELECT a, b FROM t WHERE k = ?1", {key},
//                                  [](const sql::Row& row) -> std::expected<T, SqlError> { ... });
//   auto changed = sql::execute(db, "UPDATE t SET a = ?1 WHERE k = ?2", {a, key});
//   return sql::in_transaction(db, sql::Begin::Immediate, [&]() -> std::expected<void, StoreError> { ... });
//
// Decoders read every column they need once, in select order, and return the
// caller's record; the first column that does not fit its form ends the read
// and nothing of the record reaches the caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norvalis::store::sql {

// A parameter: NULL, an INTEGER or TEXT. Flags and counts are bound as
// integers; unsigned values are converted by the caller, who knows their range.
using Value = std::variant<std::monostate, std::int64_t, std::string_view>;

inline constexpr Value null{};

inline Value text_or_null(const std::optional<std::string>& text) noexcept {
    return text ? Value(std::string_view(*text)) : null;
}

inline Value flag(bool value) noexcept { return std::int64_t{value ? 1 : 0}; }

// The parameters of one call, bound as ?1, ?2 ... in order. A braced list
// lives until the end of the call it is written in.
class Params {
public:
    Params() = default;
    Params(std::initializer_list<Value> values) noexcept : values_(values.begin(), values.size()) {}
    Params(std::span<const Value> values) noexcept : values_(values) {}
    template <std::size_t N>
    Params(const Value (&values)[N]) noexcept : values_(values) {}
    std::span<const Value> values() const noexcept { return values_; }

private:
    std::span<const Value> values_;
};

// One row of a statement that has just stepped, read by column position.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

    // TEXT holding valid UTF-8. NULL or another storage class is a
    // column-type error; invalid UTF-8 a conversion failure.
    std::expected<std::string, SqlError> text(int column) const;
    // NULL (absent) or TEXT holding valid UTF-8.
    std::expected<std::optional<std::string>, SqlError> optional_text(int column) const;
    // INTEGER; NULL, REAL, TEXT and BLOB are column-type errors.
    std::expected<std::int64_t, SqlError> integer(int column) const;
    // INTEGER of 0 or more; a negative value is an out-of-range error.
    std::expected<std::uint64_t, SqlError> non_negative_integer(int column) const;
    // INTEGER, true when non-zero.
    std::expected<bool, SqlError> boolean(int column) const;
    // BLOB.
    std::expected<std::vector<std::uint8_t>, SqlError> blob(int column) const;

    bool is_null(int column) const noexcept;
    // "NULL", "INTEGER", "REAL", "TEXT" or "BLOB": for decoders that report
    // a conversion failure of a column they have already read.
    std::string storage_class(int column) const;

private:
    SqlError type_error(int column) const;

    sqlite3_stmt* stmt_;
};

// Column-by-column reading into a record's fields: the first failure sticks
// and the later reads are skipped.
//
//   Record r;
//   if (auto read = sql::Columns(row).text(0, r.name).integer(1, r.count).result(); !read) return ...;
class Columns {
public:
    explicit Columns(const Row& row) noexcept : row_(row) {}

    Columns& text(int column, std::string& out) { return take(row_.text(column), out); }
    Columns& optional_text(int column, std::optional<std::string>& out) {
        return take(row_.optional_text(column), out);
    }
    Columns& integer(int column, std::int64_t& out) { return take(row_.integer(column), out); }
    Columns& non_negative_integer(int column, std::uint64_t& out) {
        return take(row_.non_negative_integer(column), out);
    }
    Columns& boolean(int column, bool& out) { return take(row_.boolean(column), out); }

    std::expected<void, SqlError> result() {
        if (error_) return std::unexpected(std::move(*error_));
        return {};
    }

private:
    template <class T>
    Columns& take(std::expected<T, SqlError> value, T& out) {
        if (error_) return *this;
        if (value) {
            out = std::move(*value);
        } else {
            error_ = std::move(value.error());
        }
        return *this;
    }

    const Row& row_;
    std::optional<SqlError> error_;
};

// Statements a connection keeps prepared for the reads made on every
// request, keyed by their text. Each use resets the statement and clears its
// bindings when it is done, so no read transaction stays open between uses;
// they are finalized when this is released, which the store does before it
// closes the connection.
class KeptStatements {
public:
    KeptStatements() = default;
    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;
    ~KeptStatements();

private:
    friend class Statement;
    std::vector<std::pair<std::string, sqlite3_stmt*>> statements_;
};

// A prepared statement with its parameters bound, finalized when released;
// a kept one (below) is reset and its bindings cleared instead.
class Statement {
public:
    static std::expected<Statement, StoreError> prepare(sqlite3* db, std::string_view sql, Params params = {});
    // The statement `kept` holds for `sql`, prepared now if it holds none.
    static std::expected<Statement, StoreError> kept(sqlite3* db, KeptStatements& kept, std::string_view sql,
                                                     Params params = {});

    // Steps once: true when a row is ready to read, false when the statement is done.
    std::expected<bool, StoreError> step();
    // Steps to the end; the number of rows the statement changed.
    std::expected<int, StoreError> run();
    // The current row (valid after a step that gave true).
    Row row() const noexcept { return Row(stmt_.get()); }

private:
    struct Finalizer {
        bool kept = false;
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool kept = false) noexcept : db_(db), stmt_(stmt, Finalizer{kept}) {}

    sqlite3* db_ = nullptr;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// ---------------------------------------------------------------------------
// Whole statements

// Runs a batch of statements without parameters or results.
std::expected<void, StoreError> exec(sqlite3* db, std::string_view sql);

// Runs one writing statement to its end; the number of rows it changed.
std::expected<int, StoreError> execute(sqlite3* db, std::string_view sql, Params params = {});

// Reads one row into the caller's record; an error ends the read.
using RowReader = std::function<std::expected<void, SqlError>(const Row&)>;

// Hands the first row to `read`: true when there was one, false when not.
std::expected<bool, StoreError> read_first_row(sqlite3* db, std::string_view sql, Params params, const RowReader& read);
// The same with the statement `kept` holds for `sql`.
std::expected<bool, StoreError> read_first_row(sqlite3* db, KeptStatements& kept, std::string_view sql, Params params,
                                               const RowReader& read);
// Hands every row, in the statement's order, to `read`.
std::expected<void, StoreError> read_each_row(sqlite3* db, std::string_view sql, Params params, const RowReader& read);

// A decoder: any callable taking `const Row&` and returning
// `std::expected<T, SqlError>`; its failure fails the read as `Sql`.
template <class Decode>
using Decoded = typename std::invoke_result_t<Decode&, const Row&>::value_type;

// The first row decoded; nothing when the statement gives no row.
template <class Decode>
std::expected<std::optional<Decoded<Decode>>, StoreError> query_optional(sqlite3* db, std::string_view sql,
                                                                         Params params, Decode&& decode) {
    std::optional<Decoded<Decode>> record;
    auto found = read_first_row(db, sql, params, [&](const Row& row) -> std::expected<void, SqlError> {
        auto decoded = decode(row);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        record.emplace(std::move(*decoded));
        return {};
    });
    if (!found) return std::unexpected(std::move(found.error()));
    return record;
}

// The first row decoded; no row is the connection layer's no-row error.
template <class Decode>
std::expected<Decoded<Decode>, StoreError> query_one(sqlite3* db, std::string_view sql, Params params,
                                                     Decode&& decode) {
    auto record = query_optional(db, sql, params, std::forward<Decode>(decode));
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(StoreError::sql(SqlError::no_rows()));
    return std::move(**record);
}

// The same with the statement `kept` holds for `sql`.
template <class Decode>
std::expected<Decoded<Decode>, StoreError> query_one(sqlite3* db, KeptStatements& kept, std::string_view sql,
                                                     Params params, Decode&& decode) {
    std::optional<Decoded<Decode>> record;
    auto found = read_first_row(db, kept, sql, params, [&](const Row& row) -> std::expected<void, SqlError> {
        auto decoded = decode(row);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        record.emplace(std::move(*decoded));
        return {};
    });
    if (!found) return std::unexpected(std::move(found.error()));
    if (!record) return std::unexpected(StoreError::sql(SqlError::no_rows()));
    return std::move(*record);
}

// A decoder that fills a fresh `Record` with `fill(row, record)` (a callable
// returning std::expected<void, SqlError>, usually a chain of Columns).
template <class Record, class Fill>
auto filled(Fill fill) {
    return [fill = std::move(fill)](const Row& row) -> std::expected<Record, SqlError> {
        Record record{};
        if (auto read = fill(row, record); !read) return std::unexpected(std::move(read.error()));
        return record;
    };
}

// Every row decoded, in the statement's order.
template <class Decode>
std::expected<std::vector<Decoded<Decode>>, StoreError> query_all(sqlite3* db, std::string_view sql, Params params,
                                                                  Decode&& decode) {
    std::vector<Decoded<Decode>> records;
    auto read = read_each_row(db, sql, params, [&](const Row& row) -> std::expected<void, SqlError> {
        auto decoded = decode(row);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        records.push_back(std::move(*decoded));
        return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return records;
}

// Column 0 of the one row a query gives, in one form (no row: the no-row error).
std::expected<std::string, StoreError> query_text(sqlite3* db, std::string_view sql, Params params = {});
std::expected<std::int64_t, StoreError> query_int(sqlite3* db, std::string_view sql, Params params = {});
std::expected<bool, StoreError> query_bool(sqlite3* db, std::string_view sql, Params params = {});

// A column read outside a row reader, its failure as a store error.
template <class T>
std::expected<T, StoreError> lift(std::expected<T, SqlError> value) {
    if (!value) return std::unexpected(StoreError::sql(std::move(value.error())));
    return std::move(*value);
}

// ---------------------------------------------------------------------------
// Transactions. Writes begin IMMEDIATE; reads that need one snapshot begin
// DEFERRED. The store uses no savepoints.

enum class Begin : std::uint8_t { Deferred, Immediate };

// "ROLLBACK" when a transaction is open; its failure is ignored.
void rollback(sqlite3* db) noexcept;

// Runs `body` (returning std::expected<T, StoreError>) between BEGIN and
// COMMIT. A failed body or commit rolls the transaction back and is returned.
template <class Body>
auto in_transaction(sqlite3* db, Begin begin, Body&& body) -> std::invoke_result_t<Body&> {
    if (auto begun = exec(db, begin == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    auto result = body();
    if (!result) {
        rollback(db);
        return result;
    }
    if (auto committed = exec(db, "COMMIT"); !committed) {
        rollback(db);
        return std::unexpected(std::move(committed.error()));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Connection settings and names

// The busy timeout in whole milliseconds (capped at what SQLite takes).
void set_busy_timeout(sqlite3* db, std::chrono::nanoseconds timeout) noexcept;

// A schema object name as a double-quoted identifier.
std::string quote_identifier(std::string_view name);

}  // namespace norvalis::store::sql
