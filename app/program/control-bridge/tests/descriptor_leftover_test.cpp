// What stands at the descriptor's name before a publication, against real
// entries in a private control directory.

#include "descriptor_leftover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_test_root.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::control_bridge::descriptor_leftover_test {
namespace {

namespace fs = std::filesystem;
namespace pf = support::norvalis_private_filesystem;
using control_bridge_test::exists;
using control_bridge_test::readFile;
using control_bridge_test::TemporaryRoot;
using control_bridge_test::writeFile;

constexpr const char* kName = "stream-descriptor.json";

// The directories moved aside from the descriptor's name, by their names.
std::vector<std::string> movedAside(const fs::path& control) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(control)) {
        const std::string name = entry.path().filename().string();
        // Only the prefix is matched; the rest of the name is left to the code under test, so the
        // tests do not depend on its format.
        if (name.starts_with(std::string(kName) + ".directory-in-the-way-")) names.push_back(name);
    }
    // A directory iterator promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

// This user's leftover leaves the name: removed, or, for a directory that
// holds anything, moved aside whole beside it under a name that says why.
TEST(DescriptorLeftover, ThisUsersLeftoverGoesAnotherUsersStays) {
    // plant also gets the root, for entries that must lie outside the control directory.
    struct Case {
        const char* name;
        std::function<void(const fs::path& entry, const fs::path& root)> plant;
        std::optional<std::string> found;  // none: nothing reported, nothing touched
        // Means that the entry left its name, so a directory moved aside has both this and
        // movedAside true.
        bool removed;
        bool movedAside = false;
    };
    const std::vector<Case> cases = {
        {"nothing there", [](const fs::path&, const fs::path&) {}, std::nullopt, false},
        {"a private file, which the writer replaces",
         [](const fs::path& entry, const fs::path&) {
             writeFile(entry, "{}");
             ::chmod(entry.c_str(), 0600);
         },
         std::nullopt, false},
        {"a file others may read",
         [](const fs::path& entry, const fs::path&) {
             writeFile(entry, "{}");
             ::chmod(entry.c_str(), 0644);
         },
         "a regular file with mode 0644", true},
        {"a private file with a second link",
         [](const fs::path& entry, const fs::path& root) {
             writeFile(entry, "{}");
             ::chmod(entry.c_str(), 0600);
             // The mode alone would let this file stay, as in the private file case; the link
             // count of 2 is what gets it reported.
             fs::create_hard_link(entry, root / "second");
         },
         "a regular file with mode 0600 and 2 hard links", true},
        {"a link to a file elsewhere",
         [](const fs::path& entry, const fs::path& root) {
             // The content is read back after the clearing, which shows that the link was removed
             // and not followed.
             writeFile(root / "elsewhere", "kept");
             fs::create_symlink(root / "elsewhere", entry);
         },
         "a symbolic link", true},
        {"an empty directory", [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); },
         "an empty directory", true},
        {"a directory with something in it",
         [](const fs::path& entry, const fs::path&) {
             fs::create_directory(entry);
             writeFile(entry / "kept", "kept");
         },
         "a directory that is not empty", true, true},
        {"a FIFO", [](const fs::path& entry, const fs::path&) { ::mkfifo(entry.c_str(), 0600); }, "a FIFO", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so that a directory moved aside in one is not counted in the
        // next.
        TemporaryRoot root;
        const fs::path control = fs::path(root.path()) / "control";
        ASSERT_TRUE(pf::prepareControlDirectory(control.string()).has_value());
        // Taken after the directory is prepared, because the clearing is given this identity along
        // with the path.
        const auto identity = pf::controlDirectoryIdentity(control.string());
        ASSERT_TRUE(identity.has_value());
        const fs::path entry = control / kName;
        c.plant(entry, fs::path(root.path()));
        // Noted before the clearing, as the expected end state of cases that remove nothing: false
        // for "nothing there", true for the private file.
        const bool planted = exists(entry);

        const auto leftover = clearDescriptorLeftover(control.string(), kName, *identity);
        EXPECT_EQ(leftover.has_value(), c.found.has_value());
        // Both optionals must hold a value before they are read; a mismatch has already failed the
        // check above.
        if (leftover && c.found) {
            EXPECT_EQ(leftover->found, *c.found);
            EXPECT_EQ(leftover->removed, c.removed);
            EXPECT_EQ(leftover->movedAsideTo.has_value(), c.movedAside);
        }
        EXPECT_EQ(exists(entry), c.removed ? false : planted);
        // A directory in the way went beside it with what it held.
        const auto aside = movedAside(control);
        // Stops the test on a wrong count, since aside[0] is read next.
        ASSERT_EQ(aside.size(), c.movedAside ? 1u : 0u);
        if (c.movedAside) {
            // The listing holds bare file names, so the reported name has to be one too, not a
            // path.
            EXPECT_EQ(aside[0], leftover->movedAsideTo.value_or(""));
            EXPECT_EQ(readFile(control / aside[0] / "kept"), "kept");
        }
        // What a link named, and what a directory held, stays.
        if (exists(fs::path(root.path()) / "elsewhere")) {
            EXPECT_EQ(readFile(fs::path(root.path()) / "elsewhere"), "kept");
        }
        if (fs::is_directory(entry)) {
            EXPECT_TRUE(exists(entry / "kept"));
        }
    }
}

