// The whole audio path of a recording, from the capture engines' PCM to the
// journal, over 30 s of two-lane audio, beside libopus alone on the same
// 24 kHz PCM in the journal's blocks (7680 samples from a reset encoder):
//
//   BM_WholeAudioPath  the microphone's 48 kHz stereo tap buffers of 1024
//                      frames through its conversion (channel mean, soxr,
//                      the input conditioner, PCM16); the helper's 48 kHz
//                      mono PCM16 in 10 ms reads through the system lane's
//                      sinc resampler; both lanes in those chunks through the
//                      bridge's gathering into the C interface's ingest, and
//                      the core's journal thread (activity detector, echo
//                      canceller, gain, Opus, sealing), up to the stop's answer.
//   BM_WholeAudioPathUngathered  the same with every engine chunk passed on
//                      as it comes (how the bridge passed them before it
//                      gathered them into blocks), for comparison.
//   BM_OpusAlone       libopus alone on the path's 24 kHz PCM of both lanes.
//
// CPU time of the whole process (every thread of the core included) per
// second of two-lane audio; goal at most 25 ms.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus.h>

#include "norvalis/app/audio/band_limited_sinc_resampler.hpp"
#include "norvalis/app/audio/input_conditioner.hpp"
#include "norvalis/app/audio/microphone_tap_pipeline.hpp"
#include "norvalis/app/audio/pcm.hpp"
#include "norvalis/ffi/norvalis_core.h"
#include "pcm_chunk_coalescer.hpp"

namespace {

namespace app = norvalis::app;
namespace ports = norvalis::app::ports;
using Coalescer = norvalis::app::core_bridge::velmora_norvalis_core_bridge::PcmChunkCoalescer;

constexpr double kCaptureRate = 48000;
constexpr std::size_t kSeconds = 30;
constexpr std::size_t kTapFrames = 1024;
constexpr std::size_t kHelperRead = 480;  // 10 ms of the helper's output
constexpr std::size_t kBlock = 7680;

// 48 kHz speech-like system audio (a gliding voice in syllables, with
// pauses) and a microphone that hears its echo 40 ms late, low-passed and
// attenuated, plus a near-end voice now and then and a little noise.
struct Scene {
    std::vector<float> system;      // mono
    std::vector<float> microphone;  // stereo, interleaved
};

const Scene& scene() {
    static const Scene s = [] {
        const std::size_t frames = static_cast<std::size_t>(kCaptureRate) * kSeconds;
        std::mt19937 random(3);
        std::normal_distribution<float> noise(0.0f, 0.001f);
        Scene out;
        out.system.resize(frames);
        double phase = 0, nearPhase = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / kCaptureRate;
            const double f0 = 150 + 60 * std::sin(2 * std::numbers::pi * 0.37 * t);
            phase += 2 * std::numbers::pi * f0 / kCaptureRate;
            const double syllable = std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * 4.1 * t)), 0.6);
            const double phrase = std::fmod(t, 3.7) < 3.1 ? 1.0 : 0.0;
            double v = 0;
            for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
            out.system[i] = static_cast<float>(0.15 * v * syllable * phrase);
        }
        out.microphone.resize(2 * frames);
        const std::size_t delay = static_cast<std::size_t>(kCaptureRate * 0.04);
        float lowPassed = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            if (i >= delay) lowPassed += 0.45f * (out.system[i - delay] - lowPassed);
            const double t = static_cast<double>(i) / kCaptureRate;
            nearPhase += 2 * std::numbers::pi * 210 / kCaptureRate;
            const double near = std::fmod(t, 8.0) > 6.0 ? 0.1 * std::sin(nearPhase) : 0.0;
            const float v = 0.5f * lowPassed + static_cast<float>(near) + noise(random);
            out.microphone[2 * i] = v;
            out.microphone[2 * i + 1] = 0.95f * v;
        }
        return out;
    }();
    return s;
}

// The helper's standard output: the system audio as mono PCM16.
const std::vector<std::uint8_t>& helperOutput() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out;
        app::audio::pcm::encodePCM16(scene().system, out);
        return out;
    }();
    return bytes;
}

