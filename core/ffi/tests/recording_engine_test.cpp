/*
 * Drives recording engines through their C functions over throwaway storage and checks the
 * statuses, answers and threads that result. `Storage` makes the directories; `EngineUnderTest`
 * adds a credential handle, an in-memory secret store and a hand-driven clock, then opens an
 * engine whose handle its destructor closes. Tests that close that handle early set it to 0 so it
 * is not closed again. Background work is awaited by polling with a time bound. Checks that depend
 * on process-wide state or on process exit run in a child, either a separate reset program or this
 * same executable steered by environment variables.
 */
#include "recording_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fake_vexil/vexil_token.hpp>
#include <gtest/gtest.h>
#include <memory_secret_store.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "norvalis/support/testing/eventually.hpp"
#include "objects.hpp"
#include "registry.hpp"
#include "vexil_place.hpp"
#include <norvalis/audio_key/diagnostics.hpp>
#include <norvalis/audio_key/encryption.hpp>
#include <norvalis/auth/records.hpp>
#include <norvalis/ffi/norvalis_core.h>
#include <norvalis/hosted_double/hosted_service_double.hpp>
#include <norvalis/recording/engine.hpp>
#include <norvalis/support/clock.hpp>
#include <norvalis/support/thread_name.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvalis::audio_key::MemorySecretStore;
using norvalis::ffi::EngineOpenArguments;
using norvalis::ffi::recording_registry;
using norvalis::ffi::RecordingEngineObject;
using norvalis::ffi::testing::VexilPlace;
namespace dg = norvalis::audio_key::diagnostics;

constexpr std::string_view kKeyService = "norvalis-ffi-engine-test";
// The form the recovery policy accepts: `v1:` and 64 lower-case hexadecimal digits, 67 characters
// in all. The refusal cases are built from it by taking one digit or character away, or by using
// capitals.
const std::string kFingerprint = "v1:" + std::string(64, 'a');

const uint8_t* u8(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Polls every 2 ms and gives up after the bound, so a condition that holds at once costs almost
// nothing while a slow machine still gets its ten seconds. Conditions may have side effects, since
// they can run many times.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 10s) {
    return norvalis::support::testing::eventually(condition, bound, 2ms);
}

// The recovery snapshot once the runtime is free: the engine's background
// passes hold the runtime for moments, and the snapshot never waits for
// them (it answers busy, 9, meanwhile).
uint32_t snapshot_when_free(uint64_t handle, int32_t flag, StorageRecoverySnapshot* snapshot) {
    uint32_t status = 9;
    // Only 9 is retried. Another status ends the wait at once and is returned for the caller to
    // judge; if the runtime stays busy for the whole bound, the caller gets the 9.
    eventually([&] {
        status = recording_storage_recovery_snapshot(handle, flag, snapshot);
        return status != 9u;
    });
    return status;
}

// Creates or replaces a file that only its owner can read and write. A short write counts as
// failure, and `close` stands first in the condition so that the descriptor is released even then.
// Empty content succeeds, because writing 0 bytes returns 0; the child-process tests use that to
// make their signal files.
bool put_private_file(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && written;
}

// A private application root A with A/Core (the database D = A/Core/core.db)
// and A/Recordings (R), removed afterwards.
struct Storage {
    // `mkdtemp` replaces the six X characters in place, so the pattern has to be a writable string
    // and `root` can be taken only after the call. The checks are `EXPECT`, since a fatal
    // assertion returns from its function and cannot be used in a constructor. Both directories
    // get mode 0700.
    Storage() {
        std::string pattern = (fs::temp_directory_path() / "norvalis-ffi-engine-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        for (const char* dir : {"Core", "Recordings"}) EXPECT_EQ(::mkdir((root / dir).c_str(), 0700), 0);
    }
    ~Storage() {
        // With an error code the removal does not throw, which matters in a destructor: an
        // exception leaving it would end the whole test process.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string database() const { return (root / "Core" / "core.db").string(); }
    std::string recordings() const { return (root / "Recordings").string(); }

    fs::path root;
};

// A credential source whose user is signed out: the engine uploads nothing.
struct AuthHandle {
    // The scripted answer has to be in place before the handle is opened on the fake tool's
    // executable and home. `sign_in` later replaces that answer on the same place. `place` is a
    // member and so outlives the `auth_close` in the destructor body.
    AuthHandle() {
        place.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_out()}));
        const auto executable = place.executable();
        const auto home = place.home();
        EXPECT_EQ(auth_open(u8(executable), executable.size(), u8(home), home.size(), &handle), 0u);
    }
    ~AuthHandle() { auth_close(handle); }

    VexilPlace place;
    uint64_t handle = 0;
};

// Opens through the C++ entry with an in-memory secret store and a driven
// clock for the local-key worker.
struct EngineUnderTest {
    // Only fills in the arguments; nothing is opened until `open` is called. That gap lets a test
    // adjust `arguments`, add a key or a thread launcher, sign the account in or store a key
    // first. The storage is held by reference and must be declared before the engine, so that the
    // engine is closed before its directories are removed.
    explicit EngineUnderTest(const Storage& storage, bool key_argument = false) : storage(storage) {
        arguments.auth_handle = auth.handle;
        arguments.database_path = database;
        arguments.recordings_path = recordings;
        arguments.key_argument = key_argument;
        // The worker copies the key source and may still be finishing an
        // attempt after the close; the copy keeps the store alive for it.
        arguments.keys = norvalis::audio_key::AudioKeySource{secrets_owner.get(),
                                                             [owner = secrets_owner](std::span<std::uint8_t> out) {
                                                                 for (auto& b : out) b = 0x5a;
                                                                 return true;
                                                             },
                                                             std::string(kKeyService)};
        // The clock starts at 0 and moves only when a test advances it, so the key worker's retry
        // times are exact numbers: a first failed attempt is followed by a retry at 10 s.
        arguments.clock = clock;
    }
    // The close runs in the destructor body, before the members go, so the credential handle in
    // `auth` is still open while the engine shuts down.
    ~EngineUnderTest() {
        if (handle != 0) recording_close(handle);
    }

    std::uint32_t open() { return norvalis::ffi::open_recording_engine(arguments, handle); }

    // Looks past the C interface at the object behind the handle, for state that no C function
    // reports. The result is a strong reference: while a test keeps it, closing the handle does
    // not shut the engine down. An unknown handle gives null.
    std::shared_ptr<RecordingEngineObject> object() const {
        auto found = recording_registry().find(handle);
        return found ? *found : nullptr;
    }

    // Puts a 32-byte key, every byte `fill`, under the service name given to the engine and the
    // account used when no other is named. The key worker can find it only if both match what it
    // looks up.
    void store_install_key(std::uint8_t fill) {
        secrets.items[{std::string(kKeyService), norvalis::audio_key::audio_key_account(std::nullopt)}] =
            std::vector<std::uint8_t>(32, fill);
    }

    // The order of these members matters, because the later initialisers use the earlier ones: the
    // two paths are read from `storage`, and `secrets` refers to the store that `secrets_owner`
    // has just created.
    const Storage& storage;
    std::string database = storage.database();
    std::string recordings = storage.recordings();
    AuthHandle auth;
    std::shared_ptr<MemorySecretStore> secrets_owner = std::make_shared<MemorySecretStore>();
    MemorySecretStore& secrets = *secrets_owner;
    std::shared_ptr<norvalis::support::ManualClock> clock = std::make_shared<norvalis::support::ManualClock>(0);
    EngineOpenArguments arguments;
    uint64_t handle = 0;
};

// Adds up the key attempts over all metric entries, since one event can appear in several entries
// that differ in their other fields. The diagnostics belong to the process and not to an engine,
// so attempts of earlier tests are included; callers take the total before opening and compare
// differences.
std::uint64_t key_attempts() {
    std::uint64_t total = 0;
    for (const auto& entry : dg::process_diagnostics().metrics_entries()) {
        if (entry.event == dg::EncryptionEvent::KeyAttempt) total += entry.count;
    }
    return total;
}

