// The processing thread's background work on an engine with a store file
// and the fake Vexil tool's account 1: what the cleanup passes report and
// claim, how the verification of a delivered recording's hosted processing
// stores the service's verdict (against the hosted-service double over TLS
// on loopback) and when it asks again, and how the finalization step puts a
// reopened store in place of one that fell back to memory.
//
// The processing thread is not started: each test runs the steps itself, on
// the test's thread, with a manual clock.

#include "cleanup_passes.hpp"

#include <sqlite3.h>

#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/store/memory_store.hpp"
#include "norvalis/store/policy_open.hpp"
#include "norvalis/store/policy_row.hpp"
#include "runtime_harness.hpp"
#include "runtime_steps.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace cleanup_pass_cases {

namespace contract = network::record_audio_streaming_contract;
namespace hd = network::hosted_double;
using recording::AudioCleanupReport;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using testing::vexil_scope;

// Reports the processing thread as started without running its body, so opening the engine
// succeeds while the test keeps control of the steps. A thread with any other name goes through
// the system launcher and really runs.
recording::ThreadLauncher without_processing_thread() {
    return [](std::string name, std::function<void()> body) {
        if (name == "norvalis-record-processing") return true;
        return recording::system_thread_launcher()(std::move(name), std::move(body));
    };
}

// Delivered to account 1 with a receipt that confirms it; its journal file
// still to be removed.
RecordingStreamState delivered_row(const std::string& id, const std::string& session_id = {},
                                   const std::string& meeting_id = {}) {
    // The ids fall back to values made from the recording id: delivered_row("rec-a") gets meeting
    // "m-rec-a" and session "rsess:rec-a". VerifyPeer passes the ids its double handed out
    // instead, so that the row and the service speak of the same session.
    RecordingStreamState s = stopped_recording_row(id);
    s.delivery_phase = DeliveryPhase::Delivered;
    s.meeting_id = meeting_id.empty() ? "m-" + id : meeting_id;
    s.stream_session_id = session_id.empty() ? "rsess:" + id : session_id;
    s.stream_created_at = "2025-01-31T09:00:01.000Z";
    s.stream_end_called_at = "2025-01-31T09:05:08.000Z";
    // These three fields tie the row to account 1, the account pass_engine signs in. A test that
    // signs in account 2 afterwards leaves the row with an owner that is no longer the current
    // account.
    s.hosted_account_id = "acct-1";
    s.hosted_scope_fingerprint = vexil_scope(1);
    s.hosted_account_generation = 1;
    s.microphone = {3, 1440};
    s.system = {2, 960};
    s.journal_durable_bytes = 4096;
    s.journal_cleanup_pending = true;
    // The receipt is built from the row's own ids, epoch and cursors, so the two agree. A change
    // to the cursors above has to be made here too, or the receipt stops confirming the delivery.
    contract::AudioStreamEndResponse a;
    a.schema_version = 2;
    a.session_id = *s.stream_session_id;
    a.meeting_id = *s.meeting_id;
    a.recording_epoch = s.recording_epoch;
    a.ingress_status = "completed";
    a.cursors = {{3, 1440}, {2, 960}};
    // Target and durable cursors both equal the received ones: 3 and 1440 for the microphone, 2
    // and 960 for the system track. Nothing is left outstanding on either track.
    a.target_cursors = a.cursors;
    a.durable_cursors = a.cursors;
    s.terminal_receipt_json = *contract::document_text(a);
    // A fixed time rather than the clock's lets tests compare whole rows and notice a rewrite by
    // its changed timestamp. Tests that depend on the row's age set their own value.
    s.updated_at_ms = 1'000;
    return s;
}

// Members are destroyed in reverse order, so the engine goes before the accounts its credentials
// were built from. Keep the accounts declared first.
struct PassEngine {
    testing::VexilAccounts accounts;
    TestEngine engine;

    RecordingRuntime& rt() { return *engine; }
    std::int64_t now_ms() { return engine.clock->wall_ms(); }

    // Takes the runtime mutex itself, so a caller must not already hold it. A failed assertion
    // here leaves only this helper; the calling test carries on with the failure recorded.
    void store(const RecordingStreamState& row) {
        std::lock_guard lock(rt().runtime_mutex);
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt().core.store, row)) << row.recording_id;
    }
    // Loading can fail or find no row, and both are recorded as test failures. The caller then
    // gets a default row, so its own comparisons fail instead of reading through an empty value.
    RecordingStreamState stored(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        auto row = store::recording_stream::load_recording_stream(*rt().core.store, id);
        EXPECT_TRUE(row && *row) << id;
        return row && *row ? **row : RecordingStreamState{};
    }
    // Claims are kept in the core, not in the scan result. They can therefore be checked between
    // the scan that takes them and the walk that gives them back.
    std::size_t claimed() {
        std::lock_guard lock(rt().runtime_mutex);
        return rt().core.audio_cleanup.claimed.size();
    }
    std::vector<AudioCleanupReport> reports() {
        std::lock_guard lock(rt().runtime_mutex);
        return rt().core.audio_cleanup.reports;
    }
    // Time left until the next daily pass. The deadline has its own mutex, separate from the
    // runtime mutex the other helpers take.
    recording::Nanos daily_left() {
        std::lock_guard lock(rt().background.daily_mutex);
        return rt().background.daily_deadline - rt().now();
    }
};

