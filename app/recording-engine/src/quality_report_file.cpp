/*
 * Chooses where a recording's quality report goes and replaces the file there as a whole. The
 * report is serialized first, written to a temporary sibling, synced and renamed into place, then
 * its type and mode are checked. Failures come back as text, and a failure before the rename
 * leaves an earlier report untouched.
 */
#include "quality_report_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::recording_engine::capture {

namespace {

constexpr const char* notPrivateReport = "Recording quality report is not a private regular file";

// Writes `bytes` to a new owner-only file beside `path` and renames it over
// `path`; the temporary file is removed on failure.
std::expected<void, std::string> writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary file shares the target's directory, so the rename stays within one filesystem.
    // O_EXCL makes a name clash fail instead of overwriting a file.
    std::random_device random;
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string("open: ") + std::strerror(errno));
    std::size_t written = 0;
    // A write may take just part of the bytes, so the loop goes on from the count so far; an
    // interrupted call is repeated.
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is built before close and unlink, which may change errno.
            const std::string reason = std::string("write: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected(reason);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string reason = std::string("sync: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        return std::unexpected(reason);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = std::string("rename: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        return std::unexpected(reason);
    }
    return {};
}

// lstat looks at a link itself, not its target. The mask covers the special bits too, so 0640 and
// 04600 both fail.
bool isPrivateRegularFile(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0600;
}

}  // namespace

std::filesystem::path qualityReportLocation(const std::optional<std::string>& preferredLocation,
                                            const std::optional<std::string>& secondLocation,
                                            const std::filesystem::path& artifactsDirectory,
                                            const std::string& fallbackName) {
    std::filesystem::path location;
    if (preferredLocation) {
        location = *preferredLocation;
    } else if (secondLocation) {
        location = *secondLocation;
    } else {
        location = artifactsDirectory / fallbackName;
    }
    // Replaces the last extension alone: "talk.part.wav" becomes "talk.part.quality.json".
    location.replace_extension("quality.json");
    return location;
}

std::expected<void, std::string> writeQualityReportFile(const std::filesystem::path& location,
                                                        const RecordingQualityReport& report) {
    {
        struct stat status {};
        // A failed lstat, as when nothing is there yet, lets the write proceed. Without this check
        // the rename would replace a link.
        if (::lstat(location.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            return std::unexpected(notPrivateReport);
        }
    }
    std::string bytes;
    try {
        // Through the map-backed form, which orders the keys.
        const nlohmann::json sorted = nlohmann::json::parse(encodeJSON(report).dump());
        bytes = sorted.dump(2);
    } catch (const std::exception& error) {
        return std::unexpected(error.what());
    }
    if (auto written = writeAtomically(location, bytes); !written) return written;
    support::NorvalisPrivateFilesystem::hardenExistingFile(location.string());
    if (!isPrivateRegularFile(location)) return std::unexpected(notPrivateReport);
    return {};
}

}  // namespace norvalis::app::recording_engine::capture
