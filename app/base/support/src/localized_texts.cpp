/*
 * Finds text in the user's language and fills in its placeholders. A requested identifier or the
 * locale variables are mapped to one supported language, whose folder in the resource bundle
 * supplies a strings table; a key absent there falls back to the built-in English text, then to
 * the key itself. The process-wide language, bundles and tables are worked out on first use and
 * kept, so later changes to the environment or a loaded table go unseen. If no resource bundle is
 * found, the process aborts.
 */
#include "norvalis/app/support/localized_texts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include "english_texts.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "text_rules.hpp"

namespace norvalis::app::support::norvalis_l10n {
namespace {

namespace fs = std::filesystem;
using Table = std::map<std::string, std::string, std::less<>>;

[[noreturn]] void stopWithoutBundle() {
    std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(missingBundleMessage.size()),
                 missingBundleMessage.data());
    std::fflush(stderr);
    std::abort();
}

fs::path executableFolder() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // An empty path makes locateResourceBundle stop the process; the current folder is not
    // searched instead.
    if (error) return {};
    return executable.parent_path();
}

// A strings table: the file's text members; none when it cannot be read or
// is not a JSON object.
std::shared_ptr<const Table> readTable(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in && !in.eof()) return nullptr;
    const auto tree = parseJSON(bytes.str());
    if (!tree || !tree->is_object()) return nullptr;
    auto table = std::make_shared<Table>();
    for (const auto& [key, value] : tree->items()) {
        // Members that are not strings are skipped, so they behave like missing keys and fall back
        // to English.
        if (value.is_string()) table->emplace(key, value.get<std::string>());
    }
    return table;
}

// Tables are resources: read once per file and kept for the process.
std::shared_ptr<const Table> cachedTable(const fs::path& file) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const Table>> tables;
    {
        // The lock is released before the file is read, so a slow read does not hold up lookups of
        // other tables.
        std::lock_guard lock(mutex);
        if (const auto found = tables.find(file.string()); found != tables.end()) return found->second;
    }
    auto table = readTable(file);
    std::lock_guard lock(mutex);
    // Two threads may have read the same file; emplace keeps the first entry and both get that
    // one. A failed read is stored as null, so it is not retried.
    return tables.emplace(file.string(), std::move(table)).first->second;
}

std::string lowercased(std::string_view text) {
    std::string result;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(result);
    return result;
}

// Returns views into the text behind value, which must outlive them. Empty parts are dropped: a--b
// gives a and b, and an empty or all-hyphen value gives none.
std::vector<std::string_view> hyphenParts(std::string_view value) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t hyphen = value.find('-', start);
        const std::size_t end = hyphen == std::string_view::npos ? value.size() : hyphen;
        if (end > start) parts.push_back(value.substr(start, end - start));
        if (hyphen == std::string_view::npos) break;
        start = hyphen + 1;
    }
    return parts;
}

std::optional<std::string> languageFor(const std::string& identifier) {
    std::string value = lowercased(text_rules::trimmed(identifier));
    std::replace(value.begin(), value.end(), '_', '-');
    // ICU's lower-casing leaves "_" alone, so the order of these two steps does not matter.
    if (value == "fil" || value.starts_with("fil-")) {
        // Filipino and Norwegian codes are moved to the listed tl and nb: fil-PH becomes tl-ph,
        // which the loop below matches to tl. This must come before hyphenParts, whose views point
        // into value.
        value = "tl" + value.substr(3);
    } else if (value == "no" || value.starts_with("no-")) {
        value = "nb" + value.substr(2);
    }
    const auto parts = hyphenParts(value);
    if (parts.empty()) return std::nullopt;
    const std::string_view first = parts.front();
    if (first == "en") return "en";
    // Accepts an exact match or a listed tag followed by a hyphen: ar-eg matches ar, while arx
    // does not. It runs before the family rules below so that es-es, fr-ca and pt-pt keep their
    // own entries.
    for (const std::string_view entry : supportedLanguages()) {
        const std::string lowered = text_rules::asciiLowercased(entry);
        if (value == lowered ||
            (value.starts_with(lowered) && value.size() > lowered.size() && value[lowered.size()] == '-')) {
            return std::string(entry);
        }
    }
    const auto hasPart = [&parts](std::string_view part) {
        return std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    if (first == "zh") {
        // Script beats region here: zh-hans-hk gives zh-CN. The region tests for hk and mo come
        // before hant, so zh-hant-hk gives zh-HK and not zh-TW.
        if (hasPart("hans")) return "zh-CN";
        if (hasPart("hk") || hasPart("mo")) return "zh-HK";
        if (hasPart("hant") || hasPart("tw")) return "zh-TW";
        return "zh-CN";
    }
    // These languages have several listed variants, so the default is named. Left to the loop
    // below, fr-be would get fr-CA, which stands first in the list.
    if (first == "es") return "es-419";
    if (first == "fr") return "fr-FR";
    if (first == "pt") return "pt-BR";
    // Compares the language part alone and takes the first entry: de-at becomes de-DE, and nb
    // becomes nb-NO.
    for (const std::string_view entry : supportedLanguages()) {
        if (entry.substr(0, entry.find('-')) == first) return std::string(entry);
    }
    return std::nullopt;
}

// The locale identifier without ".codeset" and "@modifier"; none for C and POSIX.
std::optional<std::string> localeLanguage(std::string_view value) {
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    return std::string(value);
}

}  // namespace

