// The read-only recording requests: the recordings list and whose delivered
// recordings it shows, the summary by phase, the calendar reminder plan run
// inside the store, whether a recording is saved beyond memory, and whether
// the runtime may let go of audio held only in memory.

#include "recording_queries.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "journal.hpp"
#include "runtime_harness.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace query_cases {

using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using testing::vexil_scope;

// Builds a row whose fields agree with its phase, in three layers: stopped with an end time for
// Finalizing, Delivered and Blocked; bound to a meeting and to account 1 once past CreatingStream;
// a terminal receipt for Delivered. A Streaming row, for example, has a meeting but no end time
// and keeps the default capture phase, which the summary test counts as capturing.
RecordingStreamState row_of(const std::string& id, DeliveryPhase phase, std::uint64_t updated_at_ms) {
    RecordingStreamState s;
    s.recording_id = id;
    s.recording_epoch = id + "-epoch";
    s.journal_name = id + ".mstr";
    s.recording_started_at = "2025-01-31T09:00:00.000Z";
    s.create_idempotency_key = id;
    s.delivery_phase = phase;
    s.updated_at_ms = updated_at_ms;
    const bool stopped =
        phase == DeliveryPhase::Finalizing || phase == DeliveryPhase::Delivered || phase == DeliveryPhase::Blocked;
    if (stopped) {
        s.capture_phase = CapturePhase::Stopped;
        s.recording_ended_at = "2025-01-31T09:05:07.123Z";
    }
    // Blocked rows are bound to account 1 here too. The list test still expects a blocked one
    // without any account, so what hides a recording there is being delivered, not being bound.
    if (phase != DeliveryPhase::WaitingForAuth && phase != DeliveryPhase::CreatingStream) {
        s.meeting_id = "m-" + id;
        s.stream_session_id = "rsess:" + id;
        s.stream_created_at = "2025-01-31T09:00:01.000Z";
        s.hosted_account_id = "acct-1";
        s.hosted_scope_fingerprint = vexil_scope(1);
        s.hosted_account_generation = 1;
    }
    if (phase == DeliveryPhase::Delivered) {
        s.stream_end_called_at = "2025-01-31T09:05:08.000Z";
        s.terminal_receipt_json = R"({"schema_version":2})";
    }
    return s;
}

RecordingStreamState delivered_for(const std::string& id, std::optional<std::string> account, std::string scope,
                                   std::uint64_t updated_at_ms) {
    // Starts from a full Delivered row and replaces just the owner. Passing no account leaves a
    // row that can be matched to its owner by the scope fingerprint alone.
    RecordingStreamState s = row_of(id, DeliveryPhase::Delivered, updated_at_ms);
    s.hosted_account_id = std::move(account);
    s.hosted_scope_fingerprint = std::move(scope);
    return s;
}

// An engine together with ways to place a recording in each spot the queries look at. Members are
// destroyed in reverse order, so the accounts must stay declared before the engine: the engine's
// credentials come from them and have to go first.
struct QueryEngine {
    std::unique_ptr<testing::VexilAccounts> accounts;
    TestEngine engine;
    RecordingRuntime& rt() { return *engine; }

    // Places a recording as one under delivery, with a real journal behind it. The kind of journal
    // is what the durability and release answers depend on, so the flag picks between one in a
    // file and one in memory while the row stays the same.
    void hold(const RecordingStreamState& row, bool memory_journal = false) {
        auto journal =
            memory_journal
                ? journal::create_memory(engine.root / "Recordings", row.journal_name, row.recording_epoch)
                : journal::create(engine.root / "Recordings", row.journal_name, row.recording_epoch, std::nullopt);
        // A failure here returns from this helper and not from the test calling it; the test goes
        // on without the row and its later expectations fail as well.
        ASSERT_TRUE(journal);
        std::lock_guard lock(rt().runtime_mutex);
        recording::DeliveryState delivery;
        delivery.state = row;
        delivery.journal.emplace(std::move(*journal));
        rt().core.deliveries.insert_or_assign(row.recording_id, std::move(delivery));
    }
    // A parked recording is a bare row with no journal attached, so the queries have to judge it
    // by the row, the store and the list of deliveries made from memory.
    void park(const RecordingStreamState& row) {
        std::lock_guard lock(rt().runtime_mutex);
        rt().core.parked.insert_or_assign(row.recording_id, row);
    }
    void recently_delivered(const RecordingStreamState& row) {
        // This map has a mutex of its own; the runtime mutex does not guard it.
        std::lock_guard lock(rt().delivery.delivered_mutex);
        rt().delivery.delivered.insert_or_assign(row.recording_id, row);
    }
};

