/*
 * Exercises the checks that tie the v14 legacy intent ledger to its SQLite store and to the outbox
 * journal. Each test builds its own in-memory store through the fixture, alters rows or in-memory
 * facts, and compares the outcome text with "ok" or an exact corruption message. The journal check
 * yields an OutboxJournalMeta that the ledger checks take as an argument, so a test can vary the
 * stored rows and the journal facts independently. Order matters when rows are forged: an event is
 * sealed after its fields are set, and the metadata is attested after its last change. The tests
 * share nothing but constants and helpers.
 */
#include "legacy_intent_authority.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "instance.hpp"
#include "journal_verification.hpp"
#include "migration_fixture.hpp"
#include "rotation_authority.hpp"

namespace norvalis::store {
namespace {

namespace fx = testing;

// Serves both as the expected journal head of a store with no retained receipts and as the
// previous hash of the first event in a ledger.
const std::string kZeroChain(64, '0');
// The first argument of corrupt_message names the subject and the second the reason. The subject
// matters in the assertions because the journal verification can also refuse with the authority
// subject, as the index cases show.
constexpr std::string_view kIntentAuthority = "legacy outbox journal authority";
constexpr std::string_view kIntentJournal = "outbox command journal";
constexpr std::string_view kNotBound = "v14 metadata does not bind current store, journal, and retirement authority";
constexpr std::string_view kIndexReason = "v14 fixed-key intent index is missing or noncanonical";

// A store as a new install leaves it: every version through 29, with the
// closing verifications run.
OutboxJournalMeta verified_journal(sqlite3* db) {
    // EXPECT is used because the fatal ASSERT macros need a function returning void. After a
    // failure the caller receives default metadata and carries on, so later mismatches in the same
    // test may merely follow from this one.
    auto verified = verify_outbox_command_journal(db);
    EXPECT_TRUE(verified.has_value()) << fx::outcome_text(verified);
    return verified ? verified->meta : OutboxJournalMeta{};
}

TEST(LegacyIntentAuthority, PristineStorePassesBothVerifications) {
    fx::Database db = fx::migrated_memory_store();
    auto journal = verify_outbox_command_journal(db.get());
    ASSERT_TRUE(journal.has_value()) << fx::outcome_text(journal);
    EXPECT_TRUE(journal->meta.sealed);
    EXPECT_EQ(journal->meta.retained_count, 0u);
    EXPECT_EQ(journal->meta.journal_head_sha256, kZeroChain);
    EXPECT_FALSE(journal->materialized.has_value());

    // The ledger check does not get its journal facts from a call of its own here; it judges the
    // store against the metadata passed in, which is why the journal is verified first.
    EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal->meta)), "ok");
    auto binding = check_legacy_authority_binding(db.get(), journal->meta);
    ASSERT_TRUE(binding.has_value()) << fx::outcome_text(binding);
    // The result has two layers: the outer one reports whether the check failed, the inner one
    // whether there is an authority to bind. Both must be asserted before the double dereference
    // below.
    ASSERT_TRUE(binding->has_value());
    EXPECT_TRUE((*binding)->history_complete);
    EXPECT_FALSE((*binding)->cutoff_sequence.has_value());
    EXPECT_EQ((*binding)->projected_through_sequence, 0u);
    EXPECT_EQ((*binding)->event_count, 0u);
}

TEST(LegacyIntentAuthority, AbsentUntilVersion14IsRecorded) {
    fx::Database db = fx::open_memory_database();
    // Stopping at version 13 leaves a valid store without the v14 ledger. That is reported as a
    // successful result holding an empty optional, not as corruption, and the full verification
    // accepts it too.
    ASSERT_TRUE(fx::migrate_to(db.get(), ":memory:", 13).has_value());
    const OutboxJournalMeta journal = verified_journal(db.get());
    auto binding = check_legacy_authority_binding(db.get(), journal);
    ASSERT_TRUE(binding.has_value()) << fx::outcome_text(binding);
    EXPECT_FALSE(binding->has_value());
    EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal)), "ok");
}

