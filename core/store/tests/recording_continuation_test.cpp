/*
 * Checks how a stopped recording is carried on under a new epoch: the continuation is written as a
 * document, validated, stored as a link in the recording's chain and activated, which puts the
 * child in the parent's row. The helpers build these values in that order, `parent_row` feeding
 * `continuation_of` and that feeding `child_of`, so a test starts from values that fit together
 * and spoils one of them. The store tests share a fixture that has already saved the parent,
 * because a new link is compared with the saved row. A chain grows in a fixed order: put, raise
 * the prepared bytes, activate, save the child with its session, put the next link.
 */
#include "norvalis/store/recording_continuation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording_stream_fixture.hpp"

namespace norvalis::store::recording_stream::test {
namespace {

using store::open_test::exec_ok;

// Put, guarded put and activation share this text for a conflict, and it is compared in full, so
// new wording in the store has to be repeated here. It does not tell which rule refused, which is
// why the tests below change one thing at a time.
constexpr const char* kConflict =
    "stale or conflicting recording_continuation snapshot: original evidence or child identity changed";

// A stopped recording whose session is being finalized, on a calendar event.
RecordingStreamState parent_row(const std::string& epoch = "rec-1-ep-1", const std::string& session = "s-1") {
    RecordingStreamState s = stopped(streaming("rec-1", session));
    s.recording_epoch = epoch;
    s.delivery_phase = DeliveryPhase::Finalizing;
    // Has to be the account that `streaming` bound the row to: a calendar of another account makes
    // the state invalid with "recording_metadata", and the fixture could not save the parent.
    s.calendar_account_id = "acct-1";
    s.calendar_event_id = "evt-1";
    s.calendar_occurrence_start = "2026-03-01T10:00:00.000Z";
    return s;
}

// The parent must be bound, since its account and session are dereferenced without a check. The
// prepared bytes and the activation and cleanup flags keep their defaults, which is the state a
// first put expects.
RecordingContinuation continuation_of(const RecordingStreamState& parent, const std::string& child_epoch) {
    RecordingContinuation c;
    c.parent = parent;
    c.parent_account_id = *parent.hosted_account_id;
    c.parent_calendar_account_id = parent.calendar_account_id;
    c.parent_calendar_event_id = parent.calendar_event_id;
    c.parent_calendar_occurrence_start = parent.calendar_occurrence_start;
    // Pasted together without escaping, so a session id with a quote or a backslash would give
    // broken JSON.
    c.parent_head_json = R"({"schema_version":2,"session_id":")" + *parent.stream_session_id + R"("})";
    c.child_epoch = child_epoch;
    c.child_create_key = "create-" + child_epoch;
    c.child_journal_name = child_epoch + ".mstr";
    c.sample_origin = 480'000;
    return c;
}

// The row the recording has once `c` is activated.
RecordingStreamState child_of(const RecordingContinuation& c, std::uint64_t updated_at_ms) {
    // Starting from the parent keeps what the child inherits, such as the title, the start and end
    // times and the stopped capture phase. What belonged to the parent's session or calendar has
    // to be cleared below, or activation answers with a conflict.
    RecordingStreamState s = c.parent;
    s.recording_epoch = c.child_epoch;
    s.journal_name = c.child_journal_name;
    s.create_idempotency_key = c.child_create_key;
    s.delivery_phase = DeliveryPhase::CreatingStream;
    s.meeting_id.reset();
    s.stream_session_id.reset();
    s.stream_created_at.reset();
    s.stream_end_called_at.reset();
    s.hosted_account_id.reset();
    s.hosted_scope_fingerprint.reset();
    s.hosted_account_generation.reset();
    s.calendar_account_id.reset();
    s.calendar_event_id.reset();
    s.calendar_occurrence_start.reset();
    s.recovery_failure.reset();
    s.microphone = {};
    s.system = {};
    // Taken from `c`, so `c` must already hold the final prepared bytes: with 4096 there, the
    // activated row reports 4096 durable bytes.
    s.journal_durable_bytes = c.prepared_bytes;
    s.updated_at_ms = updated_at_ms;
    return s;
}

// Bound to meeting "m-1" through a new session of the same account and scope.
RecordingStreamState with_session(RecordingStreamState s, const std::string& session) {
    // Leaves the delivery phase as it was, so a child still says `CreatingStream` until the caller
    // moves it on.
    s.meeting_id = "m-1";
    s.stream_session_id = session;
    s.stream_created_at = "2026-03-01T11:05:00.000Z";
    s.hosted_account_id = "acct-1";
    s.hosted_scope_fingerprint = kFingerprint;
    s.hosted_account_generation = 1;
    return s;
}

// Success gives an empty string, so a comparison with `kConflict` also fails when a write that
// should be refused goes through.
std::string message(const std::expected<void, StoreError>& result) {
    return result ? std::string() : result.error().message();
}

TEST(RecordingContinuationDocument, ReadsBackWhatWasWritten) {
    const RecordingContinuation c = continuation_of(parent_row(), "rec-1-ep-2");
    const auto text = continuation_state_json(c);
    ASSERT_TRUE(text) << text.error();
    // The document leaves the hosted account out of `parent`, so this equality also shows that
    // decoding puts it back from `parent_account_id`.
    EXPECT_EQ(decode_continuation_state(*text).value(), c);

    // `ordered_json` keeps the keys in the order of the text. The default `json` sorts them, and
    // the checks on the first and last key would then say nothing about what was written.
    const auto json = nlohmann::ordered_json::parse(*text);
    EXPECT_EQ(json.size(), 14u);
    EXPECT_EQ(json["parent"].size(), 23u);
    EXPECT_FALSE(json["parent"].contains("hosted_account_id"));
    EXPECT_FALSE(json["parent"].contains("upload_as_new_meeting"));
    EXPECT_EQ(json["parent"].begin().key(), "recording_id");
    EXPECT_EQ(json.begin().key(), "parent");
    EXPECT_EQ(std::prev(json.end()).key(), "original_cleanup_complete");

    // Earlier or later versions: unknown keys are skipped, a repeated key is refused.
    auto extended = json;
    extended["parent"]["lane_count"] = 2;
    // The unknown value is itself an object holding an array, so the decoder has to skip a whole
    // subtree and not just a scalar.
    extended["future"] = {{"nested", {1, 2}}};
    EXPECT_EQ(decode_continuation_state(extended.dump()).value(), c);
    std::string repeated = *text;
    // Edited as text because a parsed object holds a key once. Position 1 is just after the
    // opening brace, so "x" comes before the real epoch, and a reader that lets the last key win
    // would accept the document.
    repeated.insert(1, R"("child_epoch":"x",)");
    EXPECT_EQ(decode_continuation_state(repeated).error().kind(), StoreErrorKind::Json);

    // Only the object form is a continuation.
    EXPECT_EQ(decode_continuation_state("[]").error().kind(), StoreErrorKind::Json);

    auto without_head = json;
    without_head.erase("parent_head_json");
    EXPECT_EQ(decode_continuation_state(without_head.dump()).error().kind(), StoreErrorKind::Json);

    // Without a calendar, its keys may be missing altogether.
    RecordingStreamState plain = parent_row();
    plain.calendar_account_id.reset();
    plain.calendar_event_id.reset();
    plain.calendar_occurrence_start.reset();
    const RecordingContinuation uncalendared = continuation_of(plain, "rec-1-ep-2");
    auto bare = nlohmann::ordered_json::parse(continuation_state_json(uncalendared).value());
    // In contrast to the head above, a missing calendar key reads as no value and is not an error.
    bare.erase("parent_calendar_event_id");
    EXPECT_EQ(decode_continuation_state(bare.dump()).value(), uncalendared);

    // The restored parent is validated: its calendar now belongs to another account.
    auto moved = json;
    moved["parent_account_id"] = "acct-2";
    const auto restored = decode_continuation_state(moved.dump());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().reason(), "recording_metadata");
}

TEST(RecordingContinuationValidation, Rules) {
    const RecordingContinuation base = continuation_of(parent_row(), "rec-1-ep-2");
    // The first case passes unchanged, so in the others the single change accounts for the
    // refusal. The functions are plain pointers, which a lambda converts to only without captures:
    // a case can work on nothing but its argument.
    struct Case {
        const char* name;
        void (*change)(RecordingContinuation&);
        const char* kind;  // "" passes
    };
    const Case cases[] = {
        {"as prepared", [](RecordingContinuation&) {}, ""},
        {"parent invalid", [](RecordingContinuation& c) { c.parent.recording_ended_at.reset(); },
         "InvalidRecordingStreamState"},
        {"parent still capturing",
         [](RecordingContinuation& c) {
             // The end time goes together with the phase, so that the row reads as one still
             // capturing. The expected kind is the continuation's own conflict, not the invalid
             // state that the case above gets for a stopped parent without an end time.
             c.parent.capture_phase = CapturePhase::Capturing;
             c.parent.recording_ended_at.reset();
         },
         "SnapshotConflict"},
        {"other account", [](RecordingContinuation& c) { c.parent_account_id = "acct-2"; }, "SnapshotConflict"},
        {"child epoch of the parent", [](RecordingContinuation& c) { c.child_epoch = c.parent.recording_epoch; },
         "SnapshotConflict"},
        {"child journal with a slash", [](RecordingContinuation& c) { c.child_journal_name = "a/b"; },
         "SnapshotConflict"},
        {"empty head", [](RecordingContinuation& c) { c.parent_head_json.clear(); }, "SnapshotConflict"},
        {"sample origin at 2^53", [](RecordingContinuation& c) { c.sample_origin = 9'007'199'254'740'992; },
         "SnapshotConflict"},
        {"cleanup before activation", [](RecordingContinuation& c) { c.cleanup_authorized = true; },
         "SnapshotConflict"},
        {"cleanup complete before authorised",
         [](RecordingContinuation& c) {
             // Activation is set first, so the missing authorisation is what remains to refuse.
             // With `activated` left false, the case could not be told from the one before it.
             c.activated = true;
             c.original_cleanup_complete = true;
         },
         "SnapshotConflict"},
    };
    for (const auto& c : cases) {
        RecordingContinuation next = base;
        c.change(next);
        const auto valid = validate_continuation(next);
        EXPECT_EQ(valid ? std::string() : std::string(valid.error().name()), c.kind) << c.name;
    }
}

// Each test gets a new fixture object, hence an empty chain and a row at its first parent. A
// failed save in `SetUp` is fatal and keeps the test body from running.
class RecordingContinuationStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(save_recording_stream(store, parent)); }

