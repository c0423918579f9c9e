/*
 * Runs fixed SELECT statements against the store's tables and turns the rows into plain records.
 * Three helpers cover the possible row counts, and a filler copies the columns by index through
 * Columns, whose result carries the outcome. Most readers hand over stored text and integers
 * unparsed and leave range and digest checks to callers such as the verify functions in
 * rotation_authority.cpp. The probes instead let SQLite test a JSON snapshot and return a verdict.
 * A size probe belongs before a shape probe, because the JSON functions in the shape queries raise
 * an error on malformed JSON.
 */
#include "row_readers.hpp"

#include <sqlite3.h>

#include "ledger_primitives.hpp"
#include "norvalis/support/json.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

using sql::Columns;
using sql::Row;

// The reads below fill one record per row, column by column.
template <class Record, class Fill>
auto optional_record(sqlite3* db, std::string_view text, sql::Params params, Fill fill) {
    // No row is a normal result here and comes back as an empty optional inside a successful
    // expected, so callers test the outer value for failure and the inner one for presence.
    return sql::query_optional(db, text, params, sql::filled<Record>(std::move(fill)));
}

template <class Record, class Fill>
auto required_record(sqlite3* db, std::string_view text, sql::Params params, Fill fill) {
    // The result type has no place for a missing row, so this form suits tables where the row must
    // exist; its absence reaches the caller as an error.
    return sql::query_one(db, text, params, sql::filled<Record>(std::move(fill)));
}

