/*
 * Checks the functions that turn SQLite rows into typed values and records, using in-memory
 * databases and results that hold either a value or a StoreError. The first tests run constant
 * SELECT and VALUES statements to pin down each column form and the way a bad column stops a read.
 * The tests on LedgerRowReads start from a database at schema 29, insert rows with plain SQL in
 * table column order, and compare what comes back. The last ones store JSON snapshots and check
 * the answers of the size and shape probes. Some reads report an absent row as an empty optional
 * and others as a NoRows error, and the tests fix which does which.
 */
#include "row_readers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "schema_fixture.hpp"

namespace {

using namespace norvalis::store;
using norvalis::store::sql::read_each_row;
using norvalis::store::sql::read_first_row;
using norvalis::store::sql::Row;
namespace fixture = norvalis::store::testing;
using fixture::Database;
using fixture::exec;

// The value of a read that must not fail.
template <class T>
T ok(std::expected<T, StoreError> read) {
    // The failure is recorded without stopping the test, so a caller still gets a T{} to compare.
    // That matters where the expected value equals T{}: a failed read that should give an empty
    // optional or false still fails the test through ADD_FAILURE. T must be default constructible.
    if (!read) {
        ADD_FAILURE() << read.error();
        return T{};
    }
    return std::move(*read);
}

// Returns a null Database when the schema cannot be built, with the failure already recorded.
// Callers have to test the handle before they use it, as SetUp does.
Database store_at_29() {
    auto db = fixture::memory_database_at(29);
    if (!db) {
        ADD_FAILURE() << db.error();
        return nullptr;
    }
    return std::move(*db);
}

// Filler for the 64-character hash columns whose exact value does not matter to a test.
const std::string h64(64, 'a');
// The number 1 as a durable key: twenty digits, padded with zeros. Twenty digits are enough for
// the largest unsigned 64-bit value, 18446744073709551615, and the fixed width makes text order
// agree with numeric order.
const std::string k1 = "00000000000000000001";

// The connection-layer error inside a failed read.
const SqlError& sql_error_of(const StoreError& error) {
    // Static because the function returns a reference: the fallback must outlive the call when the
    // error holds no SqlError. In the normal case the reference points into the caller's
    // StoreError, so the failed read has to stay alive while the result is in use.
    static const SqlError none;
    EXPECT_EQ(error.kind(), StoreErrorKind::Sql) << error;
    return error.sql_error() != nullptr ? *error.sql_error() : none;
}

// ---------------------------------------------------------------------------
// Column forms

TEST(RowColumnForms, EachFormAcceptsItsStorageClassesOnly) {
    // No schema is needed here, since the statements read only constants.
    Database db = fixture::open_memory_database();
    ASSERT_TRUE(db);
    enum Form { Text, OptionalText, Integer, NonNegative, Boolean, Blob };
    struct Case {
        // Spliced into the SELECT as it stands rather than bound, so SQLite itself gives the value
        // its storage class. That is how 5, '5', 2.0 and x'05' reach the reader as four different
        // classes.
        const char* value;  // an SQL expression
        Form form;
        std::string expected;  // the value read, or "type", "conversion", "range"
    };
    // The table separates three failures. A wrong storage class is "type", and no form coerces:
    // '5' is not an integer and 2.0 is not one either. CAST(x'41ff' AS TEXT) has storage class
    // TEXT but its bytes are not valid UTF-8, so it is "conversion". A negative number in
    // NonNegative has the right class and a bad value, so it is "range". Boolean takes any
    // integer, with 2 and -1 both reading as true.
    const Case cases[] = {
        {"'caf\xc3\xa9'", Text, "caf\xc3\xa9"},
        {"NULL", Text, "type"},
        {"5", Text, "type"},
        {"x'41'", Text, "type"},
        {"CAST(x'41ff' AS TEXT)", Text, "conversion"},
        {"NULL", OptionalText, "absent"},
        {"'x'", OptionalText, "x"},
        {"5", OptionalText, "type"},
        {"2.5", OptionalText, "type"},
        {"CAST(x'c3' AS TEXT)", OptionalText, "conversion"},
        {"-7", Integer, "-7"},
        {"9223372036854775807", Integer, "9223372036854775807"},
        {"NULL", Integer, "type"},
        {"2.0", Integer, "type"},
        {"'5'", Integer, "type"},
        {"x'05'", Integer, "type"},
        {"0", NonNegative, "0"},
        {"9223372036854775807", NonNegative, "9223372036854775807"},
        {"-1", NonNegative, "range"},
        {"'1'", NonNegative, "type"},
        {"0", Boolean, "false"},
        {"2", Boolean, "true"},
        {"-1", Boolean, "true"},
        {"'1'", Boolean, "type"},
        {"NULL", Boolean, "type"},
        {"x'0102'", Blob, "0102"},
        {"x''", Blob, ""},
        {"'ab'", Blob, "type"},
        {"NULL", Blob, "type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " as form " + std::to_string(c.form));
        std::string got;
        // Turns any column result into text in got, so that one table can hold the expected values
        // of six forms, and passes a column error on as the row callback's own error. The branches
        // need if constexpr because each is valid for its own type only.
        const auto render = [&](auto value) -> std::expected<void, SqlError> {
            if (!value) return std::unexpected(value.error());
            using T = std::decay_t<decltype(*value)>;
            if constexpr (std::is_same_v<T, std::string>) {
                got = *value;
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                got = value->value_or("absent");
            } else if constexpr (std::is_same_v<T, bool>) {
                // Has to come before the final branch, which would accept a bool as well and print
                // 1 or 0 instead of true or false.
                got = *value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                // Writes two hex digits a byte, high half first, so the bytes 01 and 02 give
                // "0102". The leading zeros keep byte boundaries visible.
                for (auto b : *value) got += "0123456789abcdef"[b >> 4], got += "0123456789abcdef"[b & 15];
            } else {
                got = std::to_string(*value);
            }
            return {};
        };
        // The constant 0 in front puts the probed value at index 1, so the check on error.column
        // below would catch a reader that reported 0 for every failure. The alias gives the column
        // a known name for the same purpose.
        auto read = read_first_row(db.get(), std::string("SELECT 0, ") + c.value + " AS probe", {},
                                   [&](const Row& row) -> std::expected<void, SqlError> {
                                       switch (c.form) {
                                           case Text: return render(row.text(1));
                                           case OptionalText: return render(row.optional_text(1));
                                           case Integer: return render(row.integer(1));
                                           case NonNegative: return render(row.non_negative_integer(1));
                                           case Boolean: return render(row.boolean(1));
                                           case Blob: return render(row.blob(1));
                                       }
                                       return {};
                                   });
        // A case that should have failed is caught here too: if '5' were read as an integer, got
        // would be "5" and not "type".
        if (read) {
            EXPECT_EQ(got, c.expected);
            continue;
        }
        const SqlError& error = sql_error_of(read.error());
        EXPECT_EQ(error.column, 1);
        // The error kind picks the label that the case must have expected, so a failure of the
        // wrong kind shows up as a mismatch of two words. An error kind outside these three is
        // reported in full.
        switch (error.kind) {
            case SqlError::Kind::ColumnType:
                EXPECT_EQ("type", c.expected);
                EXPECT_EQ(error.column_name, "probe");
                break;
            case SqlError::Kind::Conversion: EXPECT_EQ("conversion", c.expected); break;
            case SqlError::Kind::OutOfRange: EXPECT_EQ("range", c.expected); break;
            default: ADD_FAILURE() << error;
        }
    }
}

// The callback keeps what it has seen in a vector outside the read, which shows both the order of
// the rows and how far the read got before it failed.
TEST(RowColumnForms, ListReadsKeepOrderAndStopAtTheFirstBadRow) {
    Database db = fixture::open_memory_database();
    ASSERT_TRUE(db);
    std::vector<std::string> seen;
    auto collect = [&](const Row& row) -> std::expected<void, SqlError> {
        auto text = row.text(0);
        // Returning the column error is what ends the read; read_each_row gives it back inside its
        // StoreError.
        if (!text) return std::unexpected(text.error());
        seen.push_back(*text);
        return {};
    };
    ASSERT_TRUE(read_each_row(db.get(), "VALUES ('c'), ('a'), ('b')", {}, collect));
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "a", "b"}));

    seen.clear();
    auto failed = read_each_row(db.get(), "VALUES ('c'), (NULL), ('b')", {}, collect);
    ASSERT_FALSE(failed);
    EXPECT_EQ(sql_error_of(failed.error()).kind, SqlError::Kind::ColumnType);
    // Only "c" was collected: the NULL in the second row failed the read and the good third row
    // was never handed over. Rows seen before the failure stay in the caller's vector, so a caller
    // must not take a partly filled result for a complete one.
    EXPECT_EQ(seen, (std::vector<std::string>{"c"}));

    // Preparing, binding and stepping failures are the connection's own.
    auto bad = read_first_row(db.get(), "SELECT * FROM no_such_table", {}, collect);
    ASSERT_FALSE(bad);
    EXPECT_EQ(sql_error_of(bad.error()).kind, SqlError::Kind::Failure);
    // SQLite reports an unknown table while preparing the statement, with the general code
    // SQLITE_ERROR, so the callback is never run.
    EXPECT_EQ(sql_error_of(bad.error()).primary_code(), SQLITE_ERROR);
}

