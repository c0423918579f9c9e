// The open-time journal verification on journals with genuine receipts:
// commands executed by the outbox, journaled with the store's own writers and
// hashes, and pinned by the store's ledgers; then single faults in them.

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "journal_fixture.hpp"
#include "journal_verification.hpp"
#include "ledger_primitives.hpp"
#include "legacy_intent_authority.hpp"
#include "migration_fixture.hpp"
#include "row_readers.hpp"
#include "u64_key.hpp"

namespace norvalis::store {
namespace {

namespace fx = testing;
namespace jv = testing::journal_values;
namespace oa = outbox::action;
using Layout = fx::JournalBuilder::Layout;
using RowChange = std::function<void(CommandReceiptRow&)>;

// The hook runs on the retained rows before their receipt hash is derived, so a change made here
// reaches verification under a receipt hash that matches it. It is offered more than one row; a
// change meant for a single receipt has to select it by sequence.
Layout before_hash(RowChange change) {
    Layout layout;
    layout.before_hash = std::move(change);
    return layout;
}
// Here the receipt hash is already in the row, which makes this the place to falsify the hash
// itself. A change to another hashed field at this point would leave that field and the hash
// disagreeing, a second fault beside the intended one.
Layout after_hash(RowChange change) {
    Layout layout;
    layout.after_hash = std::move(change);
    return layout;
}
// Changes only the journal's metadata and leaves the receipts as built, so a refusal comes from
// comparing the two.
Layout meta_change(std::function<void(OutboxJournalMeta&)> change) {
    Layout layout;
    layout.meta = std::move(change);
    return layout;
}

// Subjects and reasons are joined by `corrupt_message` and compared as whole strings, so a
// reworded message in the verification must be reworded here too.
constexpr std::string_view kJournal = "outbox command journal";
constexpr std::string_view kReceipt = "outbox command receipt";
constexpr std::string_view kAuthority = "legacy outbox journal authority";
constexpr std::string_view kReceiptInvalid = "receipt identity, hash chain, or materialization fence is invalid";
constexpr std::string_view kHead = "journal head disagrees with retained receipt chain";
constexpr std::string_view kFence = "receipt materialization chain is discontinuous";

// At 29 the store goes through a whole open, with every check of its close.
fx::Database store_at(std::int64_t version) {
    // An empty optional means no stopping version: 13 is passed on as a stop at 13, while 29 is
    // passed as `nullopt`. Any number above 29 would also give `nullopt`, and so the same store as
    // 29.
    return fx::migrated_memory_store(version >= 29 ? std::nullopt : std::optional<std::int64_t>(version));
}

// One intent taken to a durable receipt, a second one reserved and
// discarded, and a refused command in between.
void run_mixed_commands(fx::JournalBuilder& journal) {
    // Slot 1 ends as a receipt and slot 2 leaves nothing pending, which is what the final state is
    // checked for. Callers rely on the number and order of these commands: changing them shifts
    // the counts and the row index they expect.
    const jv::Slot first = jv::slot(1);
    const jv::Slot second = jv::slot(2);
    int n = 0;
    // The counter is raised before use, so the command ids run from `upload-1` and stay distinct
    // from each other and from the named commands below.
    for (const outbox::OutboxAction& action : jv::upload_to_receipt(first)) {
        journal.run("upload-" + std::to_string(++n), action);
    }
    journal.run("reserve-2", jv::reserve(second, std::nullopt));
    // Slot 3 was never reserved, so there is no intent to bind to and the command is refused. It
    // still becomes a journal row.
    journal.run("bind-missing", oa::BindAudio{jv::slot(3).intent_id, jv::slot_audio(jv::slot(3))});
    journal.run("discard-2",
                oa::DiscardIfNoCapturedArtifact{second.intent_id, outbox::CaptureObservation::NoCapturedArtifact});
}

TEST(JournalWithReceipts, GenuineJournalVerifiesAtEveryStoredVersion) {
    // A new store and journal are built for each version, so no version inherits rows from the one
    // before.
    for (const std::int64_t version : {9, 12, 13, 16, 29}) {
        SCOPED_TRACE(version);
        fx::Database db = store_at(version);
        fx::JournalBuilder journal(db.get());
        run_mixed_commands(journal);
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));

