// The child of the cleanup kill loop: opens an engine over a storage root
// against the test process's hosted-service double, records both lanes of the
// planned recording with `limit` checkpoints, stops it, and waits while its
// own threads stream it, take the receipt and remove the journal, until it
// is killed or the journal is gone. The recording's id is the peer file's.
// It prints "delivered" once it sees the receipt committed with the journal
// still there (the cleanup under way).
//
//   core-recording-cleanup-crash-child <storage root> <limit>
//
// Prints "!" and the error on failure and exits 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture_requests.hpp"
#include "capture_session.hpp"
#include "cleanup_crash_plan.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

namespace plan = norvalis::recording::crash_plan;
namespace peer_plan = norvalis::recording::cleanup_crash_plan;
namespace recording = norvalis::recording;

// Ends the process without running static destructors: the engine's
// detached threads may still be using the process's clock.
[[noreturn]] void fail(const std::string& what) {
    std::printf("! %s\n", what.c_str());
    std::_Exit(1);
}

enum class Progress { Delivering, Delivered, Cleaned };

Progress progress(recording::RecordingRuntime& rt, const std::filesystem::path& root, const peer_plan::Peer& peer) {
    std::lock_guard lock(rt.runtime_mutex);
    auto row = norvalis::store::recording_stream::load_recording_stream(*rt.core.store, peer.recording_id);
    if (!row || !*row || (*row)->delivery_phase != norvalis::store::recording_stream::DeliveryPhase::Delivered) {
        return Progress::Delivering;
    }
    if ((*row)->journal_cleanup_pending ||
        std::filesystem::exists(plan::recordings_directory(root) / peer.journal_name())) {
        return Progress::Delivered;
    }
    return Progress::Cleaned;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path root = argv[1];
    const std::uint64_t limit = std::strtoull(argv[2], nullptr, 10);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    const auto peer = peer_plan::read_peer(root);
    if (!peer) fail("peer file");
    auto source = peer_plan::credential_source(*peer);
    if (!source) fail("no credential");
    auto engine = peer_plan::open_engine(root, *peer, source);
    if (!engine) fail(engine.error());
    auto& rt = **engine;

    recording::StartRequest request;
    request.recording_id = peer->recording_id;
    request.recording_epoch = peer->epoch();
    request.journal_name = peer->journal_name();
    request.recording_started_at = "2025-12-06T05:46:40.000Z";
    request.device_platform = "macos";
    request.now_ms = plan::kStartMs;
    if (auto started = recording::handle_start(rt, request); !started) fail(started.error().to_string());
    std::printf("started\n");

    std::uint64_t offset = 0;
    for (std::uint64_t n = 0; n < limit; ++n) {
        for (std::uint64_t i = 0; i < plan::kChunksPerCheckpoint; ++i, offset += 480) {
            for (std::uint8_t lane : {std::uint8_t{1}, std::uint8_t{2}}) {
                if (auto queued = recording::ingest_pcm(rt, peer->recording_id,
                                                        norvalis::recording::runtime_testing::tone_chunk(lane, offset));
                    !queued) {
                    fail(queued.error().to_string());
                }
            }
        }
        auto answer = recording::handle_checkpoint(rt, peer->recording_id, plan::kStartMs + offset / 24);
        if (!answer) fail(answer.error().to_string());
        std::printf("%llu\n", static_cast<unsigned long long>(answer->journal_durable_bytes));
    }
    auto stopped =
        recording::handle_stop(rt, peer->recording_id, "2025-12-06T06:00:00.000Z", plan::kStartMs + offset / 24);
    if (!stopped) fail(stopped.error().to_string());
    std::printf("stopped\n");

    // As long as the parent waits: on a loaded machine a stream start may time
    // out and wait out the worker's back-off.
    bool delivered = false;
    const bool cleaned = norvalis::support::testing::eventually(
        [&] {
            const Progress now = progress(rt, root, *peer);
            if (now == Progress::Delivered && !delivered) {
                delivered = true;
                std::printf("delivered\n");
            }
            return now == Progress::Cleaned;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(2));
    if (!cleaned) fail("never cleaned");
    std::printf("cleaned\n");
    std::_Exit(0);
}