// Each enumerator must survive the trip to text and back. The near misses then show that matching
// is exact: a trailing space, a capital letter or hyphens in place of underscores are refused with
// a corrupt-state error, not trimmed or folded.
TEST(CompletionOrderProvenanceText, OnlyTheFourExactTextsParse) {
    for (auto provenance :
         {CompletionOrderProvenance::StoreObservedSingleReceipt, CompletionOrderProvenance::LegacyEmbeddedCommandOrder,
          CompletionOrderProvenance::SimultaneousBatchOrderUnknown, CompletionOrderProvenance::LegacyOrderUnknown}) {
        EXPECT_EQ(parse_completion_order_provenance(completion_order_provenance_text(provenance)), provenance);
    }
    for (const char* text : {"", "legacy_order_unknown ", "Legacy_order_unknown", "legacy-order-unknown", "unknown"}) {
        const auto parsed = parse_completion_order_provenance(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), StoreError::corrupt_state("outbox receipt projection",
                                                            "row has unknown completion-order provenance"));
    }
}

// ---------------------------------------------------------------------------
// Reads of the ledger tables

class LedgerRowReads : public ::testing::Test {
protected:
    // GoogleTest skips the test body when SetUp has a fatal failure, so the tests can use the
    // handle without checking it again.
    void SetUp() override {
        db_ = store_at_29();
        ASSERT_TRUE(db_);
    }
    // The assertion leaves only this helper, not the test that called it. A failed statement is
    // still recorded with its SQL, but the lines after the call go on running.
    void run(const std::string& sql) { ASSERT_TRUE(exec(db_.get(), sql)) << sql; }
    sqlite3* db() { return db_.get(); }

