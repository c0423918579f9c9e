/*
 * Defines the SQLite schema as an ordered chain of migrations, where later texts build on tables
 * left by earlier ones. One array binds each text to a version number and a name, and some entries
 * add a C++ step from migration_steps. That array feeds the exported list, the highest supported
 * version and the lookup by version, so position and version number must agree. Two statements
 * stand outside the chain: one creates the ledger of versions, the other swaps in the newer
 * calendar meta table. Rules on the data sit in CHECK, UNIQUE and REFERENCES clauses, so the
 * database itself refuses a row that breaks one.
 */
#include "schema.hpp"

#include <array>

#include "migrations.hpp"

// The texts below are part of the database file format: every store records
// the FNV-1a checksum of each text it ran, later migrations copy rows by
// column list (26) and by `SELECT *` (28), and the ledger verification
// compares the stored SQL of some objects token by token. Never edit a text;
// add a migration instead.

namespace norvalis::store {
namespace {

// A singleton key checked to be 1 limits a table to one row, so replacing the value means an
// update or upsert, not a second insert. Sequences and generations are text of exactly 20
// characters; when zero-padded, text order equals numeric order, as '...09' sorts before '...10'.
// The CHECK tests only the length, so writers must do the padding. The partial index rejects a
// second row with the same session, variant, lane and segment id, yet the same segment may appear
// once as 'live' and once as 'diarized'. Rows without a segment id are left out of it.
constexpr std::string_view kPortableCoreV1 = R"sql(CREATE TABLE lifecycle_snapshots (
    meeting_id TEXT PRIMARY KEY NOT NULL,
    snapshot_json TEXT NOT NULL CHECK(length(snapshot_json) > 0),
    updated_at_ms INTEGER NOT NULL
) STRICT;

CREATE TABLE outbox_snapshot (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    snapshot_json TEXT NOT NULL CHECK(length(snapshot_json) > 0)
) STRICT;

CREATE TABLE transcript_rows (
    session_id TEXT NOT NULL,
    variant TEXT NOT NULL CHECK(variant IN ('live', 'diarized')),
    sequence TEXT NOT NULL CHECK(length(sequence) = 20),
    source_lane TEXT NOT NULL CHECK(source_lane IN ('microphone', 'system_audio', 'none')),
    source_segment_id TEXT,
    row_json TEXT NOT NULL CHECK(length(row_json) > 0),
    PRIMARY KEY (session_id, variant, sequence)
) STRICT;

CREATE UNIQUE INDEX transcript_source_identity_unique
    ON transcript_rows(session_id, variant, source_lane, source_segment_id)
    WHERE source_segment_id IS NOT NULL;

CREATE TABLE active_capture_lease (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    meeting_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    generation TEXT NOT NULL CHECK(length(generation) = 20),
    acquired_at_ms INTEGER NOT NULL
) STRICT;
)sql";

constexpr std::string_view kAtomicStartV2 = R"sql(CREATE TABLE atomic_start_commits (
    request_id TEXT PRIMARY KEY NOT NULL,
    request_hash TEXT NOT NULL,
    request_json TEXT NOT NULL CHECK(length(request_json) > 0),
    meeting_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    generation TEXT NOT NULL CHECK(length(generation) = 20),
    command_id TEXT NOT NULL,
    intent_id TEXT NOT NULL,
    created_at TEXT NOT NULL
) STRICT;

CREATE TABLE durable_host_effects (
    request_id TEXT NOT NULL REFERENCES atomic_start_commits(request_id) ON DELETE CASCADE,
    effect_id TEXT NOT NULL,
    ordinal INTEGER NOT NULL CHECK(ordinal > 0),
    effect_json TEXT NOT NULL CHECK(length(effect_json) > 0),
    ack_json TEXT,
    PRIMARY KEY (request_id, effect_id),
    UNIQUE (request_id, ordinal)
) STRICT;
)sql";

// A stop must name an existing start, and that reference has no cascade, so with foreign keys
// enforced a start cannot be deleted while a stop points to it. The triple of meeting, session and
// generation is unique, so a second stop for the same target fails even under a new request_id.
// Unlike a start, a stop holds its single effect in its own row. terminal_event_json may be NULL,
// which lets the commit exist before its terminal event is known.
constexpr std::string_view kAtomicStopV3 = R"sql(CREATE TABLE atomic_stop_commits (
    request_id TEXT PRIMARY KEY NOT NULL,
    request_hash TEXT NOT NULL,
    request_json TEXT NOT NULL CHECK(length(request_json) > 0),
    meeting_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    generation TEXT NOT NULL CHECK(length(generation) = 20),
    command_id TEXT NOT NULL,
    start_request_id TEXT NOT NULL REFERENCES atomic_start_commits(request_id),
    intent_id TEXT NOT NULL,
    effect_id TEXT NOT NULL,
    effect_json TEXT NOT NULL CHECK(length(effect_json) > 0),
    terminal_event_json TEXT,
    UNIQUE (meeting_id, session_id, generation)
) STRICT;
)sql";

// UNIQUE on start_request_id allows one binding claim for each start, and the second UNIQUE allows
// one for each meeting, session and generation. A repeated claim with a fresh request_id therefore
// still fails. The foreign key covers only start_request_id: the target columns are copies, and
// SQLite does not compare them with the start row. Code that joins claims to other commits has to
// compare them itself, as the backfill in version 5 does.
constexpr std::string_view kAtomicAudioBindingV4 = R"sql(CREATE TABLE atomic_audio_binding_claims (
    request_id TEXT PRIMARY KEY NOT NULL,
    request_hash TEXT NOT NULL,
    request_json TEXT NOT NULL CHECK(length(request_json) > 0),
    start_request_id TEXT NOT NULL UNIQUE REFERENCES atomic_start_commits(request_id),
    meeting_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    generation TEXT NOT NULL CHECK(length(generation) = 20),
    UNIQUE (meeting_id, session_id, generation)
) STRICT;
)sql";

// The INSERT links stops and bindings that were stored before this table existed and marks them
// 'legacy_v4'. A pair must agree on start, meeting, session and generation; a stop with no such
// binding gets no link. The UNIQUE on binding_request_id cannot fail here: a start has at most one
// binding, and a target has at most one stop, so each side of the join matches at most one row.
// Deleting a stop deletes its link, while a linked binding cannot be deleted first.
constexpr std::string_view kAtomicBoundAudioStopV5 = R"sql(CREATE TABLE atomic_bound_audio_stop_links (
    stop_request_id TEXT PRIMARY KEY NOT NULL REFERENCES atomic_stop_commits(request_id) ON DELETE CASCADE,
    binding_request_id TEXT NOT NULL UNIQUE REFERENCES atomic_audio_binding_claims(request_id),
    mode TEXT NOT NULL CHECK(mode IN ('bound_v3', 'legacy_v4'))
) STRICT;

INSERT INTO atomic_bound_audio_stop_links (stop_request_id, binding_request_id, mode)
SELECT stop.request_id, binding.request_id, 'legacy_v4'
FROM atomic_stop_commits AS stop
JOIN atomic_audio_binding_claims AS binding
    ON binding.start_request_id = stop.start_request_id
    AND binding.meeting_id = stop.meeting_id
    AND binding.session_id = stop.session_id
    AND binding.generation = stop.generation
ORDER BY stop.request_id;
)sql";

// A recovery ties together one start, one binding and one stop, and UNIQUE on the last two means
// neither can be recovered twice. The instance id is drawn when the migration runs: randomblob(16)
// gives 16 bytes, hex turns them into 32 characters, and that is the length the CHECK demands. The
// SQL text, and so its checksum, is the same for all databases while the id differs between them.
// Later meta tables have a store_instance_id column of the same length. outcome_hash is 16
// characters long, so it cannot hold a 64-character SHA-256 digest.
constexpr std::string_view kAbandonedBoundAudioRecoveryV6 = R"sql(CREATE TABLE abandoned_bound_audio_recoveries (
    request_id TEXT PRIMARY KEY NOT NULL,
    request_hash TEXT NOT NULL,
    request_json TEXT NOT NULL CHECK(length(request_json) > 0),
    recovery_fence TEXT NOT NULL UNIQUE,
    start_request_id TEXT NOT NULL REFERENCES atomic_start_commits(request_id),
    binding_request_id TEXT NOT NULL UNIQUE REFERENCES atomic_audio_binding_claims(request_id),
    stop_request_id TEXT NOT NULL UNIQUE REFERENCES atomic_stop_commits(request_id),
    terminal TEXT NOT NULL CHECK(terminal IN ('no_captured_artifact', 'partial_captured_artifact')),
    source_phase TEXT NOT NULL CHECK(source_phase IN ('pre_stop', 'stop_pending')),
    disposition TEXT NOT NULL CHECK(disposition IN ('discarded', 'needs_manual_retry', 'local_only')),
    outcome_hash TEXT NOT NULL CHECK(length(outcome_hash) = 16)
) STRICT;

CREATE TABLE core_store_instance (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    instance_id TEXT NOT NULL UNIQUE CHECK(length(instance_id) = 32)
) STRICT;

