#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "crash_report_test_support.hpp"
#include "norvalis/support/testing/tree_path.hpp"

extern char** environ;

namespace crash_report_tests {
namespace {

// A started crash-report child: its pid and what it printed before "ready".
struct Child {
    pid_t pid = -1;
    std::uint64_t crashFunction = 0;
};

Child startCrashChild(const fs::path& folder, const char* mode) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    const std::string folderText = folder.string();
    std::string program = norvalis::support::testing::tree_path(NORVALIS_CRASH_CHILD);
    std::vector<char*> argv{program.data(), const_cast<char*>(folderText.c_str()), const_cast<char*>(mode), nullptr};
    // The sanitizer's own fatal handlers stay out of the child's way, and so
    // do its alternate signal stacks: threads have only the program's own.
    std::vector<std::string> environment{
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:"
        "handle_sigfpe=0:detect_leaks=0:use_sigaltstack=0"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    FILE* out = ::fdopen(pipeFds[0], "r");
    char line[128];
    if (std::fgets(line, sizeof line, out) != nullptr) child.crashFunction = std::strtoull(line, nullptr, 16);
    EXPECT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "ready\n");
    std::fclose(out);
    return child;
}

int waitForSignal(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// The GNU build-id of an executable as binutils reads it.
std::string buildIdOf(const char* path) {
    const std::string command = std::string("readelf -n '") + path + "'";
    FILE* out = ::popen(command.c_str(), "r");
    std::string id;
    char line[512];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
        std::string_view text = line;
        const auto at = text.find("Build ID: ");
        if (at != std::string_view::npos) {
            id = std::string(text.substr(at + 10));
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        }
    }
    if (out != nullptr) ::pclose(out);
    return id;
}

class CrashReportFatalSignal : public CrashReportFixture {
protected:
    // Starts a client on the folder, as the crashed program's next start
    // does, with a send hook that keeps every event; the events it kept.
    std::vector<CrashReportEvent> startNextClient() {
        auto o = options();
        o.hooks.beforeSend = [hooked = hooked_](CrashReportEvent e) -> std::optional<CrashReportEvent> {
            hooked->add(e);
            return e;
        };
        client_ = makeClient();
        client_->start(o);
        return hooked_->all();
    }

