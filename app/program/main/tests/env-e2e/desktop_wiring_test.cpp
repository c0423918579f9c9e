// What the program does on a desktop beside recording for a companion, seen
// from outside its process: its control endpoint after a kill and after a
// clean end, logind's idle inhibitor while it records, a recording that
// follows the default microphone and stops when the lid closes, the start
// sound and the user's switch for it, the detected-meeting prompt of a
// meeting application in front and the reminder of a calendar event that
// starts soon, whose Record buttons start a recording, and whose menu of
// meeting actions joins the meeting only or takes notes only; a reminder
// presented at start-up that stays on the screen (with a window manager and
// without), the menu that Escape closes with the chevron pointing down again
// at once, and the overlay's Stop whose "saved" confirmation shows as the
// companion hears the recording saved.
// The peers are the ones of the recording's road (the double, PulseAudio,
// Xvfb) and the D-Bus peer's logind mock as the system bus; the meeting
// prompt's cases have a sound server of their own (PulseAudio or
// pipewire-pulse) and a window manager. The test drives logind's properties
// with busctl, the audio server with pactl, and the X server as a user would
// (a window in front, a click).

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"
#include "norvalis/app/testing/pulse_clients.hpp"
#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// A command's exit status and standard output (its error output joined).
struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) ran.out.append(buffer.data(), n);
    ran.status = ::pclose(pipe);
    return ran;
}

// logind's Manager on the D-Bus peer (python-dbusmock's template).
Ran logind(const std::string& arguments) { return run("busctl --system " + arguments); }

void setLogindFlag(const std::string& name, bool value) {
    const std::string word = value ? "true" : "false";
    // The template has neither property until one is added; adding it again
    // fails, and setting it then does the same.
    (void)logind(
        "call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.DBus.Mock AddProperty ssv "
        "org.freedesktop.login1.Manager " +
        name + " b " + word);
    const Ran set = logind(
        "set-property org.freedesktop.login1 /org/freedesktop/login1 "
        "org.freedesktop.login1.Manager " +
        name + " b " + word);
    ASSERT_EQ(set.status, 0) << set.out;
}

// The inhibitors logind holds, as busctl prints them.
std::string inhibitors() {
    return logind("call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager ListInhibitors")
        .out;
}

bool holdsOurIdleInhibitor(const std::string& listed) {
    return listed.find("\"idle\" \"Velmora Norvalis\"") != std::string::npos &&
           listed.find("\"block\"") != std::string::npos;
}

// The server's record streams: index, source index and owning process.
struct SourceOutput {
    int index = -1;
    int source = -1;
    int pid = 0;
};

std::vector<SourceOutput> sourceOutputs() {
    std::vector<SourceOutput> out;
    std::istringstream lines(run("pactl list source-outputs").out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (trimmed.starts_with("Source Output #")) {
            out.push_back({std::atoi(trimmed.c_str() + 15), -1, 0});
        } else if (!out.empty() && trimmed.starts_with("Source: ")) {
            out.back().source = std::atoi(trimmed.c_str() + 8);
        } else if (!out.empty() && trimmed.starts_with("application.process.id = \"")) {
            out.back().pid = std::atoi(trimmed.c_str() + 26);
        }
    }
    return out;
}

// A source's index, -1 when the server has none of that name.
int sourceIndex(const std::string& name) {
    std::istringstream lines(run("pactl list short sources").out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int index = -1;
        std::string named;
        if (words >> index >> named && named == name) return index;
    }
    return -1;
}

// The Record button's white group of the detected-meeting prompt or the
// calendar reminder: the one solid white area at least 20 points high in the
// program's overlay window, and the window it is in (screen pixels).
struct WhiteGroup {
    linux_workspace_testing::X11TestWindows::Frame window;
    int left = 0, right = 0, top = 0, bottom = 0;
};

std::optional<WhiteGroup> recordGroup(linux_workspace_testing::X11TestWindows& x11, pid_t program) {
    for (const auto& window : x11.mappedWindowsOf(program)) {
        const auto pixels = x11.pixels(window);
        if (pixels.size() != std::size_t(window.width) * window.height) continue;
        int left = -1, right = -1, top = 0, bottom = 0;
        std::uint32_t tallest = 0;
        for (std::uint32_t x = 0; x < window.width; ++x) {
            std::uint32_t run = 0, best = 0, bestEnd = 0;
            for (std::uint32_t y = 0; y < window.height; ++y) {
                run = pixels[std::size_t(y) * window.width + x] == 0xffffffu ? run + 1 : 0;
                if (run > best) {
                    best = run;
                    bestEnd = y;
                }
            }
            if (best < 20) continue;
            if (left < 0) left = int(x);
            right = int(x);
            // Top and bottom where the white is tallest, clear of the
            // rounded corners.
            if (best > tallest) {
                tallest = best;
                top = int(bestEnd + 1 - best);
                bottom = int(bestEnd);
            }
        }
        if (left >= 0 && right - left >= 40) {
            return WhiteGroup{window, window.x + left, window.x + right, window.y + top, window.y + bottom};
        }
    }
    return std::nullopt;
}

