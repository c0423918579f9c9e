/*
 * Exercises a pin on a regular file, which remembers the file's identity when opened and later
 * proves that the path still leads to that same, unchanged file. Read-only pins hand out read
 * handles; pins opened for updates exclude one another and may rewrite the head, trim the end or
 * narrow the mode. A pin's own successful changes refresh the recorded identity, whereas changes
 * from outside make the proof fail with ESTALE. Errors are compared as POSIX codes.
 */
#include "norvalis/app/support/pinned_regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;
using pfs::PinnedRegularFile;

class PinnedRegularFileTest : public PrivateFilesystemTest {
public:
    void SetUp() override {
        PrivateFilesystemTest::SetUp();
        makeDirectory("d");
    }
    // Changes the file behind the pin's back, through a descriptor of its own.
    void append(const std::string& relative, const std::string& bytes) {
        const int fd = ::open(path(relative).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
};

TEST_F(PinnedRegularFileTest, OpenRefusals) {
    writeFile("d/twice", "x");
    ASSERT_EQ(::link(path("d/twice").c_str(), path("d/twice-2").c_str()), 0);
    writeFile("d/target", "x");
    ASSERT_EQ(::symlink(path("d/target").c_str(), path("d/link").c_str()), 0);
    makeDirectory("theirs");
    writeFile("theirs/mine", "x");
    chownTo("theirs", otherUser);
    writeFile("d/not-mine", "x");
    chownTo("d/not-mine", otherUser);
    // "d/twice" has two hard links and is refused with EPERM, yet its relative or dotted spellings
    // give EINVAL: the form of the path is judged before the file. "theirs/mine" fails for its
    // directory's owner, not its own.
    const std::pair<std::string, int> cases[] = {
        {path("d/twice"), EPERM},    {path("d/link"), ELOOP},     {path("theirs/mine"), EPERM},
        {path("d/not-mine"), EPERM}, {path("d/missing"), ENOENT}, {path("d/./twice"), EINVAL},
        {path("d/twice/."), EINVAL}, {"d/twice", EINVAL},
    };
    for (const auto& [given, code] : cases) {
        auto pin = PinnedRegularFile::open(given);
        ASSERT_FALSE(pin.has_value()) << given;
        EXPECT_EQ(pin.error(), pfs::posixError(code)) << given;
        EXPECT_EQ(pfs::failureReason(pin.error()), std::nullopt);
    }
}

TEST_F(PinnedRegularFileTest, AnOutsideChangeFailsTheProofButNotTheRecordedSize) {
    writeFile("d/f", "0123456789");
    auto pin = PinnedRegularFile::open(path("d/f"));
    ASSERT_TRUE(pin.has_value());
    EXPECT_TRUE((*pin)->revalidate().has_value());
    {
        auto handle = (*pin)->makeReadHandle();
        ASSERT_TRUE(handle.has_value());
        char bytes[4] = {};
        EXPECT_EQ(::read(handle->get(), bytes, 4), 4);
        EXPECT_EQ(std::string(bytes, 4), "0123");
    }
    append("d/f", "!");
    EXPECT_EQ((*pin)->revalidate().error(), pfs::posixError(ESTALE));
    EXPECT_EQ((*pin)->makeReadHandle().error(), pfs::posixError(ESTALE));
    // The size is the one recorded at opening, 10, although the file now holds 11 bytes.
    EXPECT_EQ((*pin)->byteCount(), 10u);
}

TEST_F(PinnedRegularFileTest, ARenameOverTheNameFailsTheProof) {
    writeFile("d/f", "old");
    auto pin = PinnedRegularFile::open(path("d/f"));
    ASSERT_TRUE(pin.has_value());
    writeFile("d/new", "new");
    // The pinned file still exists behind its descriptor, but the name now leads to another one.
    ASSERT_EQ(::rename(path("d/new").c_str(), path("d/f").c_str()), 0);
    EXPECT_EQ((*pin)->revalidate().error(), pfs::posixError(ESTALE));
}

TEST_F(PinnedRegularFileTest, UpdatesAreExclusiveAndReadHandlesReadOnly) {
    writeFile("d/f", "x");
    auto first = PinnedRegularFile::openForUpdates(path("d/f"));
    ASSERT_TRUE(first.has_value());
    auto second = PinnedRegularFile::openForUpdates(path("d/f"));
    ASSERT_FALSE(second.has_value());
    // The first pin is still alive in this same process, so the exclusion must hold within a
    // process too.
    EXPECT_EQ(second.error(), pfs::posixError(EAGAIN));
    EXPECT_EQ((*first)->makeReadHandle().error(), pfs::posixError(EPERM));

    auto reader = PinnedRegularFile::open(path("d/f"));
    ASSERT_TRUE(reader.has_value()) << "a read-only pin takes no lock";
    EXPECT_EQ((*reader)->restrictToOwner().error(), pfs::posixError(EPERM));
    EXPECT_EQ((*reader)->update({}, 1, 1).error(), pfs::posixError(EINVAL));

    const auto token = (*first)->identityToken();
    // Dropping the pin releases its exclusive hold; otherwise the next open would fail with
    // EAGAIN, whatever the token says.
    first->reset();
    auto again = PinnedRegularFile::openForUpdates(path("d/f"), token);
    ASSERT_TRUE(again.has_value());
    again->reset();
    append("d/f", "y");
    // The token stands for the file as it was; one byte more and it no longer matches.
    EXPECT_EQ(PinnedRegularFile::openForUpdates(path("d/f"), token).error(), pfs::posixError(EPERM));
}

TEST_F(PinnedRegularFileTest, UpdateRewritesTheHeadAndTrimsWithinTheLimit) {
    const std::string original(100, 'a');
    const std::vector<std::uint8_t> head(44, 'H');
    writeFile("d/f", original);
    auto pin = PinnedRegularFile::openForUpdates(path("d/f"));
    ASSERT_TRUE(pin.has_value());

    // The bytes cut off must stay below the limit: going from 100 to 97 removes 3, which a limit
    // of 3 refuses and a limit of 4 allows.
    EXPECT_EQ((*pin)->update(head, 97, 3).error(), pfs::posixError(EINVAL));
    EXPECT_EQ(readFile("d/f"), original) << "a refused update writes nothing";
    struct Refused {
        std::size_t headBytes;
        std::int64_t length;
        std::int64_t limit;
    };
    // In turn: a limit of zero, a negative length, a length beyond the present 100 bytes, and a
    // head longer than the 97 bytes that would remain.
    for (const Refused r : {Refused{44, 97, 0}, Refused{44, -1, 200}, Refused{44, 101, 4}, Refused{98, 97, 4}}) {
        const std::vector<std::uint8_t> bytes(r.headBytes, 'X');
        EXPECT_EQ((*pin)->update(bytes, r.length, r.limit).error(), pfs::posixError(EINVAL)) << r.length;
    }

    ASSERT_TRUE((*pin)->update(head, 97, 4).has_value());
    // The 44 new bytes replace the old head in place, and 97 - 44 = 53 old bytes follow.
    EXPECT_EQ(readFile("d/f"), std::string(44, 'H') + std::string(53, 'a'));
    EXPECT_EQ((*pin)->byteCount(), 97u);
    EXPECT_TRUE((*pin)->revalidate().has_value());

    // No shrinking: only the write and the flush.
    ASSERT_TRUE((*pin)->update(std::vector<std::uint8_t>{'Z'}, 97, 1).has_value());
    EXPECT_EQ(readFile("d/f").substr(0, 2), "ZH");
    EXPECT_EQ((*pin)->byteCount(), 97u);
}

TEST_F(PinnedRegularFileTest, AFailedUpdateLeavesTheOldIdentitySoTheFileIsStale) {
    writeFile("d/f", std::string(10, 'a'));
    auto operations = PinnedRegularFile::UpdateOperations::defaults();
    // The flush fails after the write and the trim are done: the file already reads "bb" plus
    // seven old bytes. The pin keeps the identity from before, so its proof fails from then on.
    operations.synchronize = [](int) -> std::expected<void, PlatformError> {
        return std::unexpected(pfs::posixError(EIO));
    };
    auto pin = PinnedRegularFile::openForUpdates(path("d/f"), std::nullopt, operations);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ((*pin)->update(std::vector<std::uint8_t>{'b', 'b'}, 9, 2).error(), pfs::posixError(EIO));
    EXPECT_EQ(readFile("d/f"), "bbaaaaaaa");
    EXPECT_EQ((*pin)->revalidate().error(), pfs::posixError(ESTALE));

    writeFile("d/g", std::string(10, 'a'));
    operations = PinnedRegularFile::UpdateOperations::defaults();
    // Claims one byte more than it was given; such a count is treated as an I/O error.
    operations.write = [](int, std::span<const std::uint8_t> bytes,
                          std::int64_t) -> std::expected<std::int64_t, PlatformError> {
        return static_cast<std::int64_t>(bytes.size()) + 1;
    };
    auto overcounted = PinnedRegularFile::openForUpdates(path("d/g"), std::nullopt, operations);
    ASSERT_TRUE(overcounted.has_value());
    EXPECT_EQ((*overcounted)->update(std::vector<std::uint8_t>{'b'}, 10, 1).error(), pfs::posixError(EIO));
}

TEST_F(PinnedRegularFileTest, RestrictToOwnerRecordsTheNewMode) {
    writeFile("d/f", "x", 0644);
    auto pin = PinnedRegularFile::openForUpdates(path("d/f"));
    ASSERT_TRUE(pin.has_value());
    ASSERT_TRUE((*pin)->restrictToOwner().has_value());
    EXPECT_EQ(modeOf("d/f"), 0600u);
    // The pin must record its own mode change, or the proof would take it for one from outside.
    EXPECT_TRUE((*pin)->revalidate().has_value());
    EXPECT_EQ((*pin)->identityToken().value.mode, S_IFREG | 0600);
}

TEST_F(PinnedRegularFileTest, UnlinkOnce) {
    writeFile("d/f", "x");
    auto pin = PinnedRegularFile::open(path("d/f"));
    ASSERT_TRUE(pin.has_value());
    ASSERT_TRUE((*pin)->unlink().has_value());
    EXPECT_FALSE(pfs::entryExists(path("d/f")));
    // Once the name is gone, removing it again and proving it both report ENOENT, not ESTALE.
    EXPECT_EQ((*pin)->unlink().error(), pfs::posixError(ENOENT));
    EXPECT_EQ((*pin)->revalidate().error(), pfs::posixError(ENOENT));
}

}  // namespace
}  // namespace norvalis::app::support::testing
