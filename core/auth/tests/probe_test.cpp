/*
 * Runs supports_app_server against scripted children and checks its answer, the command line and
 * folder it used, and that no process is left behind. Bad locations must be refused before a child
 * starts, which the empty log shows.
 */
#include <string>

#include <gtest/gtest.h>

#include "fake_vexil_harness.hpp"
#include "norvalis/auth/app_server_probe.hpp"

namespace na = norvalis::auth;
using na::testing::FakeVexil;
using na::testing::json;

TEST(AppServerProbe, AnswersTrueOnlyForAQuickSuccessfulExit) {
    struct Case {
        const char* name;
        const char* actions;
        bool supported;
    };
    // Exit code 0 is needed but not enough: the run that replaces its own file also exits with 0
    // and still counts as unsupported.
    const Case cases[] = {
        {"exit 0", "[]", true},
        {"exit 0 after a pause", R"([{"sleep_ms":100},{"exit":0}])", true},
        {"exit 1", R"([{"exit":1}])", false},
        {"killed", R"([{"signal":15}])", false},
        {"replaced, then exit 0", R"([{"replace_self":true},{"exit":0}])", false},
        {"hangs past the bound", R"([{"grandchild":"grandchild.pid"},{"hang":true}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVexil fake;
        json scenario;
        scenario["probe"] = json::parse(c.actions);
        fake.scenario(scenario);
        EXPECT_EQ(na::supports_app_server(fake.executable().string(), fake.home().string()), c.supported);
        const auto starts = fake.starts();
        ASSERT_EQ(starts.size(), 1u);
        const auto argv = starts[0]["argv"].get<std::vector<std::string>>();
        // The first argument is the program itself and is left out of the comparison.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
                  (std::vector<std::string>{"app-server", "--help"}));
        EXPECT_EQ(starts[0]["cwd"], fake.home().string());
        // Checked once without waiting, so the child must have ended by the time the probe
        // returns.
        EXPECT_TRUE(na::testing::process_gone(starts[0]["pid"].get<pid_t>()));
        if (std::string(c.name) == "hangs past the bound") {
            // The grandchild may end a little later, so this check polls.
            EXPECT_TRUE(na::testing::process_ends(fake.pid_from("grandchild.pid")));
        }
    }
}

TEST(AppServerProbe, RefusesLocationsAndFilesBeforeStartingAnything) {
    FakeVexil fake;
    EXPECT_FALSE(na::supports_app_server("relative/vexil", fake.home().string()));
    EXPECT_FALSE(na::supports_app_server(fake.executable().string(), (fake.root() / "missing").string()));
    EXPECT_TRUE(fake.starts().empty());
}