// Finds a thread of this process by the name the kernel keeps in `/proc`. That name holds at most
// 15 characters, which `hosted-calendar` fills exactly; a longer name would be cut and would not
// compare equal here. A thread that ends between the listing and the read has no readable name and
// is passed over.
bool thread_named(std::string_view name) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Standard error of this process, for the duration of the object, into a file.
class StderrCapture {
public:
    StderrCapture() : path_(fs::temp_directory_path() / ("norvalis-ffi-stderr-" + std::to_string(::getpid()))) {
        // What is already buffered must go to the old destination first, or it would appear in the
        // captured file.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Restores standard error before reading, which also flushes what is still buffered into the
    // file. The capture therefore ends with the first call, and later output goes to the original
    // destination again.
    std::string text() {
        restore();
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void restore() {
        // A negative `saved_` means there is nothing to put back. Both `text` and the destructor
        // come through here, and without this check the second pass would work on a descriptor
        // already closed.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path path_;
    int saved_ = -1;
};

// Checks each refusal of the open functions by its status: 1 for a missing pointer, 3 for a value
// that is not acceptable, 2 for a credential handle that is not known. No case opens an engine, so
// there is nothing to close.
TEST(RecordingEngineOpen, ArgumentsAreCheckedInOrder) {
    Storage storage;
    AuthHandle auth;
    const std::string root = storage.database();
    const std::string recordings = storage.recordings();
    const std::string short_fingerprint = "v1:" + std::string(63, 'a');
    const std::string upper_fingerprint = "v1:" + std::string(64, 'A');
    const std::uint8_t key[32] = {};

    struct Case {
        std::string_view name;
        std::function<uint32_t(uint64_t*)> open;
        uint32_t expected;
    };
    // Builds a call to be made later. The path and fingerprint views are copied, but the text
    // behind them is not, so the strings above must live until the loop has run. An empty
    // fingerprint is passed as a null pointer with length 0, which is how a caller says that it
    // has none.
    const auto keyless = [&](std::string_view d, std::string_view r, std::string_view fp, uint32_t flag,
                             uint32_t reserved) {
        return [=, &auth](uint64_t* out) {
            return recording_open_with_policy(auth.handle, u8(d), d.size(), u8(r), r.size(),
                                              fp.empty() ? nullptr : u8(fp), fp.size(), flag, reserved, out);
        };
    };
    // The same open with a key argument. The bytes and their length vary separately, to tell a
    // missing pointer (null with length 32, status 1) from a key of the wrong size (16 bytes,
    // status 3).
    const auto keyed = [&](const std::uint8_t* bytes, uint64_t len) {
        return [=, &auth](uint64_t* out) {
            return recording_open_with_policy_and_audio_key(auth.handle, u8(root), root.size(), u8(recordings),
                                                            recordings.size(), nullptr, 0, 0, 0, bytes, len, out);
        };
    };
    const std::vector<Case> cases = {
        {"no out handle", [&](uint64_t*) { return keyless(root, recordings, "", 0, 0)(nullptr); }, 1},
        {"a relative root", keyless("Core/core.db", recordings, "", 0, 0), 3},
        {"a relative recordings directory", keyless(root, "Recordings", "", 0, 0), 3},
        {"an empty root", keyless("", recordings, "", 0, 0), 3},
        {"a fingerprint of 66 characters", keyless(root, recordings, short_fingerprint, 1, 0), 3},
        {"a fingerprint in upper case", keyless(root, recordings, upper_fingerprint, 1, 0), 3},
        {"recovery flag 2 without a fingerprint", keyless(root, recordings, "", 2, 0), 3},
        {"reserved flag 1 without a fingerprint", keyless(root, recordings, "", 0, 1), 3},
        {"flag 3", keyless(root, recordings, kFingerprint, 3, 0), 3},
        {"reserved flag 3", keyless(root, recordings, kFingerprint, 0, 3), 3},
        {"a null key of length 32", keyed(nullptr, 32), 1},
        {"a key of length 16", keyed(key, 16), 3},
        {"an unknown auth handle",
         [&](uint64_t* out) {
             return recording_open_with_policy(987654321, u8(root), root.size(), u8(recordings), recordings.size(),
                                               nullptr, 0, 0, 0, out);
         },
         2},
    };
    for (const auto& c : cases) {
        // The start value 77 shows whether the call wrote to the handle. A failed open must set it
        // to 0, so that a caller cannot go on with an old number. Only the case without an out
        // handle leaves 77, because its call is given a null pointer instead.
        uint64_t handle = 77;
        EXPECT_EQ(c.open(&handle), c.expected) << c.name;
        EXPECT_EQ(handle, c.name == "no out handle" ? 77u : 0u) << c.name;
    }
}

// A null key of length 0 is accepted, unlike a null key of length 32. The engine then counts as
// one whose key is the application's matter: it has no local-key worker and is not marked keyless.
// The second half shows that a credential handle is looked up anew at each open.
TEST(RecordingEngineOpen, AnEmptyKeyOpensWithoutAWorkerAndAClosedAuthHandleIsUnknown) {
    Storage storage;
    AuthHandle auth;
    const std::string root = storage.database();
    const std::string recordings = storage.recordings();
    uint64_t handle = 0;
    ASSERT_EQ(recording_open_with_policy_and_audio_key(auth.handle, u8(root), root.size(), u8(recordings),
                                                       recordings.size(), nullptr, 0, 0, 0, nullptr, 0, &handle),
              0u);
    ASSERT_NE(handle, 0u);
    {
        // The inner block drops this reference before the close, so that the registry is not left
        // with an engine that a local variable keeps alive.
        auto object = recording_registry().find(handle);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ((*object)->worker, nullptr);
        EXPECT_FALSE((*object)->keyless);
    }
    EXPECT_EQ(recording_close(handle), 0u);

    const uint64_t closed = auth.handle;
    ASSERT_EQ(auth_close(closed), 0u);
    uint64_t other = 0;
    EXPECT_EQ(recording_open_with_policy_and_audio_key(closed, u8(root), root.size(), u8(recordings), recordings.size(),
                                                       nullptr, 0, 0, 0, nullptr, 0, &other),
              2u);
    EXPECT_EQ(other, 0u);
}

TEST(RecordingEngineOpen, OpensOverTemporaryStorageAnswersAndClosesOnce) {
    Storage storage;
    // What a storage-generation publication that died before its rename left.
    const fs::path abandoned = storage.root / "Core" / (".storage-generation-" + std::string(32, '5') + ".pending");
    ASSERT_TRUE(put_private_file(abandoned.string(), "a selector"));
    EngineUnderTest engine(storage);
    ASSERT_EQ(engine.open(), 0u);
    ASSERT_NE(engine.handle, 0u);
    EXPECT_FALSE(fs::exists(abandoned));

    // A value other than 0 or 1, so that the expected 0 can only come from the call. The snapshot
    // below starts with 7 in its fields for the same reason.
    uint8_t reset = 9;
    EXPECT_EQ(recording_requires_storage_reset(engine.handle, &reset), 0u);
    EXPECT_EQ(reset, 0);
    EXPECT_TRUE(eventually([] { return thread_named("hosted-calendar"); }));

    StorageRecoverySnapshot snapshot{7, 7, 7, 7};
    EXPECT_EQ(snapshot_when_free(engine.handle, 0, &snapshot), 0u);
    EXPECT_EQ(snapshot.token, 0u);
    EXPECT_EQ(snapshot.kind, 0u);
    EXPECT_EQ(snapshot.detail, 0u);
    EXPECT_EQ(snapshot.cleared, 0u);

    CoreResponse metrics{};
    ASSERT_EQ(recording_encryption_metrics(&metrics), 0u);
    const auto document =
        nlohmann::ordered_json::parse(std::string(reinterpret_cast<const char*>(metrics.ptr), metrics.len));
    // The document was parsed from a copy of the bytes, so the response can be given back before
    // the checks use it.
    EXPECT_EQ(recording_response_free(&metrics), 0u);
    ASSERT_TRUE(document.is_array());
    for (const auto& entry : document) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items()) keys.push_back(key);
        // Parsing into `ordered_json` keeps the order of the text, which makes this a check of the
        // order of the fields as well as of their names. A plain `json` object would sort them.
        EXPECT_EQ(keys, (std::vector<std::string>{"event", "audioEncryptionEnabled", "sqlcipherEnabled",
                                                  "encryptionFailClosed", "count"}));
    }

    // The first close ends the handle; after that the number is unknown to the close and to the
    // other functions alike, and both answer 2.
    EXPECT_EQ(recording_close(engine.handle), 0u);
    EXPECT_EQ(recording_close(engine.handle), 2u);
    EXPECT_EQ(recording_requires_storage_reset(engine.handle, &reset), 2u);
    engine.handle = 0;
}

TEST(RecordingEngineOpen, AStoreOfANewerSchemaIsTooNew) {
    Storage storage;
    {
        // The block closes this engine before SQLite opens the same file. Its only task is to
        // create the database with the current schema.
        EngineUnderTest first(storage, true);
        ASSERT_EQ(first.open(), 0u);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storage.database().c_str(), &db), SQLITE_OK);
    // A close waits only so long for the engine's worker; on a busy machine
    // its last write may still hold the lock for a moment.
    sqlite3_busy_timeout(db, 30000);
    // Adds one migration above the highest recorded one, computed in SQL, so the test stays right
    // when the engine gains migrations. Opening must then answer 7 and give no handle, since a
    // core cannot know what a later schema means.
    const char* future =
        "INSERT INTO core_schema_migrations (version, name, checksum) "
        "SELECT MAX(version) + 1, 'from a later core', 'unknown' FROM core_schema_migrations";
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, future, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);

    EngineUnderTest second(storage, true);
    EXPECT_EQ(second.open(), 7u);
    EXPECT_EQ(second.handle, 0u);
}

