/*
 * Runs the private store's open, verify, revalidate and join calls against real files in scratch
 * directories and compares the exact refusal or busy text, file modes and descriptors they yield.
 * An open needs a bootstrap guard for its directory: the fixture takes one while it is
 * constructed, and table-driven tests make a new directory and guard per row so that no row sees
 * another's files. Waits go through a manual clock, so tests measure them as clock readings. Locks
 * that must conflict are taken in a child process. The last three tests add a live SQLite
 * connection and follow the order open, verify, connect, verify, write, revalidate, verify, join.
 * Descriptor quarantine and registry poison outlive a single test object, so tests must undo them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "norvalis/support/clock.hpp"
#include "private_store.hpp"
#include "private_store_test_support.hpp"

namespace norvalis::store::private_store {
namespace {

using namespace std::chrono_literals;
using test::busy_message;
using test::Child;
using test::refusal;
using test::ScratchDir;
using test::write_file;

// Far above the 50 ms cap on waiting for a writer, so in rows that pass this value the cap ends
// the wait and not the budget.
constexpr auto kRemaining = std::chrono::nanoseconds(5s);

// Reads the entry itself rather than a link's target. Failure gives 0, which cannot pass for 0600,
// and the mask keeps the set-id and sticky bits, so equality with 0600 also proves those are
// clear.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A dangling symbolic link counts as existing because lstat does not follow it. Any lstat failure
// reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A 100-byte SQLite header with the given write and read versions.
std::string header(unsigned char write_version, unsigned char read_version, bool magic = true) {
    std::string bytes(100, '\0');
    // Sixteen bytes are the 15 characters plus the terminating NUL, which belongs to the magic.
    if (magic) std::memcpy(bytes.data(), "SQLite format 3", 16);
    bytes[18] = static_cast<char>(write_version);
    bytes[19] = static_cast<char>(read_version);
    return bytes;
}

// Takes SQLite's reserved lock on `path` in the calling (child) process.
char hold_reserved_lock(const std::string& path) {
    // The descriptor stays open on return. A POSIX record lock is dropped when its process closes
    // any descriptor for the file, so closing here would release the lock before the parent could
    // meet it.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 'O';
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // SQLite's reserved lock is the single byte at 2^30 + 1. A record lock may lie past the end of
    // the file, so this works on the empty databases used below.
    lock.l_start = 1073741825;
    lock.l_len = 1;
    // F_SETLK fails at once instead of blocking. The letter tells the parent which step was
    // reached: 'O' for a failed open, 'F' for a refused lock, 'L' for a held one.
    return ::fcntl(fd, F_SETLK, &lock) == 0 ? 'L' : 'F';
}

// A manual clock that runs an action at its first sleep.
class ActingClock final : public support::Clock {
public:
    explicit ActingClock(std::function<void()> action) : action_(std::move(action)) {}
    std::int64_t wall_ms() const override { return clock_.wall_ms(); }
    std::chrono::nanoseconds monotonic() const override { return clock_.monotonic(); }
    void sleep_for(std::chrono::nanoseconds duration) const override {
        // The exchange empties the member before the call, so the action runs once however many
        // sleeps follow. It runs before the manual clock moves on, which places the change inside
        // the wait. The member is mutable because sleep_for is const.
        if (action_) std::exchange(action_, nullptr)();
        clock_.sleep_for(duration);
    }

private:
    support::ManualClock clock_;
    mutable std::function<void()> action_;
};

// Declaration order of the members matters here: gate() runs as the initializer of guard_ and
// reads scratch_ through db(), so scratch_ must come first. Destruction runs backwards, releasing
// the guard while its directory object still exists.
class PrivateFiles : public ::testing::Test {
protected:
    // Quarantined descriptors are not held by the fixture. A quarantine left full would make later
    // tests fail wherever an open needs a new descriptor.
    void TearDown() override { test::clear_quarantine(); }

    std::string db() const { return scratch_.file("store.db"); }

    // Uses EXPECT because ASSERT macros need a function returning void. On failure the test still
    // runs, with an empty guard and the failure already recorded.
    BootstrapGuard gate() {
        auto guard = try_acquire_bootstrap(db());
        EXPECT_TRUE(guard) << guard.error().message();
        return guard ? std::move(*guard) : BootstrapGuard();
    }

    // Passes the guard taken at construction, so repeated calls within one test reuse the same
    // gate. Tests that need their own directory call open_guarded_creating directly.
    std::expected<PrivateFile, StoreError> create(const support::Clock& clock,
                                                  std::chrono::nanoseconds remaining = kRemaining) {
        return open_guarded_creating(db(), remaining, guard_, clock);
    }
    std::expected<PrivateFile, StoreError> create() { return create(clock_); }

    ScratchDir scratch_;
    BootstrapGuard guard_ = gate();
    support::ManualClock clock_;
};

TEST_F(PrivateFiles, CreatesAnOwnerOnlyDatabaseAndSharesItsDescriptor) {
    auto first = create();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->created());
    EXPECT_TRUE(first->verified());  // the database was missing: its sidecars were inspected
    EXPECT_EQ(mode_of(db()), 0600);
    // The record reports a resolved path. Comparing with the canonical form keeps the test valid
    // when the scratch directory itself lies behind a symbolic link.
    EXPECT_EQ(first->database_path(), std::filesystem::canonical(db()).string());

    auto second = open_guarded_existing(db(), kRemaining, guard_);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->created());
    // Both records are alive at this point, so equal numbers mean one shared descriptor and not a
    // closed number handed out again.
    EXPECT_EQ(second->database_fd(), first->database_fd());
    EXPECT_EQ(second->database_identity(), first->database_identity());
}

// The refusal must leave the directory as it was, so the absence of the file is checked as well as
// the message.
TEST_F(PrivateFiles, EncryptedOnlyEntryPointNeverCreates) {
    EXPECT_EQ(refusal(open_guarded_existing(db(), kRemaining, guard_)), "database missing encrypted database");
    EXPECT_FALSE(exists(db()));
}

TEST_F(PrivateFiles, RepairsAGroupReadableDatabase) {
    // Loose permissions on the database are repaired by this open. Loose permissions on a WAL
    // beside a non-empty database are refused in the table below, and so are those of a published
    // database on joining.
    write_file(db(), "", 0644);
    auto file = create();
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(mode_of(db()), 0600);
}

// Setup runs before the guard is taken, so the open meets the layout as if left by an earlier run.
// Whole messages are compared, which also fixes which check wins when a layout breaks more than
// one rule.
TEST_F(PrivateFiles, RefusesUnsafeFilesWithFixedReasons) {
    struct Case {
        const char* name;
        std::function<void(const std::string& db)> setup;
        std::string reason;
    };
    const Case cases[] = {
        {"database with two links",
         [](const std::string& db) {
             write_file(db, "x");
             ::link(db.c_str(), (db + ".copy").c_str());
         },
         "database has more than one filesystem link"},
        {"database through a symbolic link",
         [](const std::string& db) {
             // The target exists and is a plain empty file, so the refusal comes from the link
             // itself and not from a missing target.
             write_file(db + ".target", "");
             ::symlink((db + ".target").c_str(), db.c_str());
         },
         "could not open without following links database: Too many levels of symbolic links"},
        {"database is a directory", [](const std::string& db) { ::mkdir(db.c_str(), 0700); },
         "could not open without following links database: Is a directory"},
        {"database is a pipe", [](const std::string& db) { ::mkfifo(db.c_str(), 0600); },
         "database is not a regular file"},
        {"WAL with content beside a missing database", [](const std::string& db) { write_file(db + "-wal", "frames"); },
         "WAL contains recovery data but its database is missing"},
        {"WAL with content beside an empty database",
         [](const std::string& db) {
             write_file(db, "");
             write_file(db + "-wal", "frames");
         },
         "WAL contains recovery data but its database is missing"},
        {"group-readable rollback journal with content beside an empty database",
         [](const std::string& db) {
             write_file(db, "");
             // The content decides this refusal although the mode is wrong too. The extra
             // permission also matters: a journal written with write_file's default mode in the
             // same place is removed, as a later test shows.
             write_file(db + "-journal", "pages", 0640);
         },
         "rollback journal contains recovery data but its database is missing"},
        {"rollback journal with two links beside a missing database",
         [](const std::string& db) {
             // The second link stops this journal from being dropped as stale, and the link count
             // is the reason reported.
             write_file(db + "-journal", "pages");
             ::link((db + "-journal").c_str(), (db + ".journal-copy").c_str());
         },
         "rollback journal has more than one filesystem link"},
        {"group-readable WAL with content beside an empty database",
         [](const std::string& db) {
             write_file(db, "");
             // Breaks two rules at once, mode and leftover content. Beside an empty database the
             // content is what gets reported.
             write_file(db + "-wal", "frames", 0640);
         },
         "WAL contains recovery data but its database is missing"},
        {"shared memory with two links beside a missing database",
         [](const std::string& db) {
             // Empty shared memory holds no recovery data, yet its link count is still checked
             // when there is no database.
             write_file(db + "-shm", "");
             ::link((db + "-shm").c_str(), (db + ".shm-copy").c_str());
         },
         "shared-memory has more than one filesystem link"},
        {"WAL is a directory", [](const std::string& db) { ::mkdir((db + "-wal").c_str(), 0700); },
         "could not open without following links WAL: Is a directory"},
        {"group-readable WAL beside a database in use",
         [](const std::string& db) {
             write_file(db, "x");
             // The WAL is empty, so there is no recovery data to report, and the database has
             // content. That leaves the WAL's mode as the only thing to refuse.
             write_file(db + "-wal", "", 0644);
         },
         "WAL is not owner-readable and owner-writable only"},
        {"WAL with two links beside a database in use",
         [](const std::string& db) {
             write_file(db, "x");
             write_file(db + "-wal", "");
             ::link((db + "-wal").c_str(), (db + ".wal-copy").c_str());
         },
         "WAL has more than one filesystem link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string path = scratch.file("store.db");
        c.setup(path);
        auto guard = try_acquire_bootstrap(path);
        ASSERT_TRUE(guard);
        support::ManualClock clock;
        EXPECT_EQ(refusal(open_guarded_creating(path, kRemaining, *guard, clock)), c.reason);
    }
}

TEST_F(PrivateFiles, RefusesFilesOfAnotherUser) {
    // Changing a file's owner normally needs privilege, so the test is skipped where the process
    // lacks it.
    if (!test::can_change_owner()) GTEST_SKIP() << "needs to hand files to another user";
    struct Case {
        const char* file;
        const char* content;
        std::string reason;
    };
    // The second row has an empty WAL and no database, which shows that ownership of a sidecar is
    // checked even when it holds nothing to recover.
    const Case cases[] = {
        {"store.db", "x", "database is not owned by the current user"},
        {"store.db-wal", "", "WAL is not owned by the current user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir scratch;
        write_file(scratch.file(c.file), c.content);
        ASSERT_EQ(::chown(scratch.file(c.file).c_str(), test::kOtherUser, test::kOtherUser), 0);
        auto guard = try_acquire_bootstrap(scratch.file("store.db"));
        ASSERT_TRUE(guard);
        EXPECT_EQ(refusal(open_guarded_creating(scratch.file("store.db"), kRemaining, *guard, clock_)), c.reason);
    }
}

// The expected wait is the smaller of the remaining time and 50 ms, and zero when the database is
// missing. With 5 s left it is 50 ms, with 10 ms left it is 10 ms, and with nothing left it is 0.
TEST_F(PrivateFiles, RecoveryDataWaitsForAWriterAtMostFiftyMilliseconds) {
    struct Case {
        bool database_present;
        std::chrono::nanoseconds remaining;
        std::chrono::nanoseconds waited;
    };
    const Case cases[] = {
        {false, kRemaining, 0ms},  // nothing could be writing: fails at once
        {true, kRemaining, 50ms},
        {true, 10ms, 10ms},
        {true, 0ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.remaining.count()) + (c.database_present ? " empty" : " missing"));
        ScratchDir scratch;
        const std::string path = scratch.file("store.db");
        if (c.database_present) write_file(path, "");
        write_file(path + "-wal", "frames");
        auto guard = try_acquire_bootstrap(path);
        ASSERT_TRUE(guard);
        support::ManualClock clock;
        EXPECT_EQ(refusal(open_guarded_creating(path, c.remaining, *guard, clock)),
                  "WAL contains recovery data but its database is missing");
        // Exact equality also means the last sleep is cut to fit: a wait that overshot the 10 ms
        // budget would fail here.
        EXPECT_EQ(clock.monotonic(), c.waited);
    }
}

TEST_F(PrivateFiles, AWriterHeaderAppearingDuringTheWaitMeansRetry) {
    struct Case {
        std::string header;
        bool writer;
    };
    // A header proves a writer when it has the magic and its two version bytes are both 1 or both
    // 2. The pair 1 and 2, or a header without the magic, proves nothing, and the open ends in the
    // plain refusal.
    const Case cases[] = {
        {header(1, 1), true},
        {header(2, 2), true},
        {header(1, 2), false},
        {header(2, 2, /*magic=*/false), false},
    };
    for (const Case& c : cases) {
        // Skipping the 16 magic bytes makes the trace start close to the version bytes at offsets
        // 18 and 19.
        SCOPED_TRACE(::testing::PrintToString(c.header.substr(16)));
        ScratchDir scratch;
        const std::string path = scratch.file("store.db");
        write_file(path, "");
        write_file(path + "-wal", "frames");
        auto guard = try_acquire_bootstrap(path);
        ASSERT_TRUE(guard);
        // The database is still empty when the open first looks at it, and the header arrives
        // during the first sleep. This row therefore passes only if the open reads the file again
        // while it waits.
        ActingClock clock([&] {
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_EQ(::pwrite(fd, c.header.data(), c.header.size(), 0), 100);
            ::close(fd);
        });
        auto opened = open_guarded_creating(path, kRemaining, *guard, clock);
        if (c.writer) {
            EXPECT_EQ(busy_message(opened), kConcurrentWriter);
            EXPECT_TRUE(is_retryable(opened.error()));
        } else {
            EXPECT_EQ(refusal(opened), "WAL contains recovery data but its database is missing");
        }
    }
}

