// A process killed during the very first open of a new store must leave a
// location that the next process opens as a normal new store. The child that
// creates the store (tests/helpers/first_open_child.cpp) counts SQLite's
// writes, truncations and deletions of files and SIGKILLs itself just before
// the chosen one; each reopen runs in a fresh process.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_store_test_support.hpp"

namespace norvalis::store::open_test {
namespace {

using private_store::test::ScratchDir;
using private_store::test::write_file;

// Which file an event touched, as the child reports it.
enum class Target { Database, Journal, Wal, SharedMemory, Other };

struct FileEvent {
    char kind;  // 'w' write, 't' truncate, 'u' unlink
    Target target;
};

struct ChildResult {
    bool killed = false;  // ended by SIGKILL
    int exit_code = -1;
    std::string output;
};

// Runs the child program in `mode` on the store at `path`; its standard output comes back.
ChildResult run_child(const std::string& mode, const std::string& path, const char* twin, std::string extra = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args{mode, path, twin};
    if (!extra.empty()) args.push_back(std::move(extra));
    const pid_t pid = private_store::test::spawn_helper("core-store-first-open-child", args, {{pipe_fds[1], 1}});
    ::close(pipe_fds[1]);
    if (pid < 0) std::abort();
    ChildResult result;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) std::abort();
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

struct Twin {
    const char* name;
    bool encrypted;
};

std::int64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

class FirstOpenKill : public ::testing::TestWithParam<Twin> {};

TEST_P(FirstOpenKill, NextProcessOpensANormalNewStore) {
    const Twin& twin = GetParam();

    // An uninterrupted first open: the reference store and the list of events.
    ScratchDir reference_dir;
    const std::string reference_path = reference_dir.file("core.sqlite");
    std::vector<FileEvent> events;
    {
        const ChildResult dry = run_child("events", reference_path, twin.name);
        ASSERT_EQ(dry.exit_code, 0);
        ASSERT_FALSE(dry.output.empty());
        ASSERT_NE(dry.output[0], '!') << dry.output;
        for (std::size_t i = 0; i + 1 < dry.output.size(); i += 2) {
            events.push_back({dry.output[i], static_cast<Target>(dry.output[i + 1] - '0')});
        }
    }
    const std::string reference = run_child("summary", reference_path, twin.name).output;
    ASSERT_EQ(reference.rfind("wal ok ", 0), 0U) << reference;

    // Kill points: every event up to the first one on the WAL (the whole first
    // transaction of the new database, run with a rollback journal), then a
    // few spread over the rest of the open.
    const auto first_wal =
        std::find_if(events.begin(), events.end(), [](const FileEvent& e) { return e.target == Target::Wal; });
    ASSERT_NE(first_wal, events.end());
    const int bootstrap_events = static_cast<int>(first_wal - events.begin()) + 1;
    const int total = static_cast<int>(events.size());
    std::vector<int> kill_points;
    for (int k = 1; k <= bootstrap_events; ++k) kill_points.push_back(k);
    constexpr int kLaterPoints = 4;
    for (int i = 1; i <= kLaterPoints; ++i) {
        kill_points.push_back(bootstrap_events + (total - bootstrap_events) * i / (kLaterPoints + 1));
    }

    int journal_beside_empty_database = 0;
    for (const int kill_before : kill_points) {
        SCOPED_TRACE("killed before file event " + std::to_string(kill_before) + " of " + std::to_string(total));
        ScratchDir dir;
        const std::string path = dir.file("core.sqlite");
        const ChildResult killed = run_child("kill", path, twin.name, std::to_string(kill_before));
        ASSERT_TRUE(killed.killed) << killed.output;
        if (size_of(path) == 0 && size_of(path + "-journal") > 0) ++journal_beside_empty_database;

        const ChildResult reopened = run_child("summary", path, twin.name);
        ASSERT_EQ(reopened.exit_code, 0);
        EXPECT_EQ(reopened.output, reference);
        EXPECT_EQ(size_of(path + "-journal"), -1);
    }
    // The kills reached the window where a rollback journal with content sits
    // beside a database that is still empty. The encrypted twin has no such
    // window: its first page is written before any transaction.
    if (!twin.encrypted) {
        EXPECT_GT(journal_beside_empty_database, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Twins, FirstOpenKill, ::testing::Values(Twin{"plaintext", false}, Twin{"encrypted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike a rollback journal, a WAL with content beside an empty database may
// hold committed pages that never reached it: a fresh process still refuses it.
TEST(FirstOpenKill, WalBesideAnEmptyDatabaseStaysRefused) {
    ScratchDir dir;
    const std::string path = dir.file("core.sqlite");
    write_file(path, "");
    write_file(path + "-wal", std::string(4096 + 32, 'f'));
    for (const Twin& twin : {Twin{"plaintext", false}, Twin{"encrypted", true}}) {
        SCOPED_TRACE(twin.name);
        const ChildResult reopened = run_child("open", path, twin.name);
        EXPECT_EQ(reopened.output, "private SQLite store: WAL contains recovery data but its database is missing");
        EXPECT_EQ(size_of(path), 0);
        EXPECT_EQ(size_of(path + "-wal"), 4096 + 32);
    }
}

}  // namespace
}  // namespace norvalis::store::open_test
