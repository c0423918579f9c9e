// The program's display mode on the Xvfb peer's X server: the built program
// started with a display runs on Qt's event loop, writes its session header,
// connects to the X server and ends with status 0 on SIGTERM, and what it
// causes to start there without a session bus takes SIGTERM and SIGINT, and
// only the session's shared services outlive it; and the views
// the display mode hands the delegate make the overlay's panels as real X11
// windows that reach the screen.

#include <gtest/gtest.h>

#if defined(NORVALIS_MAIN_WITH_DISPLAY)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../child_process.hpp"
#include "display_mode.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "vexil_place.hpp"

namespace norvalis::app::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string xvfbDisplay() {
    const char* file = std::getenv("NORVALIS_XVFB_DISPLAY_FILE");
    if (file == nullptr) return {};
    std::ifstream in(file);
    std::string display;
    std::getline(in, display);
    return display;
}

// The output of a command line (the X11 tools only).
std::string commandOutput(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    while (const auto read = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
        output.append(buffer.data(), read);
    return output;
}

// The process's blocked signals ("SigBlk" of its status, a hex mask where
// bit n-1 stands for signal n), none when it cannot be read.
std::optional<unsigned long long> blockedSignals(pid_t pid) {
    std::istringstream in(main::program_test::fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return std::nullopt;
}

bool blocksATerminationSignal(pid_t pid) {
    const auto mask = blockedSignals(pid);
    return mask && (*mask & ((1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)))) != 0;
}

std::string commandName(pid_t pid) {
    std::string name = main::program_test::fileText("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Every process below `pid` now.
std::set<pid_t> descendantsOf(pid_t pid) {
    std::set<pid_t> found;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
            std::istringstream in(main::program_test::fileText(task.path() / "children"));
            for (pid_t child = 0; in >> child;) {
                if (found.insert(child).second) pending.push_back(child);
            }
        }
    }
    return found;
}

// The processes the program started, each with what its threads are doing.
std::string describeStarted(pid_t program) {
    std::string out;
    for (const pid_t pid : descendantsOf(program)) {
        out += main::program_test::describeProcesses({pid}) + main::program_test::describeThreads(pid);
    }
    return out;
}

// Ends what the program left running once the test is over, whichever way
// it ends: a case that stops at a failed assertion (a start-up that never
// finished) must not hand its processes, nor the subreaper role, on to the
// next case, which would take them for its own. What is left may only be the
// session's shared services, with SIGTERM and SIGINT unblocked, and SIGTERM
// ends them (ended services hand their own children on to this process, so
// it looks again until nothing is left).
class LeftoverReaper {
public:
    LeftoverReaper() : reaping_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    LeftoverReaper(const LeftoverReaper&) = delete;
    LeftoverReaper& operator=(const LeftoverReaper&) = delete;
    ~LeftoverReaper() {
        const std::set<std::string> sessionServices = {"dbus-launch", "dbus-daemon", "gnome-keyring-d",
                                                       "at-spi-bus-laun", "at-spi2-registr"};
        for (int round = 0; round < 8; ++round) {
            const std::set<pid_t> left = main::program_test::childrenOfThisProcess();
            if (left.empty()) break;
            for (const pid_t pid : left) {
                EXPECT_TRUE(sessionServices.contains(commandName(pid))) << main::program_test::describeProcesses({pid});
                // A session service may block signals for a moment of its
                // own (the bus daemon while it forks); one that inherited the
                // mask keeps it.
                EXPECT_TRUE(
                    norvalis::support::testing::eventually([&] { return !blocksATerminationSignal(pid); }, 60s, 10ms))
                    << main::program_test::describeProcesses({pid});
                ::kill(pid, SIGTERM);
            }
            for (const pid_t pid : left) {
                const bool ended = norvalis::support::testing::eventually(
                    [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s, 20ms);
                EXPECT_TRUE(ended) << "SIGTERM did not end " << main::program_test::describeProcesses({pid});
                if (!ended) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    bool reaping() const { return reaping_; }

private:
    bool reaping_;
};

// The program on the display, with no session bus: it runs on Qt's event
// loop as a client of the X server and ends with status 0 on SIGTERM. The
// libraries it uses start a bus for the display (dbus-launch and its
// dbus-daemon) and, for the secret store, a keyring on it: the session's
// shared services, which a desktop starts anyway. They may outlive the
// program, but like every other process it causes to start they run with
// SIGTERM and SIGINT unblocked, and SIGTERM ends them; nothing else is left.
TEST(DisplayModeX11, TheProgramRunsOnTheDisplayAndEndsOnSigtermLeavingOnlySessionServices) {
    const std::string display = xvfbDisplay();
    ASSERT_FALSE(display.empty()) << "the Xvfb peer is not running";
    // Whatever the program leaves running comes to this process, and is
    // ended when the case is over.
    const LeftoverReaper reaper;
    ASSERT_TRUE(reaper.reaping());
    norvalis::app::testing::TemporaryDirectory directory{"norvalis-display"};
    const fs::path root = directory.path();
    for (const char* dir : {"home", "data", "config", "cache", "run"}) {
        fs::create_directory(root / dir);
        ::chmod((root / dir).c_str(), 0700);
    }
    norvalis::ffi::testing::VexilPlace vexil;
    vexil.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)}));

    const std::vector<std::string> arguments = {norvalis::support::testing::tree_path(VELMORA_NORVALIS_EXECUTABLE),
                                                "--vexil-cli-path",
                                                vexil.executable(),
                                                "--vexil-home",
                                                vexil.home(),
                                                "--vexil-launcher-pid",
                                                std::to_string(::getpid())};
    const std::vector<std::string> environment = {"HOME=" + (root / "home").string(),
                                                  "XDG_DATA_HOME=" + (root / "data").string(),
                                                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                                                  "XDG_CACHE_HOME=" + (root / "cache").string(),
                                                  "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                                  "PATH=/usr/bin:/bin",
                                                  "DISPLAY=" + display,
                                                  "QT_QPA_PLATFORM=xcb",
                                                  "QT_X11_NO_MITSHM=1"};
    {
        main::program_test::ChildProcess program(arguments, environment, root / "program");

        // The core's open asks the secret store for its key: by then the
        // session's services have been started.
        const fs::path log = root / "data" / "velmora-norvalis" / "Logs" / "velmora-norvalis.log";
        ASSERT_TRUE(norvalis::support::testing::eventually(
            [&] {
                const std::string text = norvalis::app::testing::readFile(log).value_or("");
                return text.find("=== Velmora Norvalis Session ") != std::string::npos &&
                       text.find("velmora-norvalis:startup:core-open") != std::string::npos;
            },
            60s, 50ms))
            << program.standardError() << "\nlog:\n"
            << norvalis::app::testing::readFile(log).value_or("") << "\nthreads:\n"
            << main::program_test::describeThreads(program.pid()) << "started:\n"
            << describeStarted(program.pid());
        EXPECT_FALSE(program.exitStatus()) << program.standardError();

        // The program is a client of the X server: Qt's client leader window
        // carries its class.
        EXPECT_TRUE(norvalis::support::testing::eventually(
            [&] {
                return commandOutput("xwininfo -root -tree -display " + display + " 2>/dev/null")
                           .find("velmora-norvalis") != std::string::npos;
            },
            10s, 50ms));

        std::set<pid_t> started = descendantsOf(program.pid());
        for (const pid_t pid : main::program_test::childrenOfThisProcess()) {
            if (pid != program.pid()) started.insert(pid);
        }
        for (const pid_t pid : started) {
            EXPECT_FALSE(blocksATerminationSignal(pid)) << main::program_test::describeProcesses({pid});
        }

        program.signal(SIGTERM);
        const auto exitStatus = program.waitForExit(20s);
        ASSERT_TRUE(exitStatus.has_value());
        ASSERT_TRUE(WIFEXITED(*exitStatus)) << *exitStatus;
        EXPECT_EQ(WEXITSTATUS(*exitStatus), 0) << program.standardError();
    }
}

// A policy that lets the panel keep every frame.
class AnyFrame final : public ports::OverlayPanelPolicy {
public:
    bool canBecomeKeyWindow() const override { return false; }
    bool canBecomeMainWindow() const override { return false; }
    ports::ScreenRect constrainFrame(ports::ScreenRect proposed,
                                     const std::optional<ports::ScreenDescription>&) const override {
        return proposed;
    }
};

TEST(DisplayModeX11, TheOverlayDesktopMakesPanelsAsRealWindowsOnTheScreen) {
    const std::string display = xvfbDisplay();
    ASSERT_FALSE(display.empty()) << "the Xvfb peer is not running";
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_X11_NO_MITSHM", "1", 1);
    static int argc = 1;
    static char name[] = "velmora-norvalis-display-test";
    static char* argv[] = {name, nullptr};
    auto opened = VelmoraNorvalisDisplay::open(argc, argv);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->shell()->hasApplication());

    const auto views = opened->views();
    ASSERT_TRUE(views.makeOverlayDesktop);
    ASSERT_TRUE(views.permissionsWindow);
    ASSERT_TRUE(views.storageRecoveryAlert);
    linux_clock::SystemClock clock;
    auto desktop = views.makeOverlayDesktop(clock, opened->main());
    ASSERT_FALSE(desktop.screens->screens().empty());

    AnyFrame policy;
    auto panel = desktop.windowServer->makePanel({ports::ScreenRect{100, 100, 200, 40}}, policy);
    panel->orderFrontRegardless();
    const auto pump = [] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] {
            pump();
            return desktop.windowServer->windowIsOnScreen(panel->windowNumber()) == ports::WindowOnScreen::onScreen;
        },
        5s, 20ms));
    panel->orderOut();
    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] {
            pump();
            return desktop.windowServer->windowIsOnScreen(panel->windowNumber()) == ports::WindowOnScreen::offScreen;
        },
        5s, 20ms));
    panel.reset();
    desktop = {};
    pump();
}

}  // namespace
}  // namespace norvalis::app::main
#endif
