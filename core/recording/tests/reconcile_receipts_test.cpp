// What the stream step is told before a recording's next session: idle, an
// open plan, or an error, with the recording reconciled against the account
// the fake Vexil tool has signed in; and the hand-over of a stopped parent to
// its continuation's child.

#include "reconcile_receipts.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "continuation.hpp"
#include "journal.hpp"
#include "journal_fixture.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/store/recording_continuation.hpp"
#include "runtime_harness.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace reconcile_cases {

namespace hd = network::hosted_double;
namespace rs = network::record_stream;
using journal_test::pcm_chunk;
using recording::DeliveryState;
using recording::HostedIdentity;
using recording::OpenPlan;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingContinuation;
using store::recording_stream::RecordingStreamState;
using testing::vexil_account_id;
using testing::vexil_scope;
using testing::vexil_token;

// A scope fingerprint that differs from the signed-in account's, for a row bound to the same
// account under an earlier scope.
const std::string kOldScope = "v1:" + std::string(64, 'a');
// The time handed to each reconcile call. Rows start with updated_at_ms at 1000, so a row showing
// 5000 was written by the call.
constexpr std::uint64_t kNow = 5'000;

// The caller gives the generation, because it belongs to the sign-in and not to the account: the
// first sign-in of a fixture has 1, and the account after it has 2.
HostedIdentity account(int n, std::uint64_t generation) { return {vexil_account_id(n), vexil_scope(n), generation}; }

// A recording that is still capturing and has no meeting, session or hosted account yet. The
// epoch, journal name and create key are derived from the id, so rows with different ids can share
// one store and one folder.
RecordingStreamState base_row(const std::string& id) {
    RecordingStreamState s;
    s.recording_id = id;
    s.recording_epoch = "epoch-" + id;
    s.journal_name = id + ".mstr";
    s.recording_started_at = "2025-01-31T09:00:00.000Z";
    s.create_idempotency_key = id;
    s.title = "Weekly";
    s.device_platform = "macos";
    s.capture_phase = CapturePhase::Capturing;
    s.delivery_phase = DeliveryPhase::WaitingForAuth;
    s.updated_at_ms = 1'000;
    return s;
}

// Adds what a row holds once a stream has been created for it under the given identity. The phase
// is a parameter because the same binding appears in streaming, finalizing and blocked rows.
RecordingStreamState bound(RecordingStreamState s, const HostedIdentity& identity, DeliveryPhase phase) {
    s.meeting_id = "m-" + s.recording_id;
    // Pads the id to 32 characters: "r-stop" has 6, so 26 times 's' comes before it. The id must
    // not be longer than 32, or the unsigned subtraction wraps and the string constructor throws.
    s.stream_session_id = "rsess:" + std::string(32 - s.recording_id.size(), 's') + s.recording_id;
    s.stream_created_at = "2025-01-31T09:00:01.000Z";
    s.hosted_account_id = identity.account_id;
    s.hosted_scope_fingerprint = identity.scope_fingerprint;
    s.hosted_account_generation = identity.account_generation;
    s.delivery_phase = phase;
    return s;
}

// Ends the capture but leaves the delivery phase alone, so it can be combined with bound in either
// nesting. The end time given here is the one a plan's end target must repeat.
RecordingStreamState stopped(RecordingStreamState s) {
    s.capture_phase = CapturePhase::Stopped;
    s.recording_ended_at = "2025-01-31T09:05:07.123Z";
    return s;
}

// An engine whose credential adapter reads the fake Vexil tool's account.
struct Fixture {
    // With 0 nobody is signed in. The configure callback runs after the credentials are set, so a
    // test can add a transport or a key, or replace what is there.
    explicit Fixture(int signed_in, const std::function<void(TestEngineOptions&)>& configure = {}) {
        if (signed_in > 0) {
            accounts.sign_in(signed_in);
            EXPECT_TRUE(accounts.refresh());
        }
        auto credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
        auto opened = open_test_engine([&](TestEngineOptions& o) {
            o.credentials = credentials;
            if (configure) configure(o);
        });
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. The engine is therefore only taken over when it did open.
        EXPECT_TRUE(opened);
        if (opened) engine = std::move(*opened);
    }

    RecordingRuntime& rt() { return *engine; }
    std::filesystem::path recordings() const { return engine.root / "Recordings"; }

    // All three calls are needed: after the refresh alone no account is admitted, and the new one
    // becomes current only when the cleanups of the old one are complete.
    void switch_to(int n) {
        accounts.sign_in(n);
        accounts.refresh();
        accounts.complete_cleanups();
    }

