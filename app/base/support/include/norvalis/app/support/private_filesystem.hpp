#pragma once

// The private filesystem: where the application keeps state that only its
// user may change. Paths are absolute file-system paths (the application's
// file URLs); every operation runs synchronously on the caller's thread and
// keeps no state between calls.
//
// Refusals are `PlatformError` values in the POSIX domain: EINVAL for a bad
// path, EPERM for a wrong kind, owner, mode or access list, ESTALE for a
// changed identity, otherwise the failing call's errno (EIO when it is not a
// known error number). The reason travels as the raw text of a
// `FailureReason` in the error's reason entry; `failureReason` reads it back
// and finds none in a plain POSIX error.
//
// The verified walk (`openVerifiedDirectory`) reaches a directory from "/"
// one component at a time through held descriptors, never following a link,
// checks every directory on the way (kind, owner root or the current user, no
// group/other write without the sticky bit, no foreign write grant in its
// access list) and the final one more strictly (owned by the current user,
// no foreign grant at all, mode 0700, or 0500 where read-only is allowed).
// It holds at most two descriptors at a time and closes every descriptor it
// opened on every path. Directories it created stay created. Its failures
// carry the path of the directory where they happened.
//
// "The current user" is the real user id (getuid). Descriptors opened here
// are close-on-exec. No system call is retried on EINTR unless said so.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace norvalis::app::support {

// An owned file descriptor, closed exactly once when released.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor now (once); the object is empty afterwards.
    void reset() noexcept;

private:
    int fd_ = -1;
};

enum class ErrorDomain {
    posix,
    // The platform file manager's own domain; only the directory creation of
    // `createPrivateDirectory` reports in it (code 516, a non-directory
    // stands in the way).
    foundation,
};

// The platform error object: a domain, a code and two optional user-info
// entries, the failure reason's raw text and the file path.
struct PlatformError {
    ErrorDomain domain = ErrorDomain::posix;
    int code = 0;
    std::optional<std::string> reasonEntry;
    std::optional<std::string> filePath;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// The file manager's code for "a file already exists where a directory
// should be written".
inline constexpr int fileWriteFileExistsCode = 516;

namespace norvalis_private_filesystem {

inline constexpr std::string_view failureReasonKey = "NorvalisPrivateFilesystemFailureReason";
inline constexpr mode_t privateDirectoryMode = 0700;
inline constexpr mode_t privateFileMode = 0600;

// ---- Failures --------------------------------------------------------------

enum class FailureReason { path, type, owner, mode, acl, aclInspection, identity, io };

inline constexpr FailureReason allFailureReasons[] = {
    FailureReason::path, FailureReason::type,          FailureReason::owner,    FailureReason::mode,
    FailureReason::acl,  FailureReason::aclInspection, FailureReason::identity, FailureReason::io,
};

std::string_view rawValue(FailureReason reason) noexcept;
// None for any text that is not one of the eight raw values (case matters).
std::optional<FailureReason> failureReasonFromRaw(std::string_view raw) noexcept;

// POSIX domain, the code, the reason entry only.
PlatformError makeFailure(FailureReason reason, int code);
// The reason in an error's reason entry; none when it has none or the entry
// is not one of the raw values. Never fails.
std::optional<FailureReason> failureReason(const PlatformError& error) noexcept;
// A plain POSIX error (no reason) for the current errno; EIO when errno is
// not a known error number.
PlatformError errnoFailure();
// A plain POSIX error with the given code.
PlatformError posixError(int code);
// ELOOP, ENOTDIR and EISDIR are `type`; every other value is `io`.
FailureReason reasonForErrno(int error) noexcept;
// The errno value itself when it is a known error number, otherwise EIO.
int knownErrnoOrEIO(int error) noexcept;

// One line for a person: the failure's path, when it has one, then the rule
// it broke ("/x/y: is a symbolic link"), or the system's text for a failure
// without a reason.
std::string failureDescription(const PlatformError& error);

// ---- Identities --------------------------------------------------------------

struct DirectoryIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t owner = 0;
    std::uint16_t mode = 0;  // the whole st_mode, kind bits included

    // Only a directory owned by the current user has one.
    static std::optional<DirectoryIdentity> capture(const struct stat& status) noexcept;
    friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

struct RegularFileIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::uint32_t owner = 0;
    std::uint16_t mode = 0;
    std::uint64_t linkCount = 0;  // always 1
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    // Only a regular file of the current user with exactly one link and a
    // size that is not negative has one.
    static std::optional<RegularFileIdentity> capture(const struct stat& status) noexcept;
    friend bool operator==(const RegularFileIdentity&, const RegularFileIdentity&) = default;
};

struct ControlFileIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    static ControlFileIdentity from(const struct stat& status) noexcept;
    std::optional<std::uint64_t> byteCount() const noexcept;
    friend bool operator==(const ControlFileIdentity&, const ControlFileIdentity&) = default;
};

struct ControlDirectoryIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const ControlDirectoryIdentity&, const ControlDirectoryIdentity&) = default;
};

// ---- Private directories, entry kinds, hardening -----------------------------