        auto verified = verify_outbox_command_journal(db.get());
        ASSERT_TRUE(verified.has_value()) << fx::outcome_text(verified);
        // Nine receipts are six upload steps, the second reservation, the refused bind and the
        // discard. The refused command takes a sequence number and a revision like the others, so
        // count, last sequence and revision all end at 9.
        EXPECT_EQ(verified->meta.retained_count, 9u);
        EXPECT_EQ(verified->meta.last_sequence, 9u);
        EXPECT_EQ(verified->meta.materialized_revision, 9u);
        // The head must be the hash of the newest row, since it is what pins the whole chain from
        // the metadata.
        EXPECT_EQ(verified->meta.journal_head_sha256, journal.rows().back().receipt_sha256);
        ASSERT_TRUE(verified->materialized.has_value());
        // Compares the state read back by verification with the one the builder reached by running
        // the commands, so agreement covers the full content and not only the hashes.
        EXPECT_EQ(*verified->materialized, journal.state());
        EXPECT_EQ(verified->materialized->receipts.size(), 1u);
        EXPECT_EQ(verified->materialized->pending.size(), 0u);
        // The receipt projection is queried only from version 12 on; at 9 this count is skipped.
        // One row is expected because only slot 1 reached a receipt.
        if (version >= 12) {
            EXPECT_EQ(fx::query_int(db.get(), "SELECT COUNT(*) FROM outbox_receipt_projections"), 1);
        }
        // The refused command is journaled as refused.
        EXPECT_NE(journal.rows()[7].outcome_json.find("\"rejected\""), std::string::npos);

        // A later open takes the store up (or re-verifies it) with every
        // ledger the runner checks at its close.
        auto reopened = migrate_and_verify(db.get(), ":memory:", std::nullopt);
        // The same handle is opened again without a stopping version, so the stores built at 9 to
        // 16 pass through the later migrations with these receipts in place.
        EXPECT_TRUE(reopened.has_value()) << fx::outcome_text(reopened);
    }
}

