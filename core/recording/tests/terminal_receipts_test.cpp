// Terminal receipts and journal cleanup commits, over an engine with a store
// file and the fake Vexil tool's account 1 signed in: which end answers
// become a recording's receipt, what the delivered row keeps, and how a
// delivered recording's journal cleanup is planned, claimed and committed.

#include "terminal_receipts.hpp"

#include <unistd.h>

#include <cstdio>

#include <sqlite3.h>

#include "capture_requests.hpp"
#include "delivery_failures.hpp"
#include "journal_guards.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "runtime_harness.hpp"
#include "stderr_capture.hpp"
#include "stream_adapters.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace receipt_cases {

namespace contract = network::record_audio_streaming_contract;
using recording::CleanupPlan;
using recording::FinishOutcome;
using recording::HostedIdentity;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using testing::vexil_scope;

const HostedIdentity kAccount1{"acct-1", vexil_scope(1), 1};

// Stopped, bound to account 1, its end called: what the stream step leaves
// before it finishes the session.
RecordingStreamState finalizing(const std::string& id) {
    RecordingStreamState s = stopped_recording_row(id);
    s.recording_epoch = id + "-epoch";
    s.delivery_phase = DeliveryPhase::Finalizing;
    s.meeting_id = "m-" + id;
    s.stream_session_id = "rsess:" + id;
    s.stream_created_at = "2025-01-31T09:00:01.000Z";
    s.stream_end_called_at = "2025-01-31T09:05:08.000Z";
    s.hosted_account_id = kAccount1.account_id;
    s.hosted_scope_fingerprint = kAccount1.scope_fingerprint;
    s.hosted_account_generation = kAccount1.account_generation;
    s.microphone = {3, 1440};
    s.system = {2, 960};
    s.journal_durable_bytes = 4096;
    s.recovery_failure = "v1:t:finalize:timeout:0:1";
    s.updated_at_ms = 1'000;
    return s;
}

// The service's end answer for `row`: everything acknowledged, draining.
contract::AudioStreamEndResponse end_answer(const RecordingStreamState& row) {
    contract::AudioStreamEndResponse a;
    a.schema_version = 2;
    a.session_id = *row.stream_session_id;
    a.meeting_id = *row.meeting_id;
    a.recording_epoch = row.recording_epoch;
    a.ingress_status = "draining";
    a.cursors = {{row.microphone.next_sequence, row.microphone.sample_cursor},
                 {row.system.next_sequence, row.system.sample_cursor}};
    a.target_cursors = a.cursors;
    a.durable_cursors = a.cursors;
    return a;
}

enum class JournalKind { File, Memory };

struct ReceiptEngine {
    testing::VexilAccounts accounts;
    TestEngine engine;

    RecordingRuntime& rt() { return *engine; }
    std::int64_t now_ms() { return engine.clock->wall_ms(); }

    // Stores `row` and registers its delivery, with a journal of the given kind.
    void deliver(const RecordingStreamState& row, JournalKind kind = JournalKind::File) {
        const auto dir = engine.root / "Recordings";
        auto journal = kind == JournalKind::File
                           ? journal::create(dir, row.journal_name, row.recording_epoch, std::nullopt)
                           : journal::create_memory(dir, row.journal_name, row.recording_epoch);
        ASSERT_TRUE(journal);
        std::lock_guard lock(rt().runtime_mutex);
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt().core.store, row));
        recording::DeliveryState delivery;
        delivery.state = row;
        delivery.journal.emplace(std::move(*journal));
        delivery.session_identity = kAccount1;
        rt().core.deliveries.insert_or_assign(row.recording_id, std::move(delivery));
    }

    std::expected<RecordingStreamState, RuntimeError> commit(const std::string& id,
                                                             const contract::AudioStreamEndResponse& answer,
                                                             const HostedIdentity& identity = kAccount1) {
        std::lock_guard lock(rt().runtime_mutex);
        return recording::commit_terminal_receipt(rt().core, FinishOutcome{id, answer, nullptr, identity},
                                                  static_cast<std::uint64_t>(now_ms()));
    }

    RecordingStreamState stored(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        auto row = store::recording_stream::load_recording_stream(*rt().core.store, id);
        EXPECT_TRUE(row && *row) << id;
        return row && *row ? **row : RecordingStreamState{};
    }

    // A recording delivered with its receipt, its journal file still there.
    RecordingStreamState delivered(const std::string& id) {
        const auto row = finalizing(id);
        deliver(row);
        auto committed = commit(id, end_answer(row));
        EXPECT_TRUE(committed) << id;
        return committed ? *committed : RecordingStreamState{};
    }
};