std::vector<std::uint8_t>& opusInput(int lane) {
    static std::vector<std::uint8_t> lanes[2];
    return lanes[lane];
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const std::uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "audio path bench: %s failed\n", what);
        std::abort();
    }
}

// A recording engine of the core on private storage, signed out (nothing uploads).
class Core {
public:
    Core() {
        char pattern[] = "/tmp/norvalis-audio-path-bench-XXXXXX";
        require(::mkdtemp(pattern) != nullptr, "temporary root");
        root_ = pattern;
        const std::string home = root_ + "/Home";
        const std::string core = root_ + "/Core";
        const std::string recordings = root_ + "/Recordings";
        const std::string database = core + "/core.db";
        for (const std::string& dir : {home, core, recordings}) require(::mkdir(dir.c_str(), 0700) == 0, "directory");
        const std::string tool = "/bin/false";
        require(auth_open(bytesOf(tool), tool.size(), bytesOf(home), home.size(), &auth_) == 0, "auth open");
        const std::uint8_t key[32] = {9};
        require(recording_open_with_policy_and_audio_key(auth_, bytesOf(database), database.size(), bytesOf(recordings),
                                                         recordings.size(), nullptr, 0, 0, 0, key, sizeof key,
                                                         &engine_) == 0,
                "engine open");
    }
    ~Core() {
        recording_close(engine_);
        auth_close(auth_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void request(const std::string& document, const char* what) {
        CoreResponse response{};
        require(recording_request(engine_, bytesOf(document), document.size(), &response) == 0, what);
        recording_response_free(&response);
    }

    // The audio arrives faster than real time: a full queue (status 4) is
    // waited out, as a capture would retry.
    void ingest(const Coalescer::Chunk& chunk) {
        for (;;) {
            const std::uint32_t status = recording_ingest_pcm16le(
                engine_, bytesOf(chunk.recordingID), chunk.recordingID.size(), chunk.systemAudio ? 2 : 1,
                chunk.pcm.data(), chunk.pcm.size(), chunk.generation, chunk.silence ? 1 : 0);
            if (status == 0) return;
            require(status == 4, "ingest");
            std::this_thread::yield();
        }
    }

private:
    std::string root_;
    std::uint64_t auth_ = 0;
    std::uint64_t engine_ = 0;
};

double g_pathCpu = 0;
double g_ungatheredCpu = 0;
double g_opusCpu = 0;

double wholeAudioPath(benchmark::State& state, bool gathered) {
    Core core;
    const auto& s = scene();
    const auto& helper = helperOutput();
    static int n = 0;
    double best = 1e9;
    for (auto _ : state) {
        const std::string id = "path-" + std::to_string(n++);
        // The first gathered run keeps what it passed on, for libopus alone.
        const bool keep = gathered && opusInput(0).empty() && opusInput(1).empty();
        const double before = cpuSeconds();
        core.request(
            R"({"operation":"start","recording_id":")" + id + R"(","recording_epoch":"epoch-)" + id +
                R"(","journal_name":")" + id +
                R"(.mfrm","recording_started_at":"2026-01-01T00:00:00Z","device_platform":"macos","now_ms":1767225600000})",
            "start");
        core.request(R"({"operation":"activity_reset","recording_id":")" + id +
                         R"(","generation":1,"audio_capture_plan":{"microphone":true,"systemAudio":true}})",
                     "activity reset");

        app::audio::MicrophoneTapPipeline microphone(app::audio::MicrophoneConverter::make({kCaptureRate, 2}, 24000),
                                                     app::audio::InputConditioner({}, 24000), true);
        app::audio::BandLimitedSincResampler resampler(24000);
        resampler.inputRate = kCaptureRate;
        resampler.reset();
        std::vector<float> decoded;
        std::vector<std::uint8_t> encoded;
        Coalescer gather;
        const auto pass = [&](std::vector<Coalescer::Chunk> chunks) {
            if (!gathered) {
                // Each chunk as it came, without the gathering.
                for (auto& chunk : gather.takeAll()) chunks.push_back(std::move(chunk));
            }
            for (const auto& chunk : chunks) {
                core.ingest(chunk);
                if (keep) {
                    auto& lane = opusInput(chunk.systemAudio ? 1 : 0);
                    lane.insert(lane.end(), chunk.pcm.begin(), chunk.pcm.end());
                }
            }
        };
        // The two engines deliver in step: one tap buffer (21.3 ms), then the
        // helper reads that cover the same time.
        std::size_t helperAt = 0;
        const std::size_t frames = s.system.size();
        for (std::size_t at = 0; at + kTapFrames <= frames; at += kTapFrames) {
            const auto tap = std::span<const float>(s.microphone).subspan(2 * at, 2 * kTapFrames);
            if (auto chunk = microphone.chunkFor(ports::AudioTapBuffer{tap, kTapFrames, {kCaptureRate, 2}})) {
                pass(gather.add(id, false, *chunk, 1, false));
            }
            for (; helperAt + kHelperRead <= at + kTapFrames; helperAt += kHelperRead) {
                const std::span<const std::uint8_t> read(helper.data() + 2 * helperAt, 2 * kHelperRead);
                app::audio::pcm::decodeFloats(read, decoded);
                const auto resampled = resampler.process(decoded);
                app::audio::pcm::encodePCM16(resampled, encoded);
                if (!encoded.empty()) pass(gather.add(id, true, encoded, 1, false));
            }
        }
        app::audio::pcm::encodePCM16(resampler.flush(), encoded);
        if (!encoded.empty()) pass(gather.add(id, true, encoded, 1, false));
        pass(gather.takeAll());
        core.request(R"({"operation":"stop","recording_id":")" + id +
                         R"(","recording_ended_at":"2026-01-01T00:00:30.000Z","now_ms":1767225630000})",
                     "stop");
        best = std::min(best, cpuSeconds() - before);
    }
    return best;
}

