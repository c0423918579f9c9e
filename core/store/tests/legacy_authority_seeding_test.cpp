// Seeding the legacy intent authority from journals with genuine receipts:
// stores at version 13 upgraded by the runner, whose version 14 step projects
// one event per retained receipt and whose closing check re-derives them; and
// the first scope attachment of an intent owned by a real atomic Start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "atomic_ledgers.hpp"
#include "journal_fixture.hpp"
#include "journal_verification.hpp"
#include "ledger_fixture.hpp"
#include "legacy_intent_authority.hpp"
#include "migration_fixture.hpp"
#include "norvalis/outbox/execution.hpp"

namespace norvalis::store {
namespace {

namespace fx = testing;
namespace jv = testing::journal_values;
namespace oa = outbox::action;
using Layout = fx::JournalBuilder::Layout;
using State = LegacyAuthorityState;

constexpr std::string_view kSeededAuthority = "legacy outbox journal authority";

// The intent an atomic Start reserved in the outbox, outside the journal.
outbox::ReservationFields start_reservation(const CanonicalStartRequest& request) {
    // The fields are filled by position: meeting, session, title, file name, creation time and
    // scope. Swapping two strings could still compile, and the outbox would then hold facts that
    // differ from the Start's.
    return {
        request.command.meeting_id, request.command.session.session_id, request.title, request.expected_audio_file_name,
        request.created_at,         request.originating_scope};
}

// Builds the expected facts from the slot at the time jv::kAt. The scope is passed apart, because
// a later attachment changes it while the other facts stay.
LegacyOutboxReservationAuthority reserved_from(const jv::Slot& s, std::optional<std::string> scope) {
    return reservation_authority_from_facts(s.intent_id, s.meeting, s.session, s.wav, jv::kAt, std::move(scope));
}

std::vector<LegacyAuthorityEvent> events_of(sqlite3* db) {
    auto events = read_legacy_authority_events(db, 1025);
    EXPECT_TRUE(events.has_value()) << fx::outcome_text(events);
    return events.value_or(std::vector<LegacyAuthorityEvent>{});
}

// Goes through the verifying reader, so metadata that does not hold together fails the test here,
// with the error text, before its fields are compared.
LegacyAuthorityMeta authority_meta(sqlite3* db) {
    auto meta = verify_legacy_authority_meta(db);
    EXPECT_TRUE(meta.has_value()) << fx::outcome_text(meta);
    return meta.value_or(LegacyAuthorityMeta{});
}

// Eleven commands are run through the journal builder, written to a store at version 13 and
// upgraded. The events are then compared with the table of steps, one per receipt, and the digest
// chain is followed link by link.
TEST(LegacyAuthoritySeeding, Version13JournalSeedsOneEventPerReceipt) {
    fx::Database db = fx::migrated_memory_store(13);
    const CanonicalStartRequest request = fx::start_request();
    fx::insert_start_commit(db.get(), fx::start_row(request));
    const std::string start_intent = fx::intent_of();
    const jv::Slot s1 = jv::slot(1), s2 = jv::slot(2), s6 = jv::slot(6), s7 = jv::slot(7);

    // The outbox before the retained commands: the Start's intent and two
    // intents reserved outside the journal.
    outbox::OutboxState start = outbox::OutboxState::empty();
    // reserve_direct changes the state without a command, so these intents exist in the outbox but
    // leave no receipt for the upgrade to project.
    ASSERT_TRUE(outbox::reserve_direct(start, start_reservation(request)).has_value());
    for (const jv::Slot& s : {s6, s7}) {
        ASSERT_TRUE(outbox::reserve_direct(start, {s.meeting, s.session, std::nullopt, s.wav, jv::kAt, std::nullopt}));
    }
    fx::JournalBuilder journal(db.get());
    // The builder must take over this state before the first run; otherwise the attachments to the
    // Start's intent and to slots 6 and 7 would meet an outbox that does not know them.
    journal.start_from(start);

    // The first three fields drive the command and its check; the rest describe the event seeded
    // from its receipt, which can know less than the outbox. Attaching to slot 6 is Applied, for
    // example, while its event stays Mentioned.
    struct Step {
        std::string command_id;
        outbox::OutboxAction action;
        outbox::CommandDisposition disposition;
        // The event the receipt projects to.
        std::string intent;
        State state;
        bool scope_known;
        std::optional<std::string> scope;
        std::optional<LegacyOutboxReservationAuthority> reservation;
    };
    using D = outbox::CommandDisposition;
    const auto attach = [](const std::string& intent, const std::string& scope) {
        return oa::AttachOriginatingScopeBeforeCapture{intent, scope, outbox::ArtifactPresence::Absent};
    };
    const LegacyOutboxReservationAuthority s2_scoped = reserved_from(s2, jv::kScope);
    // The Start itself has no scope here; jv::kScope comes from the command attach-start.
    const LegacyOutboxReservationAuthority start_scoped =
        reservation_authority_from_facts(start_intent, request.command.meeting_id, request.command.session.session_id,
                                         request.expected_audio_file_name, request.created_at, jv::kScope);
    // Meeting and session stay those of slot 6, so the intent id is the same, but the file name is
    // that of slot 8. Reserving again with other facts is refused.
    jv::Slot s6_elsewhere = s6;
    s6_elsewhere.wav = jv::slot(8).wav;
    // Slot 2 shows a whole life over receipts 2, 3, 5 and 6: reserved without scope, scoped by the
    // attachment, terminal by the discard, and still terminal after the refused bind. Slot 6 is
    // mentioned by receipt 4 with its scope counted as known, and the attachment in receipt 8
    // neither reserves it nor records the new scope.
    const std::vector<Step> steps = {
        {"reserve-1", jv::reserve(s1), D::Applied, s1.intent_id, State::Reserved, true, jv::kScope,
         reserved_from(s1, jv::kScope)},
        {"reserve-2", jv::reserve(s2, std::nullopt), D::Applied, s2.intent_id, State::Reserved, true, std::nullopt,
         reserved_from(s2, std::nullopt)},
        {"attach-2", attach(s2.intent_id, jv::kScope), D::Applied, s2.intent_id, State::Reserved, true, jv::kScope,
         s2_scoped},
        // Refused against an intent reserved outside the journal: nothing
        // is known of its reservation, and its scope counts as known because
        // the history is complete.
        {"reserve-6-again", jv::reserve(s6_elsewhere, std::nullopt), D::Rejected, s6.intent_id, State::Mentioned, true,
         std::nullopt, std::nullopt},
        {"discard-2", oa::DiscardIfNoCapturedArtifact{s2.intent_id, outbox::CaptureObservation::NoCapturedArtifact},
         D::Applied, s2.intent_id, State::TerminalNoArtifact, true, jv::kScope, s2_scoped},
        {"bind-2", oa::BindAudio{s2.intent_id, jv::slot_audio(s2)}, D::Rejected, s2.intent_id,
         State::TerminalNoArtifact, true, jv::kScope, s2_scoped},
        // The Start that owns the intent backs its first scope attachment.
        {"attach-start", attach(start_intent, jv::kScope), D::Applied, start_intent, State::Reserved, true, jv::kScope,
         start_scoped},
        {"attach-6", attach(s6.intent_id, jv::kOtherScope), D::Applied, s6.intent_id, State::Mentioned, true,
         std::nullopt, std::nullopt},
        // No event and no Start: an attachment alone says nothing of the scope.
        {"attach-7", attach(s7.intent_id, jv::kScope), D::Applied, s7.intent_id, State::Mentioned, false, std::nullopt,
         std::nullopt},
        {"keep-1", oa::DiscardIfNoCapturedArtifact{s1.intent_id, outbox::CaptureObservation::PartialCapturedArtifact},
         D::Applied, s1.intent_id, State::Reserved, true, jv::kScope, reserved_from(s1, jv::kScope)},
        // Refused once the partial capture was kept; the intent stays reserved.
        {"bind-1", oa::BindAudio{s1.intent_id, jv::slot_audio(s1)}, D::Rejected, s1.intent_id, State::Reserved, true,
         jv::kScope, reserved_from(s1, jv::kScope)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command_id);
        EXPECT_EQ(journal.run(step.command_id, step.action).disposition, step.disposition);
    }
    ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
    // The journal has to verify before the upgrade, so that a later failure can be put down to the
    // seeding.
    ASSERT_EQ(fx::outcome_text(verify_outbox_command_journal(db.get())), "ok");

    ASSERT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), "ok");
    EXPECT_EQ(fx::read_history_rows(db.get()), fx::expected_history(29));