INSERT INTO core_store_instance (singleton, instance_id) VALUES (1, lower(hex(randomblob(16))));
)sql";

// The meta row is seeded here, so later code can update it without first testing whether it
// exists. Epochs start at 1 and sequences at 0, both padded to 20 characters; a literal of another
// length would fail its CHECK and with it the INSERT. The receipt key is the sequence alone, so
// sequences must not restart when the epoch changes, while a command_id may recur in another
// epoch. The index on epoch and sequence serves ordered reads within one epoch. The limit of 1024
// binds the counter in the meta row; the receipts table does not enforce it. JSON limits count
// characters, not bytes.
constexpr std::string_view kExternalOutboxCommandJournalV7 = R"sql(CREATE TABLE outbox_command_journal_meta (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    journal_version INTEGER NOT NULL CHECK(journal_version = 1),
    sealed INTEGER NOT NULL CHECK(sealed IN (0, 1)),
    store_lineage_id TEXT NOT NULL CHECK(length(store_lineage_id) = 64),
    current_epoch TEXT NOT NULL CHECK(length(current_epoch) = 20),
    compacted_through_sequence TEXT NOT NULL CHECK(length(compacted_through_sequence) = 20),
    last_sequence TEXT NOT NULL CHECK(length(last_sequence) = 20),
    retained_count INTEGER NOT NULL CHECK(retained_count BETWEEN 0 AND 1024),
    legacy_protocol_retired INTEGER NOT NULL CHECK(legacy_protocol_retired IN (0, 1)),
    retirement_source_epoch TEXT NOT NULL CHECK(length(retirement_source_epoch) = 20),
    retirement_source_head_sequence TEXT NOT NULL CHECK(length(retirement_source_head_sequence) = 20),
    retirement_source_retained_count INTEGER NOT NULL CHECK(retirement_source_retained_count BETWEEN 0 AND 1024),
    retirement_source_materialized_revision TEXT NOT NULL CHECK(length(retirement_source_materialized_revision) = 20),
    rotation_source_epoch TEXT NOT NULL CHECK(length(rotation_source_epoch) = 20),
    rotation_source_head_sequence TEXT NOT NULL CHECK(length(rotation_source_head_sequence) = 20),
    rotation_source_retained_count INTEGER NOT NULL CHECK(rotation_source_retained_count BETWEEN 0 AND 1024),
    compacted_receipt_sha256 TEXT NOT NULL CHECK(length(compacted_receipt_sha256) = 64),
    journal_head_sha256 TEXT NOT NULL CHECK(length(journal_head_sha256) = 64),
    materialized_present INTEGER NOT NULL CHECK(materialized_present IN (0, 1)),
    materialized_revision TEXT NOT NULL CHECK(length(materialized_revision) = 20),
    materialized_sha256 TEXT NOT NULL CHECK(length(materialized_sha256) = 64)
) STRICT;

INSERT INTO outbox_command_journal_meta (
    singleton, journal_version, sealed, store_lineage_id, current_epoch,
    compacted_through_sequence, last_sequence, retained_count, legacy_protocol_retired,
    retirement_source_epoch, retirement_source_head_sequence, retirement_source_retained_count,
    retirement_source_materialized_revision, rotation_source_epoch, rotation_source_head_sequence,
    rotation_source_retained_count, compacted_receipt_sha256, journal_head_sha256,
    materialized_present, materialized_revision, materialized_sha256
) VALUES (
    1, 1, 0, '0000000000000000000000000000000000000000000000000000000000000000', '00000000000000000001',
    '00000000000000000000', '00000000000000000000', 0, 0,
    '00000000000000000000', '00000000000000000000', 0,
    '00000000000000000000', '00000000000000000000', '00000000000000000000',
    0, '0000000000000000000000000000000000000000000000000000000000000000', '0000000000000000000000000000000000000000000000000000000000000000',
    0, '00000000000000000000', '0000000000000000000000000000000000000000000000000000000000000000'
);

CREATE TABLE outbox_command_receipts (
    sequence TEXT PRIMARY KEY NOT NULL CHECK(length(sequence) = 20),
    epoch TEXT NOT NULL CHECK(length(epoch) = 20),
    command_id TEXT NOT NULL CHECK(length(command_id) BETWEEN 1 AND 128),
    command_sha256 TEXT NOT NULL CHECK(length(command_sha256) = 64),
    command_json TEXT NOT NULL CHECK(length(command_json) BETWEEN 1 AND 32768),
    outcome_sha256 TEXT NOT NULL CHECK(length(outcome_sha256) = 64),
    outcome_json TEXT NOT NULL CHECK(length(outcome_json) BETWEEN 1 AND 32768),
    before_revision TEXT NOT NULL CHECK(length(before_revision) = 20),
    before_sha256 TEXT NOT NULL CHECK(length(before_sha256) = 64),
    after_revision TEXT NOT NULL CHECK(length(after_revision) = 20),
    after_sha256 TEXT NOT NULL CHECK(length(after_sha256) = 64),
    previous_receipt_sha256 TEXT NOT NULL CHECK(length(previous_receipt_sha256) = 64),
    receipt_sha256 TEXT NOT NULL CHECK(length(receipt_sha256) = 64),
    UNIQUE (epoch, command_id)
) STRICT;

CREATE INDEX outbox_command_receipts_epoch_sequence
    ON outbox_command_receipts(epoch, sequence);
)sql";

// The table CHECK ties the source to the scope: 'unscoped' with NULL is accepted, 'atomic_start'
// with NULL is refused. The new proof_version column has no default, so recoveries already stored
// read as NULL. The trigger makes version 2 final: 2 to 1 and 2 to NULL abort, while NULL to 2 and
// 2 to 2 pass. It needs IS NOT, because NEW.proof_version <> 2 would yield NULL for a NULL value,
// the WHEN would not hold, and the change to NULL would go through.
constexpr std::string_view kAbandonedRecoveryScopeProofV8 =
    R"sql(CREATE TABLE abandoned_bound_audio_recovery_scope_proofs (
    request_id TEXT PRIMARY KEY NOT NULL CHECK(length(request_id) BETWEEN 1 AND 128)
        REFERENCES abandoned_bound_audio_recoveries(request_id) ON DELETE CASCADE,
    intent_id TEXT NOT NULL CHECK(length(intent_id) = 64),
    scope_source TEXT NOT NULL CHECK(scope_source IN ('not_applicable', 'unscoped', 'atomic_start', 'pre_capture_attachment')),
    originating_scope TEXT CHECK(originating_scope IS NULL OR length(originating_scope) = 67),
    proof_sha256 TEXT NOT NULL CHECK(length(proof_sha256) = 64),
    CHECK(
        (scope_source IN ('not_applicable', 'unscoped') AND originating_scope IS NULL)
        OR (scope_source IN ('atomic_start', 'pre_capture_attachment') AND originating_scope IS NOT NULL)
    )
) STRICT;

ALTER TABLE abandoned_bound_audio_recoveries ADD COLUMN proof_version INTEGER;

CREATE TRIGGER abandoned_recovery_proof_version_no_downgrade
BEFORE UPDATE OF proof_version ON abandoned_bound_audio_recoveries
FOR EACH ROW
WHEN OLD.proof_version = 2 AND NEW.proof_version IS NOT 2
BEGIN
    SELECT RAISE(ABORT, 'recovery proof version cannot be downgraded');
END;
)sql";

// This text creates the table but inserts no row; the entry for version 9 pairs it with
// attest_materialized_outbox_step. The lineage, materialized and journal head columns have the
// same names and checks as those in the version 7 meta table, and no foreign key connects the two.
// SQLite will not notice when they drift apart, so code that changes one side must keep the other
// in agreement. Versions 12, 14 and 18 each add a v9_attestation_sha256 column of the same
// 64-character form.
constexpr std::string_view kOutboxMaterializedAttestationV9 = R"sql(CREATE TABLE outbox_materialized_attestation (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    store_lineage_id TEXT NOT NULL CHECK(length(store_lineage_id) = 64),
    materialized_present INTEGER NOT NULL CHECK(materialized_present IN (0, 1)),
    materialized_revision TEXT NOT NULL CHECK(length(materialized_revision) = 20),
    materialized_sha256 TEXT NOT NULL CHECK(length(materialized_sha256) = 64),
    journal_head_sha256 TEXT NOT NULL CHECK(length(journal_head_sha256) = 64),
    attestation_sha256 TEXT NOT NULL CHECK(length(attestation_sha256) = 64)
) STRICT;
)sql";

// These indexes add rules to tables that may already hold rows, and CREATE UNIQUE INDEX fails when
// existing rows collide. Two starts with the same meeting, session and generation, for example,
// would stop the migration. Once they are in place, a target and an intent each lead to at most
// one start, and a start to at most one stop. Version 3 already made the target unique for stops,
// which is why only the start side gets a target index here.
constexpr std::string_view kAtomicLineageAuthorityIndexesV10 = R"sql(CREATE UNIQUE INDEX atomic_start_target_unique
    ON atomic_start_commits(meeting_id, session_id, generation);

CREATE UNIQUE INDEX atomic_start_intent_unique
    ON atomic_start_commits(intent_id);

