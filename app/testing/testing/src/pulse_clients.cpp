/*
 * Runs PulseAudio clients and a private sound server as child processes for tests. The client
 * object copies pacat under a chosen name, spawns the copy and reaps it, while the daemon object
 * drives a start/stop script with its own temporary directory, where the PULSE_ variables point.
 * Both end what they started before they remove their directory. A failed spawn or script is kept
 * as state and not thrown.
 */
#include "norvalis/app/testing/pulse_clients.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "norvalis/support/testing/tree_path.hpp"

extern char** environ;

namespace norvalis::app::testing {

namespace {

// mkdtemp creates the directory with mode 0700 and writes the unique name over the X's in the
// pattern; the mode is then widened so that other users can enter and read it.
std::string makeDirectory(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

int runAndWait(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal may interrupt the wait; retrying leaves no zombie and fills the status before it is
    // decoded.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives -1, the same as one that could not be spawned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

NamedPulseClient::NamedPulseClient(const std::string& name, std::vector<std::string> arguments)
    : directory_(makeDirectory("nv-client")) {
    const std::string copy = directory_ + "/" + name;
    std::filesystem::copy_file("/usr/bin/pacat", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(copy.c_str()));
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/zero", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so both are put back to their default: SIGTERM and
    // a broken pipe can then end the client even if the test process ignores them.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&pid_, copy.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) pid_ = -1;
}

NamedPulseClient::~NamedPulseClient() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void NamedPulseClient::kill() {
    // kill() with 0 or -1 would signal a whole group or every process it may reach, so a client
    // that failed to start or was already reaped stops here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void NamedPulseClient::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void NamedPulseClient::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

PrivatePulseDaemon::PrivatePulseDaemon(Server server)
    : kind_(server),
      directory_(makeDirectory(server == Server::pulseAudio ? "nv-pulse" : "nv-pipewire")),
      server_("PULSE_SERVER", "unix:" + directory_ + "/native"),
      clientConfig_("PULSE_CLIENTCONFIG", directory_ + "/client.conf"),
      cookie_("PULSE_COOKIE", directory_ + "/cookie") {
    // The body runs after the members above are built, so the script starts with the directory and
    // the three variables in place.
    started_ = start();
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

int PrivatePulseDaemon::script(const char* action) const {
    const char* peer = kind_ == Server::pulseAudio ? "/peer-pulse.sh" : "/peer-pipewire.sh";
    return runAndWait(norvalis::support::testing::tree_path(NORVALIS_PEER_SCRIPTS_DIR) + peer, {action, directory_});
}

bool PrivatePulseDaemon::stop() {
    if (!started_) return true;
    // Cleared before the script runs, so a failed stop is not tried again by the destructor.
    started_ = false;
    return script("stop") == 0;
}

bool PrivatePulseDaemon::start() {
    if (started_) return true;
    started_ = script("start") == 0;
    return started_;
}

int PrivatePulseDaemon::pactl(const std::vector<std::string>& arguments) const {
    return runAndWait("pactl", arguments);
}

}  // namespace norvalis::app::testing
