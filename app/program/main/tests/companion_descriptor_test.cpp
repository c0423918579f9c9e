// The stream descriptor as a companion meets it, from outside the program:
// what an earlier run or a hand left at its name, a change made to it while
// the program runs, and the first state a companion reads the moment it
// appears.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "companion_client.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "program_home.hpp"

namespace norvalis::app::main::descriptor_test {
namespace {

namespace fs = std::filesystem;
using main::program_test::fileText;
using main::program_test::jsonFile;
using namespace std::chrono_literals;
using JSON = nlohmann::json;
using ProgramRun = main::program_test::ChildProcess;
using main::program_test::endGracefully;

// Bounds for a program that hangs, never a measure of speed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s,
                std::chrono::milliseconds period = 20ms) {
    return norvalis::support::testing::eventually(condition, bound, period);
}
using main::program_test::endedGracefully;
using main::program_test::programEnds;

fs::path descriptorOf(const main::program_test::ProgramHome& place) {
    return place.control() / "stream-descriptor.json";
}

// The private folders down to the control directory, as the program makes them.
void makeControlDirectory(const main::program_test::ProgramHome& place) {
    fs::create_directories(place.control());
    for (fs::path at = place.control(); at != place.root / "data"; at = at.parent_path()) ::chmod(at.c_str(), 0700);
}

std::optional<struct stat> entryStatus(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

// The directories moved aside from the descriptor's name, in the control
// directory.
std::vector<fs::path> movedAside(const main::program_test::ProgramHome& place) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(place.control())) {
        if (entry.path().filename().string().starts_with("stream-descriptor.json.directory-in-the-way-")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// What stands at the descriptor's name when the program starts: this user's
// leftover that is no descriptor is removed (a link is never followed), or
// moved aside whole when it is a directory that holds anything, and the
// program publishes its own, naming what it found in its log; another user's
// entry stops start-up with the rule it breaks and stays as it was.
TEST(CompanionDescriptor, ALeftoverAtItsNameIsReplacedOrNamed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& descriptor, const fs::path& root)> plant;
        const char* found;    // the log's words for a removed leftover
        const char* refused;  // the rule on standard error when start-up stops
        bool movedAside = false;
    };
    const std::vector<Case> cases = {
        {"a file others may read",
         [](const fs::path& descriptor, const fs::path&) {
             std::ofstream(descriptor) << "{}";
             ::chmod(descriptor.c_str(), 0644);
         },
         "a regular file with mode 0644", nullptr},
        {"a file anyone may write",
         [](const fs::path& descriptor, const fs::path&) {
             std::ofstream(descriptor) << "{}";
             ::chmod(descriptor.c_str(), 0666);
         },
         "a regular file with mode 0666", nullptr},
        {"a directory", [](const fs::path& descriptor, const fs::path&) { fs::create_directory(descriptor); },
         "an empty directory", nullptr},
        {"a directory holding a file",
         [](const fs::path& descriptor, const fs::path&) {
             fs::create_directory(descriptor);
             std::ofstream(descriptor / "notes.txt") << "kept";
         },
         "a directory that is not empty", nullptr, true},
        {"a dangling link",
         [](const fs::path& descriptor, const fs::path& root) { fs::create_symlink(root / "nowhere", descriptor); },
         "a symbolic link", nullptr},
        {"another user's file",
         [](const fs::path& descriptor, const fs::path&) {
             std::ofstream(descriptor) << "{}";
             ::chmod(descriptor.c_str(), 0600);
             ASSERT_EQ(::chown(descriptor.c_str(), 65534, 65534), 0);
         },
         nullptr, "belongs to another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused && ::geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": giving a file to another user needs root\n";
            continue;
        }
        main::program_test::ProgramHome place;
        makeControlDirectory(place);
        const fs::path descriptor = descriptorOf(place);
        c.plant(descriptor, place.root);
        const auto planted = entryStatus(descriptor);
        ASSERT_TRUE(planted.has_value());
        ProgramRun program(place.arguments(VELMORA_NORVALIS_EXECUTABLE), place.environment(), place.root / "program");

        if (c.refused) {
            const auto status = program.waitForExit(programEnds);
            ASSERT_TRUE(status.has_value()) << "the program runs on unreachable\n" << program.standardError();
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
            EXPECT_NE(program.standardError().find("start-up failed: the control channel: " + descriptor.string() +
                                                   ": " + c.refused),
                      std::string::npos)
                << program.standardError();
            const auto after = entryStatus(descriptor);
            ASSERT_TRUE(after.has_value()) << "another user's file was removed";
            EXPECT_EQ(after->st_ino, planted->st_ino);
            EXPECT_EQ(after->st_uid, planted->st_uid);
            continue;
        }

        // A companion reaches the program through the descriptor it wrote.
        std::optional<JSON> state;
        ASSERT_TRUE(eventually([&] {
            state = main::program_test::companionState(place.control());
            return state.has_value();
        })) << fileText(place.log())
            << program.standardError();
        const auto published = entryStatus(descriptor);
        ASSERT_TRUE(published.has_value());
        EXPECT_TRUE(S_ISREG(published->st_mode));
        EXPECT_EQ(published->st_mode & 07777, 0600u);
        EXPECT_FALSE(fs::exists(place.root / "nowhere")) << "something was written through the link";
        const std::string event = c.movedAside ? "descriptor-leftover-moved-aside" : "descriptor-leftover-removed";
        const std::string line = "velmora-norvalis:control:" + event + " {\"found\":\"" + std::string(c.found) + "\"";
        EXPECT_NE(fileText(place.log()).find(line), std::string::npos) << fileText(place.log());
        // What the directory held is where the log says it went.
        const auto aside = movedAside(place);
        ASSERT_EQ(aside.size(), c.movedAside ? 1u : 0u);
        if (c.movedAside) {
            EXPECT_EQ(fileText(aside[0] / "notes.txt"), "kept");
            // The log writes "/" as "\/".
            std::string movedTo;
            for (const char ch : aside[0].string()) movedTo += ch == '/' ? std::string("\\/") : std::string(1, ch);
            EXPECT_NE(fileText(place.log()).find("\"movedTo\":\"" + movedTo + "\""), std::string::npos)
                << fileText(place.log());
        }

        endGracefully(program, place);
        EXPECT_FALSE(entryStatus(descriptor).has_value()) << "the graceful end left the descriptor";
    }
}

// While the program runs, its descriptor changed behind it (its mode opened
// to others, its bytes written again, removed, replaced by a directory that
// holds a file) is published again: the log says so, a companion reaches
// the program through it, and the graceful end removes it. The directory is
// moved aside with what it holds.
TEST(CompanionDescriptor, OneChangedWhileTheProgramRunsIsPublishedAgain) {
    main::program_test::ProgramHome place;
    ProgramRun program(place.arguments(VELMORA_NORVALIS_EXECUTABLE), place.environment(), place.root / "program");
    const fs::path descriptor = descriptorOf(place);
    ASSERT_TRUE(eventually([&] { return main::program_test::companionState(place.control()).has_value(); }))
        << fileText(place.log()) << program.standardError();

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"its mode opened to others", [](const fs::path& path) { ::chmod(path.c_str(), 0666); }},
        {"its bytes written again",
         [](const fs::path& path) {
             const std::string bytes = fileText(path);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"removed", [](const fs::path& path) { fs::remove(path); }},
        {"replaced by a directory holding a file",
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_directory(path);
             std::ofstream(path / "notes.txt") << "kept";
         }},
    };
    const auto republications = [&] {
        std::size_t count = 0;
        const std::string log = fileText(place.log());
        for (auto at = log.find("descriptor-republished"); at != std::string::npos;
             at = log.find("descriptor-republished", at + 1)) {
            ++count;
        }
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(entryStatus(descriptor).has_value());
        const std::size_t logged = republications();
        c.change(descriptor);
        // The program says it wrote the descriptor again, and a companion
        // reaches it through the file it wrote.
        ASSERT_TRUE(eventually([&] { return republications() > logged; }))
            << fileText(place.log()) << program.standardError();
        const auto now = entryStatus(descriptor);
        ASSERT_TRUE(now.has_value());
        EXPECT_TRUE(S_ISREG(now->st_mode));
        EXPECT_EQ(now->st_mode & 07777, 0600u);
        EXPECT_EQ(jsonFile(descriptor).value_or(JSON()).value("pid", 0), program.pid());
        EXPECT_TRUE(eventually([&] { return main::program_test::companionState(place.control()).has_value(); }))
            << fileText(place.log());
    }
    const auto aside = movedAside(place);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fileText(aside[0] / "notes.txt"), "kept");
    EXPECT_TRUE(eventually([&] {
        return fileText(place.log()).find("velmora-norvalis:control:descriptor-leftover-moved-aside") !=
               std::string::npos;
    })) << fileText(place.log());

    endGracefully(program, place);
    EXPECT_FALSE(entryStatus(descriptor).has_value()) << "the graceful end left the descriptor";
}

// A companion that asks the moment the descriptor appears meets the program
// ready: its first state is never the start-up's "unavailable", and it
// carries the recording summary. Started again and again, since when the
// descriptor appears against the program's own start-up is not the test's
// to choose.
TEST(CompanionDescriptor, TheFirstStateReadWhenItAppearsIsTheReadyOne) {
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        main::program_test::ProgramHome place;
        ProgramRun program(place.arguments(VELMORA_NORVALIS_EXECUTABLE), place.environment(), place.root / "program");
        ASSERT_TRUE(eventually([&] { return jsonFile(descriptorOf(place)).has_value(); }, 60s, 1ms))
            << program.standardError();
        const auto state = main::program_test::companionState(place.control());
        ASSERT_TRUE(state.has_value()) << fileText(place.log());
        EXPECT_NE((*state)["recording"].value("phase", ""), "unavailable") << state->dump();
        EXPECT_TRUE(state->contains("recordingSummary")) << state->dump();
        endGracefully(program, place);
    }
}

}  // namespace
}  // namespace norvalis::app::main::descriptor_test
