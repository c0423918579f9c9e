// The calendar connector's app-server transport against the fake Vexil tool
// run as a real child through the accounts service: a transport for the
// verified scope forwards requests, keeps working after a request that timed
// out, and once closed ends its child and refuses requests without writing
// to it.

#include "norvalis/app/onboarding/calendar_sync_transport.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_service_rig.hpp"
#include "fake_vexil/vexil_token.hpp"
#include "fake_vexil_home.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/account_scope.hpp"
#include "norvalis/support/testing/tree_path.hpp"

#ifndef NORVALIS_FAKE_VEXIL
#error "NORVALIS_FAKE_VEXIL must name the fake-vexil executable"
#endif

namespace norvalis::app::onboarding {
namespace calendar_sync_transport_tests {

using accounts::testing_support::AuthServiceRig;
using accounts::testing_support::FakeVexilHome;
using accounts::testing_support::hasEnded;
using accounts::testing_support::waitUntil;
using namespace std::chrono_literals;

// The subject goes into both the child's token and the fingerprint asked for, so the two agree
// exactly when the account does.
const std::string kSubject = "user-7";

// With "acct-42" this gives the scope the scripted child is signed in to; "acct-43" gives a scope
// that fails verification.
std::string scopeText(const std::string& account) {
    return norvalis::support::account_scope_fingerprint(kSubject, account);
}

// The fake tool reads its scenario from its working directory, which the
// bridge's child inherits from the test.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
        // The member initializer has already saved the old directory at this point; saving it
        // after the change would make the destructor restore the wrong one.
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// A child signed in to "acct-42" that answers "thread/start" with its call number.
void writeScenario(const FakeVexilHome& home) {
    const std::string token =
        auth::fake_vexil::token_for(kSubject, accounts::testing_support::kRigClaimsKey, "acct-42", 4102444800);
    support::JSON run;
    // The outer array has an entry for each call of the method, and the inner one the steps played
    // for that call; here it is one call answered in one step.
    run["on"]["getAuthStatus"] =
        support::JSON::array({support::JSON::array({{{"result", {{"authMethod", "velmora"}, {"authToken", token}}}}})});
    run["on"]["thread/start"] =
        support::JSON::array({support::JSON::array({{{"result", {{"thread", {{"id", "t-1"}}}}}}}),
                              support::JSON::array({{{"result", {{"thread", {{"id", "t-2"}}}}}}})});
    home.writeRuns(support::JSON::array({run}));
}

// Members are built in the order home, working directory, rig and destroyed in reverse, so the rig
// is gone before the old directory is restored and the home goes last.
class CalendarSyncTransportTest : public ::testing::Test {
protected:
    CalendarSyncTransportTest() { writeScenario(home); }

    VelmoraNorvalisCalendarSyncTransportFactory::Result make(const std::string& account,
                                                             std::chrono::system_clock::time_point deadline) {
        // The factory works on the rig's real accounts service, so making a transport can start a
        // child process and check the account it reports.
        auto factory =
            std::make_shared<VexilVelmoraNorvalisCalendarSyncTransportFactory>(rig.runtime.actors(), rig.service);
        return rig.run(factory->makeTransport(scopeText(account), accounts::VelmoraWorkspaceKind::workspace, deadline));
    }

    VelmoraNorvalisCalendarSyncTransport::Result request(
        const std::shared_ptr<VelmoraNorvalisCalendarSyncTransport>& transport,
        std::chrono::system_clock::time_point deadline) {
        // Method and parameters are fixed, so answers differ by what the scenario plays and
        // failures by the deadline or the state of the transport.
        return rig.run(transport->request("thread/start", R"({"ephemeral":true})", deadline));
    }

    // Counts what the child has read, not what the test sent, so a request refused before it is
    // written leaves the number unchanged.
    std::size_t threadStartsRead() const {
        std::size_t count = 0;
        for (const auto& method : home.methodsRead()) count += method == "thread/start" ? 1 : 0;
        return count;
    }