// Signs in and refreshes the accounts before the credentials are made from them, then opens the
// engine on a file store. Returns null when the engine does not open, which callers must check
// before use.
std::unique_ptr<PassEngine> pass_engine(const std::function<void(TestEngineOptions&)>& more = {}) {
    auto fixture = std::make_unique<PassEngine>();
    fixture->accounts.sign_in(1);
    EXPECT_TRUE(fixture->accounts.refresh());
    auto credentials = std::make_shared<recording::RuntimeCredentials>(fixture->accounts.source());
    auto opened = open_test_engine([&](TestEngineOptions& o) {
        o.credentials = credentials;
        o.file_store = true;
        o.launch_thread = without_processing_thread();
        // The caller's changes are applied last, so they can override the defaults above.
        // VerifyPeer relies on this to bring the processing thread back.
        if (more) more(o);
    });
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    fixture->engine = std::move(*opened);
    return fixture;
}

// The four counters of a report in a form that compares in one expression. Trigger and sequence
// are left out, so tests check those separately.
struct ReportCounts {
    std::uint64_t scanned, unconfirmed, cleaned, failures;
    friend bool operator==(const ReportCounts&, const ReportCounts&) = default;
};
ReportCounts counts_of(const AudioCleanupReport& r) {
    return {r.scanned_recordings, r.unconfirmed_recordings, r.cleaned_recordings, r.cleanup_failures};
}

// A full pass is run once on an empty store, then the scan and the walk are called separately. The
// split lets the test close the runtime between the two halves, after the claim is taken and
// before anything is removed.
TEST(CleanupPass, ReportsCountWhatNeedsAttentionAndAShutdownCleansNothing) {
    auto f = pass_engine();
    ASSERT_TRUE(f);
    // Nothing needs attention.
    recording::run_cleanup_pass(f->rt(), "daily", f->now_ms());
    ASSERT_EQ(f->reports().size(), 1u);
    EXPECT_EQ(f->reports().back().trigger, "daily");
    EXPECT_EQ(counts_of(f->reports().back()), (ReportCounts{0, 0, 0, 0}));

    // A delivered recording whose journal may go, one still waiting to be
    // delivered, and one delivered long ago whose cleanup is done (no
    // attention).
    f->store(delivered_row("rec-a"));
    f->store(stopped_recording_row("rec-b"));
    RecordingStreamState done = delivered_row("rec-c");
    done.journal_cleanup_pending = false;
    f->store(done);

    auto scan = recording::cleanup_scan(f->rt(), f->now_ms(), std::nullopt);
    ASSERT_TRUE(scan) << scan.error().to_string();
    // "rec-a" and "rec-b" make two. "rec-c" is delivered and its cleanup flag is cleared, so it
    // does not enter the count at all.
    EXPECT_EQ(scan->scanned_recordings, 2u);
    EXPECT_EQ(scan->unconfirmed_recordings, 1u);
    // A recording still to be delivered is counted as unconfirmed but gets no plan, since its
    // journal is still needed. That leaves "rec-a" as the one plan and the one claim.
    ASSERT_EQ(scan->plans.size(), 1u);
    EXPECT_EQ(scan->plans[0].recording_id, "rec-a");
    EXPECT_EQ(f->claimed(), 1u);

    // The runtime closes before the walk: the counts stay, nothing is
    // cleaned and the claim is released.
    f->rt().closed = true;
    recording::run_cleanup_walk(f->rt(), "startup", std::move(*scan), std::nullopt);
    ASSERT_EQ(f->reports().size(), 2u);
    EXPECT_EQ(f->reports().back().trigger, "startup");
    EXPECT_EQ(counts_of(f->reports().back()), (ReportCounts{2, 1, 0, 0}));
    EXPECT_EQ(f->claimed(), 0u);
    // The row still says its journal is to be removed, so the work is not lost when a shutdown
    // cuts a pass short.
    EXPECT_TRUE(f->stored("rec-a").journal_cleanup_pending);

    // A scan that begins after the close collects nothing.
    auto closed = recording::cleanup_scan(f->rt(), f->now_ms(), std::nullopt);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->scanned_recordings, 0u);
    EXPECT_TRUE(closed->plans.empty());
}

// Works on a bare core without an engine, because appending a report touches only the history and
// its counter.
TEST(CleanupPass, TheLastEightReportsAreKeptAndTheirSequenceSaturates) {
    struct Case {
        const char* name;
        std::uint64_t start;  // the sequence counter before
        std::size_t appended;
        std::vector<std::uint64_t> sequences;  // of the kept reports
        std::string first_trigger;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"eight", 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, "r1"},
        {"the ninth drops the first", 0, 9, {2, 3, 4, 5, 6, 7, 8, 9}, "r2"},
        {"at the top", kMax - 1, 3, {kMax, kMax, kMax}, "r1"},
    };
    for (const Case& c : cases) {
        recording::RuntimeCore core;
        core.audio_cleanup.report_sequence = c.start;
        for (std::size_t i = 1; i <= c.appended; ++i) {
            AudioCleanupReport report;
            report.trigger = "r" + std::to_string(i);
            // The sequence is assigned on appending, so the report is passed without one. With
            // nine appended, "r1" falls out and the front becomes "r2" with sequence 2.
            recording::record_cleanup_report(core, report);
        }
        std::vector<std::uint64_t> sequences;
        for (const auto& r : core.audio_cleanup.reports) sequences.push_back(r.sequence);
        EXPECT_EQ(sequences, c.sequences) << c.name;
        EXPECT_EQ(core.audio_cleanup.reports.front().trigger, c.first_trigger) << c.name;
    }
}

