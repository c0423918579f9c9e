/*
 * Gives store tests what they need to look at a database from two sides. Through an open SQLite
 * handle the helpers run statements, insert rows and read values back as text; through the file
 * system they read the raw bytes of the database and its sidecars and search them for a row's
 * marker text. EventTrail records encryption events through the DecisionCounter it hands out.
 */
#pragma once

// Scratch locations, keys, rows with recognisable text and a recorder of
// counted encryption events for the store open tests.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "private_store_test_support.hpp"

namespace norvalis::store::open_test {

namespace fs = std::filesystem;
using diagnostics::EncryptionEvent;
using encryption::AudioSealingKey;

// Different seeds give different keys, because 31 is odd and so the first byte, seed * 31 + 1
// modulo 256, differs for each seed. Seed 1 gives 32, 39, 46 and so on up to 249.
inline AudioSealingKey make_key(std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    auto key = encryption::aead_key_from_bytes(bytes);
    if (!key) std::abort();
    return *key;
}

// A failed assertion returns from this helper only; the calling test goes on unless it checks for
// the failure itself.
inline void exec_ok(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

// Failure to prepare or step, an empty result and SQL NULL each come back as a marker text, so a
// comparison in a test shows which one happened.
inline std::string scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            // The text belongs to the statement and must be copied before the finalize below.
            out = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        } else if (rc == SQLITE_DONE) {
            out = "<no row>";
        }
    }
    sqlite3_finalize(stmt);
    return out;
}

inline std::vector<std::string> table_names(sqlite3* db) {
    std::vector<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return names;
}

// Text that appears in a stored row and nowhere else.
inline std::string row_marker(int i) { return "confidential-meeting-words-" + std::to_string(1000 + i); }

inline void insert_rows(sqlite3* db, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        // Twenty digits and the terminator. Zero padding makes text order agree with numeric
        // order: 7 becomes 00000000000000000007, and its row carries the marker ending in 1007.
        char sequence[21];
        std::snprintf(sequence, sizeof sequence, "%020d", i);
        exec_ok(db, "INSERT INTO transcript_rows (session_id, variant, sequence, source_lane, row_json) VALUES ('s', "
                    "'live', '" + std::string(sequence) + "', 'none', '{\"text\":\"" + row_marker(i) + "\"}')");
    }
}

// An error marker from scalar makes stoi throw, so an unreadable table is not mistaken for an
// empty one.
inline int row_count(sqlite3* db) { return std::stoi(scalar(db, "SELECT count(*) FROM transcript_rows")); }

inline std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The database file and its sidecars.
inline std::vector<fs::path> with_sidecars(const fs::path& path) {
    std::vector<fs::path> out;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path p = path;
        // Appends to the file name itself, where /= would start a new path component.
        p += suffix;
        out.push_back(p);
    }
    return out;
}

// Whether any of the files holds the text in the clear.
inline bool any_file_contains(const std::vector<fs::path>& files, const std::string& text) {
    for (const auto& file : files) {
        // Sidecars come and go with the journal mode and open connections, so an absent one is
        // skipped.
        if (fs::exists(file) && file_bytes(file).find(text) != std::string::npos) return true;
    }
    return false;
}

// Counters of their own (the process context is left alone) and the events
// in the order they were counted.
struct EventTrail {
    diagnostics::EncryptionDiagnostics counters{[](std::string_view) {}};
    std::vector<EncryptionEvent> events;
    std::vector<std::uint8_t> contexts;

    sqlcipher::DecisionCounter counter() {
        // The callback keeps a pointer to this object, so the trail must stay in place and outlive
        // the counter. Entry i of events and entry i of contexts describe the same event.
        return sqlcipher::DecisionCounter{&counters, [this](EncryptionEvent event, std::uint8_t context) {
                                              events.push_back(event);
                                              contexts.push_back(context);
                                          }};
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto e : events) out.emplace_back(diagnostics::event_name(e));
        return out;
    }
};

}  // namespace norvalis::store::open_test
