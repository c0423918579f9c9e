// The cost of journaling a minute of audio, three ways over the same 60 s of
// speech-like 24 kHz PCM:
//   (a) libopus alone with the journal's settings: 480-sample frames and a
//       reset every 7680 samples (the floor of any MOP1 encoder);
//   (b) encode_mop1_block, block by block;
//   (c) encode_mop1_block, then seal and append every chunk to a sealed file
//       journal (no sync); and, to attribute (c), the sealing and appending
//       of the same blocks alone.
// Prints b/a (goal <= 1.5), c/b (goal <= 1.2) and the allocations of one
// append (malloc and operator new), for appended frames of several payload
// sizes: the goal is a small constant that does not grow with the payload.
// The whole capture path of a running engine is capture_path_bench.cpp; the
// process runs pinned to one CPU.

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus.h>

#include "allocation_count.hpp"
#include "capture_path_bench.hpp"
#include "journal.hpp"
#include "opus_blocks.hpp"

namespace {

namespace fs = std::filesystem;
using norvalis::network::record_audio_streaming_contract::AudioChunk;

constexpr std::size_t kSampleRate = 24'000;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kBlock = 7'680;

// Voiced syllables about four times a second: a gliding fundamental of 90 to
// 220 Hz with falling harmonics, shaped by two moving formant-like peaks,
// short pauses between phrases, and a little breath noise throughout (so no
// piece is digital silence).
std::vector<std::int16_t> speech_like_pcm() {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 60.0);
    std::vector<std::int16_t> out(kSampleRate * kSeconds);
    double phase = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        const double f0 =
            155 + 65 * std::sin(2 * std::numbers::pi * 0.37 * t) + 10 * std::sin(2 * std::numbers::pi * 5.1 * t);
        phase += 2 * std::numbers::pi * f0 / kSampleRate;
        const double syllable = std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * 4.1 * t)), 0.6);
        const double phrase = std::fmod(t, 3.7) < 3.1 ? 1.0 : 0.0;
        const double formant1 = 500 + 250 * std::sin(2 * std::numbers::pi * 1.3 * t);
        const double formant2 = 1500 + 600 * std::sin(2 * std::numbers::pi * 0.9 * t + 1);
        double voiced = 0;
        for (int h = 1; h * f0 < 4000; ++h) {
            const double f = h * f0;
            const double gain = 1.0 / h + 0.8 * std::exp(-std::pow((f - formant1) / 150, 2)) +
                                0.5 * std::exp(-std::pow((f - formant2) / 250, 2));
            voiced += gain * std::sin(h * phase);
        }
        out[i] =
            static_cast<std::int16_t>(std::clamp(3000 * syllable * phrase * voiced + noise(random), -32768.0, 32767.0));
    }
    return out;
}

const std::vector<std::int16_t>& pcm() {
    static const std::vector<std::int16_t> samples = speech_like_pcm();
    return samples;
}

// The minute as PCM chunks of one block each.
const std::vector<AudioChunk>& pcm_chunks() {
    static const std::vector<AudioChunk> chunks = [] {
        std::vector<AudioChunk> out;
        const auto& samples = pcm();
        for (std::size_t at = 0; at < samples.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, samples.size() - at);
            AudioChunk chunk;
            chunk.lane = 1;
            chunk.encoding = 1;
            chunk.generation = 1;
            chunk.sample_count = n;
            chunk.payload.resize(2 * n);
            for (std::size_t i = 0; i < n; ++i) {
                const auto v = static_cast<std::uint16_t>(samples[at + i]);
                chunk.payload[2 * i] = static_cast<std::uint8_t>(v);
                chunk.payload[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            out.push_back(std::move(chunk));
        }
        return out;
    }();
    return chunks;
}

void BM_OpusAlone(benchmark::State& state) {
    int status = 0;
    OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &status);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(16000));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    const auto& samples = pcm();
    std::vector<opus_int16> frame(480);
    unsigned char packet[1275];
    for (auto _ : state) {
        for (std::size_t at = 0; at < samples.size(); at += kBlock) {
            opus_encoder_ctl(encoder, OPUS_RESET_STATE);
            const std::size_t n = std::min(kBlock, samples.size() - at);
            const std::size_t frames = (n + static_cast<std::size_t>(lookahead) + 479) / 480;
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t i = 0; i < 480; ++i) {
                    const std::size_t k = f * 480 + i;
                    frame[i] = k < n ? samples[at + k] : 0;
                }
                benchmark::DoNotOptimize(opus_encode(encoder, frame.data(), 480, packet, sizeof packet));
            }
        }
    }
    opus_encoder_destroy(encoder);
}

