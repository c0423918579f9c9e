#pragma once

// For tests of the network-namespace peer (app/platform/testing/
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
//
// `netnsPeerLinksSettled()` tells whether the kernel has caught up with the
// pair's carriers: `ip` returns once a link is set up or down and its carrier
// (and its peer's) changed, but the operational state that makes a link
// "running" follows a moment later, from the kernel's link-watch work. Settled
// means each of "nv0" and "nv1" is running exactly when it is up with a
// carrier. Call it from a thread inside the namespace (after `enterNetnsPeer`).

#include <fcntl.h>
#include <net/if.h>
// After <net/if.h>, which it then completes (IFF_LOWER_UP) rather than repeats.
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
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

namespace norvalis::testing {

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

inline bool netnsPeerLinksSettled() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    int settled = 0;
    bool done = ::send(fd, &request, request.header.nlmsg_len, 0) < 0;
    while (!done) {
        alignas(nlmsghdr) char buffer[32 * 1024];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        auto length = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (message->nlmsg_type != RTM_NEWLINK) continue;
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
            auto attributes = static_cast<unsigned>(IFLA_PAYLOAD(message));
            for (auto* attribute = IFLA_RTA(link); RTA_OK(attribute, attributes);
                 attribute = RTA_NEXT(attribute, attributes)) {
                if (attribute->rta_type != IFLA_IFNAME) continue;
                const std::string name(static_cast<const char*>(RTA_DATA(attribute)));
                if (name != "nv0" && name != "nv1") continue;
                const unsigned flags = link->ifi_flags;
                const bool carrying = (flags & IFF_UP) != 0 && (flags & IFF_LOWER_UP) != 0;
                if (((flags & IFF_RUNNING) != 0) == carrying) ++settled;
            }
        }
    }
    ::close(fd);
    return settled == 2;
}

}  // namespace norvalis::testing
