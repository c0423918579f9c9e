/*
 * Starts a client program and lets a test steer it from outside: the steps go in as arguments, a
 * pipe on its standard input acts as a hold, and what it received comes back through the output
 * file. framed and writeStep build the bytes for a step, and framesIn splits received bytes back
 * into messages. Poll exited before relying on exitStatus, because only that call stores the
 * child's status.
 */
#pragma once

// The real companion client: a child process that connects to the socket,
// follows its script and leaves what it read in a file.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/support/testing/tree_path.hpp"

extern char** environ;

namespace norvalis::app::control_transport::transport_test {

inline std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string framed(const std::string& message) {
    std::string out(4, '\0');
    // The length goes first, low byte first: 300 bytes give 2c 01 00 00. It must fit in 32 bits.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((message.size() >> (8 * i)) & 0xff);
    return out + message;
}

inline std::string writeStep(const std::string& bytes) { return "w:" + hexOf(bytes); }

// The frames in what a client read, as messages; a trailing partial frame is
// left out.
inline std::vector<std::string> framesIn(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        std::size_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        // With 10 bytes left and a length of 9, the frame would need 13, so reading stops.
        if (at + 4 + length > bytes.size()) break;
        out.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return out;
}

class ClientProcess {
public:
    ClientProcess(const std::string& endpoint, const std::string& output, const std::vector<std::string>& steps,
                  bool asNobody = false)
        : output_(output) {
        int pipe[2];
        ::pipe2(pipe, O_CLOEXEC);
        std::vector<std::string> arguments;
        if (asNobody) {
            // setpriv changes the ids and then executes the client in the same process, so pid_ is
            // still the client's.
            arguments = {"/usr/bin/setpriv",
                         "--reuid=65534",
                         "--regid=65534",
                         "--clear-groups",
                         "--inh-caps=+dac_override",
                         "--ambient-caps=+dac_override"};
        }
        arguments.push_back(norvalis::support::testing::tree_path(NORVALIS_CONTROL_CLIENT));
        arguments.push_back(endpoint);
        arguments.push_back(output);
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        // The pointers refer into arguments, which must not grow or change from here on.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only the read end survives into the child, as its standard input. An inherited write end
        // would keep it from ever seeing end of file.
        posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
        ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[0]);
        input_ = pipe[1];
    }
    ~ClientProcess() {
        releaseHold();
        // A pid of -1 must not reach kill, where it would address every process the test may
        // signal.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::uint32_t peer() const { return static_cast<std::uint32_t>(pid_); }
    // Lets a client that holds go on reading.
    void releaseHold() {
        if (input_ >= 0) ::close(input_);
        // End of file is the signal to go on; -1 makes a second call harmless.
        input_ = -1;
    }
    // Whether it ended (without waiting).
    bool exited() {
        // A reaped child can't be waited for again, so the result is remembered.
        if (exited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            // Death by a signal reads as -1, the same as no status yet.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exited_;
    }
    int exitStatus() const { return exitStatus_; }
    std::string received() const {
        std::ifstream in(output_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string output_;
    pid_t pid_ = -1;
    int input_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
};

}  // namespace norvalis::app::control_transport::transport_test
