// The built program as a companion meets it: started headless as a child on
// a temporary data home with the companion's launch options (the fake Vexil
// tool) and no display, it writes its session header and opens the core; a
// second copy on the same data quits at once and leaves the first alone;
// SIGTERM ends it; it publishes its stream descriptor and answers a health
// request through the control directory; 64 companions connecting at once
// each get their answer or an error to back off from.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "application_launch.hpp"
#include "child_process.hpp"
#include "norvalis/app/companion_control_contract.hpp"
#include "program_under_test.hpp"
#include "norvalis/testing/eventually.hpp"
#include "norvalis/testing/temporary_directory.hpp"
#include "vexil_place.hpp"
#include "norvalis/testing/tree_path.hpp"

extern char** environ;

namespace norvalis::app {
namespace {

namespace fs = std::filesystem;
using main_test::fileText;
using main_test::jsonFile;
using namespace std::chrono_literals;
using JSON = nlohmann::json;
namespace bench = norvalis::bench;

// Child processes under the sanitizers start slowly.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 30s) {
    return norvalis::testing::eventually(condition, bound, 20ms);
}

// One run of the program, its output in files; killed if still running at
// the end.
using ProgramRun = main_test::ChildProcess;

class ExecutableTest : public ::testing::Test {
protected:
    ExecutableTest() {
        vexil.play(JSON::array({norvalis::ffi::testing::vexil_signed_in(1)}));
        for (const char* dir : {"home", "data", "config", "cache", "run"}) {
            fs::create_directory(root / dir);
            ::chmod((root / dir).c_str(), 0700);
        }
    }
    std::vector<std::string> arguments() const {
        return {norvalis::testing::tree_path(VELMORA_NORVALIS_EXECUTABLE), "--vexil-cli-path", vexil.executable(), "--vexil-home", vexil.home(),
                "--vexil-launcher-pid", std::to_string(::getpid())};
    }
    // No DISPLAY and no WAYLAND_DISPLAY: the program must run headless.
    std::vector<std::string> environment() const {
        return {"HOME=" + (root / "home").string(),       "XDG_DATA_HOME=" + (root / "data").string(),
                "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
                "XDG_RUNTIME_DIR=" + (root / "run").string(),    "PATH=/usr/bin:/bin"};
    }
    fs::path support() const { return root / "data" / "velmora-norvalis"; }
    fs::path control() const { return support() / "LocalNorvalisControl"; }

    norvalis::testing::TemporaryDirectory directory{"norvalis-exe"};
    fs::path root{directory.path()};
    norvalis::ffi::testing::VexilPlace vexil;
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
        {"empty display names", {"velmora-norvalis"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         VelmoraNorvalisLaunchMode::headless},
        {"an X display", {"velmora-norvalis"}, {{"DISPLAY", ":0"}}, VelmoraNorvalisLaunchMode::display},
        {"a Wayland display", {"velmora-norvalis"}, {{"WAYLAND_DISPLAY", "wayland-0"}},
         VelmoraNorvalisLaunchMode::display},
        {"asked for", {"velmora-norvalis", "--headless"}, {{"DISPLAY", ":0"}}, VelmoraNorvalisLaunchMode::headless},
        {"the program's name is no option", {"--headless"}, {{"DISPLAY", ":0"}}, VelmoraNorvalisLaunchMode::display},
    };
    for (const auto& c : cases) EXPECT_EQ(launchMode(c.arguments, c.environment), c.expected) << c.name;
}

TEST_F(ExecutableTest, StartsHeadlessKeepsASecondCopyOutAndEndsOnSIGTERM) {
    ProgramRun program(arguments(), environment(), root / "first");
    const fs::path log = support() / "Logs" / "velmora-norvalis.log";
    ASSERT_TRUE(eventually([&] { return fileText(log).find("velmora-norvalis:startup:core-open") != std::string::npos; }))
        << fileText(log) << program.standardError();
    EXPECT_NE(fileText(log).find("=== Velmora Norvalis Session "), std::string::npos) << fileText(log);
    const std::string lease = (control() / "native-owner.lock").string();
    struct stat before {};
    ASSERT_EQ(::stat(lease.c_str(), &before), 0);

    // A second copy on the same data quits at once and leaves the first's
    // lease and storage alone.
    {
        ProgramRun second(arguments(), environment(), root / "second");
        const auto status = second.waitForExit(30s);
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
    const auto status = program.waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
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
        const auto status = program.waitForExit(40s);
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
    ASSERT_LE(fs::file_size(norvalis::testing::tree_path(VELMORA_NORVALIS_EXECUTABLE)), 268435456u)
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
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch() + 5s)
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
    EXPECT_TRUE(program.waitForExit(20s).has_value());
}

// More companions than the server keeps clients, all at once: each one's
// handshake and request is answered, or refused with a JSON-RPC error that
// tells it to try again later; none loses its connection without a word.
TEST_F(ExecutableTest, SixtyFourCompanionsAtOnceEachGetAnAnswerOrAnError) {
    ProgramRun program(arguments(), environment(), root / "first");
    ASSERT_TRUE(eventually([&] { return jsonFile(control() / "stream-descriptor.json").has_value(); }))
        << program.standardError();
    const JSON descriptor = *jsonFile(control() / "stream-descriptor.json");
    const std::string endpoint = descriptor.value("endpoint", "");
    const std::string epoch = descriptor.value("ownerEpoch", "");
    const auto capabilities = CompanionControlV2Contract::capabilities();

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
    EXPECT_TRUE(program.waitForExit(20s).has_value());
}

}  // namespace
}  // namespace norvalis::app
