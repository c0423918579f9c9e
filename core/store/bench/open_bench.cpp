// Open times of existing stores: a small plaintext store, a small encrypted
// store, and an encrypted store of about 10 MB, each opened the way the
// engine opens its storage location (the policy row of the plaintext file,
// then the encrypted file with its schema check and ledger verification).

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/sqlcipher_open.hpp"

namespace {

namespace fs = std::filesystem;
using norvalis::audio_key::AudioSealingKey;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::abort();
    }
}

AudioSealingKey bench_key() {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    auto key = norvalis::audio_key::aead_key_from_bytes(bytes);
    check(key.has_value(), "key");
    return *key;
}

// The engine's open with a key source that has `key` and an audio journal
// that admits it.
auto open_as_the_engine(const std::string& path, std::optional<AudioSealingKey> key) {
    const norvalis::store::engine::EngineKeyServices keys{
        [key](bool, bool) -> std::expected<std::optional<AudioSealingKey>, norvalis::store::StoreError> { return key; },
        [](norvalis::store::CoreStore&, const fs::path&, const AudioSealingKey&) {
            return norvalis::store::engine::KeyAdmission::Admitted;
        }};
    return norvalis::store::engine::open_store_with_policy(path, keys, fs::path(path).parent_path() / "Recordings",
                                                           false);
}

// A location in a fresh directory with `bytes` of row text, plaintext or
// moved into its encrypted file.
std::string make_location(std::size_t bytes, bool encrypted) {
    std::string pattern = (fs::temp_directory_path() / "norvalis-store-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const std::string path = (dir / "core.sqlite").string();
    {
        auto store = norvalis::store::open_store_without_key(path, norvalis::store::kOpenTimeout);
        check(store.has_value(), "create");
        sqlite3* db = store->db();
        const std::string text(1000, 'x');
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
        for (std::size_t i = 0; i * text.size() < bytes; ++i) {
            char sequence[21];
            std::snprintf(sequence, sizeof sequence, "%020zu", i);
            const std::string sql =
                "INSERT INTO transcript_rows (session_id, variant, sequence, source_lane, row_json) "
                "VALUES ('s', 'live', '" +
                std::string(sequence) + "', 'none', '\"" + text + "\"')";
            check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "insert");
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
        const char* policy = encrypted ? "UPDATE core_sqlcipher_policy SET enabled=1" : "SELECT 1";
        check(sqlite3_exec(db, policy, nullptr, nullptr, nullptr) == SQLITE_OK, "policy");
    }
    if (encrypted) {
        auto moved = open_as_the_engine(path, bench_key());
        check(moved && moved->store.encrypted(), "move");
    }
    return path;
}

void open_location(benchmark::State& state, std::size_t bytes, bool encrypted) {
    const std::string path = make_location(bytes, encrypted);
    const auto key = bench_key();
    for (auto _ : state) {
        auto opened = open_as_the_engine(path, encrypted ? std::optional<AudioSealingKey>(key) : std::nullopt);
        check(opened && opened->store.encrypted() == encrypted, "open");
    }
    std::error_code ignored;
    fs::remove_all(fs::path(path).parent_path(), ignored);
}

void BM_OpenSmallPlaintext(benchmark::State& state) { open_location(state, 16 * 1024, false); }
void BM_OpenSmallEncrypted(benchmark::State& state) { open_location(state, 16 * 1024, true); }
void BM_OpenEncrypted10MB(benchmark::State& state) { open_location(state, 10 * 1024 * 1024, true); }

BENCHMARK(BM_OpenSmallPlaintext)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_OpenSmallEncrypted)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_OpenEncrypted10MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