std::unique_ptr<ReceiptEngine> receipt_engine() {
    auto fixture = std::make_unique<ReceiptEngine>();
    fixture->accounts.sign_in(1);
    EXPECT_TRUE(fixture->accounts.refresh());
    auto credentials = std::make_shared<recording::RuntimeCredentials>(fixture->accounts.source());
    auto opened = open_test_engine([&](TestEngineOptions& o) {
        o.credentials = credentials;
        o.file_store = true;
    });
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    fixture->engine = std::move(*opened);
    // The processing thread's start-up pass runs over the empty store first:
    // one that found a test's delivered row would claim its cleanup meanwhile.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(fixture->rt().runtime_mutex);
        return !fixture->rt().core.audio_cleanup.reports.empty();
    }));
    return fixture;
}

std::string answer_of(const std::expected<RecordingStreamState, RuntimeError>& committed) {
    if (committed) return "delivered";
    if (committed.error().is(RuntimeErrorKind::Stream)) {
        return committed.error().stream_error()->kind() ==
                       network::record_stream::RecordStreamErrorKind::AuthorizationChanged
                   ? "authority"
                   : "stream";
    }
    return std::string(committed.error().class_name());
}

TEST(TerminalReceipt, OnlyAnEndAnswerOfTheStoppedRecordingBecomesItsReceipt) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    using Answer = contract::AudioStreamEndResponse;
    struct Case {
        std::string_view name;
        std::function<void(RecordingStreamState&)> row_change;
        std::function<void(Answer&)> answer_change;
        HostedIdentity identity;
        std::string_view expected;
    };
    const auto keep_row = [](RecordingStreamState&) {};
    const auto keep_answer = [](Answer&) {};
    const Case cases[] = {
        {"draining after stop", keep_row, keep_answer, kAccount1, "delivered"},
        {"completed, without the optional cursor sets", keep_row,
         [](Answer& a) {
             a.ingress_status = "completed";
             a.target_cursors.reset();
             a.durable_cursors.reset();
         },
         kAccount1, "delivered"},
        {"ending", keep_row, [](Answer& a) { a.ingress_status = "ending"; }, kAccount1, "state"},
        {"still capturing",
         [](RecordingStreamState& s) {
             s.capture_phase = CapturePhase::Capturing;
             s.recording_ended_at.reset();
             s.stream_end_called_at.reset();
             s.delivery_phase = DeliveryPhase::Streaming;
         },
         keep_answer, kAccount1, "state"},
        {"durable cursors one frame short", keep_row,
         [](Answer& a) {
             a.durable_cursors->microphone = {2, 960};
         },
         kAccount1, "state"},
        {"target cursors one frame short", keep_row,
         [](Answer& a) {
             a.target_cursors->system = {1, 480};
         },
         kAccount1, "state"},
        {"cursors one frame short, sets agreeing", keep_row,
         [](Answer& a) {
             a.cursors.microphone = {2, 960};
             a.target_cursors = a.cursors;
             a.durable_cursors = a.cursors;
         },
         kAccount1, "state"},
        {"schema version 1", keep_row, [](Answer& a) { a.schema_version = 1; }, kAccount1, "state"},
        {"another meeting", keep_row, [](Answer& a) { a.meeting_id = "m-other"; }, kAccount1, "state"},
        {"another session", keep_row, [](Answer& a) { a.session_id = "rsess:other"; }, kAccount1, "state"},
        {"another epoch", keep_row, [](Answer& a) { a.recording_epoch = "epoch-other"; }, kAccount1, "state"},
        {"a row of another account generation", [](RecordingStreamState& s) { s.hosted_account_generation = 2; },
         keep_answer, kAccount1, "state"},
        {"an identity that is not the signed-in one",
         keep_row,
         keep_answer,
         {"acct-2", vexil_scope(2), 1},
         "authority"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "rec-" + std::to_string(++n);
        RecordingStreamState row = finalizing(id);
        c.row_change(row);
        f->deliver(row);
        Answer answer = end_answer(row);
        c.answer_change(answer);
        f->engine.clock->advance(std::chrono::seconds(1));

        EXPECT_EQ(answer_of(f->commit(id, answer, c.identity)), c.expected) << c.name;
        const RecordingStreamState stored = f->stored(id);
        std::lock_guard lock(f->rt().runtime_mutex);
        const auto& core = f->rt().core;
        if (c.expected != "delivered") {
            EXPECT_EQ(stored, row) << c.name;
            EXPECT_TRUE(core.deliveries.contains(id)) << c.name;
            continue;
        }
        EXPECT_EQ(stored.delivery_phase, DeliveryPhase::Delivered) << c.name;
        EXPECT_TRUE(stored.journal_cleanup_pending) << c.name;
        EXPECT_EQ(stored.recovery_failure, std::nullopt) << c.name;
        EXPECT_EQ(stored.updated_at_ms, static_cast<std::uint64_t>(f->now_ms())) << c.name;
        ASSERT_TRUE(stored.terminal_receipt_json) << c.name;
        EXPECT_EQ(contract::read_document<Answer>(*stored.terminal_receipt_json), answer) << c.name;
        EXPECT_TRUE(journal::delivered_and_confirmed(stored)) << c.name;
        EXPECT_FALSE(core.deliveries.contains(id)) << c.name;
        ASSERT_TRUE(core.parked.contains(id)) << c.name;
        EXPECT_EQ(core.parked.find(id)->second, stored) << c.name;
        EXPECT_FALSE(recording::is_memory_only(core, id)) << c.name;
    }
    EXPECT_EQ(answer_of(f->commit("rec-unknown", end_answer(finalizing("rec-unknown")))), "state");
}

