/*
 * Works out which vexil executable to run and remembers the answer until something it depends on
 * changes. `resolve` first revalidates the held entry, then takes a non-blank VEXIL_BIN as it
 * stands, and otherwise lets `rankByVersion` try the discovered candidates and after them the
 * fixed locations. Paths from VEXIL_CLI_PATH, PATH and the fixed locations pass through
 * `screenedCandidate`, which refuses launcher files and cached copies and gives back the path with
 * links resolved. The cache entry holds file identities rather than bare paths, so a replaced file
 * or a changed candidate list forces a new search.
 */
#include "norvalis/app/accounts/vexil_command_resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>

#include "norvalis/app/accounts/vexil_app_server_service.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::accounts {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result points into the caller's buffer, so it must not outlive the text passed in.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The path with every symbolic link resolved, normalised; a path that does
// not resolve (it does not exist) stays as it was, normalised.
std::string resolvedPath(const std::string& path) {
    const std::string normalised = standardizedPath(path);
    char buffer[PATH_MAX];
    // realpath also fails on a loop of links or a folder that may not be searched; the normalised
    // path is returned then too, so callers need their own existence test.
    if (::realpath(normalised.c_str(), buffer) == nullptr) return normalised;
    return standardizedPath(buffer);
}

// Compares in lower case, so the entries below must be lower case themselves. The slashes at both
// ends make them match whole folder names: "/home/a/.Cache/vexil/bin/vexil" matches,
// "/home/a/.cache/vexil-old/vexil" does not.
bool inTransientFolder(const std::string& path) {
    static constexpr std::array<std::string_view, 4> folders{"/dotslash-gen/", "/library/caches/dotslash/",
                                                             "/.cache/dotslash/", "/.cache/vexil/"};
    const std::string lower = lowercased(path);
    return std::any_of(folders.begin(), folders.end(),
                       [&](std::string_view folder) { return lower.find(folder) != std::string::npos; });
}