    const std::vector<LegacyAuthorityEvent> events = events_of(db.get());
    // A wrong count must stop the test, because the loop indexes events and steps with the same i.
    ASSERT_EQ(events.size(), steps.size());
    const std::string instance = fx::instance_id(db.get());
    std::string head = fx::kZeroDigest;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const LegacyAuthorityEvent& e = events[i];
        // The digests are compared with the rows the builder holds, which ties event i + 1 to its
        // own receipt and not just to a similar command.
        const CommandReceiptRow& receipt = journal.rows()[i];
        SCOPED_TRACE(step.command_id);
        EXPECT_EQ(e.sequence, i + 1);
        EXPECT_EQ(e.intent_id, step.intent);
        EXPECT_EQ(e.authority_state, step.state);
        EXPECT_EQ(e.effective_scope_known, step.scope_known);
        EXPECT_EQ(e.effective_originating_scope, step.scope);
        EXPECT_EQ(e.reservation, step.reservation);
        EXPECT_EQ(e.command_sha256, receipt.command_sha256);
        EXPECT_EQ(e.outcome_sha256, receipt.outcome_sha256);
        EXPECT_EQ(e.receipt_sha256, receipt.receipt_sha256);
        EXPECT_EQ(e.previous_event_sha256, head);
        EXPECT_EQ(e.event_sha256, legacy_authority_event_hash(e, instance, journal.meta().store_lineage_id));
        // The next event must name this digest as its predecessor; after the loop, head is the
        // last one, which the metadata must repeat.
        head = e.event_sha256;
    }
    const LegacyAuthorityMeta meta = authority_meta(db.get());
    // The journal was written with the default layout, neither compacted nor retired, so the
    // eleven receipts from sequence 1 are the complete history and there is no cutoff.
    EXPECT_TRUE(meta.history_complete);
    EXPECT_FALSE(meta.retirement_frozen);
    EXPECT_EQ(meta.cutoff_sequence, std::nullopt);
    EXPECT_EQ(meta.event_count, steps.size());
    EXPECT_EQ(meta.projected_through_sequence, steps.size());
    EXPECT_EQ(meta.event_chain_head_sha256, head);
    EXPECT_EQ(meta.marker_predecessor_count, 0u);

    // A seeded event that no longer is the projection of its receipt.
    ASSERT_TRUE(fx::exec(db.get(),
                         "PRAGMA ignore_check_constraints = ON; UPDATE outbox_legacy_intent_authority_events"
                         " SET effective_scope_known = 1 WHERE sequence = '" +
                             format_u64_key(9) + "'"));
    // Receipt 9 is attach-7, whose scope is unknown, so setting the flag to 1 contradicts its
    // projection. CHECK constraints were switched off for the write, and the event was not sealed
    // again; running the upgrade a second time reaches the closing check, which refuses the event
    // with the message about identity, reservation or hash.
    EXPECT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)),
              fx::corrupt_message(kSeededAuthority, "v14 event identity, reservation, or hash is invalid"));
}

