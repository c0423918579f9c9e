/*
 * Reads, checks and writes the durable journal of outbox commands: one metadata row and a bounded
 * run of receipts linked by hashes. Metadata passes through conversion and a set of cross-field
 * rules before anyone sees it. Receipts are decoded by column position, and their JSON is read
 * into typed values and written out again, so that a stored text can be held against its canonical
 * form. For a new receipt the command and outcome hashes are filled in first, then the receipt
 * hash over all of them, and then the row is inserted. The column order, JSON layout and hash
 * input order must stay fixed, since stored digests depend on them.
 */
#include "outbox_journal.hpp"

#include <limits>
#include <utility>

#include <sqlite3.h>

#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/support/decimal.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace {

using ledger_common::corrupt;

constexpr std::string_view kJournalKind = "outbox command journal";
constexpr std::string_view kReceiptKind = "outbox command receipt";

bool is_hex64(std::string_view text) noexcept { return is_lowercase_sha256_hex(text); }

bool is_flag(std::int64_t value) noexcept { return value == 0 || value == 1; }

// These words must match those in outcome_decoder. If they differed, an outcome would decode but
// be written back differently, and verify_command_outcome would refuse it. The final return is
// reached only by a value outside the enum.
std::string_view disposition_word(CommandOutcomeDisposition disposition) noexcept {
    switch (disposition) {
        case CommandOutcomeDisposition::Applied: return "applied";
        case CommandOutcomeDisposition::Idempotent: return "idempotent";
        case CommandOutcomeDisposition::Rejected: return "rejected";
    }
    return "applied";
}

const support::RecordDecoder<StoredOutboxCommandOutcome>& outcome_decoder() {
    using O = StoredOutboxCommandOutcome;
    // Built once, on first use, and shared by later calls; C++ makes the initialisation of a local
    // static thread-safe.
    static const support::RecordDecoder<O> decoder =
        support::RecordDecoder<O>("StoredOutboxCommandOutcome")
            .field("version", &O::version)
            .field("disposition", &O::disposition,
                   support::EnumDecoder<CommandOutcomeDisposition>(
                       "CommandOutcomeDisposition", {{"applied", CommandOutcomeDisposition::Applied},
                                                     {"idempotent", CommandOutcomeDisposition::Idempotent},
                                                     {"rejected", CommandOutcomeDisposition::Rejected}}))
            .optional("result", &O::result, outbox::command_result_decoder())
            .optional("rejection", &O::rejection, outbox::error_kind_decoder());
    return decoder;
}

bool is_rejected_retry(const std::optional<outbox::OutboxCommandResult>& result) {
    if (!result) return false;
    const auto* retry = std::get_if<outbox::result::Retry>(&*result);
    return retry != nullptr && std::holds_alternative<outbox::retry_outcome::Rejected>(retry->outcome);
}

// Decides which combinations may be stored. Applied needs a result and no rejection. Rejected
// needs a rejection and no result, except that PolicyRejected must come with a Retry result whose
// own outcome is rejected. Idempotent can be decoded but is refused as a stored outcome.
bool outcome_well_formed(const StoredOutboxCommandOutcome& outcome) {
    if (outcome.version != 1) return false;
    switch (outcome.disposition) {
        case CommandOutcomeDisposition::Applied: return outcome.result.has_value() && !outcome.rejection.has_value();
        case CommandOutcomeDisposition::Rejected:
            if (!outcome.rejection) return false;
            if (*outcome.rejection == outbox::OutboxErrorKind::PolicyRejected) return is_rejected_retry(outcome.result);
            return !outcome.result.has_value();
        case CommandOutcomeDisposition::Idempotent: return false;
    }
    return false;
}

StoreError outbox_store_error(const outbox::OutboxError& error) { return StoreError::outbox(error); }

}  // namespace

// ---------------------------------------------------------------------------
// Metadata

