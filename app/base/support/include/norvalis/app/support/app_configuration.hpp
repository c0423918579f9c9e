#pragma once

// The application's configuration rules: pure functions from the build's
// information dictionary (a JSON object compiled into the executable; values
// of any JSON type) and the process environment to the few values the
// application needs.
//
//   - bundleIdentifier: "CFBundleIdentifier" when it is text, trimmed and
//     non-empty; else "com.tavlin.velmora-norvalis".
//   - configuredString(dictionary key, environment key): a build setting
//     wins over the environment, except in isolated mode, where the
//     environment wins. Values are trimmed (`trimmedNonEmpty`); a dictionary
//     value that is not text is passed over. `configuredFileURL` expands a
//     leading tilde and makes the path absolute against the working directory.
//   - crashReportDSN: none in isolated mode (crash reporting stays off); else
//     "VelmoraNorvalisCrashReportDSN", then "VELMORA_NORVALIS_CRASH_REPORT_DSN".
//   - releaseName: "VelmoraNorvalis/" and the first of "VelmoraNorvalisVersion"
//     and "CFBundleShortVersionString" that is text of 1 to 128 bytes, starts
//     with an ASCII letter or digit and holds only ASCII letters, digits, ".",
//     "_", "+" and "-" (untrimmed); else "VelmoraNorvalis/unknown". The
//     process-wide value is computed once from `mainInformationDictionary`.
//   - httpsURL: the text parsed as a URI reference without a base (Boost.URL),
//     kept only when `isAcceptableHTTPSURL`: scheme "https" in any case, a host
//     that is not blank, no user information. Port, path, query and fragment
//     are the caller's to judge.

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_folders.hpp"

namespace norvalis::app::support {

// The information dictionary: a JSON object; anything else reads as empty.
using InformationDictionary = nlohmann::json;

// The dictionary this executable was built with.
const InformationDictionary& mainInformationDictionary();

namespace norvalis_app_configuration {

inline constexpr std::string_view defaultBundleIdentifier = "com.tavlin.velmora-norvalis";
inline constexpr std::string_view releasePrefix = "VelmoraNorvalis/";
inline constexpr std::string_view unknownRelease = "VelmoraNorvalis/unknown";
inline constexpr std::size_t maximumVersionBytes = 128;

std::string bundleIdentifier(const InformationDictionary& dictionary);
std::optional<std::string> crashReportDSN(const InformationDictionary& dictionary,
                                          const ports::EnvironmentMap& environment);
std::string releaseName(const InformationDictionary& dictionary);
// The process-wide release text, from the main dictionary, computed once.
const std::string& releaseName();
std::optional<std::string> configuredString(const InformationDictionary& dictionary,
                                            const ports::EnvironmentMap& environment, std::string_view dictionaryKey,
                                            std::string_view environmentKey);
std::optional<std::string> configuredFileURL(const InformationDictionary& dictionary,
                                             const ports::EnvironmentMap& environment, std::string_view dictionaryKey,
                                             std::string_view environmentKey, const ports::UserFolders& folders);
std::optional<boost::urls::url> httpsURL(std::string_view text);
bool isAcceptableHTTPSURL(boost::urls::url_view url);

}  // namespace norvalis_app_configuration

}  // namespace norvalis::app::support
