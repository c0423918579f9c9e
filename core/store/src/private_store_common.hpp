#pragma once

// What the bootstrap gate and the guarded open of the private files both
// stand on: file identities, owned descriptors, and the errors they report.

#include <sys/stat.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/store/error.hpp"

namespace norvalis::store::private_store {

// (device, inode) of a file. The device is kept as a signed 64-bit value.
struct FileIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// An owned file descriptor, closed when released.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// The kind text of every non-retryable bootstrap failure (`CorruptState`).
inline constexpr std::string_view kPrivateStoreKind = "private SQLite store";

// True for `Sql` failures of class busy, locked or lock protocol: the
// bootstrap results that a caller retries until its deadline.
bool is_retryable(const StoreError& error) noexcept;

// The descriptor's identity from fstat, or (could not "inspect", label).
std::expected<FileIdentity, StoreError> file_identity(int fd, std::string_view label);

namespace detail {

StoreError corrupt(std::string reason);
// (subject, problem): the subject, one space and the problem.
StoreError problem(std::string_view subject, std::string_view problem);
// (could not action, subject): "could not <action> <subject>: <system text>".
StoreError could_not(std::string_view action, std::string_view subject, int error_number);
StoreError busy(std::string_view message);

inline FileIdentity identity_of(const struct stat& st) noexcept {
    return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline bool writable_by_others(const struct stat& st) noexcept { return (st.st_mode & 022) != 0; }
inline bool owner_only_file_mode(const struct stat& st) noexcept { return (st.st_mode & 07777) == 0600; }

// The database directory as messages name it.
inline constexpr std::string_view kDirectory = "database directory";
// The pause between two attempts at a lock or a registry entry another opener holds.
inline constexpr std::chrono::nanoseconds kRetryStep = std::chrono::milliseconds(2);

// `path` as a C string needs it: nothing when it holds a NUL byte.
inline std::optional<std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(path);
}

}  // namespace detail

}  // namespace norvalis::store::private_store
