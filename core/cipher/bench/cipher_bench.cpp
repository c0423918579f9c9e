// The encrypted layer against its peers on one workload (workload.hpp):
//
//   plain           SQLite through the layer's VFS, no key, 4096-byte pages
//   codec           the layer with SQLCipher 4's parameters (4096-byte pages)
//   codec-v3        the layer with SQLCipher 3's parameters (1024-byte pages)
//   sqlcipher-3.4   the packaged SQLCipher 3.4 (1024-byte pages), run by the
//                   peer process core-cipher-sqlcipher-peer beside this one
//
// all in WAL mode with synchronous FULL. The engines' repetitions are
// interleaved so that a change of machine load spreads over all of them. At
// the end it prints, per phase, the median times and the ratios codec/plain
// and codec-v3/sqlcipher-3.4, each against its goal where one is set (the
// scan against plain SQLite, the point reads against SQLCipher 3.4).

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "norvalis/cipher/cipher.hpp"
#include "workload.hpp"

namespace {

namespace fs = std::filesystem;
using norvalis::cipher::CipherParams;
using norvalis::cipher::Connection;
using norvalis::cipher::bench::Phases;

constexpr const char* kPeerName = "core-cipher-sqlcipher-peer";
// Each repetition runs a single iteration on a fresh database, so an engine that completes adds
// five entries to g_results.
constexpr int kRepetitions = 5;

// Keyed by engine name and filled by record. The names passed to print_ratios in main must match
// those given to record exactly, because operator[] quietly creates an empty entry for an unknown
// name.
std::map<std::string, std::vector<Phases>> g_results;

// A scratch directory per run, removed afterwards.
class Scratch {
public:
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real directory name afterwards.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-cipher-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string database() const { return (dir_ / "db").string(); }

private:
    fs::path dir_;
};

// Opens, keys and runs one in-process engine. Without params no key is set and the layer passes
// the pages through as they are. Opening and keying stay out of the reported phases, since
// run_workload takes its own timestamps.
Phases run_in_process(const std::string& path, const std::optional<CipherParams>& params) {
    auto opened = norvalis::cipher::open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) std::abort();
    Connection db = std::move(*opened);
    if (params) {
        norvalis::support::SecretBytes key(norvalis::cipher::kKeySize);
        if (!norvalis::support::random_bytes(key.span()) ||
            !norvalis::cipher::set_key(db.get(), "main", key, *params)) {
            std::abort();
        }
    }
    // Switching to WAL reads the database, so this has to come after set_key.
    norvalis::cipher::bench::exec(db.get(), "PRAGMA journal_mode = WAL");
    return norvalis::cipher::bench::run_workload(db.get());
}

// The peer is looked for in the directory of the running executable, whatever the working
// directory is.
fs::path peer_path() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path() / kPeerName;
}

// Runs the workload in the SQLCipher peer and reads its three phase times.
std::optional<Phases> run_peer(const std::string& path) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const std::string peer = peer_path().string();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    // The child turns the pipe into its stdout and becomes the peer. If execl returns, _exit
    // leaves without running the parent's exit handlers or flushing its copied stdio buffers, and
    // status 127 makes the parent return nullopt.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(peer.c_str(), peer.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now; otherwise read would never report end of
    // file. Output is drained before waitpid, so a child blocked on a full pipe cannot hang both
    // processes.
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Phases phases;
    // A result counts only after a normal exit with status 0 and three parsed numbers. Their
    // order, insert, scan, point, must stay that of the peer's printf: "800.000 95.500 120.250"
    // gives scan_ms 95.5.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %lf %lf", &phases.insert_ms, &phases.scan_ms, &phases.point_ms) != 3) {
        return std::nullopt;
    }
    return phases;
}

// Manual time is given in seconds while the phases are in milliseconds: 800 + 80 + 120 ms is
// reported as 1.0 s. The phases are also kept in g_results for the ratio tables.
void record(benchmark::State& state, const std::string& engine, const Phases& phases) {
    state.SetIterationTime((phases.insert_ms + phases.scan_ms + phases.point_ms) / 1000.0);
    state.counters["insert_ms"] = phases.insert_ms;
    state.counters["scan_ms"] = phases.scan_ms;
    state.counters["point_ms"] = phases.point_ms;
    g_results[engine].push_back(phases);
}

void BM_InProcess(benchmark::State& state, const char* engine, std::optional<CipherParams> params) {
    for (auto _ : state) {
        // Scratch outlives the connection, which run_in_process closes before it returns, so the
        // files are no longer open when the directory is removed.
        Scratch scratch;
        record(state, engine, run_in_process(scratch.database(), params));
    }
}