TEST_F(PrivateFiles, AnotherProcessHoldingTheReservedLockMeansRetry) {
    write_file(db(), "");
    write_file(db() + "-wal", "frames");
    // The lock has to belong to another process, because record locks of one process do not
    // conflict with each other. Waiting for 'L' makes sure it is held before the open starts.
    Child child([&] { return hold_reserved_lock(db()); });
    ASSERT_EQ(child.go(), 'L');
    EXPECT_EQ(busy_message(create()), kConcurrentWriter);
}

// A rollback journal with content beside a missing or empty database can only
// restore an empty database: unless a writer is proven within the wait, the
// open removes it and goes on. A WAL in its place stays refused (above).
TEST_F(PrivateFiles, StaleRollbackJournalIsRemovedUnlessAWriterIsProven) {
    enum class Writer { None, ReservedLock, HeaderAppears };
    struct Case {
        const char* name;
        bool database_present;
        Writer writer;
        // Compared only in the rows without a writer.
        std::chrono::nanoseconds waited;
    };
    const Case cases[] = {
        {"missing database", false, Writer::None, 0ms},
        {"empty database", true, Writer::None, 50ms},
        {"another process holds the reserved lock", true, Writer::ReservedLock, 0ms},
        {"a writer's header appears", true, Writer::HeaderAppears, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string path = scratch.file("store.db");
        if (c.database_present) write_file(path, "");
        write_file(path + "-journal", std::string(512, 'j'));
        // Declared outside the branch so that the child, and with it the lock, lasts through the
        // open and the checks after it.
        std::optional<Child> child;
        if (c.writer == Writer::ReservedLock) {
            child.emplace([&] { return hold_reserved_lock(path); });
            ASSERT_EQ(child->go(), 'L');
        }
        auto guard = try_acquire_bootstrap(path);
        ASSERT_TRUE(guard);
        ActingClock clock([&] {
            // In the other rows the first sleep must change nothing, or the empty database would
            // stop being empty.
            if (c.writer != Writer::HeaderAppears) return;
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string bytes = header(1, 1);
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), 100);
            ::close(fd);
        });
        auto opened = open_guarded_creating(path, kRemaining, *guard, clock);
        if (c.writer == Writer::None) {
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_FALSE(exists(path + "-journal"));
            // A missing database is created by the open, while an empty one that was already there
            // is not reported as created.
            EXPECT_EQ(opened->created(), !c.database_present);
            EXPECT_EQ(clock.monotonic(), c.waited);
        } else {
            EXPECT_EQ(busy_message(opened), kConcurrentWriter);
            // A proven writer may still need its journal to roll back, so the busy answer must
            // leave it in place.
            EXPECT_TRUE(exists(path + "-journal"));
        }
    }
}

