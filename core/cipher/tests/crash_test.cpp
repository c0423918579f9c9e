/*
 * Forks a child that commits numbered transactions to a keyed database and reports each number
 * over a pipe, kills it with SIGKILL, then reopens the file in the parent and checks what
 * survived. A number is sent only after its COMMIT has returned, so the last one received is a
 * lower bound on what recovery must bring back. Data already handed to the kernel outlives the
 * child, so this covers the death of a process, not a power cut.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "cipher_test_support.hpp"

namespace norvalis::cipher::test {
namespace {

constexpr int kRowsPerTransaction = 4;

// Shares the pipe with transaction numbers, which start at 0, so -1 cannot be mistaken for one.
constexpr int kInFlight = -1;

// Runs in the forked child until it is killed: each transaction adds its rows
// and bumps a counter row, then the transaction number is reported. With
// `in_flight`, after 60 transactions it opens one more that rewrites every
// row through a tiny cache, so that changed pages reach the database file or
// the WAL before the commit, reports that, and waits for the kill.
[[noreturn]] void write_forever(const std::string& path, const char* journal_mode, bool in_flight, int report_fd) {
    auto opened = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Each exit code marks a step, and _exit keeps the child from running exit handlers or
    // flushing stdio buffers copied by fork.
    if (!opened) _exit(2);
    sqlite3* db = opened->get();
    if (!set_key(db, "main", make_key(21))) _exit(3);
    const std::string setup = std::string("PRAGMA journal_mode = ") + journal_mode +
                              "; PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 20; "
                              "CREATE TABLE IF NOT EXISTS t(txn INTEGER NOT NULL, body BLOB NOT NULL); "
                              "CREATE TABLE IF NOT EXISTS counter(id INTEGER PRIMARY KEY, value INTEGER); "
                              "INSERT OR IGNORE INTO counter VALUES(1, 0)";
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(4);
    for (int txn = 0;; ++txn) {
        const std::string sql =
            "BEGIN IMMEDIATE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < " +
            std::to_string(kRowsPerTransaction) + ") INSERT INTO t SELECT " + std::to_string(txn) +
            ", randomblob(1500) FROM n; UPDATE counter SET value = value + 1; COMMIT";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(5);
        // An int is far below PIPE_BUF, so it arrives whole and the parent never reads half a
        // number.
        if (write(report_fd, &txn, sizeof txn) != static_cast<ssize_t>(sizeof txn)) _exit(6);
        if (in_flight && txn == 60) {
            // Zero blobs and -1 never occur in committed state, so a trace of them after recovery
            // gives this transaction away.
            const char* spill =
                "PRAGMA cache_size = 2; BEGIN IMMEDIATE; UPDATE t SET body = zeroblob(1500); "
                "UPDATE counter SET value = -1";
            if (sqlite3_exec(db, spill, nullptr, nullptr, nullptr) != SQLITE_OK) _exit(7);
            const int marker = kInFlight;
            if (write(report_fd, &marker, sizeof marker) != static_cast<ssize_t>(sizeof marker)) _exit(6);
            for (;;) pause();
        }
    }
}

struct CrashCase {
    const char* name;
    const char* journal_mode;
    bool in_flight;
};

class CrashSafety : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashSafety, KilledWriterLeavesACommittedPrefix) {
    const CrashCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    ASSERT_TRUE(register_cipher_vfs().has_value());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        write_forever(path, c.journal_mode, c.in_flight, fds[1]);
    }
    // If the parent kept this write end, read would never see end of file, and a child that exited
    // early would hang the test.
    close(fds[1]);
    int last_reported = -1;
    int txn = 0;
    while (read(fds[0], &txn, sizeof txn) == static_cast<ssize_t>(sizeof txn)) {
        // Without in_flight, 60 is received but not recorded, leaving 59, and the kill lands
        // wherever the child has got to by then.
        if (txn == kInFlight || (!c.in_flight && txn >= 60)) break;
        last_reported = txn;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << WEXITSTATUS(status);
    ASSERT_GE(last_reported, c.in_flight ? 60 : 59);

    // Checked before the reopen, since recovery may remove or reset these files.
    if (c.in_flight) {
        // The open transaction spilled pages: a hot journal, or uncommitted WAL frames.
        EXPECT_GT(file_size(path + (std::string(c.journal_mode) == "wal" ? "-wal" : "-journal")), 0u);
    }
    Connection db = open_keyed(path, make_key(21));
    EXPECT_EQ(scalar(db.get(), "PRAGMA integrity_check"), "ok");
    const QueryResult rows = query(db.get(), "SELECT txn, count(*) FROM t GROUP BY txn ORDER BY txn");
    ASSERT_EQ(rows.rc, SQLITE_OK);
    const int committed = static_cast<int>(rows.rows.size());
    // A commit can finish just before the kill without its report being read: after 59 at least 60
    // groups must exist, perhaps more.
    EXPECT_GE(committed, last_reported + 1);
    for (int i = 0; i < committed; ++i) {
        EXPECT_EQ(rows.rows[static_cast<std::size_t>(i)][0], std::to_string(i));
        EXPECT_EQ(rows.rows[static_cast<std::size_t>(i)][1], std::to_string(kRowsPerTransaction));
    }
    // Rows and counter change in one transaction, so n surviving groups require a counter of n.
    EXPECT_EQ(scalar(db.get(), "SELECT value FROM counter"), std::to_string(committed));
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t WHERE body = zeroblob(1500)"), "0");
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashSafety,
                         ::testing::Values(CrashCase{"wal_any_moment", "wal", false},
                                           CrashCase{"journal_any_moment", "delete", false},
                                           CrashCase{"wal_in_flight", "wal", true},
                                           CrashCase{"journal_in_flight", "delete", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvalis::cipher::test
