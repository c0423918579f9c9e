#pragma once

// An advisory, whole-file exclusive lock (flock) on a private lease file,
// held for as long as the lease object lives: the way one process of the
// application proves it alone owns the user's private state. The lock ends
// with the process, however it ends; the lease file is never removed.
//
// `acquire` takes a standardized absolute path (a trailing "/." or any other
// unstandardized form is EINVAL, `path`); the directory is prepared like a
// control directory (missing parts made 0700, the final one repaired to 0700,
// every directory on the way checked). It returns a held and validated
// lease; a null lease when `nonBlocking` is set and another open file
// description holds the lock; or the failure error, with nothing left open
// or locked in both of the last cases.
//
// `validate` proves, read-only, that the held directory still has its
// identity and is still what the path leads to, and that the name in it
// still names the locked file (regular, the current user's, one link, same
// device and inode): otherwise ESTALE, `identity`.
//
// Release (destructor): unlock, close the file, then the directory. A lease's
// fields never change, so it may be validated from any thread.

#include <memory>
#include <string>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

class ExclusiveFileLease {
public:
    static std::expected<std::shared_ptr<ExclusiveFileLease>, PlatformError> acquire(const std::string& path,
                                                                                     bool nonBlocking);

    std::expected<void, PlatformError> validate() const;

    const std::string& directoryURL() const noexcept { return directoryURL_; }
    int directoryDescriptor() const noexcept { return directoryDescriptor_.get(); }
    int fileDescriptor() const noexcept { return fileDescriptor_.get(); }
    const std::string& fileName() const noexcept { return fileName_; }
    const DirectoryIdentity& directoryIdentity() const noexcept { return directoryIdentity_; }
    std::int64_t device() const noexcept { return device_; }
    std::uint64_t inode() const noexcept { return inode_; }

    ExclusiveFileLease(const ExclusiveFileLease&) = delete;
    ExclusiveFileLease& operator=(const ExclusiveFileLease&) = delete;
    ~ExclusiveFileLease();

private:
    ExclusiveFileLease(std::string directoryURL, UniqueFd directory, UniqueFd file, std::string fileName,
                       DirectoryIdentity directoryIdentity, std::int64_t device, std::uint64_t inode);

    std::string directoryURL_;
    UniqueFd directoryDescriptor_;
    UniqueFd fileDescriptor_;
    std::string fileName_;
    DirectoryIdentity directoryIdentity_;
    std::int64_t device_;
    std::uint64_t inode_;
};

}  // namespace norvalis::app::support::norvalis_private_filesystem
