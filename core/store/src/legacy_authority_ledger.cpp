/*
 * Converts two ledgers, legacy intent authority events and marker predecessors, together with
 * their single metadata row, between SQLite and typed structs, and checks them. Each event or
 * predecessor carries the digest of the one before it plus its own digest over its fields and the
 * store's two ids; the metadata row holds both chain heads and an attestation digest over its
 * other fields. Reading has two stages: the decoders reject malformed columns, then the verify
 * functions test cross-field rules and recompute digests. Writers store digests as given, so a row
 * has to be hashed before it is inserted. The metadata should be verified first, since the
 * predecessor checks take the store ids, counts and chain head from it.
 */
#include <set>
#include <utility>
#include <variant>

#include "ledger_primitives.hpp"
#include "legacy_authority.hpp"
#include "norvalis/outbox/rules.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

// The label is the first argument to domain_sha256_hex, which keeps the three kinds of digest
// apart even if their field lists were equal. Changing a label changes the digests computed with
// it, so rows already stored would fail verification.
constexpr std::string_view kEventHashLabel = "legacy-outbox-journal-authority-event-v1";
constexpr std::string_view kPredecessorHashLabel = "legacy-outbox-marker-predecessor-v1";
constexpr std::string_view kAttestationHashLabel = "legacy-outbox-journal-authority-attestation-v1";
constexpr std::string_view kEventInvalid = "v14 event identity, reservation, or hash is invalid";
constexpr std::string_view kPredecessorInvalid = "marker predecessor identity or hash is invalid";
constexpr std::string_view kMetaInconsistent = "v14 metadata is internally inconsistent";

// This order is a contract: the SELECT and the INSERT both use it, the event decoder reads by
// position 0 to 11, and the INSERT binds ?1 to ?12 in the same sequence. Moving a column means
// changing all of them together.
constexpr std::string_view kEventColumns =
    "sequence, intent_id, authority_state, reservation_json, reservation_sha256, command_sha256, outcome_sha256, "
    "receipt_sha256, effective_scope_known, effective_originating_scope, previous_event_sha256, event_sha256";

// Text form of a boolean for digest input; the inserts bind booleans through sql::flag instead.
// Altering these two strings would invalidate stored digests.
std::string_view flag(bool value) noexcept { return value ? "1" : "0"; }

// Accepts the exact words that legacy_authority_state_word writes. Anything else, including
// different letter case, yields nullopt, which the event decoder reports as a conversion error on
// column 2.
std::optional<LegacyAuthorityState> parse_state_word(std::string_view word) noexcept {
    if (word == "reserved") return LegacyAuthorityState::Reserved;
    if (word == "mentioned") return LegacyAuthorityState::Mentioned;
    if (word == "terminal_no_artifact") return LegacyAuthorityState::TerminalNoArtifact;
    return std::nullopt;
}

// Wraps a parse failure in a conversion error that carries the column index, so a bad key is
// reported like any other unreadable column.
std::expected<std::uint64_t, SqlError> key_column(int column, std::string_view text) {
    auto value = parse_u64_key(kLegacyAuthorityKind, text);
    if (!value) return std::unexpected(SqlError::conversion(column, "TEXT", std::move(value.error())));
    return *value;
}

// Decodes the JSON into a struct but does not check that the text is canonical; the verify
// functions do that later. On failure the decoder's message is kept and tied to the column.
std::expected<LegacyOutboxReservationAuthority, SqlError> reservation_column(int column, std::string_view text) {
    auto decoded = decode_reservation_authority(text);
    if (!decoded) return std::unexpected(SqlError::conversion(column, "TEXT", decoded.error().message));
    return std::move(*decoded);
}

std::expected<void, SqlError> read_text(const sql::Row& row, int column, std::string& out) {
    return sql::Columns(row).text(column, out).result();
}

// The reservation's canonical text and hash must be exactly the stored ones.
std::expected<bool, StoreError> stored_reservation_matches(const LegacyOutboxReservationAuthority& reservation,
                                                           std::string_view json, std::string_view sha256) {
    // Encoding the struct again catches text that decodes to the same values but is spelled
    // differently, for instance with extra spaces. A mismatch returns false, while a failure to
    // encode returns an error, so callers have to handle both.
    auto canonical = canonical_reservation_authority_json(reservation);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return *canonical == json && reservation_authority_text_hash(*canonical) == sha256;
}

}  // namespace

