// The program against the PulseAudio peer when libpulse cannot finish a
// connection: a FIFO nobody writes at the client's cookie path keeps
// libpulse's own thread reading it. Start-up completes all the same (the
// stream descriptor is published and the core opens), and SIGTERM ends the
// program with status 0.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../child_process.hpp"
#include "../program_home.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PulseStartup, ACookieThatNeverAnswersHoldsNeitherStartUpNorTheEnd) {
    main::program_test::ProgramHome home;
    const fs::path cookie = home.root / "config" / "pulse" / "cookie";
    fs::create_directories(cookie.parent_path());
    ASSERT_EQ(::mkfifo(cookie.c_str(), 0600), 0);
    // The peer's server, with the cookie libpulse finds in the
    // configuration folder.
    std::vector<std::string> environment = home.environment();
    for (const char* name : {"PULSE_SERVER", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    main::program_test::ChildProcess program(home.arguments(VELMORA_NORVALIS_EXECUTABLE), environment,
                                             home.root / "program");

    EXPECT_TRUE(norvalis::support::testing::eventually(
        [&] {
            return main::program_test::jsonFile(home.control() / "stream-descriptor.json").has_value() &&
                   main::program_test::fileText(home.log()).find("velmora-norvalis:startup:core-open") !=
                       std::string::npos;
        },
        90s, 50ms))
        << main::program_test::fileText(home.log()) << program.standardError();

    program.signal(SIGTERM);
    const auto status = program.waitForExit(40s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program\n" << program.standardError();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << program.standardError();
}

}  // namespace
}  // namespace norvalis::app::main