    // Stores the row and holds it in the delivery map with a plain journal of
    // `frames` frames per lane; the row's durable bytes are the journal's.
    void hold(RecordingStreamState row, int frames, const std::function<void(DeliveryState&)>& adjust = {}) {
        auto journal = journal::create(recordings(), row.journal_name, row.recording_epoch, std::nullopt);
        ASSERT_TRUE(journal);
        // Each frame is 480 samples, so two frames bring a lane to sample 960. With 0 frames the
        // journal exists but holds no audio.
        for (int i = 0; i < frames; ++i) {
            for (std::uint8_t lane : {1, 2})
                ASSERT_TRUE(journal->append(pcm_chunk(lane, 480, 1, static_cast<std::uint8_t>(i))));
        }
        ASSERT_TRUE(journal->sync());
        // Read after the sync, because only then is the whole logical length on disk, as the row
        // claims.
        row.journal_durable_bytes = journal->logical_length();
        // The runtime mutex guards both the store and the delivery map, so the row and its entry
        // appear together.
        std::lock_guard lock(rt().runtime_mutex);
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt().core.store, row));
        DeliveryState delivery;
        delivery.state = row;
        delivery.journal.emplace(std::move(*journal));
        // Runs after the row was saved, so what it changes lives in the map entry only, such as
        // cursors, a session identity or a retry request.
        if (adjust) adjust(delivery);
        rt().core.deliveries.insert_or_assign(row.recording_id, std::move(delivery));
    }

    // Takes the mutex for the length of the call. The same goes for stored and changes, so a test
    // must let go of its own lock before it uses one of them.
    std::expected<std::unique_ptr<OpenPlan>, RuntimeError> reconcile(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        return recording::reconcile_receipts(rt().core, id, kNow);
    }

    // Reads from the store and not from the delivery map, so that a test can compare the two. If
    // the row is missing, the expectation fails and an empty row comes back.
    RecordingStreamState stored(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        auto row = store::recording_stream::load_recording_stream(*rt().core.store, id);
        EXPECT_TRUE(row && *row) << id;
        return row && *row ? **row : RecordingStreamState{};
    }

    // A running count of the store's changes. Two equal readings mean that nothing was written
    // between them, which comparing rows could not show if the same values were saved again.
    std::uint64_t changes() {
        std::lock_guard lock(rt().runtime_mutex);
        auto marker = store::recording_stream::store_change_marker(*rt().core.store);
        EXPECT_TRUE(marker);
        return marker ? marker->total_changes : 0;
    }

    // The id must have been held before, since the end iterator would be dereferenced otherwise.
    // This helper does not lock, so the caller holds the runtime mutex.
    DeliveryState& entry(const std::string& id) { return rt().core.deliveries.find(id)->second; }

    // Declared before the engine and so destroyed after it: the engine's credential adapter reads
    // its account from here.
    testing::VexilAccounts accounts;
    TestEngine engine;
};

// Idle is a success without a plan, Plan a success with one, and Authority the one error that
// tells the caller that the authorisation has changed.
enum class Answer { Idle, Plan, Authority };

// Words for the failure messages, with the text of the error if there is one.
std::string answer_name(const std::expected<std::unique_ptr<OpenPlan>, RuntimeError>& answer) {
    if (!answer) return answer.error().to_string();
    return *answer ? "plan" : "idle";
}

// The answer has two levels: the outer one tells success from error, the inner pointer tells a
// plan from idle. An error of another kind matches none of the three, so it cannot pass for
// Authority.
bool is_answer(const std::expected<std::unique_ptr<OpenPlan>, RuntimeError>& answer, Answer expected) {
    switch (expected) {
        case Answer::Idle: return answer && !*answer;
        case Answer::Plan: return answer && *answer;
        case Answer::Authority:
            return !answer && answer.error().stream_error() &&
                   answer.error().stream_error()->kind() == rs::RecordStreamErrorKind::AuthorizationChanged;
    }
    return false;
}

// The defaults describe a recording that is left alone: idle, nothing written, still waiting for
// sign-in. A row that starts in another phase must name the phase it ends in, even if nothing
// changes.
struct Case {
    std::string name;
    RecordingStreamState row;
    int frames = 2;
    std::function<void(DeliveryState&)> adjust = {};
    Answer answer = Answer::Idle;
    bool writes = false;
    DeliveryPhase phase = DeliveryPhase::WaitingForAuth;  // stored afterwards
    // Gets a null plan unless the answer was one, the row as read back from the store, and the
    // entry in the delivery map.
    std::function<void(const OpenPlan*, const RecordingStreamState&, const DeliveryState&)> check = {};
};

// All cases run in order on one fixture, and their rows stay in the store. Each therefore needs
// its own recording id, and a later case may look at the entry of an earlier one.
void run_cases(Fixture& f, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.hold(c.row, c.frames, c.adjust);
        // Read after hold, which writes to the store itself, so that only the writes of the
        // reconcile call are counted.
        const std::uint64_t before = f.changes();
        const auto answer = f.reconcile(c.row.recording_id);
        EXPECT_TRUE(is_answer(answer, c.answer)) << answer_name(answer);
        // Checked both ways: a needless write fails the case just as a missing one does.
        EXPECT_EQ(f.changes() != before, c.writes);
        const RecordingStreamState stored = f.stored(c.row.recording_id);
        EXPECT_EQ(stored.delivery_phase, c.phase);
        // Held while the check runs, so a check reads the entry and the core directly instead of
        // using the helpers that lock.
        std::lock_guard lock(f.rt().runtime_mutex);
        const DeliveryState& entry = f.entry(c.row.recording_id);
        // Each change must reach both the store and memory. If one were left behind, the next step
        // would decide from an outdated row.
        EXPECT_EQ(entry.state, stored) << "the entry holds the stored row";
        if (c.check) c.check(answer && *answer ? answer->get() : nullptr, stored, entry);
    }
}

