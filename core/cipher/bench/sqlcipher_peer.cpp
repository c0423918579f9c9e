// The benchmark workload on the packaged SQLCipher 3.4, in a process of its
// own: SQLCipher exports the same symbols as SQLite, so it cannot share the
// benchmark's process. Usage: core-cipher-sqlcipher-peer <database path>.
// Prints the three phase times in milliseconds on one line.

#include <cstdio>
#include <fstream>
#include <string>

#include <sqlite3.h>

#include "workload.hpp"

int main(int argc, char** argv) {
    using norvalis::cipher::bench::exec;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <database path>\n", argv[0]);
        return 2;
    }
    // A random raw key, as the benchmark's own engines use.
    unsigned char key[32];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(key), sizeof key)) return 3;
    std::string pragma = "PRAGMA key = \"x'";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char byte : key) {
        pragma += kHex[byte >> 4];
        pragma += kHex[byte & 0xf];
    }
    pragma += "'\"";

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) return 4;
    // Only SQLCipher answers this; plain SQLite would run the workload unkeyed.
    int answered = 0;
    sqlite3_exec(
        db, "PRAGMA cipher_version",
        [](void* flag, int, char**, char**) {
            *static_cast<int*>(flag) = 1;
            return 0;
        },
        &answered, nullptr);
    if (answered == 0) {
        std::fprintf(stderr, "not linked with SQLCipher\n");
        return 5;
    }
    exec(db, pragma.c_str());
    pragma.assign(pragma.size(), '\0');
    // SQLCipher 3's page format, spelled out.
    exec(db, "PRAGMA cipher_page_size = 1024");
    exec(db, "PRAGMA journal_mode = WAL");
    const auto phases = norvalis::cipher::bench::run_workload(db);
    sqlite3_close(db);
    std::printf("%.3f %.3f %.3f\n", phases.insert_ms, phases.scan_ms, phases.point_ms);
    return 0;
}
