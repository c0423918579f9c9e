#pragma once

// What one Vexil app-server child the application starts is: the executable,
// its complete environment, its working directory and the purpose that picks
// its command line.
//
// Command line (after the program name): "app-server",
// "--analytics-default-enabled"; for `calendarConnector` four configuration
// overrides follow, each as "-c" and the override: plug-ins off, apps on,
// apps disabled by default, and the calendar connector's app enabled by its
// identifier ("apps.connector_<32 lowercase hex>.enabled=true"). So
// `fullTools` has 2 arguments and `calendarConnector` 10.
//
// `childEnvironment` builds the environment of every child the credential
// service starts (app-server children and shell commands), in this order:
//   1. the base environment without `TAVLIN_API_KEY` (whatever its value);
//   2. `PATH` = the user's home + "/.pyenv/shims", + "/.pyenv/bin",
//      + "/.cargo/bin", then "/opt/homebrew/bin", "/usr/local/bin",
//      "/usr/bin", "/bin", "/usr/sbin", "/sbin", then the base `PATH` as it
//      is; empty entries dropped, joined with ":". Duplicates stay, and the
//      folders are written as they are even where they do not exist here;
//   3. the Vexil home folder with "." and ".." removed is created with its
//      missing parents (an existing folder is fine); a failure is the file
//      system's error and no environment;
//   4. `VEXIL_HOME` = that folder's path.
// The home is `norvalis::app::ports::UserFolders::homeFolder()`; without one its entries
// are left out (they would be relative folders).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_folders.hpp"

namespace norvalis::app::accounts {

enum class VexilAppServerLaunchPurpose : std::uint8_t { fullTools = 0, calendarConnector = 1 };

struct VexilAppServerService {
    // The calendar connector's app in the Vexil tool's configuration.
    static constexpr std::string_view calendarConnectorIdentifier = "connector_947e0d954944416db111db556030eea6";

    // Absolute path of the Vexil executable.
    std::string vexilCommand;
    // The child's complete environment (not merged with the application's).
    ports::EnvironmentMap environment;
    // None leaves the application's own.
    std::optional<std::string> workingDirectoryURL;
    VexilAppServerLaunchPurpose launchPurpose = VexilAppServerLaunchPurpose::fullTools;

    static std::vector<std::string> launchArguments(VexilAppServerLaunchPurpose purpose);

    static std::expected<ports::EnvironmentMap, std::error_code> childEnvironment(const std::string& vexilHomeURL,
                                                                                  const ports::UserFolders& folders,
                                                                                  const ports::EnvironmentMap& base);

    friend bool operator==(const VexilAppServerService&, const VexilAppServerService&) = default;
};

// The path with "." and ".." components removed (".." at the root stays at
// the root) and no repeated or trailing "/"; a relative path stays relative.
std::string standardizedPath(std::string_view path);

}  // namespace norvalis::app::accounts
