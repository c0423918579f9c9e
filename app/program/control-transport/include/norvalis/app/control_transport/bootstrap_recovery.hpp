#pragma once

// The bootstrap recovery record: the core's restart budget kept on disk so
// that it survives the restart a companion asks for when the application did
// not come up cleanly.
//
// File: "bootstrap-recovery.json" beside "stream-descriptor.json", one JSON
// object (the record the core last answered under "record", unread by the
// application), written compact with sorted keys and "/" unescaped, at most
// 4096 bytes, mode 0600, through a temporary file and a rename, then the
// file and its directory synchronized to disk. Nothing removes it.
//
// `readBootstrapRecoveryRecord(path)`: none when there is no file; the
// stored object otherwise. A link, a file that is not regular, more than 4096
// bytes or a text that is not an object fail "bootstrap recovery budget
// unavailable"; a text that is not JSON fails with the parser's error.
//
// `recordBootstrapRecovery(action, digest, ...)` with the action "inspect",
// "reserve" or "ready": every step runs only while the published descriptor
// is still ours (`descriptorStillOwned`), checked before reading, after the
// core's answer, before writing and after synchronizing. The core is asked
// {"operation":"bootstrap_recovery_budget","action","executable_sha256",
// "previous": the stored record or null}. Lost ownership before the core
// answered, or an answer without a status word, fails "bootstrap recovery
// owner unavailable"; an unreadable stored record (the core is then not
// asked), an answer without a "record" object, a record over 4096 bytes, or
// ownership lost later fails "bootstrap recovery budget unavailable" (after
// the final check the file may already hold the new record). "inspect"
// writes nothing. Errors of the core, the writer and the platform pass on
// unchanged. Synchronous, and it reads and writes files: the bridge runs it
// on its utility pool, off the main executor.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/companion_contract/companion_lifecycle.hpp"
#include "norvalis/app/control_transport/control_support.hpp"
#include "norvalis/app/core_bridge/companion_control_authority.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::control_transport {

class NorvalisCaptureCompanionControlV2Coordinator;

namespace norvalis_capture_control_utilities {

inline constexpr const char* bootstrapRecoveryFileName = "bootstrap-recovery.json";
inline constexpr std::int64_t bootstrapRecoveryByteLimit = 4096;

using BootstrapRecoveryError =
    std::variant<ControlError, core_bridge::velmora_norvalis_core_bridge::CompanionControlError,
                 norvalis::support::JsonError, support::norvalis_private_filesystem::ControlJSONWriteFailure,
                 support::PlatformError>;

std::expected<std::optional<support::JSON>, BootstrapRecoveryError> readBootstrapRecoveryRecord(
    const std::string& path);

// The record's path: the descriptor's with the last component replaced.
std::string bootstrapRecoveryRecordPath(const std::string& descriptorPath);

std::expected<companion_contract::CompanionBootstrapRecoveryStatus, BootstrapRecoveryError> recordBootstrapRecovery(
    std::string_view action, const std::string& executableSHA256, const std::string& descriptorPath,
    const support::norvalis_private_filesystem::ControlDirectoryIdentity& directoryIdentity,
    const support::norvalis_private_filesystem::ControlFileIdentity& descriptorIdentity,
    const std::function<bool()>& bootstrapRecoveryOwnerIsCurrent,
    core_bridge::velmora_norvalis_core_bridge::CompanionControlV2Authority& authority);

// The same, through the coordinator's authority.
std::expected<companion_contract::CompanionBootstrapRecoveryStatus, BootstrapRecoveryError> recordBootstrapRecovery(
    std::string_view action, const std::string& executableSHA256, const std::string& descriptorPath,
    const support::norvalis_private_filesystem::ControlDirectoryIdentity& directoryIdentity,
    const support::norvalis_private_filesystem::ControlFileIdentity& descriptorIdentity,
    const std::function<bool()>& bootstrapRecoveryOwnerIsCurrent,
    NorvalisCaptureCompanionControlV2Coordinator& coordinator);

}  // namespace norvalis_capture_control_utilities
}  // namespace norvalis::app::control_transport
