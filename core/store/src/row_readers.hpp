#pragma once

// Typed reads of the ledger tables. Every column is read by its position in
// one of six forms (text, optional text, integer, non-negative integer,
// boolean, blob); a column that does not fit its form fails the whole read
// as an error of the connection layer (StoreError::Sql), and nothing of the
// record reaches the caller. List reads keep the statement's order and stop
// at the first row that cannot be read.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/store/error.hpp"
#include "sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norvalis::store {

// ---------------------------------------------------------------------------
// Completion order of a receipt projection.

enum class CompletionOrderProvenance {
    StoreObservedSingleReceipt,
    LegacyEmbeddedCommandOrder,
    SimultaneousBatchOrderUnknown,
    LegacyOrderUnknown,
};

// "store_observed_single_receipt", "legacy_embedded_command_order",
// "simultaneous_batch_order_unknown", "legacy_order_unknown".
std::string_view completion_order_provenance_text(CompletionOrderProvenance provenance) noexcept;

// Exact match of one of the four texts, else CorruptState
// { "outbox receipt projection", "row has unknown completion-order provenance" }.
std::expected<CompletionOrderProvenance, StoreError> parse_completion_order_provenance(std::string_view text);

// ---------------------------------------------------------------------------
// Row records. Reads by request id put that id first.

struct CaptureLeaseRow {
    std::string meeting_id;
    std::string session_id;
    std::string generation;
    std::int64_t acquired_at_ms = 0;
    friend bool operator==(const CaptureLeaseRow&, const CaptureLeaseRow&) = default;
};

struct AtomicStartCommitRow {
    std::string request_id;
    std::string request_hash;
    std::string request_json;
    std::string meeting_id;
    std::string session_id;
    std::string generation;
    std::string command_id;
    std::string intent_id;
    std::string created_at;
    friend bool operator==(const AtomicStartCommitRow&, const AtomicStartCommitRow&) = default;
};

struct AtomicStopCommitRow {
    std::string request_id;
    std::string request_hash;
    std::string request_json;
    std::string meeting_id;
    std::string session_id;
    std::string generation;
    std::string command_id;
    std::string start_request_id;
    std::string intent_id;
    std::string effect_id;
    std::string effect_json;
    std::optional<std::string> terminal_event_json;
    friend bool operator==(const AtomicStopCommitRow&, const AtomicStopCommitRow&) = default;
};

struct AtomicAudioBindingRow {
    std::string request_id;
    std::string request_hash;
    std::string request_json;
    std::string start_request_id;
    std::string meeting_id;
    std::string session_id;
    std::string generation;
    friend bool operator==(const AtomicAudioBindingRow&, const AtomicAudioBindingRow&) = default;
};

// Flags and counts are read as integers: their callers test the values.
struct OutboxJournalMetaRow {
    std::int64_t journal_version = 0;
    std::int64_t sealed = 0;
    std::string store_lineage_id;
    std::string current_epoch;
    std::string compacted_through_sequence;
    std::string last_sequence;
    std::int64_t retained_count = 0;
    std::int64_t legacy_protocol_retired = 0;
    std::string retirement_source_epoch;
    std::string retirement_source_head_sequence;
    std::int64_t retirement_source_retained_count = 0;
    std::string retirement_source_materialized_revision;
    std::string rotation_source_epoch;
    std::string rotation_source_head_sequence;
    std::int64_t rotation_source_retained_count = 0;
    std::string compacted_receipt_sha256;
    std::string journal_head_sha256;
    std::int64_t materialized_present = 0;
    std::string materialized_revision;
    std::string materialized_sha256;
    friend bool operator==(const OutboxJournalMetaRow&, const OutboxJournalMetaRow&) = default;
};

struct MaterializedAttestationRow {
    std::string store_lineage_id;
    std::int64_t materialized_present = 0;
    std::string materialized_revision;
    std::string materialized_sha256;
    std::string journal_head_sha256;
    std::string attestation_sha256;
    friend bool operator==(const MaterializedAttestationRow&, const MaterializedAttestationRow&) = default;
};

// A receipt projection with its keys and provenance already parsed.
struct ReceiptProjectionRow {
    std::uint64_t projection_ordinal = 0;
    std::string intent_id;
    std::string receipt_sha256;
    std::optional<std::uint64_t> completion_sequence;
    CompletionOrderProvenance order_provenance = CompletionOrderProvenance::LegacyOrderUnknown;
    std::string previous_projection_sha256;
    std::string projection_sha256;
    friend bool operator==(const ReceiptProjectionRow&, const ReceiptProjectionRow&) = default;
};