std::expected<OutboxJournalMeta, StoreError> check_outbox_journal_meta(const OutboxJournalMetaRow& row) {
    // The flags are checked before they become booleans; otherwise a stored 2 would quietly read
    // as false further down.
    if (row.journal_version != 1 || !is_flag(row.sealed) || !is_flag(row.legacy_protocol_retired) ||
        !is_flag(row.materialized_present)) {
        return std::unexpected(corrupt(kJournalKind, "journal metadata discriminants are invalid"));
    }
    auto retained = count_or_corrupt(row.retained_count, kJournalKind, "retained command count is invalid");
    if (!retained) return std::unexpected(std::move(retained.error()));
    auto retirement_count =
        count_or_corrupt(row.retirement_source_retained_count, kJournalKind, "retirement source count is invalid");
    if (!retirement_count) return std::unexpected(std::move(retirement_count.error()));
    auto rotation_count =
        count_or_corrupt(row.rotation_source_retained_count, kJournalKind, "rotation source count is invalid");
    if (!rotation_count) return std::unexpected(std::move(rotation_count.error()));

    OutboxJournalMeta meta;
    meta.store_lineage_id = row.store_lineage_id;
    meta.compacted_receipt_sha256 = row.compacted_receipt_sha256;
    meta.journal_head_sha256 = row.journal_head_sha256;
    meta.materialized_sha256 = row.materialized_sha256;
    meta.retained_count = *retained;
    meta.retirement_source_retained_count = *retirement_count;
    meta.rotation_source_retained_count = *rotation_count;
    meta.sealed = row.sealed == 1;
    meta.legacy_protocol_retired = row.legacy_protocol_retired == 1;
    meta.materialized_present = row.materialized_present == 1;

    // Pairs each numeric field with the text column it comes from, so one loop parses them all.
    // The context string names the column in the error, so a new entry needs its own.
    const struct {
        std::uint64_t OutboxJournalMeta::*field;
        const std::string OutboxJournalMetaRow::*column;
        std::string_view context;
    } keys[] = {
        {&OutboxJournalMeta::current_epoch, &OutboxJournalMetaRow::current_epoch, "outbox journal epoch"},
        {&OutboxJournalMeta::compacted_through_sequence, &OutboxJournalMetaRow::compacted_through_sequence,
         "outbox journal compacted sequence"},
        {&OutboxJournalMeta::last_sequence, &OutboxJournalMetaRow::last_sequence, "outbox journal head sequence"},
        {&OutboxJournalMeta::retirement_source_epoch, &OutboxJournalMetaRow::retirement_source_epoch,
         "outbox retirement epoch"},
        {&OutboxJournalMeta::retirement_source_head_sequence, &OutboxJournalMetaRow::retirement_source_head_sequence,
         "outbox retirement head"},
        {&OutboxJournalMeta::retirement_source_materialized_revision,
         &OutboxJournalMetaRow::retirement_source_materialized_revision, "outbox retirement materialized revision"},
        {&OutboxJournalMeta::rotation_source_epoch, &OutboxJournalMetaRow::rotation_source_epoch,
         "outbox journal rotation epoch"},
        {&OutboxJournalMeta::rotation_source_head_sequence, &OutboxJournalMetaRow::rotation_source_head_sequence,
         "outbox journal rotation head"},
        {&OutboxJournalMeta::materialized_revision, &OutboxJournalMetaRow::materialized_revision,
         "outbox materialized revision"},
    };
    for (const auto& key : keys) {
        auto value = parse_u64_key(key.context, row.*key.column);
        if (!value) return std::unexpected(std::move(value.error()));
        meta.*key.field = *value;
    }

    // Must come before the subtraction, which is unsigned: a head of 3 with a boundary of 5 would
    // wrap round to a huge span.
    if (meta.last_sequence < meta.compacted_through_sequence) {
        return std::unexpected(corrupt(kJournalKind, "journal head precedes replay boundary"));
    }
    // The number of sequences after the boundary. With a boundary of 5 and a head of 12 the
    // receipts 6 to 12 are retained, so the span is 7 and retained_count must be 7 as well.
    const std::uint64_t span = meta.last_sequence - meta.compacted_through_sequence;

    // The first epoch has no rotation behind it, so all its source fields and the boundary are
    // zero. Later epochs continue from the one before: epoch 3 with boundary 40 needs source epoch
    // 2, source head 40 and at least one source receipt. The test against the maximum stops the +
    // 1 from wrapping to 0, which would let a current epoch of 0 pass.
    const bool epoch_rule = meta.current_epoch == 1
                                ? meta.rotation_source_epoch == 0 && meta.rotation_source_head_sequence == 0 &&
                                      meta.rotation_source_retained_count == 0 && meta.compacted_through_sequence == 0
                                : meta.rotation_source_epoch < std::numeric_limits<std::uint64_t>::max() &&
                                      meta.rotation_source_epoch + 1 == meta.current_epoch &&
                                      meta.rotation_source_head_sequence == meta.compacted_through_sequence &&
                                      meta.rotation_source_retained_count >= 1 &&
                                      meta.rotation_source_retained_count <= kMaxRetainedCommandReceipts;
    // A journal without a materialized state cannot have taken any command, so its revision and
    // last sequence are both zero. Once a state is present, its revision is nonzero and its digest
    // well formed.
    const bool materialization_rule =
        meta.materialized_present
            ? meta.materialized_revision != 0 && is_hex64(meta.materialized_sha256)
            : meta.materialized_revision == 0 && meta.last_sequence == 0 && meta.materialized_sha256 == kZeroDigest;
    // Sealing and lineage go together: a sealed journal has a real lineage id, an unsealed one has
    // just the zero digest.
    const bool lineage_rule = meta.sealed ? is_hex64(meta.store_lineage_id) && meta.store_lineage_id != kZeroDigest
                                          : meta.store_lineage_id == kZeroDigest;
    // Before retirement the journal must be in epoch 1 with nothing compacted, so no rotation can
    // precede it. Afterwards the source fields describe an earlier point of the same journal, so
    // none may exceed its present counterpart.
    const bool retirement_rule =
        meta.legacy_protocol_retired
            ? meta.retirement_source_epoch >= 1 && meta.retirement_source_epoch <= meta.current_epoch &&
                  meta.retirement_source_head_sequence <= meta.last_sequence &&
                  meta.retirement_source_retained_count <= kMaxRetainedCommandReceipts &&
                  meta.retirement_source_materialized_revision <= meta.materialized_revision
            : meta.current_epoch == 1 && meta.retirement_source_epoch == 0 &&
                  meta.retirement_source_head_sequence == 0 && meta.retirement_source_retained_count == 0 &&
                  meta.retirement_source_materialized_revision == 0 && meta.compacted_through_sequence == 0;
    // With no retained receipts there is none for the head to point at, so the head digest is the
    // zero digest. This also covers a journal just rotated, such as one with head and boundary
    // both at 40.
    const bool head_rule =
        span == 0 ? meta.journal_head_sha256 == kZeroDigest && materialization_rule : materialization_rule;
    // All rules share one error text. To find the one a row breaks, evaluate the named conditions
    // separately.
    const bool consistent = lineage_rule && span == meta.retained_count &&
                            meta.retained_count <= kMaxRetainedCommandReceipts && epoch_rule && retirement_rule &&
                            is_hex64(meta.compacted_receipt_sha256) && is_hex64(meta.journal_head_sha256) && head_rule;
    if (!consistent) return std::unexpected(corrupt(kJournalKind, "journal metadata is internally inconsistent"));
    return meta;
}