// Commits a write from another connection the first time the runtime's
// connection reads the store's change marker for the `nth` time.
struct ConcurrentWriter {
    std::string path;
    int nth = 0;
    int seen = 0;
    bool wrote = false;

    // Called by SQLite as a statement starts to run, with the prepared statement as its third
    // argument. It has to be a static function because SQLite takes a plain function pointer; the
    // writer itself arrives through the context pointer.
    static int on_statement(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<ConcurrentWriter*>(context);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql == nullptr || std::string_view(sql).find("pragma_data_version") == std::string_view::npos) return 0;
        // Marker reads are counted even when they are not the chosen one, and the write is made at
        // most once. With nth at 4, reads one to three pass through untouched.
        if (++self->seen != self->nth || self->wrote) return 0;
        // The write needs a second connection: SQLite's data version does not change for commits
        // made on the same connection, so a write through the runtime's own handle would go
        // unnoticed.
        sqlite3* other = nullptr;
        if (sqlite3_open_v2(self->path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            self->wrote = sqlite3_exec(other, "CREATE TABLE other_writer(x)", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        // Closed whether or not the open succeeded, since SQLite usually hands out a handle even
        // on failure. Closing a null handle does nothing.
        sqlite3_close(other);
        return 0;
    }
};

// Shows that a scan gives up its partial work when another connection commits during planning. It
// still returns a value, not an error, but an empty one, and asks for an early new pass.
TEST(CleanupPass, AStoreChangedWhilePlanningReleasesTheClaimsAndPullsTheDailyPassForward) {
    auto f = pass_engine();
    ASSERT_TRUE(f);
    f->store(delivered_row("rec-a"));
    f->store(delivered_row("rec-b"));
    // Establishes that the daily pass is far off, so that the short time found after the scan can
    // come only from the scan pulling it forward.
    ASSERT_GT(f->daily_left(), std::chrono::hours(23));

    // The first marker read opens the scan; the planning reads it twice per
    // recording, so the fourth read comes after "rec-a" was claimed.
    ConcurrentWriter writer{f->rt().core.store->database_path(), 4};
    sqlite3* db = f->rt().core.store->db();
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &ConcurrentWriter::on_statement, &writer);
    auto scan = recording::cleanup_scan(f->rt(), f->now_ms(), std::nullopt);
    // Tracing is switched off while the writer still exists. The writer is a local destroyed
    // before the engine, and a callback left in place would later follow a dangling pointer.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    // Without this check, a change in the number or wording of the marker reads could leave the
    // scan undisturbed and the expectations below would fail for an unclear reason.
    ASSERT_TRUE(writer.wrote);

    ASSERT_TRUE(scan) << scan.error().to_string();
    EXPECT_TRUE(scan->plans.empty());
    // The count is dropped together with the plans, although "rec-a" had already been claimed and
    // both rows were due for cleanup.
    EXPECT_EQ(scan->scanned_recordings, 0u);
    EXPECT_EQ(f->claimed(), 0u);
    EXPECT_LE(f->daily_left(), recording::kDailyPullAhead);

    // The pass over it cleans nothing and reports zeros.
    recording::run_cleanup_walk(f->rt(), "daily", std::move(*scan), std::nullopt);
    EXPECT_EQ(counts_of(f->reports().back()), (ReportCounts{0, 0, 0, 0}));
    EXPECT_TRUE(f->stored("rec-a").journal_cleanup_pending);
}

// The same delivered row is scanned with and without a continuation linked to it. The link has to
// hold the journal back even though the receipt alone would allow its removal.
TEST(CleanupPass, AJournalAContinuationStillContinuesFromIsNotPlanned) {
    struct Case {
        const char* name;
        bool continued;
        std::size_t plans;
    };
    const Case cases[] = {{"no continuation", false, 1}, {"a continuation not yet activated", true, 0}};
    for (const Case& c : cases) {
        auto f = pass_engine();
        ASSERT_TRUE(f) << c.name;
        const RecordingStreamState delivered = delivered_row("rec-a");
        // Before its receipt the recording was handed to a continuation
        // that reads its journal.
        RecordingStreamState finalizing = delivered;
        // The recording is first stored as it was when the continuation was created: finalizing,
        // with no receipt and no cleanup due. The delivered form replaces it afterwards, so the
        // link is added to a parent in the right state.
        finalizing.delivery_phase = DeliveryPhase::Finalizing;
        finalizing.terminal_receipt_json.reset();
        finalizing.journal_cleanup_pending = false;
        f->store(finalizing);
        if (c.continued) {
            store::recording_stream::RecordingContinuation link;
            link.parent = finalizing;
            link.parent_account_id = "acct-1";
            link.parent_head_json = "{}";
            link.child_epoch = "continuation-" + std::string(64, 'a');
            link.child_create_key = "record-continuation-" + std::string(64, 'a');
            link.child_journal_name = "continuation-" + std::string(64, 'a') + ".mstr";
            // The lock ends with this block. The store helper called next takes the same mutex,
            // and holding it any longer would deadlock the test.
            std::lock_guard lock(f->rt().runtime_mutex);
            auto put = store::recording_stream::put_continuation(*f->rt().core.store, link);
            ASSERT_TRUE(put) << c.name << ": " << put.error();
        }
        f->store(delivered);

        auto scan = recording::cleanup_scan(f->rt(), f->now_ms(), std::nullopt);
        ASSERT_TRUE(scan) << c.name << ": " << scan.error().to_string();
        // The row counts as scanned in both cases, because it still needs attention. Only its plan
        // is withheld, and with no plan there must be no claim left behind either.
        EXPECT_EQ(scan->scanned_recordings, 1u) << c.name;
        EXPECT_EQ(scan->plans.size(), c.plans) << c.name;
        EXPECT_EQ(f->claimed(), c.plans) << c.name;
    }
}

TEST(CleanupPass, ARowChangedBeforeItsCommitIsTriedAgainSoonAndNotCountedAsAFailure) {
    auto f = pass_engine();
    ASSERT_TRUE(f);
    RecordingStreamState row = delivered_row("rec-a");
    f->store(row);
    auto scan = recording::cleanup_scan(f->rt(), f->now_ms(), std::nullopt);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->plans.size(), 1u);
    ASSERT_GT(f->daily_left(), std::chrono::hours(23));