// A receipt projection as stored: the list read parses nothing.
struct StoredReceiptProjectionRow {
    std::string projection_ordinal;
    std::string intent_id;
    std::string receipt_sha256;
    std::optional<std::string> completion_sequence;
    std::string order_provenance;
    std::string previous_projection_sha256;
    std::string projection_sha256;
    friend bool operator==(const StoredReceiptProjectionRow&, const StoredReceiptProjectionRow&) = default;
};

struct ReceiptProjectionMetaRow {
    std::string store_instance_id;
    std::string store_lineage_id;
    std::string projection_high_water;
    std::string completion_high_water;
    std::int64_t receipt_count = 0;
    std::int64_t known_completion_count = 0;
    std::string row_chain_head_sha256;
    std::string projection_state_sha256;
    std::string materialized_revision;
    std::string materialized_sha256;
    std::string v9_attestation_sha256;
    std::string attestation_sha256;
    friend bool operator==(const ReceiptProjectionMetaRow&, const ReceiptProjectionMetaRow&) = default;
};

struct LegacyAuthorityMetaRow {
    std::string store_instance_id;
    std::string store_lineage_id;
    std::string projected_through_sequence;
    std::optional<std::string> cutoff_sequence;
    std::int64_t event_count = 0;
    std::int64_t history_complete = 0;
    std::int64_t retirement_frozen = 0;
    std::string event_chain_head_sha256;
    std::string marker_predecessor_high_water;
    std::int64_t marker_predecessor_count = 0;
    std::string marker_predecessor_chain_head_sha256;
    std::string legacy_receipt_projection_cutoff_ordinal;
    std::string legacy_receipt_projection_cutoff_root_sha256;
    std::string v9_attestation_sha256;
    std::string attestation_sha256;
    friend bool operator==(const LegacyAuthorityMetaRow&, const LegacyAuthorityMetaRow&) = default;
};

// The identity columns of the legacy authority meta row.
struct LegacyAuthorityMetaIdentityRow {
    std::string store_instance_id;
    std::string store_lineage_id;
    std::string v9_attestation_sha256;
    std::string attestation_sha256;
    friend bool operator==(const LegacyAuthorityMetaIdentityRow&, const LegacyAuthorityMetaIdentityRow&) = default;
};

struct RotationRequestAuthorityRow {
    std::string store_lineage_id;
    std::string source_epoch;
    std::string source_head_sequence;
    std::int64_t source_retained_count = 0;
    std::string source_materialized_revision;
    std::int64_t source_materialized_revision_known = 0;
    std::string protected_intent_ids_sha256;
    std::string attestation_sha256;
    friend bool operator==(const RotationRequestAuthorityRow&, const RotationRequestAuthorityRow&) = default;
};

struct HostEffectRow {
    std::string effect_id;
    std::int64_t ordinal = 0;
    std::string effect_json;
    std::optional<std::string> ack_json;
    friend bool operator==(const HostEffectRow&, const HostEffectRow&) = default;
};

struct BoundStopLinkRow {
    std::string stop_request_id;
    std::string binding_request_id;
    std::string mode;
    friend bool operator==(const BoundStopLinkRow&, const BoundStopLinkRow&) = default;
};

// ---------------------------------------------------------------------------
// Single-row reads. "absent" reads give nothing when the row is missing;
// the others fail with the connection layer's no-row error.

// `active_capture_lease`; absent.
std::expected<std::optional<CaptureLeaseRow>, StoreError> read_capture_lease_row(sqlite3* db);
// `atomic_start_commits` by request id; absent.
std::expected<std::optional<AtomicStartCommitRow>, StoreError> read_atomic_start_commit_row(
    sqlite3* db, std::string_view request_id);
// `atomic_stop_commits` by request id; absent.
std::expected<std::optional<AtomicStopCommitRow>, StoreError> read_atomic_stop_commit_row(sqlite3* db,
                                                                                          std::string_view request_id);
// `atomic_audio_binding_claims` by request id; absent.
std::expected<std::optional<AtomicAudioBindingRow>, StoreError> read_atomic_audio_binding_row(
    sqlite3* db, std::string_view request_id);
