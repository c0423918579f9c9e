/*
 * Brings a store database up to the supported schema inside one immediate transaction, so a
 * failing step undoes the earlier ones too. The recorded history is read and checked first, and a
 * matching accidental v14 is repaired. Each unrecorded migration then goes through preparation,
 * its SQL, its data step and its history row. Some values are gathered before one migration's SQL
 * and used by a later step, so the order of the steps matters. A full run also verifies the
 * journal, the intents and the calendar ledger before the commit.
 */
#include "norvalis/store/migrations.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "local_sql.hpp"
#include "migration_sql.hpp"
#include "norvalis/store/accidental_v14.hpp"
#include "norvalis/store/calendar_authority.hpp"
#include "norvalis/store/journal_verification.hpp"
#include "norvalis/store/legacy_intent_authority.hpp"
#include "norvalis/store/ledger_primitives.hpp"
#include "norvalis/store/schema.hpp"

namespace norvalis::store {

namespace {

// A history row as stored in the database, still to be compared with the built-in migration of the
// same version.
struct RecordedMigration {
    std::int64_t version = 0;
    std::string name;
    std::string checksum;
};

// Created ahead of the migration loop for stores last at version 2 to 5. Existing duplicate rows
// make a UNIQUE index fail, which ends the whole migration.
constexpr std::string_view kStartIndexesSql =
    "CREATE UNIQUE INDEX atomic_start_target_unique ON atomic_start_commits(meeting_id, session_id, generation);"
    "CREATE UNIQUE INDEX atomic_start_intent_unique ON atomic_start_commits(intent_id);";
// Kept apart from the start indexes because a store last at version 2 gets it only when the loop
// reaches version 10.
constexpr std::string_view kStopIndexSql =
    "CREATE UNIQUE INDEX atomic_stop_start_request_unique ON atomic_stop_commits(start_request_id);";

// The ascending order is a precondition of validate_history, which takes the last row as the
// newest version and finds gaps by position.
std::expected<std::vector<RecordedMigration>, StoreError> read_history(sqlite3* db) {
    auto stmt = local_sql::prepare(db, "SELECT version, name, checksum FROM " + std::string(SCHEMA_MIGRATIONS_TABLE) +
                                           " ORDER BY version ASC");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<RecordedMigration> rows;
    for (;;) {
        auto more = local_sql::step(db, *stmt);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        RecordedMigration row;
        auto version = local_sql::column_int(*stmt, 0);
        if (!version) return std::unexpected(std::move(version.error()));
        row.version = *version;
        auto name = local_sql::column_text(*stmt, 1);
        if (!name) return std::unexpected(std::move(name.error()));
        row.name = std::move(*name);
        auto checksum = local_sql::column_text(*stmt, 2);
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        row.checksum = std::move(*checksum);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Name or checksum first (row by row), then a gap, then a too-new store.
// Gives the last applied version.
std::expected<std::int64_t, StoreError> validate_history(const std::vector<RecordedMigration>& rows) {
    for (const RecordedMigration& row : rows) {
        const SchemaMigration* entry = find_migration(row.version);
        if (entry == nullptr) {
            // A newer version is passed over for now, so that drift or a gap among the rows is
            // reported before the too-new error below.
            if (row.version > SUPPORTED_SCHEMA_VERSION) continue;
            return std::unexpected(StoreError::migration_drift(row.version, "database contains an unknown migration"));
        }
        if (row.name != entry->name) {
            return std::unexpected(StoreError::migration_drift(row.version, "migration name changed"));
        }
        // These two exact records are accepted even when their checksum differs from the hash of
        // the present SQL text.
        const bool historical = matches_v14_migration_record(row.version, row.name, row.checksum) ||
                                matches_v15_migration_record(row.version, row.name, row.checksum);
        if (!historical && row.checksum != fnv1a64_hex(entry->sql)) {
            return std::unexpected(StoreError::migration_drift(row.version, "migration checksum changed"));
        }
    }
    // An empty history gives 0, which marks a store without any applied migration.
    const std::int64_t last = rows.empty() ? 0 : rows.back().version;
    // Versions are unique and ascending: the first position whose version is
    // not its own index is the lowest missing version.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto expected = static_cast<std::int64_t>(i + 1);
        // With versions 1, 2, 4 the check at i = 2 expects 3 but finds 4, so the gap is reported
        // at version 3.
        if (rows[i].version != expected) {
            return std::unexpected(StoreError::migration_drift(expected, "migration history has a gap"));
        }
    }
    if (last > SUPPORTED_SCHEMA_VERSION) {
        return std::unexpected(StoreError::database_too_new(last, SUPPORTED_SCHEMA_VERSION));
    }
    return last;
}

std::expected<void, StoreError> record_migration(sqlite3* db, const SchemaMigration& migration) {
    // The hash covers the SQL text itself, so editing the text of an applied migration makes the
    // next validate_history report drift.
    const std::string checksum = fnv1a64_hex(migration.sql);
    auto inserted = migration_sql::execute(
        db, "INSERT INTO " + std::string(SCHEMA_MIGRATIONS_TABLE) + "(version, name, checksum) VALUES (?1, ?2, ?3)",
        {migration.version, migration.name, std::string_view(checksum)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

// Runs inside the transaction opened by migrate_and_verify and returns at the first error, leaving
// the rollback to it.
std::expected<void, StoreError> run_migrations(sqlite3* db, std::string_view database_path,
                                               std::optional<std::string_view> source_instance_id,
                                               const MigrationOptions& options) {
    if (auto created = migration_sql::exec_batch(db, SCHEMA_MIGRATIONS_TABLE_SQL); !created) return created;
    auto history = read_history(db);
    if (!history) return std::unexpected(std::move(history.error()));
    // Noted here for version 18, whose data step is told whether the store already held the
    // historical v15 record.
    const bool earlier_v15_recorded = std::any_of(history->begin(), history->end(), [](const RecordedMigration& row) {
        return matches_v15_migration_record(row.version, row.name, row.checksum);
    });
    auto last = validate_history(*history);
    if (!last) return std::unexpected(std::move(last.error()));
    const std::int64_t last_applied = *last;

    auto accidental = std::find_if(history->begin(), history->end(), [](const RecordedMigration& row) {
        return matches_v14_migration_record(row.version, row.name, row.checksum);
    });
    if (accidental != history->end()) {
        if (auto repaired = repair_accidental_v14(db, database_path, last_applied); !repaired) return repaired;
        // With the row gone from this list, recorded(14) is false and the loop applies version 14
        // again. last_applied keeps the value from before the repair.
        history->erase(accidental);
    }

    bool start_indexes_early = false;
    bool stop_index_early = false;
    // A store at version 2 gets only the start indexes here; one at version 4 gets the stop index
    // as well. Stores at 0, 1 or 6 and later take the normal path through version 10.
    if (last_applied >= 2 && last_applied <= 5) {
        std::string batch(kStartIndexesSql);
        start_indexes_early = true;
        if (last_applied >= 3) {
            batch += kStopIndexSql;
            stop_index_early = true;
        }
        if (auto created = migration_sql::exec_batch(db, batch); !created) return created;
    }

    // Looks for the exact version instead of comparing with last_applied, because after the v14
    // repair version 14 can be absent while 15 is present.
    auto recorded = [&](std::int64_t version) {
        return std::any_of(history->begin(), history->end(),
                           [version](const RecordedMigration& row) { return row.version == version; });
    };

    // These carry results between steps: the lineage goes from 6 to 7, the completion proof from 7
    // to 12, and the v14 inputs across the SQL of 14. Each stays empty when its producing step
    // does not run in this call, so a store already at version 7 reaches step 12 without a proof.
    std::optional<std::string> pre_v6_lineage;
    std::optional<std::vector<CompletionProofEntry>> completion_proof;
    std::optional<V14Inputs> v14_inputs;
    for (const SchemaMigration& migration : STORE_MIGRATIONS) {
        if (migration.version > options.last_version) break;
        if (recorded(migration.version)) continue;

        std::expected<void, StoreError> step{};
        // Preparation must come before the migration's SQL, since it checks or collects what the
        // database holds in its earlier form.
        switch (migration.version) {
            case 6:
                if (last_applied >= 1 && last_applied <= 5) {
                    auto lineage = derive_pre_v6_lineage(db, last_applied);
                    if (!lineage) return std::unexpected(std::move(lineage.error()));
                    pre_v6_lineage = std::move(*lineage);
                }
                break;
            case 13: step = check_recovery_index_keys(db); break;
            case 14: {
                auto inputs = gather_v14_inputs(db);
                if (!inputs) return std::unexpected(std::move(inputs.error()));
                v14_inputs = std::move(*inputs);
                break;
            }
            default: break;
        }
        if (!step) return step;

        // The early indexes take the place of version 10's own SQL. A store from version 2 still
        // needs the stop index here, while one from 3 to 5 needs nothing more; either way version
        // 10 is recorded below.
        if (migration.version == 10 && start_indexes_early) {
            if (!stop_index_early) {
                if (auto created = migration_sql::exec_batch(db, kStopIndexSql); !created) return created;
            }
        } else if (auto applied = migration_sql::exec_batch(db, migration.sql); !applied) {
            return applied;
        }

        // Data steps work on the schema that the SQL above has just produced.
        switch (migration.version) {
            case 7: {
                auto sealed = seal_legacy_command_journal(db, pre_v6_lineage);
                if (!sealed) return std::unexpected(std::move(sealed.error()));
                completion_proof = std::move(*sealed);
                break;
            }
            case 9: step = attest_materialized_outbox(db); break;
            case 11: step = record_lease_provenance(db); break;
            case 12: step = project_legacy_receipts(db, completion_proof); break;
            case 14: step = project_legacy_intent_authority(db, v14_inputs); break;
            case 15: step = init_calendar_authority_meta(db); break;
            case 16: step = init_rotation_request_authority(db); break;
            case 18: step = bind_calendar_authority_meta(db, earlier_v15_recorded); break;
            default: break;
        }
        if (!step) return step;

        // Fails after the SQL and data step but before the history row, so a test can see that the
        // rollback removes work already done.
        if (options.fail_at_version == migration.version) {
            return std::unexpected(StoreError::sql(SQLITE_ABORT, "injected migration failure"));
        }
        if (auto written = record_migration(db, migration); !written) return written;
    }

    // A run limited to an earlier version stops here, without setting the source instance or
    // running the final checks, and stamps the version it was limited to.
    if (options.last_version < SUPPORTED_SCHEMA_VERSION) {
        return migration_sql::exec_batch(db, "PRAGMA user_version = " + std::to_string(options.last_version));
    }

    // Without a given source instance the stored value is left as it is.
    if (source_instance_id) {
        auto updated = migration_sql::execute(db, "UPDATE core_sqlcipher_policy SET source_instance=?1 WHERE singleton=1",
                                              {*source_instance_id});
        if (!updated) return std::unexpected(std::move(updated.error()));
    }
    if (auto set = migration_sql::exec_batch(db, "PRAGMA user_version = 29"); !set) return set;
    // The verified journal is an input of the intent check, so it has to come first. All of these
    // checks run before the commit, and a failure rolls back the migrations as well.
    auto journal = verify_outbox_command_journal(db);
    if (!journal) return std::unexpected(std::move(journal.error()));
    if (auto verified = verify_legacy_intent_authority(db, *journal); !verified) return verified;
    return calendar_authority::verify_calendar_authority(db);
}

}  // namespace

// All three values must match; the same version and name with another checksum is treated as an
// ordinary v14 record.
bool matches_v14_migration_record(std::int64_t version, std::string_view name, std::string_view checksum) noexcept {
    return version == 14 && name == "legacy_outbox_journal_authority_v14" && checksum == "5a22b43892c69653";
}

bool matches_v15_migration_record(std::int64_t version, std::string_view name, std::string_view checksum) noexcept {
    return version == 15 && name == "calendar_action_authority_v15" && checksum == "01c89e9c37a1bd95";
}

std::expected<void, StoreError> migrate_and_verify(sqlite3* db, std::string_view database_path,
                                                   std::optional<std::string_view> source_instance_id) {
    return migrate_and_verify(db, database_path, source_instance_id, MigrationOptions{});
}

std::expected<void, StoreError> migrate_and_verify(sqlite3* db, std::string_view database_path,
                                                   std::optional<std::string_view> source_instance_id,
                                                   const MigrationOptions& options) {
    // IMMEDIATE takes the write lock before the history is read, so no other connection can
    // migrate between that read and the writes. A failure here returns without a rollback, as this
    // call has started no transaction.
    if (auto begun = migration_sql::exec_batch(db, "BEGIN IMMEDIATE"); !begun) return begun;
    auto ran = run_migrations(db, database_path, source_instance_id, options);
    if (ran) ran = migration_sql::exec_batch(db, "COMMIT");
    // SQLite ends the transaction by itself on some errors; autocommit is 0 only while one is
    // still open. The result of ROLLBACK is ignored so that the first error reaches the caller.
    if (!ran && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ran;
}

}  // namespace norvalis::store