void BM_Mop1Blocks(benchmark::State& state) {
    norvalis::recording::opus_encoder::LaneEncoders encoders;
    for (auto _ : state) {
        for (const auto& chunk : pcm_chunks()) {
            auto out = norvalis::recording::opus_encoder::encode_mop1_block(encoders, chunk);
            if (!out) std::abort();
            benchmark::DoNotOptimize(out->data());
        }
    }
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

norvalis::recording::audio_encryption::AudioKey bench_key() {
    std::vector<std::uint8_t> bytes(32, 0x5a);
    auto key = norvalis::recording::audio_encryption::key_from_bytes(bytes);
    if (!key) std::abort();
    return *key;
}

void BM_EncodeSealAppend(benchmark::State& state) {
    TempDir dir;
    const auto key = bench_key();
    norvalis::recording::opus_encoder::LaneEncoders encoders;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "bench" + std::to_string(run++) + ".mfrm";
        auto journal = norvalis::recording::journal::create(dir.path, name, "epoch-bench", key);
        if (!journal) std::abort();
        state.ResumeTiming();
        for (const auto& chunk : pcm_chunks()) {
            auto out = norvalis::recording::opus_encoder::encode_mop1_block(encoders, chunk);
            if (!out) std::abort();
            for (const auto& piece : *out) {
                if (!journal->append(piece)) std::abort();
            }
        }
        state.PauseTiming();
        fs::remove(dir.path / name);
        state.ResumeTiming();
    }
}

// The journal's share of (c) alone: the same blocks, encoded beforehand,
// sealed and appended.
void BM_SealAppendOnly(benchmark::State& state) {
    TempDir dir;
    const auto key = bench_key();
    norvalis::recording::opus_encoder::LaneEncoders encoders;
    std::vector<AudioChunk> blocks;
    for (const auto& chunk : pcm_chunks()) {
        auto out = norvalis::recording::opus_encoder::encode_mop1_block(encoders, chunk);
        if (!out) std::abort();
        blocks.insert(blocks.end(), out->begin(), out->end());
    }
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = "only" + std::to_string(run++) + ".mfrm";
        auto journal = norvalis::recording::journal::create(dir.path, name, "epoch-bench", key);
        if (!journal) std::abort();
        state.ResumeTiming();
        for (const auto& block : blocks) {
            if (!journal->append(block)) std::abort();
        }
        state.PauseTiming();
        fs::remove(dir.path / name);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_OpusAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Mop1Blocks)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_EncodeSealAppend)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SealAppendOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark.
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times[run.run_name.function_name] = run.GetAdjustedCPUTime();
            real_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, double> real_times;
};

// Allocations of one sealed append of a chunk like `chunk`, averaged over many.
double allocations_per_append(const AudioChunk& chunk) {
    TempDir dir;
    auto journal = norvalis::recording::journal::create(dir.path, "alloc.mfrm", "epoch-bench", bench_key());
    if (!journal) std::abort();
    for (int i = 0; i < 16; ++i) (void)journal->append(chunk);  // the lane index has grown past its first steps
    constexpr int kAppends = 2'000;
    norvalis::bench::start_counting_allocations();
    for (int i = 0; i < kAppends; ++i) {
        auto frame = journal->append(chunk);
        benchmark::DoNotOptimize(frame);
    }
    return static_cast<double>(norvalis::bench::stop_counting_allocations()) / kAppends;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    norvalis::recording::bench::pin_to_one_cpu();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double a = reporter.times["BM_OpusAlone"];
    const double b = reporter.times["BM_Mop1Blocks"];
    const double c = reporter.times["BM_EncodeSealAppend"];
    if (a > 0 && b > 0) std::printf("\nMOP1 blocks / libopus alone: %.3fx (goal <= 1.5)\n", b / a);
    if (b > 0 && c > 0) std::printf("encode, seal and append / MOP1 blocks: %.3fx (goal <= 1.2)\n", c / b);
    const double journal_only = reporter.times["BM_SealAppendOnly"];
    if (b > 0 && journal_only > 0) {
        std::printf("seal and append alone / MOP1 blocks: %.3fx (what (c) adds to (b))\n", journal_only / b);
    }
    norvalis::recording::bench::print_capture_path_summary(reporter.real_times);

    std::printf("allocations per sealed append (malloc and operator new; the count includes the returned frame):\n");
    norvalis::recording::opus_encoder::LaneEncoders encoders;
    auto blocks = norvalis::recording::opus_encoder::encode_mop1_block(encoders, pcm_chunks()[3]);
    if (!blocks || blocks->empty()) return 1;
    std::printf("  %-22s %.2f\n", "MOP1 block (320 ms)", allocations_per_append((*blocks)[0]));
    std::printf("  %-22s %.2f\n", "silence",
                allocations_per_append(norvalis::network::record_stream::silence_chunk(1, 480, 1)));
    for (const std::uint64_t samples : {480u, 24'000u, 131'072u}) {
        AudioChunk pcm_chunk;
        pcm_chunk.lane = 2;
        pcm_chunk.encoding = 1;
        pcm_chunk.generation = 1;
        pcm_chunk.sample_count = samples;
        pcm_chunk.payload.assign(2 * samples, 0x11);
        const std::string label = "pcm " + std::to_string(2 * samples) + " bytes";
        std::printf("  %-22s %.2f\n", label.c_str(), allocations_per_append(pcm_chunk));
    }
    return 0;
}
