/*
 * Checks that a command journal embedded in an old outbox snapshot becomes the separate sealed
 * journal when the store is migrated. A recorder builds the old document together with the state
 * it should materialize; the document goes into a store stopped at version 2, 5 or 6, and after
 * the migration the helpers compare journal rows, authority events and projection rows with values
 * worked out from that document. Two tests run version 7's SQL by hand and call the sealing
 * function directly.
 */
#include "legacy_journal_seal.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal_verification.hpp"
#include "legacy_authority.hpp"
#include "legacy_outbox_fixture.hpp"
#include "outbox_journal.hpp"
#include "outbox_rows.hpp"
#include "receipt_projections.hpp"
#include "snapshots.hpp"
#include "u64_key.hpp"

namespace ob = norvalis::outbox;
namespace st = norvalis::store;
namespace fx = norvalis::store::testing;
namespace lo = norvalis::store::testing::legacy_outbox;
using Provenance = st::CompletionOrderProvenance;

namespace {

const std::string kJournal = "corrupt outbox command journal durable state: ";

// Two recordings ordered so that the one uploaded first has the larger
// intent id: a completion order taken from intent order shows up.
std::pair<lo::Recording, lo::Recording> completed_pair() {
    lo::Recording a = lo::recording(2);
    lo::Recording b = lo::recording(3);
    // Which of the two recordings gets the larger derived id is not fixed here, so the ids decide:
    // on return the first of the pair has the larger one, whatever its number.
    if (a.intent_id < b.intent_id) std::swap(a, b);
    return {a, b};
}

// An outbox whose journal began after recording 1 had its receipt: the two
// recordings of `completed_pair` are uploaded, a command about an unknown
// intent is rejected, the first receipt is committed again (no new receipt),
// the first pending intent is cleaned up and recording 4 is reserved.
struct LegacyOutbox {
    lo::Recorder recorder;
    lo::Recording before_journal = lo::recording(1);
    lo::Recording first;
    lo::Recording second;
    lo::Recording reserved = lo::recording(4);
};

// The journal ends up with 16 commands: cmd-0001 to cmd-0006 upload first, 0007 to 0012 upload
// second, 0013 is the rejected command, 0014 the repeated receipt, 0015 the cleanup and 0016 the
// reservation. A later test relies on cmd-0001 being the reservation of first.
LegacyOutbox legacy_outbox() {
    lo::Recorder start;
    const lo::Recording one = lo::recording(1);
    lo::upload(start, one);
    start.run(lo::cleanup(one));

    auto [first, second] = completed_pair();
    // A new recorder started from working() drops the seven commands run so far but keeps their
    // result, so recording 1's receipt is part of the command base and no journal entry explains
    // it.
    LegacyOutbox out{lo::Recorder(start.working()), one, first, second};
    lo::upload(out.recorder, first);
    lo::upload(out.recorder, second);
    EXPECT_EQ(out.recorder.run(lo::mark_needs_sign_in(lo::recording(9))).rejection, ob::OutboxErrorKind::IntentMissing);
    // This command is journaled but adds no receipt, so the numbering of completions has to pass
    // over it.
    EXPECT_EQ(out.recorder.run(lo::commit_receipt(first)).disposition, ob::CommandDisposition::Applied);
    out.recorder.run(lo::cleanup(first));
    out.recorder.run(lo::reserve(out.reserved));
    return out;
}

std::optional<std::string> stored_snapshot(sqlite3* db) {
    return fx::query_text(db, "SELECT snapshot_json FROM outbox_snapshot WHERE singleton = 1");
}

// The journal that version 7 wrote for `document`: one receipt per embedded
// command, in order, chained and fenced from the base state's digest to the
// materialized one, under a sealed meta row of this store's lineage.
void expect_migrated_journal(sqlite3* db, const ob::OutboxState& document, const ob::OutboxState& materialized) {
    const auto meta = st::read_outbox_journal_meta(db);
    ASSERT_TRUE(meta) << fx::outcome_text(meta);
    const auto rows = st::read_command_receipts(db);
    ASSERT_TRUE(rows) << fx::outcome_text(rows);
    const std::size_t n = document.command_order.size();
    ASSERT_EQ(rows->size(), n);

    ob::OutboxState base;
    // The fence starts from the state before the first command. The document without commands
    // starts from the materialized state itself.
    if (document.command_base) {
        base.pending = document.command_base->pending;
        base.receipts = document.command_base->receipts;
    } else {
        base = materialized;
    }
    // Two links run through the rows: chain is the receipt hash of the row before, and fence is
    // the digest of the state the next row must start from. Both move on at the end of a pass,
    // after the row was compared with their old values.
    std::string chain = fx::kZeroDigest;
    std::string fence = st::outbox_materialized_hash(base).value();
    for (std::size_t i = 0; i < n; ++i) {
        const st::CommandReceiptRow& row = (*rows)[i];
        const std::string& id = document.command_order[i];
        const ob::CommandReceiptWire& embedded = document.command_receipts.at(id);
        SCOPED_TRACE(id);
        EXPECT_EQ(row.sequence, i + 1);
        EXPECT_EQ(row.epoch, 1u);
        EXPECT_EQ(row.command_id, id);
        EXPECT_EQ(row.command_json, ob::write_json(ob::OutboxCommandWire{1, id, embedded.action}).value());
        EXPECT_EQ(row.command_sha256, st::command_hash(row.command_json));
        EXPECT_EQ(row.outcome_sha256, st::outcome_hash(row.outcome_json));
        const auto stored = st::verify_command_outcome(row);
        ASSERT_TRUE(stored) << fx::outcome_text(stored);
        EXPECT_EQ(stored->result, embedded.result);
        EXPECT_EQ(stored->rejection, embedded.rejection);
        EXPECT_EQ(stored->disposition, embedded.was_rejected ? st::CommandOutcomeDisposition::Rejected
                                                             : st::CommandOutcomeDisposition::Applied);
        // Each command moves the revision by one, rejected ones too: the rejected cmd-0013 of
        // legacy_outbox has i = 12 and goes from revision 12 to 13.
        EXPECT_EQ(row.before_revision, i);
        EXPECT_EQ(row.after_revision, i + 1);
        EXPECT_EQ(row.before_sha256, fence);
        EXPECT_EQ(row.previous_receipt_sha256, chain);
        EXPECT_EQ(row.receipt_sha256, st::command_receipt_hash(row));
        chain = row.receipt_sha256;
        // after_sha256 is not compared in its own row. The next row's before_sha256 checks it or,
        // for the last row, the materialized digest after the loop.
        fence = row.after_sha256;
    }

    const std::string snapshot = st::encode_materialized_snapshot(materialized).value();
    EXPECT_EQ(stored_snapshot(db), snapshot);
    EXPECT_TRUE(meta->sealed);
    EXPECT_EQ(meta->store_lineage_id, fx::lineage_of(db));
    EXPECT_EQ(meta->current_epoch, 1u);
    EXPECT_EQ(meta->last_sequence, n);
    EXPECT_EQ(meta->retained_count, n);
    EXPECT_EQ(meta->journal_head_sha256, chain);
    EXPECT_TRUE(meta->materialized_present);
    // An empty journal still has revision 1; otherwise the revision equals the number of commands.
    EXPECT_EQ(meta->materialized_revision, n == 0 ? 1u : n);
    EXPECT_EQ(meta->materialized_sha256, st::materialized_text_hash(snapshot));
    if (n > 0) {
        EXPECT_EQ(fence, meta->materialized_sha256);
    }
}

// The version 14 seeding left one authority event per retained receipt.
void expect_authority_events(sqlite3* db, std::size_t n) {
    const auto events = st::read_legacy_authority_events(db, 2000);
    ASSERT_TRUE(events) << fx::outcome_text(events);
    // The size is asserted, not just expected, because the loop indexes up to n. A failed ASSERT
    // ends this helper alone, and the calling test goes on.
    ASSERT_EQ(events->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*events)[i].sequence, i + 1);
    const auto meta = st::verify_legacy_authority_meta(db);
    ASSERT_TRUE(meta) << fx::outcome_text(meta);
    EXPECT_EQ(meta->event_count, n);
    EXPECT_EQ(meta->projected_through_sequence, n);
    EXPECT_TRUE(meta->history_complete);
}