TEST(TerminalReceipt, ALiveSessionsAnswerIsTakenOnlyFromTheSessionTheDeliveryHolds) {
    network::hosted_double::HostedServiceDouble service;
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    service.accept_credential(testing::vexil_token(1), "acct-1");
    auto credentials = f->rt().core.hosted.credentials;
    auto transport = std::make_shared<const network::record_stream::RecordStreamTransport>(
        [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
            if (name == "VEXIL_CA_CERTIFICATE") return ca;
            return std::nullopt;
        });
    // Two sessions opened and finished without audio.
    const auto finished_session = [&](const std::string& id) -> std::optional<recording::FinishedSession> {
        recording::OpenPlan plan;
        plan.start.endpoint = service.sessions_endpoint();
        plan.start.idempotency_key = id;
        plan.start.recording_epoch = id + "-epoch";
        plan.start.recording_started_at = "2025-01-31T09:00:00.000Z";
        plan.start.identity = {1, vexil_scope(1), std::string("acct-1")};
        plan.identity = kAccount1;
        plan.credentials = credentials;
        plan.transport = transport;
        auto opened = recording::open_live_session(std::move(plan));
        EXPECT_TRUE(opened) << id;
        if (!opened) return std::nullopt;
        auto finished = recording::finish_live_session(std::get<recording::LiveSession>(std::move(*opened)),
                                                       "2025-01-31T09:05:07.123Z");
        EXPECT_TRUE(finished) << id;
        if (!finished) return std::nullopt;
        return std::move(*finished);
    };
    auto own = finished_session("rec-a");
    auto other = finished_session("rec-b");
    ASSERT_TRUE(own && other);

    RecordingStreamState row = finalizing("rec-a");
    row.meeting_id = own->session.handle->meeting_id();
    row.stream_session_id = own->session.handle->session_id();
    row.microphone = {};
    row.system = {};
    row.journal_durable_bytes = 0;
    f->deliver(row);
    {
        std::lock_guard lock(f->rt().runtime_mutex);
        f->rt().core.deliveries.find("rec-a")->second.live_session = own->session.handle;
    }

    struct Case {
        std::string_view name;
        std::shared_ptr<network::record_stream::RecordStreamSessionHandle> session;
        HostedIdentity delivery_identity;
        std::string_view expected;
    };
    const Case cases[] = {
        {"another session's handle", other->session.handle, kAccount1, "state"},
        {"a delivery streaming for another account generation",
         own->session.handle,
         {"acct-1", vexil_scope(1), 2},
         "state"},
        {"the delivery's own session", own->session.handle, kAccount1, "delivered"},
    };
    for (const Case& c : cases) {
        std::lock_guard lock(f->rt().runtime_mutex);
        auto& core = f->rt().core;
        core.deliveries.find("rec-a")->second.session_identity = c.delivery_identity;
        const auto committed = recording::commit_terminal_receipt(
            core, FinishOutcome{"rec-a", own->answer, c.session, kAccount1}, static_cast<std::uint64_t>(f->now_ms()));
        EXPECT_EQ(answer_of(committed), c.expected) << c.name;
        if (committed) {
            EXPECT_EQ(contract::read_document<contract::AudioStreamEndResponse>(*committed->terminal_receipt_json),
                      own->answer);
            EXPECT_FALSE(core.deliveries.contains("rec-a"));
        }
    }
}