// Walks through the states a held recording can be in while account 1 is signed in. What decides
// is whether there is audio, whose binding the row carries, and which failure or retry is pending.
TEST(ReceiptReconciliation, TheSignedInAccountDecidesWhatTheNextSessionIs) {
    Fixture f(1);
    const HostedIdentity me = account(1, 1);
    // Never signed in during this test; it only marks bindings and sessions as someone else's.
    const HostedIdentity other = account(2, 1);

    std::vector<Case> cases;
    // Without a frame there is nothing to send, so the row keeps its phase and no stream is
    // created although an account is there.
    cases.push_back(
        {.name = "no audio yet, even signed in and waiting for sign-in", .row = base_row("r-empty"), .frames = 0});
    cases.push_back({.name = "capturing: no end target and the live budget",
                     .row = base_row("r-live"),
                     .answer = Answer::Plan,
                     .writes = true,
                     .phase = DeliveryPhase::CreatingStream,
                     .check = [&](const OpenPlan* plan, const RecordingStreamState&, const DeliveryState& entry) {
                         ASSERT_NE(plan, nullptr);
                         EXPECT_FALSE(plan->start.file_mode);
                         // A live recording gets 10 seconds to start, a stopped one in file mode
                         // 60, as the next case shows.
                         EXPECT_EQ(recording::start_budget(plan->start).seconds, 10u);
                         EXPECT_FALSE(plan->end_target);
                         EXPECT_FALSE(entry.stopped_reconciled);
                         EXPECT_EQ(plan->identity, me);
                         EXPECT_EQ(plan->recording_id, "r-live");
                         EXPECT_EQ(plan->start.idempotency_key, "r-live");
                         EXPECT_EQ(plan->start.recording_epoch, "epoch-r-live");
                         EXPECT_EQ(plan->start.recording_started_at, "2025-01-31T09:00:00.000Z");
                         EXPECT_EQ(plan->start.title, "Weekly");
                         EXPECT_EQ(plan->start.record_source, "norvalisapp");
                         EXPECT_EQ(plan->start.device_platform, "macos");
                         EXPECT_EQ(plan->start.delivery_route, 1u);
                         EXPECT_TRUE(plan->start.supports_inactivity_continuation);
                         // The row has no binding, so the plan asks for a new stream and names no
                         // session to resume.
                         EXPECT_FALSE(plan->start.existing_session_id);
                         EXPECT_FALSE(plan->start.continuation_of_session_id);
                         EXPECT_EQ(plan->start.identity.account_id, me.account_id);
                         EXPECT_EQ(plan->start.identity.account_scope, me.scope_fingerprint);
                         EXPECT_EQ(plan->start.identity.account_generation, 1u);
                     }});
    cases.push_back(
        {.name = "stopped and bound to the signed-in account: resumable at the last cursors",
         .row = stopped(bound(base_row("r-stop"), me, DeliveryPhase::Finalizing)),
         .adjust =
             [](DeliveryState& d) {
                 // The microphone lane stands at frame 2, sample 960, and the system lane at frame
                 // 1, sample 480, while the journal holds two frames for each. The end target must
                 // carry these cursors; values taken from the journal would be {2, 960} for both
                 // lanes.
                 d.last_cursors = {{2, 960}, {1, 480}};
             },
         .answer = Answer::Plan,
         .writes = true,
         .phase = DeliveryPhase::CreatingStream,
         .check =
             [&](const OpenPlan* plan, const RecordingStreamState& row, const DeliveryState& entry) {
                 ASSERT_NE(plan, nullptr);
                 EXPECT_TRUE(plan->start.file_mode);
                 EXPECT_EQ(recording::start_budget(plan->start).seconds, 60u);
                 EXPECT_TRUE(entry.stopped_reconciled);
                 // The ids of the existing session go into the plan because the row is bound to
                 // the very account that is signed in.
                 EXPECT_EQ(plan->start.existing_session_id, row.stream_session_id);
                 EXPECT_EQ(plan->start.existing_meeting_id, row.meeting_id);
                 ASSERT_TRUE(plan->end_target);
                 EXPECT_EQ(plan->end_target->session_id, *row.stream_session_id);
                 EXPECT_EQ(plan->end_target->meeting_id, *row.meeting_id);
                 EXPECT_EQ(plan->end_target->recording_epoch, "epoch-r-stop");
                 EXPECT_EQ(plan->end_target->recording_ended_at, "2025-01-31T09:05:07.123Z");
                 EXPECT_EQ(plan->end_target->expected_cursors, (rs::AudioStreamCursors{{2, 960}, {1, 480}}));
                 EXPECT_EQ(plan->end_target->identity.account_id, me.account_id);
                 EXPECT_EQ(row.updated_at_ms, kNow);
             }});
    // The account id matches and only the fingerprint differs, so the binding moves to the current
    // scope instead of being revoked. The meeting survives and is passed on, and no extra step is
    // needed before the plan.
    cases.push_back({.name = "same account under an older scope, with a meeting: rebound and planned at once",
                     .row = bound(base_row("r-scope"), {me.account_id, kOldScope, 1}, DeliveryPhase::Streaming),
                     .answer = Answer::Plan,
                     .writes = true,
                     .phase = DeliveryPhase::CreatingStream,
                     .check = [&](const OpenPlan* plan, const RecordingStreamState& row, const DeliveryState&) {
                         ASSERT_NE(plan, nullptr);
                         EXPECT_EQ(row.hosted_scope_fingerprint, me.scope_fingerprint);
                         EXPECT_EQ(row.hosted_account_id, me.account_id);
                         EXPECT_EQ(row.meeting_id, "m-r-scope");
                         EXPECT_EQ(plan->start.existing_meeting_id, "m-r-scope");
                         EXPECT_EQ(plan->identity, me);
                     }});
    // The row has no hosted binding, so the calendar account is the only thing here that belongs
    // to somebody else. The recording is still planned, but the event must vanish from both the
    // row and the plan.
    RecordingStreamState other_calendar = base_row("r-cal");
    other_calendar.calendar_account_id = "acct-9";
    other_calendar.calendar_event_id = "ev-1";
    other_calendar.calendar_occurrence_start = "2025-01-31T09:00:00Z";
    cases.push_back({.name = "calendar association of another account is dropped",
                     .row = other_calendar,
                     .answer = Answer::Plan,
                     .writes = true,
                     .phase = DeliveryPhase::CreatingStream,
                     .check = [](const OpenPlan* plan, const RecordingStreamState& row, const DeliveryState&) {
                         ASSERT_NE(plan, nullptr);
                         EXPECT_FALSE(row.calendar_account_id);
                         EXPECT_FALSE(row.calendar_event_id);
                         EXPECT_FALSE(plan->start.calendar_occurrence);
                     }});
    // The counterpart of the case before: same fields, but the account is the signed-in one, so
    // event id and occurrence start reach the plan unchanged.
    RecordingStreamState own_calendar = base_row("r-owncal");
    own_calendar.calendar_account_id = me.account_id;
    own_calendar.calendar_event_id = "ev-2";
    own_calendar.calendar_occurrence_start = "2025-01-31T09:00:00Z";
    cases.push_back({.name = "calendar association of the signed-in account is kept",
                     .row = own_calendar,
                     .answer = Answer::Plan,
                     .writes = true,
                     .phase = DeliveryPhase::CreatingStream,
                     .check = [](const OpenPlan* plan, const RecordingStreamState& row, const DeliveryState&) {
                         ASSERT_NE(plan, nullptr);
                         EXPECT_EQ(row.calendar_event_id, "ev-2");
                         EXPECT_EQ(plan->start.calendar_occurrence,
                                   (network::record_audio_streaming_contract::AudioStreamCalendarOccurrenceReference{
                                       "ev-2", "2025-01-31T09:00:00Z"}));
                     }});
    // Account and scope are those signed in and only the generation differs, 7 against 1. That is
    // enough for the authorisation error, and the row is not touched.
    cases.push_back({.name = "a retry request of another generation",
                     .row = stopped(bound(base_row("r-retry"), me, DeliveryPhase::Finalizing)),
                     .adjust = [&](DeliveryState& d) { d.retry_request = account(1, 7); },
                     .answer = Answer::Authority,
                     .phase = DeliveryPhase::Finalizing});
    // A blocked recording gets no plan just because an account is signed in, and its phase and
    // failure stay as they are.
    RecordingStreamState blocked = base_row("r-blocked");
    blocked.delivery_phase = DeliveryPhase::Blocked;
    blocked.recovery_failure = "v1:t:audio:offline:0:0";
    cases.push_back({.name = "blocked while capturing", .row = blocked, .phase = DeliveryPhase::Blocked});
    // The stored row is bound to the signed-in account, but the entry remembers a session of
    // account 2. This call only puts the recording back to waiting for sign-in; it returns no
    // plan.
    cases.push_back({.name = "the last live session belonged to another account",
                     .row = bound(base_row("r-session"), me, DeliveryPhase::Streaming),
                     .adjust = [&](DeliveryState& d) { d.session_identity = other; },
                     .writes = true,
                     .phase = DeliveryPhase::WaitingForAuth});
    // Bound to the right account and stopped, yet idle: as long as this failure is on the row, the
    // step must not start a stream of its own beside the pending upload.
    RecordingStreamState awaiting = stopped(bound(base_row("r-upload"), me, DeliveryPhase::Finalizing));
    awaiting.recovery_failure = "v1:t:upload:offline:0:2";
    cases.push_back({.name = "an upload retry is awaited", .row = awaiting, .phase = DeliveryPhase::Finalizing});
    // Differs from the case above in its phase and its failure, and here the step does act: it
    // marks the recovery as attempted, clears the failure and keeps a retry request for the
    // signed-in identity.
    RecordingStreamState refused = stopped(bound(base_row("r-403"), me, DeliveryPhase::Blocked));
    refused.recovery_failure = "v1:p:upload:http:403:1";
    cases.push_back({.name = "an upload refused for authorisation begins an upload recovery",
                     .row = refused,
                     .answer = Answer::Plan,
                     .writes = true,
                     .phase = DeliveryPhase::CreatingStream,
                     .check = [&](const OpenPlan* plan, const RecordingStreamState& row, const DeliveryState& entry) {
                         ASSERT_NE(plan, nullptr);
                         EXPECT_TRUE(row.upload_recovery_attempted);
                         EXPECT_FALSE(row.recovery_failure);
                         EXPECT_EQ(entry.retry_request, me);
                         // The request belongs to one recording only. The entry r-live comes from
                         // an earlier case of this run and must not have gained one.
                         EXPECT_TRUE(recording::has_retry_request(f.rt().core, "r-403"));
                         EXPECT_FALSE(recording::has_retry_request(f.rt().core, "r-live"));
                     }});
    // The same failure as before, but the row is bound to account 2. A sign-in of account 1 gives
    // no reason to try again, so nothing is written.
    RecordingStreamState refused_other = stopped(bound(base_row("r-403b"), other, DeliveryPhase::Blocked));
    refused_other.recovery_failure = "v1:p:upload:http:403:1";
    cases.push_back({.name = "an upload refused for another account's authorisation stays blocked",
                     .row = refused_other,
                     .phase = DeliveryPhase::Blocked});
    run_cases(f, cases);
}

