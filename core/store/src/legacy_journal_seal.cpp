/*
 * Replays the embedded receipts on a running outbox state and turns each replay into a journal row
 * chained to the one before it. The state, its hash and the last receipt digest carry over from
 * one round to the next, so the rows must be built strictly in order. Once the replayed state
 * matches the materialized one, the snapshot is rewritten, and the journal metadata is sealed
 * last. Nothing here undoes rows already inserted when a later step fails; that is left to the
 * caller.
 */
#include "legacy_journal_seal.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/execution.hpp"
#include "norvalis/outbox/journal.hpp"
#include "outbox_journal.hpp"
#include "snapshots.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

using ledger_common::corrupt;
using ledger_common::outbox_error;

constexpr std::string_view kSealedJournalKind = "outbox command journal";
// The most embedded commands one migration replays and retains.
constexpr std::size_t kMaxLegacyCommands = kMaxRetainedCommandReceipts;

// The switch has no default, so a compiler can warn when an enumerator is added. A value outside
// the listed ones falls through to Rejected.
CommandOutcomeDisposition stored_disposition(outbox::CommandDisposition disposition) {
    switch (disposition) {
        case outbox::CommandDisposition::Applied: return CommandOutcomeDisposition::Applied;
        case outbox::CommandDisposition::Idempotent: return CommandOutcomeDisposition::Idempotent;
        case outbox::CommandDisposition::Rejected: return CommandOutcomeDisposition::Rejected;
    }
    return CommandOutcomeDisposition::Rejected;
}

// The journal entry that executing the command yields, in the embedded form.
std::expected<outbox::CommandReceiptWire, StoreError> yielded_receipt(const outbox::OutboxCommandWire& command,
                                                                      const outbox::CommandExecution& execution) {
    // The fingerprint is computed again from version and action instead of being copied, so
    // comparing the result with the embedded receipt also checks the fingerprint stored there.
    auto fingerprint = outbox::command_fingerprint(command.version, command.action);
    if (!fingerprint) return std::unexpected(outbox_error(fingerprint.error()));
    return outbox::CommandReceiptWire{command.version,  command.action,      std::move(*fingerprint),
                                      execution.result, execution.rejection, execution.rejection.has_value()};
}

// The single receipt a command added, if it added exactly one. Receipts
// already present must stay exactly as they were.
std::expected<std::optional<CompletionProofEntry>, StoreError> added_receipt(const outbox::OutboxState& before,
                                                                             const outbox::OutboxState& after) {
    // Equal receipts mean nothing was added, which spares building both sets.
    if (before.receipts == after.receipts) return std::optional<CompletionProofEntry>{};
    auto before_set = receipt_set(before);
    if (!before_set) return std::unexpected(std::move(before_set.error()));
    auto after_set = receipt_set(after);
    if (!after_set) return std::unexpected(std::move(after_set.error()));
    auto added = new_receipts(*before_set, *after_set);
    if (!added) return std::unexpected(std::move(added.error()));
    // No addition or several additions give an empty result, not an error: such a command
    // contributes no entry to the proof.
    if (added->size() != 1) return std::optional<CompletionProofEntry>{};
    return std::optional<CompletionProofEntry>{*added->begin()};
}

}  // namespace