std::expected<OutboxJournalMeta, StoreError> read_outbox_journal_meta(sqlite3* db) {
    auto row = read_outbox_journal_meta_row(db);
    if (!row) return std::unexpected(std::move(row.error()));
    return check_outbox_journal_meta(*row);
}

// ---------------------------------------------------------------------------
// Receipts

std::expected<std::uint64_t, SqlError> parse_canonical_key_column(int column, std::string_view text) {
    auto value = support::parse_decimal_u64(text);
    if (!value) return std::unexpected(SqlError::conversion(column, "TEXT", std::move(value.error())));
    // Comparing with the formatted value leaves each number a single spelling. A text that parses
    // to the right number but is written differently is refused, so a sequence cannot appear under
    // two keys. The column number serves only the error.
    if (format_u64_key(*value) != text) {
        return std::unexpected(SqlError::conversion(column, "TEXT", std::string("noncanonical durable u64 key")));
    }
    return *value;
}

std::expected<CommandReceiptRow, SqlError> decode_command_receipt_row(const sql::Row& row) {
    CommandReceiptRow out;
    // The positions follow the column order of kCommandReceiptsInOrderSql, which must select the
    // 13 columns in the order that insert_command_receipt lists them. The four u64 keys at 0, 1, 7
    // and 9 are stored as text, since an SQLite integer is signed and stops at 2^63 - 1.
    const int key_columns[] = {0, 1, 7, 9};
    std::string key_texts[4];
    for (int i = 0; i < 4; ++i) {
        auto text = row.text(key_columns[i]);
        if (!text) return std::unexpected(std::move(text.error()));
        key_texts[i] = std::move(*text);
    }
    std::uint64_t CommandReceiptRow::*const key_fields[] = {&CommandReceiptRow::sequence, &CommandReceiptRow::epoch,
                                                            &CommandReceiptRow::before_revision,
                                                            &CommandReceiptRow::after_revision};
    for (int i = 0; i < 4; ++i) {
        auto value = parse_canonical_key_column(key_columns[i], key_texts[i]);
        if (!value) return std::unexpected(std::move(value.error()));
        out.*key_fields[i] = *value;
    }
    const std::pair<int, std::string CommandReceiptRow::*> texts[] = {
        {2, &CommandReceiptRow::command_id},      {3, &CommandReceiptRow::command_sha256},
        {4, &CommandReceiptRow::command_json},    {5, &CommandReceiptRow::outcome_sha256},
        {6, &CommandReceiptRow::outcome_json},    {8, &CommandReceiptRow::before_sha256},
        {10, &CommandReceiptRow::after_sha256},   {11, &CommandReceiptRow::previous_receipt_sha256},
        {12, &CommandReceiptRow::receipt_sha256},
    };
    // The remaining nine columns are copied unchecked; digests and JSON are examined later by the
    // verify functions.
    for (const auto& [column, field] : texts) {
        auto text = row.text(column);
        if (!text) return std::unexpected(std::move(text.error()));
        out.*field = std::move(*text);
    }
    return out;
}

