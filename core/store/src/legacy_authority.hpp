#pragma once

// The legacy outbox intent authority: for every intent of the legacy upload
// outbox, the reservation facts the store holds (a small versioned JSON
// document), the hash-chained events that say what each retained journal
// command told the store about that intent, the marker predecessors that bind
// every tokenless legacy intent to the materialized state that introduced its
// marker, and the singleton metadata row that attests both chains.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "norvalis/outbox/journal.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/support/json_decode.hpp"
#include "outbox_journal.hpp"
#include "row_readers.hpp"

struct sqlite3;

namespace norvalis::store {

inline constexpr std::string_view kLegacyAuthorityKind = "legacy outbox journal authority";

// A corrupt-state failure of the legacy authority, with `reason`.
inline StoreError legacy_corrupt(std::string_view reason) {
    return StoreError::corrupt_state(std::string(kLegacyAuthorityKind), std::string(reason));
}
inline std::unexpected<StoreError> legacy_fail(std::string_view reason) {
    return std::unexpected(legacy_corrupt(reason));
}
inline constexpr std::size_t kMaxLegacyAuthorityRows = 1024;

// ---------------------------------------------------------------------------
// Reservation authority

// The facts an intent was reserved from. Version 1: a Reserve replayed on an
// empty outbox yields the intent. Version 2: a tokenless legacy intent, with
// the digest of its marker prefix.
struct LegacyOutboxReservationAuthority {
    std::uint32_t version = 1;
    std::string local_meeting_id;
    std::string session_id;
    std::string expected_audio_file_name;
    std::string created_at;
    std::optional<std::string> effective_originating_scope;
    std::string idempotency_key;
    std::optional<std::string> marker_prefix_sha256;
    friend bool operator==(const LegacyOutboxReservationAuthority&, const LegacyOutboxReservationAuthority&) = default;
};

const support::RecordDecoder<LegacyOutboxReservationAuthority>& json_decoder(
    std::type_identity<LegacyOutboxReservationAuthority>);

support::DecodeResult<LegacyOutboxReservationAuthority> decode_reservation_authority(std::string_view text);

LegacyOutboxReservationAuthority reservation_authority_from_facts(
    std::string_view intent_id, std::string_view local_meeting_id, std::string_view session_id,
    std::string_view expected_audio_file_name, std::string_view created_at,
    const std::optional<std::string>& effective_originating_scope);

LegacyOutboxReservationAuthority reservation_authority_from_tokenless_marker(
    std::string_view intent_id, const outbox::TokenlessReservationMarker& marker);

// Compact JSON in declaration order: the scope written as null when none, the
// marker key left out when none; screened as portable durable JSON.
std::expected<std::string, StoreError> canonical_reservation_authority_json(
    const LegacyOutboxReservationAuthority& authority);
std::expected<std::string, StoreError> reservation_authority_hash(const LegacyOutboxReservationAuthority& authority);
// The same hash of a canonical text already at hand.
std::string reservation_authority_text_hash(std::string_view canonical_json);

// The idempotency key, the version's own rules and the outbox's derivation of
// `intent_id` from the facts. Reads no table.
std::expected<void, StoreError> verify_legacy_reservation_authority(const LegacyOutboxReservationAuthority& authority,
                                                                    std::string_view intent_id);

// Meeting, session, expected file name, creation time and idempotency key
// equal; version, scope and marker are not compared.
bool same_reservation_facts(const LegacyOutboxReservationAuthority& a, const LegacyOutboxReservationAuthority& b);

// ---------------------------------------------------------------------------
// Ledger rows

enum class LegacyAuthorityState : std::uint8_t { Reserved = 0, Mentioned = 1, TerminalNoArtifact = 2 };

// "reserved", "mentioned", "terminal_no_artifact".
std::string_view legacy_authority_state_word(LegacyAuthorityState state) noexcept;

struct LegacyAuthorityEvent {
    std::string intent_id;
    std::string command_sha256;
    std::string outcome_sha256;
    std::string receipt_sha256;
    std::string previous_event_sha256;
    std::string event_sha256;
    std::optional<LegacyOutboxReservationAuthority> reservation;
    std::optional<std::string> reservation_json;
    std::optional<std::string> reservation_sha256;
    std::optional<std::string> effective_originating_scope;
    std::uint64_t sequence = 0;
    bool effective_scope_known = false;
    LegacyAuthorityState authority_state = LegacyAuthorityState::Mentioned;
    friend bool operator==(const LegacyAuthorityEvent&, const LegacyAuthorityEvent&) = default;
};

struct MarkerPredecessor {
    std::string intent_id;
    LegacyOutboxReservationAuthority reservation;
    std::string reservation_json;
    std::string reservation_sha256;
    std::string marker_prefix_sha256;
    std::string introduced_materialized_sha256;
    std::string previous_predecessor_sha256;
    std::string predecessor_sha256;
    std::uint64_t predecessor_ordinal = 0;
    std::uint64_t introduced_materialized_revision = 0;
    friend bool operator==(const MarkerPredecessor&, const MarkerPredecessor&) = default;
};

struct LegacyAuthorityMeta {
    std::optional<std::uint64_t> cutoff_sequence;
    std::string store_instance_id;
    std::string store_lineage_id;
    std::string event_chain_head_sha256;
    std::string marker_predecessor_chain_head_sha256;
    std::string legacy_receipt_projection_cutoff_root_sha256;
    std::string v9_attestation_sha256;
    std::string attestation_sha256;
    std::uint64_t projected_through_sequence = 0;
    std::uint64_t event_count = 0;
    std::uint64_t marker_predecessor_high_water = 0;
    std::uint64_t marker_predecessor_count = 0;
    std::uint64_t legacy_receipt_projection_cutoff_ordinal = 0;
    bool history_complete = false;
    bool retirement_frozen = false;
    friend bool operator==(const LegacyAuthorityMeta&, const LegacyAuthorityMeta&) = default;
};

// ---------------------------------------------------------------------------
// Hashes

std::string legacy_authority_event_hash(const LegacyAuthorityEvent& event, std::string_view store_instance_id,
                                        std::string_view store_lineage_id);
LegacyAuthorityEvent seal_legacy_authority_event(LegacyAuthorityEvent event, std::string_view store_instance_id,
                                                 std::string_view store_lineage_id);
std::string marker_predecessor_hash(const MarkerPredecessor& predecessor, std::string_view store_instance_id,
                                    std::string_view store_lineage_id);
std::string legacy_authority_attestation_hash(const LegacyAuthorityMeta& meta);

// ---------------------------------------------------------------------------
// Row readers and reads

// The twelve event columns in table order.
std::expected<LegacyAuthorityEvent, SqlError> decode_legacy_authority_event_row(const sql::Row& row);
// The nine predecessor columns in table order.
std::expected<MarkerPredecessor, SqlError> decode_marker_predecessor_row(const sql::Row& row);

// The intent's latest event at or before `bound`; absent.
std::expected<std::optional<LegacyAuthorityEvent>, StoreError> read_latest_legacy_authority_event(
    sqlite3* db, std::string_view intent_id, std::uint64_t bound);
std::expected<std::optional<MarkerPredecessor>, StoreError> read_marker_predecessor_by_intent(
    sqlite3* db, std::string_view intent_id);
std::expected<std::optional<MarkerPredecessor>, StoreError> read_marker_predecessor_by_ordinal(sqlite3* db,
                                                                                               std::uint64_t ordinal);
// Every event in sequence order, at most `limit` rows.
std::expected<std::vector<LegacyAuthorityEvent>, StoreError> read_legacy_authority_events(sqlite3* db,
                                                                                          std::int64_t limit);

// One INSERT of a sealed event (the version 14 seeding's writer).
std::expected<void, StoreError> insert_legacy_authority_event(sqlite3* db, const LegacyAuthorityEvent& event);
// One INSERT of the metadata row, keys as 20-digit texts and counts as integers.
std::expected<void, StoreError> insert_legacy_authority_meta(sqlite3* db, const LegacyAuthorityMeta& meta);

// ---------------------------------------------------------------------------
// Checks

std::expected<void, StoreError> verify_legacy_authority_event(const LegacyAuthorityEvent& event,
                                                              std::string_view store_instance_id,
                                                              std::string_view store_lineage_id);
std::expected<void, StoreError> verify_marker_predecessor(const MarkerPredecessor& predecessor,
                                                          const LegacyAuthorityMeta& meta);
std::expected<void, StoreError> verify_latest_marker_predecessor(sqlite3* db, const LegacyAuthorityMeta& meta);
// The same from one read of the row, which is then bound to the journal's
// materialization (check_marker_predecessor_materialization) when present.
std::expected<void, StoreError> verify_latest_marker_predecessor(sqlite3* db, const LegacyAuthorityMeta& meta,
                                                                 const OutboxJournalMeta& journal);
std::expected<void, StoreError> check_marker_predecessor_materialization(const MarkerPredecessor& predecessor,
                                                                         const OutboxJournalMeta& journal);
std::expected<std::map<std::string, MarkerPredecessor>, StoreError> verify_marker_predecessors(
    sqlite3* db, const LegacyAuthorityMeta& meta, const OutboxJournalMeta& journal);
// Checks the metadata row as stored (not its binding to the store).
std::expected<LegacyAuthorityMeta, StoreError> check_legacy_authority_meta_row(const LegacyAuthorityMetaRow& row);
std::expected<LegacyAuthorityMeta, StoreError> verify_legacy_authority_meta(sqlite3* db);

// ---------------------------------------------------------------------------
// Projection of journal receipts into events

// The intent a command concerns, as the outbox derives it.
std::expected<std::string, StoreError> typed_command_intent(const outbox::OutboxCommandWire& command);

// The event one retained receipt projects to, given the intent's latest event
// projected so far. The result is unsealed (event_sha256 empty).
std::expected<LegacyAuthorityEvent, StoreError> project_legacy_authority_event(
    const CommandReceiptRow& receipt, const outbox::OutboxCommandWire& command,
    const StoredOutboxCommandOutcome& outcome, const std::optional<LegacyAuthorityEvent>& previous,
    const std::optional<LegacyOutboxReservationAuthority>& first_scope_authority,
    const std::optional<LegacyOutboxReservationAuthority>& contextual_authority, std::string_view previous_event_sha256,
    bool history_complete);

// ---------------------------------------------------------------------------
// Binding to the materialized outbox

// The SQL of the intent index, split at Unicode white space, must be exactly
// the seven tokens the version 14 schema wrote; only the spacing may differ.
bool is_fixed_key_index_sql(std::string_view sql);
// Reads the index from sqlite_schema and applies the rule above.
std::expected<void, StoreError> check_fixed_key_index(sqlite3* db);

// A tokenless marker's authority against the intent's predecessor: the same
// version-2 identity, and a scope that is the predecessor's or one that the
// intent's latest event up to the cutoff attached.
std::expected<void, StoreError> check_materialized_marker_scope(
    sqlite3* db, const LegacyAuthorityMeta& meta, std::string_view intent_id,
    const LegacyOutboxReservationAuthority& predecessor_reservation,
    const LegacyOutboxReservationAuthority& marker_authority);

// The tokenless marker that the materialized state carries for `intent_id`,
// checked against its independent predecessor; gives the marker's authority.
std::expected<LegacyOutboxReservationAuthority, StoreError> verify_materialized_marker(sqlite3* db,
                                                                                       const OutboxJournalMeta& journal,
                                                                                       const outbox::OutboxState& state,
                                                                                       const std::string& intent_id);

}  // namespace norvalis::store