enum class EntryKind { directory, regularFile, symbolicLink, other, missing };

// By lstat of the path: a link is not followed; a failed status is `missing`.
EntryKind entryKind(const std::string& path);
bool entryExists(const std::string& path);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

// Makes directories the way the platform file manager does: the directory and
// any missing parents, each created with the given mode; an existing
// directory (a link to one included) is accepted. A non-directory in the way
// is reported in the foundation domain with code 516; another failure in the
// POSIX domain with its errno. Both carry the path that failed.
class FileManager {
public:
    virtual ~FileManager() = default;
    virtual std::expected<void, PlatformError> createDirectory(const std::string& path, mode_t mode) = 0;
};

// The stateless file manager every caller uses unless a test passes its own.
FileManager& defaultFileManager();

// Makes the directory (and missing parents, 0700), or accepts an existing
// one, then brings it to 0700. Refused: a link or vanished entry at the path
// (ELOOP, "type", the path); a directory not owned by the current user
// (EPERM, "owner", the path), so that no other account can read or replace
// what is kept there; a failure of the file manager, with its domain, code
// and path, and the reason "type" (516, ELOOP, ENOTDIR, EISDIR) or "io".
std::expected<void, PlatformError> createPrivateDirectory(const std::string& path,
                                                          FileManager& fileManager = defaultFileManager());

// Bring an existing private entry (the current user's, one link for a file)
// back to 0600 / 0700 through a descriptor opened without following a link.
// A file is hardened only when its parent is a real directory. They never
// report anything.
void hardenExistingFile(const std::string& path);
void hardenExistingDirectory(const std::string& path);

// The log file's descriptor, never through a link and close-on-exec: with
// `append`, write-only and appending, created 0600 when missing; otherwise
// read-write and never created. The descriptor is not checked: the caller
// judges what it opened. Empty on failure, errno as the open left it.
UniqueFd openLogFile(const std::string& path, bool append);

// "/private/tmp" and "/private/var" (alone or followed by "/") folded to
// "/tmp" and "/var"; any other path unchanged (a trailing "/" is kept).
std::string canonicalPath(const std::string& path);

// ---- Verified directory access -----------------------------------------------

struct WalkOptions {
    bool createMissingDirectories = false;
    bool requireNewFinalDirectory = false;
    bool repairFinalMode = false;
    bool allowReadOnlyFinal = false;
    // The final directory gets only the checks of a directory on the way (a
    // folder the application keeps its own directories in, such as the
    // user's data folder, need not be 0700).
    bool finalCheckedAsTraversed = false;
};

// Absolute, not "/", no NUL, no "." or ".." component (empty pieces between
// repeated slashes are harmless).
bool isVerifiablePath(std::string_view path) noexcept;

// The checks on every directory the walk passes, the root included.
std::expected<void, PlatformError> verifyTraversedDirectory(int descriptor);

// True when the access list of the descriptor lets a user other than `owner`
// (or any named group) in; with `modifyingOnly`, only a grant that keeps
// write permission under the mask counts. An unreadable or malformed list is
// `aclInspection`, EPERM.
std::expected<bool, PlatformError> hasForeignACLGrant(int descriptor, uid_t owner, bool modifyingOnly);

// True when the descriptor's access list has entries beyond the three base
// ones, or, on a directory, a default list exists. An unreadable list is a
// plain POSIX EPERM.
std::expected<bool, PlatformError> hasExtendedACLEntries(int descriptor);

namespace detail {
// The walk itself: the verified final directory's descriptor, owned.
std::expected<UniqueFd, PlatformError> walkToVerifiedDirectory(std::string_view path, WalkOptions options);
}  // namespace detail

// Walks to the directory, verifies it and runs the step with its descriptor.
// The descriptor is lent: it is closed as soon as the step returns, so a step
// that keeps the directory duplicates it. The step returns std::expected<T,
// E> where E can be made from a PlatformError; a failed walk never runs it.
template <class Step>
auto openVerifiedDirectory(std::string_view path, WalkOptions options, Step&& step) -> std::invoke_result_t<Step, int> {
    using Result = std::invoke_result_t<Step, int>;
    auto directory = detail::walkToVerifiedDirectory(path, options);
    if (!directory) {
        return Result(std::unexpect, std::move(directory.error()));
    }
    return std::forward<Step>(step)(directory->get());
}

// The walk without a step.
std::expected<void, PlatformError> openVerifiedDirectory(std::string_view path, WalkOptions options);

// Creates what is missing (0700) and repairs the final directory's mode.
std::expected<void, PlatformError> prepareControlDirectory(std::string_view path);
// The parent must exist and pass; the final directory is created now (0700).
std::expected<void, PlatformError> createFreshControlDirectory(std::string_view path);
// The verified directory's device and inode; none on any failure.
std::optional<ControlDirectoryIdentity> controlDirectoryIdentity(std::string_view path);
// True only when the path still walks to the directory the caller holds.
bool isSameVerifiedDirectory(std::string_view path, int heldDescriptor);

}  // namespace norvalis_private_filesystem
}  // namespace norvalis::app::support
