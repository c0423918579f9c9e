// Speed of the microphone's per-buffer conversion (channel mean, libsoxr to
// 24 kHz, the input conditioner, PCM16) on 48 kHz stereo buffers of 1024
// frames, beside speexdsp's resampler alone on the same buffers, and of the
// band-limited sinc resampler from 48 to 24 kHz. Each prints its multiple of
// real time (goal for the conversion: at least 500x); the sinc resampler also
// prints its CPU per second of audio (goal: at most 3 ms) and its time as a
// multiple of speexdsp's resampler doing the same two-channel buffers.

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include "norvalis/app/audio/band_limited_sinc_resampler.hpp"
#include "norvalis/app/audio/microphone_tap_pipeline.hpp"

namespace app = norvalis::app;
namespace ports = norvalis::app::ports;

namespace {

constexpr std::size_t kFrames = 1024;
constexpr double kInputRate = 48000;
constexpr int kBuffers = 470;  // about ten seconds of input

// Speech-like input: two tones and a little noise, both channels slightly apart.
const std::vector<std::vector<float>>& stereoBuffers() {
    // Built once, on the first call. Each benchmark makes its call ahead of the timed loop, so the
    // synthesis is not measured and the inputs are identical.
    static const std::vector<std::vector<float>> buffers = [] {
        std::vector<std::vector<float>> out(kBuffers, std::vector<float>(2 * kFrames));
        std::uint32_t noise = 12345;
        for (int b = 0; b < kBuffers; ++b) {
            for (std::size_t f = 0; f < kFrames; ++f) {
                // Counting frames across buffers keeps the tones continuous at the boundaries:
                // buffer 1 starts at frame 1024.
                const double t = static_cast<double>(b * kFrames + f) / kInputRate;
                noise = noise * 1664525u + 1013904223u;
                // The shift leaves 24 bits, and dividing by 2^24 puts them in [0, 1), so n stays
                // within 0.005 of zero and v within 0.305, well inside full scale. The fixed seed
                // and wrapping unsigned arithmetic give the same noise on each run.
                const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.01;
                const double v = 0.2 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1700 * t) + n;
                out[b][2 * f] = static_cast<float>(v);
                out[b][2 * f + 1] = static_cast<float>(0.9 * v);
            }
        }
        return out;
    }();
    return buffers;
}

// 470 buffers of 1024 frames are 481280 frames, about 10.03 s at 48 kHz.
double audioSeconds() { return static_cast<double>(kBuffers * kFrames) / kInputRate; }

std::map<std::string, double>& realTimeMultiples() {
    static std::map<std::string, double> multiples;
    return multiples;
}

// The lowest CPU milliseconds per second of audio seen for each benchmark.
std::map<std::string, double>& cpuPerAudioSecond() {
    static std::map<std::string, double> costs;
    return costs;
}

