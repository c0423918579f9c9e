#pragma once

// A private temporary root for the bridge's tests: the control directory,
// the endpoint root and the owner lease live below it, and it is removed
// with everything in it afterwards.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {

// A short name: the control socket's path below it must fit a socket address.
class TemporaryRoot : public norvalis::app::testing::TemporaryDirectory {
public:
    TemporaryRoot() : TemporaryDirectory("vn-cb") {}
};

inline bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binds a real Unix socket at the path (mode 0600) and closes the listener:
// the socket file stays, as after a crash.
inline bool bindSocketFile(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound && ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace norvalis::app::control_bridge::control_bridge_test