CREATE UNIQUE INDEX atomic_stop_start_request_unique
    ON atomic_stop_commits(start_request_id);
)sql";

// The singleton is both the key and a reference to the lease row, so the lease must be inserted
// first and its provenance second. Deleting the lease removes the provenance as well. INSERT OR
// REPLACE on the lease also deletes the old row, which sets off the same cascade, so the
// provenance has to be written again afterwards. A 'standalone' lease must have no start request
// and an 'atomic_start' lease must name one. That reference has no cascade, so the start stays
// undeletable while the lease names it.
constexpr std::string_view kActiveCaptureLeaseProvenanceV11 = R"sql(CREATE TABLE active_capture_lease_provenance (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1)
        REFERENCES active_capture_lease(singleton) ON DELETE CASCADE,
    mode TEXT NOT NULL CHECK(mode IN ('standalone', 'atomic_start')),
    start_request_id TEXT REFERENCES atomic_start_commits(request_id),
    CHECK(
        (mode = 'standalone' AND start_request_id IS NULL)
        OR (mode = 'atomic_start' AND start_request_id IS NOT NULL)
    )
) STRICT;
)sql";

// Each row has a projection ordinal, but a completion sequence only when the order is known: the
// first two provenance values require one and the two '..._unknown' values forbid it. A batch
// whose inner order is unknown is thus stored with NULL instead of an invented number. The partial
// index keeps known sequences unique and leaves the NULL rows out. An intent can be projected once
// only. In the meta row, 2 known completions among 3 receipts are accepted, while 3 among 2 are
// refused. The meta row is not seeded by this text.
constexpr std::string_view kOutboxReceiptCompletionOrderV12 = R"sql(CREATE TABLE outbox_receipt_projections (
    projection_ordinal TEXT PRIMARY KEY NOT NULL CHECK(length(projection_ordinal) = 20),
    intent_id TEXT NOT NULL UNIQUE CHECK(length(intent_id) = 64),
    receipt_sha256 TEXT NOT NULL CHECK(length(receipt_sha256) = 64),
    completion_sequence TEXT CHECK(completion_sequence IS NULL OR length(completion_sequence) = 20),
    order_provenance TEXT NOT NULL CHECK(order_provenance IN (
        'store_observed_single_receipt',
        'legacy_embedded_command_order',
        'simultaneous_batch_order_unknown',
        'legacy_order_unknown'
    )),
    previous_projection_sha256 TEXT NOT NULL CHECK(length(previous_projection_sha256) = 64),
    projection_sha256 TEXT NOT NULL UNIQUE CHECK(length(projection_sha256) = 64),
    CHECK(
        (completion_sequence IS NOT NULL
            AND order_provenance IN ('store_observed_single_receipt', 'legacy_embedded_command_order'))
        OR (completion_sequence IS NULL
            AND order_provenance IN ('simultaneous_batch_order_unknown', 'legacy_order_unknown'))
    )
) STRICT;

CREATE UNIQUE INDEX outbox_receipt_projection_completion_sequence
    ON outbox_receipt_projections(completion_sequence)
    WHERE completion_sequence IS NOT NULL;

CREATE TABLE outbox_receipt_projection_meta (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    store_instance_id TEXT NOT NULL CHECK(length(store_instance_id) = 32),
    store_lineage_id TEXT NOT NULL CHECK(length(store_lineage_id) = 64),
    projection_high_water TEXT NOT NULL CHECK(length(projection_high_water) = 20),
    completion_high_water TEXT NOT NULL CHECK(length(completion_high_water) = 20),
    receipt_count INTEGER NOT NULL CHECK(receipt_count BETWEEN 0 AND 1024),
    known_completion_count INTEGER NOT NULL CHECK(known_completion_count BETWEEN 0 AND 1024),
    row_chain_head_sha256 TEXT NOT NULL CHECK(length(row_chain_head_sha256) = 64),
    projection_state_sha256 TEXT NOT NULL CHECK(length(projection_state_sha256) = 64),
    materialized_revision TEXT NOT NULL CHECK(length(materialized_revision) = 20),
    materialized_sha256 TEXT NOT NULL CHECK(length(materialized_sha256) = 64),
    v9_attestation_sha256 TEXT NOT NULL CHECK(length(v9_attestation_sha256) = 64),
    attestation_sha256 TEXT NOT NULL CHECK(length(attestation_sha256) = 64),
    CHECK(known_completion_count <= receipt_count)
) STRICT;
)sql";

// Without these indexes, a lookup by start request or by intent would scan the whole table, since
// neither column has a UNIQUE that would bring its own index. Both are plain indexes, so they
// speed up reads and do not forbid duplicates. Index names are shared by the whole database, which
// matters in version 19: the proof table is rebuilt there, and the second index is dropped and
// created again under the same name.
constexpr std::string_view kBoundAudioRecoveryStatusIndexesV13 =
    R"sql(CREATE INDEX abandoned_bound_audio_recovery_start_request
    ON abandoned_bound_audio_recoveries(start_request_id);

CREATE INDEX abandoned_recovery_scope_proof_intent
    ON abandoned_bound_audio_recovery_scope_proofs(intent_id);
)sql";

// The index text of this migration is compared token by token when the
// legacy intent authority is verified: keep its tokens exactly.
constexpr std::string_view kLegacyOutboxJournalAuthorityV14 = R"sql(CREATE TABLE outbox_legacy_intent_authority_events (
    sequence TEXT NOT NULL CHECK(length(sequence) = 20),
    intent_id TEXT NOT NULL CHECK(length(intent_id) = 64),
    authority_state TEXT NOT NULL CHECK(authority_state IN ('reserved', 'mentioned', 'terminal_no_artifact')),
    reservation_json TEXT,
    reservation_sha256 TEXT CHECK(reservation_sha256 IS NULL OR length(reservation_sha256) = 64),
    command_sha256 TEXT NOT NULL CHECK(length(command_sha256) = 64),
    outcome_sha256 TEXT NOT NULL CHECK(length(outcome_sha256) = 64),
    receipt_sha256 TEXT NOT NULL CHECK(length(receipt_sha256) = 64),
    effective_scope_known INTEGER NOT NULL CHECK(effective_scope_known IN (0, 1)),
    effective_originating_scope TEXT CHECK(effective_originating_scope IS NULL OR length(effective_originating_scope) = 67),
    previous_event_sha256 TEXT NOT NULL CHECK(length(previous_event_sha256) = 64),
    event_sha256 TEXT NOT NULL UNIQUE CHECK(length(event_sha256) = 64),
    PRIMARY KEY (sequence, intent_id),
    UNIQUE (sequence),
    CHECK(
        (authority_state IN ('reserved', 'terminal_no_artifact')
            AND reservation_json IS NOT NULL
            AND length(reservation_json) BETWEEN 1 AND 32768
            AND reservation_sha256 IS NOT NULL)
        OR (authority_state = 'mentioned'
            AND reservation_json IS NULL
            AND reservation_sha256 IS NULL)
    ),
    CHECK(effective_scope_known = 1 OR effective_originating_scope IS NULL)
) STRICT;

CREATE INDEX outbox_legacy_intent_authority_intent_sequence
        ON outbox_legacy_intent_authority_events(intent_id, sequence DESC);

CREATE TABLE outbox_legacy_marker_predecessors (
    predecessor_ordinal TEXT PRIMARY KEY NOT NULL CHECK(length(predecessor_ordinal) = 20),
    intent_id TEXT NOT NULL UNIQUE CHECK(length(intent_id) = 64),
    reservation_json TEXT NOT NULL CHECK(length(reservation_json) BETWEEN 1 AND 32768),
    reservation_sha256 TEXT NOT NULL CHECK(length(reservation_sha256) = 64),
    marker_prefix_sha256 TEXT NOT NULL CHECK(length(marker_prefix_sha256) = 64),
    introduced_materialized_revision TEXT NOT NULL CHECK(length(introduced_materialized_revision) = 20),
    introduced_materialized_sha256 TEXT NOT NULL CHECK(length(introduced_materialized_sha256) = 64),
    previous_predecessor_sha256 TEXT NOT NULL CHECK(length(previous_predecessor_sha256) = 64),
    predecessor_sha256 TEXT NOT NULL UNIQUE CHECK(length(predecessor_sha256) = 64)
) STRICT;

