#pragma once

// Scratch locations, keys, rows with recognisable text and a recorder of
// counted encryption events for the store open tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/policy_open.hpp"
#include "norvalis/store/policy_row.hpp"
#include "norvalis/store/sqlcipher_open.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "private_store_test_support.hpp"

namespace norvalis::store::open_test {

namespace fs = std::filesystem;
using audio_key::AudioSealingKey;
using audio_key::diagnostics::EncryptionEvent;

inline AudioSealingKey make_key(std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    auto key = audio_key::aead_key_from_bytes(bytes);
    if (!key) std::abort();
    return *key;
}

inline void exec_ok(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

inline std::string scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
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
    sqlite3_prepare_v2(db,
                       "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return names;
}

// Text that appears in a stored row and nowhere else.
inline std::string row_marker(int i) { return "confidential-meeting-words-" + std::to_string(1000 + i); }

inline void insert_rows(sqlite3* db, int first, int count) {
    exec_ok(db, "BEGIN IMMEDIATE");
    for (int i = first; i < first + count; ++i) {
        char sequence[21];
        std::snprintf(sequence, sizeof sequence, "%020d", i);
        exec_ok(db,
                "INSERT INTO transcript_rows (session_id, variant, sequence, source_lane, row_json) VALUES ('s', "
                "'live', '" +
                    std::string(sequence) + "', 'none', '{\"text\":\"" + row_marker(i) + "\"}')");
    }
    exec_ok(db, "COMMIT");
}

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
        p += suffix;
        out.push_back(p);
    }
    return out;
}

// Whether any of the files holds the text in the clear.
inline bool any_file_contains(const std::vector<fs::path>& files, const std::string& text) {
    for (const auto& file : files) {
        if (fs::exists(file) && file_bytes(file).find(text) != std::string::npos) return true;
    }
    return false;
}

// Counters of their own (the process context is left alone) and the events
// in the order they were counted.
class EventTrail : public sqlcipher::DecisionCounter {
public:
    EventTrail() : sqlcipher::DecisionCounter(counters) {}

    // The trail's own counters, read and set without being recorded.
    audio_key::diagnostics::EncryptionDiagnostics counters{[](std::string_view) {}};
    std::vector<EncryptionEvent> events;
    std::vector<std::uint8_t> contexts;

    sqlcipher::DecisionCounter& counter() { return *this; }

    std::uint8_t count_current(EncryptionEvent event) override {
        return seen(event, DecisionCounter::count_current(event));
    }
    std::uint8_t count_with_flags(EncryptionEvent event, bool sqlcipher, bool fail_closed) override {
        return seen(event, DecisionCounter::count_with_flags(event, sqlcipher, fail_closed));
    }
    void count(std::uint8_t context, EncryptionEvent event) override {
        DecisionCounter::count(context, event);
        seen(event, context);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto e : events) out.emplace_back(audio_key::diagnostics::event_name(e));
        return out;
    }

private:
    std::uint8_t seen(EncryptionEvent event, std::uint8_t context) {
        events.push_back(event);
        contexts.push_back(context);
        return context;
    }
};

// Points of the encrypted move, in the order they pass.
enum class MoveStage : std::uint8_t {
    SourceRecorded,   // the plaintext file names its instance as the source
    EncryptedOpened,  // the encrypted file is open and migrated
    Attached,         // the encrypted file is attached to the plaintext connection
    Exported,         // the copy is written, its transaction not yet committed
    CopyCommitted,    // the first transaction committed
    Retired,          // the second transaction committed: the plaintext file is retired
    Detached,         // the encrypted file is detached again
};

// Follows a move through the statements SQLite runs on the plaintext
// connection, and hands each stage to `observer` as it passes. Must outlive
// the connection it watches, or see the move to its end.
class MoveStages {
public:
    explicit MoveStages(std::function<void(MoveStage)> observer) : observer_(std::move(observer)) {}

    void watch(sqlite3* plaintext) {
        sqlite3_trace_v2(plaintext, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &MoveStages::traced, this);
    }

private:
    static int traced(unsigned type, void* context, void* statement, void*) {
        auto* self = static_cast<MoveStages*>(context);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        const char* text = sqlite3_sql(stmt);
        if (text == nullptr) return 0;
        const std::string_view sql(text);
        const bool finished = type == SQLITE_TRACE_PROFILE;
        if (finished && sql.starts_with("UPDATE core_sqlcipher_policy SET source_instance")) {
            self->observer_(MoveStage::SourceRecorded);
        } else if (sql.starts_with("ATTACH")) {
            self->observer_(finished ? MoveStage::Attached : MoveStage::EncryptedOpened);
        } else if (sql == "COMMIT") {
            if (!finished && self->commits_ == 0) self->observer_(MoveStage::Exported);
            if (finished) self->observer_(++self->commits_ == 1 ? MoveStage::CopyCommitted : MoveStage::Retired);
        } else if (finished && sql.starts_with("DETACH")) {
            sqlite3_trace_v2(sqlite3_db_handle(stmt), 0, nullptr, nullptr);
            self->observer_(MoveStage::Detached);
        }
        return 0;
    }

    std::function<void(MoveStage)> observer_;
    int commits_ = 0;
};

constexpr int kRows = 5;

// The engine's key source and the audio journal's admission, as the test
// sets them.
struct FakeKeys {
    std::optional<AudioSealingKey> key;
    engine::KeyAdmission admission = engine::KeyAdmission::Admitted;
    std::vector<std::pair<bool, bool>> hints;
    // Follows the move that an admitted key starts, when set.
    MoveStages* move_stages = nullptr;

    engine::EngineKeyServices services() {
        return engine::EngineKeyServices{
            [this](bool enabled, bool retired) -> std::expected<std::optional<AudioSealingKey>, StoreError> {
                hints.emplace_back(enabled, retired);
                return key;
            },
            [this](CoreStore& plaintext, const fs::path&, const AudioSealingKey&) {
                if (move_stages != nullptr) move_stages->watch(plaintext.db());
                return admission;
            }};
    }
};

// A storage location in its own directory.
struct Location {
    private_store::test::ScratchDir dir;
    std::string p = dir.file("core.sqlite");
    std::string e = p + ".sqlcipher";
    fs::path recordings = dir.file("Recordings");
};

inline void make_plaintext(const Location& at, bool enabled, bool fail_closed, int rows = kRows) {
    auto store = open_store_without_key(at.p, kOpenTimeout);
    ASSERT_TRUE(store) << store.error();
    insert_rows(store->db(), 0, rows);
    ASSERT_TRUE(sqlcipher::update_policy(store->db(), enabled, fail_closed));
}

inline std::expected<sqlcipher::PolicyOpenResult, StoreError> engine_open(const Location& at, FakeKeys& keys,
                                                                          EventTrail* trail = nullptr) {
    sqlcipher::PolicyOpenOptions options;
    if (trail != nullptr) options.counter = &trail->counter();
    return engine::open_store_with_policy(at.p, keys.services(), at.recordings, false, options);
}

}  // namespace norvalis::store::open_test