// Changes made behind the program's back, and what the two open-time
// verifications say about them.
TEST(LegacyIntentAuthority, TamperedStoreRowsAreRefused) {
    // The two expectations are separate because one change can be refused by one verification and
    // accepted by the other.
    struct Case {
        const char* name;
        std::string sql;
        std::string journal;    // verify_outbox_command_journal
        std::string authority;  // verify_legacy_intent_authority, with the pristine journal facts
    };
    const std::string ok = "ok";
    // In the first case only the journal check fails, since the authority check is handed facts
    // read before the change. A missing or ascending index is refused by both. The respaced index
    // passes, so extra spaces, a newline and a tab in the stored SQL must not count as a
    // difference, while the sort direction must.
    const std::vector<Case> cases = {
        {"journal back in its unsealed form",
         "UPDATE outbox_command_journal_meta SET sealed = 0, store_lineage_id = '" + kZeroChain + "'",
         fx::corrupt_message(kIntentJournal, "journal metadata is not sealed"), ok},
        {"index dropped", "DROP INDEX outbox_legacy_intent_authority_intent_sequence",
         fx::corrupt_message(kIntentAuthority, kIndexReason), fx::corrupt_message(kIntentAuthority, kIndexReason)},
        {"index ascending",
         "DROP INDEX outbox_legacy_intent_authority_intent_sequence;"
         "CREATE INDEX outbox_legacy_intent_authority_intent_sequence"
         " ON outbox_legacy_intent_authority_events(intent_id, sequence ASC)",
         fx::corrupt_message(kIntentAuthority, kIndexReason), fx::corrupt_message(kIntentAuthority, kIndexReason)},
        {"index respaced",
         "DROP INDEX outbox_legacy_intent_authority_intent_sequence;"
         "CREATE INDEX   outbox_legacy_intent_authority_intent_sequence\n\tON"
         " outbox_legacy_intent_authority_events(intent_id, sequence DESC)",
         ok, ok},
        {"version 14 record removed", "DELETE FROM core_schema_migrations WHERE version = 14", ok, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The SQL permanently changes the store, so each case needs a fresh one.
        fx::Database db = fx::migrated_memory_store();
        // The facts must be read before the SQL runs; afterwards the journal check may refuse and
        // yield no metadata to pass on.
        const OutboxJournalMeta journal = verified_journal(db.get());
        ASSERT_TRUE(fx::exec(db.get(), c.sql).has_value());
        EXPECT_EQ(fx::outcome_text(verify_outbox_command_journal(db.get())), c.journal);
        EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal)), c.authority);
    }
}

TEST(LegacyIntentAuthority, MetadataMustBindTheJournalItIsCheckedWith) {
    // Each change touches one journal fact and leaves the database alone. For example, the
    // pristine ledger is projected through sequence 0, so a journal whose last sequence is 3 no
    // longer matches it.
    const std::vector<std::pair<const char*, std::function<void(OutboxJournalMeta&)>>> cases = {
        {"other lineage", [](OutboxJournalMeta& j) { j.store_lineage_id = std::string(64, 'e'); }},
        {"journal grew past the projection", [](OutboxJournalMeta& j) { j.last_sequence = 3; }},
        {"journal retired", [](OutboxJournalMeta& j) { j.legacy_protocol_retired = true; }},
    };
    fx::Database db = fx::migrated_memory_store();
    const OutboxJournalMeta pristine = verified_journal(db.get());
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Working on a copy keeps the changes from piling up, so one store can serve all cases.
        OutboxJournalMeta journal = pristine;
        change(journal);
        EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal)),
                  fx::corrupt_message(kIntentAuthority, kNotBound));
        // Both entry points must give the same refusal, so a caller using only the binding check
        // is not told less than one running the full verification.
        EXPECT_EQ(fx::outcome_text(verify_legacy_authority_binding(db.get(), journal)),
                  fx::corrupt_message(kIntentAuthority, kNotBound));
    }
}

