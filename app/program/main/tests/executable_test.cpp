// The built program as a companion meets it: started headless as a child on
// a temporary data home with the companion's launch options (the fake Vexil
// tool) and no display, it writes its session header and opens the core; a
// second copy on the same data quits at once and leaves the first alone;
// SIGTERM ends it; it publishes its stream descriptor and answers a health
// request through the control directory; 64 companions connecting at once
// each get their answer or an error to back off from; a companion that
// connects and closes in a loop neither grows its memory nor keeps others
// from their answers. What it cannot reach
// (the sound server, the system bus, the secret service, its recording
// store) it names in its log and in the companion state and runs on. A
// start-up that cannot complete (unsafe folders or lease file, a full data
// home) ends with status 1 and says which path broke which rule; a link
// above the application's own folders is followed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application_launch.hpp"
#include "child_process.hpp"
#include "companion_client.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "program_home.hpp"
#include "program_under_test.hpp"

extern char** environ;

namespace norvalis::app::main {
namespace {

namespace fs = std::filesystem;
using main::program_test::fileText;
using main::program_test::jsonFile;
using namespace std::chrono_literals;
using JSON = nlohmann::json;
namespace bench = norvalis::bench;

// Child processes under the sanitizers start slowly, and more so on a
// loaded machine: the bounds are for a program that hangs, never a measure
// of speed (a condition that holds ends the wait at once).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s) {
    return norvalis::support::testing::eventually(condition, bound, 20ms);
}

using main::program_test::endedGracefully;
using main::program_test::programEnds;

// One run of the program, its output in files; killed if still running at
// the end.
using ProgramRun = main::program_test::ChildProcess;

class ExecutableTest : public ::testing::Test {
protected:
    std::vector<std::string> arguments() const { return home.arguments(VELMORA_NORVALIS_EXECUTABLE); }
    std::vector<std::string> environment() const { return home.environment(); }
    fs::path support() const { return home.support(); }
    fs::path control() const { return home.control(); }
    // The endpoint and owner epoch of the descriptor `program` publishes,
    // once it has.
    std::pair<std::string, std::string> published(const ProgramRun& program) const {
        const fs::path path = control() / "stream-descriptor.json";
        EXPECT_TRUE(eventually([&] { return jsonFile(path).has_value(); })) << program.standardError();
        const JSON descriptor = jsonFile(path).value_or(JSON::object());
        return {descriptor.value("endpoint", ""), descriptor.value("ownerEpoch", "")};
    }

    main::program_test::ProgramHome home;
    fs::path root{home.root};
};

TEST(LaunchMode, HeadlessWithoutADisplayOrWhenAsked) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        ports::EnvironmentMap environment;
        VelmoraNorvalisLaunchMode expected;
    };
    const std::vector<Case> cases = {
        {"no display at all", {"velmora-norvalis"}, {}, VelmoraNorvalisLaunchMode::headless},
        {"empty display names",
         {"velmora-norvalis"},
         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         VelmoraNorvalisLaunchMode::headless},
        {"an X display", {"velmora-norvalis"}, {{"DISPLAY", ":0"}}, VelmoraNorvalisLaunchMode::display},
        {"a Wayland display",
         {"velmora-norvalis"},
         {{"WAYLAND_DISPLAY", "wayland-0"}},
         VelmoraNorvalisLaunchMode::display},
        {"asked for", {"velmora-norvalis", "--headless"}, {{"DISPLAY", ":0"}}, VelmoraNorvalisLaunchMode::headless},
        {"the program's name is no option", {"--headless"}, {{"DISPLAY", ":0"}}, VelmoraNorvalisLaunchMode::display},
    };
    for (const auto& c : cases) EXPECT_EQ(launchMode(c.arguments, c.environment), c.expected) << c.name;
}

