/*
 * Decides whether an access list gives rights to a named user or group besides the owner. read
 * fetches the raw attribute, decode turns it into entries or rejects it whole, and grantsOthers
 * weighs them under the mask; foreignGrant joins the last two. An absent list means no grant,
 * while one that cannot be read or decoded is an error rather than a no.
 */
#include "posix_acl.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace norvalis::app::support::norvalis_private_filesystem::acl {

namespace {
// Builds from the highest byte down, so 02 00 00 00 gives 2. The cast to uint8_t keeps a char of
// 0x80 or more from being sign-extended. The caller ensures four bytes from at.
std::uint32_t little32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}
std::uint16_t little16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}
}  // namespace

std::optional<std::vector<Entry>> decode(std::string_view bytes) {
    // The length test comes first so that little32 has its four bytes. Four bytes alone decode to
    // an empty list; 28 bytes hold three entries.
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || little32(bytes, 0) != 2) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        Entry entry{little16(bytes, at), little16(bytes, at + 2), little32(bytes, at + 4)};
        switch (entry.tag) {
            case tagUserObj:
            case tagUser:
            case tagGroupObj:
            case tagGroup:
            case tagMask:
            case tagOther: break;
            default: return std::nullopt;
        }
        if ((entry.permissions & ~0x7u) != 0) {
            return std::nullopt;
        }
        entries.push_back(entry);
    }
    return entries;
}

bool grantsOthers(const std::vector<Entry>& entries, std::uint32_t owner, bool modifyingOnly) noexcept {
    // Without a mask entry, 0x7 leaves the permissions as they are. The mask gets a pass of its
    // own, so its place in the list does not matter.
    std::uint16_t mask = 0x7;
    for (const Entry& entry : entries) {
        if (entry.tag == tagMask) {
            mask = entry.permissions;
        }
    }
    for (const Entry& entry : entries) {
        const bool foreign = (entry.tag == tagUser && entry.id != owner) || entry.tag == tagGroup;
        if (!foreign) {
            continue;
        }
        // A named user with 6 under a mask of 4 keeps 4: a grant in general, but not with
        // modifyingOnly.
        const std::uint16_t effective = entry.permissions & mask;
        if (effective == 0) {
            continue;  // grants nothing
        }
        if (modifyingOnly && (effective & permWrite) == 0) {
            continue;
        }
        return true;
    }
    return false;
}

Attribute read(int descriptor, const char* name) {
    Attribute attribute;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::fgetxattr(descriptor, name, nullptr, 0);
        if (size < 0) {
            attribute.status = (errno == ENODATA || errno == ENOTSUP) ? ReadStatus::absent : ReadStatus::failed;
            return attribute;
        }
        attribute.bytes.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(descriptor, name, attribute.bytes.data(), attribute.bytes.size());
        if (got >= 0) {
            // The list may have shrunk since its length was asked.
            attribute.bytes.resize(static_cast<std::size_t>(got));
            attribute.status = ReadStatus::present;
            return attribute;
        }
        if (errno != ERANGE) {  // ERANGE: the list grew between the two reads
            attribute.status = (errno == ENODATA || errno == ENOTSUP) ? ReadStatus::absent : ReadStatus::failed;
            return attribute;
        }
    }
    // Four rounds of ERANGE count as a failed read, so foreignGrant does not take them for an
    // absent list.
    attribute.status = ReadStatus::failed;
    return attribute;
}

std::expected<bool, PlatformError> foreignGrant(const Attribute& access, uid_t owner, bool modifyingOnly) {
    if (access.status == ReadStatus::absent) {
        return false;
    }
    const auto entries = access.status == ReadStatus::present ? decode(access.bytes) : std::nullopt;
    if (!entries) {
        return std::unexpected(makeFailure(FailureReason::aclInspection, EPERM));
    }
    return grantsOthers(*entries, owner, modifyingOnly);
}

}  // namespace norvalis::app::support::norvalis_private_filesystem::acl