TEST(LegacyIntentAuthority, ReceiptCutoffMustNameARowOfTheCurrentProjection) {
    fx::Database db = fx::migrated_memory_store();
    auto meta = verify_legacy_authority_meta(db.get());
    ASSERT_TRUE(meta.has_value()) << fx::outcome_text(meta);
    EXPECT_EQ(fx::outcome_text(verify_receipt_cutoff(db.get(), *meta)), "ok");

    const std::string foreign =
        fx::corrupt_message(kIntentAuthority, "v14 receipt cutoff does not belong to the current v12 projection");
    // The pristine cutoff is empty, so a root without an ordinal is contradictory and has its own
    // message. The other three changes share one message: even an empty cutoff must carry the
    // identity of the store and lineage it is checked in.
    const std::vector<std::tuple<const char*, std::function<void(LegacyAuthorityMeta&)>, std::string>> cases = {
        {"empty cutoff with a root",
         [](LegacyAuthorityMeta& m) { m.legacy_receipt_projection_cutoff_root_sha256 = std::string(64, 'f'); },
         fx::corrupt_message(kIntentAuthority, "empty v14 receipt cutoff has a nonempty root")},
        {"ordinal past the high water", [](LegacyAuthorityMeta& m) { m.legacy_receipt_projection_cutoff_ordinal = 1; },
         foreign},
        {"other store", [](LegacyAuthorityMeta& m) { m.store_instance_id = std::string(32, 'f'); }, foreign},
        {"other lineage", [](LegacyAuthorityMeta& m) { m.store_lineage_id = std::string(64, 'f'); }, foreign},
    };
    for (const auto& [name, change, expected] : cases) {
        SCOPED_TRACE(name);
        // The copy is not attested again after the change, yet the expected messages concern the
        // cutoff, so this check has to judge the cutoff fields themselves.
        LegacyAuthorityMeta changed = *meta;
        change(changed);
        EXPECT_EQ(fx::outcome_text(verify_receipt_cutoff(db.get(), changed)), expected);
    }
}

TEST(LegacyIntentAuthority, EventRowsMustMatchTheMetadataCount) {
    fx::Database db = fx::migrated_memory_store();
    const OutboxJournalMeta journal = verified_journal(db.get());
    auto meta = verify_legacy_authority_meta(db.get());
    ASSERT_TRUE(meta.has_value()) << fx::outcome_text(meta);
    LegacyAuthorityEvent stray;
    stray.intent_id = std::string(64, '1');
    stray.command_sha256 = std::string(64, '2');
    stray.outcome_sha256 = std::string(64, '3');
    stray.receipt_sha256 = std::string(64, '4');
    stray.previous_event_sha256 = kZeroChain;
    stray.sequence = 1;
    // Sealing comes last because the event hash has to reflect the fields set above; the store and
    // lineage identifiers are passed in because the event itself was not given them.
    stray = seal_legacy_authority_event(stray, meta->store_instance_id, meta->store_lineage_id);
    // The insert succeeds and leaves the metadata row as it was, so the table now holds one event
    // while the metadata still counts 0.
    ASSERT_EQ(fx::outcome_text(insert_legacy_authority_event(db.get(), stray)), "ok");
    EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal)),
              fx::corrupt_message(kIntentAuthority, "v14 event cardinality disagrees with metadata"));
}

// A ledger of compacted "mentioned" events written over the pristine one,
// and the journal facts it is checked against.
struct LedgerCase {
    const char* name;
    // Written in this order. The last entry becomes the projected-through sequence, so the list is
    // expected to ascend.
    std::vector<std::uint64_t> sequences;
    bool retired = false;                // incomplete history, frozen at `end`
    std::uint64_t end = 0;               // last (or retirement head) sequence of the journal
    // Events up to and including this sequence must have no receipt row; later ones must have one.
    // With events 1 and 2 and a value of 1, event 2 still needs its receipt.
    std::uint64_t compacted = 0;         // journal's compacted_through_sequence
    // A zero-based index into `sequences`, not a sequence number; -1 breaks nothing.
    int broken_link = -1;                // event whose previous hash is wrong
    bool wrong_head = false;             // metadata names another chain head
    // Zero means that no receipt row is written.
    std::uint64_t retained_receipt = 0;  // a receipt row left at this sequence
    std::string expected;
};