CREATE TABLE outbox_legacy_intent_authority_meta (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    store_instance_id TEXT NOT NULL CHECK(length(store_instance_id) = 32),
    store_lineage_id TEXT NOT NULL CHECK(length(store_lineage_id) = 64),
    projected_through_sequence TEXT NOT NULL CHECK(length(projected_through_sequence) = 20),
    cutoff_sequence TEXT CHECK(cutoff_sequence IS NULL OR length(cutoff_sequence) = 20),
    event_count INTEGER NOT NULL CHECK(event_count BETWEEN 0 AND 1024),
    history_complete INTEGER NOT NULL CHECK(history_complete IN (0, 1)),
    retirement_frozen INTEGER NOT NULL CHECK(retirement_frozen IN (0, 1)),
    event_chain_head_sha256 TEXT NOT NULL CHECK(length(event_chain_head_sha256) = 64),
    marker_predecessor_high_water TEXT NOT NULL CHECK(length(marker_predecessor_high_water) = 20),
    marker_predecessor_count INTEGER NOT NULL CHECK(marker_predecessor_count BETWEEN 0 AND 1024),
    marker_predecessor_chain_head_sha256 TEXT NOT NULL CHECK(length(marker_predecessor_chain_head_sha256) = 64),
    legacy_receipt_projection_cutoff_ordinal TEXT NOT NULL CHECK(length(legacy_receipt_projection_cutoff_ordinal) = 20),
    legacy_receipt_projection_cutoff_root_sha256 TEXT NOT NULL CHECK(length(legacy_receipt_projection_cutoff_root_sha256) = 64),
    v9_attestation_sha256 TEXT NOT NULL CHECK(length(v9_attestation_sha256) = 64),
    attestation_sha256 TEXT NOT NULL CHECK(length(attestation_sha256) = 64),
    CHECK(
        (retirement_frozen = 0 AND cutoff_sequence IS NULL)
        OR (retirement_frozen = 1 AND cutoff_sequence IS NOT NULL)
    )
) STRICT;
)sql";

// An authority is 'pending' exactly as long as transitioned_at_ms is NULL, so the state and the
// time must change in the same UPDATE; setting one alone breaks the CHECK. claim_alias is the
// primary key, so an alias belongs to one authority at most, and a second claim on it fails.
// Deleting an authority deletes its aliases. Both meta counts stop at 1024 for the whole store: an
// alias_count of 1200 could not be written, even though each ordinal lies within its own range.
// This meta table is later replaced by the form from version 18.
constexpr std::string_view kCalendarActionAuthorityV15 = R"sql(CREATE TABLE calendar_action_authorities (
    authority_id TEXT PRIMARY KEY NOT NULL CHECK(length(authority_id) = 64),
    state TEXT NOT NULL CHECK(state IN ('pending', 'committed', 'vetoed')),
    start_time_ms INTEGER NOT NULL CHECK(start_time_ms > 0),
    expires_at_ms INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL CHECK(created_at_ms >= 0),
    transitioned_at_ms INTEGER,
    origin_aliases_json TEXT NOT NULL CHECK(length(origin_aliases_json) BETWEEN 1 AND 65536),
    claim_aliases_json TEXT NOT NULL CHECK(length(claim_aliases_json) BETWEEN 1 AND 65536),
    row_sha256 TEXT NOT NULL UNIQUE CHECK(length(row_sha256) = 64),
    CHECK(expires_at_ms >= start_time_ms),
    CHECK(
        (state = 'pending' AND transitioned_at_ms IS NULL)
        OR (state IN ('committed', 'vetoed') AND transitioned_at_ms IS NOT NULL)
    )
) STRICT;

CREATE TABLE calendar_action_authority_aliases (
    claim_alias TEXT PRIMARY KEY NOT NULL CHECK(length(claim_alias) = 64),
    authority_id TEXT NOT NULL REFERENCES calendar_action_authorities(authority_id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL CHECK(ordinal BETWEEN 1 AND 1024),
    UNIQUE (authority_id, ordinal)
) STRICT;

CREATE INDEX calendar_action_authority_alias_owner
    ON calendar_action_authority_aliases(authority_id, ordinal);

CREATE TABLE calendar_action_authority_meta (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    store_instance_id TEXT NOT NULL CHECK(length(store_instance_id) = 32),
    authority_count INTEGER NOT NULL CHECK(authority_count BETWEEN 0 AND 1024),
    alias_count INTEGER NOT NULL CHECK(alias_count BETWEEN 0 AND 1024),
    state_root_sha256 TEXT NOT NULL CHECK(length(state_root_sha256) = 64),
    attestation_sha256 TEXT NOT NULL CHECK(length(attestation_sha256) = 64)
) STRICT;
)sql";

// The table holds at most one row, so a new rotation request has to overwrite the old one. The
// source revision is NOT NULL and therefore contains a 20-character text even when the revision is
// not known; source_materialized_revision_known tells the two cases apart and must be read first.
// Of the protected intent ids only a digest is kept, which allows a later list to be compared with
// it but not the list to be recovered.
constexpr std::string_view kOutboxRotationRequestAuthorityV16 = R"sql(CREATE TABLE outbox_rotation_request_authority (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    store_lineage_id TEXT NOT NULL CHECK(length(store_lineage_id) = 64),
    source_epoch TEXT NOT NULL CHECK(length(source_epoch) = 20),
    source_head_sequence TEXT NOT NULL CHECK(length(source_head_sequence) = 20),
    source_retained_count INTEGER NOT NULL CHECK(source_retained_count BETWEEN 0 AND 1024),
    source_materialized_revision TEXT NOT NULL CHECK(length(source_materialized_revision) = 20),
    source_materialized_revision_known INTEGER NOT NULL CHECK(source_materialized_revision_known IN (0, 1)),
    protected_intent_ids_sha256 TEXT NOT NULL CHECK(length(protected_intent_ids_sha256) = 64),
    attestation_sha256 TEXT NOT NULL CHECK(length(attestation_sha256) = 64)
) STRICT;
)sql";

// Intent, start, binding and stop are each UNIQUE, so none of them can take part in a second
// retirement, whatever request_id it uses. The references have no cascade: with foreign keys
// enforced, the three commits cannot be deleted while this row exists. evidence_kind accepts a
// single value, and since SQLite cannot alter a CHECK in place, accepting another kind takes a
// table rebuild like the one in version 19. When retired_at is left out of an INSERT, SQLite fills
// in the current UTC time as text.
constexpr std::string_view kFinalizedCaptureOutboxRetirementV17 = R"sql(CREATE TABLE capture_outbox_retirements (
    request_id TEXT PRIMARY KEY NOT NULL CHECK(length(request_id) BETWEEN 1 AND 128),
    request_hash TEXT NOT NULL CHECK(length(request_hash) = 64),
    intent_id TEXT NOT NULL UNIQUE CHECK(length(intent_id) = 64),
    start_request_id TEXT NOT NULL UNIQUE REFERENCES atomic_start_commits(request_id),
    binding_request_id TEXT NOT NULL UNIQUE REFERENCES atomic_audio_binding_claims(request_id),
    stop_request_id TEXT NOT NULL UNIQUE REFERENCES atomic_stop_commits(request_id),
    meeting_id TEXT NOT NULL CHECK(length(meeting_id) > 0),
    session_id TEXT NOT NULL CHECK(length(session_id) > 0),
    terminal_event_sha256 TEXT NOT NULL CHECK(length(terminal_event_sha256) = 64),
    evidence_kind TEXT NOT NULL CHECK(evidence_kind = 'host_capture_receipt_v1'),
    evidence_sha256 TEXT NOT NULL CHECK(length(evidence_sha256) = 64),
    retired_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
) STRICT;
)sql";

// The new meta table is created under a _v18 name because the old one still exists and its row may
// be needed to fill the new one. It adds the lineage, the materialized revision and digest, and
// the version 9 attestation to the earlier columns. This text neither copies the row nor removes
// the old table. CALENDAR_META_SWAP_SQL does the exchange, and it has to run after the new row is
// written, because it drops the old table.
constexpr std::string_view kCalendarMaterializationBindingV18 = R"sql(CREATE TABLE calendar_action_authority_meta_v18 (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    store_instance_id TEXT NOT NULL CHECK(length(store_instance_id) = 32),
    store_lineage_id TEXT NOT NULL CHECK(length(store_lineage_id) = 64),
    materialized_revision TEXT NOT NULL CHECK(length(materialized_revision) = 20),
    materialized_sha256 TEXT NOT NULL CHECK(length(materialized_sha256) = 64),
    v9_attestation_sha256 TEXT NOT NULL CHECK(length(v9_attestation_sha256) = 64),
    authority_count INTEGER NOT NULL CHECK(authority_count BETWEEN 0 AND 1024),
    alias_count INTEGER NOT NULL CHECK(alias_count BETWEEN 0 AND 1024),
    state_root_sha256 TEXT NOT NULL CHECK(length(state_root_sha256) = 64),
    attestation_sha256 TEXT NOT NULL CHECK(length(attestation_sha256) = 64)
) STRICT;
)sql";

// SQLite cannot change a CHECK in place, so allowing 'stop_confirmation' means a rebuild: rename
// the old table, create the new one, copy the rows, drop the old one. The index moves along with
// the renamed table, so it is dropped and created again on the new one. The state 'empty' exists
// only for command results; the cache row itself is 'verified' or 'signed_out', and an empty
// result must have no scope, time or probe generation. AUTOINCREMENT keeps command sequences from
// being reused after rows are deleted.
constexpr std::string_view kRecordingAuthScopeAuthorityV19 =
    R"sql(ALTER TABLE abandoned_bound_audio_recovery_scope_proofs
    RENAME TO abandoned_bound_audio_recovery_scope_proofs_v8;

DROP INDEX abandoned_recovery_scope_proof_intent;

