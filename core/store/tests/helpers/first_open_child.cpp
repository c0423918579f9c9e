// The child side of the first-open kill tests: opens a new store at a path,
// counting SQLite's writes, truncations and deletions of files through the
// system-call table of SQLite's unix VFS, and SIGKILLs itself just before the
// chosen one. Each mode prints its result on standard output:
//
//   core-store-first-open-child events  <database> <plaintext|encrypted>
//       the file events of an uninterrupted open ("!" and a message on failure)
//   core-store-first-open-child kill    <database> <twin> <event number>
//       "opened" or "failed: <message>", unless killed before the event
//   core-store-first-open-child summary <database> <twin>
//       what the store shows: journal mode, integrity, version and schema
//   core-store-first-open-child open    <database> <twin>
//       "opened", or the refusal's label and reason

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "norvalis/cipher/cipher.hpp"
#include "norvalis/store/open_store.hpp"
#include "store_open_fixture.hpp"

namespace norvalis::store::open_test {
namespace {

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

std::expected<CoreStore, StoreError> open_new_store(bool encrypted, const std::string& path) {
    if (encrypted) return open_store(path, kOpenTimeout, make_key(7), true, std::nullopt);
    return open_store_without_key(path, kOpenTimeout);
}

// What a normal new store shows: its schema, its journal mode and a clean
// integrity check. An open failure gives its message.
std::string new_store_summary(bool encrypted, const std::string& path) {
    auto store = open_new_store(encrypted, path);
    if (!store) return "open failed: " + store.error().message();
    if (store->encrypted() != encrypted) return "wrong kind of store";
    sqlite3* db = store->db();
    std::string schema;
    int entries = 0;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++entries;
        for (int c = 0; c < 3; ++c)
            schema += reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)) + std::string("|");
    }
    sqlite3_finalize(stmt);
    return scalar(db, "PRAGMA journal_mode") + " " + scalar(db, "PRAGMA integrity_check") + " version " +
           scalar(db, "PRAGMA user_version") + ", " + std::to_string(entries) + " schema entries " +
           std::to_string(std::hash<std::string>{}(schema));
}

}  // namespace
}  // namespace norvalis::store::open_test

int main(int argc, char** argv) {
    using namespace norvalis::store::open_test;
    if (argc < 4) return 2;
    const std::string_view mode = argv[1];
    const std::string path = argv[2];
    const bool encrypted = std::string_view(argv[3]) == "encrypted";
    std::string out;
    if (mode == "events") {
        count_file_events(path, 0);
        auto store = open_new_store(encrypted, path);
        if (!store) {
            out = std::string("!") + store.error().message();
        } else {
            for (const FileEvent& e : g_events) out += {e.kind, static_cast<char>('0' + static_cast<int>(e.target))};
        }
    } else if (mode == "kill" && argc == 5) {
        count_file_events(path, std::atoi(argv[4]));
        auto store = open_new_store(encrypted, path);
        out = store ? "opened" : "failed: " + store.error().message();
    } else if (mode == "summary") {
        out = new_store_summary(encrypted, path);
    } else if (mode == "open") {
        auto store = open_new_store(encrypted, path);
        out = store ? "opened" : store.error().label() + ": " + store.error().reason();
    } else {
        return 2;
    }
    std::cout << out << std::flush;
    return 0;
}
