// A recording delivered by its own stream thread: the worker runs the step
// on the system clock against the hosted-service double over TLS, through
// connection cuts and server back-off.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "stderr_capture.hpp"
#include "stream_fixture.hpp"

namespace norvalis::recording::runtime_test {
namespace stream_delivery_cases {

using namespace stream_testing;

// Waits in real time (at most `limit`) until the stored row is delivered.
bool delivered_within(StepFixture& f, const std::string& id, std::chrono::seconds limit) {
    return norvalis::support::testing::eventually(
        [&] {
            std::lock_guard lock(f.rt().delivery.delivered_mutex);
            return f.rt().delivery.delivered.contains(id);
        },
        limit, 20ms);
}

// Both lanes, a checkpoint, more audio, then the stop.
void record(StepFixture& f, const std::string& id, int before, int after) {
    f.start(id);
    f.audio(id, 1, before);
    f.audio(id, 2, before);
    f.checkpoint(id);
    f.audio(id, 1, after);
    f.audio(id, 2, after);
    f.stop(id);
}

// Both lanes live for `rounds` rounds of 100 ms (five 20 ms chunks per lane
// each, checkpointed), then the stop.
void record_live(StepFixture& f, const std::string& id, int rounds) {
    f.start(id);
    for (int round = 0; round < rounds; ++round) {
        f.audio(id, 1, 5);
        f.audio(id, 2, 5);
        f.checkpoint(id);
        std::this_thread::sleep_for(100ms);
    }
    f.stop(id);
}

TEST(StreamDelivery, TheStreamThreadDeliversBothLanesAndCommitsTheReceipt) {
    StepFixture f(true, true);
    record(f, "rec-1", 40, 25);
    ASSERT_TRUE(delivered_within(f, "rec-1", 20s));

    const RecordingStreamState row = f.stored("rec-1");
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Delivered);
    ASSERT_TRUE(row.terminal_receipt_json);
    EXPECT_TRUE(row.journal_cleanup_pending);
    EXPECT_TRUE(std::filesystem::exists(f.recordings() / row.journal_name)) << "the journal stays";
    expect_stored_equals_journal(f, row);
    EXPECT_EQ(f.audio_bytes_sent(), row.journal_durable_bytes) << "every frame went out once";
}

TEST(StreamDelivery, CutConnectionsLoseAndRepeatNothing) {
    StepFixture f(true, true);
    // Every WebSocket connection ends after a few frames, as if cut.
    for (std::size_t call = 1; call <= 40; ++call) {
        hd::WebSocketScript cut;
        cut.end_after_frames = 3;
        f.service.script_websocket(call, cut);
    }
    record_live(f, "rec-1", 20);
    ASSERT_TRUE(delivered_within(f, "rec-1", 60s));

    const RecordingStreamState row = f.stored("rec-1");
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Delivered);
    EXPECT_GT(f.service.calls(hd::Route::WebSocket), 1u) << "the cuts made it reconnect";
    expect_stored_equals_journal(f, row);
}

TEST(StreamDelivery, AServerRetryAfterIsHonouredBeforeTheNextSessionStart) {
    StepFixture f(true, true);
    f.service.script(hd::Route::StartSession, 1, hd::HttpScript{hd::answers::retry_after_seconds(503, "2")});
    record_live(f, "rec-1", 30);
    const bool delivered = delivered_within(f, "rec-1", 30s);
    const auto row_now = f.stored("rec-1");
    ASSERT_TRUE(delivered) << "phase " << static_cast<int>(row_now.delivery_phase) << " failure "
                           << row_now.recovery_failure.value_or("none") << " starts "
                           << f.service.calls(hd::Route::StartSession);

    const auto starts = f.service.requests(hd::Route::StartSession);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_GE(starts[1].received_at - starts[0].received_at, 2s) << "the second start waited out the server's delay";
    expect_stored_equals_journal(f, f.stored("rec-1"));
}

TEST(StreamDelivery, WhileTheServiceRefusesConnectionsTheStreamBacksOffAndDeliversAfterwards) {
    StepFixture f(true, true);
    runtime_testing::StderrCapture captured;
    // Refused until the stream has logged a refusal as retried, however long
    // the machine takes to get there; then the service comes back.
    f.service.refuse_connections();
    std::thread reopen([&] {
        (void)norvalis::support::testing::eventually(
            [&] { return captured.peek().find(":outcome=retry_scheduled:") != std::string::npos; }, 30s, 20ms);
        f.service.accept_connections();
    });
    record_live(f, "rec-1", 30);
    reopen.join();
    const bool delivered = delivered_within(f, "rec-1", 60s);
    const std::string log = captured.text();
    ASSERT_TRUE(delivered) << log;

    // Each refusal kept a transient code and was logged as retried.
    EXPECT_NE(log.find(":outcome=retry_scheduled:"), std::string::npos) << log;
    EXPECT_EQ(log.find(":outcome=permanent:"), std::string::npos) << log;
    const RecordingStreamState row = f.stored("rec-1");
    EXPECT_FALSE(row.recovery_failure);
    expect_stored_equals_journal(f, row);
}

}  // namespace stream_delivery_cases
}  // namespace norvalis::recording::runtime_test