CREATE TABLE abandoned_bound_audio_recovery_scope_proofs (
    request_id TEXT PRIMARY KEY NOT NULL CHECK(length(request_id) BETWEEN 1 AND 128)
        REFERENCES abandoned_bound_audio_recoveries(request_id) ON DELETE CASCADE,
    intent_id TEXT NOT NULL CHECK(length(intent_id) = 64),
    scope_source TEXT NOT NULL CHECK(scope_source IN ('not_applicable', 'unscoped', 'atomic_start', 'pre_capture_attachment', 'stop_confirmation')),
    originating_scope TEXT CHECK(originating_scope IS NULL OR length(originating_scope) = 67),
    proof_sha256 TEXT NOT NULL CHECK(length(proof_sha256) = 64),
    CHECK(
        (scope_source IN ('not_applicable', 'unscoped') AND originating_scope IS NULL)
        OR (scope_source IN ('atomic_start', 'pre_capture_attachment', 'stop_confirmation') AND originating_scope IS NOT NULL)
    )
) STRICT;

INSERT INTO abandoned_bound_audio_recovery_scope_proofs (
    request_id, intent_id, scope_source, originating_scope, proof_sha256
)
SELECT request_id, intent_id, scope_source, originating_scope, proof_sha256
FROM abandoned_bound_audio_recovery_scope_proofs_v8
ORDER BY request_id;

DROP TABLE abandoned_bound_audio_recovery_scope_proofs_v8;

CREATE INDEX abandoned_recovery_scope_proof_intent
    ON abandoned_bound_audio_recovery_scope_proofs(intent_id);

CREATE TABLE auth_scope_cache (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    revision TEXT NOT NULL CHECK(length(revision) = 20),
    identity_epoch TEXT NOT NULL CHECK(length(identity_epoch) = 20),
    state TEXT NOT NULL CHECK(state IN ('verified', 'signed_out')),
    scope_fingerprint TEXT CHECK(scope_fingerprint IS NULL OR length(scope_fingerprint) = 67),
    observed_at_ms INTEGER NOT NULL CHECK(observed_at_ms >= 0),
    auth_probe_generation TEXT NOT NULL CHECK(length(auth_probe_generation) = 20),
    CHECK(
        (state = 'verified' AND scope_fingerprint IS NOT NULL)
        OR (state = 'signed_out' AND scope_fingerprint IS NULL)
    )
) STRICT;

CREATE TABLE auth_scope_cache_commands (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL UNIQUE CHECK(length(request_id) BETWEEN 1 AND 128),
    request_hash TEXT NOT NULL CHECK(length(request_hash) = 64),
    expected_revision TEXT NOT NULL CHECK(length(expected_revision) = 20),
    request_json TEXT NOT NULL CHECK(length(request_json) BETWEEN 1 AND 32768),
    disposition TEXT NOT NULL CHECK(disposition IN ('applied', 'rejected')),
    result_revision TEXT NOT NULL CHECK(length(result_revision) = 20),
    result_identity_epoch TEXT NOT NULL CHECK(length(result_identity_epoch) = 20),
    result_state TEXT NOT NULL CHECK(result_state IN ('empty', 'verified', 'signed_out')),
    result_scope_fingerprint TEXT CHECK(result_scope_fingerprint IS NULL OR length(result_scope_fingerprint) = 67),
    result_observed_at_ms INTEGER CHECK(result_observed_at_ms IS NULL OR result_observed_at_ms >= 0),
    result_auth_probe_generation TEXT CHECK(result_auth_probe_generation IS NULL OR length(result_auth_probe_generation) = 20),
    CHECK(
        (result_state = 'empty'
            AND result_scope_fingerprint IS NULL
            AND result_observed_at_ms IS NULL
            AND result_auth_probe_generation IS NULL)
        OR (result_state = 'verified'
            AND result_scope_fingerprint IS NOT NULL
            AND result_observed_at_ms IS NOT NULL
            AND result_auth_probe_generation IS NOT NULL)
        OR (result_state = 'signed_out'
            AND result_scope_fingerprint IS NULL
            AND result_observed_at_ms IS NOT NULL
            AND result_auth_probe_generation IS NOT NULL)
    )
) STRICT;

CREATE TABLE recording_scope_authority (
    start_request_id TEXT PRIMARY KEY NOT NULL
        REFERENCES atomic_start_commits(request_id) ON DELETE CASCADE,
    intent_id TEXT NOT NULL UNIQUE CHECK(length(intent_id) = 64),
    authority_version INTEGER NOT NULL CHECK(authority_version = 1),
    candidate_kind TEXT NOT NULL CHECK(candidate_kind IN ('account', 'unresolved_at_start')),
    candidate_scope TEXT CHECK(candidate_scope IS NULL OR length(candidate_scope) = 67),
    start_source TEXT NOT NULL CHECK(start_source IN ('live_auth_at_start', 'last_verified_at_start', 'no_scope_at_start')),
    candidate_cache_revision TEXT CHECK(candidate_cache_revision IS NULL OR length(candidate_cache_revision) = 20),
    candidate_identity_epoch TEXT CHECK(candidate_identity_epoch IS NULL OR length(candidate_identity_epoch) = 20),
    final_disposition TEXT CHECK(final_disposition IS NULL OR final_disposition IN ('account', 'local_only')),
    confirmed_scope TEXT CHECK(confirmed_scope IS NULL OR length(confirmed_scope) = 67),
    confirmation_source TEXT CHECK(confirmation_source IS NULL OR confirmation_source IN ('live_auth_at_stop', 'last_verified_at_stop', 'no_scope_at_stop')),
    stop_request_id TEXT UNIQUE REFERENCES atomic_stop_commits(request_id),
    transition_sha256 TEXT CHECK(transition_sha256 IS NULL OR length(transition_sha256) = 64),
    CHECK(
        (candidate_kind = 'account'
            AND candidate_scope IS NOT NULL
            AND start_source IN ('live_auth_at_start', 'last_verified_at_start'))
        OR (candidate_kind = 'unresolved_at_start'
            AND candidate_scope IS NULL
            AND start_source = 'no_scope_at_start')
    ),
    CHECK(
        (start_source = 'last_verified_at_start'
            AND candidate_cache_revision IS NOT NULL
            AND candidate_identity_epoch IS NOT NULL)
        OR (start_source <> 'last_verified_at_start'
            AND candidate_cache_revision IS NULL
            AND candidate_identity_epoch IS NULL)
    ),
    CHECK(
        (final_disposition IS NULL
            AND confirmed_scope IS NULL
            AND confirmation_source IS NULL
            AND stop_request_id IS NULL
            AND transition_sha256 IS NULL)
        OR (final_disposition IS 'account'
            AND confirmed_scope IS NOT NULL
            AND confirmation_source IS NOT NULL
            AND confirmation_source IN ('live_auth_at_stop', 'last_verified_at_stop')
            AND stop_request_id IS NOT NULL
            AND transition_sha256 IS NOT NULL)
        OR (final_disposition IS 'local_only'
            AND confirmed_scope IS NULL
            AND confirmation_source IS 'no_scope_at_stop'
            AND stop_request_id IS NOT NULL
            AND transition_sha256 IS NOT NULL)
    )
) STRICT;
)sql";

// The rebuild adds 'start_owner_pinned_at_stop', which is valid only with the final disposition
// 'account'. The last CHECK must use IS, because SQLite accepts a CHECK that yields NULL. Take a
// NULL final_disposition with the scope, source, stop and digest all set: with = the 'account'
// branch would yield NULL and the row would pass, while IS yields 0 and refuses it. The five
// closing columns are therefore written together in one UPDATE. confirmed_scope is the exception
// for 'local_only', where it stays NULL.
constexpr std::string_view kRecordingStartOwnerPinningV20 =
    R"sql(ALTER TABLE recording_scope_authority RENAME TO recording_scope_authority_v19;

