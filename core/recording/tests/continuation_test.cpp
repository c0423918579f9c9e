// Continuations of a recording whose hosted stream ended while capture went
// on: when one is prepared and what it holds, and the fenced walk that marks
// a recording's continuations.

#include "continuation.hpp"

#include "journal.hpp"
#include "runtime_harness.hpp"
#include "terminal_receipts.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace continuation_cases {

using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingContinuation;
using store::recording_stream::RecordingStreamState;
using testing::vexil_scope;
namespace cont = continuation;

// Row that the continuation tests start from: bound to an account and a session, stopped, being
// finalized. Its values are fixed, so two calls compare equal, which the tests use both to reset a
// changed delivery and to check the parent kept in a continuation. The cursors count frames and
// samples: two frames of 480 samples give {2, 960}.
RecordingStreamState stopped_parent() {
    RecordingStreamState s;
    s.recording_id = "rec-1";
    s.recording_epoch = "epoch-1";
    s.journal_name = "rec-1.mstr";
    s.recording_started_at = "2025-01-31T09:00:00.000Z";
    s.recording_ended_at = "2025-01-31T09:05:07.123Z";
    s.create_idempotency_key = "rec-1";
    s.title = "Weekly";
    s.device_platform = "macos";
    s.capture_phase = CapturePhase::Stopped;
    s.delivery_phase = DeliveryPhase::Finalizing;
    s.meeting_id = "m-1";
    s.stream_session_id = "rsess:" + std::string(32, 'p');
    s.stream_created_at = "2025-01-31T09:00:01.000Z";
    s.hosted_account_id = "acct-1";
    s.hosted_scope_fingerprint = vexil_scope(1);
    s.hosted_account_generation = 1;
    s.microphone = {2, 960};
    s.system = {1, 480};
    s.journal_durable_bytes = 4096;
    s.updated_at_ms = 1'000;
    return s;
}

// Builds the request that fits `parent`, so that a test can then break one point of agreement at a
// time. The parent must be bound: the account, scope, generation, meeting and session are
// dereferenced without a check.
recording::ContinuationRequest request_for(const RecordingStreamState& parent) {
    recording::ContinuationRequest request;
    request.identity = {*parent.hosted_account_id, *parent.hosted_scope_fingerprint, *parent.hosted_account_generation};
    request.meeting_id = *parent.meeting_id;
    request.stream_session_id = *parent.stream_session_id;
    request.recording_epoch = parent.recording_epoch;
    request.journal_durable_bytes = parent.journal_durable_bytes;
    // These cursors are written out, not read from `parent`. They agree with the row of
    // stopped_parent(); a change to its microphone or system cursor has to be made here as well,
    // or the request counts as one whose lanes are behind.
    request.lanes = {{2, 960}, {1, 480}};
    request.head.schema_version = 2;
    request.head.session_id = *parent.stream_session_id;
    request.head.meeting_id = *parent.meeting_id;
    request.head.recording_epoch = parent.recording_epoch;
    return request;
}

// A signed-in engine whose delivery map holds the stopped parent with a
// journal of three frames per lane.
struct ParentEngine {
    // Declared before the engine, so it is destroyed after it: the engine holds credentials made
    // from this object's source.
    testing::VexilAccounts accounts;
    TestEngine engine;
};

// Gives null after a failed step, with the failure already recorded. A function that returns a
// value can't use the ASSERT macros, so each test has to check the pointer itself before using it.
std::unique_ptr<ParentEngine> parent_engine() {
    auto fixture = std::make_unique<ParentEngine>();
    fixture->accounts.sign_in(1);
    EXPECT_TRUE(fixture->accounts.refresh());
    auto credentials = std::make_shared<recording::RuntimeCredentials>(fixture->accounts.source());
    auto opened = open_test_engine([&](TestEngineOptions& o) { o.credentials = credentials; });
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    fixture->engine = std::move(*opened);
    RecordingRuntime& rt = *fixture->engine;

    auto journal = journal::create(fixture->engine.root / "Recordings", "rec-1.mstr", "rec-1", std::nullopt);
    EXPECT_TRUE(journal);
    if (!journal) return nullptr;
    // Writes six chunks, lane 1 and lane 2 in turn. Each holds 480 samples in 960 bytes, so both
    // lanes end at frame 3, sample 1440. The row's cursors stop at 960 and 480, which leaves audio
    // behind them for a continuation to carry.
    for (int i = 0; i < 3; ++i) {
        for (std::uint8_t lane : {1, 2}) {
            network::record_audio_streaming_contract::AudioChunk chunk;
            chunk.lane = lane;
            chunk.encoding = 1;
            chunk.generation = 1;
            chunk.sample_count = 480;
            chunk.payload.assign(960, static_cast<std::uint8_t>(i + lane));
            EXPECT_TRUE(journal->append(chunk));
        }
    }
    // Held from here to the return, because the store and the delivery map are both reached
    // through the runtime's core.
    std::lock_guard lock(rt.runtime_mutex);
    // The stored row and the delivery's state start out equal. Tests that change the state in
    // memory leave this row as it is.
    EXPECT_TRUE(store::recording_stream::save_recording_stream(*rt.core.store, stopped_parent()));
    recording::DeliveryState delivery;
    delivery.state = stopped_parent();
    delivery.journal = std::move(*journal);
    rt.core.deliveries.insert_or_assign("rec-1", std::move(delivery));
    return fixture;
}

