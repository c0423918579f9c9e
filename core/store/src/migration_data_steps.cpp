// The data-carrying steps of particular migrations: the pristine singleton
// rows and the sealed journal of a new store, the checks and rewrites that
// need only the store's own tables, and the places where the ledger
// operations carry legacy data forward.

#include <sqlite3.h>

#include "calendar_authority.hpp"
#include "capture_lease.hpp"
#include "instance.hpp"
#include "journal_verification.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "legacy_intent_authority.hpp"
#include "legacy_journal_seal.hpp"
#include "migrations.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/hex.hpp"
#include "outbox_journal.hpp"
#include "pre_v6_lineage.hpp"
#include "receipt_projections.hpp"
#include "rotation_authority.hpp"
#include "schema.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

using ledger_common::corrupt;
using sql::execute;
using sql::query_bool;

// Keeps only the pass or fail result of the verification. Callers that also need the verified
// metadata or materialized state call verify_outbox_command_journal directly.
std::expected<void, StoreError> verify_journal(sqlite3* db) {
    auto verified = verify_outbox_command_journal(db);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return {};
}

}  // namespace

// Returns no lineage for versions outside 4 and 5: a store at version 3 gives nullopt, one at
// version 5 is searched. Without a lineage, seal_legacy_command_journal derives one from the store
// instance id.
std::expected<std::optional<std::string>, StoreError> derive_pre_v6_lineage(sqlite3* db, std::int64_t last_applied) {
    // Leases, bindings and their Stops exist together only from version 4 on.
    if (last_applied < 4 || last_applied > 5) return std::nullopt;
    return derive_live_capture_lineage(db);
}

// Seals an unsealed journal under a lineage id and returns the completion proof that
// project_legacy_receipts uses later in the same run. The proof stays empty when the journal was
// sealed before or when there is no snapshot to replay.
std::expected<std::optional<std::vector<CompletionProofEntry>>, StoreError> seal_legacy_command_journal(
    sqlite3* db, const std::optional<std::string>& lineage) {
    using Proof = std::optional<std::vector<CompletionProofEntry>>;
    constexpr std::string_view kKind = "outbox command journal";
    std::string lineage_id;
    // A lineage found in the old capture data takes precedence. The substitute is a hash of the
    // instance id under its own domain string, so the same store gets the same lineage whenever it
    // is computed.
    if (lineage) {
        lineage_id = *lineage;
    } else {
        auto instance = read_store_instance_id(db);
        if (!instance) return std::unexpected(std::move(instance.error()));
        lineage_id = domain_sha256_hex("store-lineage-instance-v1", {*instance});
    }
    auto journal = read_outbox_journal_meta(db);
    if (!journal) return std::unexpected(std::move(journal.error()));
    // A sealed journal is verified but not changed, so calling this again does not replace its
    // lineage.
    if (journal->sealed) {
        if (auto verified = verify_journal(db); !verified) return std::unexpected(std::move(verified.error()));
        return Proof{};
    }
    // An unsealed journal must still be in its starting state: epoch 1, all counters 0 and nothing
    // materialized. A last sequence of 3, for example, means that commands were recorded without a
    // seal, and sealing would then vouch for a history that was not checked.
    const bool pristine = journal->current_epoch == 1 && journal->compacted_through_sequence == 0 &&
                          journal->last_sequence == 0 && journal->retained_count == 0 && !journal->materialized_present;
    if (!pristine) return std::unexpected(corrupt(kKind, "unsealed journal metadata is not pristine"));

    Proof proof;
    auto snapshot = query_bool(db, "SELECT EXISTS(SELECT 1 FROM outbox_snapshot)");
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // A snapshot means the store already holds outbox state, so the journal has to be sealed
    // together with that state. Without one, setting the flag and the lineage on the metadata row
    // is enough.
    if (*snapshot) {
        auto replayed = seal_snapshot_journal(db, lineage_id);
        if (!replayed) return std::unexpected(std::move(replayed.error()));
        proof = std::move(*replayed);
    } else {
        auto changed = execute(db,
                               "UPDATE outbox_command_journal_meta SET sealed = 1, store_lineage_id = ?1"
                               " WHERE singleton = 1 AND sealed = 0",
                               {std::string_view(lineage_id)});
        if (!changed) return std::unexpected(std::move(changed.error()));
        // The update matches only the singleton row while it is unsealed. A count of 0 therefore
        // means that the row is absent or was sealed in the meantime, and the migration stops.
        if (*changed != 1) return std::unexpected(corrupt(kKind, "could not seal an empty migrated journal"));
    }
    // Both ways of sealing end in the same full verification, so a badly built journal fails here
    // and not in a later migration.
    if (auto verified = verify_journal(db); !verified) return std::unexpected(std::move(verified.error()));
    return proof;
}