// Whether two looks at the record group saw it in the same place: a panel
// still sliding in moves away from under a click aimed at where it was.
bool sameGroup(const WhiteGroup& a, const WhiteGroup& b) {
    return a.window.window == b.window.window && a.window.x == b.window.x && a.window.y == b.window.y &&
           a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

// The program's windows on the screen that are not the one given.
std::optional<linux_workspace_testing::X11TestWindows::Frame> otherWindowOf(
    linux_workspace_testing::X11TestWindows& x11, pid_t program, std::uint32_t known) {
    for (const auto& window : x11.mappedWindowsOf(program)) {
        if (window.window != known) return window;
    }
    return std::nullopt;
}

// The dark pixels (the glyph) of a square of the screen, row by row: a
// hover or a press tints the button's white, never its black glyph.
std::vector<bool> darkPixels(linux_workspace_testing::X11TestWindows& x11, int left, int top, int size) {
    const linux_workspace_testing::X11TestWindows::Frame square{0, left, top, std::uint32_t(size), std::uint32_t(size)};
    std::vector<bool> dark;
    for (const auto pixel : x11.pixels(square)) {
        const int luminance = (int((pixel >> 16) & 0xff) + int((pixel >> 8) & 0xff) + int(pixel & 0xff)) / 3;
        dark.push_back(luminance < 100);
    }
    return dark;
}

// The centre of the recording pill's stop square (its red, 250 66 62) on the
// screen, when a window of the program shows one.
std::optional<std::pair<int, int>> stopSquare(linux_workspace_testing::X11TestWindows& x11, pid_t program) {
    for (const auto& window : x11.mappedWindowsOf(program)) {
        const auto pixels = x11.pixels(window);
        if (pixels.size() != std::size_t(window.width) * window.height) continue;
        int left = -1, right = -1, top = -1, bottom = -1;
        for (std::uint32_t y = 0; y < window.height; ++y) {
            for (std::uint32_t x = 0; x < window.width; ++x) {
                if (pixels[std::size_t(y) * window.width + x] != 0xfa423eu) continue;
                if (left < 0 || int(x) < left) left = int(x);
                right = std::max(right, int(x));
                if (top < 0) top = int(y);
                bottom = int(y);
            }
        }
        if (left >= 0 && right - left >= 4 && bottom - top >= 4) {
            return std::pair{window.x + (left + right) / 2, window.y + (top + bottom) / 2};
        }
    }
    return std::nullopt;
}

class DesktopWiring : public ProgramFixture {
protected:
    void TearDown() override {
        // The mock outlives the test: the lid is open again for the next one.
        setLogindFlag("LidClosed", false);
        ProgramFixture::TearDown();
    }

    // The program signed in, its permissions granted, showing the reminder
    // of the account's calendar event ten minutes ahead.
    void awaitTheCalendarReminder() {
        startPeersWithAnAccount(calendarPage(10min, "Weekly design review"));
        ASSERT_FALSE(HasFatalFailure());
        startProgramAndConnect("program");
        ASSERT_FALSE(HasFatalFailure());
        grantPermissionsAndAwaitStart();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(eventually(
            [&] {
                return logHas("calendar:reminder:transition", {{"phase", "presented"}});
            },
            120s))
            << "no reminder\n"
            << diagnostics();
    }

    // The signed-in account's scope, once the program's state names it
    // (within `bound`); empty when it does not.
    std::string accountScope(std::chrono::milliseconds bound = 90s) {
        std::string scope;
        eventually(
            [&] {
                const auto state = currentState();
                if (state && state->contains("accountScopeFingerprint") &&
                    (*state)["accountScopeFingerprint"].is_string()) {
                    scope = (*state)["accountScopeFingerprint"].get<std::string>();
                    return true;
                }
                return false;
            },
            bound, 500ms);
        return scope;
    }

    // The peers with the signed-in account the hosted service knows, whose
    // feature flags allow meeting detection and the automatic prompts; with
    // a calendar page, the account's calendar, reminded of an hour ahead.
    void startPeersWithAnAccount(const std::string& calendar = {}) {
        JSON automation{{"meeting_detection_enabled", true}, {"auto_record_popups_allowed", true}};
        if (!calendar.empty()) automation["calendar_reminder_lead_seconds"] = 3600;
        auto options = hostedAccount({{"velmora_norvalis_automation", automation}});
        if (HasFailure()) return;
        options.calendar = calendar;
        startPeers(options);
    }

    // The user switches the sound effects off through the companion's
    // settings request for the signed-in account.
    void turnSoundEffectsOff() {
        const std::string scope = accountScope();
        ASSERT_FALSE(scope.empty()) << "the program does not know the signed-in account\n" << diagnostics();
        const auto updated = call("settings.update",
                                  {{"accountScopeFingerprint", scope}, {"changes", {{"soundEffectsEnabled", false}}}});
        ASSERT_TRUE(updated && updated->contains("result")) << companion->transcript();
        const auto read = call("settings.get", {{"accountScopeFingerprint", scope}});
        ASSERT_TRUE(read && read->contains("result")) << companion->transcript();
        EXPECT_FALSE((*read)["result"]["values"].value("soundEffectsEnabled", true)) << read->dump();
    }

    // Clicks the Record button of the prompt or reminder the program shows,
    // once it shows one, and answers the session of the recording that
    // starts (empty when none does).
    std::string recordThroughTheOverlay(linux_workspace_testing::X11TestWindows& x11) {
        // Clicked once the button stands still.
        std::optional<WhiteGroup> group;
        const bool clicked = clickOnceShown(
            x11,
            [&]() -> std::optional<std::pair<int, int>> {
                const auto seen = recordGroup(x11, program->pid());
                const bool still = seen && group && sameGroup(*seen, *group);
                group = seen;
                if (!still) return std::nullopt;
                return std::pair{(group->left + group->right) / 2, (group->top + group->bottom) / 2};
            },
            60s);
        EXPECT_TRUE(clicked) << "no Record button on screen\n" << diagnostics();
        if (!clicked) return {};
        const auto recording = companion->readUntil([](const JSON& message) { return saysRecording(message); }, 60s);
        EXPECT_TRUE(recording.has_value()) << companion->transcript() << diagnostics();
        return recording ? sessionIn(*recording) : std::string();
    }

    // Stops the recording of `session` and waits for its saved answer.
    void stopRecording(const std::string& session) {
        const auto stopped = call("recording.stop", {{"expectedSessionId", session}});
        ASSERT_TRUE(stopped && stopped->contains("result")) << companion->transcript() << diagnostics();
    }

    // Waits until the state offers a start again (the previous recording
    // saved, the service idle).
    void waitUntilStartable() {
        JSON offered;
        const bool ready = eventually(
            [&] {
                const auto state = currentState();
                if (!state) return false;
                offered = (*state)["recording"];
                return offered["controls"]["start"].value("enabled", false);
            },
            90s, 500ms);
        ASSERT_TRUE(ready) << offered.dump() << "\n" << diagnostics();
    }

    // Starts a companion recording once the state offers it; its session.
    std::string startCompanionRecording() {
        waitUntilStartable();
        if (HasFatalFailure()) return {};
        const JSON start = request(++sequence, "recording.start", JSON::object());
        EXPECT_TRUE(companion->send(start));
        const auto recording = companion->readUntil(
            [&](const JSON& message) {
                return saysRecording(message) ||
                       (message.value("id", std::string()) == start["id"] && message.contains("error"));
            },
            90s);
        EXPECT_TRUE(recording && saysRecording(*recording)) << companion->transcript() << diagnostics();
        return recording ? sessionIn(*recording) : std::string();
    }
};

// A program killed outright leaves its descriptor and socket; the next start
// removes both (and the socket's directory), and a clean end leaves nothing
// of its endpoint in the runtime directory. The start-up that came up tells
// the bootstrap-recovery budget so.
TEST_F(DesktopWiring, AKilledProgramsEndpointGoesAtTheNextStartAndACleanEndLeavesNone) {
    startPeers();
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    const auto descriptor = jsonFile(control() / "stream-descriptor.json");
    ASSERT_TRUE(descriptor.has_value());
    const fs::path endpoint = descriptor->value("endpoint", "");
    ASSERT_TRUE(fs::exists(endpoint)) << descriptor->dump();
    EXPECT_EQ(endpoint.parent_path().parent_path(), root / "run") << descriptor->dump();
    EXPECT_TRUE(eventually([&] { return fs::exists(control() / "bootstrap-recovery.json"); }, 90s))
        << "the capture service came up, the restart budget was not told\n"
        << diagnostics();

    companion.reset();
    program->signal(SIGKILL);
    ASSERT_TRUE(program->waitForExit(30s).has_value());
    ASSERT_TRUE(fs::exists(endpoint)) << "a killed program cannot remove its socket";

    startProgramAndConnect("program-again");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(fs::exists(endpoint)) << "the earlier socket stays";
    EXPECT_FALSE(fs::exists(endpoint.parent_path())) << "the earlier socket's directory stays";

    terminateProgram();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(fs::exists(control() / "stream-descriptor.json"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root / "run")) {
        if (entry.path().filename().string().starts_with("velmora-norvalis")) left.push_back(entry.path());
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

// While it records, the program holds logind's idle inhibitor; a change of
// the default microphone restarts the microphone on the new default; a lid
// closed with no awake external display stops the recording, and the
// inhibitor goes with it.
TEST_F(DesktopWiring, ARecordingHoldsTheIdleInhibitorFollowsTheDefaultMicrophoneAndStopsWhenTheLidCloses) {
    setLogindFlag("LidClosed", false);
    setLogindFlag("Docked", false);
    ASSERT_FALSE(HasFatalFailure());
    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([] { return holdsOurIdleInhibitor(inhibitors()); }, 30s)) << inhibitors();

    // Another source becomes the default: the recording's microphone opens
    // a new stream on it (the server alone would only move the old one).
    const int microphone = sourceIndex("nv_mic");
    ASSERT_GE(microphone, 0);
    std::set<int> before;
    for (const auto& output : sourceOutputs()) {
        if (output.pid == program->pid() && output.source == microphone) before.insert(output.index);
    }
    ASSERT_FALSE(before.empty()) << run("pactl list source-outputs").out;
    const Ran loaded =
        run("pactl load-module module-null-sink sink_name=nv_route_alt rate=48000 channels=1 "
            "sink_properties=device.description=nv_route_alt");
    ASSERT_EQ(loaded.status, 0) << loaded.out;
    std::string module = loaded.out;
    module.erase(std::remove(module.begin(), module.end(), '\n'), module.end());
    const int alternative = sourceIndex("nv_route_alt.monitor");
    const Ran changed = run("pactl set-default-source nv_route_alt.monitor");
    EXPECT_EQ(changed.status, 0) << changed.out;
    const bool followed = eventually(
        [&] {
            for (const auto& output : sourceOutputs()) {
                if (output.pid == program->pid() && output.source == alternative && !before.contains(output.index)) {
                    return true;
                }
            }
            return false;
        },
        20s);
    const std::string streams = run("pactl list source-outputs").out;
    (void)run("pactl set-default-source nv_mic");
    (void)run("pactl unload-module " + module);
    EXPECT_TRUE(followed) << streams << diagnostics();

    // The lid closes: the companion, still connected, hears the recording
    // saved and reads the stopped state.
    setLogindFlag("LidClosed", true);
    const auto completed = companion->readUntil(
        [](const JSON& message) { return message.value("method", std::string()) == "recording.completed"; }, 60s);
    ASSERT_TRUE(completed.has_value()) << companion->transcript() << diagnostics();
    EXPECT_EQ((*completed)["params"], (JSON{{"outcome", "saved"}, {"sessionId", session}})) << completed->dump();
    const auto state = currentState();
    ASSERT_TRUE(state.has_value()) << "the companion's connection did not stay\n" << diagnostics();
    EXPECT_NE((*state)["recording"].value("phase", std::string()), "recording") << state->dump();
    EXPECT_TRUE(eventually([] { return !holdsOurIdleInhibitor(inhibitors()); }, 60s)) << inhibitors();
    setLogindFlag("LidClosed", false);
    terminateProgram();
}

// The start of a recording plays its sound into the default sink; once a
// companion turned the sound effects off, the next start is silent.
TEST_F(DesktopWiring, TheStartSoundPlaysUntilACompanionTurnsTheSoundEffectsOff) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    startPeersWithAnAccount();
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    for (const char* kind : {"microphone", "systemAudio"}) {
        const auto answer = call("permissions.request", {{"kind", kind}});
        ASSERT_TRUE(answer && answer->contains("result")) << kind << "\n" << companion->transcript();
    }
    // Every stream that starts playing on the server, from now on.
    auto events = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/stdbuf", "-oL", "/usr/bin/pactl", "subscribe"},
        programEnvironment(origin, ca, sessionBusAddress), root / "subscribe", Child::Output::read);
    const auto playedSince = [&events](std::size_t& seen) {
        std::size_t played = 0;
        while (const auto line = events->readLine(200ms)) {
            ++seen;
            if (line->find("'new' on sink-input") != std::string::npos) ++played;
        }
        return played;
    };
    std::size_t seen = 0;

    const std::string first = startCompanionRecording();
    ASSERT_FALSE(first.empty());
    std::size_t played = 0;
    EXPECT_TRUE(eventually(
        [&] {
            played += playedSince(seen);
            return played > 0;
        },
        20s))
        << "no start sound";
    stopRecording(first);
    ASSERT_FALSE(HasFatalFailure());

    turnSoundEffectsOff();
    ASSERT_FALSE(HasFatalFailure());
    // Whatever the stop played is behind us.
    std::this_thread::sleep_for(3s);
    (void)playedSince(seen);

    const std::string second = startCompanionRecording();
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(holds_for([&] { return playedSince(seen) == 0; }, 5s)) << "a sound played with the sound effects off";
    stopRecording(second);
    events->signal(SIGTERM);
    terminateProgram();
}