// Takes runtime_mutex itself, so the tests call it after the block that held the lock has ended. A
// failed load is recorded and gives an empty list, which the caller's size check then turns into a
// fatal failure.
std::vector<RecordingContinuation> chain(RecordingRuntime& rt) {
    std::lock_guard lock(rt.runtime_mutex);
    auto links = store::recording_stream::load_continuation_chain(*rt.core.store, "rec-1");
    EXPECT_TRUE(links);
    return links ? *links : std::vector<RecordingContinuation>{};
}

// The length is tested as well as the alphabet, since an empty text has no character outside the
// alphabet and would otherwise pass.
bool is_token(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A parent that is not ready is no error: prepare succeeds, writes no continuation and leaves the
// request in the delivery for a later try. Only the last part, with a different account, expects a
// failure.
TEST(RecordingContinuation, ParentsNotReadyForTheHandOverAreNotContinued) {
    struct Case {
        std::string_view name;
        std::function<void(RecordingStreamState&, recording::ContinuationRequest&)> change;
    };
    // Each row spoils one condition of the hand-over, either in the parent's state or in the
    // request. For the lanes, the request says {1, 480} or {0, 0} where the row already has {2,
    // 960} and {1, 480}.
    const Case cases[] = {
        {"durable bytes moved", [](auto&, auto& r) { r.journal_durable_bytes = 8192; }},
        {"still capturing",
         [](auto& p, auto&) {
             // The end time goes together with the phase, as a recording that still captures has
             // none.
             p.capture_phase = CapturePhase::Capturing;
             p.recording_ended_at.reset();
         }},
        {"terminal receipt", [](auto& p, auto&) { p.terminal_receipt_json = "{}"; }},
        {"upload as a new meeting", [](auto& p, auto&) { p.upload_as_new_meeting = true; }},
        {"another meeting", [](auto&, auto& r) { r.meeting_id = "m-2"; }},
        {"another session", [](auto&, auto& r) { r.stream_session_id = "rsess:" + std::string(32, 'q'); }},
        {"another epoch", [](auto&, auto& r) { r.recording_epoch = "epoch-0"; }},
        {"another scope", [](auto&, auto& r) { r.identity.scope_fingerprint = vexil_scope(2); }},
        {"another generation", [](auto&, auto& r) { r.identity.account_generation = 2; }},
        {"microphone behind",
         [](auto&, auto& r) {
             r.lanes.microphone = {1, 480};
         }},
        {"system behind",
         [](auto&, auto& r) {
             r.lanes.system = {0, 0};
         }},
    };
    // One engine serves all the cases. That works because no case may write a continuation: if one
    // did, the lookup by "rec-1" would find it in the later cases too and they would fail with it.
    auto fixture = parent_engine();
    ASSERT_TRUE(fixture);
    RecordingRuntime& rt = *fixture->engine;
    for (const Case& c : cases) {
        recording::ContinuationRequest request = request_for(stopped_parent());
        std::lock_guard lock(rt.runtime_mutex);
        auto& delivery = rt.core.deliveries.find("rec-1")->second;
        // Undoes the previous case. Without it the receipt of one case, for example, would still
        // be set in the next and hide what that one tests.
        delivery.state = stopped_parent();
        c.change(delivery.state, request);
        // Stored after the change, so the delivery keeps the very request that is passed to
        // prepare, and the check below can tell whether it was dropped.
        delivery.continuation_request = request;
        const auto prepared = cont::prepare(rt.core, "rec-1", request);
        EXPECT_TRUE(prepared) << c.name;
        EXPECT_TRUE(delivery.continuation_request.has_value()) << c.name;
        auto first = store::recording_stream::load_first_continuation(*rt.core.store, "rec-1");
        ASSERT_TRUE(first);
        // Two levels: the load itself succeeded, and the optional inside it is empty because there
        // is no row.
        EXPECT_FALSE(first->has_value()) << c.name;
    }

    // Another account signed in: an authority failure, the request kept.
    recording::ContinuationRequest other = request_for(stopped_parent());
    // The delivery's state is still the plain stopped parent here, as the last case changed only
    // its request. The account id is therefore the single difference from a request that would be
    // accepted.
    other.identity.account_id = "acct-2";
    std::lock_guard lock(rt.runtime_mutex);
    const auto refused = cont::prepare(rt.core, "rec-1", other);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().stream_error());
    EXPECT_EQ(refused.error().stream_error()->kind(),
              network::record_stream::RecordStreamErrorKind::AuthorizationChanged);
}