// Asks about a pending reset from the two paths alone, without an engine. A marker that cannot be
// read gives both an error, 8, and the answer 1, so a caller that looks only at the answer still
// treats the storage as waiting for a reset. Without a marker both are 0.
TEST(RecordingEngineOpen, PendingResetQueryReadsTheMarker) {
    Storage base;
    Storage damaged;
    ASSERT_TRUE(put_private_file(damaged.root / "Core" / "storage-generation-v1.json", "{not a marker"));
    struct Case {
        std::string_view name;
        const Storage& storage;
        uint32_t status;
        uint8_t answer;
    };
    for (const Case& c : {Case{"no marker", base, 0, 0}, Case{"an unreadable marker", damaged, 8, 1}}) {
        const std::string d = c.storage.database();
        const std::string r = c.storage.recordings();
        uint8_t out = 9;
        EXPECT_EQ(recording_storage_reset_pending(u8(d), d.size(), u8(r), r.size(), &out), c.status) << c.name;
        EXPECT_EQ(out, c.answer) << c.name;
    }
    const std::string d = base.database();
    uint8_t out = 9;
    // A null path is told from an empty one: the pointer is missing in the first call, status 1,
    // while the second has a pointer with length 0, status 3.
    EXPECT_EQ(recording_storage_reset_pending(u8(d), d.size(), nullptr, 0, &out), 1u);
    EXPECT_EQ(recording_storage_reset_pending(u8(d), d.size(), u8(d), 0, &out), 3u);
    EXPECT_EQ(recording_storage_reset_pending(u8(d), d.size(), u8(d), d.size(), nullptr), 1u);
}

TEST(RecordingEngineKeyWorker, AdmitsTheStoredKeyOnceItAppearsRetryingEveryTenSeconds) {
    Storage storage;
    // Only the encrypted database exists and no key is stored: the store
    // falls back, and the engine waits for the key it was made with.
    ASSERT_TRUE(put_private_file(storage.database() + ".sqlcipher", "an encrypted database"));
    EngineUnderTest engine(storage);
    // Taken before the open, because the worker may make its first attempt before `open` returns.
    const auto attempts_before = key_attempts();
    ASSERT_EQ(engine.open(), 0u);
    auto object = engine.object();
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object->worker, nullptr);
    EXPECT_TRUE(object->keyless);

    // A retry time of 10 s shows that the first attempt has failed and that its deadline was taken
    // from the clock at 0. Advancing the clock earlier could move the deadline: an attempt that
    // ended at 9 s would be retried at 19 s, and the counts below would not hold.
    ASSERT_TRUE(eventually([&] { return object->worker->retry_at() == 10s; }));
    EXPECT_EQ(key_attempts(), attempts_before + 1);
    EXPECT_TRUE(thread_named("local-key"));
    EXPECT_FALSE(norvalis::recording::engine::audio_key_admitted(*object->engine));
    // The engine expects its existing key, so none was made.
    EXPECT_TRUE(engine.secrets.items.empty());

    ASSERT_TRUE(eventually([&] { return object->worker->retry_at() == 10s; }));
    // Storing the key wakes nobody. At 9 s the count is still one attempt; the last second reaches
    // the deadline of 10 s, and the second attempt finds the key and admits it.
    engine.store_install_key(0x21);
    engine.clock->advance(9s);
    EXPECT_EQ(key_attempts(), attempts_before + 1);
    engine.clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return norvalis::recording::engine::audio_key_admitted(*object->engine); }));
    EXPECT_EQ(key_attempts(), attempts_before + 2);
}

// As in the test above, an encrypted database exists and its key does not, but here a sealed
// recording lies beside it. A newly made key could open neither, so the store must remain empty
// after the first attempt and after the retry, and no key may be admitted.
TEST(RecordingEngineKeyWorker, CreatesNothingBesideASealedJournal) {
    Storage storage;
    ASSERT_TRUE(put_private_file(storage.database() + ".sqlcipher", "an encrypted database"));
    ASSERT_TRUE(put_private_file(storage.root / "Recordings" / "old.mstr", "sealed audio"));
    EngineUnderTest engine(storage);
    const auto attempts_before = key_attempts();
    ASSERT_EQ(engine.open(), 0u);
    auto object = engine.object();
    ASSERT_NE(object, nullptr);

    ASSERT_TRUE(eventually([&] { return key_attempts() == attempts_before + 1; }));
    EXPECT_TRUE(engine.secrets.items.empty());
    ASSERT_TRUE(eventually([&] { return object->worker->retry_at() == 10s; }));
    engine.clock->advance(10s);
    // The count is awaited so that the check of the store comes after the retry has been counted
    // and not merely after the clock has moved.
    ASSERT_TRUE(eventually([&] { return key_attempts() == attempts_before + 2; }));
    EXPECT_TRUE(engine.secrets.items.empty());
    EXPECT_FALSE(norvalis::recording::engine::audio_key_admitted(*object->engine));
}

TEST(RecordingEngineIngest, ChunksAreCheckedBeforeTheHandle) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    // One buffer of 1048578 zero bytes serves all the cases, each of which passes its own length.
    // It is as long as the longest length used, so a call that did read the bytes would stay
    // inside it.
    const std::vector<std::uint8_t> pcm(1048578, 0);
    const std::string id = "rec-1";
    struct Case {
        std::string_view name;
        uint64_t handle;
        const uint8_t* id;
        uint64_t id_len;
        uint8_t lane;
        const uint8_t* pcm;
        uint64_t pcm_len;
        uint64_t generation;
        uint8_t silence;
        uint32_t expected;
    };
    const uint64_t unknown = 987654321;
    // An unknown handle alone would answer 2, so a 1 or a 3 on it proves that the chunk was
    // checked first. 1048577 is both odd and too long; 1048578 is even, which leaves the length
    // limit as the reason for its refusal. 1048576 bytes, or 524288 samples of 16 bits, pass and
    // reach the handle check. On the open engine the chunk is refused because its recording was
    // not started.
    for (const Case& c : {
             Case{"1048577 bytes", unknown, u8(id), id.size(), 1, pcm.data(), 1048577, 1, 0, 3},
             Case{"1048578 bytes", unknown, u8(id), id.size(), 1, pcm.data(), 1048578, 1, 0, 3},
             Case{"an odd length", unknown, u8(id), id.size(), 1, pcm.data(), 3, 1, 0, 3},
             Case{"no bytes", unknown, u8(id), id.size(), 1, pcm.data(), 0, 1, 0, 3},
             Case{"generation 0", unknown, u8(id), id.size(), 1, pcm.data(), 4, 0, 0, 3},
             Case{"lane 0", unknown, u8(id), id.size(), 0, pcm.data(), 4, 1, 0, 3},
             Case{"lane 3", unknown, u8(id), id.size(), 3, pcm.data(), 4, 1, 0, 3},
             Case{"no recording id", unknown, nullptr, 0, 1, pcm.data(), 4, 1, 0, 1},
             Case{"an id of 129 bytes", unknown, pcm.data(), 129, 1, pcm.data(), 4, 1, 0, 3},
             Case{"no PCM, silence or not", unknown, u8(id), id.size(), 1, nullptr, 4, 1, 1, 1},
             Case{"valid chunk, unknown handle", unknown, u8(id), id.size(), 2, pcm.data(), 1048576, 1, 0, 2},
             Case{"valid chunk, handle 0", 0, u8(id), id.size(), 2, pcm.data(), 4, 1, 0, 2},
             Case{"no such recording", engine.handle, u8(id), id.size(), 1, pcm.data(), 4, 1, 0, 3},
             Case{"silence for no such recording", engine.handle, u8(id), id.size(), 2, pcm.data(), 4, 1, 1, 3},
         }) {
        EXPECT_EQ(recording_ingest_pcm16le(c.handle, c.id, c.id_len, c.lane, c.pcm, c.pcm_len, c.generation, c.silence),
                  c.expected)
            << c.name;
    }
}

// Holds the engine's journal threads until released (at the latest when it
// goes), so that queued audio stays queued.
struct JournalGate {
    // The future is taken from `held`, so `held` has to be declared before `gate`. It is shared
    // because several threads may wait on it, each through its own copy.
    JournalGate() : gate(held.get_future().share()) {}
    ~JournalGate() { release(); }
    void release() {
        // A promise can be fulfilled only once and throws the second time. The flag lets a test
        // release the gate itself and the destructor come through here again.
        if (!released) held.set_value();
        released = true;
    }
    // Gives the engine a thread launcher that behaves as usual except for threads with the
    // journal's name, which wait at the gate before their work begins. Each thread is detached and
    // owns copies of the gate and of its body, so it depends on neither the launcher nor this
    // object. A thread that the system cannot create is reported as false, not as an exception.
    decltype(EngineOpenArguments::launch_thread) launcher() const {
        return [gate = gate](std::string name, std::function<void()> body) {
            // The name is compared before it is moved into the new thread; afterwards the string
            // could no longer be relied on.
            const bool journal = name == "norvalis-record-journal";
            try {
                norvalis::support::spawn_named_thread(std::move(name), [gate, journal, body = std::move(body)] {
                    if (journal) gate.wait();
                    body();
                }).detach();
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        };
    }

    std::promise<void> held;
    std::shared_future<void> gate;
    bool released = false;
};

TEST(RecordingEngineRecovery, PolicyResetAndTheRegistryLock) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    const uint64_t h = engine.handle;
    const std::string fp = kFingerprint;
    // Drops the leading `v`, which leaves 66 characters. The prefix is then wrong as well as the
    // length.
    const std::string short_fp = fp.substr(1);

