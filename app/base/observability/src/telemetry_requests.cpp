/*
 * Prepares the folder that crash reports are cached in and derives the release, version, build,
 * environment and day texts from application info. The folder is made one level at a time under an
 * existing caches directory, and a step that fails ends in no folder rather than in another
 * location. The text functions read JSON entries leniently: a missing or non-string entry becomes
 * a default or an empty optional.
 */
#include "norvalis/app/observability/telemetry_requests.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "norvalis/app/support/launch_context.hpp"

namespace norvalis::app::observability {

namespace {

// Works on the text alone, without touching the disk: "/a/b/../c/" becomes "/a/c". Relative paths
// and anything that reduces to the root are refused.
std::optional<std::string> standardizedAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out == "/") return std::nullopt;
    return out;
}

// A directory itself, not a symbolic link to one.
bool isRealDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureRealDirectory(const std::string& path) {
    // Created private: the folder holds queued reports until they are sent.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isRealDirectory(path);
}

std::optional<std::string> resolvedPath(const std::string& path) {
    // With a null buffer realpath allocates the result, which has to go back through free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return standardizedAbsolutePath(resolved.get());
}

std::optional<std::string> textEntry(const nlohmann::json& info, std::string_view key) {
    if (!info.is_object()) return std::nullopt;
    auto it = info.find(key);
    // The type check comes before get, which throws on a value that is not a string.
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string trimmedOrUnknown(const std::optional<std::string>& text) {
    return support::NorvalisVexilLaunchContext::trimmedNonEmpty(text).value_or("unknown");
}

}  // namespace

std::string CrashReportManualCacheDirectory::applicationFolderName(const std::optional<std::string>& bundleIdentifier) {
    if (bundleIdentifier == "com.tavlin.velmora-norvalis" || bundleIdentifier == "com.tavlin.velmora-norvalis.dev") {
        return *bundleIdentifier;
    }
    // A missing identifier compares unequal to both names and lands here, so the folder name is
    // one of three fixed texts.
    return "com.tavlin.velmora-norvalis.unknown";
}

std::optional<CrashReportManualCacheDirectory> CrashReportManualCacheDirectory::make(
    const std::optional<std::string>& bundleIdentifier, std::string_view cachesPath) {
    auto caches = standardizedAbsolutePath(cachesPath);
    if (!caches || !isRealDirectory(*caches)) return std::nullopt;
    const std::string applicationFolder = *caches + "/" + applicationFolderName(bundleIdentifier);
    if (!ensureRealDirectory(applicationFolder)) return std::nullopt;
    const std::string manual = applicationFolder + "/" + std::string(folderName);
    if (!ensureRealDirectory(manual)) return std::nullopt;

    // A link further up the caches path is allowed; what counts is that the
    // folder we hand out stays inside the caches folder once links resolve.
    auto resolvedCaches = resolvedPath(*caches);
    auto resolvedManual = resolvedPath(manual);
    if (!resolvedCaches || !resolvedManual) return std::nullopt;
    // The added slash keeps a sibling such as "/x/Caches2" from passing as inside "/x/Caches".
    if (*resolvedManual == *resolvedCaches || !resolvedManual->starts_with(*resolvedCaches + "/")) return std::nullopt;
    return CrashReportManualCacheDirectory(manual);
}

namespace crash_report_monitoring {

std::string environmentName(const nlohmann::json& info) {
    auto identifier = textEntry(info, "CFBundleIdentifier");
    return identifier && identifier->ends_with(".dev") ? "development" : "production";
}

std::string applicationVersion(const nlohmann::json& info) {
    auto version = textEntry(info, "VelmoraNorvalisVersion");
    // The second key is used when the first has no string; a blank string does not trigger it.
    if (!version) version = textEntry(info, "CFBundleShortVersionString");
    return trimmedOrUnknown(version);
}

std::string nativeVersion(const nlohmann::json& info) { return applicationVersion(info); }

std::string buildString(const nlohmann::json& info) { return trimmedOrUnknown(textEntry(info, "CFBundleVersion")); }

std::optional<std::string> releaseName(const nlohmann::json& info) {
    auto identifier = support::NorvalisVexilLaunchContext::trimmedNonEmpty(textEntry(info, "CFBundleIdentifier"));
    if (!identifier) return std::nullopt;
    // Without a version or build entry, "a.b" gives "a.b@unknown+unknown".
    return *identifier + "@" + applicationVersion(info) + "+" + buildString(info);
}

std::string utcDayText(TelemetryDate date) {
    // floor rounds towards the past, so times before the epoch also get the day they fall in.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(date)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return text;
}

}  // namespace crash_report_monitoring

}  // namespace norvalis::app::observability
