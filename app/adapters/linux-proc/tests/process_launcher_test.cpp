/*
 * Runs real children through the launcher and checks what they inherit, what they write, how their
 * end is reported and what remains afterwards. The fixture owns a runtime and a launcher on its
 * I/O side; tests start a child, attach collectors to its pipes and block until the coroutine wait
 * completes. The helpers read /proc to see descriptors, signal masks and zombies from outside the
 * child. Output is gathered while the child runs, because a child that fills an unread pipe would
 * block and not exit.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/output_collector.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace {

namespace rt = norvalis::app::runtime;
namespace ports = norvalis::app::ports;
namespace nt = norvalis::app::testing;
using norvalis::app::linux_proc::PosixProcessLauncher;
using Termination = ports::Termination;
using namespace std::chrono_literals;

// Builds a request that runs the script with /bin/sh. The script is a single argument after -c, so
// its quoting is left to the shell.
ports::LaunchRequest shell(std::string script, bool ownProcessGroup = false) {
    return ports::LaunchRequest{"/bin/sh", {"-c", std::move(script)}, ownProcessGroup};
}

// Holds the process by shared pointer, so the handle stays alive while the coroutine is suspended.
// An empty result means that the wait was left before the child ended.
rt::Async<std::optional<Termination>> waitFor(std::shared_ptr<ports::Process> process) {
    co_return co_await process->wait();
}

// The names in a directory without those that begin with a dot. A directory that can't be opened
// gives an empty set, the same as an empty one.
std::set<std::string> entries(const std::string& directory) {
    std::set<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.insert(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Returns the first word after "field:" in the status file, with the tab before it skipped by the
// stream. The text is empty if the process is gone or has no such field.
std::string statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Including the colon keeps a field from matching a longer one that begins with the same
        // letters.
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream rest(line.substr(field.size() + 1));
            std::string value;
            rest >> value;
            return value;
        }
    }
    return "";
}

// Our own children that have ended and not been reaped.
std::set<pid_t> zombieChildren() {
    std::set<pid_t> zombies;
    for (const auto& name : entries("/proc")) {
        // Names made up of digits alone are processes; the rest of /proc is passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        // A process may end between the listing and this read, which leaves an empty line and no
        // parenthesis.
        if (close == std::string::npos) continue;
        // Skips the parenthesis and the blank after it, so the next two fields are the state
        // letter and the parent's pid.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state == 'Z') zombies.insert(static_cast<pid_t>(std::stoi(name)));
    }
    return zombies;
}

// The launcher is built from the runtime's I/O part, so the runtime is declared first: it is
// constructed before the launcher and destroyed after it.
class ProcessLauncherTest : public ::testing::Test {
protected:
    rt::Runtime runtime;
    PosixProcessLauncher launcher{runtime.io()};

    std::shared_ptr<ports::Process> start(ports::LaunchRequest request) {
        auto launched = launcher.launch(std::move(request));
        // Records the failure with its operation and code but doesn't end the test; the null
        // result lets the caller stop with ASSERT_TRUE.
        if (!launched) {
            ADD_FAILURE() << "launch failed: " << launched.error().operation << " " << launched.error().code;
            return nullptr;
        }
        return *launched;
    }

    // Blocks the test thread until the wait completes.
    std::optional<Termination> wait(const std::shared_ptr<ports::Process>& process) {
        return nt::blockOn(runtime.io(), waitFor(process));
    }
};

// Runs each script to its end and compares both streams, the exit status or signal, and the state
// of the handle afterwards.
TEST_F(ProcessLauncherTest, ReportsTheExitStatusAndKeepsStandardOutputAndErrorApart) {
    struct Case {
        const char* script;
        std::string out;
        std::string err;
        Termination termination;
    };
    // 200000 bytes are more than the usual 64 KiB pipe buffer, so this output gets through only if
    // the parent reads while the child writes.
    const std::string big(200000, 'x');
    const Case cases[] = {
        {"exit 0", "", "", {Termination::Reason::exit, 0}},
        {"printf out; printf err >&2; exit 3", "out", "err", {Termination::Reason::exit, 3}},
        {"printf 'to err\\n' >&2; printf 'to out\\n'; exit 255",
         "to out\n",
         "to err\n",
         {Termination::Reason::exit, 255}},
        // More than a pipe holds: the reads keep up and end of file comes.
        {"head -c 200000 /dev/zero | tr '\\000' x", big, "", {Termination::Reason::exit, 0}},
        {"printf partial; kill -USR1 $$", "partial", "", {Termination::Reason::uncaughtSignal, SIGUSR1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto process = start(shell(c.script));
        ASSERT_TRUE(process);
        // Both collectors are attached before the wait. Waiting first would hang on the large
        // output, with the child blocked in write and the parent waiting for its exit.
        nt::OutputCollector out(process->standardOutput());
        nt::OutputCollector err(process->standardError());
        EXPECT_EQ(wait(process), c.termination);
        // The write ends are the child's alone, so both pipes end.
        ASSERT_TRUE(out.waitForEnd(10s));
        // The exit of the child and the end of its pipes are separate events, so the texts are
        // compared only once both ends have been seen.
        ASSERT_TRUE(err.waitForEnd(10s));
        EXPECT_EQ(out.text(), c.out);
        EXPECT_EQ(err.text(), c.err);
        EXPECT_FALSE(process->isRunning());
        EXPECT_EQ(process->termination(), c.termination);
        // Once the end is known, signal reports false.
        EXPECT_FALSE(process->signal(SIGTERM));
    }
}

// The parent ignores and blocks signals and holds a descriptor without
// close-on-exec; the child sees none of it.
TEST_F(ProcessLauncherTest, TheChildHasOnlyDescriptorsZeroToTwoAndNoIgnoredOrBlockedSignals) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    // Ignored signals and the signal mask survive exec by default, so the launcher has to reset
    // both for the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldTerm {
    }, oldInt{};
    ::sigaction(SIGTERM, &ignore, &oldTerm);
    ::sigaction(SIGINT, &ignore, &oldInt);
    // SIGUSR1 is blocked in this thread, the one that calls the launcher, because a new process
    // takes its mask from the calling thread.
    sigset_t blocked, oldMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    // The child is started while the settings are in force. They are put back before the first
    // assertion that could leave the test early.
    auto process = start(ports::LaunchRequest{"/bin/sleep", {"30"}, false});

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::close(leaked);
    ASSERT_TRUE(process);

    const pid_t pid = process->processIdentifier();
    const std::string proc = "/proc/" + std::to_string(pid);
    // The program may open files for a moment as it starts (locale data); a
    // descriptor that came from the parent would stay.
    const std::set<std::string> standardOnly{"0", "1", "2"};
    auto descriptors = entries(proc + "/fd");
    // Polls for up to two seconds and stores the latest listing, so a failure below shows the
    // descriptors that stayed open.
    norvalis::support::testing::eventually(
        [&] {
            descriptors = entries(proc + "/fd");
            return descriptors == standardOnly;
        },
        2s, 20ms);
    EXPECT_EQ(descriptors, standardOnly);
    char target[256] = {};
    // One byte is held back because readlink writes no terminating zero; the zero-filled buffer
    // supplies it.
    ASSERT_GT(::readlink((proc + "/fd/0").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    // A mask with one bit per signal, where signal n is bit n - 1. Had SIGINT (2), SIGPIPE (13)
    // and SIGTERM (15) stayed ignored, it would read 0000000000005002.
    EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    // The runtime ignores SIGPIPE in the parent.
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    // Shows that the zero mask above comes from a reset in the child and not from a parent that
    // ignores nothing.
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);

    // An ignored SIGTERM would leave the sleep running, so an end by this signal confirms the
    // reset by its effect.
    EXPECT_TRUE(process->signal(SIGTERM));
    EXPECT_EQ(wait(process), (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
}

TEST_F(ProcessLauncherTest, PutsTheChildInItsOwnProcessGroupOnlyWhenAsked) {
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "own group" : "parent's group");
        auto process = start(ports::LaunchRequest{"/bin/sleep", {"30"}, own});
        ASSERT_TRUE(process);
        const pid_t pid = process->processIdentifier();
        // The leader of a new group has its own pid as group id; otherwise the child stays in the
        // group of the test.
        EXPECT_EQ(::getpgid(pid), own ? pid : ::getpgrp());
        EXPECT_TRUE(process->signal(SIGKILL));
        EXPECT_EQ(wait(process), (Termination{Termination::Reason::uncaughtSignal, SIGKILL}));
    }
}

// With a stdin pipe, a given environment and a working directory: the child
// reads what the parent writes until the parent closes it, sees only the
// given variables and starts in that directory.
TEST_F(ProcessLauncherTest, GivesTheChildAStdinPipeItsOwnEnvironmentAndWorkingDirectory) {
    char directory[] = "/tmp/norvalis-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    // Prints the directory and variables first, then copies stdin until end of file. "done"
    // appears only after cat has seen that end.
    ports::LaunchRequest request = shell("echo \"$(pwd) [$NV_ONE] [$NV_TWO] [${HOME-unset}]\"; cat; echo done");
    // An empty value must still arrive as a set variable, while HOME is left out to show that the
    // parent's environment isn't mixed in.
    request.environment = std::map<std::string, std::string>{{"NV_ONE", "a b"}, {"NV_TWO", ""}};
    request.workingDirectory = directory;
    request.standardInputPipe = true;
    auto process = start(std::move(request));
    ASSERT_TRUE(process);
    auto input = process->standardInput();
    ASSERT_TRUE(input);
    // Seen from the parent, the child's stdin is the end that is written to.
    EXPECT_EQ(input->kind(), rt::FdSource::Kind::write);
    nt::OutputCollector out(process->standardOutput());
    const std::string line = "through the pipe\n";
    ASSERT_EQ(::write(input->fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Gives up the parent's write end. Without this cat would go on waiting for input and the wait
    // below would not return.
    input->cancel();
    EXPECT_EQ(wait(process), (Termination{Termination::Reason::exit, 0}));
    ASSERT_TRUE(out.waitForEnd(10s));
    EXPECT_EQ(out.text(), std::string(directory) + " [a b] [] [unset]\nthrough the pipe\ndone\n");

    // Without a pipe there is no input source; a missing directory fails the spawn.
    auto plain = start(shell("exit 0"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->standardInput(), nullptr);
    EXPECT_EQ(wait(plain), (Termination{Termination::Reason::exit, 0}));
    ::rmdir(directory);
    ports::LaunchRequest missing = shell("exit 0");
    // The parent directory was removed just above, so this path can't exist.
    missing.workingDirectory = std::string(directory) + "/gone";
    auto failed = launcher.launch(std::move(missing));
    ASSERT_FALSE(failed.has_value());
    // The missing directory is reported by the launch itself and not as a child that starts and
    // then exits with an error.
    EXPECT_EQ(failed.error().operation, "posix_spawn");
    EXPECT_EQ(failed.error().code, ENOENT);
}

// Turns the two outcomes of a wait into text, so that a cancelled waiter can be told from one that
// saw the child end.
rt::Async<std::string> describeWait(std::shared_ptr<ports::Process> process) {
    auto ended = co_await process->wait();
    co_return ended ? "ended" : "left the wait";
}

// Two coroutines wait for one child. One is cancelled while the child runs, and the other must
// still receive the final result.
TEST_F(ProcessLauncherTest, AChildIgnoringSigtermOutlivesItAndSigkillThroughThePidfdEndsIt) {
    // The short sleeps keep the shell in a loop that doesn't end by itself, so that a signal has
    // to stop it.
    auto process = start(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(process);
    nt::OutputCollector out(process->standardOutput());
    // "ready" is printed after the trap is set. A SIGTERM sent earlier could still kill the shell.
    ASSERT_TRUE(out.waitForText("ready", 60s));

    // A waiter that is cancelled leaves the wait; the others stay.
    auto leaving = rt::spawn(runtime.io(), describeWait(process));
    auto staying = rt::spawn(runtime.io(), waitFor(process));

    // True means that the signal was delivered, not that it had an effect.
    EXPECT_TRUE(process->signal(SIGTERM));
    // The child has to stay alive for the whole 300 ms; a single look could come before a late
    // end.
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return process->isRunning(); }, 300ms));
    EXPECT_FALSE(process->termination().has_value());

    leaving.cancel();
    EXPECT_EQ(nt::blockOn(runtime.io(), leaving.value()), "left the wait");
    // Cancelling one waiter must not complete the other, as the child is still running.
    EXPECT_FALSE(staying.isFinished());

    // SIGKILL can't be trapped or ignored, so it ends the child where SIGTERM did not.
    EXPECT_TRUE(process->signal(SIGKILL));
    const Termination killed{Termination::Reason::uncaughtSignal, SIGKILL};
    EXPECT_EQ(nt::blockOn(runtime.io(), staying.value()), killed);
    // A wait begun after the end answers at once.
    EXPECT_EQ(wait(process), killed);
    // With the child ended, a further signal is refused even though this handle still exists.
    EXPECT_FALSE(process->signal(SIGKILL));
}

// The handle goes out of scope without a wait, so the reaping has to happen without help from the
// test.
TEST_F(ProcessLauncherTest, AChildWhoseHandleIsDroppedIsStillReaped) {
    pid_t pid = 0;
    {
        auto process = start(shell("exit 0"));
        ASSERT_TRUE(process);
        // The number is copied out because the handle is gone after this block.
        pid = process->processIdentifier();
    }
    // A zombie keeps its entry in /proc until it is reaped, so the entry's disappearance is the
    // sign looked for.
    const bool gone = norvalis::support::testing::eventually(
        [&] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, 60s, 20ms);
    EXPECT_TRUE(gone) << "the child was left a zombie";
}

// Covers a program that doesn't exist and a file that exists but may not be executed.
TEST_F(ProcessLauncherTest, ALaunchThatFailsLeavesNoChildAndNoDescriptor) {
    char directory[] = "/tmp/norvalis-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string notExecutable = std::string(directory) + "/script";
    // The script itself is valid; mode 0644 gives no execute permission, so EACCES can come from
    // nothing but the mode.
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    ::chmod(notExecutable.c_str(), 0644);

    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {"/nonexistent/norvalis-missing", ENOENT},
        {notExecutable, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The listing includes the descriptor that opendir uses. It takes the lowest free number
        // both times, so the two sets agree unless the failed launch left something open.
        const auto descriptorsBefore = entries("/proc/self/fd");
        auto launched = launcher.launch(ports::LaunchRequest{c.path, {}, false});
        ASSERT_FALSE(launched.has_value());
        EXPECT_EQ(launched.error().operation, "posix_spawn");
        EXPECT_EQ(launched.error().code, c.code);
        EXPECT_EQ(entries("/proc/self/fd"), descriptorsBefore);
        // Checked at once, without polling: a failed launch must have cleaned up by the time it
        // returns.
        EXPECT_TRUE(zombieChildren().empty());
    }
    ::unlink(notExecutable.c_str());
    ::rmdir(directory);
}

}  // namespace