    std::shared_ptr<HookedEvents> hooked_ = std::make_shared<HookedEvents>();
    std::unique_ptr<norvalis::app::linux_crash_report::LinuxCrashReportClient> client_;
};

TEST_F(CrashReportFatalSignal, ANullDereferenceBecomesOneFatalEventAtTheNextStart) {
    const Child child = startCrashChild(folder_, "null");
    ASSERT_EQ(waitForSignal(child.pid), SIGSEGV);
    ASSERT_TRUE(fs::exists(folder_ / "fatal-record"));

    const auto events = startNextClient();
    EXPECT_FALSE(fs::exists(folder_ / "fatal-record"));
    ASSERT_EQ(events.size(), 1u);
    const CrashReportEvent& event = events[0];
    EXPECT_EQ(event.level, norvalis::app::ports::CrashReportLevel::fatal);
    EXPECT_FALSE(event.message);
    // The crashed process's own release and scope.
    EXPECT_EQ(event.releaseName, "com.tavlin.velmora-norvalis@1.0+7");
    ASSERT_TRUE(event.tags);
    EXPECT_EQ(event.tags->at("sessionId"), "0b7d5c7a-6a1e-4c0e-9d57-5a1b8f7b9e21");

    ASSERT_TRUE(event.exceptions);
    ASSERT_EQ(event.exceptions->size(), 1u);
    const auto& exception = event.exceptions->front();
    EXPECT_EQ(exception.type, "SIGSEGV");
    ASSERT_TRUE(exception.mechanism);
    EXPECT_EQ(exception.mechanism->type, "signalhandler");
    EXPECT_EQ(exception.mechanism->handled, false);
    ASSERT_TRUE(event.threads);
    ASSERT_EQ(event.threads->size(), 1u);
    EXPECT_EQ(event.threads->front().crashed, true);
    EXPECT_EQ(event.threads->front().threadId, exception.threadId);
    ASSERT_TRUE(exception.stacktrace);
    const auto& frames = exception.stacktrace->frames;
    ASSERT_GE(frames.size(), 2u);  // the crashing instruction and at least main below it

    // The innermost frame is inside the function that crashed.
    const std::uint64_t pc = std::stoull(frames.back().instructionAddress.value(), nullptr, 16);
    EXPECT_GE(pc, child.crashFunction);
    EXPECT_LT(pc, child.crashFunction + 256);

    // The executable is a debug image with its build-id, and holds that frame.
    const std::string buildId = buildIdOf(norvalis::support::testing::tree_path(NORVALIS_CRASH_CHILD).c_str());
    ASSERT_FALSE(buildId.empty());
    ASSERT_TRUE(event.debugImages);
    const auto image = std::find_if(event.debugImages->begin(), event.debugImages->end(),
                                    [&](const auto& d) { return d.debugId == buildId; });
    ASSERT_NE(image, event.debugImages->end());
    EXPECT_EQ(image->type, "elf");
    EXPECT_EQ(frames.back().imageAddress, image->imageAddress);

    // It is queued and sent like any other event, after the crashed process's
    // own session start and before that session's end as crashed.
    ASSERT_TRUE(client_->flush(5s));
    const auto requests = double_.requests(hd::Route::Envelope);
    ASSERT_EQ(requests.size(), 3u);
    const Envelope opened = readEnvelope(requests[0].body);
    const Envelope crash = readEnvelope(requests[1].body);
    const Envelope ended = readEnvelope(requests[2].body);
    EXPECT_EQ(crash.header.at("event_id"), event.eventId);
    EXPECT_EQ(crash.items.at(0).type, "event");
    ASSERT_EQ(opened.items.at(0).type, "session");
    ASSERT_EQ(ended.items.at(0).type, "session");
    const auto openedSession = nlohmann::json::parse(opened.items[0].payload);
    const auto endedSession = nlohmann::json::parse(ended.items[0].payload);
    EXPECT_EQ(openedSession.at("status"), "ok");
    EXPECT_EQ(endedSession.at("status"), "crashed");
    EXPECT_EQ(endedSession.at("sid"), openedSession.at("sid"));
}

TEST_F(CrashReportFatalSignal, AStackOverflowOnAWorkerThreadIsRecordedAndSent) {
    const Child child = startCrashChild(folder_, "overflow");
    ASSERT_EQ(waitForSignal(child.pid), SIGSEGV);
    ASSERT_TRUE(fs::exists(folder_ / "fatal-record")) << "the overflow was not recorded";

    const auto events = startNextClient();
    ASSERT_EQ(events.size(), 1u);
    const CrashReportEvent& event = events[0];
    ASSERT_TRUE(event.exceptions);
    ASSERT_EQ(event.exceptions->size(), 1u);
    EXPECT_EQ(event.exceptions->front().type, "SIGSEGV");
    ASSERT_TRUE(event.threads);
    ASSERT_EQ(event.threads->size(), 1u);
    EXPECT_EQ(event.threads->front().crashed, true);
    EXPECT_EQ(event.threads->front().main, false);
    // The innermost frame is in the function that ran out of stack.
    ASSERT_TRUE(event.exceptions->front().stacktrace);
    const auto& frames = event.exceptions->front().stacktrace->frames;
    ASSERT_FALSE(frames.empty());
    const std::uint64_t pc = std::stoull(frames.back().instructionAddress.value(), nullptr, 16);
    EXPECT_GE(pc, child.crashFunction);
    EXPECT_LT(pc, child.crashFunction + 256);

    ASSERT_TRUE(client_->flush(5s));
    const auto requests = double_.requests(hd::Route::Envelope);
    const bool sent = std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
        return readEnvelope(request.body).header.at("event_id") == event.eventId;
    });
    EXPECT_TRUE(sent);
}

TEST_F(CrashReportFatalSignal, TerminationIsNeverACrash) {
    const Child child = startCrashChild(folder_, "wait");
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    ASSERT_EQ(waitForSignal(child.pid), SIGTERM);
    EXPECT_FALSE(fs::exists(folder_ / "fatal-record"));

    EXPECT_TRUE(startNextClient().empty());
}

}  // namespace
}  // namespace crash_report_tests