    struct Case {
        std::string_view name;
        std::function<uint32_t()> call;
        uint32_t expected;
    };
    // The cases run in order on one engine. The functions do not agree on how they report a handle
    // they do not know: the policy and the dismiss answer 2, the reset answers 5. A new status in
    // one of them must therefore be checked against its own numbers and not against those of its
    // neighbours.
    const std::vector<Case> cases = {
        {"policy without a fingerprint", [&] { return recording_set_recovery_policy(h, nullptr, 0, 2, 0); }, 1},
        {"policy with a short fingerprint",
         [&] { return recording_set_recovery_policy(h, u8(short_fp), short_fp.size(), 2, 0); }, 3},
        {"policy with flag 3", [&] { return recording_set_recovery_policy(h, u8(fp), fp.size(), 3, 0); }, 3},
        {"policy on an unknown handle",
         [&] { return recording_set_recovery_policy(987654321, u8(fp), fp.size(), 2, 0); }, 2},
        {"policy left unset", [&] { return recording_set_recovery_policy(h, u8(fp), fp.size(), 0, 0); }, 0},
        {"policy allowed", [&] { return recording_set_recovery_policy(h, u8(fp), fp.size(), 2, 0); }, 0},
        {"deleting recordings on an engine with the application's key",
         [&] { return recording_storage_recovery_reset(h, 1, 1); }, 4},
        {"reset on handle 0", [] { return recording_storage_recovery_reset(0, 1, 0); }, 5},
        {"reset on an unknown handle", [] { return recording_storage_recovery_reset(987654321, 1, 0); }, 5},
        {"dismiss on handle 0", [] { return recording_storage_recovery_dismiss(0, 1); }, 2},
        {"dismiss on an unknown handle", [] { return recording_storage_recovery_dismiss(987654321, 1); }, 2},
        {"dismiss with no offer", [&] { return recording_storage_recovery_dismiss(h, 1); }, 3},
        {"snapshot without a record", [&] { return recording_storage_recovery_snapshot(h, 0, nullptr); }, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;

    // Held by another thread, the registry is never waited for.
    StorageRecoverySnapshot snapshot{};
    std::uint32_t snapshot_status = 0;
    std::uint32_t reset_status = 0;
    std::uint32_t dismiss_status = 0;
    // This thread keeps the registry locked while it waits for the other one to finish. A call
    // that waited for the lock would block both threads, and the test would hang instead of
    // failing. The calls come from another thread because the question is what a caller that does
    // not own the lock is told: 9 from the snapshot and the dismiss, 1 from the reset.
    recording_registry().while_locked([&] {
        std::async(std::launch::async, [&] {
            snapshot_status = recording_storage_recovery_snapshot(h, 0, &snapshot);
            reset_status = recording_storage_recovery_reset(h, 1, 0);
            dismiss_status = recording_storage_recovery_dismiss(h, 1);
        }).get();
    });
    EXPECT_EQ(snapshot_status, 9u);
    EXPECT_EQ(reset_status, 1u);
    EXPECT_EQ(dismiss_status, 9u);
}

// Signs the fake tool's account 1 in: reading the credential admits it.
void sign_in(EngineUnderTest& engine) {
    engine.auth.place.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)}));
    CoreResponse credential{};
    ASSERT_EQ(auth_credential(engine.auth.handle, 1, 5000, &credential), 0u);
    auth_response_free(&credential);
}

// With a signed-in account the policy is kept per scope: one for another
// scope is dropped, an unset flag changes nothing, and allowing again after a
// refusal wakes the runtime.
TEST(RecordingEngineRecovery, ThePolicyFollowsTheSignedInScope) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    sign_in(engine);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(engine.open(), 0u);
    const uint64_t h = engine.handle;
    // The scope of the account that `sign_in` admits. It has to differ from the fixed fingerprint,
    // or the step for another scope would test nothing.
    const std::string own = norvalis::auth::scope_fingerprint("user-1", "acct-1");
    const std::string other = kFingerprint;
    ASSERT_NE(own, other);
    auto object = engine.object();
    ASSERT_NE(object, nullptr);
    const auto allowed = [&] { return norvalis::recording::engine::recovery_allowed(*object->engine); };
    // Without a policy the signed-in account may recover.
    EXPECT_TRUE(allowed());

    struct Step {
        std::string_view name;
        const std::string& scope;
        uint8_t flag;
        bool allowed_after;
    };
    // The steps build on each other, since the policy stays in the engine between them. Permission
    // for another scope comes right after the refusal: were it applied, the answer would turn
    // true. The unset flag follows for the same reason, and only then does flag 2 for the own
    // account lift the refusal. All of them answer 0, so the status does not tell a caller whether
    // a policy was dropped.
    for (const Step& step : {
             Step{"refused for the account", own, 1, false},
             Step{"allowed for another scope", other, 2, false},
             Step{"left unset", own, 0, false},
             Step{"allowed again", own, 2, true},
             Step{"allowed once more", own, 2, true},
             Step{"refused again", own, 1, false},
             Step{"and allowed", own, 2, true},
         }) {
        EXPECT_EQ(recording_set_recovery_policy(h, u8(step.scope), step.scope.size(), step.flag, 0), 0u) << step.name;
        EXPECT_EQ(allowed(), step.allowed_after) << step.name;
    }
    object.reset();
}

TEST(RecordingEngineClose, ACallInFlightCompletesAndTheNextIsUnknown) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    // What a call in flight holds: its own reference to the engine.
    auto in_flight = engine.object();
    ASSERT_NE(in_flight, nullptr);
    EXPECT_EQ(recording_close(engine.handle), 0u);
    EXPECT_FALSE(norvalis::recording::engine::requires_storage_reset(*in_flight->engine));
    EXPECT_FALSE(norvalis::recording::engine::closing(*in_flight->engine));
    uint8_t out = 0;
    EXPECT_EQ(recording_requires_storage_reset(engine.handle, &out), 2u);
    EXPECT_EQ(recording_close(engine.handle), 2u);
    // The last reference shuts the engine down.
    std::weak_ptr<norvalis::recording::engine::Engine> engine_left = in_flight->engine;
    in_flight.reset();
    EXPECT_TRUE(engine_left.expired());
    engine.handle = 0;
}

}  // namespace

namespace {

// Polls the recovery offer until it is ready to reset (the start-up pass took
// stock of the storage first).
std::optional<StorageRecoverySnapshot> ready_offer(uint64_t handle) {
    StorageRecoverySnapshot offer{};
    const bool ready = eventually([&] {
        return recording_storage_recovery_snapshot(handle, 0, &offer) == 0 && offer.kind != 0 && offer.detail == 2;
    });
    if (!ready) return std::nullopt;
    return offer;
}

// Runs the reset in a child process: its output, or "child failed".
std::string reset_in_child(const AuthHandle& auth, const Storage& storage) {
    const auto program = fs::read_symlink("/proc/self/exe").parent_path() / "core-ffi-storage-reset-child";
    // The arguments go through a shell, hence the single quotes. They protect spaces in the paths
    // but would not protect a single quote.
    const std::string command = program.string() + " '" + auth.place.executable() + "' '" + auth.place.home() + "' '" +
                                storage.database() + "' '" + storage.recordings() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char line[64] = {};
    std::string output;
    while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
    const int status = pclose(pipe);
    return status == 0 ? output : "child failed (" + std::to_string(status) + "): " + output;
}

TEST(RecordingEngineStorageReset, AnInterruptedResetIsReplacedOncePerProcess) {
    Storage storage;
    ASSERT_TRUE(put_private_file(storage.database() + ".sqlcipher", "an encrypted database"));
    const std::string d = storage.database();
    const std::string r = storage.recordings();
    {
        // The offer, and a dismiss naming another token, on an engine here.
        EngineUnderTest engine(storage);
        // This engine is closed at the end of the block, before the child opens the same storage.
        ASSERT_EQ(engine.open(), 0u);
        const auto offer = ready_offer(engine.handle);
        ASSERT_TRUE(offer.has_value());
        EXPECT_NE(offer->token, 0u);
        EXPECT_EQ(offer->kind, 1u);
        // The token ties a dismissal to the offer that the user saw. One more than the current
        // token names no offer, so the answer is 3 and the offer stays.
        EXPECT_EQ(recording_storage_recovery_dismiss(engine.handle, offer->token + 1), 3u);
    }
    AuthHandle child_auth;
    ASSERT_EQ(reset_in_child(child_auth, storage), "0\n");

    uint8_t pending = 0;
    EXPECT_EQ(recording_storage_reset_pending(u8(d), d.size(), u8(r), r.size(), &pending), 0u);
    EXPECT_EQ(pending, 1);

    // Reopened without the new generation's key, the reset cannot be
    // finished: its replacement is prepared and the process must restart.
    EngineUnderTest reopened(storage);
    // Status 10 asks for a restart of the process and gives no handle. The fixture passes no key
    // and its secret store is empty, which is what keeps the reset from being finished here.
    EXPECT_EQ(reopened.open(), 10u);
    EXPECT_EQ(reopened.handle, 0u);

    EngineUnderTest again(storage);
    // Made after the second fixture, so that only the open itself is captured. That open is the
    // second in this process to meet the unfinished reset: it answers 8 instead of preparing
    // another replacement, and writes exactly one line to standard error.
    StderrCapture captured;
    EXPECT_EQ(again.open(), 8u);
    EXPECT_EQ(captured.text(), "velmora-norvalis-storage-reset:bootstrap-cleanup-incomplete\n");
    EXPECT_EQ(again.handle, 0u);
}

}  // namespace

