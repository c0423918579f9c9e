// The app-server session over the fake Vexil tool run as a real child: the
// launch, the framing of standard output, the limits, and the teardown of
// the child's whole process tree.

#include "norvalis/app/accounts/vexil_app_server_session.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fake_vexil_home.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/linux_clock/system_clock.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "process_tree.hpp"

namespace norvalis::app::accounts {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeVexilHome;
using testing_support::hasEnded;
using testing_support::procState;
using testing_support::waitUntil;
using E = VexilAppServerProcessError;

std::string readFailure(const std::expected<std::string, VexilAppServerSession::ReadError>& read) {
    if (read) return "line: " + *read;
    return std::visit([](const auto& e) { return e.description(); }, read.error());
}

std::string sendFailure(const std::expected<void, VexilAppServerSession::SendError>& sent) {
    if (sent) return "sent";
    return std::visit(
        [](const auto& e) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, support::NorvalisError>) {
                return e.errorDescription();
            } else {
                return e.description();
            }
        },
        sent.error());
}

class VexilAppServerSessionTest : public ::testing::Test {
protected:
    runtime::Runtime runtime;
    std::shared_ptr<linux_proc::PosixProcessLauncher> launcher =
        std::make_shared<linux_proc::PosixProcessLauncher>(runtime.io());
    std::shared_ptr<linux_clock::SystemClock> clock = std::make_shared<linux_clock::SystemClock>();
    FakeVexilHome home;
    std::vector<std::shared_ptr<VexilAppServerSession>> sessions;
    std::vector<std::string> grandchildFiles;

    // Every child and grandchild of the test has ended once it is over.
    void TearDown() override {
        for (const auto& session : sessions) session->terminate();
        std::vector<pid_t> pids;
        for (const auto& start : home.starts()) pids.push_back(start["pid"].get<pid_t>());
        for (const auto& name : grandchildFiles) {
            if (auto pid = home.pidIn(name)) pids.push_back(*pid);
        }
        for (const pid_t pid : pids) {
            EXPECT_TRUE(waitUntil([pid] { return hasEnded(pid); }, 5s)) << "process " << pid << " is left";
        }
    }

    VexilAppServerService service(VexilAppServerLaunchPurpose purpose = VexilAppServerLaunchPurpose::fullTools) {
        VexilAppServerService service;
        service.vexilCommand = norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL);
        service.environment = {{"PATH", "/usr/bin"}};
        service.workingDirectoryURL = home.path();
        service.launchPurpose = purpose;
        return service;
    }

    std::shared_ptr<VexilAppServerSession> launch(const json& start,
                                                  VexilAppServerService with = VexilAppServerService()) {
        if (with.vexilCommand.empty()) with = service();
        home.writeRuns(json::array({{{"start", start}}}));
        auto session = std::make_shared<VexilAppServerSession>(std::move(with), launcher, clock);
        sessions.push_back(session);
        const auto launched = session->launch();
        EXPECT_TRUE(launched.has_value()) << launched.error().operation;
        return session;
    }

    std::chrono::system_clock::time_point soon(std::chrono::seconds ahead = 20s) const { return clock->wall() + ahead; }
};