TEST(TerminalReceipt, AMemoryJournalsReceiptLeavesNothingToCleanUp) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    const auto row = finalizing("rec-m");
    f->deliver(row, JournalKind::Memory);
    const auto committed = f->commit("rec-m", end_answer(row));
    ASSERT_TRUE(committed);
    EXPECT_FALSE(committed->journal_cleanup_pending);
    EXPECT_FALSE(f->stored("rec-m").journal_cleanup_pending);
    EXPECT_TRUE(journal::delivered_and_confirmed(*committed));

    std::lock_guard lock(f->rt().runtime_mutex);
    const auto& core = f->rt().core;
    EXPECT_TRUE(recording::is_memory_only(core, "rec-m"));
    EXPECT_FALSE(recording::is_cleanup_candidate(core, *committed, f->now_ms()));
    EXPECT_FALSE(recording::plan_cleanup(core, *committed, f->now_ms()).has_value());
}

TEST(TerminalReceipt, ADeliveryAfterAnUploadRetryCountsItsSuccessWhereTheRetryWasCounted) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    const auto count_in = [](bool audio, bool sqlcipher, bool fail_closed) {
        for (const auto& entry : audio_key::diagnostics::metrics_entries()) {
            if (entry.event == audio_key::diagnostics::EncryptionEvent::UploadRetrySucceeded &&
                entry.audio_encryption_enabled == audio && entry.sqlcipher_enabled == sqlcipher &&
                entry.encryption_fail_closed == fail_closed) {
                return entry.count;
            }
        }
        return std::uint64_t{0};
    };
    const auto before = count_in(true, false, true);
    const auto row = finalizing("rec-r");
    f->deliver(row);
    {
        std::lock_guard lock(f->rt().runtime_mutex);
        f->rt().core.deliveries.find("rec-r")->second.upload_retry_context =
            audio_key::diagnostics::context_of(true, false, true);
    }
    ASSERT_TRUE(f->commit("rec-r", end_answer(row)));
    EXPECT_EQ(count_in(true, false, true), before + 1);
}

