/*
 * Reads the options a launcher passes on the command line, exports two of them to the environment,
 * and works out the Vexil home folder. fromArguments accepts the three options together or not at
 * all, and exportEnvironment calls its setter only after that check has passed. vexilHomeURL trims
 * VEXIL_HOME, expands a leading tilde and makes the path absolute, in that order, and falls back
 * to a .vexil folder in the user's home.
 */
#include "norvalis/app/support/launch_context.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text_rules.hpp"

namespace norvalis::app::support {
namespace {

constexpr std::string_view kCliPathOption = "--vexil-cli-path";
constexpr std::string_view kHomeOption = "--vexil-home";
constexpr std::string_view kPidOption = "--vexil-launcher-pid";
constexpr std::size_t kMaximumPathBytes = 4096;

bool isControlOrNewline(UChar32 c) {
    // U+2028 and U+2029 need naming because their categories are line and paragraph separator, not
    // control. The format category tested below also covers invisible characters such as the
    // zero-width joiner, so a path holding one is refused.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
    const auto category = static_cast<UCharCategory>(u_charType(c));
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

// ASCII digits only, 1 to INT32_MAX.
std::optional<std::int32_t> processID(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after each digit so that value cannot overflow: it is at most INT32_MAX * 10 + 9
        // here. Leading zeros pass, so 0042 is 42.
        if (value > INT32_MAX) return std::nullopt;
    }
    if (value < 1) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<NorvalisVexilLaunchContext> NorvalisVexilLaunchContext::fromArguments(
    const std::vector<std::string>& arguments) {
    std::map<std::string_view, std::string_view> values;
    // Index 0 is the program name. Unrecognised arguments are passed over one at a time; an option
    // takes the next element as its value, even if that element looks like an option.
    for (std::size_t i = 1; i < arguments.size();) {
        const std::string_view element = arguments[i];
        if (element != kCliPathOption && element != kHomeOption && element != kPidOption) {
            ++i;
            continue;
        }
        // A repeated option is refused even with the same value: the launcher
        // sends each once, so a second one means the list was not its own.
        if (values.contains(element) || i + 1 >= arguments.size()) return std::nullopt;
        values.emplace(element, arguments[i + 1]);
        i += 2;
    }
    if (values.size() != 3) return std::nullopt;
    const std::string_view cliPath = values.at(kCliPathOption);
    const std::string_view homePath = values.at(kHomeOption);
    if (!isAcceptablePath(cliPath) || !isAcceptablePath(homePath)) return std::nullopt;
    const auto pid = processID(values.at(kPidOption));
    if (!pid) return std::nullopt;
    return NorvalisVexilLaunchContext{std::string(cliPath), std::string(homePath), *pid};
}

bool NorvalisVexilLaunchContext::isAcceptablePath(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > kMaximumPathBytes) return false;
    if (!text_rules::isWellFormedUTF8(path) || text_rules::trimmed(path).size() != path.size()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
    // The size limit above keeps this cast exact, and the UTF-8 check keeps U8_NEXT from yielding
    // a negative code point.
    const auto length = static_cast<std::int32_t>(path.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (isControlOrNewline(c)) return false;
    }
    return true;
}

bool NorvalisVexilLaunchContext::exportEnvironment(const std::vector<std::string>& arguments,
                                                   const EnvironmentSetter& setter) {
    const auto context = fromArguments(arguments);
    if (!context) return false;
    // If the second call fails, this variable stays set. The pid must be valid for the export to
    // happen but is not itself exported.
    if (setter("VEXIL_CLI_PATH", context->cliPath) != 0) return false;
    return setter("VEXIL_HOME", context->homePath) == 0;
}

bool NorvalisVexilLaunchContext::isE2EIsolated(const ports::EnvironmentMap& environment) {
    std::optional<std::string> value;
    // Presence decides, not content: a blank primary variable still hides the older one, and the
    // result is then false.
    if (const auto primary = environment.find("VELMORA_NORVALIS_VEXIL_E2E_ISOLATED"); primary != environment.end()) {
        value = primary->second;
    } else if (const auto older = environment.find("POMEL_VEXIL_NORVALIS_E2E_ISOLATED"); older != environment.end()) {
        value = older->second;
    }
    const auto flag = trimmedNonEmpty(value);
    if (!flag) return false;
    const std::string lowered = text_rules::asciiLowercased(*flag);
    return lowered == "1" || lowered == "true" || lowered == "yes";
}

std::string NorvalisVexilLaunchContext::vexilHomeURL(const ports::UserFolders& folders,
                                                     const ports::EnvironmentMap& environment) {
    std::optional<std::string> value;
    if (const auto found = environment.find("VEXIL_HOME"); found != environment.end()) value = found->second;
    if (const auto home = trimmedNonEmpty(value)) return fileURLPath(expandingTildeInPath(*home, folders));
    return defaultVexilHomeURL(folders);
}

std::string NorvalisVexilLaunchContext::defaultVexilHomeURL(const ports::UserFolders& folders) {
    std::string home = folders.homeFolder().value_or("/");
    if (home.back() != '/') home.push_back('/');
    return home + ".vexil";
}

std::optional<std::string> NorvalisVexilLaunchContext::trimmedNonEmpty(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = text_rules::trimmed(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string expandingTildeInPath(const std::string& path, const ports::UserFolders& folders) {
    if (path.empty() || path.front() != '~') return path;
    // For ~/x the slash is at 1 and user is empty, so the home folder is asked for without a name.
    // For ~bob/x the slash is at 4 and user is bob.
    const std::size_t slash = path.find('/');
    const std::string_view user =
        std::string_view(path).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto home = user.empty() ? folders.homeFolder() : folders.homeFolder(user);
    if (!home) return path;
    if (slash == std::string::npos) return *home;
    std::string expanded = *home;
    // With / as the home folder, keeping its slash would turn ~/x into //x.
    if (expanded == "/") expanded.clear();
    return expanded + path.substr(slash);
}

std::string fileURLPath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::string directory;
    std::array<char, PATH_MAX> buffer{};
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) directory = buffer.data();
    // When getcwd fails, directory is empty and becomes /, so the path is taken from the root. Dot
    // and dot-dot steps are not resolved here.
    if (directory.empty() || directory.back() != '/') directory.push_back('/');
    return directory + path;
}

}  // namespace norvalis::app::support