namespace {

TEST(RecordingEngineStorageReset, ARetiredFileThatChangedOpensInStorageRecovery) {
    Storage storage;
    const std::string retired = storage.database() + ".sqlcipher";
    ASSERT_TRUE(put_private_file(retired, "an encrypted database"));
    AuthHandle child_auth;
    ASSERT_EQ(reset_in_child(child_auth, storage), "0\n");

    // The reset's receipt recorded the retired file; a different file now
    // stands in its place, so nothing may be deleted on its word.
    ASSERT_EQ(::unlink(retired.c_str()), 0);
    ASSERT_TRUE(put_private_file(retired, "another encrypted database"));

    EngineUnderTest engine(storage, true);
    // The child's generation key: its random source fills every byte so.
    const std::vector<std::uint8_t> key(32, 0x3c);
    engine.arguments.key = key;
    // The open succeeds although the storage cannot be used as it is: the engine comes up in
    // recovery, says that a reset is required and makes an offer. The key came from the
    // application, so there is no local-key worker.
    ASSERT_EQ(engine.open(), 0u);
    uint8_t reset = 0;
    EXPECT_EQ(recording_requires_storage_reset(engine.handle, &reset), 0u);
    EXPECT_EQ(reset, 1);
    StorageRecoverySnapshot offer{};
    EXPECT_TRUE(eventually(
        [&] { return recording_storage_recovery_snapshot(engine.handle, 0, &offer) == 0 && offer.kind != 0; }));
    EXPECT_NE(offer.token, 0u);
    EXPECT_EQ(engine.object()->worker, nullptr);
}

// One request through the C function: its status and, on 0, its answer.
struct RequestAnswer {
    uint32_t status = 0;
    std::string text;
};

// Sends one request and copies the answer before giving the response back. The response is freed
// twice on purpose: the first call must leave it in a state in which the second is harmless and
// answers 0 too. An error brings no text, so tests may compare the text alone when they expect an
// answer.
RequestAnswer request_on(uint64_t handle, std::string_view request) {
    CoreResponse out{};
    RequestAnswer answer;
    answer.status = recording_request(handle, u8(request), request.size(), &out);
    if (out.ptr != nullptr) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    EXPECT_EQ(recording_response_free(&out), 0u);
    EXPECT_EQ(recording_response_free(&out), 0u);
    return answer;
}

// Starts recording `id` of `epoch` and queues one silent microphone chunk of it.
void start_with_one_chunk(EngineUnderTest& engine, const std::string& id, const std::string& epoch) {
    ASSERT_EQ(request_on(engine.handle, R"({"operation":"start","recording_id":")" + id + R"(","recording_epoch":")" +
                                            epoch + R"(","journal_name":")" + id +
                                            R"(.mfrm","recording_started_at":"2026-01-01T00:00:00Z",)"
                                            R"("device_platform":"macos","now_ms":1767225600000})")
                  .status,
              0u);
    const std::vector<std::uint8_t> pcm(960, 0);
    EXPECT_EQ(recording_ingest_pcm16le(engine.handle, u8(id), id.size(), 1, pcm.data(), pcm.size(), 1, 0), 0u);
}

TEST(RecordingRequestDispatch, TheRequestIsReadBeforeTheHandle) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    const uint64_t unknown = 987654321;
    std::string longest = R"({"operation":"recordings"})";
    // Spaces after a JSON value are allowed, so the padding brings the request to exactly 65536
    // bytes and leaves it readable. One more space makes it too long without changing what it
    // says.
    longest.resize(65536, ' ');
    std::string too_long = longest + " ";
    struct Case {
        std::string_view name;
        uint64_t handle;
        std::string request;
        uint32_t expected;
    };
    // The pairs separate the two checks. A readable request on a bad handle answers 2, so a 3 on
    // the same handle means that the request was refused first. Operation names are matched with
    // their case: `Start` is not an operation. In the last case 0xC3 announces a two-byte
    // character, but 0x28 cannot be its second byte.
    for (const Case& c : {
             Case{"65536 bytes, unknown handle", unknown, longest, 2},
             Case{"65536 bytes, open handle", engine.handle, longest, 0},
             Case{"65537 bytes, unknown handle", unknown, too_long, 3},
             Case{"65537 bytes, open handle", engine.handle, too_long, 3},
             Case{"unreadable, handle 0", 0, R"({"operation":"Start"})", 3},
             Case{"readable, handle 0", 0, R"({"operation":"recordings"})", 2},
             Case{"readable, unknown handle", unknown, R"({"operation":"wake_all"})", 2},
             Case{"not UTF-8", engine.handle, "{\"operation\":\"recordings\",\"x\":\"\xC3\x28\"}", 3},
         }) {
        const auto answer = request_on(c.handle, c.request);
        EXPECT_EQ(answer.status, c.expected) << c.name;
        EXPECT_EQ(answer.text.empty(), c.expected != 0) << c.name;
    }

    const std::string request = R"({"operation":"recordings"})";
    // Starts with a pointer that is not null and must not be followed. The refused call has to
    // clear it, since a caller frees the response after an error as well and would otherwise hand
    // back memory that was not allocated.
    CoreResponse out{reinterpret_cast<uint8_t*>(1), 1, 1};
    EXPECT_EQ(recording_request(engine.handle, nullptr, request.size(), &out), 1u);
    EXPECT_EQ(out.ptr, nullptr);
    EXPECT_EQ(recording_request(engine.handle, u8(request), 0, &out), 3u);
    EXPECT_EQ(recording_request(engine.handle, u8(request), request.size(), nullptr), 1u);

    // A closed handle is unknown.
    const auto closed = engine.handle;
    EXPECT_EQ(recording_close(closed), 0u);
    engine.handle = 0;
    EXPECT_EQ(request_on(closed, request).status, 2u);
}

TEST(RecordingEngineStorageReset, ANotificationPromptMakesTheOfferBusy) {
    Storage storage;
    ASSERT_TRUE(put_private_file(storage.database() + ".sqlcipher", "an encrypted database"));
    EngineUnderTest engine(storage);
    ASSERT_EQ(engine.open(), 0u);
    ASSERT_TRUE(ready_offer(engine.handle).has_value());
    // The offer's detail: 2 ready to reset, 1 busy.
    struct Case {
        std::string_view name;
        std::string request;  // empty: none
        std::uint8_t flag;
        std::uint32_t detail;
    };
    // The cases follow one prompt through its life and depend on their order. The offer is busy
    // from the moment the prompt is admitted, through its presentation and its dismissal, and is
    // ready again only once the prompt is hidden. A dismissed prompt may still be on the screen,
    // which is why dismissing alone does not end it. The caller's flag makes the offer busy
    // without a prompt and lasts for that one call.
    for (const Case& c : {
             Case{"no prompt, no flag", "", 0, 2},
             Case{"no prompt, the caller's flag", "", 1, 1},
             Case{"a prompt shows",
                  R"({"operation":"notifications","request":{"kind":"observe","now_ms":0,"evidence":{)"
                  R"("can_present":true,"action_in_progress":false,)"
                  R"("candidates":[{"key":"urg","kind":"urgent_activity","expires_at_ms":100000}]}}})",
                  0, 1},
             Case{"the prompt is presented", R"({"operation":"notifications","request":{"kind":"shown","id":1}})", 0,
                  1},
             Case{"the prompt is dismissed",
                  R"({"operation":"notifications","request":{"kind":"dismiss","id":1,"now_ms":10}})", 0, 1},
             Case{"and hidden", R"({"operation":"notifications","request":{"kind":"hidden","id":1,"now_ms":20}})", 0,
                  2},
         }) {
        if (!c.request.empty()) {
            const auto answer = request_on(engine.handle, c.request);
            ASSERT_EQ(answer.status, 0u) << c.name;
            // A refused notification step also comes with status 0, so the answer itself has to be
            // read. Without this check a refused step would show up only as a puzzling detail
            // further down.
            EXPECT_EQ(nlohmann::json::parse(answer.text).at("accepted"), true) << c.name << ": " << answer.text;
        }
        StorageRecoverySnapshot offer{};
        // The requests wake the runtime, which may hold it for a moment, so the snapshot is
        // repeated while it answers 9.
        EXPECT_EQ(snapshot_when_free(engine.handle, c.flag, &offer), 0u) << c.name;
        EXPECT_EQ(offer.kind, 1u) << c.name;
        EXPECT_EQ(offer.detail, c.detail) << c.name;
    }
}

