#include "schema.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "schema_fixture.hpp"

namespace {

using norvalis::store::STORE_MIGRATIONS;
using norvalis::store::testing::Database;
using norvalis::store::testing::exec;
using norvalis::store::testing::memory_database_at;

// Runs one statement and returns its rows with each value as text, so expectations can be plain
// string literals: an integer 1 comes back as "1". SQL that does not compile is recorded as a test
// failure and gives an empty result. The test goes on after that, so callers that index into the
// rows have to check their number first.
std::vector<std::vector<std::string>> query(sqlite3* db, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            // SQLite returns a null pointer for NULL, which cannot be turned into a string. The
            // marker "NULL" looks the same as a stored text 'NULL', so a test that must tell them
            // apart asks for typeof as well.
            row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

std::string scalar(sqlite3* db, const std::string& sql) {
    const auto rows = query(db, sql);
    return rows.empty() || rows.front().empty() ? "<no row>" : rows.front().front();
}

// Turns a failed build into a recorded test failure plus a null handle. The recorded failure does
// not stop the caller, so callers follow with ASSERT_TRUE before they use the handle. `after` goes
// through to the fixture, which calls it after the SQL of each migration.
Database database_at(std::int64_t version, const norvalis::store::testing::AfterMigration& after = {}) {
    auto db = memory_database_at(version, after);
    if (!db) {
        ADD_FAILURE() << db.error();
        return nullptr;
    }
    // Database is a unique_ptr and cannot be copied, so it is moved out of the expected that holds
    // it.
    return std::move(*db);
}

// "name TYPE[ nn][ pkN][ =default]" for every column, in table order.
std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
    std::vector<std::string> out;
    // "notnull" is quoted because NOTNULL is an SQL keyword. The pk field is the column's place in
    // the primary key counted from 1, or 0 outside it, so a composite key keeps its own order: in
    // recording_continuations the first column comes out as "parent_session_id TEXT nn pk2".
    for (const auto& r : query(db, "SELECT name, type, \"notnull\", pk, dflt_value FROM pragma_table_info('" + table +
                                       "') ORDER BY cid")) {
        std::string column = r[0] + " " + r[1];
        // An INTEGER PRIMARY KEY shows no "nn" unless it is declared NOT NULL, which is why the
        // expected singleton columns read "singleton INTEGER pk1" while text keys read "TEXT nn
        // pk1".
        if (r[2] == "1") column += " nn";
        if (r[3] != "0") column += " pk" + r[3];
        if (r[4] != "NULL") column += " =" + r[4];
        out.push_back(column);
    }
    return out;
}

// Every index of a table: "pk(cols)", "unique(cols)" for constraints, or
// "name(cols)[ unique][ partial]" for a named index; sorted.
std::vector<std::string> indexes_of(sqlite3* db, const std::string& table) {
    std::vector<std::string> out;
    // origin tells how an index came about: pk for a primary key, u for a UNIQUE constraint, c for
    // CREATE INDEX. SQLite makes up the names of constraint indexes from the table name and a
    // running number, so those are described by their columns instead, while an index made by
    // CREATE INDEX keeps its name.
    for (const auto& index :
         query(db, "SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table + "')")) {
        std::string cols;
        // index_xinfo is used rather than index_info because it reports the sort direction. It
        // also lists the rowid that SQLite appends to the index, and key = 1 leaves that entry
        // out. An index on intent_id and a descending sequence gives "intent_id,sequence DESC".
        for (const auto& c : query(db, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + index[0] +
                                           "') WHERE key = 1 ORDER BY seqno")) {
            if (!cols.empty()) cols += ",";
            cols += c[0] + (c[1] == "1" ? " DESC" : "");
        }
        if (index[2] == "pk") {
            out.push_back("pk(" + cols + ")");
        } else if (index[2] == "u") {
            out.push_back("unique(" + cols + ")");
        } else {
            out.push_back(index[0] + "(" + cols + ")" + (index[1] == "1" ? " unique" : "") +
                          (index[3] == "1" ? " partial" : ""));
        }
    }
    // The sort makes the result depend on the set of indexes alone and not on the order in which
    // SQLite lists them. Whoever compares the result must sort the other side in the same way.
    std::sort(out.begin(), out.end());
    return out;
}

// The expected form of one table, written in the strings that columns_of and indexes_of produce.
// Columns must stand in table order, because they are compared as a sequence. Indexes may stand in
// any order, because the test sorts a copy of them.
struct TableShape {
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::string> indexes;
};

// Begins with a space because it is appended to a bare column name: "request_hash" becomes
// "request_hash TEXT nn".
const std::string kText = " TEXT nn";

// The store's tables at version 29, as the file format fixes them.
std::vector<TableShape> final_tables() {
    // Shorthand for runs of required text columns: texts({"a", "b"}) yields "a TEXT nn" and "b
    // TEXT nn". A column with a key, a default or another type does not fit this form and is
    // written out in full.
    auto texts = [](std::initializer_list<const char*> names) {
        std::vector<std::string> out;
        for (const char* n : names) out.push_back(std::string(n) + kText);
        return out;
    };
    // Joins the runs in the order given, which has to be the table's column order. A table that
    // mixes required texts with integers therefore alternates texts(...) with runs written out in
    // full.
    auto concat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // An empty index list does not mean a table without a key. A single INTEGER PRIMARY KEY is the
    // rowid itself and needs no separate index, so most singleton tables list nothing, whereas a
    // text key shows up as "pk(...)". core_store_instance lists just its UNIQUE constraint for the
    // same reason. For partial indexes this table records only that they are partial; their WHERE
    // conditions are compared in the test of the final schema.
    return {
        {"core_schema_migrations", {"version INTEGER pk1", "name TEXT nn", "checksum TEXT nn"}, {}},
        {"core_store_instance", {"singleton INTEGER pk1", "instance_id TEXT nn"}, {"unique(instance_id)"}},
        {"core_sqlcipher_policy",
         {"singleton INTEGER pk1", "enabled INTEGER nn", "fail_closed INTEGER nn", "retired INTEGER nn",
          "source_instance TEXT"},
         {}},
        {"lifecycle_snapshots",
         {"meeting_id TEXT nn pk1", "snapshot_json TEXT nn", "updated_at_ms INTEGER nn"},
         {"pk(meeting_id)"}},
        {"outbox_snapshot", {"singleton INTEGER pk1", "snapshot_json TEXT nn"}, {}},
        {"transcript_rows",
         {"session_id TEXT nn pk1", "variant TEXT nn pk2", "sequence TEXT nn pk3", "source_lane TEXT nn",
          "source_segment_id TEXT", "row_json TEXT nn"},
         {"pk(session_id,variant,sequence)",
          "transcript_source_identity_unique(session_id,variant,source_lane,source_segment_id) unique partial"}},
        {"active_capture_lease",
         {"singleton INTEGER pk1", "meeting_id TEXT nn", "session_id TEXT nn", "generation TEXT nn",
          "acquired_at_ms INTEGER nn"},
         {}},
        {"active_capture_lease_provenance", {"singleton INTEGER pk1", "mode TEXT nn", "start_request_id TEXT"}, {}},
        {"recording_streams",
         {"recording_id TEXT nn pk1",
          "recording_epoch TEXT nn",
          "journal_name TEXT nn",
          "capture_phase TEXT nn",
          "delivery_phase TEXT nn",
          "recording_started_at TEXT nn",
          "recording_ended_at TEXT",
          "create_idempotency_key TEXT nn",
          "meeting_id TEXT",
          "stream_session_id TEXT",
          "hosted_account_id TEXT",
          "hosted_scope_fingerprint TEXT",
          "hosted_account_generation INTEGER",
          "title TEXT",
          "device_platform TEXT",
          "calendar_account_id TEXT",
          "calendar_event_id TEXT",
          "calendar_occurrence_start TEXT",
          "microphone_next_sequence INTEGER nn",
          "microphone_sample_cursor INTEGER nn",
          "system_next_sequence INTEGER nn",
          "system_sample_cursor INTEGER nn",
          "journal_durable_bytes INTEGER nn",
          "journal_cleanup_pending INTEGER nn =0",
          "recovery_failure TEXT",
          "terminal_receipt_json TEXT",
          "updated_at_ms INTEGER nn",
          "stream_created_at TEXT",
          "stream_end_called_at TEXT",
          "upload_as_new_meeting INTEGER nn =0",
          "upload_recovery_attempted INTEGER nn =0"},
         {"pk(recording_id)", "unique(recording_epoch)", "unique(journal_name)", "unique(create_idempotency_key)",
          "unique(stream_session_id)", "recording_streams_pending_delivery(delivery_phase,updated_at_ms) partial"}},
        {"recording_continuations",
         {"parent_session_id TEXT nn pk2", "recording_id TEXT nn pk1", "chain_index INTEGER nn", "child_epoch TEXT nn",
          "state_json TEXT nn"},
         {"pk(recording_id,parent_session_id)", "unique(child_epoch)", "unique(recording_id,chain_index)"}},
        {"atomic_start_commits",
         concat({{"request_id TEXT nn pk1"},
                 texts({"request_hash", "request_json", "meeting_id", "session_id", "generation", "command_id",
                        "intent_id", "created_at"})}),
         {"pk(request_id)", "atomic_start_target_unique(meeting_id,session_id,generation) unique",
          "atomic_start_intent_unique(intent_id) unique"}},
        {"durable_host_effects",
         {"request_id TEXT nn pk1", "effect_id TEXT nn pk2", "ordinal INTEGER nn", "effect_json TEXT nn",
          "ack_json TEXT"},
         {"pk(request_id,effect_id)", "unique(request_id,ordinal)"}},
        {"atomic_stop_commits",
         concat({{"request_id TEXT nn pk1"},
                 texts({"request_hash", "request_json", "meeting_id", "session_id", "generation", "command_id",
                        "start_request_id", "intent_id", "effect_id", "effect_json"}),
                 {"terminal_event_json TEXT"}}),
         {"pk(request_id)", "unique(meeting_id,session_id,generation)",
          "atomic_stop_start_request_unique(start_request_id) unique"}},
        {"atomic_audio_binding_claims",
         concat(
             {{"request_id TEXT nn pk1"},
              texts({"request_hash", "request_json", "start_request_id", "meeting_id", "session_id", "generation"})}),
         {"pk(request_id)", "unique(start_request_id)", "unique(meeting_id,session_id,generation)"}},
        {"atomic_bound_audio_stop_links",
         {"stop_request_id TEXT nn pk1", "binding_request_id TEXT nn", "mode TEXT nn"},
         {"pk(stop_request_id)", "unique(binding_request_id)"}},
        {"abandoned_bound_audio_recoveries",
         concat({{"request_id TEXT nn pk1"},
                 texts({"request_hash", "request_json", "recovery_fence", "start_request_id", "binding_request_id",
                        "stop_request_id", "terminal", "source_phase", "disposition", "outcome_hash"}),
                 {"proof_version INTEGER"}}),
         {"pk(request_id)", "unique(recovery_fence)", "unique(binding_request_id)", "unique(stop_request_id)",
          "abandoned_bound_audio_recovery_start_request(start_request_id)"}},
        {"abandoned_bound_audio_recovery_scope_proofs",
         {"request_id TEXT nn pk1", "intent_id TEXT nn", "scope_source TEXT nn", "originating_scope TEXT",
          "proof_sha256 TEXT nn"},
         {"pk(request_id)", "abandoned_recovery_scope_proof_intent(intent_id)"}},
        {"capture_outbox_retirements",
         concat({{"request_id TEXT nn pk1"},
                 texts({"request_hash", "intent_id", "start_request_id", "binding_request_id", "stop_request_id",
                        "meeting_id", "session_id", "terminal_event_sha256", "evidence_kind", "evidence_sha256"}),
                 {"retired_at TEXT nn =CURRENT_TIMESTAMP"}}),
         {"pk(request_id)", "unique(intent_id)", "unique(start_request_id)", "unique(binding_request_id)",
          "unique(stop_request_id)"}},
        {"auth_scope_cache",
         {"singleton INTEGER pk1", "revision TEXT nn", "identity_epoch TEXT nn", "state TEXT nn",
          "scope_fingerprint TEXT", "observed_at_ms INTEGER nn", "auth_probe_generation TEXT nn"},
         {}},
        {"auth_scope_cache_commands",
         concat(
             {{"sequence INTEGER pk1"},
              texts({"request_id", "request_hash", "expected_revision", "request_json", "disposition",
                     "result_revision", "result_identity_epoch", "result_state"}),
              {"result_scope_fingerprint TEXT", "result_observed_at_ms INTEGER", "result_auth_probe_generation TEXT"}}),
         {"unique(request_id)"}},
        {"recording_scope_authority",
         {"start_request_id TEXT nn pk1", "intent_id TEXT nn", "authority_version INTEGER nn", "candidate_kind TEXT nn",
          "candidate_scope TEXT", "start_source TEXT nn", "candidate_cache_revision TEXT",
          "candidate_identity_epoch TEXT", "final_disposition TEXT", "confirmed_scope TEXT", "confirmation_source TEXT",
          "stop_request_id TEXT", "transition_sha256 TEXT"},
         {"pk(start_request_id)", "unique(intent_id)", "unique(stop_request_id)"}},
        {"calendar_action_authorities",
         {"authority_id TEXT nn pk1", "state TEXT nn", "start_time_ms INTEGER nn", "expires_at_ms INTEGER nn",
          "created_at_ms INTEGER nn", "transitioned_at_ms INTEGER", "origin_aliases_json TEXT nn",
          "claim_aliases_json TEXT nn", "row_sha256 TEXT nn"},
         {"pk(authority_id)", "unique(row_sha256)"}},
        {"calendar_action_authority_aliases",
         {"claim_alias TEXT nn pk1", "authority_id TEXT nn", "ordinal INTEGER nn"},
         {"pk(claim_alias)", "unique(authority_id,ordinal)",
          "calendar_action_authority_alias_owner(authority_id,ordinal)"}},
        {"calendar_action_authority_meta",
         concat({{"singleton INTEGER pk1"},
                 texts({"store_instance_id", "store_lineage_id", "materialized_revision", "materialized_sha256",
                        "v9_attestation_sha256"}),
                 {"authority_count INTEGER nn", "alias_count INTEGER nn"},
                 texts({"state_root_sha256", "attestation_sha256"})}),
         {}},
        {"outbox_command_journal_meta",
         concat({{"singleton INTEGER pk1", "journal_version INTEGER nn", "sealed INTEGER nn"},
                 texts({"store_lineage_id", "current_epoch", "compacted_through_sequence", "last_sequence"}),
                 {"retained_count INTEGER nn", "legacy_protocol_retired INTEGER nn"},
                 texts({"retirement_source_epoch", "retirement_source_head_sequence"}),
                 {"retirement_source_retained_count INTEGER nn"},
                 texts({"retirement_source_materialized_revision", "rotation_source_epoch",
                        "rotation_source_head_sequence"}),
                 {"rotation_source_retained_count INTEGER nn"},
                 texts({"compacted_receipt_sha256", "journal_head_sha256"}),
                 {"materialized_present INTEGER nn"},
                 texts({"materialized_revision", "materialized_sha256"})}),
         {}},
        {"outbox_command_receipts",
         concat({{"sequence TEXT nn pk1"},
                 texts({"epoch", "command_id", "command_sha256", "command_json", "outcome_sha256", "outcome_json",
                        "before_revision", "before_sha256", "after_revision", "after_sha256", "previous_receipt_sha256",
                        "receipt_sha256"})}),
         {"pk(sequence)", "unique(epoch,command_id)", "outbox_command_receipts_epoch_sequence(epoch,sequence)"}},
        {"outbox_materialized_attestation",
         concat({{"singleton INTEGER pk1", "store_lineage_id TEXT nn", "materialized_present INTEGER nn"},
                 texts({"materialized_revision", "materialized_sha256", "journal_head_sha256", "attestation_sha256"})}),
         {}},
        {"outbox_receipt_projections",
         {"projection_ordinal TEXT nn pk1", "intent_id TEXT nn", "receipt_sha256 TEXT nn", "completion_sequence TEXT",
          "order_provenance TEXT nn", "previous_projection_sha256 TEXT nn", "projection_sha256 TEXT nn"},
         {"pk(projection_ordinal)", "unique(intent_id)", "unique(projection_sha256)",
          "outbox_receipt_projection_completion_sequence(completion_sequence) unique partial"}},
        {"outbox_receipt_projection_meta",
         concat({{"singleton INTEGER pk1"},
                 texts({"store_instance_id", "store_lineage_id", "projection_high_water", "completion_high_water"}),
                 {"receipt_count INTEGER nn", "known_completion_count INTEGER nn"},
                 texts({"row_chain_head_sha256", "projection_state_sha256", "materialized_revision",
                        "materialized_sha256", "v9_attestation_sha256", "attestation_sha256"})}),
         {}},
        {"outbox_legacy_intent_authority_events",
         {"sequence TEXT nn pk1", "intent_id TEXT nn pk2", "authority_state TEXT nn", "reservation_json TEXT",
          "reservation_sha256 TEXT", "command_sha256 TEXT nn", "outcome_sha256 TEXT nn", "receipt_sha256 TEXT nn",
          "effective_scope_known INTEGER nn", "effective_originating_scope TEXT", "previous_event_sha256 TEXT nn",
          "event_sha256 TEXT nn"},
         {"pk(sequence,intent_id)", "unique(event_sha256)", "unique(sequence)",
          "outbox_legacy_intent_authority_intent_sequence(intent_id,sequence DESC)"}},
        {"outbox_legacy_marker_predecessors",
         concat({{"predecessor_ordinal TEXT nn pk1"},
                 texts({"intent_id", "reservation_json", "reservation_sha256", "marker_prefix_sha256",
                        "introduced_materialized_revision", "introduced_materialized_sha256",
                        "previous_predecessor_sha256", "predecessor_sha256"})}),
         {"pk(predecessor_ordinal)", "unique(intent_id)", "unique(predecessor_sha256)"}},
        {"outbox_legacy_intent_authority_meta",
         concat(
             {{"singleton INTEGER pk1"},
              texts({"store_instance_id", "store_lineage_id", "projected_through_sequence"}),
              {"cutoff_sequence TEXT", "event_count INTEGER nn", "history_complete INTEGER nn",
               "retirement_frozen INTEGER nn"},
              texts({"event_chain_head_sha256", "marker_predecessor_high_water"}),
              {"marker_predecessor_count INTEGER nn"},
              texts({"marker_predecessor_chain_head_sha256", "legacy_receipt_projection_cutoff_ordinal",
                     "legacy_receipt_projection_cutoff_root_sha256", "v9_attestation_sha256", "attestation_sha256"})}),
         {}},
        {"outbox_rotation_request_authority",
         concat({{"singleton INTEGER pk1"},
                 texts({"store_lineage_id", "source_epoch", "source_head_sequence"}),
                 {"source_retained_count INTEGER nn", "source_materialized_revision TEXT nn",
                  "source_materialized_revision_known INTEGER nn"},
                 texts({"protected_intent_ids_sha256", "attestation_sha256"})}),
         {}},
    };
}

// Pins down the list that drives every build: its length, order, names and lookup. Name and
// checksum are recorded with each version, so a renamed or reordered entry would differ from what
// a database built earlier has on record.
TEST(StoreSchema, MigrationListIsContiguousAndNamed) {
    // The position gives the version: entry 0 belongs to version 1 and entry 28 to version 29. A
    // new migration is appended here, and the literals 29 and 30 below move with it.
    const char* const names[] = {
        "portable_core_v1",
        "atomic_start_v2",
        "atomic_stop_v3",
        "atomic_audio_binding_v4",
        "atomic_bound_audio_stop_v5",
        "abandoned_bound_audio_recovery_v6",
        "external_outbox_command_journal_v7",
        "abandoned_recovery_scope_proof_v8",
        "outbox_materialized_attestation_v9",
        "atomic_lineage_authority_indexes_v10",
        "active_capture_lease_provenance_v11",
        "outbox_receipt_completion_order_v12",
        "bound_audio_recovery_status_indexes_v13",
        "legacy_outbox_journal_authority_v14",
        "calendar_action_authority_v15",
        "outbox_rotation_request_authority_v16",
        "finalized_capture_outbox_retirement_v17",
        "calendar_materialization_binding_v18",
        "recording_auth_scope_authority_v19",
        "recording_start_owner_pinning_v20",
        "recording_stream_aggregate_v21",
        "recording_stream_hosted_timing_v22",
        "recording_stream_processing_observation_v23",
        "recording_stream_new_meeting_upload_v24",
        "recording_stream_upload_recovery_v25",
        "recording_stream_unbound_new_meeting_upload_v26",
        "recording_continuation_v27",
        "recording_continuation_attempt_scope_v28",
        "sqlcipher_policy_v29",
    };
    // This has to be fatal, because the loop indexes `names` by the size of the migration list and
    // would read past the array if the list were longer.
    ASSERT_EQ(STORE_MIGRATIONS.size(), std::size(names));
    std::set<std::string> checksums;
    for (std::size_t i = 0; i < STORE_MIGRATIONS.size(); ++i) {
        EXPECT_EQ(STORE_MIGRATIONS[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(STORE_MIGRATIONS[i].name, names[i]);
        // Compares addresses, so find_migration has to return the entry of the list itself. A
        // pointer to an equal copy would fail.
        EXPECT_EQ(norvalis::store::find_migration(STORE_MIGRATIONS[i].version), &STORE_MIGRATIONS[i]);
        // The checksum covers the SQL text alone. Two migrations with the same text would
        // therefore collapse into one set entry, and the size comparison after the loop would show
        // it.
        checksums.insert(norvalis::store::testing::migration_checksum(STORE_MIGRATIONS[i]));
    }
    EXPECT_EQ(checksums.size(), STORE_MIGRATIONS.size());
    // 0 and 30 are the neighbours just outside the range 1 to 29. Version 0 is a valid state of a
    // database, with bookkeeping and nothing applied, but it has no migration of its own.
    EXPECT_EQ(norvalis::store::find_migration(0), nullptr);
    EXPECT_EQ(norvalis::store::find_migration(30), nullptr);
    EXPECT_EQ(norvalis::store::SUPPORTED_SCHEMA_VERSION, 29);
}

// Compares in both directions: a table, column, index or trigger that is missing fails the test,
// and so does one that final_tables does not mention. The later checks cover what the shapes leave
// out, namely strictness, foreign keys, the conditions of partial indexes and the recorded
// migrations.
TEST(StoreSchema, FinalSchemaHasEveryTableColumnIndexAndTrigger) {
    Database db = database_at(29);
    ASSERT_TRUE(db);
    const auto tables = final_tables();

    // Two objects cannot be derived from the table shapes. The trigger belongs to a table but is
    // neither a column nor an index, and SQLite adds sqlite_sequence by itself once a table with
    // AUTOINCREMENT is created.
    std::vector<std::string> expected_objects{
        "trigger abandoned_recovery_proof_version_no_downgrade on abandoned_bound_audio_recoveries",
        "table sqlite_sequence on sqlite_sequence"};
    for (const auto& t : tables) {
        expected_objects.push_back("table " + t.name + " on " + t.name);
        for (const auto& index : t.indexes) {
            // Indexes made for constraints are stored under sqlite_autoindex names, which the
            // query below filters out, so they are left out on this side too. They are still
            // compared through indexes_of further down.
            if (index.starts_with("pk(") || index.starts_with("unique(")) continue;
            // Cuts the description back to the name: "atomic_start_intent_unique(intent_id)
            // unique" becomes "atomic_start_intent_unique".
            expected_objects.push_back("index " + index.substr(0, index.find('(')) + " on " + t.name);
        }
    }
    std::vector<std::string> objects;
    for (const auto& r : query(db.get(),
                               "SELECT type, name, tbl_name FROM sqlite_schema "
                               "WHERE name NOT LIKE 'sqlite_autoindex_%'")) {
        objects.push_back(r[0] + " " + r[1] + " on " + r[2]);
    }
    // The expected list follows the order of final_tables and the other one whatever order
    // sqlite_schema has, so both need sorting before they can be compared.
    std::sort(objects.begin(), objects.end());
    std::sort(expected_objects.begin(), expected_objects.end());
    EXPECT_EQ(objects, expected_objects);

    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(columns_of(db.get(), t.name), t.columns);
        // The table list is const, and indexes_of returns its strings sorted, so the comparison
        // needs a sorted copy.
        auto indexes = t.indexes;
        std::sort(indexes.begin(), indexes.end());
        EXPECT_EQ(indexes_of(db.get(), t.name), indexes);
    }

    // Every table of the store is STRICT.
    EXPECT_EQ(query(db.get(),
                    "SELECT name FROM pragma_table_list WHERE schema = 'main' AND strict = 0 "
                    "AND name NOT IN ('sqlite_schema', 'sqlite_sequence')"),
              std::vector<std::vector<std::string>>{});

    // Foreign keys, with their delete actions.
    std::vector<std::string> keys;
    for (const auto& t : tables) {
        for (const auto& r :
             query(db.get(),
                   "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + t.name + "')")) {
            keys.push_back(t.name + "." + r[0] + " -> " + r[1] + "(" + r[2] + ") " + r[3]);
        }
    }
    std::sort(keys.begin(), keys.end());
    // Written in sorted order, because only the collected list gets sorted: "calendar_..." goes
    // before "capture_..." since l precedes p. The delete action decides what deleting the parent
    // does. With CASCADE the dependent row goes with it; with NO ACTION the delete is refused
    // while such a row exists. Thus the host effects of a Start vanish with the Start, but a Stop
    // blocks its Start's removal.
    std::vector<std::string> expected_keys{
        "abandoned_bound_audio_recoveries.binding_request_id -> atomic_audio_binding_claims(request_id) NO ACTION",
        "abandoned_bound_audio_recoveries.start_request_id -> atomic_start_commits(request_id) NO ACTION",
        "abandoned_bound_audio_recoveries.stop_request_id -> atomic_stop_commits(request_id) NO ACTION",
        "abandoned_bound_audio_recovery_scope_proofs.request_id -> abandoned_bound_audio_recoveries(request_id) "
        "CASCADE",
        "active_capture_lease_provenance.singleton -> active_capture_lease(singleton) CASCADE",
        "active_capture_lease_provenance.start_request_id -> atomic_start_commits(request_id) NO ACTION",
        "atomic_audio_binding_claims.start_request_id -> atomic_start_commits(request_id) NO ACTION",
        "atomic_bound_audio_stop_links.binding_request_id -> atomic_audio_binding_claims(request_id) NO ACTION",
        "atomic_bound_audio_stop_links.stop_request_id -> atomic_stop_commits(request_id) CASCADE",
        "atomic_stop_commits.start_request_id -> atomic_start_commits(request_id) NO ACTION",
        "calendar_action_authority_aliases.authority_id -> calendar_action_authorities(authority_id) CASCADE",
        "capture_outbox_retirements.binding_request_id -> atomic_audio_binding_claims(request_id) NO ACTION",
        "capture_outbox_retirements.start_request_id -> atomic_start_commits(request_id) NO ACTION",
        "capture_outbox_retirements.stop_request_id -> atomic_stop_commits(request_id) NO ACTION",
        "durable_host_effects.request_id -> atomic_start_commits(request_id) CASCADE",
        "recording_scope_authority.start_request_id -> atomic_start_commits(request_id) CASCADE",
        "recording_scope_authority.stop_request_id -> atomic_stop_commits(request_id) NO ACTION",
    };
    EXPECT_EQ(keys, expected_keys);

    // Partial indexes cover exactly the rows the format says.
    EXPECT_EQ(query(db.get(),
                    "SELECT name, substr(sql, instr(sql, 'WHERE')) FROM sqlite_schema "
                    "WHERE type = 'index' AND sql LIKE '%WHERE%' ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"outbox_receipt_projection_completion_sequence", "WHERE completion_sequence IS NOT NULL"},
                  {"recording_streams_pending_delivery", "WHERE delivery_phase <> 'delivered'"},
                  {"transcript_source_identity_unique", "WHERE source_segment_id IS NOT NULL"},
              }));

    // Every migration is recorded with the checksum of its text.
    const auto recorded =
        query(db.get(), "SELECT version, name, checksum FROM core_schema_migrations ORDER BY version");
    // Fatal because the loop uses one index for both lists, so they must have the same length.
    ASSERT_EQ(recorded.size(), STORE_MIGRATIONS.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_EQ(recorded[i], (std::vector<std::string>{
                                   std::to_string(STORE_MIGRATIONS[i].version), std::string(STORE_MIGRATIONS[i].name),
                                   norvalis::store::testing::migration_checksum(STORE_MIGRATIONS[i])}));
    }
}

// No `after` callback is given, so the rows seen here come from the migration texts alone. Rows
// that a data step would write are absent.
TEST(StoreSchema, MigrationsWriteTheirOwnRows) {
    Database db = database_at(29);
    ASSERT_TRUE(db);
    // The identity is checked by form, 32 lowercase hex digits, and not by value.
    // find_first_not_of returns npos when no other character occurs. An empty string would pass
    // that test too, so the length check is needed beside it.
    const auto instance = scalar(db.get(), "SELECT instance_id FROM core_store_instance WHERE singleton = 1");
    EXPECT_EQ(instance.size(), 32u);
    EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos) << instance;

    const std::string zero64(64, '0');
    const std::string k0 = "00000000000000000000";
    // The values follow the column order of final_tables, as SELECT * returns them. The third one,
    // sealed, is 0 because no data step has sealed the journal. The current epoch starts at 1
    // while the compacted and last sequence start at 0. Counters kept as text have 20 digits, and
    // those kept as integers read as a plain "0".
    EXPECT_EQ(
        query(db.get(), "SELECT * FROM outbox_command_journal_meta"),
        (std::vector<std::vector<std::string>>{
            {"1",    "1", "0", zero64, "00000000000000000001", k0, k0, "0", "0", k0, k0, "0", k0, k0, k0, "0", zero64,
             zero64, "0", k0,  zero64}}));
    EXPECT_EQ(query(db.get(), "SELECT * FROM core_sqlcipher_policy"),
              (std::vector<std::vector<std::string>>{{"1", "0", "0", "0", "NULL"}}));
    // The row above would read the same if the column held the text 'NULL', so the stored type is
    // asked for separately.
    EXPECT_EQ(scalar(db.get(), "SELECT typeof(source_instance) FROM core_sqlcipher_policy"), "null");
}

TEST(StoreSchema, FixedKeyIntentIndexKeepsItsTokens) {
    // The legacy intent authority verification compares this index's stored
    // text token by token with a fixed text.
    Database db = database_at(14);
    ASSERT_TRUE(db);
    const auto sql = scalar(db.get(),
                            "SELECT sql FROM sqlite_schema WHERE type = 'index' "
                            "AND name = 'outbox_legacy_intent_authority_intent_sequence'");
    std::istringstream in(sql);
    // Reading through istream_iterator splits at white space, so the amount of it, line breaks
    // included, does not count. Where it stands does count:
    // "outbox_legacy_intent_authority_events(intent_id," is a single token, and a space before the
    // bracket would make it two.
    std::vector<std::string> tokens{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    EXPECT_EQ(tokens,
              (std::vector<std::string>{"CREATE", "INDEX", "outbox_legacy_intent_authority_intent_sequence", "ON",
                                        "outbox_legacy_intent_authority_events(intent_id,", "sequence", "DESC)"}));
}

// Which tables exist after each version, and the shape of the tables that
// later migrations change.
TEST(StoreSchema, EveryEarlierVersionHasItsOwnShape) {
    // Tables that first appear at a version. A version without an entry, such as 10 or 20, adds no
    // table name but may still add indexes or change a table that exists. No entry takes a table
    // away, so the expected set only grows. core_schema_migrations is absent because the fixture
    // creates it before the first migration.
    const std::map<std::int64_t, std::vector<std::string>> created{
        {1, {"lifecycle_snapshots", "outbox_snapshot", "transcript_rows", "active_capture_lease"}},
        {2, {"atomic_start_commits", "durable_host_effects"}},
        {3, {"atomic_stop_commits"}},
        {4, {"atomic_audio_binding_claims"}},
        {5, {"atomic_bound_audio_stop_links"}},
        {6, {"abandoned_bound_audio_recoveries", "core_store_instance"}},
        {7, {"outbox_command_journal_meta", "outbox_command_receipts"}},
        {8, {"abandoned_bound_audio_recovery_scope_proofs"}},
        {9, {"outbox_materialized_attestation"}},
        {11, {"active_capture_lease_provenance"}},
        {12, {"outbox_receipt_projections", "outbox_receipt_projection_meta"}},
        {14,
         {"outbox_legacy_intent_authority_events", "outbox_legacy_marker_predecessors",
          "outbox_legacy_intent_authority_meta"}},
        {15, {"calendar_action_authorities", "calendar_action_authority_aliases", "calendar_action_authority_meta"}},
        {16, {"outbox_rotation_request_authority"}},
        {17, {"capture_outbox_retirements"}},
        {19, {"auth_scope_cache", "auth_scope_cache_commands", "sqlite_sequence", "recording_scope_authority"}},
        {21, {"recording_streams"}},
        {27, {"recording_continuations"}},
        {29, {"core_sqlcipher_policy"}},
    };
    // One property that holds from version `from` to version `to`, both included. `probe` returns
    // a single value as text, and `table` merely labels a failure. A change is described by two
    // entries whose ranges meet, such as 6 to 7 and 8 to 29, so the old state, the new state and
    // the version of the change are all checked.
    struct Shape {
        std::int64_t from, to;
        std::string table;
        std::string probe;  // SQL giving one text
        std::string expected;
    };
    const auto count = [](const std::string& table) {
        return "SELECT count(*) FROM pragma_table_info('" + table + "')";
    };
    const std::string scope_check =
        "SELECT instr(sql, 'stop_confirmation') > 0 FROM sqlite_schema WHERE name = "
        "'abandoned_bound_audio_recovery_scope_proofs'";
    const std::string pinning_check =
        "SELECT instr(sql, 'start_owner_pinned_at_stop') > 0 FROM sqlite_schema WHERE name = "
        "'recording_scope_authority'";
    // The column name alone would not do as a search text, because the column exists before the
    // rule does. " = 1" is part of the search, and with it the text is expected from version 26 on
    // and not before.
    const std::string unbound_upload_check =
        "SELECT instr(sql, 'upload_as_new_meeting = 1') > 0 FROM sqlite_schema WHERE name = 'recording_streams'";
    // The key columns in key order, joined by commas. The inner query sorts by pk because table
    // order has parent_session_id ahead of recording_id and would not show which of them leads the
    // key.
    const std::string continuation_key =
        "SELECT group_concat(name) FROM (SELECT name FROM pragma_table_info('recording_continuations') "
        "WHERE pk > 0 ORDER BY pk)";
    // recording_streams shows how the entries work together: 27 columns at 21, 29 at 22 and 23, 30
    // at 24 and 31 from 25. Version 26 keeps the number at 31 and changes the table text, so it
    // needs the text probe. The three unique indexes are probed from 3 on, the version at which
    // atomic_stop_commits, the owner of one of them, appears. They count "0" up to 9 and "3" from
    // 10.
    const Shape shapes[] = {
        {6, 7, "abandoned_bound_audio_recoveries", count("abandoned_bound_audio_recoveries"), "11"},
        {8, 29, "abandoned_bound_audio_recoveries", count("abandoned_bound_audio_recoveries"), "12"},
        {8, 18, "abandoned_bound_audio_recovery_scope_proofs", scope_check, "0"},
        {19, 29, "abandoned_bound_audio_recovery_scope_proofs", scope_check, "1"},
        {15, 17, "calendar_action_authority_meta", count("calendar_action_authority_meta"), "6"},
        {18, 29, "calendar_action_authority_meta", count("calendar_action_authority_meta"), "10"},
        {19, 19, "recording_scope_authority", pinning_check, "0"},
        {20, 29, "recording_scope_authority", pinning_check, "1"},
        {21, 21, "recording_streams", count("recording_streams"), "27"},
        {22, 23, "recording_streams", count("recording_streams"), "29"},
        {24, 24, "recording_streams", count("recording_streams"), "30"},
        {25, 29, "recording_streams", count("recording_streams"), "31"},
        {21, 25, "recording_streams", unbound_upload_check, "0"},
        {26, 29, "recording_streams", unbound_upload_check, "1"},
        {27, 27, "recording_continuations", continuation_key, "parent_session_id"},
        {28, 29, "recording_continuations", continuation_key, "recording_id,parent_session_id"},
        {10, 29, "atomic_start_commits",
         "SELECT count(*) FROM sqlite_schema WHERE name IN ('atomic_start_target_unique', "
         "'atomic_start_intent_unique', 'atomic_stop_start_request_unique')",
         "3"},
        {3, 9, "atomic_start_commits",
         "SELECT count(*) FROM sqlite_schema WHERE name IN ('atomic_start_target_unique', "
         "'atomic_start_intent_unique', 'atomic_stop_start_request_unique')",
         "0"},
    };

    std::set<std::string> expected_tables{"core_schema_migrations"};
    // Starts at 0, where the bookkeeping table is all there is. Each pass builds a new database
    // from nothing up to its version instead of moving one database forward. expected_tables, by
    // contrast, is carried from pass to pass and gains the tables of the current version before
    // the comparison.
    for (std::int64_t version = 0; version <= 29; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        if (auto it = created.find(version); it != created.end())
            expected_tables.insert(it->second.begin(), it->second.end());
        Database db = database_at(version);
        ASSERT_TRUE(db);
        std::set<std::string> tables;
        for (const auto& r : query(db.get(), "SELECT name FROM sqlite_schema WHERE type = 'table'"))
            tables.insert(r[0]);
        EXPECT_EQ(tables, expected_tables);
        // The version is the primary key, so an equal count and maximum mean that the recorded
        // versions run from 1 without a gap: "14:14" at version 14. At 0 the maximum is NULL,
        // which coalesce turns into a 0, giving "0:0".
        EXPECT_EQ(scalar(db.get(), "SELECT count(*) || ':' || coalesce(max(version), 0) FROM core_schema_migrations"),
                  std::to_string(version) + ":" + std::to_string(version));
        for (const Shape& shape : shapes) {
            // Both ends belong to the range, so the entry from 19 to 19 applies to that single
            // version.
            if (version < shape.from || version > shape.to) continue;
            EXPECT_EQ(scalar(db.get(), shape.probe), shape.expected) << shape.table;
        }
    }
}

// Rows that exist before a migration runs are carried through the rebuilds
// and filled in by the data-only migrations.
TEST(StoreSchema, RowsSurviveRebuildsAndDataMigrations) {
    const std::string h64(64, 'a');
    const std::string scope = "v1:" + std::string(64, 'c');
    const std::string g1 = "00000000000000000001";
    // Called by the fixture after each migration's SQL, with that migration's number. Rows go in
    // at a version before the step they are meant to test, so they already exist, in the older
    // shape, when that step runs: 4 feeds 5, 8 feeds 19, 19 feeds 20, 22 feeds 23 and 26, and 27
    // feeds 28.
    auto seed = [&](sqlite3* db, std::int64_t version) -> std::expected<void, std::string> {
        switch (version) {
            // Both groups have a Start, a Stop and a binding, but only one agrees throughout.
            // binding-1 and stop-1 share m1, s1 and generation 1, so migration 5 links them.
            // binding-2 carries generation 2 while stop-2 has 1, so that pair must stay unlinked.
            // The Starts come first because foreign keys are enforced and the other rows refer to
            // them. The VALUES are positional and fit the tables as they stand at version 4.
            case 4:
                return exec(db,
                            "INSERT INTO atomic_start_commits VALUES "
                            "('start-1', 'h', '{}', 'm1', 's1', '" +
                                g1 +
                                "', 'c1', 'i1', 't'),"
                                "('start-2', 'h', '{}', 'm2', 's2', '" +
                                g1 +
                                "', 'c2', 'i2', 't');"
                                "INSERT INTO atomic_stop_commits VALUES "
                                "('stop-1', 'h', '{}', 'm1', 's1', '" +
                                g1 +
                                "', 'c', 'start-1', 'i1', 'e', '{}', NULL),"
                                "('stop-2', 'h', '{}', 'm2', 's2', '" +
                                g1 +
                                "', 'c', 'start-2', 'i2', 'e', '{}', NULL);"
                                "INSERT INTO atomic_audio_binding_claims VALUES "
                                "('binding-1', 'h', '{}', 'start-1', 'm1', 's1', '" +
                                g1 +
                                "'),"
                                "('binding-2', 'h', '{}', 'start-2', 'm2', 's2', '00000000000000000002');");
            // The recovery refers to start-1, binding-1 and stop-1 written at 4. Its final value,
            // 2, is the proof version, a column the table has from 8 on. The scope proof is the
            // row that the rebuild at 19 has to carry over. It refers to the recovery and so is
            // inserted second.
            case 8:
                return exec(
                    db,
                    "INSERT INTO abandoned_bound_audio_recoveries VALUES "
                    "('recovery-1', 'h', '{}', 'fence', 'start-1', 'binding-1', 'stop-1', 'no_captured_artifact', "
                    "'pre_stop', 'discarded', '0123456789abcdef', 2);"
                    "INSERT INTO abandoned_bound_audio_recovery_scope_proofs VALUES "
                    "('recovery-1', '" +
                        h64 + "', 'atomic_start', '" + scope + "', '" + h64 + "');");
            // Names its columns because the confirmation columns stay NULL: this authority has a
            // candidate scope and no Stop yet. Version 20 rebuilds the table, and the row must
            // come out of it unchanged.
            case 19:
                return exec(db,
                            "INSERT INTO recording_scope_authority (start_request_id, intent_id, authority_version, "
                            "candidate_kind, candidate_scope, start_source) VALUES "
                            "('start-1', '" +
                                h64 + "', 1, 'account', '" + scope + "', 'live_auth_at_start');");
            // The first row meets every condition for the mark set at 23, and each of the others
            // misses one. 'done' is delivered with 100 journal bytes and gets marked. 'failed' has
            // a recovery failure, 'empty' has 0 bytes, and 'live' is still streaming, so these
            // stay at 0. The counters 4, 5, 6 and 7 of 'done' differ from one another, so a copy
            // at 26 that swapped two of them would show.
            case 22:
                return exec(
                    db,
                    "INSERT INTO recording_streams (recording_id, recording_epoch, journal_name, capture_phase, "
                    "delivery_phase, recording_started_at, recording_ended_at, create_idempotency_key, "
                    "microphone_next_sequence, microphone_sample_cursor, system_next_sequence, "
                    "system_sample_cursor, journal_durable_bytes, recovery_failure, terminal_receipt_json, "
                    "updated_at_ms, stream_created_at) VALUES "
                    "('done', 'e1', 'j1', 'stopped', 'delivered', 't0', 't1', 'k1', 4, 5, 6, 7, 100, NULL, "
                    "'{}', 9, 'created'),"
                    "('failed', 'e2', 'j2', 'stopped', 'delivered', 't0', 't1', 'k2', 0, 0, 0, 0, 100, "
                    "'v1:p:upload:timeout:0:0', '{}', 9, NULL),"
                    "('empty', 'e3', 'j3', 'stopped', 'delivered', 't0', 't1', 'k3', 0, 0, 0, 0, 0, NULL, "
                    "'{}', 9, NULL),"
                    "('live', 'e4', 'j4', 'capturing', 'streaming', 't0', NULL, 'k4', 0, 0, 0, 0, 100, NULL, "
                    "NULL, 9, NULL);");
            // Written while parent_session_id alone is the key. Version 28 moves the row into a
            // table keyed by recording and parent together, and the SELECT * below expects the
            // same values in the same column order.
            case 27:
                return exec(
                    db, "INSERT INTO recording_continuations VALUES ('parent-1', 'done', 1, 'child-1', '{\"a\":1}');");
            // Versions without a case must report success, since an error from this callback ends
            // the whole build.
            default: return {};
        }
    };
    // The seeds go in along the way, so a single build to 29 runs the later migrations over rows
    // that were there before them.
    Database db = database_at(29, seed);
    ASSERT_TRUE(db);

    // 5: a link only for the Stop whose Start has a binding of the same target.
    EXPECT_EQ(query(db.get(), "SELECT * FROM atomic_bound_audio_stop_links"),
              (std::vector<std::vector<std::string>>{{"stop-1", "binding-1", "legacy_v4"}}));
    // 19: the scope proofs come through the rebuild, and the trigger still guards the recoveries.
    EXPECT_EQ(query(db.get(), "SELECT * FROM abandoned_bound_audio_recovery_scope_proofs"),
              (std::vector<std::vector<std::string>>{{"recovery-1", h64, "atomic_start", scope, h64}}));
    // 20: the authority comes through its rebuild.
    EXPECT_EQ(scalar(db.get(),
                     "SELECT start_request_id || ':' || candidate_kind || ':' || start_source "
                     "FROM recording_scope_authority"),
              "start-1:account:live_auth_at_start");
    // 23 marks delivered recordings that still hold journal bytes, unless they failed;
    // 26 copies every column.
    EXPECT_EQ(query(db.get(),
                    "SELECT recording_id, journal_cleanup_pending, microphone_next_sequence, "
                    "microphone_sample_cursor, system_next_sequence, system_sample_cursor, "
                    "coalesce(stream_created_at, '-'), upload_as_new_meeting FROM recording_streams "
                    "ORDER BY recording_id"),
              (std::vector<std::vector<std::string>>{{"done", "1", "4", "5", "6", "7", "created", "0"},
                                                     {"empty", "0", "0", "0", "0", "0", "-", "0"},
                                                     {"failed", "0", "0", "0", "0", "0", "-", "0"},
                                                     {"live", "0", "0", "0", "0", "0", "-", "0"}}));
    // 28 copies the continuation into the new key.
    EXPECT_EQ(query(db.get(), "SELECT * FROM recording_continuations"),
              (std::vector<std::vector<std::string>>{{"parent-1", "done", "1", "child-1", "{\"a\":1}"}}));
    EXPECT_EQ(scalar(db.get(), "PRAGMA foreign_key_check"), "<no row>");
}

// ---------------------------------------------------------------------------
// Constraints. Each case runs in its own transaction on a version-29 store
// holding one Start, Stop, binding, recovery, lease and calendar authority.

struct ConstraintCase {
    const char* what;
    // May hold several statements, for instance two inserts that clash. Execution stops at the
    // first that fails, so a case marked as refused needs one refusal anywhere in its text, and an
    // accepted one needs each statement to succeed.
    std::string sql;
    bool accepted;
};

// GoogleTest makes a new object for each test, so each test starts with a newly built and seeded
// database. What runs through attempt leaves no trace, but rows written by a direct exec stay
// until the test ends. The singleton test uses that to supply rows that its later attempts copy.
class StoreSchemaConstraints : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use db_ without checking it again.
        db_ = database_at(29);
        ASSERT_TRUE(db_);
        const std::string g1 = "00000000000000000001";
        // Seeds the rows that the cases refer to, parents first as the foreign keys demand.
        // start-1 has a Stop, a binding and a recovery, while start-2 has none of these and so
        // stays free to be deleted. The recovery's proof version is NULL, a state from which the
        // trigger test can set its starting value. The lease is the parent that a lease provenance
        // row needs.
        ASSERT_TRUE(exec(db_.get(),
                         "INSERT INTO atomic_start_commits VALUES "
                         "('start-1', 'h', '{}', 'm1', 's1', '" +
                             g1 +
                             "', 'c1', 'i1', 't'),"
                             "('start-2', 'h', '{}', 'm2', 's2', '" +
                             g1 +
                             "', 'c2', 'i2', 't');"
                             "INSERT INTO atomic_stop_commits VALUES "
                             "('stop-1', 'h', '{}', 'm1', 's1', '" +
                             g1 +
                             "', 'c', 'start-1', 'i1', 'e', '{}', NULL);"
                             "INSERT INTO atomic_audio_binding_claims VALUES "
                             "('binding-1', 'h', '{}', 'start-1', 'm1', 's1', '" +
                             g1 +
                             "');"
                             "INSERT INTO abandoned_bound_audio_recoveries VALUES "
                             "('recovery-1', 'h', '{}', 'fence', 'start-1', 'binding-1', 'stop-1', "
                             "'no_captured_artifact', 'pre_stop', 'discarded', '0123456789abcdef', NULL);"
                             "INSERT INTO active_capture_lease VALUES (1, 'm1', 's1', '" +
                             g1 + "', 5);"));
    }

    // Runs `sql` in a transaction that is rolled back; the SQLite result code
    // and message of the first failing statement.
    std::pair<int, std::string> attempt(const std::string& sql) {
        // BEGIN and ROLLBACK are checked with EXPECT because this method returns a value, and
        // GoogleTest's fatal assertions compile only in functions that return void.
        EXPECT_TRUE(exec(db_.get(), "BEGIN"));
        char* message = nullptr;
        const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
        std::string text = message != nullptr ? message : "";
        sqlite3_free(message);
        // The code has to be read before the ROLLBACK, which would replace it with its own result.
        // By default sqlite3_exec returns just the primary code, whereas the extended one tells a
        // failed CHECK from a trigger or a duplicate key.
        const int extended = rc == SQLITE_OK ? SQLITE_OK : sqlite3_extended_errcode(db_.get());
        // A constraint error normally undoes its own statement and leaves the transaction open, so
        // there is still something to roll back. Since nothing is committed, a foreign key
        // declared as deferred, which is checked at COMMIT, would not show up in a case.
        EXPECT_TRUE(exec(db_.get(), "ROLLBACK"));
        return {extended, text};
    }

    // The expectations are not fatal, so a wrong case is reported under its label and the
    // remaining ones still run.
    void run_cases(const std::vector<ConstraintCase>& cases) {
        for (const auto& c : cases) {
            const auto [rc, message] = attempt(c.sql);
            if (c.accepted) {
                EXPECT_EQ(rc, SQLITE_OK) << c.what << ": " << message;
            } else {
                // The low byte is the primary code, so each kind of constraint counts:
                // SQLITE_CONSTRAINT_CHECK is 275, and 275 & 0xff gives 19, which is
                // SQLITE_CONSTRAINT. A misspelt column gives SQLITE_ERROR instead and fails the
                // case, so a statement that does not compile cannot pass for a refusal.
                EXPECT_EQ(rc & 0xff, SQLITE_CONSTRAINT) << c.what << " was accepted";
            }
        }
    }

    Database db_;
};

using Values = std::vector<std::pair<std::string, std::string>>;

// An INSERT of `base` with the values of `overrides` put in place.
std::string insert_row(const std::string& table, Values base, const Values& overrides) {
    // Overrides are applied in order to this function's own copy of `base`. A column already
    // present gets the new value and another one is appended, so if a column comes twice the later
    // value wins. Values are SQL text pasted in as they stand: strings bring their own quotes, and
    // a bare NULL clears a column.
    for (const auto& [column, value] : overrides) {
        auto it = std::find_if(base.begin(), base.end(), [&](const auto& p) { return p.first == column; });
        if (it != base.end()) {
            it->second = value;
        } else {
            base.emplace_back(column, value);
        }
    }
    std::string columns, values;
    // One pass fills both lists, which keeps each value at the same place as its column.
    for (const auto& [column, value] : base) {
        columns += (columns.empty() ? "" : ", ") + column;
        values += (values.empty() ? "" : ", ") + value;
    }
    return "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ");";
}

