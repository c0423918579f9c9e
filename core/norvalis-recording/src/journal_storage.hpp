#pragma once

// The private-storage rules of journal files.
//
// - A journal name is 1 to 160 bytes of A-Z a-z 0-9 . _ -, not starting with
//   "." (journal files end in ".mfrm" or ".mstr"; the name check itself does
//   not insist on it).
// - The recordings directory, seen without following a link, is a directory
//   owned by the effective user that neither group nor others may write.
// - A journal file, seen both by path (without following a final link) and
//   through its open descriptor, is one regular file (same device and inode)
//   with one link, owned by the effective user, with no group or other
//   permission bit.
// - Files are opened read-write, close-on-exec and without following a final
//   link; a new one is created exclusively with mode 0600, never truncated.
//   A journal file that is a symbolic link is Unsafe.
//
// Any failed rule is Unsafe; a failing system call is Io.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "journal_error.hpp"

namespace norvalis::journal_storage {

using journal::JournalError;

// Owns one open descriptor; closes it when dropped.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

inline constexpr std::size_t kMaxJournalNameBytes = 160;

std::expected<void, JournalError> validate_journal_name(std::string_view name);
std::expected<void, JournalError> check_private_directory(const std::filesystem::path& directory);

// Opens (or with `create`, creates exclusively) the file at `path`.
std::expected<FileDescriptor, JournalError> open_journal_file(const std::filesystem::path& path, bool create);

// Checks the open file `fd` against the file its path names now.
std::expected<void, JournalError> verify_journal_file(const std::filesystem::path& path, int fd);

// True when the file starts with exactly the 4 bytes "MENC"; the offset is
// back at 0 afterwards.
std::expected<bool, JournalError> is_sealed_file(int fd);

// The size of the open file.
std::expected<std::uint64_t, JournalError> file_size(int fd);

// Writes all of `bytes` at the descriptor's offset, retrying short writes.
std::expected<void, JournalError> write_all(int fd, std::span<const std::uint8_t> bytes);

std::expected<void, JournalError> seek_to(int fd, std::uint64_t offset);
std::expected<void, JournalError> truncate_to(int fd, std::uint64_t length);

// A full flush of the file to its device.
std::expected<void, JournalError> full_sync(int fd);

// Deletes the upload's temporary WAV files that a journal left behind in the
// recordings directory: ".recording-upload-" + journal name + "-" + exactly
// 12 ASCII letters or digits + ".wav". Each is opened without following
// links and must pass the journal file rules before it is unlinked; a link
// or any other unsafe file stops the sweep with Unsafe (files removed before
// it stay removed). Other names are left alone.
std::expected<void, JournalError> remove_stale_upload_temp_files(const std::filesystem::path& directory,
                                                                 std::string_view journal_name);

}  // namespace norvalis::journal_storage
