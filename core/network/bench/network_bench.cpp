// Record-stream frame encoding beside SHA-256 alone over the same bytes (the
// floor: the two digests every frame needs), and an acknowledgement read beside
// nlohmann's parse of the same text. Prints both ratios and the allocations
// made per encoded frame, counting malloc as well as operator new (OpenSSL
// allocates through malloc). The goal is exactly one: the frame itself.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "allocation_count.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/support/hash.hpp"

namespace {

namespace contract = norvalis::network::record_audio_streaming_contract;

// Times frame encoding and acknowledgement reading, each beside a reference over the same input,
// and turns the times into ratios in main. The frame benchmarks and the allocation count share one
// workload table, whose index is both the benchmark argument and the name suffix under which
// RatioReporter stores the CPU time. main must run the benchmarks before it looks those names up.
// It counts allocations afterwards, outside the timed loops, and prints the transport figures
// last.
const std::string kEpoch = "rec-2026-03-01T10-00-00Z.0123456789abcdef";

// For the PCM rows payload_bytes and samples have to agree at two bytes a sample: 480 samples are
// 960 bytes, 4800 are 9600. The Opus row has no such fixed relation.
struct Workload {
    const char* name;
    std::uint8_t encoding;
    std::size_t payload_bytes;
    std::uint64_t samples;
};

// A 20 ms PCM chunk, a 200 ms PCM chunk, and one MOP1 block of a second of Opus.
constexpr Workload kWorkloads[] = {
    {"pcm_20ms", 1, 960, 480},
    {"pcm_200ms", 1, 9600, 4800},
    {"opus_1s", 2, 2100, 24000},
};

// Fills the payload with a repeating byte pattern that wraps at 256 (index 0 gives 7, index 9
// gives 286 - 256 = 30), so each caller gets identical bytes for the same workload.
contract::AudioChunk make_chunk(const Workload& w) {
    contract::AudioChunk chunk;
    chunk.payload.resize(w.payload_bytes);
    for (std::size_t i = 0; i < chunk.payload.size(); ++i) chunk.payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    chunk.sample_count = w.samples;
    chunk.generation = 1;
    chunk.lane = 1;
    chunk.encoding = w.encoding;
    return chunk;
}

void BM_EncodeFrame(benchmark::State& state) {
    const Workload& w = kWorkloads[state.range(0)];
    const contract::AudioChunk chunk = make_chunk(w);
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        // The sample cursor is derived from the sequence, so successive frames continue one
        // another: with 480 samples a chunk, sequence 3 starts at sample 1440.
        auto frame = contract::encode_frame_v2(kEpoch, chunk, sequence, sequence * w.samples);
        // A refused chunk would return early and be timed as a very fast encode, so a failure ends
        // the program instead of giving a false figure.
        if (!frame) std::abort();
        benchmark::DoNotOptimize(frame->data());
        ++sequence;
    }
    state.SetLabel(w.name);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (108 + w.payload_bytes)));
}

// The same bytes the two digests of a frame cover, hashed with nothing else.
void BM_Sha256Floor(benchmark::State& state) {
    const Workload& w = kWorkloads[state.range(0)];
    const contract::AudioChunk chunk = make_chunk(w);
    // Only the lengths matter to the hash's cost, so the contents are filler: 73 bytes for the
    // epoch digest (30 + 2 + 41) and 102 ahead of the payload for the frame digest.
    std::vector<std::uint8_t> epoch_input(30 + 2 + kEpoch.size(), 0x11);
    std::vector<std::uint8_t> frame_head(30 + 2 + 32 + 2 + 32 + 4, 0x22);
    for (auto _ : state) {
        norvalis::support::InlineSha256 epoch;
        epoch.update(epoch_input);
        const auto epoch_digest = epoch.finish();
        norvalis::support::InlineSha256 frame;
        frame.update(frame_head);
        frame.update(chunk.payload);
        benchmark::DoNotOptimize(epoch_digest);
        benchmark::DoNotOptimize(frame.finish());
    }
    state.SetLabel(w.name);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (108 + w.payload_bytes)));
}

