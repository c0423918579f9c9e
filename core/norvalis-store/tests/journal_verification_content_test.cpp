// The open-time journal verification on journals with genuine receipts:
// commands executed by the outbox, journaled with the store's own writers and
// hashes, and pinned by the store's ledgers; then single faults in them.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "migration_fixture.hpp"
#include "norvalis/store/journal_verification.hpp"
#include "norvalis/store/ledger_primitives.hpp"
#include "norvalis/store/legacy_intent_authority.hpp"

namespace norvalis::store {
namespace {

namespace st = testing;
namespace jv = testing::journal_values;
namespace oa = outbox::action;
using Layout = st::JournalBuilder::Layout;
using RowChange = std::function<void(CommandReceiptRow&)>;

// For faults in a receipt's fields: hashes taken afterwards cover the changed value, so the
// refusal comes from the field and not from a stale receipt hash.
Layout before_hash(RowChange change) {
    Layout layout;
    layout.before_hash = std::move(change);
    return layout;
}
// For faults in the receipt hash itself, which has to be changed once it has been computed.
Layout after_hash(RowChange change) {
    Layout layout;
    layout.after_hash = std::move(change);
    return layout;
}
Layout meta_change(std::function<void(OutboxJournalMeta&)> change) {
    Layout layout;
    layout.meta = std::move(change);
    return layout;
}

constexpr std::string_view kJournal = "outbox command journal";
constexpr std::string_view kReceipt = "outbox command receipt";
constexpr std::string_view kAuthority = "legacy outbox journal authority";
constexpr std::string_view kReceiptInvalid = "receipt identity, hash chain, or materialization fence is invalid";
constexpr std::string_view kHead = "journal head disagrees with retained receipt chain";
constexpr std::string_view kFence = "receipt materialization chain is discontinuous";

template <class T>
std::string outcome_text(const std::expected<T, StoreError>& result) {
    // Success and failure become one comparable string, so a table of cases can expect "ok" or an
    // exact error message.
    return result ? std::string("ok") : result.error().message();
}

std::string corrupt(std::string_view kind, std::string_view reason) {
    // Goes through StoreError's own factory, so the cases name a kind and a reason and do not
    // depend on how the message joins them.
    return StoreError::corrupt_state(std::string(kind), std::string(reason)).message();
}

st::Database store_at(std::int64_t version) {
    st::Database db = st::open_memory_database();
    // Version 29 takes the full migrate-and-verify path, while lower versions stop at the
    // requested schema.
    auto made = version >= 29 ? migrate_and_verify(db.get(), ":memory:", std::nullopt)
                              : st::migrate_to(db.get(), ":memory:", version);
    // EXPECT is used because an ASSERT cannot return from a function with a result; the database
    // is handed back even when the migration failed.
    EXPECT_TRUE(made.has_value()) << outcome_text(made);
    return db;
}

// One intent taken to a durable receipt, a second one reserved and
// discarded, and a refused command in between.
void run_mixed_commands(st::JournalBuilder& journal) {
    const jv::Slot first = jv::slot(1);
    const jv::Slot second = jv::slot(2);
    // Numbers the uploads so that each command gets its own id: upload-1, upload-2 and so on.
    int n = 0;
    for (const outbox::OutboxAction& action : jv::upload_to_receipt(first)) {
        journal.run("upload-" + std::to_string(++n), action);
    }
    journal.run("reserve-2", jv::reserve(second, std::nullopt));
    // Slot 3 is never reserved in this journal, so the bind has no intent to act on.
    journal.run("bind-missing", oa::BindAudio{jv::slot(3).intent_id, jv::slot_audio(jv::slot(3))});
    // Takes the second intent out of the pending set again, which is why the final state has none.
    journal.run("discard-2", oa::DiscardIfNoCapturedArtifact{second.intent_id, outbox::CaptureObservation::NoCapturedArtifact});
}

TEST(JournalWithReceipts, GenuineJournalVerifiesAtEveryStoredVersion) {
    for (const std::int64_t version : {9, 12, 13, 16, 29}) {
        SCOPED_TRACE(version);
        st::Database db = store_at(version);
        st::JournalBuilder journal(db.get());
        run_mixed_commands(journal);
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));