// (Whether `core_schema_migrations` records a version: `migration_applied`
// in ledger_primitives.hpp.)
// `outbox_command_journal_meta`; required.
std::expected<OutboxJournalMetaRow, StoreError> read_outbox_journal_meta_row(sqlite3* db);
// `outbox_materialized_attestation`; absent.
std::expected<std::optional<MaterializedAttestationRow>, StoreError> read_materialized_attestation_row(sqlite3* db);
// `outbox_receipt_projections` by ordinal (its 20-digit key text); absent.
// Parses the keys and the provenance while reading: a value that does not
// parse fails the read as a conversion failure of its column carrying the
// parser's CorruptState.
std::expected<std::optional<ReceiptProjectionRow>, StoreError> read_receipt_projection_row(
    sqlite3* db, std::string_view projection_ordinal);
// `outbox_receipt_projection_meta`; absent.
std::expected<std::optional<ReceiptProjectionMetaRow>, StoreError> read_receipt_projection_meta_row(sqlite3* db);
// `outbox_legacy_intent_authority_meta`, every column; absent.
std::expected<std::optional<LegacyAuthorityMetaRow>, StoreError> read_legacy_authority_meta_row(sqlite3* db);
// `outbox_legacy_intent_authority_meta`, identity columns; required.
std::expected<LegacyAuthorityMetaIdentityRow, StoreError> read_legacy_authority_meta_identity_row(sqlite3* db);
// `outbox_rotation_request_authority`; absent.
std::expected<std::optional<RotationRequestAuthorityRow>, StoreError> read_rotation_request_authority_row(sqlite3* db);

// Reads whose rows are turned into records by a decoder the caller supplies:
// any callable taking `const sql::Row&` and returning
// `std::expected<T, SqlError>`. A decoder failure fails the read as `Sql`.

// `outbox_command_receipts`: the 13 columns, from `sequence` to `receipt_sha256`.
inline constexpr std::string_view kCommandReceiptBySequenceSql =
    "SELECT sequence, epoch, command_id, command_sha256, command_json, outcome_sha256, outcome_json, "
    "before_revision, before_sha256, after_revision, after_sha256, previous_receipt_sha256, receipt_sha256 "
    "FROM outbox_command_receipts WHERE sequence = ?1";
// Every row in sequence order, at most ?1.
inline constexpr std::string_view kCommandReceiptsInOrderSql =
    "SELECT sequence, epoch, command_id, command_sha256, command_json, outcome_sha256, outcome_json, "
    "before_revision, before_sha256, after_revision, after_sha256, previous_receipt_sha256, receipt_sha256 "
    "FROM outbox_command_receipts ORDER BY sequence ASC LIMIT ?1";
// `outbox_legacy_intent_authority_events`: the intent's (?1) latest event at
// or before the sequence ?2, the 12 columns in table order.
inline constexpr std::string_view kLatestLegacyAuthorityEventSql =
    "SELECT sequence, intent_id, authority_state, reservation_json, reservation_sha256, "
    "command_sha256, outcome_sha256, receipt_sha256, effective_scope_known, "
    "effective_originating_scope, previous_event_sha256, event_sha256 "
    "FROM outbox_legacy_intent_authority_events WHERE intent_id = ?1 AND sequence <= ?2 "
    "ORDER BY sequence DESC LIMIT 1";
// `outbox_legacy_marker_predecessors` by intent id, by ordinal, and every row
// in ordinal order (at most ?1): the 9 columns in table order.
inline constexpr std::string_view kMarkerPredecessorByIntentSql =
    "SELECT predecessor_ordinal, intent_id, reservation_json, reservation_sha256, marker_prefix_sha256, "
    "introduced_materialized_revision, introduced_materialized_sha256, previous_predecessor_sha256, "
    "predecessor_sha256 FROM outbox_legacy_marker_predecessors WHERE intent_id = ?1";
inline constexpr std::string_view kMarkerPredecessorByOrdinalSql =
    "SELECT predecessor_ordinal, intent_id, reservation_json, reservation_sha256, marker_prefix_sha256, "
    "introduced_materialized_revision, introduced_materialized_sha256, previous_predecessor_sha256, "
    "predecessor_sha256 FROM outbox_legacy_marker_predecessors WHERE predecessor_ordinal = ?1";
inline constexpr std::string_view kMarkerPredecessorsInOrderSql =
    "SELECT predecessor_ordinal, intent_id, reservation_json, reservation_sha256, marker_prefix_sha256, "
    "introduced_materialized_revision, introduced_materialized_sha256, previous_predecessor_sha256, "
    "predecessor_sha256 FROM outbox_legacy_marker_predecessors ORDER BY predecessor_ordinal ASC LIMIT ?1";

// `outbox_command_receipts` by sequence; absent.
template <class Decode>
auto read_command_receipt_row(sqlite3* db, std::string_view sequence, Decode&& decode) {
    return sql::query_optional(db, kCommandReceiptBySequenceSql, {sequence}, std::forward<Decode>(decode));
}

