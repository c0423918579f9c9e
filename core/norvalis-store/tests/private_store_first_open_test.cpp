// A process killed during the very first open of a new store must leave a
// location that the next process opens as a normal new store. The child that
// creates the store counts SQLite's writes, truncations and deletions of
// files through the system-call table of SQLite's unix VFS, and SIGKILLs
// itself just before the chosen one; each reopen runs in a fresh process.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/open_store.hpp"
#include "store_open_fixture.hpp"

namespace norvalis::store::open_test {
namespace {

using private_store::test::ScratchDir;
using private_store::test::write_file;

// --------------------------------------------------- counted file events

// Which file an event touched, relative to the database path.
enum class Target { Database, Journal, Wal, SharedMemory, Other };

struct FileEvent {
    char kind;  // 'w' write, 't' truncate, 'u' unlink
    Target target;
};

std::string g_database;  // the database path, set in the child before it opens
int g_kill_before = 0;   // 1-based index of the event not to reach; 0: none
std::vector<FileEvent> g_events;

sqlite3_syscall_ptr g_pwrite64 = nullptr;
sqlite3_syscall_ptr g_write = nullptr;
sqlite3_syscall_ptr g_ftruncate = nullptr;
sqlite3_syscall_ptr g_unlink = nullptr;

Target target_of(const std::string& path) {
    if (g_database.empty() || path.rfind(g_database, 0) != 0) return Target::Other;
    const std::string suffix = path.substr(g_database.size());
    if (suffix.empty()) return Target::Database;
    if (suffix == "-journal") return Target::Journal;
    if (suffix == "-wal") return Target::Wal;
    if (suffix == "-shm") return Target::SharedMemory;
    return Target::Other;
}

Target target_of_fd(int fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 ? target_of(std::string(link, static_cast<std::size_t>(n))) : Target::Other;
}

void count(char kind, Target target) {
    g_events.push_back({kind, target});
    if (static_cast<int>(g_events.size()) == g_kill_before) ::kill(::getpid(), SIGKILL);
}

ssize_t counted_pwrite64(int fd, const void* buffer, size_t size, off_t offset) {
    count('w', target_of_fd(fd));
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_pwrite64)(fd, buffer, size, offset);
}

ssize_t counted_write(int fd, const void* buffer, size_t size) {
    count('w', target_of_fd(fd));
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(g_write)(fd, buffer, size);
}

int counted_ftruncate(int fd, off_t size) {
    count('t', target_of_fd(fd));
    return reinterpret_cast<int (*)(int, off_t)>(g_ftruncate)(fd, size);
}

int counted_unlink(const char* path) {
    count('u', target_of(path));
    return reinterpret_cast<int (*)(const char*)>(g_unlink)(path);
}

// Routes the unix VFS's file changes through the counters (child only).
void count_file_events(const std::string& database, int kill_before) {
    g_database = database;
    g_kill_before = kill_before;
    if (!cipher::register_cipher_vfs()) ::_exit(80);
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr) ::_exit(81);
    const auto hook = [&](const char* name, sqlite3_syscall_ptr& saved, auto* replacement) {
        saved = unix_vfs->xGetSystemCall(unix_vfs, name);
        if (saved == nullptr ||
            unix_vfs->xSetSystemCall(unix_vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement)) != SQLITE_OK) {
            ::_exit(82);
        }
    };
    hook("pwrite64", g_pwrite64, &counted_pwrite64);
    hook("write", g_write, &counted_write);
    hook("ftruncate", g_ftruncate, &counted_ftruncate);
    hook("unlink", g_unlink, &counted_unlink);
}

// ------------------------------------------------------- child processes

struct ChildResult {
    bool killed = false;  // ended by SIGKILL
    int exit_code = -1;
    std::string output;
};

// Runs `body` in a forked child; its text comes back through a pipe.
ChildResult in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const std::string text = body();
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(91);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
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

std::expected<CoreStore, StoreError> open_new_store(const Twin& twin, const std::string& path) {
    if (twin.encrypted) return open_store(path, kOpenTimeout, make_key(7), true, std::nullopt);
    return open_store_without_key(path, kOpenTimeout);
}

// What a normal new store shows: its schema, its journal mode and a clean
// integrity check. An open failure gives its message.
std::string new_store_summary(const Twin& twin, const std::string& path) {
    auto store = open_new_store(twin, path);
    if (!store) return "open failed: " + store.error().message();
    if (store->encrypted() != twin.encrypted) return "wrong kind of store";
    sqlite3* db = store->db();
    std::string schema;
    int entries = 0;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++entries;
        for (int c = 0; c < 3; ++c) schema += reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)) + std::string("|");
    }
    sqlite3_finalize(stmt);
    return scalar(db, "PRAGMA journal_mode") + " " + scalar(db, "PRAGMA integrity_check") + " version " +
           scalar(db, "PRAGMA user_version") + ", " + std::to_string(entries) + " schema entries " +
           std::to_string(std::hash<std::string>{}(schema));
}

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
        const ChildResult dry = in_child([&] {
            count_file_events(reference_path, 0);
            auto store = open_new_store(twin, reference_path);
            if (!store) return std::string("!") + store.error().message();
            std::string log;
            for (const FileEvent& e : g_events) log += {e.kind, static_cast<char>('0' + static_cast<int>(e.target))};
            return log;
        });
        ASSERT_EQ(dry.exit_code, 0);
        ASSERT_FALSE(dry.output.empty());
        ASSERT_NE(dry.output[0], '!') << dry.output;
        for (std::size_t i = 0; i + 1 < dry.output.size(); i += 2) {
            events.push_back({dry.output[i], static_cast<Target>(dry.output[i + 1] - '0')});
        }
    }
    const std::string reference = in_child([&] { return new_store_summary(twin, reference_path); }).output;
    ASSERT_EQ(reference.rfind("wal ok ", 0), 0U) << reference;

    // Kill points: every event up to the first one on the WAL (the whole first
    // transaction of the new database, run with a rollback journal), then a
    // few spread over the rest of the open.
    const auto first_wal = std::find_if(events.begin(), events.end(), [](const FileEvent& e) {
        return e.target == Target::Wal;
    });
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
        const ChildResult killed = in_child([&] {
            count_file_events(path, kill_before);
            auto store = open_new_store(twin, path);
            return std::string(store ? "opened" : "failed: " + store.error().message());
        });
        ASSERT_TRUE(killed.killed) << killed.output;
        if (size_of(path) == 0 && size_of(path + "-journal") > 0) ++journal_beside_empty_database;

        const ChildResult reopened = in_child([&] { return new_store_summary(twin, path); });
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

INSTANTIATE_TEST_SUITE_P(Twins, FirstOpenKill,
                         ::testing::Values(Twin{"plaintext", false}, Twin{"encrypted", true}),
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
        const ChildResult reopened = in_child([&] {
            auto store = open_new_store(twin, path);
            if (store) return std::string("opened");
            return store.error().label() + ": " + store.error().reason();
        });
        EXPECT_EQ(reopened.output, "private SQLite store: WAL contains recovery data but its database is missing");
        EXPECT_EQ(size_of(path), 0);
        EXPECT_EQ(size_of(path + "-wal"), 4096 + 32);
    }
}

}  // namespace
}  // namespace norvalis::store::open_test
