#pragma once

// The benchmark workload, compiled into the benchmark and into the SQLCipher
// peer process alike: 200 000 rows of 200 random letters inserted in
// transactions of 1 000, a full scan, then 10 000 random point reads, on a
// connection the caller has opened, keyed and put in WAL mode. Only SQLite's
// C interface is used, so the same code runs on either library.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <sqlite3.h>

namespace norvalis::cipher::bench {

inline constexpr int kRows = 200'000;
inline constexpr int kRowsPerTransaction = 1'000;
inline constexpr int kPointReads = 10'000;

struct Phases {
    double insert_ms = 0;
    double scan_ms = 0;
    double point_ms = 0;
};

inline void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::abort();
    }
}

inline void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

inline double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Volatile sink so that the reads are not optimised away.
inline volatile std::size_t g_sink = 0;

inline Phases run_workload(sqlite3* db) {
    std::mt19937 random(7);
    Phases out;
    exec(db, "PRAGMA synchronous = FULL");
    exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");

    auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO t(id, body) VALUES (?1, ?2)", -1, &insert, nullptr), db,
          "prepare insert");
    std::string body(200, 'x');
    for (int id = 1; id <= kRows; ++id) {
        if (id % kRowsPerTransaction == 1) exec(db, "BEGIN");
        for (char& c : body) c = static_cast<char>('a' + random() % 26);
        sqlite3_bind_int(insert, 1, id);
        sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
        if (id % kRowsPerTransaction == 0) exec(db, "COMMIT");
    }
    sqlite3_finalize(insert);
    out.insert_ms = since(start);

    start = std::chrono::steady_clock::now();
    sqlite3_stmt* scan = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT body FROM t", -1, &scan, nullptr), db, "prepare scan");
    std::size_t bytes = 0;
    int rc = 0;
    while ((rc = sqlite3_step(scan)) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(scan, 0));
    check(rc, db, "scan");
    sqlite3_finalize(scan);
    g_sink = bytes;
    out.scan_ms = since(start);

    start = std::chrono::steady_clock::now();
    sqlite3_stmt* point = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT body FROM t WHERE id = ?1", -1, &point, nullptr), db, "prepare point");
    for (int i = 0; i < kPointReads; ++i) {
        sqlite3_bind_int(point, 1, static_cast<int>(random() % kRows) + 1);
        check(sqlite3_step(point), db, "point read");
        g_sink = g_sink + static_cast<std::size_t>(sqlite3_column_bytes(point, 0));
        sqlite3_reset(point);
    }
    sqlite3_finalize(point);
    out.point_ms = since(start);
    return out;
}

}  // namespace norvalis::cipher::bench
