/*
 * Reads, writes, identifies and removes private JSON files, working through a directory descriptor
 * that openVerifiedDirectory hands to a callback. A read checks the open file before and after
 * taking its bytes, then walks the path again to see that it still leads to the same file. A write
 * goes to a temporary file beside the destination, which publish renames into place and then
 * verifies, taking the file back if that check or the caller's shouldPublish says no.
 * HeldControlFileIdentity spares repeated walks by keeping an identity for as long as its watch
 * reports no change.
 */
#include "norvalis/app/support/control_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>

#include "descriptor_primitives.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "paths.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

namespace {

constexpr std::size_t readChunkBytes = 65536;

// The length 3 is given because the set ends in a NUL, which a plain literal would lose. A name
// holding a NUL has to be refused: c_str() would hand the system calls just the part before it.
bool isControlFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The name is the path's last component, the directory the rest.
struct Location {
    std::string directory;
    std::string name;
};
// A file in the root keeps "/" as its directory, since the text before its slash is empty:
// "/a.json" gives "/" and "a.json", while "/x/a.json" gives "/x" and "a.json".
Location locate(const std::string& path) {
    const std::string trimmed = paths::urlPath(path);
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return {"", trimmed};
    }
    return {slash == 0 ? std::string("/") : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

// The mask 077 covers the group and other bits, so 0600 and 0400 pass and 0640 fails (0640 & 077
// is 040). One link means that no second name leads to the same file.
bool isPrivateControlFile(const struct stat& status) {
    return status.st_uid == ::getuid() && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 &&
           status.st_nlink == 1;
}

// Compares the descriptor the caller goes on to use, not the path, which may lead elsewhere by
// then. Without an expectation the check passes.
bool isExpectedDirectory(int descriptor, const std::optional<ControlDirectoryIdentity>& expected) {
    if (!expected) {
        return true;
    }
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && static_cast<std::int64_t>(status.st_dev) == expected->device &&
           static_cast<std::uint64_t>(status.st_ino) == expected->inode;
}

// JSON has no notation for NaN or infinity, so one such number at any depth makes the whole
// document invalid. Empty objects and arrays pass.
bool hasOnlyFiniteNumbers(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array:
            for (const auto& member : value) {
                if (!hasOnlyFiniteNumbers(member)) {
                    return false;
                }
            }
            return true;
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary: return false;
        default: return true;
    }
}

std::unexpected<ControlJSONWriteFailure> plainEPERM() {
    return std::unexpected(ControlJSONWriteFailure(posixError(EPERM)));
}

// A system call of the write failed: its errno travels on, so that a full
// disk reads as one and not as a refusal.
std::unexpected<ControlJSONWriteFailure> failedWriteCall() {
    return std::unexpected(ControlJSONWriteFailure(errnoFailure()));
}

// What isPublished and takeBack need to recognise the written file. The change time is left out
// because a rename may update it although the content is the same.
struct TemporaryFileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modification;
};

// The temporary file of one write: on every exit its descriptor is closed
// and its name removed (after a successful rename the name no longer exists).
class TemporaryFile {
public:
    TemporaryFile(int directory, std::string name, int descriptor)
        : directory_(directory), name_(std::move(name)), descriptor_(descriptor) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        descriptor_.reset();
        (void)primitives::removeChild(directory_, name_.c_str());
    }
    int descriptor() const { return descriptor_.get(); }
    const std::string& name() const { return name_; }

private:
    int directory_;
    std::string name_;
    UniqueFd descriptor_;
};

// The destination is the written file, published where the path still leads.
bool isPublished(int directory, const std::string& directoryPath, const std::string& name,
                 const TemporaryFileIdentity& written) {
    struct stat status {};
    if (primitives::statChildNoFollow(directory, name.c_str(), &status) != 0) {
        return false;
    }
    const bool same = status.st_dev == written.device && status.st_ino == written.inode &&
                      status.st_size == written.size && isPrivateControlFile(status);
    // The name was looked up in the held directory, so the path needs its own check: the directory
    // itself may have been moved or replaced meanwhile.
    return same && isSameVerifiedDirectory(directoryPath, directory);
}

// Removes the destination only while it is still the file this write made.
void takeBack(int directory, const std::string& name, const TemporaryFileIdentity& written) {
    struct stat status {};
    if (primitives::statChildNoFollow(directory, name.c_str(), &status) != 0) {
        return;
    }
    // Size and modification time are compared as well as the inode, so a file whose size or time
    // has changed since the write is left alone.
    const bool ours = status.st_uid == ::getuid() && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                      status.st_dev == written.device && status.st_ino == written.inode &&
                      status.st_size == written.size && status.st_mtim.tv_sec == written.modification.tv_sec &&
                      status.st_mtim.tv_nsec == written.modification.tv_nsec;
    if (ours) {
        (void)primitives::removeChild(directory, name.c_str());
    }
}

