/*
 * Checks the legacy outbox authority records from canonical JSON up to the rows of an in-memory
 * schema 14 database. Small builders make one valid reservation, event, predecessor or metadata
 * row; table-driven cases then change a copy and compare the whole outcome text, so a case pins
 * which rule answers first as well as the refusal. Reservations feed events and marker
 * predecessors, both of which link to the row before them by hash, and the metadata row records
 * the heads and counts of those chains. Hashes cover other fields, so builders compute them last,
 * and a changed copy must be hashed again unless a stale hash is what the case tests.
 */
#include "legacy_authority.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ledger_primitives.hpp"
#include "norvalis/outbox/rules.hpp"
#include "schema_fixture.hpp"
#include "u64_key.hpp"

namespace norvalis::store {
namespace {

namespace fx = testing;

// Used as the previous hash of the first row in a chain and as the chain head while a chain has no
// rows.
const std::string kZeroSha(64, '0');
const std::string kInstance(32, 'a');
const std::string kLegacyLineage(64, 'b');
// The prefix is three characters long, so `substr(3)` later yields a bare 64-character lower-case
// digest from the same constant.
const std::string kLegacyScope = "v1:" + std::string(64, 'c');
const std::string kLegacyWav = "session-20240101-1200.wav";
const std::string kLegacyCreatedAt = "2024-01-01T12:00:00Z";

std::string reason_of(const StoreError& error) { return error.message(); }

// Rebuilds the complete message, prefix included, because most tables compare for equality; a
// reworded prefix in the library would fail all those cases at once.
std::string corrupt_text(std::string_view reason) {
    return "corrupt legacy outbox journal authority durable state: " + std::string(reason);
}

// Dereferences the derived id without checking it, so callers must pass a meeting and session that
// the derivation accepts.
std::string intent_of(std::string_view meeting, std::string_view session) {
    return *outbox::derive_intent_id(meeting, session);
}

// Builds a version 1 reservation. The intent id is derived from the same meeting and session that
// go into the facts, so the result passes verification for that id until a test changes a field.
LegacyOutboxReservationAuthority reserved_authority(std::string_view meeting = "meeting-1",
                                                    std::string_view session = "session-1",
                                                    std::optional<std::string> scope = std::nullopt) {
    return reservation_authority_from_facts(intent_of(meeting, session), meeting, session,
                                            "session_" + std::string(32, '0') + ".wav", kLegacyCreatedAt, scope);
}

// Builds the other kind of reservation, one taken from a marker that carries no token. It has no
// scope, and the digest of 64 'd' characters becomes `marker_prefix_sha256`, the field that
// version 1 must not have and this kind must have.
LegacyOutboxReservationAuthority tokenless_authority(std::string_view meeting = "legacy-meeting",
                                                     std::string_view session = "legacy-session") {
    outbox::TokenlessReservationMarker marker{
        {std::string(meeting), std::string(session), kLegacyWav, kLegacyCreatedAt, std::nullopt}, std::string(64, 'd')};
    return reservation_authority_from_tokenless_marker(intent_of(meeting, session), marker);
}

// ---------------------------------------------------------------------------
// Reservation authority document

TEST(ReservationAuthorityText, CanonicalFormWritesNullScopeAndOmitsAbsentMarker) {
    // The expected text fixes the key order as well as the values, since the hash below is taken
    // over these exact bytes. An absent scope is written as null, whereas an absent marker digest
    // leaves no key at all.
    const auto authority = reserved_authority();
    const std::string intent = intent_of("meeting-1", "session-1");
    auto text = canonical_reservation_authority_json(authority);
    ASSERT_TRUE(text) << reason_of(text.error());
    EXPECT_EQ(*text, R"({"version":1,"local_meeting_id":"meeting-1","session_id":"session-1",)"
                     R"("expected_audio_file_name":"session_00000000000000000000000000000000.wav",)"
                     R"("created_at":"2024-01-01T12:00:00Z","effective_originating_scope":null,)"
                     R"("idempotency_key":"velmora-norvalis-local-)" +
                         intent + R"("})");
    auto hash = reservation_authority_hash(authority);
    ASSERT_TRUE(hash);
    // The label's length leads the digest input as 8 big-endian bytes (0x26 = 38).
    support::Sha256 sha;
    const std::string label = "legacy-outbox-reservation-authority-v1";
    // Seven zero bytes plus one size byte make the 8-byte length. This works because the label is
    // shorter than 256 bytes; a longer one would need the loop used for the text below.
    std::string framed(7, '\0');
    framed += static_cast<char>(label.size());
    framed += label;
    std::string length(8, '\0');
    // Writes the text length with its highest byte first. For a text of 300 bytes (0x012c), i = 0
    // puts 0x2c at index 7, i = 1 puts 0x01 at index 6, and the other six bytes stay zero.
    for (int i = 0; i < 8; ++i) length[7 - i] = static_cast<char>((text->size() >> (8 * i)) & 0xff);
    framed += length + *text;
    // The digest input is label length, label, text length, text. Leading each part with its
    // length keeps the border between label and text unambiguous.
    EXPECT_EQ(*hash, support::sha256_hex(framed));

    const auto tokenless = tokenless_authority();
    auto tokenless_text = canonical_reservation_authority_json(tokenless);
    ASSERT_TRUE(tokenless_text);
    // When the digest is present it is the last key, so the tail of the text is enough to check
    // it.
    EXPECT_TRUE(tokenless_text->ends_with(R"(,"marker_prefix_sha256":")" + std::string(64, 'd') + "\"}"));
}

