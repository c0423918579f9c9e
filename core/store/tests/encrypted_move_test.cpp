#include "encrypted_move.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "instance.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/store/sqlcipher_open.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "store_open_fixture.hpp"

namespace norvalis::store::open_test {
namespace {

std::vector<fs::path> location_files(const Location& at) {
    auto files = with_sidecars(at.p);
    auto encrypted = with_sidecars(at.e);
    files.insert(files.end(), encrypted.begin(), encrypted.end());
    return files;
}

bool any_marker(const Location& at, int first, int count) {
    for (const auto& file : location_files(at)) {
        if (!fs::exists(file)) continue;
        const std::string bytes = file_bytes(file);
        for (int i = first; i < first + count; ++i) {
            if (bytes.find(row_marker(i)) != std::string::npos) return true;
        }
    }
    return false;
}

TEST(EncryptedMove, CopiesEveryRowAndLeavesNoTextInTheClear) {
    Location at;
    constexpr int kMany = 200;
    std::string instance;
    {
        auto plain = open_store_without_key(at.p, kOpenTimeout);
        ASSERT_TRUE(plain) << plain.error();
        insert_rows(plain->db(), 0, kMany);
        instance = *read_store_instance_id(plain->db());
        ASSERT_TRUE(sqlcipher::update_policy(plain->db(), true, false));
        // The scan does see the rows while they are plaintext.
        EXPECT_TRUE(any_marker(at, 0, 1));
        EXPECT_TRUE(any_marker(at, kMany - 1, 1));
    }
    FakeKeys keys{make_key(3), engine::KeyAdmission::Admitted, {}};
    {
        auto moved = engine_open(at, keys);
        ASSERT_TRUE(moved) << moved.error();
        CoreStore& store = moved->store;
        ASSERT_TRUE(store.encrypted());
        EXPECT_EQ(*read_store_instance_id(store.db()), instance);
        EXPECT_EQ(row_count(store.db()), kMany);
        EXPECT_EQ(scalar(store.db(), "SELECT retired||'/'||source_instance FROM core_sqlcipher_policy"),
                  "0/" + instance);
        EXPECT_EQ(scalar(store.db(), "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(scalar(store.db(), "PRAGMA foreign_keys"), "1");

        ASSERT_TRUE(store.plaintext_companion());
        sqlite3* p = store.plaintext_companion()->db();
        EXPECT_EQ(scalar(p, "SELECT retired||'/'||source_instance FROM core_sqlcipher_policy"), "1/" + instance);
        EXPECT_EQ(table_names(p), (std::vector<std::string>{"core_schema_migrations", "core_sqlcipher_policy"}));
        EXPECT_EQ(scalar(p, "SELECT count(*) FROM core_schema_migrations"), "29");
        EXPECT_EQ(scalar(p, "PRAGMA foreign_keys"), "1");

        // While both are open, and after more rows went into the encrypted file.
        insert_rows(store.db(), kMany, 20);
        EXPECT_FALSE(any_marker(at, 0, kMany + 20));
    }
    EXPECT_FALSE(any_marker(at, 0, kMany + 20));

    auto again = engine_open(at, keys);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(row_count(again->store.db()), kMany + 20);
}

TEST(EncryptedMove, RefusalsProtectTheEncryptedFile) {
    struct Case {
        const char* name;
        std::function<void(const Location&, CoreStore&)> setup;
    };
    const Case cases[] = {
        {"source instance of another store",
         [](const Location&, CoreStore& plain) {
             exec_ok(plain.db(), "UPDATE core_sqlcipher_policy SET source_instance='ffffffffffffffffffffffffffffffff'");
         }},
        {"encrypted file present without a source instance",
         [](const Location& at, CoreStore&) {
             auto other = open_store(at.e, kOpenTimeout, make_key(3), true, std::nullopt);
             ASSERT_TRUE(other) << other.error();
         }},
        {"encrypted file of another source",
         [](const Location& at, CoreStore& plain) {
             const std::string instance = *read_store_instance_id(plain.db());
             exec_ok(plain.db(), "UPDATE core_sqlcipher_policy SET source_instance='" + instance + "'");
             auto other = open_store(at.e, kOpenTimeout, make_key(3), true, "0123456789abcdef0123456789abcdef");
             ASSERT_TRUE(other) << other.error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Location at;
        auto plain = open_store_without_key(at.p, kOpenTimeout);
        ASSERT_TRUE(plain) << plain.error();
        insert_rows(plain->db(), 0, 2);
        c.setup(at, *plain);
        const std::string before = file_bytes(at.e);
        auto moved = sqlcipher::migrate_plaintext_to_encrypted(*plain, make_key(3));
        ASSERT_FALSE(moved);
        EXPECT_TRUE(moved.error().is(StoreErrorKind::DatabaseDecryptionFailed)) << moved.error();
        EXPECT_EQ(file_bytes(at.e), before);
        EXPECT_EQ(scalar(plain->db(), "SELECT retired FROM core_sqlcipher_policy"), "0");
        EXPECT_EQ(row_count(plain->db()), 2);
    }
}

TEST(EncryptedMove, ScrubFailureIsCountedAndHarmless) {
    Location at;
    auto plain = open_store_without_key(at.p, kOpenTimeout);
    ASSERT_TRUE(plain) << plain.error();
    // Another thread owns the gate: the scrub gives up at once.
    std::promise<void> taken;
    std::promise<void> done;
    std::thread owner([&] {
        auto guard = private_store::try_acquire_bootstrap(at.p);
        EXPECT_TRUE(guard);
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    EventTrail trail;
    sqlcipher::scrub_retired_plaintext(*plain, trail.counter());
    done.set_value();
    owner.join();
    EXPECT_EQ(trail.names(), std::vector<std::string>{"sqlcipher-cleanup-failed"});
    EXPECT_EQ(scalar(plain->db(), "PRAGMA foreign_keys"), "1");
    EXPECT_GT(table_names(plain->db()).size(), 2U);
}

constexpr int kMoveKeySeed = 4;

// Starts the helper that moves the location and kills itself at a stage
// (tests/helpers/encrypted_move_child.cpp) and returns once it is about to
// open the location, or has died before that.
pid_t start_move(const Location& at, int kill_stage) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = private_store::test::spawn_helper(
        "core-store-encrypted-move-child",
        {at.p, at.recordings.string(), std::to_string(kill_stage), std::to_string(kMoveKeySeed)}, {{ready[1], 3}});
    ::close(ready[1]);
    char started = 0;
    if (pid > 0) (void)::read(ready[0], &started, 1);
    ::close(ready[0]);
    return pid;
}

// A fresh copy of a closed location.
void copy_location(const Location& from, const Location& to) {
    fs::copy(from.dir.path(), to.dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A helper process moves the location and is killed at some point of the
// move: just after each of its stages, or at a random moment of the whole
// open. The location must always open again as a plaintext file that still
// wants encryption, or as encrypted, with every row.
TEST(EncryptedMoveCrash, KilledMoveLeavesARecoverableLocation) {
    constexpr int kRowsInMove = 40;
    constexpr int kStages = 7;
    constexpr int kTimedKills = 10;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto key = make_key(kMoveKeySeed);

    // Every run starts from a copy of one plaintext location that wants encryption.
    Location origin;
    make_plaintext(origin, true, false, kRowsInMove);
    if (::testing::Test::HasFatalFailure()) return;

    // How long an open with its move takes here, to spread the timed kills over it.
    std::chrono::microseconds span{0};
    {
        Location at;
        copy_location(origin, at);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = start_move(at, -1);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    int plaintext_outcomes = 0;
    int encrypted_outcomes = 0;
    for (int run = 0; run < kStages + kTimedKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Location at;
        copy_location(origin, at);
        const bool staged = run < kStages;
        const pid_t pid = start_move(at, staged ? run : -1);
        ASSERT_GT(pid, 0);
        if (!staged) {
            std::uniform_int_distribution<long> delay(0, span.count());
            std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (staged) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }

        {
            // Without the key: a plaintext file that still wants encryption,
            // or an encrypted location.
            FakeKeys keyless;
            auto opened = engine_open(at, keyless);
            ASSERT_TRUE(opened) << opened.error();
            const CoreStore& store = opened->store;
            if (!store.memory_only()) {
                ++plaintext_outcomes;
                EXPECT_EQ(scalar(store.db(), "SELECT enabled||retired FROM core_sqlcipher_policy"), "10");
                EXPECT_EQ(row_count(store.db()), kRowsInMove);
            } else {
                ++encrypted_outcomes;
                EXPECT_EQ(sqlcipher::store_status(store), 0);
                ASSERT_TRUE(store.fallback());
                EXPECT_TRUE(store.fallback()->retired_source_instance);
            }
        }
        FakeKeys keys{key, engine::KeyAdmission::Admitted, {}};
        auto opened = engine_open(at, keys);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE(opened->store.encrypted());
        EXPECT_EQ(row_count(opened->store.db()), kRowsInMove);
    }
    // Kills after the retirement leave encrypted locations, earlier ones plaintext.
    EXPECT_GT(plaintext_outcomes, 0);
    EXPECT_GT(encrypted_outcomes, 0);
}

}  // namespace
}  // namespace norvalis::store::open_test