    // Another writer moved the row on after the claim.
    row.updated_at_ms += 1;
    f->store(row);
    recording::run_cleanup_walk(f->rt(), "daily", std::move(*scan), std::nullopt);
    // One recording scanned, none cleaned and no failure: losing the race to another writer is
    // ordinary and calls for another try, which the early daily pass below provides.
    EXPECT_EQ(counts_of(f->reports().back()), (ReportCounts{1, 0, 0, 0}));
    EXPECT_EQ(f->claimed(), 0u);
    EXPECT_LE(f->daily_left(), recording::kDailyPullAhead);
    // The other writer's row survives whole, with its new timestamp and its cleanup flag still
    // set. The walk must not write its older copy over it.
    EXPECT_EQ(f->stored("rec-a"), row);
}

// Calls the classification directly with ready-made errors. The kind of journal error matters: a
// mismatch means the journal may not go yet and is not counted, while an unsafe journal or a
// refused removal is.
TEST(CleanupPass, WhichErrorsCountAsCleanupFailures) {
    namespace rs = network::record_stream;
    using journal::JournalError;
    struct Case {
        const char* name;
        RuntimeError error;
        bool counts;
    };
    const Case cases[] = {
        {"not active", RuntimeError::not_active(), false},
        {"a record-stream failure", RuntimeError::stream(rs::RecordStreamError::of(rs::RecordStreamErrorKind::Offline)),
         false},
        {"a journal not yet eligible", RuntimeError::journal(JournalError::of(JournalError::Kind::Mismatch)), false},
        {"an unsafe journal", RuntimeError::journal(JournalError::unsafe()), true},
        {"a failed removal", RuntimeError::journal(JournalError::io(EACCES)), true},
        {"the store", RuntimeError::store(store::StoreError::snapshot_conflict("recording_stream", "changed")), true},
        {"a busy worker", RuntimeError::unavailable(), true},
    };
    for (const Case& c : cases) EXPECT_EQ(recording::counts_as_cleanup_failure(c.error), c.counts) << c.name;
}

// --- Verification against the double

struct VerifyPeer {
    // Declared before the engine so that it is destroyed after it, and the engine never outlives
    // the service it talks to.
    hd::HostedServiceDouble service;
    std::unique_ptr<PassEngine> f;
    std::string session_id;
    std::string meeting_id;

    // Prepares the double, opens an engine that can reach it, and creates a session matching the
    // delivered row. The engine pointer stays null if opening fails, and the ids stay empty then,
    // so tests check it first.
    explicit VerifyPeer(int signed_in = 1, bool processing_thread = false) {
        // The double accepts both accounts. When account 2 is signed in and no request arrives,
        // that is the engine's own decision and not a refusal by the service.
        service.accept_credential(testing::vexil_token(1), "acct-1");
        service.accept_credential(testing::vexil_token(2), "acct-2");
        auto transport = std::make_shared<const network::record_stream::RecordStreamTransport>(
            [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
                // The transport looks up its settings through this function. It answers only the
                // certificate setting, which makes TLS connections to the double verify, and
                // reports any other name as unset.
                if (name == "VEXIL_CA_CERTIFICATE") return ca;
                return std::nullopt;
            });
        f = pass_engine([&](TestEngineOptions& o) {
            o.transport = transport;
            // An empty launcher replaces the one that holds back the processing thread, so in this
            // mode the thread really runs.
            if (processing_thread) o.launch_thread = {};
        });
        if (!f) return;
        // pass_engine has already signed in account 1, so another account is switched to only once
        // the engine is open.
        if (signed_in != 1) {
            f->accounts.sign_in(signed_in);
            f->accounts.refresh();
        }
        f->rt().core.hosted.sessions_endpoint = service.sessions_endpoint();
        session_id = service.create_session("rec-v-ep");
        meeting_id = service.session(session_id)->meeting_id;
        // The durable cursors equal those in delivered_row, so by default the service agrees with
        // the row and only its processing is unfinished. Tests change single fields from this
        // starting point.
        service.update_session(session_id, [](hd::Session& s) {
            s.ingress_status = "completed";
            s.durable = {{3, 1440}, {2, 960}};
            s.received = s.durable;
            s.next_segment_index = 5;
            s.processing_status = "processing";
            s.replay_policy = hd::ReplayPolicy::Always;
            s.replay_admitted = true;
        });
    }