TEST_F(ExecutableTest, StartsHeadlessKeepsASecondCopyOutAndEndsOnSIGTERM) {
    ProgramRun program(arguments(), environment(), root / "first");
    const fs::path log = support() / "Logs" / "velmora-norvalis.log";
    ASSERT_TRUE(eventually([&] {
        return fileText(log).find("velmora-norvalis:startup:core-open") != std::string::npos;
    })) << fileText(log)
        << program.standardError();
    EXPECT_NE(fileText(log).find("=== Velmora Norvalis Session "), std::string::npos) << fileText(log);
    const std::string lease = (control() / "native-owner.lock").string();
    struct stat before {};
    ASSERT_EQ(::stat(lease.c_str(), &before), 0);

    // A second copy on the same data quits at once and leaves the first's
    // lease and storage alone.
    {
        ProgramRun second(arguments(), environment(), root / "second");
        const auto status = second.waitForExit(programEnds);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_NE(second.standardError().find("already"), std::string::npos) << second.standardError();
    }
    struct stat after {};
    ASSERT_EQ(::stat(lease.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fileText(log).find("=== Velmora Norvalis Session "), fileText(log).rfind("=== Velmora Norvalis Session "))
        << "the second copy wrote to the first's log";

    // SIGTERM ends the main loop, and with it the program.
    program.signal(SIGTERM);
    const auto status = program.waitForExit(programEnds);
    ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(endedGracefully(fileText(log))) << fileText(log);
}

// The log a user sends along stays one small file: an earlier run's log
// ten bytes short of 5 MiB moves to its first numbered predecessor before the
// new run's session header.
TEST_F(ExecutableTest, TheLogMovesToItsPredecessorAtFiveMebibytes) {
    const fs::path logs = support() / "Logs";
    for (const fs::path& folder : {support(), logs}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    const fs::path log = logs / "velmora-norvalis.log";
    const std::string line = "an earlier run's line " + std::string(77, '.');
    std::string earlier;
    while (earlier.size() + line.size() + 1 <= 5'242'880 - 10) earlier += line + "\n";
    earlier += std::string(5'242'880 - 10 - earlier.size() - 1, '.') + "\n";
    {
        std::ofstream out(log, std::ios::binary);
        out << earlier;
    }
    ASSERT_EQ(::chmod(log.c_str(), 0600), 0);

    ProgramRun program(arguments(), environment(), root / "first");
    ASSERT_TRUE(eventually([&] {
        return fileText(log).find("velmora-norvalis:startup:core-open") != std::string::npos;
    })) << fileText(log).substr(0, 400)
        << program.standardError();
    EXPECT_EQ(fileText(log).find(line), std::string::npos) << "the earlier run's lines stayed in the active log";
    // The earlier run's lines, as they were, in the predecessor (compared
    // whole: a printed difference of 5 MiB would drown the report).
    const std::string predecessor = fileText(logs / "velmora-norvalis.log.1");
    EXPECT_EQ(predecessor.size(), earlier.size());
    EXPECT_TRUE(predecessor == earlier);
    EXPECT_NE(fileText(log).find("=== Velmora Norvalis Session "), std::string::npos) << fileText(log).substr(0, 400);

    program.signal(SIGTERM);
    ASSERT_TRUE(program.waitForExit(programEnds).has_value());
}

// Either termination signal ends the program through the delegate's
// graceful end: the log records it in order, and the status is 0.
TEST_F(ExecutableTest, EitherTerminationSignalEndsTheProgramInOrder) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(number));
        const std::string name = "signal-" + std::to_string(number);
        ProgramRun program(arguments(), environment(), root / name);
        const fs::path log = support() / "Logs" / "velmora-norvalis.log";
        const auto sessions = [&] {
            std::size_t count = 0;
            const std::string text = fileText(log);
            for (auto at = text.find("velmora-norvalis:startup:core-open"); at != std::string::npos;
                 at = text.find("velmora-norvalis:startup:core-open", at + 1)) {
                ++count;
            }
            return count;
        };
        const std::size_t before = sessions();
        ASSERT_TRUE(eventually([&] { return sessions() > before; })) << fileText(log) << program.standardError();

        program.signal(number);
        const auto status = program.waitForExit(programEnds);
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << program.standardError();
        // This run's part of the log: the graceful end began and finished.
        const std::string text = fileText(log);
        const std::string run = text.substr(text.rfind("velmora-norvalis:startup:core-open"));
        const auto began = run.find("velmora-norvalis:termination:graceful");
        ASSERT_NE(began, std::string::npos) << run;
        EXPECT_NE(run.find("velmora-norvalis:termination:ended", began), std::string::npos) << run;
        EXPECT_EQ(run.find("velmora-norvalis:termination:forced"), std::string::npos) << run;
    }
}