TEST_F(VexilAppServerSessionTest, LaunchesTheChildWithItsCommandLineAndCleanedEnvironment) {
    fakes::FakeUserFolders folders;
    folders.home = home.path();
    const std::string h = home.path();
    const auto environment = VexilAppServerService::childEnvironment(h + "/x/../.vexil", folders,
                                                                     {{"PATH", "/usr/bin"}, {"TAVLIN_API_KEY", ""}});
    ASSERT_TRUE(environment.has_value());
    const std::string expectedPath =
        h + "/.pyenv/shims:" + h + "/.pyenv/bin:" + h +
        "/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/usr/bin";
    for (const auto purpose :
         {VexilAppServerLaunchPurpose::fullTools, VexilAppServerLaunchPurpose::calendarConnector}) {
        SCOPED_TRACE(static_cast<int>(purpose));
        auto with = service(purpose);
        with.environment = *environment;
        auto session = launch(json::array({{{"raw", "up\n"}}}), with);
        ASSERT_EQ(session->readLine(soon()), "up");
        EXPECT_TRUE(session->ownsProcessGroup());
        EXPECT_EQ(procState(session->processIdentifier())->group, session->processIdentifier());

        const auto start = home.starts().back();
        EXPECT_EQ(start["pid"].get<pid_t>(), session->processIdentifier());
        auto argv = start["argv"].get<std::vector<std::string>>();
        argv.erase(argv.begin());
        EXPECT_EQ(argv, VexilAppServerService::launchArguments(purpose));
        EXPECT_EQ(argv.size(), purpose == VexilAppServerLaunchPurpose::fullTools ? 2u : 10u);
        EXPECT_EQ(start["env"].get<std::set<std::string>>(),
                  (std::set<std::string>{"PATH=" + expectedPath, "VEXIL_HOME=" + h + "/.vexil"}));
        EXPECT_EQ(start["cwd"], h);
        // Only the three standard streams reach the child.
        EXPECT_EQ(start["fds"], json::array({0, 1, 2}));
        session->terminate();
    }
    EXPECT_TRUE(std::filesystem::is_directory(h + "/.vexil"));
}

TEST_F(VexilAppServerSessionTest, SplitWritesBlankLinesAndTheExitComeOutInOrder) {
    auto session = launch(json::array({{{"raw", "  fir"}},
                                       {{"sleep_ms", 50}},
                                       {{"raw", "st\r\n"}},
                                       {{"sleep_ms", 50}},
                                       {{"raw", "\n"}},
                                       {{"raw", "second\n"}},
                                       {{"raw", "err\n"}, {"stream", "stderr"}},
                                       {{"exit", 3}}}));
    EXPECT_EQ(readFailure(session->readLine(soon())), "line: first");
    EXPECT_EQ(readFailure(session->readLine(soon())), "line: second");
    const auto exited = session->readLine(soon());
    ASSERT_FALSE(exited.has_value());
    EXPECT_EQ(exited.error(), VexilAppServerSession::ReadError(E{E::exitedUnexpectedly{3, 17, 4}}));
    EXPECT_EQ(readFailure(exited), "Vexil app-server exited unexpectedly (status 3, stdout 17 bytes, stderr 4 bytes).");

    EXPECT_EQ(sendFailure(session->send(support::OrderedJSON::object())), "Vexil app-server is not running.");
    session->terminate();
    EXPECT_EQ(sendFailure(session->send(support::OrderedJSON::object())), "Vexil app-server input is closed.");
    // A second terminate only wakes a reader.
    session->terminate();
}

TEST_F(VexilAppServerSessionTest, LinesAreDecodedTrimmedAndBlankOnesDropped) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        json actions;
        std::vector<std::string> lines;
        std::int64_t stdoutBytes;
    } cases[] = {
        {"two lines in one write", json::array({{{"raw", "one\ntwo\n"}}}), {"one", "two"}, 8},
        {"white space only, a lone carriage return, and padding around text",
         json::array({{{"raw", " \t \n\r\n  padded \t\r\n"}}}),
         {"padded"},
         18},
        {"ill-formed UTF-8 becomes U+FFFD",
         json::array({{{"raw_hex", "61ff620a"}}, {{"raw_hex", "e28241c0af0a"}}}),
         {"a" + replacement + "b", replacement + "A" + replacement + replacement},
         10},
        {"a last line without a line feed is never delivered", json::array({{{"raw", "whole\nhalf"}}}), {"whole"}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto actions = c.actions;
        actions.push_back({{"exit", 0}});
        auto session = launch(actions);
        for (const auto& line : c.lines) EXPECT_EQ(readFailure(session->readLine(soon())), "line: " + line);
        EXPECT_EQ(session->readLine(soon()).error(),
                  VexilAppServerSession::ReadError(E{E::exitedUnexpectedly{0, c.stdoutBytes, 0}}));
    }
}

