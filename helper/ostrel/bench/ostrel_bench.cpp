// ostrel's two speed goals:
// - hand-off latency: from the enqueue of a callback to its PCM being
//   written, at the real cadence (48 kHz stereo, 20 ms callbacks), with the
//   writer's sleep and wake wired as the streaming session wires them (the
//   writer sleeps as its back-off says; the IO layer wakes it after each
//   cycle when that sleep would end later than the slack); goal p99 at most
//   5 ms;
// - CPU per second of audio of `ostrel --stream`, run beside `parec` on the
//   same monitor while 60 s of tone play, each whole process from its start
//   to its exit; goal at most 1.2 times parec's.
// The second needs pulseaudio, paplay and parec; it starts its own private
// daemon with the test peer's script. Beside the whole processes' CPU it
// prints, over the playing time, the CPU of ostrel's two busy threads: the
// libpulse mainloop, which does what parec's one thread does, and the writer,
// which wakes once per IO cycle to write it out.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "handoff.hpp"
#include "thread_counters.hpp"
#include "writer_wake.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t nowNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void HandoffLatency(benchmark::State& state) {
    constexpr int kCallbacks = 500;
    constexpr std::size_t kFrames = 960;
    std::vector<double> latencies;
    latencies.reserve(kCallbacks);
    std::mutex mutex;
    for (auto _ : state) {
        ostrel::AudioFrameHandoff::Options options;
        options.format = ostrel::TapStreamFormat{48000, 2, 8, true};
        options.minimumFrames = 128;
        options.maxFrames = 4096;
        options.queueCapacity = 256;
        options.pcmWriter = [](const std::uint8_t*, std::size_t) {};
        options.frameObserver = [&](std::int64_t, const ostrel::AudioTimeStamp& stamp) {
            std::lock_guard lock(mutex);
            latencies.push_back(static_cast<double>(nowNanoseconds() - stamp.hostTime) / 1e6);
        };
        options.diagnostics = [](std::string_view, bool) {};
        auto wake = std::make_shared<ostrel::WriterWake>(ostrel::kStreamWriterWakeSlack);
        options.pollSleeper = [wake](std::uint32_t micros) { wake->sleep(micros); };
        auto handoff = ostrel::AudioFrameHandoff::make(std::move(options));
        handoff->start();
        std::vector<float> samples(kFrames * 2);
        for (std::size_t i = 0; i < kFrames; ++i) {
            samples[2 * i] = samples[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * i / 48.0));
        }
        auto next = Clock::now();
        for (int i = 0; i < kCallbacks; ++i) {
            std::this_thread::sleep_until(next);
            next += 20ms;
            ostrel::AudioBufferListStorage<1> list;
            list.buffers[0] = ostrel::AudioBuffer{2, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
            ostrel::AudioTimeStamp stamp{};
            stamp.sampleTime = static_cast<double>(i) * kFrames;
            stamp.hostTime = nowNanoseconds();
            stamp.flags = ostrel::kTimeStampSampleTimeValid | ostrel::kTimeStampHostTimeValid;
            norvalis_system_audio_realtime_enqueue(handoff->realtimeContext(), &stamp, list.list(), &stamp, list.list(),
                                                   &stamp);
            wake->wake();
        }
        handoff->stopAccepting();
        wake->wake();
        handoff->finished.acquire();
        state.SetIterationTime(kCallbacks * 0.02);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies.back();
    state.counters["p99_over_goal_5ms"] = at(0.99) / 5.0;
}
BENCHMARK(HandoffLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

pid_t spawn(const std::vector<std::string>& argv, const std::string& outPath) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// CPU seconds (user + system) of a child that is stopped with SIGTERM.
double stopAndMeasure(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void writeTone(const std::string& path, double seconds) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << u32(36 + frames * 4) << "WAVE"
        << "fmt " << u32(16) << u16(1) << u16(2) << u32(rate) << u32(rate * 4) << u16(4) << u16(16) << "data"
        << u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample =
            static_cast<std::int16_t>(std::lround(8192 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate)));
        out.write(reinterpret_cast<const char*>(&sample), 2);
        out.write(reinterpret_cast<const char*>(&sample), 2);
    }
}

