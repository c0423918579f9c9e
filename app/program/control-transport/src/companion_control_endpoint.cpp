/*
 * Builds the paths of the companion control sockets and chooses the root directory they lie under.
 * A path is the root, then a directory carrying the effective user id, then the socket's name; the
 * overloads without a user id take it from geteuid. defaultEndpointRoot hands XDG_RUNTIME_DIR to
 * endpointRoot, which accepts it only as a private directory of that user, short enough for the
 * longest control path, and otherwise answers "/tmp". Nothing here creates a directory or a
 * socket.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "norvalis/app/control_transport/companion_control_coordinator.hpp"

namespace norvalis::app::control_transport {

namespace {

std::string joinedDirectory(std::string_view root, const std::string& directory) {
    std::string out(root);
    if (out.empty() || out.back() != '/') out += '/';
    out += directory;
    return out;
}

// The length of the in-use socket path under a root for a UUID suffix.
std::size_t inUseSocketPathLength(std::string_view root, std::uint32_t effectiveUserID) {
    // For the root "/tmp" and user 1000 this gives 76 bytes: 5 for "/tmp/", 58 for the directory
    // name and 13 for "/control.sock".
    return NorvalisCaptureCompanionControlV2Coordinator::controlSocketURL(std::string(36, 'X'), root, effectiveUserID)
        .size();
}

}  // namespace

std::string NorvalisCaptureCompanionControlV2Coordinator::controlSocketURL(std::string_view suffix,
                                                                           std::string_view root) {
    return controlSocketURL(suffix, root, static_cast<std::uint32_t>(::geteuid()));
}

std::string NorvalisCaptureCompanionControlV2Coordinator::controlSocketURL(std::string_view suffix,
                                                                           std::string_view root,
                                                                           std::uint32_t effectiveUserID) {
    // User 1000 and suffix "ab" under "/tmp" give "/tmp/velmora-norvalis-1000-ab/control.sock", so
    // each suffix has a directory of its own.
    const std::string directory = "velmora-norvalis-" + std::to_string(effectiveUserID) + "-" + std::string(suffix);
    return joinedDirectory(root, directory) + "/control.sock";
}

std::string NorvalisCaptureCompanionControlV2Coordinator::namedSocketURL(std::string_view name, std::string_view root) {
    return namedSocketURL(name, root, static_cast<std::uint32_t>(::geteuid()));
}

std::string NorvalisCaptureCompanionControlV2Coordinator::namedSocketURL(std::string_view name, std::string_view root,
                                                                         std::uint32_t effectiveUserID) {
    // Named sockets of one user share this directory, which has no suffix; only the file name
    // tells them apart.
    const std::string directory = "velmora-norvalis-" + std::to_string(effectiveUserID);
    return joinedDirectory(root, directory) + "/" + std::string(name) + ".sock";
}

std::string NorvalisCaptureCompanionControlV2Coordinator::endpointRoot(
    const std::optional<std::string>& runtimeDirectory, std::uint32_t effectiveUserID) {
    const std::string fallback = "/tmp";
    if (!runtimeDirectory || runtimeDirectory->empty() || runtimeDirectory->front() != '/') return fallback;
    // Trailing slashes must go before lstat, which would follow a link named with one.
    std::string root = *runtimeDirectory;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0) return fallback;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so a directory of mode 01700
    // is refused too.
    if (!S_ISDIR(status.st_mode) || status.st_uid != effectiveUserID || (status.st_mode & 07777) != 0700) {
        return fallback;
    }
    // A long runtime directory would make every start fail on the path limit.
    if (inUseSocketPathLength(root, effectiveUserID) > maximumEndpointBytes) return fallback;
    return root;
}

const std::string& NorvalisCaptureCompanionControlV2Coordinator::defaultEndpointRoot() {
    // Worked out once, on the first call; a later change of the environment has no effect on this
    // process.
    static const std::string root = [] {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return endpointRoot(runtime ? std::optional<std::string>(runtime) : std::nullopt,
                            static_cast<std::uint32_t>(::geteuid()));
    }();
    return root;
}

}  // namespace norvalis::app::control_transport