// Runs inside the verified directory's callback. Until the rename, each exit leaves the
// destination as it was, and the destructor of the temporary file removes what was written; after
// it, the former document is gone and is not restored. shouldPublish is asked once before the
// rename and at most once after it; an empty function means yes.
std::expected<ControlJSONWriteOutcome, ControlJSONWriteFailure> publish(
    int directory, const std::string& directoryPath, const std::string& name, const std::string& temporaryName,
    const std::string& data, const std::optional<ControlDirectoryIdentity>& expectedDirectoryIdentity,
    const std::function<bool()>& shouldPublish) {
    if (!isExpectedDirectory(directory, expectedDirectoryIdentity)) {
        return std::unexpected(ControlJSONWriteError::permissionsRejected);
    }
    const int created = primitives::createOrOpenChild(directory, temporaryName.c_str(),
                                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    if (created < 0) {
        // An exclusive creation that failed made nothing, so nothing is removed.
        return failedWriteCall();
    }
    // Lives until publish returns: its open descriptor keeps the inode number from being reused
    // while the later checks compare against it.
    TemporaryFile temporary(directory, temporaryName, created);

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (auto written = writeAllBytes({bytes, data.size()}, temporary.descriptor()); !written) {
        return std::unexpected(ControlJSONWriteFailure(std::move(written.error())));
    }
    struct stat status {};
    // fchmod sets the exact mode whatever the umask took away. The content is synced before the
    // rename, so that a crash does not leave the name on a document whose bytes never reached the
    // disk. fstat comes last, once the writes have settled the size and modification time.
    if (::fchmod(temporary.descriptor(), privateFileMode) != 0 || ::fsync(temporary.descriptor()) != 0 ||
        ::fstat(temporary.descriptor(), &status) != 0) {
        // errno is taken here, before the temporary file's destructor closes and removes it and
        // may overwrite the value.
        return failedWriteCall();
    }
    if (status.st_uid != ::getuid() || !S_ISREG(status.st_mode) || (status.st_mode & 0777) != privateFileMode ||
        status.st_nlink != 1 || status.st_size != static_cast<off_t>(data.size())) {
        return plainEPERM();
    }
    const TemporaryFileIdentity written{status.st_dev, status.st_ino, status.st_size, status.st_mtim};

    if (shouldPublish && !shouldPublish()) {
        return ControlJSONWriteOutcome::notVisible;
    }
    struct stat existing {};
    // A free name is fine. A file already there has to be a regular one of this user without group
    // or other access, so a directory or a file with mode 0644 is refused and not replaced.
    if (primitives::statChildNoFollow(directory, name.c_str(), &existing) == 0) {
        if (existing.st_uid != ::getuid() || !S_ISREG(existing.st_mode) || (existing.st_mode & 077) != 0) {
            return std::unexpected(ControlJSONWriteError::permissionsRejected);
        }
    } else if (errno != ENOENT) {
        return failedWriteCall();
    }
    // Both names are in one directory, so the rename stays in one file system and swaps the
    // document atomically: a reader opening the name gets the old one or the new one.
    if (primitives::renameChild(directory, temporary.name().c_str(), name.c_str()) != 0) {
        return failedWriteCall();
    }
    if (::fsync(directory) != 0) {
        return failedWriteCall();  // the new document stays in place
    }
    // Publication is checked on both sides of the second shouldPublish, because the file or its
    // directory may change while the caller's function runs.
    if (isPublished(directory, directoryPath, name, written) && (!shouldPublish || shouldPublish()) &&
        isPublished(directory, directoryPath, name, written)) {
        return ControlJSONWriteOutcome::visible;
    }
    takeBack(directory, name, written);
    return ControlJSONWriteOutcome::visibleThenRemoved;
}

}  // namespace

std::string_view description(ControlJSONReadError error) noexcept {
    switch (error) {
        case ControlJSONReadError::permissionsRejected: return "control file permissions rejected";
        case ControlJSONReadError::maximumSizeExceeded: return "control JSON exceeds maximum size";
        case ControlJSONReadError::unreadable: return "control file could not be read";
        case ControlJSONReadError::expectedObject: return "expected a JSON object";
    }
    return "control file could not be read";
}

std::string_view description(ControlJSONWriteError error) noexcept {
    switch (error) {
        case ControlJSONWriteError::invalid: return "control JSON is invalid";
        case ControlJSONWriteError::maximumSizeExceeded: return "control JSON exceeds maximum size";
        case ControlJSONWriteError::permissionsRejected: return "control file permissions rejected";
    }
    return "control JSON is invalid";
}