// Three receipts become rows with sequence 1, 2 and 3, before revisions 0, 1 and 2, and after
// revisions 1, 2 and 3. The before hash of the first row is that of the base state.
std::expected<std::vector<CompletionProofEntry>, StoreError> seal_snapshot_journal(sqlite3* db,
                                                                                   const std::string& lineage_id) {
    auto snapshot = read_outbox_snapshot(db, std::nullopt);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // A missing snapshot is an error here, not an empty journal.
    if (!*snapshot) return std::unexpected(StoreError::sql(SqlError::no_rows()));
    const outbox::OutboxState& legacy = (*snapshot)->state;

    // Counted before the proof: the outbox refuses an oversized journal with
    // its own bound, and this limit is the migration's.
    if (legacy.command_receipts.size() > kMaxLegacyCommands || legacy.command_order.size() > kMaxLegacyCommands) {
        return std::unexpected(corrupt(kSealedJournalKind, "legacy embedded journal exceeds migration capacity"));
    }
    auto split = outbox::verify_command_journal(legacy);
    if (!split) return std::unexpected(outbox_error(split.error()));

    constexpr std::uint64_t kEpoch = 1;  // the pristine journal's epoch
    std::vector<CompletionProofEntry> proof;
    // The replay starts from a copy of the base; split->materialized stays untouched as the
    // expected end state.
    outbox::OutboxState state = split->base;
    auto state_hash = outbox_materialized_hash(state);
    if (!state_hash) return std::unexpected(std::move(state_hash.error()));
    // The first row has no predecessor and links to the zero digest. With no receipts at all, this
    // same value is stored as the journal head.
    std::string previous_receipt(kZeroDigest);
    std::uint64_t sequence = 0;

    for (const auto& [command_id, embedded] : split->receipts) {
        // Tested before the increment, so the counter cannot wrap to 0 and reuse a sequence.
        if (sequence == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(corrupt(kSealedJournalKind, "legacy command sequence overflowed"));
        }
        ++sequence;
        outbox::OutboxCommandWire command{embedded.command_version, command_id, embedded.action};
        auto command_text = outbox::write_json(command);
        if (!command_text) return std::unexpected(StoreError::json(std::move(command_text.error())));
        auto command_json = check_portable_json_text(std::move(*command_text));
        if (!command_json) return std::unexpected(std::move(command_json.error()));

        outbox::CommandExecution execution = outbox::execute_command(state, command);
        auto receipt = yielded_receipt(command, execution);
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        // Compares the whole receipt: version, action, fingerprint, result, rejection and the
        // rejection flag. One difference stops the migration.
        if (*receipt != embedded) {
            return std::unexpected(corrupt(kSealedJournalKind, "legacy embedded receipt does not replay exactly"));
        }

        StoredOutboxCommandOutcome outcome;
        outcome.disposition = stored_disposition(execution.disposition);
        outcome.result = execution.result;
        outcome.rejection = execution.rejection;
        auto outcome_text = canonical_outcome_json(outcome);
        if (!outcome_text) return std::unexpected(StoreError::json(std::move(outcome_text.error())));
        auto outcome_json = check_portable_json_text(std::move(*outcome_text));
        if (!outcome_json) return std::unexpected(std::move(outcome_json.error()));

        // Has to run while `state` still holds the outbox before this command; the end of the loop
        // replaces it.
        auto added = added_receipt(state, execution.state);
        if (!added) return std::unexpected(std::move(added.error()));
        if (*added) proof.push_back(std::move(**added));

        auto after_hash = outbox_materialized_hash(execution.state);
        if (!after_hash) return std::unexpected(std::move(after_hash.error()));

        CommandReceiptRow row;
        row.sequence = sequence;
        row.epoch = kEpoch;
        row.command_id = command_id;
        // The hash is taken before the text is moved into the row on the next line. Swapping the
        // two would hash a moved-from string. The outcome pair below follows the same order.
        row.command_sha256 = command_hash(*command_json);
        row.command_json = std::move(*command_json);
        row.outcome_sha256 = outcome_hash(*outcome_json);
        row.outcome_json = std::move(*outcome_json);
        row.before_revision = sequence - 1;
        // This empties state_hash, which is refilled from after_hash at the end of the round. Code
        // added between the two must not read it.
        row.before_sha256 = std::move(*state_hash);
        row.after_revision = sequence;
        row.after_sha256 = *after_hash;
        row.previous_receipt_sha256 = previous_receipt;
        // Called once the other fields are filled, the link to the previous receipt included. A
        // field changed after this call would no longer be the one the hash was made for.
        row = set_command_receipt_hash(std::move(row));
        if (auto inserted = insert_command_receipt(db, row); !inserted)
            return std::unexpected(std::move(inserted.error()));

        previous_receipt = row.receipt_sha256;
        state_hash = std::move(after_hash);
        state = std::move(execution.state);
    }

    // Matching receipts alone do not show that the states agree, so the end state is compared as
    // well before the snapshot is overwritten.
    if (state != split->materialized) {
        return std::unexpected(corrupt(kSealedJournalKind, "legacy journal materialization disagrees with snapshot"));
    }
    auto materialized_json = encode_materialized_snapshot(state);
    if (!materialized_json) return std::unexpected(std::move(materialized_json.error()));
    // Hash and snapshot row come from the same text, so the digest in the metadata describes
    // exactly what is written.
    const std::string materialized_sha256 = materialized_text_hash(*materialized_json);
    if (auto written = write_outbox_snapshot(db, *materialized_json); !written) {
        return std::unexpected(std::move(written.error()));
    }

    const std::size_t retained = split->receipts.size();
    if (retained > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(corrupt(kSealedJournalKind, "legacy retained count is not representable"));
    }
    const std::string last_sequence = format_u64_key(sequence);
    // An empty journal stores last sequence 0 but materialized revision 1; with five receipts both
    // are 5.
    const std::string materialized_revision = format_u64_key(sequence == 0 ? 1 : sequence);
    auto sealed =
        sql::execute(db,
                     "UPDATE outbox_command_journal_meta SET sealed = 1, store_lineage_id = ?1, last_sequence = ?2,"
                     " retained_count = ?3, journal_head_sha256 = ?4, materialized_present = 1,"
                     " materialized_revision = ?5, materialized_sha256 = ?6"
                     " WHERE singleton = 1 AND sealed = 0",
                     {std::string_view(lineage_id), std::string_view(last_sequence),
                      static_cast<std::int64_t>(retained), std::string_view(previous_receipt),
                      std::string_view(materialized_revision), std::string_view(materialized_sha256)});
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // The WHERE clause matches just an unsealed singleton row. A count of 0 means the row is
    // absent or already sealed, and the migration fails instead of sealing twice.
    if (*sealed != 1)
        return std::unexpected(corrupt(kSealedJournalKind, "could not seal the migrated command journal"));
    return proof;
}

}  // namespace norvalis::store
