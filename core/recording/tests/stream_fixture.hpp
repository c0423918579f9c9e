/*
 * Lets a test push audio into a recording and follow it to the hosted-service double. Starting,
 * feeding, checkpointing and stopping go through the runtime's own handlers, which fill the
 * journal and the stored row; step() then runs one stream step on the test's thread. Results can
 * be read from the stored row, from the journal file and from the double's sessions, and
 * expect_stored_equals_journal() compares the last two frame by frame. The helpers take the
 * runtime's mutex for their own short access, so call them without holding it.
 */
#pragma once

// A recording runtime on a file store with audio encryption on, the fake
// Vexil tool signed in as acct-1 and the real transport pointed at the
// hosted-service double over TLS on loopback; the stream thread is left out
// (the test steps in its place) unless asked for.

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "capture_requests.hpp"
#include "journal.hpp"
#include "journal_fixture.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "runtime_credentials.hpp"
#include "runtime_harness.hpp"
#include "stream_step.hpp"
#include "tone_chunk.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test::stream_testing {

namespace hd = network::hosted_double;
namespace rs = network::record_stream;
namespace contract = network::record_audio_streaming_contract;
using namespace std::chrono_literals;
using network::record_audio_streaming_contract::AudioChunk;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using testing::vexil_account_id;
using testing::vexil_token;

inline constexpr std::uint64_t kStartMs = 1'800'000'000'000;
// This is 5 min 7.123 s after the start time that start() sends; stop() uses the same distance in
// milliseconds.
inline constexpr const char* kEndedAt = "2025-01-31T09:05:07.123Z";

// Real threads for everything but the stream thread: the test steps in its place.
inline recording::ThreadLauncher without_stream_thread() {
    // Answers true for the stream thread although nothing was started, so the runtime carries on
    // as if it had one. The other threads are detached, so nothing here joins them.
    return [](std::string name, std::function<void()> body) {
        if (name == "norvalis-record-stream") return true;
        std::thread(std::move(body)).detach();
        return true;
    };
}

// One runtime with its service and account. The engine is the last member and so the first
// destroyed, while the service and accounts it talks to still exist.
struct StepFixture {
    // With `stream_thread` the runtime runs its own stream threads, on the
    // system clock; `seed` stores rows before the engine starts.
    explicit StepFixture(bool encrypted = true, bool stream_thread = false,
                         std::function<void(store::CoreStore&)> seed = {}) {
        accounts.sign_in(1);
        EXPECT_TRUE(accounts.refresh());
        service.accept_credential(vexil_token(1), vexil_account_id(1));
        auto credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
        auto transport = std::make_shared<const rs::RecordStreamTransport>(
            [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
                if (name == "VEXIL_CA_CERTIFICATE") return ca;
                return std::nullopt;
            });
        auto opened = open_test_engine([&](TestEngineOptions& o) {
            o.credentials = credentials;
            o.transport = transport;
            o.file_store = true;
            o.seed = seed;
            // journal_frames() opens the journal with this same key.
            if (encrypted) o.audio_key = journal_test::test_key();
            o.audio_encryption_enabled = encrypted;
            if (stream_thread) {
                // The stream thread's waits need time that passes by itself. Without that thread
                // the engine has a clock that the test moves by hand through engine.clock.
                o.system_clock = true;
            } else {
                o.launch_thread = without_stream_thread();
            }
        });
        EXPECT_TRUE(opened);
        // A constructor cannot use ASSERT_, so the failure is recorded and the rest is skipped.
        // The engine stays unset then, and rt() has nothing to refer to.
        if (!opened) return;
        engine = std::move(*opened);
        EXPECT_TRUE(recording::set_automation_timing(rt(), recording::AutomationPolicy(encrypted)));
        // The runtime's threads may be running already, so the endpoint is put in under the lock.
        std::lock_guard lock(rt().runtime_mutex);
        rt().core.hosted.sessions_endpoint = service.sessions_endpoint();
    }

    RecordingRuntime& rt() { return *engine; }

    // Epoch and journal name come from the id: "rec-1" gets "epoch-rec-1" and "rec-1.mstr". A
    // failed ASSERT_ here leaves this helper, not the test that called it; the same goes for
    // audio(), checkpoint() and stop().
    void start(const std::string& id) {
        recording::StartRequest request;
        request.recording_id = id;
        request.recording_epoch = "epoch-" + id;
        request.journal_name = id + ".mstr";
        request.recording_started_at = "2025-01-31T09:00:00.000Z";
        request.device_platform = "macos";
        request.now_ms = kStartMs;
        auto started = recording::handle_start(rt(), request);
        ASSERT_TRUE(started) << started.error().to_string();
    }

    // `count` chunks of 20 ms on `lane`, after what that lane got so far.
    void audio(const std::string& id, std::uint8_t lane, int count) {
        for (int i = 0; i < count; ++i) {
            // A chunk is 480 samples, so the third one on a lane is made for offset 960. The count
            // is kept per lane, not per recording: a second recording's tone goes on where the
            // first one's left off.
            ASSERT_TRUE(recording::ingest_pcm(rt(), id, runtime_testing::tone_chunk(lane, fed[lane] * 480)));
            ++fed[lane];
        }
    }

    void checkpoint(const std::string& id) {
        // The journal thread takes what was queued before the checkpoint.
        ASSERT_TRUE(eventually([&] {
            auto session = recording::lookup_session(rt(), id);
            // A recording that is no longer found ends the wait and leaves the verdict to
            // handle_checkpoint.
            if (!session) return true;
            std::lock_guard lock((*session)->ingress_mutex);
            return (*session)->ingress.queue.empty();
        }));
        auto saved = recording::handle_checkpoint(rt(), id, kStartMs + 1000);
        ASSERT_TRUE(saved) << saved.error().to_string();
    }