// Writes the singleton row that ties the materialized outbox state to the journal head and to this
// store instance. gather_v14_inputs later reads an attestation hash as one of its inputs, so this
// step has to come before that one.
std::expected<void, StoreError> attest_materialized_outbox(sqlite3* db) {
    auto journal = read_outbox_journal_meta(db);
    if (!journal) return std::unexpected(std::move(journal.error()));
    // The attestation covers the lineage and the head hash of the journal, and
    // seal_legacy_command_journal sets the lineage only when it seals. An unsealed journal would
    // give a hash over values that can still change.
    if (!journal->sealed) {
        return std::unexpected(corrupt("outbox materialized attestation", "v9 cannot attest an unsealed journal"));
    }
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    // The revision is an unsigned 64-bit number, while SQLite integers are signed, so it is bound
    // as a text key. This string and the attestation are named locals because the views bound
    // below must stay valid until the insert has run.
    const std::string revision = format_u64_key(journal->materialized_revision);
    const std::string attestation = materialized_attestation_hash(*journal, *instance);
    auto inserted =
        execute(db,
                "INSERT INTO outbox_materialized_attestation(\n"
                "            singleton, store_lineage_id, materialized_present,\n"
                "            materialized_revision, materialized_sha256, journal_head_sha256,\n"
                "            attestation_sha256\n"
                "         ) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)",
                {std::string_view(journal->store_lineage_id), std::int64_t{journal->materialized_present ? 1 : 0},
                 std::string_view(revision), std::string_view(journal->materialized_sha256),
                 std::string_view(journal->journal_head_sha256), std::string_view(attestation)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

// Verifies the journal before projecting, so that receipts are built from checked metadata and
// checked materialized state. The proof comes from the sealing step of the same run and is empty
// if that step did not produce one.
std::expected<void, StoreError> project_legacy_receipts(
    sqlite3* db, const std::optional<std::vector<CompletionProofEntry>>& completion_proof) {
    auto verified = verify_outbox_command_journal(db);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // project_receipts ends with verify_receipt_projections on the same journal.
    return project_receipts(db, verified->meta, verified->materialized, completion_proof);
}

// Checks the keys in two passes. SQL first tests the lengths without loading any value; only then
// are the values read and checked for form. Overlong values are thus turned away before they are
// brought into memory.
std::expected<void, StoreError> check_recovery_index_keys(sqlite3* db) {
    constexpr std::string_view kKind = "bound-audio recovery status migration";
    // The cast to BLOB makes length() count bytes, where on text it counts characters. An id of
    // 100 two-byte characters has a length of 100 as text but 200 as a blob, and so fails the
    // limit of 192. An empty id fails the lower bound of 1.
    auto bad_start = query_bool(db,
                                "SELECT EXISTS(SELECT 1 FROM abandoned_bound_audio_recoveries"
                                " WHERE length(CAST(start_request_id AS BLOB)) NOT BETWEEN 1 AND 192)");
    if (!bad_start) return std::unexpected(std::move(bad_start.error()));
    auto bad_intent = query_bool(db,
                                 "SELECT EXISTS(SELECT 1 FROM abandoned_bound_audio_recovery_scope_proofs"
                                 " WHERE length(CAST(intent_id AS BLOB)) <> 64)");
    if (!bad_intent) return std::unexpected(std::move(bad_intent.error()));
    if (*bad_start || *bad_intent) {
        return std::unexpected(corrupt(kKind, "indexed legacy authority contains an invalid key length"));
    }

    // Runs one check over the first column of a query and stops at the first value that fails. An
    // empty table passes.
    auto each_text = [&](std::string_view text, auto&& check) -> std::expected<void, StoreError> {
        auto values = sql::query_all(db, text, {}, [](const sql::Row& row) { return row.text(0); });
        if (!values) return std::unexpected(std::move(values.error()));
        for (const std::string& value : *values) {
            if (auto checked = check(value); !checked) return checked;
        }
        return {};
    };
    auto starts =
        each_text("SELECT start_request_id FROM abandoned_bound_audio_recoveries",
                  [&](const std::string& id) -> std::expected<void, StoreError> {
                      // The id check's own error is replaced by a corruption error that names this
                      // migration. The same goes for the intent ids below.
                      if (check_safe_opaque_id("start_request_id", id)) return {};
                      return std::unexpected(corrupt(kKind, "indexed legacy recovery Start identity is not canonical"));
                  });
    if (!starts) return starts;
    return each_text(
        "SELECT intent_id FROM abandoned_bound_audio_recovery_scope_proofs",
        [&](const std::string& id) -> std::expected<void, StoreError> {
            // The length alone is not enough: 64 characters with an uppercase digit pass the SQL
            // test above and are rejected here.
            if (support::is_lower_hex(id, 64)) return {};
            return std::unexpected(corrupt(kKind, "indexed legacy recovery proof intent is not canonical"));
        });
}

// Collects what the intent authority is seeded from, reading only and writing nothing.
// project_legacy_intent_authority_step calls it before its migration SQL, so the values describe
// the store as the previous version left it.
std::expected<V14Inputs, StoreError> gather_v14_inputs(sqlite3* db) {
    constexpr std::string_view kKind = "legacy outbox journal authority";
    auto verified = verify_outbox_command_journal(db);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const OutboxJournalMeta& journal = verified->meta;

    V14Inputs inputs;
    auto receipts = read_command_receipts(db);
    if (!receipts) return std::unexpected(std::move(receipts.error()));
    for (const CommandReceiptRow& receipt : *receipts) inputs.retained_sequences.push_back(receipt.sequence);
    if (auto projection = verify_receipt_projection_meta(db); !projection) {
        return std::unexpected(std::move(projection.error()));
    }
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    auto v9 = read_materialized_attestation_hash(db);
    if (!v9) return std::unexpected(std::move(v9.error()));

    inputs.store_instance_id = std::move(*instance);
    inputs.store_lineage_id = journal.store_lineage_id;
    inputs.v9_attestation_sha256 = std::move(*v9);
    inputs.legacy_protocol_retired = journal.legacy_protocol_retired;
    // For an active journal the projection reaches to the last sequence. For a retired one it ends
    // at the head recorded at retirement, because receipts with higher numbers came later.
    inputs.projection_end =
        journal.legacy_protocol_retired ? journal.retirement_source_head_sequence : journal.last_sequence;
    // Only the receipts up to the projection end are seeded: a journal
    // retired below its head keeps later receipts that do not count here.
    std::uint64_t seeded = 0;
    bool complete = true;
    // The loop relies on ascending sequences, since it stops at the first one past the end.
    // Retained 1, 2, 3, 5 with an end of 3 counts three receipts and stops at 5. With 1, 3 the
    // second receipt is compared with 2, so the run counts as broken.
    for (const std::uint64_t sequence : inputs.retained_sequences) {
        if (sequence > inputs.projection_end) break;
        complete = complete && sequence == ++seeded;
    }
    // The second test catches receipts missing at the tail: 1, 2 with an end of 3 has no gap, but
    // only two of three were counted, so the history is incomplete. No receipts with an end of 0
    // counts as complete.
    inputs.history_complete = complete && seeded == inputs.projection_end;
    if (!complete && !inputs.legacy_protocol_retired) {
        return std::unexpected(corrupt(kKind, "active v13 journal cannot seed a complete v14 projection"));
    }
    return inputs;
}

std::expected<void, StoreError> project_legacy_intent_authority(sqlite3* db, const std::optional<V14Inputs>& inputs) {
    // The step fills the inputs just before this call, so an empty value means that the function
    // was reached without gathering them first.
    if (!inputs) return std::unexpected(corrupt("legacy outbox journal authority", "v14 migration input is missing"));
    return seed_legacy_intent_authority(db, *inputs);
}

// Writes the metadata row for a store without calendar authorities: both counts are 0 and the
// state root is the zero digest. The attestation uses the v1 form, which
// bind_calendar_authority_meta recomputes and compares when it meets this table shape.
std::expected<void, StoreError> init_calendar_authority_meta(sqlite3* db) {
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    const std::string attestation = calendar_authority::meta_attestation_v1(*instance, 0, 0, kZeroDigest);
    auto inserted = execute(db,
                            "INSERT INTO calendar_action_authority_meta(singleton, store_instance_id,"
                            " authority_count, alias_count, state_root_sha256, attestation_sha256)"
                            " VALUES (1, ?1, 0, 0, ?2, ?3)",
                            {std::string_view(*instance), kZeroDigest, std::string_view(attestation)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

// Creates the singleton authority row from the rotation source recorded in the journal. Epoch,
// head and revision are stored as text keys, but the retained count is stored as an integer and
// therefore needs its own range check.
std::expected<void, StoreError> init_rotation_request_authority(sqlite3* db) {
    constexpr std::string_view kKind = "outbox rotation request authority";
    auto journal = read_outbox_journal_meta(db);
    if (!journal) return std::unexpected(std::move(journal.error()));
    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    // The count is cast to a signed 64-bit integer for the insert. A value of 9223372036854775808,
    // one above the maximum, would become negative.
    if (journal->rotation_source_retained_count > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(corrupt(kKind, "source retained count is not representable"));
    }
    RotationRequestAuthority authority;
    authority.store_lineage_id = journal->store_lineage_id;
    authority.source_epoch = journal->rotation_source_epoch;
    authority.source_head_sequence = journal->rotation_source_head_sequence;
    authority.source_retained_count = journal->rotation_source_retained_count;
    // No intent is protected yet.
    authority.protected_intent_ids_sha256 = rotation_request_authority_hash({});
    // The attestation is computed last because it covers the fields of the authority filled in
    // above. A field changed after this line would no longer agree with the stored hash.
    authority.attestation_sha256 = rotation_authority_attestation_hash(authority, *instance);
    const std::string epoch = format_u64_key(authority.source_epoch);
    const std::string head = format_u64_key(authority.source_head_sequence);
    const std::string revision = format_u64_key(authority.source_materialized_revision);
    // The source's materialized revision is not taken from the journal here, so its known flag is
    // written as 0 and readers can tell that the stored revision is not an established one.
    auto inserted = execute(
        db,
        "INSERT INTO outbox_rotation_request_authority(\n"
        "            singleton, store_lineage_id, source_epoch, source_head_sequence,\n"
        "            source_retained_count, source_materialized_revision,\n"
        "            source_materialized_revision_known,\n"
        "            protected_intent_ids_sha256, attestation_sha256\n"
        "         ) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {std::string_view(authority.store_lineage_id), std::string_view(epoch), std::string_view(head),
         static_cast<std::int64_t>(authority.source_retained_count), std::string_view(revision), std::int64_t{0},
         std::string_view(authority.protected_intent_ids_sha256), std::string_view(authority.attestation_sha256)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

// Rebuilds the calendar metadata row so that it is bound to the lineage and the materialized
// state. The table may have one of two shapes, and the flag must agree with the one found: the
// unbound shape requires false, the bound shape true. Both branches fill the same four variables,
// from which the new row is then written.
std::expected<void, StoreError> bind_calendar_authority_meta(sqlite3* db, bool earlier_v15_recorded) {
    constexpr std::string_view kKind = "calendar action authority";
    // Compared with the table's columns in cid order, so the names and also their order must match
    // exactly.
    static const std::vector<std::string> kUnboundShape = {"singleton",   "store_instance_id", "authority_count",
                                                           "alias_count", "state_root_sha256", "attestation_sha256"};
    static const std::vector<std::string> kBoundShape = {
        "singleton",           "store_instance_id",     "store_lineage_id", "materialized_revision",
        "materialized_sha256", "v9_attestation_sha256", "authority_count",  "alias_count",
        "state_root_sha256",   "attestation_sha256"};

    auto rows = calendar_authority::load_authorities(db);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto columns =
        sql::query_all(db, "SELECT name FROM pragma_table_info('calendar_action_authority_meta') ORDER BY cid", {},
                       [](const sql::Row& row) { return row.text(0); });
    if (!columns) return std::unexpected(std::move(columns.error()));

    calendar_authority::MaterializationBinding binding;
    std::uint64_t authority_count = 0;
    std::uint64_t alias_count = 0;
    std::string state_root;
    // The old row has no binding, so it is first proved against the authority and alias tables and
    // then joined to the store's current binding.
    if (*columns == kUnboundShape) {
        if (earlier_v15_recorded) return std::unexpected(corrupt(kKind, "v15 checksum and meta schema disagree"));
        struct UnboundMeta {
            std::string instance;
            std::uint64_t authorities = 0;
            std::uint64_t aliases = 0;
            std::string root;
            std::string attestation;
        };
        auto stored = sql::query_one(db,
                                     "SELECT store_instance_id, authority_count, alias_count, state_root_sha256,"
                                     " attestation_sha256 FROM calendar_action_authority_meta WHERE singleton = 1",
                                     {}, sql::filled<UnboundMeta>([](const sql::Row& row, UnboundMeta& m) {
                                         return sql::Columns(row)
                                             .text(0, m.instance)
                                             .non_negative_integer(1, m.authorities)
                                             .non_negative_integer(2, m.aliases)
                                             .text(3, m.root)
                                             .text(4, m.attestation)
                                             .result();
                                     }));
        if (!stored) return std::unexpected(std::move(stored.error()));

        auto instance = read_store_instance_id(db);
        if (!instance) return std::unexpected(std::move(instance.error()));
        if (stored->instance != *instance) return std::unexpected(corrupt(kKind, "v15 store identity mismatched"));
        auto aliases = calendar_authority::verify_aliases(db, *rows);
        if (!aliases) return std::unexpected(std::move(aliases.error()));
        // The new row takes its counts and root from the tables themselves. The stored values
        // serve only for the comparison below, where a difference in any of them, or in the
        // attestation over them, stops the migration.
        authority_count = rows->size();
        alias_count = aliases->alias_count;
        state_root = aliases->state_root_sha256;
        const bool attested = stored->authorities == authority_count && stored->aliases == alias_count &&
                              stored->root == state_root &&
                              stored->attestation == calendar_authority::meta_attestation_v1(*instance, authority_count,
                                                                                             alias_count, state_root);
        if (!attested) return std::unexpected(corrupt(kKind, "v15 meta attestation mismatched"));
        // Read only after the old row has passed, so a row that fails its own attestation is not
        // given a new binding.
        auto current = calendar_authority::read_current_binding(db);
        if (!current) return std::unexpected(std::move(current.error()));
        binding = std::move(*current);
    } else if (*columns == kBoundShape) {
        if (!earlier_v15_recorded) return std::unexpected(corrupt(kKind, "v15 checksum and meta schema disagree"));
        // This shape already carries a binding, so it is verified as a whole and its values are
        // carried over instead of being read from the current state.
        if (auto verified = calendar_authority::verify_calendar_authority(db); !verified) return verified;
        auto meta = calendar_authority::load_authority_meta(db);
        if (!meta) return std::unexpected(std::move(meta.error()));
        binding = {meta->store_instance_id, meta->store_lineage_id, meta->materialized_revision,
                   meta->materialized_sha256, meta->v9_attestation_sha256};
        authority_count = meta->authority_count;
        alias_count = meta->alias_count;
        state_root = meta->state_root_sha256;
    } else {
        return std::unexpected(corrupt(kKind, "v15 meta schema is unknown"));
    }

    const std::string revision = format_u64_key(binding.materialized_revision);
    // The attestation is computed anew in both cases, over the binding as well as the counts and
    // the root.
    const std::string attestation =
        calendar_authority::meta_attestation(binding, authority_count, alias_count, state_root);
    auto inserted =
        execute(db,
                "INSERT INTO calendar_action_authority_meta_v18(singleton, store_instance_id, store_lineage_id,"
                " materialized_revision, materialized_sha256, v9_attestation_sha256, authority_count, alias_count,"
                " state_root_sha256, attestation_sha256) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                {std::string_view(binding.store_instance_id), std::string_view(binding.store_lineage_id),
                 std::string_view(revision), std::string_view(binding.materialized_sha256),
                 std::string_view(binding.v9_attestation_sha256), static_cast<std::int64_t>(authority_count),
                 static_cast<std::int64_t>(alias_count), std::string_view(state_root), std::string_view(attestation)});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The row must be in the v18 table before the swap runs. The verification comes after the
    // swap, so it checks the metadata that the store will use from then on.
    if (auto swapped = sql::exec(db, CALENDAR_META_SWAP_SQL); !swapped) return swapped;
    return calendar_authority::verify_calendar_authority(db);
}

namespace migration_steps {

// The lineage is derived before the migration SQL runs, while the tables are still as the old
// version left them. It is kept in the run for the sealing step. A new store, with last_applied at
// 0, has no earlier data and skips the search.
std::expected<void, StoreError> derive_pre_v6_lineage_step(MigrationRun& run, const SchemaMigration& migration) {
    if (run.last_applied >= 1 && run.last_applied <= 5) {
        auto lineage = derive_pre_v6_lineage(run.db, run.last_applied);
        if (!lineage) return std::unexpected(std::move(lineage.error()));
        run.pre_v6_lineage = std::move(*lineage);
    }
    return run_migration_sql(run, migration);
}

// Takes the lineage left in the run by derive_pre_v6_lineage_step and leaves the completion proof
// there for project_legacy_receipts_step, so these steps depend on running in version order within
// one run.
std::expected<void, StoreError> seal_legacy_command_journal_step(MigrationRun& run, const SchemaMigration& migration) {
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    auto sealed = seal_legacy_command_journal(run.db, run.pre_v6_lineage);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    run.completion_proof = std::move(*sealed);
    return {};
}

// The SQL runs first, since the attestation row is inserted into a table that has to exist by
// then.
std::expected<void, StoreError> attest_materialized_outbox_step(MigrationRun& run, const SchemaMigration& migration) {
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    return attest_materialized_outbox(run.db);
}

std::expected<void, StoreError> add_lineage_authority_indexes_step(MigrationRun& run,
                                                                   const SchemaMigration& migration) {
    // Indexes made early by this run are not made again.
    if (!run.start_indexes_early) return run_migration_sql(run, migration);
    // Past the check above, the start indexes already exist, and running the whole migration SQL
    // would try to create them again. Only the Stop index may still be missing.
    if (run.stop_index_early) return {};
    return sql::exec(run.db, kStopIndexSql);
}

// Lease provenance is recorded after the SQL so that it is written against this migration's
// schema.
std::expected<void, StoreError> record_lease_provenance_step(MigrationRun& run, const SchemaMigration& migration) {
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    return record_capture_lease_provenance(run.db);
}

// The proof in the run is still empty if sealing produced none or did not take place in this run;
// it is passed on as it is.
std::expected<void, StoreError> project_legacy_receipts_step(MigrationRun& run, const SchemaMigration& migration) {
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    return project_legacy_receipts(run.db, run.completion_proof);
}

// The order is the reverse of most steps here: the old keys are checked first, so an invalid one
// stops the step before its SQL has changed anything.
std::expected<void, StoreError> check_recovery_index_keys_step(MigrationRun& run, const SchemaMigration& migration) {
    if (auto checked = check_recovery_index_keys(run.db); !checked) return checked;
    return run_migration_sql(run, migration);
}

// Works on both sides of the SQL: the inputs are read from the old tables before it, and the
// authority is seeded from them after it. Gathering them later would read a schema that the SQL
// has already changed.
std::expected<void, StoreError> project_legacy_intent_authority_step(MigrationRun& run,
                                                                     const SchemaMigration& migration) {
    auto inputs = gather_v14_inputs(run.db);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    run.v14_inputs = std::move(*inputs);
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    return project_legacy_intent_authority(run.db, run.v14_inputs);
}

std::expected<void, StoreError> init_calendar_authority_meta_step(MigrationRun& run, const SchemaMigration& migration) {
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    return init_calendar_authority_meta(run.db);
}

// Runs after the SQL because the authority row is inserted into a table of the new schema. The
// source values come from the journal metadata as it stands at this point.
std::expected<void, StoreError> init_rotation_request_authority_step(MigrationRun& run,
                                                                     const SchemaMigration& migration) {
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    return init_rotation_request_authority(run.db);
}

// The SQL has to come first because the binding inserts into the v18 table. The flag from the run
// tells which of the two earlier table shapes is to be expected.
std::expected<void, StoreError> bind_calendar_authority_meta_step(MigrationRun& run, const SchemaMigration& migration) {
    if (auto applied = run_migration_sql(run, migration); !applied) return applied;
    return bind_calendar_authority_meta(run.db, run.earlier_v15_recorded);
}

}  // namespace migration_steps

}  // namespace norvalis::store
