// The whole capture path against libopus alone, over one minute of speech
// on both lanes: the system lane is spoken lines of the audio bench's corpus,
// the microphone hears their echo (40 ms late, low-passed, attenuated, with
// a weak reflection), some near-end speech and a little noise.
//
//   BM_CapturePath     a running engine with a store file and a sealed file
//                      journal: start, every 20 ms chunk of both lanes through
//                      ingest_pcm (a call refused because the queue is full is
//                      retried after a yield, and counted), up to the stop's
//                      answer; the journal thread does the activity detector,
//                      echo canceller, gain, Opus, sealing and checkpoints.
//   BM_CapturePathInBlocks  the same with chunks of 7680 samples, the system
//                      lane's first: what the application hands the core (its
//                      bridge gathers each lane's 20 ms chunks into blocks).
//                      The goal, at most 1.2 times libopus alone, is on this.
//   BM_OpusBothLanes   libopus alone on the same PCM of both lanes with the
//                      journal's settings (480-sample frames, a reset every
//                      7680 samples).
//   BM_OpusBothLanesPerChunk  the same, one block per 20 ms chunk, as the
//                      path's encoder makes them (a reset and the lookahead's
//                      padding frame per chunk: about twice the Opus work).
//
// Both are timed in real time, the process pinned to one CPU, so that the
// engine's threads and the caller share it as they would a busy core.

#include "capture_path_bench.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus.h>

#include "audio_encryption.hpp"
#include "capture_requests.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/storage_generation.hpp"
#include "runtime.hpp"
#include "speech_corpus.hpp"