struct ExpectedProjection {
    std::string intent_id;
    std::optional<std::uint64_t> completion_sequence;
};

void expect_projection(sqlite3* db, std::vector<ExpectedProjection> expected) {
    // Rows are numbered by ascending intent id, not by completion, so callers may list their
    // expectations in any order. With completed_pair, second is sorted before first although its
    // completion sequence is 2 and that of first is 1.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.intent_id < b.intent_id; });
    const auto rows = fx::projection_rows(db);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].intent_id);
        EXPECT_EQ(rows[i].projection_ordinal, i + 1);
        EXPECT_EQ(rows[i].intent_id, expected[i].intent_id);
        EXPECT_EQ(rows[i].completion_sequence, expected[i].completion_sequence);
        EXPECT_EQ(rows[i].order_provenance, expected[i].completion_sequence ? Provenance::LegacyEmbeddedCommandOrder
                                                                            : Provenance::LegacyOrderUnknown);
    }
}

TEST(LegacyJournalSeal, EmbeddedJournalOfOlderStoresBecomesTheSealedJournal) {
    const LegacyOutbox legacy = legacy_outbox();
    const ob::OutboxState& document = legacy.recorder.document();
    const std::string text = lo::snapshot_text(document);
    for (const std::int64_t version : {2, 5, 6}) {
        SCOPED_TRACE(version);
        auto db = fx::legacy_store_at(version, text);
        ASSERT_TRUE(db);
        const auto migrated = fx::migrate_to(db.get(), ":memory:", 29);
        ASSERT_TRUE(migrated) << fx::outcome_text(migrated);
        EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(29));

        expect_migrated_journal(db.get(), document, legacy.recorder.working());
        // The receipt committed before the journal began has no known place;
        // the two the journal committed are numbered in commit order.
        expect_projection(db.get(), {{legacy.before_journal.intent_id, std::nullopt},
                                     {legacy.first.intent_id, 1},
                                     {legacy.second.intent_id, 2}});
        expect_authority_events(db.get(), document.command_order.size());

        const auto reopened = fx::migrate_to(db.get(), ":memory:", 29);
        EXPECT_TRUE(reopened) << fx::outcome_text(reopened);
    }
}

