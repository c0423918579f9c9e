/*
 * Checks the stored form of the outbox command journal: its metadata row, its receipt rows, and
 * the command and outcome JSON inside the receipts. The metadata cases start from one valid row,
 * change it and run the check, while receipts are built with a computed hash and then either pass
 * through an in-memory database or go straight to a verifier. Database tests damage rows with
 * plain SQL to get values the writer would not produce. Many error texts are compared literally,
 * so a change of wording in the checks shows up here as a failure.
 */
#include "outbox_journal.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_primitives.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/outbox/rules.hpp"
#include "schema_fixture.hpp"
#include "u64_key.hpp"

namespace ob = norvalis::outbox;
namespace st = norvalis::store;
namespace fx = norvalis::store::testing;

namespace {

// All four have 64 characters, the length of a SHA-256 in hex, and each repeats a different digit
// so that swapped fields do not compare equal. The zero value marks an absent hash or an unset
// lineage.
const std::string kZeroSha256(64, '0');
const std::string kJournalLineage(64, 'a');
const std::string kHash(64, 'c');
const std::string kJournalIntent(64, 'd');

// Keys are decimal text padded with zeros to 20 digits, the width of the largest u64, so key(7) is
// nineteen zeros and a 7. With a fixed width, text order in SQL is also numeric order.
std::string key(std::uint64_t value) { return st::format_u64_key(value); }

// The metadata of a new store after its first open: sealed, empty, unmaterialized.
st::OutboxJournalMetaRow sealed_empty() {
    // The base that the cases below modify, so it has to pass every rule by itself. The epoch
    // starts at 1 because 0 is refused. Head and boundary are both 0, an empty span, and so the
    // head hash must be the zero hash. Counts and flags not set here keep the defaults of the row
    // type.
    st::OutboxJournalMetaRow r;
    r.journal_version = 1;
    r.sealed = 1;
    r.store_lineage_id = kJournalLineage;
    r.current_epoch = key(1);
    r.compacted_through_sequence = key(0);
    r.last_sequence = key(0);
    r.retirement_source_epoch = key(0);
    r.retirement_source_head_sequence = key(0);
    r.retirement_source_materialized_revision = key(0);
    r.rotation_source_epoch = key(0);
    r.rotation_source_head_sequence = key(0);
    r.compacted_receipt_sha256 = kZeroSha256;
    r.journal_head_sha256 = kZeroSha256;
    r.materialized_revision = key(0);
    r.materialized_sha256 = kZeroSha256;
    return r;
}

// Sealed with three retained receipts and a materialized snapshot.
void with_receipts(st::OutboxJournalMetaRow& r) {
    // The boundary is still 0, so the span is 3 - 0 = 3 and has to equal retained_count. A journal
    // with receipts also needs a real head hash and a snapshot whose revision is not 0.
    r.last_sequence = key(3);
    r.retained_count = 3;
    r.journal_head_sha256 = kHash;
    r.materialized_present = 1;
    r.materialized_revision = key(4);
    r.materialized_sha256 = kHash;
}

// A journal in its second epoch: retired, rotated after sequence 5, two receipts since.
void rotated(st::OutboxJournalMetaRow& r) {
    // The numbers depend on each other: the span 7 - 5 = 2 equals retained_count, the rotation
    // head 5 equals the compaction boundary, and the retirement epoch 1 does not lie past the
    // current epoch 2. Changing one of them alone makes the row inconsistent.
    r.current_epoch = key(2);
    r.compacted_through_sequence = key(5);
    r.last_sequence = key(7);
    r.retained_count = 2;
    r.journal_head_sha256 = kHash;
    r.compacted_receipt_sha256 = kHash;
    r.materialized_present = 1;
    r.materialized_revision = key(9);
    r.materialized_sha256 = kHash;
    r.legacy_protocol_retired = 1;
    r.retirement_source_epoch = key(1);
    r.retirement_source_head_sequence = key(5);
    r.retirement_source_retained_count = 5;
    r.retirement_source_materialized_revision = key(6);
    r.rotation_source_epoch = key(1);
    r.rotation_source_head_sequence = key(5);
    r.rotation_source_retained_count = 5;
}

// Many different rules share this one text, so the message does not tell which rule failed. A new
// case should start from a valid row and break just the rule it is named after.
const std::string kInconsistent =
    "corrupt outbox command journal durable state: journal metadata is internally inconsistent";

}  // namespace

