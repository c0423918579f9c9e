// The xdg-open adapter running the fake `xdg-open` (tests/data) as a real
// child through the real process launcher: exactly one argument, no shell,
// success only for exit status 0, and refused texts start nothing.

#include "norvalis/app/linux_proc/xdg_url_opener.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/calendar_contract/calendar_planning.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/tree_path.hpp"

namespace {

namespace rt = norvalis::app::runtime;
namespace fs = std::filesystem;
using norvalis::app::linux_proc::PosixProcessLauncher;
using norvalis::app::linux_proc::XdgURLOpener;

// The directory that holds the fake opener, to be put on a search path in place of the real one.
const std::string kFakeOpenerDir = norvalis::support::testing::tree_path(NORVALIS_TEST_DATA_DIR) + "/fake-xdg-open";

// Takes the link by value so that it lives in the coroutine frame for as long as the call is
// suspended. The opener is passed by pointer and must outlive the call.
rt::Async<bool> openLink(XdgURLOpener* opener, std::string url) { co_return co_await opener->open(std::move(url)); }

std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A fresh runtime, launcher and temporary directory for one case, so that a record left by one
// case can't be seen by the next.
struct OpenerRig {
    rt::Runtime runtime;
    PosixProcessLauncher launcher{runtime.io()};
    fs::path directory;
    fs::path record;

    OpenerRig() {
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable
        // string.
        std::string pattern = (fs::temp_directory_path() / "xdg-open-test-XXXXXX").string();
        directory = ::mkdtemp(pattern.data());
        record = directory / "record";
        ::setenv("FAKE_XDG_OPEN_RECORD", record.c_str(), 1);
    }
    ~OpenerRig() { fs::remove_all(directory); }

    bool open(XdgURLOpener& opener, std::string url) {
        return norvalis::app::testing::blockOn(runtime.io(), openLink(&opener, std::move(url)));
    }
};

// The link check of the calendar code, used here so that the opener is tested with a rule the
// application has.
bool joinLinkRule(const std::string& text) {
    return norvalis::app::calendar_contract::calendar_planning_observation_links::isAcceptableJoinURL(text);
}

TEST(XdgURLOpenerTest, RunsTheOpenerWithTheLinkAsItsOnlyArgument) {
    struct Case {
        const char* name;
        const char* status;
        bool expected;
    };
    const std::vector<Case> cases{{"exit 0", "0", true}, {"exit 4", "4", false}};
    // Characters a shell would act on stay inside the one argument.
    const std::string link = "https://meet.example.com/j/123?pwd=abc&x=1;y=$(id)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenerRig rig;
        ::setenv("FAKE_XDG_OPEN_STATUS", c.status, 1);
        // The missing first directory shows that the search moves on, and the fake stands before
        // the system directories so that an installed xdg-open isn't picked.
        XdgURLOpener opener(rig.launcher, joinLinkRule, "/nonexistent-dir:" + kFakeOpenerDir + ":/usr/bin:/bin");
        ASSERT_TRUE(joinLinkRule(link));
        EXPECT_EQ(rig.open(opener, link), c.expected);
        // One line for the link shows that it arrived whole. "done" is expected for status 4 as
        // well: the opener ran to its end, and its status alone made the result false.
        EXPECT_EQ(lines(rig.record), (std::vector<std::string>{link, "done"}));
    }
    ::unsetenv("FAKE_XDG_OPEN_STATUS");
}

// The first four texts are refused by the link rule although the fake opener could be found; the
// last two links are acceptable but have no opener in an absolute directory.
TEST(XdgURLOpenerTest, RefusedTextsAndAMissingOpenerStartNothing) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> searchPath;
    };
    const std::vector<Case> cases{
        {"plain http", "http://meet.example.com/j/1", kFakeOpenerDir},
        {"not a link", "open the pod bay doors", kFakeOpenerDir},
        {"a file", "file:///etc/passwd", kFakeOpenerDir},
        {"an option", "--help", kFakeOpenerDir},
        {"no opener on the path", "https://meet.example.com/j/1", "/nonexistent-dir"},
        {"a relative directory is never searched", "https://meet.example.com/j/1", "relative:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenerRig rig;
        XdgURLOpener opener(rig.launcher, joinLinkRule, c.searchPath);
        EXPECT_FALSE(rig.open(opener, c.text));
        // The fake would have created the record, so its absence shows that no child ran, which
        // the false result alone would not.
        EXPECT_FALSE(fs::exists(rig.record));
    }
}

}  // namespace
