// Executable identity, the digest texts and the companion in front.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "norvalis/app/control_bridge/control_bridge_identity.hpp"
#include "norvalis/app/control_transport/control_support.hpp"
#include "norvalis/support/hash.hpp"

namespace norvalis::app::control_bridge::norvalis_capture_control_utilities {

namespace {

// Device and inode alone would miss a file rewritten in place, so size, mode and both timestamps
// must match too, down to the nanosecond. The change time matters because setting a modification
// time back still moves it.
bool sameFileState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when no component of the path is a link: the path, made lexically
// normal, is its own resolved form.
bool reachedWithoutLinks(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return false;
    // Normalising is purely textual: "/opt/./tool/" becomes "/opt/tool/" and then loses its last
    // slash, as the resolved form carries none. The size check keeps "/" itself from becoming
    // empty.
    std::string standardized = std::filesystem::path(path).lexically_normal().string();
    while (standardized.size() > 1 && standardized.back() == '/') standardized.pop_back();
    return standardized == resolved.get();
}

// Closes the descriptor on every early return of the measurement below. It must not be copied, or
// the same descriptor would be closed twice.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Hashes the file between two rounds of status checks and returns a result only if handle and path
// still show the same file state afterwards. The observer runs after the first round, so a change
// of that state made during the call is caught by the later comparisons.
std::optional<control_transport::norvalis_capture_control_utilities::ExecutableIdentity> executableIdentity(
    const std::optional<std::string>& path, const std::function<void()>& observer) {
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    struct stat before {};
    if (::lstat(path->c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    if (!reachedWithoutLinks(*path)) return std::nullopt;
    if (observer) observer();

    // O_NOFOLLOW refuses a link only in the last component; links among the parent directories are
    // left to reachedWithoutLinks.
    FileCloser file{::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !sameFileState(before, opened)) {
        return std::nullopt;
    }
    if (opened.st_size < 1 || opened.st_size > executableIdentityMaximumBytes) return std::nullopt;

    const auto size = static_cast<std::uint64_t>(opened.st_size);
    std::vector<std::uint8_t> buffer(executableIdentityChunkBytes);
    norvalis::support::Sha256 hash;
    std::uint64_t total = 0;
    // With a size of 10 and reads of 4, 4 and 2 bytes, the loop ends at 10. A read of 0 before
    // that means the file shrank, and nothing is returned.
    while (total < size) {
        const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        total += static_cast<std::uint64_t>(got);
        // A file that grew since its status was taken is not the one measured.
        if (total > size) return std::nullopt;
        hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    }

    struct stat afterHandle {};
    struct stat afterPath {};
    // The handle describes the file that was read, the path what stands at the name now; a file
    // swapped in by a rename shows only through the path.
    if (::fstat(file.fd, &afterHandle) != 0 || ::lstat(path->c_str(), &afterPath) != 0) return std::nullopt;
    if (!S_ISREG(afterHandle.st_mode) || !S_ISREG(afterPath.st_mode) || !reachedWithoutLinks(*path)) {
        return std::nullopt;
    }
    if (!sameFileState(opened, afterHandle) || !sameFileState(opened, afterPath)) return std::nullopt;

    const auto digest = hash.finish();
    return control_transport::norvalis_capture_control_utilities::ExecutableIdentity{
        sha256Hex(digest), static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
}

std::optional<std::string> ownExecutablePath() {
    std::array<char, PATH_MAX + 1> target{};
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), PATH_MAX);
    if (length <= 0) return std::nullopt;
    std::string path(target.data(), static_cast<std::size_t>(length));
    // Linux appends this suffix once the running executable's file has been unlinked, and the text
    // then no longer names that file.
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        return std::nullopt;
    }
    return path;
}

// The high half of each byte comes first, so 0x0f gives "0f" and a 32-byte digest gives the 64
// lowercase characters isSHA256Hex accepts.
std::string sha256Hex(std::span<const std::uint8_t> digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

bool isSHA256Hex(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::string> frontmostCompanionBundleIdentifier(ports::Workspace& workspace) {
    const auto frontmost = workspace.frontmostApplication();
    if (!frontmost) return std::nullopt;
    const auto snapshot = frontmost->snapshot();
    // Points into the local snapshot, which must outlive it; the identifier is copied out on
    // return.
    const auto* running = std::get_if<ports::MeetingApplicationRunning>(&snapshot);
    if (!running) return std::nullopt;
    const std::string& identifier = running->application.bundleIdentifier;
    if (!control_transport::norvalis_capture_control_utilities::isCompanionHostBundleIdentifier(identifier))
        return std::nullopt;
    return identifier;
}

}  // namespace norvalis::app::control_bridge::norvalis_capture_control_utilities
