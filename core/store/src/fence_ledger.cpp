/*
 * Sorts a SQLite database into empty, store or fence, and turns an accepted database into a fence.
 * Reading the table list, the proof and the migration history is one routine, which the writer
 * runs before it changes anything and again once the file has been rewritten. A damaged file
 * cannot pass that first reading, so it has to go through the reset beforehand, which leaves an
 * empty database that the reading accepts. The callers' checks run at fixed points between these
 * steps, and a refusal from one stops the work there. No state is kept here besides what the
 * connection holds.
 */
#include "fence_ledger.hpp"

#include <string>
#include <vector>

#include <sqlite3.h>

#include "ledger_primitives.hpp"
#include "migrations.hpp"
#include "schema.hpp"
#include "sql.hpp"

namespace norvalis::store::sqlcipher {

using store::StoreError;
namespace sql = store::sql;

namespace {

StoreError fence_failure(std::string reason) {
    return StoreError::corrupt_state(std::string(kFenceKind), std::move(reason));
}

// SQLite cannot bind a table name as a parameter, so names are joined into the text here. They are
// not quoted and must be plain identifiers; values such as the nonce go through placeholders like
// ?1 instead.
std::string statement(std::string_view head, std::string_view table, std::string_view tail = {}) {
    std::string out(head);
    out += table;
    out += tail;
    return out;
}

// Built on the first call and reused. The primary key together with CHECK(singleton=1) leaves room
// for a single proof row, and STRICT makes SQLite refuse values of the wrong type.
const std::string& fence_tables_sql() {
    static const std::string batch =
        "CREATE TABLE " + std::string(store::SCHEMA_MIGRATIONS_TABLE) +
        " (version INTEGER PRIMARY KEY CHECK(version > 0), name TEXT NOT NULL, checksum TEXT NOT NULL) STRICT;"
        "CREATE TABLE " +
        std::string(kFenceTable) + " (singleton INTEGER PRIMARY KEY CHECK(singleton=1), nonce TEXT NOT NULL) STRICT;";
    return batch;
}

bool is_fence_nonce(std::string_view nonce) {
    if (nonce.size() != 32) return false;
    for (char c : nonce) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// If the newest migration is 20, the fence row is 21, and a complete fence history then holds
// exactly 21 rows.
std::int64_t fence_version() { return store::SUPPORTED_SCHEMA_VERSION + 1; }

struct HistoryRow {
    std::int64_t version = 0;
    std::string name;
    std::string checksum;
};

std::expected<std::string, StoreError> read_nonce(sqlite3* db) {
    return sql::query_text(db, statement("SELECT nonce FROM ", kFenceTable, " WHERE singleton=1"));
}

}  // namespace

// The fence rules apply once the fence table is present; the history walk then serves both kinds.
// A store passes through the whole loop, while a fence has to leave it from inside, at its last
// row.
std::expected<FenceLedgerState, StoreError> inspect_fence_ledger(sqlite3* db) {
    auto tables = sql::query_all(
        db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
        [](const sql::Row& row) { return row.text(0); });
    if (!tables) return std::unexpected(std::move(tables.error()));
    if (tables->empty()) return FenceLedgerState::Empty;

    bool fence = false;
    for (const std::string& name : *tables) fence = fence || name == kFenceTable;
    if (fence) {
        const std::vector<std::string> expected{std::string(store::SCHEMA_MIGRATIONS_TABLE), std::string(kFenceTable)};
        // The query sorts by name and the expected list is in the same order, so one comparison
        // catches both an extra table and a missing one.
        if (*tables != expected) return std::unexpected(fence_failure("contains non-fence tables"));
        auto nonce = read_nonce(db);
        if (!nonce) return std::unexpected(std::move(nonce.error()));
        // read_nonce looks at the row with singleton=1 alone, so further rows would go unnoticed
        // without this count.
        auto count = sql::query_int(db, statement("SELECT count(*) FROM ", kFenceTable));
        if (!count) return std::unexpected(std::move(count.error()));
        if (*count != 1 || !is_fence_nonce(*nonce)) return std::unexpected(fence_failure("invalid proof"));
    }

    auto history = sql::query_all(
        db, statement("SELECT version,name,checksum FROM ", store::SCHEMA_MIGRATIONS_TABLE, " ORDER BY version"), {},
        sql::filled<HistoryRow>([](const sql::Row& row, HistoryRow& r) {
            return sql::Columns(row).integer(0, r.version).text(1, r.name).text(2, r.checksum).result();
        }));
    if (!history) return std::unexpected(std::move(history.error()));

    for (std::size_t i = 0; i < history->size(); ++i) {
        const HistoryRow& row = (*history)[i];
        // Versions have to run 1, 2, 3 without holes. With rows 1, 2, 4 the third row should be 3,
        // so drift is reported for version 4. A history that stops early, or has no rows, passes
        // this test.
        if (row.version != static_cast<std::int64_t>(i + 1)) {
            return std::unexpected(StoreError::migration_drift(row.version, "migration history has a gap"));
        }
        // The versions have been consecutive so far, so requiring this exact row count makes this
        // the last row, and the rows before it have already passed the checks below. Without the
        // fence table the same row is looked up like an ordinary migration.
        if (fence && row.version == fence_version() && history->size() == static_cast<std::size_t>(fence_version()) &&
            row.name == kFenceMigrationName && row.checksum == kFenceMigrationChecksum) {
            return FenceLedgerState::Fence;
        }
        const store::SchemaMigration* migration = store::find_migration(row.version);
        if (migration == nullptr) {
            return std::unexpected(StoreError::database_too_new(row.version, store::SUPPORTED_SCHEMA_VERSION));
        }
        if (row.name != migration->name) {
            return std::unexpected(StoreError::migration_drift(row.version, "migration definition changed"));
        }
        // The two historical records the runner accepts are accepted here too.
        const bool historical = store::matches_v14_migration_record(row.version, row.name, row.checksum) ||
                                store::matches_v15_migration_record(row.version, row.name, row.checksum);
        // The checksum covers the migration's SQL text, so editing the SQL of a released
        // migration, even its spacing, makes databases that already recorded it fail here.
        if (!historical && row.checksum != store::fnv1a64_hex(migration->sql)) {
            return std::unexpected(StoreError::migration_drift(row.version, "migration definition changed"));
        }
    }
    // The fence table exists but the history ended without the fence row, as with 20 rows when 21
    // are needed.
    if (fence) return std::unexpected(fence_failure("missing fence ledger"));
    return FenceLedgerState::Store;
}

// For callers that need to know whether the database is acceptable but not which of the accepted
// states it is in.
std::expected<void, StoreError> verify_fence_ledger(sqlite3* db) {
    auto state = inspect_fence_ledger(db);
    if (!state) return std::unexpected(std::move(state.error()));
    return {};
}

std::expected<void, StoreError> reset_damaged_file(sqlite3* db, const FenceCheck& check) {
    // Counting sqlite_master makes SQLite read the file header and the schema, which is where a
    // damaged file shows itself.
    auto readable = sql::query_int(db, "SELECT count(*) FROM sqlite_master");
    if (readable) return {};
    const store::SqlError* failure = readable.error().sql_error();
    if (failure == nullptr || failure->kind != store::SqlError::Kind::Failure ||
        (failure->primary_code() != SQLITE_NOTADB && failure->primary_code() != SQLITE_CORRUPT)) {
        return std::unexpected(std::move(readable.error()));
    }
    // Runs ahead of the first destructive step, so a refusal leaves the damaged file untouched.
    if (auto ok = check(); !ok) return ok;
    // With this flag set, VACUUM rewrites the file as an empty database instead of reading the old
    // content. The flag is cleared before the VACUUM result is looked at, so that a failed VACUUM
    // does not leave the connection in reset mode.
    sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
    auto vacuumed = sql::exec(db, "VACUUM");
    const int restored = sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
    if (!vacuumed) return vacuumed;
    if (restored != SQLITE_OK) return std::unexpected(StoreError::sql(store::SqlError::from_connection(db, restored)));
    return check();
}

// An error returned after the transaction has committed does not mean that the old data is still
// there. Calling again is possible, because a complete fence passes the first verification and is
// then replaced with one holding the new nonce.
std::expected<void, StoreError> write_fence(sqlite3* db, std::string_view nonce, const FenceCheck& check,
                                            const FenceCheck& file_check) {
    if (auto ok = verify_fence_ledger(db); !ok) return ok;
    // Dropped rows must not stay readable in freed pages.
    if (auto ok = sql::exec(db, "PRAGMA secure_delete = ON"); !ok) return ok;
    if (auto ok = sql::exec(db, "PRAGMA foreign_keys = OFF"); !ok) return ok;

    auto written = sql::in_transaction(db, sql::Begin::Immediate, [&]() -> std::expected<void, StoreError> {
        struct SchemaObject {
            std::string type;
            std::string name;
        };
        // The names are collected before the first drop, so no query on the schema is running
        // while it changes. Descending order puts 'view' ahead of 'table', and indexes and
        // triggers go with their tables.
        auto objects = sql::query_all(
            db,
            "SELECT type,name FROM sqlite_master WHERE type IN ('view','table') AND name NOT LIKE 'sqlite_%' "
            "ORDER BY type DESC",
            {}, sql::filled<SchemaObject>([](const sql::Row& row, SchemaObject& o) {
                return sql::Columns(row).text(0, o.type).text(1, o.name).result();
            }));
        if (!objects) return std::unexpected(std::move(objects.error()));
        for (const SchemaObject& object : *objects) {
            const std::string drop =
                (object.type == "view" ? "DROP VIEW main." : "DROP TABLE main.") + sql::quote_identifier(object.name);
            if (auto ok = sql::exec(db, drop); !ok) return ok;
        }
        if (auto ok = sql::exec(db, fence_tables_sql()); !ok) return ok;
        const std::string insert_history =
            statement("INSERT INTO ", store::SCHEMA_MIGRATIONS_TABLE, " VALUES (?1,?2,?3)");
        // Inspection computes the same checksum, so these rows match there. A historical record
        // that the old store held is replaced by the current one.
        for (const store::SchemaMigration& migration : store::STORE_MIGRATIONS) {
            const std::string checksum = store::fnv1a64_hex(migration.sql);
            auto inserted = sql::execute(db, insert_history, {migration.version, migration.name, checksum});
            if (!inserted) return std::unexpected(std::move(inserted.error()));
        }
        auto marked = sql::execute(db, insert_history, {fence_version(), kFenceMigrationName, kFenceMigrationChecksum});
        if (!marked) return std::unexpected(std::move(marked.error()));
        auto proof = sql::execute(db, statement("INSERT INTO ", kFenceTable, " VALUES (1,?1)"), {nonce});
        if (!proof) return std::unexpected(std::move(proof.error()));
        // The last step before the commit: an error from the check rolls back the drops and the
        // inserts together.
        return check();
    });
    if (!written) return written;

    // VACUUM cannot run inside a transaction, so it follows the commit. In WAL mode its result may
    // still sit in the log, which the checkpoint below copies into the database file.
    if (auto ok = sql::exec(db, "VACUUM"); !ok) return ok;
    if (auto ok = file_check(); !ok) return ok;
    // The first column of the result is the busy flag: nonzero means that another connection kept
    // the checkpoint from finishing.
    auto busy = sql::query_int(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!busy) return std::unexpected(std::move(busy.error()));
    if (*busy != 0) return std::unexpected(fence_failure("checkpoint did not finish"));
    if (auto ok = file_check(); !ok) return ok;

    auto state = inspect_fence_ledger(db);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state != FenceLedgerState::Fence) return std::unexpected(fence_failure("missing fence ledger"));
    auto stored = read_nonce(db);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Inspection accepts any well-formed nonce, so this comparison is what ties the fence to this
    // call.
    if (*stored != nonce) return std::unexpected(fence_failure("proof changed"));
    return {};
}

}  // namespace norvalis::store::sqlcipher
