// The bootstrap recovery record: read it, ask the core, write its answer back
// under proof that the published descriptor is still ours.

#include "norvalis/app/control_transport/bootstrap_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"

namespace norvalis::app::control_transport::norvalis_capture_control_utilities {

namespace {

// The unexpected value converts to whatever std::expected the caller returns, so one helper serves
// both the reader and the writer, whose value types differ.
std::unexpected<BootstrapRecoveryError> recoveryFailure(std::string_view message) {
    return std::unexpected(BootstrapRecoveryError{ControlError{std::string(message)}});
}

// Takes errno as an argument so that it is read straight after the failing call. The descriptor is
// closed only once this error is built, so closing it cannot change the code reported.
support::PlatformError recordFileError(int code, const std::string& path) {
    support::PlatformError error;
    error.code = support::norvalis_private_filesystem::knownErrnoOrEIO(code);
    error.filePath = path;
    return error;
}

// Opens (never through a link) and synchronizes to disk.
std::expected<void, support::PlatformError> synchronize(const std::string& path, int flags) {
    // fsync acts on the file rather than on what this descriptor wrote, so a fresh descriptor can
    // flush data that was written and closed elsewhere. The caller picks the access mode because a
    // directory cannot be opened for writing.
    support::UniqueFd descriptor(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
    if (!descriptor) return std::unexpected(recordFileError(errno, path));
    if (::fsync(descriptor.get()) != 0) return std::unexpected(recordFileError(errno, path));
    return {};
}

// Works on the text alone and never touches the disk: "/a/b.sock" gives "/a", "b.sock" gives "."
// and "/b.sock" gives "/". Keeping "/" as its own case avoids returning an empty directory name.
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A missing status, one that is not a string and a word the enum does not know all end as nullopt,
// so the caller has one failure to handle.
std::optional<companion_contract::CompanionBootstrapRecoveryStatus> statusWord(const support::JSON& answer) {
    const auto found = answer.find("status");
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    return support::enumFromRawValue<companion_contract::CompanionBootstrapRecoveryStatus>(
        found->get_ref<const std::string&>());
}

}  // namespace

std::string bootstrapRecoveryRecordPath(const std::string& descriptorPath) {
    return directoryOf(descriptorPath) + "/" + bootstrapRecoveryFileName;
}

// An absent record is a success holding an empty optional, which is passed on to the core as it
// is. A record that exists but cannot be read, is too large or is not a JSON object is an error,
// so damage is never taken for a first run.
std::expected<std::optional<support::JSON>, BootstrapRecoveryError> readBootstrapRecoveryRecord(
    const std::string& path) {
    // Never through a link: the record is only ever a file we wrote.
    support::UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    // O_NONBLOCK keeps the open from hanging if a FIFO sits at this path; the regular-file check
    // that follows then turns it away.
    if (!descriptor) {
        if (errno == ENOENT) return std::optional<support::JSON>();
        return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > bootstrapRecoveryByteLimit) {
        return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    }
    std::string bytes;
    // One byte more than the limit, so that an oversized file shows itself. With a limit of 100
    // the loop could gather 101 bytes, and that extra byte is what the size check after the loop
    // rejects. It is needed although fstat checked the size, because the file can grow between the
    // two calls.
    char buffer[bootstrapRecoveryByteLimit + 1];
    while (bytes.size() <= static_cast<std::size_t>(bootstrapRecoveryByteLimit)) {
        // Shrinks by what is already held, so the total can never pass the buffer size even when
        // read returns short counts.
        const std::size_t wanted = sizeof(buffer) - bytes.size();
        const ssize_t count = ::read(descriptor.get(), buffer, wanted);
        if (count < 0) {
            if (errno == EINTR) continue;
            return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    if (bytes.size() > static_cast<std::size_t>(bootstrapRecoveryByteLimit)) {
        return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    }
    auto parsed = norvalis::support::parse_json(bytes);
    if (!parsed) return std::unexpected(BootstrapRecoveryError{parsed.error()});
    if (!parsed->is_object()) return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    return std::optional<support::JSON>(std::move(*parsed));
}

std::expected<companion_contract::CompanionBootstrapRecoveryStatus, BootstrapRecoveryError> recordBootstrapRecovery(
    std::string_view action, const std::string& executableSHA256, const std::string& descriptorPath,
    const support::norvalis_private_filesystem::ControlDirectoryIdentity& directoryIdentity,
    const support::norvalis_private_filesystem::ControlFileIdentity& descriptorIdentity,
    const std::function<bool()>& bootstrapRecoveryOwnerIsCurrent,
    core_bridge::velmora_norvalis_core_bridge::CompanionControlV2Authority& authority) {
    // Asked again after each step during which ownership could have moved: at the start, after the
    // core answers, just before the write and after the sync. A single check at the start would
    // let a former owner overwrite the record of the next one.
    const auto owned = [&] {
        return descriptorStillOwned(bootstrapRecoveryOwnerIsCurrent, descriptorPath, directoryIdentity,
                                    descriptorIdentity);
    };
    // 1. Only the owner of the published endpoint may spend the budget.
    if (!owned()) return recoveryFailure(bootstrapRecoveryOwnerUnavailable);

    // 2. The stored record; the core is not asked when it cannot be read.
    const std::string recordPath = bootstrapRecoveryRecordPath(descriptorPath);
    // Read afresh on each call, so the core decides on what is on disk now and not on a remembered
    // copy.
    auto stored = readBootstrapRecoveryRecord(recordPath);
    if (!stored) return std::unexpected(std::move(stored.error()));

    // 3. The core's decision.
    auto answer = authority.bootstrapRecoveryBudget(std::string(action), executableSHA256, *stored);
    if (!answer) return std::unexpected(BootstrapRecoveryError{std::move(answer.error())});

    // 4, 5. Still ours, and a status word.
    if (!owned() || !answer->is_object() || answer->empty()) {
        return recoveryFailure(bootstrapRecoveryOwnerUnavailable);
    }
    const auto status = statusWord(*answer);
    if (!status) return recoveryFailure(bootstrapRecoveryOwnerUnavailable);

    // 6. Inspecting writes nothing.
    if (action == "inspect") return *status;

    // 7, 8. The record, bounded, while still ours.
    const auto record = answer->find("record");
    if (record == answer->end() || !record->is_object()) return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    auto serialized = norvalis::support::dump_compact(*record);
    if (!serialized) return std::unexpected(BootstrapRecoveryError{serialized.error()});
    // The limit is the same one the reader enforces. A larger record, once written, would be
    // refused by every later read.
    if (serialized->size() > static_cast<std::size_t>(bootstrapRecoveryByteLimit) || !owned()) {
        return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    }

    // 9. Atomically in place, then the file and its directory on disk.
    auto written = support::norvalis_private_filesystem::writeControlJSON(
        *record, recordPath, bootstrapRecoveryByteLimit, directoryIdentity);
    if (!written) return std::unexpected(BootstrapRecoveryError{std::move(written.error())});
    // Success of the call is not enough: any outcome other than visible means the new record
    // cannot be counted on to be in place, so no status is reported.
    if (*written != support::norvalis_private_filesystem::ControlJSONWriteOutcome::visible) {
        return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    }
    // The file is flushed before its directory: the first makes the contents durable, the second
    // the name that leads to them. A failure here returns the platform error itself.
    if (auto synced = synchronize(recordPath, O_WRONLY); !synced) {
        return std::unexpected(BootstrapRecoveryError{std::move(synced.error())});
    }
    const bool directorySynced = synchronize(directoryOf(recordPath), O_RDONLY | O_DIRECTORY).has_value();

    // 10. The file may already hold the new record when this fails.
    if (!directorySynced || !owned()) return recoveryFailure(bootstrapRecoveryBudgetUnavailable);
    return *status;
}

std::expected<companion_contract::CompanionBootstrapRecoveryStatus, BootstrapRecoveryError> recordBootstrapRecovery(
    std::string_view action, const std::string& executableSHA256, const std::string& descriptorPath,
    const support::norvalis_private_filesystem::ControlDirectoryIdentity& directoryIdentity,
    const support::norvalis_private_filesystem::ControlFileIdentity& descriptorIdentity,
    const std::function<bool()>& bootstrapRecoveryOwnerIsCurrent,
    NorvalisCaptureCompanionControlV2Coordinator& coordinator) {
    // Only picks the authority out of the coordinator; the checks and the order of steps are those
    // of the overload above. The coordinator must outlive the call, since the authority is passed
    // on by reference.
    return recordBootstrapRecovery(action, executableSHA256, descriptorPath, directoryIdentity, descriptorIdentity,
                                   bootstrapRecoveryOwnerIsCurrent, *coordinator.authority());
}

}  // namespace norvalis::app::control_transport::norvalis_capture_control_utilities
