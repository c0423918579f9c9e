#pragma once

// File-level care the control bridge and its neighbours rely on at start-up.
//
// `executableIdentity(path, observer)` measures an executable file: the
// SHA-256 of its contents, its device and its inode, or nothing at all. The
// path must be absolute and reach a regular file with no symbolic link
// anywhere on it (the path itself equals its resolved form). The file is
// opened without following a final link; it must hold 1 to 268435456 bytes
// and is read in 65536-byte chunks. Its status (device, inode, size, mode,
// modification and change times to the nanosecond) is taken before opening,
// after opening and after reading, through the descriptor and through the
// path, and must not change: a file that grows, is rewritten or replaced
// while it is hashed gives nothing. `observer` is called once just before the
// file is opened (tests use it to change the file); product code passes none.
//
// `ownExecutablePath()` is where this process's executable lives: the target
// of "/proc/self/exe", none when it cannot be read or the file was deleted.
//
// `sha256Hex` writes a digest as lowercase hexadecimal digits; `isSHA256Hex`
// accepts exactly 64 of "0"-"9" and "a"-"f".
//
// `frontmostCompanionBundleIdentifier(workspace)` is the identity of the
// application in front when it is one of the six companion hosts, else none
// (also without an X11 display, where the workspace knows no front
// application).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/ports/workspace.hpp"

namespace norvalis::app::control_bridge::norvalis_capture_control_utilities {

inline constexpr std::int64_t executableIdentityMaximumBytes = 268435456;
inline constexpr std::size_t executableIdentityChunkBytes = 65536;

std::optional<control_transport::norvalis_capture_control_utilities::ExecutableIdentity> executableIdentity(
    const std::optional<std::string>& path, const std::function<void()>& observer = {});

std::optional<std::string> ownExecutablePath();

std::string sha256Hex(std::span<const std::uint8_t> digest);
bool isSHA256Hex(std::string_view text) noexcept;

std::optional<std::string> frontmostCompanionBundleIdentifier(ports::Workspace& workspace);

}  // namespace norvalis::app::control_bridge::norvalis_capture_control_utilities
