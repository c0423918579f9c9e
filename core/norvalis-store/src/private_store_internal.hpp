#pragma once

// Pieces shared by the gate and the private-file checks, and the two
// process-wide registries they keep.

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/support/poison_mutex.hpp"
#include "private_store.hpp"

namespace norvalis::store::private_store::detail {

StoreError corrupt(std::string reason);
// (subject, problem): the subject, one space and the problem.
StoreError problem(std::string_view subject, std::string_view problem);
// (could not action, subject): "could not <action> <subject>: <system text>".
StoreError could_not(std::string_view action, std::string_view subject, int error_number);
StoreError busy(std::string_view message);

inline FileIdentity identity_of(const struct stat& st) noexcept {
    return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline bool writable_by_others(const struct stat& st) noexcept { return (st.st_mode & 022) != 0; }
inline bool owner_only_file_mode(const struct stat& st) noexcept { return (st.st_mode & 07777) == 0600; }

// The gate's registry: one entry per canonical directory that a guard of
// this process holds. Created on first use and never destroyed.
using DirectoryRegistry = std::map<FileIdentity, std::weak_ptr<GateEntry>>;
support::PoisonMutex<DirectoryRegistry>& directory_registry();

// A descriptor parked because it named the wrong file: kept open (so its
// number is not reused while a record may still refer to it) until the
// process ends.
struct QuarantineEntry {
    UniqueFd raw;
    std::shared_ptr<SharedDescriptor> shared;
};

// The descriptors the process holds per file identity, the quarantine, and
// the published bootstrap records. Created on first use and never destroyed.
struct DescriptorRegistry {
    std::map<FileIdentity, std::weak_ptr<SharedDescriptor>> descriptors;
    std::vector<QuarantineEntry> quarantine;
    std::map<FileIdentity, std::weak_ptr<PublishedBootstrap>> published;
};
support::PoisonMutex<DescriptorRegistry>& descriptor_registry();

// The database directory as messages name it.
inline constexpr std::string_view kDirectory = "database directory";
// The pause between two attempts at a lock or a registry entry another opener holds.
inline constexpr std::chrono::nanoseconds kRetryStep = std::chrono::milliseconds(2);

// `path` as a C string needs it: nothing when it holds a NUL byte.
inline std::optional<std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(path);
}

}  // namespace norvalis::store::private_store::detail