CREATE TABLE recording_scope_authority (
    start_request_id TEXT PRIMARY KEY NOT NULL
        REFERENCES atomic_start_commits(request_id) ON DELETE CASCADE,
    intent_id TEXT NOT NULL UNIQUE CHECK(length(intent_id) = 64),
    authority_version INTEGER NOT NULL CHECK(authority_version = 1),
    candidate_kind TEXT NOT NULL CHECK(candidate_kind IN ('account', 'unresolved_at_start')),
    candidate_scope TEXT CHECK(candidate_scope IS NULL OR length(candidate_scope) = 67),
    start_source TEXT NOT NULL CHECK(start_source IN ('live_auth_at_start', 'last_verified_at_start', 'no_scope_at_start')),
    candidate_cache_revision TEXT CHECK(candidate_cache_revision IS NULL OR length(candidate_cache_revision) = 20),
    candidate_identity_epoch TEXT CHECK(candidate_identity_epoch IS NULL OR length(candidate_identity_epoch) = 20),
    final_disposition TEXT CHECK(final_disposition IS NULL OR final_disposition IN ('account', 'local_only')),
    confirmed_scope TEXT CHECK(confirmed_scope IS NULL OR length(confirmed_scope) = 67),
    confirmation_source TEXT CHECK(confirmation_source IS NULL OR confirmation_source IN ('live_auth_at_stop', 'last_verified_at_stop', 'no_scope_at_stop', 'start_owner_pinned_at_stop')),
    stop_request_id TEXT UNIQUE REFERENCES atomic_stop_commits(request_id),
    transition_sha256 TEXT CHECK(transition_sha256 IS NULL OR length(transition_sha256) = 64),
    CHECK(
        (candidate_kind = 'account'
            AND candidate_scope IS NOT NULL
            AND start_source IN ('live_auth_at_start', 'last_verified_at_start'))
        OR (candidate_kind = 'unresolved_at_start'
            AND candidate_scope IS NULL
            AND start_source = 'no_scope_at_start')
    ),
    CHECK(
        (start_source = 'last_verified_at_start'
            AND candidate_cache_revision IS NOT NULL
            AND candidate_identity_epoch IS NOT NULL)
        OR (start_source <> 'last_verified_at_start'
            AND candidate_cache_revision IS NULL
            AND candidate_identity_epoch IS NULL)
    ),
    CHECK(
        (final_disposition IS NULL
            AND confirmed_scope IS NULL
            AND confirmation_source IS NULL
            AND stop_request_id IS NULL
            AND transition_sha256 IS NULL)
        OR (final_disposition IS 'account'
            AND confirmed_scope IS NOT NULL
            AND confirmation_source IS NOT NULL
            AND confirmation_source IN ('live_auth_at_stop', 'last_verified_at_stop', 'start_owner_pinned_at_stop')
            AND stop_request_id IS NOT NULL
            AND transition_sha256 IS NOT NULL)
        OR (final_disposition IS 'local_only'
            AND confirmed_scope IS NULL
            AND confirmation_source IS 'no_scope_at_stop'
            AND stop_request_id IS NOT NULL
            AND transition_sha256 IS NOT NULL)
    )
) STRICT;

INSERT INTO recording_scope_authority (
    start_request_id, intent_id, authority_version, candidate_kind, candidate_scope,
    start_source, candidate_cache_revision, candidate_identity_epoch, final_disposition,
    confirmed_scope, confirmation_source, stop_request_id, transition_sha256
)
SELECT
    start_request_id, intent_id, authority_version, candidate_kind, candidate_scope,
    start_source, candidate_cache_revision, candidate_identity_epoch, final_disposition,
    confirmed_scope, confirmation_source, stop_request_id, transition_sha256
FROM recording_scope_authority_v19
ORDER BY start_request_id;

DROP TABLE recording_scope_authority_v19;
)sql";

// The five hosted columns from meeting_id to hosted_account_generation are all NULL or all set, so
// binding a stream takes a single UPDATE. A terminal receipt and the phase 'delivered' require
// each other, and delivery also requires a stopped capture: 'delivered' with 'capturing' is
// refused even when a receipt is present. Sequences and cursors end at 2^53 - 1, a range in which
// a double holds each integer exactly. The partial index covers undelivered rows only, and SQLite
// uses it when the query's WHERE implies that condition, so repeat the term in the query.
constexpr std::string_view kRecordingStreamAggregateV21 = R"sql(CREATE TABLE recording_streams (
    recording_id TEXT PRIMARY KEY NOT NULL CHECK(length(recording_id) BETWEEN 1 AND 128),
    recording_epoch TEXT NOT NULL UNIQUE CHECK(length(recording_epoch) BETWEEN 1 AND 128),
    journal_name TEXT NOT NULL UNIQUE CHECK(length(journal_name) BETWEEN 1 AND 160),
    capture_phase TEXT NOT NULL CHECK(capture_phase IN ('capturing', 'stopped')),
    delivery_phase TEXT NOT NULL CHECK(delivery_phase IN ('waiting_for_auth', 'creating_stream', 'streaming', 'finalizing', 'delivered', 'blocked')),
    recording_started_at TEXT NOT NULL CHECK(length(recording_started_at) BETWEEN 1 AND 64),
    recording_ended_at TEXT CHECK(recording_ended_at IS NULL OR length(recording_ended_at) <= 64),
    create_idempotency_key TEXT NOT NULL UNIQUE CHECK(length(create_idempotency_key) BETWEEN 1 AND 160),
    meeting_id TEXT CHECK(meeting_id IS NULL OR length(meeting_id) <= 256),
    stream_session_id TEXT UNIQUE CHECK(stream_session_id IS NULL OR length(stream_session_id) <= 128),
    hosted_account_id TEXT CHECK(hosted_account_id IS NULL OR length(hosted_account_id) BETWEEN 1 AND 4096),
    hosted_scope_fingerprint TEXT CHECK(hosted_scope_fingerprint IS NULL OR length(hosted_scope_fingerprint) = 67),
    hosted_account_generation INTEGER CHECK(hosted_account_generation IS NULL OR hosted_account_generation > 0),
    title TEXT CHECK(title IS NULL OR length(title) <= 512),
    device_platform TEXT CHECK(device_platform IS NULL OR device_platform IN ('macos', 'windows')),
    calendar_account_id TEXT CHECK(calendar_account_id IS NULL OR length(calendar_account_id) BETWEEN 1 AND 4096),
    calendar_event_id TEXT CHECK(calendar_event_id IS NULL OR length(calendar_event_id) BETWEEN 1 AND 512),
    calendar_occurrence_start TEXT CHECK(calendar_occurrence_start IS NULL OR length(calendar_occurrence_start) BETWEEN 1 AND 64),
    microphone_next_sequence INTEGER NOT NULL CHECK(microphone_next_sequence BETWEEN 0 AND 9007199254740991),
    microphone_sample_cursor INTEGER NOT NULL CHECK(microphone_sample_cursor BETWEEN 0 AND 9007199254740991),
    system_next_sequence INTEGER NOT NULL CHECK(system_next_sequence BETWEEN 0 AND 9007199254740991),
    system_sample_cursor INTEGER NOT NULL CHECK(system_sample_cursor BETWEEN 0 AND 9007199254740991),
    journal_durable_bytes INTEGER NOT NULL CHECK(journal_durable_bytes >= 0),
    journal_cleanup_pending INTEGER NOT NULL DEFAULT 0 CHECK(journal_cleanup_pending IN (0, 1)),
    recovery_failure TEXT CHECK(recovery_failure IS NULL OR length(recovery_failure) BETWEEN 1 AND 64),
    terminal_receipt_json TEXT CHECK(terminal_receipt_json IS NULL OR length(terminal_receipt_json) <= 32768),
    updated_at_ms INTEGER NOT NULL CHECK(updated_at_ms >= 0),
    CHECK(
        (capture_phase = 'capturing' AND recording_ended_at IS NULL)
        OR (capture_phase = 'stopped' AND recording_ended_at IS NOT NULL)
    ),
    CHECK(
        (meeting_id IS NULL
            AND stream_session_id IS NULL
            AND hosted_account_id IS NULL
            AND hosted_scope_fingerprint IS NULL
            AND hosted_account_generation IS NULL)
        OR (meeting_id IS NOT NULL
            AND stream_session_id IS NOT NULL
            AND hosted_account_id IS NOT NULL
            AND hosted_scope_fingerprint IS NOT NULL
            AND hosted_account_generation IS NOT NULL)
    ),
    CHECK(delivery_phase <> 'delivered' OR terminal_receipt_json IS NOT NULL),
    CHECK(terminal_receipt_json IS NULL OR delivery_phase = 'delivered'),
    CHECK(delivery_phase <> 'delivered' OR capture_phase = 'stopped')
) STRICT;

CREATE INDEX recording_streams_pending_delivery
    ON recording_streams(delivery_phase, updated_at_ms)
    WHERE delivery_phase <> 'delivered';
)sql";

// ADD COLUMN puts both columns at the end of the table, and existing rows read as NULL, which the
// CHECKs allow. For recordings stored before this version the two times are thus simply unknown,
// and readers must accept that. No table-wide CHECK links them to the phases here, since ADD
// COLUMN can bring only a column definition; a rule across columns has to wait for a rebuild such
// as version 26.
constexpr std::string_view kRecordingStreamHostedTimingV22 =
    R"sql(ALTER TABLE recording_streams ADD COLUMN stream_created_at TEXT
    CHECK(stream_created_at IS NULL OR length(stream_created_at) BETWEEN 1 AND 64);

ALTER TABLE recording_streams ADD COLUMN stream_end_called_at TEXT
    CHECK(stream_end_called_at IS NULL OR length(stream_end_called_at) BETWEEN 1 AND 64);
)sql";

// This version changes rows only and leaves the schema as it was. It marks a delivered recording
// for journal cleanup when durable bytes are left and no recovery failure is recorded: a row with
// 4096 bytes gets the flag, one with 0 bytes does not. Rows with a recovery failure are left as
// they are. The last condition on journal_cleanup_pending skips rows already marked, so running
// the UPDATE again would change nothing. updated_at_ms stays untouched, so the order of rows by
// that time is kept.
constexpr std::string_view kRecordingStreamProcessingObservationV23 = R"sql(UPDATE recording_streams
SET journal_cleanup_pending = 1
WHERE delivery_phase = 'delivered'
    AND capture_phase = 'stopped'
    AND terminal_receipt_json IS NOT NULL
    AND journal_durable_bytes > 0
    AND journal_cleanup_pending = 0
    AND recovery_failure IS NULL;
)sql";

