/*
 * Makes directories and files private to the current user and tells what kind of entry a path
 * names. createPrivateDirectory runs the whole chain: a FileManager makes the levels, a check that
 * does not follow links confirms kind and owner, and hardening then sets the mode. Creation
 * reports failures as a PlatformError with a reason, while hardening reports nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "descriptor_primitives.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "paths.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

namespace {

class PosixFileManager final : public FileManager {
public:
    // Works level by level, since mkdir makes one level per call: "/a/b" tries "/a" and then
    // "/a/b", while "a/b" tries "./a" and then "./a/b". Levels that already exist keep their mode.
    std::expected<void, PlatformError> createDirectory(const std::string& path, mode_t mode) override {
        const auto pieces = paths::components(path);
        std::string prefix = (!path.empty() && path.front() == '/') ? "" : ".";
        for (std::string_view piece : pieces) {
            prefix += '/';
            prefix += piece;
            if (::mkdir(prefix.c_str(), mode) == 0) {
                continue;
            }
            const int error = errno;
            if (error != EEXIST) {
                return std::unexpected(PlatformError{ErrorDomain::posix, knownErrnoOrEIO(error), std::nullopt, path});
            }
            // An existing directory, or a link to one, is accepted, as the
            // platform file manager does; anything else stands in the way.
            struct stat status {};
            if (::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                return std::unexpected(
                    PlatformError{ErrorDomain::foundation, fileWriteFileExistsCode, std::nullopt, path});
            }
        }
        return {};
    }
};

// Best effort: a failed open or fstat leaves the entry as it is. The checks and the fchmod use one
// descriptor, so they act on the same entry even if the path is renamed in between.
void harden(const std::string& path, mode_t kind, int flags, mode_t wanted) {
    UniqueFd descriptor(primitives::openPath(path.c_str(), flags));
    if (!descriptor) {
        return;
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) {
        return;
    }
    // A regular file with a second hard link is left alone, because the mode belongs to the inode
    // and would change under the other name too. The mask 07777 takes in the set-id and sticky
    // bits, so 04600 differs from a wanted 0600.
    const bool change = (status.st_mode & S_IFMT) == kind && status.st_uid == ::getuid() &&
                        (kind != S_IFREG || status.st_nlink == 1) && (status.st_mode & 07777) != wanted;
    if (change) {
        (void)::fchmod(descriptor.get(), wanted);
    }
}

PlatformError pathError(int code, FailureReason reason, const std::string& path) {
    return PlatformError{ErrorDomain::posix, code, std::string(rawValue(reason)), path};
}

}  // namespace

FileManager& defaultFileManager() {
    static PosixFileManager manager;  // stateless
    return manager;
}

// Reports a link as a link, whatever it points to. Any failure of the status call reads as
// missing, not just an absent entry.
EntryKind entryKind(const std::string& path) {
    struct stat status {};
    if (primitives::statPathNoFollow(path.c_str(), &status) != 0) {
        return EntryKind::missing;
    }
    switch (status.st_mode & S_IFMT) {
        case S_IFDIR: return EntryKind::directory;
        case S_IFREG: return EntryKind::regularFile;
        case S_IFLNK: return EntryKind::symbolicLink;
        default: return EntryKind::other;
    }
}

bool entryExists(const std::string& path) { return entryKind(path) != EntryKind::missing; }
bool isDirectory(const std::string& path) { return entryKind(path) == EntryKind::directory; }
bool isRegularFile(const std::string& path) { return entryKind(path) == EntryKind::regularFile; }

std::expected<void, PlatformError> createPrivateDirectory(const std::string& path, FileManager& fileManager) {
    if (auto created = fileManager.createDirectory(path, privateDirectoryMode); !created) {
        PlatformError error = std::move(created.error());
        // A wrong kind of entry on the way is told apart from an I/O failure, whether the manager
        // reports it in the foundation or the posix domain.
        const bool wrongKind = (error.domain == ErrorDomain::foundation && error.code == fileWriteFileExistsCode) ||
                               (error.domain == ErrorDomain::posix &&
                                (error.code == ELOOP || error.code == ENOTDIR || error.code == EISDIR));
        error.reasonEntry = std::string(rawValue(wrongKind ? FailureReason::type : FailureReason::io));
        return std::unexpected(std::move(error));
    }
    // createDirectory accepts a link to a directory; this check refuses one as the last component.
    if (entryKind(path) != EntryKind::directory) {
        return std::unexpected(pathError(ELOOP, FailureReason::type, path));
    }
    struct stat status {};
    if (primitives::statPathNoFollow(path.c_str(), &status) != 0 || status.st_uid != ::getuid()) {
        return std::unexpected(pathError(EPERM, FailureReason::owner, path));
    }
    hardenExistingDirectory(path);
    return {};
}

void hardenExistingFile(const std::string& path) {
    const std::string trimmed = paths::urlPath(path);
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    // For "/a" the slash is at 0 and the parent is "/"; for "/a/b" it is "/a".
    const std::string parent = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
    if (entryKind(parent) != EntryKind::directory) {
        return;
    }
    // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO, as the kind is
    // checked only after opening.
    harden(path, S_IFREG, O_RDONLY | O_NONBLOCK, privateFileMode);
}

void hardenExistingDirectory(const std::string& path) {
    harden(path, S_IFDIR, O_RDONLY | O_DIRECTORY, privateDirectoryMode);
}

UniqueFd openLogFile(const std::string& path, bool append) {
    return UniqueFd(primitives::openLogFile(path.c_str(), append));
}

std::string canonicalPath(const std::string& path) {
    static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
        {"/private/tmp", "/tmp"},
        {"/private/var", "/var"},
    };
    for (const auto& [from, to] : aliases) {
        // The prefix must end at a component: "/private/tmp/x" becomes "/tmp/x", but
        // "/private/tmpx" stays unchanged.
        if (path == from || (path.starts_with(from) && path.size() > from.size() && path[from.size()] == '/')) {
            return std::string(to) + path.substr(from.size());
        }
    }
    return path;
}

}  // namespace norvalis::app::support::norvalis_private_filesystem
