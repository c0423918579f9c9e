// How a recording a companion asked for ends, seen from outside the program:
// a termination signal during the start's consent countdown ends the program
// cleanly with no recording begun and no start admitted meanwhile; and once
// the user stopped a recording on the overlay and it is saved, the companion
// application that was in front when it began is asked to the front again.
// The peers are the recording road's: the double, PulseAudio, Xvfb and the
// D-Bus peer.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"
#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

std::string phaseIn(const JSON& message) {
    const JSON* state = stateIn(message);
    return state ? (*state)["recording"].value("phase", std::string()) : std::string();
}

// A process the desktop takes for the companion's host application: it
// lives in a root directory of its own whose ".flatpak-info" names the
// application, as a flatpak sandbox does, and does nothing else until it is
// killed. Without the rights to change its root (as root, or as the root of
// a user namespace of its own) there is no such process.
class SandboxedApplication {
public:
    SandboxedApplication(const fs::path& root, const std::string& identity) {
        fs::create_directories(root);
        std::ofstream(root / ".flatpak-info") << "[Application]\nname=" << identity << "\n";
        const std::string directory = root.string();
        const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1\n";
        const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1\n";
        const bool privileged = ::geteuid() == 0;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test has other threads.
            ::close(ready[0]);
            const auto writeFile = [](const char* path, std::string_view text) {
                const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
                const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (fd >= 0) ::close(fd);
                return done;
            };
            bool rooted = privileged ||
                          (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeFile("/proc/self/setgroups", "deny") &&
                           writeFile("/proc/self/uid_map", uidMap) && writeFile("/proc/self/gid_map", gidMap));
            rooted = rooted && ::chroot(directory.c_str()) == 0 && ::chdir("/") == 0;
            const char answer = rooted ? 'y' : 'n';
            (void)::write(ready[1], &answer, 1);
            ::close(ready[1]);
            if (!rooted) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 'n';
        if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) running_ = answer == 'y';
        ::close(ready[0]);
    }
    ~SandboxedApplication() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    SandboxedApplication(const SandboxedApplication&) = delete;
    SandboxedApplication& operator=(const SandboxedApplication&) = delete;

    bool running() const { return running_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// The overlay's Stop button while it records: the centre of its red square
// (250, 66, 62), the one area of that colour in the program's windows.
std::optional<std::pair<int, int>> stopButtonCentre(linux_workspace_testing::X11TestWindows& x11, pid_t program) {
    const auto near = [](std::uint32_t pixel, std::uint32_t wanted) {
        for (int shift : {16, 8, 0}) {
            const int a = int((pixel >> shift) & 0xff), b = int((wanted >> shift) & 0xff);
            if (a - b > 12 || b - a > 12) return false;
        }
        return true;
    };
    for (const auto& window : x11.mappedWindowsOf(program)) {
        const auto pixels = x11.pixels(window);
        if (pixels.size() != std::size_t(window.width) * window.height) continue;
        int left = int(window.width), right = -1, top = int(window.height), bottom = -1;
        for (std::uint32_t y = 0; y < window.height; ++y) {
            for (std::uint32_t x = 0; x < window.width; ++x) {
                if (!near(pixels[std::size_t(y) * window.width + x], 0xfa423eu)) continue;
                left = std::min(left, int(x));
                right = std::max(right, int(x));
                top = std::min(top, int(y));
                bottom = std::max(bottom, int(y));
            }
        }
        if (right - left >= 4 && bottom - top >= 4 && right - left <= 24 && bottom - top <= 24) {
            return std::pair{window.x + (left + right) / 2, window.y + (top + bottom) / 2};
        }
    }
    return std::nullopt;
}

class CompanionEndings : public ProgramFixture {};

// SIGTERM while a start's consent countdown runs: from then on no start is
// admitted, neither the counting one nor one asked for after the signal.
// The program ends with status 0, leaves nothing running, and the double
// never saw a recording.
TEST_F(CompanionEndings, NoStartIsAdmittedOnceATerminationSignalIsHeldAndTheProgramEndsCleanly) {
    startPeers();
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    grantPermissionsAndAwaitStart();
    ASSERT_FALSE(HasFatalFailure());

    const JSON start = request(++sequence, "recording.start", JSON::object());
    ASSERT_TRUE(companion->send(start));
    const auto counting = companion->readUntil([](const JSON& message) { return phaseIn(message) == "starting"; }, 60s);
    ASSERT_TRUE(counting.has_value()) << companion->transcript() << diagnostics();

    program->signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    const JSON again = request(++sequence, "recording.start", JSON::object());
    (void)companion->send(again);

    // Every answer to either start is a refusal, and no state says
    // recording; the program closes the connection on its way out.
    (void)companion->readUntil([](const JSON&) { return false; }, 30s);
    for (const auto& message : companion->seen) {
        EXPECT_FALSE(saysRecording(message)) << message.dump();
        const std::string id = message.value("id", std::string());
        if (id == start["id"] || id == again["id"]) {
            EXPECT_TRUE(message.contains("error")) << message.dump();
        }
    }

    const auto status = program->waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM\n" << diagnostics();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << diagnostics();
    companion.reset();
    expectNothingLeftButTheDouble();

    server->signal(SIGTERM);
    ASSERT_TRUE(server->waitForExit(30s).has_value());
    std::string sessions;
    for (const auto& line : server->remainingLines()) sessions += line + "\n";
    EXPECT_EQ(sessions, "") << "the double saw a recording";
}

// The companion application in front when a recording starts is asked to
// the front again (an activation request to the window manager, as a pager
// asks) once the user stopped the recording on the overlay and its saved
// confirmation went.
TEST_F(CompanionEndings, TheCompanionApplicationInFrontAtTheStartIsBroughtForwardOnceTheRecordingIsSaved) {
    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    SandboxedApplication host(root / "companion-host", "com.tavlin.vexil");
    if (!host.running()) GTEST_SKIP() << "no process can be given a root directory of its own here";
    const auto window = x11->createWindow(host.pid());
    x11->setClientList({window});
    x11->activate(window);

    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());
    // The user went elsewhere meanwhile, and stops the recording on the
    // overlay.
    x11->activate(0);
    x11->watchActivationRequests();
    ASSERT_TRUE(clickOnceShown(
        *x11, [&] { return stopButtonCentre(*x11, program->pid()); }, 30s))
        << "no Stop button on the overlay\n"
        << diagnostics();
    const auto idle = companion->readUntil(
        [](const JSON& message) {
            const std::string phase = phaseIn(message);
            return !phase.empty() && phase != "recording" && phase != "stopping";
        },
        60s);
    ASSERT_TRUE(idle.has_value()) << "the click did not stop the recording\n"
                                  << companion->transcript() << diagnostics();

    std::optional<std::pair<std::uint32_t, std::uint32_t>> asked;
    for (int wait = 0; wait < 12 && !asked; ++wait) asked = x11->nextActivationRequest();
    ASSERT_TRUE(asked.has_value()) << "no window was asked to the front\n" << diagnostics();
    EXPECT_EQ(asked->first, window);
    EXPECT_EQ(asked->second, 2u) << "not asked as a pager asks";
    x11->setClientList({});
    terminateProgram();
}

}  // namespace
}  // namespace norvalis::app::main