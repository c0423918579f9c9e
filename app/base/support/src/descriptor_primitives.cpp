/*
 * Wraps open, stat, create, rename and remove calls so that link handling and close-on-exec are
 * decided here, not at each call site. Calls that take a parent descriptor resolve the name
 * against that open directory, so they keep working on it even if its path is later renamed or
 * replaced.
 */
#include "descriptor_primitives.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace norvalis::app::support::norvalis_private_filesystem::primitives {

int openDirectoryPath(const char* path) noexcept {
    return ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
}

int openChildDirectory(int parent, const char* name) noexcept {
    return ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
}

int makeChildDirectory(int parent, const char* name) noexcept { return ::mkdirat(parent, name, 0700); }

int openChildForReading(int parent, const char* name) noexcept {
    // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO.
    return ::openat(parent, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

int openChildWithAccess(int parent, const char* name, int flags) noexcept {
    return ::openat(parent, name, flags | O_NOFOLLOW | O_CLOEXEC);
}

// Unlike its neighbours this adds no flags, so callers pass O_NOFOLLOW and O_CLOEXEC themselves.
// The 0600 applies only to a file it creates, after the umask.
int createOrOpenChild(int parent, const char* name, int flags) noexcept { return ::openat(parent, name, flags, 0600); }

int statChildNoFollow(int parent, const char* name, struct stat* status) noexcept {
    return ::fstatat(parent, name, status, AT_SYMLINK_NOFOLLOW);
}

int removeChild(int parent, const char* name) noexcept { return ::unlinkat(parent, name, 0); }

int renameChild(int directory, const char* from, const char* to) noexcept {
    return ::renameat(directory, from, directory, to);
}

int statPathNoFollow(const char* path, struct stat* status) noexcept { return ::lstat(path, status); }

int openPath(const char* path, int flags) noexcept { return ::open(path, flags | O_NOFOLLOW | O_CLOEXEC); }

int openLogFile(const char* path, bool append) noexcept {
    if (append) {
        return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    // Without O_CREAT a missing file fails with ENOENT.
    return ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

int openRootDirectory() noexcept { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int openAliasDirectory(const char* path) noexcept { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace norvalis::app::support::norvalis_private_filesystem::primitives
