#include "norvalis/app/settings/single_owner_lease.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "settings_test_root.hpp"

namespace norvalis::app::settings {
namespace {

using norvalis::app::settings::settings_test::modeOf;
using norvalis::app::settings::settings_test::TemporaryRoot;
using norvalis::app::settings::settings_test::writeFile;
using Kind = VelmoraNorvalisOwnerLeaseError::Kind;
using Reason = support::norvalis_private_filesystem::FailureReason;

// What `acquire` answers in a second process: 0 alreadyOwned, 1 acquired,
// 2 any other failure, 3 it did not answer within the alarm.
int acquireInChildProcess(const std::string& lockURL) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        auto lease = VelmoraNorvalisSingleOwnerLease::acquire(lockURL);
        if (lease) ::_exit(1);
        ::_exit(lease.error().kind == Kind::alreadyOwned ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return 3;
    return WEXITSTATUS(status);
}

TEST(SingleOwnerLease, ASecondProcessIsRefusedAtOnceWhileTheLeaseIsHeld) {
    TemporaryRoot root;
    const auto lockURL = root / "native" + "/native-owner.lock";
    {
        auto lease = VelmoraNorvalisSingleOwnerLease::acquire(lockURL);
        ASSERT_TRUE(lease.has_value());
        EXPECT_EQ(modeOf(root / "native"), 0700);
        EXPECT_EQ(modeOf(lockURL), 0600);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(acquireInChildProcess(lockURL), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the refusal waited";
        // Another description in this process is refused the same way.
        auto second = VelmoraNorvalisSingleOwnerLease::acquire(lockURL);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), VelmoraNorvalisOwnerLeaseError::alreadyOwned());
    }
    EXPECT_EQ(acquireInChildProcess(lockURL), 1) << "a released lease is free again";
}

TEST(SingleOwnerLease, ValidateNoticesAReplacedLeaseFile) {
    TemporaryRoot root;
    const auto lockURL = root / "native-owner.lock";
    auto lease = VelmoraNorvalisSingleOwnerLease::acquire(lockURL);
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE((*lease)->validate().has_value());
    EXPECT_TRUE((*lease)->validate().has_value());
    ASSERT_EQ(::unlink(lockURL.c_str()), 0);
    writeFile(lockURL, "");
    auto valid = (*lease)->validate();
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().kind, Kind::filesystem);
    EXPECT_FALSE((*lease)->verifyOwns(lockURL).has_value());
}

TEST(SingleOwnerLease, VerifyOwnsComparesCanonicalPaths) {
    TemporaryRoot root;
    ASSERT_TRUE(root.path().starts_with("/tmp/"));
    const auto lockURL = root / "native-owner.lock";
    auto lease = VelmoraNorvalisSingleOwnerLease::acquire(lockURL);
    ASSERT_TRUE(lease.has_value());
    struct Case {
        std::string url;
        bool owns;
    };
    const Case cases[] = {
        {lockURL, true},
        {"/private" + lockURL, true},
        {root.path() + "/./native-owner.lock", true},
        {root.path() + "//native-owner.lock", true},
        {root / "other-owner.lock", false},
        {root.path() + "/native-owner.lock.bak", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto owns = (*lease)->verifyOwns(c.url);
        if (c.owns) {
            EXPECT_TRUE(owns.has_value());
        } else {
            ASSERT_FALSE(owns.has_value());
            EXPECT_EQ(owns.error(), VelmoraNorvalisOwnerLeaseError::filesystem(Reason::identity));
        }
    }
}

TEST(SingleOwnerLease, UnsafeLeasePlacesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::function<std::string(const TemporaryRoot&)> prepare;  // returns the lock URL
        VelmoraNorvalisOwnerLeaseError error;
        const char* refusedPath;  // what the cause names, below the root
    };
    const Case cases[] = {
        {"lease file of another owner",
         [](const TemporaryRoot& root) {
             writeFile(root / "native-owner.lock", "");
             EXPECT_EQ(::chown((root / "native-owner.lock").c_str(), 65534, 65534), 0);
             return root / "native-owner.lock";
         },
         VelmoraNorvalisOwnerLeaseError::filesystem(Reason::owner), "native-owner.lock"},
        {"lease file is a link",
         [](const TemporaryRoot& root) {
             writeFile(root / "target", "");
             EXPECT_EQ(::symlink("target", (root / "native-owner.lock").c_str()), 0);
             return root / "native-owner.lock";
         },
         VelmoraNorvalisOwnerLeaseError::filesystem(Reason::type), "native-owner.lock"},
        {"directory of another owner",
         [](const TemporaryRoot& root) {
             EXPECT_EQ(::mkdir((root / "foreign").c_str(), 0700), 0);
             EXPECT_EQ(::chown((root / "foreign").c_str(), 65534, 65534), 0);
             return root / "foreign" + "/native-owner.lock";
         },
         VelmoraNorvalisOwnerLeaseError::filesystem(Reason::owner), "foreign"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRoot root;
        const auto lockURL = c.prepare(root);
        auto lease = VelmoraNorvalisSingleOwnerLease::acquire(lockURL);
        ASSERT_FALSE(lease.has_value());
        EXPECT_EQ(lease.error(), c.error);
        ASSERT_TRUE(lease.error().cause.has_value());
        EXPECT_EQ(lease.error().cause->filePath, std::optional<std::string>(root / c.refusedPath));
    }
}

}  // namespace
}  // namespace norvalis::app::settings