    // GoogleTest builds a new fixture object for every test, so each one opens its own database
    // and no rows carry over.
    Database db_;
};

TEST_F(LedgerRowReads, SingleRowReadsGiveTheRecordOrNothing) {
    // Before any insert these four reads succeed with an empty optional. Absence is a normal
    // answer for them, unlike the two required rows at the end of this test.
    EXPECT_EQ(ok(read_capture_lease_row(db())), std::optional<CaptureLeaseRow>());
    EXPECT_EQ(ok(read_atomic_start_commit_row(db(), "start-1")), std::optional<AtomicStartCommitRow>());
    EXPECT_EQ(ok(read_materialized_attestation_row(db())), std::optional<MaterializedAttestationRow>());
    EXPECT_EQ(ok(read_legacy_authority_meta_row(db())), std::optional<LegacyAuthorityMetaRow>());

    // The inserts name no columns, so each literal stands at its column's position in the table
    // and a schema change that adds or moves a column breaks them. The values differ within a row
    // where possible, so that a record with two fields swapped does not compare equal.
    run("INSERT INTO active_capture_lease VALUES (1, 'm1', 's1', '" + k1 +
        "', 1700000000000);"
        "INSERT INTO atomic_start_commits VALUES ('start-1', 'hash', '{\"a\":1}', 'm1', 's1', '" +
        k1 +
        "', 'cmd', 'intent', 't0');"
        "INSERT INTO atomic_stop_commits VALUES ('stop-1', 'hash2', '{}', 'm1', 's1', '" +
        k1 +
        "', 'cmd2', 'start-1', 'intent', 'effect', '{\"e\":1}', NULL);"
        "INSERT INTO atomic_audio_binding_claims VALUES ('binding-1', 'hash3', '{}', 'start-1', 'm1', 's1', '" +
        k1 + "');");
    EXPECT_EQ(ok(read_capture_lease_row(db())), (CaptureLeaseRow{"m1", "s1", k1, 1700000000000}));
    EXPECT_EQ(ok(read_atomic_start_commit_row(db(), "start-1")),
              (AtomicStartCommitRow{"start-1", "hash", "{\"a\":1}", "m1", "s1", k1, "cmd", "intent", "t0"}));
    EXPECT_EQ(ok(read_atomic_stop_commit_row(db(), "stop-1")),
              (AtomicStopCommitRow{"stop-1", "hash2", "{}", "m1", "s1", k1, "cmd2", "start-1", "intent", "effect",
                                   "{\"e\":1}", std::nullopt}));
    EXPECT_EQ(ok(read_atomic_audio_binding_row(db(), "binding-1")),
              (AtomicAudioBindingRow{"binding-1", "hash3", "{}", "start-1", "m1", "s1", k1}));

    // Nothing above inserted this row: it is already there in the database that the fixture sets
    // up, with version 1, epoch 1 and a digest of 64 zeros.
    const auto meta = read_outbox_journal_meta_row(db());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->journal_version, 1);
    EXPECT_EQ(meta->current_epoch, k1);
    EXPECT_EQ(meta->materialized_sha256, std::string(64, '0'));

    // Required rows: a missing one is the connection layer's no-row error.
    run("DELETE FROM outbox_command_journal_meta;");
    const auto missing_meta = read_outbox_journal_meta_row(db());
    ASSERT_FALSE(missing_meta);
    EXPECT_EQ(sql_error_of(missing_meta.error()).kind, SqlError::Kind::NoRows);
    // No legacy meta row was inserted in this test. The full read of it gave an empty optional at
    // the start, while the identity read treats the same absence as an error.
    const auto missing_identity = read_legacy_authority_meta_identity_row(db());
    ASSERT_FALSE(missing_identity);
    EXPECT_EQ(sql_error_of(missing_identity.error()).kind, SqlError::Kind::NoRows);
}

TEST_F(LedgerRowReads, OneBadColumnFailsTheWholeRecord) {
    // The cast gives the bytes 7b ff 7d, an opening brace, an invalid UTF-8 byte and a closing
    // brace. SQLite stores them as TEXT without complaint, so the problem appears only when the
    // column is read.
    run("INSERT INTO atomic_start_commits VALUES ('start-1', 'hash', CAST(x'7bff7d' AS TEXT), 'm1', 's1', '" + k1 +
        "', 'cmd', 'intent', 't0');");
    const auto read = read_atomic_start_commit_row(db(), "start-1");
    ASSERT_FALSE(read);
    const SqlError& error = sql_error_of(read.error());
    EXPECT_EQ(error.kind, SqlError::Kind::Conversion);
    // The index counts the columns that the read selects, not those of the table, where
    // request_json stands at index 2.
    EXPECT_EQ(error.column, 1);  // request_json, after the request id the read was given
}

