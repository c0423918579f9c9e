// Plain SQLite against the encrypted layer on one workload, both through the
// layer's VFS: 100 000 rows of about 200 bytes inserted in transactions of
// 1 000, a full scan, then 10 000 point reads, in WAL mode. Prints the ratio
// of the encrypted time to the plain time.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "norvalis/cipher/cipher.hpp"

namespace {

namespace fs = std::filesystem;
using norvalis::cipher::Connection;

constexpr int kRows = 100'000;
constexpr int kRowsPerTransaction = 1'000;
constexpr int kPointReads = 10'000;

// Accepts SQLITE_ROW and SQLITE_DONE besides SQLITE_OK, so it can wrap sqlite3_step as well as
// prepare and exec. Anything else aborts, since timings after a failed statement would mean
// nothing.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::abort();
    }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration builds a new database and times its three phases separately, adding them to
// running sums that become means at the end. Opening, keying and creating the table fall outside
// the phase timers but inside the benchmark's own time, so they count in the overall ratio and not
// in the phase figures.
void run_workload(benchmark::State& state, bool encrypted) {
    std::string pattern = (fs::temp_directory_path() / "norvalis-cipher-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, which is why pattern is a mutable
    // string.
    const fs::path dir = ::mkdtemp(pattern.data());
    // The fixed seed gives the plain and the encrypted run the same bodies and the same sequence
    // of point reads. The key does not come from this generator, so it leaves that sequence alone.
    std::mt19937 random(7);
    double insert_ms = 0;
    double scan_ms = 0;
    double point_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string path = (dir / ("db-" + std::to_string(round++))).string();
        auto opened = norvalis::cipher::open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (!opened) std::abort();
        Connection db = std::move(*opened);
        if (encrypted) {
            norvalis::support::SecretBytes key(norvalis::cipher::kKeySize);
            if (!norvalis::support::random_bytes(key.span()) || !norvalis::cipher::set_key(db.get(), "main", key)) {
                std::abort();
            }
        }
        exec(db.get(), "PRAGMA journal_mode = WAL");
        exec(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");

        auto start = std::chrono::steady_clock::now();
        sqlite3_stmt* insert = nullptr;
        check(sqlite3_prepare_v2(db.get(), "INSERT INTO t(id, body) VALUES (?1, ?2)", -1, &insert, nullptr),
              db.get(), "prepare insert");
        std::string body(200, 'x');
        for (int id = 1; id <= kRows; ++id) {
            // Transactions open at ids 1, 1001, 2001 and close at 1000, 2000, 3000. This relies on
            // kRows being a multiple of kRowsPerTransaction; otherwise the last transaction would
            // never be committed.
            if (id % kRowsPerTransaction == 1) exec(db.get(), "BEGIN");
            for (char& c : body) c = static_cast<char>('a' + random() % 26);
            sqlite3_bind_int(insert, 1, id);
            // SQLITE_STATIC makes SQLite read body directly instead of copying it, so body may
            // change only after the statement is reset, as it does here.
            sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
            check(sqlite3_step(insert), db.get(), "insert");
            sqlite3_reset(insert);
            if (id % kRowsPerTransaction == 0) exec(db.get(), "COMMIT");
        }
        sqlite3_finalize(insert);
        insert_ms += since(start);

        start = std::chrono::steady_clock::now();
        sqlite3_stmt* scan = nullptr;
        check(sqlite3_prepare_v2(db.get(), "SELECT body FROM t", -1, &scan, nullptr), db.get(), "prepare scan");
        std::size_t bytes = 0;
        while (sqlite3_step(scan) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(scan, 0));
        sqlite3_finalize(scan);
        benchmark::DoNotOptimize(bytes);
        scan_ms += since(start);

        start = std::chrono::steady_clock::now();
        sqlite3_stmt* point = nullptr;
        check(sqlite3_prepare_v2(db.get(), "SELECT body FROM t WHERE id = ?1", -1, &point, nullptr), db.get(),
              "prepare point");
        for (int i = 0; i < kPointReads; ++i) {
            // The remainder is 0 to 99,999, and adding 1 maps it onto ids 1 to 100,000, so each
            // lookup hits an existing row.
            sqlite3_bind_int(point, 1, static_cast<int>(random() % kRows) + 1);
            check(sqlite3_step(point), db.get(), "point read");
            benchmark::DoNotOptimize(sqlite3_column_bytes(point, 0));
            sqlite3_reset(point);
        }
        sqlite3_finalize(point);
        point_ms += since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["insert_ms"] = insert_ms / n;
    state.counters["scan_ms"] = scan_ms / n;
    state.counters["point_ms"] = point_ms / n;
    // The error_code overload keeps a failed cleanup from throwing and losing the results.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_Plain(benchmark::State& state) { run_workload(state, false); }
void BM_Encrypted(benchmark::State& state) { run_workload(state, true); }

// The fixed iteration count and real-time setting become part of the reported name, which main
// looks up literally. Change them in both places.
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Encrypted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Passes the runs on to the base class first, so the usual console table still appears.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            for (const auto& [name, counter] : run.counters) phases[run.benchmark_name()][name] = counter.value;
        }
    }
    // Both maps are keyed by the full benchmark name; times are in milliseconds, the unit set at
    // registration.
    std::map<std::string, double> times;
    std::map<std::string, std::map<std::string, double>> phases;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto plain = reporter.times.find("BM_Plain/iterations:3/real_time");
    const auto encrypted = reporter.times.find("BM_Encrypted/iterations:3/real_time");
    // A command-line filter can leave out either benchmark; then there is no ratio to print, and
    // that is not an error.
    if (plain == reporter.times.end() || encrypted == reporter.times.end() || plain->second <= 0) return 0;
    // The goal is only printed: a ratio above it does not change the exit status.
    std::printf("encrypted / plain: %.2fx (goal at most 1.30x)\n", encrypted->second / plain->second);
    for (const char* phase : {"insert_ms", "scan_ms", "point_ms"}) {
        // Indexing adds a zero for a phase that was not recorded, and the test on p below then
        // skips the division.
        const double p = reporter.phases[plain->first][phase];
        const double e = reporter.phases[encrypted->first][phase];
        if (p > 0) std::printf("  %-9s %8.1f ms plain, %8.1f ms encrypted, %.2fx\n", phase, p, e, e / p);
    }
    return 0;
}