TEST(ReceiptReconciliation, SignedOutRecordingsWaitForSignInOnce) {
    Fixture f(0);
    // Nobody is signed in; this identity only fills the bindings of the rows and the retry
    // request.
    const HostedIdentity me = account(1, 1);
    // Only the capturing row goes back to waiting. The stopped one keeps Finalizing and its
    // binding, and the one with a retry request gets an error, since no current identity can match
    // the request.
    run_cases(f, {
                     {.name = "streaming goes back to waiting for sign-in",
                      .row = bound(base_row("r-stream"), me, DeliveryPhase::Streaming),
                      .writes = true,
                      .phase = DeliveryPhase::WaitingForAuth},
                     {.name = "a stopped recording bound to an account keeps its phase",
                      .row = stopped(bound(base_row("r-stop"), me, DeliveryPhase::Finalizing)),
                      .phase = DeliveryPhase::Finalizing},
                     {.name = "a kept retry request",
                      .row = stopped(bound(base_row("r-retry"), me, DeliveryPhase::Finalizing)),
                      .adjust = [&](DeliveryState& d) { d.retry_request = me; },
                      .answer = Answer::Authority,
                      .phase = DeliveryPhase::Finalizing},
                 });
    // The row already waits for sign-in, so a repeated step finds nothing to change. Without this,
    // each step would write to the store for as long as the user is signed out.
    const std::uint64_t before = f.changes();
    const auto again = f.reconcile("r-stream");
    EXPECT_TRUE(is_answer(again, Answer::Idle)) << answer_name(again);
    EXPECT_EQ(f.changes(), before) << "the second call writes nothing";
}

