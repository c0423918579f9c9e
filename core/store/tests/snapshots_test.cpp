/*
 * Drives the store's snapshot checks with hand-built lifecycle and outbox states in throwaway
 * databases, comparing each outcome with an exact text: "ok" or the full error message. The first
 * two tests run tables in which a case starts from an accepted state, applies one change, stores
 * the result and verifies it against the fixture's Start. The third builds a database whose
 * journal is sealed over a snapshot, then rewrites and deletes that snapshot to break the binding.
 * The last works purely in memory on the encoded form, its hash and the comparison of receipt
 * sets.
 */
#include "snapshots.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headroom.hpp"
#include "ledger_fixture.hpp"
#include "migrations.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/execution.hpp"
#include "outbox_journal.hpp"
#include "rotation_authority.hpp"

namespace ob = norvalis::outbox;
namespace st = norvalis::store;
namespace fx = norvalis::store::testing;
using st::StoreErrorKind;

namespace {

// The lifecycle document of an active capture of the fixture's Start.
struct Lifecycle {
    std::string phase = "active";
    std::string session_phase = "recording";
    // Held as text and written unquoted, so a case can place a token such as "-1" that parses as
    // JSON yet fails the later revision check.
    std::string revision = "3";
    // Written twice by json(), for the document and for its active session; the test also uses it
    // as the row's own time column, so the three agree by default.
    std::int64_t last_transition_ms = 1800;
    std::int64_t started_ms = fx::kStartedAtMs;
    // Raw text placed inside the applied_transitions array. It must be a valid array body, or the
    // document stops being JSON and a case fails for the wrong reason.
    std::string padding;

    // Builds the document by plain concatenation without escaping, so the fields must already be
    // safe inside JSON. The default values form the accepted document that each case departs from.
    std::string json() const {
        return R"({"meeting_id":"meet-1","phase":")" + phase + R"(","next_session_generation":7,"revision":)" +
               revision + R"(,"last_transition_at_ms":)" + std::to_string(last_transition_ms) +
               R"(,"deleted_at_ms":null,"active_session":{"target":{"session_id":"s-1","generation":7},"phase":")" +
               session_phase + R"(","started_at_ms":)" + std::to_string(started_ms) + R"(,"last_transition_at_ms":)" +
               std::to_string(last_transition_ms) + R"(},"last_finalized_session":null,"applied_transitions":[)" +
               padding + "]}";
    }
};

// Shared by the lifecycle and outbox verifiers, which both check a stored snapshot against a
// Start. Reading or encoding an outbox snapshot reports under a different prefix.
const std::string kCorruptLeaseProvenance = "corrupt capture lease provenance durable state: ";

}  // namespace