// Signed in as account 1 or without an account manager; on a store file or
// on the volatile store.
std::unique_ptr<QueryEngine> query_engine(bool signed_in, bool file_store) {
    auto fixture = std::make_unique<QueryEngine>();
    std::shared_ptr<recording::RuntimeCredentials> credentials;
    if (signed_in) {
        fixture->accounts = std::make_unique<testing::VexilAccounts>();
        fixture->accounts->sign_in(1);
        EXPECT_TRUE(fixture->accounts->refresh());
        credentials = std::make_shared<recording::RuntimeCredentials>(fixture->accounts->source());
    }
    auto opened = open_test_engine([&](TestEngineOptions& o) {
        // Without a sign-in the pointer is still null, which is how the engine is started with no
        // account manager.
        o.credentials = credentials;
        o.file_store = file_store;
    });
    EXPECT_TRUE(opened);
    // The callers assert on the pointer, so a failed start ends their test instead of reaching an
    // empty engine.
    if (!opened) return nullptr;
    fixture->engine = std::move(*opened);
    // The processing thread's start-up pass holds the runtime mutex for a
    // while after the start, and the queries that only try it would answer
    // busy: wait until the pass has reported.
    (void)norvalis::support::testing::eventually(
        [&] {
            // Taken and dropped again on each poll, so the start-up pass can get the mutex between
            // two looks. When the ten seconds run out the fixture is returned all the same.
            std::lock_guard lock(fixture->rt().runtime_mutex);
            return !fixture->rt().core.audio_cleanup.reports.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    return fixture;
}

// Keeps the order of the list, so comparing the ids checks the sorting as well as the filtering.
std::vector<std::string> ids_of(const std::vector<RecordingStreamState>& list) {
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.recording_id);
    return ids;
}

// Rows are spread over the three places the list is gathered from: deliveries, parked and recently
// delivered. For account 1 the times run 700, 700, 500, 300, 100; the tie at 700 is settled by id,
// which puts b-blocked before c-delivered-1.
TEST(RecordingQueries, RecordingsShowDeliveredOnesOnlyToTheirAccountNewestFirstThenById) {
    struct Case {
        std::string_view name;
        bool signed_in;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"without an account", false, {"b-blocked", "a-streaming", "g-waiting"}},
        {"signed in as account 1",
         true,
         {"b-blocked", "c-delivered-1", "a-streaming", "e-delivered-scope-1", "g-waiting"}},
    };
    for (const Case& c : cases) {
        auto f = query_engine(c.signed_in, false);
        ASSERT_TRUE(f);
        f->hold(row_of("a-streaming", DeliveryPhase::Streaming, 500));
        f->hold(row_of("g-waiting", DeliveryPhase::WaitingForAuth, 100));
        f->park(row_of("b-blocked", DeliveryPhase::Blocked, 700));
        f->park(delivered_for("c-delivered-1", "acct-1", vexil_scope(1), 700));
        // Newest of the rows at 900 but owned by account 2, so it would head the list if the owner
        // were not checked.
        f->park(delivered_for("d-delivered-2", "acct-2", vexil_scope(2), 900));
        // The recently delivered map: a stale copy of one held already, one
        // kept for its scope only, and one of another scope.
        f->recently_delivered(delivered_for("c-delivered-1", "acct-1", vexil_scope(1), 999));
        f->recently_delivered(delivered_for("e-delivered-scope-1", std::nullopt, vexil_scope(1), 300));
        f->recently_delivered(delivered_for("f-delivered-scope-2", std::nullopt, vexil_scope(2), 800));

        const auto listed = recording::handle_recordings(f->rt());
        ASSERT_TRUE(listed) << c.name;
        EXPECT_EQ(ids_of(*listed), c.expected) << c.name;
        for (const auto& s : *listed) {
            if (s.recording_id == "c-delivered-1") {
                // The parked copy must win over the recently delivered one. Had the copy stamped
                // 999 been used, this value would differ and the recording would also have moved
                // to the top.
                EXPECT_EQ(s.updated_at_ms, 700u) << c.name;
            }
        }
    }
}