    RecordingStreamState row(std::uint64_t updated_at_ms) {
        RecordingStreamState s = delivered_row("rec-v", session_id, meeting_id);
        s.updated_at_ms = updated_at_ms;
        return s;
    }

    // The retry step as the processing thread takes it.
    std::expected<void, RuntimeError> verify() {
        {
            // Marks the recording as the one being worked on before the step runs. The lock is
            // released first, because the step is called without it.
            std::lock_guard lock(f->rt().background.processing_mutex);
            f->rt().background.processing.active = "rec-v";
        }
        auto step = recording::verify_processing(f->rt(), "rec-v");
        // Spaced as the processing thread spaces its steps.
        f->engine.clock->advance(recording::kStepSpacing);
        return step;
    }

    // An empty result means no further verification is scheduled. That alone does not mean the
    // follow-up is finished, which is recorded separately.
    std::optional<recording::RetrySchedule> next() {
        std::lock_guard lock(f->rt().background.processing_mutex);
        auto found = f->rt().background.processing.retries.find("rec-v");
        if (found == f->rt().background.processing.retries.end()) return std::nullopt;
        return found->second;
    }
    bool finished() {
        std::lock_guard lock(f->rt().background.processing_mutex);
        return f->rt().background.processing.finished.contains("rec-v");
    }
    // The processing thread asked `n` times and went back to its wait on the
    // clock (only then may the test move the clock on).
    bool settled(std::size_t n) {
        // The double counts a request before the engine has dealt with the answer, so the count
        // alone is not enough. The thread must also be waiting, have no active recording, and have
        // scheduled the next try. The count must match exactly, so an extra request keeps this
        // false.
        if (service.calls(hd::Route::FileHead) != n || f->engine.clock->waiting() == 0) return false;
        std::lock_guard lock(f->rt().background.processing_mutex);
        return !f->rt().background.processing.active && f->rt().background.processing.retries.contains("rec-v");
    }
};

// Drives the real thread through four verifications by moving the manual clock. Each interval is
// tested from both sides: one second short nothing may be asked, and at the full time the next
// request must come.
TEST(VerifyProcessing, TheProcessingThreadAsksEveryFiveMinutesAndHourlyOnceTheRowIsADayOld) {
    using namespace std::chrono_literals;
    VerifyPeer peer(1, true);
    ASSERT_TRUE(peer.f);
    auto& clock = *peer.f->engine.clock;
    // The thread's start-up pass runs first over an empty store: a pass that
    // found the row would ask the service itself, to confirm a cleanup.
    ASSERT_TRUE(eventually([&] { return !peer.f->reports().empty(); }));
    // The row is one second old, well under a day, so the short interval of 300 seconds applies at
    // first.
    peer.f->store(peer.row(static_cast<std::uint64_t>(peer.f->now_ms()) - 1'000));
    // Handed to the thread as a delivery leaves it.
    recording::schedule_retry(peer.f->rt(), "rec-v", 0s, false);
    ASSERT_TRUE(eventually([&] { return peer.settled(1); }));

    clock.advance(299s);
    // Watches for 50 ms of real time that no request slips out early, since the thread runs on its
    // own and an immediate check could pass before it acted.
    EXPECT_TRUE(
        norvalis::support::testing::holds_for([&] { return peer.service.calls(hd::Route::FileHead) == 1u; }, 50ms));
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return peer.settled(2); }));

    // A day later the row is old: the next verification comes an hour after.
    clock.set_wall_ms(clock.wall_ms() + 86'400'000);
    // The wait chosen before the jump still lasts 300 seconds. The row's age is looked at again at
    // this third verification, and only then does the interval become 3600 seconds.
    clock.advance(300s);
    ASSERT_TRUE(eventually([&] { return peer.settled(3); }));
    clock.advance(3599s);
    EXPECT_TRUE(
        norvalis::support::testing::holds_for([&] { return peer.service.calls(hd::Route::FileHead) == 3u; }, 50ms));
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return peer.settled(4); }));
    EXPECT_FALSE(peer.f->stored("rec-v").recovery_failure);
}

