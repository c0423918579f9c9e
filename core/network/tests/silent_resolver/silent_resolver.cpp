// norvalis-silent-resolver <program> [arguments...]
//
// Runs a program where the name server takes every query and answers none:
// in a mount and a network namespace of its own (loopback up, nothing else),
// with UDP sockets bound to port 53 of 127.0.0.1, .2 and .3 that are never
// read, and a private resolv.conf naming those three with the longest timeout
// and the most attempts the resolver allows, bound over /etc/resolv.conf for
// this program only. A lookup of a name that /etc/hosts does not hold then
// waits for minutes; "localhost" and address literals still resolve at once,
// and a server on loopback is reachable. The first server's socket is handed
// to the program, its descriptor in NORVALIS_SILENT_NAME_SERVER, so that a
// test can wait until a query has arrived (norvalis/hosted_double/
// silent_name_server.hpp); reading a query does not answer it.
//
// Answers the program's exit status (128 + the signal when a signal ended
// it), or 77 when the namespaces cannot be made (root is needed), which the
// test registration reads as skipped.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr int kSkipped = 77;

int fail(const char* what) {
    std::fprintf(stderr, "norvalis-silent-resolver: %s: %s\n", what, std::strerror(errno));
    return kSkipped;
}

bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// A bound socket that nobody reads: queries queue up (then drop) unanswered,
// and no "port unreachable" tells the resolver to give up.
int silentServer(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    if (::inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
        return 2;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
    // Nothing mounted here reaches the system's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
    if (!loopbackUp()) return fail("loopback");
    const char* servers[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    std::string conf;
    int first = -1;
    for (const char* server : servers) {
        const int fd = silentServer(server);
        if (fd < 0) return fail("name server socket");
        if (first < 0) first = fd;
        conf += std::string("nameserver ") + server + "\n";
    }
    // Inherited by the program (the others stay closed on exec).
    if (::fcntl(first, F_SETFD, 0) != 0) return fail("name server socket");
    ::setenv("NORVALIS_SILENT_NAME_SERVER", std::to_string(first).c_str(), 1);
    conf += "options timeout:30 attempts:5\n";

    char path[] = "/tmp/norvalis-silent-resolver-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) return fail("resolv.conf");
    const bool written = ::write(file, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
    ::fchmod(file, 0644);
    ::close(file);
    const bool bound = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    // The mount holds the file; its name is no longer needed.
    ::unlink(path);
    if (!bound) return fail("bind /etc/resolv.conf");

    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, argv[1], nullptr, nullptr, argv + 1, environ); error != 0) {
        errno = error;
        fail(argv[1]);
        return 127;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return fail("waitpid");
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