// A binding can be revoked as long as the end of the stream has not been called. From then on the
// recording stays with its first account, whoever signs in later.
TEST(ReceiptReconciliation, AnotherAccountTakesOverOnlyWhatIsNotSettledUnderTheFirst) {
    Fixture f(1);
    const HostedIdentity first = account(1, 1);
    RecordingStreamState deferred = stopped(bound(base_row("r-deferred"), first, DeliveryPhase::Finalizing));
    RecordingStreamState ended = stopped(bound(base_row("r-ended"), first, DeliveryPhase::Finalizing));
    // The only difference in state from r-deferred, and therefore what decides between being taken
    // over and being left alone.
    ended.stream_end_called_at = "2025-01-31T09:05:08.000Z";
    // The resume cursors are positions in the first account's stream. They are set here so that
    // the test can see them cleared later.
    f.hold(bound(base_row("r-capture"), first, DeliveryPhase::Streaming), 2, [](DeliveryState& d) {
        d.resume_cursors = {{1, 480}, {1, 480}};
    });
    f.hold(deferred, 2);
    f.hold(ended, 2);

    // Between the accounts nobody is admitted: a capturing recording waits.
    f.accounts.sign_in(2);
    f.accounts.refresh();
    EXPECT_TRUE(is_answer(f.reconcile("r-capture"), Answer::Idle));
    EXPECT_EQ(f.stored("r-capture").delivery_phase, DeliveryPhase::WaitingForAuth);

    f.accounts.complete_cleanups();
    // The second admitted account of this fixture, hence generation 2.
    const HostedIdentity second = account(2, 2);
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        // Confirms that the new account is current before the table runs; otherwise a problem with
        // the sign-in would look like wrong answers below.
        ASSERT_EQ(recording::current_hosted_identity(f.rt().core), second);
    }
    // Revoked means that both the hosted account and the meeting are gone from the stored row.
    struct Expected {
        std::string id;
        Answer answer;
        bool revoked;
        DeliveryPhase phase;
    };
    const Expected expected[] = {
        // The binding is revoked (no session identity: as after a restart)
        // and the recording planned under the signed-in account.
        {"r-capture", Answer::Plan, true, DeliveryPhase::CreatingStream},
        {"r-deferred", Answer::Plan, true, DeliveryPhase::CreatingStream},
        {"r-ended", Answer::Idle, false, DeliveryPhase::Finalizing},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        const std::uint64_t before = f.changes();
        const auto answer = f.reconcile(e.id);
        EXPECT_TRUE(is_answer(answer, e.answer)) << answer_name(answer);
        const RecordingStreamState row = f.stored(e.id);
        EXPECT_EQ(row.delivery_phase, e.phase);
        EXPECT_EQ(row.hosted_account_id.has_value(), !e.revoked);
        EXPECT_EQ(row.meeting_id.has_value(), !e.revoked);
        if (e.answer == Answer::Plan) {
            EXPECT_EQ((*answer)->identity, second);
            // There is no end target even for r-deferred, which is stopped: with the binding
            // revoked, no session is left that could be ended.
            EXPECT_FALSE((*answer)->end_target);
            EXPECT_FALSE((*answer)->start.existing_session_id);
            std::lock_guard lock(f.rt().runtime_mutex);
            // Positions in the old account's stream say nothing about the new one. If {1, 480}
            // were kept, the first frame of each lane would count as delivered there.
            EXPECT_EQ(f.entry(e.id).resume_cursors, journal::LaneCursors{});
        } else {
            EXPECT_EQ(f.changes(), before) << "nothing written";
        }
    }
}

// Opens a real session against the service double, puts its handle into the entry and then changes
// the account. The handle alone must make the step idle, ahead of any comparison of accounts.
TEST(ReceiptReconciliation, ARecordingWithALiveSessionIsLeftAlone) {
    // Declared before the fixture, so it is destroyed after the engine that talks to it.
    hd::HostedServiceDouble service;
    Fixture f(1, [&](TestEngineOptions& o) {
        // The transport looks up its settings through this function. It answers for the
        // certificate file of the double and for no other name, so nothing from the machine's own
        // environment gets in.
        o.transport = std::make_shared<const rs::RecordStreamTransport>(
            [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
                if (name == "VEXIL_CA_CERTIFICATE") return ca;
                return std::nullopt;
            });
    });
    // Must come before the session is opened, because the double has to know the token that
    // belongs to account 1.
    service.accept_credential(vexil_token(1), vexil_account_id(1));
    f.hold(base_row("r-1"), 2);

    auto planned = f.reconcile("r-1");
    ASSERT_TRUE(planned && *planned) << answer_name(planned);
    // Takes the plan out of the pointer, since open_live_session consumes it. Only the endpoint is
    // changed, to that of the double; all else is what reconcile planned.
    OpenPlan plan = std::move(**planned);
    plan.start.endpoint = service.sessions_endpoint();
    auto opened = recording::open_live_session(std::move(plan));
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The result of opening is a variant, so success alone does not yet mean a live session.
    auto* live = std::get_if<recording::LiveSession>(&*opened);
    ASSERT_NE(live, nullptr);
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        // Stored under the lock, which is released at the end of the block so that the helpers
        // below can take it.
        f.entry("r-1").live_session = live->handle;
    }

    // Read before the switch, so the later comparison covers the change of account as well as the
    // reconcile call.
    const std::uint64_t before = f.changes();
    f.switch_to(2);  // even another account does not touch a live session
    const auto answer = f.reconcile("r-1");
    EXPECT_TRUE(is_answer(answer, Answer::Idle)) << answer_name(answer);
    EXPECT_EQ(f.changes(), before);
    std::lock_guard lock(f.rt().runtime_mutex);
    EXPECT_EQ(f.entry("r-1").live_session, live->handle);
    // Ends the session while the service and the engine still exist.
    live->handle->cancel_session();
}