TEST(OutboxJournalMeta, Rules) {
    using Row = st::OutboxJournalMetaRow;
    // The change is applied to a fresh valid row, and the message is compared in full, not as a
    // prefix.
    struct Case {
        const char* name;
        std::function<void(Row&)> change;
        std::string message;  // "ok" or the display text
    };
    const std::string journal = "corrupt outbox command journal durable state: ";
    // The cases with bad keys keep the width of 20 characters, so they fail on content and not on
    // length: a space replaces the first zero, an x the last digit, and 18446744073709551616 is
    // one more than the largest u64.
    const std::vector<Case> cases = {
        {"sealed new store", [](Row&) {}, "ok"},
        {"pristine unsealed row",
         [](Row& r) {
             // The flag and the lineage go together: an unsealed row must have the zero lineage
             // and a sealed row must not. The later cases that change only one of the two are
             // refused.
             r.sealed = 0;
             r.store_lineage_id = kZeroSha256;
         },
         "ok"},
        {"sealed with receipts", with_receipts, "ok"},
        {"second epoch, retired and rotated", rotated, "ok"},
        {"second epoch without retirement",
         [](Row& r) {
             rotated(r);
             // An epoch after the first is accepted only when the legacy protocol is marked as
             // retired.
             r.legacy_protocol_retired = 0;
         },
         kInconsistent},
        {"second epoch with rotation head off the boundary",
         [](Row& r) {
             rotated(r);
             // Compaction in this row reached sequence 5, so a rotation that ended at 4 would
             // leave receipt 5 unaccounted for.
             r.rotation_source_head_sequence = key(4);
         },
         kInconsistent},
        {"second epoch with no rotated receipts",
         [](Row& r) {
             rotated(r);
             // The rotation head still says 5, so a source with no receipts contradicts it.
             r.rotation_source_retained_count = 0;
         },
         kInconsistent},
        {"retirement epoch past the current",
         [](Row& r) {
             rotated(r);
             // The current epoch is 2, and retirement cannot have happened in an epoch that has
             // not begun.
             r.retirement_source_epoch = key(3);
         },
         kInconsistent},
        {"sealed with the zero lineage", [](Row& r) { r.store_lineage_id = kZeroSha256; }, kInconsistent},
        {"sealed with an upper-case lineage", [](Row& r) { r.store_lineage_id = std::string(63, 'a') + "A"; },
         kInconsistent},
        {"unsealed with a lineage", [](Row& r) { r.sealed = 0; }, kInconsistent},
        {"epoch 0", [](Row& r) { r.current_epoch = key(0); }, kInconsistent},
        {"commands without a materialized snapshot",
         [](Row& r) {
             // Span and count are both 5 and the head hash is set, which leaves the missing
             // snapshot as the only fault in the row.
             r.last_sequence = key(5);
             r.retained_count = 5;
             r.journal_head_sha256 = kHash;
         },
         kInconsistent},
        {"materialized at revision 0",
         [](Row& r) {
             with_receipts(r);
             // Revision 0 belongs to a row without a snapshot, so it cannot go with
             // materialized_present.
             r.materialized_revision = key(0);
         },
         kInconsistent},
        {"span differs from retained count",
         [](Row& r) {
             with_receipts(r);
             // The span is still 3 - 0 = 3, one more than the count now says.
             r.retained_count = 2;
         },
         kInconsistent},
        {"empty span with a head hash", [](Row& r) { r.journal_head_sha256 = kHash; }, kInconsistent},
        {"upper-case compacted receipt hash", [](Row& r) { r.compacted_receipt_sha256 = std::string(64, 'F'); },
         kInconsistent},
        {"more than 1024 retained",
         [](Row& r) {
             with_receipts(r);
             // Head and count move together, 1025 - 0 = 1025, so the row breaks the upper bound
             // and not the span rule.
             r.last_sequence = key(1025);
             r.retained_count = 1025;
         },
         kInconsistent},
        // The replay boundary is checked before the rules (the lineage here breaks them too).
        {"head below the replay boundary",
         [](Row& r) {
             // A head of 1 and a boundary of 2 would give the span 1 - 2, which has no unsigned
             // value.
             r.compacted_through_sequence = key(2);
             r.last_sequence = key(1);
             r.store_lineage_id = kZeroSha256;
         },
         journal + "journal head precedes replay boundary"},
        {"journal version 2", [](Row& r) { r.journal_version = 2; },
         journal + "journal metadata discriminants are invalid"},
        {"negative sealed flag", [](Row& r) { r.sealed = -1; }, journal + "journal metadata discriminants are invalid"},
        {"materialized flag 2", [](Row& r) { r.materialized_present = 2; },
         journal + "journal metadata discriminants are invalid"},
        {"negative retained count", [](Row& r) { r.retained_count = -1; },
         journal + "retained command count is invalid"},
        {"negative retirement count", [](Row& r) { r.retirement_source_retained_count = -1; },
         journal + "retirement source count is invalid"},
        {"negative rotation count", [](Row& r) { r.rotation_source_retained_count = -1; },
         journal + "rotation source count is invalid"},
        {"epoch with a leading space", [](Row& r) { r.current_epoch = " " + key(1).substr(1); },
         "corrupt outbox journal epoch durable state: invalid canonical u64 key"},
        {"rotation head past u64", [](Row& r) { r.rotation_source_head_sequence = "18446744073709551616"; },
         "corrupt outbox journal rotation head durable state: invalid u64 key: number too large to fit in target type"},
        {"materialized revision not digits", [](Row& r) { r.materialized_revision = std::string(19, '0') + "x"; },
         "corrupt outbox materialized revision durable state: invalid canonical u64 key"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that no change reaches the next one.
        Row row = sealed_empty();
        c.change(row);
        const auto result = st::check_outbox_journal_meta(row);
        EXPECT_EQ(fx::outcome_text(result), c.message) << c.name;
    }
}

TEST(OutboxJournalMeta, ReadFromTheStore) {
    auto db = fx::memory_database_at(7);
    ASSERT_TRUE(db) << db.error();
    // The schema itself supplies the single metadata row: a database that was never opened as a
    // store already reads as valid, unsealed and in epoch 1.
    const auto pristine = st::read_outbox_journal_meta(db->get());
    ASSERT_TRUE(pristine) << pristine.error().message();
    EXPECT_FALSE(pristine->sealed);
    EXPECT_EQ(pristine->current_epoch, 1u);
    EXPECT_EQ(pristine->store_lineage_id, kZeroSha256);

    // Flag and lineage are set in one statement because a row with only one of them is refused. An
    // UPDATE that matches no row also succeeds in SQLite, so the result is read back below.
    ASSERT_TRUE(fx::exec(db->get(), "UPDATE outbox_command_journal_meta SET sealed = 1, store_lineage_id = '" +
                                        kJournalLineage + "' WHERE singleton = 1 AND sealed = 0"));
    const auto sealed = st::read_outbox_journal_meta(db->get());
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(sealed->sealed);
    EXPECT_EQ(sealed->store_lineage_id, kJournalLineage);

    // Zero is a well-formed key and gets through parsing; the consistency rules refuse it. Reading
    // therefore applies the same rules as the direct check above.
    ASSERT_TRUE(fx::exec(db->get(), "UPDATE outbox_command_journal_meta SET current_epoch = '" + key(0) + "'"));
    EXPECT_EQ(st::read_outbox_journal_meta(db->get()).error().message(), kInconsistent);

    // A missing row is reported as a database error, not as corrupt durable state.
    ASSERT_TRUE(fx::exec(db->get(), "DELETE FROM outbox_command_journal_meta"));
    EXPECT_EQ(st::read_outbox_journal_meta(db->get()).error().kind(), st::StoreErrorKind::Sql);
}

namespace {

// The same sequence gives the same row each time, so a stored receipt can be compared with a
// freshly built one. Revisions join up between neighbours: receipt 3 goes from 3 to 4 and receipt
// 4 starts at 4. The previous hash is zero in every row, so these receipts form no hash chain, and
// reading them back does not require one.
st::CommandReceiptRow journal_receipt(std::uint64_t sequence) {
    st::CommandReceiptRow r;
    r.sequence = sequence;
    r.epoch = 1;
    r.command_id = "cmd-" + std::to_string(sequence);
    r.command_sha256 = kHash;
    r.command_json = "{}";
    r.outcome_sha256 = kHash;
    r.outcome_json = "{}";
    r.before_revision = sequence;
    r.before_sha256 = kHash;
    r.after_revision = sequence + 1;
    r.after_sha256 = kHash;
    r.previous_receipt_sha256 = kZeroSha256;
    // The hash covers the other fields, so it has to be set last.
    return st::set_command_receipt_hash(r);
}

}  // namespace

TEST(OutboxJournalReceipts, ReadInSequenceOrderUpToTheBound) {
    auto db = fx::memory_database_at(7);
    ASSERT_TRUE(db) << db.error();
    // Inserted from the highest sequence down, so rows that come back ascending prove that the
    // read sorts them.
    for (std::uint64_t s = 1024; s >= 1; --s) ASSERT_TRUE(st::insert_command_receipt(db->get(), journal_receipt(s)));
    const auto rows = st::read_command_receipts(db->get());
    ASSERT_TRUE(rows) << rows.error().message();
    // Exactly 1024 rows are still within the bound; the next insert goes one past it.
    ASSERT_EQ(rows->size(), 1024u);
    EXPECT_EQ(rows->front(), journal_receipt(1));
    EXPECT_EQ(rows->back(), journal_receipt(1024));

    // The writer does not enforce the bound. The read does, and it fails as a whole instead of
    // returning the first 1024 rows.
    ASSERT_TRUE(st::insert_command_receipt(db->get(), journal_receipt(1025)));
    EXPECT_EQ(st::read_command_receipts(db->get()).error().message(),
              "corrupt outbox command journal durable state: receipt row count exceeds the durable bound");

    // The only writer reports constraint failures as database errors.
    EXPECT_EQ(st::insert_command_receipt(db->get(), journal_receipt(1)).error().kind(), st::StoreErrorKind::Sql);
}

TEST(OutboxJournalReceipts, KeyColumnsMustBeExact) {
    struct Case {
        const char* name;
        const char* column;
        std::string text;
        std::string message;  // substring of the Sql error's text
    };
    // All three texts are 20 characters long. The first has the numeric value 1 but is not how 1
    // is written as a key, so it is refused for its form, while the other two are not u64 numbers
    // at all.
    const std::vector<Case> cases = {
        {"plus sign and nineteen digits", "sequence", "+" + std::string(18, '0') + "1", "noncanonical durable u64 key"},
        {"a letter among the digits", "epoch", std::string(19, '0') + "a", "invalid digit found in string"},
        {"past u64", "after_revision", "99999999999999999999", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto db = fx::memory_database_at(7);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(st::insert_command_receipt(db->get(), journal_receipt(1)));
        // The writer takes integers and formats the keys itself, so a bad key can only be planted
        // with SQL.
        ASSERT_TRUE(
            fx::exec(db->get(), std::string("UPDATE outbox_command_receipts SET ") + c.column + " = '" + c.text + "'"));
        const auto rows = st::read_command_receipts(db->get());
        ASSERT_FALSE(rows) << c.name;
        // A bad key column counts as a failed column conversion, hence the database error kind,
        // unlike the corrupt state reported for bad metadata keys.
        EXPECT_EQ(rows.error().kind(), st::StoreErrorKind::Sql) << c.name;
        EXPECT_NE(rows.error().message().find(c.message), std::string::npos)
            << c.name << ": " << rows.error().message();
    }
    EXPECT_EQ(st::parse_canonical_key_column(0, key(42)).value(), 42u);
    // The value is fine but the padding is missing. The index in the message is the column number
    // passed as the first argument.
    EXPECT_EQ(st::parse_canonical_key_column(0, "42").error().to_string(),
              "conversion error from type TEXT at index: 0, noncanonical durable u64 key");
}

TEST(OutboxJournalReceipts, ReceiptHashCoversTwelveFields) {
    const auto base = journal_receipt(3);
    EXPECT_EQ(st::command_receipt_hash(base), base.receipt_sha256);
    auto other_hash = base;
    // The stored hash is left out of its own input; otherwise recomputing it from a stored row
    // could not give the same value.
    other_hash.receipt_sha256 = kZeroSha256;
    EXPECT_EQ(st::command_receipt_hash(other_hash), base.receipt_sha256);

    // One change for each hashed field, each giving a value that differs from the one in the base
    // receipt. A field added to the hash needs an entry here, or nothing shows that it is covered.
    std::vector<std::function<void(st::CommandReceiptRow&)>> changes = {
        [](auto& r) { r.sequence += 1; },
        [](auto& r) { r.epoch += 1; },
        [](auto& r) { r.command_id += "x"; },
        [](auto& r) { r.command_sha256 = kZeroSha256; },
        [](auto& r) { r.command_json = "[]"; },
        [](auto& r) { r.outcome_sha256 = kZeroSha256; },
        [](auto& r) { r.outcome_json = "[]"; },
        [](auto& r) { r.before_revision += 1; },
        [](auto& r) { r.before_sha256 = kZeroSha256; },
        [](auto& r) { r.after_revision += 1; },
        [](auto& r) { r.after_sha256 = kZeroSha256; },
        [](auto& r) { r.previous_receipt_sha256 = kHash; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Starts from the base again, so a differing hash is due to this one field.
        auto changed = base;
        changes[i](changed);
        EXPECT_NE(st::command_receipt_hash(changed), base.receipt_sha256) << "field " << i;
    }
    // The layout: label, then each field with its 8-byte length.
    EXPECT_EQ(st::command_hash("{}"), st::domain_sha256_hex("outbox-command-v1", {"{}"}));
    // Commands and outcomes have different labels, so the same text gives a different hash in each
    // role.
    EXPECT_EQ(st::outcome_hash("{}"), st::domain_sha256_hex("outbox-command-outcome-v1", {"{}"}));
}

namespace {

// The encoder also writes outcomes that verification refuses, such as version 2 or an applied
// outcome without a result. The cases below rely on that to get canonical text with malformed
// content.
std::string canonical(const st::StoredOutboxCommandOutcome& outcome) {
    return st::canonical_outcome_json(outcome).value();
}

// The outcome hash is recomputed, so a case fails because of its JSON and not because of a stale
// hash. The receipt hash still belongs to the old text, and verify_command_outcome does not look
// at it.
st::CommandReceiptRow outcome_row(const std::string& outcome_json) {
    auto r = journal_receipt(1);
    r.outcome_json = outcome_json;
    r.outcome_sha256 = st::outcome_hash(outcome_json);
    return r;
}

}  // namespace

TEST(OutboxJournalReceipts, StoredOutcomes) {
    using D = st::CommandOutcomeDisposition;
    // This is a result that is present and says None. It differs from std::nullopt, which means
    // that there is no result and is written as null.
    const ob::OutboxCommandResult none = ob::result::None{};
    const ob::OutboxCommandResult approved = ob::result::Retry{ob::retry_outcome::Approved{}};
    const ob::OutboxCommandResult refused =
        ob::result::Retry{ob::retry_outcome::Rejected{ob::IntentFailureKind::AudioChanged}};
    const std::string applied = canonical({1, D::Applied, none, std::nullopt});
    // Written out by hand to fix the key order, the absence of white space and the explicit null;
    // the line below ties the encoder to it.
    const std::string rejected = R"({"version":1,"disposition":"rejected","result":null,"rejection":"scope_mismatch"})";
    EXPECT_EQ(canonical({1, D::Rejected, std::nullopt, ob::OutboxErrorKind::ScopeMismatch}), rejected);

    const std::string corrupt = "corrupt outbox command receipt durable state: ";
    std::string spaced = rejected;
    // Gives {"version": 1 and so on: the same JSON value, but other bytes.
    spaced.insert(spaced.find(':') + 1, " ");
    std::string with_extra = rejected;
    // Position 1 is just after the opening brace, so the extra key comes first in an otherwise
    // valid object.
    with_extra.insert(1, R"("extra":1,)");
    struct Case {
        const char* name;
        st::CommandReceiptRow row;
        std::string message;  // "ok" or a prefix of the display text
    };
    auto wrong_hash = outcome_row(rejected);
    wrong_hash.outcome_sha256 = kHash;
    // The JSON must decode, must match its canonical text byte for byte and must match its hash.
    // After that the parts must fit: applied needs a result and no rejection, rejected needs a
    // rejection and no result. A policy rejection is the exception, as it must carry a refused
    // retry as its result.
    const std::vector<Case> cases = {
        {"applied with a result", outcome_row(applied), "ok"},
        {"rejected with a kind", outcome_row(rejected), "ok"},
        {"policy rejection of a refused retry",
         outcome_row(canonical({1, D::Rejected, refused, ob::OutboxErrorKind::PolicyRejected})), "ok"},
        {"space after a colon", outcome_row(spaced), corrupt + "stored command outcome is not canonical"},
        {"keys in another order",
         outcome_row(R"({"disposition":"rejected","version":1,"result":null,"rejection":"scope_mismatch"})"),
         corrupt + "stored command outcome is not canonical"},
        {"absent result and rejection",
         outcome_row(R"({"version":1,"disposition":"rejected","rejection":"intent_missing"})"),
         corrupt + "stored command outcome is not canonical"},
        {"hash of another text", wrong_hash, corrupt + "stored command outcome is not canonical"},
        {"idempotent", outcome_row(canonical({1, D::Idempotent, none, std::nullopt})),
         corrupt + "stored command outcome is malformed"},
        {"version 2", outcome_row(canonical({2, D::Rejected, std::nullopt, ob::OutboxErrorKind::ScopeMismatch})),
         corrupt + "stored command outcome is malformed"},
        {"applied with a rejection", outcome_row(canonical({1, D::Applied, none, ob::OutboxErrorKind::InvalidField})),
         corrupt + "stored command outcome is malformed"},
        {"applied without a result", outcome_row(canonical({1, D::Applied, std::nullopt, std::nullopt})),
         corrupt + "stored command outcome is malformed"},
        {"rejected with a result", outcome_row(canonical({1, D::Rejected, none, ob::OutboxErrorKind::ScopeMismatch})),
         corrupt + "stored command outcome is malformed"},
        {"policy rejection without a result",
         outcome_row(canonical({1, D::Rejected, std::nullopt, ob::OutboxErrorKind::PolicyRejected})),
         corrupt + "stored command outcome is malformed"},
        {"policy rejection of an approved retry",
         outcome_row(canonical({1, D::Rejected, approved, ob::OutboxErrorKind::PolicyRejected})),
         corrupt + "stored command outcome is malformed"},
        {"extra key", outcome_row(with_extra), corrupt + "unknown field `extra`"},
        {"unknown rejection word",
         outcome_row(R"({"version":1,"disposition":"rejected","result":null,"rejection":"nope"})"),
         corrupt + "unknown variant `nope`"},
    };
    for (const auto& c : cases) {
        const auto result = st::verify_command_outcome(c.row);
        const std::string got = fx::outcome_text(result);
        // Only the start is compared, because a decoder message can go on after the part given in
        // the table.
        EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
    }
}

TEST(OutboxJournalReceipts, StoredCommandsInEitherForm) {
    const ob::OutboxCommandWire plain{1, "cmd-1",
                                      ob::action::MarkUploading{kJournalIntent, "2024-05-01T10:00:00Z", std::nullopt}};
    const std::string plain_text = ob::write_json(plain).value();
    // The verifier returns the decoded command, its canonical text and a flag for the form it
    // found; contextual is false for the ordinary form.
    const auto decoded = st::verify_command_receipt(plain_text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_FALSE(decoded->contextual);
    EXPECT_EQ(decoded->command, plain);
    EXPECT_EQ(decoded->canonical_json, plain_text);

    // A spelling with white space still gives the canonical text; comparing is the caller's task.
    std::string spaced = plain_text;
    spaced.insert(1, " ");
    EXPECT_EQ(st::verify_command_receipt(spaced).value().canonical_json, plain_text);

    const auto legacy_audio =
        ob::validate_bound_audio({"session-20240101-1200.wav", 48044, 48000, 1000, kHash}).value();
    const ob::OutboxCommandWire progress{
        1, "progress-1", ob::action::ApproveRetry{kJournalIntent, "2024-05-01T11:00:00Z", legacy_audio, std::nullopt}};
    // The legacy encoder writes a form of its own, which the verifier recognises by itself,
    // without a hint from the caller.
    const std::string progress_text = ob::encode_tokenless_legacy_progress_command(progress).value();
    const auto contextual = st::verify_command_receipt(progress_text);
    ASSERT_TRUE(contextual) << contextual.error().message();
    EXPECT_TRUE(contextual->contextual);
    EXPECT_EQ(contextual->command, progress);
    // The canonical text stays in the legacy form and is not rewritten as an ordinary command, so
    // it can still be compared with the stored bytes.
    EXPECT_EQ(contextual->canonical_json, progress_text);

    // Neither form: the reason is the second decoder's.
    EXPECT_EQ(st::verify_command_receipt(R"({"version":1})").error().message(),
              "corrupt outbox command receipt durable state: invalid tokenless_legacy_progress_command");
    // Text that is not JSON gets the same message as JSON with missing fields, so a caller cannot
    // tell the two apart by the message.
    EXPECT_EQ(st::verify_command_receipt("not json").error().message(),
              "corrupt outbox command receipt durable state: invalid tokenless_legacy_progress_command");
}
