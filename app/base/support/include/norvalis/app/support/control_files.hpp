#pragma once

// Control files: small JSON documents in verified private directories,
// bounded by a byte limit the caller passes (a larger document is refused,
// never cut). A control file is trusted only while it is a regular file of
// the current user with no group or other permission bits and exactly one
// link, in a directory that passes the verified walk and, when the caller
// passes `expectedDirectoryIdentity`, is still that very directory.
//
// Names: the last component of the path (for `removeControlFile`, the name
// given); never empty, ".", "..", and never holding "/", "\" or NUL.
//
// Reading checks the file's identity before and after reading and looks the
// name up again afterwards, so a file swapped or changed meanwhile is
// refused. Writing goes to ".<name>.<UUID>.tmp" beside the destination,
// written, flushed and checked, then renamed over the destination and
// checked again: a reader sees the old or the new document, whole. A
// publication that cannot be confirmed, or that `shouldPublish` no longer
// wants, is taken back, removing only a file that is still the one written.
// The temporary name is removed on every exit once created.
//
// Stored form: compact JSON (no white space), object keys sorted by their
// bytes, "/" written unescaped, the file mode 0600.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "norvalis/app/support/path_change_watch.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::support::norvalis_private_filesystem {

enum class ControlJSONReadError { permissionsRejected, maximumSizeExceeded, unreadable, expectedObject };
enum class ControlJSONWriteError { invalid, maximumSizeExceeded, permissionsRejected };
enum class ControlJSONWriteOutcome { notVisible, visible, visibleThenRemoved };

std::string_view description(ControlJSONReadError error) noexcept;
std::string_view description(ControlJSONWriteError error) noexcept;

struct ControlDataReadSnapshot {
    std::string data;
    ControlFileIdentity identity;
};

// A read fails with a read error, or (JSON only) with the parser's error.
using ControlJSONReadFailure = std::variant<ControlJSONReadError, norvalis::support::JsonError>;
// A write fails with a write error, the serializer's error, the walk's
// failure error, or a plain POSIX error: the errno of a failed system call
// (ENOSPC on a full disk), EPERM for a temporary file that is not what was
// written.
using ControlJSONWriteFailure = std::variant<ControlJSONWriteError, norvalis::support::JsonError, PlatformError>;

// The reason of a failure error inside a write failure; none otherwise.
std::optional<FailureReason> failureReason(const ControlJSONWriteFailure& failure) noexcept;

std::expected<ControlDataReadSnapshot, ControlJSONReadError> readControlData(
    const std::string& path, std::int64_t maximumBytes,
    std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity = std::nullopt);

// The top-level object. A text that is not an array or object, or not JSON,
// fails with the parser's error; an array with `expectedObject`.
std::expected<nlohmann::json, ControlJSONReadFailure> readControlJSON(
    const std::string& path, std::int64_t maximumBytes,
    std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity = std::nullopt);

// Never fails: none on any problem.
std::optional<ControlFileIdentity> controlFileIdentity(
    const std::string& path, std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity = std::nullopt);

// `controlFileIdentity` of one path, kept between calls: a present identity
// is answered again without the walk until a change notification says that
// something it was read from may have changed (PathChangeWatch: the
// directories down to the file, the file itself, the mount table); then, and
// whenever the last answer was none, the walk runs again. Any thread.
class HeldControlFileIdentity {
public:
    HeldControlFileIdentity(std::string path, std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity);
    std::optional<ControlFileIdentity> current();
    // The identity kept from the last walk while no change notification has
    // come since; none when the next `current()` would walk. Never walks, so
    // that a caller which must not touch the disk can answer from it and
    // leave the walk to another thread.
    std::optional<ControlFileIdentity> unchanged();

private:
    const std::string path_;
    const std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity_;
    std::mutex mutex_;
    PathChangeWatch watch_;
    std::optional<ControlFileIdentity> held_;
};

// `shouldPublish`, when given, is asked before the rename and again after the
// published file was verified the first time. A failed directory flush after
// the rename is reported although the new document is in place.
std::expected<ControlJSONWriteOutcome, ControlJSONWriteFailure> writeControlJSON(
    const nlohmann::json& object, const std::string& path, std::int64_t maximumBytes,
    std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity = std::nullopt,
    std::function<bool()> shouldPublish = {});

// True when the name no longer exists in the directory afterwards. With
// `expectedIdentity`, only a file with that identity is removed. Never fails.
bool removeControlFile(const std::string& name, const std::string& directoryPath,
                       std::optional<ControlDirectoryIdentity> expectedDirectoryIdentity = std::nullopt,
                       std::optional<ControlFileIdentity> expectedIdentity = std::nullopt);

// All bytes from the descriptor's current offset (EINTR repeated); a failed
// write is a plain POSIX error with its errno, a write of nothing a plain
// EPERM.
std::expected<void, PlatformError> writeAllBytes(std::span<const std::uint8_t> bytes, int descriptor);

}  // namespace norvalis::app::support::norvalis_private_filesystem
