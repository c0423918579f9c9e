#pragma once

// The Linux access list as the kernel stores it in the extended attributes
// "system.posix_acl_access" and "system.posix_acl_default":
//
//   u32 version (2), then entries of 8 bytes: u16 tag, u16 permissions,
//   u32 id, all little-endian.
//
// Tags: 0x01 owning user, 0x02 named user, 0x04 owning group, 0x08 named
// group, 0x10 mask, 0x20 others. Permissions: 4 read, 2 write, 1 execute. The
// id is meaningful for named users and groups only.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::support::norvalis_private_filesystem::acl {

inline constexpr std::uint16_t tagUserObj = 0x01;
inline constexpr std::uint16_t tagUser = 0x02;
inline constexpr std::uint16_t tagGroupObj = 0x04;
inline constexpr std::uint16_t tagGroup = 0x08;
inline constexpr std::uint16_t tagMask = 0x10;
inline constexpr std::uint16_t tagOther = 0x20;
inline constexpr std::uint16_t permWrite = 0x02;

inline constexpr const char* accessAttribute = "system.posix_acl_access";
inline constexpr const char* defaultAttribute = "system.posix_acl_default";

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// None when the bytes are not a version-2 list of whole entries with known
// tags and permission bits.
std::optional<std::vector<Entry>> decode(std::string_view bytes);

// True when a named user other than `owner`, or a named group, keeps a
// permission under the mask (with `modifyingOnly`: keeps write).
bool grantsOthers(const std::vector<Entry>& entries, std::uint32_t owner, bool modifyingOnly) noexcept;

// Result of reading one attribute of a descriptor.
enum class ReadStatus { present, absent, failed };
struct Attribute {
    ReadStatus status = ReadStatus::absent;
    std::string bytes;
};
// fgetxattr; ENODATA and ENOTSUP are `absent`.
Attribute read(int descriptor, const char* name);

// The foreign-grant answer for an access attribute as read: none is false; a
// failed read or bytes that do not decode are `aclInspection`, EPERM.
std::expected<bool, PlatformError> foreignGrant(const Attribute& access, uid_t owner, bool modifyingOnly);

}  // namespace norvalis::app::support::norvalis_private_filesystem::acl
