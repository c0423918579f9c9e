/*
 * Checks how private directories are created, refused and hardened, how entries are classified and
 * how alias paths are folded. A test builds entries with the fixture's helpers, calls the library
 * on them, and reads the outcome back with modeOf or from the returned PlatformError. One test
 * swaps in a file manager that fails with a chosen error, so that classification can be checked
 * apart from the disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "norvalis/app/support/private_filesystem.hpp"
#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;

class PrivateDirectoryTest : public PrivateFilesystemTest {};

TEST_F(PrivateDirectoryTest, CreatesWithParentsAndRepairsTheMode) {
    ASSERT_TRUE(pfs::createPrivateDirectory(path("a/b/c")).has_value());
    EXPECT_EQ(modeOf("a/b/c"), 0700u);
    EXPECT_EQ(modeOf("a"), 0700u);

    // 0755 is too open, while 01700 has the right nine permission bits plus the sticky bit. modeOf
    // keeps 07777, so a repair that compared just the low nine bits would fail the second pass.
    for (mode_t found : {mode_t{0755}, mode_t{01700}}) {
        makeDirectory("existing", found);
        ASSERT_TRUE(pfs::createPrivateDirectory(path("existing")).has_value());
        EXPECT_EQ(modeOf("existing"), 0700u) << std::oct << found;
        // makeDirectory asserts that mkdir succeeds, so the name must be free again for the next
        // pass.
        ASSERT_EQ(::rmdir(path("existing").c_str()), 0);
    }
}

TEST_F(PrivateDirectoryTest, RefusalsCarryReasonCodeAndPath) {
    makeDirectory("theirs", 0755);
    chownTo("theirs", otherUser);
    makeDirectory("real");
    ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
    writeFile("file", "x");
    struct Case {
        const char* relative;
        ErrorDomain domain;
        int code;
        const char* reason;
    };
    // A regular file in the way, as leaf or as parent, gives the foundation code where the other
    // refusals give an errno. For file/below the reported path is the requested one, not that of
    // the blocking file.
    const Case cases[] = {
        {"theirs", ErrorDomain::posix, EPERM, "owner"},
        {"link", ErrorDomain::posix, ELOOP, "type"},
        {"file", ErrorDomain::foundation, fileWriteFileExistsCode, "type"},
        {"file/below", ErrorDomain::foundation, fileWriteFileExistsCode, "type"},
    };
    for (const Case& c : cases) {
        const auto result = pfs::createPrivateDirectory(path(c.relative));
        ASSERT_FALSE(result.has_value()) << c.relative;
        EXPECT_EQ(result.error().domain, c.domain) << c.relative;
        EXPECT_EQ(result.error().code, c.code) << c.relative;
        EXPECT_EQ(reasonOf(result.error()), c.reason) << c.relative;
        EXPECT_EQ(result.error().filePath, path(c.relative)) << c.relative;
    }
    // Creation repairs the mode of a directory it accepts, so 0755 here shows that no chmod
    // preceded the refusal.
    EXPECT_EQ(modeOf("theirs"), 0755u) << "another user's directory is left alone";
    EXPECT_EQ(modeOf("real"), 0700u);
}

// A file manager that fails as the platform's can, to show how its errors
// are classified and kept.
class FailingFileManager final : public pfs::FileManager {
public:
    explicit FailingFileManager(PlatformError error) : error_(std::move(error)) {}
    // Both arguments are ignored. The stored error names /x, not the requested path, so the test
    // can tell which one is kept.
    std::expected<void, PlatformError> createDirectory(const std::string&, mode_t) override {
        return std::unexpected(error_);
    }

private:
    PlatformError error_;
};

TEST_F(PrivateDirectoryTest, FileManagerFailuresKeepDomainCodeAndPath) {
    const std::pair<PlatformError, const char*> cases[] = {
        {{ErrorDomain::posix, EACCES, std::nullopt, "/x"}, "io"},
        {{ErrorDomain::posix, ENOTDIR, std::nullopt, "/x"}, "type"},
        {{ErrorDomain::posix, EISDIR, "path", "/x"}, "type"},
        {{ErrorDomain::foundation, 513, std::nullopt, "/x"}, "io"},
    };
    for (const auto& [given, reason] : cases) {
        FailingFileManager manager(given);
        const auto result = pfs::createPrivateDirectory(path("d"), manager);
        ASSERT_FALSE(result.has_value());
        // Replacing just the reason in a copy makes the comparison cover domain, code and path as
        // well. The EISDIR row arrives with reason "path" and must leave with "type": a reason
        // already present is overwritten.
        PlatformError expected = given;
        expected.reasonEntry = reason;
        EXPECT_EQ(result.error(), expected);
    }
}

TEST_F(PrivateDirectoryTest, EntryKinds) {
    makeDirectory("d");
    writeFile("f", "x");
    ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // The link itself is classified, not its target, so a dangling link exists. The lookup of
    // f/below fails because f is no directory, which counts as missing.
    const std::pair<const char*, pfs::EntryKind> cases[] = {
        {"d", pfs::EntryKind::directory},           {"f", pfs::EntryKind::regularFile},
        {"dangling", pfs::EntryKind::symbolicLink}, {"pipe", pfs::EntryKind::other},
        {"missing", pfs::EntryKind::missing},       {"f/below", pfs::EntryKind::missing},
    };
    for (const auto& [relative, kind] : cases) {
        EXPECT_EQ(pfs::entryKind(path(relative)), kind) << relative;
        EXPECT_EQ(pfs::entryExists(path(relative)), kind != pfs::EntryKind::missing) << relative;
        EXPECT_EQ(pfs::isDirectory(path(relative)), kind == pfs::EntryKind::directory) << relative;
        EXPECT_EQ(pfs::isRegularFile(path(relative)), kind == pfs::EntryKind::regularFile) << relative;
    }
}

TEST_F(PrivateDirectoryTest, HardeningTouchesOnlyPrivateEntriesReachedWithoutLinks) {
    makeDirectory("d");
    writeFile("d/plain", "x", 0644);
    writeFile("d/setuid", "x", 04600);
    writeFile("d/linked", "x", 0644);
    // The mode belongs to the inode, so tightening it through one name would also change the file
    // under its second name.
    ASSERT_EQ(::link(path("d/linked").c_str(), path("d/linked-2").c_str()), 0);
    writeFile("d/theirs", "x", 0644);
    chownTo("d/theirs", otherUser);
    ASSERT_EQ(::symlink(path("d").c_str(), path("via-link").c_str()), 0);
    // By itself this file would qualify for hardening; the link in the path used below is what
    // keeps it at 0644.
    writeFile("d/through-link", "x", 0644);
    ASSERT_EQ(::mkfifo(path("d/pipe").c_str(), 0644), 0);

    const std::pair<const char*, mode_t> files[] = {
        {"d/plain", 0600}, {"d/setuid", 0600}, {"d/linked", 0644}, {"d/theirs", 0644}, {"d/pipe", 0644},
    };
    for (const auto& [relative, mode] : files) {
        pfs::hardenExistingFile(path(relative));
        EXPECT_EQ(modeOf(relative), mode) << relative;
    }
    pfs::hardenExistingFile(path("via-link/through-link"));
    EXPECT_EQ(modeOf("d/through-link"), 0644u) << "the parent is a link";
    pfs::hardenExistingFile(path("d/missing"));
    EXPECT_FALSE(pfs::entryExists(path("d/missing")));

    makeDirectory("open", 01755);
    pfs::hardenExistingDirectory(path("open"));
    EXPECT_EQ(modeOf("open"), 0700u);
    pfs::hardenExistingDirectory(path("via-link"));
    EXPECT_EQ(modeOf("d"), 0700u);
    // At 0700 a followed link would leave the mode as it was, so the target is opened up first to
    // make a chmod through the link visible.
    ASSERT_EQ(::chmod(path("d").c_str(), 0755), 0);
    pfs::hardenExistingDirectory(path("via-link"));
    EXPECT_EQ(modeOf("d"), 0755u) << "a link is not followed";
}

// Folding works on whole leading components: /private/tmpfiles begins with the text /private/tmp
// but is another name and stays. A trailing slash survives.
TEST(CanonicalPathTest, FoldsTheSystemAliasesOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/private/var/folders/x", "/var/folders/x"},
        {"/private/tmp", "/tmp"},
        {"/private/tmp/", "/tmp/"},
        {"/private/tmp/a/b", "/tmp/a/b"},
        {"/private/tmpfiles/x", "/private/tmpfiles/x"},
        {"/var/x", "/var/x"},
        {"/home/private/tmp", "/home/private/tmp"},
    };
    for (const auto& [given, folded] : cases) {
        EXPECT_EQ(norvalis_private_filesystem::canonicalPath(given), folded) << given;
    }
}

}  // namespace
}  // namespace norvalis::app::support::testing