TEST_F(ExecutableTest, AnswersTheCompanionHealthCheck) {
    // A companion identifies the program by the digest of its file, taken up
    // to 256 MiB; without that identity no descriptor is published. Every
    // build of the program, the sanitizer build too, must stay within it.
    ASSERT_LE(fs::file_size(norvalis::support::testing::tree_path(VELMORA_NORVALIS_EXECUTABLE)), 268435456u)
        << "the program is larger than a companion's executable identity reaches";
    ProgramRun program(arguments(), environment(), root / "first");

    // The companion finds the program through its descriptor.
    ASSERT_TRUE(eventually([&] {
        return jsonFile(control() / "stream-descriptor.json").has_value() &&
               fs::exists(control() / "health-support.json");
    })) << program.standardError();
    const JSON descriptor = *jsonFile(control() / "stream-descriptor.json");
    const std::string epoch = descriptor.value("ownerEpoch", "");
    ASSERT_FALSE(epoch.empty()) << descriptor.dump();

    // A health request, written as a companion writes it.
    const std::string requestID = "0b2f8a1e-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
    const auto deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch() + 5s)
            .count();
    {
        std::ofstream out(control() / ".health-request.tmp", std::ios::binary);
        out << JSON{{"deadlineUnixMillis", deadline}, {"ownerEpoch", epoch}, {"requestId", requestID}, {"version", 1}}
                   .dump();
    }
    ::chmod((control() / ".health-request.tmp").c_str(), 0600);
    fs::rename(control() / ".health-request.tmp", control() / "health-request.json");
    ASSERT_TRUE(eventually([&] { return jsonFile(control() / "health-response.json").has_value(); }))
        << program.standardError();
    const JSON answer = *jsonFile(control() / "health-response.json");
    EXPECT_EQ(answer.value("requestId", ""), requestID);
    EXPECT_EQ(answer.value("ownerEpoch", ""), epoch);
    EXPECT_EQ(answer.value("version", 0), 1);
    struct stat socket {};
    ASSERT_EQ(::lstat(answer.value("endpoint", "").c_str(), &socket), 0) << answer.dump();
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));

    program.signal(SIGTERM);
    EXPECT_TRUE(program.waitForExit(programEnds).has_value());
    EXPECT_TRUE(endedGracefully(fileText(support() / "Logs" / "velmora-norvalis.log")));
}

// The part the state names as unavailable, with its reason; none when it
// names none.
std::optional<std::string> unavailableReason(const JSON& state, const std::string& part) {
    if (!state.contains("unavailable") || !state["unavailable"].is_array()) return std::nullopt;
    for (const auto& entry : state["unavailable"]) {
        if (entry.value("part", "") == part) return entry.value("reason", "");
    }
    return std::nullopt;
}