// --- Continuations

TEST(ContinuationHandOver, TitleAndStartTimeOfTheChild) {
    const std::string accents = std::string(497, 'a') + "\xC3\xA9" + "tail";  // "é" over the cut
    const std::string wide = std::string(496, 'b') + "\xE2\x82\xAC" + "x";    // "€" over the cut
    // The suffix is 14 bytes: two spaces, three bytes for the dash and nine letters. With a limit
    // of 512 bytes, 498 are left for the title. In the accents case byte 498 is the second half of
    // a character, so the cut moves back to 497; in the wide case the character starts at 496, so
    // it moves back there. A plain cut would leave broken UTF-8.
    const struct {
        std::optional<std::string> base;
        std::string title;
    } titles[] = {
        {"Weekly", "Weekly — Continued"},
        {std::nullopt, "Recording — Continued"},
        {std::string(498, 'c'), std::string(498, 'c') + " — Continued"},
        {std::string(600, 'c'), std::string(498, 'c') + " — Continued"},
        {accents, std::string(497, 'a') + " — Continued"},
        {wide, std::string(496, 'b') + " — Continued"},
    };
    for (const auto& t : titles) {
        const std::string title = recording::continued_title(t.base);
        EXPECT_EQ(title, t.title);
        // The limit counts bytes and not characters. The cut inside "é" gives 497 + 14 = 511.
        EXPECT_LE(title.size(), 512u);
    }

    // 24 samples are one millisecond, and a started one is dropped: 23 samples add nothing, 24 add
    // 1 ms. 48 samples after 23:59:59.999 lead into the next day and month. A start with a zone
    // offset comes out in UTC: 10:00 at +01:00 is 09:00Z, and one hour of audio later it is
    // 10:00Z. Unreadable times and offsets too large to add give no value.
    const struct {
        std::string started;
        std::uint64_t offset;
        std::optional<std::string> expected;
    } starts[] = {
        {"2025-01-31T09:00:00.000Z", 0, "2025-01-31T09:00:00.000Z"},
        {"2025-01-31T09:00:00.000Z", 23, "2025-01-31T09:00:00.000Z"},
        {"2025-01-31T09:00:00.000Z", 24, "2025-01-31T09:00:00.001Z"},
        {"2025-01-31T23:59:59.999Z", 48, "2025-02-01T00:00:00.001Z"},
        {"2025-01-31T10:00:00.000+01:00", 24000 * 3600, "2025-01-31T10:00:00.000Z"},
        {"not a time", 24, std::nullopt},
        {"2025-01-31T09:00:00.000Z", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
    };
    for (const auto& s : starts) {
        EXPECT_EQ(recording::continued_start_time(s.started, s.offset), s.expected) << s.started << " + " << s.offset;
    }
}

// The three ways the parent's audio can be kept: a plain file, a file sealed with a key, or memory
// alone.
enum class ParentJournal { Plain, Sealed, Memory };

// Sets up the state just before a hand-over: a stopped parent in the store and the delivery map,
// with a continuation prepared but not yet activated. The next reconcile call does the rest.
struct HandOverFixture {
    explicit HandOverFixture(ParentJournal kind)
        : kind(kind), f(1, [kind](TestEngineOptions& o) {
              // The engine's settings must fit the parent's journal, because the child is made by
              // the engine: with the same key for a sealed one, and without a file store for one
              // in memory.
              o.file_store = kind != ParentJournal::Memory;
              if (kind == ParentJournal::Sealed) o.audio_key = journal_test::test_key();
          }) {}

    // A stopped parent bound to account 1 whose microphone frames are 480
    // samples and system frames 960; the service has the first frame of
    // each, so the child starts at sample 480 and its system lane with 480
    // samples of silence.
    void hold_parent(const std::string& title) {
        parent = stopped(bound(base_row("rec-1"), account(1, 1), DeliveryPhase::Finalizing));
        parent.title = title;
        std::optional<audio_encryption::AudioKey> key;
        if (kind == ParentJournal::Sealed) key = journal_test::test_key();
        auto journal = kind == ParentJournal::Memory
                           ? journal::create_memory(f.recordings(), parent.journal_name, parent.recording_epoch)
                           : journal::create(f.recordings(), parent.journal_name, parent.recording_epoch, key);
        ASSERT_TRUE(journal);
        // The last argument is the seed of the payload. Microphone frames have 0, 1 and 2 and
        // system frames 10 and 11, so each frame can be recognised after it was copied to the
        // child.
        for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(journal->append(pcm_chunk(1, 480, 1, i)));
        for (std::uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(journal->append(pcm_chunk(2, 960, 1, 10 + i)));
        ASSERT_TRUE(journal->sync());
        parent.journal_durable_bytes = journal->logical_length();
        parent.microphone = {1, 480};
        parent.system = {1, 960};

        recording::ContinuationRequest request;
        request.identity = account(1, 1);
        request.meeting_id = *parent.meeting_id;
        request.stream_session_id = *parent.stream_session_id;
        request.recording_epoch = parent.recording_epoch;
        request.journal_durable_bytes = parent.journal_durable_bytes;
        // The child begins at the smaller of the two sample positions, min(480, 960) = 480, so
        // that no lane loses audio. The system lane is already delivered up to 960, so its samples
        // 480 to 959 become silence in the child.
        request.lanes = {{1, 480}, {1, 960}};
        request.head.schema_version = 2;
        request.head.session_id = *parent.stream_session_id;
        request.head.meeting_id = *parent.meeting_id;
        request.head.recording_epoch = parent.recording_epoch;
        request.head.ingress_status = "completed";
        // The service's own report agrees with the lanes of the request: one frame of each lane
        // has arrived.
        request.head.cursors = {{1, 480}, {1, 960}};

        std::lock_guard lock(f.rt().runtime_mutex);
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*f.rt().core.store, parent));
        DeliveryState delivery;
        delivery.state = parent;
        delivery.journal.emplace(std::move(*journal));
        // Set as for a parent that was already reconciled after its stop; the hand-over must clear
        // it for the child.
        delivery.stopped_reconciled = true;
        delivery.resume_cursors = {{1, 480}, {1, 960}};
        f.rt().core.deliveries.insert_or_assign("rec-1", std::move(delivery));
        // Called with the runtime mutex held, and only after the row and its entry are in place,
        // since it works on both under this id.
        ASSERT_TRUE(continuation::prepare(f.rt().core, "rec-1", request));
        auto latest = store::recording_stream::load_latest_continuation(*f.rt().core.store, "rec-1");
        ASSERT_TRUE(latest && *latest);
        // Kept because the child must later show exactly the epoch, journal name and create key
        // that were fixed here.
        prepared = **latest;
    }

    // Reads the continuation afresh from the store, so that the tests see whether it has been
    // activated there.
    RecordingContinuation latest() {
        std::lock_guard lock(f.rt().runtime_mutex);
        auto loaded = store::recording_stream::load_latest_continuation(*f.rt().core.store, "rec-1");
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : RecordingContinuation{};
    }

    ParentJournal kind;
    Fixture f;
    RecordingStreamState parent;
    RecordingContinuation prepared;
};