// Faults in one retained receipt or in the metadata of a journal of three
// receipts; everything that depends on the changed value is derived after it.
TEST(JournalWithReceipts, SingleFaultsAreRefusedWithTheirReasons) {
    // Wraps a change so that it touches one sequence number and leaves the other rows alone. Both
    // values are captured by copy because the returned function is stored in a case and runs long
    // after this call has ended.
    const auto at = [](std::uint64_t sequence, auto change) {
        return [sequence, change](CommandReceiptRow& row) {
            if (row.sequence == sequence) change(row);
        };
    };
    // Position 1 is just behind the opening brace, so `{"a":1}` becomes `{ "a":1}`. The JSON keeps
    // its meaning and only its bytes change, which isolates the rule that stored text must be
    // canonical.
    const auto insert_space = [](std::string& json) { json.insert(1, " "); };
    struct Case {
        std::string name;
        Layout layout;
        std::string expected;
    };
    // Several different faults share this one reason, so a passing case shows that the receipt was
    // refused, not which of the combined checks refused it.
    const std::string invalid = fx::corrupt_message(kReceipt, kReceiptInvalid);
    const std::vector<Case> cases = {
        {"as built", {}, "ok"},
        {"receipt of another epoch", before_hash(at(2, [](CommandReceiptRow& r) { r.epoch = 2; })), invalid},
        {"command hash under another label",
         before_hash(at(2,
                        [](CommandReceiptRow& r) {
                            // The payload is unchanged and only the domain label differs. The
                            // result is a well-formed digest of the right text that must still not
                            // be accepted as a command hash.
                            r.command_sha256 = domain_sha256_hex("outbox-command-v2", {r.command_json});
                        })),
         invalid},
        {"command id other than the command's",
         before_hash(at(2, [](CommandReceiptRow& r) { r.command_id = "renamed-command"; })), invalid},
        {"command text not canonical",
         before_hash(at(2,
                        [&](CommandReceiptRow& r) {
                            insert_space(r.command_json);
                            // The hash is taken again over the altered text, so it matches the
                            // stored bytes and only the non-canonical form is left to refuse.
                            r.command_sha256 = command_hash(r.command_json);
                        })),
         invalid},
        {"revision advanced by two", before_hash(at(2, [](CommandReceiptRow& r) { r.after_revision += 1; })), invalid},
        {"chain link replaced",
         before_hash(at(3, [](CommandReceiptRow& r) { r.previous_receipt_sha256 = std::string(64, 'e'); })), invalid},
        {"receipt hash replaced",
         after_hash(at(2, [](CommandReceiptRow& r) { r.receipt_sha256 = std::string(64, 'f'); })), invalid},
        {"receipt hash in capitals",
         after_hash(at(2,
                       [](CommandReceiptRow& r) {
                           // Letters a to f become capitals while digits stay, so the digest
                           // denotes the same bytes. The refusal shows that hashes are held to
                           // their lower-case text form.
                           for (char& c : r.receipt_sha256) c = static_cast<char>(std::toupper(c));
                       })),
         invalid},
        {"outcome with white space", before_hash(at(2, [&](CommandReceiptRow& r) { insert_space(r.outcome_json); })),
         fx::corrupt_message(kReceipt, "stored command outcome is not canonical")},
        {"outcome called idempotent",
         before_hash(at(2,
                        [](CommandReceiptRow& r) {
                            // The length 7 is that of `applied`, and the replacement relies on the
                            // second command having that outcome: if the word were absent, `find`
                            // would return `npos` and `replace` would throw.
                            r.outcome_json.replace(r.outcome_json.find("applied"), 7, "idempotent");
                            // With the outcome hash renewed, the refusal has to come from what the
                            // outcome says and not from a stale digest.
                            r.outcome_sha256 = outcome_hash(r.outcome_json);
                        })),
         fx::corrupt_message(kReceipt, "stored command outcome is malformed")},
        {"revision at the end of the key space",
         before_hash(
             at(2, [](CommandReceiptRow& r) { r.before_revision = std::numeric_limits<std::uint64_t>::max(); })),
         fx::corrupt_message(kReceipt, "receipt materialization revision overflowed")},
        {"second receipt starts below the first's result",
         before_hash(at(2,
                        [](CommandReceiptRow& r) {
                            // Both ends move together so that the receipt still advances by
                            // exactly one and passes its own check. Receipt 2 normally runs from 1
                            // to 2; here it runs from 0 to 1, although receipt 1 already ended at
                            // 1, so only the link between the two is broken.
                            r.before_revision -= 1;
                            r.after_revision -= 1;
                        })),
         fx::corrupt_message(kJournal, kFence)},
        {"second receipt starts from another state at the same revision",
         before_hash(at(2, [](CommandReceiptRow& r) { r.before_sha256 = std::string(64, 'f'); })),
         fx::corrupt_message(kJournal, kFence)},
        {"later receipts start above the previous result",
         [] {
             // A gap upwards is accepted. Receipts 2 and 3 move from 1 to 2 and 2 to 3 up to 2 to
             // 3 and 3 to 4, leaving revision 1 to 2 without a receipt. The link is refused only
             // when a receipt starts below the previous result, or at the same revision from
             // another state.
             Layout layout = before_hash([](CommandReceiptRow& r) {
                 if (r.sequence >= 2) {
                     r.before_revision += 1;
                     r.after_revision += 1;
                 }
             });
             // The last receipt now ends at 4, so the metadata has to follow from 3 to 4.
             // Otherwise the receipt would lie beyond the materialized revision and the case would
             // fail on the head instead.
             layout.meta = [](OutboxJournalMeta& m) { m.materialized_revision += 1; };
             return layout;
         }(),
         "ok"},
        {"head names another receipt",
         meta_change([](OutboxJournalMeta& m) { m.journal_head_sha256 = std::string(64, 'd'); }),
         fx::corrupt_message(kJournal, kHead)},
        {"last receipt beyond the materialized revision",
         meta_change([](OutboxJournalMeta& m) { m.materialized_revision -= 1; }), fx::corrupt_message(kJournal, kHead)},
        {"last receipt ends in another state at the materialized revision",
         before_hash(at(3, [](CommandReceiptRow& r) { r.after_sha256 = std::string(64, 'f'); })),
         fx::corrupt_message(kJournal, kHead)},
        {"metadata counts a receipt that is not there", meta_change([](OutboxJournalMeta& m) {
             // Count and last sequence rise together, from 3 to 4, so the metadata stays
             // consistent in itself and disagrees only with the three rows present.
             m.retained_count += 1;
             m.last_sequence += 1;
         }),
         fx::corrupt_message(kJournal, "retained row count disagrees with journal metadata")},
    };
    // Each case replays the same three commands in a store of its own, and only the layout
    // differs, so a result can be traced to that one change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::Database db = store_at(13);
        fx::JournalBuilder journal(db.get());
        const jv::Slot s = jv::slot(1);
        journal.run("reserve-1", jv::reserve(s));
        journal.run("bind-1", oa::BindAudio{s.intent_id, jv::slot_audio(s)});
        journal.run("bind-transport-1", oa::BindTransport{s.intent_id, jv::slot_transport(s)});
        // Writing must succeed even for a faulty layout. The fault has to reach the tables, so
        // that the refusal checked next is the verification's own.
        ASSERT_EQ(journal.write(c.layout), (std::expected<void, std::string>{}));
        EXPECT_EQ(fx::outcome_text(verify_outbox_command_journal(db.get())), c.expected);
    }
}

