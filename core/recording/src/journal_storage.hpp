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

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_encryption.hpp"
#include "journal_error.hpp"

namespace norvalis::recording::journal_storage {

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

// Whether the recordings directory holds any journal file (".mfrm" or
// ".mstr") that is not plain: one that starts with "MENC", with other bytes,
// or with fewer than 4 bytes. Empty files and plain journals do not count. A
// missing directory inside an existing private parent holds none; a missing
// parent is Unsafe. The scan only opens, reads and closes; the first file
// that fails to open, verify or read ends it with that error.
std::expected<bool, JournalError> scan_recordings_encryption(const std::filesystem::path& directory);

// Checks one journal file: name, directory and file rules; a plain file
// passes; a sealed one needs the key (KeyMissing), and unless it holds only
// its marker its first record must open at position 0 under `identity`
// (no record at all is Crypto). Nothing is changed.
std::expected<void, JournalError> probe_journal(const std::filesystem::path& directory, std::string_view name,
                                                std::string_view identity,
                                                const std::optional<audio_encryption::AudioKey>& key);

// A name with the extension of a journal file, ".mfrm" or ".mstr".
bool is_journal_file_name(std::string_view name);

// Makes a file's creation or removal in `directory` durable: the directory
// itself is flushed.
std::expected<void, JournalError> sync_directory(const std::filesystem::path& directory);

// The first bytes of a file (up to 4), read at offset 0.
struct FileHead {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t size = 0;
    bool is(std::string_view magic) const noexcept {
        return size == 4 && std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == magic;
    }
};
std::expected<FileHead, JournalError> read_file_head(int fd);

// The private recordings directory's file names, sorted; none when the
// directory is missing inside an existing private parent.
std::expected<std::vector<std::string>, JournalError> list_recordings_directory(const std::filesystem::path& directory);

// Deletes the upload's temporary WAV files that a journal left behind in the
// recordings directory: ".recording-upload-" + journal name + "-" + exactly
// 12 ASCII letters or digits + ".wav". Each is opened without following
// links and must pass the journal file rules before it is unlinked; a link
// or any other unsafe file stops the sweep with Unsafe (files removed before
// it stay removed). Other names are left alone.
std::expected<void, JournalError> remove_stale_upload_temp_files(const std::filesystem::path& directory,
                                                                 std::string_view journal_name);

}  // namespace norvalis::recording::journal_storage
