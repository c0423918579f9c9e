// What the system-audio helper is given of the program's environment, read
// from outside while it records: the program runs with a crash-report
// address that carries its key and with other variables of its own, and the
// helper the recording started holds only what it reads (the sound server's
// variables, the user's folders) and nothing else of the program's.

#include <map>
#include <sstream>
#include <string>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// A process's environment as /proc shows it.
std::map<std::string, std::string> environmentOf(pid_t pid) {
    std::map<std::string, std::string> out;
    const std::string text = fileText("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream entries(text);
    for (std::string entry; std::getline(entries, entry, '\0');) {
        const auto equals = entry.find('=');
        if (equals != std::string::npos) out[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return out;
}

class HelperEnvironment : public ProgramFixture {};

TEST_F(HelperEnvironment, TheRecordingHelperHoldsOnlyTheVariablesItReads) {
    const std::string crashAddress = "https://e2e-crash-key@127.0.0.1:9/4242";
    extraEnvironment = {"VELMORA_NORVALIS_CRASH_REPORT_DSN=" + crashAddress, "E2E_UNRELATED_SECRET=e2e-other-secret"};
    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());

    std::optional<pid_t> helper;
    ASSERT_TRUE(eventually([&] { return (helper = helperOf(program->pid())).has_value(); }, 60s)) << diagnostics();
    const auto seen = environmentOf(*helper);
    const auto programs = environmentOf(program->pid());
    ASSERT_EQ(programs.count("VELMORA_NORVALIS_CRASH_REPORT_DSN"), 1u);

    std::string names;
    for (const auto& [name, value] : seen) {
        names += name + " ";
        EXPECT_EQ(value.find("e2e-crash-key"), std::string::npos) << name;
        EXPECT_EQ(value.find("e2e-other-secret"), std::string::npos) << name;
    }
    // What the helper needs to reach the sound server and the user's folders
    // it has, as the program has them.
    for (const char* name :
         {"PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG", "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
        if (programs.count(name) == 0) continue;
        EXPECT_EQ(seen.count(name) ? seen.at(name) : "<none>", programs.at(name)) << name;
    }
    // Nothing else of the program's: not its display, its buses, its path,
    // its hosted origin or the helper's own location.
    for (const char* name :
         {"VELMORA_NORVALIS_CRASH_REPORT_DSN", "E2E_UNRELATED_SECRET", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
          "DBUS_SYSTEM_BUS_ADDRESS", "PATH", "NORVALIS_TEST_HOSTED_ORIGIN", "VEXIL_CA_CERTIFICATE",
          "NORVALIS_SYSTEM_AUDIO_HELPER", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        EXPECT_EQ(seen.count(name), 0u) << name << " among " << names;
    }

    const JSON stop = request(++sequence, "recording.stop", {{"expectedSessionId", session}});
    ASSERT_TRUE(companion->send(stop));
    const auto stopped = companion->answerTo(stop["id"].get<std::string>(), 60s);
    EXPECT_TRUE(stopped && stopped->contains("result")) << companion->transcript() << diagnostics();
    terminateProgram();
    expectNothingLeftButTheDouble();
}

}  // namespace
}  // namespace norvalis::app::main
