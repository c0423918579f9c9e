/*
 * Builds small directory trees below the fixture's root, walks them with `openVerifiedDirectory`
 * and the functions around it, and checks which trees are accepted and how the others are refused.
 * A refusal is compared by its short reason, its errno value or its full description. The rows of
 * a table share one root, so each row clears what it reuses before arranging its own tree. Other
 * tests look at what a walk leaves behind: created directories with mode 0700, no more than two
 * descriptors in use at once, and a lent descriptor closed again. The last ones cover access
 * lists, where a write grant can refuse a traversed directory that its mode bits alone would let
 * pass.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "norvalis/app/support/private_filesystem.hpp"
#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;
using pfs::WalkOptions;

// Changes nothing on disk: a missing component or a wrong final mode is a refusal.
constexpr WalkOptions none{};
// Creates and repairs, so a row refused under these options shows a rule that neither of the two
// can get round.
constexpr WalkOptions prepare{.createMissingDirectories = true, .repairFinalMode = true};
constexpr WalkOptions repair{.repairFinalMode = true};
// Lets a final directory without owner write, such as 0500, pass; under `none` the same directory
// is refused for its mode.
constexpr WalkOptions readOnly{.allowReadOnlyFinal = true};

class VerifiedDirectoryTest : public PrivateFilesystemTest {};

struct WalkCase {
    const char* name;
    // Builds the tree below the root and returns the path to walk ("@" is the root).
    std::function<void(VerifiedDirectoryTest&)> arrange;
    // A std::string and not a char pointer, because one row holds a NUL byte inside the path:
    // "@/a\0b" with length 5 keeps the "b" that a C string would lose.
    std::string path;
    WalkOptions options;
    const char* reason;  // nullptr: the walk succeeds
    // Compared only for refusals; rows that succeed carry 0 as a filler.
    int code;
};

TEST_F(VerifiedDirectoryTest, WalkRefusesWithReasonAndCode) {
    // For rows whose path is refused without anything having to exist below the root.
    const auto nothing = [](VerifiedDirectoryTest&) {};
    const std::vector<WalkCase> cases = {
        {"root alone", nothing, "/", prepare, "path", EINVAL},
        {"relative", nothing, "tmp/x", prepare, "path", EINVAL},
        // The path rule comes before any call on disk: the missing parent is never reached.
        {"dot-dot", nothing, "@/missing/../a", prepare, "path", EINVAL},
        {"dot", nothing, "@/./a", prepare, "path", EINVAL},
        {"nul", nothing, std::string("@/a\0b", 5), prepare, "path", EINVAL},
        {"no components with a new final directory", nothing, "//", WalkOptions{.requireNewFinalDirectory = true},
         "path", EINVAL},
        {"link component",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("real");
             // The target is a real directory, so the refusal is owed to the link itself and not
             // to a dangling target. An ASSERT in this lambda leaves the lambda only; the row
             // would go on and fail at the walk's result.
             ASSERT_EQ(::symlink(t.path("real").c_str(), t.path("link").c_str()), 0);
         },
         "@/link/a", prepare, "type", EPERM},
        {"link as the final directory",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("real");
             // Here the link is the last component. Permission to create and repair does not make
             // the walk accept or replace it.
             ASSERT_EQ(::symlink(t.path("real").c_str(), t.path("link").c_str()), 0);
         },
         "@/link", prepare, "type", EPERM},
        {"file component", [](VerifiedDirectoryTest& t) { t.writeFile("file", "x"); }, "@/file/a", prepare, "type",
         EPERM},
        {"missing component without creation", nothing, "@/missing/a", none, "io", EPERM},
        {"final 0755 without repair", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0755); }, "@/d", none, "mode",
         EPERM},
        {"final 0755 repaired", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0755); }, "@/d", repair, nullptr,
         0},
        // Writable by others without the sticky bit fails the traversal check
        // before the final check could repair it.
        {"final 0777 even with repair", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0777); }, "@/d", repair,
         "mode", EPERM},
        {"final 1777 repaired", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 01777); }, "@/d", repair, nullptr,
         0},
        {"final 0500 read-only allowed", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0500); }, "@/d", readOnly,
         nullptr, 0},
        {"final 0500 refused by default", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0500); }, "@/d", none,
         "mode", EPERM},
        {"traversed 0777 without sticky",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("open", 0777);
             t.makeDirectory("open/d");
         },
         "@/open/d", none, "mode", EPERM},
        {"traversed directory of another user",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("theirs");
             t.makeDirectory("theirs/d");
             // The child is made before its parent is given away, and keeps its own owner. The
             // "owner" refusal is therefore about the traversed parent.
             t.chownTo("theirs", otherUser);
         },
         "@/theirs/d", none, "owner", EPERM},
        // Ownership is judged before the mode.
        {"traversed 0777 of another user",
         [](VerifiedDirectoryTest& t) {
             // Breaks two rules at once, mode and owner, so the reason that comes back shows which
             // one is judged first.
             t.makeDirectory("theirs", 0777);
             t.makeDirectory("theirs/d");
             t.chownTo("theirs", otherUser);
         },
         "@/theirs/d", none, "owner", EPERM},
        {"traversed root-owned 1777",
         [](VerifiedDirectoryTest& t) {
             // With the sticky bit, others may add entries but may not rename or remove those they
             // do not own, so a 1777 directory can be traversed where 0777 cannot.
             t.makeDirectory("shared", 01777);
             t.makeDirectory("shared/d");
         },
         "@/shared/d", none, nullptr, 0},
        {"final directory of another user",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("d");
             // Walked with `repair`, which covers the mode only: a foreign owner stays a refusal.
             t.chownTo("d", otherUser);
         },
         "@/d", repair, "owner", EPERM},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Rows reuse names such as "d" and "link" with different modes and owners, so whatever the
        // previous row left must go first. The error code overload keeps a failed removal from
        // throwing.
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
        c.arrange(*this);
        std::string walked = c.path;
        // "@/link/a" becomes the root followed by "/link/a". Paths without the mark, such as "/",
        // "//" and "tmp/x", reach the walk exactly as written.
        if (walked.starts_with("@")) {
            walked = root_ + walked.substr(1);
        }
        const auto result = pfs::openVerifiedDirectory(walked, c.options);
        if (c.reason == nullptr) {
            // The streamed part is evaluated only when the expectation fails, so `error()` is not
            // called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << reasonOf(result.error());
            continue;
        }
        // Must be an ASSERT: the lines below call `error()`, which needs a result without a value.
        // A row that wrongly succeeds therefore ends the whole test, with its name in the trace.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(reasonOf(result.error()), c.reason);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().domain, ErrorDomain::posix);
    }
}

// A refusal names the directory where the walk stopped and the rule it
// broke, as a person reads it.
TEST_F(VerifiedDirectoryTest, ARefusalSaysWhichDirectoryAndWhichRule) {
    struct Case {
        const char* name;
        std::function<void(VerifiedDirectoryTest&)> arrange;
        // Appended to the root as it stands; this table has no "@" mark.
        const char* walked;
        WalkOptions options;
        const char* described;  // after the root; nullptr: the walk succeeds
    };
    const std::vector<Case> cases = {
        {"a link on the way",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("real");
             ASSERT_EQ(::symlink(t.path("real").c_str(), t.path("link").c_str()), 0);
         },
         "/link/a", prepare, "/link: is a symbolic link, which is never followed"},
        {"a file on the way", [](VerifiedDirectoryTest& t) { t.writeFile("file", "x"); }, "/file/a", prepare,
         "/file: is a regular file, not what belongs here"},
        {"a directory others may write",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("open", 0777);
             t.makeDirectory("open/d");
         },
         "/open/d", none, "/open: is writable by other users (mode 0777)"},
        {"a directory of another user",
         [](VerifiedDirectoryTest& t) {
             t.makeDirectory("theirs");
             t.makeDirectory("theirs/d");
             // The uid in the expected text, 65534, is that of `otherUser`; the two must change
             // together.
             t.chownTo("theirs", otherUser);
         },
         "/theirs/d", none, "/theirs: belongs to another user (uid 65534)"},
        {"a final directory that is not owner-only", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0755); }, "/d",
         none, "/d: has mode 0755 where the owner alone may have access"},
        {"a final directory checked as one on the way", [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0755); },
         "/d", WalkOptions{.finalCheckedAsTraversed = true}, nullptr},
        {"a final directory others may write, checked as one on the way",
         [](VerifiedDirectoryTest& t) { t.makeDirectory("d", 0777); }, "/d",
         WalkOptions{.finalCheckedAsTraversed = true}, "/d: is writable by other users (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
        c.arrange(*this);
        const auto result = pfs::openVerifiedDirectory(root_ + c.walked, c.options);
        if (c.described == nullptr) {
            EXPECT_TRUE(result.has_value()) << pfs::failureDescription(result.error());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        // The whole text is compared. It starts with the directory that broke the rule and not
        // with the path asked for: a walk to "/link/a" is described as "/link: ...".
        EXPECT_EQ(pfs::failureDescription(result.error()), root_ + c.described);
    }
}

TEST_F(VerifiedDirectoryTest, CreatesMissingDirectoriesPrivateAndChecked) {
    // None of the three levels exists yet, so a single call has to make them all.
    ASSERT_TRUE(pfs::prepareControlDirectory(path("a/b/c")).has_value());
    // Seconds and nanoseconds as a pair compare in time order. Equal stamps still count as sorted,
    // so two directories made within one clock tick do not fail the test.
    std::vector<std::pair<std::int64_t, std::uint32_t>> births;
    for (const char* relative : {"a", "a/b", "a/b/c"}) {
        // The levels in between must be as private as the last one, not just passable.
        EXPECT_EQ(modeOf(relative), 0700u) << relative;
        struct statx status {};
        ASSERT_EQ(::statx(AT_FDCWD, path(relative).c_str(), 0, STATX_BTIME, &status), 0);
        // The kernel sets this bit only where the file system records birth times. Elsewhere
        // nothing is collected, and an empty list counts as sorted.
        if ((status.stx_mask & STATX_BTIME) != 0) {
            births.emplace_back(status.stx_btime.tv_sec, status.stx_btime.tv_nsec);
        }
    }
    // Made one after the other, parent first.
    EXPECT_TRUE(std::is_sorted(births.begin(), births.end()));

    // A missing directory whose parent is open to others is not made.
    makeDirectory("open", 0777);
    const auto refused = pfs::prepareControlDirectory(path("open/x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(reasonOf(refused.error()), "mode");
    // The refusal has to come before the directory is made, not after it, so nothing may be left
    // on disk.
    EXPECT_FALSE(pfs::entryExists(path("open/x")));
}

// Only the first two free descriptor numbers are usable while the walk
// creates and checks a deep path: holding a third would fail with EMFILE.
TEST_F(VerifiedDirectoryTest, HoldsAtMostTwoDescriptors) {
    int second = -1;
    // F_GETFD fails on a number that is not open, so this finds the two lowest free numbers. With
    // 0 to 4 and 6 open, it finds 5 and then 7, and `second` ends as 7.
    for (int number = 0, found = 0; found < 2; ++number) {
        if (::fcntl(number, F_GETFD) == -1) {
            ++found;
            second = number;
        }
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    // The limit is one above the highest number allowed. With `second` at 7 it becomes 8, and as
    // new descriptors take the lowest free number, just 5 and 7 can still be opened.
    tight.rlim_cur = static_cast<rlim_t>(second + 1);
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
    // again without privilege.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto made = pfs::prepareControlDirectory(path("a/b/c/d/e/f"));
    const auto walked = pfs::openVerifiedDirectory(path("a/b/c/d/e/f"), none);
    // Restored before the results are judged, so that reporting a failure, and the tests that
    // follow, can open files again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(made.has_value()) << reasonOf(made.error()) << " " << made.error().code;
    EXPECT_TRUE(walked.has_value());
}

TEST_F(VerifiedDirectoryTest, ControlDirectoryIdentityNeedsAPrivateDirectoryAndPrepareRepairsIt) {
    makeDirectory("d", 0755);
    // Asking for the identity does not repair: 0755 is refused here and stays until the prepare
    // call below changes it.
    EXPECT_FALSE(pfs::controlDirectoryIdentity(path("d")).has_value());
    ASSERT_TRUE(pfs::prepareControlDirectory(path("d")).has_value());
    EXPECT_EQ(modeOf("d"), 0700u);
    const auto identity = pfs::controlDirectoryIdentity(path("d"));
    ASSERT_TRUE(identity.has_value());
    struct stat status {};
    ASSERT_EQ(::stat(path("d").c_str(), &status), 0);
    EXPECT_EQ(identity->inode, status.st_ino);
    // `st_dev` is unsigned while the identity holds a signed 64-bit value, so it is cast to
    // compare like with like.
    EXPECT_EQ(identity->device, static_cast<std::int64_t>(status.st_dev));
}

TEST_F(VerifiedDirectoryTest, CreateFreshControlDirectory) {
    ASSERT_TRUE(pfs::createFreshControlDirectory(path("fresh")).has_value());
    EXPECT_EQ(modeOf("fresh"), 0700u);

    // The directory is the one just made, with the right mode, and is still refused: fresh means
    // created by this very call. `prepareControlDirectory`, in contrast, accepts one that exists.
    const auto again = pfs::createFreshControlDirectory(path("fresh"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(reasonOf(again.error()), "io");

    // The parent must already exist.
    const auto orphan = pfs::createFreshControlDirectory(path("missing/fresh"));
    ASSERT_FALSE(orphan.has_value());
    // The missing parent is reported as EPERM with reason "io", the same answer the walk gives for
    // a missing component. EEXIST is thus distinct, and a caller can tell a taken name from a
    // parent that is not there.
    EXPECT_EQ(orphan.error().code, EPERM);
    EXPECT_EQ(reasonOf(orphan.error()), "io");
}

TEST_F(VerifiedDirectoryTest, IsSameVerifiedDirectoryFollowsThePathNotTheName) {
    makeDirectory("d");
    // An open descriptor refers to the directory itself and not to its path, so it follows the
    // directory through the rename below.
    UniqueFd held(::open(path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    EXPECT_TRUE(pfs::isSameVerifiedDirectory(path("d"), held.get()));

    ASSERT_EQ(::rename(path("d").c_str(), path("moved").c_str()), 0);
    // Same path and same name, but another directory, so the held descriptor no longer matches it.
    makeDirectory("d");
    EXPECT_FALSE(pfs::isSameVerifiedDirectory(path("d"), held.get()));
    EXPECT_TRUE(pfs::isSameVerifiedDirectory(path("moved"), held.get()));

    // Being the same directory is not enough: the path must also pass the verification, and 0755
    // does not.
    ASSERT_EQ(::chmod(path("moved").c_str(), 0755), 0);
    EXPECT_FALSE(pfs::isSameVerifiedDirectory(path("moved"), held.get()));

    // The number is saved before the reset, which closes the descriptor. Comparing with a closed
    // number answers false; there is no separate error.
    const int number = held.get();
    held.reset();
    EXPECT_FALSE(pfs::isSameVerifiedDirectory(path("d"), number));
}

TEST_F(VerifiedDirectoryTest, StepBorrowsTheDescriptorAndItsFailurePassesThrough) {
    makeDirectory("d");
    // Starts as an invalid number, for which the F_GETFD check below would fail as well. The
    // ENOSPC result is what proves that the step ran and stored a real one.
    int lent = -1;
    const auto result =
        pfs::openVerifiedDirectory(path("d"), none, [&lent](int fd) -> std::expected<int, PlatformError> {
            lent = fd;
            return std::unexpected(pfs::posixError(ENOSPC));
        });
    ASSERT_FALSE(result.has_value());
    // The whole error is compared, so the walk may not wrap the step's error or put its own reason
    // in its place.
    EXPECT_EQ(result.error(), pfs::posixError(ENOSPC));
    EXPECT_EQ(::fcntl(lent, F_GETFD), -1) << "the walk closes the lent descriptor";

    // The step runs on a verified directory only; when the walk itself fails, it must not be
    // called at all.
    bool ran = false;
    const auto refused =
        pfs::openVerifiedDirectory(path("missing"), none, [&ran](int) -> std::expected<int, PlatformError> {
            ran = true;
            return 1;
        });
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(ran);
}

// Access lists: named entries judged under the mask; on a traversed
// directory only a write grant counts, on the final one any grant.
TEST_F(VerifiedDirectoryTest, AccessListsOnTraversedAndFinalDirectories) {
    // Entry tags of a POSIX access list. An entry reads tag, permission, id, with permission as
    // the usual sum of 4 for read, 2 for write and 1 for execute; the id matters for the named
    // `user` and `group` entries.
    constexpr std::uint16_t userObj = 0x01, user = 0x02, groupObj = 0x04, group = 0x08, mask = 0x10, other = 0x20;
    struct Case {
        const char* name;
        // What a named entry really grants is its permission and the mask together: 7 under mask 5
        // leaves 5, without write, and 7 under mask 0 leaves nothing. User id 0 is the
        // directories' owner, so a write entry for it gives nothing to others.
        std::vector<AclEntry> entries;
        // Picks which directory gets the list: "t" is walked through, "t/d" is where the walk
        // ends.
        bool onTraversed;
        const char* reason;
    };
    // A list with a mask sets the group bits of the mode to the mask, so the
    // traversed directory carries the sticky bit to pass the mode check and
    // reach the list's own.
    const std::vector<Case> cases = {
        {"write grant to a named user, traversed",
         {{userObj, 7, 0}, {user, 7, 1234}, {groupObj, 5, 0}, {mask, 7, 0}, {other, 5, 0}},
         true,
         "acl"},
        {"read-only grant, traversed",
         {{userObj, 7, 0}, {user, 5, 1234}, {groupObj, 5, 0}, {mask, 5, 0}, {other, 5, 0}},
         true,
         nullptr},
        {"read-only grant, final",
         {{userObj, 7, 0}, {user, 5, 1234}, {groupObj, 0, 0}, {mask, 5, 0}, {other, 0, 0}},
         false,
         "acl"},
        {"grant masked to nothing, final",
         {{userObj, 7, 0}, {user, 7, 1234}, {groupObj, 0, 0}, {mask, 0, 0}, {other, 0, 0}},
         false,
         nullptr},
        {"group write grant masked to read, traversed",
         {{userObj, 7, 0}, {groupObj, 5, 0}, {group, 7, 1234}, {mask, 5, 0}, {other, 5, 0}},
         true,
         nullptr},
        {"named group write grant, traversed",
         {{userObj, 7, 0}, {groupObj, 5, 0}, {group, 6, 1234}, {mask, 7, 0}, {other, 5, 0}},
         true,
         "acl"},
        {"a named write entry for the owner itself, traversed",
         {{userObj, 7, 0}, {user, 7, 0}, {groupObj, 5, 0}, {mask, 7, 0}, {other, 5, 0}},
         true,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(path("t"), ignored);
        // With mask 7 and other 5, the mode of "t" becomes 1775. Without the sticky bit, that
        // group write bit would end the walk with "mode" and the expected "acl" would never show.
        makeDirectory("t", 01700);
        makeDirectory("t/d");
        // On "t/d" a mask of 5 also shows as group bits in the mode, yet the expected reason is
        // "acl": the grant in the list is what gets reported.
        setAccessAcl(c.onTraversed ? "t" : "t/d", encodeAcl(c.entries));
        const auto result = pfs::openVerifiedDirectory(path("t/d"), none);
        if (c.reason == nullptr) {
            EXPECT_TRUE(result.has_value()) << reasonOf(result.error());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(reasonOf(result.error()), c.reason);
            EXPECT_EQ(result.error().code, EPERM);
        }
    }
}

// The kernel refuses to store a malformed list (the decoder's own table
// covers those bytes); a list that cannot be read at all is the inspection
// failure a caller can meet.
TEST_F(VerifiedDirectoryTest, UnreadableAccessListIsAnInspectionFailure) {
    makeDirectory("d");
    UniqueFd fd(::open(path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The number is kept while the descriptor behind it is closed, so any attempt to read the list
    // through it fails.
    const int closed = fd.get();
    fd.reset();
    const auto grant = pfs::hasForeignACLGrant(closed, 0, false);
    ASSERT_FALSE(grant.has_value());
    EXPECT_EQ(reasonOf(grant.error()), "aclInspection");
    // A closed number makes system calls fail with EBADF, but the caller gets EPERM: a list that
    // cannot be read counts as a refusal and not as a list without grants.
    EXPECT_EQ(grant.error().code, EPERM);

    const auto extended = pfs::hasExtendedACLEntries(closed);
    ASSERT_FALSE(extended.has_value());
    // The same failure without the "aclInspection" reason: this function answers with the plain
    // POSIX error.
    EXPECT_EQ(extended.error(), pfs::posixError(EPERM));
}

TEST_F(VerifiedDirectoryTest, ExtendedAccessListEntries) {
    makeDirectory("plain");
    makeDirectory("named");
    makeDirectory("inherits");
    // The named user entry is what makes this list extended; the other entries are the base ones
    // and the mask that a named entry requires.
    setAccessAcl("named", encodeAcl({{0x01, 7, 0}, {0x02, 4, 1234}, {0x04, 0, 0}, {0x10, 4, 0}, {0x20, 0, 0}}));
    // Holds base entries only, with no named entry and no mask. "inherits" is still expected to be
    // extended, so having a default list at all is enough.
    const std::string defaults = encodeAcl({{0x01, 7, 0}, {0x04, 0, 0}, {0x20, 0, 0}});
    // A default list lives in an attribute of its own and applies to entries made later inside the
    // directory, so it is set directly here and not through `setAccessAcl`.
    ASSERT_EQ(::setxattr(path("inherits").c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0), 0)
        << std::strerror(errno);
    for (const auto& [relative, expected] :
         std::vector<std::pair<std::string, bool>>{{"plain", false}, {"named", true}, {"inherits", true}}) {
        UniqueFd fd(::open(path(relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto extended = pfs::hasExtendedACLEntries(fd.get());
        // An ASSERT, because the next line reads the value, which exists only if the inspection
        // succeeded.
        ASSERT_TRUE(extended.has_value()) << relative;
        EXPECT_EQ(*extended, expected) << relative;
    }
}

}  // namespace
}  // namespace norvalis::app::support::testing