Bundle locateResourceBundle(const fs::path& executableFolder) {
    if (!executableFolder.empty()) {
        // The share folder wins over a bundle beside the executable. Passing an error code makes a
        // failed check count as absent instead of throwing.
        for (const fs::path& folder : {executableFolder / ".." / "share" / "velmora-norvalis", executableFolder}) {
            const fs::path candidate = folder / resourceBundleName;
            std::error_code error;
            if (fs::is_directory(candidate, error)) return Bundle{candidate.lexically_normal(), false};
        }
    }
    stopWithoutBundle();
}

const Bundle& resourceBundle() {
    static const Bundle bundle = locateResourceBundle(executableFolder());
    return bundle;
}

std::optional<std::string_view> englishText(std::string_view key) {
    for (const auto& row : englishTexts()) {
        if (row.key == key) return row.text;
    }
    return std::nullopt;
}

std::vector<std::string_view> englishKeys() {
    std::vector<std::string_view> keys;
    for (const auto& row : englishTexts()) keys.push_back(row.key);
    return keys;
}

const std::vector<std::string_view>& supportedLanguages() {
    // Order matters where languageFor falls back to the language part, since the first matching
    // entry wins. The tags also name the .lproj folders that bundle looks for.
    static const std::vector<std::string_view> languages = {
        "en",     "am",    "ar",    "bg-BG", "bn-BD", "bs-BA", "ca-ES", "cs-CZ", "da-DK", "de-DE", "el-GR",
        "es-419", "es-ES", "et-EE", "fa",    "fi-FI", "fr-CA", "fr-FR", "gu-IN", "hi-IN", "hr-HR", "hu-HU",
        "hy-AM",  "id-ID", "is-IS", "it-IT", "ja-JP", "ka-GE", "kk",    "kn-IN", "ko-KR", "lt",    "lv-LV",
        "mk-MK",  "ml",    "mn",    "mr-IN", "ms-MY", "my-MM", "nb-NO", "nl-NL", "pa",    "pl-PL", "pt-BR",
        "pt-PT",  "ro-RO", "ru-RU", "sk-SK", "sl-SI", "so-SO", "sq-AL", "sr-RS", "sv-SE", "sw-TZ", "ta-IN",
        "te-IN",  "th-TH", "tl",    "tr-TR", "uk-UA", "ur",    "vi-VN", "zh-CN", "zh-HK", "zh-TW",
    };
    return languages;
}

const std::vector<std::string_view>& rightToLeftLanguages() {
    static const std::vector<std::string_view> languages = {"ar", "fa", "ur"};
    return languages;
}

// Identifiers that map to no supported language are passed over, so a list of xx and de_AT gives
// de-DE.
std::string preferredLanguage(const std::vector<std::string>& languages) {
    for (const auto& identifier : languages) {
        if (auto language = languageFor(identifier)) return *language;
    }
    return "en";
}

std::vector<std::string> platformPreferredLanguages(const ports::EnvironmentMap& environment) {
    std::vector<std::string> languages;
    const auto value = [&environment](const char* name) -> std::string_view {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string_view{} : std::string_view(found->second);
    };
    std::string_view list = value("LANGUAGE");
    // The list is colon-separated and its order is kept: de_AT:C:fr gives de_AT and fr, since
    // localeLanguage drops C.
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        if (auto language = localeLanguage(list.substr(0, colon))) languages.push_back(std::move(*language));
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    if (!languages.empty()) return languages;
    // The first non-empty variable decides even when it names no language: LC_ALL=C with
    // LANG=de_DE.UTF-8 leaves the list empty, and preferredLanguage then gives en.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!value(name).empty()) {
            if (auto language = localeLanguage(value(name))) languages.push_back(std::move(*language));
            break;
        }
    }
    return languages;
}

const std::string& resolvedLanguage() {
    static const std::string language = [] {
        ports::EnvironmentMap environment;
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* value = std::getenv(name)) environment.emplace(name, value);
        }
        return preferredLanguage(platformPreferredLanguages(environment));
    }();
    return language;
}

icu::Locale locale() { return locale(resolvedLanguage()); }

icu::Locale locale(std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale result = icu::Locale::forLanguageTag(
        icu::StringPiece(language.data(), static_cast<std::int32_t>(language.size())), status);
    // A tag ICU cannot parse gives the root locale, so callers get a usable locale instead of an
    // error.
    if (U_FAILURE(status)) return icu::Locale::getRoot();
    return result;
}

bool isRightToLeft() { return isRightToLeft(resolvedLanguage()); }

bool isRightToLeft(std::string_view language) {
    const auto& languages = rightToLeftLanguages();
    // The comparison is exact, so pass a tag from supportedLanguages: ar is true, ar-EG is false.
    return std::find(languages.begin(), languages.end(), language) != languages.end();
}

