// Clearing what stands at the stream descriptor's name before a publication.

#include "descriptor_leftover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace norvalis::app::control_bridge {

namespace {

namespace pf = support::norvalis_private_filesystem;

std::string leftoverKind(const struct stat& status) {
    switch (status.st_mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a directory";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        default: return "a device";
    }
}

std::string leftoverDescription(const struct stat& status) {
    std::string text = leftoverKind(status);
    if (status.st_uid != ::getuid()) return text + " of another user (uid " + std::to_string(status.st_uid) + ")";
    if (S_ISREG(status.st_mode)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        text += std::string(" with mode ") + mode;
        if (status.st_nlink != 1) text += " and " + std::to_string(status.st_nlink) + " hard links";
    }
    return text;
}

// The name a directory in the way is moved aside under, beside the
// descriptor's: what it is and when it was found, so that whoever looks in
// the control directory sees why it is there.
std::string asideName(const std::string& name, int attempt) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string aside = name + ".directory-in-the-way-" + stamp;
    if (attempt > 0) aside += "-" + std::to_string(attempt + 1);
    return aside;
}

// Moves a directory that still holds something out of the descriptor's way,
// inside the same directory and without touching what it holds; never over
// an entry that is there already. The new name, or none.
std::optional<std::string> moveAside(int directory, const std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = asideName(name, attempt);
        if (::renameat2(directory, name.c_str(), directory, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DescriptorLeftover> clearDescriptorLeftover(const std::string& controlRoot, const std::string& name,
                                                          const pf::ControlDirectoryIdentity& rootIdentity) {
    auto cleared = pf::openVerifiedDirectory(
        controlRoot, pf::WalkOptions{},
        [&](int directory) -> std::expected<std::optional<DescriptorLeftover>, support::PlatformError> {
            struct stat held {};
            if (::fstat(directory, &held) != 0 ||
                pf::ControlDirectoryIdentity{static_cast<std::int64_t>(held.st_dev),
                                             static_cast<std::uint64_t>(held.st_ino)} != rootIdentity) {
                return std::nullopt;
            }
            struct stat status {};
            if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
            const bool ours = status.st_uid == ::getuid();
            if (ours && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 && status.st_nlink == 1)
                return std::nullopt;
            DescriptorLeftover leftover{leftoverDescription(status), false, std::nullopt};
            if (!ours) return leftover;
            // The entry itself goes: a link is removed, never followed; a
            // directory only while empty. One that holds anything is moved
            // aside whole: what it holds is not the program's to delete.
            if (::unlinkat(directory, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) == 0) {
                leftover.removed = true;
                if (S_ISDIR(status.st_mode)) leftover.found = "an empty directory";
            } else if (errno == ENOTEMPTY || errno == EEXIST) {
                leftover.found = "a directory that is not empty";
                struct stat again {};
                if (::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                    again.st_dev == status.st_dev && again.st_ino == status.st_ino && S_ISDIR(again.st_mode)) {
                    leftover.movedAsideTo = moveAside(directory, name);
                    leftover.removed = leftover.movedAsideTo.has_value();
                }
            }
            return leftover;
        });
    if (!cleared) return std::nullopt;
    return *cleared;
}

}  // namespace norvalis::app::control_bridge
