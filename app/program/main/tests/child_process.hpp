#pragma once

// The program tests' child processes: spawned with an environment of the
// test's own, their output in files (or standard output on a pipe the test
// reads), killed and reaped if still running when the test ends; and the
// reading of the files they leave.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::main::program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file's text, empty when it cannot be read.
inline std::string fileText(const fs::path& path) { return norvalis::app::testing::readFile(path).value_or(""); }

// A file's JSON document, nothing while it is missing or not (yet) whole.
inline std::optional<nlohmann::json> jsonFile(const fs::path& path) {
    std::error_code ignored;
    if (!fs::is_regular_file(path, ignored)) return std::nullopt;
    auto parsed = nlohmann::json::parse(fileText(path), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// The pids of this process's children (orphans of a child come here too
// while the test is their subreaper).
// How long a program may take to end, after a signal or a start-up that
// cannot complete: beyond its own 35 s bound on a graceful end. A forced end
// after that bound also ends with status 0: the log tells the two apart.
constexpr auto programEnds = std::chrono::seconds(90);

// The metadata of every line of a program's log written for `event` (an
// empty object for a line without metadata), in order.
inline std::vector<nlohmann::json> logEntries(const fs::path& log, const std::string& event) {
    std::vector<nlohmann::json> entries;
    std::istringstream lines(fileText(log));
    const std::string marker = "] " + event;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + marker.size());
        if (!rest.empty() && rest.front() != ' ') continue;
        const auto brace = rest.find('{');
        auto metadata = brace == std::string::npos ? nlohmann::json::object()
                                                   : nlohmann::json::parse(rest.substr(brace), nullptr, false);
        entries.push_back(metadata.is_discarded() ? nlohmann::json::object() : std::move(metadata));
    }
    return entries;
}

inline bool endedGracefully(const std::string& log) {
    return log.find("velmora-norvalis:termination:ended") != std::string::npos &&
           log.find("velmora-norvalis:termination:forced") == std::string::npos;
}

inline std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream in(fileText(task.path() / "children"));
        pid_t pid = 0;
        while (in >> pid) out.insert(pid);
    }
    return out;
}

inline std::string describeProcesses(const std::set<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids) {
        std::string command = fileText("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        out += std::to_string(pid) + ": " + command + "\n";
    }
    return out;
}

// What each thread of a process is doing, for a test that waited on it in
// vain: its name, where in the kernel it sleeps and the system call it is in
// (number and arguments), one line each.
inline std::string describeThreads(pid_t pid) {
    std::string out;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = fileText(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::string call = fileText(task.path() / "syscall");
        if (!call.empty() && call.back() == '\n') call.pop_back();
        out += "  " + task.path().filename().string() + " " + name + ": " + fileText(task.path() / "wchan") + " [" +
               call + "]\n";
    }
    return out;
}

// A child process with its standard error in <files>.err and its standard
// output either on a pipe that the test reads line by line or in
// <files>.out; killed and reaped if still running at the end.
class ChildProcess {
public:
    enum class Output { read, file };
    ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const fs::path& files, Output output = Output::file) {
        const std::string errorFile = files.string() + ".err";
        int out[2] = {-1, -1};
        if (output == Output::read) {
            EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        }
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& v : environment) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output == Output::read) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, (files.string() + ".out").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        errorFile_ = errorFile;
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0) << arguments[0];
        posix_spawn_file_actions_destroy(&actions);
        if (out[1] >= 0) ::close(out[1]);
        output_ = out[0];
    }
    ~ChildProcess() {
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }
    std::string standardError() const { return fileText(errorFile_); }

    // The next whole line of standard output within the bound.
    std::optional<std::string> readLine(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + norvalis::support::testing::hangCeiling(bound);
        while (true) {
            if (const auto at = buffered_.find('\n'); at != std::string::npos) {
                std::string line = buffered_.substr(0, at);
                buffered_.erase(0, at + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || output_ < 0) return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof(chunk));
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The rest of standard output once the child ended.
    std::vector<std::string> remainingLines() {
        std::vector<std::string> lines;
        while (auto line = readLine(2s)) lines.push_back(*line);
        return lines;
    }
    // The wait status if the child has ended (reaping it), else nothing.
    std::optional<int> exitStatus() {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_;
    }
    // The wait status once the child ended within the bound.
    std::optional<int> waitForExit(std::chrono::milliseconds bound) {
        norvalis::support::testing::eventually([&] { return exitStatus().has_value(); }, bound,
                                               std::chrono::milliseconds(20));
        return status_;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
    fs::path errorFile_;
    std::optional<int> status_;
};

}  // namespace norvalis::app::main::program_test