// One token names everything that belongs to the child: its epoch, its create key and its journal.
// The parent session is what makes a preparation unique, so repeating it must not draw a second
// child.
TEST(RecordingContinuation, PreparedOnceForAParentSessionFromOneToken) {
    auto fixture = parent_engine();
    ASSERT_TRUE(fixture);
    RecordingRuntime& rt = *fixture->engine;
    const recording::ContinuationRequest request = request_for(stopped_parent());
    {
        std::lock_guard lock(rt.runtime_mutex);
        rt.core.deliveries.find("rec-1")->second.continuation_request = request;
        ASSERT_TRUE(cont::prepare(rt.core, "rec-1", request));
        // A successful preparation uses up the request, in contrast to the cases above, where it
        // stays.
        EXPECT_FALSE(rt.core.deliveries.find("rec-1")->second.continuation_request);
    }
    auto links = chain(rt);
    ASSERT_EQ(links.size(), 1u);
    // Copied, because `links` is loaded again after the second preparation and the two child
    // epochs are then compared.
    const RecordingContinuation c = links[0];
    ASSERT_TRUE(c.child_epoch.starts_with("continuation-"));
    // The token is drawn anew in each run, so the test cuts it out of the epoch and builds the
    // other two names from it. The prefix has been asserted just before, which keeps the cut
    // within the text.
    const std::string token = c.child_epoch.substr(std::string_view("continuation-").size());
    EXPECT_TRUE(is_token(token)) << token;
    EXPECT_EQ(c.child_create_key, "record-continuation-" + token);
    EXPECT_EQ(c.child_journal_name, "continuation-" + token + ".mstr");
    // The continuation keeps the whole parent row as it was at the hand-over, not just its id, so
    // the old session can still be described after the recording's row has been replaced.
    EXPECT_EQ(c.parent, stopped_parent());
    EXPECT_EQ(c.parent_account_id, "acct-1");
    // The system lane's next frame starts at sample 480, before the microphone's.
    EXPECT_EQ(c.sample_origin, 480u);
    EXPECT_NE(c.parent_head_json.find(*stopped_parent().stream_session_id), std::string::npos);
    EXPECT_FALSE(c.activated || c.cleanup_authorized || c.original_cleanup_complete);
    EXPECT_EQ(c.prepared_bytes, 0u);

    // A second preparation of the same parent session keeps the one row and its child.
    {
        std::lock_guard lock(rt.runtime_mutex);
        // The delivery no longer holds a request at this point; the call works from the one passed
        // in.
        ASSERT_TRUE(cont::prepare(rt.core, "rec-1", request));
    }
    links = chain(rt);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].child_epoch, c.child_epoch);

    // Tokens never repeat.
    const auto a = cont::draw_token();
    const auto b = cont::draw_token();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_token(*a));
    EXPECT_NE(*a, *b);
}

// The row the recording has once `c` is activated.
RecordingStreamState activated_child(const RecordingContinuation& c) {
    // Starts from the parent, so whatever is not overwritten carries over: the recording id,
    // title, capture times and updated_at_ms of 1000 among them.
    RecordingStreamState s = c.parent;
    s.recording_epoch = c.child_epoch;
    s.journal_name = c.child_journal_name;
    s.create_idempotency_key = c.child_create_key;
    s.delivery_phase = DeliveryPhase::CreatingStream;
    // From here to the recovery failure, all that ties the row to the old session, account and
    // calendar event is cleared, as the child has yet to create its own stream.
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
    // Nothing of the child has been acknowledged, so both lanes start from zero again, while the
    // durable bytes come from what was prepared, 0 for a fresh continuation.
    s.microphone = {};
    s.system = {};
    s.journal_durable_bytes = c.prepared_bytes;
    return s;
}