// A meeting application in front, on each sound server a desktop runs: the
// user's set-up of a private server (PulseAudio, or pipewire-pulse with the
// same devices: a null sink as the default sink, a remap source of another
// null sink's monitor as the default source, a loopback that is a module's
// stream and no client's), with a connection on it that names no process
// (as a client a module made, or one stuck connecting, does); a window
// manager (openbox) on the display; the hosted service serving the feature
// flags as it does, under the vendor's keys; and the meeting application: an
// X11 client whose executable is "zoom", which maps a window of its own,
// asks the window manager to make it active and, a few seconds later,
// records from the default source with libpulse. The program prompts
// ("presented" in its log, the prompt's Record button on the screen)
// without its observation of the application staying degraded by the
// connection, and a click on Record starts a recording through the consent
// countdown.
struct SoundServerCase {
    const char* name;
    testing::PrivatePulseDaemon::Server server;
    friend void PrintTo(const SoundServerCase& c, std::ostream* out) { *out << c.name; }
};

class MeetingPromptWiring : public DesktopWiring, public ::testing::WithParamInterface<SoundServerCase> {
protected:
    // The window manager on the test's display, once it manages the screen.
    void startWindowManager(linux_workspace_testing::X11TestWindows& x11) {
        windowManager = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/openbox"},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(), "DISPLAY=" + display},
            root / "openbox", Child::Output::file);
        ASSERT_TRUE(eventually([&] { return x11.windowManagerRuns(); }, 30s)) << fileText(root / "openbox.err");
    }
    void stopWindowManager() {
        if (!windowManager) return;
        windowManager->signal(SIGTERM);
        EXPECT_TRUE(windowManager->waitForExit(30s).has_value());
        windowManager.reset();
    }
    void TearDown() override {
        stopWindowManager();
        DesktopWiring::TearDown();
    }

    // A connection to the sound server that never says who it is: the
    // server lists it as a client without a process id while it stays.
    struct Connection {
        int fd = -1;
        ~Connection() {
            if (fd >= 0) ::close(fd);
        }
    };
    static int connectNamingNoProcess() {
        const char* server = std::getenv("PULSE_SERVER");
        if (server == nullptr || std::string_view(server).substr(0, 5) != "unix:") return -1;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server + 5);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Whether the meeting detection's last word on its observation of the
    // application is an issue it has not recovered from.
    bool observationDegraded() const {
        static const std::set<std::string> issues{"topology-unavailable",       "catalog-unavailable",
                                                  "attribution-unavailable",    "process-limit-exceeded",
                                                  "input-listener-unavailable", "input-unavailable"};
        bool degraded = false;
        for (const auto& entry : logEntries("meeting-detection:transition")) {
            const std::string phase = entry.value("phase", "");
            if (issues.contains(phase)) degraded = true;
            if (phase == "observation-recovered") degraded = false;
        }
        return degraded;
    }

    std::unique_ptr<Child> windowManager;
};