// These constants are complete SQL literals, quotes included. kH64 and kH64b have the same form
// and different content, for cases in which two rows must not share a hash.
const std::string kH64 = "'" + std::string(64, 'a') + "'";
const std::string kH64b = "'" + std::string(64, 'b') + "'";
const std::string kId32 = "'" + std::string(32, 'd') + "'";
// Counters stored as text are padded with zeros to 20 digits. At equal length, text order is the
// same as numeric order.
const std::string kK20 = "'00000000000000000000'";
// "v1:" and 64 characters make 67. The recording cases show that a fingerprint of 66 characters is
// refused.
const std::string kScope = "'v1:" + std::string(64, 'c') + "'";

// SQL for a text of n characters. zeroblob(n) has n bytes, hex writes each of them as '00', and
// replace turns each pair into one x: for n = 3, '000000' becomes 'xxx'. Length limits of many
// thousand characters can thus be tested with a short statement.
std::string chars(int n) { return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', 'x')"; }

// Tries a copy of each singleton table's valid row under key 2 and again under key 1. The first
// must fail on the CHECK and the second on the primary key. The valid row has to exist beforehand,
// or the INSERT ... SELECT would copy nothing and succeed.
TEST_F(StoreSchemaConstraints, SingletonTablesHoldOneRowWithKeyOne) {
    // One valid row for each singleton table that is still empty after SetUp, eight in number. The
    // other four have theirs already: the lease from SetUp, and the store instance, the command
    // journal meta and the cipher policy from the migrations.
    const std::map<std::string, Values> rows{
        {"outbox_snapshot", {{"singleton", "1"}, {"snapshot_json", "'{}'"}}},
        {"active_capture_lease_provenance", {{"singleton", "1"}, {"mode", "'standalone'"}}},
        {"outbox_materialized_attestation",
         {{"singleton", "1"},
          {"store_lineage_id", kH64},
          {"materialized_present", "0"},
          {"materialized_revision", kK20},
          {"materialized_sha256", kH64},
          {"journal_head_sha256", kH64},
          {"attestation_sha256", kH64}}},
        {"outbox_receipt_projection_meta",
         {{"singleton", "1"},
          {"store_instance_id", kId32},
          {"store_lineage_id", kH64},
          {"projection_high_water", kK20},
          {"completion_high_water", kK20},
          {"receipt_count", "0"},
          {"known_completion_count", "0"},
          {"row_chain_head_sha256", kH64},
          {"projection_state_sha256", kH64},
          {"materialized_revision", kK20},
          {"materialized_sha256", kH64},
          {"v9_attestation_sha256", kH64},
          {"attestation_sha256", kH64}}},
        {"outbox_legacy_intent_authority_meta",
         {{"singleton", "1"},
          {"store_instance_id", kId32},
          {"store_lineage_id", kH64},
          {"projected_through_sequence", kK20},
          {"cutoff_sequence", "NULL"},
          {"event_count", "0"},
          {"history_complete", "1"},
          {"retirement_frozen", "0"},
          {"event_chain_head_sha256", kH64},
          {"marker_predecessor_high_water", kK20},
          {"marker_predecessor_count", "0"},
          {"marker_predecessor_chain_head_sha256", kH64},
          {"legacy_receipt_projection_cutoff_ordinal", kK20},
          {"legacy_receipt_projection_cutoff_root_sha256", kH64},
          {"v9_attestation_sha256", kH64},
          {"attestation_sha256", kH64}}},
        {"calendar_action_authority_meta",
         {{"singleton", "1"},
          {"store_instance_id", kId32},
          {"store_lineage_id", kH64},
          {"materialized_revision", kK20},
          {"materialized_sha256", kH64},
          {"v9_attestation_sha256", kH64},
          {"authority_count", "0"},
          {"alias_count", "0"},
          {"state_root_sha256", kH64},
          {"attestation_sha256", kH64}}},
        {"outbox_rotation_request_authority",
         {{"singleton", "1"},
          {"store_lineage_id", kH64},
          {"source_epoch", kK20},
          {"source_head_sequence", kK20},
          {"source_retained_count", "0"},
          {"source_materialized_revision", kK20},
          {"source_materialized_revision_known", "1"},
          {"protected_intent_ids_sha256", kH64},
          {"attestation_sha256", kH64}}},
        {"auth_scope_cache",
         {{"singleton", "1"},
          {"revision", kK20},
          {"identity_epoch", kK20},
          {"state", "'verified'"},
          {"scope_fingerprint", kScope},
          {"observed_at_ms", "0"},
          {"auth_probe_generation", kK20}}},
    };
    // Runs outside `attempt`, so the rows stay for the rest of the test. The map's alphabetical
    // order is enough, because the one row here with a parent, the lease provenance, refers to the
    // lease that SetUp wrote.
    for (const auto& [table, values] : rows) ASSERT_TRUE(exec(db_.get(), insert_row(table, values, {}))) << table;

    // Every table keyed by `singleton`, including those whose row a migration wrote.
    const auto singletons = query(db_.get(),
                                  "SELECT m.name FROM sqlite_schema AS m "
                                  "JOIN pragma_table_info(m.name) AS c ON c.name = 'singleton' "
                                  "WHERE m.type = 'table' ORDER BY m.name");
    // The list comes from the schema and not from the map, so a new singleton table is picked up
    // by itself. The count then fails until it is raised, and the loop fails for a table that has
    // no row to copy.
    EXPECT_EQ(singletons.size(), 12u);
    for (const auto& row : singletons) {
        const std::string& table = row[0];
        SCOPED_TRACE(table);
        std::string columns;
        for (const auto& c :
             query(db_.get(), "SELECT name FROM pragma_table_info('" + table + "') WHERE name <> 'singleton'")) {
            columns += ", " + c[0];
        }
        // Takes the other columns from the existing row, so they satisfy their own constraints and
        // a refusal comes down to the key. %d is a mark that with_key replaces, not a printf
        // format; for key 2 the text reads "SELECT 2, ...".
        const std::string copy = "INSERT INTO " + table + " (singleton" + columns + ") SELECT %d" + columns + " FROM " +
                                 table + " WHERE singleton = 1";
        auto with_key = [&](int key) {
            std::string sql = copy;
            sql.replace(sql.find("%d"), 2, std::to_string(key));
            return sql;
        };
        // The exact codes matter. In core_store_instance the copy also repeats a UNIQUE
        // instance_id, yet the key is what gets reported, because SQLite evaluates CHECK
        // constraints before uniqueness and the rowid before other unique indexes.
        EXPECT_EQ(attempt(with_key(2)).first, SQLITE_CONSTRAINT_CHECK);
        EXPECT_EQ(attempt(with_key(1)).first, SQLITE_CONSTRAINT_PRIMARYKEY);
    }
}

// The cases start from an accepted row and change as little as possible, so that a refusal can be
// put down to the rule named. Where a single change would break two rules, the case adjusts a
// further column: the unbound upload that is still capturing also drops its end time, since a
// capturing row with an end time is refused for that alone.
TEST_F(StoreSchemaConstraints, RecordingStreams) {
    // An accepted row with little in it: a recording under way, with no meeting, no hosted account
    // and zero counters. Columns not named here take their default, which is 0 for the flags and
    // NULL for the optional columns.
    const Values base{
        {"recording_id", "'rec-1'"},
        {"recording_epoch", "'epoch-1'"},
        {"journal_name", "'journal-1'"},
        {"capture_phase", "'capturing'"},
        {"delivery_phase", "'waiting_for_auth'"},
        {"recording_started_at", "'2026-01-01T00:00:00Z'"},
        {"create_idempotency_key", "'create-1'"},
        {"microphone_next_sequence", "0"},
        {"microphone_sample_cursor", "0"},
        {"system_next_sequence", "0"},
        {"system_sample_cursor", "0"},
        {"journal_durable_bytes", "0"},
        {"updated_at_ms", "1"},
    };
    auto row = [&](const Values& overrides) { return insert_row("recording_streams", base, overrides); };
    // The columns of a bound recording belong together. The cases show that a meeting without a
    // stream session is refused, as is the reverse, and so is a bound row whose account generation
    // is NULL or 0.
    const Values bound{{"meeting_id", "'meeting'"},
                       {"stream_session_id", "'stream'"},
                       {"hosted_account_id", "'account'"},
                       {"hosted_scope_fingerprint", kScope},
                       {"hosted_account_generation", "1"}};
    // A hosted account without a meeting or stream session, in the form that is accepted: the
    // recording is stopped, has journal bytes, goes up as a new meeting and has had its recovery
    // attempt. Delivery may be finalizing, blocked or, with a receipt, delivered. The refused
    // cases below take these conditions away one at a time or add a stream that was created or
    // ended.
    const Values unbound_upload{
        {"hosted_account_id", "'account'"}, {"hosted_scope_fingerprint", kScope}, {"hosted_account_generation", "1"},
        {"upload_as_new_meeting", "1"},     {"upload_recovery_attempted", "1"},   {"capture_phase", "'stopped'"},
        {"recording_ended_at", "'t1'"},     {"journal_durable_bytes", "10"},      {"delivery_phase", "'finalizing'"}};
    // Appends without looking for duplicates. with(bound, {{"hosted_account_generation", "NULL"}})
    // holds that column twice; insert_row first adds it with the value 1 and then overwrites it
    // with NULL.
    auto with = [](Values values, const Values& more) {
        for (const auto& m : more) values.push_back(m);
        return values;
    };
    // A later entry for the same column wins in insert_row's override pass.
    std::vector<ConstraintCase> cases{
        {"unbound capturing row", row({}), true},
        {"bound row", row(bound), true},
    };
    // 9007199254740991 is 2^53 - 1, the top of the range in which a double holds each integer
    // exactly. The four counters are tried at that limit, one above it and at -1. The value 0 is
    // covered by the base row.
    for (const char* lane :
         {"microphone_next_sequence", "microphone_sample_cursor", "system_next_sequence", "system_sample_cursor"}) {
        cases.push_back({lane, row({{lane, "9007199254740991"}}), true});
        cases.push_back({lane, row({{lane, "9007199254740992"}}), false});
        cases.push_back({lane, row({{lane, "-1"}}), false});
    }
    // The paired cases insert two rows in one attempt. The second row replaces the unique values
    // except the one under test: for the journal name it brings its own recording id, epoch and
    // idempotency key and keeps 'journal-1'. Without that care another constraint could cause the
    // refusal and hide a missing one. Two rows that both lack a stream session are accepted,
    // because UNIQUE treats NULLs as distinct.
    const ConstraintCase more[] = {
        {"bound without account generation", row(with(bound, {{"hosted_account_generation", "NULL"}})), false},
        {"meeting without stream session", row({{"meeting_id", "'meeting'"}}), false},
        {"stream session without meeting", row({{"stream_session_id", "'stream'"}}), false},
        {"stream session without meeting, hosted account set",
         row(with(unbound_upload, {{"stream_session_id", "'stream'"}})), false},
        {"unbound new-meeting upload", row(unbound_upload), true},
        {"unbound new-meeting upload, blocked", row(with(unbound_upload, {{"delivery_phase", "'blocked'"}})), true},
        {"unbound new-meeting upload, delivered",
         row(with(unbound_upload, {{"delivery_phase", "'delivered'"}, {"terminal_receipt_json", "'{}'"}})), true},
        {"unbound upload not as new meeting", row(with(unbound_upload, {{"upload_as_new_meeting", "0"}})), false},
        {"unbound upload without recovery", row(with(unbound_upload, {{"upload_recovery_attempted", "0"}})), false},
        {"unbound upload while capturing",
         row(with(unbound_upload, {{"capture_phase", "'capturing'"}, {"recording_ended_at", "NULL"}})), false},
        {"unbound upload without journal bytes", row(with(unbound_upload, {{"journal_durable_bytes", "0"}})), false},
        {"unbound upload with a created stream", row(with(unbound_upload, {{"stream_created_at", "'t'"}})), false},
        {"unbound upload with an ended stream", row(with(unbound_upload, {{"stream_end_called_at", "'t'"}})), false},
        {"unbound upload while streaming", row(with(unbound_upload, {{"delivery_phase", "'streaming'"}})), false},
        {"hosted account without upload flags",
         row({{"hosted_account_id", "'account'"},
              {"hosted_scope_fingerprint", kScope},
              {"hosted_account_generation", "1"}}),
         false},
        {"stopped without end time", row({{"capture_phase", "'stopped'"}}), false},
        {"capturing with end time", row({{"recording_ended_at", "'t1'"}}), false},
        {"delivered without receipt",
         row({{"capture_phase", "'stopped'"}, {"recording_ended_at", "'t1'"}, {"delivery_phase", "'delivered'"}}),
         false},
        {"receipt while streaming", row({{"delivery_phase", "'streaming'"}, {"terminal_receipt_json", "'{}'"}}), false},
        {"delivered while capturing", row({{"delivery_phase", "'delivered'"}, {"terminal_receipt_json", "'{}'"}}),
         false},
        {"delivered and stopped with receipt",
         row({{"capture_phase", "'stopped'"},
              {"recording_ended_at", "'t1'"},
              {"delivery_phase", "'delivered'"},
              {"terminal_receipt_json", "'{}'"}}),
         true},
        {"unknown delivery phase", row({{"delivery_phase", "'uploading'"}}), false},
        {"scope fingerprint of 66 characters",
         row(with(bound, {{"hosted_scope_fingerprint", "'v1:" + std::string(63, 'c') + "'"}})), false},
        {"account generation zero", row(with(bound, {{"hosted_account_generation", "0"}})), false},
        {"receipt of 32769 characters",
         row({{"capture_phase", "'stopped'"},
              {"recording_ended_at", "'t1'"},
              {"delivery_phase", "'delivered'"},
              {"terminal_receipt_json", chars(32769)}}),
         false},
        {"two recordings, one journal name",
         row({}) + row({{"recording_id", "'rec-2'"},
                        {"recording_epoch", "'epoch-2'"},
                        {"create_idempotency_key", "'create-2'"}}),
         false},
        {"two recordings, one epoch",
         row({}) + row({{"recording_id", "'rec-2'"},
                        {"journal_name", "'journal-2'"},
                        {"create_idempotency_key", "'create-2'"}}),
         false},
        {"two recordings, one idempotency key",
         row({}) +
             row({{"recording_id", "'rec-2'"}, {"journal_name", "'journal-2'"}, {"recording_epoch", "'epoch-2'"}}),
         false},
        {"two recordings, one stream session",
         row(bound) + row(with(bound, {{"recording_id", "'rec-2'"},
                                       {"journal_name", "'journal-2'"},
                                       {"recording_epoch", "'epoch-2'"},
                                       {"create_idempotency_key", "'create-2'"}})),
         false},
        {"two recordings without stream session",
         row({}) + row({{"recording_id", "'rec-2'"},
                        {"journal_name", "'journal-2'"},
                        {"recording_epoch", "'epoch-2'"},
                        {"create_idempotency_key", "'create-2'"}}),
         true},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    run_cases(cases);
}

// Once the proof version is 2 it may be set to 2 again, while 1, NULL and even 3 are refused. From
// NULL or 1 the step to 2 is open.
TEST_F(StoreSchemaConstraints, RecoveryProofVersionCannotBeDowngraded) {
    struct Case {
        const char* from;
        const char* to;
        bool accepted;
    };
    const Case cases[] = {
        {"2", "1", false},   {"2", "NULL", false}, {"2", "3", false},
        {"NULL", "2", true}, {"1", "2", true},     {"2", "2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        // The first UPDATE brings the seeded NULL to the starting value, and the second is the one
        // under test. Both run in one attempt, so the rollback restores NULL for the next case.
        // They need no WHERE because SetUp stores a single recovery.
        const auto [rc, message] =
            attempt(std::string("UPDATE abandoned_bound_audio_recoveries SET proof_version = ") + c.from + ";" +
                    "UPDATE abandoned_bound_audio_recoveries SET proof_version = " + c.to + ";");
        if (c.accepted) {
            EXPECT_EQ(rc, SQLITE_OK) << message;
        } else {
            // Code and message together show that the trigger refused the change. A CHECK on the
            // column would give another extended code, a difference that run_cases, which looks at
            // the low byte alone, would not notice. That is why this test does not use it.
            EXPECT_EQ(rc, SQLITE_CONSTRAINT_TRIGGER);
            EXPECT_EQ(message, "recovery proof version cannot be downgraded");
        }
    }
}

// Covers rules that tie several columns of one row together, along with limits and uniqueness in
// several tables. The base rows are accepted as they stand, and the small lambdas build variations
// of them, so a case reads as the difference it tests.
TEST_F(StoreSchemaConstraints, LedgerRowChecks) {
    // An authority as it stands after a Start and before a Stop: a live source, a candidate scope
    // and no cache reference. With 'last_verified_at_start' as the source, the row is accepted
    // with cache revision and identity epoch and refused without them; with the live source a
    // cache revision is refused. A candidate of kind 'unresolved_at_start' is refused if it has a
    // scope.
    const Values authority{{"start_request_id", "'start-1'"}, {"intent_id", kH64},
                           {"authority_version", "1"},        {"candidate_kind", "'account'"},
                           {"candidate_scope", kScope},       {"start_source", "'live_auth_at_start'"}};
    // The columns that are filled in with a Stop. The 'account' disposition needs a confirmation
    // source beside its scope. 'local_only' needs a confirmation source too, but its confirmed
    // scope must be NULL. While there is no disposition, neither a confirmed scope nor a Stop may
    // be set.
    const Values confirmed{{"final_disposition", "'account'"},
                           {"confirmed_scope", kScope},
                           {"confirmation_source", "'live_auth_at_stop'"},
                           {"stop_request_id", "'stop-1'"},
                           {"transition_sha256", kH64}};
    auto scope_authority = [&](Values overrides) {
        return insert_row("recording_scope_authority", authority, overrides);
    };
    // The extra values have to come after the confirmed ones, since later entries win in
    // insert_row. Passing {{"confirmation_source", "NULL"}} thus clears the source and leaves the
    // other four columns as they were.
    auto confirmed_with = [&](const Values& more) {
        Values v = confirmed;
        v.insert(v.end(), more.begin(), more.end());
        return scope_authority(v);
    };

    // completion_sequence and order_provenance depend on each other. An observed order needs a
    // sequence, and 'legacy_order_unknown' refuses one. Two rows without a sequence can stand side
    // by side, because the unique index is partial and covers non-NULL sequences alone, but using
    // sequence 1 twice is refused.
    const Values projection{{"projection_ordinal", "'00000000000000000001'"},
                            {"intent_id", kH64},
                            {"receipt_sha256", kH64},
                            {"completion_sequence", "'00000000000000000001'"},
                            {"order_provenance", "'store_observed_single_receipt'"},
                            {"previous_projection_sha256", kH64},
                            {"projection_sha256", kH64}};
    auto projection_row = [&](const Values& o) { return insert_row("outbox_receipt_projections", projection, o); };

    // A 'reserved' event must carry the reservation text and its hash, and a 'mentioned' one is
    // accepted without both. The scope follows effective_scope_known: with 0 it has to be NULL.
    // The reservation text may have 32768 characters, so the cases try exactly that length and one
    // more.
    const Values event{{"sequence", "'00000000000000000001'"},
                       {"intent_id", kH64},
                       {"authority_state", "'reserved'"},
                       {"reservation_json", "'{}'"},
                       {"reservation_sha256", kH64},
                       {"command_sha256", kH64},
                       {"outcome_sha256", kH64},
                       {"receipt_sha256", kH64},
                       {"effective_scope_known", "1"},
                       {"effective_originating_scope", kScope},
                       {"previous_event_sha256", kH64},
                       {"event_sha256", kH64}};
    auto event_row = [&](const Values& o) { return insert_row("outbox_legacy_intent_authority_events", event, o); };

    // With the start at 10, an expiry of 10 is accepted and 9 is refused, so the two times may
    // coincide. A pending authority must have no transition time. The committed case is refused
    // for lack of one, and the vetoed case with one is accepted.
    const Values calendar{{"authority_id", kH64},         {"state", "'pending'"}, {"start_time_ms", "10"},
                          {"expires_at_ms", "20"},        {"created_at_ms", "0"}, {"origin_aliases_json", "'[]'"},
                          {"claim_aliases_json", "'[]'"}, {"row_sha256", kH64}};
    auto calendar_row = [&](const Values& o) { return insert_row("calendar_action_authorities", calendar, o); };

    // Refers to start-1, binding-1 and stop-1 from SetUp, since the foreign keys are enforced.
    // retired_at is left out and takes its default.
    const Values retirement{{"request_id", "'retire-1'"},
                            {"request_hash", kH64},
                            {"intent_id", kH64},
                            {"start_request_id", "'start-1'"},
                            {"binding_request_id", "'binding-1'"},
                            {"stop_request_id", "'stop-1'"},
                            {"meeting_id", "'m1'"},
                            {"session_id", "'s1'"},
                            {"terminal_event_sha256", kH64},
                            {"evidence_kind", "'host_capture_receipt_v1'"},
                            {"evidence_sha256", kH64}};

    // What a result may hold depends on result_state. 'empty' refuses a scope. 'verified' is
    // accepted with a scope, an observation time and a probe generation, and refused without the
    // time. 'signed_out' is accepted with time and generation but refuses a scope. The integer key
    // `sequence` is left out, so SQLite assigns it.
    const Values command{{"request_id", "'command-1'"},   {"request_hash", kH64},       {"expected_revision", kK20},
                         {"request_json", "'{}'"},        {"disposition", "'applied'"}, {"result_revision", kK20},
                         {"result_identity_epoch", kK20}, {"result_state", "'empty'"}};
    auto command_row = [&](const Values& o) { return insert_row("auth_scope_cache_commands", command, o); };

    // Belongs to recovery-1 from SetUp. An 'unscoped' proof must leave the originating scope NULL,
    // which it does here by not naming it, and a 'stop_confirmation' proof must have one.
    const Values proof{
        {"request_id", "'recovery-1'"}, {"intent_id", kH64}, {"scope_source", "'unscoped'"}, {"proof_sha256", kH64}};
    auto proof_row = [&](const Values& o) {
        return insert_row("abandoned_bound_audio_recovery_scope_proofs", proof, o);
    };

    // Uses the target m9 and s9, which no other Stop has, so the uniqueness of the target cannot
    // be what refuses the row. What remains is start-1, which stop-1 already holds in the unique
    // index on start_request_id.
    const std::string stop_2 =
        "INSERT INTO atomic_stop_commits VALUES ('stop-2', 'h', '{}', 'm9', 's9', '00000000000000000001', 'c', "
        "'start-1', 'i1', 'e', '{}', NULL);";

    // Cases that clash with seeded rows keep the other unique values fresh: the second Start of m1
    // and s1 has the intent i3, and the one repeating i1 has the target m3 and s3. The journal
    // cases update the row that the migrations wrote; if it were absent, the UPDATE would change
    // nothing and succeed. Continuations need no seeded parent, as their table has no foreign key.
    // 'p1' may appear under two recordings because the recording is part of the key.
    const std::vector<ConstraintCase> cases{
        {"scope authority, unconfirmed", scope_authority({}), true},
        {"scope authority, confirmed account", scope_authority(confirmed), true},
        {"scope authority, pinned at stop", confirmed_with({{"confirmation_source", "'start_owner_pinned_at_stop'"}}),
         true},
        {"scope authority, account without confirmation source", confirmed_with({{"confirmation_source", "NULL"}}),
         false},
        {"scope authority, local only",
         confirmed_with({{"final_disposition", "'local_only'"},
                         {"confirmed_scope", "NULL"},
                         {"confirmation_source", "'no_scope_at_stop'"}}),
         true},
        {"scope authority, local only with a confirmed scope",
         confirmed_with({{"final_disposition", "'local_only'"}, {"confirmation_source", "'no_scope_at_stop'"}}), false},
        {"scope authority, local only without confirmation source",
         confirmed_with(
             {{"final_disposition", "'local_only'"}, {"confirmed_scope", "NULL"}, {"confirmation_source", "NULL"}}),
         false},
        {"scope authority, confirmed scope without disposition", scope_authority({{"confirmed_scope", kScope}}), false},
        {"scope authority, no disposition but a stop", scope_authority({{"stop_request_id", "'stop-1'"}}), false},
        {"scope authority, last verified without cache reference",
         scope_authority({{"start_source", "'last_verified_at_start'"}}), false},
        {"scope authority, last verified with cache reference",
         scope_authority({{"start_source", "'last_verified_at_start'"},
                          {"candidate_cache_revision", kK20},
                          {"candidate_identity_epoch", kK20}}),
         true},
        {"scope authority, live with cache reference", scope_authority({{"candidate_cache_revision", kK20}}), false},
        {"scope authority, unresolved with a scope",
         scope_authority({{"candidate_kind", "'unresolved_at_start'"}, {"start_source", "'no_scope_at_start'"}}),
         false},
        {"scope authority, unresolved",
         scope_authority({{"candidate_kind", "'unresolved_at_start'"},
                          {"candidate_scope", "NULL"},
                          {"start_source", "'no_scope_at_start'"}}),
         true},
        {"projection, known order", projection_row({}), true},
        {"projection, completion sequence with unknown order",
         projection_row({{"order_provenance", "'legacy_order_unknown'"}}), false},
        {"projection, no completion sequence with known order", projection_row({{"completion_sequence", "NULL"}}),
         false},
        {"projection, unknown provenance", projection_row({{"order_provenance", "'guessed'"}}), false},
        {"projections, two unknown completions",
         projection_row({{"completion_sequence", "NULL"}, {"order_provenance", "'simultaneous_batch_order_unknown'"}}) +
             projection_row({{"projection_ordinal", "'00000000000000000002'"},
                             {"intent_id", kH64b},
                             {"projection_sha256", kH64b},
                             {"completion_sequence", "NULL"},
                             {"order_provenance", "'legacy_order_unknown'"}}),
         true},
        {"projections, one completion sequence twice",
         projection_row({}) + projection_row({{"projection_ordinal", "'00000000000000000002'"},
                                              {"intent_id", kH64b},
                                              {"projection_sha256", kH64b}}),
         false},
        {"event, reserved", event_row({}), true},
        {"event, reservation of 32768 characters", event_row({{"reservation_json", chars(32768)}}), true},
        {"event, reservation of 32769 characters", event_row({{"reservation_json", chars(32769)}}), false},
        {"event, reserved without reservation", event_row({{"reservation_json", "NULL"}}), false},
        {"event, reserved without reservation hash", event_row({{"reservation_sha256", "NULL"}}), false},
        {"event, mentioned",
         event_row({{"authority_state", "'mentioned'"}, {"reservation_json", "NULL"}, {"reservation_sha256", "NULL"}}),
         true},
        {"event, mentioned with a reservation", event_row({{"authority_state", "'mentioned'"}}), false},
        {"event, scope while its scope is unknown", event_row({{"effective_scope_known", "0"}}), false},
        {"event, no scope while its scope is unknown",
         event_row({{"effective_scope_known", "0"}, {"effective_originating_scope", "NULL"}}), true},
        {"calendar authority, pending", calendar_row({}), true},
        {"calendar authority, expires at its start", calendar_row({{"expires_at_ms", "10"}}), true},
        {"calendar authority, expires before its start", calendar_row({{"expires_at_ms", "9"}}), false},
        {"calendar authority, pending with a transition", calendar_row({{"transitioned_at_ms", "15"}}), false},
        {"calendar authority, committed without a transition", calendar_row({{"state", "'committed'"}}), false},
        {"calendar authority, vetoed", calendar_row({{"state", "'vetoed'"}, {"transitioned_at_ms", "15"}}), true},
        {"retirement", insert_row("capture_outbox_retirements", retirement, {}), true},
        {"retirement with other evidence",
         insert_row("capture_outbox_retirements", retirement, {{"evidence_kind", "'host_capture_receipt_v2'"}}), false},
        {"auth command, empty result", command_row({}), true},
        {"auth command, empty result with a scope", command_row({{"result_scope_fingerprint", kScope}}), false},
        {"auth command, verified",
         command_row({{"result_state", "'verified'"},
                      {"result_scope_fingerprint", kScope},
                      {"result_observed_at_ms", "1"},
                      {"result_auth_probe_generation", kK20}}),
         true},
        {"auth command, verified without observation time",
         command_row({{"result_state", "'verified'"},
                      {"result_scope_fingerprint", kScope},
                      {"result_auth_probe_generation", kK20}}),
         false},
        {"auth command, signed out",
         command_row({{"result_state", "'signed_out'"},
                      {"result_observed_at_ms", "1"},
                      {"result_auth_probe_generation", kK20}}),
         true},
        {"auth command, signed out with a scope",
         command_row({{"result_state", "'signed_out'"},
                      {"result_scope_fingerprint", kScope},
                      {"result_observed_at_ms", "1"},
                      {"result_auth_probe_generation", kK20}}),
         false},
        {"scope proof, unscoped", proof_row({}), true},
        {"scope proof, unscoped with a scope", proof_row({{"originating_scope", kScope}}), false},
        {"scope proof, confirmed at stop",
         proof_row({{"scope_source", "'stop_confirmation'"}, {"originating_scope", kScope}}), true},
        {"scope proof, confirmed at stop without a scope", proof_row({{"scope_source", "'stop_confirmation'"}}), false},
        {"lease provenance, atomic start without its Start",
         "INSERT INTO active_capture_lease_provenance VALUES (1, 'atomic_start', NULL);", false},
        {"lease provenance, standalone naming a Start",
         "INSERT INTO active_capture_lease_provenance VALUES (1, 'standalone', 'start-1');", false},
        {"lease provenance, atomic start",
         "INSERT INTO active_capture_lease_provenance VALUES (1, 'atomic_start', 'start-1');", true},
        {"second Stop of one Start", stop_2, false},
        {"second Start of one target",
         "INSERT INTO atomic_start_commits VALUES ('start-3', 'h', '{}', 'm1', 's1', '00000000000000000001', 'c', "
         "'i3', 't');",
         false},
        {"second Start of one intent",
         "INSERT INTO atomic_start_commits VALUES ('start-3', 'h', '{}', 'm3', 's3', '00000000000000000001', 'c', "
         "'i1', 't');",
         false},
        {"journal version 2", "UPDATE outbox_command_journal_meta SET journal_version = 2;", false},
        {"journal retaining 1025 receipts", "UPDATE outbox_command_journal_meta SET retained_count = 1025;", false},
        {"journal retaining 1024 receipts", "UPDATE outbox_command_journal_meta SET retained_count = 1024;", true},
        {"receipts of one command id in one epoch",
         "INSERT INTO outbox_command_receipts VALUES ('00000000000000000001', " + kK20 + ", 'cmd', " + kH64 +
             ", '{}', " + kH64 + ", '{}', " + kK20 + ", " + kH64 + ", " + kK20 + ", " + kH64 + ", " + kH64 + ", " +
             kH64 + ");" + "INSERT INTO outbox_command_receipts VALUES ('00000000000000000002', " + kK20 + ", 'cmd', " +
             kH64 + ", '{}', " + kH64 + ", '{}', " + kK20 + ", " + kH64 + ", " + kK20 + ", " + kH64 + ", " + kH64 +
             ", " + kH64b + ");",
         false},
        {"transcript rows, one segment twice",
         "INSERT INTO transcript_rows VALUES ('s', 'live', '00000000000000000001', 'microphone', 'seg', '{}');"
         "INSERT INTO transcript_rows VALUES ('s', 'live', '00000000000000000002', 'microphone', 'seg', '{}');",
         false},
        {"transcript rows without segments",
         "INSERT INTO transcript_rows VALUES ('s', 'live', '00000000000000000001', 'microphone', NULL, '{}');"
         "INSERT INTO transcript_rows VALUES ('s', 'live', '00000000000000000002', 'microphone', NULL, '{}');",
         true},
        {"continuation state of 65537 characters",
         "INSERT INTO recording_continuations VALUES ('p', 'r', 1, 'c', " + chars(65537) + ");", false},
        {"continuations, one chain index twice",
         "INSERT INTO recording_continuations VALUES ('p1', 'r', 1, 'c1', '{}');"
         "INSERT INTO recording_continuations VALUES ('p2', 'r', 1, 'c2', '{}');",
         false},
        {"continuations, one parent session in two recordings",
         "INSERT INTO recording_continuations VALUES ('p1', 'r1', 1, 'c1', '{}');"
         "INSERT INTO recording_continuations VALUES ('p1', 'r2', 1, 'c2', '{}');",
         true},
    };
    // The rollback after each case is what allows so many of them to insert the same ids, and it
    // makes their order irrelevant.
    run_cases(cases);
}

TEST_F(StoreSchemaConstraints, RetirementTimeDefaultsToTheCurrentTimestamp) {
    // The column list leaves retired_at out, since a default applies only to a column the INSERT
    // does not name. The statement goes through exec and not attempt, because the row must still
    // be there for the query that follows.
    ASSERT_TRUE(exec(db_.get(),
                     "INSERT INTO capture_outbox_retirements (request_id, request_hash, intent_id, "
                     "start_request_id, binding_request_id, stop_request_id, meeting_id, session_id, "
                     "terminal_event_sha256, evidence_kind, evidence_sha256) VALUES ('r', " +
                         kH64 + ", " + kH64 + ", 'start-1', 'binding-1', 'stop-1', 'm1', 's1', " + kH64 +
                         ", 'host_capture_receipt_v1', " + kH64 + ");"));
    // The time differs from run to run, so the pattern checks its form: CURRENT_TIMESTAMP gives
    // UTC text like '2026-01-01 00:00:00'. GLOB has to match the whole text, so a fraction or a
    // zone suffix would fail. An empty table would give "<no row>" and not "1", so the row's
    // presence is checked as well.
    EXPECT_EQ(scalar(db_.get(),
                     "SELECT retired_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                     "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM capture_outbox_retirements"),
              "1");
}

TEST_F(StoreSchemaConstraints, DeletesCascadeToDependentRows) {
    // start-2 is deleted and not start-1, because stop-1, binding-1 and the recovery refer to
    // start-1 without CASCADE and would block the delete. Each of the three deletes takes one
    // dependent row along: the host effect, the lease provenance and the scope proof. sqlite3_exec
    // stops at the first error, so the assertion also confirms that the rows were inserted before
    // the deletes ran.
    ASSERT_TRUE(exec(db_.get(),
                     "INSERT INTO durable_host_effects VALUES ('start-2', 'effect', 1, '{}', NULL);"
                     "INSERT INTO active_capture_lease_provenance VALUES (1, 'standalone', NULL);"
                     "INSERT INTO abandoned_bound_audio_recovery_scope_proofs VALUES ('recovery-1', " +
                         kH64 + ", 'unscoped', NULL, " + kH64 +
                         ");"
                         "DELETE FROM atomic_start_commits WHERE request_id = 'start-2';"
                         "DELETE FROM active_capture_lease;"
                         "DELETE FROM abandoned_bound_audio_recoveries;"));
    // Adds up three counts that were 1 each before the deletes. None can be negative, so a sum of
    // 0 means that all three tables are empty.
    EXPECT_EQ(scalar(db_.get(),
                     "SELECT (SELECT count(*) FROM durable_host_effects) + "
                     "(SELECT count(*) FROM active_capture_lease_provenance) + "
                     "(SELECT count(*) FROM abandoned_bound_audio_recovery_scope_proofs)"),
              "0");
}

}  // namespace
