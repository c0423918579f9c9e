/*
 * Tests the stored projection of outbox receipts: numbered rows in a hash chain, and a metadata
 * record that counts and attests them. legacy_store() builds a version 12 database with three
 * receipts, of which two have a proven completion order. The main test first shows that this
 * database verifies, then damages it in one way per case and compares the exact refusal. Damage
 * goes in either through rewrite(), which recomputes the hashes so that a deeper rule is reached,
 * or through plain SQL, which leaves the old hashes and metadata behind. The remaining tests cover
 * new stores, a store older than the projection, and completion proofs that do not fit the
 * receipts.
 */
#include "receipt_projections.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "migrations.hpp"
#include "norvalis/outbox/codec.hpp"
#include "outbox_journal.hpp"
#include "rotation_authority.hpp"
#include "snapshots.hpp"

namespace ob = norvalis::outbox;
namespace st = norvalis::store;
namespace fx = norvalis::store::testing;
using Provenance = st::CompletionOrderProvenance;

namespace {

// The ids sort as a, b, c, and the projection rows are expected in that order whatever the order
// of completion.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
// Every refusal checked here begins with this text; the cases add only the reason.
const std::string kProjection = "corrupt outbox receipt projection durable state: ";

// The materialized outbox of a store upgraded from before version 7: three receipts.
ob::OutboxState materialized() {
    ob::OutboxState s = ob::OutboxState::empty();
    for (const auto& id : {kA, kB, kC}) s.receipts.emplace(id, fx::uploaded_receipt(id));
    return s;
}

// The three parts belong together, because verification compares the database with both the
// journal metadata and the state. A null db means that the build failed, so callers test it first.
struct Legacy {
    fx::Database db;
    st::OutboxJournalMeta journal;
    ob::OutboxState state;
};

// Version 7 materialized the snapshot, 9 attested it, 12 projected its
// receipts with the completion order that the replayed journal proved for
// the receipts of b and a (in that order).
Legacy legacy_store() {
    Legacy out{nullptr, {}, materialized()};
    // The same text is stored as the snapshot and sealed into the journal, so the two agree byte
    // for byte.
    const std::string text = st::encode_materialized_snapshot(out.state).value();
    // Each step builds on the one before: the attestation at version 9 covers the snapshot stored
    // at 7, and the projection at 12 needs the journal sealed over it. An error text returned from
    // here reaches the caller as db.error().
    auto db = fx::memory_database_at(12, [&](sqlite3* db, std::int64_t version) -> std::expected<void, std::string> {
        if (version == 7) {
            fx::run(db, "INSERT INTO outbox_snapshot VALUES (1, ?1)", {std::string_view(text)});
            fx::seal_journal_over_snapshot(db, text);
        } else if (version == 9) {
            if (auto ok = st::attest_materialized_outbox(db); !ok) return std::unexpected(ok.error().message());
        } else if (version == 12) {
            const auto set = st::receipt_set(out.state).value();
            // The position in the proof becomes the completion sequence, so b gets 1 and a gets 2.
            // The receipt of c is left out and ends up with an unknown order.
            const std::vector<st::CompletionProofEntry> proof{{kB, set.at(kB)}, {kA, set.at(kA)}};
            auto journal = st::read_outbox_journal_meta(db).value();
            if (auto ok = st::project_receipts(db, journal, out.state, proof); !ok) {
                return std::unexpected(ok.error().message());
            }
        }
        return {};
    });
    // ASSERT macros return without a value and cannot be used in a function that returns Legacy.
    // The failure is recorded here and the null db is left for the caller to notice.
    EXPECT_TRUE(db) << db.error();
    if (!db) return out;
    out.db = std::move(*db);
    out.journal = st::read_outbox_journal_meta(out.db.get()).value();
    return out;
}

// Rewrites the whole projection from `rows` with consistent hashes, chain
// and metadata, so that only the rule under test is broken.
void rewrite(sqlite3* db, std::vector<st::ReceiptProjectionRow> rows, std::uint64_t completion_high_water) {
    // Must be read before the deletes below, since the row hashes and the new metadata reuse its
    // store ids.
    const auto old = st::verify_receipt_projection_meta(db).value();
    ASSERT_TRUE(fx::run(db, "DELETE FROM outbox_receipt_projections"));
    ASSERT_TRUE(fx::run(db, "DELETE FROM outbox_receipt_projection_meta"));
    // The first row has no predecessor, so its link is the zero digest.
    std::string chain = fx::kZeroDigest;
    std::uint64_t known = 0;
    for (auto& row : rows) {
        // The link has to be set before hashing because the row hash covers it. Any change to row
        // 1 therefore changes the hashes of rows 2 and 3 as well.
        row.previous_projection_sha256 = chain;
        row.projection_sha256 = st::receipt_projection_row_hash(row, old.store_instance_id, old.store_lineage_id);
        chain = row.projection_sha256;
        // Only rows with a sequence count as known: the untouched projection has three rows but a
        // known count of 2.
        if (row.completion_sequence) ++known;
        ASSERT_EQ(fx::outcome_text(st::insert_receipt_projection(db, row)), "ok");
    }
    st::ReceiptProjectionMeta m = old;
    m.projection_high_water = m.receipt_count = rows.size();
    // Taken from the caller and not derived from the rows, so that a case can make the two
    // disagree.
    m.completion_high_water = completion_high_water;
    m.known_completion_count = known;
    m.row_chain_head_sha256 = chain;
    // The hashes are computed from m itself, so they come after the other fields are final, and
    // the attestation comes after the state hash.
    m.projection_state_sha256 = st::receipt_projection_state_hash(m);
    m.attestation_sha256 = st::receipt_projection_attestation_hash(m);
    ASSERT_EQ(fx::outcome_text(st::insert_receipt_projection_meta(db, m)), "ok");
}

}  // namespace

