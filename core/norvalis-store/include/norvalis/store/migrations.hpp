#pragma once

// The schema migration runner: every open brings its database to the
// current schema version in one IMMEDIATE transaction, carrying the data of
// older versions forward and verifying the ledgers at the end; it either
// commits a verified database at version 29 or leaves the file as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/error.hpp"
#include "norvalis/store/receipt_projections.hpp"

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

struct MigrationOptions {
    // Test only: stop after this version (texts, data steps and history rows
    // up to it); below 29 the closing verifications are skipped and
    // `user_version` is set to this version.
    std::int64_t last_version = 29;
    // Test only: fail the run with Sql just before this version is recorded.
    std::optional<std::int64_t> fail_at_version;
};

// Brings the database on `db` (open, outside a transaction) to version 29.
// `database_path` is the database's path (":memory:" for an in-memory
// store); `source_instance_id` is written into the policy row when given.
std::expected<void, StoreError> migrate_and_verify(sqlite3* db, std::string_view database_path,
                                                   std::optional<std::string_view> source_instance_id);
std::expected<void, StoreError> migrate_and_verify(sqlite3* db, std::string_view database_path,
                                                   std::optional<std::string_view> source_instance_id,
                                                   const MigrationOptions& options);

// The data-carrying steps, each inside the runner's transaction.
std::expected<std::optional<std::string>, StoreError> derive_pre_v6_lineage(sqlite3* db, std::int64_t last_applied);
// Seals the journal; when a legacy snapshot's embedded journal was replayed,
// gives the completion order its commands proved (for the version 12 step
// of the same run).
std::expected<std::optional<std::vector<CompletionProofEntry>>, StoreError> seal_legacy_command_journal(
    sqlite3* db, const std::optional<std::string>& lineage);
std::expected<void, StoreError> attest_materialized_outbox(sqlite3* db);
std::expected<void, StoreError> record_lease_provenance(sqlite3* db);
std::expected<void, StoreError> project_legacy_receipts(
    sqlite3* db, const std::optional<std::vector<CompletionProofEntry>>& completion_proof);
std::expected<void, StoreError> check_recovery_index_keys(sqlite3* db);
std::expected<V14Inputs, StoreError> gather_v14_inputs(sqlite3* db);
std::expected<void, StoreError> project_legacy_intent_authority(sqlite3* db, const std::optional<V14Inputs>& inputs);
std::expected<void, StoreError> init_calendar_authority_meta(sqlite3* db);
std::expected<void, StoreError> init_rotation_request_authority(sqlite3* db);
std::expected<void, StoreError> bind_calendar_authority_meta(sqlite3* db, bool earlier_v15_recorded);

}  // namespace norvalis::store
