#pragma once

// The outbox command journal: one metadata row describing the journal
// (sealed, owning store lineage, epoch, retained span, chain head and the
// materialized snapshot it corresponds to) and the retained command receipts,
// each chaining to its predecessor by hash. Filled and sealed once by the
// version 7 data step; every later open reads and verifies it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/outbox/model.hpp"
#include "norvalis/outbox/vocabulary.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/support/json_decode.hpp"
#include "row_readers.hpp"

struct sqlite3;

namespace norvalis::store {

inline constexpr std::size_t kMaxRetainedCommandReceipts = 1024;

// The checked metadata row.
struct OutboxJournalMeta {
    std::string store_lineage_id;
    std::string compacted_receipt_sha256;
    std::string journal_head_sha256;
    std::string materialized_sha256;
    std::uint64_t current_epoch = 0;
    std::uint64_t compacted_through_sequence = 0;
    std::uint64_t last_sequence = 0;
    std::uint64_t retained_count = 0;
    std::uint64_t retirement_source_epoch = 0;
    std::uint64_t retirement_source_head_sequence = 0;
    std::uint64_t retirement_source_retained_count = 0;
    std::uint64_t retirement_source_materialized_revision = 0;
    std::uint64_t rotation_source_epoch = 0;
    std::uint64_t rotation_source_head_sequence = 0;
    std::uint64_t rotation_source_retained_count = 0;
    std::uint64_t materialized_revision = 0;
    bool sealed = false;
    bool legacy_protocol_retired = false;
    bool materialized_present = false;
    friend bool operator==(const OutboxJournalMeta&, const OutboxJournalMeta&) = default;
};

// Checks a metadata row as read: discriminants, counts, the nine keys (each
// under its own context name), the replay boundary ("journal head precedes
// replay boundary"), then the epoch, materialization, lineage and retirement
// rules together ("journal metadata is internally inconsistent").
std::expected<OutboxJournalMeta, StoreError> check_outbox_journal_meta(const OutboxJournalMetaRow& row);
// Reads the one row of `outbox_command_journal_meta` and checks it.
std::expected<OutboxJournalMeta, StoreError> read_outbox_journal_meta(sqlite3* db);

// One retained receipt: texts exactly as stored, keys parsed.
struct CommandReceiptRow {
    std::string command_id;
    std::string command_sha256;
    std::string command_json;
    std::string outcome_sha256;
    std::string outcome_json;
    std::string before_sha256;
    std::string after_sha256;
    std::string previous_receipt_sha256;
    std::string receipt_sha256;
    std::uint64_t sequence = 0;
    std::uint64_t epoch = 0;
    std::uint64_t before_revision = 0;
    std::uint64_t after_revision = 0;
    friend bool operator==(const CommandReceiptRow&, const CommandReceiptRow&) = default;
};

// A key column in its exact 20-digit form. A text that is not a decimal
// number is a conversion error carrying the number parser's message; one
// that parses but is spelled otherwise carries "noncanonical durable u64 key".
std::expected<std::uint64_t, SqlError> parse_canonical_key_column(int column, std::string_view text);
// The 13 columns in table order (sequence ... receipt_sha256); no JSON or hash is checked.
std::expected<CommandReceiptRow, SqlError> decode_command_receipt_row(const sql::Row& row);
// Every retained receipt in sequence order; more than 1024 is CorruptState
// { "outbox command journal", "receipt row count exceeds the durable bound" }.
std::expected<std::vector<CommandReceiptRow>, StoreError> read_command_receipts(sqlite3* db);

// A stored command decoded and written again canonically.
struct DecodedStoredCommand {
    outbox::OutboxCommandWire command;
    bool contextual = false;  // stored in the tokenless legacy progress form
    std::string canonical_json;
};

// The plain command form first; when it does not decode, the tokenless legacy
// progress form (CorruptState { "outbox command receipt", that decoder's
// message } when neither does). The canonical text must be portable JSON;
// comparing it with the stored text is the caller's task.
std::expected<DecodedStoredCommand, StoreError> verify_command_receipt(std::string_view command_json);

enum class CommandOutcomeDisposition : std::uint8_t { Applied, Idempotent, Rejected };

struct StoredOutboxCommandOutcome {
    std::uint16_t version = 1;
    CommandOutcomeDisposition disposition = CommandOutcomeDisposition::Applied;
    std::optional<outbox::OutboxCommandResult> result;
    std::optional<outbox::OutboxErrorKind> rejection;
    friend bool operator==(const StoredOutboxCommandOutcome&, const StoredOutboxCommandOutcome&) = default;
};

support::DecodeResult<StoredOutboxCommandOutcome> read_stored_command_outcome(std::string_view text);
// {"version":1,"disposition":…,"result":…|null,"rejection":…|null}
std::expected<std::string, support::JsonError> canonical_outcome_json(const StoredOutboxCommandOutcome& outcome);

// Decodes the row's outcome, checks its version and combination ("stored
// command outcome is malformed"), and requires the stored text and hash to be
// the canonical ones ("stored command outcome is not canonical").
std::expected<StoredOutboxCommandOutcome, StoreError> verify_command_outcome(const CommandReceiptRow& row);

// Domain hashes of a canonical command text and a canonical outcome text.
std::string command_hash(std::string_view canonical_command_json);
std::string outcome_hash(std::string_view canonical_outcome_json);
// The receipt hash over the twelve fields from sequence to previous_receipt_sha256.
std::string command_receipt_hash(const CommandReceiptRow& row);
CommandReceiptRow set_command_receipt_hash(CommandReceiptRow row);
// Inserts one receipt row (the version 7 data step's writer).
std::expected<void, StoreError> insert_command_receipt(sqlite3* db, const CommandReceiptRow& row);

}  // namespace norvalis::store