std::optional<FailureReason> failureReason(const ControlJSONWriteFailure& failure) noexcept {
    if (const auto* error = std::get_if<PlatformError>(&failure)) {
        return failureReason(*error);
    }
    return std::nullopt;
}

// write may take fewer bytes than asked, so the loop resumes at the offset: if the first call
// takes 60 of 100, the next asks for 40 from byte 60. An empty span succeeds without a call.
std::expected<void, PlatformError> writeAllBytes(std::span<const std::uint8_t> bytes, int descriptor) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.data() + offset, bytes.size() - offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return std::unexpected(errnoFailure());
        }
        // A zero result sets no errno and makes no progress, so it becomes an error; trying again
        // could loop forever.
        if (written == 0) {
            return std::unexpected(posixError(EPERM));
        }
        offset += static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<ControlDataReadSnapshot, ControlJSONReadError> readControlData(
    const std::string& path, std::int64_t maximumBytes,
    std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity) {
    using Error = ControlJSONReadError;
    if (maximumBytes < 0) {
        return std::unexpected(Error::maximumSizeExceeded);
    }
    const Location location = locate(path);
    if (!isControlFileName(location.name)) {
        return std::unexpected(Error::permissionsRejected);
    }
    auto opened =
        openVerifiedDirectory(location.directory, WalkOptions{.allowReadOnlyFinal = true},
                              [&](int directory) -> std::expected<UniqueFd, PlatformError> {
                                  if (!isExpectedDirectory(directory, expectedDirectoryIdentity)) {
                                      return std::unexpected(posixError(EPERM));
                                  }
                                  UniqueFd file(primitives::openChildForReading(directory, location.name.c_str()));
                                  if (!file) {
                                      return std::unexpected(errnoFailure());
                                  }
                                  return file;
                              });
    // Failures of the walk and of the open end alike, so a missing file also reads as
    // permissionsRejected.
    if (!opened) {
        return std::unexpected(Error::permissionsRejected);
    }
    const UniqueFd file = std::move(*opened);

    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !isPrivateControlFile(status)) {
        return std::unexpected(Error::permissionsRejected);
    }
    if (status.st_size < 0 || status.st_size > maximumBytes) {
        return std::unexpected(Error::maximumSizeExceeded);
    }
    const ControlFileIdentity identity = ControlFileIdentity::from(status);

    std::string data;
    data.reserve(static_cast<std::size_t>(status.st_size));
    std::string chunk(readChunkBytes, '\0');
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error::unreadable);
        }
        if (got == 0) {
            break;
        }
        // The file may grow after its size was taken, so the limit is applied again as the bytes
        // come. With a limit of 70,000, a first read of 65,536 and a second of 5,000 make 70,536
        // and are refused; exactly 70,000 passes.
        if (data.size() + static_cast<std::size_t>(got) > static_cast<std::uint64_t>(maximumBytes)) {
            return std::unexpected(Error::maximumSizeExceeded);
        }
        data.append(chunk.data(), static_cast<std::size_t>(got));
    }
    // Catches a file that grew or shrank during the read while staying within the limit.
    if (data.size() != static_cast<std::uint64_t>(status.st_size)) {
        return std::unexpected(Error::unreadable);
    }
    if (::fstat(file.get(), &status) != 0 || !isPrivateControlFile(status) ||
        ControlFileIdentity::from(status) != identity) {
        return std::unexpected(Error::permissionsRejected);
    }
    // The descriptor would stay valid even if another file had been renamed over the path. This
    // walk compares what the path leads to now; finding no identity also counts as different.
    if (controlFileIdentity(path, expectedDirectoryIdentity) != identity) {
        return std::unexpected(Error::permissionsRejected);
    }
    return ControlDataReadSnapshot{std::move(data), identity};
}

std::expected<nlohmann::json, ControlJSONReadFailure> readControlJSON(
    const std::string& path, std::int64_t maximumBytes,
    std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity) {
    auto snapshot = readControlData(path, maximumBytes, expectedDirectoryIdentity);
    if (!snapshot) {
        return std::unexpected(snapshot.error());
    }
    auto parsed = norvalis::support::parse_json(snapshot->data);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    if (parsed->is_array()) {
        return std::unexpected(ControlJSONReadError::expectedObject);
    }
    if (!parsed->is_object()) {
        // The platform parser accepts only an array or an object at the top.
        return std::unexpected(norvalis::support::JsonError{"top-level value is not an array or an object", 1, 1});
    }
    return std::move(*parsed);
}

