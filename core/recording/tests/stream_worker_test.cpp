// The stream worker: how it judges the service's end-detection answers,
// notices progress, chooses its waits, backs off from failed steps and logs
// them once per class, routes the errors that block or fail a recording,
// hands delivered recordings on, watches a finalizing stream for a stall,
// and when its thread ends.

#include "stream_worker.hpp"

#include <cmath>
#include <limits>

#include "delivery_failures.hpp"
#include "journal.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "runtime_credentials.hpp"
#include "runtime_harness.hpp"
#include "stderr_capture.hpp"
#include "stream_adapters.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace stream_worker_cases {

namespace contract = network::record_audio_streaming_contract;
using domain::meeting_end::DetectionOutcome;
using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using recording::CaptureSession;
using recording::DeliveryState;
using recording::StepFailureDecision;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using Next = recording::StepFailureDecision::Next;

// Shared by live_row and by the retry identity in register_delivery, so a registered retry request
// names the same scope as the row it belongs to. Changing one without the other would turn the
// retry into a request of a different account.
const std::string kWorkerScope = "v1:" + std::string(64, 'c');

// --- Fixtures

contract::UserStreamEndDetectionResponseV2 ended_answer() {
    // The baseline is an answer that passes every rule when the client has captured 480,000
    // samples on each lane. The tables change one thing at a time from here, so altering these
    // values shifts the meaning of many rows at once.
    contract::UserStreamEndDetectionResponseV2 answer;
    answer.session_id = "rsess-1";
    answer.recording_epoch = "ep-1";
    answer.evaluated_at = "2025-01-31T09:30:00.000Z";
    // The frontiers are compared with the client's own sample counts. With a count of 479,999 this
    // frontier is ahead by one and refused, while 1,200,000 leaves a lag of exactly 720,000, which
    // is still accepted.
    answer.source_sample_frontiers = {{"microphone", 480'000}, {"system", 480'000}};
    answer.transcript_revisions = {{"microphone", 3}, {"system", 2}};
    answer.evidence_status = contract::EndDetectionEvidenceStatus::Available;
    answer.detection = {contract::MeetingEndState::Ended, 1200.0, contract::MeetingEndAfter::Unrelated};
    return answer;
}

contract::UserStreamEndDetectionResponseV2 ongoing_answer() {
    auto answer = ended_answer();
    // Both optional fields are emptied along with the state, because an ongoing verdict that
    // carries an end offset or says what follows is judged Uncertain. Changing the state alone
    // would not give a valid ongoing answer.
    answer.detection = {contract::MeetingEndState::Ongoing, std::nullopt, std::nullopt};
    return answer;
}

// A recording bound to its stream session and still capturing.
RecordingStreamState live_row(const std::string& id) {
    // Starts from a stopped row and undoes the stop, so the phase and the end time must both be
    // changed: a capturing row has no recording_ended_at. finalizing_row puts both back.
    RecordingStreamState s = stopped_recording_row(id);
    s.capture_phase = CapturePhase::Capturing;
    s.recording_ended_at.reset();
    s.delivery_phase = DeliveryPhase::Streaming;
    s.meeting_id = "m-1";
    s.stream_session_id = "rsess:" + std::string(32, 'd');
    s.stream_created_at = "2025-01-31T09:00:01.000Z";
    s.hosted_account_id = "acct-1";
    s.hosted_scope_fingerprint = kWorkerScope;
    s.hosted_account_generation = 1;
    // Next sequence 2 with sample cursor 960 stands for two acknowledged frames of 480 samples,
    // and the system lane below for one. The stall tests build on these numbers: a journal at
    // sequence 3 and cursor 1440 is one frame ahead of this row.
    s.microphone = {2, 960};
    s.system = {1, 480};
    s.journal_durable_bytes = 4096;
    s.updated_at_ms = 1'000;
    return s;
}

// Keeps the session, account and cursors of live_row and changes just the phases and the end time,
// so a test using both rows sees differences that come from the stop and from nothing else.
RecordingStreamState finalizing_row(const std::string& id) {
    RecordingStreamState s = live_row(id);
    s.capture_phase = CapturePhase::Stopped;
    s.recording_ended_at = "2025-01-31T09:05:07.123Z";
    s.delivery_phase = DeliveryPhase::Finalizing;
    return s;
}

// Delivered through the end call; its end answer acknowledges the lanes.
RecordingStreamState delivered_row(const std::string& id, std::uint64_t updated_at_ms) {
    // Session, meeting, epoch and cursors of the receipt are all copied from the row itself, so
    // the two cannot disagree. Set any field the receipt repeats before the answer is built, since
    // the text is written once and does not follow later changes to the row.
    RecordingStreamState record = finalizing_row(id);
    record.delivery_phase = DeliveryPhase::Delivered;
    record.recording_epoch = "ep-1";
    record.updated_at_ms = updated_at_ms;
    contract::AudioStreamEndResponse answer;
    answer.schema_version = 2;
    answer.session_id = *record.stream_session_id;
    answer.meeting_id = *record.meeting_id;
    answer.recording_epoch = record.recording_epoch;
    answer.ingress_status = "completed";
    answer.processing_status = contract::AudioStreamProcessingStatus::Processing;
    // The receipt acknowledges exactly what the row holds, here {2, 960} for the microphone and
    // {1, 480} for the system lane, so no audio counts as outstanding.
    answer.cursors = {{record.microphone.next_sequence, record.microphone.sample_cursor},
                      {record.system.next_sequence, record.system.sample_cursor}};
    std::string receipt;
    EXPECT_TRUE(contract::write_document(answer, receipt));
    record.terminal_receipt_json = receipt;
    return record;
}

// An engine whose processing thread never runs, so that what is scheduled
// for it stays visible.
std::expected<TestEngine, RuntimeError> engine_without_processing() {
    // Returning true reports the processing thread as started although its body is dropped. Other
    // thread names go to the system launcher, so the stream worker under test still runs for real.
    // Tests can then read the scheduled retries without a thread consuming them first.
    return open_test_engine([](TestEngineOptions& o) {
        o.launch_thread = [](std::string name, std::function<void()> body) {
            if (name == "norvalis-record-processing") return true;
            return recording::system_thread_launcher()(std::move(name), std::move(body));
        };
    });
}

// A body that was dropped cannot report its own exit, so tests using engine_without_processing set
// the flag by hand before the engine goes out of scope. It locks processing_mutex itself, so the
// caller must not already hold it.
void let_engine_close(RecordingRuntime& rt) {
    std::lock_guard lock(rt.background.processing_mutex);
    rt.background.processing.exited = true;
}

// Stores `state` and registers its delivery with the engine.
void register_delivery(RecordingRuntime& rt, const RecordingStreamState& state, bool retry_request = false,
                       std::optional<journal::RecordingJournal> journal = std::nullopt) {
    // One lock covers both the stored row and the map entry, so a thread that takes runtime_mutex
    // finds either both or neither. A failed ASSERT here leaves just this helper, not the calling
    // test. Registering the same id again replaces the earlier delivery.
    std::lock_guard lock(rt.runtime_mutex);
    ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt.core.store, state));
    DeliveryState delivery;
    delivery.state = state;
    // The account, scope and generation equal those set in live_row, so the request belongs to the
    // account the recording is bound to.
    if (retry_request) delivery.retry_request = recording::HostedIdentity{"acct-1", kWorkerScope, 1};
    delivery.journal = std::move(journal);
    rt.core.deliveries.insert_or_assign(state.recording_id, std::move(delivery));
}