// A second directory in the way never takes the place of the first one
// moved aside, however soon after it comes.
TEST(DescriptorLeftover, EachDirectoryMovedAsideKeepsANameOfItsOwn) {
    TemporaryRoot root;
    const fs::path control = fs::path(root.path()) / "control";
    ASSERT_TRUE(pf::prepareControlDirectory(control.string()).has_value());
    const auto identity = pf::controlDirectoryIdentity(control.string());
    ASSERT_TRUE(identity.has_value());
    const fs::path entry = control / kName;
    // The same name is taken again at once, with no pause between rounds, so the names moved to
    // cannot rest on a coarse clock alone. The differing contents tell the three directories
    // apart.
    for (const char* held : {"first", "second", "third"}) {
        fs::create_directory(entry);
        writeFile(entry / "held", held);
        const auto leftover = clearDescriptorLeftover(control.string(), kName, *identity);
        // removed would also be true for a directory that was simply deleted, so movedAsideTo has
        // to be set as well.
        ASSERT_TRUE(leftover && leftover->removed && leftover->movedAsideTo) << held;
        EXPECT_FALSE(exists(entry));
    }
    // Had one move replaced another, fewer than three contents would be left. They are sorted
    // because the order of the names need not be the order of the moves.
    std::vector<std::string> contents;
    for (const auto& name : movedAside(control)) contents.push_back(readFile(control / name / "held"));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "third"}));
}

// The two refusals answer differently: a directory that no longer matches its identity gives no
// report at all, while another user's file is reported with removed false.
TEST(DescriptorLeftover, NothingIsTouchedOutsideTheRecordedDirectoryOrOfAnotherUser) {
    TemporaryRoot root;
    const fs::path control = fs::path(root.path()) / "control";
    ASSERT_TRUE(pf::prepareControlDirectory(control.string()).has_value());
    const auto identity = pf::controlDirectoryIdentity(control.string());
    ASSERT_TRUE(identity.has_value());
    const fs::path entry = control / kName;
    writeFile(entry, "{}");
    ::chmod(entry.c_str(), 0644);

    // The directory was replaced since its identity was recorded.
    fs::rename(control, fs::path(root.path()) / "moved");
    // Same path, but a different directory: the first still exists under "moved", so the file
    // system cannot give its inode number to this one.
    ASSERT_TRUE(pf::prepareControlDirectory(control.string()).has_value());
    writeFile(entry, "{}");
    ::chmod(entry.c_str(), 0644);
    // A file with mode 0644 is removed in the table test, so the stale identity is what keeps this
    // one in place.
    EXPECT_FALSE(clearDescriptorLeftover(control.string(), kName, *identity).has_value());
    EXPECT_TRUE(exists(entry));

    // The skip leaves the test here, after the identity checks above have run; the rest needs
    // chown to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // Read again for the new directory, so that the outcome below turns on the file's owner and
    // not on a stale identity.
    const auto current = pf::controlDirectoryIdentity(control.string());
    ASSERT_TRUE(current.has_value());
    // Asserted because a failed chown would leave the file with this user, and it would then be
    // cleared like any other leftover. A numeric uid needs no account of that number.
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    const auto leftover = clearDescriptorLeftover(control.string(), kName, *current);
    ASSERT_TRUE(leftover.has_value());
    // The file still has mode 0644, yet the report names the owner and not the mode.
    EXPECT_EQ(leftover->found, "a regular file of another user (uid 65534)");
    EXPECT_FALSE(leftover->removed);
    EXPECT_TRUE(exists(entry));
}

}  // namespace
}  // namespace norvalis::app::control_bridge::descriptor_leftover_test
