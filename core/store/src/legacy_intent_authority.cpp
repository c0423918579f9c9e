/*
 * Fills the v14 ledger of authority events from command receipts and later verifies it against the
 * journal. Seeding projects each receipt into an event, seals it, links it to the one before by
 * hash, and finally writes metadata summing up the chain. Verification first binds that metadata
 * to the store, journal and receipt projection, then walks the events and projects again those
 * whose receipts are retained. Both walks carry the chain head, the last sequence and the latest
 * event per intent. Because they share one projection, changing its rules can make events already
 * stored fail verification.
 */
#include "legacy_intent_authority.hpp"

#include <map>
#include <utility>

#include "atomic_ledgers.hpp"
#include "instance.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/outbox/rules.hpp"
#include "receipt_projections.hpp"
#include "rotation_authority.hpp"
#include "snapshots.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

using ledger_common::outbox_error;

// Every field the projection sets, the reservation included.
bool same_projection(const LegacyAuthorityEvent& a, const LegacyAuthorityEvent& b) { return a == b; }

}  // namespace

// Confirms that the receipt cutoff in the metadata names an existing row of the receipt projection
// with the same root. Ordinal 0 stands for no row, and then the root has to be kZeroDigest.
std::expected<void, StoreError> verify_receipt_cutoff(sqlite3* db, const LegacyAuthorityMeta& meta) {
    auto projection = verify_receipt_projection_meta(db);
    if (!projection) return std::unexpected(std::move(projection.error()));
    // The cutoff may trail the projection but not run ahead of it: with a high water of 8, a
    // cutoff of 5 or 8 passes and 9 fails.
    if (projection->store_instance_id != meta.store_instance_id ||
        projection->store_lineage_id != meta.store_lineage_id ||
        meta.legacy_receipt_projection_cutoff_ordinal > projection->projection_high_water) {
        return legacy_fail("v14 receipt cutoff does not belong to the current v12 projection");
    }
    if (meta.legacy_receipt_projection_cutoff_ordinal == 0) {
        if (meta.legacy_receipt_projection_cutoff_root_sha256 != kZeroDigest) {
            return legacy_fail("empty v14 receipt cutoff has a nonempty root");
        }
        return {};
    }
    auto row = read_receipt_projection_row(db, format_u64_key(meta.legacy_receipt_projection_cutoff_ordinal));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return legacy_fail("v14 receipt cutoff row is missing");
    // The row is verified in its own right before its hash is compared, so a matching root alone
    // is not enough.
    if (auto ok = verify_projection_row(**row, *projection); !ok) return ok;
    if ((*row)->projection_sha256 != meta.legacy_receipt_projection_cutoff_root_sha256) {
        return legacy_fail("v14 receipt cutoff root disagrees with its v12 row");
    }
    return {};
}

