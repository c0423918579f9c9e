/*
 * Opens, checks and changes journal files through raw descriptors, and turns each failure into a
 * JournalError. A caller validates the name and the directory, opens the file, then compares the
 * open descriptor with what the path names, since a path can be pointed at another file between
 * two calls. The read, write, seek, truncate and flush helpers work on a borrowed descriptor and
 * leave closing to its FileDescriptor. The sweep of upload leftovers puts the same open and verify
 * steps before each unlink.
 */
#include "journal_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "norvalis/support/ascii.hpp"

namespace norvalis::recording::journal_storage {

namespace {

// Reads errno, so it has to be called straight after the failed call. In a return statement the
// error is built before local descriptors are closed, and their close cannot overwrite it.
std::unexpected<JournalError> os_failure() { return std::unexpected(JournalError::io(errno)); }
std::unexpected<JournalError> unsafe() { return std::unexpected(JournalError::unsafe()); }

bool is_name_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The mask 077 covers the group and other bits: 0600 passes, while 0640 leaves 040 and fails. A
// link count above 1 means the same file can be reached under a second name.
bool owner_only_file(const struct stat& st) noexcept {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak. The exchange leaves -1 in
        // the source, so the two destructors do not close one descriptor twice.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, JournalError> validate_journal_name(std::string_view name) {
    // Refusing a leading dot rules out "." and "..", and also the names of the upload's temporary
    // files.
    if (name.empty() || name.size() > kMaxJournalNameBytes || name.front() == '.') return unsafe();
    for (const char c : name) {
        if (!is_name_byte(c)) return unsafe();
    }
    return {};
}

std::expected<void, JournalError> check_private_directory(const std::filesystem::path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return os_failure();
    // Reading by others is allowed, writing is not: 0755 passes, 0775 leaves 020 and fails.
    // Because lstat does not follow a link, a link to a good directory fails the S_ISDIR test.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unsafe();
    }
    return {};
}

std::expected<FileDescriptor, JournalError> open_journal_file(const std::filesystem::path& path, bool create) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (create) flags |= O_CREAT | O_EXCL;
    // The mode matters just when O_CREAT is set, and the process umask can still take bits away
    // from it.
    FileDescriptor fd(::open(path.c_str(), flags, 0600));
    if (fd) return fd;
    // Saved at once, because the lstat below may overwrite errno.
    const int error = errno;
    // A link in the journal's place is refused as unsafe, not reported as a
    // failed call: on open O_NOFOLLOW says ELOOP, on create O_EXCL says EEXIST.
    struct stat st {};
    if (error == ELOOP || (error == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
        return unsafe();
    }
    return std::unexpected(JournalError::io(error));
}

std::expected<void, JournalError> verify_journal_file(const std::filesystem::path& path, int fd) {
    struct stat by_path {};
    struct stat by_fd {};
    if (::lstat(path.c_str(), &by_path) != 0) return os_failure();
    if (::fstat(fd, &by_fd) != 0) return os_failure();
    // Equal device and inode prove that both views are one file. If the path was replaced after
    // the open, the inodes differ even though each file may pass the owner rules.
    if (!owner_only_file(by_path) || !owner_only_file(by_fd) || by_path.st_dev != by_fd.st_dev ||
        by_path.st_ino != by_fd.st_ino) {
        return unsafe();
    }
    return {};
}

std::expected<bool, JournalError> is_sealed_file(int fd) {
    std::uint8_t head[4];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // pread does not move the offset, so this seek is what puts it at 0, wherever the caller had
    // left it.
    if (auto rewound = seek_to(fd, 0); !rewound) return std::unexpected(rewound.error());
    return got == sizeof head && std::memcmp(head, "MENC", 4) == 0;
}

std::expected<std::uint64_t, JournalError> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure();
    return static_cast<std::uint64_t>(st.st_size);
}

// Each pass drops what was written: of 100 bytes with 60 taken, the next write gets the last 40.
// On an error, the part already written stays in the file.
std::expected<void, JournalError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure();
        // A write that takes nothing without an error would repeat forever, so it is reported as
        // EIO.
        if (n == 0) return std::unexpected(JournalError::io(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, JournalError> seek_to(int fd, std::uint64_t offset) {
    // A larger value would not fit off_t and could turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(JournalError::corrupt());
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return os_failure();
    return {};
}

// A length beyond the current end extends the file with zero bytes. The descriptor's offset is not
// moved.
std::expected<void, JournalError> truncate_to(int fd, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(JournalError::corrupt());
    }
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return os_failure();
    }
    return {};
}

std::expected<void, JournalError> full_sync(int fd) {
    // fsync reaches the device on Linux; there is no stronger flush to ask for.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return os_failure();
    }
    return {};
}

namespace {

// prefix + 12 letters or digits + ".wav", nothing else.
bool is_upload_temp_name(std::string_view name, std::string_view prefix) noexcept {
    constexpr std::string_view kSuffix = ".wav";
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    // For the journal "a.mfrm", a leftover of "a.mfrm-x" also starts with the prefix, but its
    // middle part is "x-" and 12 more characters, 14 in all, so it is kept for its own journal.
    if (name.size() < prefix.size() + kSuffix.size() || middle.size() != 12) return false;
    for (const char c : middle) {
        if (!support::is_ascii_alnum(c)) return false;
    }
    return true;
}

}  // namespace

std::expected<void, JournalError> remove_stale_upload_temp_files(const std::filesystem::path& directory,
                                                                 std::string_view journal_name) {
    const std::string prefix = ".recording-upload-" + std::string(journal_name) + "-";
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return std::unexpected(JournalError::io(error.value()));
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) return std::unexpected(JournalError::io(error.value()));
        const std::string name = entries->path().filename().string();
        if (!is_upload_temp_name(name, prefix)) continue;
        const auto path = directory / name;
        auto fd = open_journal_file(path, false);
        if (!fd) {
            if (fd.error().is_not_found()) continue;  // already gone
            return std::unexpected(fd.error());
        }
        if (auto ok = verify_journal_file(path, fd->get()); !ok) return ok;
        if (::unlink(path.c_str()) != 0) return os_failure();
    }
    // A failed increment yields the end iterator, which leaves the loop before the test inside it
    // can run, so the error is tested here again.
    if (error) return std::unexpected(JournalError::io(error.value()));
    return {};
}

}  // namespace norvalis::recording::journal_storage