TEST_F(PrivateFiles, FullQuarantineBlocksNewDescriptorsButNotRegisteredOnes) {
    auto first = create();
    ASSERT_TRUE(first) << first.error().message();
    // Each pass hands over one descriptor on /dev/null until the limit is reached. TearDown
    // empties the quarantine again.
    while (test::quarantine_size() < kQuarantineLimit) {
        ASSERT_TRUE(test::quarantine_descriptor(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
    }
    const std::string exhausted = "SQLite descriptor registry exhausted bounded pathname-race quarantine";

    // The database is already registered through the first record, so this open shares its
    // descriptor and needs no new one.
    auto again = open_guarded_existing(db(), kRemaining, guard_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->database_fd(), first->database_fd());

    // Revalidation has to take in the new WAL, which needs another descriptor, so it is refused
    // although the database itself is registered.
    write_file(db() + "-wal", "");
    EXPECT_EQ(refusal(revalidate_private_file(*first)), exhausted);

    ScratchDir other;
    auto other_guard = try_acquire_bootstrap(other.file("store.db"));
    ASSERT_TRUE(other_guard);
    EXPECT_EQ(refusal(open_guarded_creating(other.file("store.db"), kRemaining, *other_guard, clock_)), exhausted);
    // The refusal must come before the file is created. The check is then repeated with a database
    // that already exists, so both paths are covered.
    EXPECT_FALSE(exists(other.file("store.db")));
    write_file(other.file("store.db"), "x");
    EXPECT_EQ(refusal(open_guarded_creating(other.file("store.db"), kRemaining, *other_guard, clock_)), exhausted);
}

TEST_F(PrivateFiles, PoisonedRegistryRefusesEveryOpen) {
    test::poison_descriptor_registry();
    // An ASSERT here could return before the poison is cleared and break later tests, since
    // TearDown clears only the quarantine.
    EXPECT_EQ(refusal(create()), "SQLite descriptor registry was poisoned");
    test::clear_descriptor_registry_poison();
    EXPECT_TRUE(create());
}

// The guard was taken for the fixture's directory, so a path in another directory is refused
// before anything is created there.
TEST_F(PrivateFiles, OpenGuardedNeedsTheGateOfItsDirectory) {
    ScratchDir other;
    EXPECT_EQ(refusal(open_guarded_creating(other.file("store.db"), kRemaining, guard_, clock_)),
              "database directory changed during SQLite bootstrap");
    EXPECT_FALSE(exists(other.file("store.db")));
}

TEST_F(PrivateFiles, VerifyOpenIdentityNoticesChangedFiles) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, const std::string& db)> change;
        std::string reason;  // empty: the record still verifies
    };
    const Case cases[] = {
        {"untouched", [](const std::string&, const std::string&) {}, ""},
        {"another file renamed over the database",
         [](const std::string&, const std::string& db) {
             // Renaming over the database leaves the opened file with no name at all, hence
             // "disappeared", as in the row that removes it. In the next row the opened file lives
             // on as .old, and the answer is "changed".
             write_file(db + ".new", "");
             ::rename((db + ".new").c_str(), db.c_str());
         },
         "database disappeared during SQLite open"},
        {"database moved away and replaced",
         [](const std::string&, const std::string& db) {
             ::rename(db.c_str(), (db + ".old").c_str());
             write_file(db, "");
         },
         "database changed during SQLite open"},
        {"database removed", [](const std::string&, const std::string& db) { ::unlink(db.c_str()); },
         "database disappeared during SQLite open"},
        {"database made group-readable", [](const std::string&, const std::string& db) { ::chmod(db.c_str(), 0640); },
         "database is not owner-readable and owner-writable only"},
        {"database linked elsewhere",
         [](const std::string&, const std::string& db) { ::link(db.c_str(), (db + ".copy").c_str()); },
         "database has more than one filesystem link"},
        {"WAL appeared", [](const std::string&, const std::string& db) { write_file(db + "-wal", ""); },
         "WAL appeared during SQLite open"},
        {"rollback journal appeared",
         [](const std::string&, const std::string& db) { write_file(db + "-journal", ""); },
         "rollback journal appeared during SQLite open"},
        {"group-readable shared memory appeared",
         [](const std::string&, const std::string& db) { write_file(db + "-shm", "", 0644); },
         "shared-memory is not owner-readable and owner-writable only"},
        {"directory made group-writable",
         [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0770); },
         "database directory changed during SQLite open"},
        {"directory replaced",
         [](const std::string& dir, const std::string&) {
             ::rename(dir.c_str(), (dir + ".old").c_str());
             ::mkdir(dir.c_str(), 0700);
         },
         "database directory changed during SQLite open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        // The store sits one level below the scratch directory so that rows can change the mode of
        // its directory or swap it for another.
        const std::string dir = scratch.file("core");
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        const std::string path = dir + "/store.db";
        auto guard = try_acquire_bootstrap(path);
        ASSERT_TRUE(guard);
        auto file = open_guarded_creating(path, kRemaining, *guard, clock_);
        ASSERT_TRUE(file) << file.error().message();
        c.change(dir, path);
        auto verified = verify_open_identity(*file);
        if (c.reason.empty()) {
            EXPECT_TRUE(verified) << verified.error().message();
        } else {
            EXPECT_EQ(refusal(verified), c.reason);
        }
        std::error_code ignored;
        // The row that replaces the directory leaves this one behind. In the other rows it does
        // not exist, and the error_code overload does not throw on filesystem errors.
        std::filesystem::remove_all(dir + ".old", ignored);
    }
}