// advance_cursor does one step per call and answers whether the walk is finished. The answer is
// wrapped in a result, so a bare truth test only says that the step did not fail; the checks that
// compare with true or false look at the answer itself.
TEST(RecordingContinuation, AdvanceCursorVerifiesThenMarksEveryLinkBehindStoreFences) {
    auto fixture = parent_engine();
    ASSERT_TRUE(fixture);
    RecordingRuntime& rt = *fixture->engine;
    // Held for the whole test. The chain is therefore loaded directly from the store and not
    // through chain(), which would take the same lock.
    std::lock_guard lock(rt.runtime_mutex);
    store::CoreStore& store = *rt.core.store;
    ASSERT_TRUE(cont::prepare(rt.core, "rec-1", request_for(stopped_parent())));
    auto first = store::recording_stream::load_first_continuation(store, "rec-1");
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(store::recording_stream::activate_continuation(store, **first, activated_child(**first)));
    auto links = store::recording_stream::load_continuation_chain(store, "rec-1");
    ASSERT_TRUE(links);
    ASSERT_EQ(links->size(), 1u);

    // Nothing to walk.
    cont::ContinuationCursor idle;
    // An empty list is finished on the first call, without an error and without a mark.
    EXPECT_EQ(cont::advance_cursor(idle, store, {}, cont::kFlagCleanupAuthorized), true);

    // A list that is not what the store holds.
    {
        cont::ContinuationCursor cursor;
        auto longer = *links;
        // The list now names two links while the store holds one. The first call matches the
        // stored link and answers false; the second finds no further row for the second entry and
        // fails.
        longer.push_back(links->front());
        ASSERT_EQ(cont::advance_cursor(cursor, store, longer, cont::kFlagCleanupAuthorized), false);
        const auto short_of_rows = cont::advance_cursor(cursor, store, longer, cont::kFlagCleanupAuthorized);
        ASSERT_FALSE(short_of_rows);
        EXPECT_EQ(short_of_rows.error().kind(), RuntimeErrorKind::NotActive);
        cont::ContinuationCursor other;
        auto changed = *links;
        // 480 becomes 481. The ids still match, so this shows that the contents of a link are
        // compared, and that the first call already notices.
        changed.front().sample_origin += 1;
        const auto differs = cont::advance_cursor(other, store, changed, cont::kFlagCleanupAuthorized);
        ASSERT_FALSE(differs);
        EXPECT_EQ(differs.error().kind(), RuntimeErrorKind::NotActive);
    }

    // The walk: one verified page, the end of the pages, one mark, done.
    cont::ContinuationCursor cursor;
    std::vector<std::pair<std::uint8_t, bool>> steps;
    // The walk of one link needs four calls. The limit of six makes a walk that does not end fail
    // the comparison below instead of looping forever.
    for (int i = 0; i < 6; ++i) {
        const auto step = cont::advance_cursor(cursor, store, *links, cont::kFlagCleanupAuthorized);
        ASSERT_TRUE(step) << step.error().to_string();
        steps.emplace_back(cursor.phase, *step);
        if (*step) break;
    }
    // Each pair is the phase after a call and its answer. Call one verifies the page, call two
    // finds no more pages and switches to marking, call three marks the link, and call four finds
    // nothing left to mark.
    const std::vector<std::pair<std::uint8_t, bool>> expected = {{cont::kCursorVerifying, false},
                                                                 {cont::kCursorMarking, false},
                                                                 {cont::kCursorMarking, false},
                                                                 {cont::kCursorDone, true}};
    EXPECT_EQ(steps, expected);
    auto marked = store::recording_stream::load_first_continuation(store, "rec-1");
    ASSERT_TRUE(marked && *marked);
    EXPECT_TRUE((*marked)->cleanup_authorized);
    // A walk sets the one flag it was given; the other stays as it was.
    EXPECT_FALSE((*marked)->original_cleanup_complete);
    // A finished cursor can be called again and still answers true, even though `links` was read
    // before the mark and no longer shows the stored flag.
    EXPECT_EQ(cont::advance_cursor(cursor, store, *links, cont::kFlagCleanupAuthorized), true);

    // A write by anyone else between two steps stops the walk.
    auto refreshed = store::recording_stream::load_continuation_chain(store, "rec-1");
    ASSERT_TRUE(refreshed);
    cont::ContinuationCursor fenced;
    // The first step of a second walk, which ties the cursor to the state of the store at this
    // moment.
    ASSERT_TRUE(cont::advance_cursor(fenced, store, *refreshed, cont::kFlagOriginalCleanupComplete));
    RecordingStreamState row = activated_child(**marked);
    // The timestamp goes from 1000 to 1005. The write touches the recording's row and not its
    // continuation, yet it is enough to stop the walk: the fence covers more than the rows being
    // marked.
    row.updated_at_ms += 5;
    ASSERT_TRUE(store::recording_stream::save_recording_stream(store, row));
    const auto stopped_walk = cont::advance_cursor(fenced, store, *refreshed, cont::kFlagOriginalCleanupComplete);
    ASSERT_FALSE(stopped_walk);
    EXPECT_EQ(stopped_walk.error().kind(), RuntimeErrorKind::NotActive);

    cont::ContinuationCursor unknown;
    unknown.phase = 7;
    // A phase the walk does not know is refused with an error, not taken as finished.
    EXPECT_FALSE(cont::advance_cursor(unknown, store, *refreshed, cont::kFlagCleanupAuthorized));
}

