#pragma once

// Finding the Vexil executable: the application's environment and a fixed
// list of install locations become one absolute executable path, and the
// choice is cached with the file identities it was made from.
//
// Order of search:
//   1. `VEXIL_BIN`, trimmed, when non-empty: taken as it is (not checked);
//   2. otherwise `VEXIL_CLI_PATH`, trimmed: a directory gives its two inner
//      paths, a value with "/" itself, a bare name a PATH lookup;
//   3. then "vexil" on PATH (an empty PATH component is the current
//      directory); duplicates keep their first place.
// Every candidate but `VEXIL_BIN` must begin with "/", pass the screening
// (not a dotslash launcher or cache copy, a readable non-empty regular file,
// a "#!" line that is UTF-8 without "dotslash") both as written and with its
// links resolved, and be an executable file; the resolved path is kept.
//
// Selection: the first discovery candidate the app-server check accepts,
// cacheable. Only when none is accepted are the 23 fixed locations read:
// non-scripts are asked for "--version" (2 s), then non-scripts before
// scripts, versioned before unversioned, higher version first, list order
// last; the first one the check accepts is cacheable. Otherwise the first
// path seen, or "/usr/bin/false" when nothing was seen, and neither is
// cached.
//
// A cache entry holds the chosen file's identity (inode, size, modification
// time), the raw `VEXIL_BIN` and the identities of the discovery list; it
// stays valid while all of those are unchanged, so validating it runs no
// probe and no app-server check. A new copy at a fixed location alone does
// not invalidate it.
//
// Nothing here throws or logs; a failed check only removes a candidate, and
// `discoveryRefusals` says which rule removed each one that is there.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/accounts/vexil_tool_screening.hpp"
#include "norvalis/app/ports/environment.hpp"

namespace norvalis::app::accounts {

// Where the resolver looks: the user's home, the current directory of PATH
// lookups, and the root the absolute fixed locations ("/Applications",
// "/opt/homebrew/bin", "/usr/local/bin") are read under ("" on a real
// system; a temporary folder in tests).
struct VexilFileManager {
    std::string homeFolder;
    std::string currentDirectory;
    std::string fixedLocationRoot;
};

struct VexilCommandVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::vector<std::string> prerelease;

    // The first white-space token of `output` that reads as
    // major.minor.patch[-pre.release][+build], trimmed of "vV,;()[]{}".
    static std::optional<VexilCommandVersion> parse(std::string_view output);

    friend bool operator==(const VexilCommandVersion&, const VexilCommandVersion&) = default;
    // Semantic-versioning precedence; numeric identifiers may carry a sign.
    friend bool operator<(const VexilCommandVersion& lhs, const VexilCommandVersion& rhs);
};

struct VexilCommandFileIdentity {
    std::string command;  // the path exactly as passed in
    std::uint64_t fileNumber = 0;
    std::uint64_t fileSize = 0;
    std::int64_t modificationNanoseconds = 0;  // since the epoch

    // None unless `path` begins with "/" and is an executable file whose
    // attributes can be read.
    static std::optional<VexilCommandFileIdentity> current(const std::string& path);

    friend bool operator==(const VexilCommandFileIdentity&, const VexilCommandFileIdentity&) = default;
};

struct VexilCommandCacheEntry {
    VexilCommandFileIdentity executable;
    std::optional<std::string> vexilBin;  // raw, untrimmed
    std::vector<VexilCommandFileIdentity> environmentCandidates;

    // None when not cacheable or when `result` has no identity.
    static std::optional<VexilCommandCacheEntry> make(const std::string& result, bool cacheable,
                                                      const ports::EnvironmentMap& environment,
                                                      const VexilFileManager& files);
    // The held entry's command while nothing it was made from changed.
    static std::optional<std::string> validatedCommand(const VexilCommandCacheEntry& held,
                                                       const ports::EnvironmentMap& environment,
                                                       const VexilFileManager& files);

    friend bool operator==(const VexilCommandCacheEntry&, const VexilCommandCacheEntry&) = default;
};

namespace vexil_command_resolver {

// A command line and a time limit in seconds -> standard output, or none
// when the command failed or ran out of time.
using CommandRunner = std::function<std::optional<std::string>(const std::string& commandLine, double seconds)>;
// Whether the native credential provider accepts the executable for
// app-server mode.
using AppServerCheck = std::function<bool(const std::string& path)>;

struct ExecutableCandidate {
    std::string command;
    std::optional<VexilCommandVersion> version;
    std::int64_t order = 0;  // index in the fixed-location list
    bool isScript = false;

    friend bool operator==(const ExecutableCandidate&, const ExecutableCandidate&) = default;
};

inline constexpr std::string_view fallbackCommand = "/usr/bin/false";
inline constexpr double versionProbeSeconds = 2.0;

// The screening of one path as written: the rule it breaks (a launcher's or
// cache's copy, missing, not a regular file, empty or unreadable, a "#!"
// line that is not UTF-8 or names dotslash), or none.
std::optional<VexilToolScreeningRule> rejectionRule(const std::string& path);
bool isRejectedPath(const std::string& path);
// The accepting filter: trimmed, absolute, screened as written and
// resolved, an executable file; the resolved path, or the rule broken.
std::expected<std::string, VexilToolScreeningRule> screenedCandidate(std::string_view raw);
std::optional<std::string> acceptedCandidate(std::string_view raw);
std::vector<std::string> cliDirectoryCandidates(const std::string& directory);
std::vector<std::string> pathCandidates(const std::string& name, const ports::EnvironmentMap& environment,
                                        const VexilFileManager& files);
std::vector<std::string> environmentCandidates(const ports::EnvironmentMap& environment, const VexilFileManager& files);
// The rules that refused the discovery list's files that are there (what
// `VEXIL_CLI_PATH` names, then "vexil" on PATH), in the list's order; none
// when `VEXIL_BIN` is set (it is taken unscreened).
std::vector<VexilToolScreeningRule> discoveryRefusals(const ports::EnvironmentMap& environment,
                                                      const VexilFileManager& files);
std::vector<std::string> candidates(const ports::EnvironmentMap& environment, const VexilFileManager& files);
std::vector<std::string> fixedLocations(const VexilFileManager& files);
// `'<path with ' as '"'"'>' --version`
std::string versionProbeCommandLine(std::string_view path);
// More preferred first: non-scripts, versioned, higher version, lower order.
bool precedes(const ExecutableCandidate& lhs, const ExecutableCandidate& rhs);

// The path and whether it may be cached. `fixedLocationList` is called at
// most once, only when no discovery candidate is accepted.
std::pair<std::string, bool> rankByVersion(const std::function<std::vector<std::string>()>& fixedLocationList,
                                           const std::vector<std::string>& discovery, const CommandRunner& runner,
                                           const AppServerCheck& appServerCheck);

// One resolution against the held entry: the entry's command while it is
// valid (the entry left as it is), else `VEXIL_BIN` or a full selection,
// the held entry then replaced by the new one (or none).
std::string resolve(std::optional<VexilCommandCacheEntry>& held, const ports::EnvironmentMap& environment,
                    const VexilFileManager& files, const CommandRunner& runner, const AppServerCheck& appServerCheck);

}  // namespace vexil_command_resolver

}  // namespace norvalis::app::accounts
