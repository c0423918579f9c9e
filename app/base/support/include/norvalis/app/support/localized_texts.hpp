#pragma once

// Localized texts: every user-visible text of the application comes from here,
// by key, in the user's language with English as the fallback.
//
// Resource bundle. The module's resources are the folder
// "NorvalisPackage_NorvalisSupport.bundle", looked up once per process in
// "<executable folder>/../share/velmora-norvalis", then in the executable's
// own folder; without it the process stops with "unable to find bundle named
// NorvalisPackage_NorvalisSupport" (an installation without its texts cannot
// run). The build copies the bundle beside every executable that needs it.
//
// Strings tables. A language folder "<language>.lproj" in the bundle holds
// "Norvalis.strings", a JSON object from key to text (members that are not
// text are passed over; a table that cannot be read counts as missing).
// `bundle(language)` is the folder named by the language lower-cased, then
// as written; without either, the module bundle itself, whose own choice is
// its development language, English ("en.lproj"). Tables are read once per
// folder and kept.
//
// Lookup (`string`): the fallback is the built-in English text of the key,
// or the key itself for a key the English table lacks; the text comes from
// the bundle of `preferredLanguage([language])` when a language is given,
// else from the process-wide default bundle, with the fallback when the
// table or the key is missing.
//
// Placeholders (`format`, `fillPlaceholders`): at "{", the next "}" after it
// closes a token whose name is everything between, taken literally (it may be
// empty or hold another "{"). A name in the map is replaced by its value; any
// other token stays as written, braces included. A "{" with no "}" after it is
// an ordinary character. Values are never scanned for placeholders.
//
// Language choice (`preferredLanguage`) maps the user's list of languages
// onto the 65 `supportedLanguages`; "en" in any region, or no usable
// identifier at all, gives "en". The platform's list (`platformPreferredLanguages`)
// is LANGUAGE (colon-separated), else the first set of LC_ALL, LC_MESSAGES and
// LANG, each without ".codeset" or "@modifier", skipping "C" and "POSIX".
// `resolvedLanguage` and the default bundle are fixed at first use for the
// life of the process; every rule also takes its inputs as arguments.
//
// `elapsedText(seconds)` fills "native.recording.elapsed" with the duration in
// minutes and seconds, unit names spelled out in the language (ICU), hours
// counted as minutes, a zero minute count left out; negative seconds count
// as 0.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>

#include "norvalis/app/ports/environment.hpp"

namespace norvalis::app::support::norvalis_l10n {

inline constexpr std::string_view tableName = "Norvalis";
inline constexpr std::string_view resourceBundleName = "NorvalisPackage_NorvalisSupport.bundle";
inline constexpr std::string_view missingBundleMessage = "unable to find bundle named NorvalisPackage_NorvalisSupport";

// A folder that strings tables are read from: the module bundle or one of its
// language folders.
struct Bundle {
    std::filesystem::path path;
    bool isLanguageFolder = false;
    friend bool operator==(const Bundle&, const Bundle&) = default;
};

// The module bundle of this process, found once; stops the process when missing.
const Bundle& resourceBundle();
// The module bundle for an executable in the given folder; stops the process when missing.
Bundle locateResourceBundle(const std::filesystem::path& executableFolder);

// The built-in English table.
std::optional<std::string_view> englishText(std::string_view key);
std::vector<std::string_view> englishKeys();

const std::vector<std::string_view>& supportedLanguages();
const std::vector<std::string_view>& rightToLeftLanguages();
std::string preferredLanguage(const std::vector<std::string>& languages);
std::vector<std::string> platformPreferredLanguages(const ports::EnvironmentMap& environment);
const std::string& resolvedLanguage();

icu::Locale locale();
icu::Locale locale(std::string_view language);
bool isRightToLeft();
bool isRightToLeft(std::string_view language);

Bundle bundle(std::string_view language);
Bundle bundle(std::string_view language, const Bundle& moduleBundle);
// The process-wide default bundle: `bundle(resolvedLanguage())`, computed once.
const Bundle& defaultBundle();

// The bundle's text for the key in the named table, else `defaultValue`.
std::string localizedString(const Bundle& bundle, std::string_view key, std::string_view defaultValue,
                            std::string_view table = tableName);

std::string string(std::string_view key, std::optional<std::string_view> language = std::nullopt);
std::string string(std::string_view key, std::optional<std::string_view> language, const Bundle& moduleBundle);

using Arguments = std::map<std::string, std::string, std::less<>>;
std::string format(std::string_view key, const Arguments& arguments,
                   std::optional<std::string_view> language = std::nullopt);
std::string format(std::string_view key, const Arguments& arguments, std::optional<std::string_view> language,
                   const Bundle& moduleBundle);
std::string fillPlaceholders(std::string_view text, const Arguments& arguments);

std::string elapsedText(std::int64_t seconds);
// In the given language, texts from that language's bundle of the module bundle.
std::string elapsedText(std::int64_t seconds, std::string_view language, const Bundle& moduleBundle);
// The duration alone ("1 minute, 5 seconds"); none when the formatter gives none.
std::optional<std::string> durationText(std::int64_t seconds, const icu::Locale& locale);

}  // namespace norvalis::app::support::norvalis_l10n