TEST(JournalCleanup, OnlyConfirmedDeliveriesOfTheSignedInAccountAreCandidatesAndPlanned) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    const RecordingStreamState delivered = f->delivered("rec-d");
    struct Case {
        std::string_view name;
        std::function<void(RecordingStreamState&, recording::RuntimeCore&)> change;
        bool candidate;
        bool planned;
    };
    const Case cases[] = {
        {"confirmed and pending", [](auto&, auto&) {}, true, true},
        {"cleanup no longer pending", [](auto& s, auto&) { s.journal_cleanup_pending = false; }, false, false},
        {"a receipt of another session",
         [](auto& s, auto&) {
             auto a = end_answer(s);
             a.session_id = "rsess:other";
             s.terminal_receipt_json = *contract::document_text(a);
         },
         false, false},
        {"started after now", [](auto& s, auto&) { s.recording_started_at = "2099-01-01T00:00:00.000Z"; }, false,
         false},
        {"a start time that does not parse", [](auto& s, auto&) { s.recording_started_at = "yesterday"; }, false,
         false},
        {"while the storage reset blocks", [](auto&, auto& core) { core.storage_reset.storage_reset_block = true; },
         false, false},
        {"on the volatile store", [](auto&, auto& core) { core.volatile_store = true; }, false, false},
        {"already claimed", [](auto& s, auto& core) { core.audio_cleanup.claimed.insert(s.recording_id); }, false,
         false},
        {"its delivery held and still capturing",
         [](auto& s, auto& core) {
             recording::DeliveryState held;
             held.state = s;
             held.state.capture_phase = CapturePhase::Capturing;
             core.deliveries.insert_or_assign(s.recording_id, std::move(held));
         },
         false, false},
        {"bound to another account", [](auto& s, auto&) { s.hosted_account_id = "acct-2"; }, true, false},
        {"bound to another scope", [](auto& s, auto&) { s.hosted_scope_fingerprint = vexil_scope(2); }, true, false},
    };
    for (const Case& c : cases) {
        std::lock_guard lock(f->rt().runtime_mutex);
        auto& core = f->rt().core;
        RecordingStreamState state = delivered;
        c.change(state, core);
        EXPECT_EQ(recording::is_cleanup_candidate(core, state, f->now_ms()), c.candidate) << c.name;
        const auto plan = recording::plan_cleanup(core, state, f->now_ms());
        EXPECT_EQ(plan.has_value(), c.planned) << c.name;
        if (plan) {
            EXPECT_EQ(plan->state, state) << c.name;
            EXPECT_EQ(plan->identity, kAccount1) << c.name;
            EXPECT_EQ(plan->stream_session_id, *state.stream_session_id) << c.name;
            EXPECT_EQ(plan->meeting_id, *state.meeting_id) << c.name;
            EXPECT_EQ(plan->recording_ended_at, *state.recording_ended_at) << c.name;
            EXPECT_EQ(plan->microphone, state.microphone) << c.name;
            EXPECT_EQ(plan->system, state.system) << c.name;
            EXPECT_EQ(plan->credentials, core.hosted.credentials) << c.name;
            EXPECT_EQ(plan->transport, core.hosted.transport) << c.name;
        }
        core.storage_reset.storage_reset_block = false;
        core.volatile_store = false;
        core.audio_cleanup.claimed.clear();
        core.deliveries.erase(state.recording_id);
    }
}

TEST(JournalCleanup, AClaimTakesTheJournalOnceAndTheCommitClearsThePendingCleanup) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    const RecordingStreamState delivered = f->delivered("rec-c");
    std::lock_guard lock(f->rt().runtime_mutex);
    auto& core = f->rt().core;

    // Held again for delivery (a stopped one), with its journal.
    {
        auto journal = journal::open_existing(f->engine.root / "Recordings", delivered.journal_name,
                                              delivered.recording_epoch, 0, std::nullopt);
        ASSERT_TRUE(journal);
        recording::DeliveryState held;
        held.state = delivered;
        held.journal.emplace(std::move(*journal));
        core.deliveries.insert_or_assign("rec-c", std::move(held));
    }
    auto plan = recording::plan_cleanup(core, delivered, f->now_ms());
    ASSERT_TRUE(plan);
    auto second = recording::plan_cleanup(core, delivered, f->now_ms());
    ASSERT_TRUE(second);

    auto claimed = recording::claim_cleanup(core, std::move(*plan), f->now_ms());
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(claimed->journal);
    EXPECT_EQ(claimed->journal->identity(), delivered.recording_epoch);
    EXPECT_FALSE(core.deliveries.contains("rec-c"));
    EXPECT_EQ(core.parked.find("rec-c")->second, delivered);
    EXPECT_TRUE(core.audio_cleanup.claimed.contains("rec-c"));
    // An overlapping pass neither plans nor claims it again.
    EXPECT_FALSE(recording::plan_cleanup(core, delivered, f->now_ms()).has_value());
    EXPECT_FALSE(recording::claim_cleanup(core, std::move(*second), f->now_ms()).has_value());

    // What the finishing step leaves once it removed the journal.
    ASSERT_EQ(::unlink(claimed->journal->path().c_str()), 0);
    claimed->journal.reset();
    claimed->outcome = recording::kCleanupCleaned;
    claimed->journal_removed = true;
    auto committed = recording::commit_cleanup(core, std::move(*claimed));
    ASSERT_TRUE(committed);
    auto* done = std::get_if<recording::CleanupDone>(&*committed);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->count_class, recording::kCleanupCleaned);
    EXPECT_FALSE(done->state.journal_cleanup_pending);
    EXPECT_FALSE(core.audio_cleanup.claimed.contains("rec-c"));
    EXPECT_FALSE(core.parked.contains("rec-c"));
    auto stored = store::recording_stream::load_recording_stream(*core.store, "rec-c");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, done->state);
    EXPECT_FALSE(recording::is_cleanup_candidate(core, **stored, f->now_ms()));
}