TEST(RecordingRequestDispatch, OperationsAnswerTheirDocuments) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    // Times travel as decimal text in this request, not as numbers. The empty source list still
    // gives a full plan, which is parsed further below.
    const std::string plan_request =
        R"({"schema_version":1,"now_ms":"1700000000000","lead_time_ms":"60000","late_grace_ms":"0","background_enabled":true,)"
        R"("calendar_sync_enabled":true,"local_setup_complete":true,"hosted_automation_allowed":true,)"
        R"("auto_record_popups_allowed":true,"suppressed_claim_aliases":[],"sources":[]})";
    struct Case {
        std::string_view name;
        std::string request;
        uint32_t expected;
        std::string answer;  // exact text, or empty to check only the status
    };
    const std::string id129(129, 'r');
    for (
        const Case& c : {
            Case{"no recordings", R"({"operation":"recordings"})", 0, "[]"},
            Case{"the fast test profile is refused",
                 R"({"operation":"activity_use_fast_test_profile","recording_id":"r","generation":1})", 3, ""},
            Case{"and changed nothing", R"({"operation":"recordings"})", 0, "[]"},
            Case{"diagnostics of an empty id", R"({"operation":"aec_diagnostics","recording_id":""})", 3, ""},
            Case{"diagnostics of a 129-byte id", R"({"operation":"aec_diagnostics","recording_id":")" + id129 + R"("})",
                 3, ""},
            Case{"a discontinuity of a 129-byte id",
                 R"({"operation":"aec_capture_discontinuity","recording_id":")" + id129 +
                     R"(","reason":"output_device_changed"})",
                 3, ""},
            Case{"the policy", R"({"operation":"set_automation_timing","config":{"audio_encryption_enabled":true}})", 0,
                 R"({"ok":true})"},
            Case{"a countdown begins", R"({"operation":"consent_countdown","request":{"kind":"begin","seconds":5}})", 0,
                 R"({"attemptId":1,"durationSeconds":5,"phase":"awaitingPresentation","remainingMilliseconds":5000})"},
            Case{"and is cancelled", R"({"operation":"consent_countdown","request":{"kind":"cancel","attempt_id":1}})",
                 0, "true"},
            Case{"only once", R"({"operation":"consent_countdown","request":{"kind":"cancel","attempt_id":1}})", 0,
                 "false"},
            Case{"no next check", R"({"operation":"meeting_detection","request":{"kind":"next_check"}})", 0, "null"},
            Case{"quiet interrupted", R"({"operation":"meeting_detection","request":{"kind":"interrupt_quiet"}})", 0,
                 "true"},
            Case{"a notification not shown", R"({"operation":"notifications","request":{"kind":"shown","id":1}})", 0,
                 R"({"accepted":false,"current":null,"suppressed_keys":[]})"},
            Case{"stopping no home cache", R"({"operation":"home_cache_stop"})", 0, R"({"ok":true})"},
            Case{"revoking no home cache", R"({"operation":"home_cache_revoke"})", 0, R"({"ok":true})"},
            Case{"refreshing no home cache", R"({"operation":"home_cache_refresh"})", 2, ""},
            Case{"no home document", R"({"operation":"home_cache_snapshot","account_scope_fingerprint":"f"})", 2, ""},
            Case{
                "the summary", R"({"operation":"recording_summary"})", 0,
                R"({"total":0,"capturing":0,"stopped":0,"waitingForAuth":0,"creatingStream":0,"streaming":0,"finalizing":0,"delivered":0,"blocked":0})"},
            Case{"durability of an unknown recording", R"({"operation":"recording_durability","recording_id":"x"})", 3,
                 ""},
            Case{"a checkpoint of an unknown recording", R"({"operation":"checkpoint","recording_id":"x","now_ms":1})",
                 3, ""},
            Case{"a plan", R"({"operation":"calendar_reminder_plan","request":)" + plan_request + "}", 0, ""},
            Case{"woken", R"({"operation":"wake_all"})", 0, "[]"},
            Case{"a calendar refresh policy", R"({"operation":"calendar_refresh_policy","enabled":false,"seconds":60})",
                 0, R"({"ok":true})"},
            // A malformed account scope is the record-stream client's
            // authority failure: the stream status, as for a changed account.
            Case{"a queue page of a well-formed scope",
                 R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":")" + std::string(64, 'a') +
                     R"("})",
                 0, ""},
            Case{"a queue page of a scope in capitals",
                 R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":")" + std::string(64, 'A') +
                     R"("})",
                 5, ""},
            Case{"a queue page of a 63-digit scope",
                 R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":")" + std::string(63, 'a') +
                     R"("})",
                 5, ""},
            Case{"a queue page of a scope with its prefix",
                 R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":"v1:)" + std::string(64, 'a') +
                     R"("})",
                 5, ""},
        }) {
        const auto answer = request_on(engine.handle, c.request);
        EXPECT_EQ(answer.status, c.expected) << c.name;
        // An error must bring no text at all. A successful case without an expected text is
        // checked by its status only, for answers that hold more than one line can pin down.
        if (c.expected != 0) {
            EXPECT_TRUE(answer.text.empty()) << c.name;
        } else if (!c.answer.empty()) {
            EXPECT_EQ(answer.text, c.answer) << c.name;
        }
    }

    // With nothing volatile the runtime lets go; while one of its own threads
    // holds it, it answers false rather than wait, so the answer is awaited.
    EXPECT_TRUE(eventually([&] {
        const auto answer = request_on(engine.handle, R"({"operation":"can_release_volatile_recordings"})");
        return answer.status == 0u && answer.text == R"({"canRelease":true})";
    }));

    const auto plan =
        request_on(engine.handle, R"({"operation":"calendar_reminder_plan","request":)" + plan_request + "}");
    ASSERT_EQ(plan.status, 0u);
    // The plan comes wrapped with a protocol version and a kind, which a reader needs before it
    // can interpret the plan itself.
    const auto envelope = nlohmann::json::parse(plan.text);
    EXPECT_EQ(envelope.at("protocol_version"), 1);
    EXPECT_EQ(envelope.at("response").at("kind"), "calendar_reminder_plan_with_authority_v1");
    EXPECT_TRUE(envelope.at("response").at("plan").is_object());

    // A signed-out account's calendar: the snapshot, also after a refresh.
    for (const std::string request : {R"({"operation":"calendar_snapshot"})", R"({"operation":"calendar_refresh"})",
                                      R"({"operation":"calendar_refresh","force":true})"}) {
        const auto answer = request_on(engine.handle, request);
        ASSERT_EQ(answer.status, 0u) << request;
        const auto snapshot = nlohmann::json::parse(answer.text);
        EXPECT_TRUE(snapshot.at("events").is_array()) << request;
        EXPECT_TRUE(snapshot.contains("phase")) << request;
    }
}

