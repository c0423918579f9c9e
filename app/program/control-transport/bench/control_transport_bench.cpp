// Companion requests against the built program itself, started headless on a
// private home (bench/program_under_test.hpp), so that the host's work counts:
//   - round trip: one negotiated companion asks "companion.getState" again and
//     again and reads each answer; beside it, in the same run, a bare
//     length-prefixed echo over an AF_UNIX socket with messages of the same
//     size. Prints p50 and p99 of both, the ratios (goals: p99 below 1 ms,
//     p50 at most 3x the echo's), the program's CPU time per request across
//     all its threads and by thread name, and its threads' wake-ups per
//     request (each hop from one thread to another wakes the one it lands
//     on); beside them the floor the threading sets: the same hops with no
//     work in them (bench/hop_floor.hpp), its latency and CPU per request
//     (goal: the program's CPU at most 2x the floor's).
//   - 64 companions connecting at once: each connects, negotiates and asks
//     once; prints how many got their answer, how many a JSON-RPC error they
//     can back off from, and how many were dropped without a word (goal 0).
//
// The core keeps every answer for replay for 5 s, at most 128 of them, and
// refuses requests beyond that, so the round trips are paced (one every
// 45 ms) and the 64 companions come after that window has passed.
//
// NORVALIS_BENCH_PROGRAM names another build of the program to measure.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "hop_floor.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "program_under_test.hpp"

namespace bench = norvalis::bench;

namespace {

constexpr std::chrono::milliseconds kPace{45};
constexpr std::chrono::milliseconds kReplayWindow{5500};
constexpr int kCompanionsAtOnce = 64;

std::unique_ptr<bench::ProgramUnderTest> theProgram;
bool programFailed = false;

bench::ProgramUnderTest* program() {
    if (!theProgram && !programFailed) {
        theProgram = std::make_unique<bench::ProgramUnderTest>(bench::programPath(VELMORA_NORVALIS_EXECUTABLE));
        if (!theProgram->waitUntilAnswering(
                norvalis::app::companion_contract::companion_control_v2_contract::capabilities(),
                std::chrono::seconds(60))) {
            std::fprintf(stderr, "the program did not answer:\n%s\n", theProgram->standardError().c_str());
            theProgram.reset();
            programFailed = true;
        }
    }
    return theProgram.get();
}

double percentile(std::vector<double> samples, std::size_t percent) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
}

std::vector<double> programSamples;
std::vector<double> echoSamples;
double cpuPerRequestMillis = 0;
std::map<std::string, double> cpuPerRequestByName;  // ms, by thread name
std::vector<double> floorSamples;
std::map<std::string, double> floorCpuPerRequest;  // ms, by thread name
std::map<std::string, double> wakeupsPerRequest;   // by thread name
std::map<std::string, int> atOnce;                 // "result", "error: <kind>", "dropped"

void BM_ProgramRoundTrip(benchmark::State& state) {
    auto* running = program();
    if (running == nullptr) {
        state.SkipWithError("the program did not answer");
        return;
    }
    bench::Companion companion(running->endpoint(), running->epoch(), "bench-round-trip");
    if (companion.initialize(norvalis::app::companion_contract::companion_control_v2_contract::capabilities()) !=
        bench::Answer::result) {
        state.SkipWithError("the handshake failed");
        return;
    }
    const auto countersBefore = bench::threadCounters(running->pid());
    std::size_t requests = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kPace);
        const auto begin = std::chrono::steady_clock::now();
        const auto answer = companion.getState();
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (answer != bench::Answer::result) {
            state.SkipWithError(("a request was not answered: " + companion.lastErrorKind()).c_str());
            return;
        }
        ++requests;
        state.SetIterationTime(elapsed);
        programSamples.push_back(elapsed * 1000);
    }
    // At rest between the paced requests the program costs next to nothing,
    // so this is the requests' own CPU time.
    const auto countersAfter = bench::threadCounters(running->pid());
    if (requests == 0) return;
    const double cpuBefore = bench::totalCpuSeconds(countersBefore);
    const double cpuAfter = bench::totalCpuSeconds(countersAfter);
    cpuPerRequestMillis = (cpuAfter - cpuBefore) * 1000 / static_cast<double>(requests);
    for (const auto& [tid, now] : countersAfter) {
        const auto then = countersBefore.find(tid);
        const double before = then == countersBefore.end() ? 0 : then->second.cpuSeconds;
        cpuPerRequestByName[now.name] += (now.cpuSeconds - before) * 1000 / static_cast<double>(requests);
    }
    // Each thread hop of a request wakes the thread it lands on: its
    // voluntary switches count the hops.
    for (const auto& [tid, now] : countersAfter) {
        const auto then = countersBefore.find(tid);
        const std::uint64_t before = then == countersBefore.end() ? 0 : then->second.voluntarySwitches;
        wakeupsPerRequest[now.name] +=
            static_cast<double>(now.voluntarySwitches - before) / static_cast<double>(requests);
    }
}
BENCHMARK(BM_ProgramRoundTrip)->UseManualTime()->Iterations(300);