void BM_SqlCipher(benchmark::State& state) {
    // Without the peer, no "sqlcipher-3.4" results are recorded and print_ratios leaves out the
    // table that needs them.
    if (!fs::exists(peer_path())) {
        state.SkipWithError("core-cipher-sqlcipher-peer was not built (libsqlcipher-dev missing)");
        return;
    }
    for (auto _ : state) {
        Scratch scratch;
        const auto phases = run_peer(scratch.database());
        if (!phases) {
            state.SkipWithError("the SQLCipher peer failed");
            return;
        }
        record(state, "sqlcipher-3.4", *phases);
    }
}

// UseManualTime makes the time set in record the reported one, so creating the scratch directory,
// opening and closing are not counted.
BENCHMARK_CAPTURE(BM_InProcess, plain, "plain", std::nullopt)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_InProcess, codec, "codec", norvalis::cipher::sqlcipher4_params())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_InProcess, codec_v3, "codec-v3", norvalis::cipher::sqlcipher3_params())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime();
BENCHMARK(BM_SqlCipher)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions)->UseManualTime();

// Takes a copy because sorting reorders it. An even count averages the two middle values: {4, 1,
// 3, 2} sorts to 1, 2, 3, 4 and gives 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The member pointer selects the phase, so one function serves all three.
double median_of(const std::string& engine, double Phases::*phase) {
    std::vector<double> values;
    for (const Phases& p : g_results[engine]) values.push_back(p.*phase);
    return median(std::move(values));
}

// Ratio goals per phase (0: none).
struct Goals {
    // Upper bounds on our time divided by the baseline's: 1.8 allows up to 1.8 times the baseline.
    double insert = 0;
    double scan = 0;
    double point = 0;
    double total = 0;
};

void print_row(const char* name, double theirs, double ours, double goal) {
    // A baseline of zero gives ratio 0 instead of a division by zero. The goal is compared with
    // the unrounded ratio, so 1.804 against 1.80 prints as 1.80x and still counts as not met.
    const double ratio = theirs > 0 ? ours / theirs : 0.0;
    std::printf("  %-7s %10.1f ms %10.1f ms %6.2fx", name, theirs, ours, ratio);
    if (goal > 0) std::printf("  at most %.2fx: %s", goal, ratio <= goal ? "met" : "NOT met");
    std::printf("\n");
}

void print_ratios(const char* title, const std::string& mine, const std::string& peer, const Goals& goals) {
    // Either engine may have no runs, for instance when a benchmark filter left it out or the peer
    // was skipped.
    if (g_results[mine].empty() || g_results[peer].empty()) return;
    std::printf("\n%s (medians of %zu and %zu runs)\n", title, g_results[mine].size(), g_results[peer].size());
    std::printf("  %-7s %13s %13s %7s  %s\n", "phase", peer.c_str(), mine.c_str(), "ratio", "goal");
    const std::tuple<const char*, double Phases::*, double> phases[] = {{"insert", &Phases::insert_ms, goals.insert},
                                                                        {"scan", &Phases::scan_ms, goals.scan},
                                                                        {"point", &Phases::point_ms, goals.point}};
    // The total is the sum of the phase medians, not the median of each run's total, so it may
    // match no single run.
    double theirs_total = 0;
    double ours_total = 0;
    for (const auto& [name, member, goal] : phases) {
        const double theirs = median_of(peer, member);
        const double ours = median_of(mine, member);
        theirs_total += theirs;
        ours_total += ours;
        print_row(name, theirs, ours, goal);
    }
    print_row("total", theirs_total, ours_total, goals.total);
}

}  // namespace

int main(int argc, char** argv) {
    // Interleave the engines' repetitions unless the caller chose otherwise.
    std::vector<char*> args(argv, argv + argc);
    // args stores a pointer into this string, so it must live until the benchmark library has
    // finished with the arguments.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Only the prefix is compared, so an explicit "=false" also counts as the caller's choice.
    const bool chosen = std::any_of(args.begin(), args.end(), [](const char* a) {
        return std::string(a).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    });
    if (!chosen) args.insert(args.begin() + 1, interleave.data());
    // Taken before the terminating null is appended, as argv's count does not include it.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Goals left out stay 0 and print no verdict. A missed goal is only printed; the exit status
    // remains 0.
    print_ratios("codec against plain SQLite", "codec", "plain", Goals{.scan = 1.8, .total = 1.3});
    print_ratios("codec with SQLCipher 3 parameters against SQLCipher 3.4", "codec-v3", "sqlcipher-3.4",
                 Goals{.insert = 1.1, .scan = 1.1, .point = 1.1});
    return 0;
}