TEST(VerifyProcessing, TheServicesVerdictIsStoredOnceAndTheNextVerificationIsScheduled) {
    using namespace std::chrono;
    constexpr std::int64_t kHour = 3'600'000;
    // One row for each answer of the service, with the verdict and the schedule it leads to. An
    // empty verdict means the row must stay as it was; an empty next time means no retry is
    // scheduled.
    struct Case {
        const char* name;
        std::int64_t age_ms;                    // of the row when verified
        std::optional<std::string> processing;  // the service's processing status
        std::string ingress;                    // the service's ingress status
        std::optional<hd::HttpAnswer> answer;   // instead of the service's own head
        std::optional<std::string> stored;      // the row's verdict afterwards
        std::optional<seconds> next;            // the next verification
        bool finished = false;
        int signed_in = 1;
        bool waits_for_wake = false;
    };
    // The wait is the longer of the age's interval and the service's own request. Busy for 900 s
    // gives 900 for an hour-old row, since 900 exceeds 300, but 3600 for a row of 25 hours, since
    // 3600 exceeds 900.
    const Case cases[] = {
        {"processing, an hour old", kHour, "processing", "completed", std::nullopt, std::nullopt, 300s},
        {"processing, a day and an hour old", 25 * kHour, "processing", "completed", std::nullopt, std::nullopt, 3600s},
        {"busy for 900 s", kHour, std::nullopt, "completed", hd::answers::retry_after_seconds(503, "900"), std::nullopt,
         900s},
        {"busy for 900 s, a day old", 25 * kHour, std::nullopt, "completed",
         hd::answers::retry_after_seconds(503, "900"), std::nullopt, 3600s},
        {"partial", kHour, "partial", "ending", std::nullopt, "processing_partial", 300s},
        {"failed", kHour, "failed", "completed", std::nullopt, "processing_failed", 300s},
        {"the session is unknown", kHour, std::nullopt, "completed",
         hd::answers::detail(404, "stream_session_not_found"), "processing_session_missing", std::nullopt},
        {"the session has not ended", kHour, "processing", "ready", std::nullopt, "processing_protocol_violation",
         std::nullopt},
        {"another account signed in", kHour, "complete", "completed", std::nullopt, std::nullopt, 300s, false, 2, true},
    };
    for (const Case& c : cases) {
        VerifyPeer peer(c.signed_in);
        ASSERT_TRUE(peer.f) << c.name;
        const std::int64_t now = peer.f->now_ms();
        peer.f->store(peer.row(static_cast<std::uint64_t>(now - c.age_ms)));
        peer.service.update_session(peer.session_id, [&](hd::Session& s) {
            s.ingress_status = c.ingress;
            // A case without a processing status keeps "processing" from the peer's set-up.
            if (c.processing) s.processing_status = c.processing;
        });
        if (c.answer) peer.service.script(hd::Route::FileHead, 1, {.answer = *c.answer});

        // The step succeeds even when the service answers 404 or 503. Such answers end in a
        // verdict or a later retry, not in an error from the step.
        ASSERT_TRUE(peer.verify()) << c.name;
        const RecordingStreamState after = peer.f->stored("rec-v");
        EXPECT_EQ(after.recovery_failure, c.stored) << c.name;
        // The row's timestamp must stay the same exactly when no verdict is stored. This catches a
        // save that writes the row back without changing its verdict.
        EXPECT_EQ(after.updated_at_ms == static_cast<std::uint64_t>(now - c.age_ms), !c.stored) << c.name;
        const auto next = peer.next();
        EXPECT_EQ(next.has_value(), c.next.has_value()) << c.name;
        if (next && c.next) {
            // The stored delay is compared, not a deadline, so the clock advance inside verify
            // does not affect it.
            EXPECT_EQ(next->delay, duration_cast<nanoseconds>(*c.next)) << c.name;
            EXPECT_EQ(next->waits_for_wake, c.waits_for_wake) << c.name;
        }
        EXPECT_EQ(peer.finished(), c.finished) << c.name;
        if (c.signed_in != 1) {
            // The session belongs to account 1, so with account 2 signed in nothing may be sent.
            // The "complete" waiting at the service goes unread, and the retry waits for a wake.
            EXPECT_TRUE(peer.service.requests().empty()) << c.name;
        }
    }
}

// Takes one recording through four verifications in a row, because each depends on the verdict the
// one before left: partial, partial again, an answer that does not fit, and complete.
TEST(VerifyProcessing, AnIdenticalVerdictSavesNothingAndAFailedProcessingIsAskedOnTheLiveHead) {
    VerifyPeer peer;
    ASSERT_TRUE(peer.f);
    const std::uint64_t start = static_cast<std::uint64_t>(peer.f->now_ms()) - 1'000;
    peer.f->store(peer.row(start));
    peer.service.update_session(peer.session_id, [](hd::Session& s) { s.processing_status = "partial"; });

    ASSERT_TRUE(peer.verify());
    const RecordingStreamState first = peer.f->stored("rec-v");
    EXPECT_EQ(first.recovery_failure, "processing_partial");
    EXPECT_EQ(peer.service.calls(hd::Route::FileHead), 1u);
    {
        // The delivered rows kept in memory must hold the same row as the store after a verdict is
        // saved, or readers of the two would see different states.
        std::lock_guard lock(peer.f->rt().delivery.delivered_mutex);
        const auto delivered = peer.f->rt().delivery.delivered.find("rec-v");
        ASSERT_NE(delivered, peer.f->rt().delivery.delivered.end());
        EXPECT_EQ(delivered->second, first);
    }

    // The same answer again, a minute later: asked on the live head, nothing saved.
    peer.f->engine.clock->advance(std::chrono::minutes(1));
    ASSERT_TRUE(peer.verify());
    EXPECT_EQ(peer.f->stored("rec-v"), first);
    // A row that already carries this verdict is asked about through the other route, so that
    // count rises to 1 while the first route stays at 1.
    EXPECT_EQ(peer.service.calls(hd::Route::Head), 1u);
    EXPECT_EQ(peer.service.calls(hd::Route::FileHead), 1u);

    // An answer whose end target does not hold the row's cursors stores nothing.
    peer.service.update_session(peer.session_id, [](hd::Session& s) {
        s.processing_status = "complete";
        // The system track ends at 961 where the row has 960. One unit is enough to reject the
        // whole answer, even though its status says complete, and the earlier verdict stays with a
        // retry scheduled.
        s.end_target = hd::EndTarget{"rec-v-ep", {{3, 1440}, {2, 961}}, 5};
    });
    ASSERT_TRUE(peer.verify());
    EXPECT_EQ(peer.f->stored("rec-v"), first);
    EXPECT_FALSE(peer.finished());
    ASSERT_TRUE(peer.next());

    // Complete: the verdict is cleared and, with its journal already
    // cleaned, the recording's follow-up is over.
    peer.service.update_session(peer.session_id, [](hd::Session& s) { s.end_target.reset(); });
    // Starts from the row as last stored, keeping the partial verdict so that its clearing can be
    // seen, and drops only the pending cleanup.
    RecordingStreamState cleaned = first;
    cleaned.journal_cleanup_pending = false;
    peer.f->store(cleaned);
    ASSERT_TRUE(peer.verify());
    EXPECT_FALSE(peer.f->stored("rec-v").recovery_failure);
    EXPECT_TRUE(peer.finished());
    EXPECT_FALSE(peer.next());
}