    // Members are initialised in the order they are declared, and `first` is built from `parent`,
    // so `parent` has to stay above it.
    CoreStore store = memory_store();
    RecordingStreamState parent = parent_row();
    RecordingContinuation first = continuation_of(parent, "rec-1-ep-2");
};

// A put with the same child updates the stored link instead of adding one. The prepared bytes may
// grow to 10 but not fall back to 5, and the refused put leaves 10 in place.
TEST_F(RecordingContinuationStore, FirstPutAndItsUpdates) {
    ASSERT_TRUE(put_continuation(store, first));
    auto page = list_continuations_after(store, "rec-1", 0);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().chain_index, 1);
    EXPECT_EQ(page->front().continuation, first);
    // The index is an exclusive lower bound: chain indexes start at 1, so 0 lists from the
    // beginning and 1 skips the first link.
    EXPECT_TRUE(list_continuations_after(store, "rec-1", 1).value().empty());

    RecordingContinuation grown = first;
    grown.prepared_bytes = 10;
    ASSERT_TRUE(put_continuation(store, grown));
    grown.prepared_bytes = 5;
    EXPECT_EQ(message(put_continuation(store, grown)), kConflict);
    EXPECT_EQ(load_latest_continuation(store, "rec-1").value()->prepared_bytes, 10u);

    RecordingContinuation activated = first;
    // Matches the 10 bytes stored above, so the flag is the one difference left to refuse.
    activated.prepared_bytes = 10;
    activated.activated = true;
    EXPECT_EQ(message(put_continuation(store, activated)), kConflict);  // only activation sets it
}

