#pragma once

// The schema migration runner: every open brings its database to the latest
// schema version in one IMMEDIATE transaction, carrying the data of older
// versions forward and verifying the ledgers at the end; it either commits a
// verified database at the latest version or leaves the file as it was.
//
// The runner walks the migration table (schema.hpp) in version order. The
// history it finds in `core_schema_migrations` is checked against the table
// first: name and checksum row by row, then a gap, then a version above the
// table's last. Every entry not yet recorded runs its data step, or else its
// SQL text as one batch, and is then recorded with its name and checksum.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/error.hpp"
#include "receipt_projections.hpp"
#include "schema.hpp"

struct sqlite3;

namespace norvalis::store {

// The two history rows that earlier versions wrote with texts of their own.
bool matches_v14_migration_record(std::int64_t version, std::string_view name, std::string_view checksum) noexcept;
bool matches_v15_migration_record(std::int64_t version, std::string_view name, std::string_view checksum) noexcept;

// What the version-14 step gathers before its SQL runs.
struct V14Inputs {
    std::string store_instance_id;
    std::string store_lineage_id;
    std::string v9_attestation_sha256;
    bool legacy_protocol_retired = false;
    // The retirement source head when retired, else the last sequence.
    std::uint64_t projection_end = 0;
    // The retained receipts carry exactly the sequences 1 to projection_end.
    bool history_complete = false;
    // The retained receipt sequences, ascending.
    std::vector<std::uint64_t> retained_sequences;
};

// One run of the runner: the connection, what the history said before the
// run, and what one data step hands to a later one.
struct MigrationRun {
    sqlite3* db = nullptr;
    std::string_view database_path;
    // The latest version recorded before this run (0 for a new database).
    std::int64_t last_applied = 0;
    // Version 15 was recorded with its earlier text (its meta table has the
    // bound shape already).
    bool earlier_v15_recorded = false;
    // A store last migrated at 2 to 5 gets the unique Start indexes of
    // version 10 (and, from 3, its Stop index) before any data step runs.
    bool start_indexes_early = false;
    bool stop_index_early = false;
    // Version 6: the lineage of a live bound capture of a store at 4 or 5.
    std::optional<std::string> pre_v6_lineage;
    // Version 7: the completion order a replayed legacy journal proved.
    std::optional<std::vector<CompletionProofEntry>> completion_proof;
    // Version 14: gathered before its SQL runs.
    std::optional<V14Inputs> v14_inputs;
};

// Runs the entry's SQL text as one batch.
std::expected<void, StoreError> run_migration_sql(MigrationRun& run, const SchemaMigration& migration);

// Brings the database on `db` (open, outside a transaction) to the latest
// version of STORE_MIGRATIONS and verifies its ledgers, in one IMMEDIATE
// transaction. `database_path` is the database's path (":memory:" for an
// in-memory store); `source_instance_id` is written into the policy row when
// given.
std::expected<void, StoreError> migrate_and_verify(sqlite3* db, std::string_view database_path,
                                                   std::optional<std::string_view> source_instance_id);

// The runner's work inside the caller's transaction, for the given table (a
// prefix of STORE_MIGRATIONS, or all of it): creates the history table, checks
// the history against `migrations`, undoes an accidental version 14, applies
// every entry not yet recorded and sets `user_version` to the table's last
// version. No ledger is verified.
std::expected<void, StoreError> apply_migrations(sqlite3* db, std::string_view database_path,
                                                 std::span<const SchemaMigration> migrations);

// The data-carrying work of particular versions, each inside the runner's
// transaction.
std::expected<std::optional<std::string>, StoreError> derive_pre_v6_lineage(sqlite3* db, std::int64_t last_applied);
// Seals the journal; when a legacy snapshot's embedded journal was replayed,
// gives the completion order its commands proved (for the version 12 step
// of the same run).
std::expected<std::optional<std::vector<CompletionProofEntry>>, StoreError> seal_legacy_command_journal(
    sqlite3* db, const std::optional<std::string>& lineage);
std::expected<void, StoreError> attest_materialized_outbox(sqlite3* db);
std::expected<void, StoreError> project_legacy_receipts(
    sqlite3* db, const std::optional<std::vector<CompletionProofEntry>>& completion_proof);
std::expected<void, StoreError> check_recovery_index_keys(sqlite3* db);
std::expected<V14Inputs, StoreError> gather_v14_inputs(sqlite3* db);
std::expected<void, StoreError> project_legacy_intent_authority(sqlite3* db, const std::optional<V14Inputs>& inputs);
std::expected<void, StoreError> init_calendar_authority_meta(sqlite3* db);
std::expected<void, StoreError> init_rotation_request_authority(sqlite3* db);
std::expected<void, StoreError> bind_calendar_authority_meta(sqlite3* db, bool earlier_v15_recorded);

// The data steps of the migration table: the work above, around the entry's
// SQL text, with what the run carries between them.
namespace migration_steps {
std::expected<void, StoreError> derive_pre_v6_lineage_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> seal_legacy_command_journal_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> attest_materialized_outbox_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> add_lineage_authority_indexes_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> record_lease_provenance_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> project_legacy_receipts_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> check_recovery_index_keys_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> project_legacy_intent_authority_step(MigrationRun& run,
                                                                     const SchemaMigration& migration);
std::expected<void, StoreError> init_calendar_authority_meta_step(MigrationRun& run, const SchemaMigration& migration);
std::expected<void, StoreError> init_rotation_request_authority_step(MigrationRun& run,
                                                                     const SchemaMigration& migration);
std::expected<void, StoreError> bind_calendar_authority_meta_step(MigrationRun& run, const SchemaMigration& migration);
}  // namespace migration_steps

// The index SQL of version 10 that a store at 2 to 5 gets early.
inline constexpr std::string_view kStartIndexesSql =
    "CREATE UNIQUE INDEX atomic_start_target_unique ON atomic_start_commits(meeting_id, session_id, generation);"
    "CREATE UNIQUE INDEX atomic_start_intent_unique ON atomic_start_commits(intent_id);";
inline constexpr std::string_view kStopIndexSql =
    "CREATE UNIQUE INDEX atomic_stop_start_request_unique ON atomic_stop_commits(start_request_id);";

}  // namespace norvalis::store