std::expected<std::vector<CommandReceiptRow>, StoreError> read_command_receipts(sqlite3* db) {
    // Asks for one row more than the bound. A limit of exactly the bound would cut off a surplus
    // row without a trace, whereas now it shows in the size, and an oversized table is still not
    // loaded whole.
    auto rows =
        sql::query_all(db, kCommandReceiptsInOrderSql, {static_cast<std::int64_t>(kMaxRetainedCommandReceipts + 1)},
                       decode_command_receipt_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->size() > kMaxRetainedCommandReceipts) {
        return std::unexpected(corrupt(kJournalKind, "receipt row count exceeds the durable bound"));
    }
    return std::move(*rows);
}

// Gives back the command with its canonical JSON. It compares nothing with the input and checks no
// hash: a caller that needs the stored text to be canonical must compare canonical_json with it.
std::expected<DecodedStoredCommand, StoreError> verify_command_receipt(std::string_view command_json) {
    DecodedStoredCommand out;
    // The plain form is tried first and its error is dropped. A text that fits neither form is
    // therefore reported with the message of the tokenless decoder.
    if (auto plain = outbox::read_command(command_json)) {
        auto text = outbox::write_json(*plain);
        if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
        out.command = std::move(*plain);
        out.canonical_json = std::move(*text);
    } else {
        // A text that is not a plain command may be tokenless legacy progress.
        auto contextual = outbox::decode_tokenless_legacy_progress_command(command_json);
        if (!contextual) return std::unexpected(corrupt(kReceiptKind, contextual.error().message()));
        auto text = outbox::encode_tokenless_legacy_progress_command(*contextual);
        if (!text) return std::unexpected(outbox_store_error(text.error()));
        out.command = std::move(*contextual);
        // Tells the caller that this command was read by the tokenless decoder and has its
        // canonical text from the matching encoder, not from write_json.
        out.contextual = true;
        out.canonical_json = std::move(*text);
    }
    auto portable = check_portable_json_text(std::move(out.canonical_json));
    if (!portable) return std::unexpected(std::move(portable.error()));
    // The text was moved into the check and is put back here, so canonical_json holds nothing
    // usable between the two steps.
    out.canonical_json = std::move(*portable);
    return out;
}

support::DecodeResult<StoredOutboxCommandOutcome> read_stored_command_outcome(std::string_view text) {
    return support::decode_json(text, outcome_decoder());
}

// Writes the keys in a fixed order, without spaces, and spells an absent part as null instead of
// leaving it out. An applied outcome thus ends in "rejection":null. Stored texts and their hashes
// were made from this exact layout, so a change to it would make existing receipts fail
// verification.
std::expected<std::string, support::JsonError> canonical_outcome_json(const StoredOutboxCommandOutcome& outcome) {
    std::string out = R"({"version":)" + std::to_string(outcome.version) + R"(,"disposition":")" +
                      std::string(disposition_word(outcome.disposition)) + R"(","result":)";
    if (outcome.result) {
        auto result = outbox::write_json(*outcome.result);
        if (!result) return std::unexpected(std::move(result.error()));
        out += *result;
    } else {
        out += "null";
    }
    out += R"(,"rejection":)";
    out += outcome.rejection ? support::json_quote(outbox::word(*outcome.rejection)) : std::string("null");
    out += '}';
    return out;
}