// SQLite refuses to add a NOT NULL column unless it has a default that is not NULL. DEFAULT 0
// meets that demand and gives stored recordings the value 0, so none of them becomes a new-meeting
// upload through the migration itself.
constexpr std::string_view kRecordingStreamNewMeetingUploadV24 =
    R"sql(ALTER TABLE recording_streams ADD COLUMN upload_as_new_meeting INTEGER NOT NULL DEFAULT 0
    CHECK(upload_as_new_meeting IN (0, 1));
)sql";

// Existing rows start at 0, meaning no recovery attempt is recorded for them. Version 26 gives the
// flag weight in a table-wide CHECK: a row with an account but no meeting is legal only while this
// flag and upload_as_new_meeting are both 1. Code that resets either flag has to bring the hosted
// columns into another legal form in the same UPDATE.
constexpr std::string_view kRecordingStreamUploadRecoveryV25 =
    R"sql(ALTER TABLE recording_streams ADD COLUMN upload_recovery_attempted INTEGER NOT NULL DEFAULT 0
    CHECK(upload_recovery_attempted IN (0, 1));
)sql";

// The added branch of the hosted CHECK allows an account without a meeting or stream session. With
// both upload flags at 1, a stopped capture, 4096 durable bytes, no stream times and the phase
// 'finalizing', such a row passes; with 0 bytes or the phase 'streaming' it fails. The byte count
// must therefore stay above 0 while the row has this form, even after delivery. Old rows all fit,
// since the rule only became wider. The INSERT and SELECT lists pair by position, so their order
// must match. Dropping the old table drops its index, hence the CREATE INDEX at the end.
constexpr std::string_view kRecordingStreamUnboundNewMeetingUploadV26 = R"sql(CREATE TABLE recording_streams_v26 (
    recording_id TEXT PRIMARY KEY NOT NULL CHECK(length(recording_id) BETWEEN 1 AND 128),
    recording_epoch TEXT NOT NULL UNIQUE CHECK(length(recording_epoch) BETWEEN 1 AND 128),
    journal_name TEXT NOT NULL UNIQUE CHECK(length(journal_name) BETWEEN 1 AND 160),
    capture_phase TEXT NOT NULL CHECK(capture_phase IN ('capturing', 'stopped')),
    delivery_phase TEXT NOT NULL CHECK(delivery_phase IN ('waiting_for_auth', 'creating_stream', 'streaming', 'finalizing', 'delivered', 'blocked')),
    recording_started_at TEXT NOT NULL CHECK(length(recording_started_at) BETWEEN 1 AND 64),
    recording_ended_at TEXT CHECK(recording_ended_at IS NULL OR length(recording_ended_at) <= 64),
    create_idempotency_key TEXT NOT NULL UNIQUE CHECK(length(create_idempotency_key) BETWEEN 1 AND 160),
    meeting_id TEXT CHECK(meeting_id IS NULL OR length(meeting_id) <= 256),
    stream_session_id TEXT UNIQUE CHECK(stream_session_id IS NULL OR length(stream_session_id) <= 128),
    hosted_account_id TEXT CHECK(hosted_account_id IS NULL OR length(hosted_account_id) BETWEEN 1 AND 4096),
    hosted_scope_fingerprint TEXT CHECK(hosted_scope_fingerprint IS NULL OR length(hosted_scope_fingerprint) = 67),
    hosted_account_generation INTEGER CHECK(hosted_account_generation IS NULL OR hosted_account_generation > 0),
    title TEXT CHECK(title IS NULL OR length(title) <= 512),
    device_platform TEXT CHECK(device_platform IS NULL OR device_platform IN ('macos', 'windows')),
    calendar_account_id TEXT CHECK(calendar_account_id IS NULL OR length(calendar_account_id) BETWEEN 1 AND 4096),
    calendar_event_id TEXT CHECK(calendar_event_id IS NULL OR length(calendar_event_id) BETWEEN 1 AND 512),
    calendar_occurrence_start TEXT CHECK(calendar_occurrence_start IS NULL OR length(calendar_occurrence_start) BETWEEN 1 AND 64),
    microphone_next_sequence INTEGER NOT NULL CHECK(microphone_next_sequence BETWEEN 0 AND 9007199254740991),
    microphone_sample_cursor INTEGER NOT NULL CHECK(microphone_sample_cursor BETWEEN 0 AND 9007199254740991),
    system_next_sequence INTEGER NOT NULL CHECK(system_next_sequence BETWEEN 0 AND 9007199254740991),
    system_sample_cursor INTEGER NOT NULL CHECK(system_sample_cursor BETWEEN 0 AND 9007199254740991),
    journal_durable_bytes INTEGER NOT NULL CHECK(journal_durable_bytes >= 0),
    journal_cleanup_pending INTEGER NOT NULL DEFAULT 0 CHECK(journal_cleanup_pending IN (0, 1)),
    recovery_failure TEXT CHECK(recovery_failure IS NULL OR length(recovery_failure) BETWEEN 1 AND 64),
    terminal_receipt_json TEXT CHECK(terminal_receipt_json IS NULL OR length(terminal_receipt_json) <= 32768),
    updated_at_ms INTEGER NOT NULL CHECK(updated_at_ms >= 0),
    stream_created_at TEXT CHECK(stream_created_at IS NULL OR length(stream_created_at) BETWEEN 1 AND 64),
    stream_end_called_at TEXT CHECK(stream_end_called_at IS NULL OR length(stream_end_called_at) BETWEEN 1 AND 64),
    upload_as_new_meeting INTEGER NOT NULL DEFAULT 0 CHECK(upload_as_new_meeting IN (0, 1)),
    upload_recovery_attempted INTEGER NOT NULL DEFAULT 0 CHECK(upload_recovery_attempted IN (0, 1)),
    CHECK(
        (capture_phase = 'capturing' AND recording_ended_at IS NULL)
        OR (capture_phase = 'stopped' AND recording_ended_at IS NOT NULL)
    ),
    CHECK(
        (meeting_id IS NULL
            AND stream_session_id IS NULL
            AND hosted_account_id IS NULL
            AND hosted_scope_fingerprint IS NULL
            AND hosted_account_generation IS NULL)
        OR (meeting_id IS NOT NULL
            AND stream_session_id IS NOT NULL
            AND hosted_account_id IS NOT NULL
            AND hosted_scope_fingerprint IS NOT NULL
            AND hosted_account_generation IS NOT NULL)
        OR (meeting_id IS NULL
            AND stream_session_id IS NULL
            AND hosted_account_id IS NOT NULL
            AND hosted_scope_fingerprint IS NOT NULL
            AND hosted_account_generation IS NOT NULL
            AND upload_as_new_meeting = 1
            AND upload_recovery_attempted = 1
            AND capture_phase = 'stopped'
            AND journal_durable_bytes > 0
            AND stream_created_at IS NULL
            AND stream_end_called_at IS NULL
            AND delivery_phase IN ('finalizing', 'blocked', 'delivered'))
    ),
    CHECK(delivery_phase <> 'delivered' OR terminal_receipt_json IS NOT NULL),
    CHECK(terminal_receipt_json IS NULL OR delivery_phase = 'delivered'),
    CHECK(delivery_phase <> 'delivered' OR capture_phase = 'stopped')
) STRICT;

INSERT INTO recording_streams_v26 (
    recording_id, recording_epoch, journal_name, capture_phase, delivery_phase,
    recording_started_at, recording_ended_at, create_idempotency_key, meeting_id,
    stream_session_id, hosted_account_id, hosted_scope_fingerprint, hosted_account_generation,
    title, device_platform, calendar_account_id, calendar_event_id, calendar_occurrence_start,
    microphone_next_sequence, microphone_sample_cursor, system_next_sequence, system_sample_cursor,
    journal_durable_bytes, journal_cleanup_pending, recovery_failure, terminal_receipt_json,
    updated_at_ms, stream_created_at, stream_end_called_at, upload_as_new_meeting,
    upload_recovery_attempted
)
SELECT
    recording_id, recording_epoch, journal_name, capture_phase, delivery_phase,
    recording_started_at, recording_ended_at, create_idempotency_key, meeting_id,
    stream_session_id, hosted_account_id, hosted_scope_fingerprint, hosted_account_generation,
    title, device_platform, calendar_account_id, calendar_event_id, calendar_occurrence_start,
    microphone_next_sequence, microphone_sample_cursor, system_next_sequence, system_sample_cursor,
    journal_durable_bytes, journal_cleanup_pending, recovery_failure, terminal_receipt_json,
    updated_at_ms, stream_created_at, stream_end_called_at, upload_as_new_meeting,
    upload_recovery_attempted
FROM recording_streams
ORDER BY recording_id;

DROP TABLE recording_streams;

ALTER TABLE recording_streams_v26 RENAME TO recording_streams;

CREATE INDEX recording_streams_pending_delivery
    ON recording_streams(delivery_phase, updated_at_ms)
    WHERE delivery_phase <> 'delivered';
)sql";