TEST(JournalCleanup, CommitsThatRemovedNothingOrContinueOrFoundTheRowChanged) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    const RecordingStreamState delivered = f->delivered("rec-k");
    std::lock_guard lock(f->rt().runtime_mutex);
    auto& core = f->rt().core;
    const auto claim = [&]() -> CleanupPlan {
        auto plan = recording::plan_cleanup(core, delivered, f->now_ms());
        EXPECT_TRUE(plan);
        auto claimed = recording::claim_cleanup(core, std::move(*plan), f->now_ms());
        EXPECT_TRUE(claimed);
        return std::move(*claimed);
    };

    struct Case {
        std::string_view name;
        std::uint8_t outcome;
        bool follow_up;
        bool held_row_changed;
        std::string_view answer;  // "done N", "continue", or the error's class word
        bool still_claimed;
        // A continuation child finished in the same pass, as the pass hands it in.
        std::function<void(CleanupPlan&)> child;
    };
    const auto same_pass_child = [&](HostedIdentity identity, std::uint64_t updated_at_ms) {
        return [&delivered, identity, updated_at_ms](CleanupPlan& plan) {
            plan.cursor_child = std::make_unique<CleanupPlan>();
            plan.cursor_child->recording_id = delivered.recording_id;
            plan.cursor_child->state = delivered;
            plan.cursor_child->state.updated_at_ms = updated_at_ms;
            plan.cursor_child->identity = identity;
        };
    };
    const Case cases[] = {
        {"nothing removed", recording::kCleanupNothingRemoved, false, false, "done 0", false, {}},
        {"a cleanup failure", recording::kCleanupFailed, false, false, "done 2", false, {}},
        {"a follow-up in the same pass", recording::kCleanupNothingRemoved, true, false, "continue", true, {}},
        {"the held row changed meanwhile", recording::kCleanupCleaned, false, true, "state", false, {}},
        {"a same-pass child with nothing to mark", recording::kCleanupNothingRemoved, false, false, "done 0", false,
         same_pass_child(kAccount1, delivered.updated_at_ms)},
        {"a same-pass child of another account", recording::kCleanupCleaned, false, false, "stream", false,
         same_pass_child({"acct-2", vexil_scope(2), 1}, delivered.updated_at_ms)},
        {"a same-pass child whose row moved on", recording::kCleanupCleaned, false, false, "state", false,
         same_pass_child(kAccount1, delivered.updated_at_ms + 1)},
    };
    for (const Case& c : cases) {
        CleanupPlan plan = claim();
        plan.outcome = c.outcome;
        plan.journal_removed = c.outcome == recording::kCleanupCleaned;
        if (c.follow_up) {
            plan.follow_up = std::make_unique<CleanupPlan>();
            plan.follow_up->recording_id = "rec-child";
        }
        if (c.child) c.child(plan);
        if (c.held_row_changed) core.parked.find("rec-k")->second.updated_at_ms += 1;

        auto committed = recording::commit_cleanup(core, std::move(plan));
        std::string answer;
        if (!committed) {
            answer = std::string(committed.error().class_name());
        } else if (auto* done = std::get_if<recording::CleanupDone>(&*committed)) {
            answer = "done " + std::to_string(done->count_class);
            EXPECT_EQ(done->state, delivered) << c.name;
        } else {
            answer = "continue";
            EXPECT_EQ(std::get<recording::CleanupContinue>(*committed).plan.recording_id, "rec-child") << c.name;
        }
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(core.audio_cleanup.claimed.contains("rec-k"), c.still_claimed) << c.name;
        auto stored = store::recording_stream::load_recording_stream(*core.store, "rec-k");
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, delivered) << c.name;
        core.audio_cleanup.claimed.clear();
        core.parked.insert_or_assign("rec-k", delivered);
    }
}

