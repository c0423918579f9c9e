#include "norvalis/app/support/path_change_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "norvalis/app/support/control_files.hpp"
#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;

// How many events one inotify instance queues before it overflows.
long queuedEventLimit() {
    long limit = 16384;
    if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(file, "%ld", &limit) != 1) limit = 16384;
        std::fclose(file);
    }
    return limit;
}

// Whether the mount table of this mount namespace changed since it was
// made: the kernel flags a change of /proc/self/mountinfo to every reader
// that opened it before.
class MountTableChanges {
public:
    MountTableChanges() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) { (void)moved(); }
    ~MountTableChanges() {
        if (fd_ >= 0) ::close(fd_);
    }
    MountTableChanges(const MountTableChanges&) = delete;
    MountTableChanges& operator=(const MountTableChanges&) = delete;
    bool moved() {
        pollfd table{fd_, POLLPRI, 0};
        return fd_ < 0 || (::poll(&table, 1, 0) > 0 && (table.revents & (POLLPRI | POLLERR)) != 0);
    }

private:
    int fd_;
};

// "<root>/<case>/state/control/descriptor.json", a control file in a
// verified control directory, for each case its own tree.
class PathChangeWatchTest : public PrivateFilesystemTest {
public:
    std::string control(const std::string& tree) const { return path(tree + "/state/control"); }
    std::string descriptor(const std::string& tree) const { return control(tree) + "/descriptor.json"; }

    void makeTree(const std::string& tree) {
        ASSERT_TRUE(pfs::prepareControlDirectory(control(tree)).has_value());
        writeDescriptor(tree, 1);
    }
    void writeDescriptor(const std::string& tree, int version) {
        ASSERT_TRUE(pfs::writeControlJSON({{"version", version}}, descriptor(tree), 4096).has_value());
    }
};