// After a rotation the retained receipts form epoch 2: the chain starts again
// from the zero digest, not from the compacted receipt.
TEST(JournalWithReceipts, RotatedJournalChainsFromTheZeroDigest) {
    struct Case {
        std::string name;
        bool link_to_compacted;
        std::string expected;
    };
    for (const Case& c : {Case{"zero digest", false, "ok"},
                          Case{"compacted receipt", true, fx::corrupt_message(kReceipt, kReceiptInvalid)}}) {
        SCOPED_TRACE(c.name);
        fx::Database db = store_at(13);
        fx::JournalBuilder journal(db.get());
        // Three plain reservations give receipts 1 to 3, of which the layout below retires the
        // first.
        for (int i = 1; i <= 3; ++i) journal.run("reserve-" + std::to_string(i), jv::reserve(jv::slot(i)));
        std::string compacted;
        Layout layout;
        layout.compacted = 1;
        layout.retired_at = 3;
        // The first write yields the compacted receipt's hash, which is not known beforehand and
        // which the second case needs for its false link.
        ASSERT_EQ(journal.write(layout), (std::expected<void, std::string>{}));
        compacted = journal.meta().compacted_receipt_sha256;
        // If the compacted hash were the zero digest, both cases would store the same link and the
        // test would distinguish nothing.
        ASSERT_NE(compacted, std::string(64, '0'));
        if (c.link_to_compacted) {
            layout.before_hash = [&](CommandReceiptRow& r) {
                // Sequence numbers continue across the rotation, so the first retained receipt of
                // epoch 2 is number 2 and not number 1.
                if (r.sequence == 2) r.previous_receipt_sha256 = compacted;
            };
            // The same journal is written again into the same store, this time with the false
            // link.
            ASSERT_EQ(journal.write(layout), (std::expected<void, std::string>{}));
        }
        auto verified = verify_outbox_command_journal(db.get());
        EXPECT_EQ(fx::outcome_text(verified), c.expected);
        if (verified) {
            // One of the three receipts was compacted, which leaves two retained and moves the
            // epoch from 1 to 2.
            EXPECT_EQ(verified->meta.current_epoch, 2u);
            EXPECT_EQ(verified->meta.retained_count, 2u);
        }
    }
}