// Rewrites the ledger, then adjusts the journal facts in memory to suit the case. A failed ASSERT
// leaves only this function, so the caller still runs the remaining cases.
void run_ledger_case(const LedgerCase& c) {
    fx::Database db = fx::migrated_memory_store();
    OutboxJournalMeta journal = verified_journal(db.get());
    auto meta = verify_legacy_authority_meta(db.get());
    ASSERT_TRUE(meta.has_value()) << fx::outcome_text(meta);
    // The metadata is read before it is deleted because its identifiers are needed to seal the
    // events, and its untouched fields are carried into the row inserted below.
    ASSERT_TRUE(fx::exec(db.get(), "DELETE FROM outbox_legacy_intent_authority_meta").has_value());

    std::string head = kZeroChain;
    for (std::size_t i = 0; i < c.sequences.size(); ++i) {
        LegacyAuthorityEvent event;
        // Intents alternate, so with three events the first and third belong to the same intent
        // and the second to another.
        event.intent_id = std::string(64, 'a' + static_cast<char>(i % 2));
        event.command_sha256 = std::string(64, '2');
        event.outcome_sha256 = std::string(64, '3');
        event.receipt_sha256 = std::string(64, '4');
        // The wrong link is set before sealing, and the next event links to the resulting hash.
        // With index 1 and sequences 1, 2, 3, only the link from event 2 back to event 1 is wrong.
        event.previous_event_sha256 = static_cast<int>(i) == c.broken_link ? std::string(64, '9') : head;
        event.sequence = c.sequences[i];
        event = seal_legacy_authority_event(event, meta->store_instance_id, meta->store_lineage_id);
        ASSERT_EQ(fx::outcome_text(insert_legacy_authority_event(db.get(), event)), "ok");
        head = event.event_sha256;
    }
    meta->event_count = c.sequences.size();
    meta->projected_through_sequence = c.sequences.empty() ? 0 : c.sequences.back();
    meta->history_complete = !c.retired;
    meta->retirement_frozen = c.retired;
    // A complete history keeps the pristine metadata's absent cutoff. A retired one may stop short
    // of it: events 1 and 2 with an end of 4 give a projection through 2 and a cutoff of 4.
    if (c.retired) meta->cutoff_sequence = c.end;
    meta->event_chain_head_sha256 = c.wrong_head ? std::string(64, '8') : head;
    // Computed after every other field is final. The wrong head is attested as well, so that case
    // reaches the comparison with the event chain instead of failing on a stale attestation.
    meta->attestation_sha256 = legacy_authority_attestation_hash(*meta);
    ASSERT_EQ(fx::outcome_text(insert_legacy_authority_meta(db.get(), *meta)), "ok");

    if (c.retained_receipt != 0) {
        CommandReceiptRow row;
        row.command_id = "command-1";
        row.command_json = "{}";
        row.outcome_json = "{}";
        for (std::string* digest : {&row.command_sha256, &row.outcome_sha256, &row.before_sha256, &row.after_sha256,
                                    &row.previous_receipt_sha256}) {
            *digest = std::string(64, '5');
        }
        row.sequence = c.retained_receipt;
        row.epoch = 1;
        row.after_revision = 1;
        // The receipt's own hash is set last, once the fields it is computed from are filled in.
        ASSERT_EQ(fx::outcome_text(insert_command_receipt(db.get(), set_command_receipt_hash(row))), "ok");
    }

    // These changes stay in memory and the journal row in the database is not updated. Retirement
    // flag and source head must agree with the frozen ledger written above, or the case would be
    // refused as not bound.
    journal.last_sequence = c.end;
    journal.compacted_through_sequence = c.compacted;
    journal.legacy_protocol_retired = c.retired;
    if (c.retired) journal.retirement_source_head_sequence = c.end;
    EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal)), c.expected);
}