// These words are stored in the authority_state column and also enter the event digest, so
// renaming one breaks both the parsing and the hashes of existing rows. parse_state_word has to
// stay in step.
std::string_view legacy_authority_state_word(LegacyAuthorityState state) noexcept {
    switch (state) {
        case LegacyAuthorityState::Reserved: return "reserved";
        case LegacyAuthorityState::Mentioned: return "mentioned";
        case LegacyAuthorityState::TerminalNoArtifact: return "terminal_no_artifact";
    }
    return "mentioned";
}

// ---------------------------------------------------------------------------
// Hashes

std::string legacy_authority_event_hash(const LegacyAuthorityEvent& event, std::string_view store_instance_id,
                                        std::string_view store_lineage_id) {
    // The digest takes the same key text that the insert stores for the sequence, not the binary
    // number.
    const std::string sequence = format_u64_key(event.sequence);
    // The order of the fields is part of the digest. The reservation JSON is left out because its
    // hash stands for it, and verification ties the two together. An absent scope always
    // contributes "none", so the flag before it is what separates unknown ("0", "none") from known
    // but absent ("1", "none").
    return domain_sha256_hex(
        kEventHashLabel,
        {store_instance_id, store_lineage_id, sequence, event.intent_id,
         legacy_authority_state_word(event.authority_state),
         event.reservation_sha256 ? std::string_view(*event.reservation_sha256) : "none", event.command_sha256,
         event.outcome_sha256, event.receipt_sha256, flag(event.effective_scope_known),
         event.effective_originating_scope ? std::string_view(*event.effective_originating_scope) : "none",
         event.previous_event_sha256});
}

// Works on its own copy and overwrites whatever event_sha256 held. All other hashed fields,
// previous_event_sha256 included, must be final before this call, because a later change to any of
// them makes verify_legacy_authority_event fail.
LegacyAuthorityEvent seal_legacy_authority_event(LegacyAuthorityEvent event, std::string_view store_instance_id,
                                                 std::string_view store_lineage_id) {
    event.event_sha256 = legacy_authority_event_hash(event, store_instance_id, store_lineage_id);
    return event;
}

// Leaves out predecessor_sha256, which is the result, and reservation_json, which
// verify_marker_predecessor compares with the canonical text and its hash. Including the previous
// predecessor's digest means that altering an early row changes the digest expected of each later
// one.
std::string marker_predecessor_hash(const MarkerPredecessor& predecessor, std::string_view store_instance_id,
                                    std::string_view store_lineage_id) {
    const std::string ordinal = format_u64_key(predecessor.predecessor_ordinal);
    const std::string revision = format_u64_key(predecessor.introduced_materialized_revision);
    return domain_sha256_hex(kPredecessorHashLabel,
                             {store_instance_id, store_lineage_id, ordinal, predecessor.intent_id,
                              predecessor.reservation_sha256, predecessor.marker_prefix_sha256, revision,
                              predecessor.introduced_materialized_sha256, predecessor.previous_predecessor_sha256});
}

// Covers the metadata fields except attestation_sha256 itself, so it must be recomputed after any
// of them changes and before the row is inserted. A missing cutoff is hashed as "none" but stored
// as NULL.
std::string legacy_authority_attestation_hash(const LegacyAuthorityMeta& meta) {
    const std::string projected = format_u64_key(meta.projected_through_sequence);
    const std::string cutoff = meta.cutoff_sequence ? format_u64_key(*meta.cutoff_sequence) : std::string("none");
    const std::string event_count = format_u64_key(meta.event_count);
    const std::string high_water = format_u64_key(meta.marker_predecessor_high_water);
    const std::string predecessor_count = format_u64_key(meta.marker_predecessor_count);
    const std::string cutoff_ordinal = format_u64_key(meta.legacy_receipt_projection_cutoff_ordinal);
    return domain_sha256_hex(kAttestationHashLabel,
                             {meta.store_instance_id, meta.store_lineage_id, projected, cutoff, event_count,
                              flag(meta.history_complete), flag(meta.retirement_frozen), meta.event_chain_head_sha256,
                              high_water, predecessor_count, meta.marker_predecessor_chain_head_sha256, cutoff_ordinal,
                              meta.legacy_receipt_projection_cutoff_root_sha256, meta.v9_attestation_sha256});
}

// ---------------------------------------------------------------------------
// Row readers