// Gives none for each failure alike: a refused name, an unexpected directory, a missing file or
// one that is not private. readControlData relies on this as its last check.
std::optional<ControlFileIdentity> controlFileIdentity(
    const std::string& path, std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity) {
    const Location location = locate(path);
    if (!isControlFileName(location.name)) {
        return std::nullopt;
    }
    auto identity =
        openVerifiedDirectory(location.directory, WalkOptions{.allowReadOnlyFinal = true},
                              [&](int directory) -> std::expected<ControlFileIdentity, PlatformError> {
                                  struct stat status {};
                                  if (!isExpectedDirectory(directory, expectedDirectoryIdentity) ||
                                      primitives::statChildNoFollow(directory, location.name.c_str(), &status) != 0 ||
                                      !isPrivateControlFile(status)) {
                                      return std::unexpected(posixError(EPERM));
                                  }
                                  return ControlFileIdentity::from(status);
                              });
    if (!identity) {
        return std::nullopt;
    }
    return *identity;
}

HeldControlFileIdentity::HeldControlFileIdentity(std::string path,
                                                 std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity)
    : path_(std::move(path)), expectedDirectoryIdentity_(expectedDirectoryIdentity) {}

// Walks when nothing is held or the watch reports a change. An empty result does not count as
// held, so a missing file is looked up again on the next call. The mutex stays locked during the
// walk, so concurrent callers wait for it.
std::optional<ControlFileIdentity> HeldControlFileIdentity::current() {
    std::lock_guard hold(mutex_);
    if (held_ && !watch_.changed()) return held_;
    // Armed before the walk: a change while it runs is caught by this watch.
    const Location location = locate(path_);
    watch_ = PathChangeWatch::arm(location.directory, {location.name});
    held_ = controlFileIdentity(path_, expectedDirectoryIdentity_);
    return held_;
}

// Neither walks nor rearms the watch: after none, the caller has to ask current() to learn the
// identity.
std::optional<ControlFileIdentity> HeldControlFileIdentity::unchanged() {
    std::lock_guard hold(mutex_);
    if (held_ && !watch_.changed()) return held_;
    return std::nullopt;
}

// Refusals that need no disk access come first, so an invalid or oversized document or a bad name
// creates no directory. A text exactly maximumBytes long passes.
std::expected<ControlJSONWriteOutcome, ControlJSONWriteFailure> writeControlJSON(
    const nlohmann::json& object, const std::string& path, std::int64_t maximumBytes,
    std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity, std::function<bool()> shouldPublish) {
    if (!object.is_object() || !hasOnlyFiniteNumbers(object)) {
        return std::unexpected(ControlJSONWriteError::invalid);
    }
    // nlohmann::json keeps object members sorted by key; the compact writer
    // leaves "/" unescaped.
    auto text = norvalis::support::dump_compact(object);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (maximumBytes < 0 || text->size() > static_cast<std::uint64_t>(maximumBytes)) {
        return std::unexpected(ControlJSONWriteError::maximumSizeExceeded);
    }
    const Location location = locate(path);
    if (!isControlFileName(location.name)) {
        return std::unexpected(ControlJSONWriteError::invalid);
    }
    // "state.json" becomes ".state.json.", a UUID and ".tmp". The random part keeps two writers of
    // one document from meeting on the same temporary name.
    const std::string temporaryName = "." + location.name + "." + randomUUIDText() + ".tmp";
    return openVerifiedDirectory(location.directory, WalkOptions{.createMissingDirectories = true},
                                 [&](int directory) -> std::expected<ControlJSONWriteOutcome, ControlJSONWriteFailure> {
                                     return publish(directory, location.directory, location.name, temporaryName, *text,
                                                    expectedDirectoryIdentity, shouldPublish);
                                 });
}

// Without an expected identity, a file that is already absent counts as removed; with one, an
// absent file cannot match and the result is false.
bool removeControlFile(const std::string& name, const std::string& directoryPath,
                       std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity,
                       std::optional<ControlFileIdentity> expectedIdentity) {
    if (!isControlFileName(name)) {
        return false;
    }
    auto removed =
        openVerifiedDirectory(directoryPath, WalkOptions{}, [&](int directory) -> std::expected<bool, PlatformError> {
            if (!isExpectedDirectory(directory, expectedDirectoryIdentity)) {
                return false;
            }
            struct stat status {};
            if (expectedIdentity) {
                if (primitives::statChildNoFollow(directory, name.c_str(), &status) != 0 ||
                    !isPrivateControlFile(status) || ControlFileIdentity::from(status) != *expectedIdentity) {
                    return false;
                }
            }
            if (primitives::removeChild(directory, name.c_str()) != 0 && errno != ENOENT) {
                return false;
            }
            if (primitives::statChildNoFollow(directory, name.c_str(), &status) == 0) {
                return false;
            }
            // errno is the one the failed lookup just set, so no call may come between. An error
            // other than ENOENT does not prove the name is gone.
            return errno == ENOENT;
        });
    return removed && *removed;
}

}  // namespace norvalis::app::support::norvalis_private_filesystem