TEST(ReceiptProjections, PristineStoreAndUnrecordedVersion) {
    // A new store has no materialized snapshot, which is why std::nullopt is the state that
    // matches it.
    auto db = fx::store_at(29);
    ASSERT_TRUE(db);
    const auto journal = st::read_outbox_journal_meta(db.get()).value();
    EXPECT_EQ(fx::outcome_text(st::verify_receipt_projections(db.get(), journal, std::nullopt)), "ok");
    // A receipt that the empty projection does not hold.
    EXPECT_EQ(fx::outcome_text(st::verify_receipt_projections(db.get(), journal, materialized())),
              kProjection + "v12 metadata does not bind current store and materialization authority");

    // The projection arrives with version 12. At version 11 there is nothing to compare with, so
    // the same receipts that were refused above pass.
    auto old = fx::store_at(11);
    ASSERT_TRUE(old);
    EXPECT_EQ(fx::outcome_text(st::verify_receipt_projections(
                  old.get(), st::read_outbox_journal_meta(old.get()).value(), materialized())),
              "ok");
}

TEST(ReceiptProjections, LegacyProjectionWithProvenCompletionOrder) {
    auto legacy = legacy_store();
    ASSERT_TRUE(legacy.db);
    sqlite3* db = legacy.db.get();
    // The untouched database must verify; otherwise the refusals below could not be put down to
    // their changes.
    ASSERT_EQ(fx::outcome_text(st::verify_receipt_projections(db, legacy.journal, legacy.state)), "ok");

    const auto rows = fx::projection_rows(db);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].intent_id, kA);
    // Row 1 carries sequence 2 because the ordinal follows the id while the sequence follows the
    // proof, where b comes first.
    EXPECT_EQ(rows[0].completion_sequence, std::optional<std::uint64_t>(2));
    EXPECT_EQ(rows[1].completion_sequence, std::optional<std::uint64_t>(1));
    EXPECT_EQ(rows[2].completion_sequence, std::nullopt);
    EXPECT_EQ(rows[2].order_provenance, Provenance::LegacyOrderUnknown);
    // The unknown sequence is hashed as the word "unknown".
    const auto meta = st::verify_receipt_projection_meta(db).value();
    // Recomputes the hash of row 3 from its parts. The ordinal goes in as a formatted key, and the
    // hash of row 2 comes last, which is the link of the chain.
    EXPECT_EQ(
        rows[2].projection_sha256,
        st::domain_sha256_hex("outbox-receipt-projection-row-v1",
                              {meta.store_instance_id, meta.store_lineage_id, st::format_u64_key(3), kC,
                               rows[2].receipt_sha256, "unknown", "legacy_order_unknown", rows[1].projection_sha256}));

    using Change = std::function<void(sqlite3*)>;
    struct Case {
        const char* name;
        Change change;
        std::string message;
    };
    // Wraps an edit of the rows as a change to the database; high is the completion high water
    // written to the new metadata.
    auto with_rows = [&](std::function<void(std::vector<st::ReceiptProjectionRow>&)> edit, std::uint64_t high) {
        // The returned function runs after with_rows() has returned, so it must hold copies of
        // edit and high; references to them would dangle.
        return [=](sqlite3* db) {
            auto copy = fx::projection_rows(db);
            edit(copy);
            rewrite(db, copy, high);
        };
    };
    // The cases built with with_rows alone have valid hashes and a matching row count. Dropping
    // the last row, for example, gives two rows and a count of 2, and is refused only because the
    // state holds three receipts. In "sequences 1 and 3 of 2", a has 3 and b has 1 under a high
    // water of 2, so sequence 2 is missing.
    const std::vector<Case> cases = {
        {"a row missing", with_rows([](auto& r) { r.pop_back(); }, 2),
         kProjection + "v12 metadata does not bind current store and materialization authority"},
        {"a row missing behind a meta that still counts it",
         [](sqlite3* db) {
             // Leaves two rows under metadata that still counts three.
             fx::run(db, "DELETE FROM outbox_receipt_projections WHERE intent_id = ?1", {std::string_view(kC)});
         },
         kProjection + "projection row count disagrees with metadata"},
        {"a surplus row",
         [](sqlite3* db) {
             // Adds a fourth row while the metadata still attests three, so the count alone is
             // enough to refuse it.
             fx::run(db,
                     "INSERT INTO outbox_receipt_projections VALUES ('00000000000000000004', ?1, ?1, NULL, "
                     "'legacy_order_unknown', ?1, ?1)",
                     {std::string_view(std::string(64, 'e'))});
         },
         kProjection + "row count exceeds attested capacity"},
        {"ordinals 1, 2, 4", with_rows([](auto& r) { r[2].projection_ordinal = 4; }, 2),
         kProjection + "projection row identity, receipt digest, or hash chain is invalid"},
        {"receipt digest of another receipt", with_rows([](auto& r) { r[2].receipt_sha256 = r[1].receipt_sha256; }, 2),
         kProjection + "projection row identity, receipt digest, or hash chain is invalid"},
        {"unknown order with a sequence (the table refuses it; the check holds without the table's)",
         [=](sqlite3* db) {
             fx::run(db, "PRAGMA ignore_check_constraints = 1");
             // With a high water of 3 the sequences 2, 1 and 3 are dense, so the one broken rule
             // is that a row of unknown order carries a sequence.
             with_rows([](auto& r) { r[2].completion_sequence = 3; }, 3)(db);
         },
         kProjection + "projection row identity, receipt digest, or hash chain is invalid"},
        {"sequence zero",
         with_rows(
             [](auto& r) {
                 r[2].completion_sequence = 0;
                 // The provenance is changed along with the sequence, so that the row is not
                 // refused for having a sequence under an unknown order before its zero is looked
                 // at.
                 r[2].order_provenance = Provenance::StoreObservedSingleReceipt;
             },
             3),
         kProjection + "completion sequence is zero or duplicated"},
        {"sequences 1 and 3 of 2", with_rows([](auto& r) { r[0].completion_sequence = 3; }, 2),
         kProjection + "projection rows are not a complete dense receipt authority"},
        {"chain broken between rows",
         [](sqlite3* db) {
             // Row b is the one to change: row a already links to the zero digest as the first of
             // the chain, so the same update there would alter nothing.
             fx::run(db, "UPDATE outbox_receipt_projections SET previous_projection_sha256 = ?1 WHERE intent_id = ?2",
                     {std::string_view(fx::kZeroDigest), std::string_view(kB)});
         },
         kProjection + "projection row identity, receipt digest, or hash chain is invalid"},
        {"chain head not the last row",
         [](sqlite3* db) {
             // The rows stay intact; only the metadata now names a head that is not the hash of
             // row 3.
             fx::run(db, "UPDATE outbox_receipt_projection_meta SET row_chain_head_sha256 = ?1",
                     {std::string_view(fx::kZeroDigest)});
         },
         kProjection + "v12 metadata does not bind current store and materialization authority"},
        {"negative receipt count",
         [](sqlite3* db) {
             fx::run(db, "PRAGMA ignore_check_constraints = 1");
             fx::run(db, "UPDATE outbox_receipt_projection_meta SET receipt_count = -1");
         },
         kProjection + "receipt count is invalid"},
        {"metadata missing", [](sqlite3* db) { fx::run(db, "DELETE FROM outbox_receipt_projection_meta"); },
         kProjection + "v12 projection metadata is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same valid projection because its changes are undone through
        // this savepoint.
        ASSERT_TRUE(fx::run(db, "SAVEPOINT s"));
        c.change(db);
        EXPECT_EQ(fx::outcome_text(st::verify_receipt_projections(db, legacy.journal, legacy.state)), c.message);
        ASSERT_TRUE(fx::run(db, "ROLLBACK TO s"));
        // ROLLBACK TO undoes the changes but keeps the savepoint open, so it has to be released
        // separately.
        ASSERT_TRUE(fx::run(db, "RELEASE s"));
        // A rollback does not restore this connection setting. Left on, it would switch off the
        // table checks for the cases that follow.
        fx::run(db, "PRAGMA ignore_check_constraints = 0");
    }
}