void StreamCpuBesideParec(benchmark::State& state) {
    constexpr double kSeconds = 60;
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string peer = std::string(NORVALIS_SOURCE_DIR) + "/app/testing/testing/peer-pulse.sh";
    if (std::system((peer + " start " + dir + " >/dev/null 2>&1").c_str()) != 0) {
        state.SkipWithError("the PulseAudio peer did not start");
        return;
    }
    ::setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
    writeTone(dir + "/tone.wav", kSeconds);

    double ostrelCpu = 0, parecCpu = 0;
    double mainloopCpu = 0, writerCpu = 0, parecPlayingCpu = 0, writerWakes = 0;
    const auto threadCpu = [](pid_t pid, const char* name) {
        double seconds = 0;
        for (const auto& [tid, counters] : norvalis::bench::threadCounters(pid)) {
            if (name == nullptr || counters.name.starts_with(name)) seconds += counters.cpuSeconds;
        }
        return seconds;
    };
    const auto threadWakes = [](pid_t pid, const char* name) {
        std::uint64_t wakes = 0;
        for (const auto& [tid, counters] : norvalis::bench::threadCounters(pid)) {
            if (counters.name.starts_with(name)) wakes += counters.voluntarySwitches;
        }
        return static_cast<double>(wakes);
    };
    for (auto _ : state) {
        const pid_t ostrel = spawn({OSTREL_PATH, "--stream"}, dir + "/ostrel.pcm");
        // parec asks for the fragments ostrel asks for.
        const pid_t parec = spawn({"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                   "--latency-msec=20", "--device=nv_speakers.monitor"},
                                  dir + "/parec.pcm");
        std::this_thread::sleep_for(500ms);
        const auto started = Clock::now();
        const double mainloopBefore = threadCpu(ostrel, "threaded-ml");
        const double writerBefore = threadCpu(ostrel, "NorvalisSystem");
        const double wakesBefore = threadWakes(ostrel, "NorvalisSystem");
        const double parecBefore = threadCpu(parec, nullptr);
        const pid_t player = spawn({"/usr/bin/paplay", dir + "/tone.wav"}, "/dev/null");
        int status = 0;
        ::waitpid(player, &status, 0);
        mainloopCpu = threadCpu(ostrel, "threaded-ml") - mainloopBefore;
        writerCpu = threadCpu(ostrel, "NorvalisSystem") - writerBefore;
        writerWakes = threadWakes(ostrel, "NorvalisSystem") - wakesBefore;
        parecPlayingCpu = threadCpu(parec, nullptr) - parecBefore;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        ostrelCpu = stopAndMeasure(ostrel);
        parecCpu = stopAndMeasure(parec);
    }
    std::system((peer + " stop " + dir + " >/dev/null 2>&1; rm -rf " + dir).c_str());
    const double seconds = kSeconds + 0.5;
    state.counters["ostrel_cpu_ms_per_audio_s"] = ostrelCpu * 1000 / seconds;
    state.counters["parec_cpu_ms_per_audio_s"] = parecCpu * 1000 / seconds;
    state.counters["ostrel_over_parec"] = parecCpu > 0 ? ostrelCpu / parecCpu : 0;
    state.counters["ostrel_over_parec_goal_1.2"] = parecCpu > 0 ? ostrelCpu / parecCpu / 1.2 : 0;
    state.counters["playing_mainloop_ms_per_audio_s"] = mainloopCpu * 1000 / kSeconds;
    state.counters["playing_writer_ms_per_audio_s"] = writerCpu * 1000 / kSeconds;
    state.counters["playing_writer_wakes_per_audio_s"] = writerWakes / kSeconds;
    state.counters["playing_parec_ms_per_audio_s"] = parecPlayingCpu * 1000 / kSeconds;
    state.counters["playing_mainloop_over_parec"] = parecPlayingCpu > 0 ? mainloopCpu / parecPlayingCpu : 0;
}
// parec's own cost swings with where the scheduler puts it (kept on one core
// it costs about 1.2 ms less per audio second than when it moves), so one
// pairing is not the comparison: a run is three, and its figure the median
// the aggregate rows print.
BENCHMARK(StreamCpuBesideParec)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