// Rows of one recording form a chain numbered from 1, and a chain_index cannot occur twice in the
// same recording. The primary key is the parent session alone, so a session can have one
// continuation in the whole store; version 28 relaxes this. recording_id is no foreign key, so
// SQLite neither demands a matching recording_streams row nor deletes continuations along with
// one. The code that removes a recording has to deal with them itself.
constexpr std::string_view kRecordingContinuationV27 = R"sql(CREATE TABLE recording_continuations (
    parent_session_id TEXT PRIMARY KEY NOT NULL,
    recording_id TEXT NOT NULL,
    chain_index INTEGER NOT NULL CHECK(chain_index > 0),
    child_epoch TEXT NOT NULL UNIQUE,
    state_json TEXT NOT NULL CHECK(length(state_json) <= 65536),
    UNIQUE (recording_id, chain_index)
) STRICT;
)sql";

// The key now includes the recording, so the same parent session may continue under two
// recordings: ('r1', 'p') and ('r2', 'p') can both exist, where version 27 would refuse the
// second. child_epoch is still unique across the store, so the two rows need different epochs. The
// copy cannot hit a duplicate, because a parent unique on its own is also unique within a pair.
// SELECT * fills columns by position, and it works because both tables declare the same five
// columns in the same order.
constexpr std::string_view kRecordingContinuationAttemptScopeV28 = R"sql(CREATE TABLE recording_continuations_v28 (
    parent_session_id TEXT NOT NULL,
    recording_id TEXT NOT NULL,
    chain_index INTEGER NOT NULL CHECK(chain_index > 0),
    child_epoch TEXT NOT NULL UNIQUE,
    state_json TEXT NOT NULL CHECK(length(state_json) <= 65536),
    PRIMARY KEY (recording_id, parent_session_id),
    UNIQUE (recording_id, chain_index)
) STRICT;

INSERT INTO recording_continuations_v28 SELECT * FROM recording_continuations;

DROP TABLE recording_continuations;

ALTER TABLE recording_continuations_v28 RENAME TO recording_continuations;
)sql";

// The single policy row is inserted here with its three flags at 0 and no source instance, so
// readers find a row as soon as the migration is done. The text only records settings; it contains
// no statement that sets a key or encrypts data. The flags are checked one by one and no CHECK
// relates them to each other, so code that writes the row is responsible for a sensible
// combination.
constexpr std::string_view kSqlcipherPolicyV29 = R"sql(CREATE TABLE core_sqlcipher_policy (
    singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
    enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)),
    fail_closed INTEGER NOT NULL CHECK(fail_closed IN (0, 1)),
    retired INTEGER NOT NULL CHECK(retired IN (0, 1)),
    source_instance TEXT
) STRICT;

INSERT INTO core_sqlcipher_policy (singleton, enabled, fail_closed, retired, source_instance)
VALUES (1, 0, 0, 0, NULL);
)sql";

}  // namespace

namespace {

// Entry order is part of the contract: version n must stand at index n - 1, because find_migration
// computes the index instead of searching, and the last entry supplies the supported version. A
// new migration goes at the end with the next number; a gap or a swapped pair would make the
// lookup return the wrong entry. Entries with a fourth value name a C++ step that belongs to that
// version, and the others leave that member at its default. constinit makes the compiler reject
// the array if it would need initialization at run time.
constinit const auto kMigrations = std::to_array<SchemaMigration>({
    {1, "portable_core_v1", kPortableCoreV1},
    {2, "atomic_start_v2", kAtomicStartV2},
    {3, "atomic_stop_v3", kAtomicStopV3},
    {4, "atomic_audio_binding_v4", kAtomicAudioBindingV4},
    {5, "atomic_bound_audio_stop_v5", kAtomicBoundAudioStopV5},
    {6, "abandoned_bound_audio_recovery_v6", kAbandonedBoundAudioRecoveryV6,
     migration_steps::derive_pre_v6_lineage_step},
    {7, "external_outbox_command_journal_v7", kExternalOutboxCommandJournalV7,
     migration_steps::seal_legacy_command_journal_step},
    {8, "abandoned_recovery_scope_proof_v8", kAbandonedRecoveryScopeProofV8},
    {9, "outbox_materialized_attestation_v9", kOutboxMaterializedAttestationV9,
     migration_steps::attest_materialized_outbox_step},
    {10, "atomic_lineage_authority_indexes_v10", kAtomicLineageAuthorityIndexesV10,
     migration_steps::add_lineage_authority_indexes_step},
    {11, "active_capture_lease_provenance_v11", kActiveCaptureLeaseProvenanceV11,
     migration_steps::record_lease_provenance_step},
    {12, "outbox_receipt_completion_order_v12", kOutboxReceiptCompletionOrderV12,
     migration_steps::project_legacy_receipts_step},
    {13, "bound_audio_recovery_status_indexes_v13", kBoundAudioRecoveryStatusIndexesV13,
     migration_steps::check_recovery_index_keys_step},
    {14, "legacy_outbox_journal_authority_v14", kLegacyOutboxJournalAuthorityV14,
     migration_steps::project_legacy_intent_authority_step},
    {15, "calendar_action_authority_v15", kCalendarActionAuthorityV15,
     migration_steps::init_calendar_authority_meta_step},
    {16, "outbox_rotation_request_authority_v16", kOutboxRotationRequestAuthorityV16,
     migration_steps::init_rotation_request_authority_step},
    {17, "finalized_capture_outbox_retirement_v17", kFinalizedCaptureOutboxRetirementV17},
    {18, "calendar_materialization_binding_v18", kCalendarMaterializationBindingV18,
     migration_steps::bind_calendar_authority_meta_step},
    {19, "recording_auth_scope_authority_v19", kRecordingAuthScopeAuthorityV19},
    {20, "recording_start_owner_pinning_v20", kRecordingStartOwnerPinningV20},
    {21, "recording_stream_aggregate_v21", kRecordingStreamAggregateV21},
    {22, "recording_stream_hosted_timing_v22", kRecordingStreamHostedTimingV22},
    {23, "recording_stream_processing_observation_v23", kRecordingStreamProcessingObservationV23},
    {24, "recording_stream_new_meeting_upload_v24", kRecordingStreamNewMeetingUploadV24},
    {25, "recording_stream_upload_recovery_v25", kRecordingStreamUploadRecoveryV25},
    {26, "recording_stream_unbound_new_meeting_upload_v26", kRecordingStreamUnboundNewMeetingUploadV26},
    {27, "recording_continuation_v27", kRecordingContinuationV27},
    {28, "recording_continuation_attempt_scope_v28", kRecordingContinuationAttemptScopeV28},
    {29, "sqlcipher_policy_v29", kSqlcipherPolicyV29},
});

}  // namespace

// The span only refers to kMigrations and owns nothing. The array has static storage, so the span
// and pointers to its elements stay valid for the whole run of the program. Callers iterate from
// front to back to get ascending versions.
constinit const std::span<const SchemaMigration> STORE_MIGRATIONS{kMigrations};
// Taken from the last entry, currently 29, so appending a migration raises it with no second edit.
// It is the highest version only as long as the list stays in ascending order.
constinit const std::int64_t SUPPORTED_SCHEMA_VERSION = kMigrations.back().version;

// Returns a pointer into the static array, so the caller must not free it and may keep it.
// Versions outside the known range give nullptr, which callers have to test before use. For
// example, 1 gives the first entry and 29 the last, while 0 and 30 give nullptr.
const SchemaMigration* find_migration(std::int64_t version) noexcept {
    // This test has to come before the subtraction below. A version of 0 would become -1 and turn
    // into a huge index when cast to size_t, and the upper bound keeps versions above the last
    // entry from reading past the end of the array.
    if (version < 1 || version > SUPPORTED_SCHEMA_VERSION) return nullptr;
    // Versions count from 1 and the array from 0, so version 7 is found at index 6. The lookup
    // does not compare the entry's own version field, so it is right only while the list has no
    // gaps.
    return &STORE_MIGRATIONS[static_cast<std::size_t>(version - 1)];
}

// The ledger has no migration number of its own, because it must exist before the first applied
// version can be recorded. IF NOT EXISTS makes the statement harmless on a database that already
// has the table, but it also leaves an existing table unchanged, so editing the columns here would
// not alter old databases. The version is the primary key, so recording the same version twice
// fails instead of adding a second row.
constinit const std::string_view SCHEMA_MIGRATIONS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS core_schema_migrations ("
    "version INTEGER PRIMARY KEY CHECK(version > 0), "
    "name TEXT NOT NULL, "
    "checksum TEXT NOT NULL"
    ") STRICT";

// Completes version 18. The DROP must come first, because a rename to a name still in use fails,
// and it must run only after the _v18 table has its row, because the old row is lost. Between the
// two statements no table has the final name, so both belong in one transaction. The string
// contains two statements: sqlite3_prepare_v2 compiles only the first and returns the rest as a
// tail, whereas sqlite3_exec runs both. After the rename, SQLite stores the table's SQL with the
// new name in quotes.
constinit const std::string_view CALENDAR_META_SWAP_SQL =
    "DROP TABLE calendar_action_authority_meta;\n"
    "ALTER TABLE calendar_action_authority_meta_v18 RENAME TO calendar_action_authority_meta;";

}  // namespace norvalis::store