    void stop(const std::string& id) {
        // 307'123 ms is 5 min 7.123 s, the span between the start time and kEndedAt, so the clock
        // value and the text agree.
        auto stopped = recording::handle_stop(rt(), id, kEndedAt, kStartMs + 307'123);
        ASSERT_TRUE(stopped) << stopped.error().to_string();
    }

    std::shared_ptr<recording::CaptureSession> session(const std::string& id) {
        auto found = recording::lookup_session(rt(), id);
        EXPECT_TRUE(found) << id;
        return found ? *found : nullptr;
    }

    std::expected<RecordingStreamState, RuntimeError> step(const std::string& id) {
        // Holding the pointer keeps the capture session alive through the step, even if the
        // runtime lets go of it. A missing session also fails the test, in session().
        auto held = session(id);
        if (!held) return std::unexpected(RuntimeError::not_active());
        return recording::stream_session_step(rt(), id, *held);
    }

    // Steps as the worker would until `done` holds for a result (at most 10 s).
    std::expected<RecordingStreamState, RuntimeError> step_until(
        const std::string& id,
        const std::function<bool(const std::expected<RecordingStreamState, RuntimeError>&)>& done) {
        // done is shown failed steps as well as states, so a test can wait for an error. After a
        // timeout the last result is still returned, next to the recorded failure.
        std::expected<RecordingStreamState, RuntimeError> last = std::unexpected(RuntimeError::not_active());
        if (norvalis::support::testing::eventually(
                [&] {
                    last = step(id);
                    return done(last);
                },
                10s, 5ms)) {
            return last;
        }
        ADD_FAILURE() << "the step never got there; last: " << (last ? "a state" : last.error().to_string());
        return last;
    }

    static bool delivered(const std::expected<RecordingStreamState, RuntimeError>& r) {
        return r && r->delivery_phase == DeliveryPhase::Delivered;
    }

    RecordingStreamState stored(const std::string& id) {
        std::lock_guard lock(rt().runtime_mutex);
        auto row = store::recording_stream::load_recording_stream(*rt().core.store, id);
        // The outer check is for a load that failed, the inner one for a row that is not there.
        // Either way the test fails and an empty row is returned.
        EXPECT_TRUE(row && *row) << id;
        return row && *row ? **row : RecordingStreamState{};
    }

    std::filesystem::path recordings() const { return engine.root / "Recordings"; }

    // The journal's frames per lane (index 1 and 2), read back from its file.
    std::vector<journal::JournalFrame> journal_frames(const RecordingStreamState& row, std::uint8_t lane) {
        // Opened at the length the row calls durable, so what is compared is the audio the row
        // vouches for.
        auto journal = journal::open(recordings(), row.journal_name, row.recording_epoch, row.journal_durable_bytes,
                                     journal::OpenMode::Verify, journal_test::test_key());
        EXPECT_TRUE(journal) << (journal ? "" : journal.error().to_string());
        if (!journal) return {};
        auto frames = journal->read_frames(0, journal->logical_length(), 1'000'000);
        EXPECT_TRUE(frames);
        std::vector<journal::JournalFrame> out;
        if (frames) {
            for (auto& frame : *frames) {
                if (frame.chunk.lane == lane) out.push_back(std::move(frame));
            }
        }
        return out;
    }

    // Audio bytes the service read in all (WebSocket batches and replays).
    std::size_t audio_bytes_sent() const {
        // A frame sent twice is counted twice. That is what lets a test hold the sum against
        // journal_durable_bytes to show that nothing was repeated.
        std::size_t total = 0;
        for (const auto& m : service.messages()) {
            if (m.direction == hd::Direction::Received && m.kind == hd::MessageKind::Binary) total += m.data.size();
        }
        for (const auto route : {hd::Route::FileReplay, hd::Route::AudioReplay}) {
            for (const auto& r : service.requests(route)) total += r.body.size();
        }
        return total;
    }

    // Chunks fed so far, indexed by lane number; lanes are 1 and 2, so entry 0 stays unused.
    std::size_t fed[3] = {0, 0, 0};
    hd::HostedServiceDouble service;
    testing::VexilAccounts accounts;
    TestEngine engine;
};

// The row must have a session id, both lanes must hold audio, and the session must have been sent
// the frames as journaled; one that takes PCM only gets other bytes.
inline void expect_stored_equals_journal(StepFixture& f, const RecordingStreamState& row) {
    const auto held = f.service.session(*row.stream_session_id);
    ASSERT_TRUE(held);
    for (std::uint8_t lane : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(lane));
        const auto journaled = f.journal_frames(row, lane);
        const auto& received = lane == 1 ? held->microphone_frames : held->system_frames;
        ASSERT_EQ(received.size(), journaled.size());
        // Two empty lanes would be equal too, so an empty journal is a failure.
        ASSERT_FALSE(journaled.empty());
        for (std::size_t i = 0; i < journaled.size(); ++i) {
            // Sequences have to run 0, 1, 2 without a gap, so a lost or repeated frame shows here
            // even where the counts match.
            EXPECT_EQ(received[i].sequence, i);
            EXPECT_EQ(received[i].sequence, journaled[i].sequence);
            EXPECT_EQ(received[i].bytes, journaled[i].frame) << "frame " << i;
        }
    }
}

}  // namespace norvalis::recording::runtime_test::stream_testing
