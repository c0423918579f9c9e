// What a user who has not signed in to the Vexil tool reads in the program's
// log: a line at start-up that says so in words and what to do about it, and
// a line only when that changes.
// The peers are the end-to-end tests' own; the fake Vexil tool answers that
// no account is signed in.

#include <cstddef>
#include <string>

#include "program_fixture.hpp"

namespace norvalis::app {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

TEST_F(ProgramFixture, AUserNotSignedInIsToldSoInTheLog) {
    startPeers();
    ASSERT_FALSE(HasFatalFailure());
    vexil.play(JSON::array({norvalis::ffi::testing::vexil_signed_out()}));
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());

    const JSON told{{"readiness", "signed-out"}, {"state", "not signed in: run `vexil login`"}};
    EXPECT_TRUE(eventually([&] { return logHas("velmora-norvalis:sign-in", told); }, 90s)) << diagnostics();
    // Each line tells a change: none repeats the one before it.
    const auto lines = logEntries("velmora-norvalis:sign-in");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].value("readiness", ""), lines[i - 1].value("readiness", "")) << diagnostics();
    }

    terminateProgram();
    expectNothingLeftButTheDouble();
}

}  // namespace
}  // namespace norvalis::app
