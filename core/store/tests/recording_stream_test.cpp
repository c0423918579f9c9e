/*
 * Checks the life of a recording's row: which states are valid, which saves may follow a stored
 * one, what the special writes change and what the reads return. A state is validated by itself
 * first and compared with the stored row inside the write, and the tests tell the two apart by the
 * result and by the event names collected in an `EventTrail`. Policy bits are set in memory and
 * reach the policy row only with a write that commits. Tests that look at the WAL or need a second
 * connection open a file in a scratch directory, and raw SQL brings the store into conditions that
 * a save would not produce.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "norvalis/store/open_store.hpp"
#include "recording_stream_fixture.hpp"

namespace norvalis::store::recording_stream::test {
namespace {

using store::open_test::EventTrail;
using store::open_test::exec_ok;
using store::open_test::scalar;

// Lane cursors must stay below this value: 2^53 - 1 passes and 2^53 is refused.
constexpr std::uint64_t k2p53 = 9'007'199'254'740'992;
// One more than SQLite's signed 64-bit integer can hold, yet a good `std::uint64_t`, so a state
// can be valid and still fail when it is written. The suffix is needed because the literal does
// not fit `long long`.
constexpr std::uint64_t k2p63 = 9'223'372'036'854'775'808ULL;

// Phase and failure are set together because the phase decides which failures are allowed:
// "journal_unavailable" is refused on a streaming row and passes on a blocked one.
RecordingStreamState with_failure(RecordingStreamState s, DeliveryPhase phase, const char* failure) {
    s.delivery_phase = phase;
    s.recovery_failure = failure;
    return s;
}

// Delivered without an end call: only a receipt that verifies may end it.
RecordingStreamState receipted(const char* meeting) {
    // Has no end-call time, unlike `delivered` in the fixture. The receipt must then name the
    // row's own meeting: "m-1" passes, while "m-2" is refused as "recording_timestamps", because
    // nothing else accounts for the missing end call.
    RecordingStreamState s = stopped(streaming());
    s.delivery_phase = DeliveryPhase::Delivered;
    s.terminal_receipt_json =
        std::string(R"({"meetingId":")") + meeting + R"(","mediaId":"media_1~part-2","workflowId":"wf-1"})";
    return s;
}

TEST(RecordingStreamValidation, EachReasonWithAPassingNeighbour) {
    using Mutate = std::function<void(RecordingStreamState&)>;
    struct Case {
        const char* name;
        RecordingStreamState state;
        const char* reason;  // "" passes
    };
    // Takes the state by value, so `live` stays as it is and one change does not leak into the
    // next case.
    const auto from = [](RecordingStreamState s, const Mutate& mutate) {
        mutate(s);
        return s;
    };
    const RecordingStreamState live = streaming();
    // The reason names a group of rules rather than a field: recovery failures that break a rule
    // come back as "terminal_receipt" too. Of the status values tried, 0, 100 and 599 pass while
    // 99 and 600 do not, and a leading plus sign is accepted. "v1:t:create:http:500:1:x" splits at
    // the colons into seven fields, one more than a code has.
    const Case cases[] = {
        {"bound and streaming", live, ""},
        {"empty id", from(live, [](auto& s) { s.recording_id.clear(); }), "recording_identity"},
        {"journal with a slash", from(live, [](auto& s) { s.journal_name = "a/b"; }), "journal_name"},
        {"journal ..", from(live, [](auto& s) { s.journal_name = ".."; }), "journal_name"},
        {"stopped without an end time", from(live, [](auto& s) { s.capture_phase = CapturePhase::Stopped; }),
         "recording_timestamps"},
        {"stopped with an end time", stopped(live), ""},
        {"end call while capturing", from(live, [](auto& s) { s.stream_end_called_at = "t"; }), "recording_timestamps"},
        {"delivered after the end call without a receipt",
         from(stopped(live),
              [](auto& s) {
                  // The row is stopped and has its end-call time, so the times are in order and
                  // the missing receipt is what gets reported.
                  s.delivery_phase = DeliveryPhase::Delivered;
                  s.stream_end_called_at = "t";
              }),
         "terminal_receipt"},
        {"delivered without an end call, receipt of this meeting", receipted("m-1"), ""},
        {"delivered without an end call, receipt of another meeting", receipted("m-2"), "recording_timestamps"},
        {"empty create key", from(live, [](auto& s) { s.create_idempotency_key.clear(); }), "create_idempotency_key"},
        {"unknown platform", from(live, [](auto& s) { s.device_platform = "linux"; }), "recording_metadata"},
        {"calendar event without account", from(live, [](auto& s) { s.calendar_event_id = "e"; }),
         "recording_metadata"},
        {"calendar of another account",
         from(live,
              [](auto& s) {
                  // The calendar fields are set as a complete group. An event without an account
                  // is refused with the same reason, so a partial group would not show that the
                  // other account matters.
                  s.calendar_account_id = "acct-2";
                  s.calendar_event_id = "e";
                  s.calendar_occurrence_start = "o";
              }),
         "recording_metadata"},
        {"generation 0", from(live, [](auto& s) { s.hosted_account_generation = 0; }), "hosted_identity"},
        {"upper-case fingerprint",
         from(live, [](auto& s) { s.hosted_scope_fingerprint = "v1:" + std::string(64, 'A'); }), "hosted_identity"},
        {"session without meeting", from(live, [](auto& s) { s.meeting_id.reset(); }), "hosted_identity"},
        {"lane at 2^53", from(live, [](auto& s) { s.system.sample_cursor = k2p53; }), "source_cursors"},
        {"lane at 2^53 - 1", from(live, [](auto& s) { s.system.sample_cursor = k2p53 - 1; }), ""},
        {"updated at 2^63 (refused only when bound)", from(live, [](auto& s) { s.updated_at_ms = k2p63; }), ""},
        {"cleanup pending without receipt", from(live, [](auto& s) { s.journal_cleanup_pending = true; }),
         "terminal_receipt"},
        {"finalization_attempt_0", with_failure(live, DeliveryPhase::Streaming, "finalization_attempt_0"),
         "terminal_receipt"},
        {"finalization_attempt_10000", with_failure(live, DeliveryPhase::Streaming, "finalization_attempt_10000"),
         "terminal_receipt"},
        {"finalization_attempt_+7", with_failure(live, DeliveryPhase::Streaming, "finalization_attempt_+7"), ""},
        {"finalization attempt without a session",
         with_failure(capturing(), DeliveryPhase::CreatingStream, "finalization_attempt_1"), "terminal_receipt"},
        {"code status 0", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:http:0:1"), ""},
        {"code status 100", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:http:100:1"), ""},
        {"code status 599", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:http:599:1"), ""},
        {"code status +200", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:http:+200:1"), ""},
        {"code status 99", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:http:99:1"), "terminal_receipt"},
        {"code status 600", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:http:600:1"), "terminal_receipt"},
        {"code with a seventh field", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:http:500:1:x"),
         "terminal_receipt"},
        {"code of an unknown kind", with_failure(live, DeliveryPhase::Streaming, "v1:t:create:dns:0:1"),
         "terminal_receipt"},
        {"p on a streaming row", with_failure(live, DeliveryPhase::Streaming, "v1:p:create:http:409:2"),
         "terminal_receipt"},
        {"p on a blocked row", with_failure(live, DeliveryPhase::Blocked, "v1:p:create:http:409:2"), ""},
        {"retried t without a session", with_failure(capturing(), DeliveryPhase::Blocked, "v1:t:create:timeout:0:3"),
         "terminal_receipt"},
        {"first t without a session", with_failure(capturing(), DeliveryPhase::Blocked, "v1:t:create:timeout:0:0"), ""},
        {"bare word on a streaming row", with_failure(live, DeliveryPhase::Streaming, "journal_unavailable"),
         "terminal_receipt"},
        {"bare word on a blocked row", with_failure(live, DeliveryPhase::Blocked, "journal_unavailable"), ""},
        {"processing outcome before delivery", with_failure(live, DeliveryPhase::Streaming, "processing_failed"),
         "terminal_receipt"},
        {"processing outcome once delivered",
         from(receipted("m-1"), [](auto& s) { s.recovery_failure = "processing_failed"; }), ""},
        {"streaming without a binding", from(capturing(), [](auto& s) { s.delivery_phase = DeliveryPhase::Streaming; }),
         "hosted_delivery_phase"},
    };
    for (const auto& c : cases) {
        // `outcome` turns success into "" and an invalid state into its reason, so one comparison
        // serves passing and failing cases.
        EXPECT_EQ(outcome(validate_recording_stream_state(c.state)), c.reason) << c.name;
    }
}

TEST(RecordingStreamReceipts, VerifiedReceiptAndCompletedMeeting) {
    const RecordingStreamState accepted = receipted("m-1");
    const auto receipt = verified_terminal_receipt(accepted);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->media_id, "media_1~part-2");
    EXPECT_EQ(completed_meeting_id(accepted), "m-1");

    // Delivered through the end call, with the end answer as receipt: the row's own meeting.
    EXPECT_EQ(completed_meeting_id(delivered("rec-2", 5)), "m-1");
    // This row has meeting "m-1" as well, but it is not delivered, so the meeting does not count
    // as completed.
    EXPECT_EQ(completed_meeting_id(streaming()), std::nullopt);

    struct Media {
        const char* text;
        bool valid;
    };
    // A tilde may join two non-empty parts, once: "media_1~part-2" passes, while "a~b~c", "~b" and
    // "a~" do not. Dashes and underscores are fine inside a part, but "-a" shows that an id may
    // not start with a dash.
    const Media media[] = {
        {"media_1~part-2", true}, {"a-b_c", true}, {"a~b~c", false}, {"~b", false}, {"a~", false}, {"-a", false},
        {"a.b", false},           {"", false}};
    for (const auto& m : media) EXPECT_EQ(is_valid_media_id(m.text), m.valid) << m.text;
    // The meeting is the row's own in both calls, so it cannot be the cause of the refusal. The
    // workflow id has a dot in the first call and is empty in the second.
    EXPECT_FALSE(receipt_matches_stream(accepted, "m-1", "media_1", "wf.1"));
    EXPECT_FALSE(receipt_matches_stream(accepted, "m-1", "media_1", ""));
}

TEST(RecordingStreamSave, BackwardMovesAreRefusedAndCounted) {
    using Mutate = std::function<void(RecordingStreamState&)>;
    struct Case {
        const char* name;
        RecordingStreamState stored;
        Mutate change;
    };
    const RecordingStreamState live = streaming();
    const Case cases[] = {
        {"lower lane sequence", live, [](auto& s) { s.microphone.next_sequence -= 1; }},
        {"lower sample cursor", live, [](auto& s) { s.system.sample_cursor -= 1; }},
        {"fewer durable bytes", live, [](auto& s) { s.journal_durable_bytes -= 1; }},
        {"older update", live, [](auto& s) { s.updated_at_ms -= 1; }},
        {"other epoch", live, [](auto& s) { s.recording_epoch = "rec-1-ep-2"; }},
        {"other title", live, [](auto& s) { s.title = "Renamed"; }},
        {"cleared meeting", live,
         [](auto& s) {
             // A row without a binding cannot be streaming, and a session without a meeting is
             // invalid. The phase therefore changes and the binding fields go together, or
             // validation would refuse the state before the comparison with the stored row.
             s.delivery_phase = DeliveryPhase::WaitingForAuth;
             s.meeting_id.reset();
             s.stream_session_id.reset();
             s.stream_created_at.reset();
             s.hosted_account_id.reset();
             s.hosted_scope_fingerprint.reset();
             s.hosted_account_generation.reset();
         }},
        {"capturing after stopped", stopped(live),
         [](auto& s) {
             // The end time is cleared along with the phase, so that the state is a valid
             // capturing row and only the step back from stopped is wrong.
             s.capture_phase = CapturePhase::Capturing;
             s.recording_ended_at.reset();
         }},
        {"leaving delivered", delivered("rec-1", 3000),
         [](auto& s) {
             // The receipt goes with the delivered phase, while the end-call time stays, leaving a
             // valid row that was finalizing.
             s.delivery_phase = DeliveryPhase::Finalizing;
             s.terminal_receipt_json.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, since several cases share the id "rec-1" and an earlier row
        // would take part in the comparison.
        CoreStore store = memory_store();
        ASSERT_TRUE(save_recording_stream(store, c.stored));
        RecordingStreamState next = c.stored;
        c.change(next);
        // The precondition of the whole table: the state is valid alone, so a refusal can only
        // come from what is stored.
        ASSERT_TRUE(validate_recording_stream_state(next));

        EventTrail trail;
        const auto saved = save_recording_stream(store, next, trail);
        ASSERT_FALSE(saved);
        // A refused move shows up as a write that matched no row. The caller gets no reason for
        // it, in contrast to an invalid state.
        EXPECT_TRUE(is_no_row(saved.error())) << saved.error();
        EXPECT_EQ(load_recording_stream(store, c.stored.recording_id).value(), c.stored);
        // The first save was made without the trail, so these two events belong to the refused
        // one.
        EXPECT_EQ(trail.names(), (std::vector<std::string>{"sqlcipher-write-attempt", "sqlcipher-write-failed"}));
    }
}

TEST(RecordingStreamSave, ForwardMovesIdenticalSavesAndRefusalsBeforeTheWrite) {
    CoreStore store = memory_store();
    EventTrail trail;
    ASSERT_TRUE(save_recording_stream(store, capturing(), trail));
    // Same id, epoch, journal and title as `capturing()`, with the time going from 1000 to 2000,
    // so this save moves the stored row forward and does not replace it with another recording.
    RecordingStreamState s = streaming();
    s.recovery_failure = "v1:t:audio:offline:0:1";
    ASSERT_TRUE(save_recording_stream(store, s, trail));
    ASSERT_TRUE(save_recording_stream(store, s, trail));  // identical: every condition holds
    // Delivery may go back to waiting while the binding stays; the failure may be cleared.
    s.delivery_phase = DeliveryPhase::WaitingForAuth;
    s.recovery_failure.reset();
    ASSERT_TRUE(save_recording_stream(store, s, trail));
    EXPECT_EQ(load_recording_stream(store, "rec-1").value(), s);
    // Four accepted saves, each with an attempt and a success, make eight events. The identical
    // save counts like the others.
    EXPECT_EQ(trail.names().size(), 8u);
    EXPECT_EQ(trail.names().back(), "sqlcipher-write-succeeded");

    // A refused state touches nothing and counts nothing.
    trail.events.clear();
    RecordingStreamState invalid = s;
    // Validation runs before the attempt is counted, which is why the trail stays empty here and
    // not in the next case.
    invalid.hosted_account_generation = 0;
    EXPECT_EQ(outcome(save_recording_stream(store, invalid, trail)), "hosted_identity");
    EXPECT_TRUE(trail.events.empty());

    // A valid state whose time does not fit SQLite's integer fails inside the write.
    RecordingStreamState late = s;
    // Passes validation and fails once the value has to be stored, so an attempt and a failure are
    // counted although the reason reads like a validation reason. The row keeps its old time.
    late.updated_at_ms = k2p63;
    EXPECT_EQ(outcome(save_recording_stream(store, late, trail)), "sqlite_integer");
    EXPECT_EQ(trail.names(), (std::vector<std::string>{"sqlcipher-write-attempt", "sqlcipher-write-failed"}));
    EXPECT_EQ(load_recording_stream(store, "rec-1").value(), s);

    // Another row may not take this row's session.
    RecordingStreamState other = streaming("rec-2", "s-1");
    const auto clash = save_recording_stream(store, other);
    ASSERT_FALSE(clash);
    ASSERT_NE(clash.error().sql_error(), nullptr);
    EXPECT_EQ(clash.error().sql_error()->primary_code(), SQLITE_CONSTRAINT);
}

TEST(RecordingStreamSave, RetiredFileRefusesEveryWrite) {
    store::private_store::test::ScratchDir dir;
    auto store = store::open_store_without_key(dir.file("core.sqlite"), store::kOpenTimeout);
    ASSERT_TRUE(store) << store.error();
    // Saved before the file is retired, and empty, so that the discard below would go through if
    // the flag did not stop it.
    ASSERT_TRUE(save_recording_stream(*store, stopped(capturing())));
    // Set by SQL on a handle that is already open: the refusal shows that a write looks at the row
    // itself and not just at what was read on opening.
    exec_ok(store->db(), "UPDATE core_sqlcipher_policy SET retired = 1");
    EventTrail trail;
    EXPECT_EQ(outcome(save_recording_stream(*store, stopped(streaming()), trail)), "DatabaseRetired");
    EXPECT_EQ(outcome(discard_empty_recording_stream(*store, "rec-1", "rec-1-ep-1", "rec-1.mstr", trail)),
              "DatabaseRetired");
    EXPECT_EQ(trail.names().back(), "sqlcipher-write-failed");
    // Reading still works on a retired file, and neither refused write has changed the row.
    EXPECT_EQ(load_recording_stream(*store, "rec-1").value(), stopped(capturing()));
}

// While a recording streams its row is saved about once a second with the
// same session: each such commit writes the row's page and the page of the
// pending-delivery index (its time moved), not the session's unique index.
// The save that binds the session sets it as before.
TEST(RecordingStreamSave, ASaveThatKeepsTheSessionLeavesTheSessionIndexAlone) {
    store::private_store::test::ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    auto store = store::open_store_without_key(path, store::kOpenTimeout);
    ASSERT_TRUE(store) << store.error();
    // A WAL frame is one page plus a 24-byte header, so growth divided by this gives the number of
    // pages written. With pages of 4096 bytes, two frames are 8240 bytes.
    const auto frame = std::stoull(scalar(store->db(), "PRAGMA page_size")) + 24;
    // Measures pages only while the WAL is appended to. After a complete checkpoint SQLite can
    // write from the top of the file again, and its size would not grow.
    const auto walBytes = [&] { return std::filesystem::file_size(path + "-wal"); };
    ASSERT_TRUE(save_recording_stream(*store, capturing()));
    RecordingStreamState s = streaming();
    // The save that binds the session comes before the size is taken, because that one does write
    // the session index.
    ASSERT_TRUE(save_recording_stream(*store, s));
    EXPECT_EQ(load_recording_stream(*store, "rec-1").value(), s);

    // The progress a streaming save carries: a sequence, the durable bytes and the time. Session
    // and binding stay as stored, and changing them here would add pages to the count.
    s.microphone.next_sequence += 1;
    s.journal_durable_bytes += 4096;
    s.updated_at_ms += 1000;
    const auto before = walBytes();
    ASSERT_TRUE(save_recording_stream(*store, s));
    EXPECT_EQ((walBytes() - before) / frame, 2u);
    EXPECT_EQ(load_recording_stream(*store, "rec-1").value(), s);
}

TEST(RecordingStreamSave, PolicyIsMirroredOnlyByCommittedWrites) {
    CoreStore store = memory_store();
    ASSERT_TRUE(save_recording_stream(store, streaming()));
    // Changes the bits in memory and leaves the policy row alone. The row follows with the next
    // write, inside that write's transaction.
    sqlcipher::store_policy_bits(store.policy_flags(), true, false);

    RecordingStreamState back = streaming();
    // 1999 against the stored 2000, so the save is refused after its transaction has begun and the
    // mirrored policy goes back with it.
    back.updated_at_ms -= 1;
    ASSERT_FALSE(save_recording_stream(store, back));
    EXPECT_EQ(policy_enabled_column(store), "0");  // rolled back with the refused save
    // The handle still reports the old policy although the bits are already set: it follows what
    // was committed.
    EXPECT_FALSE(store.policy_enabled());

    // Equal to the stored row, so the policy is the one thing this write changes.
    ASSERT_TRUE(save_recording_stream(store, streaming()));
    EXPECT_EQ(policy_enabled_column(store), "1");
    EXPECT_TRUE(store.policy_enabled());
}

TEST(RecordingStreamSave, CompanionThatCannotBeWrittenIsCountedAndIgnored) {
    store::private_store::test::ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    auto companion = store::open_store_without_key(path, store::kOpenTimeout);
    ASSERT_TRUE(companion) << companion.error();
    CoreStore store = memory_store();
    // The companion now belongs to the store, so from here on it is reached through
    // `plaintext_companion()` and the local handle must not be used.
    store.set_plaintext_companion(std::move(*companion));
    sqlcipher::store_policy_bits(store.policy_flags(), true, true);

    // Another connection holds the companion's write lock.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Takes the write lock without writing anything, so the companion's file is unchanged and the
    // failure below comes from the lock alone.
    exec_ok(holder, "BEGIN IMMEDIATE");
    EventTrail trail;
    ASSERT_TRUE(save_recording_stream(store, capturing(), trail));
    // The failure is reported between attempt and success: the main save is not held back by its
    // companion. The main row then has the new policy and the companion the old one.
    EXPECT_EQ(trail.names(), (std::vector<std::string>{"sqlcipher-write-attempt", "sqlcipher-policy-persist-failed",
                                                       "sqlcipher-write-succeeded"}));
    EXPECT_EQ(policy_enabled_column(store), "1");
    EXPECT_FALSE(store.plaintext_companion()->policy_enabled());

    exec_ok(holder, "ROLLBACK");
    sqlite3_close(holder);
    trail.events.clear();
    // The same state again. An ordinary save is enough to catch up on the mirror that the
    // companion missed, once the lock is gone.
    ASSERT_TRUE(save_recording_stream(store, capturing(), trail));
    EXPECT_EQ(trail.names(), (std::vector<std::string>{"sqlcipher-write-attempt", "sqlcipher-write-succeeded"}));
    EXPECT_EQ(policy_enabled_column(*store.plaintext_companion()), "1");
    EXPECT_TRUE(store.plaintext_companion()->stored_policy().fail_closed);
}

TEST(RecordingStreamWrites, DiscardRebindAndRevocations) {
    CoreStore store = memory_store();
    RecordingStreamState empty = stopped(capturing());
    // One durable byte is enough for the row to count as not empty, whatever else it lacks.
    empty.journal_durable_bytes = 1;
    ASSERT_TRUE(save_recording_stream(store, empty));
    EXPECT_EQ(outcome(discard_empty_recording_stream(store, "rec-1", "rec-1-ep-1", "rec-1.mstr")),
              "nonempty_recording_discard");
    EXPECT_TRUE(load_recording_stream(store, "rec-1").value());

    ASSERT_TRUE(save_recording_stream(store, stopped(capturing("rec-0"))));
    // The caller names the id, the epoch and the journal of the row it means to discard. This row
    // has no durable bytes, and unlike "rec-1" it goes.
    ASSERT_TRUE(discard_empty_recording_stream(store, "rec-0", "rec-0-ep-1", "rec-0.mstr"));
    EXPECT_FALSE(load_recording_stream(store, "rec-0").value());

    RecordingStreamState bound = streaming("rec-2", "s-2");
    bound.calendar_account_id = "acct-1";
    bound.calendar_event_id = "evt-1";
    bound.calendar_occurrence_start = "2026-03-01T10:00:00.000Z";
    ASSERT_TRUE(save_recording_stream(store, bound));

    // The caller has to state the current fingerprint and generation before the new ones. The row
    // has `kFingerprint` with 1, so starting from `kOtherFingerprint` is refused.
    EXPECT_EQ(outcome(rebind_hosted_authority(store, "rec-2", "acct-1", kOtherFingerprint, 1, kFingerprint, 2, 9000)),
              "hosted_authority_rebinding");
    // Asks for time 10 while the row says 2000. The rebind succeeds and keeps 2000, so a caller's
    // late clock does not move the row back.
    auto rebound = rebind_hosted_authority(store, "rec-2", "acct-1", kFingerprint, 1, kOtherFingerprint, 2, 10);
    ASSERT_TRUE(rebound) << rebound.error();
    EXPECT_EQ(rebound->hosted_scope_fingerprint, kOtherFingerprint);
    EXPECT_EQ(rebound->hosted_account_generation, 2u);
    EXPECT_EQ(rebound->updated_at_ms, bound.updated_at_ms);  // never back
    // Starts from the pair the row has now, `kOtherFingerprint` with 2, so the time that does not
    // fit is the only thing left to refuse.
    EXPECT_EQ(outcome(rebind_hosted_authority(store, "rec-2", "acct-1", kOtherFingerprint, 2, kFingerprint, 3, k2p63)),
              "sqlite_integer");

    // Revoking needs the account the calendar belongs to; a different one leaves the association
    // in place for the call below.
    EXPECT_EQ(outcome(revoke_calendar_association(store, "rec-2", "acct-9", 1)), "calendar_association_revocation");
    auto uncalendared = revoke_calendar_association(store, "rec-2", "acct-1", 2500);
    ASSERT_TRUE(uncalendared) << uncalendared.error();
    EXPECT_FALSE(uncalendared->calendar_event_id);
    EXPECT_EQ(uncalendared->updated_at_ms, 2500u);

    // The pair from before the rebind no longer counts. Whoever revokes must name the pair the row
    // has at that moment.
    EXPECT_EQ(outcome(revoke_hosted_identity(store, "rec-2", kFingerprint, 1, 1)), "hosted_identity_revocation");
    auto revoked = revoke_hosted_identity(store, "rec-2", kOtherFingerprint, 2, 3000);
    ASSERT_TRUE(revoked) << revoked.error();
    // Revoking takes the row back to its state before sign-in: binding, session and lane cursors
    // are gone. A plain save would be refused for such a step back. The durable bytes stay, and
    // the calendar was already removed above.
    RecordingStreamState expected = capturing("rec-2");
    expected.journal_durable_bytes = bound.journal_durable_bytes;
    expected.updated_at_ms = 3000;
    EXPECT_EQ(*revoked, expected);

    // A delivered row is out of reach of all three.
    ASSERT_TRUE(save_recording_stream(store, delivered("rec-3", 4000)));
    // Fingerprint and generation are the ones `delivered` stores, so the refusal is due to the
    // delivered phase.
    EXPECT_EQ(outcome(revoke_hosted_identity(store, "rec-3", kFingerprint, 1, 5000)), "hosted_identity_revocation");
}

TEST(RecordingStreamReads, AttentionPagesListsAndCounts) {
    CoreStore store = memory_store();
    // 33 rows: ids rec-00 ... rec-32; every third delivered, one of those with a processing outcome.
    std::vector<std::string> attention;
    for (int i = 0; i < 33; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "rec-%02d", i);
        // The 11 delivered rows get times in the order of their ids, while the 22 capturing ones
        // are shuffled: rec-01 gets 107 and rec-05 gets 102. Sorting by id and sorting by update
        // therefore give different lists.
        RecordingStreamState s = i % 3 == 0 ? delivered(id, 100 + i) : capturing(id, 100 + (i * 7) % 33);
        if (i == 3) s.recovery_failure = "processing_partial";
        if (i == 6) s.journal_cleanup_pending = true;
        // Expects 24 ids, the 22 capturing rows plus rec-03 and rec-06, collected in id order
        // because the pages walk by id.
        if (i % 3 != 0 || i == 3 || i == 6) attention.emplace_back(id);
        ASSERT_TRUE(save_recording_stream(store, s)) << id;
    }

    auto first = attention_page(store, "");
    ASSERT_TRUE(first) << first.error();
    // A page scans 32 rows, whether they need attention or not, and goes on from the last id
    // scanned and not from the last one flagged. Rows without a flag therefore cannot stall the
    // walk.
    EXPECT_EQ(first->scanned.size(), 32u);
    EXPECT_EQ(first->next_after, "rec-31");
    auto second = attention_page(store, *first->next_after);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->scanned, std::vector<std::string>{"rec-32"});
    EXPECT_EQ(second->attention, std::vector<std::string>{"rec-32"});
    // The page with one row still names where to continue, so a short page is no sign of the end.
    // The walk is over when a page comes back empty.
    auto last = attention_page(store, *second->next_after);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, RecordingAttentionPage{});
    std::vector<std::string> flagged = first->attention;
    flagged.insert(flagged.end(), second->attention.begin(), second->attention.end());
    EXPECT_EQ(flagged, attention);  // rec-00, a plain delivered row, has flag 0

    // The pending list agrees with the pages, oldest update first.
    auto pending = list_pending_recording_streams(store);
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->size(), attention.size());
    for (std::size_t i = 1; i < pending->size(); ++i) {
        const auto& a = (*pending)[i - 1];
        const auto& b = (*pending)[i];
        // Strictly ascending by time and then id, which also rules out a row that is listed twice.
        EXPECT_TRUE(a.updated_at_ms < b.updated_at_ms ||
                    (a.updated_at_ms == b.updated_at_ms && a.recording_id < b.recording_id));
    }

    EXPECT_TRUE(list_delivered_recording_streams(store, 0).value().empty());
    // The largest limit is above SQLite's integer range and must still work as "no limit". It
    // gives the 11 delivered rows.
    auto all = list_delivered_recording_streams(store, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 11u);
    // Delivered rows have time 100 plus their number, so rec-30 with 130 is the latest.
    EXPECT_EQ(all->front().recording_id, "rec-30");  // newest first
    EXPECT_EQ(list_delivered_recording_streams(store, 2).value().size(), 2u);

    auto counts = count_recording_streams(store);
    ASSERT_TRUE(counts);
    // The first number is the total, the next two split it by capture phase (22 + 11) and the last
    // six by delivery phase (22 + 11), so both splits add up to 33. The flagged rec-03 and rec-06
    // count as delivered.
    EXPECT_EQ(*counts, (RecordingStreamCounts{33, 22, 11, 22, 0, 0, 0, 11, 0}));
}

// The counts are read on every companion request with a statement the
// connection keeps prepared: each read sees what was written since the last,
// and the handle still checkpoints its WAL when released (the kept statement
// is finalized before the connection closes; an open one would leave it).
TEST(RecordingStreamReads, KeptCountsFollowEveryWriteAndTheHandleStillClosesCleanly) {
    // Declared before the store, and so destroyed after it if the test stops early.
    const store::open_test::Location at;
    std::optional<CoreStore> store;
    {
        // The inner scope ends the moved-from handle, so that `store` is the only one left and
        // resetting it really closes the file.
        auto opened = store::open_store_without_key(at.p, store::kOpenTimeout);
        ASSERT_TRUE(opened) << opened.error();
        store.emplace(std::move(*opened));
    }
    // Without this SQLite could checkpoint by itself during the test, and an empty WAL at the end
    // would not prove that closing did it.
    exec_ok(store->db(), "PRAGMA wal_autocheckpoint = 0");
    // Reads the counts of an empty table first, so the later reads go through the kept statement
    // and must not repeat this result.
    EXPECT_EQ(count_recording_streams(*store).value(), RecordingStreamCounts{});
    ASSERT_TRUE(save_recording_stream(*store, capturing("rec-1")));
    EXPECT_EQ(count_recording_streams(*store).value(), (RecordingStreamCounts{1, 1, 0, 1, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(save_recording_stream(*store, stopped(capturing("rec-2"))));
    EXPECT_EQ(count_recording_streams(*store).value(), (RecordingStreamCounts{2, 1, 1, 2, 0, 0, 0, 0, 0}));

    const std::filesystem::path wal = at.p + "-wal";
    // Shows that there is something to checkpoint. Otherwise the last check would pass without
    // testing anything.
    ASSERT_GT(std::filesystem::file_size(wal), 0U);
    store.reset();
    // Closing the last connection normally removes the WAL, but a file of zero bytes is accepted
    // too, as nothing is left in it.
    EXPECT_FALSE(std::filesystem::exists(wal) && std::filesystem::file_size(wal) > 0);
}

TEST(RecordingStreamReads, UnknownStoredPhaseFailsEveryRead) {
    CoreStore store = memory_store();
    ASSERT_TRUE(save_recording_stream(store, capturing()));
    // The table's own check would refuse the unknown phase. The setting stays on for this
    // connection, so it also lets the negative size through further down.
    exec_ok(store.db(), "PRAGMA ignore_check_constraints = ON");
    exec_ok(store.db(), "UPDATE recording_streams SET capture_phase = 'paused'");
    const auto loaded = load_recording_stream(store, "rec-1");
    ASSERT_FALSE(loaded);
    ASSERT_NE(loaded.error().sql_error(), nullptr);
    EXPECT_EQ(loaded.error().sql_error()->kind, store::SqlError::Kind::Conversion);
    // One row that cannot be decoded fails the whole list and is not left out silently.
    EXPECT_FALSE(list_pending_recording_streams(store));
    // The page does not decode rows, so it still walks past it.
    EXPECT_EQ(attention_page(store, "").value().scanned, std::vector<std::string>{"rec-1"});

    // The phase is put right in the same statement, so the negative size is the only thing wrong.
    // It is reported as out of range, while the unknown word was a failed conversion.
    exec_ok(store.db(), "UPDATE recording_streams SET capture_phase = 'capturing', journal_durable_bytes = -1");
    const auto negative = load_recording_stream(store, "rec-1");
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().sql_error()->kind, store::SqlError::Kind::OutOfRange);
}

TEST(RecordingStreamReads, ChangeMarkerMovesWithWritesAndHandles) {
    CoreStore store = memory_store();
    const auto before = store_change_marker(store).value();
    // Taking a marker does not move it, so a caller can read it and compare it later.
    EXPECT_EQ(store_change_marker(store).value(), before);
    EXPECT_EQ(before.owner_nonce, store.owner_nonce());
    ASSERT_TRUE(save_recording_stream(store, capturing()));
    EXPECT_NE(store_change_marker(store).value(), before);

    // Opened with the same arguments as the first store and still given another nonce, so a marker
    // taken from one handle does not pass for a marker of the other.
    CoreStore other = memory_store();
    EXPECT_NE(store_change_marker(other).value().owner_nonce, before.owner_nonce);
}

}  // namespace
}  // namespace norvalis::store::recording_stream::test
