/*
 * Checks the pure name functions on fixed texts, then the reader on real processes: this test
 * itself and a child that is killed. The start time of a process is known only to clock-tick
 * precision on top of a boot time in whole seconds, so launch dates are compared with a window and
 * not with one value.
 */
#include "norvalis/app/linux_proc/proc_application_metadata.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace norvalis::app::linux_proc::proc_metadata_test {

using namespace std::chrono_literals;

// Taken while the test executable starts up.
const auto processSeenAt = std::chrono::system_clock::now();

// Gives an empty string when the file can't be read, which appScopeIdentity answers with nullopt.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ApplicationIdentity, TableMapsLinuxNamesAndPassesOthersOn) {
    const std::pair<const char*, const char*> cases[] = {
        {"zoom", "us.zoom.xos"},
        {"us.zoom.Zoom", "us.zoom.xos"},
        {"ZoomLauncher", "us.zoom.xos"},
        {"firefox-esr", "org.mozilla.firefox"},
        {"teams-for-linux", "com.microsoft.teams"},
        {"msedge", "com.microsoft.edgemac"},
        {"webex", "Cisco-Systems.Spark"},
        {"com.slack.Slack", "com.tinyspeck.slackmacgap"},
        {"Zoom", "Zoom"},
        {"pacat", "pacat"},
        {"", ""},
    };
    // The capitalised "Zoom", an unknown name and the empty name must come back unchanged.
    for (const auto& [name, expected] : cases) EXPECT_EQ(mapApplicationIdentity(name), expected) << name;
}

TEST(ApplicationIdentity, ReadsAppScopesAndFlatpakInfo) {
    const std::pair<const char*, std::optional<std::string>> scopes[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.mozilla.firefox-1234.scope\n",
         "org.mozilla.firefox"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-us.zoom.Zoom-99.scope\n",
         "us.zoom.Zoom"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-slack@8f2a.service\n", "slack"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-teams\\x2dfor\\x2dlinux-77.scope\n",
         "teams-for-linux"},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"", std::nullopt},
    };
    // The cases cover a launcher prefix, a service instance, escaped dashes and cgroup texts that
    // hold no app unit.
    for (const auto& [text, expected] : scopes) EXPECT_EQ(appScopeIdentity(text), expected) << text;

    EXPECT_EQ(flatpakIdentity("[Application]\nname=us.zoom.Zoom\nruntime=x\n"), "us.zoom.Zoom");
    EXPECT_EQ(flatpakIdentity("[Runtime]\nname=org.freedesktop.Platform\n"), std::nullopt);
}

TEST(ProcApplicationMetadata, DescribesThisProcess) {
    auto reader = ProcApplicationMetadata::open(getpid());
    ASSERT_NE(reader, nullptr);
    // Depends on how the test was started: inside an app scope that name is expected, otherwise
    // the file name of the executable. This is the order the reader itself follows after the
    // Flatpak step.
    const auto expectedIdentity =
        appScopeIdentity(slurp("/proc/self/cgroup"))
            .value_or(executablePath(getpid()).value().substr(executablePath(getpid())->rfind('/') + 1));
    const auto snapshot = reader->snapshot();
    ASSERT_TRUE(std::holds_alternative<ports::MeetingApplicationRunning>(snapshot));
    const auto& application = std::get<ports::MeetingApplicationRunning>(snapshot).application;
    EXPECT_EQ(application.processIdentifier, getpid());
    EXPECT_EQ(application.bundleIdentifier, mapApplicationIdentity(expectedIdentity));
    EXPECT_EQ(application.bundleURL, std::nullopt);
    ASSERT_TRUE(application.launchDate);
    // The length of one clock tick, 10 ms at 100 ticks per second.
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / sysconf(_SC_CLK_TCK));
    EXPECT_LE(*application.launchDate, processSeenAt + tick);
    // Static initialisation runs soon after the process starts, so 30 seconds leaves ample room
    // for a slow machine.
    EXPECT_GE(*application.launchDate, processSeenAt - 30s);
    EXPECT_FALSE(reader->isTerminated());

    // A second reader has a pidfd of its own, so equality has to come from the pid and start ticks
    // and not from the object.
    auto again = ProcApplicationMetadata::open(getpid());
    EXPECT_TRUE(reader->isSameApplication(reader.get()));
    EXPECT_TRUE(reader->isSameApplication(again.get()));
    EXPECT_FALSE(reader->isSameApplication(nullptr));
}

// Follows one child from running to reaped and keeps the same reader throughout.
TEST(ProcApplicationMetadata, AnEndedChildIsTerminated) {
    pid_t child = 0;
    // Thirty seconds keep the child alive during the checks; it is killed long before that.
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    const auto after = std::chrono::system_clock::now();
    auto reader = ProcApplicationMetadata::open(child);
    ASSERT_NE(reader, nullptr);
    // A live reader for another process, to show that two running processes are not taken for one.
    auto self = ProcApplicationMetadata::open(getpid());
    EXPECT_FALSE(reader->isTerminated());
    EXPECT_FALSE(reader->isSameApplication(self.get()));
    const auto snapshot = reader->snapshot();
    ASSERT_TRUE(std::holds_alternative<ports::MeetingApplicationRunning>(snapshot));
    const auto& application = std::get<ports::MeetingApplicationRunning>(snapshot).application;
    EXPECT_EQ(application.bundleIdentifier, "sleep");
    // The child began between the two readings; the boot time is kept in
    // whole seconds, so the date may be up to a second early.
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / sysconf(_SC_CLK_TCK));
    ASSERT_TRUE(application.launchDate);
    EXPECT_LE(*application.launchDate, after + tick);
    EXPECT_GE(*application.launchDate, before - 1s - tick);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping frees the pid, so the reader now has nothing but its pidfd to tell that the child
    // ended.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(reader->isTerminated());
    EXPECT_EQ(reader->snapshot(), ports::MeetingApplicationMetadataSnapshot(ports::MeetingApplicationTerminated{}));
    // A new reader can't be opened for the reaped pid, while the old one still answers.
    EXPECT_EQ(ProcApplicationMetadata::open(child), nullptr);
}

}  // namespace norvalis::app::linux_proc::proc_metadata_test