// Recovers the reservation of an intent whose first event is an applied scope attachment, using
// the stored Start. An empty optional is not an error: it means there is no such proof, and the
// projection then records the intent as Mentioned with an unknown scope.
std::expected<std::optional<LegacyOutboxReservationAuthority>, StoreError> first_scope_attachment_authority(
    sqlite3* db, const outbox::OutboxCommandWire& command, const StoredOutboxCommandOutcome& outcome,
    const std::optional<LegacyAuthorityEvent>& previous) {
    const auto* attach = std::get_if<outbox::action::AttachOriginatingScopeBeforeCapture>(&command.action);
    // An intent with an earlier event is left to the projection, which works from that event
    // instead.
    if (previous || outcome.disposition != CommandOutcomeDisposition::Applied || attach == nullptr) {
        return std::optional<LegacyOutboxReservationAuthority>{};
    }
    auto row = find_start_by_intent(db, attach->intent_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<LegacyOutboxReservationAuthority>{};
    auto start = verify_atomic_start_commit(**row);
    if (!start) return std::unexpected(std::move(start.error()));
    const CanonicalStartRequest& request = start->request;
    // The intent id is derived again from the meeting and session, so the Start row is not taken
    // at its word about which intent it belongs to. The Start must also have had no scope, since
    // otherwise this attachment would not be the first.
    auto scope_id = outbox::local_scope_id(request.command.meeting_id, request.command.session.session_id);
    if (!scope_id) return std::unexpected(outbox_error(scope_id.error()));
    if (*scope_id != attach->intent_id || request.originating_scope) {
        return legacy_fail("first scope attachment does not match an unscoped canonical Start");
    }
    // The facts come from the Start and the scope from the attachment, giving the reservation as
    // it stands after the command.
    return reservation_authority_from_facts(attach->intent_id, request.command.meeting_id,
                                            request.command.session.session_id, request.expected_audio_file_name,
                                            request.created_at, attach->originating_scope);
}

// Returns the verified metadata, or an empty optional when migration 14 has not been applied,
// which callers take as nothing to verify. The events themselves are not walked here.
std::expected<std::optional<LegacyAuthorityMeta>, StoreError> check_legacy_authority_binding(
    sqlite3* db, const OutboxJournalMeta& journal) {
    auto applied = migration_applied(db, 14);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return std::optional<LegacyAuthorityMeta>{};
    if (auto ok = check_fixed_key_index(db); !ok) return std::unexpected(std::move(ok.error()));
    auto meta = verify_legacy_authority_meta(db);
    if (!meta) return std::unexpected(std::move(meta.error()));

    auto instance = read_store_instance_id(db);
    if (!instance) return std::unexpected(std::move(instance.error()));
    auto attestation = read_materialized_attestation_hash(db);
    if (!attestation) return std::unexpected(std::move(attestation.error()));
    const bool retired = journal.legacy_protocol_retired;
    // After retirement the journal's last sequence may lie beyond what the ledger covers, so the
    // head recorded at retirement is used.
    const std::uint64_t selected = retired ? journal.retirement_source_head_sequence : journal.last_sequence;
    // A live journal at sequence 12 needs no cutoff, complete history, and both the projected
    // sequence and the event count at 12. One retired at 12 needs a cutoff of 12, even if the
    // journal has since reached 20. If its history is incomplete, the last clause is skipped and
    // there may be fewer events. The has_value test has to precede the dereference of the cutoff.
    const bool bound =
        meta->store_instance_id == *instance && meta->store_lineage_id == journal.store_lineage_id &&
        meta->v9_attestation_sha256 == *attestation && meta->retirement_frozen == retired &&
        meta->cutoff_sequence.has_value() == retired &&
        (!retired || *meta->cutoff_sequence == journal.retirement_source_head_sequence) &&
        (retired || (meta->history_complete && meta->projected_through_sequence == journal.last_sequence)) &&
        (!meta->history_complete || (meta->projected_through_sequence == selected && meta->event_count == selected));
    if (!bound) return legacy_fail("v14 metadata does not bind current store, journal, and retirement authority");

    if (auto ok = verify_receipt_cutoff(db, *meta); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = verify_latest_marker_predecessor(db, *meta, journal); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return std::move(*meta);
}

// Drops the metadata for callers that need only success or failure; a store without migration 14
// succeeds.
std::expected<void, StoreError> verify_legacy_authority_binding(sqlite3* db, const OutboxJournalMeta& journal) {
    auto binding = check_legacy_authority_binding(db, journal);
    if (!binding) return std::unexpected(std::move(binding.error()));
    return {};
}

// Events are inserted as the loop runs and the metadata row comes last. No transaction is opened
// in this function, so undoing the rows already inserted when a later step fails is up to the
// caller.
std::expected<void, StoreError> seed_legacy_intent_authority(sqlite3* db, const V14Inputs& inputs) {
    auto journal = read_outbox_journal_meta(db);
    if (!journal) return std::unexpected(std::move(journal.error()));
    auto snapshot = read_outbox_snapshot(db, *journal);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto receipts = read_command_receipts(db);
    if (!receipts) return std::unexpected(std::move(receipts.error()));

    // The first event links to kZeroDigest, and verify_bound_events starts its walk from the same
    // value.
    std::string head(kZeroDigest);
    std::uint64_t last = 0;
    std::uint64_t count = 0;
    std::map<std::string, LegacyAuthorityEvent> latest;
    for (const CommandReceiptRow& receipt : *receipts) {
        // Stopping at the first receipt past the end relies on the receipts being in ascending
        // sequence.
        if (receipt.sequence > inputs.projection_end) break;
        auto command = verify_command_receipt(receipt.command_json);
        if (!command) return std::unexpected(std::move(command.error()));
        // Refusing contextual commands here is what allows the projection below to be given no
        // contextual authority.
        if (command->contextual) {
            return legacy_fail(
                "pre-v14 journal contains a contextual command without its sequence-bound marker predecessor proof");
        }
        auto outcome = verify_command_outcome(receipt);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        auto intent = typed_command_intent(command->command);
        if (!intent) return std::unexpected(std::move(intent.error()));
        std::optional<LegacyAuthorityEvent> previous;
        if (auto found = latest.find(*intent); found != latest.end()) previous = found->second;
        auto first_scope = first_scope_attachment_authority(db, command->command, *outcome, previous);
        if (!first_scope) return std::unexpected(std::move(first_scope.error()));
        // The Start shows what was reserved, while the snapshot shows how the scope came about.
        // Unless the state reports it as attached, the proof is dropped and the event is projected
        // without a reservation. The facts are passed with an empty scope because the Start had
        // none. When there is no snapshot, this test is skipped and the proof stands.
        if (*first_scope && *snapshot) {
            const LegacyOutboxReservationAuthority& a = **first_scope;
            const outbox::ReservationFacts facts{a.local_meeting_id, a.session_id, a.expected_audio_file_name,
                                                 a.created_at, std::nullopt};
            auto provenance =
                outbox::check_scope_provenance((*snapshot)->state, *intent, a.effective_originating_scope, facts);
            if (!provenance) return std::unexpected(outbox_error(provenance.error()));
            if (*provenance != outbox::ScopeProvenance::Attached) first_scope->reset();
        }
        auto projected = project_legacy_authority_event(receipt, command->command, *outcome, previous, *first_scope,
                                                        std::nullopt, head, inputs.history_complete);
        if (!projected) return std::unexpected(std::move(projected.error()));
        // Sealing needs the finished projection, including the link to the previous head, and it
        // supplies the event hash that becomes the next head.
        LegacyAuthorityEvent event =
            seal_legacy_authority_event(std::move(*projected), inputs.store_instance_id, inputs.store_lineage_id);
        // The count is raised before the test, so an event that brings it exactly to the bound is
        // still accepted.
        if (++count > kMaxLegacyAuthorityRows)
            return legacy_fail("v14 migration event count exceeds the durable bound");
        if (auto ok = insert_legacy_authority_event(db, event); !ok) return ok;
        head = event.event_sha256;
        last = event.sequence;
        latest.insert_or_assign(event.intent_id, std::move(event));
    }

    LegacyAuthorityMeta meta;
    meta.store_instance_id = inputs.store_instance_id;
    meta.store_lineage_id = inputs.store_lineage_id;
    meta.projected_through_sequence = last;
    // The cutoff is the requested end, not the last event's sequence; the two can differ when the
    // history has gaps. The binding check later expects it to equal the head recorded at
    // retirement.
    if (inputs.legacy_protocol_retired) meta.cutoff_sequence = inputs.projection_end;
    meta.event_count = count;
    meta.history_complete = inputs.history_complete;
    meta.retirement_frozen = inputs.legacy_protocol_retired;
    meta.event_chain_head_sha256 = head;
    meta.marker_predecessor_chain_head_sha256 = kZeroDigest;
    // The seeding cuts at no receipt projection row.
    meta.legacy_receipt_projection_cutoff_root_sha256 = kZeroDigest;
    meta.v9_attestation_sha256 = inputs.v9_attestation_sha256;
    // This has to be the last field set, since it is computed from the metadata filled in above.
    meta.attestation_sha256 = legacy_authority_attestation_hash(meta);
    return insert_legacy_authority_meta(db, meta);
}

namespace {

// Walks the whole ledger in order and relies on the metadata having been bound to the journal
// beforehand. Each event is checked by itself, against its marker predecessor where it has one,
// against its receipt, and against its place in the chain.
std::expected<void, StoreError> verify_bound_events(sqlite3* db, const OutboxJournalMeta& journal,
                                                    const LegacyAuthorityMeta& meta) {
    const std::uint64_t bound = meta.cutoff_sequence.value_or(journal.last_sequence);
    const std::uint64_t compacted = journal.compacted_through_sequence;

    auto predecessors = verify_marker_predecessors(db, meta, journal);
    if (!predecessors) return std::unexpected(std::move(predecessors.error()));
    // Asking for one row more than the bound makes an oversized table visible without loading all
    // of it.
    auto events = read_legacy_authority_events(db, static_cast<std::int64_t>(kMaxLegacyAuthorityRows + 1));
    if (!events) return std::unexpected(std::move(events.error()));
    if (events->size() > kMaxLegacyAuthorityRows || events->size() != meta.event_count) {
        return legacy_fail("v14 event cardinality disagrees with metadata");
    }

    std::string head(kZeroDigest);
    std::uint64_t last = 0;
    std::map<std::string, LegacyAuthorityEvent> latest;
    for (const LegacyAuthorityEvent& e : *events) {
        if (auto ok = verify_legacy_authority_event(e, meta.store_instance_id, meta.store_lineage_id); !ok) return ok;
        std::optional<LegacyAuthorityEvent> previous;
        if (auto found = latest.find(e.intent_id); found != latest.end()) previous = found->second;

        // This test needs no receipt, so it also covers version 2 events whose receipts have been
        // compacted away.
        if (e.reservation && e.reservation->version == 2) {
            const auto pred = predecessors->find(e.intent_id);
            if (pred == predecessors->end())
                return legacy_fail("contextual event lacks an independent marker predecessor");
            const LegacyOutboxReservationAuthority& p = pred->second.reservation;
            bool agrees = p.marker_prefix_sha256 == e.reservation->marker_prefix_sha256 &&
                          same_reservation_facts(p, *e.reservation);
            // A scope that differs from the predecessor's must already be present on the intent's
            // previous event, with the same facts. If the predecessor has no scope and the
            // previous event holds S, an event with S passes and one with T fails.
            if (agrees && p.effective_originating_scope != e.reservation->effective_originating_scope) {
                agrees = previous && previous->effective_scope_known &&
                         previous->effective_originating_scope == e.reservation->effective_originating_scope &&
                         previous->reservation && same_reservation_facts(p, *previous->reservation);
            }
            if (!agrees) return legacy_fail("contextual event disagrees with its independent marker predecessor");
        }

        // Compaction divides the ledger in two: above the mark a receipt must exist, at or below
        // it none may. With a mark of 10, event 11 needs its receipt and event 10 must have lost
        // it.
        if (e.sequence > compacted) {
            auto receipt = read_command_receipt_row(db, format_u64_key(e.sequence), decode_command_receipt_row);
            if (!receipt) return std::unexpected(std::move(receipt.error()));
            if (!*receipt) return legacy_fail("v14 event lost its retained command receipt");
            auto command = verify_command_receipt((*receipt)->command_json);
            if (!command) return std::unexpected(std::move(command.error()));
            auto outcome = verify_command_outcome(**receipt);
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            std::optional<LegacyOutboxReservationAuthority> first_scope;
            // The proof is looked up only if the stored event has a reservation. Seeding may have
            // dropped it after the provenance test, and supplying it here would then project a
            // reservation that the stored event lacks.
            if (e.reservation) {
                auto found = first_scope_attachment_authority(db, command->command, *outcome, previous);
                if (!found) return std::unexpected(std::move(found.error()));
                first_scope = std::move(*found);
            }
            std::optional<LegacyOutboxReservationAuthority> contextual;
            if (command->contextual) {
                const auto pred = predecessors->find(e.intent_id);
                if (pred == predecessors->end())
                    return legacy_fail("contextual event lacks an independent marker predecessor");
                if (!e.reservation) return legacy_fail("contextual event lost its marker predecessor reservation");
                const MarkerPredecessor& p = pred->second;
                // The predecessor must already have existed when the command ran. If it was
                // introduced at revision 4, a command starting from revision 5 passes, one
                // starting from 4 must also match the state hash, and one starting from 3 fails.
                const bool descended = p.introduced_materialized_revision < (*receipt)->before_revision ||
                                       (p.introduced_materialized_revision == (*receipt)->before_revision &&
                                        p.introduced_materialized_sha256 == (*receipt)->before_sha256);
                if (!descended)
                    return legacy_fail("contextual event is not descended from its independent marker predecessor");
                if (e.reservation->version != 2 || !e.reservation->marker_prefix_sha256) {
                    return legacy_fail("contextual event lacks a versioned marker predecessor proof");
                }
                // The event's own reservation is used rather than the predecessor's because its
                // scope may have been attached later; its agreement with the predecessor was
                // established above.
                contextual = e.reservation;
            }
            // Passing the running head brings the chain link into the comparison along with the
            // projected contents.
            auto projected = project_legacy_authority_event(**receipt, command->command, *outcome, previous,
                                                            first_scope, contextual, head, meta.history_complete);
            if (!projected) return std::unexpected(std::move(projected.error()));
            const LegacyAuthorityEvent sealed =
                seal_legacy_authority_event(std::move(*projected), meta.store_instance_id, meta.store_lineage_id);
            if (!same_projection(sealed, e))
                return legacy_fail("v14 event is not the exact projection of its retained command receipt");
        } else {
            auto receipt = read_command_receipt_row(db, format_u64_key(e.sequence), decode_command_receipt_row);
            if (!receipt) return std::unexpected(std::move(receipt.error()));
            if (*receipt) return legacy_fail("compacted v14 event still has a retained command receipt");
        }

        // Sequences must rise, stay within the bound and link to the running head. Gaps are
        // allowed only when the history is incomplete: after 7, event 9 is then accepted, but
        // complete history demands 8. Since last starts at 0, a complete ledger has to begin at 1.
        bool continuous = e.sequence > last && e.sequence <= bound && e.previous_event_sha256 == head;
        if (continuous && meta.history_complete) {
            auto next = add_or_corrupt(last, 1, kLegacyAuthorityKind, "v14 event sequence overflowed");
            if (!next) return std::unexpected(std::move(next.error()));
            continuous = e.sequence == *next;
        }
        if (!continuous) return legacy_fail("v14 event sequence or hash chain is discontinuous");
        last = e.sequence;
        head = e.event_sha256;
        latest.insert_or_assign(e.intent_id, e);
    }
    // Links between rows do not show that the final row is the right one, so the end of the walk
    // is compared with the metadata. An empty ledger must have sequence 0 and kZeroDigest there.
    if (last != meta.projected_through_sequence || head != meta.event_chain_head_sha256) {
        return legacy_fail("v14 event chain head disagrees with metadata");
    }
    return {};
}

}  // namespace

// Performs the binding check itself before walking the events, for callers that hold only the
// journal metadata.
std::expected<void, StoreError> verify_legacy_intent_authority(sqlite3* db, const OutboxJournalMeta& journal) {
    auto binding = check_legacy_authority_binding(db, journal);
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (!*binding) return {};
    return verify_bound_events(db, journal, **binding);
}

// Uses the metadata already held by the journal object and does not repeat the binding check.
// Without that metadata there is nothing to walk, and the call succeeds.
std::expected<void, StoreError> verify_legacy_intent_authority(sqlite3* db, const VerifiedOutboxJournal& journal) {
    if (!journal.legacy_authority) return {};
    return verify_bound_events(db, journal.meta, *journal.legacy_authority);
}

}  // namespace norvalis::store