namespace norvalis::recording::bench {

namespace {

namespace fs = std::filesystem;
using network::record_audio_streaming_contract::AudioChunk;

constexpr std::uint32_t kRate = 24000;
constexpr std::size_t kSeconds = 60;
constexpr std::size_t kChunk = 480;  // 20 ms
constexpr std::size_t kBlock = 7680;
constexpr std::size_t kEchoDelay = kRate * 40 / 1000;

struct Scene {
    std::vector<std::int16_t> system;
    std::vector<std::int16_t> microphone;
};

std::int16_t to_pcm16(float v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
}

const Scene& scene() {
    static const Scene s = [] {
        namespace t = audio::testing;
        t::SpeechCorpus corpus;
        std::vector<float> far;
        while (far.size() < kSeconds * kRate) {
            const std::size_t before = far.size();
            for (const auto& [voice, text] : t::corpus_lines()) {
                const auto u = t::to_float(corpus.utterance(voice, text, kRate));
                far.insert(far.end(), u.begin(), u.end());
                far.insert(far.end(), kRate / 5, 0.0f);
            }
            if (far.size() == before + t::corpus_lines().size() * (kRate / 5)) {
                std::fprintf(stderr, "the speech corpus needs espeak-ng and sox\n");
                std::abort();
            }
        }
        far.resize(kSeconds * kRate);
        const auto near_voice = t::to_float(corpus.utterance("en-us+f2", "Sorry, can I add one thing here?", kRate));
        std::vector<float> capture(far.size(), 0.0f);
        float lp = 0.0f;
        for (std::size_t i = kEchoDelay; i < far.size(); ++i) {
            lp += 0.45f * (far[i - kEchoDelay] - lp);
            float v = 0.5f * lp;
            if (i >= kEchoDelay + 1200) v += 0.12f * far[i - kEchoDelay - 1200];
            capture[i] = v;
        }
        for (std::size_t start = 6 * kRate; !near_voice.empty() && start + near_voice.size() < capture.size();
             start += 8 * kRate) {
            for (std::size_t i = 0; i < near_voice.size(); ++i) capture[start + i] += 0.6f * near_voice[i];
        }
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.0005f);
        Scene out;
        out.system.reserve(far.size());
        out.microphone.reserve(far.size());
        for (std::size_t i = 0; i < far.size(); ++i) {
            out.system.push_back(to_pcm16(far[i]));
            out.microphone.push_back(to_pcm16(capture[i] + noise(rng)));
        }
        return out;
    }();
    return s;
}

AudioChunk chunk_of(const std::vector<std::int16_t>& samples, std::size_t at, std::uint8_t lane,
                    std::size_t size = kChunk) {
    AudioChunk chunk;
    chunk.lane = lane;
    chunk.encoding = 1;
    chunk.generation = 1;
    chunk.sample_count = size;
    chunk.payload.resize(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[at + i]);
        chunk.payload[2 * i] = static_cast<std::uint8_t>(v);
        chunk.payload[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return chunk;
}

// Every 20 ms chunk, microphone and system interleaved.
const std::vector<AudioChunk>& chunks() {
    static const std::vector<AudioChunk> all = [] {
        std::vector<AudioChunk> out;
        const auto& s = scene();
        for (std::size_t at = 0; at + kChunk <= s.system.size(); at += kChunk) {
            out.push_back(chunk_of(s.microphone, at, 1));
            out.push_back(chunk_of(s.system, at, 2));
        }
        return out;
    }();
    return all;
}

// Every 7680-sample block, system first (the reference before the audio it
// is cancelled from), then the remainder, as the bridge passes them on.
const std::vector<AudioChunk>& block_chunks() {
    static const std::vector<AudioChunk> all = [] {
        std::vector<AudioChunk> out;
        const auto& s = scene();
        std::size_t at = 0;
        for (; at + kBlock <= s.system.size(); at += kBlock) {
            out.push_back(chunk_of(s.system, at, 2, kBlock));
            out.push_back(chunk_of(s.microphone, at, 1, kBlock));
        }
        if (at < s.system.size()) {
            out.push_back(chunk_of(s.system, at, 2, s.system.size() - at));
            out.push_back(chunk_of(s.microphone, at, 1, s.system.size() - at));
        }
        return out;
    }();
    return all;
}

// A running engine over a store file and a recordings directory of its own.
struct BenchEngine {
    BenchEngine() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-capture-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        for (const char* dir : {"Core", "Recordings"}) {
            if (::mkdir((root / dir).c_str(), 0700) != 0) std::abort();
        }
        auto paths = store::storage_generation::open_storage_layout(
            (root / "Core" / "core.sqlite").string(), (root / "Recordings").string(),
            store::storage_generation::SettingsChoice{store::storage_generation::SettingsChoice::Kind::None, {}});
        if (!paths) std::abort();
        auto store = store::open_store_without_key(paths->database_path, store::kOpenTimeout);
        if (!store) std::abort();
        auto key = audio_encryption::key_from_bytes(std::vector<std::uint8_t>(32, 0x5a));
        if (!key) std::abort();
        auto core = recording::assemble_core(
            recording::NormalOpen{std::move(*store), *paths}, std::make_shared<recording::RuntimeCredentials>(nullptr),
            std::make_shared<const network::record_stream::RecordStreamTransport>(), *key);
        if (!core) std::abort();
        auto started = recording::start_engine(recording::EngineOpenContext{std::move(*core), std::nullopt, false},
                                               recording::system_environment());
        if (!started) std::abort();
        engine = std::move(*started);
        if (!recording::set_automation_timing(*engine, recording::AutomationPolicy(true))) std::abort();
    }
    ~BenchEngine() {
        recording::close(*engine);
        engine.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    std::shared_ptr<recording::RecordingRuntime> engine;
};

// The least CPU time (every thread of the process) of one pass, by benchmark.
std::map<std::string, double> g_cpu_seconds;

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void keep_least_cpu(const std::string& name, double seconds) {
    auto [kept, fresh] = g_cpu_seconds.emplace(name, seconds);
    if (!fresh) kept->second = std::min(kept->second, seconds);
}

std::vector<double> g_ingest_ns;
std::uint64_t g_refused = 0;
std::uint64_t g_calls = 0;

void capture_path(benchmark::State& state, const std::vector<AudioChunk>& all, const std::string& name) {
    BenchEngine bench;
    auto& rt = *bench.engine;
    g_ingest_ns.clear();
    g_ingest_ns.reserve(all.size() * 8);
    g_refused = 0;
    g_calls = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string id = "rec-" + std::to_string(n++);
        const double cpu_before = process_cpu_seconds();
        recording::StartRequest request;
        request.recording_id = id;
        request.recording_epoch = "epoch-" + id;
        request.journal_name = id + ".mstr";
        request.recording_started_at = "2025-01-31T09:00:00.000Z";
        request.device_platform = "macos";
        request.now_ms = 1738314000000;
        auto started = recording::handle_start(rt, std::move(request));
        if (!started) {
            state.SkipWithError("start refused");
            break;
        }
        for (const auto& chunk : all) {
            for (;;) {
                const auto begin = std::chrono::steady_clock::now();
                auto accepted = recording::ingest_pcm(rt, id, chunk);
                g_ingest_ns.push_back(
                    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count());
                ++g_calls;
                if (accepted) break;
                if (!accepted.error().is(recording::RuntimeErrorKind::Unavailable)) {
                    state.SkipWithError("ingest refused");
                    return;
                }
                ++g_refused;
                std::this_thread::yield();
            }
        }
        auto stopped = recording::handle_stop(rt, id, "2025-01-31T09:01:00.000Z", 1738314060000);
        if (!stopped || !stopped->durable || stopped->state.journal_durable_bytes == 0) {
            state.SkipWithError("stop failed");
            break;
        }
        benchmark::DoNotOptimize(stopped);
        keep_least_cpu(name, process_cpu_seconds() - cpu_before);
    }
}

void BM_CapturePath(benchmark::State& state) { capture_path(state, chunks(), "BM_CapturePath"); }
void BM_CapturePathInBlocks(benchmark::State& state) { capture_path(state, block_chunks(), "BM_CapturePathInBlocks"); }

// Encodes `samples` in blocks of `block` samples, each from a reset encoder
// and padded by the encoder's lookahead, as MOP1 blocks are.
void encode_in_blocks(OpusEncoder* encoder, opus_int32 lookahead, const std::vector<std::int16_t>& samples,
                      std::size_t block) {
    std::vector<opus_int16> frame(kChunk);
    unsigned char packet[1275];
    for (std::size_t at = 0; at < samples.size(); at += block) {
        opus_encoder_ctl(encoder, OPUS_RESET_STATE);
        const std::size_t n = std::min(block, samples.size() - at);
        const std::size_t frames = (n + static_cast<std::size_t>(lookahead) + kChunk - 1) / kChunk;
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t i = 0; i < kChunk; ++i) {
                const std::size_t k = f * kChunk + i;
                frame[i] = k < n ? samples[at + k] : 0;
            }
            benchmark::DoNotOptimize(opus_encode(encoder, frame.data(), kChunk, packet, sizeof packet));
        }
    }
}