TEST(LegacyJournalSeal, SnapshotWithoutEmbeddedJournalIsSealedAsItStands) {
    lo::Recorder recorder;
    lo::upload(recorder, lo::recording(1));
    recorder.run(lo::reserve(lo::recording(2)));
    const ob::OutboxState& state = recorder.working();
    auto db = fx::legacy_store_at(6, lo::snapshot_text(state));
    ASSERT_TRUE(db);
    const auto migrated = fx::migrate_to(db.get(), ":memory:", 29);
    ASSERT_TRUE(migrated) << fx::outcome_text(migrated);

    // The state carries no commands, so it serves both as the document and as the materialized
    // state: no rows, revision 1, and a head that stays at its starting value. Recording 1 gets no
    // completion place because no journal entry shows when its receipt was committed.
    expect_migrated_journal(db.get(), state, state);
    EXPECT_EQ(st::read_outbox_journal_meta(db.get())->journal_head_sha256, fx::kZeroDigest);
    expect_projection(db.get(), {{lo::recording(1).intent_id, std::nullopt}});
    expect_authority_events(db.get(), 0);
}

TEST(LegacyJournalSeal, CompletionOrderIsKnownOnlyInTheOpenThatReplayedTheJournal) {
    const LegacyOutbox legacy = legacy_outbox();
    const ob::OutboxState& document = legacy.recorder.document();
    auto db = fx::legacy_store_at(6, lo::snapshot_text(document));
    ASSERT_TRUE(db);
    // Stopping at 10 splits the upgrade: version 7 seals the journal in this call and the later
    // versions follow in the next. The journal rows come out as in a single run, but the places of
    // first and second are expected to be unknown.
    const auto to_ten = fx::migrate_to(db.get(), ":memory:", 10);
    ASSERT_TRUE(to_ten) << fx::outcome_text(to_ten);
    const auto to_current = fx::migrate_to(db.get(), ":memory:", 29);
    ASSERT_TRUE(to_current) << fx::outcome_text(to_current);

    EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(29));
    expect_migrated_journal(db.get(), document, legacy.recorder.working());
    expect_projection(db.get(), {{legacy.before_journal.intent_id, std::nullopt},
                                 {legacy.first.intent_id, std::nullopt},
                                 {legacy.second.intent_id, std::nullopt}});
    expect_authority_events(db.get(), document.command_order.size());
}

TEST(LegacyJournalSeal, TheProofListsTheCommandsThatAddedOneReceiptInReplayOrder) {
    const LegacyOutbox legacy = legacy_outbox();
    auto db = fx::legacy_store_at(6, lo::snapshot_text(legacy.recorder.document()));
    ASSERT_TRUE(db);
    // Running version 7's SQL without the runner leaves the journal unsealed, so the test can call
    // the sealing function itself and look at the proof it returns.
    ASSERT_TRUE(fx::exec(db.get(), st::find_migration(7)->sql));
    const auto proof = st::seal_snapshot_journal(db.get(), fx::lineage_of(db.get()));
    ASSERT_TRUE(proof) << fx::outcome_text(proof);
    // The final state holds three receipts, but the proof names two: recording 1's was already in
    // the base, and the repeated commit of first added none. Replay order puts first ahead of
    // second in spite of its larger id.
    const auto digests = st::receipt_set(legacy.recorder.working()).value();
    const std::vector<st::CompletionProofEntry> expected{
        {legacy.first.intent_id, digests.at(legacy.first.intent_id)},
        {legacy.second.intent_id, digests.at(legacy.second.intent_id)}};
    EXPECT_EQ(*proof, expected);
}