TEST_F(PathChangeWatchTest, ChangesOnTheWayToTheFileCountAndOthersDoNot) {
    using Self = PathChangeWatchTest;
    struct Case {
        const char* name;
        std::function<void(Self&, const std::string& tree)> change;
        bool counts;
    };
    const Case cases[] = {
        {"nothing", [](Self&, const std::string&) {}, false},
        {"the file rewritten by a rename", [](Self& t, const std::string& tree) { t.writeDescriptor(tree, 2); }, true},
        {"the file written in place",
         [](Self& t, const std::string& tree) {
             const int fd = ::open(t.descriptor(tree).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, " ", 1), 1);
             ::close(fd);
         },
         true},
        {"the file's mode", [](Self& t, const std::string& tree) { ::chmod(t.descriptor(tree).c_str(), 0644); }, true},
        {"the file removed", [](Self& t, const std::string& tree) { ::unlink(t.descriptor(tree).c_str()); }, true},
        {"another file beside it",
         [](Self& t, const std::string& tree) { t.writeFile(tree + "/state/control/other.json", "{}"); }, false},
        {"the directory's mode", [](Self& t, const std::string& tree) { ::chmod(t.control(tree).c_str(), 0755); },
         true},
        {"the directory moved and another in its place",
         [](Self& t, const std::string& tree) {
             ASSERT_EQ(::rename(t.control(tree).c_str(), t.path(tree + "/state/moved").c_str()), 0);
             ASSERT_EQ(::mkdir(t.control(tree).c_str(), 0700), 0);
         },
         true},
        {"an ancestor's owner",
         [](Self& t, const std::string& tree) {
             ASSERT_EQ(::chown(t.path(tree + "/state").c_str(), otherUser, -1), 0);
         },
         true},
        {"an ancestor replaced by a link",
         [](Self& t, const std::string& tree) {
             ASSERT_EQ(::rename(t.path(tree + "/state").c_str(), t.path(tree + "/elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink(t.path(tree + "/elsewhere").c_str(), t.path(tree + "/state").c_str()), 0);
         },
         true},
        {"a sibling of an ancestor", [](Self& t, const std::string& tree) { t.writeFile(tree + "/unrelated", "x"); },
         false},
        // More entries come and go in an ancestor than the kernel queues
        // events for: none of them is queued, so no overflow counts.
        {"a busy ancestor",
         [](Self& t, const std::string& tree) {
             const auto busy = t.path(tree + "/state/busy");
             for (long entry = 0; entry <= queuedEventLimit(); ++entry) {
                 const int fd = ::open(busy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                 ASSERT_GE(fd, 0);
                 ::close(fd);
                 ASSERT_EQ(::unlink(busy.c_str()), 0);
             }
         },
         false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mount anywhere in this mount namespace, by any process of the
        // machine (another test's file system among them), moves the mount
        // table, which the watch counts by design. A case that saw a change
        // it does not make is tried again on a tree of its own when the
        // table moved meanwhile.
        for (int attempt = 1;; ++attempt) {
            const std::string tree = "case-" + std::to_string(++number);
            makeTree(tree);
            MountTableChanges table;
            auto watch = pfs::PathChangeWatch::arm(control(tree), {"descriptor.json"});
            const bool armedUnchanged = !watch.changed();
            c.change(*this, tree);
            const bool seen = watch.changed();
            if ((!armedUnchanged || seen != c.counts) && attempt < 5 && table.moved()) continue;
            EXPECT_TRUE(armedUnchanged);
            EXPECT_EQ(seen, c.counts);
            EXPECT_EQ(watch.changed(), c.counts);  // a change, once seen, stays
            break;
        }
    }
}

// A mount over a directory on the way is no directory event: the mount
// table says so. The child mounts in a mount namespace of its own, so that
// nothing outside it sees the mount.
TEST_F(PathChangeWatchTest, AMountOnTheWayCounts) {
    makeTree("mounted");
    const std::string control = this->control("mounted");
    const std::string ancestor = path("mounted/state");
    enum Exit { counted = 0, notCounted = 1, cannotMount = 2, changedBeforeTheMount = 3 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(cannotMount);
        }
        auto watch = pfs::PathChangeWatch::arm(control, {"descriptor.json"});
        if (watch.changed()) ::_exit(changedBeforeTheMount);
        if (::mount("tmpfs", ancestor.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(cannotMount);
        ::_exit(watch.changed() && watch.changed() ? counted : notCounted);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == cannotMount) GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), counted);
}

TEST_F(PathChangeWatchTest, AWatchThatCannotBeArmedAlwaysReportsAChange) {
    makeTree("real");
    ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
    const std::string unarmable[] = {path("missing/control"), path("link/state/control"), "relative/control"};
    for (const auto& directory : unarmable) {
        SCOPED_TRACE(directory);
        auto watch = pfs::PathChangeWatch::arm(directory, {});
        EXPECT_TRUE(watch.changed());
    }
    EXPECT_TRUE(pfs::PathChangeWatch().changed());
}

TEST_F(PathChangeWatchTest, AHeldIdentityIsReadAgainAfterEachChange) {
    makeTree("held");
    const auto directory = pfs::controlDirectoryIdentity(control("held"));
    ASSERT_TRUE(directory.has_value());
    pfs::HeldControlFileIdentity held(descriptor("held"), directory);
    EXPECT_EQ(held.unchanged(), std::nullopt) << "nothing walked yet";
    const auto first = held.current();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(held.current(), first);
    EXPECT_EQ(held.unchanged(), first);

    writeDescriptor("held", 2);  // another process's descriptor in its place
    EXPECT_EQ(held.unchanged(), std::nullopt) << "a change leaves the walk to current()";
    EXPECT_EQ(held.unchanged(), std::nullopt) << "and unchanged() never walks";
    const auto replaced = held.current();
    EXPECT_NE(replaced, first);
    EXPECT_EQ(replaced, pfs::controlFileIdentity(descriptor("held"), directory));

    EXPECT_EQ(held.unchanged(), replaced);

    ASSERT_EQ(::chmod(descriptor("held").c_str(), 0640), 0);  // no longer private
    EXPECT_EQ(held.current(), std::nullopt);
    EXPECT_EQ(held.unchanged(), std::nullopt) << "an absent answer is not kept";
    ASSERT_EQ(::chmod(descriptor("held").c_str(), 0600), 0);  // an absent answer is read again
    EXPECT_EQ(held.current(), pfs::controlFileIdentity(descriptor("held"), directory));
}

}  // namespace
}  // namespace norvalis::app::support::testing