// The same WAL stays on disk through all three checks while the other opener changes: a second
// record in this process, then a lock held by a child, then nobody. The last result turns into a
// refusal, which shows that the busy answers came from those openers and not from the file.
TEST_F(PrivateFiles, SidecarOfAnotherOpenerMeansRetry) {
    auto file = create();
    ASSERT_TRUE(file) << file.error().message();

    {
        // Another record of this process shares the database.
        auto sharing = open_guarded_existing(db(), kRemaining, guard_);
        ASSERT_TRUE(sharing);
        write_file(db() + "-wal", "");
        EXPECT_EQ(busy_message(verify_open_identity(*file)), kSameProcessPublishing);
    }
    {
        // Another process holds SQLite's reserved lock.
        Child child([&] { return hold_reserved_lock(db()); });
        ASSERT_EQ(child.go(), 'L');
        EXPECT_EQ(busy_message(verify_open_identity(*file)), kCrossProcessPublishing);
    }
    EXPECT_EQ(refusal(verify_open_identity(*file)), "WAL appeared during SQLite open");
}

// The store's own SQLite connection on a verified file.
class SqliteOnPrivateFile : public PrivateFiles {
protected:
    // Locals of the test body, including the PrivateFile records, are already destroyed when this
    // runs, so the connection outlives them. It is closed before the scratch directory object goes
    // away.
    void TearDown() override {
        if (connection_ != nullptr) sqlite3_close_v2(connection_);
        PrivateFiles::TearDown();
    }