TEST_F(VexilAppServerSessionTest, OutputBeyondALimitFailsEveryLaterRead) {
    constexpr std::int64_t kLine = 16777216;
    const struct {
        const char* name;
        json actions;
        std::int64_t totalBytes;
        // Reads before the verdict: the sizes of the lines delivered.
        std::vector<std::size_t> lineSizes;
        bool limited;
    } cases[] = {
        {"a line of 16777216 bytes is accepted",
         json::array({{{"repeat", "x"}, {"count", kLine}}, {{"raw", "\nafter\n"}}}),
         kLine + 7,
         {static_cast<std::size_t>(kLine), 5},
         false},
        {"one byte more is refused, and valid lines afterwards too",
         json::array({{{"repeat", "x"}, {"count", kLine + 1}}, {{"raw", "\n{}\n"}}}),
         kLine + 5,
         {},
         true},
        {"4096 pending lines are kept", json::array({{{"repeat", "l\n"}, {"count", 4096}}}), 8192,
         std::vector<std::size_t>(4096, 1), false},
        {"a 4097th pending line is refused", json::array({{{"repeat", "l\n"}, {"count", 4097}}}), 8194, {}, true},
        {"two pending lines of 16 MiB fill the pending bytes exactly",
         json::array({{{"repeat", "y"}, {"count", kLine}},
                      {{"raw", "\n"}},
                      {{"repeat", "y"}, {"count", kLine}},
                      {{"raw", "\n"}}}),
         2 * kLine + 2,
         {static_cast<std::size_t>(kLine), static_cast<std::size_t>(kLine)},
         false},
        {"a third pending line passes them",
         json::array({{{"repeat", "y"}, {"count", kLine}},
                      {{"raw", "\n"}},
                      {{"repeat", "y"}, {"count", kLine}},
                      {{"raw", "\nz\n"}}}),
         2 * kLine + 4,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto actions = c.actions;
        actions.push_back({{"exit", 0}});
        auto session = launch(actions);
        // Nothing is taken before all of it has been read, so that the
        // pending limits apply.
        ASSERT_TRUE(waitUntil([&] { return session->stdoutByteCount() == c.totalBytes; }, 30s));
        for (const auto size : c.lineSizes) {
            const auto line = session->readLine(soon());
            ASSERT_TRUE(line.has_value()) << readFailure(line);
            EXPECT_EQ(line->size(), size);
        }
        if (c.limited) {
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(readFailure(session->readLine(soon())), "Vexil app-server output exceeded its safe limit.");
            }
        } else {
            EXPECT_EQ(session->readLine(soon()).error(),
                      VexilAppServerSession::ReadError(E{E::exitedUnexpectedly{0, c.totalBytes, 0}}));
        }
    }
}

TEST_F(VexilAppServerSessionTest, APassedDeadlineTimesOutEvenWithLinesPending) {
    auto session = launch(json::array({{{"raw", "waiting\n"}}, {{"hang", true}}}));
    ASSERT_TRUE(waitUntil([&] { return session->stdoutByteCount() == 8; }, 10s));
    EXPECT_EQ(readFailure(session->readLine(clock->wall() - 1s)), "Timed out waiting for Vexil app-server response.");
    EXPECT_EQ(readFailure(session->readLine(soon())), "line: waiting");
    // Nothing more comes: the deadline ends the wait.
    EXPECT_EQ(readFailure(session->readLine(clock->wall() + 300ms)),
              "Timed out waiting for Vexil app-server response.");
}

TEST_F(VexilAppServerSessionTest, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
    auto session = launch(json::array({{{"ignore_signal", SIGTERM}}, {{"raw", "ready\n"}}, {{"hang", true}}}));
    ASSERT_EQ(readFailure(session->readLine(soon())), "line: ready");
    const pid_t pid = session->processIdentifier();
    const auto began = std::chrono::steady_clock::now();
    session->terminate();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_TRUE(hasEnded(pid));
    const auto exited = session->readLine(soon());
    ASSERT_FALSE(exited.has_value());
    EXPECT_EQ(std::get<E>(exited.error()), (E{E::exitedUnexpectedly{SIGKILL, 6, 0}}));
}

