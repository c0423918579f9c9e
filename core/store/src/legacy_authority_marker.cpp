/*
 * Checks the index definition behind the legacy authority ledger and confirms that a tokenless
 * marker in the outbox state still agrees with its separately stored predecessor row.
 * verify_materialized_marker first collects the marker, the ledger metadata and the predecessor
 * and compares hashes. It then builds an authority from the current state and passes it with the
 * predecessor's reservation to check_materialized_marker_scope. That function tolerates a changed
 * scope only when the intent's latest ledger event accounts for it.
 */
#include <utility>
#include <vector>

#include "ledger_common.hpp"
#include "legacy_authority.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "sql.hpp"

namespace norvalis::store {

namespace {

using ledger_common::outbox_error;

constexpr std::string_view kFixedKeyIndexSql =
    "CREATE INDEX outbox_legacy_intent_authority_intent_sequence\n"
    "        ON outbox_legacy_intent_authority_events(intent_id, sequence DESC)";

}  // namespace

// Compares the pieces between white space rather than the raw text. Letter case and quoting still
// count, and writing `intent_id,sequence` without its space joins two pieces and fails the match.
bool is_fixed_key_index_sql(std::string_view sql) {
    return support::split_at_unicode_white_space(sql) == support::split_at_unicode_white_space(kFixedKeyIndexSql);
}

std::expected<void, StoreError> check_fixed_key_index(sqlite3* db) {
    // No row and a NULL text are both a missing index.
    auto index = sql::query_optional(db, "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?1",
                                     {"outbox_legacy_intent_authority_intent_sequence"},
                                     [](const sql::Row& row) { return row.optional_text(0); });
    if (!index) return std::unexpected(std::move(index.error()));
    // The stars unwrap the expected, the row and the text in that order, so the SQL is compared
    // only once both the row and its text exist.
    if (!*index || !**index || !is_fixed_key_index_sql(***index)) {
        return legacy_fail("v14 fixed-key intent index is missing or noncanonical");
    }
    return {};
}

std::expected<void, StoreError> check_materialized_marker_scope(
    sqlite3* db, const LegacyAuthorityMeta& meta, std::string_view intent_id,
    const LegacyOutboxReservationAuthority& predecessor_reservation,
    const LegacyOutboxReservationAuthority& marker_authority) {
    // Scope is the one field that may still differ after this test: same_reservation_facts leaves
    // it out, while version and prefix hash are compared here by hand.
    if (predecessor_reservation.version != 2 || marker_authority.version != 2 ||
        predecessor_reservation.marker_prefix_sha256 != marker_authority.marker_prefix_sha256 ||
        !same_reservation_facts(predecessor_reservation, marker_authority)) {
        return legacy_fail("materialized marker identity disagrees with its independent predecessor");
    }
    if (predecessor_reservation.effective_originating_scope == marker_authority.effective_originating_scope) return {};
    // The scope was attached after the marker: the ledger must hold that attachment.
    const std::uint64_t cutoff = meta.cutoff_sequence.value_or(meta.projected_through_sequence);
    auto latest = read_latest_legacy_authority_event(db, intent_id, cutoff);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (!*latest) return legacy_fail("post-marker scope lacks its exact v14 attachment authority");
    const LegacyAuthorityEvent& event = **latest;
    if (auto ok = verify_legacy_authority_event(event, meta.store_instance_id, meta.store_lineage_id); !ok) return ok;
    // With a predecessor that has no scope and a marker now scoped S, an event with scope S and
    // the same facts passes. An event with scope T, or without a reservation, fails.
    if (!event.effective_scope_known ||
        event.effective_originating_scope != marker_authority.effective_originating_scope || !event.reservation ||
        !same_reservation_facts(*event.reservation, predecessor_reservation)) {
        return legacy_fail("post-marker scope does not descend from one exact attachment event");
    }
    return {};
}

std::expected<LegacyOutboxReservationAuthority, StoreError> verify_materialized_marker(sqlite3* db,
                                                                                       const OutboxJournalMeta& journal,
                                                                                       const outbox::OutboxState& state,
                                                                                       const std::string& intent_id) {
    auto markers = outbox::collect_tokenless_legacy_markers(state);
    if (!markers) return std::unexpected(outbox_error(markers.error()));
    auto meta = verify_legacy_authority_meta(db);
    if (!meta) return std::unexpected(std::move(meta.error()));
    auto found = read_marker_predecessor_by_intent(db, intent_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(StoreError::legacy_outbox_reconciliation_mismatch());
    const MarkerPredecessor& predecessor = **found;
    if (auto ok = verify_marker_predecessor(predecessor, *meta); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_marker_predecessor_materialization(predecessor, journal); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    const auto marker = markers->find(intent_id);
    // An intent absent from the markers gives the same mismatch error as one whose hash differs.
    if (marker == markers->end() || marker->second != predecessor.marker_prefix_sha256) {
        return std::unexpected(StoreError::legacy_outbox_reconciliation_mismatch());
    }

    auto tokenless = outbox::tokenless_legacy_reservation_markers(state, intent_id);
    if (!tokenless) return std::unexpected(outbox_error(tokenless.error()));
    // Without a live marker for this intent the predecessor's own reservation is reused, so the
    // later comparison of facts and hash is of equal values and only the version and scope tests
    // can still fail.
    LegacyOutboxReservationAuthority authority =
        *tokenless ? reservation_authority_from_tokenless_marker(intent_id, **tokenless) : predecessor.reservation;
    // The scope is taken from the state as it is now, since it may have been attached after the
    // marker was recorded. A pending intent takes precedence over a receipt, and with neither the
    // authority keeps the scope it was built with.
    if (const outbox::IntentWire* pending = state.pending_intent(intent_id)) {
        authority.effective_originating_scope = pending->originating_scope;
    } else if (const outbox::ReceiptWire* receipt = state.receipt(intent_id)) {
        authority.effective_originating_scope = receipt->originating_scope;
    }
    if (auto ok = check_materialized_marker_scope(db, *meta, intent_id, predecessor.reservation, authority); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return authority;
}

}  // namespace norvalis::store
