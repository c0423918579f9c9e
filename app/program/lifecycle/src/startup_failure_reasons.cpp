#include "startup_failure_reasons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::lifecycle::startup_failure {

namespace {

namespace fs = support::norvalis_private_filesystem;
using core_bridge::velmora_norvalis_core_bridge::BridgeError;

std::string described(std::optional<support::PlatformError> error, const std::string& path, fs::FailureReason reason) {
    if (!error)
        error = support::PlatformError{support::ErrorDomain::posix, EPERM, std::string(fs::rawValue(reason)), path};
    if (!error->filePath) error->filePath = path;
    return fs::failureDescription(*error);
}

std::string bridgeErrorText(const BridgeError& error) {
    return std::visit(
        [](const auto& value) -> std::string {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, BridgeError::runtimeStatus>) {
                return value.text;
            } else if constexpr (std::is_same_v<Case, BridgeError::recordingStatus> ||
                                 std::is_same_v<Case, BridgeError::engineStatus> ||
                                 std::is_same_v<Case, BridgeError::liveControlStatus>) {
                switch (value.status) {
                    case 4:
                        return "the core's store refused it (status 4): it is damaged, or not a store of this program";
                    case 6: return "the core failed inside (status 6)";
                    default: return "the core answered status " + std::to_string(value.status);
                }
            } else if constexpr (std::is_same_v<Case, BridgeError::databaseTooNew>) {
                return "it was written by a newer version of the program";
            } else if constexpr (std::is_same_v<Case, BridgeError::sqliteBusy>) {
                return "another process keeps it busy";
            } else if constexpr (std::is_same_v<Case, BridgeError::storageResetIncomplete> ||
                                 std::is_same_v<Case, BridgeError::storageResetPreparedCloseRequired>) {
                return "a reset of the storage did not finish";
            } else {
                return "the core refused the request to open it";
            }
        },
        error.value);
}

// The rule of a private file that the entry at `path` breaks: another
// user's, not a regular file, open to others, or a second hard link; none
// when it breaks none (or is not there).
std::optional<fs::FailureReason> brokenPrivateFileRule(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (status.st_uid != ::getuid()) return fs::FailureReason::owner;
    if (!S_ISREG(status.st_mode)) return fs::FailureReason::type;
    if ((status.st_mode & 077) != 0) return fs::FailureReason::mode;
    if (status.st_nlink != 1) return fs::FailureReason::identity;
    return std::nullopt;
}

// A refusal that the system reported as a plain permission error names the
// rule when what stands at `path` breaks one (as for another user's file
// that this user may not open).
std::string describedWithRule(std::optional<support::PlatformError> error, const std::string& path,
                              fs::FailureReason reason) {
    const bool denied = error && error->domain == support::ErrorDomain::posix &&
                        (error->code == EACCES || error->code == EPERM) &&
                        (reason == fs::FailureReason::io || !fs::failureReason(*error));
    if (denied) {
        if (const auto broken = brokenPrivateFileRule(path)) return described(std::nullopt, path, *broken);
    }
    return described(std::move(error), path, reason);
}

// The core's answer says only that the store was refused: a file this user
// may not read or write is named as such first, with its mode.
std::optional<std::string> inaccessibleDatabase(const std::string& path) {
    for (const auto& [flags, what] : {std::pair{O_RDONLY, "read"}, std::pair{O_RDWR, "written"}}) {
        const int descriptor = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor >= 0) {
            ::close(descriptor);
            continue;
        }
        const int error = errno;
        if (error != EACCES && error != EPERM) return std::nullopt;
        struct stat status {};
        char mode[8] = "?";
        if (::lstat(path.c_str(), &status) == 0)
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return path + ": cannot be " + what + " by this user (mode " + mode +
               "): " + std::string(::strerrordesc_np(error));
    }
    return std::nullopt;
}

// A failure of the core, which gives no errno, on a full file system reads
// as a refusal: the line says so when the file system holding `path` has no
// room left.
std::string withFullFileSystem(std::string text, const std::string& path) {
    struct statvfs space {};
    if (::statvfs(path.c_str(), &space) == 0 && (space.f_bavail == 0 || space.f_favail == 0)) {
        text += " (the file system holding it has no space left)";
    }
    return text;
}

}  // namespace

std::string pathsFailed(const capture_state::CapturePathsError& error) {
    if (const auto* platform = std::get_if<support::PlatformError>(&error)) {
        if (!platform->filePath && platform->code == ENOENT) return "the user's data folder is not known";
        return "the storage folders: " + fs::failureDescription(*platform);
    }
    return "the storage folders: " + std::string(capture_state::CaptureIsolationError::localizedDescription);
}