void BM_WholeAudioPath(benchmark::State& state) { g_pathCpu = wholeAudioPath(state, true); }
void BM_WholeAudioPathUngathered(benchmark::State& state) { g_ungatheredCpu = wholeAudioPath(state, false); }
BENCHMARK(BM_WholeAudioPath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_WholeAudioPathUngathered)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void encodeInBlocks(OpusEncoder* encoder, opus_int32 lookahead, const std::vector<std::uint8_t>& pcm) {
    std::vector<opus_int16> frame(480);
    unsigned char packet[1275];
    const std::size_t samples = pcm.size() / 2;
    for (std::size_t at = 0; at < samples; at += kBlock) {
        opus_encoder_ctl(encoder, OPUS_RESET_STATE);
        const std::size_t n = std::min(kBlock, samples - at);
        const std::size_t count = (n + static_cast<std::size_t>(lookahead) + 479) / 480;
        for (std::size_t f = 0; f < count; ++f) {
            for (std::size_t i = 0; i < 480; ++i) {
                const std::size_t k = f * 480 + i;
                frame[i] = k < n ? static_cast<opus_int16>(pcm[2 * (at + k)] | (pcm[2 * (at + k) + 1] << 8)) : 0;
            }
            benchmark::DoNotOptimize(opus_encode(encoder, frame.data(), 480, packet, sizeof packet));
        }
    }
}

void BM_OpusAlone(benchmark::State& state) {
    int status = 0;
    OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &status);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(16000));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    double best = 1e9;
    for (auto _ : state) {
        const double before = cpuSeconds();
        encodeInBlocks(encoder, lookahead, opusInput(0));
        encodeInBlocks(encoder, lookahead, opusInput(1));
        best = std::min(best, cpuSeconds() - before);
    }
    opus_encoder_destroy(encoder);
    g_opusCpu = best;
}
BENCHMARK(BM_OpusAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_pathCpu > 0) {
        std::printf(
            "\nwhole audio path, engines' PCM to the journal: %.1f ms CPU per second of two-lane audio "
            "(goal <= 25)\n",
            g_pathCpu * 1000 / kSeconds);
    }
    if (g_ungatheredCpu > 0) {
        std::printf("  the same with each engine chunk passed on as it came: %.1f ms per second\n",
                    g_ungatheredCpu * 1000 / kSeconds);
    }
    if (g_pathCpu > 0 && g_opusCpu > 0) {
        std::printf(
            "  libopus alone on the same PCM in 7680-sample blocks: %.1f ms per second; path / libopus: %.2fx\n",
            g_opusCpu * 1000 / kSeconds, g_pathCpu / g_opusCpu);
    }
    return 0;
}
