/*
 * Settles the program's configured values from an information dictionary and the environment.
 * textValue and environmentValue fetch the raw text and trimmedNonEmpty filters it, so a lookup
 * can fall through to its next source. The dictionary normally wins over the environment;
 * isE2EIsolated turns that order round in configuredString and switches crashReportDSN off. The
 * URL functions turn text into a file path or an https URL, with none for text they refuse.
 */
#include "norvalis/app/support/app_configuration.hpp"

#include <boost/url/parse.hpp>

#include "norvalis/app/support/launch_context.hpp"
#include "text_rules.hpp"

namespace norvalis::app::support::norvalis_app_configuration {
namespace {

using Launch = NorvalisVexilLaunchContext;

// The dictionary's text value under the key; none when absent or not text.
std::optional<std::string> textValue(const InformationDictionary& dictionary, std::string_view key) {
    if (!dictionary.is_object()) return std::nullopt;
    const auto found = dictionary.find(key);
    // get would throw on a value that is not text, so a number under the key counts as absent.
    if (found == dictionary.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> environmentValue(const ports::EnvironmentMap& environment, std::string_view key) {
    const auto found = environment.find(std::string(key));
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

bool isAcceptableVersion(std::string_view version) {
    if (version.empty() || version.size() > maximumVersionBytes) return false;
    // Spelled out as ASCII ranges, so the result depends on no locale. "1.4.2-rc+7" passes this
    // rule; ".1" fails on its first character.
    const auto isAlnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!isAlnum(version.front())) return false;
    for (const char c : version) {
        if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
    }
    return true;
}

}  // namespace

std::string bundleIdentifier(const InformationDictionary& dictionary) {
    if (auto identifier = Launch::trimmedNonEmpty(textValue(dictionary, "CFBundleIdentifier"))) return *identifier;
    return std::string(defaultBundleIdentifier);
}

std::optional<std::string> crashReportDSN(const InformationDictionary& dictionary,
                                          const ports::EnvironmentMap& environment) {
    if (Launch::isE2EIsolated(environment)) return std::nullopt;
    if (auto dsn = Launch::trimmedNonEmpty(textValue(dictionary, "VelmoraNorvalisCrashReportDSN"))) return dsn;
    return Launch::trimmedNonEmpty(environmentValue(environment, "VELMORA_NORVALIS_CRASH_REPORT_DSN"));
}

std::string releaseName(const InformationDictionary& dictionary) {
    for (const std::string_view key : {"VelmoraNorvalisVersion", "CFBundleShortVersionString"}) {
        // A refused version does not end the search: "1.4 beta" under the first key is skipped for
        // its space, and "1.4.0" under the second is then used.
        const auto version = textValue(dictionary, key);
        if (version && isAcceptableVersion(*version)) return std::string(releasePrefix) + *version;
    }
    return std::string(unknownRelease);
}

const std::string& releaseName() {
    // Read once, on the first call; later calls share the same string.
    static const std::string name = releaseName(mainInformationDictionary());
    return name;
}

std::optional<std::string> configuredString(const InformationDictionary& dictionary,
                                            const ports::EnvironmentMap& environment, std::string_view dictionaryKey,
                                            std::string_view environmentKey) {
    auto fromEnvironment = Launch::trimmedNonEmpty(environmentValue(environment, environmentKey));
    // An isolated run can thus override a value from the dictionary; elsewhere the environment
    // just fills a gap.
    if (Launch::isE2EIsolated(environment) && fromEnvironment) return fromEnvironment;
    if (auto fromDictionary = Launch::trimmedNonEmpty(textValue(dictionary, dictionaryKey))) return fromDictionary;
    return fromEnvironment;
}

std::optional<std::string> configuredFileURL(const InformationDictionary& dictionary,
                                             const ports::EnvironmentMap& environment, std::string_view dictionaryKey,
                                             std::string_view environmentKey, const ports::UserFolders& folders) {
    const auto path = configuredString(dictionary, environment, dictionaryKey, environmentKey);
    if (!path) return std::nullopt;
    return fileURLPath(expandingTildeInPath(*path, folders));
}

std::optional<boost::urls::url> httpsURL(std::string_view text) {
    const auto parsed = boost::urls::parse_uri_reference(text);
    // parse_uri_reference also takes relative references, which the check refuses for want of a
    // scheme. The parsed view points into the text, so the result is a copy that owns its
    // characters.
    if (!parsed || !isAcceptableHTTPSURL(*parsed)) return std::nullopt;
    return boost::urls::url(*parsed);
}

bool isAcceptableHTTPSURL(boost::urls::url_view url) {
    if (!url.has_scheme() || text_rules::asciiLowercased(url.scheme()) != "https") return false;
    if (!url.has_authority() || text_rules::trimmed(url.host()).empty()) return false;
    return !url.has_userinfo();
}

}  // namespace norvalis::app::support::norvalis_app_configuration