TEST(LegacyJournalSeal, OnlyAnUnsealedJournalIsSealed) {
    const LegacyOutbox legacy = legacy_outbox();
    auto db = fx::legacy_store_at(6, lo::snapshot_text(legacy.recorder.document()));
    ASSERT_TRUE(db);
    ASSERT_TRUE(fx::exec(db.get(), st::find_migration(7)->sql));
    // The meta row gets this store's own lineage, so a foreign lineage cannot be the reason for
    // the refusal; the sealed flag is.
    ASSERT_TRUE(fx::run(db.get(), "UPDATE outbox_command_journal_meta SET sealed = 1, store_lineage_id = ?1",
                        {std::string_view(fx::lineage_of(db.get()))}));
    EXPECT_EQ(fx::outcome_text(st::seal_snapshot_journal(db.get(), fx::lineage_of(db.get()))),
              kJournal + "could not seal the migrated command journal");
}

// `count` commands: one upload, then commands about an intent that does
// not exist, each rejected.
ob::OutboxState journal_of(std::size_t count) {
    // The upload takes six commands, so a count of 1024 adds 1018 rejected ones, and a count below
    // six still gives six.
    lo::Recorder recorder;
    lo::upload(recorder, lo::recording(1));
    while (recorder.commands() < count) recorder.run(lo::mark_needs_sign_in(lo::recording(9)));
    return recorder.document();
}

// Slow (about a minute of CPU under the sanitizers): the journal is as long as
// one migration replays, and the replay checks the bounds of the whole
// document after every command, so its cost grows with the square of the
// length; a shorter journal would not reach the capacity this test is about.
TEST(LegacyJournalSeal, AFullEmbeddedJournalIsReplayedWhole) {
    const ob::OutboxState document = journal_of(1024);
    auto db = fx::legacy_store_at(6, lo::snapshot_text(document));
    ASSERT_TRUE(db);
    const auto migrated = fx::migrate_to(db.get(), ":memory:", 29);
    ASSERT_TRUE(migrated) << fx::outcome_text(migrated);
    const auto meta = st::read_outbox_journal_meta(db.get()).value();
    EXPECT_EQ(meta.last_sequence, 1024u);
    EXPECT_EQ(meta.retained_count, 1024u);
    EXPECT_EQ(meta.materialized_revision, 1024u);
    expect_authority_events(db.get(), 1024);
}

TEST(LegacyJournalSeal, RefusedLegacySnapshotsLeaveTheStoreAsItWas) {
    struct Case {
        std::string name;
        // Documents are built when their case runs, so the long journal is not made up front. Two
        // of the functions refer to legacy, which has to outlive the vector.
        std::function<ob::OutboxState()> document;
        std::string message;
    };
    const LegacyOutbox legacy = legacy_outbox();
    const std::vector<Case> cases = {
        {"more commands than one migration replays", [] { return journal_of(1025); },
         kJournal + "legacy embedded journal exceeds migration capacity"},
        {"an embedded receipt with another result",
         [&] {
             // cmd-0001 reserves first, but its stored result now names the intent of second,
             // which replaying the action does not give.
             ob::OutboxState document = legacy.recorder.document();
             document.command_receipts.at("cmd-0001").result = ob::result::Intent{legacy.second.intent_id};
             return document;
         },
         "outbox validation error: invalid durable state: command receipt does not replay"},
        {"a snapshot state the journal does not reach",
         [&] {
             // The extra pending entry comes from a recorder of its own, so it is well formed in
             // itself. The 16 commands still replay, but they end in a state without it.
             ob::OutboxState document = legacy.recorder.document();
             lo::Recorder other;
             other.run(lo::reserve(lo::recording(7)));
             document.pending.insert(*other.working().pending.begin());
             return document;
         },
         "outbox validation error: invalid durable state: command journal does not reach durable state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = lo::snapshot_text(c.document());
        auto db = fx::legacy_store_at(6, text);
        ASSERT_TRUE(db);
        EXPECT_EQ(fx::outcome_text(fx::migrate_to(db.get(), ":memory:", 29)), c.message);
        // A history that still ends at 6 and the unchanged snapshot text show that nothing of the
        // failed run was kept, not even version 7's own tables and rows.
        EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(6));
        EXPECT_EQ(stored_snapshot(db.get()), text);
    }
}

}  // namespace