TEST(Snapshots, LifecycleOfAnActiveStart) {
    struct Case {
        const char* name;
        // Takes the row's time column separately from the document, so a case can make the two
        // disagree: 1801 in the row against 1800 in the JSON is rejected.
        std::function<void(Lifecycle&, std::int64_t&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"recording", [](Lifecycle&, std::int64_t&) {}, "ok"},
        {"paused", [](Lifecycle& l, std::int64_t&) { l.session_phase = "paused"; }, "ok"},
        {"stopping", [](Lifecycle& l, std::int64_t&) { l.session_phase = "stopping"; },
         kCorruptLeaseProvenance + "atomic Start lifecycle scalar projection mismatches its lease"},
        {"row time one off", [](Lifecycle&, std::int64_t& updated) { updated += 1; },
         kCorruptLeaseProvenance + "atomic Start lifecycle scalar projection mismatches its lease"},
        {"started at another time", [](Lifecycle& l, std::int64_t&) { l.started_ms += 1; },
         kCorruptLeaseProvenance + "atomic Start lifecycle scalar projection mismatches its lease"},
        {"revision zero", [](Lifecycle& l, std::int64_t&) { l.revision = "0"; },
         kCorruptLeaseProvenance + "active lifecycle revision is noncanonical"},
        {"negative revision", [](Lifecycle& l, std::int64_t&) { l.revision = "-1"; },
         kCorruptLeaseProvenance + "lifecycle revision is invalid: invalid digit found in string"},
        {"one byte over the snapshot bound",
         [](Lifecycle& l, std::int64_t&) {
             // The quoted string takes 900,002 bytes, leaving room below the target size for the
             // rest of the document.
             l.padding = std::string(R"(")") + std::string(900000, 'x') + R"(")";
             // Fills up with spaces, legal whitespace inside the array, until the whole document
             // is exactly 917,505 bytes, one more than 917,504. The JSON stays valid, so length
             // alone causes the rejection. The subtraction is unsigned and relies on the default
             // document staying small.
             l.padding += std::string(917505 - Lifecycle{}.json().size() - l.padding.size(), ' ');
         },
         kCorruptLeaseProvenance + "atomic Start lacks a valid indexed lifecycle JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database per case keeps one case's row from being seen by the next.
        auto db = fx::memory_database_at(1);
        ASSERT_TRUE(db) << db.error();
        Lifecycle lifecycle;
        std::int64_t updated = lifecycle.last_transition_ms;
        c.change(lifecycle, updated);
        // The view points into a temporary string that lives until this full expression ends,
        // which covers the insert. Keeping the view any longer would leave it dangling.
        ASSERT_TRUE(fx::run(db->get(), "INSERT INTO lifecycle_snapshots VALUES ('meet-1', ?1, ?2)",
                            {std::string_view(lifecycle.json()), updated}));
        auto result = st::verify_lifecycle_snapshot(db->get(), fx::verified_start());
        EXPECT_EQ(fx::outcome_text(result), c.message);
        // A success carries the last transition time, 1800 in every accepted case. The guard
        // matters because dereferencing a failed result is undefined.
        if (result) {
            EXPECT_EQ(*result, 1800);
        }
    }
    // With no row at all the error is the same as for an oversized document, so callers cannot
    // tell the two apart by message.
    auto empty = fx::memory_database_at(1);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(fx::outcome_text(st::verify_lifecycle_snapshot(empty->get(), fx::verified_start())),
              kCorruptLeaseProvenance + "atomic Start lacks a valid indexed lifecycle JSON object");
}

TEST(Snapshots, OutboxHoldingTheStartsFreshIntent) {
    // The outbox as it stood after the Start reserved its intent.
    ob::OutboxState fresh = ob::OutboxState::empty();
    const auto start = fx::verified_start();
    // Besides returning the intent id, this call leaves the reserved intent in fresh. It has to
    // run before the cases, whose pending.at(intent) would otherwise throw.
    ASSERT_EQ(st::check_completion_headroom(fresh, start).value(), fx::intent_of());
    const std::string intent = fx::intent_of();

    using Change = std::function<void(ob::OutboxState&)>;
    struct Case {
        const char* name;
        Change change;
        // Passed to the verifier to say whether the journal has moved out of the snapshot; the
        // same state can pass with false and fail with true.
        bool post_journal;
        std::string message;
    };
    const std::string invalid = kCorruptLeaseProvenance + "atomic Start awaiting-outbox scalar projection is invalid";
    const std::vector<Case> cases = {
        {"fresh", [](ob::OutboxState&) {}, false, "ok"},
        {"fresh after the journal moved out", [](ob::OutboxState&) {}, true,
         kCorruptLeaseProvenance + "outbox scalar projection is not bound to attested materialization"},
        {"receipt already committed",
         [&](ob::OutboxState& s) { s.receipts.emplace(intent, fx::uploaded_receipt(intent)); }, false, invalid},
        {"one attempt", [&](ob::OutboxState& s) { s.pending.at(intent).attempt_count = 1; }, false, invalid},
        {"already ready", [&](ob::OutboxState& s) { s.pending.at(intent).phase = ob::IntentPhase::Ready; }, false,
         invalid},
        {"scope attached later",
         [&](ob::OutboxState& s) {
             // The accepted scope is "v1:" plus 64 characters, 67 in all; the next scope case
             // drops one character and is refused.
             const std::string scope = "v1:" + std::string(64, 'a');
             s.pending.at(intent).originating_scope = scope;
             s.pending.at(intent).history.emplace_back(ob::entry::OriginatingScopeAttached{scope});
         },
         false, "ok"},
        {"scope of 66 characters attached later",
         [&](ob::OutboxState& s) {
             const std::string scope = "v1:" + std::string(63, 'a');
             s.pending.at(intent).originating_scope = scope;
             s.pending.at(intent).history.emplace_back(ob::entry::OriginatingScopeAttached{scope});
         },
         false, invalid},
        {"embedded command receipt",
         [](ob::OutboxState& s) {
             s.command_receipts.emplace("c-1",
                                        ob::CommandReceiptWire{1, ob::action::MarkAmbiguous{"x"}, "", {}, {}, false});
         },
         false, "ok"},
        {"embedded command receipt after the journal moved out",
         [](ob::OutboxState& s) {
             // This state is refused for its shape, while the unchanged state with the same flag
             // gets as far as the materialization binding. The shape check therefore comes first.
             s.command_receipts.emplace("c-1",
                                        ob::CommandReceiptWire{1, ob::action::MarkAmbiguous{"x"}, "", {}, {}, false});
         },
         true, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = fx::store_at(29);
        ASSERT_TRUE(db);
        // Each case changes its own copy, so fresh stays as the reservation left it.
        ob::OutboxState state = fresh;
        c.change(state);
        ASSERT_TRUE(fx::run(db.get(), "INSERT INTO outbox_snapshot VALUES (1, ?1)",
                            {std::string_view(ob::write_json(state).value())}));
        EXPECT_EQ(fx::outcome_text(st::verify_outbox_snapshot(db.get(), start, c.post_journal)), c.message);
    }
}

TEST(Snapshots, OutboxBoundToTheAttestedMaterialization) {
    // Version 7 materialized the snapshot and sealed the journal with its
    // digest; version 9 attested it.
    ob::OutboxState fresh = ob::OutboxState::empty();
    const auto start = fx::verified_start();
    ASSERT_TRUE(st::check_completion_headroom(fresh, start));
    const std::string text = st::encode_materialized_snapshot(fresh).value();
    // Supplies the data step for each schema version on the way to 29. Versions 7 and 9 are
    // replaced here, 12 and 16 do nothing, and the others use the fixture's pristine steps.
    auto db = fx::memory_database_at(29, [&](sqlite3* db, std::int64_t version) -> std::expected<void, std::string> {
        if (version == 7) {
            fx::run(db, "INSERT INTO outbox_snapshot VALUES (1, ?1)", {std::string_view(text)});
            // Seals over the very string that was inserted; the later hash comparison depends on
            // these bytes being identical.
            fx::seal_journal_over_snapshot(db, text);
            return {};
        }
        if (version == 9) {
            if (auto ok = st::attest_materialized_outbox(db); !ok) return std::unexpected(ok.error().message());
            return {};
        }
        if (version == 12 || version == 16) return {};
        return fx::pristine_data_steps(db, version);
    });
    ASSERT_TRUE(db) << db.error();
    // The flag that fails in the previous test passes here, because this database has an attested
    // materialization to bind to.
    EXPECT_EQ(fx::outcome_text(st::verify_outbox_snapshot(db->get(), start, true)), "ok");
    // Read once and kept, so the later reads compare altered table contents with the original
    // seal.
    auto journal = st::read_outbox_journal_meta(db->get()).value();
    auto read = st::read_outbox_snapshot(db->get(), journal);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->state, fresh);
    EXPECT_EQ((*read)->json, text);

    // The same snapshot rewritten with another (still valid) content.
    ob::OutboxState changed = fresh;
    changed.pending.begin()->second.title = "Other";
    // The reservation entry repeats the title, so it changes along with the pending intent to keep
    // the state consistent.
    changed.pending.begin()->second.history[0] =
        ob::entry::Reserved{"meet-1", "s-1", "Other", "session-abc_1.wav", "2024-05-01T10:00:00Z", std::nullopt};
    // Writing succeeds although the content no longer matches the seal; the mismatch only surfaces
    // on a read that is given the journal metadata.
    ASSERT_EQ(fx::outcome_text(st::write_outbox_snapshot(db->get(), st::encode_materialized_snapshot(changed).value())),
              "ok");
    EXPECT_EQ(fx::outcome_text(st::read_outbox_snapshot(db->get(), journal)),
              "corrupt outbox materialization durable state: snapshot hash disagrees with journal metadata");
    // Without metadata there is no digest to compare, so the changed snapshot is accepted.
    EXPECT_EQ(fx::outcome_text(st::read_outbox_snapshot(db->get(), std::nullopt)), "ok");

    ASSERT_TRUE(fx::run(db->get(), "DELETE FROM outbox_snapshot"));
    EXPECT_EQ(fx::outcome_text(st::read_outbox_snapshot(db->get(), journal)),
              "corrupt outbox materialization durable state: snapshot presence disagrees with journal metadata");
    // A missing row without metadata is a success holding an empty optional, not an error, so both
    // levels need checking.
    auto none = st::read_outbox_snapshot(db->get(), std::nullopt);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
}

TEST(Snapshots, MaterializedFormAndReceiptSets) {
    ob::OutboxState state = ob::OutboxState::empty();
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    state.receipts.emplace(a, fx::uploaded_receipt(a));
    state.receipts.emplace(b, fx::uploaded_receipt(b));
    const std::string text = st::encode_materialized_snapshot(state).value();
    EXPECT_EQ(st::outbox_materialized_hash(state).value(), st::domain_sha256_hex("outbox-materialized-v1", {text}));

    auto before = st::receipt_set(state);
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(before->size(), 2U);
    // The set maps each intent id to a digest of its receipt's JSON, which is how a changed
    // receipt can be noticed under an unchanged key.
    EXPECT_EQ(before->at(a),
              st::domain_sha256_hex("outbox-business-receipt-v1", {ob::write_json(fx::uploaded_receipt(a)).value()}));
    EXPECT_TRUE(st::new_receipts(*before, *before).value().empty());

    ob::OutboxState grown = state;
    const std::string c(64, 'c');
    grown.receipts.emplace(c, fx::uploaded_receipt(c));
    const auto added = st::new_receipts(*before, st::receipt_set(grown).value());
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->size(), 1U);
    EXPECT_TRUE(added->contains(c));

    ob::OutboxState rewritten = state;
    // The key stays but its digest changes, so this counts as a rewrite and not as a new receipt.
    rewritten.receipts.at(a).media_id = "media-2";
    EXPECT_EQ(fx::outcome_text(st::new_receipts(*before, st::receipt_set(rewritten).value())),
              "outbox receipt set is not append-only");
    ob::OutboxState shrunk = state;
    shrunk.receipts.erase(b);
    EXPECT_EQ(fx::outcome_text(st::new_receipts(*before, st::receipt_set(shrunk).value())),
              "outbox receipt set is not append-only");

    ob::OutboxState misfiled = state;
    // The receipt names intent a but is filed under c. Building the set already fails, before any
    // comparison.
    misfiled.receipts.emplace(c, fx::uploaded_receipt(a));
    EXPECT_EQ(fx::outcome_text(st::receipt_set(misfiled)),
              "corrupt outbox receipt projection durable state: receipt key disagrees with its durable intent id");

    ob::OutboxState journaled = state;
    // One embedded command receipt is enough to refuse encoding, though the verifier accepts such
    // a state while the journal has not moved out.
    journaled.command_receipts.emplace("c-1",
                                       ob::CommandReceiptWire{1, ob::action::MarkAmbiguous{a}, "", {}, {}, false});
    EXPECT_EQ(fx::outcome_text(st::encode_materialized_snapshot(journaled)),
              "corrupt outbox materialization durable state: materialized snapshot contains embedded command receipts");
}