// Runs the same hand-over for each kind of journal: first the stored row, then the entry and its
// frames, then the file, and last the plan that follows.
TEST(ContinuationHandOver, TheParentsAudioAfterTheOriginBecomesTheChildRecording) {
    for (ParentJournal kind : {ParentJournal::Plain, ParentJournal::Sealed, ParentJournal::Memory}) {
        SCOPED_TRACE(static_cast<int>(kind));
        HandOverFixture h(kind);
        const std::string title = std::string(497, 'a') + "\xC3\xA9" + "tail";
        h.hold_parent(title);
        // A failed ASSERT in hold_parent only leaves that helper, so the test has to stop itself
        // here.
        if (HasFatalFailure()) return;
        EXPECT_EQ(h.prepared.sample_origin, 480u);

        // The hand-over takes up the whole step: it swaps parent for child and answers idle. The
        // plan comes with the next call.
        const auto handed = h.f.reconcile("rec-1");
        ASSERT_TRUE(is_answer(handed, Answer::Idle)) << answer_name(handed);

        const RecordingContinuation taken = h.latest();
        EXPECT_TRUE(taken.activated);
        // The child is stored under the parent's recording id and replaces its row; epoch, journal
        // and create key tell the two apart.
        const RecordingStreamState child = h.f.stored("rec-1");
        EXPECT_EQ(child.recording_epoch, h.prepared.child_epoch);
        EXPECT_EQ(child.journal_name, h.prepared.child_journal_name);
        EXPECT_EQ(child.create_idempotency_key, h.prepared.child_create_key);
        EXPECT_EQ(child.recording_started_at, "2025-01-31T09:00:00.020Z");  // 480 samples later
        EXPECT_EQ(child.title, std::string(497, 'a') + " — Continued");
        EXPECT_EQ(child.delivery_phase, DeliveryPhase::CreatingStream);
        // The child starts without the parent's binding, so its stream will get a meeting and a
        // session of its own.
        EXPECT_FALSE(child.hosted_account_id);
        EXPECT_FALSE(child.meeting_id);
        EXPECT_EQ(child.microphone, (store::recording_stream::RecordingLaneCursor{}));
        EXPECT_EQ(child.journal_durable_bytes, taken.prepared_bytes);
        EXPECT_EQ(child.updated_at_ms, kNow);

        {
            std::lock_guard lock(h.f.rt().runtime_mutex);
            DeliveryState& entry = h.f.entry("rec-1");
            EXPECT_EQ(entry.state, child);
            // The entry must not keep the parent's progress. With the old cursors, the child's
            // first frames would be taken as sent.
            EXPECT_FALSE(entry.stopped_reconciled);
            EXPECT_EQ(entry.resume_cursors, journal::LaneCursors{});
            ASSERT_TRUE(entry.journal);
            journal::RecordingJournal& held = *entry.journal;
            // The entry now holds the child's journal, kept in the same way as the parent's: an
            // encrypted recording must not go on in a plain file, nor one in memory on disk.
            EXPECT_EQ(held.identity(), h.prepared.child_epoch);
            EXPECT_EQ(held.in_memory(), kind == ParentJournal::Memory);
            EXPECT_EQ(held.sealed(), kind == ParentJournal::Sealed);
            EXPECT_EQ(held.logical_length(), child.journal_durable_bytes);
            auto frames = held.read_frames(0, held.logical_length(), 16);
            ASSERT_TRUE(frames);
            // Microphone frames 1 and 2; system: 480 samples of silence, then its frame 1.
            std::vector<std::pair<std::uint8_t, std::uint64_t>> lanes;
            for (const auto& frame : *frames) lanes.emplace_back(frame.chunk.lane, frame.sample_start);
            // The order of the two lanes within the journal is not part of this check, so the
            // frames are sorted by lane and start.
            std::ranges::sort(lanes);
            // Starts are counted from the origin. Microphone frames 1 and 2 began at 480 and 960
            // and now begin at 0 and 480; system frame 1 began at 960 and now begins at 480,
            // behind the silence.
            EXPECT_EQ(lanes, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{1, 0}, {1, 480}, {2, 0}, {2, 480}}));
            for (const auto& frame : *frames) {
                if (frame.chunk.lane == 2 && frame.sample_start == 0) {
                    EXPECT_TRUE(frame.chunk.payload.empty()) << "silence";
                    EXPECT_EQ(frame.chunk.sample_count, 480u);
                } else {
                    // The seed of the parent's frame: on the microphone lane, start 0 gives 1 and
                    // start 480 gives 2; the system frame is the one made with 11. Frame 0 of
                    // either lane must not turn up.
                    const std::uint8_t seed = frame.chunk.lane == 1
                                                  ? static_cast<std::uint8_t>(1 + frame.sample_start / 480)
                                                  : std::uint8_t{11};
                    EXPECT_EQ(frame.chunk.payload,
                              pcm_chunk(frame.chunk.lane, frame.chunk.sample_count, 1, seed).payload);
                }
            }
        }
        // A journal in memory leaves no file to open again.
        if (kind != ParentJournal::Memory) {
            std::optional<audio_encryption::AudioKey> key;
            if (kind == ParentJournal::Sealed) key = journal_test::test_key();
            // Opened with the length from the stored row, as after a restart, which shows that the
            // file really holds the bytes the row promises.
            auto reopened = journal::open_existing(h.f.recordings(), child.journal_name, child.recording_epoch,
                                                   child.journal_durable_bytes, key);
            ASSERT_TRUE(reopened) << reopened.error().to_string();
            EXPECT_EQ(reopened->logical_length(), child.journal_durable_bytes) << "the child file is durable";
        }

        // The next step plans the child as a continuation of the parent's session.
        const auto planned = h.f.reconcile("rec-1");
        ASSERT_TRUE(planned && *planned) << answer_name(planned);
        const OpenPlan& plan = **planned;
        // The link to the parent is the session id in this field. The child names no existing
        // session, so the service is asked for a new stream.
        EXPECT_EQ(plan.start.continuation_of_session_id, h.parent.stream_session_id);
        EXPECT_EQ(plan.start.idempotency_key, h.prepared.child_create_key);
        EXPECT_EQ(plan.start.title, child.title);
        EXPECT_FALSE(plan.start.existing_session_id);
        EXPECT_FALSE(plan.end_target);
        // The capture had already stopped, so the child is sent as a finished recording, although
        // there is no end target before it has a session.
        EXPECT_TRUE(plan.start.file_mode);
        EXPECT_EQ(plan.identity, account(1, 1));
    }
}