TEST(RecordingRequestDispatch, AStartedRecordingIsListedFedAndStopped) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    const auto started = request_on(
        engine.handle,
        R"({"operation":"start","recording_id":"rec-1","recording_epoch":"1","journal_name":"rec-1.mfrm",)"
        R"("recording_started_at":"2026-01-01T00:00:00Z","device_platform":"macos","now_ms":1767225600000})");
    ASSERT_EQ(started.status, 0u) << started.text;
    const auto state = nlohmann::json::parse(started.text);
    EXPECT_EQ(state.at("recording_id"), "rec-1");
    EXPECT_EQ(state.at("capture_phase"), "capturing");
    EXPECT_EQ(state.at("device_platform"), "macos");

    // The same id a second time is refused with 3, even though its epoch and journal are the same.
    // A start is therefore not a request that can simply be repeated.
    const std::string again =
        R"({"operation":"start","recording_id":"rec-1","recording_epoch":"1","journal_name":"rec-1.mfrm",)"
        R"("recording_started_at":"2026-01-01T00:00:00Z","now_ms":1767225600000})";
    EXPECT_EQ(request_on(engine.handle, again).status, 3u);

    const auto listed = nlohmann::json::parse(request_on(engine.handle, R"({"operation":"recordings"})").text);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("recording_id"), "rec-1");
    // Waking answers with the list of recordings, the same document as the plain listing while
    // nothing changes in between.
    EXPECT_EQ(nlohmann::json::parse(request_on(engine.handle, R"({"operation":"wake_all"})").text), listed);

    const std::string id = "rec-1";
    const std::vector<std::uint8_t> pcm(960, 0);
    // The activity reset names the capture generation; another one is refused.
    EXPECT_EQ(request_on(engine.handle, R"({"operation":"activity_reset","recording_id":"rec-1","generation":1,)"
                                        R"("audio_capture_plan":{"microphone":true,"systemAudio":true}})")
                  .text,
              R"({"ok":true})");
    EXPECT_EQ(
        request_on(engine.handle, R"({"operation":"activity_reset","recording_id":"nope","generation":1})").status, 3u);
    EXPECT_EQ(recording_ingest_pcm16le(engine.handle, u8(id), id.size(), 1, pcm.data(), pcm.size(), 1, 0), 0u);
    // The chunk differs from the accepted one only in its generation, 2 where the recording is at
    // 1. Audio of another capture is refused in this way, and the activity tick below follows the
    // same rule.
    EXPECT_EQ(recording_ingest_pcm16le(engine.handle, u8(id), id.size(), 1, pcm.data(), pcm.size(), 2, 0), 3u);

    const auto tick = request_on(
        engine.handle, R"({"operation":"activity_tick","recording_id":"rec-1","generation":1,"active_capture_ms":20})");
    ASSERT_EQ(tick.status, 0u);
    EXPECT_TRUE(nlohmann::json::parse(tick.text).contains("decision"));
    EXPECT_EQ(
        request_on(engine.handle,
                   R"({"operation":"activity_tick","recording_id":"rec-1","generation":2,"active_capture_ms":20})")
            .status,
        3u);
    const auto snapshot = request_on(engine.handle, R"({"operation":"snapshot","recording_id":"rec-1"})");
    ASSERT_EQ(snapshot.status, 0u);
    EXPECT_TRUE(nlohmann::json::parse(snapshot.text).contains("completed_meeting_id"));
    // An unknown recording is no error for a snapshot: the answer is the JSON text `null`. Most
    // other operations shown here refuse such an id with status 3.
    EXPECT_EQ(request_on(engine.handle, R"({"operation":"snapshot","recording_id":"nope"})").text, "null");

    const auto checkpoint =
        request_on(engine.handle, R"({"operation":"checkpoint","recording_id":"rec-1","now_ms":1767225601000})");
    EXPECT_EQ(checkpoint.status, 0u);
    // The end is two seconds after the start, both in the text and in `now_ms`. After the stop, a
    // chunk with the right generation is refused as if its recording were unknown.
    const auto stopped = request_on(
        engine.handle,
        R"({"operation":"stop","recording_id":"rec-1","recording_ended_at":"2026-01-01T00:00:02Z","now_ms":1767225602000})");
    ASSERT_EQ(stopped.status, 0u);
    EXPECT_EQ(nlohmann::json::parse(stopped.text).at("capture_phase"), "stopped");
    EXPECT_EQ(recording_ingest_pcm16le(engine.handle, u8(id), id.size(), 1, pcm.data(), pcm.size(), 1, 0), 3u);
}

// Counts where `thread_named` only finds. Two threads of the same name would look like one there,
// and telling them apart is what the repeated start needs.
std::size_t threads_named(std::string_view name) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

TEST(RecordingRequestDispatch, ASecondHomeCacheStartStopsTheFirst) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    // The cache's thread, by the name the kernel keeps for it.
    constexpr std::string_view kCacheThread = "home-cache";
    const std::string path = (storage.root / "home-cache-v1.json").string();
    const std::string start = R"({"operation":"home_cache_start","path":")" + path +
                              R"(","session_epoch":"epoch-1","utc_offset_seconds":3600})";
    // The account scope in the form that the snapshot operations take, 64 digits without a prefix.
    const std::string scope(64, 'a');
    struct Case {
        std::string_view name;
        std::string request;
        uint32_t expected;
        std::size_t cache_threads;
    };
    // The cases run in order, and the last column is the number of cache threads after each. The
    // count stays at 1 over the second start, so the new cache replaces the old one. Stopping
    // twice is accepted, whereas refreshing without a cache answers 2. A path is refused with 4
    // for its name and with 3 for its length; neither starts a thread.
    for (const Case& c : {
             Case{"a path that is not the cache file",
                  R"({"operation":"home_cache_start","path":"/tmp/x.json","session_epoch":"e","utc_offset_seconds":0})",
                  4, 0},
             Case{"a path over 4096 bytes",
                  R"({"operation":"home_cache_start","path":")" + std::string(4097, 'p') +
                      R"(","session_epoch":"e","utc_offset_seconds":0})",
                  3, 0},
             Case{"the first start", start, 0, 1},
             Case{"the second start", start, 0, 1},
             Case{"a refresh", R"({"operation":"home_cache_refresh"})", 0, 1},
             Case{"no document yet",
                  R"({"operation":"home_cache_snapshot","account_scope_fingerprint":")" + scope + R"("})", 0, 1},
             Case{"a revoke", R"({"operation":"home_cache_revoke"})", 0, 1},
             Case{"woken with the cache", R"({"operation":"wake_all"})", 0, 1},
             Case{"the stop", R"({"operation":"home_cache_stop"})", 0, 0},
             Case{"no cache to refresh", R"({"operation":"home_cache_refresh"})", 2, 0},
             Case{"no cache to stop", R"({"operation":"home_cache_stop"})", 0, 0},
         }) {
        const auto answer = request_on(engine.handle, c.request);
        EXPECT_EQ(answer.status, c.expected) << c.name << ": " << answer.text;
        // Polled because a thread can keep its entry in `/proc` for a moment after its work has
        // ended, and a new one gets its name only once it runs.
        EXPECT_TRUE(eventually([&] { return threads_named(kCacheThread) == c.cache_threads; })) << c.name;
    }
    const auto snapshot = request_on(
        engine.handle, R"({"operation":"home_cache_snapshot","account_scope_fingerprint":")" + scope + R"("})");
    EXPECT_EQ(snapshot.status, 2u);

    // A close takes the cache with it.
    ASSERT_EQ(request_on(engine.handle, start).status, 0u);
    EXPECT_EQ(recording_close(engine.handle), 0u);
    engine.handle = 0;
    EXPECT_TRUE(eventually([&] { return threads_named(kCacheThread) == 0; }));
}

TEST(RecordingEngineIngest, AFullQueueRefusesTheNextChunk) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    // Declared after the engine, so it is destroyed first. A test that stops early then opens the
    // gate before the engine closes, and the close does not meet journal threads that are still
    // held.
    JournalGate journal;
    // Must be set before the open, which takes the launcher with the other arguments. The start
    // below succeeds although the journal thread stands still.
    engine.arguments.launch_thread = journal.launcher();
    ASSERT_EQ(engine.open(), 0u);
    ASSERT_EQ(
        request_on(engine.handle,
                   R"({"operation":"start","recording_id":"rec-q","recording_epoch":"1","journal_name":"rec-q.mfrm",)"
                   R"("recording_started_at":"2026-01-01T00:00:00Z","now_ms":1767225600000})")
            .status,
        0u);
    const std::string id = "rec-q";
    const std::vector<std::uint8_t> pcm(960, 0);
    auto ingest = [&](uint8_t silence) {
        return recording_ingest_pcm16le(engine.handle, u8(id), id.size(), 1, pcm.data(), pcm.size(), 1, silence);
    };
    // Audio and silence alike count against the 2048 chunks.
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(ingest(i % 2), 0u) << i;
    struct Case {
        std::string_view name;
        uint8_t silence;
    };
    // Both kinds are tried at the limit, because silence could be thought to need no place in the
    // queue. The refusal, 4, differs from the 3 for a bad chunk: this same chunk can be accepted
    // later.
    for (const Case& c : {Case{"the 2049th chunk of audio", 0}, Case{"the 2049th chunk of silence", 1}}) {
        EXPECT_EQ(ingest(c.silence), 4u) << c.name;
    }
    // Once the journal drains, audio is taken again.
    journal.release();
    // The gate's release only lets the journal begin; there is room once it has taken a chunk. The
    // polling ends with the first chunk accepted.
    EXPECT_TRUE(eventually([&] { return ingest(0) == 0; }));
}

// The engine streams to the hosted origin the process was given. That origin
// is read once per process, so the engine runs in a child of this test
// executable started with the double's origin and trust; the child keeps its
// recording open until the file named by NORVALIS_FFI_STREAM_DONE exists.
constexpr const char* kStreamChild = "NORVALIS_FFI_STREAM_DONE";

// The child's half of the test. It signs in and gives the engine a key of 32 bytes, turns audio
// encryption on, and only then starts the recording. Its waiting keeps the recording open while
// the parent looks for the session; returning early would close the engine through the fixture.
// Failures come back to the parent as the exit status and the output of the test run.
void stream_in_child(const std::string& done) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    sign_in(engine);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::uint8_t> key(32, 0x11);
    engine.arguments.key = key;
    ASSERT_EQ(engine.open(), 0u);
    ASSERT_EQ(
        request_on(engine.handle, R"({"operation":"set_automation_timing","config":{"audio_encryption_enabled":true}})")
            .status,
        0u);
    start_with_one_chunk(engine, "rec-s", "epoch-s");
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return fs::exists(done); }, 60s));
}