Bundle bundle(std::string_view language) { return bundle(language, resourceBundle()); }

Bundle bundle(std::string_view language, const Bundle& moduleBundle) {
    // Tries zh-cn.lproj before zh-CN.lproj, which matters on a case-sensitive file system. If
    // neither is a folder the module bundle comes back, and localizedString then reads its
    // en.lproj.
    for (const std::string& name : {lowercased(language), std::string(language)}) {
        const fs::path folder = moduleBundle.path / (name + ".lproj");
        std::error_code error;
        if (!name.empty() && fs::is_directory(folder, error)) return Bundle{folder, true};
    }
    return moduleBundle;
}

const Bundle& defaultBundle() {
    static const Bundle bundle = norvalis_l10n::bundle(resolvedLanguage());
    return bundle;
}

std::string localizedString(const Bundle& bundle, std::string_view key, std::string_view defaultValue,
                            std::string_view table) {
    const std::string fileName = std::string(table) + ".strings";
    const fs::path file = bundle.isLanguageFolder ? bundle.path / fileName : bundle.path / "en.lproj" / fileName;
    // A missing table and a missing key both end in defaultValue; a language folder that lacks the
    // key does not lead on to en.lproj.
    if (const auto texts = cachedTable(file)) {
        if (const auto found = texts->find(key); found != texts->end()) return found->second;
    }
    return std::string(defaultValue);
}

std::string string(std::string_view key, std::optional<std::string_view> language) {
    if (language) return string(key, language, resourceBundle());
    return localizedString(defaultBundle(), key, englishText(key).value_or(key));
}

std::string string(std::string_view key, std::optional<std::string_view> language, const Bundle& moduleBundle) {
    // The request is mapped to a supported tag first, so de_AT looks for the de-DE folder.
    const std::string chosen = preferredLanguage(language ? std::vector<std::string>{std::string(*language)}
                                                          : std::vector<std::string>{resolvedLanguage()});
    return localizedString(bundle(chosen, moduleBundle), key, englishText(key).value_or(key));
}

std::string format(std::string_view key, const Arguments& arguments, std::optional<std::string_view> language) {
    return fillPlaceholders(string(key, language), arguments);
}

std::string format(std::string_view key, const Arguments& arguments, std::optional<std::string_view> language,
                   const Bundle& moduleBundle) {
    return fillPlaceholders(string(key, language, moduleBundle), arguments);
}

// Works in one pass from left to right: inserted values are not scanned again, so a value
// containing {x} stays as it is. Unknown names are kept with their braces, and a { without a later
// } is copied as an ordinary character.
std::string fillPlaceholders(std::string_view text, const Arguments& arguments) {
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{') {
            result.push_back(text[i++]);
            continue;
        }
        const std::size_t close = text.find('}', i + 1);
        if (close == std::string_view::npos) {
            result.push_back('{');
            ++i;
            continue;
        }
        const std::string_view name = text.substr(i + 1, close - i - 1);
        if (const auto found = arguments.find(name); found != arguments.end()) {
            result += found->second;
        } else {
            result += text.substr(i, close - i + 1);
        }
        i = close + 1;
    }
    return result;
}

std::optional<std::string> durationText(std::int64_t seconds, const icu::Locale& locale) {
    // Negative input becomes 0. There is no hour unit: 125 gives 2 minutes and 5 seconds, 3600
    // gives 60 minutes and 0 seconds, and 45 gives seconds alone.
    seconds = std::max<std::int64_t>(seconds, 0);
    const std::int64_t minutes = seconds / 60;
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat formatter(locale, UMEASFMT_WIDTH_WIDE, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<icu::Measure> measures;
    if (minutes > 0) {
        measures.emplace_back(icu::Formattable(minutes), icu::MeasureUnit::createMinute(status), status);
    }
    measures.emplace_back(icu::Formattable(seconds % 60), icu::MeasureUnit::createSecond(status), status);
    // ICU functions do nothing once status holds a failure, so one check covers both units. Each
    // Measure takes ownership of its unit pointer.
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    formatter.formatMeasures(measures.data(), static_cast<std::int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status) || text.isEmpty()) return std::nullopt;
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

std::string elapsedText(std::int64_t seconds) {
    const auto duration = durationText(seconds, locale());
    // If ICU cannot format the duration, the bare number of seconds stands in, with negatives
    // again shown as 0.
    return format("native.recording.elapsed",
                  Arguments{{"duration", duration.value_or(std::to_string(std::max<std::int64_t>(seconds, 0)))}});
}

std::string elapsedText(std::int64_t seconds, std::string_view language, const Bundle& moduleBundle) {
    const auto duration = durationText(seconds, locale(language));
    return format("native.recording.elapsed",
                  Arguments{{"duration", duration.value_or(std::to_string(std::max<std::int64_t>(seconds, 0)))}},
                  language, moduleBundle);
}

}  // namespace norvalis::app::support::norvalis_l10n
