// The live session against the hosted-service double on loopback:
//   - upload: ten minutes of two-lane 24 kHz Opus (20 ms chunks, 40 to 60
//     byte payloads) enqueued through the session handle by a producer that
//     retries BufferFull, finished once all of it is durable; beside it a
//     Beast WebSocket client that sends the same frames in batches of the
//     same size to the same double and waits for each durable
//     acknowledgement. Prints the times, the real-time factor (goal >= 50x)
//     and the ratio.
//     The double acknowledges at its own pace, so that ratio measures the
//     double as much as the handle: beside it, the CPU time the handle's side
//     spends per megabyte of frames sent (the network runtime's "upload"
//     threads, and the producer's time inside the enqueue calls, not its
//     retries), against the Beast client's own thread.
//   - resume: the double drops the connection once the first batch is read;
//     the time from that read until the resent batch is durable (goal
//     < 1 s), beside a fresh connect and upgrade.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "test_client.hpp"
#include "thread_counters.hpp"

namespace {

namespace contract = norvalis::network::record_audio_streaming_contract;
namespace rs = norvalis::network::record_stream;
namespace hd = norvalis::network::hosted_double;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs four benchmarks, each for one iteration against its own freshly built double, and reports
// the span each measures itself as manual time. The two uploads send the same generated chunks,
// one through the session handle and one as ready-made frames over a plain WebSocket; the other
// two compare a resume with a new connection. Each stores its figures in the shared `results` only
// on success, and print_transport_summary reads them after the benchmarks have run, leaving out
// whatever stayed at zero.
constexpr std::size_t kChunksPerLane = 10 * 60 * 50;  // ten minutes of 20 ms chunks
constexpr std::uint64_t kSamplesPerChunk = 480;       // 20 ms at 24 kHz
constexpr std::size_t kBatchFrames = 512;             // the transport's batch frame cap
// Has to change together with kChunksPerLane: 30,000 chunks of 20 ms are 600 s, and the real-time
// factor divides this value by the upload time.
constexpr double kAudioSeconds = 600.0;

// Keeps the credential side out of the measurement: the gate is always open, a forced refresh
// returns the same values as a plain read, and authorisation never fails. It has no data members,
// so concurrent calls from runtime threads share no state.
class DoubleCredentials final : public rs::CredentialSource {
public:
    bool upload_gate() override { return true; }
    std::expected<rs::CredentialSnapshot, rs::RecordStreamError> credential(bool) override {
        rs::CredentialSnapshot s;
        s.bearer_token =
            std::make_shared<norvalis::support::SecretBytes>(norvalis::support::SecretBytes::copy_of(hd::kBearerToken));
        // start_record builds its expected identity from this same scope and account id, so the
        // two must stay equal. The authorization object is left unset, which counts as valid.
        s.account_scope = scope();
        s.account_id = std::string(hd::kAccountId);
        s.credential_generation = 1;
        return s;
    }
    bool authorises(const std::optional<std::string>&, std::string_view, std::uint64_t) override { return true; }
    static std::string scope() { return "v1:" + std::string(64, 'b'); }
};

// Answers only the trust bundle's name, with the double's own CA file, and nothing for other
// names. The path is captured by value, so the returned function does not refer back to the
// service.
std::function<std::optional<std::string>(std::string_view)> trust(const hd::HostedServiceDouble& service) {
    return [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
        if (name == "VEXIL_CA_CERTIFICATE") return ca;
        return std::nullopt;
    };
}

// The epoch must be the one frames_of encodes with, because the megabyte figure is taken from
// those frames. The fixed idempotency key does not collide between runs, since each run starts its
// own double.
rs::StreamStartRecord start_record(const hd::HostedServiceDouble& service) {
    rs::StreamStartRecord r;
    r.endpoint = service.sessions_endpoint();
    r.idempotency_key = "bench-1";
    r.recording_epoch = "bench-epoch";
    r.identity = {std::nullopt, DoubleCredentials::scope(), std::string(hd::kAccountId)};
    return r;
}

// The chunks in capture order: microphone and system alternating.
std::vector<contract::AudioChunk> opus_chunks(std::size_t per_lane) {
    std::vector<contract::AudioChunk> chunks;
    chunks.reserve(per_lane * 2);
    for (std::size_t i = 0; i < per_lane; ++i) {
        for (std::uint8_t lane : {std::uint8_t{1}, std::uint8_t{2}}) {
            // The remainder keeps sizes within 40 to 60 bytes and makes them reproducible. As 7 *
            // 3 = 21, they repeat every three steps: 41, 48, 55 on lane 1 and 42, 49, 56 on lane
            // 2.
            const std::size_t bytes = 40 + (i * 7 + lane) % 21;
            chunks.push_back(contract::AudioChunk{std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(i)),
                                                  kSamplesPerChunk, 1, lane,
                                                  static_cast<std::uint8_t>(contract::AudioEncoding::Opus)});
        }
    }
    return chunks;
}

