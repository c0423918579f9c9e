// The program's display mode on the Xvfb peer's X server: the built program
// started with a display runs on Qt's event loop, writes its session header,
// connects to the X server and ends with status 0 on SIGTERM; and the views
// the display mode hands the delegate make the overlay's panels as real X11
// windows that reach the screen.

#include <gtest/gtest.h>

#if defined(NORVALIS_MAIN_WITH_DISPLAY)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_mode.hpp"
#include "norvalis/platform/system_clock.hpp"
#include "../child_process.hpp"
#include "norvalis/testing/eventually.hpp"
#include "norvalis/testing/temporary_directory.hpp"
#include "vexil_place.hpp"
#include "norvalis/testing/tree_path.hpp"

namespace norvalis::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the first line of the file the variable names, without its newline, or an empty string
// when the variable is unset or the file cannot be read. The tests assert on empty, so an absent
// peer fails them instead of skipping them.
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
    // The deleter closes an opened pipe on return and drops the command's exit status, so a failed
    // command shows only in its output. Reads go on until fread returns 0: 5000 bytes arrive as
    // 4096 and then 904.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    while (const auto read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), read);
    return output;
}

TEST(DisplayModeX11, TheProgramRunsOnTheDisplayAndEndsOnSigterm) {
    const std::string display = xvfbDisplay();
    ASSERT_FALSE(display.empty()) << "the Xvfb peer is not running";
    norvalis::testing::TemporaryDirectory directory{"norvalis-display"};
    const fs::path root = directory.path();
    // XDG_RUNTIME_DIR has to be private to its user; chmod sets 0700 whatever the umask left on
    // the new directory.
    for (const char* dir : {"home", "data", "config", "cache", "run"}) {
        fs::create_directory(root / dir);
        ::chmod((root / dir).c_str(), 0700);
    }
    norvalis::ffi::testing::VexilPlace vexil;
    vexil.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)}));

    const std::vector<std::string> arguments = {norvalis::testing::tree_path(VELMORA_NORVALIS_EXECUTABLE), "--vexil-cli-path", vexil.executable(),
                                                "--vexil-home", vexil.home(), "--vexil-launcher-pid",
                                                std::to_string(::getpid())};
    // A non-empty DISPLAY without --headless is what selects the display mode. QT_X11_NO_MITSHM
    // turns off shared-memory images, which need the client and the X server to share memory
    // segments.
    const std::vector<std::string> environment = {
        "HOME=" + (root / "home").string(),        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),    "PATH=/usr/bin:/bin",
        "DISPLAY=" + display,                            "QT_QPA_PLATFORM=xcb",
        "QT_X11_NO_MITSHM=1"};
    main_test::ChildProcess program(arguments, environment, root / "program");

    const fs::path log = root / "data" / "velmora-norvalis" / "Logs" / "velmora-norvalis.log";
    ASSERT_TRUE(norvalis::testing::eventually(
        [&] { return norvalis::testing::readFile(log).value_or("").find("=== Velmora Norvalis Session ") != std::string::npos; },
        30s, 20ms))
        << program.standardError();
    // No exit status yet means the program still runs, which rules out one that wrote its header
    // and then quit.
    EXPECT_FALSE(program.exitStatus()) << program.standardError();

    // The program is a client of the X server: Qt's client leader window
    // carries its class.
    EXPECT_TRUE(norvalis::testing::eventually(
        [&] {
            // Errors from xwininfo are thrown away, so a failed call reads as no match and is
            // tried again until the 10 seconds are up.
            return commandOutput("xwininfo -root -tree -display " + display + " 2>/dev/null").find("velmora-norvalis") !=
                   std::string::npos;
        },
        10s, 50ms));

    program.signal(SIGTERM);
    // Checks in turn that the program ended within 20 seconds, that it ended by exiting, and that
    // the code was 0. Death by SIGTERM's default action would fail WIFEXITED, so a pass shows the
    // program handled the signal itself.
    const auto exitStatus = program.waitForExit(20s);
    ASSERT_TRUE(exitStatus.has_value());
    ASSERT_TRUE(WIFEXITED(*exitStatus)) << *exitStatus;
    EXPECT_EQ(WEXITSTATUS(*exitStatus), 0) << program.standardError();
}

// A policy that lets the panel keep every frame.
class AnyFrame final : public ports::OverlayPanelPolicy {
public:
    bool canBecomeKeyWindow() const override { return false; }
    bool canBecomeMainWindow() const override { return false; }
    ports::ScreenRect constrainFrame(ports::ScreenRect proposed, const std::optional<ports::ScreenDescription>&) const override {
        return proposed;
    }
};

TEST(DisplayModeX11, TheOverlayDesktopMakesPanelsAsRealWindowsOnTheScreen) {
    const std::string display = xvfbDisplay();
    ASSERT_FALSE(display.empty()) << "the Xvfb peer is not running";
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_X11_NO_MITSHM", "1", 1);
    // Qt keeps referring to argc and argv for as long as the application object lives, so they are
    // static; name is an array because argv needs writable characters. The environment is set
    // first, since Qt picks its platform plugin when the application is created.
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
    platform::SystemClock clock;
    auto desktop = views.makeOverlayDesktop(clock, opened->main());
    ASSERT_FALSE(desktop.screens->screens().empty());

    AnyFrame policy;
    auto panel = desktop.windowServer->makePanel({ports::ScreenRect{100, 100, 200, 40}}, policy);
    panel->orderFrontRegardless();
    // No event loop runs in this test, so Qt's events move only when this is called. Showing and
    // hiding a window takes an exchange with the X server, which is why the checks below pump
    // before each look.
    const auto pump = [] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    EXPECT_TRUE(norvalis::testing::eventually(
        [&] {
            pump();
            return desktop.windowServer->windowIsOnScreen(panel->windowNumber()) == ports::WindowOnScreen::onScreen;
        },
        5s, 20ms));
    panel->orderOut();
    EXPECT_TRUE(norvalis::testing::eventually(
        [&] {
            pump();
            return desktop.windowServer->windowIsOnScreen(panel->windowNumber()) == ports::WindowOnScreen::offScreen;
        },
        5s, 20ms));
    // The panel goes before the desktop whose window server made it, and the last pump handles
    // what the teardown posted while the application still exists.
    panel.reset();
    desktop = {};
    pump();
}

}  // namespace
}  // namespace norvalis::app

#endif