void opus_both_lanes(benchmark::State& state, std::size_t block, const std::string& name) {
    int status = 0;
    OpusEncoder* encoders[2] = {opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &status),
                                opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &status)};
    opus_int32 lookahead = 0;
    for (OpusEncoder* encoder : encoders) {
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(16000));
        opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
        opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    }
    const auto& s = scene();
    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds();
        encode_in_blocks(encoders[0], lookahead, s.microphone, block);
        encode_in_blocks(encoders[1], lookahead, s.system, block);
        keep_least_cpu(name, process_cpu_seconds() - cpu_before);
    }
    for (OpusEncoder* encoder : encoders) opus_encoder_destroy(encoder);
}

void BM_OpusBothLanes(benchmark::State& state) { opus_both_lanes(state, kBlock, "BM_OpusBothLanes"); }
// What the path's encoder does with 20 ms chunks: one MOP1 block per chunk.
void BM_OpusBothLanesPerChunk(benchmark::State& state) { opus_both_lanes(state, kChunk, "BM_OpusBothLanesPerChunk"); }

BENCHMARK(BM_OpusBothLanes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OpusBothLanesPerChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CapturePath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CapturePathInBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

void pin_to_one_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) std::printf("pinned to CPU %d\n", cpu);
        return;
    }
}

void print_capture_path_summary(const std::map<std::string, double>& real_times) {
    const auto path = real_times.find("BM_CapturePath");
    const auto opus = real_times.find("BM_OpusBothLanes");
    if (path == real_times.end() || path->second <= 0) return;
    const double path_seconds = path->second / 1000.0;
    std::printf("\nwhole capture path, %zu s of both lanes in 20 ms chunks: %.1fx real time (goal >= 200x)\n", kSeconds,
                static_cast<double>(kSeconds) / path_seconds);
    if (opus != real_times.end() && opus->second > 0) {
        std::printf("whole capture path in 20 ms chunks / libopus alone on both lanes: %.3fx\n",
                    path->second / opus->second);
    }
    const auto per_chunk = real_times.find("BM_OpusBothLanesPerChunk");
    if (per_chunk != real_times.end() && per_chunk->second > 0) {
        std::printf("whole capture path / libopus alone in one block per 20 ms chunk: %.3fx\n",
                    path->second / per_chunk->second);
    }
    const auto blocks = real_times.find("BM_CapturePathInBlocks");
    if (blocks != real_times.end() && opus != real_times.end() && opus->second > 0) {
        std::printf(
            "whole capture path in 7680-sample chunks (as the application hands them) / libopus alone on "
            "both lanes: %.3fx (goal <= 1.2)\n",
            blocks->second / opus->second);
    }
    // The same ratios in CPU time of every thread (what a shared, loaded
    // machine disturbs least): the least of the passes of each.
    const auto cpu = [](const char* name) {
        const auto found = g_cpu_seconds.find(name);
        return found == g_cpu_seconds.end() ? 0.0 : found->second;
    };
    if (cpu("BM_OpusBothLanes") > 0) {
        if (cpu("BM_CapturePath") > 0) {
            std::printf("CPU of every thread: capture path in 20 ms chunks / libopus alone: %.3fx\n",
                        cpu("BM_CapturePath") / cpu("BM_OpusBothLanes"));
        }
        if (cpu("BM_CapturePathInBlocks") > 0) {
            std::printf(
                "CPU of every thread: capture path in 7680-sample chunks / libopus alone: %.3fx (goal <= 1.2)\n",
                cpu("BM_CapturePathInBlocks") / cpu("BM_OpusBothLanes"));
        }
    }
    std::printf(
        "ingest_pcm latency over %llu calls (%llu refused with a full queue, retried): p50 %.0f ns, p99 %.0f ns\n",
        static_cast<unsigned long long>(g_calls), static_cast<unsigned long long>(g_refused),
        percentile(g_ingest_ns, 0.50), percentile(g_ingest_ns, 0.99));
}

}  // namespace norvalis::recording::bench