    void open_connection(const std::string& path) {
        // There is no create flag, so SQLite cannot make a missing database. The no-follow flag
        // refuses symbolic links in the path, which is why callers pass the resolved
        // database_path(). The sum is 2 + 64 + 32768 + 16777216 = 16810050.
        constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
        ASSERT_EQ(kFlags, 16810050);
        // SQLite may hand back a handle even when the open fails, and TearDown closes that one
        // too.
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &connection_, kFlags, nullptr), SQLITE_OK);
    }

    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    void exec(const char* sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(connection_, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
    }

    sqlite3* connection_ = nullptr;
};

TEST_F(SqliteOnPrivateFile, OpenSequenceVerifiesTheFilesSqliteUses) {
    auto file = create();
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(verify_open_identity(*file));
    open_connection(file->database_path());
    EXPECT_TRUE(verify_main_file_unmoved(connection_).unmoved());
    ASSERT_TRUE(verify_open_identity(*file));

    exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    // SQLite gives a new WAL the permissions of its database, so the owner-only mode carries over.
    EXPECT_EQ(mode_of(db() + "-wal"), 0600);
    // SQLite's new sidecars are unknown until revalidation takes them in;
    // meanwhile the record, verified on an empty store now in WAL mode, reads
    // them as a published store's recovery files.
    EXPECT_EQ(busy_message(verify_open_identity(*file)), kPublishedRecovery);
    auto revalidated = revalidate_private_file(*file);
    ASSERT_TRUE(revalidated) << revalidated.error().message();
    auto verified = verify_open_identity(*file);
    EXPECT_TRUE(verified) << verified.error().message();
    auto held = held_descriptors(*file);
    ASSERT_TRUE(held);
    std::vector<FileIdentity> identities;
    for (const HeldDescriptor& d : *held) identities.push_back(*file_identity(d.fd, "sidecar"));
    auto identity_at = [](const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return detail::identity_of(st);
    };
    // The order is part of the check: database, WAL, shared memory. Each held descriptor must be
    // the very file that its name leads to now.
    EXPECT_EQ(identities,
              (std::vector<FileIdentity>{identity_at(db()), identity_at(db() + "-wal"), identity_at(db() + "-shm")}));

    // The creating record saw the store empty and now sees it in WAL mode:
    // a second opener may join it.
    auto published = has_verified_publication(*file);
    ASSERT_TRUE(published);
    EXPECT_TRUE(*published);
    auto joined = join_published(db(), kRemaining, guard_, *file);
    ASSERT_TRUE(joined) << joined.error().error.message();
    EXPECT_TRUE(joined->verified());
    EXPECT_TRUE(verify_open_identity(*joined));

    // A joiner meets only the publisher's recovery files: a rollback journal
    // the publisher never had is refused.
    write_file(db() + "-journal", "");
    auto appeared = join_published(db(), kRemaining, guard_, *file);
    EXPECT_EQ(refusal(appeared), "rollback journal appeared during SQLite open");
    // Unlike the swapped WAL below, this refusal is final: it must not be marked as one worth
    // waiting out.
    EXPECT_TRUE(!appeared && !is_unsettled_sidecar(appeared.error().error));
    ASSERT_EQ(::unlink((db() + "-journal").c_str()), 0);

    // A WAL that the published store does not hold, while the one it holds
    // is still linked under another name: the publisher has not settled its
    // files yet, a refusal the open waits out.
    const std::string kept = db() + "-wal.kept";
    ASSERT_EQ(::rename((db() + "-wal").c_str(), kept.c_str()), 0);
    write_file(db() + "-wal", "");
    auto settling = join_published(db(), kRemaining, guard_, *file);
    EXPECT_EQ(refusal(settling), "WAL changed during SQLite open");
    EXPECT_TRUE(!settling && is_unsettled_sidecar(settling.error().error));
    ASSERT_EQ(::rename(kept.c_str(), (db() + "-wal").c_str()), 0);

    // Joining never repairs the published database's permissions.
    ASSERT_EQ(::chmod(db().c_str(), 0644), 0);
    EXPECT_EQ(refusal(join_published(db(), kRemaining, guard_, *file)),
              "database is not owner-readable and owner-writable only");
    ASSERT_EQ(::chmod(db().c_str(), 0600), 0);

    // Withdrawing the verified mark ends the publication. The query still succeeds and answers
    // false, while a join attempt is refused.
    file->clear_verified();
    published = has_verified_publication(*file);
    ASSERT_TRUE(published);
    EXPECT_FALSE(*published);
    EXPECT_EQ(refusal(join_published(db(), kRemaining, guard_, *file)),
              "database changed during verified SQLite bootstrap publication");
}