// `outbox_legacy_intent_authority_events`: the latest event of `intent_id`
// at or before `sequence`; absent.
template <class Decode>
auto read_legacy_authority_event_row(sqlite3* db, std::string_view intent_id, std::string_view sequence,
                                     Decode&& decode) {
    return sql::query_optional(db, kLatestLegacyAuthorityEventSql, {intent_id, sequence}, std::forward<Decode>(decode));
}

// `outbox_legacy_marker_predecessors` by intent id; absent.
template <class Decode>
auto read_marker_predecessor_row_by_intent(sqlite3* db, std::string_view intent_id, Decode&& decode) {
    return sql::query_optional(db, kMarkerPredecessorByIntentSql, {intent_id}, std::forward<Decode>(decode));
}

// `outbox_legacy_marker_predecessors` by ordinal; absent.
template <class Decode>
auto read_marker_predecessor_row_by_ordinal(sqlite3* db, std::string_view predecessor_ordinal, Decode&& decode) {
    return sql::query_optional(db, kMarkerPredecessorByOrdinalSql, {predecessor_ordinal}, std::forward<Decode>(decode));
}

// ---------------------------------------------------------------------------
// Snapshot probes: SQLite's JSON functions judge the stored document, so a
// caller learns its size and shape without parsing it.

// Whether the meeting's `lifecycle_snapshots.snapshot_json` is valid JSON of
// at most 917504 bytes; absent when the meeting has no snapshot.
std::expected<std::optional<bool>, StoreError> probe_lifecycle_snapshot_size(sqlite3* db, std::string_view meeting_id);

// Whether `outbox_snapshot.snapshot_json` is valid JSON of at most 917504
// bytes; absent when there is no snapshot.
std::expected<std::optional<bool>, StoreError> probe_outbox_snapshot_size(sqlite3* db);

struct LifecycleActiveShape {
    bool matches = false;
    // The JSON texts of `last_transition_at_ms` and `revision`, read even
    // when the shape does not match (a missing member fails the read).
    std::string last_transition_at_ms;
    std::string revision;
    friend bool operator==(const LifecycleActiveShape&, const LifecycleActiveShape&) = default;
};

// Whether the meeting's lifecycle snapshot is an active session of exactly
// this target. `generation` and `started_at_ms` are decimal texts. Run the
// size probe first. The row is required.
std::expected<LifecycleActiveShape, StoreError> probe_lifecycle_active_shape(sqlite3* db, std::string_view meeting_id,
                                                                             std::string_view session_id,
                                                                             std::string_view generation,
                                                                             std::string_view started_at_ms);

struct OutboxAwaitingIntentProbe {
    std::string_view intent_id;
    std::string_view local_meeting_id;
    std::string_view session_id;
    std::string_view idempotency_key;
    std::string_view expected_audio_file_name;
    std::string_view created_at;
    // Present: the intent must carry this scope from its reservation on
    // ("scoped"). Absent: it was reserved without one ("unscoped").
    std::optional<std::string_view> originating_scope;
    // The embedded command journal must be empty.
    bool require_empty_command_journal = false;
    std::string_view title;
};

// Whether the outbox snapshot holds exactly this freshly reserved intent,
// still awaiting its artifact, and no receipt for it. Run the size probe
// first. The row is required.
std::expected<bool, StoreError> probe_outbox_awaiting_intent_shape(sqlite3* db, const OutboxAwaitingIntentProbe& probe);

// ---------------------------------------------------------------------------
// List reads.

// Every receipt projection in ordinal order, at most `row_bound` rows, as stored.
std::expected<std::vector<StoredReceiptProjectionRow>, StoreError> read_receipt_projection_rows(sqlite3* db,
                                                                                                std::int64_t row_bound);
// The host effects of a Start in ordinal order; at most 3, so that a caller
// sees when a Start owns more than it may.
std::expected<std::vector<HostEffectRow>, StoreError> read_durable_host_effect_rows(sqlite3* db,
                                                                                    std::string_view request_id);
// The bound Stop links of a binding (by Stop request id) or of a Stop (by
// binding request id); at most 2.
std::expected<std::vector<BoundStopLinkRow>, StoreError> read_bound_stop_links_by_binding(
    sqlite3* db, std::string_view binding_request_id);
std::expected<std::vector<BoundStopLinkRow>, StoreError> read_bound_stop_links_by_stop(
    sqlite3* db, std::string_view stop_request_id);

}  // namespace norvalis::store