TEST(JournalCleanup, ACleanupWhoseFinalSaveFailsIsDeferredOnceAndStaysPending) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    const RecordingStreamState delivered = f->delivered("rec-f");
    std::lock_guard lock(f->rt().runtime_mutex);
    auto& core = f->rt().core;
    // The store refuses to clear the pending cleanup.
    ASSERT_EQ(sqlite3_exec(core.store->db(),
                           "CREATE TEMP TRIGGER refuse_cleanup BEFORE UPDATE ON recording_streams "
                           "WHEN NEW.journal_cleanup_pending = 0 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    auto plan = recording::plan_cleanup(core, delivered, f->now_ms());
    ASSERT_TRUE(plan);
    auto claimed = recording::claim_cleanup(core, std::move(*plan), f->now_ms());
    ASSERT_TRUE(claimed);
    claimed->outcome = recording::kCleanupCleaned;
    claimed->journal_removed = true;

    norvalis::recording::runtime_testing::StderrCapture capture;
    auto committed = recording::commit_cleanup(core, std::move(*claimed));
    const std::string written = capture.text();
    ASSERT_TRUE(committed);
    auto* done = std::get_if<recording::CleanupDone>(&*committed);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->count_class, recording::kCleanupFailed);
    EXPECT_EQ(done->state, delivered);
    EXPECT_EQ(written, "velmora-norvalis-recording:receipt-cleanup-deferred\n");

    // The next pass finds it pending and plans it again.
    auto stored = store::recording_stream::load_recording_stream(*core.store, "rec-f");
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->journal_cleanup_pending);
    EXPECT_FALSE(core.audio_cleanup.claimed.contains("rec-f"));
    EXPECT_TRUE(recording::plan_cleanup(core, **stored, f->now_ms()).has_value());
    ASSERT_EQ(sqlite3_exec(core.store->db(), "DROP TRIGGER refuse_cleanup", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST(RuntimeLookups, StreamStatesJournalPositionsAndPendingUploadRetries) {
    auto f = receipt_engine();
    ASSERT_TRUE(f);
    const auto row = finalizing("rec-l");
    f->deliver(row);
    RecordingStreamState stored_only = finalizing("rec-s");
    {
        std::lock_guard lock(f->rt().runtime_mutex);
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*f->rt().core.store, stored_only));
    }

    std::lock_guard lock(f->rt().runtime_mutex);
    auto& core = f->rt().core;
    EXPECT_EQ(recording::find_stream_state(core, "rec-l"), row);
    EXPECT_EQ(recording::find_stream_state(core, "rec-s"), std::nullopt);
    const auto loaded = recording::load_stream_state(core, "rec-s");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::optional(stored_only));
    const auto none = recording::load_stream_state(core, "rec-none");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    const auto positions = recording::journal_positions(core, "rec-l");
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->microphone, journal::LaneCursor{});
    EXPECT_EQ(recording::journal_positions(core, "rec-s"), std::nullopt);

    struct Case {
        std::string_view name;
        bool flag;
        std::function<void(RecordingStreamState&)> change;
        bool pending;
    };
    const Case cases[] = {
        {"no upload retry", false, [](auto&) {}, false},
        {"a retry whose stream failed transiently", true, [](auto&) {}, true},
        {"a retry waiting for its next finalization", true,
         [](auto& s) { s.recovery_failure = "finalization_attempt_3"; }, true},
        {"a retry without a failure", true, [](auto& s) { s.recovery_failure.reset(); }, true},
        {"a retry blocked for good", true, [](auto& s) { s.recovery_failure = "v1:p:finalize:protocol:409:0"; }, false},
        {"an upload recovery already attempted", true, [](auto& s) { s.upload_recovery_attempted = true; }, false},
        {"already delivered", true, [](auto& s) { s.delivery_phase = DeliveryPhase::Delivered; }, false},
    };
    for (const Case& c : cases) {
        auto& held = core.deliveries.find("rec-l")->second;
        held.state = row;
        c.change(held.state);
        held.upload_retry_context.reset();
        if (c.flag) held.upload_retry_context = std::uint8_t{0};
        EXPECT_EQ(recording::upload_retry_pending(core, "rec-l"), c.pending) << c.name;
    }
    EXPECT_FALSE(recording::upload_retry_pending(core, "rec-s"));
}

}  // namespace receipt_cases
}  // namespace norvalis::recording::runtime_test