TEST_P(MeetingPromptWiring, AMeetingApplicationInFrontIsPromptedAndItsRecordButtonStartsARecording) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    testing::PrivatePulseDaemon soundServer(GetParam().server);
    ASSERT_TRUE(soundServer.started());
    const Connection namingNoProcess{connectNamingNoProcess()};
    ASSERT_GE(namingNoProcess.fd, 0);
    startWindowManager(*x11);
    ASSERT_FALSE(HasFatalFailure());

    auto options = hostedAccount({});
    if (HasFailure()) return;
    options.bootstrap = hostedBootstrapReply(
        {{"velmora_norvalis_automation", {{"meeting_detection_enabled", true}, {"auto_record_popups_allowed", true}}}});
    startPeers(options);
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    requestPermissions();
    ASSERT_FALSE(HasFatalFailure());
    waitUntilStartable();
    ASSERT_FALSE(HasFatalFailure());
    // Detection prompts only for a signed-in account whose feature flags
    // allow it.
    const std::string scope = accountScope();
    ASSERT_FALSE(scope.empty()) << "the program does not know the signed-in account\n" << diagnostics();
    JSON settings;
    EXPECT_TRUE(eventually(
        [&] {
            const auto read = call("settings.get", {{"accountScopeFingerprint", scope}});
            if (read && read->contains("result")) settings = (*read)["result"];
            return settings["availability"].value("meetingDetection", false);
        },
        60s, 500ms))
        << settings.dump() << "\n"
        << diagnostics();

    // The meeting application, its executable named as the real one; the
    // user joins the call's audio a few seconds after its window came to
    // the front, while the program already follows it.
    fs::create_directory(root / "meeting");
    const fs::path zoom = root / "meeting" / "zoom";
    fs::copy_file(norvalis::support::testing::tree_path(MEETING_APPLICATION_STAND_IN), zoom);
    Child meeting({zoom.string(), "--join-audio-after", "6000"}, programEnvironment(origin, ca, sessionBusAddress),
                  root / "zoom", Child::Output::read);
    const auto shown = meeting.readLine(60s);
    ASSERT_TRUE(shown && shown->starts_with("window ")) << shown.value_or("") << fileText(root / "zoom.err");
    const auto window = std::uint32_t(std::stoul(shown->substr(7)));
    EXPECT_TRUE(eventually([&] { return x11->activeWindow() == window; }, 30s))
        << "the window manager did not make the meeting's window active";
    const auto recording = meeting.readLine(90s);
    ASSERT_EQ(recording.value_or(""), "recording") << fileText(root / "zoom.err");

    const std::string session = recordThroughTheOverlay(*x11);
    EXPECT_TRUE(logHas("meeting-detection:transition", {{"phase", "presented"}})) << diagnostics();
    // A client that comes and goes may leave an object that cannot be
    // described for a moment; the connection that names no process must not
    // hold the observation degraded.
    EXPECT_TRUE(eventually([&] { return !observationDegraded(); }, 30s)) << diagnostics();
    EXPECT_FALSE(logHas("meeting-detection:transition", {{"phase", "recovery-exhausted"}})) << diagnostics();
    if (!session.empty()) stopRecording(session);
    meeting.signal(SIGTERM);
    EXPECT_TRUE(meeting.waitForExit(30s).has_value());
    terminateProgram();
}