// --- Finalization

// A store location moved into its encrypted file, then opened without the
// key: the in-memory stand-in an engine falls back to.
struct FallbackLocation {
    TestStorage storage;
    audio_encryption::AudioKey key;

    // Returns nothing if any step fails. On success the file on disk is encrypted and holds the
    // given rows, and no connection to it is left open.
    static std::optional<FallbackLocation> make(const std::vector<RecordingStreamState>& rows) {
        auto storage = make_test_storage();
        if (!storage) return std::nullopt;
        std::array<std::uint8_t, 32> bytes{};
        // A fixed key keeps the test repeatable. The same key is returned with the storage,
        // because it is the one that must open the file again later.
        bytes.fill(7);
        auto key = audio_encryption::key_from_bytes(bytes);
        if (!key) return std::nullopt;
        const std::string path = storage->paths.database_path;
        {
            // The plain connection lives only in this block, so it is closed before the file is
            // opened with the key and moved.
            auto plain = store::open_store_without_key(path, store::kOpenTimeout);
            if (!plain) return std::nullopt;
            for (const auto& row : rows) {
                if (!store::recording_stream::save_recording_stream(*plain, row)) return std::nullopt;
            }
            // The policy is written while the store is still plain, so that the next open finds it
            // and carries out the move.
            if (!store::sqlcipher::update_policy(plain->db(), true, false)) return std::nullopt;
        }
        auto moved = store::storage_generation::open_store_with_policy(path, *key, true);
        if (!moved || !moved->store.encrypted()) return std::nullopt;
        return FallbackLocation{std::move(*storage), std::move(*key)};
    }
};

// Builds the engine by hand from its parts, because it must start on the substitute store. The
// location must outlive the engine, whose later reopening reads the file there.
std::expected<TestEngine, RuntimeError> open_on_fallback(FallbackLocation& at,
                                                         std::shared_ptr<recording::RuntimeCredentials> credentials) {
    TestEngine engine;
    engine.clock = std::make_shared<support::ManualClock>(1'800'000'000'000);
    engine.root = at.storage.root;
    auto substitute =
        store::storage_generation::open_store_with_policy(at.storage.paths.database_path, std::nullopt, true);
    EXPECT_TRUE(substitute) << "substitute";
    if (!substitute) return std::unexpected(RuntimeError::unavailable());
    // Status 0 is what the substitute reports. The tests look for 3 to tell that the encrypted
    // file has taken its place.
    EXPECT_EQ(store::sqlcipher::store_status(substitute->store), 0);
    auto core = recording::assemble_core(
        recording::EngineOpenResult(recording::NormalOpen{std::move(substitute->store), at.storage.paths}),
        std::move(credentials), std::make_shared<const network::record_stream::RecordStreamTransport>(), std::nullopt);
    if (!core) return std::unexpected(RuntimeError::unavailable());
    // Set by hand to the state of an engine that requires encryption. The finalization test checks
    // that both settings survive the change of store.
    core->encryption.audio_encryption_enabled = true;
    core->encryption.encryption_fail_closed = true;
    recording::RuntimeEnvironment environment = recording::system_environment();
    environment.clock = engine.clock;
    // Claims every thread was started and runs none, so the finalization step happens only where a
    // test calls it.
    environment.launch_thread = [](std::string, std::function<void()>) { return true; };
    auto started = recording::start_engine(recording::EngineOpenContext{std::move(*core), std::nullopt, false},
                                           std::move(environment));
    if (!started) return std::unexpected(started.error());
    engine.runtime = std::move(*started);
    return engine;
}

