/*
 * Verifies the whole outbox command journal and returns its metadata, state and legacy authority
 * only if every check passes. Control runs from the sealed metadata to the materialized snapshot,
 * then along the retained receipts in order, carrying the expected sequence and the running hash
 * from row to row. The end of that chain must meet the head in the metadata. Legacy markers and
 * contextual receipts gathered on the way are then compared with their independent predecessors.
 * The first failure ends the run.
 */
#include "journal_verification.hpp"

#include <map>
#include <utility>
#include <vector>

#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "legacy_authority.hpp"
#include "legacy_intent_authority.hpp"
#include "norvalis/outbox/journal.hpp"
#include "receipt_projections.hpp"
#include "rotation_authority.hpp"
#include "snapshots.hpp"

namespace norvalis::store {

namespace {

using ledger_common::outbox_error;

constexpr std::string_view kCheckedJournalKind = "outbox command journal";
constexpr std::string_view kCheckedReceiptKind = "outbox command receipt";
constexpr std::string_view kReceiptInvalid = "receipt identity, hash chain, or materialization fence is invalid";

std::unexpected<StoreError> fail(std::string_view kind, std::string_view reason) {
    return std::unexpected(StoreError::corrupt_state(std::string(kind), std::string(reason)));
}

// Keeps the decoded command beside its row, so the legacy phase can read the action without
// decoding the JSON again.
struct ContextualReceipt {
    CommandReceiptRow row;
    outbox::OutboxCommandWire command;
};

// The intent a contextual command names, for the four actions that name one.
std::optional<std::string> single_intent(const outbox::OutboxAction& action) {
    namespace oa = outbox::action;
    if (const auto* a = std::get_if<oa::BindAudio>(&action)) return a->intent_id;
    if (const auto* a = std::get_if<oa::BindTransport>(&action)) return a->intent_id;
    if (const auto* a = std::get_if<oa::RequeueSafeNeedsSignIn>(&action)) return a->intent_id;
    if (const auto* a = std::get_if<oa::ApproveRetry>(&action)) return a->intent_id;
    return std::nullopt;
}

// `legacy` is the journal's bound legacy authority metadata.
std::expected<void, StoreError> verify_legacy_phase(sqlite3* db, const OutboxJournalMeta& meta,
                                                    const std::optional<LegacyAuthorityMeta>& legacy,
                                                    const std::optional<outbox::OutboxState>& state,
                                                    const std::map<std::string, std::string>& markers,
                                                    const std::vector<ContextualReceipt>& contextual) {
    // The caller enters this phase only when there are contextual receipts or markers to justify,
    // so absent legacy metadata is an error here and not an empty case.
    if (!legacy) return fail(kLegacyAuthorityKind, "contextual receipt predates its marker-predecessor schema");
    auto predecessors = verify_marker_predecessors(db, *legacy, meta);
    if (!predecessors) return std::unexpected(std::move(predecessors.error()));

    // Each marker in the current state must have a predecessor with the same prefix digest before
    // its materialized form is verified.
    for (const auto& [intent_id, marker] : markers) {
        const auto pred = predecessors->find(intent_id);
        if (pred == predecessors->end())
            return fail(kLegacyAuthorityKind, "materialized marker lacks its independent predecessor");
        if (marker != pred->second.marker_prefix_sha256) {
            return fail(kLegacyAuthorityKind, "materialized marker disagrees with its independent predecessor");
        }
        // The state holds a value here, because markers are collected only from an existing state
        // and an empty map never enters the loop.
        auto verified = verify_materialized_marker(db, meta, *state, intent_id);
        if (!verified) return std::unexpected(std::move(verified.error()));
    }
    for (const ContextualReceipt& receipt : contextual) {
        const auto intent = single_intent(receipt.command.action);
        // Any action outside the four that name an intent is refused as a contextual receipt,
        // since no predecessor could be looked up for it.
        if (!intent)
            return fail(kLegacyAuthorityKind, "retained contextual receipt does not identify one exact intent");
        const auto pred = predecessors->find(*intent);
        if (pred == predecessors->end()) {
            return fail(kLegacyAuthorityKind, "retained contextual receipt lacks its independent marker predecessor");
        }
        const MarkerPredecessor& p = pred->second;
        // A receipt may not start before the point where its predecessor was introduced. If that
        // was revision 7, a receipt starting at 6 is refused, one starting at 7 must also have the
        // same digest, and one starting at 8 passes this test.
        if (receipt.row.before_revision < p.introduced_materialized_revision ||
            (receipt.row.before_revision == p.introduced_materialized_revision &&
             receipt.row.before_sha256 != p.introduced_materialized_sha256)) {
            return fail(kLegacyAuthorityKind,
                        "retained contextual receipt precedes its independent marker predecessor");
        }
        // The marker comparison applies only while the state still knows the intent, as pending or
        // by receipt. For an intent in neither place, the predecessor checks above are enough.
        if (state && (state->pending_intent(*intent) || state->receipt(*intent))) {
            const auto marker = markers.find(*intent);
            if (marker == markers.end() || marker->second != p.marker_prefix_sha256) {
                return fail(kLegacyAuthorityKind,
                            "retained contextual receipt disagrees with its materialized marker prefix");
            }
        }
    }
    return {};
}

}  // namespace

std::expected<VerifiedOutboxJournal, StoreError> verify_outbox_command_journal(sqlite3* db) {
    auto meta = read_outbox_journal_meta(db);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // An unsealed journal is refused before its attestation, snapshot or rows are looked at.
    if (!meta->sealed) return fail(kCheckedJournalKind, "journal metadata is not sealed");
    if (auto ok = verify_materialized_attestation(db, *meta); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = verify_rotation_request_authority(db, *meta); !ok) return std::unexpected(std::move(ok.error()));
    auto snapshot = read_outbox_snapshot(db, *meta);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    std::optional<outbox::OutboxState> state;
    // With no snapshot the state stays empty, and the later steps have to allow for that.
    if (*snapshot) state = std::move((*snapshot)->state);

    auto receipts = read_command_receipts(db);
    if (!receipts) return std::unexpected(std::move(receipts.error()));
    if (receipts->size() != meta->retained_count) {
        return fail(kCheckedJournalKind, "retained row count disagrees with journal metadata");
    }
    // Retained rows carry on right after the compacted ones: if compaction reached sequence 40,
    // the first row must be 41.
    auto first = add_or_corrupt(meta->compacted_through_sequence, 1, kCheckedJournalKind,
                                "compacted sequence space is exhausted");
    if (!first) return std::unexpected(std::move(first.error()));
    std::uint64_t expected = *first;
    // The first retained row must link to this value. In epoch 1 that is the digest of the
    // compacted receipts, while in other epochs the chain starts from kZeroDigest.
    std::string chain = meta->current_epoch == 1 ? meta->compacted_receipt_sha256 : std::string(kZeroDigest);

    std::vector<ContextualReceipt> contextual;
    const CommandReceiptRow* previous = nullptr;
    for (const CommandReceiptRow& row : *receipts) {
        if (auto ok = parse_portable_json(row.command_json); !ok) return std::unexpected(std::move(ok.error()));
        auto command = verify_command_receipt(row.command_json);
        if (!command) return std::unexpected(std::move(command.error()));
        if (auto outcome = verify_command_outcome(row); !outcome) return std::unexpected(std::move(outcome.error()));
        auto after =
            add_or_corrupt(row.before_revision, 1, kCheckedReceiptKind, "receipt materialization revision overflowed");
        if (!after) return std::unexpected(std::move(after.error()));
        // Ties the row to its place and to its content. Sequence, epoch and previous digest fix
        // the place, and the recomputed command and receipt hashes fix the content. The stored
        // JSON must equal the canonical text, so the same command in another spelling is refused.
        // A receipt covers exactly one revision step, for example from 9 to 10.
        const bool identity = row.sequence == expected && row.epoch == meta->current_epoch &&
                              command->command.command_id == row.command_id &&
                              row.command_json == command->canonical_json &&
                              is_lowercase_sha256_hex(row.command_sha256) &&
                              command_hash(command->canonical_json) == row.command_sha256 &&
                              is_lowercase_sha256_hex(row.outcome_sha256) && row.after_revision == *after &&
                              is_lowercase_sha256_hex(row.before_sha256) && is_lowercase_sha256_hex(row.after_sha256) &&
                              row.previous_receipt_sha256 == chain && is_lowercase_sha256_hex(row.receipt_sha256) &&
                              command_receipt_hash(row) == row.receipt_sha256;
        if (!identity) return fail(kCheckedReceiptKind, kReceiptInvalid);
        if (command->contextual) contextual.push_back({row, command->command});
        // Revisions may skip forward between receipts but not go back. After a receipt ending at
        // 10, the next may start at 12, must have the same digest if it starts at 10, and is
        // refused at 9.
        if (previous != nullptr &&
            (row.before_revision < previous->after_revision ||
             (row.before_revision == previous->after_revision && row.before_sha256 != previous->after_sha256))) {
            return fail(kCheckedJournalKind, "receipt materialization chain is discontinuous");
        }
        chain = row.receipt_sha256;
        // This also runs after the last row, so a final sequence number with no successor is
        // refused as exhausted.
        auto next = add_or_corrupt(expected, 1, kCheckedJournalKind, "command sequence space is exhausted");
        if (!next) return std::unexpected(std::move(next.error()));
        expected = *next;
        // The pointer refers into receipts, which must not be changed while the loop runs.
        previous = &row;
    }

    // With no retained rows the chain still has its starting value, so the head must equal that.
    bool head = chain == meta->journal_head_sha256;
    if (receipts->empty()) {
        head = head && meta->retained_count == 0;
    } else {
        const CommandReceiptRow& last = receipts->back();
        // The materialized state may be ahead of the last receipt but not behind it. With the
        // state at revision 12, a last receipt ending at 12 must have the same digest, one ending
        // at 11 passes without that comparison, and one ending at 13 fails.
        head = head && meta->retained_count != 0 && last.sequence == meta->last_sequence &&
               last.after_revision <= meta->materialized_revision &&
               (last.after_revision != meta->materialized_revision || last.after_sha256 == meta->materialized_sha256);
    }
    if (!head) return fail(kCheckedJournalKind, "journal head disagrees with retained receipt chain");

    if (auto ok = verify_receipt_projections(db, *meta, state); !ok) return std::unexpected(std::move(ok.error()));
    auto legacy = check_legacy_authority_binding(db, *meta);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    std::map<std::string, std::string> markers;
    if (state) {
        auto collected = outbox::collect_tokenless_legacy_markers(*state);
        if (!collected) return std::unexpected(outbox_error(collected.error()));
        markers = std::move(*collected);
    }
    // A journal with neither contextual receipts nor markers skips the legacy phase, so it can
    // pass without legacy metadata.
    if (!contextual.empty() || !markers.empty()) {
        if (auto ok = verify_legacy_phase(db, *meta, *legacy, state, markers, contextual); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // The moves come last because the checks above still read these values.
    return VerifiedOutboxJournal{std::move(*meta), std::move(state), std::move(*legacy)};
}

}  // namespace norvalis::store