TEST_F(SqliteOnPrivateFile, ReplacedSidecarOfAPublishedStoreAsksToJoin) {
    auto file = create();
    ASSERT_TRUE(file) << file.error().message();
    open_connection(file->database_path());
    exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x);");
    ASSERT_TRUE(revalidate_private_file(*file));

    // The record still holds the WAL taken in by revalidation, but the name now leads to a
    // different, empty file.
    ASSERT_EQ(::unlink((db() + "-wal").c_str()), 0);
    write_file(db() + "-wal", "");
    auto verified = verify_open_identity(*file);
    EXPECT_EQ(busy_message(verified), kPublishedRecovery);
    EXPECT_TRUE(is_published_recovery(verified.error()));

    // The files are unchanged between the two checks. With the verified mark the caller is told to
    // join the published store, and without it the same WAL is a plain refusal.
    file->clear_verified();
    verified = verify_open_identity(*file);
    EXPECT_EQ(refusal(verified), "WAL changed during SQLite open");
    EXPECT_FALSE(is_published_recovery(verified.error()));
    // The busy code alone is not enough: a busy error carrying the gate's message is not taken for
    // published recovery.
    EXPECT_FALSE(is_published_recovery(StoreError::sql(SQLITE_BUSY, std::string(kGateBusy))));
}

TEST_F(SqliteOnPrivateFile, FileReplacedUnderTheConnectionIsReportedMoved) {
    auto file = create();
    ASSERT_TRUE(file) << file.error().message();
    open_connection(file->database_path());

    // No second database was attached to this connection, so the lookup itself fails. That is
    // reported as Failed and kept apart from Moved, which means the check ran and found a replaced
    // file.
    const FileMoveCheck missing_schema = verify_encrypted_file_unmoved(connection_);
    EXPECT_EQ(missing_schema.outcome, FileMoveCheck::Outcome::Failed);
    EXPECT_EQ(missing_schema.message(), "SQLite VFS identity verification failed (1)");

    write_file(db() + ".other", "");
    // The connection keeps the old file open while its path now leads to the new one. The
    // connection check and the record's own check must each notice.
    ASSERT_EQ(::rename((db() + ".other").c_str(), db().c_str()), 0);
    const FileMoveCheck moved = verify_main_file_unmoved(connection_);
    EXPECT_EQ(moved.outcome, FileMoveCheck::Outcome::Moved);
    EXPECT_EQ(moved.message(), "opened SQLite database moved or was replaced");
    EXPECT_FALSE(verify_open_identity(*file));
}

}  // namespace
}  // namespace norvalis::store::private_store