// The frames of the chunks, as both senders put them on the wire.
std::vector<std::vector<std::uint8_t>> frames_of(const std::vector<contract::AudioChunk>& chunks) {
    std::vector<std::vector<std::uint8_t>> frames;
    // Indexed directly by lane number, 1 or 2, so slot 0 stays at zero. Each lane counts on its
    // own: its third frame has sequence 2 and starts at sample 960.
    std::uint64_t sequence[3] = {0, 0, 0};
    for (const auto& chunk : chunks) {
        auto frame = contract::encode_frame_v2("bench-epoch", chunk, sequence[chunk.lane],
                                               sequence[chunk.lane] * kSamplesPerChunk);
        ++sequence[chunk.lane];
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// Counts whole encoded frames, not just payloads, in units of 1,000,000 bytes; both uploads divide
// their CPU time by this figure.
double megabytes_of(const std::vector<std::vector<std::uint8_t>>& frames) {
    double bytes = 0;
    for (const auto& frame : frames) bytes += static_cast<double>(frame.size());
    return bytes / 1e6;
}

// Reads the calling thread's CPU clock, which stands still while the thread is blocked, so waiting
// for the network costs nothing here. Only differences between two calls on the same thread mean
// anything.
double this_thread_cpu_seconds() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// The CPU time so far of the network runtime's threads.
double runtime_cpu_seconds() {
    double total = 0;
    for (const auto& [tid, counters] : norvalis::bench::threadCounters(::getpid())) {
        // Threads are recognised by name alone, so renaming the runtime's threads would silently
        // drop their time. The calling thread is left out because the producer's share is added
        // separately.
        if (counters.name == "upload" && tid != ::gettid()) total += counters.cpuSeconds;
    }
    return total;
}

// A Beast WebSocket to the session's audio path; none when the upgrade fails.
std::unique_ptr<hd::testing::Connection> upgraded(const hd::HostedServiceDouble& service, const std::string& sid) {
    auto connection = std::make_unique<hd::testing::Connection>(service.port(), hd::testing::trusting(service));
    const std::string target = "/backend-api/record/stream/v2/sessions/" + sid + "/audio";
    // The handshake reports success with an empty result; anything else becomes a null pointer
    // that callers must check.
    if (!connection->websocket_handshake(target, hd::testing::upgrade_headers()).empty()) return nullptr;
    return connection;
}

// Zero means not measured: a benchmark that is filtered out or ends in an error leaves its fields
// at zero, and the summary skips the lines that need them.
struct Results {
    double handle_seconds = 0;
    double beast_seconds = 0;
    double handle_cpu_per_megabyte = 0;
    double beast_cpu_per_megabyte = 0;
    double resume_seconds = 0;
    double connect_seconds = 0;
};
Results results;

void BM_HandleUpload(benchmark::State& state) {
    const auto chunks = opus_chunks(kChunksPerLane);
    // The frames are encoded here only to learn their total size, before the clock starts; the
    // handle itself is given the chunks.
    const double megabytes = megabytes_of(frames_of(chunks));
    for (auto _ : state) {
        // Locals are destroyed in reverse order, so the handle goes first and the transport, the
        // credentials and the double outlive it.
        hd::HostedServiceDouble service;
        DoubleCredentials credentials;
        const rs::RecordStreamTransport transport(trust(service));
        const auto began = Clock::now();
        // The runtime threads' CPU time is cumulative, so this baseline removes whatever they
        // spent before this upload.
        const double runtime_began = runtime_cpu_seconds();
        double enqueue_cpu = 0;
        auto handle = transport.stream_session(start_record(service), credentials, {10, 0});
        if (!handle) {
            state.SkipWithError("no session");
            return;
        }
        for (const auto& chunk : chunks) {
            // Offers the same chunk until it is accepted, which keeps the sequence gapless and in
            // capture order. BufferFull is the only answer that leads to another try; any other
            // refusal ends the benchmark.
            for (;;) {
                const double call_began = this_thread_cpu_seconds();
                const auto answer = handle->enqueue_chunk(chunk);
                // Adds the CPU time of every call, including those answered BufferFull; the yield
                // between attempts is outside the measured span.
                enqueue_cpu += this_thread_cpu_seconds() - call_began;
                if (answer == rs::EnqueueAnswer::Accepted) break;
                if (answer != rs::EnqueueAnswer::BufferFull) {
                    const auto status = handle->session_status();
                    std::fprintf(stderr, "chunk refused: answer %d, session failure %d %s\n", static_cast<int>(answer),
                                 status ? status->code() : -1, status ? std::string(status->field()).c_str() : "");
                    const auto m = handle->connection_metrics();
                    // The temporary strings from value_or live until the end of this statement, so
                    // their c_str pointers stay valid for the whole call.
                    std::fprintf(stderr, "  stage %s class %s cause %s; in flight %llu frames, %llu batches\n",
                                 m.websocket_failure_stage.value_or("").c_str(),
                                 m.websocket_failure_category.value_or("").c_str(),
                                 m.websocket_error_kind.value_or("").c_str(),
                                 static_cast<unsigned long long>(m.accepted_frames),
                                 static_cast<unsigned long long>(m.accepted_batches));
                    state.SkipWithError("chunk refused");
                    return;
                }
                std::this_thread::yield();
            }
        }
        // Must come before the clock is read: accepted chunks may still be on their way, and the
        // measured time is meant to run until all of them are durable.
        auto ended = handle->finish("2026-12-14T09:00:00.000Z");
        if (!ended) {
            state.SkipWithError("finish failed");
            return;
        }
        results.handle_seconds = std::chrono::duration<double>(Clock::now() - began).count();
        // Adds the runtime threads' growth to the producer's enqueue time, giving CPU seconds per
        // megabyte; the summary converts to milliseconds.
        results.handle_cpu_per_megabyte = (runtime_cpu_seconds() - runtime_began + enqueue_cpu) / megabytes;
        state.SetIterationTime(results.handle_seconds);
    }
}
// Manual time keeps the double's start-up out of the figure, and the fixed count stops the library
// from repeating a whole upload to reach its minimum run time.
BENCHMARK(BM_HandleUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BeastUpload(benchmark::State& state) {
    // Encoding is finished before either clock starts, so this side's figures cover connecting,
    // batching, sending and reading only.
    const auto frames = frames_of(opus_chunks(kChunksPerLane));
    const double megabytes = megabytes_of(frames);
    for (auto _ : state) {
        hd::HostedServiceDouble service;
        const std::string sid = service.create_session("bench-epoch");
        const auto began = Clock::now();
        // The client works entirely on this thread, so its own CPU clock captures the whole cost
        // and leaves out the double's threads.
        const double cpu_began = this_thread_cpu_seconds();
        auto connection = upgraded(service, sid);
        if (!connection) {
            state.SkipWithError("no upgrade");
            return;
        }
        // 60,000 frames make 118 batches: 117 full ones of 512 and a last one of 96, which the
        // std::min below cuts off at the end of the list. Each batch is its frames back to back in
        // one binary message.
        for (std::size_t at = 0; at < frames.size(); at += kBatchFrames) {
            std::string batch;
            for (std::size_t i = at; i < std::min(frames.size(), at + kBatchFrames); ++i) {
                batch.append(frames[i].begin(), frames[i].end());
            }
            connection->send_binary(batch);
            // Holds the next batch back until this one is acknowledged, so at most one is
            // outstanding and a durable answer can only belong to it. Other messages are read and
            // passed over.
            for (;;) {
                const auto message = connection->read_message();
                if (message.end != hd::testing::End::None) {
                    state.SkipWithError("connection ended");
                    return;
                }
                if (message.text && message.data.find("\"durable\"") != std::string::npos) break;
            }
        }
        connection->close_websocket();
        results.beast_seconds = std::chrono::duration<double>(Clock::now() - began).count();
        results.beast_cpu_per_megabyte = (this_thread_cpu_seconds() - cpu_began) / megabytes;
        state.SetIterationTime(results.beast_seconds);
    }
}
BENCHMARK(BM_BeastUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResumeAfterDrop(benchmark::State& state) {
    // 50 chunks on each of two lanes are 100 frames, well under the 512-frame cap, so a single
    // batch can carry all of them.
    const auto chunks = opus_chunks(50);
    for (auto _ : state) {
        hd::HostedServiceDouble service;
        hd::WebSocketScript drop;
        drop.end_after_frames = 0;  // ends once the first batch is read, before its acknowledgement
        // The script has to be in place before the session below is opened, or the connection
        // could be made without the drop.
        service.script_websocket(1, drop);
        DoubleCredentials credentials;
        const rs::RecordStreamTransport transport(trust(service));
        auto handle = transport.stream_session(start_record(service), credentials, {10, 0});
        if (!handle) {
            state.SkipWithError("no session");
            return;
        }
        // Serves only the 30 s limit of the wait below; the reported time starts later, at the
        // double's own record of the batch.
        const auto began = Clock::now();
        const auto run = handle->enqueue_chunks(chunks, true);
        if (run.taken != chunks.size()) {
            state.SkipWithError("chunks refused");
            return;
        }
        // The end state for both lanes: next sequence 50 and sample cursor 50 * 480 = 24,000.
        // Nothing less than equality on both lanes ends the wait.
        const contract::AudioStreamCursors all{{50, 50 * kSamplesPerChunk}, {50, 50 * kSamplesPerChunk}};
        while (handle->session_cursors() != all) {
            // Gives up on a session failure as well as on the time limit, because the cursors
            // might then never reach the target.
            if (Clock::now() - began > 30s || handle->session_status()) {
                state.SkipWithError("not resent");
                return;
            }
            // Polling can add a little over 100 microseconds to the result, which is small against
            // the one-second goal.
            std::this_thread::sleep_for(100us);
        }
        // From the moment the double read the batch it then dropped the connection on
        // (the linger before the first send is not part of the resume).
        const auto durable_at = std::chrono::system_clock::now();
        // The double stamps its messages with the system clock, so the end of the span is taken
        // from that clock too; the steady clock used elsewhere cannot be subtracted from it.
        std::optional<std::chrono::system_clock::time_point> dropped_at;
        for (const auto& m : service.messages()) {
            // Directions are seen from the double. Stopping at the first binary message picks the
            // batch that was dropped, not the resent one that follows it.
            if (m.direction == hd::Direction::Received && m.kind == hd::MessageKind::Binary) {
                dropped_at = m.at;
                break;
            }
        }
        if (!dropped_at) {
            state.SkipWithError("no batch reached the double");
            return;
        }
        results.resume_seconds = std::chrono::duration<double>(durable_at - *dropped_at).count();
        state.SetIterationTime(results.resume_seconds);
    }
}
BENCHMARK(BM_ResumeAfterDrop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FreshConnectAndUpgrade(benchmark::State& state) {
    for (auto _ : state) {
        hd::HostedServiceDouble service;
        const std::string sid = service.create_session("bench-epoch");
        // The session is created before the clock starts, so this covers just the connection and
        // the upgrade, the part a resume has to repeat.
        const auto began = Clock::now();
        auto connection = upgraded(service, sid);
        if (!connection) {
            state.SkipWithError("no upgrade");
            return;
        }
        results.connect_seconds = std::chrono::duration<double>(Clock::now() - began).count();
        state.SetIterationTime(results.connect_seconds);
    }
}
BENCHMARK(BM_FreshConnectAndUpgrade)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Must be called after the benchmarks. Each block tests the values it divides by, so a filtered or
// failed benchmark removes its lines rather than printing an infinite ratio.
void print_transport_summary() {
    // An upload that takes 12 s gives 600 / 12 = 50x, exactly the goal.
    if (results.handle_seconds > 0) {
        std::printf("\nupload of %.0f s of two-lane Opus through the handle: %.3f s, %.1fx real time (goal >= 50x)\n",
                    kAudioSeconds, results.handle_seconds, kAudioSeconds / results.handle_seconds);
    }
    if (results.handle_seconds > 0 && results.beast_seconds > 0) {
        std::printf("handle / Beast client waiting for each durable ack: %.3f s / %.3f s = %.2fx\n",
                    results.handle_seconds, results.beast_seconds, results.handle_seconds / results.beast_seconds);
    }
    // The stored values are seconds per megabyte: 0.05 prints as 50.0 ms. The ratio needs no
    // conversion.
    if (results.handle_cpu_per_megabyte > 0 && results.beast_cpu_per_megabyte > 0) {
        std::printf("CPU per megabyte of frames sent: handle %.1f ms, Beast client %.1f ms = %.2fx\n",
                    results.handle_cpu_per_megabyte * 1000, results.beast_cpu_per_megabyte * 1000,
                    results.handle_cpu_per_megabyte / results.beast_cpu_per_megabyte);
    }
    if (results.resume_seconds > 0) {
        std::printf("resent batch durable after a drop: %.3f s (goal < 1 s)", results.resume_seconds);
        // The comparison is optional and continues the same output line, which is why the newline
        // is printed separately after it.
        if (results.connect_seconds > 0) {
            std::printf(", fresh connect and upgrade %.3f s, %.1fx", results.connect_seconds,
                        results.resume_seconds / results.connect_seconds);
        }
        std::printf("\n");
    }
}