using SoundServer = testing::PrivatePulseDaemon::Server;
INSTANTIATE_TEST_SUITE_P(SoundServers, MeetingPromptWiring,
                         ::testing::Values(SoundServerCase{"PulseAudio", SoundServer::pulseAudio},
                                           SoundServerCase{"PipeWirePulse", SoundServer::pipeWirePulse}),
                         [](const auto& info) { return std::string(info.param.name); });

// A calendar event of the signed-in account starts soon: the program shows
// its reminder, and a click on the reminder's Record button starts a
// recording through the consent countdown.
TEST_F(DesktopWiring, ACalendarRemindersRecordButtonStartsARecording) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    awaitTheCalendarReminder();
    ASSERT_FALSE(HasFatalFailure());
    const std::string session = recordThroughTheOverlay(*x11);
    EXPECT_TRUE(eventually(
        [&] {
            return logHas("calendar:reminder:transition", {{"phase", "recordingStarted"}});
        },
        30s))
        << diagnostics();
    if (!session.empty()) stopRecording(session);
    terminateProgram();
}

// The reminder of a calendar event with a meeting link: its chevron, clicked
// on the screen, opens the menu of meeting actions in a window of its own
// below the reminder, and the menu's rows act as they say, seen from
// outside the program: "Join" opens the meeting's link (the desktop's
// `xdg-open`, here one that writes down what it was given) and starts no
// recording; "Take notes" starts a recording and opens no link.
struct ReminderMenuCase {
    const char* name;
    int row;  // 0: join only, 1: take notes only
    bool opensLink;
    bool records;
};