// DenseRange includes both ends, so 0 to 2 covers the three rows of kWorkloads and a new row is
// picked up here and in main alike.
BENCHMARK(BM_EncodeFrame)->DenseRange(0, std::size(kWorkloads) - 1);
BENCHMARK(BM_Sha256Floor)->DenseRange(0, std::size(kWorkloads) - 1);

// The cursors are consistent at 480 samples a chunk: 61700 * 480 = 29616000 and 61698 * 480 =
// 29615040.
const std::string kAcknowledgement =
    R"({"schema_version":2,"ack_state":"durable","session_id":"rsess:0123456789abcdef0123456789abcdef",)"
    R"("recording_epoch":"rec-2026-03-01T10-00-00Z.0123456789abcdef","segment_index":1234,"duplicate":false,)"
    R"("cursors":{"microphone":{"next_sequence":61700,"sample_cursor":29616000},)"
    R"("system":{"next_sequence":61698,"sample_cursor":29615040}}})";

void BM_ReadAcknowledgement(benchmark::State& state) {
    for (auto _ : state) {
        auto ack = contract::read_document<contract::AudioStreamBatchAcknowledgement>(kAcknowledgement);
        if (!ack) std::abort();
        benchmark::DoNotOptimize(ack->segment_index);
    }
}

void BM_NlohmannParseAcknowledgement(benchmark::State& state) {
    for (auto _ : state) {
        // Builds the whole document tree and throws on malformed text, so no result check is
        // needed here.
        auto value = nlohmann::json::parse(kAcknowledgement);
        benchmark::DoNotOptimize(value.size());
    }
}

BENCHMARK(BM_ReadAcknowledgement);
BENCHMARK(BM_NlohmannParseAcknowledgement);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Keyed by the full benchmark name, argument suffix included; a later run of the same name
        // replaces the earlier time.
        for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    std::map<std::string, double> times;
};

// Allocations of one encode, averaged over many after a warm-up.
double allocations_per_frame(const Workload& w) {
    const contract::AudioChunk chunk = make_chunk(w);
    for (int i = 0; i < 16; ++i) (void)contract::encode_frame_v2(kEpoch, chunk, 0, 0);
    constexpr int kFrames = 10'000;
    norvalis::bench::start_counting_allocations();
    for (int i = 0; i < kFrames; ++i) {
        auto frame = contract::encode_frame_v2(kEpoch, chunk, static_cast<std::uint64_t>(i), 0);
        benchmark::DoNotOptimize(frame);
    }
    // 10,000 allocations over the loop give 1.000; one extra allocation in every hundred frames
    // would show as 1.010.
    return static_cast<double>(norvalis::bench::stop_counting_allocations()) / kFrames;
}

}  // namespace

// bench/transport_bench.cpp
void print_transport_summary();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nframe encoding / SHA-256 floor over the same bytes:\n");
    for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
        // The key must match the registered name exactly. Options such as a fixed iteration count
        // or manual time add to that name and would make this lookup miss.
        const double encode = reporter.times["BM_EncodeFrame/" + std::to_string(i)];
        const double floor = reporter.times["BM_Sha256Floor/" + std::to_string(i)];
        // operator[] yields 0 for a benchmark that was filtered out, so this test drops the line
        // and also prevents a division by zero.
        if (encode > 0 && floor > 0) {
            std::printf("  %-10s %8.1f ns encode, %8.1f ns floor, %.2fx\n", kWorkloads[i].name, encode, floor,
                        encode / floor);
        }
    }
    const double ours = reporter.times["BM_ReadAcknowledgement"];
    const double theirs = reporter.times["BM_NlohmannParseAcknowledgement"];
    if (ours > 0 && theirs > 0) {
        std::printf("acknowledgement read / nlohmann parse: %.1f ns / %.1f ns = %.2fx\n", ours, theirs, ours / theirs);
    }
    std::printf("allocations per encoded frame (malloc and operator new; goal exactly 1):\n");
    for (const Workload& w : kWorkloads) std::printf("  %-10s %.3f\n", w.name, allocations_per_frame(w));
    print_transport_summary();
    return 0;
}