// Reads the row back from the store rather than from the delivery in memory, so it shows what was
// really saved. An empty result means no failure is stored; a missing row also gives an empty
// result but fails the test through the EXPECT.
std::optional<std::string> stored_failure(RecordingRuntime& rt, const std::string& id) {
    std::lock_guard lock(rt.runtime_mutex);
    auto row = store::recording_stream::load_recording_stream(*rt.core.store, id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? (*row)->recovery_failure : std::nullopt;
}

// A capture session of its own (no threads run for it).
std::shared_ptr<CaptureSession> lone_session(RecordingRuntime& rt, const std::string& id,
                                             std::unique_ptr<domain::meeting_end::MeetingEndPolling> policy = {}) {
    // Without a policy of its own the session gets the one the environment makes for disabled
    // automation. The session is not entered in the runtime's sessions, so tests drive it by
    // calling the worker's functions directly on their own thread.
    if (!policy) policy = rt.environment.meeting_end(recording::AutomationPolicy(false));
    return std::make_shared<CaptureSession>(id, rt.environment.clock, recording::AutomationPolicy(false),
                                            std::move(policy));
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". Callers that want whole log lines include the line break in the needle.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Takes sessions_mutex because a worker thread that ends can remove its session while the test is
// looking.
bool session_listed(RecordingRuntime& rt, const std::string& id) {
    std::lock_guard lock(rt.capture.sessions_mutex);
    return rt.capture.sessions.contains(id);
}

// --- End detection

TEST(StreamWorkerRules, AnEndDetectionAnswerIsUncertainUnlessEveryRuleHolds) {
    // The two counts are what the client has captured on each lane, and previous is the answer
    // kept from an earlier round. They are separate from the answer because the frontier rules
    // compare the service's view with both.
    struct Case {
        const char* name;
        contract::UserStreamEndDetectionResponseV2 answer;
        std::uint64_t microphone;
        std::uint64_t system;
        std::optional<contract::UserStreamEndDetectionResponseV2> previous;
        DetectionOutcome outcome;
        bool kept;  // the answer's maps replaced the previous ones
    };
    // Applies one change to a fresh copy of the baseline, so a failing row points at a single rule
    // and rows cannot influence each other.
    auto with = [](auto change) {
        auto answer = ended_answer();
        change(answer);
        return answer;
    };
    auto ongoing_with = [](auto change) {
        auto answer = ongoing_answer();
        change(answer);
        return answer;
    };
    const auto ended = ended_answer();
    // The rows fall into two groups. When evidence, lane keys, frontiers or revisions do not hold
    // up, the outcome is Uncertain and the previous answer stays. When they do hold but the
    // verdict contradicts itself or brings nothing new, the outcome is still Uncertain, yet the
    // answer is kept as the base for the next comparison. So an Uncertain outcome alone does not
    // tell whether the kept answer changed.
    const Case cases[] = {
        {"consistent end", ended, 480'000, 480'000, std::nullopt, DetectionOutcome::Ended, true},
        {"ended before a new meeting", with([](auto& a) { a.detection.after = contract::MeetingEndAfter::NewMeeting; }),
         480'000, 480'000, std::nullopt, DetectionOutcome::Uncertain, true},
        {"ended, what follows unknown", with([](auto& a) { a.detection.after = contract::MeetingEndAfter::Unknown; }),
         480'000, 480'000, std::nullopt, DetectionOutcome::Ended, true},
        {"evidence behind", with([](auto& a) { a.evidence_status = contract::EndDetectionEvidenceStatus::Behind; }),
         480'000, 480'000, std::nullopt, DetectionOutcome::Uncertain, false},
        {"client captured nothing", ended, 0, 0, std::nullopt, DetectionOutcome::Uncertain, false},
        {"unknown lane key", with([](auto& a) { a.source_sample_frontiers["speaker"] = 1; }), 480'000, 480'000,
         std::nullopt, DetectionOutcome::Uncertain, false},
        {"revision beyond 2^53-1", with([](auto& a) { a.transcript_revisions["system"] = (std::int64_t{1} << 53); }),
         480'000, 480'000, std::nullopt, DetectionOutcome::Uncertain, false},
        {"revision at 2^53-1", with([](auto& a) { a.transcript_revisions["system"] = (std::int64_t{1} << 53) - 1; }),
         480'000, 480'000, std::nullopt, DetectionOutcome::Ended, true},
        {"frontier lags by exactly 720000", ended, 1'200'000, 480'000, std::nullopt, DetectionOutcome::Ended, true},
        {"frontier lags by 720001", ended, 1'200'001, 480'000, std::nullopt, DetectionOutcome::Uncertain, false},
        {"frontier ahead of the client", ended, 479'999, 480'000, std::nullopt, DetectionOutcome::Uncertain, false},
        {"negative frontier", with([](auto& a) { a.source_sample_frontiers["system"] = -1; }), 480'000, 0, std::nullopt,
         DetectionOutcome::Uncertain, false},
        {"a capturing lane without a revision", with([](auto& a) { a.transcript_revisions.erase("system"); }), 480'000,
         480'000, std::nullopt, DetectionOutcome::Uncertain, false},
        {"a silent lane may be absent", with([](auto& a) {
             // Both maps lose the lane here, and the client's count for it is 0. The row above
             // drops just the revision while the client has 480,000 system samples, and that is
             // refused: a lane may be missing only while the client captured nothing on it.
             a.source_sample_frontiers.erase("system");
             a.transcript_revisions.erase("system");
         }),
         480'000, 0, std::nullopt, DetectionOutcome::Ended, true},
        {"frontier went back", ended, 500'000, 480'000,
         with([](auto& a) { a.source_sample_frontiers["microphone"] = 480'001; }), DetectionOutcome::Uncertain, false},
        {"revision went back", ended, 480'000, 480'000, with([](auto& a) { a.transcript_revisions["system"] = 3; }),
         DetectionOutcome::Uncertain, false},
        {"first ongoing answer", ongoing_answer(), 480'000, 480'000, std::nullopt, DetectionOutcome::Ongoing, true},
        {"ongoing with the same revisions", ongoing_answer(), 480'000, 480'000, ongoing_answer(),
         DetectionOutcome::Uncertain, true},
        {"ongoing with newer revisions", ongoing_with([](auto& a) { a.transcript_revisions["microphone"] = 4; }),
         480'000, 480'000, ongoing_answer(), DetectionOutcome::Ongoing, true},
        {"ongoing with an end offset", ongoing_with([](auto& a) { a.detection.end_offset_seconds = 10.0; }), 480'000,
         480'000, std::nullopt, DetectionOutcome::Uncertain, true},
        {"ongoing with what follows",
         ongoing_with([](auto& a) { a.detection.after = contract::MeetingEndAfter::Unrelated; }), 480'000, 480'000,
         std::nullopt, DetectionOutcome::Uncertain, true},
        {"ended without what follows", with([](auto& a) { a.detection.after.reset(); }), 480'000, 480'000, std::nullopt,
         DetectionOutcome::Uncertain, true},
        {"negative end offset", with([](auto& a) { a.detection.end_offset_seconds = -0.5; }), 480'000, 480'000,
         std::nullopt, DetectionOutcome::Uncertain, true},
        {"infinite end offset",
         with([](auto& a) { a.detection.end_offset_seconds = std::numeric_limits<double>::infinity(); }), 480'000,
         480'000, std::nullopt, DetectionOutcome::Uncertain, true},
        {"the service is unsure", with([](auto& a) {
             // The whole detection is replaced, so no end offset or following state remains from
             // the baseline. The Uncertain outcome then comes from the service's own state and not
             // from a contradiction between fields.
             a.detection = {contract::MeetingEndState::Uncertain, std::nullopt, std::nullopt};
         }),
         480'000, 480'000, std::nullopt, DetectionOutcome::Uncertain, true},
    };
    for (const Case& c : cases) {
        // The last argument is read as the previous answer and overwritten when the new one is
        // accepted, so each row works on its own copy and c.previous stays available for the
        // comparison below.
        auto kept = c.previous;
        EXPECT_EQ(recording::evaluate_end_detection(c.answer, c.microphone, c.system, kept), c.outcome) << c.name;
        // Compares the complete answer, verdict included. For "frontier went back" the expected
        // value is the previous answer with its microphone frontier of 480,001, which proves that
        // a refused answer does not lower the bar for the next one.
        const auto expected_kept = c.kept ? std::optional(c.answer) : c.previous;
        EXPECT_EQ(kept, expected_kept) << c.name;
    }
}

// A meeting-end policy that answers from a script and notes what it is told.
class ScriptedMeetingEnd final : public domain::meeting_end::MeetingEndPolling {
public:
    // The session takes ownership of the policy, so the test could not read members of the policy
    // itself afterwards. The notes are held by shared pointer on both sides for that reason. They
    // need no mutex, since this test calls poll_meeting_end on its own thread and starts no
    // request.
    struct Notes {
        std::vector<bool> enabled;
        int should_poll_calls = 0;
        int stops = 0;
    };
    explicit ScriptedMeetingEnd(std::shared_ptr<Notes> notes) : notes_(std::move(notes)) {}
    void set_enabled(bool enabled) override { notes_->enabled.push_back(enabled); }
    void stop() override { ++notes_->stops; }
    bool refresh_window(bool, std::int64_t) override { return true; }
    // Counts the question and then refuses it. The test expects a count of 0, so it distinguishes
    // not being asked from being asked and saying no.
    bool should_poll(std::uint64_t, bool, std::int64_t) override {
        ++notes_->should_poll_calls;
        return false;
    }
    void record_detection(std::uint64_t, DetectionOutcome, std::uint64_t) override {}
    domain::meeting_end::CountdownStatus countdown_status(std::uint64_t) override { return {}; }

private:
    std::shared_ptr<Notes> notes_;
};

// Each round must pass the switch on to the policy, and must drop the kept answer when the tick is
// stale or missing, the capture has ended or detection is off. A tick aged exactly 5000 ms still
// counts as fresh.
TEST(StreamWorkerRules, MeetingEndPollingFollowsTheSwitchAndDropsStaleState) {
    struct Case {
        const char* name;
        bool detection_enabled;
        std::optional<std::uint64_t> tick_age_ms;  // none: no tick noted
        bool ingress_closed;
        bool kept_after;  // the kept answer survives the round
    };
    const Case cases[] = {
        {"fresh tick, no live session", true, 5000, false, true},
        {"tick older than five seconds", true, 5001, false, false},
        {"no tick noted", true, std::nullopt, false, false},
        {"capture stopped", true, 0, true, false},
        {"detection switched off", false, 0, false, false},
    };
    for (const Case& c : cases) {
        auto engine = open_test_engine();
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        rt.capture.meeting_end_detection_enabled = c.detection_enabled;
        auto notes = std::make_shared<ScriptedMeetingEnd::Notes>();
        auto session = lone_session(rt, "rec-poll", std::make_unique<ScriptedMeetingEnd>(notes));
        // The session was created just before, so its clock now reads 10,000 ms. That leaves room
        // to place the last tick in the past without going below zero: an age of 5000 gives 5000,
        // and an age of 5001 gives 4999.
        engine->clock->advance(10s);
        {
            std::lock_guard lock(session->meeting_end_mutex);
            if (c.tick_age_ms) session->meeting_end.last_tick_ms = 10'000 - *c.tick_age_ms;
            session->meeting_end.calendar_end_delta_ms = 0;
            // Seeds a kept answer so that dropping it can be observed. Without a seed, the rows
            // that expect nothing afterwards would pass whatever the round did.
            session->meeting_end.detection_result = ended_answer();
        }
        if (c.ingress_closed) recording::end_ingress(*session);
        // Creating the session or ending its ingress may already have told the policy something.
        // Clearing the notes here makes the check below cover this one round, which must report
        // the switch exactly once.
        notes->enabled.clear();

        recording::poll_meeting_end(rt, *session, nullptr);

        std::lock_guard lock(session->meeting_end_mutex);
        EXPECT_EQ(notes->enabled, std::vector<bool>{c.detection_enabled}) << c.name;
        EXPECT_EQ(session->meeting_end.detection_result.has_value(), c.kept_after) << c.name;
        // Without a live session there is nobody to ask.
        EXPECT_EQ(notes->should_poll_calls, 0) << c.name;
        EXPECT_EQ(session->meeting_end.pending_request.has_value(), false) << c.name;
    }
}

// A policy that allows one request and keeps the answers it is given.
class OneRequestPolicy final : public domain::meeting_end::MeetingEndPolling {
public:
    struct Recorded {
        DetectionOutcome outcome;
        std::uint64_t delay_ms;
    };
    struct Notes {
        // Unlike the notes of the scripted policy, these are guarded, because the request to the
        // service completes asynchronously and the test looks at the notes while that may still be
        // going on.
        std::mutex mutex;
        std::vector<Recorded> recorded;
        bool stopped = false;
    };
    explicit OneRequestPolicy(std::shared_ptr<Notes> notes) : notes_(std::move(notes)) {}
    void set_enabled(bool) override {}
    void stop() override {
        std::lock_guard lock(notes_->mutex);
        notes_->stopped = true;
    }
    bool refresh_window(bool, std::int64_t) override { return true; }
    // The exchange returns true on the first call and false on each later one, so polling in a
    // loop can start a single request. That is what makes the call count of 1 in the test
    // meaningful.
    bool should_poll(std::uint64_t, bool, std::int64_t) override { return std::exchange(allowed_, false); }
    void record_detection(std::uint64_t, DetectionOutcome outcome, std::uint64_t delay_ms) override {
        std::lock_guard lock(notes_->mutex);
        notes_->recorded.push_back({outcome, delay_ms});
    }
    domain::meeting_end::CountdownStatus countdown_status(std::uint64_t) override { return {}; }

private:
    std::shared_ptr<Notes> notes_;
    bool allowed_ = true;
};

// The double over TLS on loopback with the fake Vexil tool's account 1.
struct EndDetectionPeer {
    // Members are destroyed in reverse order, so the transport and the credentials go first and
    // the service they talk to goes last. Keep the service at the top when adding members.
    network::hosted_double::HostedServiceDouble service;
    testing::VexilAccounts accounts;
    std::shared_ptr<recording::RuntimeCredentials> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;

    EndDetectionPeer() {
        accounts.sign_in(1);
        // The order matters: the account is signed in, then refreshed, and only then handed to the
        // credentials through its source. A constructor cannot use ASSERT, which returns from the
        // function, so a failure is thrown instead.
        if (!accounts.refresh()) throw std::runtime_error("the fake did not sign in");
        service.accept_credential(testing::vexil_token(1), "acct-1");
        credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
        transport = std::make_shared<const network::record_stream::RecordStreamTransport>(
            [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
                // Only this one name is answered, with the certificate file of the double, so the
                // client accepts its TLS connection. The path is captured as a string of its own,
                // so the lookup does not refer back to the service object.
                if (name == "VEXIL_CA_CERTIFICATE") return ca;
                return std::nullopt;
            });
    }

    std::shared_ptr<network::record_stream::RecordStreamSessionHandle> open_live() {
        recording::OpenPlan plan;
        plan.start.endpoint = service.sessions_endpoint();
        plan.start.idempotency_key = "rec-e";
        // end_detection_json names the same epoch, "epoch-e". The two have to be changed together,
        // or the canned verdict would describe a different recording from the one opened here.
        plan.start.recording_epoch = "epoch-e";
        plan.start.recording_started_at = "2025-01-31T09:00:00.000Z";
        // The same account is given twice, here and in plan.identity, with the fields in a
        // different order: generation first here, account first there. Both must describe account
        // 1, the one whose token the service was told to accept.
        plan.start.identity = {1, testing::vexil_scope(1), std::string("acct-1")};
        plan.identity = {"acct-1", testing::vexil_scope(1), 1};
        plan.credentials = credentials;
        plan.transport = transport;
        auto opened = recording::open_live_session(plan);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
        if (!opened) return nullptr;
        // Opening can succeed with something other than a live session. That case gives a null
        // handle just like an error, and the caller's ASSERT_NE then ends the test. The handle is
        // shared, so it outlives the local result.
        auto* live = std::get_if<recording::LiveSession>(&*opened);
        return live != nullptr ? live->handle : nullptr;
    }
};

std::string end_detection_json(const std::string& session_id, std::int64_t frontier) {
    // The verdict mentions the microphone lane alone. It can be accepted because the test gives
    // the session microphone samples and no system samples, and a lane on which nothing was
    // captured may be absent from both maps.
    return R"({"session_id":")" + session_id +
           R"(","recording_epoch":"epoch-e","evaluated_at":"2025-01-31T09:30:00.000Z",)" +
           R"("source_sample_frontiers":{"microphone":)" + std::to_string(frontier) +
           R"(},"transcript_revisions":{"microphone":4},"evidence_status":"available",)" +
           R"("detection":{"state":"ended","end_offset_seconds":1800.5,"after":"unrelated"}})";
}

TEST(StreamWorkerEndDetection, TheServiceIsAskedOnceAndItsAnswerIsJudgedOrItsRefusalWaitedOut) {
    namespace hd = network::hosted_double;
    struct Case {
        const char* name;
        std::optional<std::int64_t> frontier;  // an "ended" verdict with this microphone frontier
        std::optional<hd::HttpAnswer> answer;  // instead of the service's own
        DetectionOutcome outcome;
        std::uint64_t delay_ms;
        bool stopped;
    };
    // The client has 960,000 microphone samples. A frontier of 480,000 lags by 480,000, within the
    // 720,000 allowed, so the end counts; a frontier of 0 lags by 960,000 and does not. Judged
    // answers are recorded with delay 0. Failed requests wait 60,000 ms unless the service asks
    // for longer, as with 120 s, and of these failures just the unknown session stops the policy.
    const Case cases[] = {
        {"an end the client's audio supports", 480'000, std::nullopt, DetectionOutcome::Ended, 0, false},
        {"an end judged on audio far behind", 0, std::nullopt, DetectionOutcome::Uncertain, 0, false},
        {"the service's own ongoing verdict without revisions", std::nullopt, std::nullopt, DetectionOutcome::Uncertain,
         0, false},
        {"the session is unknown", std::nullopt, hd::answers::detail(404, "stream_session_not_found"),
         DetectionOutcome::Failed, 60'000, true},
        {"busy for two minutes", std::nullopt, hd::answers::retry_after_seconds(503, "120"), DetectionOutcome::Failed,
         120'000, false},
        {"an internal error", std::nullopt, hd::answers::detail(500, "internal"), DetectionOutcome::Failed, 60'000,
         false},
    };
    for (const Case& c : cases) {
        EndDetectionPeer peer;
        auto live = peer.open_live();
        ASSERT_NE(live, nullptr) << c.name;
        if (c.frontier) {
            // Can be built only after the session is open, because the body has to carry the id
            // the service gave it.
            const std::string body = end_detection_json(live->session_id(), *c.frontier);
            peer.service.update_session(live->session_id(), [&body](hd::Session& s) { s.end_detection_body = body; });
        }
        if (c.answer) peer.service.script(hd::Route::EndDetection, 1, {.answer = *c.answer});

        auto engine = open_test_engine();
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        rt.capture.meeting_end_detection_enabled = true;
        auto notes = std::make_shared<OneRequestPolicy::Notes>();
        auto session = lone_session(rt, "rec-e", std::make_unique<OneRequestPolicy>(notes));
        {
            std::lock_guard lock(session->ingress_mutex);
            // Sets the client's side of the frontier comparison. The system count is left alone,
            // which matches the verdict without a system lane.
            session->ingress.microphone_samples = 960'000;
        }
        {
            std::lock_guard lock(session->meeting_end_mutex);
            session->meeting_end.last_tick_ms = 0;  // the recording's clock stands still: always fresh
        }

        // One poll starts the request and a later one takes in the result, so polling has to be
        // repeated until something is recorded. The notes are locked after the poll returns,
        // because the policy locks the same mutex when it records an answer.
        const auto answered = [&] {
            recording::poll_meeting_end(rt, *session, live);
            std::lock_guard lock(notes->mutex);
            return !notes->recorded.empty();
        };
        ASSERT_TRUE(eventually(answered)) << c.name;
        // One request, and nothing asked again while the policy says no.
        for (int i = 0; i < 3; ++i) recording::poll_meeting_end(rt, *session, live);
        EXPECT_EQ(peer.service.calls(hd::Route::EndDetection), 1u) << c.name;
        std::lock_guard lock(notes->mutex);
        ASSERT_EQ(notes->recorded.size(), 1u) << c.name;
        EXPECT_EQ(notes->recorded[0].outcome, c.outcome) << c.name;
        EXPECT_EQ(notes->recorded[0].delay_ms, c.delay_ms) << c.name;
        EXPECT_EQ(notes->stopped, c.stopped) << c.name;
        std::lock_guard me(session->meeting_end_mutex);
        EXPECT_FALSE(session->meeting_end.pending_request.has_value()) << c.name;
        // Among these rows the accepted end is the one that leaves an answer behind. The distant
        // frontier and the ongoing verdict without revisions are refused before being kept, and
        // the failed requests brought no answer to keep.
        EXPECT_EQ(session->meeting_end.detection_result.has_value(), c.outcome == DetectionOutcome::Ended) << c.name;
    }
}

// --- Progress and waits

TEST(StreamWorkerRules, ProgressIsALargerAcknowledgedSampleCursorInTheSameEpoch) {
    struct Step {
        const char* epoch;
        std::uint64_t microphone;
        std::uint64_t system;
        bool progress;
    };
    // The rows form one sequence and each depends on the memo left by those before it. After 1440
    // the memo still holds 1920, so the next row counts as progress because of the system lane
    // alone. In "ep-2" the much lower 10 and 10 become the new base without counting as progress,
    // and 20 on the system lane then does.
    const Step steps[] = {
        {"ep-1", 960, 480, false},   // the seed
        {"ep-1", 960, 480, false},   // nothing moved
        {"ep-1", 1920, 480, true},   // the microphone moved
        {"ep-1", 1440, 480, false},  // lower than seen: the memo keeps its maxima
        {"ep-1", 1920, 960, true},   // the system moved
        {"ep-2", 10, 10, false},     // a new epoch replaces the memo
        {"ep-2", 10, 20, true},
    };
    recording::StreamProgress memo;
    RecordingStreamState state = live_row("rec-p");
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        state.recording_epoch = steps[i].epoch;
        state.microphone.sample_cursor = steps[i].microphone;
        state.system.sample_cursor = steps[i].system;
        // The call also updates the memo, so it must run exactly once per step; asking a second
        // time would answer false even after real progress.
        EXPECT_EQ(recording::note_stream_progress(memo, state), steps[i].progress) << "step " << i;
    }
}

TEST(StreamWorkerRules, TheWaitAfterAStepFollowsPhaseCaptureAndBlock) {
    using recording::StreamWaitInputs;
    struct Case {
        const char* name;
        StreamWaitInputs in;
        recording::Nanos wait;
    };
    // The arguments are positional and mostly booleans, so their order has to follow the members
    // of StreamWaitInputs. A member added in the middle would silently shift the meaning of the
    // rows below.
    auto inputs = [](DeliveryPhase phase, bool capturing, bool blocked, bool auth_block, bool matches, bool live,
                     bool account) {
        return StreamWaitInputs{phase, capturing, blocked, auth_block, matches, live, account};
    };
    // Three waits occur: 100 ms while there is work to do, 1 s when held up during capture, and
    // 300 s when held up after the stop. An auth block whose account matches the current one gets
    // 100 ms, since the reason for it may be gone. A differing account delays the worker only if
    // an account is present and no session is live, which is why the last two rows still give 100
    // ms.
    const Case cases[] = {
        {"waiting for an account while capturing",
         inputs(DeliveryPhase::WaitingForAuth, true, false, false, false, false, false), 1s},
        {"waiting for an account after stop",
         inputs(DeliveryPhase::WaitingForAuth, false, false, false, false, false, false), 300s},
        {"streaming", inputs(DeliveryPhase::Streaming, true, false, false, true, true, true), 100ms},
        {"blocked while capturing", inputs(DeliveryPhase::Blocked, true, true, false, true, false, true), 1s},
        {"auth block of the current account while capturing",
         inputs(DeliveryPhase::Blocked, true, true, true, true, false, true), 100ms},
        {"auth block of another account while capturing",
         inputs(DeliveryPhase::Blocked, true, true, true, false, false, true), 1s},
        {"finalizing", inputs(DeliveryPhase::Finalizing, false, false, false, true, true, true), 100ms},
        {"blocked after stop", inputs(DeliveryPhase::Blocked, false, true, false, true, false, true), 300s},
        {"auth block of the current account after stop",
         inputs(DeliveryPhase::Blocked, false, true, true, true, false, true), 100ms},
        {"another account, no session, after stop",
         inputs(DeliveryPhase::Finalizing, false, false, false, false, false, true), 300s},
        {"another account with a live session",
         inputs(DeliveryPhase::Finalizing, false, false, false, false, true, true), 100ms},
        {"no account yet after stop", inputs(DeliveryPhase::CreatingStream, false, false, false, false, false, false),
         100ms},
    };
    for (const Case& c : cases) EXPECT_EQ(recording::choose_stream_wait(c.in), c.wait) << c.name;
}

// --- Back-off and the background-retry lines

TEST(StreamWorkerFailures, BackOffDoublesToExactlyFiveMinutesWithJitterAndStartsAgainAfterProgress) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    // The delivery must be registered, because the same not_active error ends the worker when the
    // recording has no stream state. With one it is an ordinary failed step that is retried.
    register_delivery(rt, live_row("rec-b"));
    auto session = lone_session(rt, "rec-b");

    runtime_testing::StderrCapture captured;
    recording::StreamBackoff backoff;
    std::vector<recording::Nanos> bases;
    // Gives 250 ms, 500 ms, 1 s and so on up to 256 s, eleven values. The next doubling would be
    // 512 s, so the limit of 300 s takes over and is listed twice to show that it holds.
    for (recording::Nanos base = 250ms; base < 300s; base *= 2) bases.push_back(base);
    bases.push_back(300s);
    bases.push_back(300s);  // and stays there
    for (const recording::Nanos base : bases) {
        // Read before the failure is handled, because handling it uses this delay and then moves
        // on to the next. The wait is drawn from the upper half of the delay: for a base of 4 s,
        // anywhere from 2 s to 4 s.
        ASSERT_EQ(backoff.delay(), base);
        const StepFailureDecision decision =
            recording::handle_step_failure(rt, session, RuntimeError::not_active(), backoff);
        EXPECT_EQ(decision.next, Next::Sleep);
        EXPECT_GE(decision.wait, base / 2) << base.count();
        EXPECT_LE(decision.wait, base) << base.count();
    }
    // Reset does two things the checks below depend on: the delay returns to 250 ms, and the
    // logged class is forgotten. Thirteen failures of one class before it give one line, and the
    // first failure after it gives the second.
    backoff.reset();
    const auto again = recording::handle_step_failure(rt, session, RuntimeError::not_active(), backoff);
    EXPECT_GE(again.wait, 125ms);
    EXPECT_LE(again.wait, 250ms);
    // One line for the whole run, one more once progress forgot the class.
    EXPECT_EQ(count_of(captured.text(), "velmora-norvalis-recording:background-retry:state\n"), 2);
}

TEST(StreamWorkerFailures, ARepeatedFailureLogsOneBackgroundRetryLinePerClass) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    register_delivery(rt, live_row("rec-l"));
    auto session = lone_session(rt, "rec-l");
    const RuntimeError store_failure = RuntimeError::store(store::StoreError::sql(10, "disk I/O error"));
    const RuntimeError journal_failure = RuntimeError::journal(journal::JournalError{});
    // Seven failures give four lines. Repeats of the class just logged are silent, but only the
    // latest class is remembered, so the store failure at the end is logged again after the
    // journal and worker lines.
    const RuntimeError failures[] = {store_failure,   store_failure,   store_failure,
                                     journal_failure, journal_failure, RuntimeError::unavailable(),
                                     store_failure};

    // Capturing starts after the engine is set up, since the whole text is compared below and a
    // line written during setup would break the equality.
    runtime_testing::StderrCapture captured;
    recording::StreamBackoff backoff;
    for (const RuntimeError& failure : failures) {
        EXPECT_EQ(recording::handle_step_failure(rt, session, failure, backoff).next, Next::Sleep);
    }
    const std::string prefix = "velmora-norvalis-recording:background-retry:";
    EXPECT_EQ(captured.text(), prefix + "store\n" + prefix + "journal\n" + prefix + "worker\n" + prefix + "store\n");
    // A failure of the step is not a failure of the delivery.
    EXPECT_EQ(stored_failure(rt, "rec-l"), std::nullopt);
}

TEST(StreamWorkerFailures, AServerRetryAfterOutlastsAShortBackOff) {
    struct Case {
        const char* name;
        RecordStreamError error;
        recording::Nanos shortest;
        recording::Nanos longest;
    };
    // The wait is the longer of the server's request and the jittered back-off. 120 s outlasts the
    // first delay of at most 250 ms, so it is used exactly, whereas a request of 0 leaves the
    // usual range of 125 to 250 ms.
    const Case cases[] = {
        {"503 asking for 120 s", RecordStreamError::retryable(503, 120), 120s, 120s},
        {"503 asking for nothing", RecordStreamError::retryable(503, 0), 125ms, 250ms},
        {"offline", RecordStreamError::of(RecordStreamErrorKind::Offline), 125ms, 250ms},
    };
    for (const Case& c : cases) {
        auto engine = open_test_engine();
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        register_delivery(rt, live_row("rec-r"));
        auto session = lone_session(rt, "rec-r");
        runtime_testing::StderrCapture captured;
        recording::StreamBackoff backoff;
        const auto decision = recording::handle_step_failure(rt, session, RuntimeError::stream(c.error), backoff);
        EXPECT_EQ(decision.next, Next::Sleep) << c.name;
        EXPECT_GE(decision.wait, c.shortest) << c.name;
        EXPECT_LE(decision.wait, c.longest) << c.name;
        // The back-off moves on to its next delay even when the server's longer wait was used, so
        // the step still counts as a failure in the series.
        EXPECT_EQ(backoff.delay(), 500ms) << c.name;
        // Classified as a delivery failure: a transient code and its own line.
        const auto code = stored_failure(rt, "rec-r");
        ASSERT_TRUE(code) << c.name;
        EXPECT_TRUE(code->starts_with("v1:t:audio:")) << c.name << " " << *code;
        const std::string text = captured.text();
        EXPECT_NE(text.find(":outcome=retry_scheduled:"), std::string::npos) << c.name;
        EXPECT_EQ(text.find("background-retry"), std::string::npos) << c.name;
    }
}

// --- Routing of the errors that block or fail a recording

TEST(StreamWorkerFailures, StepErrorsAreRoutedToBlocksFailuresOrTheExit) {
    struct Case {
        const char* name;
        RuntimeError error;
        bool retry_request;
        bool ingress_failed;
        bool known;  // the recording has a stream state
        Next next;
        recording::Nanos wait;
        std::optional<std::string> code;
    };
    const auto stream = [](RecordStreamErrorKind kind) { return RuntimeError::stream(RecordStreamError::of(kind)); };
    // The outcome depends on the state around the error as well as on the error. A store failure
    // that would otherwise be retried quietly ends the worker and stores a code when a user's
    // retry is pending, whereas a closed session goes through the normal classification even then.
    // The replay errors carry no status of their own here, yet are stored with 404 and 410.
    const Case cases[] = {
        {"upload refused without a status", stream(RecordStreamErrorKind::UploadRefused), false, false, true,
         Next::WaitWake, 300s, "v1:t:audio:http:0:0"},
        {"upload refused after the ingest failed", stream(RecordStreamErrorKind::UploadRefused), false, true, true,
         Next::Continue, 0s, std::string(recording::kIngestFailureCode)},
        {"replay not admitted", stream(RecordStreamErrorKind::ReplayNotAdmitted), false, false, true, Next::Exit, 0s,
         "v1:p:upload:http:404:0"},
        {"replay expired", stream(RecordStreamErrorKind::ReplayExpired), false, false, true, Next::Exit, 0s,
         "v1:p:upload:http:410:0"},
        {"a store failure of a user's upload retry", RuntimeError::store(store::StoreError::sql(10, "disk I/O error")),
         true, false, true, Next::Exit, 0s, "v1:p:audio:internal:0:0"},
        {"a timeout of a user's upload retry", stream(RecordStreamErrorKind::Timeout), true, false, true, Next::Exit,
         0s, "v1:p:audio:timeout:0:0"},
        {"a closed session of a user's upload retry is classified", stream(RecordStreamErrorKind::SessionClosed), true,
         false, true, Next::Sleep, 250ms, "v1:t:audio:closed:0:0"},
        {"a recording that is gone", RuntimeError::not_active(), false, false, false, Next::Exit, 0s, std::nullopt},
    };
    for (const Case& c : cases) {
        auto engine = open_test_engine();
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        if (c.known) register_delivery(rt, live_row("rec-x"), c.retry_request);
        auto session = lone_session(rt, "rec-x");
        // This marks the ingest as failed before the error arrives, and that alone turns a refused
        // upload from a long wait into an immediate Continue with the ingest failure code.
        if (c.ingress_failed) recording::close_ingress(*session);
        runtime_testing::StderrCapture captured;
        recording::StreamBackoff backoff;
        const auto decision = recording::handle_step_failure(rt, session, c.error, backoff);
        EXPECT_EQ(decision.next, c.next) << c.name;
        // A sleep is jittered, so only its upper limit can be checked. The other decisions carry a
        // fixed wait, 300 s for WaitWake and 0 for Continue and Exit, and are compared exactly.
        if (c.next == Next::Sleep) {
            EXPECT_LE(decision.wait, c.wait) << c.name;
        } else {
            EXPECT_EQ(decision.wait, c.wait) << c.name;
        }
        if (c.known) {
            EXPECT_EQ(stored_failure(rt, "rec-x"), c.code) << c.name;
        }
        (void)captured.text();
    }
}

// --- Delivered recordings

TEST(StreamWorkerFailures, ADeliveredRecordingIsHandedOnSoonerWhenItsRowIsRecent) {
    struct Case {
        const char* name;
        std::int64_t age_ms;
        recording::Nanos delay;
    };
    // The limit is one day, 86,400,000 ms. One millisecond less still gives 300 s, exactly one day
    // gives 3600 s. A negative age puts the update in the future, as after a change of the wall
    // clock, and counts as recent.
    const Case cases[] = {
        {"updated an hour ago", 3'600'000, 300s}, {"updated a moment before a day passed", 86'399'999, 300s},
        {"updated a day ago", 86'400'000, 3600s}, {"updated over a day ago", 90'000'000, 3600s},
        {"updated in the future", -60'000, 300s},
    };
    for (const Case& c : cases) {
        auto engine = engine_without_processing();
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        // Read once and used to place the update time. The row aged 86,399,999 ms is one
        // millisecond short of the limit, so the result depends on the clock standing still until
        // hand_on_delivered reads it.
        const std::int64_t now_ms = rt.clock().wall_ms();
        recording::hand_on_delivered(rt, delivered_row("rec-d", static_cast<std::uint64_t>(now_ms - c.age_ms)));
        {
            std::lock_guard lock(rt.background.processing_mutex);
            auto found = rt.background.processing.retries.find("rec-d");
            ASSERT_NE(found, rt.background.processing.retries.end()) << c.name;
            EXPECT_EQ(found->second.delay, c.delay) << c.name;
            EXPECT_FALSE(found->second.waits_for_wake) << c.name;
        }
        // Called after the block above has released processing_mutex, which let_engine_close locks
        // again; a std::mutex must not be locked twice by the same thread.
        let_engine_close(rt);
    }
}

// --- Stall watch

TEST(StreamWorkerRules, TheStallTimerRunsOnlyWhileAudioStaysUnacknowledged) {
    using recording::StallVerdict;
    RecordingStreamState state = finalizing_row("rec-s");
    // Against the row's {2, 960} the journal is one frame or 480 samples ahead on the microphone,
    // while the system lane is equal in both journals. The microphone therefore decides every
    // verdict in this test.
    const journal::LaneCursors ahead{{3, 1440}, {1, 480}};
    const journal::LaneCursors level{{2, 960}, {1, 480}};
    struct Step {
        const char* name;
        recording::Nanos at;
        std::uint64_t acknowledged_microphone;
        std::optional<journal::LaneCursors> journal;
        StallVerdict verdict;
    };
    // The move to 1200 at 29.999 s restarts the timer, so 59.998 s is 29.999 s later and still
    // watched, and 59.999 s is exactly 30 s and stalled. At 95 s the timer from 61 s would be past
    // its limit, but without a journal nothing can be compared and it is cleared.
    const Step steps[] = {
        {"audio waits: the timer starts", 0s, 960, ahead, StallVerdict::Watching},
        {"29.999 s later", 29'999ms, 960, ahead, StallVerdict::Watching},
        {"an acknowledgement moves: started again", 29'999ms, 1200, ahead, StallVerdict::Watching},
        {"30 s after the last move", 59'998ms, 1200, ahead, StallVerdict::Watching},
        {"30 s still", 59'999ms, 1200, ahead, StallVerdict::Stalled},
        {"all acknowledged: cleared", 60s, 960, level, StallVerdict::Clear},
        {"audio waits again: a new timer", 61s, 960, ahead, StallVerdict::Watching},
        {"no journal to compare: cleared", 95s, 960, std::nullopt, StallVerdict::Clear},
        {"a fresh timer after that", 96s, 960, ahead, StallVerdict::Watching},
    };
    std::optional<recording::StallTimer> timer;
    for (const Step& s : steps) {
        state.microphone.sample_cursor = s.acknowledged_microphone;
        EXPECT_EQ(recording::watch_stall(timer, state, s.journal, s.at), s.verdict) << s.name;
        // A stalled verdict leaves the timer set; only Clear removes it. Removing it after a stall
        // is left to the caller, as the next test shows for fail_stalled_stream.
        EXPECT_EQ(timer.has_value(), s.verdict != StallVerdict::Clear) << s.name;
    }
}

TEST(StreamWorkerFailures, AFinalizingStreamWhoseAcknowledgementsStallFor30sIsFailedWithAnAudioTimeout) {
    struct Case {
        const char* name;
        RecordingStreamState state;
        bool acknowledgement_moves;
        bool failed;
        std::optional<std::string> code;
    };
    // Only microphone audio was captured.
    RecordingStreamState capturing = live_row("rec-t");
    // The system lane is emptied because the journal built below holds microphone frames alone.
    // Otherwise the row would claim an acknowledged system frame that the journal does not
    // contain.
    capturing.system = {};
    RecordingStreamState finalizing = finalizing_row("rec-t");
    finalizing.system = {};
    const Case cases[] = {
        {"acknowledgements stay still", finalizing, false, true, "v1:t:audio:timeout:0:0"},
        {"an acknowledgement arrives", finalizing, true, false, std::nullopt},
        {"still capturing", capturing, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto engine = open_test_engine();
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        // The journal holds three microphone frames; the service acknowledged two.
        auto journal = journal::create_memory(engine->root / "Recordings", "rec-t.mfrm", "ep-t");
        ASSERT_TRUE(journal) << c.name;
        // Three frames of 480 samples bring the journal to 1440, while the row has 960
        // acknowledged, so one frame stays outstanding. Each payload of 960 bytes gives two bytes
        // per sample.
        for (int i = 0; i < 3; ++i) {
            network::record_audio_streaming_contract::AudioChunk chunk;
            chunk.lane = 1;
            chunk.encoding = 1;
            chunk.generation = 1;
            chunk.sample_count = 480;
            chunk.payload.assign(960, static_cast<std::uint8_t>(i));
            ASSERT_TRUE(journal->append(chunk)) << c.name;
        }
        // The journal is moved into the delivery because fail_stalled_stream receives no cursors
        // and has to find them there. The local journal must not be used after this.
        register_delivery(rt, c.state, false, std::move(*journal));
        auto session = lone_session(rt, "rec-t");
        runtime_testing::StderrCapture captured;

        std::optional<recording::StallTimer> timer;
        RecordingStreamState seen = c.state;
        // This first call starts the timer at zero. The steps of 20 s and 10 s then add up to
        // exactly 30 s, the point at which a stream without movement is failed.
        EXPECT_FALSE(recording::fail_stalled_stream(rt, session, seen, timer)) << c.name;
        engine->clock->advance(20s);
        // The cursor rises to 1000, still below the journal's 1440, so audio is outstanding
        // throughout. What saves the stream is the restart at 20 s, which leaves the timer at 10 s
        // by the last call. Only the local copy changes, not the stored row.
        if (c.acknowledgement_moves) seen.microphone.sample_cursor = 1000;
        EXPECT_FALSE(recording::fail_stalled_stream(rt, session, seen, timer)) << c.name;
        engine->clock->advance(10s);
        EXPECT_EQ(recording::fail_stalled_stream(rt, session, seen, timer), c.failed) << c.name;
        EXPECT_EQ(stored_failure(rt, "rec-t"), c.code) << c.name;
        const std::string text = captured.text();
        if (c.failed) {
            EXPECT_NE(
                text.find("stream-failure:stage=audio:category=timeout:status=0:attempt=0:outcome=retry_scheduled"),
                std::string::npos)
                << text;
            EXPECT_FALSE(timer.has_value()) << c.name;
        }
    }
}

// --- When the thread ends

TEST(StreamWorkerLifetime, TheWorkerEndsWhenThereIsNothingLeftForItToDo) {
    struct Case {
        const char* name;
        std::optional<RecordingStreamState> row;  // parked before the session starts
        bool fail_ingress;
        std::optional<RecordingStreamState> later_row;  // parked once the session runs
        bool ends;
        bool listed_after;  // the session is still in the runtime's sessions
    };
    // A stopped recording whose finalization a background pass retries.
    RecordingStreamState awaiting = finalizing_row("rec-w");
    // This stored failure together with a stopped capture tells the worker that a background pass
    // has the recording. The same failure on a capturing row does not end the worker, which the
    // last case checks.
    awaiting.recovery_failure = "finalization_attempt_2";
    RecordingStreamState awaiting_capturing = live_row("rec-w");
    awaiting_capturing.recovery_failure = "finalization_attempt_2";
    const Case cases[] = {
        {"no stream state at all", std::nullopt, false, std::nullopt, true, false},
        {"stopped and left to a background recovery", awaiting, false, std::nullopt, true, false},
        {"its ingest failed, then capture stopped", awaiting_capturing, true, awaiting, true, true},
        {"still capturing while a recovery waits", awaiting_capturing, false, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        auto engine = engine_without_processing();
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        if (c.row) {
            // The row has to be stored and parked before the session starts, because the worker
            // thread may look for it at once and would end if it found no stream state. The lock
            // is limited to this block and released before the start.
            std::lock_guard lock(rt.runtime_mutex);
            ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt.core.store, *c.row)) << c.name;
            rt.core.parked.insert_or_assign(c.row->recording_id, *c.row);
        }
        ASSERT_TRUE(recording::start_capture_session(rt, "rec-w", recording::AutomationPolicy(false))) << c.name;
        auto session = recording::lookup_session(rt, "rec-w");
        if (!session) {
            // A worker with nothing to do can end, and leave the runtime's
            // sessions, before the test looks the session up.
            ASSERT_TRUE(c.ends && !c.listed_after && !c.fail_ingress && !c.later_row) << c.name;
            if (c.row) {
                EXPECT_EQ(stored_failure(rt, "rec-w"), c.row->recovery_failure) << c.name;
            }
            let_engine_close(rt);
            continue;
        }
        // The ingest must fail before the stopped row is parked. In the other order the worker
        // could see an ordinary stop, end as in the second case and leave the sessions, whereas
        // after a failed ingest the session is expected to stay listed.
        if (c.fail_ingress) recording::close_ingress(**session);
        if (c.later_row) {
            {
                std::lock_guard lock(rt.runtime_mutex);
                rt.core.parked.insert_or_assign(c.later_row->recording_id, *c.later_row);
            }
            // Waking follows the release of runtime_mutex, so the worker can take that lock
            // immediately. Without the wake it would notice the new row only after its current
            // wait ran out on the test clock.
            recording::wake_stream(**session);
        }
        runtime_testing::StderrCapture captured;

        const auto finished = [&] {
            std::lock_guard lock((*session)->threads.mutex);
            return (*session)->threads.stream_finished;
        };
        if (c.ends) {
            // The worker waits on the engine's clock, which the test moves, so the clock has to be
            // driven forward until the flag appears. Simply waiting in real time would not end a
            // pending wait.
            drive_clock_until(*engine->clock, finished);
            EXPECT_TRUE(finished()) << c.name;
        } else {
            // Five seconds of the recording's clock: the worker keeps waiting.
            int steps = 0;
            // The counter bounds the loop for a worker that is expected to stay: fifty steps of
            // 100 ms make the five seconds, and the check after them stops it. If the worker does
            // end, the loop stops early and the expectation below fails.
            drive_clock_until(
                *engine->clock, [&] { return finished() || ++steps > 50; }, 100ms);
            EXPECT_FALSE(finished()) << c.name;
        }
        // Checked directly after the flag, with no further waiting, so the worker has to leave the
        // runtime's sessions before it sets stream_finished. Swapping the two would make this
        // check depend on timing.
        EXPECT_EQ(session_listed(rt, "rec-w"), c.listed_after) << c.name;
        if (c.row && !c.fail_ingress) {
            // Left alone: the row was never touched.
            EXPECT_EQ(stored_failure(rt, "rec-w"), c.row->recovery_failure) << c.name;
        }
        (void)captured.text();
        let_engine_close(rt);
    }
}

TEST(StreamWorkerLifetime, AnUploadRetryStillPendingKeepsTheThreadUntilItIsSettled) {
    auto engine = engine_without_processing();
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    // Stopped and left to a background recovery, but a user asked to retry its upload.
    RecordingStreamState row = finalizing_row("rec-u");
    row.recovery_failure = "finalization_attempt_2";
    register_delivery(rt, row);
    {
        std::lock_guard lock(rt.runtime_mutex);
        // Set before the session starts, because a stopped row with this failure would otherwise
        // let the worker end straight away. The context is kept on the delivery, which is why this
        // test registers one instead of parking the row.
        rt.core.deliveries.find("rec-u")->second.upload_retry_context = 1;
    }
    ASSERT_TRUE(recording::start_capture_session(rt, "rec-u", recording::AutomationPolicy(false)));
    auto session = recording::lookup_session(rt, "rec-u");
    // The lookup may be asserted here, unlike in the test above: the pending retry keeps the
    // worker alive, so the session cannot have left the list yet.
    ASSERT_TRUE(session);
    const auto finished = [&] {
        std::lock_guard lock((*session)->threads.mutex);
        return (*session)->threads.stream_finished;
    };
    int steps = 0;
    drive_clock_until(
        *engine->clock, [&] { return finished() || ++steps > 50; }, 100ms);
    EXPECT_FALSE(finished());
    EXPECT_TRUE(session_listed(rt, "rec-u"));

    // Once no upload retry is pending the thread lets go.
    {
        std::lock_guard lock(rt.runtime_mutex);
        // Clearing the context removes the last reason to stay, and the row is unchanged. The
        // worker then ends on the conditions it met from the beginning, which shows that the
        // pending retry alone was holding it.
        rt.core.deliveries.find("rec-u")->second.upload_retry_context.reset();
    }
    recording::wake_stream(**session);
    drive_clock_until(*engine->clock, finished);
    EXPECT_TRUE(finished());
    EXPECT_FALSE(session_listed(rt, "rec-u"));
    // The stored failure must survive, since the background recovery still has to find it. Ending
    // the thread settles nothing about the recording itself.
    EXPECT_EQ(stored_failure(rt, "rec-u"), row.recovery_failure);
    let_engine_close(rt);
}

}  // namespace stream_worker_cases
}  // namespace norvalis::recording::runtime_test