// The rows are written straight to the store and never placed in the runtime's maps, so the counts
// can come from nowhere but the store.
TEST(RecordingQueries, TheSummaryCountsTheStoredRowsByPhase) {
    auto f = query_engine(false, true);
    ASSERT_TRUE(f);
    {
        // The inner block drops the mutex before the summary is requested; the request would
        // otherwise meet a mutex held by its own thread.
        std::lock_guard lock(f->rt().runtime_mutex);
        auto& store = *f->rt().core.store;
        for (const auto& row :
             {row_of("r1", DeliveryPhase::WaitingForAuth, 1), row_of("r2", DeliveryPhase::Streaming, 1),
              row_of("r3", DeliveryPhase::Streaming, 1), row_of("r4", DeliveryPhase::Finalizing, 1),
              row_of("r5", DeliveryPhase::Blocked, 1), delivered_for("r6", "acct-1", vexil_scope(1), 1)}) {
            ASSERT_TRUE(store::recording_stream::save_recording_stream(store, row)) << row.recording_id;
        }
    }
    const auto counts = recording::handle_recording_summary(f->rt());
    ASSERT_TRUE(counts);
    store::recording_stream::RecordingStreamCounts expected;
    expected.total = 6;
    // Two counts run over the same six rows. By capture, r1 to r3 are capturing and r4 to r6
    // stopped, because the row builder stops the finalizing, blocked and delivered ones; by
    // delivery phase they split 1, 2, 1, 1, 1. Each split adds up to the total.
    expected.capturing = 3;
    expected.stopped = 3;
    expected.waiting_for_auth = 1;
    expected.streaming = 2;
    expected.finalizing = 1;
    expected.delivered = 1;
    expected.blocked = 1;
    EXPECT_EQ(*counts, expected);
}

// The engine starts with no planner, and the request then answers Unavailable. Once one is
// installed, the handler passes it the request text and a function that runs a plan inside the
// store, and returns its text or its store error.
TEST(RecordingQueries, TheCalendarPlanIsTheApplicationsPlannerRunInsideTheStore) {
    auto f = query_engine(false, true);
    ASSERT_TRUE(f);
    EXPECT_TRUE(recording::handle_calendar_reminder_plan(f->rt(), "{}").error().is(RuntimeErrorKind::Unavailable));

    // A planner that reads "now" or "reject" and answers what the store
    // handed it.
    {
        std::lock_guard lock(f->rt().runtime_mutex);
        f->rt().core.calendar_planner =
            [](std::string_view request,
               const recording::CalendarPlanInStore& in_store) -> std::expected<std::string, store::StoreError> {
            // Refused before the store is entered. The "reject" request gets as far as the store
            // and is turned down there, yet both give the caller the same error.
            if (request != "now" && request != "reject")
                return std::unexpected(store::StoreError::invalid_calendar_authority_request());
            std::string plan;
            // The planner supplies the time and a callback; the store calls back with the
            // suppressed entries, of which a fresh store has none. Returning false from the
            // callback makes the whole run an error, so for "reject" the text already put in the
            // plan is dropped.
            auto ran = in_store(1'800'000'000'000, [&](const std::vector<std::string>& suppressed) {
                plan = "suppressed=" + std::to_string(suppressed.size());
                return request == "now";
            });
            if (!ran) return std::unexpected(std::move(ran.error()));
            return plan;
        };
    }
    struct Case {
        std::string_view request;
        std::string_view answer;
    };
    const Case cases[] = {
        {"now", "suppressed=0"},
        {"reject", "store InvalidCalendarAuthorityRequest"},
        {"unreadable", "store InvalidCalendarAuthorityRequest"},
    };
    for (const Case& c : cases) {
        const auto plan = recording::handle_calendar_reminder_plan(f->rt(), c.request);
        // Folds success and failure into one text so that a single column can hold both: either
        // the plan itself, or the error class followed by the store error kind, as in "store
        // InvalidCalendarAuthorityRequest".
        std::string answer;
        if (plan) {
            answer = *plan;
        } else {
            answer = std::string(plan.error().class_name());
            if (const auto* error = plan.error().store_error()) {
                answer += " " + std::string(store::store_error_kind_name(error->kind()));
            }
        }
        EXPECT_EQ(answer, c.answer) << c.request;
    }
}