TEST(ReceiptProjections, LegacyProofMustNameEachReceiptOnce) {
    auto db = fx::store_at(11);
    ASSERT_TRUE(db);
    // Applies only the SQL of migration 12, without projecting any receipts, so that the test can
    // call project_receipts() with proofs of its own.
    ASSERT_TRUE(fx::exec(db.get(), st::find_migration(12)->sql));
    const auto state = materialized();
    const auto set = st::receipt_set(state).value();
    const auto journal = st::read_outbox_journal_meta(db.get()).value();
    const std::string disagree = kProjection + "legacy embedded completion proof disagrees with materialized receipts";
    // In turn: the same receipt twice, an id that is not among the receipts, and a known id paired
    // with the digest of another receipt.
    const std::vector<std::vector<st::CompletionProofEntry>> proofs = {
        {{kA, set.at(kA)}, {kA, set.at(kA)}},
        {{std::string(64, 'e'), set.at(kA)}},
        {{kA, set.at(kB)}},
    };
    for (const auto& proof : proofs) {
        EXPECT_EQ(fx::outcome_text(st::project_receipts(db.get(), journal, state, proof)), disagree);
    }
}

#include "capture_lease.hpp"

TEST(PristineLedgers, NewStoreRowsPassEveryVerifier) {
    auto db = fx::store_at(29);
    ASSERT_TRUE(db);
    auto journal = st::read_outbox_journal_meta(db.get());
    ASSERT_TRUE(journal) << journal.error();
    auto snapshot = st::read_outbox_snapshot(db.get(), *journal);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // Two layers are checked: the read itself succeeded, and the optional inside it is empty
    // because a new store has no snapshot.
    EXPECT_FALSE(snapshot->has_value());
    EXPECT_EQ(fx::outcome_text(st::verify_materialized_attestation(db.get(), *journal)), "ok");
    EXPECT_EQ(fx::outcome_text(st::verify_rotation_request_authority(db.get(), *journal)), "ok");
    EXPECT_EQ(fx::outcome_text(st::verify_receipt_projections(db.get(), *journal, std::nullopt)), "ok");
    auto lease = st::read_capture_lease(db.get());
    ASSERT_TRUE(lease) << lease.error();
    // As with the snapshot, an absent lease is a successful read of an empty optional and not an
    // error.
    EXPECT_FALSE(lease->has_value());
}