class ReminderMenuWiring : public DesktopWiring, public ::testing::WithParamInterface<ReminderMenuCase> {};

TEST_P(ReminderMenuWiring, TheRemindersMenuRowActsFromTheScreen) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    const auto& c = GetParam();
    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    programsFirst = root / "programs";
    fs::create_directory(programsFirst);
    const fs::path opened = root / "opened-links";
    {
        std::ofstream script(programsFirst / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(programsFirst / "xdg-open", fs::perms::owner_all);
    awaitTheCalendarReminder();
    ASSERT_FALSE(HasFatalFailure());

    // The chevron is the right end of the reminder's white record group,
    // clicked once the group stands still: on a busy machine the panel may
    // still be sliding in when it is first drawn, and a click where it was
    // a moment ago opens nothing.
    std::optional<WhiteGroup> group;
    const bool chevronClicked = clickOnceShown(
        *x11,
        [&]() -> std::optional<std::pair<int, int>> {
            const auto seen = recordGroup(*x11, program->pid());
            const bool still = seen && group && sameGroup(*seen, *group);
            group = seen;
            if (!still) return std::nullopt;
            return std::pair{group->right - 12, (group->top + group->bottom) / 2};
        },
        60s);
    ASSERT_TRUE(chevronClicked) << "no reminder with a chevron on screen\n" << diagnostics();

    // The menu: a window of the program's own hanging 4 below the record
    // group; its rows are 30 high, 2 apart, inside a margin of 4.
    std::optional<linux_workspace_testing::X11TestWindows::Frame> menu;
    ASSERT_TRUE(eventually(
        [&] {
            menu = otherWindowOf(*x11, program->pid(), group->window.window);
            return menu.has_value();
        },
        30s))
        << "no menu opened\n"
        << diagnostics();
    EXPECT_GT(menu->y, group->bottom + 1);
    EXPECT_LE(menu->y, group->bottom + 6);
    // Right edges meet (the group's rounded corners take a few columns off
    // its measured white).
    EXPECT_NEAR(menu->x + int(menu->width), group->right + 1, 4);
    const int rowCentre = menu->y + 4 + c.row * 32 + 15;
    // Clicked once it shows: white, with the two rows' labels drawn on it.
    const auto drawn = [&] {
        const auto pixels = x11->pixels(*menu);
        std::size_t white = 0, other = 0;
        for (const auto pixel : pixels) (pixel == 0xffffffu ? white : other) += 1;
        return white > pixels.size() / 2 && other > 0;
    };
    ASSERT_TRUE(eventually(drawn, 30s)) << "the menu is not drawn\n" << diagnostics();
    ASSERT_TRUE(x11->click(menu->x + int(menu->width) / 2, rowCentre));

    std::string session;
    if (c.records) {
        const auto recording = companion->readUntil([](const JSON& message) { return saysRecording(message); }, 60s);
        ASSERT_TRUE(recording.has_value()) << companion->transcript() << diagnostics();
        session = sessionIn(*recording);
    }
    if (c.opensLink) {
        EXPECT_TRUE(eventually([&] { return fileText(opened) == "https://meet.example.com/abc-defg-hij\n"; }, 30s))
            << fileText(opened) << diagnostics();
        // The menu closed with the reminder, and nothing records.
        EXPECT_TRUE(eventually([&] { return !otherWindowOf(*x11, program->pid(), 0).has_value(); }, 30s))
            << diagnostics();
        const auto state = currentState();
        ASSERT_TRUE(state.has_value());
        EXPECT_FALSE(saysRecording(JSON{{"result", *state}})) << state->dump();
    } else {
        EXPECT_FALSE(fs::exists(opened)) << fileText(opened);
    }
    if (!session.empty()) stopRecording(session);
    terminateProgram();
}

INSTANTIATE_TEST_SUITE_P(Rows, ReminderMenuWiring,
                         ::testing::Values(ReminderMenuCase{"JoinOnly", 0, true, false},
                                           ReminderMenuCase{"TakeNotesOnly", 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reminder presented while the program starts up stays on the screen: the
// feature flags' account reaches prompt arbitration a moment after the
// reminder went up, and that change of account must not take it down until
// it next changes by itself (the meeting's start, or the next minute of its
// countdown). With a window manager (openbox) and without one.
struct StartUpReminderCase {
    const char* name;
    bool windowManager;
};

class StartUpReminderWiring : public DesktopWiring, public ::testing::WithParamInterface<StartUpReminderCase> {
protected:
    void TearDown() override {
        if (windowManager) {
            windowManager->signal(SIGTERM);
            (void)windowManager->waitForExit(20s);
        }
        DesktopWiring::TearDown();
    }
    std::unique_ptr<Child> windowManager;
};

TEST_P(StartUpReminderWiring, AReminderPresentedAtStartUpStaysOnTheScreen) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    if (GetParam().windowManager) {
        ASSERT_TRUE(fs::exists("/usr/bin/openbox")) << "openbox is a test peer: scripts/install-deps.sh installs it";
        windowManager = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display, "HOME=" + (root / "home").string()},
            root / "openbox", Child::Output::file);
        ASSERT_TRUE(eventually([&] { return x11->windowManagerRuns(); }, 30s)) << windowManager->standardError();
    } else {
        ASSERT_FALSE(x11->windowManagerRuns()) << "the X server of the test already has a window manager";
    }
    awaitTheCalendarReminder();
    ASSERT_FALSE(HasFatalFailure());
    std::optional<WhiteGroup> group;
    ASSERT_TRUE(eventually(
        [&] {
            group = recordGroup(*x11, program->pid());
            return group.has_value();
        },
        60s))
        << "the reminder is not on the screen\n"
        << diagnostics();

    // Its countdown moves at the next whole minute at the earliest: until
    // then nothing the user did or the meeting does may take it down.
    std::string gone;
    const bool stays = holds_for(
        [&] {
            if (x11->mappedWindowsOf(program->pid()).empty()) {
                gone = "the reminder left the screen";
                return false;
            }
            return true;
        },
        20s);
    EXPECT_TRUE(stays) << gone << "\n" << diagnostics();
    EXPECT_TRUE(logHas("calendar:reminder:transition", {{"phase", "presented"}}));
    if (windowManager) EXPECT_FALSE(windowManager->waitForExit(0ms).has_value()) << windowManager->standardError();
    terminateProgram();
}

INSTANTIATE_TEST_SUITE_P(Desktops, StartUpReminderWiring,
                         ::testing::Values(StartUpReminderCase{"WithoutAWindowManager", false},
                                           StartUpReminderCase{"WithOpenbox", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Escape closes the reminder's menu, and the chevron, still under the
// pointer, points down again at once: the user need not move the pointer
// away for it to show that the menu is closed.
TEST_F(DesktopWiring, EscapeClosesTheRemindersMenuAndItsChevronPointsDownAtOnce) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    awaitTheCalendarReminder();
    ASSERT_FALSE(HasFatalFailure());

    // The chevron: the right 26 pixels of the record group, once it stands
    // still; its glyph as drawn while the menu is closed.
    std::optional<WhiteGroup> group;
    ASSERT_TRUE(eventually(
        [&] {
            const auto seen = recordGroup(*x11, program->pid());
            const bool still = seen && group && sameGroup(*seen, *group);
            group = seen;
            return still;
        },
        60s))
        << "no reminder with a chevron on screen\n"
        << diagnostics();
    const int chevronLeft = group->right - 25;
    const int size = std::min(26, group->bottom - group->top + 1);
    const auto glyph = [&] { return darkPixels(*x11, chevronLeft, group->top, size); };
    const auto closed = glyph();
    ASSERT_TRUE(std::count(closed.begin(), closed.end(), true) > 0) << "no chevron drawn";

    ASSERT_TRUE(x11->click(group->right - 12, (group->top + group->bottom) / 2));
    std::optional<linux_workspace_testing::X11TestWindows::Frame> menu;
    ASSERT_TRUE(eventually(
        [&] {
            menu = otherWindowOf(*x11, program->pid(), group->window.window);
            return menu.has_value();
        },
        30s))
        << "no menu opened\n"
        << diagnostics();
    ASSERT_TRUE(eventually([&] { return glyph() != closed; }, 30s)) << "the chevron did not turn up\n" << diagnostics();
    // The user reads the menu first: the reminder stands still on the
    // screen (the chevron's press and hover have run their course) for a
    // second before Escape.
    ASSERT_TRUE(eventually(
        [&] {
            const auto shown = x11->pixels(group->window);
            return holds_for([&] { return x11->pixels(group->window) == shown; }, 1s);
        },
        30s))
        << "the reminder never stood still\n"
        << diagnostics();

    // Escape, with the pointer left on the chevron.
    ASSERT_TRUE(x11->typeKey(0xff1b));
    EXPECT_TRUE(eventually([&] { return !otherWindowOf(*x11, program->pid(), group->window.window).has_value(); }, 30s))
        << "Escape left the menu open\n"
        << diagnostics();
    EXPECT_TRUE(eventually([&] { return glyph() == closed; }, 30s))
        << (otherWindowOf(*x11, program->pid(), 0) ? "the chevron still points up under the pointer"
                                                   : "the reminder left the screen")
        << "\n"
        << diagnostics();
    terminateProgram();
}

// The overlay's Stop of a companion's recording: the recording is saved, the
// companion hears it as saved, and the overlay says so too: its "saved"
// confirmation comes between the stop and the idle pill, on the screen,
// until it ends by itself.
TEST_F(DesktopWiring, TheOverlaysStopShowsTheSavedConfirmationTheCompanionHearsToo) {
    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());
    // Some audio first: a recording of nothing is not confirmed as saved.
    ASSERT_TRUE(eventually(
        [&] {
            const auto state = currentState();
            return state && (*state)["recording"].value("phase", std::string()) == "recording" &&
                   stopSquare(*x11, program->pid()).has_value();
        },
        60s, 500ms))
        << diagnostics();
    std::this_thread::sleep_for(2s);
    const bool clicked = clickOnceShown(
        *x11, [&] { return stopSquare(*x11, program->pid()); }, 30s);
    ASSERT_TRUE(clicked) << "no Stop on the pill\n" << diagnostics();

    const auto completed = companion->readUntil(
        [](const JSON& message) { return message.value("method", std::string()) == "recording.completed"; }, 60s);
    ASSERT_TRUE(completed.has_value()) << companion->transcript() << diagnostics();
    EXPECT_EQ((*completed)["params"], (JSON{{"outcome", "saved"}, {"sessionId", session}})) << completed->dump();

    // The confirmation is on the screen while it lasts, and ends by itself.
    bool seenSaved = false;
    const bool ended = eventually(
        [&] {
            if (logHas("velmora-norvalis-overlay:transition", {{"phase", "saved"}}) &&
                !logHas("velmora-norvalis-overlay:dismissed", {{"phase", "saved"}}) &&
                !x11->mappedWindowsOf(program->pid()).empty()) {
                seenSaved = true;
            }
            return logHas("velmora-norvalis-overlay:dismissed",
                          {{"phase", "saved"}, {"reason", "confirmation-complete"}});
        },
        60s);
    EXPECT_TRUE(ended) << "no saved confirmation ran its course\n" << diagnostics();
    EXPECT_TRUE(seenSaved) << "the saved confirmation was not on the screen\n" << diagnostics();
    std::vector<std::string> phases;
    for (const auto& entry : logEntries("velmora-norvalis-overlay:transition"))
        phases.push_back(entry.value("phase", ""));
    const auto stopping = std::find(phases.begin(), phases.end(), "stopping");
    ASSERT_NE(stopping, phases.end()) << diagnostics();
    EXPECT_EQ(std::vector<std::string>(stopping, phases.end()), (std::vector<std::string>{"stopping", "saved", "idle"}))
        << diagnostics();
    terminateProgram();
}

}  // namespace
}  // namespace norvalis::app::main