// Commands journaled in the reduced form of tokenless intents, and the
// tokenless markers of a materialized state, need the legacy intent
// authority's marker predecessors, which exist only from version 14 on.
TEST(JournalWithReceipts, TokenlessContentBeforeVersion14IsRefused) {
    const std::string predates =
        fx::corrupt_message(kAuthority, "contextual receipt predates its marker-predecessor schema");
    {
        SCOPED_TRACE("contextual receipt");
        fx::Database db = store_at(13);
        fx::JournalBuilder journal(db.get());
        journal.run("reserve-1", jv::reserve(jv::slot(1)));
        // Slot 4 holds no intent, so the command is refused, yet its receipt still needs a
        // predecessor. The requirement follows from the form in which the command was journaled,
        // not from its success.
        const auto& refused =
            journal.run_contextual("legacy-bind", oa::BindAudio{jv::slot(4).intent_id, jv::tokenless_audio()});
        EXPECT_EQ(refused.disposition, outbox::CommandDisposition::Rejected);
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
        // Comparing the position with 0 demands that the text begins with this member; finding it
        // further in, or not at all, fails the check.
        EXPECT_EQ(journal.rows()[1].command_json.find("{\"legacy_progress_context_version\":1"), 0u);
        EXPECT_EQ(fx::outcome_text(verify_outbox_command_journal(db.get())), predates);
        // The upgrade stops at the same check and keeps the store at 13.
        EXPECT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), predates);
        // The history must still be exactly that of version 13, which shows that the refused
        // upgrade left no later migration recorded.
        EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(13));
    }
    {
        SCOPED_TRACE("tokenless marker in the materialized state");
        fx::Database db = store_at(13);
        fx::JournalBuilder journal(db.get());
        // The tokenless intent is placed directly into a start state instead of being reserved by
        // a command. The only receipt is then an ordinary one, and the refusal can come only from
        // the materialized state.
        outbox::OutboxState state;
        const outbox::IntentWire legacy = jv::tokenless_intent(jv::slot(5));
        state.pending.emplace(legacy.intent_id, legacy);
        journal.start_from(state);
        journal.run("reserve-1", jv::reserve(jv::slot(1)));
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
        EXPECT_EQ(fx::outcome_text(verify_outbox_command_journal(db.get())), predates);
    }
}