        auto verified = verify_outbox_command_journal(db.get());
        ASSERT_TRUE(verified.has_value()) << outcome_text(verified);
        // Six upload commands and the three that follow make nine. The refused one counts too: it
        // takes a sequence number and advances the materialized revision like the others.
        EXPECT_EQ(verified->meta.retained_count, 9u);
        EXPECT_EQ(verified->meta.last_sequence, 9u);
        EXPECT_EQ(verified->meta.materialized_revision, 9u);
        // The head must be the hash of the last row, which ties the metadata to the end of the
        // chain.
        EXPECT_EQ(verified->meta.journal_head_sha256, journal.rows().back().receipt_sha256);
        ASSERT_TRUE(verified->materialized.has_value());
        // The state rebuilt from the store must equal the one the builder reached by running the
        // commands.
        EXPECT_EQ(*verified->materialized, journal.state());
        // The first intent ended in this one receipt; the second was discarded and leaves none.
        EXPECT_EQ(verified->materialized->receipts.size(), 1u);
        EXPECT_EQ(verified->materialized->pending.size(), 0u);
        if (version >= 12) {
            EXPECT_EQ(st::query_int(db.get(), "SELECT COUNT(*) FROM outbox_receipt_projections"), 1);
        }
        // The refused command is journaled as refused.
        EXPECT_NE(journal.rows()[7].outcome_json.find("\"rejected\""), std::string::npos);

        // A later open takes the store up (or re-verifies it) with every
        // ledger the runner checks at its close.
        auto reopened = migrate_and_verify(db.get(), ":memory:", std::nullopt);
        EXPECT_TRUE(reopened.has_value()) << outcome_text(reopened);
    }
}