TEST_F(LedgerRowReads, LegacyMetaReadsKeepOptionalCutoffAndIntegerFlags) {
    const std::string z = std::string(64, '0');
    // Position matters here: NULL is the cutoff, 3 the event count, 1 the history flag and the
    // later 2 the count of marker predecessors. The all-d, all-a and all-0 fillers make the
    // identity fields recognisable in the comparison below.
    run("INSERT INTO outbox_legacy_intent_authority_meta VALUES (1, '" + std::string(32, 'd') + "', '" + h64 + "', '" +
        k1 + "', NULL, 3, 1, 0, '" + h64 + "', '" + k1 + "', 2, '" + h64 + "', '" + k1 + "', '" + z + "', '" + h64 +
        "', '" + z + "');");
    const auto full = read_legacy_authority_meta_row(db());
    // Two checks in one: the read itself succeeded, and it found a row. Only after both is it
    // valid to go through the expected and then the optional.
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->cutoff_sequence, std::nullopt);
    EXPECT_EQ((*full)->event_count, 3);
    // The flag comes back as the stored integer and is compared with 1, not with true.
    EXPECT_EQ((*full)->history_complete, 1);
    EXPECT_EQ((*full)->marker_predecessor_count, 2);
    EXPECT_EQ(ok(read_legacy_authority_meta_identity_row(db())),
              (LegacyAuthorityMetaIdentityRow{std::string(32, 'd'), h64, h64, z}));
}

// The lookup parses the ordinal, completion sequence and provenance into typed values, so a
// malformed key fails at its own column. The list read returns the same rows as text, which is why
// it succeeds in every case below.
TEST_F(LedgerRowReads, ReceiptProjectionLookupParsesKeysAsItReads) {
    const std::string nines(20, '9');
    struct Case {
        const char* what;
        std::string ordinal;
        std::string completion;  // SQL literal
        std::string provenance;
        int failed_column;  // -1: the row reads
        const char* label;
    };
    // Twenty nines have the right width and only digits, yet exceed the 64-bit maximum
    // 18446744073709551615, so the parse must check the range and not just the form. The last case
    // breaks the ordinal and the completion sequence together and expects column 0, which fixes
    // that the ordinal is parsed first.
    const Case cases[] = {
        {"known order", k1, "'00000000000000000007'", "store_observed_single_receipt", -1, nullptr},
        {"unknown order", k1, "NULL", "legacy_order_unknown", -1, nullptr},
        {"twenty-nines completion sequence", k1, "'" + nines + "'", "legacy_embedded_command_order", 3,
         "receipt completion sequence"},
        {"non-canonical completion sequence", k1, "'0000000000000000000x'", "store_observed_single_receipt", 3,
         "receipt completion sequence"},
        {"non-canonical ordinal", "0000000000000000000a", "'" + nines + "'", "store_observed_single_receipt", 0,
         "receipt projection ordinal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the table first leaves exactly one row for each case, which the size check on
        // the list below relies on.
        run("DELETE FROM outbox_receipt_projections;"
            "INSERT INTO outbox_receipt_projections VALUES ('" +
            c.ordinal + "', '" + h64 + "', '" + h64 + "', " + c.completion + ", '" + c.provenance + "', '" + h64 +
            "', '" + std::string(64, 'b') + "');");
        const auto read = read_receipt_projection_row(db(), c.ordinal);
        // The list read parses nothing: every stored row comes back as text.
        const auto listed = read_receipt_projection_rows(db(), 10);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().projection_ordinal, c.ordinal);
        if (c.failed_column < 0) {
            ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().diagnostic());
            // The twenty-digit text has become the number 1, while the list read above still gave
            // the padded string.
            EXPECT_EQ((*read)->projection_ordinal, 1u);
            EXPECT_EQ(completion_order_provenance_text((*read)->order_provenance), c.provenance);
            // A NULL completion sequence must stay absent and not turn into 0.
            EXPECT_EQ((*read)->completion_sequence.has_value(), c.completion != "NULL");
            EXPECT_EQ((*read)->projection_sha256, std::string(64, 'b'));
            continue;
        }
        ASSERT_FALSE(read);
        const SqlError& error = sql_error_of(read.error());
        EXPECT_EQ(error.kind, SqlError::Kind::Conversion);
        EXPECT_EQ(error.column, c.failed_column);
        // A key that does not parse gives two layers: the outer SqlError says which column failed,
        // and its cause is the corrupt-state StoreError whose label names the key.
        ASSERT_TRUE(error.cause);
        EXPECT_EQ(error.cause->kind(), StoreErrorKind::CorruptState);
        EXPECT_EQ(error.cause->label(), c.label);
    }
    // A well-formed key that is not stored is an empty result, not an error.
    EXPECT_EQ(ok(read_receipt_projection_row(db(), "00000000000000000002")), std::optional<ReceiptProjectionRow>());
}

TEST_F(LedgerRowReads, ReceiptProjectionListHonoursTheCallersBound) {
    // Inserted from 3 down to 1, so an ascending result cannot simply be the order of insertion.
    for (int i = 3; i >= 1; --i) {
        const std::string n = std::to_string(i);
        run("INSERT INTO outbox_receipt_projections VALUES ('0000000000000000000" + n + "', '" + std::string(63, 'a') +
            n + "', '" + h64 + "', NULL, 'legacy_order_unknown', '" + h64 + "', '" + std::string(63, 'b') + n + "');");
    }
    const auto two = read_receipt_projection_rows(db(), 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].projection_ordinal, "00000000000000000001");
    EXPECT_EQ((*two)[1].projection_ordinal, "00000000000000000002");
    EXPECT_EQ((*two)[0].completion_sequence, std::nullopt);

    // Replaces the first character of the second row's hash with the byte ff, which is not valid
    // UTF-8, and keeps the other 63.
    run("UPDATE outbox_receipt_projections SET receipt_sha256 = CAST(x'ff' AS TEXT) || substr(receipt_sha256, 2) "
        "WHERE projection_ordinal = '00000000000000000002';");
    // The first row is still good, but one bad row fails the whole list and no shortened list is
    // returned. The column reported is 2, the receipt hash.
    const auto failed = read_receipt_projection_rows(db(), 3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(sql_error_of(failed.error()).column, 2);
}