template <class Record, class Fill>
auto all_records(sqlite3* db, std::string_view text, sql::Params params, Fill fill) {
    // An empty vector means that no row matched. The helper sets no bound of its own; the
    // statements that use it carry a LIMIT.
    return sql::query_all(db, text, params, sql::filled<Record>(std::move(fill)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Completion order

std::string_view completion_order_provenance_text(CompletionOrderProvenance provenance) noexcept {
    // Text from the order_provenance column is matched against these spellings, so changing one
    // makes rows that hold the old text unreadable. The switch has no default, which lets a
    // compiler warn when an enumerator is added without a text.
    switch (provenance) {
        case CompletionOrderProvenance::StoreObservedSingleReceipt: return "store_observed_single_receipt";
        case CompletionOrderProvenance::LegacyEmbeddedCommandOrder: return "legacy_embedded_command_order";
        case CompletionOrderProvenance::SimultaneousBatchOrderUnknown: return "simultaneous_batch_order_unknown";
        case CompletionOrderProvenance::LegacyOrderUnknown: return "legacy_order_unknown";
    }
    // Reached only by a value outside the enumerators above, for example one cast from an integer.
    // It shares the text of LegacyOrderUnknown and parses back as that.
    return "legacy_order_unknown";
}

// Compares with the text of each listed enumerator, so both directions share one set of spellings.
// A new enumerator has to be added to this list too, or its text is refused when read. The match
// is exact, including case and spaces.
std::expected<CompletionOrderProvenance, StoreError> parse_completion_order_provenance(std::string_view text) {
    for (auto provenance :
         {CompletionOrderProvenance::StoreObservedSingleReceipt, CompletionOrderProvenance::LegacyEmbeddedCommandOrder,
          CompletionOrderProvenance::SimultaneousBatchOrderUnknown, CompletionOrderProvenance::LegacyOrderUnknown}) {
        if (text == completion_order_provenance_text(provenance)) return provenance;
    }
    return std::unexpected(
        StoreError::corrupt_state("outbox receipt projection", "row has unknown completion-order provenance"));
}

// ---------------------------------------------------------------------------
// Single-row reads

std::expected<std::optional<CaptureLeaseRow>, StoreError> read_capture_lease_row(sqlite3* db) {
    // The column numbers in a filler are positions in its SELECT list, so the two must change
    // together. The generation stays text here, while the acquisition time is an integer.
    return optional_record<CaptureLeaseRow>(
        db, "SELECT meeting_id, session_id, generation, acquired_at_ms FROM active_capture_lease WHERE singleton = 1",
        {}, [](const Row& row, CaptureLeaseRow& r) {
            return Columns(row)
                .text(0, r.meeting_id)
                .text(1, r.session_id)
                .text(2, r.generation)
                .integer(3, r.acquired_at_ms)
                .result();
        });
}

// The request id is not selected: the row was found by it, so the filler copies the argument into
// the record. The lambda holds request_id by reference, which works because the filler runs before
// this function returns.
std::expected<std::optional<AtomicStartCommitRow>, StoreError> read_atomic_start_commit_row(
    sqlite3* db, std::string_view request_id) {
    const sql::Value params[] = {request_id};
    return optional_record<AtomicStartCommitRow>(
        db,
        "SELECT request_hash, request_json, meeting_id, session_id, generation, command_id, intent_id, created_at "
        "FROM atomic_start_commits WHERE request_id = ?1",
        params, [&](const Row& row, AtomicStartCommitRow& r) {
            r.request_id = std::string(request_id);
            return Columns(row)
                .text(0, r.request_hash)
                .text(1, r.request_json)
                .text(2, r.meeting_id)
                .text(3, r.session_id)
                .text(4, r.generation)
                .text(5, r.command_id)
                .text(6, r.intent_id)
                .text(7, r.created_at)
                .result();
        });
}

// terminal_event_json may be NULL and then yields an empty optional. The other ten columns are
// read as plain text, and the request id again comes from the argument.
std::expected<std::optional<AtomicStopCommitRow>, StoreError> read_atomic_stop_commit_row(sqlite3* db,
                                                                                          std::string_view request_id) {
    const sql::Value params[] = {request_id};
    return optional_record<AtomicStopCommitRow>(
        db,
        "SELECT request_hash, request_json, meeting_id, session_id, generation, command_id, start_request_id, "
        "intent_id, effect_id, effect_json, terminal_event_json FROM atomic_stop_commits WHERE request_id = ?1",
        params, [&](const Row& row, AtomicStopCommitRow& r) {
            r.request_id = std::string(request_id);
            return Columns(row)
                .text(0, r.request_hash)
                .text(1, r.request_json)
                .text(2, r.meeting_id)
                .text(3, r.session_id)
                .text(4, r.generation)
                .text(5, r.command_id)
                .text(6, r.start_request_id)
                .text(7, r.intent_id)
                .text(8, r.effect_id)
                .text(9, r.effect_json)
                .optional_text(10, r.terminal_event_json)
                .result();
        });
}

// The lookup key is the claim's own request id; start_request_id is a separate id held in the row,
// so the two must not be exchanged when calling.
std::expected<std::optional<AtomicAudioBindingRow>, StoreError> read_atomic_audio_binding_row(
    sqlite3* db, std::string_view request_id) {
    const sql::Value params[] = {request_id};
    return optional_record<AtomicAudioBindingRow>(
        db,
        "SELECT request_hash, request_json, start_request_id, meeting_id, session_id, generation "
        "FROM atomic_audio_binding_claims WHERE request_id = ?1",
        params, [&](const Row& row, AtomicAudioBindingRow& r) {
            r.request_id = std::string(request_id);
            return Columns(row)
                .text(0, r.request_hash)
                .text(1, r.request_json)
                .text(2, r.start_request_id)
                .text(3, r.meeting_id)
                .text(4, r.session_id)
                .text(5, r.generation)
                .result();
        });
}

// The journal metadata row has to exist, unlike the attestation row read next, so its absence is
// an error. Epochs, sequences and revisions are text keys, while counts and flags are integers.
// The flags are not turned into bool, so a value such as 2 stays visible to the code that converts
// the row.
std::expected<OutboxJournalMetaRow, StoreError> read_outbox_journal_meta_row(sqlite3* db) {
    return required_record<OutboxJournalMetaRow>(
        db,
        "SELECT journal_version, sealed, store_lineage_id, current_epoch, compacted_through_sequence, "
        "last_sequence, retained_count, legacy_protocol_retired, retirement_source_epoch, "
        "retirement_source_head_sequence, retirement_source_retained_count, "
        "retirement_source_materialized_revision, rotation_source_epoch, rotation_source_head_sequence, "
        "rotation_source_retained_count, compacted_receipt_sha256, journal_head_sha256, materialized_present, "
        "materialized_revision, materialized_sha256 FROM outbox_command_journal_meta WHERE singleton = 1",
        {}, [](const Row& row, OutboxJournalMetaRow& r) {
            // The indexes run from 0 to 19 and include two groups with similar names: the
            // retirement source at 8 to 11 and the rotation source at 12 to 14. The column types
            // do not catch a mix-up between two text columns, so compare the indexes with the
            // SELECT list after an edit.
            return Columns(row)
                .integer(0, r.journal_version)
                .integer(1, r.sealed)
                .text(2, r.store_lineage_id)
                .text(3, r.current_epoch)
                .text(4, r.compacted_through_sequence)
                .text(5, r.last_sequence)
                .integer(6, r.retained_count)
                .integer(7, r.legacy_protocol_retired)
                .text(8, r.retirement_source_epoch)
                .text(9, r.retirement_source_head_sequence)
                .integer(10, r.retirement_source_retained_count)
                .text(11, r.retirement_source_materialized_revision)
                .text(12, r.rotation_source_epoch)
                .text(13, r.rotation_source_head_sequence)
                .integer(14, r.rotation_source_retained_count)
                .text(15, r.compacted_receipt_sha256)
                .text(16, r.journal_head_sha256)
                .integer(17, r.materialized_present)
                .text(18, r.materialized_revision)
                .text(19, r.materialized_sha256)
                .result();
        });
}

// An empty result is not judged here; verify_materialized_attestation treats it as corruption once
// migration 9 is recorded. materialized_present is passed on as an integer, so the comparison
// there can tell 1 from other nonzero values.
std::expected<std::optional<MaterializedAttestationRow>, StoreError> read_materialized_attestation_row(sqlite3* db) {
    return optional_record<MaterializedAttestationRow>(
        db,
        "SELECT store_lineage_id, materialized_present, materialized_revision, materialized_sha256, "
        "journal_head_sha256, attestation_sha256 FROM outbox_materialized_attestation WHERE singleton = 1",
        {}, [](const Row& row, MaterializedAttestationRow& r) {
            return Columns(row)
                .text(0, r.store_lineage_id)
                .integer(1, r.materialized_present)
                .text(2, r.materialized_revision)
                .text(3, r.materialized_sha256)
                .text(4, r.journal_head_sha256)
                .text(5, r.attestation_sha256)
                .result();
        });
}

// Finds one projection by the text of its ordinal, so the argument must be spelled as the key is
// stored. Unlike read_receipt_projection_rows, this reader parses the ordinal, the completion
// sequence and the provenance, and a value that does not parse fails the read.
std::expected<std::optional<ReceiptProjectionRow>, StoreError> read_receipt_projection_row(
    sqlite3* db, std::string_view projection_ordinal) {
    const sql::Value params[] = {projection_ordinal};
    return optional_record<ReceiptProjectionRow>(
        db,
        "SELECT projection_ordinal, intent_id, receipt_sha256, completion_sequence, order_provenance, "
        "previous_projection_sha256, projection_sha256 FROM outbox_receipt_projections WHERE projection_ordinal = ?1",
        params, [](const Row& row, ReceiptProjectionRow& r) -> std::expected<void, SqlError> {
            // The key columns and the provenance are read before anything is
            // parsed, then converted in column order.
            std::string ordinal, provenance;
            std::optional<std::string> completion;
            // If the provenance column cannot be read and the ordinal does not parse either, the
            // provenance column is the one reported, since these raw reads come first.
            if (auto read = Columns(row).text(0, ordinal).optional_text(3, completion).text(4, provenance).result();
                !read) {
                return read;
            }
            auto parsed_ordinal = parse_u64_key("receipt projection ordinal", ordinal);
            // The first argument is the position in the SELECT list: 0 for the ordinal, 3 for the
            // completion sequence, 4 for the provenance. The parse error travels inside the
            // SqlError.
            if (!parsed_ordinal)
                return std::unexpected(SqlError::conversion(0, "TEXT", std::move(parsed_ordinal.error())));
            r.projection_ordinal = *parsed_ordinal;
            if (auto read = Columns(row).text(1, r.intent_id).text(2, r.receipt_sha256).result(); !read) return read;
            // NULL leaves the record's field untouched. The provenance is parsed either way, and
            // whether it fits a present or absent sequence is not checked here.
            if (completion) {
                auto parsed = parse_u64_key("receipt completion sequence", *completion);
                if (!parsed) return std::unexpected(SqlError::conversion(3, "TEXT", std::move(parsed.error())));
                r.completion_sequence = *parsed;
            }
            auto parsed_provenance = parse_completion_order_provenance(provenance);
            if (!parsed_provenance) {
                return std::unexpected(SqlError::conversion(4, "TEXT", std::move(parsed_provenance.error())));
            }
            r.order_provenance = *parsed_provenance;
            return Columns(row).text(5, r.previous_projection_sha256).text(6, r.projection_sha256).result();
        });
}

// High-water marks and the materialized revision stay text keys, and the two counts are integers.
// Nothing is compared here: whether the counts, chain head and attestation agree with the
// projection rows is for the caller to establish.
std::expected<std::optional<ReceiptProjectionMetaRow>, StoreError> read_receipt_projection_meta_row(sqlite3* db) {
    return optional_record<ReceiptProjectionMetaRow>(
        db,
        "SELECT store_instance_id, store_lineage_id, projection_high_water, completion_high_water, receipt_count, "
        "known_completion_count, row_chain_head_sha256, projection_state_sha256, materialized_revision, "
        "materialized_sha256, v9_attestation_sha256, attestation_sha256 FROM outbox_receipt_projection_meta "
        "WHERE singleton = 1",
        {}, [](const Row& row, ReceiptProjectionMetaRow& r) {
            return Columns(row)
                .text(0, r.store_instance_id)
                .text(1, r.store_lineage_id)
                .text(2, r.projection_high_water)
                .text(3, r.completion_high_water)
                .integer(4, r.receipt_count)
                .integer(5, r.known_completion_count)
                .text(6, r.row_chain_head_sha256)
                .text(7, r.projection_state_sha256)
                .text(8, r.materialized_revision)
                .text(9, r.materialized_sha256)
                .text(10, r.v9_attestation_sha256)
                .text(11, r.attestation_sha256)
                .result();
        });
}

// cutoff_sequence is the one nullable column, so a row without a cutoff stays distinct from one
// whose cutoff is the key for 0. history_complete and retirement_frozen arrive as raw integers,
// not as bool.
std::expected<std::optional<LegacyAuthorityMetaRow>, StoreError> read_legacy_authority_meta_row(sqlite3* db) {
    return optional_record<LegacyAuthorityMetaRow>(
        db,
        "SELECT store_instance_id, store_lineage_id, projected_through_sequence, cutoff_sequence, event_count, "
        "history_complete, retirement_frozen, event_chain_head_sha256, marker_predecessor_high_water, "
        "marker_predecessor_count, marker_predecessor_chain_head_sha256, legacy_receipt_projection_cutoff_ordinal, "
        "legacy_receipt_projection_cutoff_root_sha256, v9_attestation_sha256, attestation_sha256 "
        "FROM outbox_legacy_intent_authority_meta WHERE singleton = 1",
        {}, [](const Row& row, LegacyAuthorityMetaRow& r) {
            return Columns(row)
                .text(0, r.store_instance_id)
                .text(1, r.store_lineage_id)
                .text(2, r.projected_through_sequence)
                .optional_text(3, r.cutoff_sequence)
                .integer(4, r.event_count)
                .integer(5, r.history_complete)
                .integer(6, r.retirement_frozen)
                .text(7, r.event_chain_head_sha256)
                .text(8, r.marker_predecessor_high_water)
                .integer(9, r.marker_predecessor_count)
                .text(10, r.marker_predecessor_chain_head_sha256)
                .text(11, r.legacy_receipt_projection_cutoff_ordinal)
                .text(12, r.legacy_receipt_projection_cutoff_root_sha256)
                .text(13, r.v9_attestation_sha256)
                .text(14, r.attestation_sha256)
                .result();
        });
}

// Reads four columns of the table that read_legacy_authority_meta_row reads in full. The two
// differ on a missing row: an error here, an empty optional there. A caller that has to accept a
// store without the row needs the other reader.
std::expected<LegacyAuthorityMetaIdentityRow, StoreError> read_legacy_authority_meta_identity_row(sqlite3* db) {
    return required_record<LegacyAuthorityMetaIdentityRow>(
        db,
        "SELECT store_instance_id, store_lineage_id, v9_attestation_sha256, attestation_sha256 "
        "FROM outbox_legacy_intent_authority_meta WHERE singleton = 1",
        {}, [](const Row& row, LegacyAuthorityMetaIdentityRow& r) {
            return Columns(row)
                .text(0, r.store_instance_id)
                .text(1, r.store_lineage_id)
                .text(2, r.v9_attestation_sha256)
                .text(3, r.attestation_sha256)
                .result();
        });
}

// The retained count and the known flag are handed over as signed integers.
// verify_rotation_request_authority depends on that: it refuses a negative count and a flag such
// as 2, which a conversion to unsigned or bool at this point would hide.
std::expected<std::optional<RotationRequestAuthorityRow>, StoreError> read_rotation_request_authority_row(sqlite3* db) {
    return optional_record<RotationRequestAuthorityRow>(
        db,
        "SELECT store_lineage_id, source_epoch, source_head_sequence, source_retained_count, "
        "source_materialized_revision, source_materialized_revision_known, protected_intent_ids_sha256, "
        "attestation_sha256 FROM outbox_rotation_request_authority WHERE singleton = 1",
        {}, [](const Row& row, RotationRequestAuthorityRow& r) {
            return Columns(row)
                .text(0, r.store_lineage_id)
                .text(1, r.source_epoch)
                .text(2, r.source_head_sequence)
                .integer(3, r.source_retained_count)
                .text(4, r.source_materialized_revision)
                .integer(5, r.source_materialized_revision_known)
                .text(6, r.protected_intent_ids_sha256)
                .text(7, r.attestation_sha256)
                .result();
        });
}

// ---------------------------------------------------------------------------
// Snapshot probes

namespace {

// Gives the record helpers a type with a field to fill when a query yields a single yes or no.
struct Flag {
    bool value = false;
};

// A nonzero integer counts as true; the probe queries yield 1 or 0. The flag is written after the
// read has succeeded, so a failed read leaves it unchanged.
std::expected<void, SqlError> read_flag(const Row& row, Flag& flag) {
    std::int64_t value = 0;
    if (auto read = Columns(row).integer(0, value).result(); !read) return read;
    flag.value = value != 0;
    return {};
}

// Strips the Flag wrapper and keeps three outcomes apart: failure, no row, and an answer. The
// optional itself tests as true when a row exists, whatever the answer, so callers must look
// inside it: a row that fails the probe gives an optional that holds false.
std::expected<std::optional<bool>, StoreError> optional_flag(std::expected<std::optional<Flag>, StoreError> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::optional<bool>();
    return std::optional<bool>((*read)->value);
}

// The lifecycle snapshot `s` of the meeting is an active session of the
// target (?2 session id, ?3 generation and ?4 start time as JSON texts).
constexpr std::string_view kLifecycleActiveShapeSql = R"sql(SELECT
    CASE WHEN
        json_type(s) = 'object'
        AND (SELECT count(*) FROM json_each(s)) = 9
        AND json_type(s, '$.meeting_id') = 'text' AND json_extract(s, '$.meeting_id') = ?1
        AND json_type(s, '$.phase') = 'text' AND json_extract(s, '$.phase') = 'active'
        AND json_type(s, '$.next_session_generation') = 'integer'
        AND (s -> '$.next_session_generation') = ?3
        AND json_type(s, '$.revision') = 'integer'
        AND json_type(s, '$.last_transition_at_ms') = 'integer'
        AND json_extract(s, '$.last_transition_at_ms') = updated_at_ms
        AND json_type(s, '$.deleted_at_ms') = 'null'
        AND json_type(s, '$.active_session') = 'object'
        AND (SELECT count(*) FROM json_each(s, '$.active_session')) = 4
        AND json_type(s, '$.active_session.target') = 'object'
        AND (SELECT count(*) FROM json_each(s, '$.active_session.target')) = 2
        AND json_type(s, '$.active_session.target.session_id') = 'text'
        AND json_extract(s, '$.active_session.target.session_id') = ?2
        AND json_type(s, '$.active_session.target.generation') = 'integer'
        AND (s -> '$.active_session.target.generation') = ?3
        AND json_type(s, '$.active_session.phase') = 'text'
        AND json_extract(s, '$.active_session.phase') IN ('recording', 'paused')
        AND json_type(s, '$.active_session.started_at_ms') = 'integer'
        AND (s -> '$.active_session.started_at_ms') = ?4
        AND json_type(s, '$.active_session.last_transition_at_ms') = 'integer'
        AND (s -> '$.active_session.last_transition_at_ms') = (s -> '$.last_transition_at_ms')
        AND json_extract(s, '$.active_session.last_transition_at_ms')
            >= json_extract(s, '$.active_session.started_at_ms')
        AND json_type(s, '$.last_finalized_session') IN ('object', 'null')
        AND json_type(s, '$.applied_transitions') = 'array'
    THEN 1 ELSE 0 END,
    s -> '$.last_transition_at_ms',
    s -> '$.revision'
FROM (SELECT snapshot_json AS s, updated_at_ms FROM lifecycle_snapshots WHERE meeting_id = ?1))sql";

// The outbox snapshot `s` holds, at ?1 ("$.pending." and the intent id), a
// freshly reserved intent awaiting its artifact, and nothing at ?2
// ("$.receipts." and the intent id).
constexpr std::string_view kOutboxAwaitingIntentShapeSql = R"sql(SELECT
    CASE WHEN
        json_type(s) = 'object'
        AND (SELECT count(*) FROM json_each(s)) = 6
        AND json_type(s, '$.version') = 'integer' AND json_extract(s, '$.version') = 1
        AND json_type(s, '$.pending') = 'object'
        AND json_type(s, '$.receipts') = 'object'
        AND json_type(s, '$.command_receipts') = 'object'
        AND json_type(s, '$.command_order') = 'array'
        AND json_type(s, '$.command_base') IN ('object', 'null')
        AND json_type(s, ?2) IS NULL
        AND json_type(s, ?1) = 'object'
        AND (SELECT count(*) FROM json_each(s, ?1)) = 19
        AND json_type(s, ?1 || '.version') = 'integer' AND json_extract(s, ?1 || '.version') = 1
        AND json_type(s, ?1 || '.intent_id') = 'text' AND json_extract(s, ?1 || '.intent_id') = ?3
        AND json_type(s, ?1 || '.local_scope_id') = 'text' AND json_extract(s, ?1 || '.local_scope_id') = ?3
        AND json_type(s, ?1 || '.local_meeting_id') = 'text' AND json_extract(s, ?1 || '.local_meeting_id') = ?4
        AND json_type(s, ?1 || '.session_id') = 'text' AND json_extract(s, ?1 || '.session_id') = ?5
        AND json_type(s, ?1 || '.title') = 'text' AND json_extract(s, ?1 || '.title') = ?12
        AND json_type(s, ?1 || '.idempotency_key') = 'text' AND json_extract(s, ?1 || '.idempotency_key') = ?6
        AND json_type(s, ?1 || '.expected_audio_file_name') = 'text'
        AND json_extract(s, ?1 || '.expected_audio_file_name') = ?7
        AND json_type(s, ?1 || '.created_at') = 'text' AND json_extract(s, ?1 || '.created_at') = ?8
        AND json_type(s, ?1 || '.phase') = 'text' AND json_extract(s, ?1 || '.phase') = 'awaiting-artifact'
        AND json_type(s, ?1 || '.bound_audio') = 'null'
        AND json_type(s, ?1 || '.bound_audio_source') = 'null'
        AND json_type(s, ?1 || '.bound_transport') = 'null'
        AND json_type(s, ?1 || '.attempt_count') = 'integer' AND json_extract(s, ?1 || '.attempt_count') = 0
        AND json_type(s, ?1 || '.last_attempt_at') = 'null'
        AND json_type(s, ?1 || '.attention_reason') = 'null'
        AND json_type(s, ?1 || '.manual_retry_approved_at') = 'null'
        AND json_type(s, ?1 || '.history') = 'array'
        AND json_type(s, ?1 || '.history[0]') = 'object'
        AND (SELECT count(*) FROM json_each(s, ?1 || '.history[0]')) = 7
        AND json_extract(s, ?1 || '.history[0].kind') = 'reserved'
        AND json_extract(s, ?1 || '.history[0].local_meeting_id') = ?4
        AND json_extract(s, ?1 || '.history[0].session_id') = ?5
        AND json_type(s, ?1 || '.history[0].title') = 'text'
        AND json_extract(s, ?1 || '.history[0].title') = ?12
        AND json_extract(s, ?1 || '.history[0].expected_audio_file_name') = ?7
        AND json_extract(s, ?1 || '.history[0].created_at') = ?8
        AND json_type(s, ?1 || '.history[0].originating_scope') IS NOT NULL
        AND (
            (?9 = 'scoped'
                AND json_type(s, ?1 || '.originating_scope') = 'text'
                AND json_extract(s, ?1 || '.originating_scope') = ?10
                AND json_array_length(s, ?1 || '.history') = 1
                AND json_type(s, ?1 || '.history[0].originating_scope') = 'text'
                AND json_extract(s, ?1 || '.history[0].originating_scope') = ?10)
            OR (?9 = 'unscoped'
                AND json_type(s, ?1 || '.history[0].originating_scope') = 'null'
                AND (
                    (json_type(s, ?1 || '.originating_scope') = 'null'
                        AND json_array_length(s, ?1 || '.history') = 1)
                    OR (json_type(s, ?1 || '.originating_scope') = 'text'
                        AND length(json_extract(s, ?1 || '.originating_scope')) = 67
                        AND substr(json_extract(s, ?1 || '.originating_scope'), 1, 3) = 'v1:'
                        AND substr(json_extract(s, ?1 || '.originating_scope'), 4) NOT GLOB '*[^0-9a-f]*'
                        AND json_array_length(s, ?1 || '.history') = 2
                        AND json_type(s, ?1 || '.history[1]') = 'object'
                        AND (SELECT count(*) FROM json_each(s, ?1 || '.history[1]')) = 2
                        AND json_extract(s, ?1 || '.history[1].kind') = 'originating_scope_attached'
                        AND json_extract(s, ?1 || '.history[1].originating_scope')
                            = json_extract(s, ?1 || '.originating_scope'))))
        )
        AND (?11 = 0
            OR ((SELECT count(*) FROM json_each(s, '$.command_receipts')) = 0
                AND json_array_length(s, '$.command_order') = 0
                AND json_type(s, '$.command_base') = 'null'))
    THEN 1 ELSE 0 END
FROM (SELECT snapshot_json AS s FROM outbox_snapshot WHERE singleton = 1))sql";

}  // namespace

// Tells whether the snapshot fits the limit and is valid JSON. The cast to BLOB makes length count
// bytes; on text it counts characters, so "é" in UTF-8 would be 1 instead of 2. A size equal to
// the limit passes. The test runs inside SQLite, and a meeting without a snapshot gives an empty
// optional.
std::expected<std::optional<bool>, StoreError> probe_lifecycle_snapshot_size(sqlite3* db, std::string_view meeting_id) {
    const sql::Value params[] = {meeting_id, static_cast<std::int64_t>(kSnapshotJsonMaxBytes)};
    return optional_flag(optional_record<Flag>(
        db,
        "SELECT CASE WHEN length(CAST(snapshot_json AS BLOB)) <= ?2 AND json_valid(snapshot_json) THEN 1 ELSE 0 END "
        "FROM lifecycle_snapshots WHERE meeting_id = ?1",
        params, read_flag));
}

// The same test for the single outbox row, with the limit as ?1 since there is no key to bind.
// probe_outbox_awaiting_intent_shape needs a true answer first, or its JSON functions may meet
// malformed text and turn the probe into an error.
std::expected<std::optional<bool>, StoreError> probe_outbox_snapshot_size(sqlite3* db) {
    const sql::Value params[] = {static_cast<std::int64_t>(kSnapshotJsonMaxBytes)};
    return optional_flag(optional_record<Flag>(
        db,
        "SELECT CASE WHEN length(CAST(snapshot_json AS BLOB)) <= ?1 AND json_valid(snapshot_json) THEN 1 ELSE 0 END "
        "FROM outbox_snapshot WHERE singleton = 1",
        params, read_flag));
}

// generation and started_at_ms must be spelled as in the snapshot, since the query compares them
// with the result of the -> operator, which is JSON text: 7 matches a stored 7, 07 does not. A
// differing snapshot gives matches = false, but a meeting without one is an error, because the
// query then has no row.
std::expected<LifecycleActiveShape, StoreError> probe_lifecycle_active_shape(sqlite3* db, std::string_view meeting_id,
                                                                             std::string_view session_id,
                                                                             std::string_view generation,
                                                                             std::string_view started_at_ms) {
    const sql::Value params[] = {meeting_id, session_id, generation, started_at_ms};
    // The member counts close the shape: nine members are tested by name and the object must hold
    // nine, so an extra one fails. The same goes for the 4 members of active_session and the 2 of
    // its target. A missing member makes json_type NULL, the condition is then not true and CASE
    // yields 0. The generation has to match in two places, next_session_generation and the target.
    return required_record<LifecycleActiveShape>(
        db, kLifecycleActiveShapeSql, params, [](const Row& row, LifecycleActiveShape& r) {
            bool matches = false;
            // The time and the revision are read whether or not the shape matches, and both arrive
            // as JSON text.
            auto read = Columns(row).boolean(0, matches).text(1, r.last_transition_at_ms).text(2, r.revision).result();
            r.matches = matches;
            return read;
        });
}

// Tests the stored outbox for one intent; other entries under pending and receipts are not looked
// at. A mismatch gives false and a missing singleton row an error, so false means that a snapshot
// exists and differs.
std::expected<bool, StoreError> probe_outbox_awaiting_intent_shape(sqlite3* db,
                                                                   const OutboxAwaitingIntentProbe& probe) {
    // The id becomes part of a JSON path to which the query appends member names: for the id ab12,
    // ?1 is $.pending.ab12 and ?1 || '.phase' is $.pending.ab12.phase. The id must therefore be
    // one plain key, without characters that a path reads as syntax. Both strings are named
    // locals, so the views bound below stay valid during the query.
    const std::string pending = "$.pending." + std::string(probe.intent_id);
    const std::string receipts = "$.receipts." + std::string(probe.intent_id);
    // Without a scope the value bound as ?10 has no effect, since the query uses ?10 only in the
    // branch where ?9 is 'scoped'. Presence travels separately as ?9.
    const sql::Value scope =
        probe.originating_scope ? sql::Value(*probe.originating_scope) : sql::Value(std::string_view());
    // Position sets the number, from ?1 up to title as ?12, so a new parameter goes at the end.
    // With ?9 as 'scoped', the intent and its single history entry must carry the scope. With
    // 'unscoped', the first entry holds null, and the intent has either a null scope and one
    // entry, or a scope of 3 + 64 = 67 characters and a second entry that attached that same
    // scope.
    const sql::Value params[] = {
        std::string_view(pending),
        std::string_view(receipts),
        probe.intent_id,
        probe.local_meeting_id,
        probe.session_id,
        probe.idempotency_key,
        probe.expected_audio_file_name,
        probe.created_at,
        std::string_view(probe.originating_scope ? "scoped" : "unscoped"),
        scope,
        std::int64_t{probe.require_empty_command_journal ? 1 : 0},
        probe.title,
    };
    // When ?11 is 0 the command journal may hold entries, though the types of its members are
    // still tested; 1 also demands that it is empty. The 19 members of the intent and the 7 of its
    // first history entry are counted as in the lifecycle probe, so a field added to that format
    // needs a change in the query.
    auto flag = required_record<Flag>(db, kOutboxAwaitingIntentShapeSql, params, read_flag);
    if (!flag) return std::unexpected(std::move(flag.error()));
    return flag->value;
}

// ---------------------------------------------------------------------------
// List reads

std::expected<std::vector<StoredReceiptProjectionRow>, StoreError> read_receipt_projection_rows(
    sqlite3* db, std::int64_t row_bound) {
    const sql::Value params[] = {row_bound};
    // Ordinal, completion sequence and provenance stay as stored text, so an unknown provenance
    // does not fail the list. The sort compares text: "10" comes before "9" but after "09", so the
    // order is numeric only for keys of equal width. A result of row_bound rows does not tell
    // whether more follow, and SQLite takes a negative bound as no limit.
    return all_records<StoredReceiptProjectionRow>(
        db,
        "SELECT projection_ordinal, intent_id, receipt_sha256, completion_sequence, order_provenance, "
        "previous_projection_sha256, projection_sha256 FROM outbox_receipt_projections "
        "ORDER BY projection_ordinal ASC LIMIT ?1",
        params, [](const Row& row, StoredReceiptProjectionRow& r) {
            return Columns(row)
                .text(0, r.projection_ordinal)
                .text(1, r.intent_id)
                .text(2, r.receipt_sha256)
                .optional_text(3, r.completion_sequence)
                .text(4, r.order_provenance)
                .text(5, r.previous_projection_sha256)
                .text(6, r.projection_sha256)
                .result();
        });
}

std::expected<std::vector<HostEffectRow>, StoreError> read_durable_host_effect_rows(sqlite3* db,
                                                                                    std::string_view request_id) {
    const sql::Value params[] = {request_id};
    // At most three effects come back, lowest ordinal first, so three rows can mean three or more.
    // A NULL ack_json arrives as an empty optional.
    return all_records<HostEffectRow>(
        db,
        "SELECT effect_id, ordinal, effect_json, ack_json FROM durable_host_effects WHERE request_id = ?1 "
        "ORDER BY ordinal ASC LIMIT 3",
        params, [](const Row& row, HostEffectRow& r) {
            return Columns(row)
                .text(0, r.effect_id)
                .integer(1, r.ordinal)
                .text(2, r.effect_json)
                .optional_text(3, r.ack_json)
                .result();
        });
}

namespace {
// The mode is read first: it decides which failure a bad row reports.
std::expected<void, SqlError> read_link(const Row& row, BoundStopLinkRow& r) {
    // Columns are addressed by index, so the reading order is independent of the SELECT order.
    // Both link queries share this filler and must keep the same three columns in the same places.
    return Columns(row).text(2, r.mode).text(0, r.stop_request_id).text(1, r.binding_request_id).result();
}
}  // namespace

std::expected<std::vector<BoundStopLinkRow>, StoreError> read_bound_stop_links_by_binding(
    sqlite3* db, std::string_view binding_request_id) {
    const sql::Value params[] = {binding_request_id};
    // Two rows are enough to show that a binding has more than one stop, and a longer list is cut
    // there. One row means that the link is unique, an empty vector that there is none.
    return all_records<BoundStopLinkRow>(db,
                                         "SELECT stop_request_id, binding_request_id, mode "
                                         "FROM atomic_bound_audio_stop_links WHERE binding_request_id = ?1 "
                                         "ORDER BY stop_request_id ASC LIMIT 2",
                                         params, read_link);
}

std::expected<std::vector<BoundStopLinkRow>, StoreError> read_bound_stop_links_by_stop(
    sqlite3* db, std::string_view stop_request_id) {
    const sql::Value params[] = {stop_request_id};
    // The reverse lookup, from a stop to its bindings. Sorting by the other id makes the cut at
    // two rows repeatable while the table is unchanged.
    return all_records<BoundStopLinkRow>(db,
                                         "SELECT stop_request_id, binding_request_id, mode "
                                         "FROM atomic_bound_audio_stop_links WHERE stop_request_id = ?1 "
                                         "ORDER BY binding_request_id ASC LIMIT 2",
                                         params, read_link);
}

}  // namespace norvalis::store
