#pragma once

// For tests of the network-namespace peer (app/testing/testing/
// peer-netns.sh): its name, entering it, and driving its links.
//
// `netnsPeerName()` reads the name from the file named by
// NORVALIS_NETNS_NAME_FILE; empty when the variable or the file is missing.
// `enterNetnsPeer()` moves the calling thread into the namespace (sockets it
// opens and threads it starts from then on are in there); it answers an
// empty text on success, else what failed. `runInNetnsPeer(args)` runs
// `ip -n <name> args...` as a child (iproute2's `ip` from /usr/sbin or /sbin,
// which an ordinary user's search path may lack, else from the search path)
// and answers its exit status (-1 when it could not run or did not exit).

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace norvalis::app::testing {

inline std::string netnsPeerName() {
    const char* file = std::getenv("NORVALIS_NETNS_NAME_FILE");
    if (file == nullptr) return {};
    std::ifstream in(file);
    std::string name;
    std::getline(in, name);
    return name;
}

inline std::string enterNetnsPeer() {
    const auto name = netnsPeerName();
    if (name.empty()) return "no namespace name (NORVALIS_NETNS_NAME_FILE)";
    const auto path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    const int entered = ::setns(fd, CLONE_NEWNET);
    const int error = errno;
    ::close(fd);
    if (entered != 0) return "setns " + path + ": " + std::strerror(error);
    return {};
}

inline int runInNetnsPeer(const std::vector<std::string>& args) {
    std::vector<std::string> words{"ip", "-n", netnsPeerName()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const char* program = "ip";
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    pid_t child = 0;
    if (::posix_spawnp(&child, program, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace norvalis::app::testing