TEST(ReservationAuthorityText, DecodesLooseFormsThatAreNotCanonical) {
    const std::string intent = intent_of("meeting-1", "session-1");
    // Ends with a comma so that further members can be appended directly. The case with the
    // missing key cuts that comma off again, which leaves valid JSON and makes the absent field
    // the only fault.
    const std::string base = R"("version":1,"local_meeting_id":"meeting-1","session_id":"session-1",)"
                             R"("expected_audio_file_name":"a.wav","created_at":"t",)";
    const std::string key = R"("idempotency_key":"velmora-norvalis-local-)" + intent + "\"";
    struct Case {
        std::string text;
        bool decodes;
        std::string message;
    };
    // Decoding checks shape more than meaning: "a.wav" and "t" pass here although verification has
    // rules for such facts. The scope is stricter, and upper-case hex is refused while decoding.
    // The last row gives the fields by position instead of by name, with the scope in sixth place
    // and the trailing marker digest left out.
    const std::vector<Case> cases = {
        {"{" + base + key + "}", true, ""},                                              // scope absent
        {"{" + base + key + R"(,"marker_prefix_sha256":null})", true, ""},               // marker null
        {"{" + base + R"("effective_originating_scope":null, )" + key + "}", true, ""},  // white space
        {"{" + base + R"("effective_originating_scope":"v1:)" + std::string(64, 'C') + "\"," + key + "}", false,
         "invalid auth_scope_fingerprint"},
        {"{" + base + key + R"(,"extra":1})", false, "unknown field `extra`"},
        {"{" + base.substr(0, base.size() - 1) + "}", false, "missing field `idempotency_key`"},
        {R"([1,"m","s","a.wav","t",null,"k"])", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_reservation_authority(c.text);
        // A fatal assertion, because the code below dereferences either the error or the value
        // according to this outcome.
        ASSERT_EQ(decoded.has_value(), c.decodes) << (decoded ? "" : decoded.error().message);
        if (!decoded) {
            EXPECT_NE(decoded.error().message.find(c.message), std::string::npos) << decoded.error().message;
            continue;
        }
        auto canonical = canonical_reservation_authority_json(*decoded);
        ASSERT_TRUE(canonical);
        // Each accepted form encodes to a different text. Successful decoding therefore does not
        // prove that stored text is canonical, which is why the event check also refuses a
        // reservation text with one extra space.
        EXPECT_NE(*canonical, c.text);
        EXPECT_FALSE(decoded->marker_prefix_sha256);
    }
}

