// What a user reads in the program's log about the account it records for:
// one line at start-up that says the state the Vexil tool gave, in words,
// and a line only when that changes.
// The peers are the end-to-end tests' own; the fake Vexil tool answers the
// same for the whole run: signed in to the double's account, or not signed
// in, at once or only once the core has opened and a companion is connected.

#include <ostream>
#include <string>
#include <vector>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

struct SignInCase {
    const char* name;
    bool signedIn;
    // The tool answers no status before the companion is connected: the
    // start-up's sync begins while the tool's first answer is still awaited.
    bool answersLate;
    const char* readiness;
    const char* state;
};
void PrintTo(const SignInCase& c, std::ostream* out) { *out << c.name; }

class SignInLine : public ProgramFixture, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInLine, TheStartUpSaysTheToolsAnswerOnce) {
    const auto& c = GetParam();
    startPeers();
    ASSERT_FALSE(HasFatalFailure());
    // The peers play a signed-in tool.
    if (!c.signedIn) {
        auto run = norvalis::ffi::testing::vexil_signed_out();
        if (c.answersLate) {
            auto& actions = run["on"]["getAuthStatus"][0];
            actions.insert(actions.begin(), JSON{{"wait_for_file", "connected"}});
        }
        vexil.play(JSON::array({run}));
    }
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    vexil.open_gate("connected");

    const JSON told{{"readiness", c.readiness}, {"state", c.state}};
    EXPECT_TRUE(eventually([&] { return logHas("velmora-norvalis:sign-in", told); }, 90s)) << diagnostics();
    terminateProgram();

    // The first line already says what the tool answered: the start-up does
    // not call the sign-in unavailable while it is still being read. The
    // answer never changes, so neither does the line.
    EXPECT_EQ(logEntries("velmora-norvalis:sign-in"), std::vector<JSON>{told}) << diagnostics();
    expectNothingLeftButTheDouble();
}

INSTANTIATE_TEST_SUITE_P(Tool, SignInLine,
                         ::testing::Values(SignInCase{"NotSignedIn", false, false, "signed-out",
                                                      "not signed in: run `vexil login`"},
                                           SignInCase{"NotSignedInAnsweringLate", false, true, "signed-out",
                                                      "not signed in: run `vexil login`"},
                                           SignInCase{"SignedIn", true, false, "ready", "signed in"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvalis::app::main