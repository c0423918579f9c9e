/*
 * Keeps envelopes as files in one private directory and hands them back by name. open() prepares
 * the directory, clears unfinished writes and applies the limit; add() writes a temporary file,
 * renames it and trims again. names() lists the directory afresh on each call, so the files
 * themselves are the only record of what is queued. The queue object owns the directory
 * descriptor, and the file operations after open() go through it.
 */
#include "envelope_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace norvalis::app::linux_crash_report::crash_report {

namespace {

constexpr std::string_view kSuffix = ".envelope";
constexpr std::string_view kTemporaryPrefix = ".tmp-";

// write() may take fewer bytes than asked, so the loop advances by what was taken and retries when
// a signal interrupts it. On false, part of the data may already be in the file.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Lists either the temporary files or the finished envelopes, sorted by name. A directory that
// can't be opened gives an empty list, the same as an empty directory.
std::vector<std::string> listNames(int directory, bool temporary) {
    std::vector<std::string> out;
    // A fresh open of "." is needed because closedir() closes the descriptor it was given, and the
    // queue must keep its own. It also starts reading at the first entry each time.
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return out;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (temporary ? name.starts_with(kTemporaryPrefix) : (!name.starts_with('.') && name.ends_with(kSuffix))) {
            out.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::expected<EnvelopeQueue, int> EnvelopeQueue::open(const std::string& path, std::size_t limit) {
    // EEXIST also covers a plain file or a link at this path; the flags of the next open reject
    // those.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    // Owner and mode are checked on the open descriptor, so they belong to the very directory used
    // afterwards. A failed fstat is reported as EPERM too.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(EPERM);
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    // This would also delete a file that another queue on the same directory is still writing, so
    // a directory must belong to one queue at a time.
    for (const auto& name : listNames(fd, true)) ::unlinkat(fd, name.c_str(), 0);
    EnvelopeQueue queue(fd, path, limit);
    // Applies the limit to files kept from earlier runs, for instance when it is now lower.
    queue.trim();
    return queue;
}

EnvelopeQueue::EnvelopeQueue(int directory, std::string path, std::size_t limit)
    : directory_(directory), path_(std::move(path)), limit_(limit) {}

// The source is left with descriptor -1, so its destructor closes nothing.
EnvelopeQueue::EnvelopeQueue(EnvelopeQueue&& other) noexcept
    : directory_(std::exchange(other.directory_, -1)),
      path_(std::move(other.path_)),
      limit_(other.limit_),
      sequence_(other.sequence_) {}

EnvelopeQueue& EnvelopeQueue::operator=(EnvelopeQueue&& other) noexcept {
    if (this != &other) {
        if (directory_ >= 0) ::close(directory_);
        directory_ = std::exchange(other.directory_, -1);
        path_ = std::move(other.path_);
        limit_ = other.limit_;
        sequence_ = other.sequence_;
    }
    return *this;
}

EnvelopeQueue::~EnvelopeQueue() {
    if (directory_ >= 0) ::close(directory_);
}

std::expected<std::string, int> EnvelopeQueue::add(const std::string& body) {
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    char name[64];
    // Zero padding makes text order equal number order: sequence 7 becomes "00000007" and sorts
    // before "00000010". A full name has 20 + 1 + 8 + 9 = 38 characters and fits the buffer.
    std::snprintf(name, sizeof name, "%020lld-%08llu%.*s", static_cast<long long>(now),
                  static_cast<unsigned long long>(sequence_++ % 100000000), static_cast<int>(kSuffix.size()),
                  kSuffix.data());
    const std::string temporary = std::string(kTemporaryPrefix) + name;
    const int fd = ::openat(directory_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno);
    // The mode is set explicitly: the process umask could only narrow it,
    // but a file that is not 0600 must never hold a report.
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, body.data(), body.size());
    // Saved before close(), which may change errno. Below, a failed write reports this value and a
    // failed rename reports the current errno.
    const int error = errno;
    ::close(fd);
    if (!ok || ::renameat(directory_, temporary.c_str(), directory_, name) != 0) {
        const int failure = ok ? errno : error;
        ::unlinkat(directory_, temporary.c_str(), 0);
        return std::unexpected(failure);
    }
    trim();
    return std::string(name);
}

std::vector<std::string> EnvelopeQueue::names() const { return listNames(directory_, false); }

// Gives no value when the file can't be opened or read to its end; an empty file gives an empty
// string.
std::optional<std::string> EnvelopeQueue::read(const std::string& name) const {
    const int fd = ::openat(directory_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string body;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return body;
}

void EnvelopeQueue::remove(const std::string& name) { ::unlinkat(directory_, name.c_str(), 0); }

void EnvelopeQueue::trim() {
    auto all = names();
    if (all.size() <= limit_) return;
    // Names come oldest first, so with 103 files and a limit of 100 the entries 0, 1 and 2 go.
    const std::size_t excess = all.size() - limit_;
    for (std::size_t i = 0; i < excess; ++i) remove(all[i]);
}

}  // namespace norvalis::app::linux_crash_report::crash_report