std::string leaseFailed(const settings::VelmoraNorvalisOwnerLeaseError& error, const std::string& lockPath) {
    return "the single-owner lease: " + describedWithRule(error.cause, lockPath, error.reason);
}

std::string ownerLost(const VelmoraNorvalisStartupPreparation::Prepared& prepared) {
    if (prepared.lease) {
        if (auto valid = prepared.lease->validate(); !valid) {
            return "the single-owner lease changed during start-up: " +
                   described(valid.error().cause, prepared.paths.ownerLockURL, valid.error().reason);
        }
    }
    return "the storage folders " + prepared.paths.recordingsRoot + " and " +
           std::filesystem::path(prepared.paths.coreDatabaseURL).parent_path().string() +
           " must stay the directories they were at start-up; one was replaced";
}

std::string controlBridgeFailed(const control_bridge::NorvalisCaptureControlBridge::InitError& error,
                                const std::string& controlRoot) {
    const std::string descriptor = controlRoot + "/stream-descriptor.json";
    const std::string text = std::visit(
        [&](const auto& value) -> std::string {
            using Case = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Case, support::PlatformError>) {
                support::PlatformError located = value;
                if (!located.filePath) located.filePath = controlRoot;
                return fs::failureDescription(located);
            } else if constexpr (std::is_same_v<Case, control_transport::ControlError>) {
                return value.message;
            } else if constexpr (std::is_same_v<Case, control_transport::DarwinControlStreamServerError>) {
                switch (value) {
                    case control_transport::DarwinControlStreamServerError::endpointExists:
                        return "the control socket's path is taken";
                    case control_transport::DarwinControlStreamServerError::endpointIsTooLong:
                        return "the control socket's path is too long";
                    case control_transport::DarwinControlStreamServerError::endpointProtectionFailed:
                        return "the control socket could not be made owner-only";
                    case control_transport::DarwinControlStreamServerError::listenerUnavailable:
                        return "the control socket could not listen";
                }
                return "the control socket could not be opened";
            } else if constexpr (std::is_same_v<
                                     Case,
                                     control_transport::norvalis_capture_control_utilities::DescriptorWriteError>) {
                return std::visit(
                    [&](const auto& write) -> std::string {
                        using Write = std::decay_t<decltype(write)>;
                        if constexpr (std::is_same_v<Write,
                                                     control_transport::NorvalisCaptureDescriptorPublicationError>) {
                            return descriptor + ": could not be published";
                        } else {
                            return std::visit(
                                [&](const auto& failure) -> std::string {
                                    using Failure = std::decay_t<decltype(failure)>;
                                    if constexpr (std::is_same_v<Failure, support::PlatformError>) {
                                        support::PlatformError located = failure;
                                        if (!located.filePath) located.filePath = descriptor;
                                        return fs::failureDescription(located);
                                    } else if constexpr (std::is_same_v<Failure, fs::ControlJSONWriteError>) {
                                        // What stands at the descriptor's name and
                                        // could not be replaced.
                                        if (failure == fs::ControlJSONWriteError::permissionsRejected) {
                                            if (const auto broken = brokenPrivateFileRule(descriptor)) {
                                                return described(std::nullopt, descriptor, *broken);
                                            }
                                        }
                                        return descriptor + ": " + std::string(fs::description(failure));
                                    } else {
                                        return descriptor + ": " + failure.to_string();
                                    }
                                },
                                write);
                        }
                    },
                    value);
            } else {
                return std::visit(
                    [](const auto& control) -> std::string {
                        using Control = std::decay_t<decltype(control)>;
                        if constexpr (std::is_same_v<Control, BridgeError>) {
                            return "the core's control owner: " + bridgeErrorText(control);
                        } else {
                            return "the core's control owner: " + control.description;
                        }
                    },
                    value);
            }
        },
        error);
    return "the control channel: " + text;
}

std::string coreOpenFailed(const std::string& databasePath,
                           const core_bridge::velmora_norvalis_core_bridge::RecordingOpenError& error) {
    struct stat status {};
    if (::lstat(databasePath.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            return described(std::nullopt, databasePath, fs::FailureReason::type);
        }
        if (status.st_uid != ::getuid()) {
            return described(std::nullopt, databasePath, fs::FailureReason::owner);
        }
    }
    if (const auto* bridge = std::get_if<BridgeError>(&error)) {
        if (auto inaccessible = inaccessibleDatabase(databasePath)) return *std::move(inaccessible);
        return withFullFileSystem(databasePath + ": " + bridgeErrorText(*bridge),
                                  std::filesystem::path(databasePath).parent_path().string());
    }
    return databasePath + ": the Vexil tool needed to open it is not usable";
}

}  // namespace norvalis::app::lifecycle::startup_failure