// Faults in one retained receipt or in the metadata of a journal of three
// receipts; everything that depends on the changed value is derived after it.
TEST(JournalWithReceipts, SingleFaultsAreRefusedWithTheirReasons) {
    // Limits a change to the row with the given sequence, since the layout's callback is not tied
    // to one row. Both values are captured by copy because the returned function outlives this
    // call.
    const auto at = [](std::uint64_t sequence, auto change) {
        return [sequence, change](CommandReceiptRow& row) {
            if (row.sequence == sequence) change(row);
        };
    };
    // Puts a space after the opening brace: the JSON still means the same, but its bytes are no
    // longer the canonical ones.
    const auto insert_space = [](std::string& json) { json.insert(1, " "); };
    struct Case {
        std::string name;
        Layout layout;
        std::string expected;
    };
    const std::string invalid = corrupt(kReceipt, kReceiptInvalid);
    const std::vector<Case> cases = {
        {"as built", {}, "ok"},
        {"receipt of another epoch", before_hash(at(2, [](CommandReceiptRow& r) { r.epoch = 2; })), invalid},
        {"command hash under another label",
         before_hash(at(2,
                            [](CommandReceiptRow& r) {
                                // The command text stays as it was; only the label that goes into
                                // the digest differs. The refusal shows that the label is part of
                                // what is checked.
                                r.command_sha256 = domain_sha256_hex("outbox-command-v2", {r.command_json});
                            })),
         invalid},
        {"command id other than the command's",
         before_hash(at(2, [](CommandReceiptRow& r) { r.command_id = "renamed-command"; })), invalid},
        {"command text not canonical",
         before_hash(at(2,
                            [&](CommandReceiptRow& r) {
                                insert_space(r.command_json);
                                // The hash is renewed to match the altered text, so a wrong
                                // command hash cannot be the cause and the spacing alone is at
                                // fault.
                                r.command_sha256 = command_hash(r.command_json);
                            })),
         invalid},
        {"revision advanced by two", before_hash(at(2, [](CommandReceiptRow& r) { r.after_revision += 1; })),
         invalid},
        {"chain link replaced",
         before_hash(at(3, [](CommandReceiptRow& r) { r.previous_receipt_sha256 = std::string(64, 'e'); })),
         invalid},
        {"receipt hash replaced",
         after_hash(at(2, [](CommandReceiptRow& r) { r.receipt_sha256 = std::string(64, 'f'); })), invalid},
        {"receipt hash in capitals",
         after_hash(at(2,
                           [](CommandReceiptRow& r) {
                               // The digits stay and the letters a to f become capitals. The
                               // digest has the same value, but the check goes by its exact text.
                               for (char& c : r.receipt_sha256) c = static_cast<char>(std::toupper(c));
                           })),
         invalid},
        {"outcome with white space",
         before_hash(at(2, [&](CommandReceiptRow& r) { insert_space(r.outcome_json); })),
         corrupt(kReceipt, "stored command outcome is not canonical")},
        {"outcome called idempotent",
         before_hash(at(2,
                            [](CommandReceiptRow& r) {
                                // 7 is the length of "applied". The outcome hash is renewed below,
                                // so the refusal concerns the disposition and not the digest.
                                r.outcome_json.replace(r.outcome_json.find("applied"), 7, "idempotent");
                                r.outcome_sha256 = outcome_hash(r.outcome_json);
                            })),
         corrupt(kReceipt, "stored command outcome is malformed")},
        {"revision at the end of the key space",
         before_hash(at(2,
                            [](CommandReceiptRow& r) {
                                // No revision can follow the largest 64-bit value, so this must be
                                // reported as an overflow and not wrap round to 0.
                                r.before_revision = std::numeric_limits<std::uint64_t>::max();
                            })),
         corrupt(kReceipt, "receipt materialization revision overflowed")},
        {"second receipt starts below the first's result",
         before_hash(at(2,
                            [](CommandReceiptRow& r) {
                                // Both ends move together, from 1 -> 2 to 0 -> 1, so the receipt
                                // still advances by one. The fault shows only against the first
                                // receipt, which already ended at 1.
                                r.before_revision -= 1;
                                r.after_revision -= 1;
                            })),
         corrupt(kJournal, kFence)},
        {"second receipt starts from another state at the same revision",
         before_hash(at(2, [](CommandReceiptRow& r) { r.before_sha256 = std::string(64, 'f'); })),
         corrupt(kJournal, kFence)},
        {"later receipts start above the previous result",
         [] {
             // Receipts 2 and 3 move from 1 -> 2 and 2 -> 3 to 2 -> 3 and 3 -> 4. A gap upward
             // after the first receipt is accepted, unlike the step back in the case above, as
             // long as the state digests still join.
             Layout layout = before_hash([](CommandReceiptRow& r) {
                 if (r.sequence >= 2) {
                     r.before_revision += 1;
                     r.after_revision += 1;
                 }
             });
             // Raises the materialized revision from 3 to 4 along with the last receipt. Without
             // it that receipt would lie beyond the metadata and the case would fail with the head
             // message.
             layout.meta = [](OutboxJournalMeta& m) { m.materialized_revision += 1; };
             return layout;
         }(),
         "ok"},
        {"head names another receipt",
         meta_change([](OutboxJournalMeta& m) { m.journal_head_sha256 = std::string(64, 'd'); }),
         corrupt(kJournal, kHead)},
        {"last receipt beyond the materialized revision",
         meta_change([](OutboxJournalMeta& m) { m.materialized_revision -= 1; }), corrupt(kJournal, kHead)},
        {"last receipt ends in another state at the materialized revision",
         before_hash(at(3, [](CommandReceiptRow& r) { r.after_sha256 = std::string(64, 'f'); })),
         corrupt(kJournal, kHead)},
        {"metadata counts a receipt that is not there",
         meta_change([](OutboxJournalMeta& m) {
             // Count and last sequence both go from 3 to 4, so the metadata agrees with itself and
             // the three stored rows are the only contradiction.
             m.retained_count += 1;
             m.last_sequence += 1;
         }),
         corrupt(kJournal, "retained row count disagrees with journal metadata")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own store and journal, so no fault carries over to the next.
        st::Database db = store_at(13);
        st::JournalBuilder journal(db.get());
        const jv::Slot s = jv::slot(1);
        // These three commands become sequences 1 to 3, the numbers that the cases above address.
        journal.run("reserve-1", jv::reserve(s));
        journal.run("bind-1", oa::BindAudio{s.intent_id, jv::slot_audio(s)});
        journal.run("bind-transport-1", oa::BindTransport{s.intent_id, jv::slot_transport(s)});
        ASSERT_EQ(journal.write(c.layout), (std::expected<void, std::string>{}));
        EXPECT_EQ(outcome_text(verify_outbox_command_journal(db.get())), c.expected);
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
                          Case{"compacted receipt", true, corrupt(kReceipt, kReceiptInvalid)}}) {
        SCOPED_TRACE(c.name);
        st::Database db = store_at(13);
        st::JournalBuilder journal(db.get());
        // Three separate intents give three receipts, enough to compact one and keep a chain of
        // two.
        for (int i = 1; i <= 3; ++i) journal.run("reserve-" + std::to_string(i), jv::reserve(jv::slot(i)));
        std::string compacted;
        Layout layout;
        // Receipt 1 is compacted, so receipts 2 and 3 are the retained ones and sequence 2 opens
        // the new epoch.
        layout.compacted = 1;
        layout.retired_at = 3;
        // This first write is needed in both cases: it yields the compacted receipt's hash, which
        // the faulty layout can use only afterwards.
        ASSERT_EQ(journal.write(layout), (std::expected<void, std::string>{}));
        compacted = journal.meta().compacted_receipt_sha256;
        // If this digest were all zeros, the two cases would be the same and the second would
        // prove nothing.
        ASSERT_NE(compacted, std::string(64, '0'));
        if (c.link_to_compacted) {
            layout.before_hash = [&](CommandReceiptRow& r) {
                // Only the first retained receipt is linked back; receipt 3 still follows receipt
                // 2.
                if (r.sequence == 2) r.previous_receipt_sha256 = compacted;
            };
            ASSERT_EQ(journal.write(layout), (std::expected<void, std::string>{}));
        }
        auto verified = verify_outbox_command_journal(db.get());
        EXPECT_EQ(outcome_text(verified), c.expected);
        // Only the zero-digest case gets here. Two receipts are retained although three commands
        // ran, because the compacted one no longer counts.
        if (verified) {
            EXPECT_EQ(verified->meta.current_epoch, 2u);
            EXPECT_EQ(verified->meta.retained_count, 2u);
        }
    }
}

