#pragma once

// One private regular file held open with its directory, proved on every
// use to be still exactly the object that was opened: the held directory
// keeps its identity and its path still leads to it, and the name in it
// still names the held file, with the same inode, size, owner, mode, times
// and one link.
//
// Opened read-only (`open`) or for updates (`openForUpdates`: read-write,
// under an exclusive non-blocking flock for the pin's life, optionally
// insisting on an identity token taken earlier). Only the file's own
// directory is checked, not the path above it.
//
// Errors are plain POSIX errors with no failure reason: EINVAL for a path not
// in standardized form, a bad name, or a refused update; EPERM for a
// directory or file that is not the current user's private kind, a token
// mismatch, a read handle of an updatable pin or a mode change of a read-only
// one; ESTALE for a failed proof; ENOENT once unlinked; EIO for a write that
// reports an impossible count; the failing call's errno otherwise.
//
// The recorded identity moves only forward, through `restrictToOwner` and a
// successful `update`. A failed update leaves what it wrote, and the old
// identity, so every later proof fails. All members may be called from any
// thread; one lock serializes them (`makeReadHandle` holds it only for the
// proof). Release closes the file, then the directory.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

class PinnedRegularFile {
public:
    struct IdentityToken {
        RegularFileIdentity value;
        DirectoryIdentity directoryIdentity;
        friend bool operator==(const IdentityToken&, const IdentityToken&) = default;
    };

    struct ModificationTimestamp {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        friend auto operator<=>(const ModificationTimestamp&, const ModificationTimestamp&) = default;
    };

    // How an update changes the file; each may fail with a POSIX error.
    struct UpdateOperations {
        // Bytes written at the offset (a short count is returned as it is).
        std::function<std::expected<std::int64_t, PlatformError>(int, std::span<const std::uint8_t>, std::int64_t)>
            write;
        std::function<std::expected<void, PlatformError>(int, std::uint64_t)> truncate;
        std::function<std::expected<void, PlatformError>(int)> synchronize;

        // pwrite (repeated only on EINTR), ftruncate, fsync.
        static UpdateOperations defaults();
    };

    using Result = std::expected<std::shared_ptr<PinnedRegularFile>, PlatformError>;

    static Result open(const std::string& path);
    // `operations` is for tests that must make a write, truncation or flush
    // fail; callers keep the defaults.
    static Result openForUpdates(const std::string& path, std::optional<IdentityToken> expected = std::nullopt,
                                 UpdateOperations operations = UpdateOperations::defaults());

    const std::string& url() const noexcept { return url_; }
    std::uint64_t byteCount() const;
    IdentityToken identityToken() const;
    ModificationTimestamp modificationTimestamp() const;

    std::expected<void, PlatformError> revalidate() const;
    // A duplicate of the file descriptor (sharing its offset), closed when
    // released; only for a read-only pin.
    std::expected<UniqueFd, PlatformError> makeReadHandle() const;
    std::expected<void, PlatformError> restrictToOwner();
    // Writes `leading` at offset 0, leaves the file `finalByteCount` bytes
    // long (it may shrink by fewer than `trimLimit` bytes), flushes it.
    std::expected<void, PlatformError> update(std::span<const std::uint8_t> leading, std::int64_t finalByteCount,
                                              std::int64_t trimLimit);
    std::expected<void, PlatformError> unlink();

    PinnedRegularFile(const PinnedRegularFile&) = delete;
    PinnedRegularFile& operator=(const PinnedRegularFile&) = delete;
    ~PinnedRegularFile();

private:
    PinnedRegularFile() = default;
    static Result openWith(const std::string& path, bool forUpdates, std::optional<IdentityToken> expected,
                           UpdateOperations operations);
    std::expected<void, PlatformError> verifyLocked(const RegularFileIdentity& expected) const;

    std::string url_;
    std::string directoryURL_;
    std::string fileName_;
    UniqueFd directoryDescriptor_;
    UniqueFd fileDescriptor_;
    DirectoryIdentity directoryIdentity_;
    bool allowsUpdates_ = false;
    UpdateOperations updateOperations_;
    mutable std::mutex mutationLock_;
    RegularFileIdentity fileIdentity_;  // guarded by mutationLock_
    bool unlinked_ = false;             // guarded by mutationLock_
};

}  // namespace norvalis::app::support::norvalis_private_filesystem