// These reads take a decoder and return whatever type it builds, so the decoder relies on the
// position of each selected column. Its errors have to come back to the caller unchanged, and a
// missing row must not be confused with a refused one.
TEST_F(LedgerRowReads, DecodingReadsHandTheRowToTheCallersDecoder) {
    struct Receipt {
        std::string sequence, receipt_sha256;
    };
    auto decode_receipt = [](const Row& row) -> std::expected<Receipt, SqlError> {
        auto sequence = row.text(0);
        if (!sequence) return std::unexpected(sequence.error());
        // Stands in for a decoder that refuses a value of its own accord: the text is readable,
        // and the error is made by the decoder and not by the row.
        if (*sequence == "00000000000000000009") {
            return std::unexpected(SqlError::conversion(0, "TEXT", "noncanonical durable u64 key"));
        }
        // Index 12 is the last of the thirteen values in the insert below, the command name padded
        // with f to 64 characters. Reading the first and last columns shows that the decoder gets
        // the full row.
        auto hash = row.text(12);
        if (!hash) return std::unexpected(hash.error());
        return Receipt{*sequence, *hash};
    };
    auto receipt_row = [&](const std::string& sequence, const std::string& command) {
        return "INSERT INTO outbox_command_receipts VALUES ('" + sequence + "', '" + k1 + "', '" + command + "', '" +
               h64 + "', '{}', '" + h64 + "', '{}', '" + k1 + "', '" + h64 + "', '" + k1 + "', '" + h64 + "', '" + h64 +
               "', '" + command + std::string(64 - command.size(), 'f') + "');";
    };
    run(receipt_row(k1, "one") + receipt_row("00000000000000000009", "nine"));

    const auto found = read_command_receipt_row(db(), k1, decode_receipt);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->receipt_sha256, "one" + std::string(61, 'f'));
    const auto absent = read_command_receipt_row(db(), "00000000000000000002", decode_receipt);
    ASSERT_TRUE(absent);
    // The outer result is a success and the inner optional is empty, so the decoder had no row to
    // decode.
    EXPECT_FALSE(*absent);
    const auto refused = read_command_receipt_row(db(), "00000000000000000009", decode_receipt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(sql_error_of(refused.error()), SqlError::conversion(0, "TEXT", "noncanonical durable u64 key"));

    // Events: the intent's latest event at or before a sequence.
    auto event_row = [&](int sequence, char intent) {
        const std::string seq = "0000000000000000000" + std::to_string(sequence);
        return "INSERT INTO outbox_legacy_intent_authority_events VALUES ('" + seq + "', '" + std::string(64, intent) +
               "', 'mentioned', NULL, NULL, '" + h64 + "', '" + h64 + "', '" + h64 + "', 0, NULL, '" + h64 + "', '" +
               std::string(63, 'e') + std::to_string(sequence) + "');";
    };
    // Events 1 and 3 belong to intent a and event 2 to intent b, so a lookup that ignored the
    // intent would give a different answer below.
    run(event_row(1, 'a') + event_row(2, 'b') + event_row(3, 'a'));
    auto decode_event = [](const Row& row) -> std::expected<std::string, SqlError> {
        // Touches a text, a nullable and an integer column, so the decoder fails if the selected
        // columns shift. It returns only the sequence, which is enough to tell the events apart.
        auto sequence = row.text(0);
        auto reservation = row.optional_text(3);
        auto known = row.integer(8);
        if (!sequence || !reservation || !known) return std::unexpected(SqlError::conversion(0, "TEXT", "bad event"));
        return *sequence;
    };
    const std::string intent_a(64, 'a');
    // With the bound at 2, event 2 is in range but belongs to the other intent, so the answer is
    // event 1. A bound of 5 gives event 3, the newest, and a bound of 0 comes before every event
    // and gives nothing.
    EXPECT_EQ(ok(read_legacy_authority_event_row(db(), intent_a, "00000000000000000002", decode_event)),
              std::optional<std::string>("00000000000000000001"));
    EXPECT_EQ(ok(read_legacy_authority_event_row(db(), intent_a, "00000000000000000005", decode_event)),
              std::optional<std::string>("00000000000000000003"));
    EXPECT_EQ(ok(read_legacy_authority_event_row(db(), intent_a, "00000000000000000000", decode_event)),
              std::optional<std::string>());

    // Marker predecessors, by intent and by ordinal.
    run("INSERT INTO outbox_legacy_marker_predecessors VALUES ('" + k1 + "', '" + intent_a + "', '{}', '" + h64 +
        "', '" + h64 + "', '" + k1 + "', '" + h64 + "', '" + h64 + "', '" + std::string(64, 'p') + "');");
    // The ninth column holds 64 times the letter p, a value found nowhere else in the row, so
    // getting it back proves that the column positions are right.
    auto decode_predecessor = [](const Row& row) -> std::expected<std::string, SqlError> {
        auto last = row.text(8);
        if (!last) return std::unexpected(last.error());
        return *last;
    };
    EXPECT_EQ(ok(read_marker_predecessor_row_by_intent(db(), intent_a, decode_predecessor)),
              std::optional<std::string>(std::string(64, 'p')));
    EXPECT_EQ(ok(read_marker_predecessor_row_by_ordinal(db(), k1, decode_predecessor)),
              std::optional<std::string>(std::string(64, 'p')));
    EXPECT_EQ(ok(read_marker_predecessor_row_by_ordinal(db(), "00000000000000000002", decode_predecessor)),
              std::optional<std::string>());
}