// A current store whose materialized state carries a tokenless marker: the
// marker must have its independent predecessor with the same prefix digest,
// introduced no later than the materialization.
TEST(JournalWithReceipts, MaterializedTokenlessMarkersAgainstTheirPredecessors) {
    const jv::Slot legacy_slot = jv::slot(5);
    struct Case {
        std::string name;
        bool add_predecessor;
        std::function<void(LegacyOutboxReservationAuthority&)> change;
        std::uint64_t introduced_offset;  // added to the materialized revision of the start state
        std::string expected;
    };
    // Leaves the reservation as derived from the marker, for the cases whose fault is a missing
    // predecessor or its revision.
    const auto none = [](LegacyOutboxReservationAuthority&) {};
    const std::vector<Case> cases = {
        {"without predecessor", false, none, 0,
         fx::corrupt_message(kAuthority, "materialized marker lacks its independent predecessor")},
        {"predecessor of the marker", true, none, 0, "ok"},
        {"predecessor with another prefix", true,
         [](LegacyOutboxReservationAuthority& a) { a.marker_prefix_sha256 = std::string(64, '7'); }, 0,
         fx::corrupt_message(kAuthority, "materialized marker disagrees with its independent predecessor")},
        {"predecessor with other reservation facts", true,
         [](LegacyOutboxReservationAuthority& a) { a.created_at = jv::kLaterAt; }, 0,
         fx::corrupt_message(kAuthority, "materialized marker identity disagrees with its independent predecessor")},
        {"predecessor introduced after the materialization", true, none, 5,
         fx::corrupt_message(kAuthority, "marker predecessor is not bound to a prior materialized state")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::Database db = store_at(29);
        fx::JournalBuilder journal(db.get());
        outbox::OutboxState state;
        const outbox::IntentWire legacy = jv::tokenless_intent(legacy_slot);
        state.pending.emplace(legacy.intent_id, legacy);
        journal.start_from(state);
        // Taken before any command runs, because the predecessor has to name the state that
        // introduced the marker, not the state after `reserve-1`.
        auto start_sha = outbox_materialized_hash(state);
        ASSERT_TRUE(start_sha.has_value());
        journal.run("reserve-1", jv::reserve(jv::slot(1)));
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));

        auto marker = outbox::tokenless_legacy_reservation_markers(journal.state(), legacy.intent_id);
        // Two levels are checked: whether the lookup succeeded, and whether this intent has a
        // marker at all. Both must hold before the double dereference below.
        ASSERT_TRUE(marker.has_value() && marker->has_value());
        LegacyOutboxReservationAuthority reservation =
            reservation_authority_from_tokenless_marker(legacy.intent_id, **marker);
        // The change applies to the predecessor's copy only. The materialized state keeps the
        // genuine marker, so the two disagree in exactly the altered field.
        c.change(reservation);
        if (c.add_predecessor) {
            // The start state has revision 1 and `reserve-1` takes it to 2. An offset of 0
            // introduces the marker at 1, before the materialization; an offset of 5 gives 6,
            // which lies after it.
            auto added = fx::add_marker_predecessor(db.get(), legacy.intent_id, reservation, 1 + c.introduced_offset,
                                                    *start_sha);
            ASSERT_TRUE(added.has_value()) << added.error();
        }
        auto verified = verify_outbox_command_journal(db.get());
        EXPECT_EQ(fx::outcome_text(verified), c.expected);
        if (!verified) continue;

        // The marker's authority is the tokenless reservation, and the
        // whole store still opens.
        auto authority = verify_materialized_marker(db.get(), verified->meta, journal.state(), legacy.intent_id);
        ASSERT_TRUE(authority.has_value()) << fx::outcome_text(authority);
        // The reservation was not altered in the case that gets this far, so the authority must
        // equal what the marker alone yields.
        EXPECT_EQ(*authority, reservation);
        EXPECT_EQ(authority->version, 2u);
        EXPECT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), "ok");
    }
}

// A ledger cut at a real row of the receipt projection: the receipts of two
// uploads, and a cutoff at the first row.
TEST(JournalWithReceipts, ReceiptCutoffAtARealProjectionRow) {
    fx::Database db = store_at(29);
    fx::JournalBuilder journal(db.get());
    // Two complete uploads give two projection rows, with ordinals 1 and 2. The upload number is
    // part of the command id because the step count starts again for each.
    for (const int n : {1, 2}) {
        int step = 0;
        for (const outbox::OutboxAction& action : jv::upload_to_receipt(jv::slot(n))) {
            journal.run("upload-" + std::to_string(n) + "-" + std::to_string(++step), action);
        }
    }
    ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
    auto first = read_receipt_projection_row(db.get(), format_u64_key(1));
    ASSERT_TRUE(first.has_value() && first->has_value()) << fx::outcome_text(first);
    auto seeded = verify_legacy_authority_meta(db.get());
    ASSERT_TRUE(seeded.has_value()) << fx::outcome_text(seeded);
    // A store without legacy receipts starts with cutoff 0. This row serves as the template for
    // the cases, which replace only the cutoff and what depends on it.
    EXPECT_EQ(seeded->legacy_receipt_projection_cutoff_ordinal, 0u);

    struct Case {
        std::string name;
        std::uint64_t ordinal;
        std::string root;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"first row", 1, (*first)->projection_sha256, "ok"},
        {"first row under another root", 1, std::string(64, 'f'),
         fx::corrupt_message(kAuthority, "v14 receipt cutoff root disagrees with its v12 row")},
        {"past the last row", 3, (*first)->projection_sha256,
         fx::corrupt_message(kAuthority, "v14 receipt cutoff does not belong to the current v12 projection")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the seeded values stay intact for the next case and for the check
        // after the loop.
        LegacyAuthorityMeta meta = *seeded;
        meta.legacy_receipt_projection_cutoff_ordinal = c.ordinal;
        meta.legacy_receipt_projection_cutoff_root_sha256 = c.root;
        EXPECT_EQ(fx::outcome_text(verify_receipt_cutoff(db.get(), meta)), c.expected);

        // Stored, the same cutoff decides the store's open.
        meta.attestation_sha256 = legacy_authority_attestation_hash(meta);
        // The existing metadata row, seeded or left by the previous case, has to go before its
        // replacement is inserted.
        ASSERT_TRUE(fx::exec(db.get(), "DELETE FROM outbox_legacy_intent_authority_meta"));
        ASSERT_EQ(fx::outcome_text(insert_legacy_authority_meta(db.get(), meta)), "ok");
        EXPECT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), c.expected);
    }
    // A cutoff row that was removed from the projection.
    ASSERT_TRUE(fx::exec(
        db.get(), "DELETE FROM outbox_receipt_projections WHERE projection_ordinal = '" + format_u64_key(2) + "'"));
    LegacyAuthorityMeta meta = *seeded;
    // Ordinal 2 is expected to be reported as missing and not as past the end, although only row 1
    // remains. The limit for a cutoff is therefore not taken from the rows still present. The root
    // is arbitrary, as there is no row to compare it with.
    meta.legacy_receipt_projection_cutoff_ordinal = 2;
    meta.legacy_receipt_projection_cutoff_root_sha256 = std::string(64, 'a');
    EXPECT_EQ(fx::outcome_text(verify_receipt_cutoff(db.get(), meta)),
              fx::corrupt_message(kAuthority, "v14 receipt cutoff row is missing"));
}