// A retired journal seeds the receipts up to its retirement head; its history
// is complete only when those are exactly the sequences from 1 on.
TEST(LegacyAuthoritySeeding, RetiredJournalsSeedUpToTheirRetirementHead) {
    // compacted is the number of oldest receipts dropped from the journal, and retired_at the last
    // sequence that seeds an event.
    struct Case {
        std::string name;
        int commands;
        std::uint64_t compacted;
        std::uint64_t retired_at;
        bool complete;
        std::vector<std::uint64_t> sequences;
    };
    // The seeded sequences run from compacted + 1 to retired_at. With six commands, two compacted
    // and retirement at 4, that leaves 3 and 4. Retiring below the head costs no completeness;
    // losing receipt 1 does.
    const std::vector<Case> cases = {
        {"retired below the head", 5, 0, 3, true, {1, 2, 3}},
        {"rotated and retired at the head", 5, 1, 5, false, {2, 3, 4, 5}},
        {"rotated and retired below the head", 6, 2, 4, false, {3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::Database db = fx::migrated_memory_store(13);
        fx::JournalBuilder journal(db.get());
        // The first command reserves slot 1; a later one reserves it again
        // with other facts and is refused.
        journal.run("reserve-1", jv::reserve(jv::slot(1)));
        // Same slot, so the same intent, with another file name: the command is refused but still
        // gets receipt 2.
        jv::Slot again = jv::slot(1);
        again.wav = jv::slot(9).wav;
        journal.run("reserve-1-again", jv::reserve(again));
        for (int i = 3; i <= c.commands; ++i) journal.run("reserve-" + std::to_string(i), jv::reserve(jv::slot(i)));
        Layout layout;
        layout.compacted = c.compacted;
        layout.retired_at = c.retired_at;
        ASSERT_EQ(journal.write(layout), (std::expected<void, std::string>{}));

        ASSERT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), "ok");
        const LegacyAuthorityMeta meta = authority_meta(db.get());
        EXPECT_EQ(meta.history_complete, c.complete);
        EXPECT_TRUE(meta.retirement_frozen);
        EXPECT_EQ(meta.cutoff_sequence, c.retired_at);
        EXPECT_EQ(meta.event_count, c.sequences.size());
        EXPECT_EQ(meta.projected_through_sequence, c.sequences.back());
        std::vector<std::uint64_t> sequences;
        for (const LegacyAuthorityEvent& e : events_of(db.get())) {
            sequences.push_back(e.sequence);
            // Sequence 2 is seeded in the first two cases and compacted away in the third, where
            // this block does not run.
            if (e.sequence == 2) {
                // The refused second reservation: reserved when the first is
                // in the seeded history, otherwise only mentioned, with its
                // scope unknown in an incomplete history.
                EXPECT_EQ(e.authority_state, c.complete ? State::Reserved : State::Mentioned);
                EXPECT_EQ(e.effective_scope_known, c.complete);
            }
        }
        EXPECT_EQ(sequences, c.sequences);
    }
}