TEST_F(LedgerRowReads, HostEffectsAndStopLinksComeInKeyOrderWithinTheirLimits) {
    // Four effects go in, in the order d, b, a, c, and one has a result while the others hold
    // NULL. This lets the check below see sorting, the limit and the optional field at once.
    run("INSERT INTO atomic_start_commits VALUES ('start-1', 'h', '{}', 'm1', 's1', '" + k1 +
        "', 'c', 'i', 't');"
        "INSERT INTO durable_host_effects VALUES ('start-1', 'd', 4, '{}', NULL), ('start-1', 'b', 2, '{}', "
        "'{\"ok\":1}'),"
        "('start-1', 'a', 1, '{}', NULL), ('start-1', 'c', 3, '{}', NULL);"
        "INSERT INTO atomic_stop_commits VALUES ('stop-1', 'h', '{}', 'm1', 's1', '" +
        k1 +
        "', 'c', 'start-1', 'i', 'e', '{}', NULL);"
        "INSERT INTO atomic_audio_binding_claims VALUES ('binding-1', 'h', '{}', 'start-1', 'm1', 's1', '" +
        k1 +
        "');"
        "INSERT INTO atomic_bound_audio_stop_links VALUES ('stop-1', 'binding-1', 'bound_v3');");
    const auto effects = read_durable_host_effect_rows(db(), "start-1");
    ASSERT_TRUE(effects);
    // Effect d is missing because the read stops at three rows. The caller passes no bound, so the
    // limit is the read's own, and going over it gives a shortened list and no error.
    EXPECT_EQ(*effects, (std::vector<HostEffectRow>{
                            {"a", 1, "{}", std::nullopt}, {"b", 2, "{}", "{\"ok\":1}"}, {"c", 3, "{}", std::nullopt}}));
    EXPECT_EQ(ok(read_durable_host_effect_rows(db(), "start-2")), std::vector<HostEffectRow>{});

    const std::vector<BoundStopLinkRow> link{{"stop-1", "binding-1", "bound_v3"}};
    // The same link must be found from either end, by binding and by stop. An unknown key gives an
    // empty list.
    EXPECT_EQ(ok(read_bound_stop_links_by_binding(db(), "binding-1")), link);
    EXPECT_EQ(ok(read_bound_stop_links_by_stop(db(), "stop-1")), link);
    EXPECT_EQ(ok(read_bound_stop_links_by_stop(db(), "stop-2")), std::vector<BoundStopLinkRow>{});
}

// ---------------------------------------------------------------------------
// Snapshot probes

