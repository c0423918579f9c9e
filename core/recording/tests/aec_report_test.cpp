// The echo-canceller diagnostics report of a running recording: the live
// canceller's figures merged into what the cancellers before it reported,
// and the answers that never wait.

#include "aec_report.hpp"

#include <cmath>
#include <future>
#include <limits>

#include "capture_requests.hpp"
#include "journal_thread.hpp"
#include "runtime_harness.hpp"
#include "tone_chunk.hpp"

namespace norvalis::recording::runtime_test {
namespace aec_report_cases {

using audio::aec::AecDiagnostics;
using network::record_audio_streaming_contract::AudioChunk;

constexpr std::uint64_t kNowMs = 1738314000000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

recording::StartRequest start_of(const std::string& id) {
    recording::StartRequest request;
    request.recording_id = id;
    request.recording_epoch = "epoch-" + id;
    request.journal_name = id + ".mstr";
    request.recording_started_at = "2025-01-31T09:00:00.000Z";
    request.now_ms = kNowMs;
    return request;
}

// Feeds both lanes straight through the journal step, as the journal thread
// does, `chunks` of each from sample `offset` on.
void feed(RecordingRuntime& rt, const std::string& id, std::uint64_t generation, std::uint64_t offset, int chunks) {
    std::lock_guard lock(rt.runtime_mutex);
    for (int i = 0; i < chunks; ++i) {
        const std::uint64_t at = offset + static_cast<std::uint64_t>(i) * 480;
        for (std::uint8_t lane : {std::uint8_t{2}, std::uint8_t{1}}) {
            const auto chunk = runtime_testing::tone_chunk(lane, at, 5000, generation);
            auto done = recording::process_chunk(rt.core, id, recording::QueuedChunk{chunk, 0});
            ASSERT_TRUE(done) << done.error().to_string();
        }
    }
}

std::optional<AecDiagnostics> report(RecordingRuntime& rt, const std::string& id) {
    auto answer = recording::report_aec_diagnostics(rt, id);
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : std::nullopt;
}

// The report of a running recording: none while a thread of the engine
// happens to hold the runtime mutex, so asked until it answers.
std::optional<AecDiagnostics> running_report(RecordingRuntime& rt, const std::string& id) {
    std::optional<AecDiagnostics> answer;
    eventually([&] {
        answer = report(rt, id);
        return answer.has_value();
    });
    return answer;
}

// Equal, an ERLE that is not a number on both sides included.
bool same(AecDiagnostics a, AecDiagnostics b) {
    if (std::isnan(a.erle_db) && std::isnan(b.erle_db)) a.erle_db = b.erle_db = 0;
    return a == b;
}

TEST(AecReport, TheLiveCancellersFiguresOverWhatTheReplacedOnesCounted) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, start_of("rec-a")));

    // A canceller of generation 1, replaced by one of generation 2.
    feed(rt, "rec-a", 1, 0, 20);
    feed(rt, "rec-a", 2, 9600, 20);

    AecDiagnostics stored;
    AecDiagnostics live;
    {
        std::lock_guard lock(rt.runtime_mutex);
        auto& delivery = rt.core.deliveries.at("rec-a");
        ASSERT_TRUE(delivery.echo_canceller);
        ASSERT_EQ(delivery.echo_canceller->generation, 2U);
        // Earlier cancellers of this recording counted a re-acquisition
        // at the largest value and a few moves.
        delivery.aec_diagnostics.reacquisitions = kMax;
        delivery.aec_diagnostics.tracking_moves += 3;
        stored = delivery.aec_diagnostics;
        live = delivery.echo_canceller->canceller.diagnostics();
    }
    const auto merged = running_report(rt, "rec-a");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->delay_samples, live.delay_samples);
    EXPECT_EQ(merged->delay_status, live.delay_status);
    EXPECT_EQ(merged->last_reacquire_trigger, live.last_reacquire_trigger);
    EXPECT_EQ(merged->reacquisitions, kMax) << "a counter at the largest value stays there";
    EXPECT_EQ(merged->tracking_moves, stored.tracking_moves + live.tracking_moves);
    EXPECT_EQ(merged->reference_starved_samples, stored.reference_starved_samples + live.reference_starved_samples);
    EXPECT_EQ(merged->reference_underruns, stored.reference_underruns + live.reference_underruns);
    EXPECT_EQ(merged->engine_errors, stored.engine_errors + live.engine_errors);

    // Reporting twice changes nothing stored.
    const auto again = running_report(rt, "rec-a");
    ASSERT_TRUE(again);
    EXPECT_TRUE(same(*again, *merged));
    std::lock_guard lock(rt.runtime_mutex);
    EXPECT_TRUE(same(rt.core.deliveries.at("rec-a").aec_diagnostics, stored));
}

TEST(AecReport, NoneWithoutARunningRecordingOrWhileTheRuntimeIsBusy) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, start_of("rec-run")));
    ASSERT_TRUE(recording::handle_start(rt, start_of("rec-stop")));
    feed(rt, "rec-run", 1, 0, 5);
    feed(rt, "rec-stop", 1, 0, 5);
    ASSERT_TRUE(recording::handle_stop(rt, "rec-stop", "2025-01-31T09:05:00.000Z", kNowMs + 1000));
    {
        std::lock_guard lock(rt.runtime_mutex);
        EXPECT_TRUE(rt.core.deliveries.contains("rec-stop")) << "its accumulated record is still there";
    }
    ASSERT_TRUE(running_report(rt, "rec-run"));

    struct Case {
        const char* name;
        std::string id;
        bool runtime_held;
    };
    const Case cases[] = {
        {"an unknown recording", "rec-none", false},
        {"a stopped recording", "rec-stop", false},
        {"the runtime mutex held by another thread", "rec-run", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> locked;
        std::promise<void> release;
        std::thread holder;
        if (c.runtime_held) {
            holder = std::thread([&] {
                std::lock_guard lock(rt.runtime_mutex);
                locked.set_value();
                release.get_future().wait();
            });
            locked.get_future().wait();
        }
        EXPECT_EQ(report(rt, c.id), std::nullopt);
        if (holder.joinable()) {
            release.set_value();
            holder.join();
        }
    }
}

}  // namespace aec_report_cases
}  // namespace norvalis::recording::runtime_test
