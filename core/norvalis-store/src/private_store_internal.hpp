#pragma once

// Pieces shared by the gate and the private-file checks, plus the hooks that
// tests use to reach the registries' failure states.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "norvalis/store/private_store.hpp"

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

}  // namespace norvalis::store::private_store::detail

namespace norvalis::store::private_store::test_hooks {

// Marks a registry poisoned, as an exception escaping while it was locked would.
void poison_directory_registry();
void clear_directory_registry_poison();
void poison_descriptor_registry();
void clear_descriptor_registry_poison();

std::size_t quarantine_size();
// Parks a descriptor in the quarantine; refused (false) when it is full.
bool quarantine_descriptor(UniqueFd fd);
// Closes every quarantined descriptor (the process otherwise keeps them).
void clear_quarantine();

}  // namespace norvalis::store::private_store::test_hooks
