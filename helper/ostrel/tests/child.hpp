#pragma once

// Runs the helper (or a shell around it) as a real child process: standard
// input from /dev/null, standard output into a file or a pipe, standard error
// into a file, extra environment variables on top of the test's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "norvalis/support/testing/eventually.hpp"

extern char** environ;

namespace ostrel_test {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private directory for one test, removed at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/ostrel-test-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

struct Child {
    pid_t pid = -1;
    int stdoutPipe = -1;  // read end, when standard output is a pipe
    std::string stdoutPath;
    std::string stderrPath;
    std::optional<int> status;  // the wait status once reaped

    ~Child() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            int ignored;
            ::waitpid(pid, &ignored, 0);
        }
        if (stdoutPipe >= 0) ::close(stdoutPipe);
    }

    std::string out() const { return readFile(stdoutPath); }
    std::string err() const { return readFile(stderrPath); }

    void signal(int number) const { ::kill(pid, number); }

    // Waits up to `limit` for the child to end; true when it did.
    bool waitFor(std::chrono::milliseconds limit) {
        return norvalis::support::testing::eventually(
            [&] {
                if (status) return true;
                int raw = 0;
                if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
                return status.has_value();
            },
            limit, 5ms);
    }

    bool exitedWith(int code) const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code; }

    // Waits until standard error contains `text`.
    bool waitForError(const std::string& text, std::chrono::milliseconds limit) const {
        return norvalis::support::testing::eventually([&] { return err().find(text) != std::string::npos; }, limit);
    }
};

struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> environment = {};  // NAME=value, added to (or replacing) the test's own
    bool stdoutToPipe = false;
};

inline std::unique_ptr<Child> spawnChild(const TempDir& dir, const Launch& launch) {
    static int serial = 0;
    auto child = std::make_unique<Child>();
    const std::string tag = std::to_string(++serial);
    child->stdoutPath = dir.file("stdout-" + tag);
    child->stderrPath = dir.file("stderr-" + tag);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& extra : launch.environment) {
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), launch.environment.begin(), launch.environment.end());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = launch.argv;
    std::vector<char*> argvp;
    for (auto& arg : args) argvp.push_back(arg.data());
    argvp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipeEnds[2] = {-1, -1};
    if (launch.stdoutToPipe) {
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, child->stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, child->stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // The child starts with default dispositions and an empty mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const int spawned = posix_spawn(&child->pid, argvp[0], &actions, &attributes, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (launch.stdoutToPipe) {
        ::close(pipeEnds[1]);
        child->stdoutPipe = pipeEnds[0];
    }
    if (spawned != 0) {
        child->pid = -1;
        return nullptr;
    }
    return child;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace ostrel_test
