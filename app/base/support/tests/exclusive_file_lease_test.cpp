/*
 * Tests a lock file that at most one holder can lease at a time, within a process and between
 * processes. An acquisition has three outcomes: an error, a null pointer when someone else holds
 * the lease, or the lease itself. The tests follow a lease from acquisition through validation to
 * release, and compare the open descriptors around attempts that fail. The lock file stays on disk
 * after a release, so its inode can be compared.
 */
#include "norvalis/app/support/exclusive_file_lease.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;
using pfs::ExclusiveFileLease;

class ExclusiveFileLeaseTest : public PrivateFilesystemTest {
public:
    // The directory "state" is not made by this class. A test either makes it with a chosen mode
    // or leaves that to acquire, which is passed true throughout.
    std::string lockPath() const { return path("state/native-owner.lock"); }
};

TEST_F(ExclusiveFileLeaseTest, OneHolderAtATimeAndTheFileStays) {
    auto first = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(first.has_value()) << reasonOf(first.error());
    ASSERT_NE(*first, nullptr);
    EXPECT_EQ(modeOf("state"), 0700u);
    EXPECT_EQ(modeOf("state/native-owner.lock"), 0600u);
    EXPECT_TRUE((*first)->validate().has_value());
    const std::uint64_t inode = (*first)->inode();

    const auto before = openDescriptors();
    auto second = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(second.has_value());
    // Being busy is not an error: the result has a value, and that value is null. Callers have to
    // check both before they use the lease.
    EXPECT_EQ(*second, nullptr);
    EXPECT_EQ(openDescriptors(), before) << "a busy acquisition leaves nothing open";

    // Destroying the lease releases it. The third acquisition must find the same inode, because
    // deleting and recreating the file would let two holders lock different files under one name.
    first->reset();
    auto third = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(third.has_value());
    ASSERT_NE(*third, nullptr);
    EXPECT_EQ((*third)->inode(), inode);
}

TEST_F(ExclusiveFileLeaseTest, ALeaseHeldByAnotherProcessKeepsUsOutUntilItEnds) {
    int ready[2];
    // The pipe tells the parent when the child has made its attempt. Without it the parent could
    // try first and take the lease itself.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child keeps the lease and sleeps until it is killed; it must not return into the test
    // runner. It reports 'n' if it got no lease, which the parent turns into a failure.
    if (child == 0) {
        auto lease = ExclusiveFileLease::acquire(lockPath(), true);
        const char byte = (lease && *lease) ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');

    auto refused = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, nullptr);

    // SIGKILL runs no destructor, so the lease can end only because the kernel drops the lock with
    // the process. Waiting for the child first makes sure that this has happened.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto taken = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(taken.has_value());
    EXPECT_NE(*taken, nullptr);
}

TEST_F(ExclusiveFileLeaseTest, ValidateNoticesASwappedFileOrDirectory) {
    auto lease = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(lease.has_value() && *lease);
    // The lease still holds its file, which is now called old.lock, while the path leads to a new
    // one. Another process could lock that new file, so validate must report ESTALE.
    ASSERT_EQ(::rename(lockPath().c_str(), path("state/old.lock").c_str()), 0);
    writeFile("state/native-owner.lock", "");
    auto stale = (*lease)->validate();
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().code, ESTALE);
    EXPECT_EQ(reasonOf(stale.error()), "identity");
    lease->reset();

    ASSERT_EQ(::unlink(lockPath().c_str()), 0);
    auto second = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(second.has_value() && *second);
    // This time the lock file itself is untouched and its directory is moved away. The path now
    // runs through a new, empty directory, so the lease no longer guards it.
    ASSERT_EQ(::rename(path("state").c_str(), path("moved").c_str()), 0);
    makeDirectory("state");
    auto moved = (*second)->validate();
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, ESTALE);
    EXPECT_EQ(reasonOf(moved.error()), "identity");
}

TEST_F(ExclusiveFileLeaseTest, RefusedAcquisitionsLeaveNothingOpenOrLocked) {
    makeDirectory("state");
    writeFile("state/twice", "");
    ASSERT_EQ(::link(path("state/twice").c_str(), path("state/twice-2").c_str()), 0);
    writeFile("state/target", "");
    ASSERT_EQ(::symlink(path("state/target").c_str(), path("state/link").c_str()), 0);
    makeDirectory("state/dir");
    struct Case {
        std::string path;
        int code;
        const char* reason;
    };
    // The first four paths are refused for their form: a "." or ".." component, a doubled slash,
    // or no leading slash. Even "state/../state/x.lock" fails, although it would lead back to the
    // same directory. The others are refused for what they name: a file with two links, a symbolic
    // link and a directory.
    const std::vector<Case> cases = {
        {lockPath() + "/.", EINVAL, "path"},      {path("state/../state/x.lock"), EINVAL, "path"},
        {path("state//x.lock"), EINVAL, "path"},  {"state/relative.lock", EINVAL, "path"},
        {path("state/twice"), EPERM, "identity"}, {path("state/link"), ELOOP, "type"},
        {path("state/dir"), EISDIR, "type"},
    };
    for (const Case& c : cases) {
        const auto before = openDescriptors();
        auto result = ExclusiveFileLease::acquire(c.path, true);
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error().code, c.code) << c.path;
        EXPECT_EQ(reasonOf(result.error()), c.reason) << c.path;
        // Each refusal must close whatever it had opened on the way, including directories along
        // the path.
        EXPECT_EQ(openDescriptors(), before) << c.path;
    }
    EXPECT_EQ(modeOf("state/target"), 0600u) << "the link's target is not touched";
    // Nothing stayed locked: the refused file can be leased once it is fixed.
    ASSERT_EQ(::unlink(path("state/twice-2").c_str()), 0);
    // With the second link gone the same file can be leased, which would fail if the earlier
    // refusal had kept a lock on it.
    auto fixed = ExclusiveFileLease::acquire(path("state/twice"), true);
    ASSERT_TRUE(fixed.has_value() && *fixed);
}

TEST_F(ExclusiveFileLeaseTest, ModeIsTightenedAndTheDirectoryWalkedFirst) {
    // Modes 0755 and 0644 let others read but not write, and here they are tightened to 0700 and
    // 0600, not refused. The directory with mode 0777 further down is refused, since others could
    // already have changed its entries.
    makeDirectory("state", 0755);
    writeFile("state/native-owner.lock", "", 0644);
    auto lease = ExclusiveFileLease::acquire(lockPath(), true);
    ASSERT_TRUE(lease.has_value() && *lease);
    EXPECT_EQ(modeOf("state"), 0700u);
    EXPECT_EQ(modeOf("state/native-owner.lock"), 0600u);

    makeDirectory("open", 0777);
    auto refused = ExclusiveFileLease::acquire(path("open/x/native-owner.lock"), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(reasonOf(refused.error()), "mode");
    EXPECT_EQ(refused.error().code, EPERM);
}

}  // namespace
}  // namespace norvalis::app::support::testing