// The commit of a finish marks as cleaned up only the originals the finish
// reported gone: one left on disk must stay findable for a later pass.
TEST(RecordingContinuation, ACleanupCommitMarksOnlyTheOriginalsTheFinishCleared) {
    struct Case {
        std::string_view name;
        // A count, not a list. With a chain of one link, 0 stands for none of the originals and 1
        // for all of them.
        std::size_t originals_cleared;
        bool marked;
    };
    const Case cases[] = {
        {"the finish left the original on disk", 0, false},
        {"the finish removed the original", 1, true},
    };
    for (const Case& c : cases) {
        // A new engine per case, since both the walk and the commit change flags in the stored
        // chain.
        auto fixture = parent_engine();
        ASSERT_TRUE(fixture);
        RecordingRuntime& rt = *fixture->engine;
        std::lock_guard lock(rt.runtime_mutex);
        store::CoreStore& store = *rt.core.store;
        ASSERT_TRUE(cont::prepare(rt.core, "rec-1", request_for(stopped_parent())));
        auto first = store::recording_stream::load_first_continuation(store, "rec-1");
        ASSERT_TRUE(first && *first);
        ASSERT_TRUE(store::recording_stream::activate_continuation(store, **first, activated_child(**first)));
        auto links = store::recording_stream::load_continuation_chain(store, "rec-1");
        ASSERT_TRUE(links && links->size() == 1u);
        cont::ContinuationCursor authorising;
        // Eight calls are more than the four a single link takes. Should the walk still not
        // finish, the check of cleanup_authorized after the reload fails.
        for (int step = 0; step < 8; ++step) {
            auto done = cont::advance_cursor(authorising, store, *links, cont::kFlagCleanupAuthorized);
            ASSERT_TRUE(done) << c.name;
            if (*done) break;
        }
        // Loaded again so that the plan carries the links with their authorization, as the store
        // has them now.
        links = store::recording_stream::load_continuation_chain(store, "rec-1");
        ASSERT_TRUE(links && links->size() == 1u && links->front().cleanup_authorized);

        recording::CleanupPlan plan;
        plan.recording_id = "rec-1";
        // The row as the store and the runtime hold it now.
        auto row = store::recording_stream::load_recording_stream(store, "rec-1");
        ASSERT_TRUE(row && *row) << c.name;
        plan.state = **row;
        // Activation replaced the stored row with the child's, while the delivery still held the
        // stopped parent. Both are brought level with the plan before the commit.
        rt.core.deliveries.find("rec-1")->second.state = **row;
        plan.continuations = *links;
        plan.originals_cleared = c.originals_cleared;
        auto committed = recording::commit_cleanup(rt.core, std::move(plan));
        ASSERT_TRUE(committed) << c.name << ": " << committed.error().to_string();
        // An original left on disk does not make the commit fail: both cases end as done and
        // differ only in the flag checked below.
        EXPECT_TRUE(std::holds_alternative<recording::CleanupDone>(*committed)) << c.name;
        auto after = store::recording_stream::load_continuation_chain(store, "rec-1");
        ASSERT_TRUE(after && after->size() == 1u) << c.name;
        EXPECT_EQ(after->front().original_cleanup_complete, c.marked) << c.name;
    }
}

}  // namespace continuation_cases
}  // namespace norvalis::recording::runtime_test