// What decides the answer depends on where the recording is found. One known just as recently
// delivered follows the kind of store, a held one follows its own journal even on a file store,
// and a parked one listed as delivered from memory counts as memory. An unknown id is an error,
// not a "memory" answer.
TEST(RecordingQueries, DurabilityAnswersWhetherTheAudioIsSavedBeyondMemory) {
    struct Case {
        std::string_view name;
        bool file_store;
        std::function<void(QueryEngine&)> setup;
        std::string_view answer;
    };
    const Case cases[] = {
        {"only recently delivered", true,
         [](QueryEngine& e) { e.recently_delivered(delivered_for("rec-1", "acct-1", vexil_scope(1), 1)); }, "saved"},
        {"only recently delivered, on the memory fallback", false,
         [](QueryEngine& e) { e.recently_delivered(delivered_for("rec-1", "acct-1", vexil_scope(1), 1)); }, "memory"},
        {"held with a journal file", true,
         [](QueryEngine& e) { e.hold(row_of("rec-1", DeliveryPhase::Finalizing, 1)); }, "saved"},
        {"held with a memory journal", true,
         [](QueryEngine& e) { e.hold(row_of("rec-1", DeliveryPhase::Finalizing, 1), true); }, "memory"},
        {"parked after a delivery from memory", true,
         [](QueryEngine& e) {
             const auto row = delivered_for("rec-1", "acct-1", vexil_scope(1), 1);
             e.park(row);
             // Taken after parking, because park locks the same mutex itself and this thread would
             // otherwise lock it twice.
             std::lock_guard lock(e.rt().runtime_mutex);
             e.rt().core.memory_only_delivered.push_back(row);
         },
         "memory"},
        {"not known", true, [](QueryEngine&) {}, "state"},
    };
    for (const Case& c : cases) {
        auto f = query_engine(false, c.file_store);
        ASSERT_TRUE(f);
        c.setup(*f);
        const auto durable = recording::handle_recording_durability(f->rt(), "rec-1");
        // Three outcomes in one text: true is "saved", false is "memory", and an error gives its
        // class name, "state" for the unknown id.
        const std::string answer =
            durable ? (*durable ? "saved" : "memory") : std::string(durable.error().class_name());
        EXPECT_EQ(answer, c.answer) << c.name;
    }
}

// Audio in memory blocks the release just as long as it is undelivered. The last case has no
// journal attached at all: a blocked recording parked on the memory fallback is enough to answer
// no.
TEST(RecordingQueries, VolatileAudioIsReleasedOnlyWhenNothingUndeliveredLivesInMemory) {
    struct Case {
        std::string_view name;
        bool file_store;
        std::function<void(QueryEngine&)> setup;
        bool can_release;
    };
    const Case cases[] = {
        {"nothing held", true, [](QueryEngine&) {}, true},
        {"a recording journaled to a file", true,
         [](QueryEngine& e) { e.hold(row_of("rec-1", DeliveryPhase::Streaming, 1)); }, true},
        {"a recording journaled in memory", true,
         [](QueryEngine& e) { e.hold(row_of("rec-1", DeliveryPhase::Streaming, 1), true); }, false},
        {"a recording delivered from memory", true,
         [](QueryEngine& e) {
             const auto row = delivered_for("rec-1", "acct-1", vexil_scope(1), 1);
             e.park(row);
             std::lock_guard lock(e.rt().runtime_mutex);
             e.rt().core.memory_only_delivered.push_back(row);
         },
         true},
        {"an undelivered recording on the memory fallback", false,
         [](QueryEngine& e) { e.park(row_of("rec-1", DeliveryPhase::Blocked, 1)); }, false},
    };
    for (const Case& c : cases) {
        auto f = query_engine(false, c.file_store);
        ASSERT_TRUE(f);
        c.setup(*f);
        EXPECT_EQ(recording::handle_can_release_volatile_recordings(f->rt()), c.can_release) << c.name;
    }
}

// The query has to return while another thread keeps the runtime mutex, and must answer no, since
// it could not look at the recordings.
TEST(RecordingQueries, ABusyRuntimeIsNeverWaitedForAndCannotRelease) {
    auto f = query_engine(false, true);
    ASSERT_TRUE(f);
    // The baseline: an idle runtime with nothing held can release, so the refusal further down can
    // come from nothing but the held mutex.
    ASSERT_TRUE(recording::handle_can_release_volatile_recordings(f->rt()));

    std::promise<void> holding;
    std::promise<void> release;
    // Needs a thread of its own. A deferred task would not run until asked for its result, and the
    // wait for the mutex to be held would not end.
    auto holder = std::async(std::launch::async, [&] {
        std::lock_guard lock(f->rt().runtime_mutex);
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    // Expected and not asserted, because returning here would hang: the future's destructor waits
    // for the holder, and the holder waits for the release promise that has not been fulfilled
    // yet.
    EXPECT_FALSE(recording::handle_can_release_volatile_recordings(f->rt()));
    release.set_value();
    // Waits for the holder to end, and with it the lock, so the last query finds the mutex free
    // again.
    holder.get();
    EXPECT_TRUE(recording::handle_can_release_volatile_recordings(f->rt()));
}

}  // namespace query_cases
}  // namespace norvalis::recording::runtime_test
