// sqlcipher_export(schema): copies the main database into an attached one.
//
// Tables and indexes are created first, the rows copied (rowids kept), the
// target's sqlite_sequence refilled from the source's, then views and
// triggers created (so that no trigger fires during the copy) and
// user_version carried over. Everything runs under a savepoint inside the
// caller's transaction, with foreign keys deferred, and is undone on failure.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "vfs.hpp"

namespace norvalis::cipher::detail {
namespace {

// Doubles embedded quotes, so a"b becomes "a""b" and any name stays a single identifier.
std::string quote_id(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// SQLite stores "CREATE <kind> " followed by the object's unqualified name,
// so the target schema goes right after the prefix.
std::optional<std::string> qualify(std::string_view sql, std::string_view schema) {
    // No prefix is the start of another, so their order does not matter. With schema out, CREATE
    // INDEX i ON t(a) becomes CREATE INDEX "out".i ON t(a); the table after ON stays unqualified,
    // since SQLite looks it up in the index's own schema.
    static constexpr std::array<std::string_view, 5> kPrefixes = {"CREATE TABLE ", "CREATE UNIQUE INDEX ",
                                                                  "CREATE INDEX ", "CREATE VIEW ", "CREATE TRIGGER "};
    for (std::string_view prefix : kPrefixes) {
        if (sql.starts_with(prefix)) {
            return std::string(prefix) + quote_id(schema) + "." + std::string(sql.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

// Runs the export's SQL on a borrowed connection and remembers the first failure. It undoes
// nothing itself: export_function wraps run in a savepoint and rolls back when it returns false.
class Exporter {
public:
    Exporter(sqlite3* db, std::string target) : db_(db), target_(std::move(target)) {}

    bool run();
    const std::string& error() const { return error_; }
    int code() const { return code_; }

    bool exec(const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        // fail receives its own copy of the message, so SQLite's buffer can be freed right after.
        if (rc != SQLITE_OK) fail(rc, message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        return rc == SQLITE_OK;
    }

    // Rows of text columns; binds are texts.
    std::optional<std::vector<std::vector<std::string>>> query(const std::string& sql,
                                                               std::vector<std::string> binds = {}) {
        // nullopt means the query failed and fail was called; an empty vector means it ran and
        // matched nothing. Callers have to tell the two apart.
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            fail(rc, sqlite3_errmsg(db_));
            sqlite3_finalize(stmt);
            return std::nullopt;
        }
        for (std::size_t i = 0; i < binds.size(); ++i) {
            // SQLite numbers parameters from 1, hence i + 1.
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
        }
        std::vector<std::vector<std::string>> rows;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                // NULL turns into an empty string, so queries for which the difference matters
                // must filter NULLs in their SQL.
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            fail(rc, sqlite3_errmsg(db_));
            sqlite3_finalize(stmt);
            return std::nullopt;
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    // Only the first failure is kept, since later ones are often just its consequences.
    void fail(int code, std::string message) {
        if (error_.empty()) {
            code_ = code;
            error_ = std::move(message);
        }
    }

private:
    using Rows = std::vector<std::vector<std::string>>;

    // Creates in the target the schema entries whose SQL is column `column` of the rows.
    bool create_each(const Rows& rows, std::size_t column);
    // The select must return the CREATE statement as its first column.
    bool create_all(const std::string& select);
    bool copy_rows(const std::string& table);

    sqlite3* db_;
    std::string target_;
    std::string error_;
    int code_ = SQLITE_OK;
};

// Stops at the first entry that cannot be qualified or created; entries already made are left for
// the caller's rollback.
bool Exporter::create_each(const Rows& rows, std::size_t column) {
    for (const auto& row : rows) {
        const std::optional<std::string> sql = qualify(row[column], target_);
        if (!sql) {
            fail(SQLITE_ERROR, "cannot export schema entry: " + row[column]);
            return false;
        }
        if (!exec(*sql)) return false;
    }
    return true;
}

bool Exporter::create_all(const std::string& select) {
    const auto rows = query(select);
    return rows && create_each(*rows, 0);
}

// Copies with one INSERT ... SELECT that names its columns on both sides, so values are matched by
// name. Both queries bind the table name as a value, while the final statement has to quote it as
// an identifier.
bool Exporter::copy_rows(const std::string& table) {
    const auto columns = query("SELECT name, hidden FROM pragma_table_xinfo(?1, 'main')", {table});
    const auto kind = query("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1", {table});
    if (!columns || !kind) return false;
    std::string list;
    for (const auto& column : *columns) {
        // Ordinary columns have hidden = 0. SQLite rejects an INSERT that names a generated
        // column.
        if (column[1] != "0") continue;  // generated columns are computed again
        if (!list.empty()) list += ",";
        list += quote_id(column[0]);
    }
    // Keep rowids: a rowid table copies them through an alias that no column shadows.
    std::string rowid;
    // wr is 1 for a WITHOUT ROWID table, which has no rowid to copy.
    if (!kind->empty() && (*kind)[0][0] == "0") {
        for (const char* alias : {"rowid", "_rowid_", "oid"}) {
            bool shadowed = false;
            // SQLite compares names without case, so a column called RowID hides the alias too.
            // For t(rowid TEXT, b) the choice falls on _rowid_ and the list becomes
            // _rowid_,"rowid","b". If all three aliases are taken, the rows are copied without
            // their rowids.
            for (const auto& column : *columns) shadowed = shadowed || sqlite3_stricmp(column[0].c_str(), alias) == 0;
            if (!shadowed) {
                rowid = alias;
                break;
            }
        }
    }
    if (!rowid.empty()) list = list.empty() ? rowid : rowid + "," + list;
    return exec("INSERT INTO " + quote_id(target_) + "." + quote_id(table) + "(" + list + ") SELECT " + list +
                " FROM \"main\"." + quote_id(table));
}

bool Exporter::run() {
    // An unescaped _ in LIKE matches any character, so 'sqlite_%' would also drop a user table
    // named sqlitedata. The escape limits the filter to SQLite's reserved prefix.
    const std::string not_internal = " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
    const auto virtual_tables =
        query("SELECT name FROM \"main\".sqlite_master WHERE type='table' AND sql LIKE 'CREATE VIRTUAL TABLE%'");
    if (!virtual_tables) return false;
    // Refused before anything is created in the target.
    if (!virtual_tables->empty()) {
        fail(SQLITE_ERROR, "virtual tables cannot be exported");
        return false;
    }
    const auto tables = query("SELECT name, sql FROM \"main\".sqlite_master WHERE type='table' AND rootpage>0" +
                              not_internal + " ORDER BY rowid");
    if (!tables || !create_each(*tables, 1)) return false;
    // Indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints have NULL sql. They already
    // exist once their table does, so they are not created here.
    if (!create_all("SELECT sql FROM \"main\".sqlite_master WHERE type='index' AND sql IS NOT NULL AND "
                    "tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid")) {
        return false;
    }
    for (const auto& table : *tables) {
        if (!copy_rows(table[0])) return false;
    }
    const auto source_sequence = query("SELECT 1 FROM \"main\".sqlite_master WHERE name='sqlite_sequence'");
    // sqlite_sequence cannot be created directly; SQLite adds it along with the first
    // AUTOINCREMENT table. The target is therefore checked after its tables exist.
    const auto target_sequence =
        query("SELECT 1 FROM " + quote_id(target_) + ".sqlite_master WHERE name='sqlite_sequence'");
    if (!source_sequence || !target_sequence) return false;
    if (!target_sequence->empty()) {
        // Copying rows into AUTOINCREMENT tables has already written counters here. Without the
        // delete, the insert below would add a second row for the same table. The source's counter
        // may also be higher than its largest remaining rowid, as after deletes, and must be
        // carried over.
        if (!exec("DELETE FROM " + quote_id(target_) + ".sqlite_sequence")) return false;
        if (!source_sequence->empty() &&
            !exec("INSERT INTO " + quote_id(target_) +
                  ".sqlite_sequence(name, seq) SELECT name, seq FROM \"main\".sqlite_sequence")) {
            return false;
        }
    }
    // Rowid order follows creation, so a view comes before an INSTEAD OF trigger defined on it.
    if (!create_all("SELECT sql FROM \"main\".sqlite_master WHERE type IN ('view','trigger') AND sql IS NOT NULL "
                    "ORDER BY rowid")) {
        return false;
    }
    const auto version = query("PRAGMA \"main\".user_version");
    if (!version || version->empty()) return false;
    return exec("PRAGMA " + quote_id(target_) + ".user_version = " + (*version)[0][0]);
}

}  // namespace

void export_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // Exceptions must not unwind through SQLite's C frames, so each one is turned into an SQL
    // error.
    try {
        sqlite3* db = sqlite3_context_db_handle(context);
        const auto* name = argc == 1 ? sqlite3_value_text(argv[0]) : nullptr;
        if (name == nullptr) {
            sqlite3_result_error(context, "sqlcipher_export needs the name of an attached database", -1);
            return;
        }
        const std::string target(reinterpret_cast<const char*>(name));
        Exporter exporter(db, target);
        // main and temp are excluded: main is the source and cannot be its own target.
        const auto attached = exporter.query(
            "SELECT 1 FROM pragma_database_list WHERE name = ?1 AND name NOT IN ('main','temp')", {target});
        if (!attached || attached->empty()) {
            sqlite3_result_error(context, ("no attached database named " + target).c_str(), -1);
            return;
        }
        // The setting is read first so that the caller's value can be put back after the export.
        const auto deferred = exporter.query("PRAGMA defer_foreign_keys");
        if (!deferred || deferred->empty() || !exporter.exec("PRAGMA defer_foreign_keys = ON")) {
            sqlite3_result_error(context, exporter.error().c_str(), -1);
            return;
        }
        // The && chain stops at the first failing step, so RELEASE runs only after a complete
        // export.
        bool ok =
            exporter.exec("SAVEPOINT norvalis_export") && exporter.run() && exporter.exec("RELEASE norvalis_export");
        if (!ok) {
            // A separate Exporter takes any errors of the undo, leaving the original one to be
            // reported. ROLLBACK TO reverts the changes but keeps the savepoint open, so RELEASE
            // has to follow.
            Exporter undo(db, target);
            undo.exec("ROLLBACK TO norvalis_export");
            undo.exec("RELEASE norvalis_export");
        }
        // Runs after success and failure alike.
        Exporter restore(db, target);
        restore.exec("PRAGMA defer_foreign_keys = " + (*deferred)[0][0]);
        if (!ok) {
            sqlite3_result_error(context, exporter.error().c_str(), -1);
            // sqlite3_result_error resets the code to SQLITE_ERROR, so the specific code has to be
            // set after the message.
            if (exporter.code() != SQLITE_OK) sqlite3_result_error_code(context, exporter.code());
            return;
        }
        sqlite3_result_null(context);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    } catch (...) {
        sqlite3_result_error(context, "sqlcipher_export failed", -1);
    }
}

}  // namespace norvalis::cipher::detail