void BM_MicrophoneConversion(benchmark::State& state) {
    const auto& buffers = stereoBuffers();
    for (auto _ : state) {
        // A new pipeline per pass keeps the state of one pass out of the next; building it is part
        // of the measured time.
        app::audio::MicrophoneTapPipeline pipeline(app::audio::MicrophoneConverter::make({kInputRate, 2}, 24000),
                                                   app::audio::InputConditioner({}, 24000), true);
        std::size_t samples = 0;
        for (const auto& buffer : buffers) {
            const auto chunk = pipeline.chunkFor(ports::AudioTapBuffer{buffer, kFrames, {kInputRate, 2}});
            if (chunk) samples += chunk->size() / 2;
        }
        benchmark::DoNotOptimize(samples);
    }
}
// The millisecond unit is part of the reporter's arithmetic, so another unit here would scale its
// figures wrongly.
BENCHMARK(BM_MicrophoneConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeexResamplerAlone(benchmark::State& state) {
    const auto& buffers = stereoBuffers();
    std::vector<float> out(2 * kFrames);
    for (auto _ : state) {
        int error = 0;
        SpeexResamplerState* resampler = speex_resampler_init(2, static_cast<spx_uint32_t>(kInputRate), 24000,
                                                              SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
        std::size_t frames = 0;
        for (const auto& buffer : buffers) {
            // Both counts are frames per channel, and the call overwrites them with what it used
            // and made, so they are set again for each buffer. At half the rate about 512 frames
            // come out, and there is room for 1024.
            spx_uint32_t in = kFrames;
            spx_uint32_t produced = kFrames;
            speex_resampler_process_interleaved_float(resampler, buffer.data(), &in, out.data(), &produced);
            frames += produced;
        }
        speex_resampler_destroy(resampler);
        benchmark::DoNotOptimize(frames);
    }
}
BENCHMARK(BM_SpeexResamplerAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BandLimitedSincResampler(benchmark::State& state) {
    const auto& buffers = stereoBuffers();
    std::vector<std::vector<float>> mono(buffers.size(), std::vector<float>(kFrames));
    for (std::size_t b = 0; b < buffers.size(); ++b) {
        // Takes the left channel only, ahead of the timed loop, so the copying is not measured.
        for (std::size_t f = 0; f < kFrames; ++f) mono[b][f] = buffers[b][2 * f];
    }
    for (auto _ : state) {
        app::audio::BandLimitedSincResampler resampler(24000);
        resampler.inputRate = kInputRate;
        resampler.reset();
        std::size_t samples = 0;
        for (const auto& chunk : mono) samples += resampler.process(chunk).size();
        // Collects the output still held back after the last chunk, so a pass covers the whole
        // input.
        samples += resampler.flush().size();
        benchmark::DoNotOptimize(samples);
    }
}
BENCHMARK(BM_BandLimitedSincResampler)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the fastest run of each benchmark, as a multiple of real time.
class MultipleReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.iterations == 0) continue;
            // For example, a pass of 20 ms gives 10.03 / 0.020, about 501x, just over the goal of
            // 500x.
            const double seconds = run.GetAdjustedRealTime() / 1000.0;  // milliseconds per pass
            if (seconds <= 0) continue;
            const double multiple = audioSeconds() / seconds;
            auto& kept = realTimeMultiples()[run.benchmark_name()];
            kept = std::max(kept, multiple);
            // Milliseconds of CPU per pass over seconds of audio: 30 ms / 10.03 s is about 2.99,
            // just within the 3 ms goal.
            const double cpuMs = run.GetAdjustedCPUTime() / audioSeconds();
            // emplace stores the first cost as it is; starting from the zero that operator[]
            // creates would hold the minimum at 0. The multiple above can start from zero because
            // it takes a maximum.
            auto [cost, fresh] = cpuPerAudioSecond().emplace(run.benchmark_name(), cpuMs);
            if (!fresh) cost->second = std::min(cost->second, cpuMs);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MultipleReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& multiples = realTimeMultiples();
    // Names are matched by prefix because UseRealTime adds a suffix to them. The map is sorted, so
    // a plain name is found before longer ones that begin with it. A benchmark that did not run,
    // for instance under a filter, gives 0.
    const auto findIn = [](const std::map<std::string, double>& table, const std::string& prefix) {
        for (const auto& [name, value] : table) {
            if (name.rfind(prefix, 0) == 0) return value;
        }
        return 0.0;
    };
    const auto find = [&](const std::string& prefix) { return findIn(multiples, prefix); };
    const double conversion = find("BM_MicrophoneConversion");
    const double speex = find("BM_SpeexResamplerAlone");
    const double sinc = find("BM_BandLimitedSincResampler");
    std::printf(
        "\nmicrophone conversion of 48 kHz stereo 1024-frame buffers (channel mean, soxr, conditioner, PCM16):\n");
    std::printf("  %.0fx real time (goal: >= 500x)\n", conversion);
    std::printf("  speexdsp resampler alone on the same buffers: %.0fx real time\n", speex);
    // Multiples are speeds, so the time ratio is their inverse: speexdsp at 4000x against a
    // conversion at 1000x means the conversion takes 4.00 times as long.
    if (speex > 0) std::printf("  time ratio conversion / speexdsp resampler: %.2f\n", speex / conversion);
    std::printf("band-limited sinc resampler, 48 -> 24 kHz mono: %.0fx real time\n", sinc);
    const double sincCpu = findIn(cpuPerAudioSecond(), "BM_BandLimitedSincResampler");
    const double speexCpu = findIn(cpuPerAudioSecond(), "BM_SpeexResamplerAlone");
    std::printf("  %.2f ms CPU per second of audio (goal: <= 3 ms)\n", sincCpu);
    if (speexCpu > 0) {
        std::printf("  speexdsp resampler, two channels, same input: %.2f ms CPU per second of audio\n", speexCpu);
        // These are costs, so they divide directly. One sinc channel is set against two speexdsp
        // channels: 1.00 means the single channel costs as much as both.
        std::printf("  time ratio sinc resampler / speexdsp two channels: %.2f\n", sincCpu / speexCpu);
    }
    benchmark::Shutdown();
    return 0;
}
