#pragma once

// What stands at the stream descriptor's name before this process publishes
// its own there: something this user owns that the writer may not replace
// (a file open to others or with a second link, an empty directory, a link,
// a FIFO) is removed, through the verified control directory and never
// through a link; a directory that holds anything is moved aside whole,
// beside it, as "stream-descriptor.json.directory-in-the-way-<UTC time>"
// (with "-2", "-3", ... while that name is taken), its contents untouched;
// another user's entry is left where it is.

#include <optional>
#include <string>

#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::control_bridge {

struct DescriptorLeftover {
    // What was found, for the log: "a regular file with mode 0644", "a
    // symbolic link", "an empty directory", "a regular file of another user
    // (uid 65534)".
    std::string found;
    // The name is free now: removed, or moved aside.
    bool removed = false;
    // Where a directory that is not empty went, its name in the control
    // directory.
    std::optional<std::string> movedAsideTo;
};

// None when the name is free, holds a private regular file of this user
// (the writer replaces it in one rename), or the directory is no longer the
// one recorded or cannot be walked (the writer then refuses with its reason).
std::optional<DescriptorLeftover> clearDescriptorLeftover(
    const std::string& controlRoot, const std::string& name,
    const support::norvalis_private_filesystem::ControlDirectoryIdentity& rootIdentity);

}  // namespace norvalis::app::control_bridge
