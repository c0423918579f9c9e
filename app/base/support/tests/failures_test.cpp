/*
 * Covers the parts below the private filesystem calls: how failures carry a reason, which objects
 * may have their identity captured, and how an access list is decoded and judged. The reason tests
 * and the access list tests work on values alone, while the identity tests need real files, whose
 * status comes from lstat. Across them runs one rule: what cannot be read or understood gives an
 * error or no value, never a permissive answer.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "norvalis/app/support/private_filesystem.hpp"
#include "posix_acl.hpp"
#include "private_filesystem_fixture.hpp"

namespace norvalis::app::support::testing {
namespace {

namespace pfs = norvalis_private_filesystem;

TEST(FailureReasonTest, RawValuesRoundTripAndNothingElseIsAReason) {
    // The order must match allFailureReasons, because the loop pairs the two by index. The size
    // check that follows is fatal so that the loop cannot run past the shorter one. A new reason
    // has to be added here too.
    const char* raws[] = {"path", "type", "owner", "mode", "acl", "aclInspection", "identity", "io"};
    ASSERT_EQ(std::size(raws), std::size(pfs::allFailureReasons));
    for (std::size_t i = 0; i < std::size(raws); ++i) {
        EXPECT_EQ(pfs::rawValue(pfs::allFailureReasons[i]), raws[i]);
        const PlatformError error = pfs::makeFailure(pfs::allFailureReasons[i], EPERM);
        EXPECT_EQ(error.domain, ErrorDomain::posix);
        EXPECT_EQ(error.code, EPERM);
        EXPECT_EQ(error.reasonEntry, std::optional<std::string>(raws[i]));
        EXPECT_EQ(pfs::failureReason(error), pfs::allFailureReasons[i]);
    }
    // Near misses: other capitals, the empty string, a digit and a trailing space. The text must
    // match exactly, so no trimming or case folding may be added to the lookup.
    for (const char* text : {"ACL", "Path", "", "4", "io "}) {
        PlatformError error = pfs::makeFailure(pfs::FailureReason::io, EIO);
        error.reasonEntry = text;
        EXPECT_EQ(pfs::failureReason(error), std::nullopt) << text;
    }
    errno = ENOSPC;
    EXPECT_EQ(pfs::errnoFailure(), pfs::posixError(ENOSPC));
    // A failure made from errno alone carries no reason, which keeps it apart from one made by
    // makeFailure with the reason io.
    EXPECT_EQ(pfs::failureReason(pfs::errnoFailure()), std::nullopt);
    // The number 4095 must not be passed on as it is; the failure carries EIO instead.
    errno = 4095;
    EXPECT_EQ(pfs::errnoFailure().code, EIO);
}

TEST(FailureReasonTest, ReasonForErrno) {
    // The three errors that mean a path component or target is of the wrong kind map to type. The
    // other three, among them EACCES, are reported as plain io and not as a matter of mode or
    // owner.
    const std::pair<int, pfs::FailureReason> cases[] = {
        {ELOOP, pfs::FailureReason::type}, {ENOTDIR, pfs::FailureReason::type}, {EISDIR, pfs::FailureReason::type},
        {ENOENT, pfs::FailureReason::io},  {EACCES, pfs::FailureReason::io},    {EEXIST, pfs::FailureReason::io},
    };
    for (const auto& [error, reason] : cases) {
        EXPECT_EQ(pfs::reasonForErrno(error), reason) << error;
    }
}

class IdentityCaptureTest : public PrivateFilesystemTest {};

TEST_F(IdentityCaptureTest, CaptureOnlyPrivateObjectsOfTheUser) {
    makeDirectory("d");
    makeDirectory("theirs");
    chownTo("theirs", otherUser);
    ASSERT_EQ(::symlink(path("d").c_str(), path("link").c_str()), 0);
    writeFile("f", "hello", 0644);
    writeFile("twice", "x");
    ASSERT_EQ(::link(path("twice").c_str(), path("twice-2").c_str()), 0);

    // One buffer serves all the captures below, so each lstat must come directly before the
    // capture it belongs to. lstat is needed because stat would follow the link and describe the
    // directory behind it.
    struct stat status {};
    ASSERT_EQ(::lstat(path("d").c_str(), &status), 0);
    const auto directory = pfs::DirectoryIdentity::capture(status);
    ASSERT_TRUE(directory.has_value());
    EXPECT_TRUE(S_ISDIR(directory->mode));
    EXPECT_EQ(directory->inode, status.st_ino);

    ASSERT_EQ(::lstat(path("link").c_str(), &status), 0);
    EXPECT_FALSE(pfs::DirectoryIdentity::capture(status).has_value());
    ASSERT_EQ(::lstat(path("theirs").c_str(), &status), 0);
    EXPECT_FALSE(pfs::DirectoryIdentity::capture(status).has_value());

    ASSERT_EQ(::lstat(path("f").c_str(), &status), 0);
    const auto file = pfs::RegularFileIdentity::capture(status);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->linkCount, 1u);
    EXPECT_EQ(file->size, 5);
    // Capture records the mode and does not judge it: 0644 is accepted here. Only the kind, the
    // owner and the link count lead to a refusal in this test.
    EXPECT_EQ(file->mode, S_IFREG | 0644);
    ASSERT_EQ(::lstat(path("twice").c_str(), &status), 0);
    EXPECT_FALSE(pfs::RegularFileIdentity::capture(status).has_value());
    ASSERT_EQ(::lstat(path("d").c_str(), &status), 0);
    EXPECT_FALSE(pfs::RegularFileIdentity::capture(status).has_value());
}

// The byte form of the kernel's access list.
TEST(PosixAclDecoderTest, Bytes) {
    namespace acl = pfs::acl;
    // Each entry is a tag, permission bits and an id. The second list adds an entry for user 1000
    // with 6, read and write, and a mask of 7.
    const std::string base = encodeAcl({{0x01, 7, 0}, {0x04, 5, 0}, {0x20, 5, 0}});
    const std::string named = encodeAcl({{0x01, 7, 0}, {0x02, 6, 1000}, {0x04, 5, 0}, {0x10, 7, 0}, {0x20, 5, 0}});
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> entries;
    };
    // A list with a header and no entries is valid and decodes to zero entries, while an empty
    // string has no header and is malformed. The torn entry lacks its last byte, and permission 8
    // lies above the three bits that make up 7.
    const std::vector<Case> cases = {
        {"base entries", base, 3},
        {"named user with mask", named, 5},
        {"header only", encodeAcl({}), 0},
        {"empty", "", std::nullopt},
        {"short header", std::string("\x02\x00\x00", 3), std::nullopt},
        {"version 1", encodeAcl({{0x01, 7, 0}}, 1), std::nullopt},
        {"torn entry", base.substr(0, base.size() - 1), std::nullopt},
        {"unknown tag", encodeAcl({{0x40, 7, 0}}), std::nullopt},
        {"unknown permission bit", encodeAcl({{0x01, 8, 0}}), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto decoded = acl::decode(c.bytes);
        ASSERT_EQ(decoded.has_value(), c.entries.has_value()) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->size(), *c.entries) << c.name;
        }
    }
    const auto entries = acl::decode(named);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ((*entries)[1], (acl::Entry{acl::tagUser, 6, 1000}));
    // With owner 0 the entry for user 1000 is a grant to someone else, and the mask leaves it
    // whole, since 6 & 7 is 6. With owner 1000 the same entry belongs to the owner and does not
    // count.
    EXPECT_TRUE(acl::grantsOthers(*entries, 0, true));
    EXPECT_FALSE(acl::grantsOthers(*entries, 1000, false)) << "the owner's own entry grants no one else";
}

// The kernel refuses to store a malformed list, so the answer for one is
// shown on the attribute as read.
TEST(PosixAclDecoderTest, ForeignGrantOfAnAttributeAsRead) {
    namespace acl = pfs::acl;
    using Status = acl::ReadStatus;
    // User 1000 has permission 2, write, and the mask of 2 lets it through, while the group and
    // the others get nothing. The grant therefore rests on the named entry alone.
    const std::string grant = encodeAcl({{0x01, 7, 0}, {0x02, 2, 1000}, {0x04, 0, 0}, {0x10, 2, 0}, {0x20, 0, 0}});
    struct Case {
        const char* name;
        acl::Attribute attribute;
        std::optional<bool> answer;  // none: aclInspection
    };
    // Only a list that is truly absent may answer false. A failed read, ten bytes that end inside
    // the first entry, and an unknown version all leave the question open, so each must give an
    // error and not pass for "no grant".
    const std::vector<Case> cases = {
        {"no list", {Status::absent, ""}, false},
        {"write grant", {Status::present, grant}, true},
        {"unreadable", {Status::failed, ""}, std::nullopt},
        {"malformed", {Status::present, grant.substr(0, 10)}, std::nullopt},
        {"wrong version", {Status::present, encodeAcl({{0x01, 7, 0}}, 3)}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto result = acl::foreignGrant(c.attribute, 0, true);
        if (c.answer) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(*result, *c.answer) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), pfs::makeFailure(pfs::FailureReason::aclInspection, EPERM)) << c.name;
        }
    }
}

}  // namespace
}  // namespace norvalis::app::support::testing