std::expected<StoredOutboxCommandOutcome, StoreError> verify_command_outcome(const CommandReceiptRow& row) {
    auto outcome = read_stored_command_outcome(row.outcome_json);
    if (!outcome) return std::unexpected(corrupt(kReceiptKind, outcome.error().message));
    // Form is checked before the text is written again, so a version other than 1 or an impossible
    // pair of result and rejection gets its own message.
    if (!outcome_well_formed(*outcome)) {
        return std::unexpected(corrupt(kReceiptKind, "stored command outcome is malformed"));
    }
    auto text = canonical_outcome_json(*outcome);
    if (!text) return std::unexpected(StoreError::json(std::move(text.error())));
    auto portable = check_portable_json_text(std::move(*text));
    if (!portable) return std::unexpected(std::move(portable.error()));
    // Extra spaces or reordered keys may decode well and still fail here. The hash is taken over a
    // text just shown equal to the stored one, so it ties outcome_sha256 to the stored
    // outcome_json.
    if (*portable != row.outcome_json || outcome_hash(*portable) != row.outcome_sha256) {
        return std::unexpected(corrupt(kReceiptKind, "stored command outcome is not canonical"));
    }
    return std::move(*outcome);
}

// The label keeps the kinds of digest apart: the same JSON hashed as a command and as an outcome
// gives different values. The argument must already be canonical, as nothing is normalised here.
std::string command_hash(std::string_view canonical_command_json) {
    return domain_sha256_hex("outbox-command-v1", {canonical_command_json});
}

std::string outcome_hash(std::string_view canonical_outcome_json) {
    return domain_sha256_hex("outbox-command-outcome-v1", {canonical_outcome_json});
}

// Covers every column except receipt_sha256 itself, with the numbers in the same text form as in
// the table. Because previous_receipt_sha256 is included, the receipts form a chain: a change to
// receipt 5 changes its hash, which then no longer matches the link held in receipt 6.
std::string command_receipt_hash(const CommandReceiptRow& row) {
    const std::string sequence = format_u64_key(row.sequence);
    const std::string epoch = format_u64_key(row.epoch);
    const std::string before_revision = format_u64_key(row.before_revision);
    const std::string after_revision = format_u64_key(row.after_revision);
    return domain_sha256_hex(
        "outbox-command-receipt-v1",
        {sequence, epoch, row.command_id, row.command_sha256, row.command_json, row.outcome_sha256, row.outcome_json,
         before_revision, row.before_sha256, after_revision, row.after_sha256, row.previous_receipt_sha256});
}

// Call this last. The hash is taken over the row as it stands, and a field changed afterwards
// leaves it out of date.
CommandReceiptRow set_command_receipt_hash(CommandReceiptRow row) {
    row.receipt_sha256 = command_receipt_hash(row);
    return row;
}

// Stores the row exactly as given and computes no hash, so receipt_sha256 must be set beforehand.
// The values are bound by position and have to stay in the order of the column list.
std::expected<void, StoreError> insert_command_receipt(sqlite3* db, const CommandReceiptRow& row) {
    const std::string sequence = format_u64_key(row.sequence);
    const std::string epoch = format_u64_key(row.epoch);
    const std::string before_revision = format_u64_key(row.before_revision);
    const std::string after_revision = format_u64_key(row.after_revision);
    auto inserted = sql::execute(db,
                                 "INSERT INTO outbox_command_receipts (sequence, epoch, command_id, command_sha256, "
                                 "command_json, outcome_sha256, outcome_json, before_revision, before_sha256, "
                                 "after_revision, after_sha256, previous_receipt_sha256, receipt_sha256) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                                 {sequence, epoch, row.command_id, row.command_sha256, row.command_json,
                                  row.outcome_sha256, row.outcome_json, before_revision, row.before_sha256,
                                  after_revision, row.after_sha256, row.previous_receipt_sha256, row.receipt_sha256});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

}  // namespace norvalis::store