// Calls the lookup directly instead of through the upgrade. Facts come back when an applied
// attachment meets an intent without an event and an unscoped Start that owns it and verifies; the
// cases break these conditions one at a time.
TEST(LegacyAuthoritySeeding, FirstScopeAttachmentOfAnIntentOwnedByAStart) {
    const std::string intent = fx::intent_of();
    const auto command = [&](outbox::OutboxAction action) {
        return outbox::OutboxCommandWire{1, "cmd-attach", action};
    };
    const outbox::OutboxCommandWire attach =
        command(oa::AttachOriginatingScopeBeforeCapture{intent, jv::kScope, outbox::ArtifactPresence::Absent});
    // Sets the result but leaves the disposition at its default, which the lookup treats as
    // applied; the rejected outcome has to set it.
    StoredOutboxCommandOutcome applied;
    applied.result = outbox::OutboxCommandResult(outbox::result::None{});
    StoredOutboxCommandOutcome rejected;
    rejected.disposition = CommandOutcomeDisposition::Rejected;
    rejected.rejection = outbox::OutboxErrorKind::ScopeMismatch;
    // Just the intent id is filled in, as the presence of a previous event is enough to rule out a
    // first attachment.
    LegacyAuthorityEvent previous;
    previous.intent_id = intent;

    CanonicalStartRequest scoped = fx::start_request();
    scoped.originating_scope = jv::kOtherScope;
    AtomicStartCommitRow tampered = fx::start_row();
    tampered.request_hash = std::string(64, 'f');
    // The expected text is taken from the verifier itself: the lookup must pass the Start's own
    // error on unchanged. The assertion after it makes sure that the changed hash is an error at
    // all.
    const std::string tampered_error = fx::outcome_text(verify_atomic_start_commit(tampered));
    ASSERT_NE(tampered_error, "ok");

    const CanonicalStartRequest unscoped = fx::start_request();
    // The result joins two sources: meeting, session, file name and time come from the Start, the
    // scope from the attach command.
    const LegacyOutboxReservationAuthority from_start =
        reservation_authority_from_facts(intent, unscoped.command.meeting_id, unscoped.command.session.session_id,
                                         unscoped.expected_audio_file_name, unscoped.created_at, jv::kScope);

    struct Case {
        std::string name;
        std::optional<AtomicStartCommitRow> start;
        outbox::OutboxCommandWire command;
        StoredOutboxCommandOutcome outcome;
        bool with_previous;
        std::string expected;  // "ok" with a value below, "none", or the error
        std::optional<LegacyOutboxReservationAuthority> value;
    };
    // Four broken conditions give success with an empty optional, meaning no facts. Two are errors
    // instead: a Start that already has a scope, and one that does not verify.
    const std::vector<Case> cases = {
        {"applied first attachment", fx::start_row(), attach, applied, false, "ok", from_start},
        {"intent already has an event", fx::start_row(), attach, applied, true, "ok", std::nullopt},
        {"attachment refused", fx::start_row(), attach, rejected, false, "ok", std::nullopt},
        {"another action", fx::start_row(), command(oa::BindAudio{intent, jv::slot_audio(jv::slot(1))}), applied, false,
         "ok", std::nullopt},
        {"no Start owns the intent", std::nullopt, attach, applied, false, "ok", std::nullopt},
        {"Start with its own scope", fx::start_row(scoped), attach, applied, false,
         fx::corrupt_message(kSeededAuthority, "first scope attachment does not match an unscoped canonical Start"),
         std::nullopt},
        {"Start that does not verify", tampered, attach, applied, false, tampered_error, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::Database db = fx::migrated_memory_store(13);
        if (c.start) fx::insert_start_commit(db.get(), *c.start);
        auto found = first_scope_attachment_authority(db.get(), c.command, c.outcome,
                                                      c.with_previous ? std::optional(previous) : std::nullopt);
        EXPECT_EQ(fx::outcome_text(found), c.expected);
        // found wraps an optional, so success can still mean no facts; dereferencing once compares
        // the optional itself, empty or not.
        if (found) {
            EXPECT_EQ(*found, c.value);
        }
    }
}

// A seeded event changed and sealed again, with the metadata following it:
// every event check passes, and only re-deriving the event from its retained
// receipt tells the change.
TEST(LegacyAuthoritySeeding, EventsMustStayTheProjectionOfTheirReceipts) {
    const jv::Slot s1 = jv::slot(1), s2 = jv::slot(2);
    // Keeps JSON, digest, scope and reservation in step, so that the event stays consistent in
    // itself. The move has to come last, since the lines before it read the reservation.
    const auto with_reservation = [](LegacyAuthorityEvent& e, LegacyOutboxReservationAuthority reservation) {
        e.reservation_json = canonical_reservation_authority_json(reservation).value();
        e.reservation_sha256 = reservation_authority_hash(reservation).value();
        e.effective_originating_scope = reservation.effective_originating_scope;
        e.reservation = std::move(reservation);
    };
    struct Case {
        std::string name;
        std::function<void(LegacyAuthorityEvent&)> change;
        std::string expected;
    };
    const std::string not_projection =
        fx::corrupt_message(kSeededAuthority, "v14 event is not the exact projection of its retained command receipt");
    // The entry for the tokenless intent and the one moved to sequence 4 are refused with messages
    // of their own; the three other changes end in the general mismatch with the receipt.
    const std::vector<Case> cases = {
        {"unchanged", [](LegacyAuthorityEvent&) {}, "ok"},
        {"claimed terminal", [](LegacyAuthorityEvent& e) { e.authority_state = State::TerminalNoArtifact; },
         not_projection},
        {"reserved at another time",
         [&](LegacyAuthorityEvent& e) {
             LegacyOutboxReservationAuthority r = *e.reservation;
             r.created_at = jv::kLaterAt;
             with_reservation(e, r);
         },
         not_projection},
        {"given a scope",
         [&](LegacyAuthorityEvent& e) {
             LegacyOutboxReservationAuthority r = *e.reservation;
             r.effective_originating_scope = jv::kScope;
             with_reservation(e, r);
         },
         not_projection},
        {"reservation of a tokenless intent",
         [&](LegacyAuthorityEvent& e) {
             const outbox::TokenlessReservationMarker marker{
                 {s2.meeting, s2.session, jv::kLegacyWav, jv::kAt, std::nullopt}, std::string(64, 'd')};
             with_reservation(e, reservation_authority_from_tokenless_marker(s2.intent_id, marker));
         },
         fx::corrupt_message(kSeededAuthority, "contextual event lacks an independent marker predecessor")},
        {"moved to a sequence without receipt", [](LegacyAuthorityEvent& e) { e.sequence = 4; },
         fx::corrupt_message(kSeededAuthority, "v14 event lost its retained command receipt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::Database db = fx::migrated_memory_store(13);
        fx::JournalBuilder journal(db.get());
        // Three commands give three receipts, so sequence 4 has none. Slot 2 is reserved last: its
        // event ends the chain, and changing it leaves no later event with a broken predecessor
        // link.
        journal.run("reserve-1", jv::reserve(s1));
        journal.run("bind-1", oa::BindAudio{s1.intent_id, jv::slot_audio(s1)});
        journal.run("reserve-2", jv::reserve(s2, std::nullopt));
        ASSERT_EQ(journal.write(), (std::expected<void, std::string>{}));
        ASSERT_EQ(fx::outcome_text(migrate_and_verify(db.get(), ":memory:", std::nullopt)), "ok");

        LegacyAuthorityMeta meta = authority_meta(db.get());
        LegacyAuthorityEvent last = events_of(db.get()).back();
        ASSERT_EQ(last.intent_id, s2.intent_id);
        c.change(last);
        last = seal_legacy_authority_event(last, meta.store_instance_id, meta.store_lineage_id);
        // The old rows have to go first, since the changed event and its metadata are inserted in
        // their place.
        ASSERT_TRUE(fx::exec(db.get(), "DELETE FROM outbox_legacy_intent_authority_events WHERE sequence = '" +
                                           format_u64_key(3) + "'; DELETE FROM outbox_legacy_intent_authority_meta"));
        ASSERT_EQ(fx::outcome_text(insert_legacy_authority_event(db.get(), last)), "ok");
        meta.event_chain_head_sha256 = last.event_sha256;
        // The attestation hash is computed from the metadata, so the new chain head must be set
        // before it.
        meta.attestation_sha256 = legacy_authority_attestation_hash(meta);
        ASSERT_EQ(fx::outcome_text(insert_legacy_authority_meta(db.get(), meta)), "ok");

        auto journal_facts = verify_outbox_command_journal(db.get());
        ASSERT_TRUE(journal_facts.has_value()) << fx::outcome_text(journal_facts);
        // The journal was not touched and still verifies; its metadata is handed on so that the
        // authority check runs against the same journal the events were seeded from.
        EXPECT_EQ(fx::outcome_text(verify_legacy_intent_authority(db.get(), journal_facts->meta)), c.expected);
    }
}

}  // namespace
}  // namespace norvalis::store