// The peer: a bare length-prefixed echo over an AF_UNIX stream socket, with
// messages the size of a request.
void BM_EchoRoundTrip(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread echo([descriptor = pair[1]] {
        while (auto message = bench::readFrame(descriptor)) {
            if (!bench::sendAll(descriptor, bench::framed(*message))) break;
        }
    });
    const std::string request = bench::framed(std::string(300, 'q'));
    for (auto _ : state) {
        std::this_thread::sleep_for(kPace);
        const auto begin = std::chrono::steady_clock::now();
        bench::sendAll(pair[0], request);
        const auto echoed = bench::readFrame(pair[0]);
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        benchmark::DoNotOptimize(echoed);
        state.SetIterationTime(elapsed);
        echoSamples.push_back(elapsed * 1000);
    }
    ::shutdown(pair[0], SHUT_RDWR);
    ::close(pair[0]);
    echo.join();
    ::close(pair[1]);
}
BENCHMARK(BM_EchoRoundTrip)->UseManualTime()->Iterations(300);

// The floor: the program's hops with no work, answering the same messages.
void BM_FloorRoundTrip(benchmark::State& state) {
    bench::HopFloor floor;
    const int descriptor = floor.serve();
    if (descriptor < 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const std::string request = bench::framed(std::string(300, 'q'));
    const auto before = bench::HopFloor::cpuByName();
    std::size_t requests = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kPace);
        const auto begin = std::chrono::steady_clock::now();
        bench::sendAll(descriptor, request);
        const auto answered = bench::readFrame(descriptor);
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        benchmark::DoNotOptimize(answered);
        ++requests;
        state.SetIterationTime(elapsed);
        floorSamples.push_back(elapsed * 1000);
    }
    for (const auto& [name, cpu] : bench::HopFloor::cpuByName()) {
        const auto then = before.find(name);
        floorCpuPerRequest[name] =
            (cpu - (then == before.end() ? 0.0 : then->second)) * 1000 / static_cast<double>(requests);
    }
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
}
BENCHMARK(BM_FloorRoundTrip)->UseManualTime()->Iterations(300);

// 64 companions at once: connect, negotiate, one request.
void BM_CompanionsAtOnce(benchmark::State& state) {
    auto* running = program();
    if (running == nullptr) {
        state.SkipWithError("the program did not answer");
        return;
    }
    std::this_thread::sleep_for(kReplayWindow);
    for (auto _ : state) {
        std::vector<std::string> outcomes(kCompanionsAtOnce);
        std::atomic<int> ready{0};
        std::vector<std::thread> companions;
        for (int i = 0; i < kCompanionsAtOnce; ++i) {
            companions.emplace_back([&, i] {
                bench::Companion companion(running->endpoint(), running->epoch(), "at-once-" + std::to_string(i));
                // Everyone connected before anyone speaks.
                ++ready;
                while (ready.load() < kCompanionsAtOnce) std::this_thread::yield();
                auto answer = companion.initialize(
                    norvalis::app::companion_contract::companion_control_v2_contract::capabilities());
                if (answer == bench::Answer::result) answer = companion.getState();
                const std::string reason =
                    companion.lastErrorReason().empty() ? "" : " (" + companion.lastErrorReason() + ")";
                outcomes[i] = answer == bench::Answer::result  ? "answered"
                              : answer == bench::Answer::error ? "error " + companion.lastErrorKind() + reason
                                                               : "dropped";
            });
        }
        for (auto& companion : companions) companion.join();
        for (const auto& outcome : outcomes) ++atOnce[outcome];
    }
}
BENCHMARK(BM_CompanionsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theProgram.reset();
    if (!programSamples.empty() && !echoSamples.empty()) {
        const double p50 = percentile(programSamples, 50);
        const double p99 = percentile(programSamples, 99);
        const double echo50 = percentile(echoSamples, 50);
        const double echo99 = percentile(echoSamples, 99);
        std::printf("\ncompanion.getState on the program: p50 %.3f ms, p99 %.3f ms (goal p99 < 1 ms)\n", p50, p99);
        std::printf("bare AF_UNIX echo:                 p50 %.3f ms, p99 %.3f ms\n", echo50, echo99);
        std::printf("ratio program / echo: p50 %.2fx (goal <= 3x), p99 %.2fx\n", p50 / echo50, p99 / echo99);
        std::printf("program CPU per request, all threads: %.3f ms (", cpuPerRequestMillis);
        for (const auto& [name, millis] : cpuPerRequestByName) {
            if (millis >= 0.001) std::printf(" %s %.3f;", name.c_str(), millis);
        }
        std::printf(" )\n");
        if (!floorSamples.empty()) {
            double floorCpu = 0;
            std::printf("no-work floor of the same hops: p50 %.3f ms, p99 %.3f ms; CPU per request (",
                        percentile(floorSamples, 50), percentile(floorSamples, 99));
            for (const auto& [name, millis] : floorCpuPerRequest) {
                std::printf(" %s %.3f;", name.c_str(), millis);
                floorCpu += millis;
            }
            std::printf(" ) all %.3f ms\n", floorCpu);
            std::printf("ratio program / floor: CPU per request %.2fx (goal <= 2x), p50 %.2fx\n",
                        floorCpu > 0 ? cpuPerRequestMillis / floorCpu : 0.0, p50 / percentile(floorSamples, 50));
        }
        double wakeups = 0;
        std::string byName;
        for (const auto& [name, count] : wakeupsPerRequest) {
            wakeups += count;
            if (count >= 0.05) byName += " " + name + " " + std::to_string(count).substr(0, 4) + ";";
        }
        std::printf("program thread wake-ups per request: %.2f (%s )\n", wakeups, byName.c_str());
    }
    if (!atOnce.empty()) {
        std::printf("%d companions at once:", kCompanionsAtOnce);
        for (const auto& [outcome, count] : atOnce) std::printf(" %s %d;", outcome.c_str(), count);
        std::printf(" (goal: dropped 0)\n");
    }
    return 0;
}