TEST_F(VexilAppServerSessionTest, GrandchildrenInsideAndOutsideTheGroupAreEnded) {
    grandchildFiles = {"grandchild-left", "grandchild-stayed"};
    auto session = launch(json::array({{{"grandchild", "grandchild-left"}, {"leave_group", true}},
                                       {{"grandchild", "grandchild-stayed"}},
                                       {{"raw", "ready\n"}},
                                       {{"hang", true}}}));
    ASSERT_EQ(readFailure(session->readLine(soon())), "line: ready");
    const pid_t child = session->processIdentifier();
    const auto left = home.pidIn("grandchild-left");
    const auto stayed = home.pidIn("grandchild-stayed");
    ASSERT_TRUE(left && stayed);
    // setsid in the grandchild may come a moment after its pid was written.
    ASSERT_TRUE(waitUntil([&] { return procState(*left) && procState(*left)->group == *left; }, 5s));
    EXPECT_EQ(procState(*stayed)->group, child);

    session->terminate();
    EXPECT_TRUE(waitUntil([&] { return hasEnded(*left) && hasEnded(*stayed) && hasEnded(child); }, 5s));
}

TEST_F(VexilAppServerSessionTest, AChildThatNeverReadsDoesNotHoldUpSendOrTerminate) {
    const support::OrderedJSON big{{"padding", std::string(1 << 20, 'p')}};

    // Alone, the write gives up after its bound and closes the input.
    auto stalled = launch(json::array({{{"raw", "ready\n"}}, {{"hang", true}}}));
    ASSERT_EQ(readFailure(stalled->readLine(soon())), "line: ready");
    EXPECT_EQ(sendFailure(stalled->send(big)), "Could not send a request to Vexil app-server.");
    EXPECT_EQ(sendFailure(stalled->send(support::OrderedJSON::object())), "Vexil app-server input is closed.");

    // A terminate meanwhile ends the wait at once.
    auto session = launch(json::array({{{"raw", "ready\n"}}, {{"hang", true}}}));
    ASSERT_EQ(readFailure(session->readLine(soon())), "line: ready");
    auto sending = std::async(std::launch::async, [&] { return sendFailure(session->send(big)); });
    EXPECT_EQ(sending.wait_for(300ms), std::future_status::timeout);
    const auto began = std::chrono::steady_clock::now();
    session->terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    ASSERT_EQ(sending.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(sending.get(), "Vexil app-server input is closed.");
}

TEST_F(VexilAppServerSessionTest, ReadsAnswerWhatWasSentLineByLine) {
    home.writeRuns(json::array({{{"on", {{"echo", json::array({json::array({{{"result", {{"ok", true}}}}})})}}}}}));
    auto session = std::make_shared<VexilAppServerSession>(service(), launcher, clock);
    sessions.push_back(session);
    ASSERT_TRUE(session->launch().has_value());
    const support::OrderedJSON request{
        {"jsonrpc", "2.0"}, {"id", "a-1"}, {"method", "echo"}, {"params", {{"z", 1}, {"a", "é"}}}};
    ASSERT_EQ(sendFailure(session->send(request)), "sent");
    EXPECT_EQ(readFailure(session->readLine(soon())), R"(line: {"id":"a-1","jsonrpc":"2.0","result":{"ok":true}})");
    // Compact, members in the order they were built, one line.
    ASSERT_EQ(home.log().back()["line"], R"({"jsonrpc":"2.0","id":"a-1","method":"echo","params":{"z":1,"a":"é"}})");
}

// The group of the application itself is never signalled, even when the
// recorded group and a matching candidate say it may be.
TEST(VexilAppServerProcessTree, NeverSignalsTheApplicationsOwnGroup) {
    static std::atomic<int> received{0};
    struct sigaction counting {};
    counting.sa_handler = [](int) { received.fetch_add(1); };
    struct sigaction previous {};
    ::sigaction(SIGURG, &counting, &previous);

    const auto self = process_tree::readProcessRecord(::getpid());
    ASSERT_TRUE(self);
    const process_tree::OwnedProcessGroup own{::getpgrp(), self->identity};
    EXPECT_FALSE(process_tree::signalOwnedGroup(own, {self->identity}, SIGURG));
    EXPECT_TRUE(norvalis::support::testing::holds_for([] { return received.load() == 0; }, 50ms));

    ::sigaction(SIGURG, &previous, nullptr);
}

}  // namespace
}  // namespace norvalis::app::accounts
