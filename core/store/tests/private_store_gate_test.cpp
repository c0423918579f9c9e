/*
 * Tests which directories the private store accepts for a database, and the gate that admits one
 * bootstrap at a time to such a directory. A guard has two separate states: it can be held, which
 * keeps the directory locked against other processes, and it can also be the owner, which turns
 * away other threads of this process. The tests move guards through these states by acquiring,
 * nesting, releasing and finally assigning an empty BootstrapGuard. Competing threads come from
 * on_other_thread or a std::thread, and a competing process comes from Child. Timed waits run on
 * manual clocks. The registry behind the gate is shared by the whole process, so a test that
 * poisons it must also clear it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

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

// Serves both as the wait limit passed to acquire_bootstrap and as the reading expected on a
// manual clock once a wait has run out.
constexpr auto kDeadline = std::chrono::nanoseconds(5s);

// Runs `body` on a new thread and waits for it.
template <class F>
auto on_other_thread(F body) {
    // The result type must be default-constructible. The thread writes it and the caller reads it
    // only after join(), so it needs no lock.
    decltype(body()) result;
    std::thread([&] { result = body(); }).join();
    return result;
}

// A manual clock that reports every sleep and holds the sleeper until the
// test lets time go on, so a test can act once a waiter has been turned away
// at least once and know it tries again only after that.
class SignallingClock final : public support::Clock {
public:
    std::int64_t wall_ms() const override { return time_.wall_ms(); }
    std::chrono::nanoseconds monotonic() const override { return time_.monotonic(); }
    // The count goes up before the wait, so wait_for_sleep() also notices a sleep that began
    // before it was called. Waiting on the condition variable gives up the mutex, which lets
    // resume() set its flag. Time moves by the requested duration only after that.
    void sleep_for(std::chrono::nanoseconds duration) const override {
        std::unique_lock lock(mutex_);
        ++sleeps_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return resumed_; });
        time_.advance(duration);
    }
    void wait_for_sleep() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sleeps_ > 0; });
    }
    // The flag stays set, so sleeps after the first resume no longer block and merely advance the
    // manual time.
    void resume() const {
        {
            std::lock_guard lock(mutex_);
            resumed_ = true;
        }
        changed_.notify_all();
    }

private:
    support::ManualClock time_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int sleeps_ = 0;
    mutable bool resumed_ = false;
};

TEST(PrivateStoreDirectory, RefusesUnsafeDirectoriesWithFixedReasons) {
    ScratchDir scratch;
    const std::string target = scratch.file("target");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), scratch.file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(scratch.file("shared").c_str(), 0700), 0);
    // mkdir() applies the process umask, so asking it for 0775 under umask 022 would give 0755 and
    // lose the group write bit this case needs. chmod() sets the exact mode.
    ASSERT_EQ(::chmod(scratch.file("shared").c_str(), 0775), 0);
    ASSERT_EQ(::mkdir(scratch.file("group").c_str(), 0700), 0);
    // Mode 0720 gives the group write permission without read or execute, and 0775 gives it all
    // three; the write bit 020 that they share is enough for the refusal.
    ASSERT_EQ(::chmod(scratch.file("group").c_str(), 0720), 0);
    test::write_file(scratch.file("plain"), "");

    struct Case {
        std::string path;
        std::string reason;
    };
    // The explicit length 4 in the last case keeps the zero byte inside the string. A path cut off
    // at that byte would name "target/a", which does not exist, and the reason would be a missing
    // file instead of an invalid argument.
    const Case cases[] = {
        {"", "database path does not name a file"},
        {target + "/", "database path does not name a file"},
        {target + "/..", "database path does not name a file"},
        {scratch.file("link") + "/store.db", "database directory is a symbolic link"},
        {scratch.file("shared") + "/store.db", "database directory is writable by another user"},
        {scratch.file("group") + "/store.db", "database directory is writable by another user"},
        {scratch.file("missing") + "/store.db", "could not inspect database directory: No such file or directory"},
        {scratch.file("plain") + "/store.db",
         "could not open without following links database directory: Not a directory"},
        {target + std::string("/a\0b", 4) + "/store.db", "could not inspect database directory: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refusal(try_acquire_bootstrap(c.path)), c.reason);
    }
    // The same directory is accepted once the path names a file, so the refusals of "target/" and
    // "target/.." came from the path and not from the directory.
    EXPECT_TRUE(try_acquire_bootstrap(target + "/store.db"));
}

TEST(PrivateStoreDirectory, RefusesDirectoryOfAnotherUser) {
    if (!test::can_change_owner()) GTEST_SKIP() << "needs to hand a directory to another user";
    ScratchDir scratch;
    // Only the owner changes; the mode stays owner-only, so the writable-by-others rule cannot be
    // what refuses this directory.
    ASSERT_EQ(::chown(scratch.path().c_str(), test::kOtherUser, test::kOtherUser), 0);
    EXPECT_EQ(refusal(try_acquire_bootstrap(scratch.file("store.db"))),
              "database directory is not owned by the current user");
}

TEST(PrivateStoreDirectory, PathWithoutDirectoryUsesWorkingDirectory) {
    ScratchDir scratch;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    auto directory = open_canonical_directory("store.db", ::geteuid());
    // The working directory belongs to the whole process. It is restored before the first
    // assertion, because a failing ASSERT returns at once and would leave later tests in a
    // directory that has been removed.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(directory) << directory.error().message();
    // The temporary directory may itself be reached through a link, so the expected path is
    // resolved before the comparison.
    EXPECT_EQ(directory->path, std::filesystem::canonical(scratch.path()).string());
    EXPECT_EQ(directory->file_name, "store.db");
}

TEST(PrivateStoreGate, SameThreadNestsAndOtherThreadsAreTurnedAway) {
    ScratchDir scratch;
    const std::string path = scratch.file("store.db");

    auto owner = acquire_bootstrap(path, kDeadline);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_TRUE(owner->held());
    EXPECT_TRUE(owner->owner());

    auto nested = try_acquire_bootstrap(path);
    ASSERT_TRUE(nested) << nested.error().message();
    EXPECT_TRUE(nested->held());
    EXPECT_FALSE(nested->owner());
    EXPECT_TRUE(release_bootstrap(*nested));

    // Releasing the nested guard leaves the gate with its owner.
    EXPECT_EQ(busy_message(on_other_thread([&] { return try_acquire_bootstrap(path); })), kGateBusy);

    // Waiting for the gate: every attempt is busy until the deadline.
    support::ManualClock clock;
    // The other thread must use the manual clock here: the owner does not let go during the wait,
    // so time passes only through the sleeps between attempts. They must add up to exactly five
    // seconds, neither giving up early nor overshooting.
    auto waited = on_other_thread([&] { return acquire_bootstrap(path, kDeadline, clock); });
    EXPECT_EQ(busy_message(waited), kGateBusy);
    EXPECT_EQ(waited.error().message(), "sqlite error: another SQLite bootstrap owns the canonical directory");
    EXPECT_EQ(clock.monotonic(), kDeadline);

    // Ending the ownership keeps the guard held and lets another thread in.
    ASSERT_TRUE(release_bootstrap(*owner));
    EXPECT_TRUE(owner->held());
    EXPECT_FALSE(owner->owner());
    // The thread hands back only the ownership flag. Its guard is dropped on the thread that
    // acquired it, before the result is examined.
    auto other = on_other_thread([&] {
        auto guard = try_acquire_bootstrap(path);
        return guard ? std::expected<bool, StoreError>(guard->owner()) : std::unexpected(guard.error());
    });
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_TRUE(*other);
}

TEST(PrivateStoreGate, WaitingThreadGetsTheGateOnceTheOwnerLetsGo) {
    ScratchDir scratch;
    const std::string path = scratch.file("store.db");
    auto owner = try_acquire_bootstrap(path);
    ASSERT_TRUE(owner);

    SignallingClock clock;
    // Starts as a successful false, so the last expectation holds only if the waiter really stored
    // true.
    std::expected<bool, StoreError> waited = false;
    std::thread waiter([&] {
        auto guard = acquire_bootstrap(path, kDeadline, clock);
        waited = guard ? std::expected<bool, StoreError>(guard->owner()) : std::unexpected(guard.error());
    });
    // Returns once the waiter has been refused and gone to sleep. The owner lets go while the
    // waiter is still held there, so the attempt after resume() finds a free gate.
    clock.wait_for_sleep();
    *owner = BootstrapGuard();
    clock.resume();
    waiter.join();
    ASSERT_TRUE(waited) << waited.error().message();
    EXPECT_TRUE(*waited);
}

TEST(PrivateStoreGate, OtherProcessIsTurnedAwayWhileAnyGuardLives) {
    ScratchDir scratch;
    const std::string path = scratch.file("store.db");
    // The child is forked before this process takes the gate, so its
    // attempts use a descriptor of its own.
    Child child(
        [&] {
            // The byte tells the outcomes apart: S for acquired, X for a failure other than busy,
            // B for busy until the deadline, and T for busy but returned too early. Child itself
            // reports E when its pipes fail.
            support::ManualClock clock;
            auto guard = acquire_bootstrap(path, kDeadline, clock);
            if (guard) return 'S';
            if (busy_message(guard) != kGateBusy) return 'X';
            return clock.monotonic() >= kDeadline ? 'B' : 'T';
        },
        [&] { return try_acquire_bootstrap(path) ? 'S' : 'X'; });

    auto guard = try_acquire_bootstrap(path);
    ASSERT_TRUE(guard);
    // A guard whose ownership has ended still keeps the directory's lock.
    ASSERT_TRUE(release_bootstrap(*guard));
    // Another thread of this process could take the gate at this point, but another process still
    // may not.
    EXPECT_EQ(child.go(), 'B');

    // The last guard gives the lock back.
    *guard = BootstrapGuard();
    EXPECT_EQ(child.finish(), 'S');
}

TEST(PrivateStoreGate, ReleaseRefusesGuardsItCannotEnd) {
    ScratchDir scratch;
    const std::string path = scratch.file("store.db");

    // A default-constructed guard belongs to no directory, so there is no registry entry whose
    // ownership could end.
    BootstrapGuard empty;
    EXPECT_EQ(refusal(release_bootstrap(empty)),
              "SQLite bootstrap directory registry lost its active canonical directory");

    // An owner guard moved to another thread cannot end an ownership that
    // thread does not have.
    auto owner = try_acquire_bootstrap(path);
    ASSERT_TRUE(owner);
    auto released = on_other_thread([&] { return release_bootstrap(*owner); });
    EXPECT_EQ(refusal(released), "SQLite bootstrap directory registry lost its active initialization owner");
    // The refused attempt must leave the ownership untouched, so the thread that has it can still
    // end it.
    EXPECT_TRUE(release_bootstrap(*owner));
}

TEST(PrivateStoreGate, VerifyGateDirectoryNeedsTheGatesOwnDirectory) {
    ScratchDir scratch;
    ScratchDir elsewhere;
    auto guard = try_acquire_bootstrap(scratch.file("store.db"));
    ASSERT_TRUE(guard);
    // This opens the directory a second time with a descriptor of its own, so the check has to
    // recognise the directory itself rather than a descriptor number.
    auto same = open_canonical_directory(scratch.file("store.db"), ::geteuid());
    auto other = open_canonical_directory(elsewhere.file("store.db"), ::geteuid());
    ASSERT_TRUE(same && other);

    EXPECT_TRUE(verify_gate_directory(*guard, same->descriptor.get(), ::geteuid()));
    EXPECT_EQ(refusal(verify_gate_directory(*guard, other->descriptor.get(), ::geteuid())),
              "database directory changed during SQLite bootstrap");
    // The directory is the right one but belongs to the current user, so expecting the next user
    // id must fail.
    EXPECT_EQ(refusal(verify_gate_directory(*guard, same->descriptor.get(), ::geteuid() + 1)),
              "database directory changed during SQLite bootstrap");
    EXPECT_EQ(refusal(verify_gate_directory(BootstrapGuard(), same->descriptor.get(), ::geteuid())),
              "database directory changed during SQLite bootstrap");
}

TEST(PrivateStoreGate, PoisonedRegistryRefusesEveryAcquisition) {
    ScratchDir scratch;
    auto held = try_acquire_bootstrap(scratch.file("store.db"));
    ASSERT_TRUE(held);
    test::poison_directory_registry();
    // On this thread the call would normally nest within the held guard; poisoning refuses even
    // that.
    EXPECT_EQ(refusal(try_acquire_bootstrap(scratch.file("store.db"))),
              "SQLite bootstrap directory registry was poisoned");
    // Dropping a guard meanwhile leaves the registry alone.
    *held = BootstrapGuard();
    // Without this, later tests in the same process would be refused as well.
    test::clear_directory_registry_poison();
}

TEST(PrivateStoreGate, CloseCheckpointOnlyForTheOwnerOrAFreeGate) {
    ScratchDir scratch;
    const std::string path = scratch.file("store.db");

    // An empty guard has no gate to take, so it can never prepare the checkpoint.
    EXPECT_FALSE(BootstrapGuard().prepare_close_checkpoint());

    auto owner = try_acquire_bootstrap(path);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->prepare_close_checkpoint());

    // A handle's guard after its open: held but not the owner.
    auto handle = try_acquire_bootstrap(path);  // nested
    ASSERT_TRUE(handle);
    ASSERT_FALSE(handle->owner());
    // This thread owns the gate through another guard.
    EXPECT_FALSE(handle->prepare_close_checkpoint());

    // Another thread owns the gate.
    ASSERT_TRUE(release_bootstrap(*owner));
    // The two flags form a handshake: taken tells the test that the other thread owns the gate,
    // and done lets that thread finish. Between them the gate is certain to be occupied.
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
    bool done = false;
    std::thread other([&] {
        // Declared before the lock, the guard is destroyed after it, so the mutex is already free
        // when the gate is given back.
        auto guard = try_acquire_bootstrap(path);
        std::unique_lock lock(mutex);
        taken = guard && guard->owner();
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return taken; });
    }
    EXPECT_FALSE(handle->prepare_close_checkpoint());
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    // Setting done only asks the thread to finish. Its guard is certainly gone after join(), and
    // the next step relies on a free gate.
    other.join();

    // Nobody owns it: the handle becomes the owner, and its drop ends that.
    EXPECT_TRUE(handle->prepare_close_checkpoint());
    EXPECT_TRUE(handle->owner());
    // Ownership gained through prepare_close_checkpoint() shuts out other threads just as an
    // ordinary acquisition does.
    EXPECT_EQ(busy_message(on_other_thread([&] { return try_acquire_bootstrap(path); })), kGateBusy);
    *handle = BootstrapGuard();
    EXPECT_TRUE(on_other_thread([&] { return try_acquire_bootstrap(path).has_value(); }));
}

}  // namespace
}  // namespace norvalis::store::private_store
