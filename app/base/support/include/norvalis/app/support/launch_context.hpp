#pragma once

// How the companion command-line tool launched the application, and the small
// environment rules the launch support shares.
//
// The tool starts the application with three options, each followed by its
// value: "--vexil-cli-path" (its executable), "--vexil-home" (its home folder)
// and "--vexil-launcher-pid" (its process id). `fromArguments` walks the
// process arguments from element 1; any other element is skipped without
// consuming the next one; an option's value is taken verbatim, even when it
// looks like an option. There is a context only when each option appears
// exactly once with a value, both paths pass `isAcceptablePath` and the id is
// ASCII digits reading 1 to 2147483647 (leading zeros allowed). Nothing here
// reports why a list was refused.
//
// `exportEnvironment` hands the two paths on to every child: it calls the
// setter with ("VEXIL_CLI_PATH", cliPath) and, only when that answered 0,
// ("VEXIL_HOME", homePath); it answers true only when a context was found and
// both calls answered 0. The process id is never exported. Start-up passes
// the process environment's setter (setenv with overwrite).
//
// `trimmedNonEmpty` is the one trimming rule of configuration values: white
// space and newlines are removed at both ends (Unicode category Z, tab,
// U+000A to U+000D, U+0085); an empty result is absent. `isE2EIsolated` reads
// "VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", or, only when that name is not set
// at all, "POMEL_VEXIL_NORVALIS_E2E_ISOLATED": trimmed and lower-cased, "1",
// "true" or "yes" turn isolated mode on.
//
// File URLs are absolute paths here, as everywhere in the application.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_folders.hpp"

namespace norvalis::app::support {

struct NorvalisVexilLaunchContext {
    std::string cliPath;
    std::string homePath;
    std::int32_t launcherPID = 0;

    friend bool operator==(const NorvalisVexilLaunchContext&, const NorvalisVexilLaunchContext&) = default;

    // The shape of the platform's set-environment call: 0 is success.
    using EnvironmentSetter = std::function<std::int32_t(const std::string& name, const std::string& value)>;

    static std::optional<NorvalisVexilLaunchContext> fromArguments(const std::vector<std::string>& arguments);
    static bool isAcceptablePath(std::string_view path);
    static bool exportEnvironment(const std::vector<std::string>& arguments, const EnvironmentSetter& setter);
    static bool isE2EIsolated(const ports::EnvironmentMap& environment);
    // VEXIL_HOME, trimmed and tilde-expanded, else the default.
    static std::string vexilHomeURL(const ports::UserFolders& folders, const ports::EnvironmentMap& environment);
    // ".vexil" in the user's home folder ("/" when the account has none).
    static std::string defaultVexilHomeURL(const ports::UserFolders& folders);
    static std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& value);
};

// Leading "~" or "~user" of a path replaced by that home folder, as the
// platform's tilde expansion does; unchanged when there is no such user.
std::string expandingTildeInPath(const std::string& path, const ports::UserFolders& folders);

// A file URL's path: absolute paths as they are, relative ones under the
// current working directory.
std::string fileURLPath(const std::string& path);

}  // namespace norvalis::app::support
