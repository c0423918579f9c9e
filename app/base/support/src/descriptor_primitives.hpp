#pragma once

// The system calls of the private filesystem, with their fixed flags: every
// operation goes through these. Each runs once (no EINTR retry) and returns
// the call's raw result with errno as the call left it; the caller decides
// what a failure means. Names and paths are NUL-terminated UTF-8.

#include <sys/stat.h>

namespace norvalis::app::support::norvalis_private_filesystem::primitives {

// open(path, O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_DIRECTORY|O_CLOEXEC)
int openDirectoryPath(const char* path) noexcept;
// openat(parent, name, O_RDONLY|O_NOFOLLOW|O_DIRECTORY|O_CLOEXEC)
int openChildDirectory(int parent, const char* name) noexcept;
// mkdirat(parent, name, 0700)
int makeChildDirectory(int parent, const char* name) noexcept;
// openat(parent, name, O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC)
int openChildForReading(int parent, const char* name) noexcept;
// openat(parent, name, flags|O_NOFOLLOW|O_CLOEXEC)
int openChildWithAccess(int parent, const char* name, int flags) noexcept;
// openat(parent, name, flags, 0600), the flags as given
int createOrOpenChild(int parent, const char* name, int flags) noexcept;
// fstatat(parent, name, status, AT_SYMLINK_NOFOLLOW)
int statChildNoFollow(int parent, const char* name, struct stat* status) noexcept;
// unlinkat(parent, name, 0)
int removeChild(int parent, const char* name) noexcept;
// renameat(directory, from, directory, to)
int renameChild(int directory, const char* from, const char* to) noexcept;
// lstat(path, status)
int statPathNoFollow(const char* path, struct stat* status) noexcept;
// open(path, flags|O_NOFOLLOW|O_CLOEXEC)
int openPath(const char* path, int flags) noexcept;
// open(path, O_RDWR|O_NOFOLLOW|O_CLOEXEC), or with `append`
// open(path, O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC, 0600)
int openLogFile(const char* path, bool append) noexcept;

// The verified walk's own calls.
// open("/", O_RDONLY|O_DIRECTORY|O_CLOEXEC)
int openRootDirectory() noexcept;
// open(path, O_RDONLY|O_DIRECTORY|O_CLOEXEC), following a link: only for the
// system aliases "/tmp" and "/var" when they are root's links.
int openAliasDirectory(const char* path) noexcept;

}  // namespace norvalis::app::support::norvalis_private_filesystem::primitives