TEST(LegacyIntentAuthority, EventChainAgainstMetadataAndCompactedReceipts) {
    const std::string ok = "ok";
    const std::string broken =
        fx::corrupt_message(kIntentAuthority, "v14 event sequence or hash chain is discontinuous");
    // The values follow the field order of LedgerCase. Sequences 1, 2, 4 show what completeness
    // means: three events projected through 4 are accepted when the history is retired and thus
    // marked incomplete, but refused as not bound when it claims to be complete. That refusal
    // comes ahead of the discontinuity message for the chain.
    const std::vector<LedgerCase> cases = {
        {"complete compacted history", {1, 2, 3}, false, 3, 3, -1, false, 0, ok},
        {"retired history with a gap", {1, 2, 4}, true, 4, 4, -1, false, 0, ok},
        {"complete history with a gap",
         {1, 2, 4},
         false,
         4,
         4,
         -1,
         false,
         0,
         fx::corrupt_message(kIntentAuthority, kNotBound)},
        {"broken hash link", {1, 2, 3}, false, 3, 3, 1, false, 0, broken},
        {"retired history ending below its cutoff", {1, 2}, true, 4, 4, -1, false, 0, ok},
        {"metadata names another head",
         {1, 2},
         false,
         2,
         2,
         -1,
         true,
         0,
         fx::corrupt_message(kIntentAuthority, "v14 event chain head disagrees with metadata")},
        {"compacted event keeps its receipt",
         {1, 2},
         false,
         2,
         2,
         -1,
         false,
         1,
         fx::corrupt_message(kIntentAuthority, "compacted v14 event still has a retained command receipt")},
        {"retained event without its receipt",
         {1, 2},
         false,
         2,
         1,
         -1,
         false,
         0,
         fx::corrupt_message(kIntentAuthority, "v14 event lost its retained command receipt")},
    };
    for (const LedgerCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_ledger_case(c);
    }
}

// Seeding a store whose journal has no retained receipt writes the same
// metadata the empty-journal path of the runner writes.
TEST(LegacyIntentAuthority, SeedingAnEmptyJournalWritesTheVerifiableMetadata) {
    struct Case {
        const char* name;
        bool retired;
    };
    for (const Case c : {Case{"active journal", false}, Case{"retired journal", true}}) {
        SCOPED_TRACE(c.name);
        fx::Database db = fx::migrated_memory_store();
        const OutboxJournalMeta journal = verified_journal(db.get());
        // Kept for comparison, since the row is deleted before seeding.
        auto before = verify_legacy_authority_meta(db.get());
        ASSERT_TRUE(before.has_value()) << fx::outcome_text(before);
        ASSERT_TRUE(fx::exec(db.get(), "DELETE FROM outbox_legacy_intent_authority_meta").has_value());

        V14Inputs inputs;
        auto instance = read_store_instance_id(db.get());
        auto attestation = read_materialized_attestation_hash(db.get());
        // Both reads must have succeeded before they are dereferenced below.
        ASSERT_TRUE(instance && attestation);
        inputs.store_instance_id = *instance;
        inputs.store_lineage_id = journal.store_lineage_id;
        inputs.v9_attestation_sha256 = *attestation;
        inputs.legacy_protocol_retired = c.retired;
        // Stays true for the retired case too, unlike the retired ledgers built by
        // run_ledger_case, which are marked incomplete.
        inputs.history_complete = true;
        ASSERT_EQ(fx::outcome_text(seed_legacy_intent_authority(db.get(), inputs)), "ok");

        auto after = verify_legacy_authority_meta(db.get());
        ASSERT_TRUE(after.has_value()) << fx::outcome_text(after);
        EXPECT_EQ(after->retirement_frozen, c.retired);
        // Retiring an empty journal records a cutoff of 0, which is distinct from having no
        // cutoff: the ledger is frozen before its first event.
        EXPECT_EQ(after->cutoff_sequence, c.retired ? std::optional<std::uint64_t>(0) : std::nullopt);
        if (!c.retired) {
            // The whole record is compared, so seeding from the store's own identifiers must
            // reproduce the metadata that migration left there.
            EXPECT_EQ(*after, *before);
            EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal)), "ok");
        } else {
            // The active journal does not agree with a frozen ledger.
            EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal)),
                      fx::corrupt_message(kIntentAuthority, kNotBound));
        }
    }
}

}  // namespace
}  // namespace norvalis::store