// Commands journaled in the reduced form of tokenless intents, and the
// tokenless markers of a materialized state, need the legacy intent
// authority's marker predecessors, which exist only from version 14 on.
TEST(JournalWithReceipts, TokenlessContentBeforeVersion14IsRefused) {
    const std::string predates = corrupt(kAuthority, "contextual receipt predates its marker-predecessor schema");
    {
        SCOPED_TRACE("contextual receipt");
        // 13 is the last version without marker predecessors, so it is the closest store that must
        // refuse.
        st::Database db = store_at(13);
        st::JournalBuilder journal(db.get());
        journal.run("reserve-1", jv::reserve(jv::slot(1)));
        // Slot 4 was never reserved, so the command is rejected. Its receipt is journaled all the
        // same, and that is enough for the journal to be refused.
        const auto& refused =
            journal.run_contextual("legacy-bind", oa::BindAudio{jv::slot(4).intent_id, jv::tokenless_audio()});
        EXPECT_EQ(refused.disposition, outbox::CommandDisposition::Rejected);
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
        // Position 0 means that the stored text begins with the context version, which marks the
        // reduced form.
        EXPECT_EQ(journal.rows()[1].command_json.find("{\"legacy_progress_context_version\":1"), 0u);
        EXPECT_EQ(outcome_text(verify_outbox_command_journal(db.get())), predates);
        // The upgrade stops at the same check and keeps the store at 13.
        EXPECT_EQ(outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), predates);
        // The history rows are compared as well as the message, because a failed upgrade must
        // leave no later version recorded.
        EXPECT_EQ(st::read_history_rows(db.get()), st::expected_history(13));
    }
    {
        SCOPED_TRACE("tokenless marker in the materialized state");
        st::Database db = store_at(13);
        st::JournalBuilder journal(db.get());
        outbox::OutboxState state;
        const outbox::IntentWire legacy = jv::tokenless_intent(jv::slot(5));
        // The tokenless intent is put straight into the start state, not made by a command. The
        // journal then holds one ordinary receipt, and the marker in the state is the only reason
        // to refuse.
        state.pending.emplace(legacy.intent_id, legacy);
        journal.start_from(state);
        journal.run("reserve-1", jv::reserve(jv::slot(1)));
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
        EXPECT_EQ(outcome_text(verify_outbox_command_journal(db.get())), predates);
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
    // Leaves the reservation as derived from the marker, for cases whose fault lies elsewhere.
    const auto none = [](LegacyOutboxReservationAuthority&) {};
    const std::vector<Case> cases = {
        {"without predecessor", false, none, 0,
         corrupt(kAuthority, "materialized marker lacks its independent predecessor")},
        {"predecessor of the marker", true, none, 0, "ok"},
        {"predecessor with another prefix", true,
         [](LegacyOutboxReservationAuthority& a) { a.marker_prefix_sha256 = std::string(64, '7'); }, 0,
         corrupt(kAuthority, "materialized marker disagrees with its independent predecessor")},
        {"predecessor with other reservation facts", true,
         [](LegacyOutboxReservationAuthority& a) { a.created_at = jv::kLaterAt; }, 0,
         corrupt(kAuthority, "materialized marker identity disagrees with its independent predecessor")},
        {"predecessor introduced after the materialization", true, none, 5,
         corrupt(kAuthority, "marker predecessor is not bound to a prior materialized state")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st::Database db = store_at(29);
        st::JournalBuilder journal(db.get());
        outbox::OutboxState state;
        const outbox::IntentWire legacy = jv::tokenless_intent(legacy_slot);
        state.pending.emplace(legacy.intent_id, legacy);
        journal.start_from(state);
        // Hashed before the next command runs, because the predecessor is bound to the start state
        // and not to the state after reserve-1.
        auto start_sha = outbox_materialized_hash(state);
        ASSERT_TRUE(start_sha.has_value());
        journal.run("reserve-1", jv::reserve(jv::slot(1)));
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));

        auto marker = outbox::tokenless_legacy_reservation_markers(journal.state(), legacy.intent_id);
        // The outer check covers a failed lookup and the inner one an intent without a marker; the
        // double dereference below needs both.
        ASSERT_TRUE(marker.has_value() && marker->has_value());
        LegacyOutboxReservationAuthority reservation =
            reservation_authority_from_tokenless_marker(legacy.intent_id, **marker);
        // The change is made before the predecessor is stored, so the store holds the altered
        // facts while the materialized marker keeps the genuine ones.
        c.change(reservation);
        if (c.add_predecessor) {
            // With offset 0 the predecessor is introduced at revision 1, that of the start state.
            // Offset 5 gives 6, later than the revision 2 reached by the single command, and is
            // refused.
            auto added = st::add_marker_predecessor(db.get(), legacy.intent_id, reservation, 1 + c.introduced_offset,
                                                    *start_sha);
            ASSERT_TRUE(added.has_value()) << added.error();
        }
        auto verified = verify_outbox_command_journal(db.get());
        EXPECT_EQ(outcome_text(verified), c.expected);
        // Refused cases end here, since the checks below read the metadata of a successful
        // verification.
        if (!verified) continue;

        // The marker's authority is the tokenless reservation, and the
        // whole store still opens.
        auto authority = verify_materialized_marker(db.get(), verified->meta, journal.state(), legacy.intent_id);
        ASSERT_TRUE(authority.has_value()) << outcome_text(authority);
        // The single-marker check must return the stored reservation in full, not merely accept
        // it.
        EXPECT_EQ(*authority, reservation);
        EXPECT_EQ(authority->version, 2u);
        EXPECT_EQ(outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), "ok");
    }
}

}  // namespace
}  // namespace norvalis::store