std::expected<LegacyAuthorityEvent, SqlError> decode_legacy_authority_event_row(const sql::Row& row) {
    // Positions follow kEventColumns. Decoding settles types and the form of some columns; whether
    // the fields agree with each other and with the digest is left to
    // verify_legacy_authority_event.
    LegacyAuthorityEvent out;
    std::string sequence;
    std::string state;
    if (auto ok = read_text(row, 0, sequence); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = read_text(row, 1, out.intent_id); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = read_text(row, 2, state); !ok) return std::unexpected(std::move(ok.error()));
    auto reservation_json = row.optional_text(3);
    if (!reservation_json) return std::unexpected(std::move(reservation_json.error()));
    out.reservation_json = std::move(*reservation_json);
    auto reservation_sha256 = row.optional_text(4);
    if (!reservation_sha256) return std::unexpected(std::move(reservation_sha256.error()));
    out.reservation_sha256 = std::move(*reservation_sha256);
    auto known = row.integer(8);
    if (!known) return std::unexpected(std::move(known.error()));
    // Values other than 0 and 1 are refused instead of being folded into a boolean; otherwise a
    // stored 2 would quietly become false on the line that sets the field.
    if (*known != 0 && *known != 1) {
        return std::unexpected(SqlError::conversion(8, "INTEGER", std::string("invalid effective scope discriminant")));
    }
    out.effective_scope_known = *known == 1;

    auto scope = row.optional_text(9);
    if (!scope) return std::unexpected(std::move(scope.error()));
    // NULL is allowed here and leaves the scope empty. The fingerprint check applies to a scope
    // that is present, and verification later decides whether its absence fits the other fields.
    if (*scope && !outbox::is_auth_scope_fingerprint(**scope)) {
        return std::unexpected(
            SqlError::conversion(9, "TEXT", outbox::OutboxError::invalid_field("auth_scope_fingerprint").message()));
    }
    out.effective_originating_scope = std::move(*scope);

    // Without JSON the reservation stays unset, which verification accepts for a mentioned event
    // alone.
    if (out.reservation_json) {
        auto reservation = reservation_column(3, *out.reservation_json);
        if (!reservation) return std::unexpected(std::move(reservation.error()));
        out.reservation = std::move(*reservation);
    }

    // The sequence is read first but parsed after the scope and reservation, so a row with a bad
    // sequence and a bad scope reports column 9, not column 0. Reordering these steps changes
    // which error callers see.
    auto parsed_sequence = key_column(0, sequence);
    if (!parsed_sequence) return std::unexpected(std::move(parsed_sequence.error()));
    out.sequence = *parsed_sequence;
    if (!is_lowercase_sha256_hex(out.intent_id)) {
        return std::unexpected(SqlError::conversion(1, "TEXT", std::string("invalid intent_id")));
    }
    auto parsed_state = parse_state_word(state);
    if (!parsed_state)
        return std::unexpected(SqlError::conversion(2, "TEXT", legacy_corrupt("event authority state is invalid")));
    out.authority_state = *parsed_state;

    // Pairs each remaining column with the member it fills; the gaps at 8 and 9 are the flag and
    // scope handled above. The digests are copied without a look at their form, which
    // verify_legacy_authority_event checks.
    const std::pair<int, std::string LegacyAuthorityEvent::*> texts[] = {
        {5, &LegacyAuthorityEvent::command_sha256}, {6, &LegacyAuthorityEvent::outcome_sha256},
        {7, &LegacyAuthorityEvent::receipt_sha256}, {10, &LegacyAuthorityEvent::previous_event_sha256},
        {11, &LegacyAuthorityEvent::event_sha256},
    };
    for (const auto& [column, field] : texts) {
        if (auto ok = read_text(row, column, out.*field); !ok) return std::unexpected(std::move(ok.error()));
    }
    return out;
}