// Up to `limit` bytes from the start of the file; none when it cannot be
// opened or read.
std::optional<std::string> leadingBytes(const std::string& path, std::size_t limit) {
    // O_CLOEXEC keeps the descriptor from leaking into a process that another thread starts
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(limit, '\0');
    std::size_t filled = 0;
    bool failed = false;
    // A single read may return fewer bytes than asked for, so reading goes on until the limit or
    // the end of the file.
    while (filled < limit) {
        const ssize_t got = ::read(fd, bytes.data() + filled, limit - filled);
        if (got < 0) {
            // Leaves the loop instead of returning, so that the descriptor is still closed.
            failed = true;
            break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failed) return std::nullopt;
    // Drops the unused zero bytes. An empty file therefore gives an empty string, which callers
    // can tell from the none of a failed read.
    bytes.resize(filled);
    return bytes;
}

// stat follows links, so a link to a program counts. The regular-file test comes first because
// folders usually carry the execute bit as well.
bool isExecutableFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string joinedPath(std::string_view directory, std::string_view name) {
    std::string out(directory);
    // An empty directory counts as the root: "" and "vexil" give "/vexil", while "/usr/bin/" and
    // "vexil" give "/usr/bin/vexil" without a doubled slash.
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Accepts one optional sign and then digits only: "+5" gives 5, while "-", "+-5" and "1a" give
// none.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with the sign so that the most negative value fits.
    const std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits, such as 9223372036854775808, is refused here and not
    // clamped.
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Empty parts are kept and the result is never empty: "a::b" gives "a", "", "b", and an empty text
// gives one empty part. PATH handling and the three-part version test both rely on this. The parts
// are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Reads one word as major.minor.patch with an optional prerelease. "(v1.12.0-beta.2+build)," loses
// its brackets, comma and "v", then "+build", and ends as 1.12.0 with the identifiers "beta" and
// "2".
std::optional<VexilCommandVersion> parseToken(std::string_view token) {
    static constexpr std::string_view stripped = "vV,;()[]{}";
    while (!token.empty() && stripped.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    while (!token.empty() && stripped.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    // Build metadata goes before the dash is looked for; otherwise "1.2.3+a-b" would seem to have
    // the prerelease "b".
    if (const auto plus = token.find('+'); plus != std::string_view::npos) token = token.substr(0, plus);
    std::string_view core = token;
    std::string_view prerelease;
    // Only the first dash divides, so "1.2.3-rc-1" has the single identifier "rc-1".
    if (const auto dash = token.find('-'); dash != std::string_view::npos) {
        core = token.substr(0, dash);
        prerelease = token.substr(dash + 1);
    }
    const auto numbers = split(core, '.');
    // Exactly three parts are required, which keeps words like "1.2" or an address of four numbers
    // from passing as a version.
    if (numbers.size() != 3) return std::nullopt;
    VexilCommandVersion version;
    std::array<std::int64_t*, 3> fields{&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = signedDecimal(numbers[i]);
        if (!value) return std::nullopt;
        *fields[i] = *value;
    }
    if (!prerelease.empty()) {
        for (const auto identifier : split(prerelease, '.')) {
            // Empty identifiers are skipped, so "1.2.3-" reads the same as the release 1.2.3.
            if (!identifier.empty()) version.prerelease.emplace_back(identifier);
        }
    }
    return version;
}

// The value is neither trimmed nor checked, and unset stays distinct from empty. Cache entries
// store this form, so any edit to the variable makes them differ.
std::optional<std::string> rawVexilBin(const ports::EnvironmentMap& environment) {
    const auto found = environment.find("VEXIL_BIN");
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// Paths that are not absolute or not executable files leave no trace in the list; the order of the
// others is kept.
std::vector<VexilCommandFileIdentity> identities(const std::vector<std::string>& paths) {
    std::vector<VexilCommandFileIdentity> out;
    for (const auto& path : paths) {
        if (auto identity = VexilCommandFileIdentity::current(path)) out.push_back(std::move(*identity));
    }
    return out;
}

// The script test of a fixed location: it cannot be read, is empty, or
// begins with "#!".
bool isScript(const std::string& path) {
    // Files that cannot be read fall on the script side, so `rankByVersion` does not run them for
    // a version and sorts them behind the binaries.
    const auto bytes = leadingBytes(path, 2);
    return !bytes || bytes->empty() || bytes->starts_with("#!");
}

}  // namespace

// Returns the first word that parses, whatever surrounds it: in "vexil-cli 0.42.1" the first word
// fails for want of three numbers and the second gives 0.42.1.
std::optional<VexilCommandVersion> VexilCommandVersion::parse(std::string_view output) {
    std::size_t at = 0;
    while (at < output.size()) {
        while (at < output.size() && isBlank(output[at])) ++at;
        std::size_t end = at;
        while (end < output.size() && !isBlank(output[end])) ++end;
        if (end > at) {
            if (auto version = parseToken(output.substr(at, end - at))) return version;
        }
        // Moving to the end of the word just tried guarantees progress, also when only blanks were
        // left.
        at = end;
    }
    return std::nullopt;
}

// Orders by number first, then by prerelease: 1.2.0-alpha.2 < 1.2.0-alpha.10 < 1.2.0-alpha.beta <
// 1.2.0.
bool operator<(const VexilCommandVersion& lhs, const VexilCommandVersion& rhs) {
    if (lhs.major != rhs.major) return lhs.major < rhs.major;
    if (lhs.minor != rhs.minor) return lhs.minor < rhs.minor;
    if (lhs.patch != rhs.patch) return lhs.patch < rhs.patch;
    // With equal numbers a release is never lower: it equals another release and follows each
    // prerelease. Testing the left side first also makes two releases compare as equal.
    if (lhs.prerelease.empty()) return false;
    if (rhs.prerelease.empty()) return true;
    const std::size_t shared = std::min(lhs.prerelease.size(), rhs.prerelease.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const std::string& a = lhs.prerelease[i];
        const std::string& b = rhs.prerelease[i];
        if (a == b) continue;
        const auto numericA = signedDecimal(a);
        const auto numericB = signedDecimal(b);
        // Numeric identifiers compare by value, so 2 comes before 10 although "10" sorts first as
        // text. A number comes before a word.
        if (numericA && numericB) return *numericA < *numericB;
        if (numericA) return true;
        if (numericB) return false;
        return a < b;
    }
    // All shared identifiers are alike, so the shorter list comes first: "beta" before "beta.1".
    return lhs.prerelease.size() < rhs.prerelease.size();
}

// Takes a snapshot by which a later call can tell whether the same file is still there. A program
// swapped in by rename normally shows up in the file number, one rewritten in place in its size or
// time.
std::optional<VexilCommandFileIdentity> VexilCommandFileIdentity::current(const std::string& path) {
    if (!path.starts_with('/') || !isExecutableFile(path)) return std::nullopt;
    struct stat status {};
    // The file can vanish after the executable test, so this second stat is checked as well.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    VexilCommandFileIdentity identity;
    identity.command = path;
    identity.fileNumber = static_cast<std::uint64_t>(status.st_ino);
    identity.fileSize = static_cast<std::uint64_t>(status.st_size);
    // Widened to 64 bits before multiplying; seconds since 1970 counted in nanoseconds fit until
    // the year 2262.
    identity.modificationNanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return identity;
}

// Gives none for a result that must not be kept and for one that is no absolute path to an
// executable file, such as a bare command name. Otherwise it records all that `validatedCommand`
// compares later: the file, the raw VEXIL_BIN and the identities of the discovered candidates.
std::optional<VexilCommandCacheEntry> VexilCommandCacheEntry::make(const std::string& result, bool cacheable,
                                                                   const ports::EnvironmentMap& environment,
                                                                   const VexilFileManager& files) {
    if (!cacheable) return std::nullopt;
    auto executable = VexilCommandFileIdentity::current(result);
    if (!executable) return std::nullopt;
    return VexilCommandCacheEntry{std::move(*executable), rawVexilBin(environment),
                                  identities(vexil_command_resolver::candidates(environment, files))};
}

std::optional<std::string> VexilCommandCacheEntry::validatedCommand(const VexilCommandCacheEntry& held,
                                                                    const ports::EnvironmentMap& environment,
                                                                    const VexilFileManager& files) {
    auto executable = VexilCommandFileIdentity::current(held.executable.command);
    if (!executable) return std::nullopt;
    // Rebuilds the entry from the present state and compares it as a whole. A vexil newly
    // installed in a PATH folder changes the candidate list, so the held command is given up even
    // though its own file is untouched.
    const VexilCommandCacheEntry fresh{std::move(*executable), rawVexilBin(environment),
                                       identities(vexil_command_resolver::candidates(environment, files))};
    if (!(fresh == held)) return std::nullopt;
    const std::string& command = held.executable.command;
    // Equal identities say nothing about the screening, so the path is screened again before it is
    // handed out.
    if (!vexil_command_resolver::isRejectedPath(command)) return command;
    // A screened-out file is still the answer when the user named it.
    const auto bin = rawVexilBin(environment);
    if (bin && trimmed(*bin) == command) return command;
    return std::nullopt;
}

namespace vexil_command_resolver {

// Gives the first rule the file breaks, or none when it passes. The execute bit is not looked at
// here; `screenedCandidate` tests that afterwards.
std::optional<VexilToolScreeningRule> rejectionRule(const std::string& path) {
    using Rule = VexilToolScreeningRule;
    const std::string normalised = standardizedPath(path);
    // Tested on the written path before anything touches the disk, so a missing file in such a
    // folder is reported as a transient copy and not as missing.
    if (inTransientFolder(normalised)) return Rule::transientCopy;
    const std::string resolved = resolvedPath(normalised);
    // Tested again behind the links: a link in /usr/local/bin that leads into ~/.cache/vexil/ is
    // refused too.
    if (inTransientFolder(resolved)) return Rule::transientCopy;
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0) return Rule::missing;
    if (!S_ISREG(status.st_mode)) return Rule::notARegularFile;
    // The beginning is enough, since only the "#!" mark and the first line matter.
    const auto bytes = leadingBytes(path, 256);
    if (!bytes || bytes->empty()) return Rule::emptyOrUnreadable;
    // Anything without "#!" is taken for a binary and passes.
    if (!bytes->starts_with("#!")) return std::nullopt;
    const std::string_view firstLine = std::string_view(*bytes).substr(0, bytes->find('\n'));
    // "#!/usr/bin/env DotSlash" is refused in any letter case, while "#!/usr/bin/env node" passes.
    // A first line that is not valid UTF-8 is refused as well.
    if (!norvalis::support::is_valid_utf8(firstLine) || lowercased(firstLine).find("dotslash") != std::string::npos) {
        return Rule::launcherLine;
    }
    return std::nullopt;
}

bool isRejectedPath(const std::string& path) { return rejectionRule(path).has_value(); }

// On success the caller gets the resolved path and not the one it passed, so two links to one
// program yield the same string and the duplicate checks of the callers can catch them.
std::expected<std::string, VexilToolScreeningRule> screenedCandidate(std::string_view raw) {
    const std::string path(trimmed(raw));
    if (!path.starts_with('/')) return std::unexpected(VexilToolScreeningRule::invalidLocation);
    if (const auto rule = rejectionRule(path)) return std::unexpected(*rule);
    std::string resolved = resolvedPath(path);
    // The resolved path is what will be run, so it has to pass the rules in its own right.
    if (const auto rule = rejectionRule(resolved)) return std::unexpected(*rule);
    if (!isExecutableFile(resolved)) return std::unexpected(VexilToolScreeningRule::notExecutable);
    return resolved;
}

std::optional<std::string> acceptedCandidate(std::string_view raw) {
    auto screened = screenedCandidate(raw);
    if (!screened) return std::nullopt;
    return std::move(*screened);
}

std::vector<std::string> cliDirectoryCandidates(const std::string& directory) {
    // The order counts: discovery takes the first candidate that works, so the program inside the
    // app bundle is preferred to the plain one.
    return {directory + "/vexil-cli/VexilCLI.app/Contents/MacOS/vexil", directory + "/vexil"};
}

// Only builds paths, without looking whether they exist. With PATH "/usr/bin::tools", the current
// directory "/w" and the name "vexil" the result is "/usr/bin/vexil", "/w/vexil",
// "/w/tools/vexil".
std::vector<std::string> pathCandidates(const std::string& name, const ports::EnvironmentMap& environment,
                                        const VexilFileManager& files) {
    const auto found = environment.find("PATH");
    if (found == environment.end()) return {};
    std::vector<std::string> out;
    for (const auto component : split(found->second, ':')) {
        std::string directory;
        // An empty PATH component stands for the current directory, as in a shell.
        if (component.empty()) {
            directory = files.currentDirectory;
        } else if (component.front() == '/') {
            directory = component;
        } else {
            directory = joinedPath(files.currentDirectory, component);
        }
        out.push_back(joinedPath(directory, name));
    }
    return out;
}

namespace {

// What `VEXIL_CLI_PATH` names, before the screening.
std::vector<std::string> cliPathCandidates(const ports::EnvironmentMap& environment, const VexilFileManager& files) {
    const auto cliPath = environment.find("VEXIL_CLI_PATH");
    if (cliPath == environment.end()) return {};
    const std::string value(trimmed(cliPath->second));
    if (value.empty()) return {};
    const std::string asDirectory = value.starts_with('/') ? value : joinedPath(files.currentDirectory, value);
    // The folder test comes first, then a value with a slash is taken as a file, and only a bare
    // name is searched on PATH. The folder "/opt/vexil" gives "/opt/vexil/vexil" as its second
    // candidate.
    if (isDirectory(asDirectory)) return cliDirectoryCandidates(value);
    if (value.find('/') != std::string::npos) return {value};
    return pathCandidates(value, environment, files);
}

// Unlike `rawVexilBin` this trims the value and treats a blank one as unset.
std::optional<std::string> vexilBin(const ports::EnvironmentMap& environment) {
    const auto bin = environment.find("VEXIL_BIN");
    if (bin == environment.end()) return std::nullopt;
    const auto value = trimmed(bin->second);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::vector<std::string> environmentCandidates(const ports::EnvironmentMap& environment,
                                               const VexilFileManager& files) {
    if (environment.empty()) return {};
    // A named VEXIL_BIN is returned unscreened and VEXIL_CLI_PATH is then not looked at.
    if (auto bin = vexilBin(environment)) return {std::move(*bin)};
    std::vector<std::string> out;
    for (const auto& entry : cliPathCandidates(environment, files)) {
        if (auto accepted = acceptedCandidate(entry)) out.push_back(std::move(*accepted));
    }
    return out;
}

// Walks the same entries as `candidates` but keeps the reasons the others drop. It is empty when
// VEXIL_BIN is set, because that value is not screened. A rule appears once for each entry it
// refused, so it can repeat.
std::vector<VexilToolScreeningRule> discoveryRefusals(const ports::EnvironmentMap& environment,
                                                      const VexilFileManager& files) {
    std::vector<VexilToolScreeningRule> refusals;
    if (environment.empty() || vexilBin(environment)) return refusals;
    std::vector<std::string> raw = cliPathCandidates(environment, files);
    const auto onPath = pathCandidates("vexil", environment, files);
    raw.insert(raw.end(), onPath.begin(), onPath.end());
    for (const auto& entry : raw) {
        // Only what is there: a PATH folder without the tool is no refusal.
        struct stat status {};
        // lstat sees the link itself, so a link whose target is gone still counts as present and
        // is reported, usually as missing.
        if (::lstat(std::string(trimmed(entry)).c_str(), &status) != 0) continue;
        if (auto screened = screenedCandidate(entry); !screened) refusals.push_back(screened.error());
    }
    return refusals;
}

// The order is the order of trial: what the environment names first, then the PATH folders from
// left to right.
std::vector<std::string> candidates(const ports::EnvironmentMap& environment, const VexilFileManager& files) {
    std::vector<std::string> list = environmentCandidates(environment, files);
    for (const auto& entry : pathCandidates("vexil", environment, files)) {
        if (auto accepted = acceptedCandidate(entry)) list.push_back(std::move(*accepted));
    }
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> out;
    for (auto& entry : list) {
        // The set keeps its own copy, so the entry can be moved out afterwards. The first
        // occurrence wins and holds its place.
        if (seen.insert(entry).second) out.push_back(std::move(entry));
    }
    return out;
}

// The position in this list breaks ties in `precedes`, so moving an entry changes which of two
// equal versions is chosen. Two roots with five bundles of two paths take positions 0 to 19, and
// the three single paths follow.
std::vector<std::string> fixedLocations(const VexilFileManager& files) {
    static constexpr std::array<std::string_view, 5> bundles{"Velmora (Nightly)", "Velmora (Alpha)", "Velmora",
                                                             "Vexil (Alpha)", "Vexil"};
    std::vector<std::string> out;
    for (const std::string& root : {files.fixedLocationRoot + "/Applications", files.homeFolder + "/Applications"}) {
        for (const auto bundle : bundles) {
            const std::string resources = root + "/" + std::string(bundle) + ".app/Contents/Resources";
            out.push_back(resources + "/vexil-cli/VexilCLI.app/Contents/MacOS/vexil");
            out.push_back(resources + "/vexil");
        }
    }
    out.push_back(files.homeFolder + "/.cargo/bin/vexil");
    out.push_back(files.fixedLocationRoot + "/opt/homebrew/bin/vexil");
    out.push_back(files.fixedLocationRoot + "/usr/local/bin/vexil");
    return out;
}

// Quotes the path for a shell. A single quote cannot stand inside single quotes, so each one
// closes the string, adds itself in double quotes and opens the string again: /a/it's becomes
// '/a/it'"'"'s' --version.
std::string versionProbeCommandLine(std::string_view path) {
    std::string line = "'";
    for (const char c : path) {
        if (c == '\'') {
            line += "'\"'\"'";
        } else {
            line += c;
        }
    }
    line += "' --version";
    return line;
}

// Binaries come before scripts, known versions before unknown ones, higher versions before lower
// ones, and then the earlier position. A 1.3.0 at position 3 thus beats a 1.2.9 at position 0.
bool precedes(const ExecutableCandidate& lhs, const ExecutableCandidate& rhs) {
    if (lhs.isScript != rhs.isScript) return !lhs.isScript;
    if (lhs.version.has_value() != rhs.version.has_value()) return lhs.version.has_value();
    if (lhs.version && rhs.version) {
        // Versions neither of which precedes the other count as equal.
        if (*rhs.version < *lhs.version) return true;
        if (*lhs.version < *rhs.version) return false;
    }
    return lhs.order < rhs.order;
}

// Returns the command and whether it passed `appServerCheck`; `resolve` keeps only one that did.
// Discovered commands are tried in their given order without regard to version; only the fixed
// locations are ranked.
std::pair<std::string, bool> rankByVersion(const std::function<std::vector<std::string>()>& fixedLocationList,
                                           const std::vector<std::string>& discovery, const CommandRunner& runner,
                                           const AppServerCheck& appServerCheck) {
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> firstSeen;
    // Both passes share this and its set, so a file that failed the check as a discovered command
    // is not checked again when a fixed location leads to it.
    const auto admit = [&](std::string_view raw) -> std::optional<std::string> {
        auto accepted = acceptedCandidate(raw);
        if (!accepted || !seen.insert(*accepted).second) return std::nullopt;
        if (!firstSeen) firstSeen = *accepted;
        return accepted;
    };

    for (const auto& entry : discovery) {
        if (const auto path = admit(entry); path && appServerCheck(*path)) return {*path, true};
    }

    std::vector<ExecutableCandidate> ranked;
    // The list comes from a function so that it is not built when discovery has already found a
    // working command.
    const std::vector<std::string> fixed = fixedLocationList();
    for (std::size_t index = 0; index < fixed.size(); ++index) {
        const auto path = admit(fixed[index]);
        if (!path) continue;
        ExecutableCandidate candidate{*path, std::nullopt, static_cast<std::int64_t>(index), isScript(*path)};
        // Scripts are not run for their version. A binary that gives no output or no readable
        // version stays in the list, behind those with one.
        if (!candidate.isScript) {
            if (const auto output = runner(versionProbeCommandLine(*path), versionProbeSeconds)) {
                candidate.version = VexilCommandVersion::parse(*output);
            }
        }
        ranked.push_back(std::move(candidate));
    }
    std::stable_sort(ranked.begin(), ranked.end(), precedes);
    for (const auto& candidate : ranked) {
        if (appServerCheck(candidate.command)) return {candidate.command, true};
    }
    // Nothing passed the check, so the first screened file is returned marked as not cacheable and
    // the next call searches again.
    if (firstSeen) return {*firstSeen, false};
    return {std::string(fallbackCommand), false};
}

// `held` is both read and replaced. A valid entry is returned without running the tool, while a
// stale one leads to a full search.
std::string resolve(std::optional<VexilCommandCacheEntry>& held, const ports::EnvironmentMap& environment,
                    const VexilFileManager& files, const CommandRunner& runner, const AppServerCheck& appServerCheck) {
    if (held) {
        if (auto command = VexilCommandCacheEntry::validatedCommand(*held, environment, files)) return *command;
    }
    std::pair<std::string, bool> result;
    const auto bin = rawVexilBin(environment);
    if (bin && !trimmed(*bin).empty()) {
        // The user's choice is taken without screening, version probe or app-server check, and is
        // marked cacheable.
        result = {std::string(trimmed(*bin)), true};
    } else {
        result = rankByVersion([&files] { return fixedLocations(files); }, candidates(environment, files), runner,
                               appServerCheck);
    }
    // Overwrites the old entry in every case. When `make` gives none, the stale entry is cleared
    // and nothing is held.
    held = VexilCommandCacheEntry::make(result.first, result.second, environment, files);
    return result.first;
}

}  // namespace vexil_command_resolver

}  // namespace norvalis::app::accounts
