// The program at rest: started headless on a private home (not signed in,
// nothing recording), and once its control socket answers a companion's
// handshake, every thread's CPU time and context switches over a window of
// 60 s (NORVALIS_IDLE_SECONDS another length), read from /proc. Prints, per
// thread name, the threads' CPU time as a share of one core and each
// thread's wake-ups per second (its voluntary context switches: one per
// sleep ended), then the totals against the goals: at most 0.1 % of a core,
// and no thread waking more than once a second. At rest the maintenance pass
// runs once a second, so the CPU per second is the CPU per pass: printed per
// thread name and in all, beside the floor the threading sets, the same hops
// with no work in them (bench/hop_floor.hpp) timed in this process over the
// same window.
//
// NORVALIS_BENCH_PROGRAM names another build of the program to measure;
// DISPLAY and PULSE_SERVER, when set, give it a display (it then starts with
// its windows) and a sound server (bench/program_under_test.hpp).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "hop_floor.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "program_under_test.hpp"

namespace bench = norvalis::bench;

namespace {

constexpr double kCpuGoalPercent = 0.1;
constexpr double kWakeGoalPerSecond = 1.0;

struct NameRow {
    int threads = 0;
    double cpuSeconds = 0;
    double mostWakeups = 0;  // of its threads, the one that woke most
};

struct Window {
    double seconds = 0;
    std::map<std::string, NameRow> names;
    int came = 0;
    int went = 0;
    // The no-work floor's CPU over the same window, by thread name.
    std::map<std::string, double> floorCpuSeconds;
    int floorPasses = 0;
} window;

void BM_IdleProgram(benchmark::State& state) {
    const char* length = std::getenv("NORVALIS_IDLE_SECONDS");
    const int seconds = length != nullptr && std::atoi(length) > 0 ? std::atoi(length) : 60;
    for (auto _ : state) {
        bench::ProgramUnderTest program(bench::programPath(VELMORA_NORVALIS_EXECUTABLE));
        if (!program.waitUntilAnswering(
                norvalis::app::companion_contract::companion_control_v2_contract::capabilities(),
                std::chrono::seconds(60))) {
            std::fprintf(stderr, "the program did not answer:\n%s\n", program.standardError().c_str());
            state.SkipWithError("the program did not answer");
            return;
        }
        bench::HopFloor floor;
        const auto floorBefore = bench::HopFloor::cpuByName();
        const auto before = bench::threadCounters(program.pid());
        const auto began = std::chrono::steady_clock::now();
        // The floor's passes take the window's length.
        floor.runPasses(seconds, std::chrono::milliseconds(1000));
        const auto after = bench::threadCounters(program.pid());
        for (const auto& [name, cpu] : bench::HopFloor::cpuByName()) {
            const auto then = floorBefore.find(name);
            window.floorCpuSeconds[name] = cpu - (then == floorBefore.end() ? 0.0 : then->second);
        }
        window.floorPasses = seconds;
        window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        for (const auto& [tid, now] : after) {
            // A thread started during the window counts from its start.
            const auto then = before.find(tid);
            const bench::ThreadCounters start = then == before.end() ? bench::ThreadCounters{} : then->second;
            if (then == before.end()) ++window.came;
            NameRow& row = window.names[now.name];
            row.threads += 1;
            row.cpuSeconds += now.cpuSeconds - start.cpuSeconds;
            const double wakeups =
                static_cast<double>(now.voluntarySwitches - start.voluntarySwitches) / window.seconds;
            row.mostWakeups = std::max(row.mostWakeups, wakeups);
        }
        for (const auto& [tid, then] : before) {
            if (!after.contains(tid)) ++window.went;
        }
        state.SetIterationTime(window.seconds);
    }
}
BENCHMARK(BM_IdleProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (window.seconds <= 0) return 0;
    std::printf("\nthe idle program over %.0f s, by thread name:\n", window.seconds);
    std::printf("  %-16s %7s %12s %14s %22s\n", "thread", "threads", "CPU % core", "ms CPU/pass",
                "wake-ups/s (busiest)");
    double cpu = 0;
    double most = 0;
    std::string busiest;
    // One pass a second at rest.
    const double passes = window.seconds;
    for (const auto& [name, row] : window.names) {
        const double percent = row.cpuSeconds / window.seconds * 100;
        std::printf("  %-16s %7d %12.4f %14.3f %22.2f\n", name.c_str(), row.threads, percent,
                    row.cpuSeconds * 1000 / passes, row.mostWakeups);
        cpu += percent;
        if (row.mostWakeups > most) {
            most = row.mostWakeups;
            busiest = name;
        }
    }
    if (window.came != 0 || window.went != 0) {
        std::printf("  (%d threads started and %d ended during the window)\n", window.came, window.went);
    }
    std::printf("total CPU: %.4f %% of a core = %.2fx the goal of %.1f %%\n", cpu, cpu / kCpuGoalPercent,
                kCpuGoalPercent);
    const double perPass = cpu / 100 * 1000;  // ms of CPU per second, one pass a second
    std::printf("CPU per maintenance pass, all threads: %.3f ms (goal <= 1 ms)\n", perPass);
    if (window.floorPasses > 0) {
        double floorTotal = 0;
        std::printf("the no-work floor of the same hops (%d passes):", window.floorPasses);
        for (const auto& [name, seconds] : window.floorCpuSeconds) {
            std::printf(" %s %.3f ms;", name.c_str(), seconds * 1000 / window.floorPasses);
            floorTotal += seconds;
        }
        floorTotal = floorTotal * 1000 / window.floorPasses;
        std::printf(" all %.3f ms per pass; program / floor %.1fx\n", floorTotal,
                    floorTotal > 0 ? perPass / floorTotal : 0.0);
    }
    std::printf("busiest thread: %s, %.2f wake-ups/s = %.2fx the goal of %.0f/s\n", busiest.c_str(), most,
                most / kWakeGoalPerSecond, kWakeGoalPerSecond);
    return 0;
}