// Commands journaled in the reduced progress form of tokenless intents, on a
// current store: each needs its intent's marker predecessor, introduced no
// later than the state the command ran on, and agreeing with the marker that
// the materialized state holds for that intent.
TEST(JournalWithReceipts, ContextualReceiptsAgainstTheirMarkerPredecessors) {
    const jv::Slot legacy_slot = jv::slot(5);
    const jv::Slot plain = jv::slot(1);
    const auto legacy_state = [&] {
        outbox::OutboxState state;
        const outbox::IntentWire legacy = jv::tokenless_intent(legacy_slot);
        state.pending.emplace(legacy.intent_id, legacy);
        return state;
    };
    // Uses `EXPECT` because a gtest `ASSERT` returns without a value and cannot stand in a lambda
    // that returns one. The empty marker is a fallback that lets the case go on and report its
    // mismatch.
    const auto legacy_reservation = [&](const outbox::OutboxState& state) {
        auto marker = outbox::tokenless_legacy_reservation_markers(state, legacy_slot.intent_id);
        EXPECT_TRUE(marker.has_value() && marker->has_value());
        return reservation_authority_from_tokenless_marker(legacy_slot.intent_id,
                                                           marker->value_or(outbox::TokenlessReservationMarker{}));
    };
    const auto bind_legacy = [](const std::string& intent) { return oa::BindAudio{intent, jv::tokenless_audio()}; };
    using Builder = fx::JournalBuilder;
    using Entry = fx::JournalBuilder::Entry;
    // A predecessor introduced by the state before entry `index` (or, with
    // `other_state`, by another state at that revision).
    const auto predecessor_before = [](sqlite3* db, const Builder& journal, const std::string& intent,
                                       const LegacyOutboxReservationAuthority& reservation, std::size_t index,
                                       bool other_state = false) {
        // Reads the builder's entries and not its stored rows, so it works before `write`, but
        // only after the command at `index` has been run.
        const Entry& e = journal.entries()[index];
        auto added = fx::add_marker_predecessor(db, intent, reservation, e.before_revision,
                                                other_state ? std::string(64, 'f') : e.before_sha256);
        ASSERT_TRUE(added.has_value()) << added.error();
    };
    struct Case {
        std::string name;
        std::function<void(sqlite3*, Builder&)> build;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"progress of a tokenless intent after its marker",
         [&](sqlite3* db, Builder& journal) {
             // The marker is introduced at the start revision 1, the contextual command runs
             // second, on revision 2, and 1 is not later than 2.
             journal.start_from(legacy_state());
             journal.run("reserve-1", jv::reserve(plain));
             journal.run_contextual("legacy-bind", bind_legacy(legacy_slot.intent_id));
             predecessor_before(db, journal, legacy_slot.intent_id, legacy_reservation(journal.state()), 0);
         },
         "ok"},
        {"intent without a predecessor",
         [&](sqlite3* db, Builder& journal) {
             // The command names slot 4 while the predecessor belongs to slot 5, so having some
             // predecessor in the store is not enough; it is looked up by intent.
             journal.start_from(legacy_state());
             journal.run_contextual("legacy-bind", bind_legacy(jv::slot(4).intent_id));
             predecessor_before(db, journal, legacy_slot.intent_id, legacy_reservation(journal.state()), 0);
         },
         fx::corrupt_message(kAuthority, "retained contextual receipt lacks its independent marker predecessor")},
        {"predecessor introduced after the command ran",
         [&](sqlite3* db, Builder& journal) {
             // The order is reversed against the first case: the contextual command runs on
             // revision 1, and entry 1 starts at revision 2, where the predecessor is introduced,
             // one too late.
             journal.start_from(legacy_state());
             journal.run_contextual("legacy-bind", bind_legacy(legacy_slot.intent_id));
             journal.run("reserve-1", jv::reserve(plain));
             predecessor_before(db, journal, legacy_slot.intent_id, legacy_reservation(journal.state()), 1);
         },
         fx::corrupt_message(kAuthority, "retained contextual receipt precedes its independent marker predecessor")},
        {"predecessor introduced by another state at the same revision",
         [&](sqlite3* db, Builder& journal) {
             // Command and predecessor both stand at revision 1, but the predecessor names another
             // state digest. At equal revisions the digests must match too, or the predecessor
             // does not count as prior.
             journal.start_from(legacy_state());
             journal.run_contextual("legacy-bind", bind_legacy(legacy_slot.intent_id));
             predecessor_before(db, journal, legacy_slot.intent_id, legacy_reservation(journal.state()), 0, true);
         },
         fx::corrupt_message(kAuthority, "retained contextual receipt precedes its independent marker predecessor")},
        {"pending intent that carries no marker",
         [&](sqlite3* db, Builder& journal) {
             // This journal starts empty and reserves the intent in the ordinary way, so its state
             // holds no tokenless marker. The marker below is made up to supply a predecessor,
             // which then has nothing in the state to agree with.
             journal.run("reserve-1", jv::reserve(plain));
             journal.run_contextual("legacy-bind", bind_legacy(plain.intent_id));
             const outbox::TokenlessReservationMarker marker{
                 {plain.meeting, plain.session, jv::kLegacyWav, jv::kAt, std::nullopt}, std::string(64, 'd')};
             predecessor_before(db, journal, plain.intent_id,
                                reservation_authority_from_tokenless_marker(plain.intent_id, marker), 1);
         },
         fx::corrupt_message(kAuthority, "retained contextual receipt disagrees with its materialized marker prefix")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::Database db = store_at(29);
        fx::JournalBuilder journal(db.get());
        // The predecessor is added before the journal is written; both must be in the store by the
        // time it is verified.
        c.build(db.get(), journal);
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
        auto verified = verify_outbox_command_journal(db.get());
        EXPECT_EQ(fx::outcome_text(verified), c.expected);
        if (!verified) continue;

        // The contextual event carries the predecessor's reservation, and
        // the ledger re-derives it from the receipt.
        EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), verified->meta)), "ok");
        auto events = read_legacy_authority_events(db.get(), 1025);
        ASSERT_TRUE(events.has_value() && events->size() == 2u);
        // The contextual command ran last, so its event is the last of the two.
        const LegacyAuthorityEvent& contextual = events->back();
        // The command bound audio, yet the event's state is still the reservation, the authority
        // that the marker predecessor supplies.
        EXPECT_EQ(contextual.authority_state, LegacyAuthorityState::Reserved);
        EXPECT_EQ(contextual.reservation, legacy_reservation(journal.state()));
        EXPECT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), "ok");
    }
}

}  // namespace
}  // namespace norvalis::store