TEST_F(RecordingContinuationStore, NewContinuationMustBeFreshAndMatchTheRow) {
    RecordingContinuation prepared = first;
    // A single prepared byte is refused on a new link, though an update of a stored link may bring
    // it.
    prepared.prepared_bytes = 1;
    EXPECT_EQ(message(put_continuation(store, prepared)), kConflict);

    RecordingContinuation stale = first;
    // The saved row says 2000 and this snapshot 1999, which is enough for the parent to count as
    // changed.
    stale.parent.updated_at_ms -= 1;
    EXPECT_EQ(message(put_continuation(store, stale)), kConflict);

    RecordingContinuation unknown = continuation_of(parent_row(), "rec-1-ep-2");
    // A recording without a row is reported as a conflict too, unlike activation without a stored
    // link, which reports a missing row.
    unknown.parent.recording_id = "rec-9";
    EXPECT_EQ(message(put_continuation(store, unknown)), kConflict);
    EXPECT_FALSE(load_latest_continuation(store, "rec-1").value());
}

TEST_F(RecordingContinuationStore, ActivationAndTheNextLink) {
    RecordingContinuation prepared = first;
    ASSERT_TRUE(put_continuation(store, prepared));
    prepared.prepared_bytes = 4096;
    ASSERT_TRUE(put_continuation(store, prepared));

    RecordingStreamState child = child_of(prepared, parent.updated_at_ms + 1);
    // Both refusals must leave link and row untouched, since the accepted call below uses the same
    // `prepared`. The first child already has a session; the second is dated 1999, before its
    // parent's 2000, while 2001 passes.
    EXPECT_EQ(message(activate_continuation(store, prepared, with_session(child, "s-9"))), kConflict);
    EXPECT_EQ(message(activate_continuation(store, prepared, child_of(prepared, parent.updated_at_ms - 1))), kConflict);

    ASSERT_TRUE(activate_continuation(store, prepared, child));
    const RecordingStreamState row = load_recording_stream(store, "rec-1").value().value();
    EXPECT_EQ(row, child);
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::CreatingStream);
    EXPECT_FALSE(row.hosted_account_id);
    EXPECT_EQ(row.microphone, RecordingLaneCursor{});
    EXPECT_EQ(row.journal_durable_bytes, 4096u);
    EXPECT_TRUE(load_latest_continuation(store, "rec-1").value()->activated);
    // Repeating an activation is refused, not treated as already done.
    EXPECT_EQ(message(activate_continuation(store, prepared, child)), kConflict);

    // Activated: the prepared bytes are fixed.
    RecordingContinuation activated = prepared;
    activated.activated = true;
    activated.prepared_bytes = 8192;
    EXPECT_EQ(message(put_continuation(store, activated)), kConflict);

    // The child gets its own session and stops again; it is then continued in turn.
    RecordingStreamState second_parent = with_session(child, "s-2");
    second_parent.delivery_phase = DeliveryPhase::Finalizing;
    second_parent.updated_at_ms += 10;
    ASSERT_TRUE(save_recording_stream(store, second_parent));

    // "rec-1-ep-1" differs from the second parent's own epoch, "rec-1-ep-2", yet it is refused: a
    // child epoch must be new to the chain, not just to its parent.
    EXPECT_EQ(message(put_continuation(store, continuation_of(second_parent, parent.recording_epoch))), kConflict);
    const RecordingContinuation second = continuation_of(second_parent, "rec-1-ep-3");
    ASSERT_TRUE(put_continuation(store, second));
    auto links = list_continuations_after(store, "rec-1", 0).value();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].chain_index, 2);
    EXPECT_EQ(load_first_continuation(store, "rec-1").value()->child_epoch, "rec-1-ep-2");
    EXPECT_EQ(load_latest_continuation(store, "rec-1").value()->child_epoch, "rec-1-ep-3");
    EXPECT_EQ(load_continuation_chain(store, "rec-1").value().size(), 2u);

    // The first parent's cleanup may be authorised, and that is never taken back.
    activated.prepared_bytes = 4096;
    activated.cleanup_authorized = true;
    ASSERT_TRUE(put_continuation(store, activated));
    activated.cleanup_authorized = false;
    EXPECT_EQ(message(put_continuation(store, activated)), kConflict);
}