TEST_F(LedgerRowReads, SizeProbesCountBytesOfValidJson) {
    // The largest document the probes accept, in bytes and with the JSON quotes included.
    constexpr int cap = 917504;
    // Builds a JSON string whose text between the quotes is payload_bytes long when unit is one
    // byte. With cap - 2 the quotes bring the total to exactly cap, and with cap - 1 it is one
    // byte too long.
    auto json_string_of = [](int payload_bytes, const std::string& unit) {
        std::string text = "\"";
        while (static_cast<int>(text.size()) + 1 < payload_bytes + 2) text += unit;
        return text + "\"";
    };
    struct Case {
        const char* what;
        std::string document;
        bool passes;
    };
    const std::string e_acute = "\xc3\xa9";
    const Case cases[] = {
        {"exactly the cap", json_string_of(cap - 2, "x"), true},
        {"one byte over", json_string_of(cap - 1, "x"), false},
        {"cap in characters, more in bytes",
         "\"" +
             [&] {
                 std::string s;
                 // Makes cap - 2 characters, half of them two bytes long. With the quotes that is
                 // 917504 characters but 917504 + 458751 = 1376255 bytes, so a probe that counted
                 // characters would wrongly pass it.
                 for (int i = 0; i < cap - 2; ++i) s += (i % 2 == 0 ? e_acute : "x");
                 return s;
             }() +
             "\"",
         false},
        {"not JSON", "{\"a\":", false},
        {"small object", "{\"a\":1}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db(), "INSERT OR REPLACE INTO lifecycle_snapshots VALUES ('m1', ?1, 1)", -1, &stmt,
                                     nullptr),
                  SQLITE_OK);
        // Binding keeps these large documents out of the SQL text, and the explicit length is in
        // bytes. SQLITE_TRANSIENT makes SQLite take its own copy.
        sqlite3_bind_text(stmt, 1, c.document.data(), static_cast<int>(c.document.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        // Copies the same document into the outbox table so that both probes judge identical text.
        // It relies on m1 being the only lifecycle row.
        ASSERT_TRUE(
            exec(db(), "INSERT OR REPLACE INTO outbox_snapshot SELECT 1, snapshot_json FROM lifecycle_snapshots"));
        // The answer has three states: true and false for a stored document, and an empty optional
        // when there is no row. Text that is not JSON is false and not an error.
        EXPECT_EQ(ok(probe_lifecycle_snapshot_size(db(), "m1")), std::optional<bool>(c.passes));
        EXPECT_EQ(ok(probe_outbox_snapshot_size(db())), std::optional<bool>(c.passes));
    }
    EXPECT_EQ(ok(probe_lifecycle_snapshot_size(db(), "m2")), std::optional<bool>());
    run("DELETE FROM outbox_snapshot;");
    EXPECT_EQ(ok(probe_outbox_snapshot_size(db())), std::optional<bool>());
}

// A lifecycle document that the shape probe accepts, which the cases below alter. It has nine
// members at the top and four in active_session, and the probe rejects any further one. Both
// transition times are 2000 to agree with the row that the test stores.
nlohmann::ordered_json active_lifecycle() {
    return {
        {"meeting_id", "m1"},
        {"phase", "active"},
        {"next_session_generation", 3},
        {"revision", 12},
        {"last_transition_at_ms", 2000},
        {"deleted_at_ms", nullptr},
        {"active_session",
         {{"target", {{"session_id", "s1"}, {"generation", 3}}},
          {"phase", "recording"},
          {"started_at_ms", 1500},
          {"last_transition_at_ms", 2000}}},
        {"last_finalized_session", nullptr},
        {"applied_transitions", nlohmann::ordered_json::array()},
    };
}

TEST_F(LedgerRowReads, LifecycleActiveShapeProbe) {
    // The third column is fixed at 2000 whatever the document says, so a case can make the
    // document disagree with its own row.
    auto store = [&](const nlohmann::ordered_json& document) {
        sqlite3_stmt* stmt = nullptr;
        const std::string text = document.dump();
        ASSERT_EQ(sqlite3_prepare_v2(db(), "INSERT OR REPLACE INTO lifecycle_snapshots VALUES ('m1', ?1, 2000)", -1,
                                     &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    };
    using Change = std::function<void(nlohmann::ordered_json&)>;
    struct Case {
        const char* what;
        Change change;
        bool matches;
    };
    const Case cases[] = {
        {"the active target", [](auto&) {}, true},
        {"paused", [](auto& d) { d["active_session"]["phase"] = "paused"; }, true},
        {"another meeting", [](auto& d) { d["meeting_id"] = "m2"; }, false},
        {"ended", [](auto& d) { d["phase"] = "idle"; }, false},
        {"another generation", [](auto& d) { d["active_session"]["target"]["generation"] = 4; }, false},
        {"generation as text", [](auto& d) { d["next_session_generation"] = "3"; }, false},
        {"another session", [](auto& d) { d["active_session"]["target"]["session_id"] = "s2"; }, false},
        {"another start time", [](auto& d) { d["active_session"]["started_at_ms"] = 1501; }, false},
        {"transition differs from the row",
         [](auto& d) {
             // Both times move to 2001 and still agree with each other, so the mismatch with the
             // row's 2000 is the only reason for the probe to say no.
             d["last_transition_at_ms"] = 2001;
             d["active_session"]["last_transition_at_ms"] = 2001;
         },
         false},
        {"session transition differs", [](auto& d) { d["active_session"]["last_transition_at_ms"] = 1999; }, false},
        {"session transition before its start", [](auto& d) { d["active_session"]["started_at_ms"] = 2500; }, false},
        {"deleted", [](auto& d) { d["deleted_at_ms"] = 5; }, false},
        {"a tenth member", [](auto& d) { d["extra"] = 1; }, false},
        {"a fifth session member", [](auto& d) { d["active_session"]["extra"] = 1; }, false},
        {"finalized session object", [](auto& d) { d["last_finalized_session"] = nlohmann::ordered_json::object(); },
         true},
        {"transitions not a list", [](auto& d) { d["applied_transitions"] = nlohmann::ordered_json::object(); }, false},
        {"revision as text", [](auto& d) { d["revision"] = "12"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto document = active_lifecycle();
        c.change(document);
        store(document);
        // Generation and start time are passed as text, yet a document that holds "3" as a JSON
        // string must not match. The JSON type counts as well as the digits.
        const auto shape = probe_lifecycle_active_shape(db(), "m1", "s1", "3", "1500");
        ASSERT_TRUE(shape) << shape.error();
        EXPECT_EQ(shape->matches, c.matches);
        // These two values come back even when the shape does not match, as JSON text. A numeric
        // revision gives 12, while the string case gives "12" with its quotes, just as dump writes
        // it.
        EXPECT_EQ(shape->last_transition_at_ms, document["last_transition_at_ms"].dump());
        EXPECT_EQ(shape->revision, document["revision"].dump());
    }

    // A document without `revision` fails the read rather than answering 0.
    auto no_revision = active_lifecycle();
    no_revision.erase("revision");
    store(no_revision);
    const auto failed = probe_lifecycle_active_shape(db(), "m1", "s1", "3", "1500");
    ASSERT_FALSE(failed);
    EXPECT_EQ(sql_error_of(failed.error()).kind, SqlError::Kind::ColumnType);
    // The absent member makes the selected column NULL, which the text read refuses with a type
    // error at index 2.
    EXPECT_EQ(sql_error_of(failed.error()).column, 2);

    const auto missing = probe_lifecycle_active_shape(db(), "m9", "s1", "3", "1500");
    ASSERT_FALSE(missing);
    EXPECT_EQ(sql_error_of(missing.error()).kind, SqlError::Kind::NoRows);
}

// The probe compares a stored reservation with the values the caller expects. The cases vary the
// scope, the state of the journal and the shape of the document separately, and scoped says
// whether the probe is given a scope.
TEST_F(LedgerRowReads, OutboxAwaitingIntentShapeProbe) {
    const std::string intent(64, '1');
    const std::string scope = "v1:" + std::string(64, 'a');
    // Builds an intent with nineteen members that has been reserved and never attempted. The scope
    // appears twice, in the intent and in its first history entry. The outer braces around that
    // entry make history a list, which attached relies on when it appends to it.
    auto reserved_intent = [&](const nlohmann::ordered_json& scope_value) {
        return nlohmann::ordered_json{
            {"version", 1},
            {"intent_id", intent},
            {"local_scope_id", intent},
            {"local_meeting_id", "meeting"},
            {"session_id", "session"},
            {"title", "Weekly"},
            {"idempotency_key", "idem"},
            {"expected_audio_file_name", "audio.wav"},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"phase", "awaiting-artifact"},
            {"originating_scope", scope_value},
            {"bound_audio", nullptr},
            {"bound_audio_source", nullptr},
            {"bound_transport", nullptr},
            {"attempt_count", 0},
            {"last_attempt_at", nullptr},
            {"attention_reason", nullptr},
            {"manual_retry_approved_at", nullptr},
            {"history",
             {{{"kind", "reserved"},
               {"local_meeting_id", "meeting"},
               {"session_id", "session"},
               {"title", "Weekly"},
               {"expected_audio_file_name", "audio.wav"},
               {"created_at", "2026-01-01T00:00:00Z"},
               {"originating_scope", scope_value}}}},
        };
    };
    auto outbox = [&](const nlohmann::ordered_json& pending_intent) {
        // The pending object is keyed by the same id that the intent carries in intent_id, and
        // everything else in the outbox starts empty.
        return nlohmann::ordered_json{
            {"version", 1},
            {"pending", {{intent, pending_intent}}},
            {"receipts", nlohmann::ordered_json::object()},
            {"command_receipts", nlohmann::ordered_json::object()},
            {"command_order", nlohmann::ordered_json::array()},
            {"command_base", nullptr},
        };
    };
    auto attached = [&](const std::string& attached_scope) {
        // The reservation itself is made without a scope, so the first history entry keeps null.
        // The scope is then set on the intent and recorded in a second entry, as a later
        // attachment would be.
        auto i = reserved_intent(nullptr);
        i["originating_scope"] = attached_scope;
        i["history"].push_back({{"kind", "originating_scope_attached"}, {"originating_scope", attached_scope}});
        return outbox(i);
    };
    using Json = nlohmann::ordered_json;
    struct Case {
        const char* what;
        Json document;
        bool scoped;
        bool require_empty_journal;
        bool matches;
    };
    Json with_receipt = outbox(reserved_intent(scope));
    with_receipt["receipts"][intent] = Json::object();
    Json with_command = outbox(reserved_intent(nullptr));
    with_command["command_order"].push_back("c1");
    Json attempted = outbox(reserved_intent(scope));
    attempted["pending"][intent]["attempt_count"] = 1;
    Json extra_member = outbox(reserved_intent(scope));
    extra_member["pending"][intent]["extra"] = nullptr;
    // A probe without a scope means that the reservation had none: it accepts a scope attached
    // later but refuses one present from the start. An attached scope must be v1: and 64 lowercase
    // hex digits, 67 characters in all. The 66-character case is one short, and the uppercase case
    // has the right length, so only the letter's case is at fault.
    const Case cases[] = {
        {"scoped reservation", outbox(reserved_intent(scope)), true, true, true},
        {"scoped reservation probed as unscoped", outbox(reserved_intent(scope)), false, false, false},
        {"unscoped reservation", outbox(reserved_intent(nullptr)), false, true, true},
        {"unscoped reservation probed as scoped", outbox(reserved_intent(nullptr)), true, false, false},
        {"scope attached later", attached(scope), false, false, true},
        {"attached scope of 66 characters", attached(scope.substr(0, 66)), false, false, false},
        {"attached scope with an uppercase digit", attached("v1:A" + std::string(63, 'a')), false, false, false},
        {"a receipt already exists", with_receipt, true, false, false},
        {"commands journaled, empty journal required", with_command, false, true, false},
        {"commands journaled, not required empty", with_command, false, false, true},
        {"already attempted", attempted, true, false, false},
        {"a twentieth member", extra_member, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.document.dump();
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db(), "INSERT OR REPLACE INTO outbox_snapshot VALUES (1, ?1)", -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        // The fields are filled by position, with the title last, after the scope and the
        // empty-journal flag. The scope starts absent and is set only for the scoped cases.
        OutboxAwaitingIntentProbe probe{intent,       "meeting",
                                        "session",    "idem",
                                        "audio.wav",  "2026-01-01T00:00:00Z",
                                        std::nullopt, c.require_empty_journal,
                                        "Weekly"};
        if (c.scoped) probe.originating_scope = scope;
        EXPECT_EQ(ok(probe_outbox_awaiting_intent_shape(db(), probe)), c.matches);
    }
    run("DELETE FROM outbox_snapshot;");
    // With no outbox row this probe fails with NoRows, while the size probe on the same table
    // gives an empty optional. The creation time "t" plays no part, since there is no document to
    // compare.
    const auto missing = probe_outbox_awaiting_intent_shape(
        db(), OutboxAwaitingIntentProbe{intent, "meeting", "session", "idem", "audio.wav", "t", std::nullopt, false,
                                        "Weekly"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(sql_error_of(missing.error()).kind, SqlError::Kind::NoRows);
}

}  // namespace
