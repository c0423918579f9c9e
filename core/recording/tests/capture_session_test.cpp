// Capture sessions of a running engine: their start and its failures, PCM
// ingest within the queue's bounds, the activity reset's generation and
// lanes, and the resumed session's policy.

#include <future>

#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "runtime_harness.hpp"

namespace norvalis::recording::runtime_test {
namespace session_cases {

using network::record_audio_streaming_contract::AudioChunk;
using recording::AutomationPolicy;
using store::recording_stream::CapturePhase;
using store::recording_stream::RecordingStreamState;

constexpr std::size_t kMiB = 1'048'576;

AudioChunk pcm_bytes(std::size_t bytes, std::uint64_t generation = 1, std::uint8_t lane = 1) {
    AudioChunk chunk;
    chunk.payload.assign(bytes, 0x11);
    chunk.sample_count = bytes / 2;
    chunk.generation = generation;
    chunk.lane = lane;
    chunk.encoding = 1;
    return chunk;
}

AudioChunk silence(std::uint64_t generation = 1) { return network::record_stream::silence_chunk(2, 480, generation); }

// Makes the runtime know `id` as a recording that is still capturing.
void knows_capturing(RecordingRuntime& rt, const std::string& id) {
    RecordingStreamState state;
    state.recording_id = id;
    state.capture_phase = CapturePhase::Capturing;
    std::lock_guard lock(rt.runtime_mutex);
    rt.core.parked.insert_or_assign(id, state);
}

std::shared_ptr<recording::CaptureSession> capturing_session(RecordingRuntime& rt, const std::string& id) {
    knows_capturing(rt, id);
    EXPECT_TRUE(recording::start_capture_session(rt, id, AutomationPolicy(false)));
    auto session = recording::lookup_session(rt, id);
    EXPECT_TRUE(session);
    return session ? *session : nullptr;
}

// An engine whose journal threads wait until `held` is released (or
// dropped): the recordings here have no delivery record, so a running
// journal thread would refuse their queued audio and close the ingress.
std::expected<TestEngine, RuntimeError> engine_with_journal_threads_held(std::promise<void>& held) {
    return open_test_engine([gate = held.get_future().share()](TestEngineOptions& o) {
        o.launch_thread = [gate](std::string name, std::function<void()> body) {
            const bool journal = name == "norvalis-record-journal";
            return recording::system_thread_launcher()(std::move(name), [gate, journal, body = std::move(body)] {
                if (journal) gate.wait();
                body();
            });
        };
    });
}

// The kind a refusal has, or "ok".
std::string outcome(const std::expected<void, RuntimeError>& result) {
    return result ? "ok" : std::string(result.error().class_name());
}

void take_one(recording::CaptureSession& session) {
    std::lock_guard lock(session.ingress_mutex);
    session.ingress.queued_bytes -= session.ingress.queue.front().chunk.payload.size();
    session.ingress.queue.pop_front();
}

TEST(CaptureIngest, QueueBoundsGenerationsAndClosing) {
    std::promise<void> held;
    auto engine = engine_with_journal_threads_held(held);
    ASSERT_TRUE(engine);
    auto& rt = **engine;

    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-unknown", pcm_bytes(960))), "state");

    // The chunk count: 2048 queued, the next refused until one is taken.
    auto counted = capturing_session(rt, "rec-count");
    for (std::size_t i = 0; i < recording::kIngressMaxChunks; ++i) {
        ASSERT_EQ(outcome(recording::ingest_pcm(rt, "rec-count", silence())), "ok") << i;
    }
    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-count", silence())), "worker");
    take_one(*counted);
    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-count", silence())), "ok");
    {
        std::lock_guard lock(counted->ingress_mutex);
        EXPECT_EQ(counted->ingress.system_samples, 2049u * 480u);
        EXPECT_EQ(counted->ingress.queued_bytes, 0u);  // silence counts only against the count
    }

    // The bytes: a whole MiB fits on 7 MiB queued, not on 7 MiB and 2 bytes.
    struct Case {
        std::size_t queued_extra;
        std::string expected;
    };
    for (const Case& c : {Case{0, "ok"}, Case{2, "worker"}}) {
        const std::string id = "rec-bytes-" + std::to_string(c.queued_extra);
        capturing_session(rt, id);
        for (int i = 0; i < 7; ++i) ASSERT_EQ(outcome(recording::ingest_pcm(rt, id, pcm_bytes(kMiB))), "ok");
        if (c.queued_extra > 0) {
            ASSERT_EQ(outcome(recording::ingest_pcm(rt, id, pcm_bytes(c.queued_extra))), "ok");
        }
        EXPECT_EQ(outcome(recording::ingest_pcm(rt, id, pcm_bytes(kMiB))), c.expected) << id;
        EXPECT_EQ(outcome(recording::ingest_pcm(rt, id, silence())), "ok") << id;
    }

    // A fixed generation refuses the others, and a reset for another one.
    auto generations = capturing_session(rt, "rec-gen");
    ASSERT_EQ(outcome(recording::reset_activity(*generations, 7, recording::kLanePresent, recording::kLanePresent)),
              "ok");
    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-gen", pcm_bytes(960, 8))), "state");
    EXPECT_EQ(outcome(recording::reset_activity(*generations, 8, recording::kLanePresent, recording::kLanePresent)),
              "state");
    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-gen", pcm_bytes(960, 7))), "ok");

    // After the end of ingress nothing more is accepted; queued audio stays.
    recording::end_ingress(*generations);
    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-gen", pcm_bytes(960, 7))), "state");
}

TEST(CaptureIngest, ActivityResetLaneFlags) {
    struct Case {
        std::uint8_t microphone;
        std::uint8_t system;
        bool chunk_before;  // a chunk of the generation was accepted before the first reset
        std::string expected;
    };
    const Case cases[] = {
        {recording::kLanePresent, recording::kLaneAbsent, false, "ok"},
        {recording::kLaneAbsent, recording::kLanePresent, false, "ok"},
        {recording::kLaneAbsent, recording::kLaneAbsent, false, "state"},  // no lane at all
        {recording::kLaneUnspecified, recording::kLaneAbsent, false, "ok"},
        {recording::kLanePresent, recording::kLanePresent, true, "state"},  // audio came before the lanes were known
        {recording::kLaneUnspecified, recording::kLaneAbsent, true, "ok"},  // unless they are left open
    };
    std::promise<void> held;
    auto engine = engine_with_journal_threads_held(held);
    ASSERT_TRUE(engine);
    int index = 0;
    for (const auto& c : cases) {
        const std::string id = "rec-lanes-" + std::to_string(index++);
        auto session = capturing_session(**engine, id);
        if (c.chunk_before) {
            ASSERT_EQ(outcome(recording::ingest_pcm(**engine, id, pcm_bytes(960, 3))), "ok");
        }
        EXPECT_EQ(outcome(recording::reset_activity(*session, 3, c.microphone, c.system)), c.expected) << id;
        if (c.expected != "ok") continue;
        // A later reset must name the same lanes (or leave them open).
        EXPECT_EQ(outcome(recording::reset_activity(*session, 3, c.microphone, c.system)), "ok") << id;
        EXPECT_EQ(outcome(recording::reset_activity(*session, 3, recording::kLaneUnspecified, recording::kLaneAbsent)),
                  "ok");
        if (c.microphone != recording::kLaneUnspecified) {
            EXPECT_EQ(outcome(recording::reset_activity(*session, 3, c.system, c.microphone)), "state") << id;
        }
        EXPECT_EQ(outcome(recording::reset_activity(*session, 0, c.microphone, c.system)), "state") << id;
    }
}

TEST(CaptureSessions, StartsWakeFailAndResume) {
    std::atomic<int> refuse{0};  // 0 none, 1 the journal thread, 2 the stream thread
    auto engine = open_test_engine([&refuse](TestEngineOptions& o) {
        o.launch_thread = [&refuse](std::string name, std::function<void()> body) {
            if ((refuse == 1 && name == "norvalis-record-journal") ||
                (refuse == 2 && name == "norvalis-record-stream")) {
                return false;
            }
            return recording::system_thread_launcher()(std::move(name), std::move(body));
        };
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;

    // A second start finds the session and only wakes it.
    auto first = capturing_session(rt, "rec-1");
    ASSERT_TRUE(recording::start_capture_session(rt, "rec-1", AutomationPolicy(true)));
    auto again = recording::lookup_session(rt, "rec-1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first.get());
    EXPECT_FALSE(first->policy.audio_encryption_enabled);

    // A session whose threads cannot start leaves no entry.
    for (const int which : {1, 2}) {
        refuse = which;
        auto started = recording::start_capture_session(rt, "rec-fail", AutomationPolicy(false));
        ASSERT_FALSE(started) << which;
        EXPECT_TRUE(started.error().is(RuntimeErrorKind::Unavailable));
        EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-fail", silence())), "state") << which;
    }
    refuse = 0;

    // A recording whose stream state says capture stopped (or that has none)
    // gets a session that accepts no audio.
    ASSERT_TRUE(recording::start_capture_session(rt, "rec-stopped", AutomationPolicy(false)));
    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-stopped", silence())), "state");

    // A resumed session uses the built-in defaults, whatever the application set.
    AutomationPolicy application(true);
    application.silence_initial = 900;
    ASSERT_TRUE(recording::set_automation_timing(rt, application));
    RecordingStreamState pending;
    pending.recording_id = "rec-resumed";
    knows_capturing(rt, pending.recording_id);
    ASSERT_TRUE(recording::resume_or_start_capture_session(rt, pending));
    auto resumed = recording::lookup_session(rt, "rec-resumed");
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)->policy, AutomationPolicy(false));

    // The storage-reset block refuses new sessions.
    {
        std::lock_guard lock(rt.runtime_mutex);
        rt.core.storage_reset.storage_reset_block = true;
    }
    EXPECT_EQ(outcome(recording::start_capture_session(rt, "rec-blocked", AutomationPolicy(false))), "worker");
}

// Delivered through the end call; its end answer acknowledges the lanes.
RecordingStreamState delivered_complete(const std::string& id, std::uint64_t microphone_samples) {
    namespace contract = network::record_audio_streaming_contract;
    RecordingStreamState record;
    record.recording_id = id;
    record.recording_epoch = "ep-1";
    record.capture_phase = CapturePhase::Stopped;
    record.delivery_phase = store::recording_stream::DeliveryPhase::Delivered;
    record.meeting_id = "m-1";
    record.stream_session_id = "s-1";
    record.microphone = {1, microphone_samples};
    record.system = {1, 960};
    contract::AudioStreamEndResponse answer;
    answer.schema_version = 2;
    answer.session_id = "s-1";
    answer.meeting_id = "m-1";
    answer.recording_epoch = "ep-1";
    answer.ingress_status = "completed";
    answer.processing_status = contract::AudioStreamProcessingStatus::Processing;
    answer.cursors = {{1, microphone_samples}, {1, 960}};
    std::string receipt;
    EXPECT_TRUE(contract::write_document(answer, receipt));
    record.terminal_receipt_json = receipt;
    return record;
}

TEST(CaptureSessions, ResumingADeliveredRecordingHandsItToThePostDeliveryWorkOnce) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> finished_with;  // the receipt (by its samples) its follow-up ended with
        std::optional<std::string> active;
        bool complete;
        bool scheduled;
    };
    const Case cases[] = {
        {"not followed up yet", std::nullopt, std::nullopt, true, true},
        {"followed up with this receipt", 480, std::nullopt, true, false},
        {"followed up with an earlier receipt", 240, std::nullopt, true, true},
        {"another recording's retry is running", std::nullopt, "rec-other", true, false},
        {"delivered but its receipt disagrees", std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // The processing thread is not run, so that the schedule stays visible.
        auto engine = open_test_engine([](TestEngineOptions& o) {
            o.launch_thread = [](std::string name, std::function<void()> body) {
                if (name == "norvalis-record-processing") return true;
                return recording::system_thread_launcher()(std::move(name), std::move(body));
            };
        });
        ASSERT_TRUE(engine) << c.name;
        auto& rt = **engine;
        auto record = delivered_complete("rec-d", 480);
        if (!c.complete) record.microphone.sample_cursor = 481;
        {
            std::lock_guard lock(rt.background.processing_mutex);
            if (c.finished_with) {
                rt.background.processing.finished.emplace(
                    "rec-d", recording::receipt_digest(delivered_complete("rec-d", *c.finished_with)));
            }
            rt.background.processing.active = c.active;
        }
        ASSERT_TRUE(recording::resume_or_start_capture_session(rt, record)) << c.name;
        {
            std::lock_guard lock(rt.background.processing_mutex);
            auto found = rt.background.processing.retries.find("rec-d");
            EXPECT_EQ(found != rt.background.processing.retries.end(), c.scheduled) << c.name;
            if (found != rt.background.processing.retries.end()) {
                EXPECT_EQ(found->second.delay, 0s);
            }
            rt.background.processing.exited = true;  // nothing to wait for at close
        }
        EXPECT_FALSE(recording::lookup_session(rt, "rec-d")) << c.name;  // a delivered recording captures nothing
    }
}

}  // namespace session_cases
}  // namespace norvalis::recording::runtime_test