    FakeVexilHome home;
    WorkingDirectory inHome{home.path()};
    // The rig runs on the real clock because the child is a real process and the deadlines below
    // are taken from the system clock.
    AuthServiceRig rig{ports::EnvironmentMap{{"VEXIL_BIN", norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL)}},
                       nullptr, std::make_shared<linux_clock::SystemClock>()};
};

TEST_F(CalendarSyncTransportTest, ATransportForwardsUntilClosedAndThenRefusesWithoutTouchingTheChild) {
    auto made = make("acct-42", std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(made) << description(made.error());
    auto transport = *made;
    ASSERT_EQ(home.starts().size(), 1u);
    const pid_t pid = home.starts()[0]["pid"].get<pid_t>();
    const auto argv = home.starts()[0]["argv"].get<std::vector<std::string>>();
    // The first argument is the program itself and is skipped; the rest must be exactly the launch
    // arguments for the full-tools purpose.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              accounts::VexilAppServerService::launchArguments(accounts::VexilAppServerLaunchPurpose::fullTools));

    auto answered = request(transport, std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(answered) << description(answered.error());
    // The transport hands back the result object alone as compact text, without the envelope of
    // the reply.
    EXPECT_EQ(*answered, R"({"thread":{"id":"t-1"}})");

    // A deadline already passed fails at once and leaves the transport open.
    auto late = request(transport, std::chrono::system_clock::now() - 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(description(late.error()), "Timed out waiting for Vexil app-server response.");
    // Still one: the late request was not written to the child. Had it been, it would have used up
    // the "t-2" answer that the next request expects.
    EXPECT_EQ(threadStartsRead(), 1u);
    answered = request(transport, std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(answered) << description(answered.error());
    EXPECT_EQ(*answered, R"({"thread":{"id":"t-2"}})");
    // The child is still running here, so its end further down is the work of close() and not of
    // the timed-out request.
    EXPECT_FALSE(hasEnded(pid));

    rig.run(transport->close());
    // The exit is polled for, as the process need not be seen as ended at the moment close()
    // returns.
    EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 10s)) << "process " << pid << " is left";
    // Closing again, or cancelling after a close, must do nothing; the start count below shows
    // that neither brings up a new child.
    rig.run(transport->close());
    rig.run(transport->cancel());
    EXPECT_EQ(home.starts().size(), 1u);

    // All messages are counted, not just "thread/start", so any write made on behalf of the
    // refused request would show.
    const std::size_t linesBefore = home.messagesRead().size();
    auto refused = request(transport, std::chrono::system_clock::now() + 20s);
    ASSERT_FALSE(refused);
    // The alternative is checked first because std::get throws when the variant holds another one.
    ASSERT_TRUE(std::holds_alternative<support::NorvalisError>(refused.error()));
    EXPECT_EQ(std::get<support::NorvalisError>(refused.error()),
              (support::NorvalisError{
                  support::NorvalisError::preconditionFailed{"The background Calendar session is no longer active."}}));
    EXPECT_EQ(home.messagesRead().size(), linesBefore);
    EXPECT_EQ(home.starts().size(), 1u);
}

TEST_F(CalendarSyncTransportTest, CancelClosesLikeClose) {
    auto made = make("acct-42", std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(made) << description(made.error());
    const pid_t pid = home.starts()[0]["pid"].get<pid_t>();
    rig.run((*made)->cancel());
    EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 10s));
    // A close after a cancel must also be harmless, the reverse of the order tried in the test
    // above.
    rig.run((*made)->close());
    auto refused = request(*made, std::chrono::system_clock::now() + 20s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(description(refused.error()), "The background Calendar session is no longer active.");
    EXPECT_EQ(home.starts().size(), 1u);
}

TEST_F(CalendarSyncTransportTest, NoTransportForAnotherScopeOrAPastDeadline) {
    struct Case {
        const char* name;
        std::string account;
        std::chrono::seconds deadlineFromNow;
        std::string failure;
        std::size_t children;
    };
    // A wrong scope is found out with a child already started, hence one start; a deadline in the
    // past is refused before any child is started, hence none.
    const std::vector<Case> cases{
        {"another scope", "acct-43", 20s, std::string(accounts::AuthService::scopeChangedText), 1},
        {"a deadline already passed", "acct-42", -1s, "Timed out waiting for Vexil app-server response.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The home's record of starts runs on across the cases: the second case begins at 1 and
        // must still be at 1 afterwards.
        const std::size_t before = home.starts().size();
        auto made = make(c.account, std::chrono::system_clock::now() + c.deadlineFromNow);
        ASSERT_FALSE(made);
        EXPECT_EQ(description(made.error()), c.failure);
        const auto starts = home.starts();
        ASSERT_EQ(starts.size(), before + c.children);
        // The caller gets no transport to close when making one fails, so the factory itself has
        // to end the child it started.
        for (std::size_t i = before; i < starts.size(); ++i) {
            const pid_t pid = starts[i]["pid"].get<pid_t>();
            EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 10s)) << "process " << pid << " is left";
        }
    }
}

}  // namespace calendar_sync_transport_tests
}  // namespace norvalis::app::onboarding