TEST(ReservationAuthorityCheck, RulesInOrder) {
    const std::string intent = intent_of("meeting-1", "session-1");
    const std::string tokenless_intent = intent_of("legacy-meeting", "legacy-session");
    struct Case {
        std::string name;
        LegacyOutboxReservationAuthority authority;
        std::string intent_id;
        std::string expected;
    };
    // Takes the reservation by value, so a change touches only the copy in its own case.
    auto with = [](LegacyOutboxReservationAuthority a, auto change) {
        change(a);
        return a;
    };
    using A = LegacyOutboxReservationAuthority;
    // Several rows repair one field to reach a later rule. In "v1 facts of another intent" the
    // facts belong to meeting-2, but the key is rewritten for the indexed intent; the key check
    // then passes and the derivation check answers. "v2 bad file name" keeps a good key and
    // digest, so the refusal comes from building the outbox command and carries that layer's
    // message instead of the corruption prefix.
    const std::vector<Case> cases = {
        {"reserve", reserved_authority(), intent, "ok"},
        {"reserve with scope", reserved_authority("meeting-1", "session-1", kLegacyScope), intent, "ok"},
        {"tokenless", tokenless_authority(), tokenless_intent, "ok"},
        {"upper-case key",
         with(reserved_authority(),
              [](A& a) {
                  // Raises the whole key to upper case; the next statement puts back the
                  // 23-character prefix. Only the intent part then differs, which shows that the
                  // comparison is case-sensitive there.
                  for (char& c : a.idempotency_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  a.idempotency_key.replace(0, 23, "velmora-norvalis-local-");
              }),
         intent, corrupt_text("reservation authority is malformed")},
        {"trailing key byte", with(reserved_authority(), [](A& a) { a.idempotency_key += "0"; }), intent,
         corrupt_text("reservation authority is malformed")},
        {"v1 with marker", with(reserved_authority(), [](A& a) { a.marker_prefix_sha256 = std::string(64, 'd'); }),
         intent, corrupt_text("reservation authority version is malformed")},
        {"version 0", with(reserved_authority(), [](A& a) { a.version = 0; }), intent,
         corrupt_text("reservation authority version is malformed")},
        {"version 3", with(reserved_authority(), [](A& a) { a.version = 3; }), intent,
         corrupt_text("reservation authority version is malformed")},
        {"v1 facts of another intent",
         with(reserved_authority("meeting-2", "session-1"),
              [&](A& a) { a.idempotency_key = "velmora-norvalis-local-" + intent; }),
         intent, corrupt_text("reservation facts do not derive the indexed intent")},
        // Facts the Reserve command itself refuses never make a command.
        {"v1 command not built", with(reserved_authority(), [](A& a) { a.created_at = "yesterday"; }), intent,
         "outbox validation error: invalid created_at"},
        {"v2 short digest", with(tokenless_authority(), [](A& a) { a.marker_prefix_sha256 = std::string(63, 'd'); }),
         tokenless_intent, corrupt_text("tokenless marker predecessor hash is malformed")},
        {"v2 upper digest", with(tokenless_authority(), [](A& a) { a.marker_prefix_sha256 = std::string(64, 'D'); }),
         tokenless_intent, corrupt_text("tokenless marker predecessor hash is malformed")},
        {"v2 without digest", with(tokenless_authority(), [](A& a) { a.marker_prefix_sha256.reset(); }),
         tokenless_intent, corrupt_text("tokenless marker predecessor hash is malformed")},
        {"v2 other scope id",
         with(tokenless_authority("other-meeting"),
              [&](A& a) { a.idempotency_key = "velmora-norvalis-local-" + tokenless_intent; }),
         tokenless_intent, corrupt_text("tokenless marker predecessor hash is malformed")},
        {"v2 bad file name", with(tokenless_authority(), [](A& a) { a.expected_audio_file_name = "x.wav"; }),
         tokenless_intent, "outbox validation error: invalid legacy_tokenless_reservation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `outcome_text` reduces a result to "ok" or its error message, so accepted and refused
        // cases share one comparison.
        EXPECT_EQ(fx::outcome_text(verify_legacy_reservation_authority(c.authority, c.intent_id)), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Ledger fixture

struct Ledger {
    // Must outlive every raw `sqlite3*` taken from it with `get()`; the tests keep the ledger in a
    // local variable for that reason.
    fx::Database db;
    // Held in memory beside the database and handed straight to the checks; `ledger_at_14` does
    // not write it to a table.
    OutboxJournalMeta journal;
};

Ledger ledger_at_14() {
    auto db = fx::memory_database_at(14);
    // Non-fatal, since fatal GoogleTest assertions can only be used in functions returning void.
    // If opening failed, the dereference on the next line would still run.
    EXPECT_TRUE(db) << db.error();
    Ledger out{std::move(*db), {}};
    out.journal.store_lineage_id = kLegacyLineage;
    // Revision 8 is one above the default revision 7 at which `predecessor` says its rows were
    // introduced, so default rows count as prior state and a row with revision 9 does not.
    out.journal.materialized_revision = 8;
    out.journal.materialized_sha256 = std::string(64, 'e');
    out.journal.sealed = true;
    out.journal.current_epoch = 1;
    return out;
}

// Describes a store with no events and no marker predecessors: sequences and counts are zero, the
// heads are zero hashes, and nothing is retired. This is the smallest metadata row that verifies,
// and most metadata cases start from it.
LegacyAuthorityMeta pristine_meta() {
    LegacyAuthorityMeta meta;
    meta.store_instance_id = kInstance;
    meta.store_lineage_id = kLegacyLineage;
    meta.event_chain_head_sha256 = kZeroSha;
    meta.marker_predecessor_chain_head_sha256 = kZeroSha;
    meta.legacy_receipt_projection_cutoff_root_sha256 = kZeroSha;
    meta.v9_attestation_sha256 = std::string(64, 'f');
    meta.history_complete = true;
    // Must stay the last assignment, because the attestation is computed from the fields set above
    // it.
    meta.attestation_sha256 = legacy_authority_attestation_hash(meta);
    return meta;
}

// Writes the single row with id 1, replacing an earlier one, and then applies `overrides` as raw
// SQL assignments. Overrides do not renew the attestation, so they also serve to make it stale.
// The assertions return only from this helper; a caller goes on after a failure here.
void write_meta(sqlite3* db, const LegacyAuthorityMeta& m, std::string_view overrides = {}) {
    // The VALUES list names no columns, so its order must follow the table definition. Sequences
    // and ordinals are stored as 20-digit text, 5 becoming '00000000000000000005', which makes
    // text order equal numeric order over the whole 64-bit range. The two counts are stored as
    // plain integers.
    std::string sql = "INSERT OR REPLACE INTO outbox_legacy_intent_authority_meta VALUES (1, '" + m.store_instance_id +
                      "', '" + m.store_lineage_id + "', '" + format_u64_key(m.projected_through_sequence) + "', " +
                      (m.cutoff_sequence ? "'" + format_u64_key(*m.cutoff_sequence) + "'" : std::string("NULL")) +
                      ", " + std::to_string(m.event_count) + ", " + (m.history_complete ? "1" : "0") + ", " +
                      (m.retirement_frozen ? "1" : "0") + ", '" + m.event_chain_head_sha256 + "', '" +
                      format_u64_key(m.marker_predecessor_high_water) + "', " +
                      std::to_string(m.marker_predecessor_count) + ", '" + m.marker_predecessor_chain_head_sha256 +
                      "', '" + format_u64_key(m.legacy_receipt_projection_cutoff_ordinal) + "', '" +
                      m.legacy_receipt_projection_cutoff_root_sha256 + "', '" + m.v9_attestation_sha256 + "', '" +
                      m.attestation_sha256 + "')";
    ASSERT_TRUE(fx::exec(db, sql)) << sql;
    if (!overrides.empty()) {
        // The table's own CHECK constraints would refuse values such as `history_complete = 2`
        // before the verifier could see them. They are lifted for this one update and put back
        // afterwards, so later statements on the connection are checked again.
        ASSERT_TRUE(fx::exec(db, "PRAGMA ignore_check_constraints=ON"));
        ASSERT_TRUE(fx::exec(db, "UPDATE outbox_legacy_intent_authority_meta SET " + std::string(overrides)));
        ASSERT_TRUE(fx::exec(db, "PRAGMA ignore_check_constraints=OFF"));
    }
}

// Renews the attestation after a change. Without it an altered row would be refused for its stale
// hash and the rule under test would never be shown to matter.
LegacyAuthorityMeta attested(LegacyAuthorityMeta meta) {
    meta.attestation_sha256 = legacy_authority_attestation_hash(meta);
    return meta;
}

TEST(LegacyAuthorityMetaCheck, PristineRowAndItsBreakages) {
    struct Case {
        std::string name;
        LegacyAuthorityMeta meta;
        std::string overrides;
        std::string expected;
    };
    // Changes the fields first and attests afterwards, so the row is consistent with its hash and
    // only the changed facts can be at fault.
    auto with = [](auto change) {
        LegacyAuthorityMeta meta = pristine_meta();
        change(meta);
        return attested(meta);
    };
    using M = LegacyAuthorityMeta;
    // The third column acts after the attestation is computed and can hold values the struct
    // cannot, such as -1 or a malformed key. The row with both `history_complete = 2` and a bad
    // sequence pins the order: flags are judged before keys are parsed. Many faults share the
    // "internally inconsistent" message, so those rows prove refusal but not which comparison
    // caused it.
    const std::vector<Case> cases = {
        {"pristine", pristine_meta(), "", "ok"},
        {"high water 3 with count 2", with([](M& m) {
             // Ordinals run from 1 without gaps, so the highest ordinal and the number of rows
             // must agree; 3 against 2 means that a row is absent. The head is nonzero, as a chain
             // with rows requires.
             m.marker_predecessor_high_water = 3;
             m.marker_predecessor_count = 2;
             m.marker_predecessor_chain_head_sha256 = std::string(64, '1');
         }),
         "", corrupt_text("v14 metadata is internally inconsistent")},
        {"history_complete 2", pristine_meta(), "history_complete = 2",
         corrupt_text("v14 metadata discriminants are invalid")},
        {"retirement_frozen -1", pristine_meta(), "retirement_frozen = -1",
         corrupt_text("v14 metadata discriminants are invalid")},
        {"history_complete 2 before a bad key", pristine_meta(),
         "history_complete = 2, projected_through_sequence = 'x'",
         corrupt_text("v14 metadata discriminants are invalid")},
        {"event_count -1", pristine_meta(), "event_count = -1", corrupt_text("v14 event count is invalid")},
        {"marker count -1", pristine_meta(), "marker_predecessor_count = -1",
         corrupt_text("v14 marker predecessor count is invalid")},
        {"noncanonical projected sequence", pristine_meta(), "projected_through_sequence = '0000000000000000000x'",
         "corrupt legacy authority projected sequence durable state: invalid canonical u64 key"},
        {"noncanonical cutoff", with([](M& m) {
             // Both fields are set because the table refuses a cutoff without retirement. The
             // override then replaces only the text of the cutoff, so key parsing is what fails.
             m.retirement_frozen = true;
             m.cutoff_sequence = 5;
         }),
         "cutoff_sequence = '+0000000000000000005'",
         "corrupt legacy authority cutoff sequence durable state: invalid canonical u64 key"},
        {"retired projected past cutoff", with([](M& m) {
             // The projection has passed the cutoff, 6 against 5. Event count and head are set to
             // suit six events, which leaves the cutoff comparison as the reason for refusal.
             m.retirement_frozen = true;
             m.cutoff_sequence = 5;
             m.projected_through_sequence = 6;
             m.event_count = 6;
             m.event_chain_head_sha256 = std::string(64, '2');
         }),
         "", corrupt_text("v14 metadata is internally inconsistent")},
        {"retired projected at cutoff", with([](M& m) {
             // The same row with the projection at 5 passes, so the cutoff itself is still within
             // the permitted range.
             m.retirement_frozen = true;
             m.cutoff_sequence = 5;
             m.projected_through_sequence = 5;
             m.event_count = 5;
             m.event_chain_head_sha256 = std::string(64, '2');
         }),
         "", "ok"},
        {"cutoff without retirement", with([](M& m) { m.cutoff_sequence = 5; }), "",
         "sqlite"},  // the table refuses it; see below
        {"no events with a nonzero head", with([](M& m) { m.event_chain_head_sha256 = std::string(64, '2'); }), "",
         corrupt_text("v14 metadata is internally inconsistent")},
        {"nonzero root at ordinal 0",
         with([](M& m) { m.legacy_receipt_projection_cutoff_root_sha256 = kLegacyScope.substr(3); }), "",
         corrupt_text("v14 metadata is internally inconsistent")},
        {"stale attestation", pristine_meta(), "v9_attestation_sha256 = '" + std::string(64, '9') + "'",
         corrupt_text("v14 metadata is internally inconsistent")},
        {"upper-case head", with([](M& m) { m.event_chain_head_sha256 = std::string(64, 'A'); }), "",
         corrupt_text("v14 metadata is internally inconsistent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case keeps rows and overrides from leaking into the next one.
        Ledger ledger = ledger_at_14();
        // "sqlite" is a marker for this branch and is never compared with an outcome. The `meta`
        // of that case is not written; the branch starts from a pristine row and sets the cutoff
        // through an override.
        if (c.expected == "sqlite") {
            // The table itself keeps the cutoff and the retirement flag together;
            // written around that check, the verifier catches it.
            write_meta(ledger.db.get(), pristine_meta(), "cutoff_sequence = '00000000000000000005'");
            EXPECT_EQ(fx::outcome_text(verify_legacy_authority_meta(ledger.db.get())),
                      corrupt_text("v14 metadata is internally inconsistent"));
            continue;
        }
        write_meta(ledger.db.get(), c.meta, c.overrides);
        EXPECT_EQ(fx::outcome_text(verify_legacy_authority_meta(ledger.db.get())), c.expected);
    }
}

TEST(LegacyAuthorityMetaCheck, MissingRowAndCountsHashedAsKeys) {
    Ledger ledger = ledger_at_14();
    // A database at schema 14 starts without the metadata row, and its absence is reported as
    // corruption, not as an empty result.
    EXPECT_EQ(fx::outcome_text(verify_legacy_authority_meta(ledger.db.get())),
              corrupt_text("v14 metadata row is missing"));
    // Shows that a frozen store may have an incomplete history and a projection still behind its
    // cutoff, 0 against 4. Reading it back also exercises the one optional column with a value.
    LegacyAuthorityMeta retired = pristine_meta();
    retired.retirement_frozen = true;
    retired.cutoff_sequence = 4;
    retired.history_complete = false;
    retired = attested(retired);
    ASSERT_TRUE(insert_legacy_authority_meta(ledger.db.get(), retired));
    auto read = verify_legacy_authority_meta(ledger.db.get());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, retired);

    // Only the hash function is called here, so the row need not be consistent: three events with
    // a zero head would not verify. Setting just `event_count` makes its position in the hashed
    // list visible, as the other numbers are zero.
    LegacyAuthorityMeta meta = pristine_meta();
    meta.event_count = 3;
    meta.marker_predecessor_count = 0;
    // The order of the parts belongs to the format. Both counts enter as 20-digit keys although
    // the table holds them as integers, an absent cutoff enters as the word "none", and the flags
    // as "1" or "0". Changing any of these spellings would invalidate attestations already stored.
    const std::string expected =
        domain_sha256_hex("legacy-outbox-journal-authority-attestation-v1",
                          {kInstance, kLegacyLineage, "00000000000000000000", "none", "00000000000000000003", "1", "0",
                           kZeroSha, "00000000000000000000", "00000000000000000000", kZeroSha, "00000000000000000000",
                           kZeroSha, std::string(64, 'f')});
    EXPECT_EQ(legacy_authority_attestation_hash(meta), expected);
}

// ---------------------------------------------------------------------------
// Events

LegacyAuthorityEvent reserved_event(std::uint64_t sequence = 1) {
    // Builds a sealed event for meeting-1 that verifies on its own. The previous hash is zero
    // whatever the sequence, so a test that wants a linked later event must set the link and seal
    // again.
    LegacyAuthorityEvent event;
    event.reservation = reserved_authority();
    event.intent_id = intent_of("meeting-1", "session-1");
    // Text and hash are both derived from the struct, so the three reservation fields agree;
    // verification refuses an event in which one of them differs from the others.
    event.reservation_json = *canonical_reservation_authority_json(*event.reservation);
    event.reservation_sha256 = *reservation_authority_hash(*event.reservation);
    event.command_sha256 = std::string(64, '1');
    event.outcome_sha256 = std::string(64, '2');
    event.receipt_sha256 = std::string(64, '3');
    event.previous_event_sha256 = kZeroSha;
    event.sequence = sequence;
    // True even though the scope is empty: it is known that the reservation has none. That differs
    // from a mentioned event, where nothing is known about the scope.
    event.effective_scope_known = true;
    event.authority_state = LegacyAuthorityState::Reserved;
    // Sealing fills in the event hash from the fields together with the instance and lineage, so
    // it has to follow every assignment.
    return seal_legacy_authority_event(event, kInstance, kLegacyLineage);
}

// Starts from a reserved event and removes the struct, text and hash of the reservation together,
// because a mention may keep none of them. The command, outcome and receipt hashes stay, and the
// seal is renewed for the new content.
LegacyAuthorityEvent mentioned_event(std::uint64_t sequence = 1) {
    LegacyAuthorityEvent event = reserved_event(sequence);
    event.reservation.reset();
    event.reservation_json.reset();
    event.reservation_sha256.reset();
    event.effective_scope_known = false;
    event.authority_state = LegacyAuthorityState::Mentioned;
    return seal_legacy_authority_event(event, kInstance, kLegacyLineage);
}

TEST(LegacyAuthorityEventCheck, SingleEventRules) {
    struct Case {
        std::string name;
        LegacyAuthorityEvent event;
        std::string expected;
    };
    // Seals after the change, so the hash matches the altered event and the refusal must come from
    // the rule that the case names.
    auto resealed = [](LegacyAuthorityEvent event, auto change) {
        change(event);
        return seal_legacy_authority_event(event, kInstance, kLegacyLineage);
    };
    using E = LegacyAuthorityEvent;
    const std::string invalid = corrupt_text("v14 event identity, reservation, or hash is invalid");
    // Almost all faults share one message. The last row differs: the event is consistent in
    // itself, but its intent comes from meeting-9 while the reservation key names the intent of
    // meeting-1, so the error of the nested reservation check comes through unchanged.
    const std::vector<Case> cases = {
        {"reserved", reserved_event(), "ok"},
        {"mentioned", mentioned_event(), "ok"},
        {"mentioned with reservation hash",
         resealed(mentioned_event(), [](E& e) { e.reservation_sha256 = std::string(64, '4'); }), invalid},
        {"reserved without known scope", resealed(reserved_event(), [](E& e) { e.effective_scope_known = false; }),
         invalid},
        {"reserved marked mentioned",
         resealed(reserved_event(), [](E& e) { e.authority_state = LegacyAuthorityState::Mentioned; }), invalid},
        {"sequence 0", resealed(reserved_event(), [](E& e) { e.sequence = 0; }), invalid},
        {"scope differs from reservation",
         resealed(reserved_event(), [](E& e) { e.effective_originating_scope = kLegacyScope; }), invalid},
        {"noncanonical reservation text",
         resealed(reserved_event(), [](E& e) { e.reservation_json = *e.reservation_json + " "; }), invalid},
        {"stale reservation hash",
         resealed(reserved_event(), [](E& e) { e.reservation_sha256 = std::string(64, '4'); }), invalid},
        {"upper-case command hash", resealed(reserved_event(), [](E& e) { e.command_sha256 = std::string(64, 'A'); }),
         invalid},
        {"stale event hash",
         [] {
             // Deliberately returned without sealing. The previous hash changes while the event
             // hash still covers the old one, which proves that the link to the preceding event is
             // part of the hashed content.
             E e = reserved_event();
             e.previous_event_sha256 = std::string(64, '5');
             return e;
         }(),
         invalid},
        {"reservation of another intent",
         resealed(reserved_event(), [](E& e) { e.intent_id = intent_of("meeting-9", "session-1"); }),
         corrupt_text("reservation authority is malformed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fx::outcome_text(verify_legacy_authority_event(c.event, kInstance, kLegacyLineage)), c.expected);
    }
    // The hash covers the store identity it was sealed with.
    EXPECT_FALSE(verify_legacy_authority_event(reserved_event(), kInstance, std::string(64, '6')));
}

TEST(LegacyAuthorityEventRows, InsertReadBackAndReaderFailures) {
    Ledger ledger = ledger_at_14();
    sqlite3* db = ledger.db.get();
    const LegacyAuthorityEvent first = reserved_event(1);
    // Put under the first event's intent so that one intent has two events, then sealed again
    // because intent and link changed after the helper had sealed it.
    LegacyAuthorityEvent second = mentioned_event(2);
    second.intent_id = first.intent_id;
    second.previous_event_sha256 = first.event_sha256;
    second = seal_legacy_authority_event(second, kInstance, kLegacyLineage);
    ASSERT_TRUE(insert_legacy_authority_event(db, first));
    ASSERT_TRUE(insert_legacy_authority_event(db, second));

    auto all = read_legacy_authority_events(db, 1025);
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, (std::vector<LegacyAuthorityEvent>{first, second}));
    // The last argument is an upper bound on the sequence. With 1 the lookup finds the first event
    // although a later one exists; with 9 it finds the event at sequence 2, so the bound need not
    // match a row.
    auto latest = read_latest_legacy_authority_event(db, first.intent_id, 1);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, first);
    latest = read_latest_legacy_authority_event(db, first.intent_id, 9);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, second);
    latest = read_latest_legacy_authority_event(db, kZeroSha, 9);
    ASSERT_TRUE(latest);
    // An intent without events is a successful read with an empty value, so callers must test both
    // the result and the optional inside it.
    EXPECT_FALSE(*latest);

    struct Case {
        std::string name;
        std::string update;
        int column;
        std::string message;
    };
    // Column numbers count from 0 in the order the reader selects, so moving a column means
    // changing them here too. The last case cuts the closing brace from the stored JSON and
    // appends `,"x":1}`, which stays well-formed and fails only for the unknown key.
    const std::vector<Case> cases = {
        {"scope discriminant 2", "effective_scope_known = 2", 8, "invalid effective scope discriminant"},
        {"scope discriminant -1", "effective_scope_known = -1", 8, "invalid effective scope discriminant"},
        {"bad scope", "effective_originating_scope = 'v1:" + std::string(64, 'C') + "'", 9,
         "invalid auth_scope_fingerprint"},
        {"bad sequence", "sequence = '0000000000000000000x'", 0, "invalid canonical u64 key"},
        {"bad intent", "intent_id = '" + std::string(64, 'G') + "'", 1, ""},
        {"bad state", "authority_state = 'Reserved'", 2, corrupt_text("event authority state is invalid")},
        {"extra reservation key",
         "reservation_json = substr(reservation_json, 1, length(reservation_json) - 1) || ',\"x\":1}'", 3,
         "unknown field `x`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger fresh = ledger_at_14();
        ASSERT_TRUE(insert_legacy_authority_event(fresh.db.get(), first));
        // Left on for the rest of the case, because the database is discarded at the end of the
        // iteration. The update below needs no WHERE clause, as the table holds one row.
        ASSERT_TRUE(fx::exec(fresh.db.get(), "PRAGMA ignore_check_constraints=ON"));
        ASSERT_TRUE(fx::exec(fresh.db.get(), "UPDATE outbox_legacy_intent_authority_events SET " + c.update));
        auto read = read_legacy_authority_events(fresh.db.get(), 1025);
        ASSERT_FALSE(read);
        // Values that SQLite returned without trouble but that fail to decode are still reported
        // as SQL errors, carrying the column at fault; a caller cannot take this kind to mean that
        // a statement failed.
        ASSERT_EQ(read.error().kind(), StoreErrorKind::Sql);
        const SqlError* sql = read.error().sql_error();
        ASSERT_NE(sql, nullptr);
        EXPECT_EQ(sql->column, c.column);
        EXPECT_NE(read.error().message().find(c.message), std::string::npos) << read.error().message();
    }
}

// ---------------------------------------------------------------------------
// Marker predecessors

MarkerPredecessor predecessor(std::uint64_t ordinal, std::string_view meeting, std::string previous,
                              std::uint64_t revision = 7) {
    // Builds one sealed link of the predecessor chain. Reservation, text, both digests and intent
    // all come from the same meeting, so a row is valid alone and only its ordinal, link and
    // revision decide whether it fits a chain.
    MarkerPredecessor p;
    p.reservation = tokenless_authority(meeting);
    // The session must be the default one of `tokenless_authority`, because the reservation was
    // built with it; another value would give an id that the facts do not derive.
    p.intent_id = intent_of(meeting, "legacy-session");
    p.reservation_json = *canonical_reservation_authority_json(p.reservation);
    p.reservation_sha256 = *reservation_authority_hash(p.reservation);
    p.marker_prefix_sha256 = *p.reservation.marker_prefix_sha256;
    p.introduced_materialized_revision = revision;
    p.introduced_materialized_sha256 = std::string(64, 'e');
    p.previous_predecessor_sha256 = std::move(previous);
    p.predecessor_ordinal = ordinal;
    // Computed once the link and the ordinal are in place. The following row must carry this value
    // as its previous hash, so rows have to be built in chain order.
    p.predecessor_sha256 = marker_predecessor_hash(p, kInstance, kLegacyLineage);
    return p;
}

void insert_predecessor(sqlite3* db, const MarkerPredecessor& p) {
    // Positional like the metadata insert, so the order must match the table. Ordinal and revision
    // are written as 20-digit keys.
    const std::string sql =
        "INSERT INTO outbox_legacy_marker_predecessors VALUES ('" + format_u64_key(p.predecessor_ordinal) + "', '" +
        p.intent_id + "', '" + p.reservation_json + "', '" + p.reservation_sha256 + "', '" + p.marker_prefix_sha256 +
        "', '" + format_u64_key(p.introduced_materialized_revision) + "', '" + p.introduced_materialized_sha256 +
        "', '" + p.previous_predecessor_sha256 + "', '" + p.predecessor_sha256 + "')";
    ASSERT_TRUE(fx::exec(db, sql)) << sql;
}

// Uses one number for both high water and count, since a chain without gaps that starts at 1 has
// as many rows as its last ordinal.
LegacyAuthorityMeta meta_with_chain(std::uint64_t count, const std::string& head) {
    LegacyAuthorityMeta meta = pristine_meta();
    meta.marker_predecessor_high_water = count;
    meta.marker_predecessor_count = count;
    meta.marker_predecessor_chain_head_sha256 = head;
    return attested(meta);
}

TEST(MarkerPredecessorChain, ChainRules) {
    const MarkerPredecessor one = predecessor(1, "legacy-a", kZeroSha);
    const MarkerPredecessor two = predecessor(2, "legacy-b", one.predecessor_sha256);
    // Correctly linked and hashed but numbered 3 after 1, so the gap is its only fault.
    const MarkerPredecessor three_after_one = predecessor(3, "legacy-b", one.predecessor_sha256);
    struct Case {
        std::string name;
        std::vector<MarkerPredecessor> rows;
        LegacyAuthorityMeta meta;
        std::string expected;
    };
    // Each faulty chain comes with metadata that hides the other rules. For ordinals 1 and 3 the
    // count is 2 and the head is the hash of the last row, so neither the cardinality nor the head
    // check can answer and the discontinuity must. The broken link works the same way: its second
    // row is hashed properly, but over a zero previous hash instead of the first row's hash.
    const std::vector<Case> cases = {
        {"empty", {}, pristine_meta(), "ok"},
        {"two linked", {one, two}, meta_with_chain(2, two.predecessor_sha256), "ok"},
        {"ordinals 1, 3",
         {one, three_after_one},
         meta_with_chain(2, three_after_one.predecessor_sha256),
         corrupt_text("marker predecessor chain is discontinuous or ambiguous")},
        {"count disagrees",
         {one, two},
         meta_with_chain(1, one.predecessor_sha256),
         corrupt_text("marker predecessor cardinality disagrees with metadata")},
        {"head disagrees",
         {one, two},
         meta_with_chain(2, one.predecessor_sha256),
         corrupt_text("marker predecessor chain head disagrees with metadata")},
        {"broken link",
         {one, predecessor(2, "legacy-b", kZeroSha)},
         meta_with_chain(2, predecessor(2, "legacy-b", kZeroSha).predecessor_sha256),
         corrupt_text("marker predecessor chain is discontinuous or ambiguous")},
        {"introduced after the materialization",
         {predecessor(1, "legacy-a", kZeroSha, 9)},
         meta_with_chain(1, predecessor(1, "legacy-a", kZeroSha, 9).predecessor_sha256),
         corrupt_text("marker predecessor is not bound to a prior materialized state")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger ledger = ledger_at_14();
        for (const auto& row : c.rows) insert_predecessor(ledger.db.get(), row);
        // The metadata goes in as an argument and is not stored, so the chain is judged against
        // exactly these numbers.
        auto result = verify_marker_predecessors(ledger.db.get(), c.meta, ledger.journal);
        EXPECT_EQ(fx::outcome_text(result), c.expected);
        if (result) {
            // On success the verified rows are returned, so the size shows that none was dropped;
            // the empty chain returns zero rows.
            EXPECT_EQ(result->size(), c.rows.size());
        }
    }
}

TEST(MarkerPredecessorChain, SingleRowAndLatestRules) {
    const MarkerPredecessor one = predecessor(1, "legacy-a", kZeroSha);
    const LegacyAuthorityMeta meta = meta_with_chain(1, one.predecessor_sha256);
    // Hashes the row again unless told otherwise. Passing false for the changed link leaves the
    // old hash in place, which shows that the previous hash is covered by the row's own hash.
    auto changed = [&](auto change, bool rehash = true) {
        MarkerPredecessor p = one;
        change(p);
        if (rehash) p.predecessor_sha256 = marker_predecessor_hash(p, kInstance, kLegacyLineage);
        return p;
    };
    using P = MarkerPredecessor;
    const std::string invalid = corrupt_text("marker predecessor identity or hash is invalid");
    const std::vector<std::pair<P, std::string>> cases = {
        {one, "ok"},
        {changed([](P& p) { p.predecessor_ordinal = 0; }), invalid},
        {changed([](P& p) { p.marker_prefix_sha256 = std::string(64, '7'); }), invalid},
        {changed([](P& p) { p.introduced_materialized_revision = 0; }), invalid},
        {changed([](P& p) { p.reservation_sha256 = std::string(64, '7'); }), invalid},
        {changed([](P& p) { p.reservation_json += " "; }), invalid},
        {changed([](P& p) { p.previous_predecessor_sha256 = std::string(64, '7'); }, false), invalid},
        {changed([](P& p) {
             // Same meeting and session, hence the same intent, and matching text and hashes, but
             // a version 1 reservation. It is refused all the same, because a predecessor has to
             // rest on a tokenless reservation.
             p.reservation = reserved_authority("legacy-a", "legacy-session");
             p.reservation_json = *canonical_reservation_authority_json(p.reservation);
             p.reservation_sha256 = *reservation_authority_hash(p.reservation);
         }),
         invalid},
    };
    for (const auto& [row, expected] : cases) {
        EXPECT_EQ(fx::outcome_text(verify_marker_predecessor(row, meta)), expected);
    }

    // The rule has two branches. A row introduced at revision 7 is prior state for a journal at 8,
    // and the digests are then not compared, as they differ here. At equal revisions the digests
    // must match, so the second check fails until the journal takes over the row's digest.
    OutboxJournalMeta journal;
    journal.materialized_revision = 8;
    journal.materialized_sha256 = std::string(64, '8');
    EXPECT_TRUE(check_marker_predecessor_materialization(one, journal));
    journal.materialized_revision = 7;
    EXPECT_EQ(fx::outcome_text(check_marker_predecessor_materialization(one, journal)),
              corrupt_text("marker predecessor is not bound to a prior materialized state"));
    journal.materialized_sha256 = one.introduced_materialized_sha256;
    EXPECT_TRUE(check_marker_predecessor_materialization(one, journal));

    Ledger ledger = ledger_at_14();
    // With a high water of zero the missing row is expected and passes; the same empty table is
    // refused once the metadata claims one predecessor.
    EXPECT_TRUE(verify_latest_marker_predecessor(ledger.db.get(), pristine_meta()));
    EXPECT_EQ(fx::outcome_text(verify_latest_marker_predecessor(ledger.db.get(), meta)),
              corrupt_text("latest marker predecessor row is missing"));
    insert_predecessor(ledger.db.get(), one);
    EXPECT_TRUE(verify_latest_marker_predecessor(ledger.db.get(), meta));
    // The stored row is valid, and the metadata is attested over the wrong head, so the comparison
    // between the two is what fails.
    EXPECT_EQ(
        fx::outcome_text(verify_latest_marker_predecessor(ledger.db.get(), meta_with_chain(1, std::string(64, '7')))),
        corrupt_text("marker predecessor chain head disagrees with metadata"));
    auto by_intent = read_marker_predecessor_by_intent(ledger.db.get(), one.intent_id);
    ASSERT_TRUE(by_intent);
    EXPECT_EQ(*by_intent, one);
}

// ---------------------------------------------------------------------------
// Binding to the materialized outbox

TEST(FixedKeyIndex, OnlyTheSpacingMayDiffer) {
    // Runs of white space count as a single space, including tabs, line breaks, the no-break space
    // (C2 A0) and the ideographic space (E3 80 80), and a trailing break is ignored. White space
    // is not removed altogether: `intent_id,sequence` without the space is refused. Letter case
    // must match exactly, and so must the descending order.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"CREATE INDEX outbox_legacy_intent_authority_intent_sequence ON "
         "outbox_legacy_intent_authority_events(intent_id, sequence DESC)",
         true},
        {"CREATE\tINDEX   outbox_legacy_intent_authority_intent_sequence\r\n ON\xC2\xA0"
         "outbox_legacy_intent_authority_events(intent_id,\xE3\x80\x80sequence DESC)\n",
         true},
        {"CREATE INDEX outbox_legacy_intent_authority_intent_sequence ON "
         "outbox_legacy_intent_authority_events(intent_id, sequence ASC)",
         false},
        {"create index outbox_legacy_intent_authority_intent_sequence ON "
         "outbox_legacy_intent_authority_events(intent_id, sequence DESC)",
         false},
        {"CREATE INDEX outbox_legacy_intent_authority_intent_sequence ON "
         "outbox_legacy_intent_authority_events(intent_id,sequence DESC)",
         false},
    };
    for (const auto& [sql, passes] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(is_fixed_key_index_sql(sql), passes);
    }

    // The schema at 14 already contains the accepted index. Dropping it and then creating an
    // ascending one under the same name give the same message, so the check looks at the
    // definition and not just at the name.
    Ledger ledger = ledger_at_14();
    EXPECT_TRUE(check_fixed_key_index(ledger.db.get()));
    ASSERT_TRUE(fx::exec(ledger.db.get(), "DROP INDEX outbox_legacy_intent_authority_intent_sequence"));
    EXPECT_EQ(fx::outcome_text(check_fixed_key_index(ledger.db.get())),
              corrupt_text("v14 fixed-key intent index is missing or noncanonical"));
    ASSERT_TRUE(fx::exec(ledger.db.get(),
                         "CREATE INDEX outbox_legacy_intent_authority_intent_sequence ON "
                         "outbox_legacy_intent_authority_events(intent_id, sequence ASC)"));
    EXPECT_EQ(fx::outcome_text(check_fixed_key_index(ledger.db.get())),
              corrupt_text("v14 fixed-key intent index is missing or noncanonical"));
}

TEST(MaterializedMarkerScope, IdentityAndPostMarkerScope) {
    const LegacyOutboxReservationAuthority predecessor_reservation = tokenless_authority();
    const std::string intent = intent_of("legacy-meeting", "legacy-session");
    // Each marker is a copy of the predecessor's reservation with one change, so a case differs
    // from the predecessor in exactly that field.
    auto marker_with = [&](auto change) {
        LegacyOutboxReservationAuthority a = predecessor_reservation;
        change(a);
        return a;
    };
    using A = LegacyOutboxReservationAuthority;

    // An event of the intent that attached kScope to the tokenless reservation.
    auto attachment = [&](std::string_view scope) {
        // Sets the scope in the reservation and in the event alike, because an event whose scope
        // differs from its reservation is not valid. Text and hash are taken after the scope is
        // set, so they cover it.
        LegacyAuthorityEvent event;
        event.intent_id = intent;
        event.reservation = marker_with([&](A& a) { a.effective_originating_scope = std::string(scope); });
        event.reservation_json = *canonical_reservation_authority_json(*event.reservation);
        event.reservation_sha256 = *reservation_authority_hash(*event.reservation);
        event.command_sha256 = std::string(64, '1');
        event.outcome_sha256 = std::string(64, '2');
        event.receipt_sha256 = std::string(64, '3');
        event.previous_event_sha256 = kZeroSha;
        event.sequence = 1;
        event.effective_scope_known = true;
        event.effective_originating_scope = std::string(scope);
        event.authority_state = LegacyAuthorityState::Reserved;
        return seal_legacy_authority_event(event, kInstance, kLegacyLineage);
    };
    // Brings the event at sequence 1 within the projected range, where the pristine value 0 would
    // leave it outside. The attestation is not renewed, and this check does not ask for it: the
    // accepted cases pass with the old one.
    LegacyAuthorityMeta through_one = pristine_meta();
    through_one.projected_through_sequence = 1;

    struct Case {
        std::string name;
        A marker;
        std::optional<LegacyAuthorityEvent> event;
        std::string expected;
    };
    const std::string identity =
        corrupt_text("materialized marker identity disagrees with its independent predecessor");
    // A materialized marker may differ from its predecessor in the scope alone; digest, version
    // and creation time must be identical. A scope added later needs an event that attached that
    // very scope. Without an event the authority is lacking, and with an event for another scope
    // the refusal says that the scope does not descend from it.
    const std::vector<Case> cases = {
        {"same scope", predecessor_reservation, {}, "ok"},
        {"other marker digest", marker_with([](A& a) { a.marker_prefix_sha256 = std::string(64, '7'); }), {}, identity},
        {"version 1 marker", marker_with([](A& a) { a.version = 1; }), {}, identity},
        {"other created_at", marker_with([](A& a) { a.created_at = "2024-01-02T12:00:00Z"; }), {}, identity},
        {"scope without attachment",
         marker_with([](A& a) { a.effective_originating_scope = kLegacyScope; }),
         {},
         corrupt_text("post-marker scope lacks its exact v14 attachment authority")},
        {"scope with its attachment", marker_with([](A& a) { a.effective_originating_scope = kLegacyScope; }),
         attachment(kLegacyScope), "ok"},
        {"scope with another attachment", marker_with([](A& a) { a.effective_originating_scope = kLegacyScope; }),
         attachment("v1:" + std::string(64, 'e')),
         corrupt_text("post-marker scope does not descend from one exact attachment event")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger ledger = ledger_at_14();
        // Cases without an event run against an empty event table, which is how the missing
        // attachment arises.
        if (c.event) {
            ASSERT_TRUE(insert_legacy_authority_event(ledger.db.get(), *c.event));
        }
        EXPECT_EQ(fx::outcome_text(check_materialized_marker_scope(ledger.db.get(), through_one, intent,
                                                                   predecessor_reservation, c.marker)),
                  c.expected);
    }
}

TEST(MaterializedMarker, MarkerWithoutPredecessorIsAReconciliationMismatch) {
    Ledger ledger = ledger_at_14();
    // The metadata row has to exist, or its absence would be the failure reported instead of the
    // missing predecessor.
    write_meta(ledger.db.get(), pristine_meta());
    auto result = verify_materialized_marker(ledger.db.get(), ledger.journal, outbox::OutboxState::empty(),
                                             intent_of("legacy-meeting", "legacy-session"));
    ASSERT_FALSE(result);
    // The error kind is compared here, not the text: a marker unknown to the predecessor table is
    // a mismatch between two sources, and callers can tell it apart from corrupt durable state.
    EXPECT_EQ(result.error().kind(), StoreErrorKind::LegacyOutboxReconciliationMismatch);
}

}  // namespace
}  // namespace norvalis::store