// Replacing the store while a recording lives only in memory would lose it. Each case puts in one
// kind of held work and expects the step to succeed either way, but to swap the store only when
// nothing is held.
TEST(FinalizationStep, AReopenedStoreTakesOverOnlyWhenNothingIsHeldInMemory) {
    enum class Held { Nothing, Delivering, VolatileAudio };
    struct Case {
        const char* name;
        Held held;
        bool replaced;
    };
    const Case cases[] = {
        {"nothing held", Held::Nothing, true},
        {"a recording delivering", Held::Delivering, false},
        {"audio held only in memory", Held::VolatileAudio, false},
    };
    for (const Case& c : cases) {
        // A recording delivered before the key went missing, its journal
        // cleanup still pending: the reopened store lists it again.
        const RecordingStreamState pending = delivered_row("rec-p");
        auto at = FallbackLocation::make({pending});
        ASSERT_TRUE(at) << c.name;
        auto engine = open_on_fallback(*at, std::make_shared<recording::RuntimeCredentials>(nullptr));
        ASSERT_TRUE(engine) << c.name << ": " << engine.error().to_string();
        RecordingRuntime& rt = **engine;

        // A finished recording known only in memory. It does not block the swap and must be
        // carried over to the new core.
        RecordingStreamState memory_delivered = delivered_row("rec-m");
        memory_delivered.journal_cleanup_pending = false;
        {
            std::lock_guard lock(rt.runtime_mutex);
            EXPECT_TRUE(rt.core.volatile_store) << c.name;
            // The report goes in with sequence 0 and is given 1. Finding one report and a counter
            // of 1 afterwards shows that the history was carried over and not started again.
            recording::record_cleanup_report(rt.core, AudioCleanupReport{0, "startup", 1, 1, 0, 0});
            rt.core.memory_only_delivered.push_back(memory_delivered);
            if (c.held == Held::Delivering) {
                recording::DeliveryState delivery;
                delivery.state = delivered_row("rec-d");
                rt.core.deliveries.insert_or_assign("rec-d", std::move(delivery));
            }
            // A parked recording with no row in the store, so the in-memory core is the only place
            // it exists.
            if (c.held == Held::VolatileAudio) rt.core.parked.insert_or_assign("rec-x", stopped_recording_row("rec-x"));
        }

        // The engine thread hands in the key it loaded for the storage directory.
        const auto directory = rt.core.storage_directory;
        auto step = recording::finalization_step(rt, directory, at->key);
        ASSERT_TRUE(step) << c.name << ": " << step.error().to_string();

        // Held for the rest of the iteration, and released before the engine is destroyed because
        // it was declared later. The processing mutex below is taken inside it.
        std::lock_guard lock(rt.runtime_mutex);
        // Compares two truth values: the status is 3 exactly in the case where the store was to be
        // replaced.
        EXPECT_EQ(store::sqlcipher::store_status(*rt.core.store) == 3, c.replaced) << c.name;
        EXPECT_EQ(rt.core.volatile_store, !c.replaced) << c.name;
        EXPECT_EQ(rt.core.audio_cleanup.reports.size(), 1u) << c.name;
        EXPECT_EQ(rt.core.audio_cleanup.report_sequence, 1u) << c.name;
        ASSERT_EQ(rt.core.memory_only_delivered.size(), 1u) << c.name;
        EXPECT_EQ(rt.core.memory_only_delivered[0].recording_id, "rec-m") << c.name;
        EXPECT_TRUE(rt.core.encryption.audio_encryption_enabled) << c.name;
        EXPECT_TRUE(rt.core.encryption.encryption_fail_closed) << c.name;
        // "rec-p" was never put into this core, so it can appear here only by being read from the
        // reopened file.
        EXPECT_EQ(rt.core.parked.contains("rec-p"), c.replaced) << c.name;
        {
            std::lock_guard processing(rt.background.processing_mutex);
            // The delivered recording is handed back to its follow-up.
            EXPECT_EQ(rt.background.processing.retries.contains("rec-p"), c.replaced) << c.name;
        }
        if (c.replaced) {
            auto row = store::recording_stream::load_recording_stream(*rt.core.store, "rec-p");
            ASSERT_TRUE(row && *row) << c.name;
            EXPECT_EQ(**row, pending) << c.name;
        }
        if (c.held != Held::Nothing) {
            // Takes out the entries the test put in by hand before the engine is torn down, since
            // no real delivery or recording stands behind them.
            rt.core.deliveries.clear();
            rt.core.parked.clear();
        }
    }
}

TEST(FinalizationStep, WithoutAKeyOrWhileVolatileAudioIsHeldTheLoopLeavesTheFallbackAlone) {
    auto at = FallbackLocation::make({});
    ASSERT_TRUE(at);
    auto engine = open_on_fallback(*at, std::make_shared<recording::RuntimeCredentials>(nullptr));
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;
    {
        std::lock_guard lock(rt.background.daily_mutex);
        // No processing thread is running to set the deadline, so it is put a full period away.
        // The step's pulling it forward can then be seen.
        rt.background.daily_deadline = rt.now() + recording::kDailyPeriod;
    }
    // The loop's own run has no key and the core admitted none.
    ASSERT_TRUE(recording::finalization_step(rt, std::nullopt, std::nullopt));
    {
        std::lock_guard lock(rt.runtime_mutex);
        EXPECT_EQ(store::sqlcipher::store_status(*rt.core.store), 0);
    }
    {
        std::lock_guard lock(rt.background.daily_mutex);
        EXPECT_LE(rt.background.daily_deadline - rt.now(), recording::kDailyPullAhead);
    }
    // A key loaded for another directory is not used.
    ASSERT_TRUE(recording::finalization_step(rt, std::string("/elsewhere"), at->key));
    {
        std::lock_guard lock(rt.runtime_mutex);
        EXPECT_EQ(store::sqlcipher::store_status(*rt.core.store), 0);
    }
    // While another holder has the storage lock the step is refused.
    {
        std::lock_guard held(rt.storage.storage_lock);
        // The step runs on another thread because a standard mutex must not be locked again by the
        // thread that holds it. Waiting for the result with the lock still held also shows that
        // the step gives up by itself; if it waited for the lock without limit, the test would
        // hang.
        auto refused = std::async(std::launch::async, [&] {
                           return recording::finalization_step(rt, std::nullopt, at->key);
                       }).get();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(RuntimeErrorKind::Unavailable));
    }
}

}  // namespace cleanup_pass_cases
}  // namespace norvalis::recording::runtime_test