TEST_F(RecordingContinuationStore, ActivationWithoutAStoredContinuationIsNoRow) {
    const auto result = activate_continuation(store, first, child_of(first, parent.updated_at_ms));
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_no_row(result.error())) << result.error();
}

TEST_F(RecordingContinuationStore, MarkerGuardsThePut) {
    // Saving another recording, "rec-2", is enough to make this marker stale: it stands for the
    // whole store and not for one row.
    const StoreChangeMarker before = store_change_marker(store).value();
    ASSERT_TRUE(save_recording_stream(store, capturing("rec-2")));
    EXPECT_EQ(message(put_continuation_if_unchanged(store, first, before)), kConflict);
    ASSERT_TRUE(put_continuation_if_unchanged(store, first, store_change_marker(store).value()));

    // Right after a policy change the write's own mirror is a change: any marker read before is stale,
    // and the refused write leaves the policy row as it was.
    sqlcipher::store_policy_bits(store.policy_flags(), true, false);
    RecordingContinuation grown = first;
    grown.prepared_bytes = 1;
    EXPECT_EQ(message(put_continuation_if_unchanged(store, grown, store_change_marker(store).value())), kConflict);
    EXPECT_EQ(policy_enabled_column(store), "0");
    ASSERT_TRUE(save_recording_stream(store, capturing("rec-2")));  // commits the mirror
    ASSERT_TRUE(put_continuation_if_unchanged(store, grown, store_change_marker(store).value()));
    EXPECT_EQ(policy_enabled_column(store), "1");
}

TEST_F(RecordingContinuationStore, StoredDocumentThatCannotBeReadFailsTheRead) {
    ASSERT_TRUE(put_continuation(store, first));
    auto json = nlohmann::ordered_json::parse(continuation_state_json(first).value());
    json.erase("parent_head_json");
    // The statement has no WHERE because one link is stored, and the JSON can stand between single
    // quotes because it contains none.
    exec_ok(store.db(), "UPDATE recording_continuations SET state_json = '" + json.dump() + "'");
    EXPECT_EQ(load_latest_continuation(store, "rec-1").error().kind(), StoreErrorKind::Json);
    EXPECT_EQ(list_continuations_after(store, "rec-1", 0).error().kind(), StoreErrorKind::Json);
    // A put reads the stored link before it decides, so a broken document stops the write as well
    // and is not overwritten.
    EXPECT_EQ(put_continuation(store, first).error().kind(), StoreErrorKind::Json);
}

}  // namespace
}  // namespace norvalis::store::recording_stream::test