// Three independent situations, each with its own fixture. In the first two the parent's row must
// stay exactly as it was, so that the hand-over can still be made later.
TEST(ContinuationHandOver, WhatKeepsAContinuationPendingOrItsChildWaiting) {
    // An entry that no longer is the continuation's parent.
    {
        HandOverFixture h(ParentJournal::Plain);
        h.hold_parent("Weekly");
        if (HasFatalFailure()) return;
        {
            std::lock_guard lock(h.f.rt().runtime_mutex);
            // Only the entry in memory is changed; the stored row and the continuation still name
            // the parent's journal. The mismatch must stop the hand-over.
            h.f.entry("rec-1").state.journal_name = "other.mstr";
        }
        const auto refused = h.f.reconcile("rec-1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), RuntimeErrorKind::NotActive);
        EXPECT_FALSE(h.latest().activated);
        EXPECT_EQ(h.f.stored("rec-1"), h.parent);
        // The refusal comes before the child's file is made, so nothing is left lying in the
        // folder.
        EXPECT_FALSE(std::filesystem::exists(h.f.recordings() / h.prepared.child_journal_name));
    }
    // A child journal that cannot be made leaves the continuation pending
    // until the next step.
    {
        HandOverFixture h(ParentJournal::Plain);
        h.hold_parent("Weekly");
        if (HasFatalFailure()) return;
        const auto child_path = h.f.recordings() / h.prepared.child_journal_name;
        // A symbolic link now occupies the child's path and points at the parent's journal.
        // Following it would write the child into the parent's audio, so the journal code refuses
        // the path.
        std::filesystem::create_symlink(h.f.recordings() / h.parent.journal_name, child_path);
        const auto refused = h.f.reconcile("rec-1");
        ASSERT_FALSE(refused);
        // ASSERT, because the next line dereferences the journal error, which belongs to this kind
        // of error.
        ASSERT_EQ(refused.error().kind(), RuntimeErrorKind::Journal);
        EXPECT_EQ(refused.error().journal_error()->kind, journal::JournalError::Kind::Unsafe);
        EXPECT_FALSE(h.latest().activated);
        EXPECT_EQ(h.f.stored("rec-1"), h.parent);

        // Once the path is free, the same prepared continuation succeeds under the same child
        // name; it need not be prepared again.
        std::filesystem::remove(child_path);
        const auto handed = h.f.reconcile("rec-1");
        EXPECT_TRUE(is_answer(handed, Answer::Idle)) << answer_name(handed);
        EXPECT_TRUE(h.latest().activated);
        EXPECT_EQ(h.f.stored("rec-1").journal_name, h.prepared.child_journal_name);
    }
    // A child whose parent's account is no longer signed in waits for sign-in.
    {
        HandOverFixture h(ParentJournal::Memory);
        h.hold_parent("Weekly");
        if (HasFatalFailure()) return;
        // The hand-over itself is made while account 1 is still signed in; only the child's first
        // plan meets the other account.
        ASSERT_TRUE(is_answer(h.f.reconcile("rec-1"), Answer::Idle));
        h.f.switch_to(2);
        // The child has no binding of its own, but it continues a session of account 1. It
        // therefore must not be planned under account 2, unlike an ordinary recording without a
        // binding.
        const auto waiting = h.f.reconcile("rec-1");
        EXPECT_TRUE(is_answer(waiting, Answer::Idle)) << answer_name(waiting);
        EXPECT_EQ(h.f.stored("rec-1").delivery_phase, DeliveryPhase::WaitingForAuth);
    }
}

}  // namespace reconcile_cases
}  // namespace norvalis::recording::runtime_test
