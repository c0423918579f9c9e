/*
 * Runs project_legacy_authority_event over a table of commands, outcomes and earlier knowledge and
 * checks the state, reservation and scope it derives. The helpers build minimal rows around one
 * shared intent id, so a reservation, a previous event and a command agree on the intent they
 * mean. Each case is projected as sequence 2, compared field by field and, with one exception,
 * sealed and verified as a finished event. A second test covers a command from which no intent can
 * be found.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy_authority.hpp"
#include "norvalis/outbox/rules.hpp"

namespace norvalis::store {
namespace {

namespace oa = outbox::action;
namespace orr = outbox::result;
using State = LegacyAuthorityState;
using Disposition = CommandOutcomeDisposition;

const std::string kZero(64, '0');
const std::string kScope = "v1:" + std::string(64, 'c');
const std::string kOtherScope = "v1:" + std::string(64, 'd');
const std::string kWav = "session_" + std::string(32, '0') + ".wav";
const std::string kCreatedAt = "2024-01-01T12:00:00Z";
// Derived from the same meeting and session that reserve() uses by default, so a Reserve command
// and the actions that carry kIntent point to one intent. The dereference relies on the derivation
// succeeding for these ids.
const std::string kIntent = *outbox::derive_intent_id("meeting-1", "session-1");

// The three digests are fillers with different digits and are not hashes of the command. The
// projection accepts them as given, so the cases need no real journal.
CommandReceiptRow receipt(std::uint64_t sequence) {
    CommandReceiptRow row;
    row.sequence = sequence;
    row.command_sha256 = std::string(64, '1');
    row.outcome_sha256 = std::string(64, '2');
    row.receipt_sha256 = std::string(64, '3');
    return row;
}

outbox::OutboxCommandWire command(outbox::OutboxAction action) { return {1, "command-1", std::move(action)}; }

// A rejected outcome leaves the result empty; the applied and idempotent ones pass the result that
// fits the action.
StoredOutboxCommandOutcome outcome(Disposition disposition, std::optional<outbox::OutboxCommandResult> result = {}) {
    StoredOutboxCommandOutcome out;
    out.disposition = disposition;
    out.result = std::move(result);
    return out;
}

oa::Reserve reserve(std::string meeting = "meeting-1") {
    return {std::move(meeting), "session-1", std::nullopt, kWav, kCreatedAt, std::nullopt};
}

LegacyOutboxReservationAuthority reserved_facts(std::optional<std::string> scope = std::nullopt) {
    return reservation_authority_from_facts(kIntent, "meeting-1", "session-1", kWav, kCreatedAt, std::move(scope));
}

// Stands for what was known after receipt 1, ahead of the cases' receipt 2. It is not sealed, so
// its digests and reservation JSON stay unset; the projection works from its facts without them.
LegacyAuthorityEvent previous_event(State state, bool scope_known = true) {
    LegacyAuthorityEvent event;
    event.intent_id = kIntent;
    event.sequence = 1;
    event.authority_state = state;
    event.effective_scope_known = scope_known;
    // A Mentioned intent has no known reservation, while the other states used here carry the
    // unscoped facts.
    if (state != State::Mentioned) event.reservation = reserved_facts();
    return event;
}

TEST(LegacyAuthorityProjection, ReservationAndStateByAction) {
    const auto applied_intent = outcome(Disposition::Applied, orr::Intent{kIntent});
    const auto discarded = outcome(Disposition::Applied, orr::Discard{outbox::DiscardOutcome::Discarded});
    // The inputs come first, from action to history_complete, and the expected values last.
    // first_scope holds facts backed by a Start, contextual holds facts from another source;
    // either can make an intent Reserved without an earlier reserved event.
    struct Case {
        std::string name;
        outbox::OutboxAction action;
        StoredOutboxCommandOutcome outcome;
        std::optional<LegacyAuthorityEvent> previous;
        std::optional<LegacyOutboxReservationAuthority> first_scope;
        std::optional<LegacyOutboxReservationAuthority> contextual;
        bool history_complete;
        State state;
        std::optional<LegacyOutboxReservationAuthority> reservation;
        bool scope_known;
    };
    const oa::AttachOriginatingScopeBeforeCapture attach{kIntent, kScope, outbox::ArtifactPresence::Absent};
    const oa::DiscardIfNoCapturedArtifact discard_none{kIntent, outbox::CaptureObservation::NoCapturedArtifact};
    const oa::DiscardIfNoCapturedArtifact discard_partial{kIntent, outbox::CaptureObservation::PartialCapturedArtifact};
    const oa::MarkNeedsSignIn sign_in{kIntent};
    // Without a previous event, history_complete decides whether a refused reserve leaves the
    // scope known. An attachment rewrites the scope when applied or idempotent, not when rejected.
    // A discard ends in TerminalNoArtifact when three things meet: the intent is reserved, no
    // artifact was captured and the result is Discarded. A terminal event wins over a new reserve
    // and over contextual facts. A Mentioned one ignores an applied reserve but gives way to
    // contextual facts.
    const std::vector<Case> cases = {
        {"applied reserve", reserve(), applied_intent, {}, {}, {}, true, State::Reserved, reserved_facts(), true},
        {"rejected reserve, complete history",
         reserve(),
         outcome(Disposition::Rejected),
         {},
         {},
         {},
         true,
         State::Mentioned,
         {},
         true},
        {"rejected reserve, incomplete history",
         reserve(),
         outcome(Disposition::Rejected),
         {},
         {},
         {},
         false,
         State::Mentioned,
         {},
         false},
        {"attach to reserved",
         attach,
         outcome(Disposition::Applied, orr::None{}),
         previous_event(State::Reserved),
         {},
         {},
         true,
         State::Reserved,
         reserved_facts(kScope),
         true},
        {"idempotent attach to reserved",
         attach,
         outcome(Disposition::Idempotent, orr::None{}),
         previous_event(State::Reserved),
         {},
         {},
         true,
         State::Reserved,
         reserved_facts(kScope),
         true},
        {"attach without event or Start",
         attach,
         outcome(Disposition::Applied, orr::None{}),
         {},
         {},
         {},
         true,
         State::Mentioned,
         {},
         false},
        {"attach backed by a Start",
         attach,
         outcome(Disposition::Applied, orr::None{}),
         {},
         reserved_facts(kScope),
         {},
         true,
         State::Reserved,
         reserved_facts(kScope),
         true},
        {"rejected attach keeps the reservation",
         attach,
         outcome(Disposition::Rejected),
         previous_event(State::Reserved),
         {},
         {},
         true,
         State::Reserved,
         reserved_facts(),
         true},
        {"discard with no captured artifact",
         discard_none,
         discarded,
         previous_event(State::Reserved),
         {},
         {},
         true,
         State::TerminalNoArtifact,
         reserved_facts(),
         true},
        {"discard preserved for retry",
         discard_none,
         outcome(Disposition::Applied, orr::Discard{outbox::DiscardOutcome::PreservedForManualRetry}),
         previous_event(State::Reserved),
         {},
         {},
         true,
         State::Reserved,
         reserved_facts(),
         true},
        {"discard of a partial capture",
         discard_partial,
         discarded,
         previous_event(State::Reserved),
         {},
         {},
         true,
         State::Reserved,
         reserved_facts(),
         true},
        {"discard of an unreserved intent", discard_none, discarded, {}, {}, {}, true, State::Mentioned, {}, true},
        {"terminal is sticky",
         reserve(),
         applied_intent,
         previous_event(State::TerminalNoArtifact),
         {},
         reserved_facts(kOtherScope),
         true,
         State::TerminalNoArtifact,
         reserved_facts(),
         true},
        {"terminal is sticky for any action",
         sign_in,
         outcome(Disposition::Applied, orr::None{}),
         previous_event(State::TerminalNoArtifact),
         {},
         {},
         true,
         State::TerminalNoArtifact,
         reserved_facts(),
         true},
        {"mentioned stays mentioned",
         reserve(),
         applied_intent,
         previous_event(State::Mentioned, false),
         {},
         {},
         true,
         State::Mentioned,
         {},
         false},
        {"contextual authority",
         sign_in,
         outcome(Disposition::Applied, orr::None{}),
         previous_event(State::Mentioned),
         {},
         reserved_facts(kOtherScope),
         true,
         State::Reserved,
         reserved_facts(kOtherScope),
         true},
        {"other action keeps reserved",
         sign_in,
         outcome(Disposition::Applied, orr::None{}),
         previous_event(State::Reserved),
         {},
         {},
         true,
         State::Reserved,
         reserved_facts(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous digest is passed by itself and not read from c.previous, whose own digest
        // is unset; the result must carry the 64 nines.
        auto event = project_legacy_authority_event(receipt(2), command(c.action), c.outcome, c.previous, c.first_scope,
                                                    c.contextual, std::string(64, '9'), c.history_complete);
        ASSERT_TRUE(event) << event.error().message();
        EXPECT_EQ(event->intent_id, kIntent);
        EXPECT_EQ(event->sequence, 2u);
        EXPECT_EQ(event->previous_event_sha256, std::string(64, '9'));
        // The projection leaves the event's own digest empty, because it depends on the store
        // instance and lineage, which are supplied when the event is sealed.
        EXPECT_TRUE(event->event_sha256.empty());
        EXPECT_EQ(event->authority_state, c.state);
        EXPECT_EQ(event->reservation, c.reservation);
        EXPECT_EQ(event->effective_scope_known, c.scope_known);
        // Scope, JSON and digest all follow from the reservation, so they are recomputed from the
        // expected facts and must agree with them.
        if (c.reservation) {
            EXPECT_EQ(event->effective_originating_scope, c.reservation->effective_originating_scope);
            EXPECT_EQ(event->reservation_json, *canonical_reservation_authority_json(*c.reservation));
            EXPECT_EQ(event->reservation_sha256, *reservation_authority_hash(*c.reservation));
        } else {
            EXPECT_FALSE(event->reservation_json);
            EXPECT_FALSE(event->reservation_sha256);
        }
        // A projected event, once sealed, passes the single-event check.
        if (c.reservation || !c.previous) {
            // The guard above skips one entry, mentioned stays mentioned, which has a previous
            // event but no reservation. Sealing and verifying must be given the same instance and
            // lineage, as both go into the event hash.
            auto sealed = seal_legacy_authority_event(*event, std::string(32, 'a'), std::string(64, 'b'));
            EXPECT_TRUE(verify_legacy_authority_event(sealed, std::string(32, 'a'), std::string(64, 'b')));
        }
    }
}

TEST(LegacyAuthorityProjection, CommandWithoutOneIntentFails) {
    // A blank meeting id yields no intent. The projection fails even though the outcome is
    // Rejected, since an event has to name the intent it belongs to.
    auto event = project_legacy_authority_event(receipt(1), command(reserve(" ")), outcome(Disposition::Rejected), {},
                                                {}, {}, kZero, true);
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().message(),
              "corrupt legacy outbox journal authority durable state: typed command does not identify exactly one "
              "intent");
}

}  // namespace
}  // namespace norvalis::store
