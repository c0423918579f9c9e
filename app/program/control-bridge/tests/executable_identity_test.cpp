// Executable identity against real files: a copy of this test binary, links,
// an empty and an oversized sparse file, and files changed while measured.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge_test_root.hpp"
#include "norvalis/app/control_bridge/control_bridge_identity.hpp"
#include "norvalis/app/fakes/fake_workspace.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace norvalis::app::control_bridge {
namespace {

using control_bridge_test::TemporaryRoot;

// The digest as the system's own tool computes it, as a peer would.
std::string sha256sumOf(const std::string& path) {
    // The quotes around the path keep the shell from splitting it at spaces, so the path itself
    // must hold no single quote. The temporary paths used here meet that.
    const std::string command = "sha256sum '" + path + "'";
    // The pipe is closed by pclose on each way out, early returns included; unique_ptr skips the
    // deleter when popen gave null.
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    if (!pipe) return {};
    std::array<char, 65> digest{};
    // The tool prints 64 hex digits before the file name, and only those are read. popen succeeds
    // even if the shell then can't run the command, so a short read is how that failure shows. The
    // empty result can't equal a digest that passed isSHA256Hex.
    if (std::fread(digest.data(), 1, 64, pipe.get()) != 64) return {};
    return std::string(digest.data(), 64);
}

// A small real executable (this test binary is larger than the limit in
// sanitizer builds).
std::string copyOfARealBinary(const TemporaryRoot& root) {
    const std::string copy = root / "velmora-norvalis";
    // copy_file throws if the destination exists, so call this at most once for each root.
    std::filesystem::copy_file(norvalis::support::testing::tree_path(NORVALIS_CONTROL_CLIENT), copy);
    return copy;
}

TEST(ExecutableIdentity, ACopyOfARealExecutableIsMeasured) {
    TemporaryRoot root;
    const std::string copy = copyOfARealBinary(root);
    const auto identity = norvalis_capture_control_utilities::executableIdentity(copy);
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(norvalis_capture_control_utilities::isSHA256Hex(identity->sha256));
    // The expected digest comes from another program, so an error in the bridge's own hashing
    // can't cancel itself out in the comparison.
    EXPECT_EQ(identity->sha256, sha256sumOf(copy));
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    // Device and inode together name one file on the system, whatever path led to it; the test
    // expects the same pair that stat reports for the copy.
    EXPECT_EQ(identity->device, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(status.st_ino));
    // A path written with "." and a doubled slash names the same file.
    const auto spelled =
        norvalis_capture_control_utilities::executableIdentity(root.path() + "/./" + "/velmora-norvalis");
    ASSERT_TRUE(spelled.has_value());
    EXPECT_EQ(spelled->sha256, identity->sha256);
}

struct RefusedCase {
    const char* name;
    // Makes the file and answers the path to measure.
    std::function<std::optional<std::string>(const TemporaryRoot&)> arrange;
    // Changes the file at the moment the measurement calls back. It is left empty where the path
    // as arranged must already be refused.
    std::function<void(const std::string&)> observer;
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
// and the test goes on to its own checks.
void appendByte(const std::string& path) {
    // Appending keeps the inode and makes the file one byte longer, unlike the replacement case,
    // which changes the inode and keeps the bytes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

TEST(ExecutableIdentity, NothingIsMeasuredThroughLinksOrOfFilesOutsideTheBoundsOrChanging) {
    // Where a case can, it starts from a file that would be measured if it were named directly and
    // left alone, so the refusal comes from the one property the case is named after.
    const RefusedCase cases[] = {
        {"no path", [](const TemporaryRoot&) { return std::optional<std::string>(); }, {}},
        {"a relative path", [](const TemporaryRoot&) { return std::optional<std::string>("velmora-norvalis"); }, {}},
        {"a missing file", [](const TemporaryRoot& r) { return std::optional<std::string>(r / "missing"); }, {}},
        {"a directory", [](const TemporaryRoot& r) { return std::optional<std::string>(r.path()); }, {}},
        {"through a symlinked directory",
         [](const TemporaryRoot& r) {
             copyOfARealBinary(r);
             // The link points back at the root itself, so linked/velmora-norvalis does resolve to
             // the real copy. Only the symlink in the middle of the path gives a reason to refuse
             // it.
             std::filesystem::create_directory_symlink(r.path(), r / "linked");
             return std::optional<std::string>(r / "linked/velmora-norvalis");
         },
         {}},
        {"a final link",
         [](const TemporaryRoot& r) {
             // The target is a regular executable within the bounds, which leaves the final link
             // as the only reason for refusal.
             std::filesystem::create_symlink(copyOfARealBinary(r), r / "link");
             return std::optional<std::string>(r / "link");
         },
         {}},
        {"an empty file",
         [](const TemporaryRoot& r) {
             control_bridge_test::writeFile(r / "empty", "");
             return std::optional<std::string>(r / "empty");
         },
         {}},
        {"one byte over 256 MiB (sparse)",
         [](const TemporaryRoot& r) {
             const std::string path = r / "large";
             control_bridge_test::writeFile(path, "");
             // Growing the empty file leaves a hole, so the size is one over the limit while
             // almost no disk space is used.
             std::filesystem::resize_file(path, norvalis_capture_control_utilities::executableIdentityMaximumBytes + 1);
             return std::optional<std::string>(path);
         },
         {}},
        {"appended to just before opening",
         [](const TemporaryRoot& r) { return std::optional<std::string>(copyOfARealBinary(r)); }, appendByte},
        {"replaced just before opening",
         [](const TemporaryRoot& r) { return std::optional<std::string>(copyOfARealBinary(r)); },
         [](const std::string& path) {
             const std::string replacement = path + ".new";
             // The replacement has the same bytes and so the same digest. A check that compared
             // only contents would miss it; the inode is what differs after the rename.
             std::filesystem::copy_file(path, replacement);
             ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
         }},
        {"touched just before opening",
         [](const TemporaryRoot& r) { return std::optional<std::string>(copyOfARealBinary(r)); },
         [](const std::string& path) {
             // UTIME_OMIT leaves the access time alone and the second entry sets the modification
             // time to 12345 s and 678 ns. Size, inode and bytes stay as they were, so the times
             // alone must give the change away.
             const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case lets several of them create a file of the same name.
        TemporaryRoot root;
        const auto path = c.arrange(root);
        int observed = 0;
        const auto identity = norvalis_capture_control_utilities::executableIdentity(path, [&] {
            ++observed;
            // Dereferencing the path is valid here because each case with an observer also
            // arranges a path; the case without a path has no observer.
            if (c.observer) c.observer(*path);
        });
        EXPECT_FALSE(identity.has_value());
        // One observed call proves that the file really was changed and that the refusal came with
        // it. Without an observer the count is left open, since those paths may be refused before
        // the callback is reached.
        if (c.observer) {
            EXPECT_EQ(observed, 1);
        }
    }
}

TEST(ExecutableIdentity, ThisProcessFindsWhereItsExecutableLives) {
    const auto path = norvalis_capture_control_utilities::ownExecutablePath();
    ASSERT_TRUE(path.has_value());
    // The kernel's own link for the running process serves as the reference.
    EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(ExecutableIdentity, DigestTexts) {
    // The bytes are picked for their digits: 0x00 and 0x0f must keep their leading zero, as "00"
    // and "0f", and 0xa0 and 0xff must come out in lower case.
    const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(norvalis_capture_control_utilities::sha256Hex(bytes), "000fa0ff");

    // Sixteen digits four times over make the 64 characters of a digest. The refused texts differ
    // from it in case, in length by one either way, or in the last character alone.
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct {
        std::string text;
        bool accepted;
    } const cases[] = {
        {lower, true},
        {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", false},
        {lower.substr(0, 63), false},
        {lower + "0", false},
        {lower.substr(0, 63) + "g", false},
        {lower.substr(0, 63) + " ", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(norvalis_capture_control_utilities::isSHA256Hex(c.text), c.accepted) << c.text;
}

// An application whose state is fixed when it is made, so the workspace can be given one that runs
// or one that has ended.
class FrontApplication final : public ports::MeetingApplicationMetadataReading {
public:
    explicit FrontApplication(ports::MeetingApplicationMetadataSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
    ports::MeetingApplicationMetadataSnapshot snapshot() override { return snapshot_; }
    // Derived from the stored snapshot, so the two answers can't contradict each other.
    bool isTerminated() override { return std::holds_alternative<ports::MeetingApplicationTerminated>(snapshot_); }
    // Compares addresses: two objects with equal snapshots still count as different applications.
    bool isSameApplication(const MeetingApplicationMetadataReading* other) const override { return other == this; }

private:
    ports::MeetingApplicationMetadataSnapshot snapshot_;
};

std::shared_ptr<FrontApplication> running(const std::string& identifier) {
    ports::MeetingDetectionApplication application;
    // The same process number serves each running case, so only the bundle identifier can tell
    // them apart.
    application.processIdentifier = 4242;
    application.bundleIdentifier = identifier;
    return std::make_shared<FrontApplication>(ports::MeetingApplicationRunning{application});
}

TEST(ExecutableIdentity, OnlyACompanionHostInFrontIsNamed) {
    struct {
        const char* name;
        std::shared_ptr<ports::MeetingApplicationMetadataReading> front;
        std::optional<std::string> expected;
    } const cases[] = {
        {"nothing in front (no X11)", nullptr, std::nullopt},
        {"the desktop companion", running("com.tavlin.velmora.desktop"), "com.tavlin.velmora.desktop"},
        {"a nightly companion", running("com.tavlin.vexil.nightly"), "com.tavlin.vexil.nightly"},
        {"a meeting application", running("us.zoom.xos"), std::nullopt},
        {"a prefix of a companion", running("com.tavlin.vexil.nightlyx"), std::nullopt},
        {"the locked session", running("com.apple.loginwindow"), std::nullopt},
        {"an ended application", std::make_shared<FrontApplication>(ports::MeetingApplicationTerminated{}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeWorkspace workspace;
        workspace.frontmost = c.front;
        // The whole optional is compared, so a companion must come back with its exact identifier
        // and the others with nothing at all.
        EXPECT_EQ(norvalis_capture_control_utilities::frontmostCompanionBundleIdentifier(workspace), c.expected);
    }
}

}  // namespace
}  // namespace norvalis::app::control_bridge