// A core database that cannot be used: the program runs on, logs why with
// "core-open-failed", and a companion reads why in the state, beside the
// unavailable recording.
TEST_F(ExecutableTest, AnUnusableCoreDatabaseIsNamedWithItsReasonInTheLogAndTheState) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& database)> plant;
        const char* rule;
    };
    const std::vector<Case> cases = {
        {"bytes that are no store",
         [](const fs::path& database) { std::ofstream(database, std::ios::binary) << std::string(20000, 'g'); },
         "the core's store refused it"},
        {"a FIFO", [](const fs::path& database) { ASSERT_EQ(::mkfifo(database.c_str(), 0600), 0); }, "is a FIFO"},
        {"a directory", [](const fs::path& database) { fs::create_directory(database); }, "is a directory"},
        {"a link",
         [](const fs::path& database) {
             std::ofstream(database.parent_path() / "elsewhere.sqlite3") << "x";
             fs::create_symlink(database.parent_path() / "elsewhere.sqlite3", database);
         },
         "is a symbolic link"},
        {"another user's file",
         [](const fs::path& database) {
             std::ofstream(database, std::ios::binary) << std::string(20000, 'g');
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(database.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? "belongs to another user (uid 65534)" : "the core's store refused it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main::program_test::ProgramHome place;
        const fs::path core = place.support() / "Core";
        fs::create_directories(core);
        for (fs::path at = core; at != place.root; at = at.parent_path()) ::chmod(at.c_str(), 0700);
        const fs::path database = core / "runtime-v3.sqlite3";
        c.plant(database);
        ProgramRun program(place.arguments(VELMORA_NORVALIS_EXECUTABLE), place.environment(), place.root / "program");
        const std::string said = database.string() + ": " + c.rule;
        std::optional<JSON> state;
        ASSERT_TRUE(eventually([&] {
            state = main::program_test::companionState(place.control());
            return state && unavailableReason(*state, "recording-store");
        })) << fileText(place.log())
            << program.standardError();
        EXPECT_NE(unavailableReason(*state, "recording-store")->find(said), std::string::npos) << state->dump();
        EXPECT_EQ((*state)["recording"].value("phase", ""), "unavailable") << state->dump();
        const std::string log = fileText(place.log());
        const auto failed = log.find("velmora-norvalis:startup:core-open-failed {\"reason\":");
        ASSERT_NE(failed, std::string::npos) << log;
        EXPECT_NE(log.find(std::string(c.rule), failed), std::string::npos) << log;
        EXPECT_FALSE(program.exitStatus()) << "the program did not run on";
        program.signal(SIGTERM);
        const auto status = program.waitForExit(programEnds);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(endedGracefully(fileText(place.log()))) << fileText(place.log());
    }
}

// Without a sound server, a system bus or a secret service the program runs
// and names what is missing, and why, in its log and in the companion state;
// the microphone is not shown granted without a sound server.
TEST_F(ExecutableTest, WhatIsMissingIsNamedInTheLogAndTheState) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        const char* part;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"without a sound server",
         {"PULSE_SERVER=unix:/nonexistent/norvalis-pulse"},
         "sound-server",
         "the sound server (PulseAudio): "},
        {"without a system bus",
         {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/norvalis-bus"},
         "system-bus",
         "the system bus at unix:path=/nonexistent/norvalis-bus did not answer"},
        {"without a secret service",
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/norvalis-session"},
         "secret-service",
         "the session bus at unix:path=/nonexistent/norvalis-session could not be reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main::program_test::ProgramHome place;
        std::vector<std::string> environment = place.environment();
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        ProgramRun program(place.arguments(VELMORA_NORVALIS_EXECUTABLE), environment, place.root / "program");
        std::optional<JSON> state;
        ASSERT_TRUE(eventually([&] {
            state = main::program_test::companionState(place.control());
            return state && unavailableReason(*state, c.part);
        })) << fileText(place.log())
            << program.standardError();
        EXPECT_NE(unavailableReason(*state, c.part)->find(c.reason), std::string::npos) << state->dump();
        if (std::string(c.part) == "sound-server") {
            EXPECT_NE((*state)["recording"]["permissions"]["microphone"].value("status", ""), "granted")
                << state->dump();
        }
        // The state may be published before the log line is written.
        const std::string line = "velmora-norvalis:unavailable {\"part\":\"" + std::string(c.part) + "\"";
        EXPECT_TRUE(eventually([&] { return fileText(place.log()).find(line) != std::string::npos; }))
            << fileText(place.log());
        program.signal(SIGTERM);
        const auto status = program.waitForExit(programEnds);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(endedGracefully(fileText(place.log()))) << fileText(place.log());
    }
}

// Each start-up that cannot complete ends with status 1, saying on the
// standard error which path broke which rule (and in the log, where a layout
// was resolved to hold one); nothing is made through a path before it was
// checked.
TEST_F(ExecutableTest, AStartUpThatCannotCompleteSaysWhichPathBrokeWhichRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> arrange;
        std::string refused;  // the path, below the root, the message names
        const char* rule;
        bool logged;
    };
    const auto makePrivate = [](const fs::path& path) {
        fs::create_directories(path);
        for (fs::path at = path; at.filename() != "data"; at = at.parent_path()) ::chmod(at.c_str(), 0700);
    };
    const std::string control = "data/velmora-norvalis/LocalNorvalisControl";
    const std::vector<Case> cases = {
        {"a lease file that is a link",
         [&](const fs::path& root) {
             makePrivate(root / control);
             std::ofstream(root / "elsewhere") << "kept";
             fs::create_symlink(root / "elsewhere", root / control / "native-owner.lock");
         },
         control + "/native-owner.lock", "is a symbolic link", true},
        {"a lease file of another user",
         [&](const fs::path& root) {
             makePrivate(root / control);
             std::ofstream(root / control / "native-owner.lock") << "";
             ASSERT_EQ(::chown((root / control / "native-owner.lock").c_str(), 65534, 65534), 0);
         },
         control + "/native-owner.lock", "belongs to another user (uid 65534)", true},
        {"the control folder of another user",
         [&](const fs::path& root) {
             makePrivate(root / control);
             ASSERT_EQ(::chown((root / control).c_str(), 65534, 65534), 0);
         },
         control, "belongs to another user (uid 65534)", false},
        {"the core's folder of another user",
         [&](const fs::path& root) {
             makePrivate(root / "data/velmora-norvalis/Core");
             ASSERT_EQ(::chown((root / "data/velmora-norvalis/Core").c_str(), 65534, 65534), 0);
         },
         "data/velmora-norvalis/Core", "belongs to another user", false},
        {"the recordings folder is a link",
         [&](const fs::path& root) {
             makePrivate(root / "data/velmora-norvalis");
             fs::create_directory(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / "data/velmora-norvalis/Recordings");
         },
         "data/velmora-norvalis/Recordings", "is a symbolic link", false},
        {"the application's folder is a link",
         [&](const fs::path& root) {
             fs::create_directory(root / "elsewhere");
             ::chmod((root / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(root / "elsewhere", root / "data/velmora-norvalis");
         },
         "data/velmora-norvalis", "is a symbolic link", false},
        {"a data folder others may write", [](const fs::path& root) { ::chmod((root / "data").c_str(), 0777); }, "data",
         "is writable by other users", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main::program_test::ProgramHome place;
        c.arrange(place.root);
        ProgramRun program(place.arguments(VELMORA_NORVALIS_EXECUTABLE), place.environment(), place.root / "program");
        const auto status = program.waitForExit(programEnds);
        ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.standardError();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        const std::string said = (place.root / c.refused).string() + ": " + c.rule;
        EXPECT_NE(program.standardError().find("start-up failed: "), std::string::npos) << program.standardError();
        EXPECT_NE(program.standardError().find(said), std::string::npos) << program.standardError();
        if (c.logged) {
            const std::string log = fileText(place.log());
            EXPECT_NE(log.find("velmora-norvalis:startup:failed"), std::string::npos) << log;
            // The log's metadata writes "/" as "\\/".
            std::string written;
            for (const char ch : said) written += ch == '/' ? std::string("\\/") : std::string(1, ch);
            EXPECT_NE(log.find(written), std::string::npos) << log;
        }
        // Nothing was made through a link or in a folder that failed its check.
        if (fs::is_directory(place.root / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(place.root / "elsewhere")) << "something was made through a link";
        }
        if (std::string(c.name) == "a data folder others may write") {
            EXPECT_FALSE(fs::exists(place.root / "data/velmora-norvalis"));
        }
    }
}

// A data, configuration or cache folder that is a link to another disk is an
// ordinary set-up: the program keeps its folders at the real place and runs.
TEST_F(ExecutableTest, ALinkAboveTheApplicationsFoldersIsFollowed) {
    for (const char* folder : {"data", "config", "cache"}) {
        const fs::path real = root / "disk" / folder;
        fs::create_directories(real);
        ::chmod(real.c_str(), 0700);
        fs::remove(root / folder);
        fs::create_directory_symlink(real, root / folder);
    }
    ::chmod((root / "disk").c_str(), 0700);
    ProgramRun program(arguments(), environment(), root / "program");
    const fs::path control = root / "disk" / "data" / "velmora-norvalis" / "LocalNorvalisControl";
    const fs::path log = root / "disk" / "data" / "velmora-norvalis" / "Logs" / "velmora-norvalis.log";
    ASSERT_TRUE(eventually([&] {
        return jsonFile(control / "stream-descriptor.json").has_value() &&
               fileText(log).find("velmora-norvalis:startup:core-open") != std::string::npos;
    })) << program.standardError()
        << fileText(log);
    program.signal(SIGTERM);
    const auto status = program.waitForExit(programEnds);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << program.standardError();
    EXPECT_TRUE(endedGracefully(fileText(log))) << fileText(log);
}

// A data home with no room left: the program cannot publish how companions
// reach it, so it says so and ends instead of running unreachable.
TEST_F(ExecutableTest, AFullDataHomeEndsStartUpWithItsReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path data = root / "data";
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};
    {
        std::ofstream fill(data / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 128 && fill.write(block.data(), block.size()); ++i) {
        }
    }
    ProgramRun program(arguments(), environment(), root / "program");
    const auto status = program.waitForExit(programEnds);
    ASSERT_TRUE(status.has_value()) << "the program runs on unreachable\n" << program.standardError();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(program.standardError().find("start-up failed: "), std::string::npos) << program.standardError();
    // The errno of the write that failed, not a refusal.
    EXPECT_NE(program.standardError().find(": No space left on device"), std::string::npos) << program.standardError();
    EXPECT_EQ(program.standardError().find("Operation not permitted"), std::string::npos) << program.standardError();
}

// Run as a user other than root, as people run it, what that user may not
// open is named for why: a lease file of another user breaks the ownership
// rule, and a store of mode 0000 cannot be read (rather than being called
// damaged). Root may open either, so the program runs as uid 65534 on a home
// that user owns.
TEST_F(ExecutableTest, AsAnotherUserWhatItMayNotOpenIsNamedForWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the program as another user";
    struct Case {
        const char* name;
        std::function<void(const main::program_test::ProgramHome& place)>
            plant;         // after the home was given to uid 65534
        fs::path refused;  // below the support folder
        const char* rule;
        bool startupFails;
    };
    const auto makeOwn = [](const fs::path& path) {
        fs::create_directories(path);
        for (fs::path at = path; at.filename() != "data"; at = at.parent_path()) {
            ::chmod(at.c_str(), 0700);
            ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        }
    };
    const std::vector<Case> cases = {
        {"a lease file of another user",
         [&](const main::program_test::ProgramHome& place) {
             makeOwn(place.control());
             std::ofstream(place.control() / "native-owner.lock") << "";
             ::chmod((place.control() / "native-owner.lock").c_str(), 0600);
         },
         "LocalNorvalisControl/native-owner.lock", "belongs to another user (uid 0)", true},
        {"a store of mode 0000",
         [&](const main::program_test::ProgramHome& place) {
             makeOwn(place.support() / "Core");
             const fs::path database = place.support() / "Core" / "runtime-v3.sqlite3";
             std::ofstream(database, std::ios::binary) << std::string(20000, 'g');
             ASSERT_EQ(::chown(database.c_str(), 65534, 65534), 0);
             ::chmod(database.c_str(), 0);
         },
         "Core/runtime-v3.sqlite3", "cannot be read by this user (mode 0000): Permission denied", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main::program_test::ProgramHome place;
        // The home and the Vexil tool's place become the other user's.
        for (const fs::path& mine : {place.root, fs::path(place.vexil.executable()).parent_path().parent_path()}) {
            ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
            for (const auto& entry : fs::recursive_directory_iterator(mine)) {
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
            }
        }
        c.plant(place);
        std::vector<std::string> arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              "--"};
        for (const auto& argument : place.arguments(VELMORA_NORVALIS_EXECUTABLE)) arguments.push_back(argument);
        ProgramRun program(arguments, place.environment(), place.root / "program");
        const std::string said = (place.support() / c.refused).string() + ": " + c.rule;
        if (c.startupFails) {
            const auto status = program.waitForExit(programEnds);
            ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.standardError();
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
            EXPECT_NE(program.standardError().find("start-up failed: "), std::string::npos) << program.standardError();
            EXPECT_NE(program.standardError().find(said), std::string::npos) << program.standardError();
            continue;
        }
        // The program refuses a companion of another user (this test runs as
        // root), so the reason is read from its log.
        std::string written;
        for (const char ch : said) written += ch == '/' ? std::string("\\/") : std::string(1, ch);
        for (const char* line : {"velmora-norvalis:startup:core-open-failed {\"reason\":\"",
                                 "velmora-norvalis:unavailable {\"part\":\"recording-store\",\"reason\":\""}) {
            EXPECT_TRUE(eventually([&] { return fileText(place.log()).find(line + written) != std::string::npos; }))
                << fileText(place.log()) << program.standardError();
        }
        program.signal(SIGTERM);
        const auto status = program.waitForExit(programEnds);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(endedGracefully(fileText(place.log()))) << fileText(place.log());
    }
}

// More companions than the server keeps clients, all at once: each one's
// handshake and request is answered, or refused with a JSON-RPC error that
// tells it to try again later; none loses its connection without a word.
TEST_F(ExecutableTest, SixtyFourCompanionsAtOnceEachGetAnAnswerOrAnError) {
    ProgramRun program(arguments(), environment(), root / "first");
    const auto [endpoint, epoch] = published(program);
    const auto capabilities = companion_contract::companion_control_v2_contract::capabilities();

    constexpr int companions = 64;
    std::vector<std::string> outcomes(companions);
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < companions; ++i) {
        threads.emplace_back([&, i] {
            bench::Companion companion(endpoint, epoch, "at-once-" + std::to_string(i));
            ++connected;
            while (connected.load() < companions) std::this_thread::yield();
            auto answer = companion.initialize(capabilities);
            if (answer == bench::Answer::result) answer = companion.getState();
            outcomes[i] = answer == bench::Answer::result  ? "answered"
                          : answer == bench::Answer::error ? "error " + companion.lastErrorKind()
                                                           : "dropped";
        });
    }
    for (auto& thread : threads) thread.join();
    std::map<std::string, int> counted;
    for (const auto& outcome : outcomes) ++counted[outcome];
    std::string summary;
    for (const auto& [outcome, count] : counted) summary += outcome + ": " + std::to_string(count) + "; ";
    EXPECT_EQ(counted["dropped"], 0) << summary;
    // Only a kind that a companion backs off from and asks again.
    for (const auto& [outcome, count] : counted) {
        if (outcome.starts_with("error ")) {
            EXPECT_TRUE(outcome == "error operation-cancelled" || outcome == "error operation-ambiguous") << summary;
        }
    }
    EXPECT_GT(counted["answered"], 0) << summary;

    program.signal(SIGTERM);
    EXPECT_TRUE(program.waitForExit(programEnds).has_value());
    EXPECT_TRUE(endedGracefully(fileText(support() / "Logs" / "velmora-norvalis.log")));
}

// The program's resident memory in KiB, from outside it.
std::optional<long> residentKiB(pid_t pid) {
    std::istringstream status(fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

// A companion that connects and closes at once, again and again, sending
// nothing, as fast as the program takes its connections: the program answers
// a well-behaved companion during the churn and after it, its memory stops
// growing, and SIGTERM ends it gracefully.
TEST_F(ExecutableTest, ConnectionChurnLeavesMemoryBoundedAndTheProgramAnswering) {
    // The address sanitizer keeps up to 256 MiB of freed memory aside and
    // lets it go in batches, which would swamp what the program itself keeps;
    // without its quarantine the resident memory is the program's own.
    auto variables = environment();
    variables.push_back("ASAN_OPTIONS=quarantine_size_mb=0");
    ProgramRun program(arguments(), variables, root / "first");
    const auto [endpoint, epoch] = published(program);
    const auto capabilities = companion_contract::companion_control_v2_contract::capabilities();

    // A well-behaved companion on a connection of its own: its handshake and
    // a state request answered; turned away with an error to back off from,
    // it asks again. It waits in a thread of its own, so that a program that
    // never answers fails the test instead of holding it.
    int companions = 0;
    const auto answered = [&] {
        const std::string name = "well-behaved-" + std::to_string(++companions);
        auto exchange = std::async(std::launch::async, [&, name] {
            return eventually([&] {
                bench::Companion companion(endpoint, epoch, name);
                auto answer = companion.initialize(capabilities);
                if (answer == bench::Answer::result) answer = companion.getState();
                return answer == bench::Answer::result;
            });
        });
        if (exchange.wait_for(programEnds) == std::future_status::ready) return exchange.get();
        program.signal(SIGKILL);  // ends the companion's wait
        return false;
    };
    ASSERT_TRUE(answered()) << program.standardError();

    // Rounds of the churn. Whatever the program may keep for it is bounded
    // (16 clients, the log's backlog and the connection diagnostics waiting
    // for it: a few thousand short lines), and so is what the allocator keeps
    // of freed memory. How near that ceiling a round takes the program
    // depends on how far the log falls behind, so on how much of the machine
    // the program gets: on an idle machine the first round reaches it, while
    // beside busy loops it stops some 30 MB short, and a later round on a
    // machine grown quieter goes on up to it. So a round after the first
    // adds either noise or a step towards the ceiling, and one of the next
    // few rounds adds only noise; kept for each connection, a kibibyte would
    // pass the bound in every round.
    constexpr long roundConnections = 20000;
    constexpr long boundKiB = 16 * 1024;
    constexpr int settlingRounds = 2;
    std::atomic<long> churned{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    // Two connecting threads, until `until` connections were made in all (or
    // the test gives up). A connection the program does not take within a
    // second is given up, so that a program that stops accepting cannot hold
    // them.
    const auto churnUntil = [&](long until) {
        for (int i = 0; i < 2; ++i) {
            churners.emplace_back([&, until] {
                while (!stop.load() && churned.load() < until) {
                    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    const timeval limit{1, 0};
                    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", endpoint.c_str());
                    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) ++churned;
                    ::close(descriptor);
                }
            });
        }
    };
    const auto joinChurners = [&] {
        for (auto& churner : churners) churner.join();
        churners.clear();
    };
    churnUntil(roundConnections);
    if (!eventually([&] { return churned.load() >= roundConnections; }, programEnds)) {
        stop = true;
        joinChurners();
        FAIL() << churned.load() << " connections in the first round\n" << program.standardError();
    }
    joinChurners();
    const auto first = residentKiB(program.pid());
    // A companion that connected before the churn asks during it: whether
    // the program answers it is the program's to keep. A new connection
    // during the churn also waits for room in the kernel's backlog, which
    // the churning threads win as often as the scheduler lets them, so it
    // is asked only when the program turned the steady one away.
    std::unique_ptr<bench::Companion> steady;
    ASSERT_TRUE(eventually([&] {
        steady = std::make_unique<bench::Companion>(endpoint, epoch, "steady-" + std::to_string(++companions));
        return steady->initialize(capabilities) == bench::Answer::result;
    })) << program.standardError();
    const auto answeredDuringChurnRound = [&] {
        auto exchange = std::async(std::launch::async, [&] { return steady->getState() == bench::Answer::result; });
        if (exchange.wait_for(programEnds) != std::future_status::ready) {
            program.signal(SIGKILL);  // ends the companion's wait
            exchange.wait();
            return false;
        }
        return exchange.get() || answered();
    };
    // The second round goes on until the companion was answered, too.
    churnUntil(std::numeric_limits<long>::max());
    const bool halfway = eventually([&] { return churned.load() >= roundConnections * 3 / 2; }, programEnds);
    const bool answeredDuringChurn = halfway && answeredDuringChurnRound();
    const bool churnedAll = eventually([&] { return churned.load() >= 2 * roundConnections; }, programEnds);
    stop = true;
    joinChurners();
    ASSERT_TRUE(halfway && churnedAll) << churned.load() << " connections\n" << program.standardError();
    EXPECT_TRUE(answeredDuringChurn) << "no answer during the churn";
    EXPECT_TRUE(answered()) << "no answer after the churn";

    // The resident memory after each round, and whether a round after the
    // first added no more than noise.
    std::vector<std::pair<long, long>> resident{{roundConnections, first.value_or(0)}};
    const auto measure = [&] {
        const auto now = residentKiB(program.pid());
        resident.emplace_back(churned.load(), now.value_or(0));
        return now && first && now.value() - resident[resident.size() - 2].second <= boundKiB;
    };
    bool settled = measure();
    for (int round = 0; !settled && round < settlingRounds; ++round) {
        const long until = churned.load() + roundConnections;
        stop = false;
        churnUntil(until);
        const bool churnedRound = eventually([&] { return churned.load() >= until; }, programEnds);
        stop = true;
        joinChurners();
        ASSERT_TRUE(churnedRound) << churned.load() << " connections\n" << program.standardError();
        settled = measure();
    }
    std::ostringstream figures;
    for (const auto& [connections, kib] : resident) figures << kib << " KiB after " << connections << " connections; ";
    EXPECT_TRUE(settled) << "resident " << figures.str();

    program.signal(SIGTERM);
    const auto status = program.waitForExit(programEnds);
    ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(endedGracefully(fileText(support() / "Logs" / "velmora-norvalis.log")));
}

}  // namespace
}  // namespace norvalis::app::main