TEST(RecordingEngineHostedOrigin, AStartedRecordingOpensItsSessionAtTheOrigin) {
    // The same test body serves both processes. This check has to come first, since a child that
    // went past it would start a child of its own.
    if (const char* done = std::getenv(kStreamChild)) {
        stream_in_child(done);
        return;
    }
    norvalis::network::hosted_double::HostedServiceDouble service;
    // The expiry constant is in milliseconds and the token wants seconds. The user and account are
    // the ones that the fake tool signs in, so the service accepts the child's credential.
    service.accept_credential(norvalis::auth::fake_vexil::token_for("user-1", service.origin() + "/auth", "acct-1",
                                                                    norvalis::ffi::testing::kVexilTokenExpiryMs / 1000),
                              "acct-1");
    Storage scratch;
    const std::string done = (scratch.root / "done").string();
    const auto self = fs::read_symlink("/proc/self/exe").string();
    // The child runs this one test whatever shard the parent is.
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX NORVALIS_TEST_HOSTED_ORIGIN='" +
                                service.origin() + "' VEXIL_CA_CERTIFICATE='" + service.ca_file().string() + "' " +
                                kStreamChild + "='" + done + "' '" + self +
                                "' --gtest_filter=RecordingEngineHostedOrigin.* 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    // A sanitized child on a loaded machine takes seconds to start.
    const bool opened = eventually([&] { return !service.session_ids().empty(); }, 60s);
    // Written whether or not a session was seen. Without it the child would wait out its own 60
    // seconds, and the read below, which lasts until the child closes its output, would wait with
    // it.
    put_private_file(done, "");
    std::string output;
    char line[256] = {};
    while (std::fgets(line, sizeof line, child) != nullptr) output += line;
    EXPECT_EQ(pclose(child), 0) << output;
    // Checked after the child's output has been collected, so that a failure can show it, and
    // before `front`, which needs at least one session. The epoch then proves that the session
    // belongs to the recording that the child started.
    ASSERT_TRUE(opened) << output;
    const auto session = service.session(service.session_ids().front());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->recording_epoch, "epoch-s");
}

// Calls keep arriving from other threads while the handle is closed: each
// one in flight completes with its own answer, and from the close on every
// call is told the handle is unknown.
TEST(RecordingEngineClose, CallsFromOtherThreadsDuringTheClose) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    ASSERT_EQ(engine.open(), 0u);
    // The threads use this constant copy and not `engine.handle`, which the test sets to 0 while
    // they may still be calling.
    const uint64_t h = engine.handle;
    const std::string id = "rec-none";
    const std::vector<std::uint8_t> pcm(960, 0);
    struct Caller {
        std::string_view name;
        std::function<uint32_t()> call;
        std::vector<uint32_t> answers_while_open;
    };
    // Each caller lists the answers allowed before the close. Ingest expects 3, since its
    // recording does not exist, and the snapshot may also find the runtime busy and answer 9. None
    // of the lists contains 2, so that status can stand for the closed handle.
    std::vector<Caller> callers = {
        {"storage reset query",
         [&] {
             uint8_t out = 0;
             return recording_requires_storage_reset(h, &out);
         },
         {0}},
        {"a request", [&] { return request_on(h, R"({"operation":"recordings"})").status; }, {0}},
        {"ingest",
         [&] { return recording_ingest_pcm16le(h, u8(id), id.size(), 1, pcm.data(), pcm.size(), 1, 0); },
         {3}},
        {"recovery snapshot",
         [&] {
             StorageRecoverySnapshot snapshot{};
             return recording_storage_recovery_snapshot(h, 0, &snapshot);
         },
         {0, 9}},
    };
    // `answered` is atomic because the main thread reads it while the callers run. `unexpected`
    // needs no such care: one thread writes it, and it is read only after that thread has been
    // joined.
    struct Seen {
        std::atomic<bool> answered{false};
        std::vector<uint32_t> unexpected;
    };
    // Made at its full size, since an atomic can be neither copied nor moved and the vector could
    // not grow.
    std::vector<Seen> seen(callers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < callers.size(); ++i) {
        threads.emplace_back([&, i] {
            while (true) {
                const uint32_t status = callers[i].call();
                // The only way out of the loop. A call that still found the engine after the
                // close, time after time, would leave its thread running and the join waiting.
                if (status == 2) return;
                const auto& allowed = callers[i].answers_while_open;
                if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
                    seen[i].unexpected.push_back(status);
                }
                seen[i].answered = true;
            }
        });
    }
    // Waits until every thread has had an answer from the open engine. Otherwise a thread that
    // started late might see only the closed handle, and its call would not have been tried during
    // the close.
    EXPECT_TRUE(eventually(
        [&] { return std::all_of(seen.begin(), seen.end(), [](const Seen& s) { return s.answered.load(); }); }));
    EXPECT_EQ(recording_close(h), 0u);
    engine.handle = 0;
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < callers.size(); ++i) {
        EXPECT_TRUE(seen[i].unexpected.empty()) << callers[i].name << ": " << seen[i].unexpected.front();
        EXPECT_EQ(callers[i].call(), 2u) << callers[i].name;
    }
}

}  // namespace

namespace {

// A process may end while a signed-in engine's background work still runs:
// its calendar refresh, or a live session's conversation on the network
// runtime. Each case runs in a child of this test executable, started with
// the double's origin and trust, which does its part and then ends the
// process at once; the parent wants a clean exit (no sanitizer report).
constexpr const char* kExitChild = "NORVALIS_FFI_EXIT_CASE";
constexpr const char* kExitGo = "NORVALIS_FFI_EXIT_GO";

// The number of the case travels to the child in an environment variable. Both sides are the same
// executable, so they agree on the order of these names.
enum class ExitCase { RefreshRuns, SessionStreams, LeftOpen };

// Brings the engine into the wanted state and ends the process from inside the test. `std::exit`
// runs the destructors of static objects but not those of locals, so the fixture does not close
// the engine: it is closed only where this function does it, and in the `LeftOpen` case it is
// still open when the process ends. For `RefreshRuns` there is no recording and no waiting, so the
// close follows the open directly.
void exit_in_child(ExitCase exit_case, const std::string& go) {
    Storage storage;
    EngineUnderTest engine(storage, true);
    sign_in(engine);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<std::uint8_t> key(32, 0x11);
    engine.arguments.key = key;
    ASSERT_EQ(engine.open(), 0u);
    if (exit_case != ExitCase::RefreshRuns) {
        start_with_one_chunk(engine, "rec-x", "epoch-x");
        if (::testing::Test::HasFatalFailure()) return;
        // The parent says when the double holds the session.
        EXPECT_TRUE(eventually([&] { return fs::exists(go); }, 60s));
    }
    if (exit_case != ExitCase::LeftOpen) {
        EXPECT_EQ(recording_close(engine.handle), 0u);
    }
    std::fflush(stdout);
    // Ends the process here, with the engine's threads as they are.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(RecordingEngineExit, TheProcessEndsCleanlyWhileBackgroundWorkRuns) {
    // As in the test of the hosted origin, the child is recognised before anything else is done.
    // The parent sets both variables for every case, including the one that does not wait for the
    // file.
    if (const char* which = std::getenv(kExitChild)) {
        exit_in_child(static_cast<ExitCase>(std::atoi(which)), std::getenv(kExitGo));
        return;
    }
    struct Case {
        std::string_view name;
        ExitCase exit_case;
    };
    for (const Case& c : {Case{"closed while its calendar refresh runs", ExitCase::RefreshRuns},
                          Case{"closed while its recording streams", ExitCase::SessionStreams},
                          Case{"left open while its recording streams", ExitCase::LeftOpen}}) {
        // A new service for each case, so that its list of sessions starts empty and a session of
        // the case before cannot be taken for this one's.
        norvalis::network::hosted_double::HostedServiceDouble service;
        service.accept_credential(
            norvalis::auth::fake_vexil::token_for("user-1", service.origin() + "/auth", "acct-1",
                                                  norvalis::ffi::testing::kVexilTokenExpiryMs / 1000),
            "acct-1");
        Storage scratch;
        const std::string go = (scratch.root / "go").string();
        const auto self = fs::read_symlink("/proc/self/exe").string();
        // `timeout` puts an end to a child that hangs while exiting and gives a status other than
        // 0, so the case fails instead of blocking the run. Its 120 seconds leave room for the 60
        // that the child may spend waiting for the file.
        const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX NORVALIS_TEST_HOSTED_ORIGIN='" +
                                    service.origin() + "' VEXIL_CA_CERTIFICATE='" + service.ca_file().string() + "' " +
                                    kExitChild + "=" + std::to_string(static_cast<int>(c.exit_case)) + " " + kExitGo +
                                    "='" + go + "' timeout 120 '" + self +
                                    "' --gtest_filter=RecordingEngineExit.* 2>&1";
        FILE* child = popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr) << c.name;
        // Only the streaming cases open a session; waiting for one in the refresh case would use
        // up the whole minute and fail.
        if (c.exit_case != ExitCase::RefreshRuns) {
            EXPECT_TRUE(eventually([&] { return !service.session_ids().empty(); }, 60s)) << c.name;
        }
        put_private_file(go, "");
        std::string output;
        char line[256] = {};
        while (std::fgets(line, sizeof line, child) != nullptr) output += line;
        // The status covers both kinds of failure: a check that failed in the child, which then
        // exits with 1, and an abnormal end while the process was shutting down.
        EXPECT_EQ(pclose(child), 0) << c.name << "\n" << output;
    }
}

}  // namespace
