/*
 * Brings a store's schema up to date and proves its ledgers. The history table is created if
 * needed, read in version order and checked against the migration table before any entry runs. One
 * particular version-14 record leads to a repair and a fresh run of that entry, while its
 * version-15 counterpart is only noted for later steps. Entries without a record then run in table
 * order, passing facts forward through one MigrationRun, and each is recorded straight after its
 * work. The outer entry point adds the ledger checks before the commit, so a failed check undoes
 * the migrations as well.
 */
#include "migrations.hpp"

#include <algorithm>

#include "accidental_v14.hpp"
#include "calendar_authority.hpp"
#include "journal_verification.hpp"
#include "ledger_primitives.hpp"
#include "legacy_intent_authority.hpp"
#include "sql.hpp"

namespace norvalis::store {

namespace {

struct RecordedMigration {
    std::int64_t version = 0;
    std::string name;
    std::string checksum;
};

// The ascending order is relied on: validate_history takes the last row as the latest version and
// finds gaps by comparing each row with its position.
std::expected<std::vector<RecordedMigration>, StoreError> read_history(sqlite3* db) {
    return sql::query_all(
        db, "SELECT version, name, checksum FROM " + std::string(SCHEMA_MIGRATIONS_TABLE) + " ORDER BY version ASC", {},
        sql::filled<RecordedMigration>([](const sql::Row& row, RecordedMigration& r) {
            return sql::Columns(row).integer(0, r.version).text(1, r.name).text(2, r.checksum).result();
        }));
}

// The entry of `migrations` with the given version (they are in version
// order from 1 without gaps), or nullptr.
const SchemaMigration* entry_of(std::span<const SchemaMigration> migrations, std::int64_t version) noexcept {
    if (version < 1 || version > static_cast<std::int64_t>(migrations.size())) return nullptr;
    return &migrations[static_cast<std::size_t>(version - 1)];
}

// Name or checksum first (row by row), then a gap, then a too-new store.
// Gives the last applied version.
std::expected<std::int64_t, StoreError> validate_history(const std::vector<RecordedMigration>& rows,
                                                         std::span<const SchemaMigration> migrations) {
    const std::int64_t latest = migrations.empty() ? 0 : migrations.back().version;
    for (const RecordedMigration& row : rows) {
        const SchemaMigration* entry = entry_of(migrations, row.version);
        if (entry == nullptr) {
            // Versions above the table are passed over here so that a gap below them is reported
            // first. With a table up to 16 and rows 1 to 15 and 17, the answer is a gap at 16, not
            // a store that is too new.
            if (row.version > latest) continue;
            return std::unexpected(StoreError::migration_drift(row.version, "database contains an unknown migration"));
        }
        if (row.name != entry->name) {
            return std::unexpected(StoreError::migration_drift(row.version, "migration name changed"));
        }
        const bool historical = matches_v14_migration_record(row.version, row.name, row.checksum) ||
                                matches_v15_migration_record(row.version, row.name, row.checksum);
        // The checksum covers the entry's SQL text alone. Any edit to a text that stores have
        // recorded, even of white space, makes them fail here, while a change to a data step's
        // code goes unnoticed.
        if (!historical && row.checksum != fnv1a64_hex(entry->sql)) {
            return std::unexpected(StoreError::migration_drift(row.version, "migration checksum changed"));
        }
    }
    const std::int64_t last = rows.empty() ? 0 : rows.back().version;
    // Versions are unique and ascending: the first position whose version is
    // not its own index is the lowest missing version.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows 1, 2, 4 fail at index 2, which expects 3, so 3 is the version reported.
        const auto expected = static_cast<std::int64_t>(i + 1);
        if (rows[i].version != expected) {
            return std::unexpected(StoreError::migration_drift(expected, "migration history has a gap"));
        }
    }
    if (last > latest) return std::unexpected(StoreError::database_too_new(last, latest));
    return last;
}

std::expected<void, StoreError> record_migration(sqlite3* db, const SchemaMigration& migration) {
    const std::string checksum = fnv1a64_hex(migration.sql);
    auto inserted = sql::execute(
        db, "INSERT INTO " + std::string(SCHEMA_MIGRATIONS_TABLE) + "(version, name, checksum) VALUES (?1, ?2, ?3)",
        {migration.version, migration.name, checksum});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

}  // namespace

bool matches_v14_migration_record(std::int64_t version, std::string_view name, std::string_view checksum) noexcept {
    return version == 14 && name == "legacy_outbox_journal_authority_v14" && checksum == "5a22b43892c69653";
}

bool matches_v15_migration_record(std::int64_t version, std::string_view name, std::string_view checksum) noexcept {
    return version == 15 && name == "calendar_action_authority_v15" && checksum == "01c89e9c37a1bd95";
}

std::expected<void, StoreError> run_migration_sql(MigrationRun& run, const SchemaMigration& migration) {
    return sql::exec(run.db, migration.sql);
}

std::expected<void, StoreError> apply_migrations(sqlite3* db, std::string_view database_path,
                                                 std::span<const SchemaMigration> migrations) {
    if (auto created = sql::exec(db, SCHEMA_MIGRATIONS_TABLE_SQL); !created) return created;
    auto history = read_history(db);
    if (!history) return std::unexpected(std::move(history.error()));
    auto last = validate_history(*history, migrations);
    if (!last) return std::unexpected(std::move(last.error()));

    MigrationRun run;
    run.db = db;
    run.database_path = database_path;
    run.last_applied = *last;
    // Version 15 stays recorded and does not run again, so this flag is how a later step learns
    // which text created its tables.
    run.earlier_v15_recorded = std::any_of(history->begin(), history->end(), [](const RecordedMigration& row) {
        return matches_v15_migration_record(row.version, row.name, row.checksum);
    });

    auto accidental = std::find_if(history->begin(), history->end(), [](const RecordedMigration& row) {
        return matches_v14_migration_record(row.version, row.name, row.checksum);
    });
    if (accidental != history->end()) {
        if (auto repaired = repair_accidental_v14(db, database_path, run.last_applied); !repaired) return repaired;
        // Dropping the row makes recorded(14) false, so the loop below applies version 14 again.
        // last_applied keeps its value from before the repair.
        history->erase(accidental);
    }

    // CREATE UNIQUE INDEX fails on an index that exists, so the flags tell later steps what is
    // already there. A store at 2 gets the Start indexes, one at 4 gets the Stop index too, and
    // one at 0, 1 or 6 gets neither.
    if (run.last_applied >= 2 && run.last_applied <= 5) {
        std::string batch(kStartIndexesSql);
        run.start_indexes_early = true;
        if (run.last_applied >= 3) {
            batch += kStopIndexSql;
            run.stop_index_early = true;
        }
        if (auto created = sql::exec(db, batch); !created) return created;
    }

    const auto recorded = [&](std::int64_t version) {
        return std::any_of(history->begin(), history->end(),
                           [version](const RecordedMigration& row) { return row.version == version; });
    };
    for (const SchemaMigration& migration : migrations) {
        // Each version is looked up rather than compared with last_applied: after a repair, 14 can
        // be due although 15 is recorded.
        if (recorded(migration.version)) continue;
        auto applied = migration.step != nullptr ? migration.step(run, migration) : run_migration_sql(run, migration);
        if (!applied) return applied;
        if (auto written = record_migration(db, migration); !written) return written;
    }

    const std::int64_t latest = migrations.empty() ? 0 : migrations.back().version;
    return sql::exec(db, "PRAGMA user_version = " + std::to_string(latest));
}

std::expected<void, StoreError> migrate_and_verify(sqlite3* db, std::string_view database_path,
                                                   std::optional<std::string_view> source_instance_id) {
    // IMMEDIATE takes the write lock before the history is read, so two processes opening the same
    // store cannot both find an entry unrecorded and run it.
    return sql::in_transaction(db, sql::Begin::Immediate, [&]() -> std::expected<void, StoreError> {
        if (auto applied = apply_migrations(db, database_path, STORE_MIGRATIONS); !applied) return applied;
        if (source_instance_id) {
            auto updated = sql::execute(db, "UPDATE core_sqlcipher_policy SET source_instance=?1 WHERE singleton=1",
                                        {*source_instance_id});
            if (!updated) return std::unexpected(std::move(updated.error()));
        }
        auto journal = verify_outbox_command_journal(db);
        if (!journal) return std::unexpected(std::move(journal.error()));
        if (auto verified = verify_legacy_intent_authority(db, *journal); !verified) return verified;
        return calendar_authority::verify_calendar_authority(db);
    });
}

}  // namespace norvalis::store
