// The child of the recording kill loop: opens an engine over a storage root,
// starts the planned recording, then feeds both lanes and checkpoints, over
// and over, printing each checkpoint's durable journal length, until it is
// killed or has made `limit` checkpoints (then it stops the recording).
//
//   core-recording-recording-crash-child <storage root> <limit>
//
// Prints "!" and the error on failure and exits 1.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture_requests.hpp"
#include "capture_session.hpp"
#include "recording_crash_plan.hpp"

namespace {

namespace plan = norvalis::recording::crash_plan;
namespace recording = norvalis::recording;

// Ends the process without running static destructors: the engine's
// detached threads may still be using the process's clock.
[[noreturn]] void fail(const std::string& what) {
    std::printf("! %s\n", what.c_str());
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path root = argv[1];
    const std::uint64_t limit = std::strtoull(argv[2], nullptr, 10);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    auto engine = plan::open_engine(root);
    if (!engine) fail(engine.error());
    auto& rt = **engine;

    recording::StartRequest request;
    request.recording_id = std::string(plan::kRecordingId);
    request.recording_epoch = std::string(plan::kEpoch);
    request.journal_name = std::string(plan::kJournalName);
    request.recording_started_at = "2025-12-06T05:46:40.000Z";
    request.now_ms = plan::kStartMs;
    if (auto started = recording::handle_start(rt, request); !started) fail(started.error().to_string());
    std::printf("started\n");

    std::uint64_t offset = 0;
    for (std::uint64_t n = 0; n < limit; ++n) {
        for (std::uint64_t i = 0; i < plan::kChunksPerCheckpoint; ++i, offset += 480) {
            for (std::uint8_t lane : {std::uint8_t{1}, std::uint8_t{2}}) {
                if (auto queued = recording::ingest_pcm(rt, plan::kRecordingId,
                                                        norvalis::recording::runtime_testing::tone_chunk(lane, offset));
                    !queued) {
                    fail(queued.error().to_string());
                }
            }
        }
        auto answer = recording::handle_checkpoint(rt, plan::kRecordingId, plan::kStartMs + offset / 24);
        if (!answer) fail(answer.error().to_string());
        std::printf("%llu\n", static_cast<unsigned long long>(answer->journal_durable_bytes));
    }
    auto stopped =
        recording::handle_stop(rt, plan::kRecordingId, "2025-12-06T06:00:00.000Z", plan::kStartMs + offset / 24);
    if (!stopped) fail(stopped.error().to_string());
    recording::close(rt);
    std::_Exit(0);
}
