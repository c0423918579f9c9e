// The program's start-up as a user's machine meets it, from outside: a
// secret service that the session bus can start but that never comes up
// holds start-up, and the log says so while it lasts and how it ended, and
// start-up still comes to an end; a program killed while start-up is under
// way (its control socket listening, no descriptor published yet) leaves a
// socket directory in the runtime folder, which the next start removes.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "companion_client.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "program_home.hpp"

namespace norvalis::app::main::startup_test {
namespace {

namespace fs = std::filesystem;
using main::program_test::fileText;
using main::program_test::jsonFile;
using namespace std::chrono_literals;
using JSON = nlohmann::json;
using ProgramRun = main::program_test::ChildProcess;
using main::program_test::endedGracefully;
using main::program_test::endGracefully;
using main::program_test::logEntries;
using main::program_test::programEnds;

// Bounds for a program that hangs, never a measure of speed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s) {
    return norvalis::support::testing::eventually(condition, bound, 20ms);
}

// A session bus of the test's own on which org.freedesktop.secrets is
// activatable, but the program the bus starts for it never claims the name
// (it sleeps): a use of the secret service waits until its caller gives up.
class UnstartableSecretServiceBus {
public:
    explicit UnstartableSecretServiceBus(const fs::path& directory) : directory_(directory) {
        fs::create_directories(directory / "services");
        std::ofstream(directory / "services" / "org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c 'echo $$ > " << pidFile().string()
            << "; exec sleep 600'\n";
        // The session bus's own policy (as Debian's session.conf has it).
        std::ofstream(directory / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
            << (directory / "bus").string() << "</listen>\n  <servicedir>" << (directory / "services").string()
            << "</servicedir>\n  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
        bus_ = std::make_unique<ProgramRun>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (directory / "bus.conf").string(),
                                     "--nofork", "--nosyslog", "--print-address=1"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, directory / "dbus-daemon", ProgramRun::Output::read);
        const auto address = bus_->readLine(30s);
        EXPECT_TRUE(address && !address->empty()) << bus_->standardError();
        address_ = address.value_or("");
    }
    ~UnstartableSecretServiceBus() {
        // The service the bus started is nobody's child here: it ends by
        // its pid.
        const std::string pid = fileText(pidFile());
        if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        bus_->signal(SIGTERM);
        (void)bus_->waitForExit(20s);
    }
    const std::string& address() const { return address_; }

private:
    fs::path pidFile() const { return directory_ / "secrets.pid"; }

    fs::path directory_;
    std::unique_ptr<ProgramRun> bus_;
    std::string address_;
};

// The lines of the log for `event`, with their metadata, in order.
std::size_t lineOf(const std::string& log, const std::string& event) { return log.find("] " + event); }

std::optional<std::string> unavailableReason(const JSON& state, const std::string& part) {
    if (!state.contains("unavailable") || !state["unavailable"].is_array()) return std::nullopt;
    for (const auto& entry : state["unavailable"]) {
        if (entry.value("part", "") == part) return entry.value("reason", "");
    }
    return std::nullopt;
}

// The socket directories of this user in the runtime folder.
std::set<std::string> socketDirectories(const fs::path& runtime) {
    std::set<std::string> names;
    const std::string prefix = "velmora-norvalis-" + std::to_string(::geteuid()) + "-";
    for (const auto& entry : fs::directory_iterator(runtime)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.insert(name);
    }
    return names;
}

// The secret service that keeps the audio key is activatable on the session
// bus but never comes up: while start-up waits for it the log says what it
// waits for (before the descriptor appears and before the store's open is
// logged), the wait ends by itself, the log says how, and the companion
// state names the secret service among what the program could not reach.
TEST(StartUp, ASecretServiceThatNeverComesUpIsNamedWhileStartUpWaitsForIt) {
    main::program_test::ProgramHome place;
    UnstartableSecretServiceBus bus(place.root / "session-bus");
    ASSERT_FALSE(bus.address().empty());
    std::vector<std::string> environment = place.environment();
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    ProgramRun program(place.arguments(VELMORA_NORVALIS_EXECUTABLE), environment, place.root / "program");

    // While it happens: the line is there, the descriptor is not.
    ASSERT_TRUE(eventually([&] { return !logEntries(place.log(), "velmora-norvalis:startup:waiting").empty(); }))
        << fileText(place.log()) << program.standardError();
    EXPECT_FALSE(fs::exists(place.control() / "stream-descriptor.json")) << fileText(place.log());
    const JSON waiting = logEntries(place.log(), "velmora-norvalis:startup:waiting").front();
    const std::string waitedFor = waiting.value("for", "");
    EXPECT_NE(waitedFor.find("the secret service that keeps the audio key"), std::string::npos) << waiting.dump();
    EXPECT_NE(waitedFor.find("org.freedesktop.secrets"), std::string::npos) << waiting.dump();
    EXPECT_NE(waitedFor.find(bus.address()), std::string::npos) << waiting.dump();
    EXPECT_EQ(waiting.value("step", ""), "the recording store's open") << waiting.dump();

    // Bounded: start-up comes to an end, and says how the wait ended.
    std::optional<JSON> state;
    ASSERT_TRUE(eventually([&] {
        state = main::program_test::companionState(place.control());
        return state && unavailableReason(*state, "secret-service");
    })) << fileText(place.log())
        << program.standardError();
    EXPECT_NE(unavailableReason(*state, "secret-service")->find("did not come up"), std::string::npos) << state->dump();
    ASSERT_TRUE(eventually([&] { return !logEntries(place.log(), "velmora-norvalis:startup:waited").empty(); }))
        << fileText(place.log());
    const JSON waited = logEntries(place.log(), "velmora-norvalis:startup:waited").front();
    EXPECT_EQ(waited.value("for", ""), waitedFor) << waited.dump();
    EXPECT_EQ(waited.value("outcome", ""), "it did not come up") << waited.dump();
    EXPECT_FALSE(waited.value("seconds", "").empty()) << waited.dump();
    ASSERT_TRUE(eventually([&] {
        return fileText(place.log()).find("velmora-norvalis:startup:core-open") != std::string::npos;
    })) << fileText(place.log());
    const std::string log = fileText(place.log());
    EXPECT_LT(lineOf(log, "velmora-norvalis:startup:waiting"), lineOf(log, "velmora-norvalis:startup:waited")) << log;
    EXPECT_LT(lineOf(log, "velmora-norvalis:startup:waited"), lineOf(log, "velmora-norvalis:startup:core-open")) << log;

    endGracefully(program, place);
}

// Killed while start-up is under way (the control socket listens in the
// runtime folder, the start-up is held by a secret service that never comes
// up, no descriptor is published yet), the program leaves its socket
// directory behind. The next start removes it, and its own goes with its
// graceful end: nothing of the program stays in the runtime folder.
TEST(StartUp, ASocketDirectoryAKillDuringStartUpLeftIsRemovedByTheNextStart) {
    main::program_test::ProgramHome place;
    const fs::path runtime = place.root / "run";
    {
        UnstartableSecretServiceBus bus(place.root / "session-bus");
        ASSERT_FALSE(bus.address().empty());
        std::vector<std::string> environment = place.environment();
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
        ProgramRun killed(place.arguments(VELMORA_NORVALIS_EXECUTABLE), environment, place.root / "killed");
        ASSERT_TRUE(eventually([&] {
            for (const auto& name : socketDirectories(runtime)) {
                if (fs::exists(runtime / name / "control.sock")) return true;
            }
            return false;
        })) << fileText(place.log())
            << killed.standardError();
        ASSERT_FALSE(fs::exists(place.control() / "stream-descriptor.json")) << "start-up was over before the kill\n"
                                                                             << fileText(place.log());
        killed.signal(SIGKILL);
        const auto status = killed.waitForExit(programEnds);
        ASSERT_TRUE(status.has_value() && WIFSIGNALED(*status)) << status.value_or(-1);
    }
    const auto left = socketDirectories(runtime);
    ASSERT_EQ(left.size(), 1u) << "the kill left no socket directory to remove";

    ProgramRun next(place.arguments(VELMORA_NORVALIS_EXECUTABLE), place.environment(), place.root / "next");
    std::optional<JSON> descriptor;
    ASSERT_TRUE(eventually([&] {
        descriptor = jsonFile(place.control() / "stream-descriptor.json");
        return descriptor.has_value() && main::program_test::companionState(place.control()).has_value();
    })) << fileText(place.log())
        << next.standardError();
    const std::string endpoint = descriptor->value("endpoint", "");
    EXPECT_EQ(socketDirectories(runtime), std::set<std::string>{fs::path(endpoint).parent_path().filename().string()})
        << "left by the kill: " << *left.begin() << "\n"
        << fileText(place.log());
    EXPECT_FALSE(fs::exists(runtime / *left.begin()));
    EXPECT_TRUE(eventually([&] {
        return !logEntries(place.log(), "velmora-norvalis:startup:endpoint-leftovers-removed").empty();
    })) << fileText(place.log());

    endGracefully(next, place);
    EXPECT_TRUE(socketDirectories(runtime).empty()) << fileText(place.log());
}

}  // namespace
}  // namespace norvalis::app::main::startup_test
