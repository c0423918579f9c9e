#pragma once

// Real PulseAudio clients for tests of meeting detection.
//
// `NamedPulseClient` runs a copy of `pacat` under another name (the name is
// what the application identity reads from "/proc/<pid>/exe"), with the
// arguments given and its standard output on /dev/null, in the test's own
// environment (so against the peer's server). The destructor kills it and
// reaps it; `kill()` does so earlier.
//
// `PrivatePulseDaemon` starts a daemon of the test peer's configuration in a
// fresh directory of its own and points this process's PULSE_SERVER,
// PULSE_CLIENTCONFIG and PULSE_COOKIE at it, for tests that change the
// server (its defaults, a restart) without disturbing tests that run in
// parallel on the shared peer. The server is PulseAudio (peer-pulse.sh) or
// pipewire-pulse with the same devices (peer-pipewire.sh). `restart()` stops it and starts it again on
// the same socket; the destructor stops it, removes the directory and puts
// the three variables back as they were (the next case of the process talks
// to the shared peer again). `pactl(args)` runs pactl against it and answers its exit status.

#include <sys/types.h>

#include <string>
#include <vector>

#include "norvalis/support/testing/scoped_environment.hpp"

namespace norvalis::app::testing {

class NamedPulseClient {
public:
    NamedPulseClient(const std::string& name, std::vector<std::string> arguments);
    ~NamedPulseClient();
    NamedPulseClient(const NamedPulseClient&) = delete;
    NamedPulseClient& operator=(const NamedPulseClient&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    void kill();
    // Stops / continues the process (SIGSTOP / SIGCONT).
    void pause();
    void resume();

private:
    std::string directory_;
    pid_t pid_ = -1;
};

class PrivatePulseDaemon {
public:
    enum class Server { pulseAudio, pipeWirePulse };
    explicit PrivatePulseDaemon(Server server = Server::pulseAudio);
    ~PrivatePulseDaemon();
    PrivatePulseDaemon(const PrivatePulseDaemon&) = delete;
    PrivatePulseDaemon& operator=(const PrivatePulseDaemon&) = delete;

    bool started() const { return started_; }
    bool stop();
    bool start();
    int pactl(const std::vector<std::string>& arguments) const;

private:
    int script(const char* action) const;

    Server kind_;
    std::string directory_;
    norvalis::support::testing::ScopedEnvironment server_;
    norvalis::support::testing::ScopedEnvironment clientConfig_;
    norvalis::support::testing::ScopedEnvironment cookie_;
    bool started_ = false;
};

}  // namespace norvalis::app::testing