// Expects nine columns: ordinal, intent id, reservation JSON, reservation hash, marker prefix,
// revision, materialized hash, previous digest, own digest. Queries that use this decoder must
// select them in that order. Unlike an event, a predecessor must have a reservation, so its JSON
// is read as required text.
std::expected<MarkerPredecessor, SqlError> decode_marker_predecessor_row(const sql::Row& row) {
    MarkerPredecessor out;
    std::string ordinal;
    if (auto ok = read_text(row, 0, ordinal); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = read_text(row, 1, out.intent_id); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = read_text(row, 2, out.reservation_json); !ok) return std::unexpected(std::move(ok.error()));
    auto reservation = reservation_column(2, out.reservation_json);
    if (!reservation) return std::unexpected(std::move(reservation.error()));
    out.reservation = std::move(*reservation);
    auto parsed_ordinal = key_column(0, ordinal);
    if (!parsed_ordinal) return std::unexpected(std::move(parsed_ordinal.error()));
    out.predecessor_ordinal = *parsed_ordinal;
    if (!is_lowercase_sha256_hex(out.intent_id)) {
        return std::unexpected(SqlError::conversion(1, "TEXT", std::string("invalid intent_id")));
    }
    // Column 4 is read ahead of column 3, so when neither can be read the error names column 4.
    if (auto ok = read_text(row, 4, out.marker_prefix_sha256); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = read_text(row, 3, out.reservation_sha256); !ok) return std::unexpected(std::move(ok.error()));
    std::string revision;
    if (auto ok = read_text(row, 5, revision); !ok) return std::unexpected(std::move(ok.error()));
    auto parsed_revision = key_column(5, revision);
    if (!parsed_revision) return std::unexpected(std::move(parsed_revision.error()));
    out.introduced_materialized_revision = *parsed_revision;
    if (auto ok = read_text(row, 6, out.introduced_materialized_sha256); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = read_text(row, 7, out.previous_predecessor_sha256); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = read_text(row, 8, out.predecessor_sha256); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Turns the bound into stored key text before the lookup. The decoder passed along does not
// recompute the digest, so a caller that relies on the event still has to run
// verify_legacy_authority_event.
std::expected<std::optional<LegacyAuthorityEvent>, StoreError> read_latest_legacy_authority_event(
    sqlite3* db, std::string_view intent_id, std::uint64_t bound) {
    return read_legacy_authority_event_row(db, intent_id, format_u64_key(bound), decode_legacy_authority_event_row);
}

std::expected<std::optional<MarkerPredecessor>, StoreError> read_marker_predecessor_by_intent(
    sqlite3* db, std::string_view intent_id) {
    return read_marker_predecessor_row_by_intent(db, intent_id, decode_marker_predecessor_row);
}

// Ordinals are stored as key text, so the number is formatted before it is compared. An empty
// optional means there is no such row, which is kept distinct from a read error.
std::expected<std::optional<MarkerPredecessor>, StoreError> read_marker_predecessor_by_ordinal(sqlite3* db,
                                                                                               std::uint64_t ordinal) {
    return read_marker_predecessor_row_by_ordinal(db, format_u64_key(ordinal), decode_marker_predecessor_row);
}

// Sequences are bound and read as text, so this order matches numeric order as long as
// format_u64_key yields text that sorts like the numbers. To notice a table that is too long, pass
// one more than the permitted count; SQLite treats a negative limit as no limit.
std::expected<std::vector<LegacyAuthorityEvent>, StoreError> read_legacy_authority_events(sqlite3* db,
                                                                                          std::int64_t limit) {
    return sql::query_all(db,
                          "SELECT " + std::string(kEventColumns) +
                              " FROM outbox_legacy_intent_authority_events ORDER BY sequence ASC LIMIT ?1",
                          {limit}, decode_legacy_authority_event_row);
}

// Stores the event exactly as given, with no sealing or verification. Pass it through
// seal_legacy_authority_event first, or the stored digest will not match the fields when the row
// is read back.
std::expected<void, StoreError> insert_legacy_authority_event(sqlite3* db, const LegacyAuthorityEvent& event) {
    const std::string sequence = format_u64_key(event.sequence);
    // The values below must stay in kEventColumns order. Swapping two digests would still bind
    // without complaint and would show up only when the event is verified.
    auto inserted = sql::execute(db,
                                 "INSERT INTO outbox_legacy_intent_authority_events (" + std::string(kEventColumns) +
                                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                                 {
                                     sequence,
                                     event.intent_id,
                                     legacy_authority_state_word(event.authority_state),
                                     sql::text_or_null(event.reservation_json),
                                     sql::text_or_null(event.reservation_sha256),
                                     event.command_sha256,
                                     event.outcome_sha256,
                                     event.receipt_sha256,
                                     sql::flag(event.effective_scope_known),
                                     sql::text_or_null(event.effective_originating_scope),
                                     event.previous_event_sha256,
                                     event.event_sha256,
                                 });
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

// Writes the row under the fixed singleton value 1. The attestation is taken from the struct, so
// it has to be computed beforehand. Counts are bound as signed integers, and the reader refuses
// negative ones, while sequences, ordinals and the high water are bound as key text.
std::expected<void, StoreError> insert_legacy_authority_meta(sqlite3* db, const LegacyAuthorityMeta& meta) {
    const std::string projected = format_u64_key(meta.projected_through_sequence);
    const std::optional<std::string> cutoff =
        meta.cutoff_sequence ? std::optional<std::string>(format_u64_key(*meta.cutoff_sequence)) : std::nullopt;
    const std::string high_water = format_u64_key(meta.marker_predecessor_high_water);
    const std::string cutoff_ordinal = format_u64_key(meta.legacy_receipt_projection_cutoff_ordinal);
    auto inserted =
        sql::execute(db,
                     "INSERT INTO outbox_legacy_intent_authority_meta (singleton, store_instance_id, store_lineage_id, "
                     "projected_through_sequence, cutoff_sequence, event_count, history_complete, retirement_frozen, "
                     "event_chain_head_sha256, marker_predecessor_high_water, marker_predecessor_count, "
                     "marker_predecessor_chain_head_sha256, legacy_receipt_projection_cutoff_ordinal, "
                     "legacy_receipt_projection_cutoff_root_sha256, v9_attestation_sha256, attestation_sha256) "
                     "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                     {
                         meta.store_instance_id,
                         meta.store_lineage_id,
                         projected,
                         sql::text_or_null(cutoff),
                         static_cast<std::int64_t>(meta.event_count),
                         sql::flag(meta.history_complete),
                         sql::flag(meta.retirement_frozen),
                         meta.event_chain_head_sha256,
                         high_water,
                         static_cast<std::int64_t>(meta.marker_predecessor_count),
                         meta.marker_predecessor_chain_head_sha256,
                         cutoff_ordinal,
                         meta.legacy_receipt_projection_cutoff_root_sha256,
                         meta.v9_attestation_sha256,
                         meta.attestation_sha256,
                     });
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

// ---------------------------------------------------------------------------
// Checks

std::expected<void, StoreError> verify_legacy_authority_event(const LegacyAuthorityEvent& event,
                                                              std::string_view store_instance_id,
                                                              std::string_view store_lineage_id) {
    // No reservation and the mentioned state go together. An event without a reservation must be
    // mentioned and carry neither JSON nor hash, and the other branch refuses a mentioned event
    // that has one.
    if (!event.reservation) {
        if (event.authority_state != LegacyAuthorityState::Mentioned || event.reservation_json ||
            event.reservation_sha256) {
            return legacy_fail(kEventInvalid);
        }
    } else {
        if (event.authority_state == LegacyAuthorityState::Mentioned) return legacy_fail(kEventInvalid);
        if (auto ok = verify_legacy_reservation_authority(*event.reservation, event.intent_id); !ok) return ok;
        // The empty defaults merely let the comparison run when a column is absent; the explicit
        // presence tests below are what reject that case. An encoding failure is passed on as its
        // own error and is not reported as an invalid event.
        auto matches = stored_reservation_matches(*event.reservation, event.reservation_json.value_or(""),
                                                  event.reservation_sha256.value_or(""));
        if (!matches) return std::unexpected(std::move(matches.error()));
        if (!event.reservation_json || !event.reservation_sha256 || !*matches) return legacy_fail(kEventInvalid);
    }
    // Event sequences start at 1, so zero is never a stored event.
    if (event.sequence == 0) return legacy_fail(kEventInvalid);
    // An unknown scope allows neither a reservation nor a scope value. A known scope must equal
    // the reservation's own when there is one. A mentioned event with a known scope passes with or
    // without a scope value, as it has no reservation to compare with.
    if (!event.effective_scope_known) {
        if (event.reservation || event.effective_originating_scope) return legacy_fail(kEventInvalid);
    } else if (event.reservation &&
               event.reservation->effective_originating_scope != event.effective_originating_scope) {
        return legacy_fail(kEventInvalid);
    }
    for (const std::string* digest : {&event.command_sha256, &event.outcome_sha256, &event.receipt_sha256,
                                      &event.previous_event_sha256, &event.event_sha256}) {
        if (!is_lowercase_sha256_hex(*digest)) return legacy_fail(kEventInvalid);
    }
    // The store ids are part of the digest, so an event copied from a store with other ids fails
    // even if its fields agree with each other. This call sees one event: it checks the form of
    // previous_event_sha256 but cannot compare it with the event before.
    if (event.event_sha256 != legacy_authority_event_hash(event, store_instance_id, store_lineage_id)) {
        return legacy_fail(kEventInvalid);
    }
    return {};
}

std::expected<void, StoreError> verify_marker_predecessor(const MarkerPredecessor& predecessor,
                                                          const LegacyAuthorityMeta& meta) {
    // Ties the reservation to the row's intent id before anything else is compared. The meta
    // argument supplies the store ids for the digest, so it should already have passed
    // check_legacy_authority_meta_row.
    if (auto ok = verify_legacy_reservation_authority(predecessor.reservation, predecessor.intent_id); !ok) return ok;
    auto canonical = canonical_reservation_authority_json(predecessor.reservation);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // Ordinals start at 1, and a predecessor is accepted only with a version 2 reservation whose
    // stored text is already canonical.
    if (predecessor.predecessor_ordinal == 0 || predecessor.reservation.version != 2 ||
        predecessor.reservation_json != *canonical) {
        return legacy_fail(kPredecessorInvalid);
    }
    if (predecessor.reservation_sha256 != reservation_authority_text_hash(*canonical))
        return legacy_fail(kPredecessorInvalid);
    // The marker prefix is held twice, in its own column and inside the reservation. Both copies
    // must agree, because the digest takes the column's value.
    if (predecessor.reservation.marker_prefix_sha256 != predecessor.marker_prefix_sha256 ||
        !is_lowercase_sha256_hex(predecessor.marker_prefix_sha256)) {
        return legacy_fail(kPredecessorInvalid);
    }
    if (predecessor.introduced_materialized_revision == 0 ||
        !is_lowercase_sha256_hex(predecessor.introduced_materialized_sha256) ||
        !is_lowercase_sha256_hex(predecessor.previous_predecessor_sha256) ||
        !is_lowercase_sha256_hex(predecessor.predecessor_sha256)) {
        return legacy_fail(kPredecessorInvalid);
    }
    if (predecessor.predecessor_sha256 !=
        marker_predecessor_hash(predecessor, meta.store_instance_id, meta.store_lineage_id)) {
        return legacy_fail(kPredecessorInvalid);
    }
    return {};
}

std::expected<void, StoreError> check_marker_predecessor_materialization(const MarkerPredecessor& predecessor,
                                                                         const OutboxJournalMeta& journal) {
    // Suppose the journal is at revision 7. A predecessor introduced at 6 passes whatever its
    // hash, one introduced at 7 passes only if its hash equals the journal's current one, and one
    // at 8 fails because the journal has not reached it.
    const bool bound = predecessor.introduced_materialized_revision < journal.materialized_revision ||
                       (predecessor.introduced_materialized_revision == journal.materialized_revision &&
                        predecessor.introduced_materialized_sha256 == journal.materialized_sha256);
    return corrupt_unless(bound, kLegacyAuthorityKind, "marker predecessor is not bound to a prior materialized state");
}

namespace {
// The row at the metadata's high water, when there is one, must be a valid
// predecessor heading the chain.
std::expected<void, StoreError> check_latest_marker_predecessor(const std::optional<MarkerPredecessor>& latest,
                                                                const LegacyAuthorityMeta& meta) {
    // Ordinals start at 1, so a high water of zero means an empty chain and the row passed in is
    // ignored.
    if (meta.marker_predecessor_high_water == 0) return {};
    if (!latest) return legacy_fail("latest marker predecessor row is missing");
    if (auto ok = verify_marker_predecessor(*latest, meta); !ok) return ok;
    // Compares the newest row with the recorded head and does not follow the links below it;
    // verify_marker_predecessors walks the full chain.
    return corrupt_unless(latest->predecessor_sha256 == meta.marker_predecessor_chain_head_sha256, kLegacyAuthorityKind,
                          "marker predecessor chain head disagrees with metadata");
}
}  // namespace

std::expected<void, StoreError> verify_latest_marker_predecessor(sqlite3* db, const LegacyAuthorityMeta& meta) {
    // Returns before touching the database when the chain is empty.
    if (meta.marker_predecessor_high_water == 0) return {};
    auto latest = read_marker_predecessor_by_ordinal(db, meta.marker_predecessor_high_water);
    if (!latest) return std::unexpected(std::move(latest.error()));
    return check_latest_marker_predecessor(*latest, meta);
}

std::expected<void, StoreError> verify_latest_marker_predecessor(sqlite3* db, const LegacyAuthorityMeta& meta,
                                                                 const OutboxJournalMeta& journal) {
    auto latest = read_marker_predecessor_by_ordinal(db, meta.marker_predecessor_high_water);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (auto ok = check_latest_marker_predecessor(*latest, meta); !ok) return ok;
    // A missing row gets this far only when the high water is zero, since the check above fails
    // otherwise. Without this return the next line would dereference an empty optional.
    if (!*latest) return {};
    return check_marker_predecessor_materialization(**latest, journal);
}

// Walks the chain from its first row and returns the predecessors keyed by intent id. One bad row
// fails the whole call, so a caller never receives a partial map.
std::expected<std::map<std::string, MarkerPredecessor>, StoreError> verify_marker_predecessors(
    sqlite3* db, const LegacyAuthorityMeta& meta, const OutboxJournalMeta& journal) {
    // Asks for one row beyond the maximum, so an oversized table is detected without loading all
    // of it.
    auto read = sql::query_all(db, kMarkerPredecessorsInOrderSql,
                               {static_cast<std::int64_t>(kMaxLegacyAuthorityRows + 1)}, decode_marker_predecessor_row);
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<MarkerPredecessor>& rows = *read;
    if (rows.size() > kMaxLegacyAuthorityRows || rows.size() != meta.marker_predecessor_count) {
        return legacy_fail("marker predecessor cardinality disagrees with metadata");
    }
    std::map<std::string, MarkerPredecessor> out;
    // The walk expects ordinal 1 linked to kZeroDigest, then ordinal 2 linked to the digest of row
    // 1, and so on. If rows 1 and 3 were present without 2, row 3 would arrive while 2 is expected
    // and be refused.
    std::uint64_t expected = 1;
    std::string previous(kZeroDigest);
    for (MarkerPredecessor& row : rows) {
        if (auto ok = verify_marker_predecessor(row, meta); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = check_marker_predecessor_materialization(row, journal); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        // An intent may appear once in the chain. A second row for it would be dropped by emplace,
        // so it is treated as corruption here instead.
        if (row.predecessor_ordinal != expected || row.previous_predecessor_sha256 != previous ||
            out.contains(row.intent_id)) {
            return legacy_fail("marker predecessor chain is discontinuous or ambiguous");
        }
        // The addition is checked, so the counter reports an error rather than wrapping round to
        // zero.
        auto next = add_or_corrupt(expected, 1, kLegacyAuthorityKind,
                                   "marker predecessor ordinal overflowed during validation");
        if (!next) return std::unexpected(std::move(next.error()));
        expected = *next;
        // The digest and the intent id are copied out before the row is moved into the map,
        // because the moved-from row can no longer be relied on for either.
        previous = row.predecessor_sha256;
        std::string intent_id = row.intent_id;
        out.emplace(std::move(intent_id), std::move(row));
    }
    // With no rows, previous is still kZeroDigest, so an empty chain passes only if the metadata
    // records that same head.
    if (previous != meta.marker_predecessor_chain_head_sha256) {
        return legacy_fail("marker predecessor chain head disagrees with metadata");
    }
    return out;
}

std::expected<LegacyAuthorityMeta, StoreError> check_legacy_authority_meta_row(const LegacyAuthorityMetaRow& row) {
    // The unsigned cast covers both ends of the range in one comparison: -1 becomes
    // 18446744073709551615 and fails, as does 2.
    const auto is_flag = [](std::int64_t v) { return static_cast<std::uint64_t>(v) <= 1; };
    if (!is_flag(row.history_complete) || !is_flag(row.retirement_frozen)) {
        return legacy_fail("v14 metadata discriminants are invalid");
    }
    // Both counts are tested while still signed. After the casts below, -1 would look like a huge
    // valid count.
    if (row.event_count < 0) return legacy_fail("v14 event count is invalid");
    if (row.marker_predecessor_count < 0) return legacy_fail("v14 marker predecessor count is invalid");

    LegacyAuthorityMeta meta;
    auto projected = parse_u64_key("legacy authority projected sequence", row.projected_through_sequence);
    if (!projected) return std::unexpected(std::move(projected.error()));
    meta.projected_through_sequence = *projected;
    // A NULL cutoff leaves the optional empty, which the consistency test accepts only while
    // retirement is not frozen.
    if (row.cutoff_sequence) {
        auto cutoff = parse_u64_key("legacy authority cutoff sequence", *row.cutoff_sequence);
        if (!cutoff) return std::unexpected(std::move(cutoff.error()));
        meta.cutoff_sequence = *cutoff;
    }
    auto high_water = parse_u64_key("legacy marker predecessor high water", row.marker_predecessor_high_water);
    if (!high_water) return std::unexpected(std::move(high_water.error()));
    meta.marker_predecessor_high_water = *high_water;
    auto cutoff_ordinal =
        parse_u64_key("legacy receipt projection cutoff ordinal", row.legacy_receipt_projection_cutoff_ordinal);
    if (!cutoff_ordinal) return std::unexpected(std::move(cutoff_ordinal.error()));
    meta.legacy_receipt_projection_cutoff_ordinal = *cutoff_ordinal;

    // All fields are filled in before the consistency test, because the attestation is recomputed
    // from the finished struct.
    meta.store_instance_id = row.store_instance_id;
    meta.store_lineage_id = row.store_lineage_id;
    meta.event_count = static_cast<std::uint64_t>(row.event_count);
    meta.history_complete = row.history_complete == 1;
    meta.retirement_frozen = row.retirement_frozen == 1;
    meta.event_chain_head_sha256 = row.event_chain_head_sha256;
    meta.marker_predecessor_count = static_cast<std::uint64_t>(row.marker_predecessor_count);
    meta.marker_predecessor_chain_head_sha256 = row.marker_predecessor_chain_head_sha256;
    meta.legacy_receipt_projection_cutoff_root_sha256 = row.legacy_receipt_projection_cutoff_root_sha256;
    meta.v9_attestation_sha256 = row.v9_attestation_sha256;
    meta.attestation_sha256 = row.attestation_sha256;

    // A cutoff exists exactly when retirement is frozen, and projection may not pass it. Ordinals
    // run from 1 without gaps, so the high water equals the count: 3 against 2 fails. An empty
    // chain has kZeroDigest as its head, and the cutoff root is kZeroDigest exactly when the
    // cutoff ordinal is zero. The attestation comes last, so it is computed only once the cheaper
    // tests have passed.
    const bool consistent =
        meta.cutoff_sequence.has_value() == meta.retirement_frozen && meta.event_count <= kMaxLegacyAuthorityRows &&
        (!meta.cutoff_sequence || meta.projected_through_sequence <= *meta.cutoff_sequence) &&
        is_lowercase_sha256_hex(meta.event_chain_head_sha256) &&
        meta.marker_predecessor_high_water == meta.marker_predecessor_count &&
        meta.marker_predecessor_count <= kMaxLegacyAuthorityRows &&
        is_lowercase_sha256_hex(meta.marker_predecessor_chain_head_sha256) &&
        (meta.marker_predecessor_count != 0 || meta.marker_predecessor_chain_head_sha256 == kZeroDigest) &&
        is_lowercase_sha256_hex(meta.legacy_receipt_projection_cutoff_root_sha256) &&
        ((meta.legacy_receipt_projection_cutoff_root_sha256 == kZeroDigest) ==
         (meta.legacy_receipt_projection_cutoff_ordinal == 0)) &&
        is_lowercase_sha256_hex(meta.v9_attestation_sha256) && is_lowercase_sha256_hex(meta.attestation_sha256) &&
        (meta.event_count != 0 || meta.event_chain_head_sha256 == kZeroDigest) &&
        meta.attestation_sha256 == legacy_authority_attestation_hash(meta);
    // One message covers all of these rules, so it does not tell which of them failed.
    if (!consistent) return legacy_fail(kMetaInconsistent);
    return meta;
}

// Checks the metadata row on its own; comparing it with the stored predecessors is the work of the
// functions above. A missing row is an error here, not an empty ledger.
std::expected<LegacyAuthorityMeta, StoreError> verify_legacy_authority_meta(sqlite3* db) {
    auto row = read_legacy_authority_meta_row(db);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return legacy_fail("v14 metadata row is missing");
    return check_legacy_authority_meta_row(**row);
}

}  // namespace norvalis::store
