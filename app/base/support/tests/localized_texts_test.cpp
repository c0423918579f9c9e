/*
 * Follows a text from language choice to finished string. A preferred language tag is mapped to a
 * supported code, the code picks a folder in a resource bundle, and a key not found there falls
 * back to English and at last to the key itself. Formatting then fills named placeholders in
 * whatever text was found. Tables of cases cover the pure functions, while a fixture builds a
 * small bundle in the temporary directory, so that partial and broken translations can be tried
 * apart from the shipped one.
 */
#include "norvalis/app/support/localized_texts.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/support/testing/tree_path.hpp"

namespace {

namespace l10n = norvalis::app::support::norvalis_l10n;
namespace fs = std::filesystem;

TEST(LocalizedTexts, PreferredLanguageMapping) {
    struct Case {
        std::vector<std::string> preferred;
        std::string expected;
    };
    // The first entry that maps to a supported language wins: "he" maps to none, so {"he", "ja"}
    // gives "ja-JP" and {"he"} alone ends at "en". A script outranks a region, hence "zh-Hans-HK"
    // is "zh-CN" although "zh-Hant-HK" is "zh-HK". Case, surrounding white space and underscores
    // do not matter.
    const Case cases[] = {
        {{"en-GB", "fr-FR"}, "en"}, {{"fr-CH"}, "fr-FR"},      {{"fr-CA"}, "fr-CA"},        {{"pt-PT"}, "pt-PT"},
        {{"pt-AO"}, "pt-BR"},       {{"es-MX"}, "es-419"},     {{"es"}, "es-419"},          {{"zh-Hant-HK"}, "zh-HK"},
        {{"zh-Hant"}, "zh-TW"},     {{"zh-Hans-HK"}, "zh-CN"}, {{"zh-MO"}, "zh-HK"},        {{"zh"}, "zh-CN"},
        {{"fil-PH"}, "tl"},         {{"fil"}, "tl"},           {{"no"}, "nb-NO"},           {{"nb"}, "nb-NO"},
        {{"de-AT"}, "de-DE"},       {{"ar-EG"}, "ar"},         {{"he", "ja"}, "ja-JP"},     {{"he"}, "en"},
        {{" pt_PT "}, "pt-PT"},     {{"\tSR_rs\n"}, "sr-RS"},  {{"", "--", "ko"}, "ko-KR"}, {{}, "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.preferred));
        EXPECT_EQ(l10n::preferredLanguage(c.preferred), c.expected);
    }
    EXPECT_EQ(l10n::supportedLanguages().size(), 65u);
}

TEST(LocalizedTexts, PlatformLanguagesFromTheLocaleVariables) {
    using Env = norvalis::app::ports::EnvironmentMap;
    struct Case {
        Env environment;
        std::vector<std::string> expected;
    };
    // A LANGUAGE list beats the other variables, then LC_ALL, LC_MESSAGES and LANG follow in that
    // order. Encoding and modifier are cut off, so "pt_PT.UTF-8@euro" becomes "pt_PT". Empty
    // entries, "C" and "POSIX" name no language, which can leave the result empty.
    const Case cases[] = {
        {{{"LANGUAGE", "fr_CH:de::C"}, {"LANG", "ja_JP.UTF-8"}}, {"fr_CH", "de"}},
        {{{"LC_ALL", "pt_PT.UTF-8@euro"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "ja_JP"}}, {"pt_PT"}},
        {{{"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "ja_JP"}}, {"de_DE"}},
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANGUAGE", ""}, {"LANG", "POSIX"}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.environment));
        EXPECT_EQ(l10n::platformPreferredLanguages(c.environment), c.expected);
    }
}

TEST(LocalizedTexts, PlaceholderRules) {
    const l10n::Arguments arguments = {
        {"appName", "Velmora Norvalis"}, {"", "EMPTY"}, {"a{b", "NESTED"}, {"x", "{appName}"}};
    struct Case {
        std::string text;
        std::string expected;
    };
    // A name runs from an opening brace to the next closing one and is matched exactly: "{a{b}"
    // looks up "a{b", and the space in "{ appName}" makes it an unknown name, which stays as
    // written.
    const Case cases[] = {
        {"Enable {appName}", "Enable Velmora Norvalis"},
        {"{unknown} stays", "{unknown} stays"},
        {"lone { brace", "lone { brace"},
        {"closing } alone", "closing } alone"},
        {"{}", "EMPTY"},
        {"{a{b}", "NESTED"},
        {"{x}", "{appName}"},  // values are not expanded again
        {"{ appName}", "{ appName}"},
        {"{appName", "{appName"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(l10n::fillPlaceholders(c.text, arguments), c.expected);

    EXPECT_EQ(l10n::format("overlay.consent.starts_in", {{"seconds", "5"}}, "en"), "Transcribing starts in 5 seconds");
    // An argument that was not given leaves its placeholder visible instead of failing.
    EXPECT_EQ(l10n::format("native.reminder.starts_in", {}, "en"), "in {minutes} min");
}

TEST(LocalizedTexts, MissingKeysAndLanguagesFallBack) {
    EXPECT_EQ(l10n::string("no.such.key"), "no.such.key");
    EXPECT_EQ(l10n::string("no.such.key", "fr"), "no.such.key");
    EXPECT_EQ(l10n::string("meeting.title.untitled", "de-AT"), "Untitled meeting");
    EXPECT_EQ(l10n::string("recording.readiness.checking_progress"), "Checking\u2026");
}

TEST(LocalizedTexts, EveryListedKeyAndNoOtherHasAnEnglishText) {
    std::ifstream in(norvalis::support::testing::tree_path(NORVALIS_TEST_DATA_DIR) + "/english_keys.txt");
    ASSERT_TRUE(in);
    // A line such as "action (2): stop, dismiss" stands for the keys "action.stop" and
    // "action.dismiss"; the number in parentheses is checked against the items found.
    const std::regex groupLine(R"(^([\w.]+) \((\d+)\): (.*)$)");
    std::set<std::string> listed;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (line.empty() || line.front() == '#') continue;
        ASSERT_TRUE(std::regex_match(line, match, groupLine)) << line;
        const std::string group = match[1];
        std::size_t items = 0;
        std::stringstream rest(match[3].str());
        std::string item;
        while (std::getline(rest, item, ',')) {
            if (item.front() == ' ') item.erase(0, 1);
            listed.insert(group + "." + item);
            // Counted apart from the set, which would swallow a key listed twice.
            ++items;
        }
        EXPECT_EQ(items, std::stoul(match[2])) << group;
    }
    EXPECT_EQ(listed.size(), 257u);
    std::set<std::string> table;
    for (const auto key : l10n::englishKeys()) {
        EXPECT_TRUE(table.insert(std::string(key)).second) << "repeated " << key;
        const auto text = l10n::englishText(key);
        ASSERT_TRUE(text.has_value());
        EXPECT_FALSE(text->empty()) << key;
    }
    // Comparing whole sets catches both a key missing from the table and one missing from the
    // list.
    EXPECT_EQ(table, listed);
}

TEST(LocalizedTexts, ElapsedTextSpellsOutMinutesAndSeconds) {
    struct Case {
        std::int64_t seconds;
        std::string expected;
    };
    // Minutes are the largest unit, so 3700 seconds are 61 * 60 + 40 and not an hour. Negative
    // times count as zero, zero minutes are left out, but zero seconds after minutes are kept.
    const Case cases[] = {
        {65, "Elapsed 1 minute, 5 seconds"},
        {3700, "Elapsed 61 minutes, 40 seconds"},
        {-5, "Elapsed 0 seconds"},
        {0, "Elapsed 0 seconds"},
        {1, "Elapsed 1 second"},
        {120, "Elapsed 2 minutes, 0 seconds"},
    };
    const l10n::Bundle shipped = l10n::resourceBundle();
    for (const auto& c : cases) {
        EXPECT_EQ(l10n::elapsedText(c.seconds, "en", shipped), c.expected) << c.seconds;
    }
    // German unit names come from the locale even without a German table.
    EXPECT_EQ(l10n::elapsedText(65, "de-DE", shipped), "Elapsed 1 Minute, 5 Sekunden");
}

TEST(LocalizedTexts, RightToLeftLanguages) {
    for (const auto* language : {"ar", "fa", "ur"}) EXPECT_TRUE(l10n::isRightToLeft(language)) << language;
    // The code is compared exactly, so callers must pass a resolved one: "ar-EG" is refused here,
    // though preferredLanguage turns it into "ar".
    for (const auto* language : {"en", "he", "AR", "ar-EG", "ja-JP"}) EXPECT_FALSE(l10n::isRightToLeft(language));
    EXPECT_EQ(l10n::isRightToLeft(), l10n::isRightToLeft(l10n::resolvedLanguage()));
}

class LocalizedTextsBundle : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("norvalis-l10n-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        bundle_ = {root_ / "NorvalisPackage_NorvalisSupport.bundle", false};
        write("fr-fr.lproj", R"({"meeting.title.untitled":"Réunion sans titre",)"
                             R"("overlay.consent.starts_in":"La transcription commence dans {seconds} secondes",)"
                             R"("action.dismiss":7})");
        write("pt-BR.lproj", R"({"meeting.title.untitled":"Reunião sem título"})");
        write("ja-JP.lproj", "not json");
        write("en.lproj", R"({"action.stop":"Stop now"})");
    }
    void TearDown() override { fs::remove_all(root_); }

    // The stream creates no folders, so they are made first. Being a temporary, it is closed at
    // the end of its statement, and the table is complete on disk before a lookup reads it.
    void write(const std::string& folder, const std::string& json) {
        fs::create_directories(bundle_.path / folder);
        std::ofstream(bundle_.path / folder / "Norvalis.strings") << json;
    }

    fs::path root_;
    l10n::Bundle bundle_;
};

TEST_F(LocalizedTextsBundle, LanguageFoldersLowerCasedFirstThenAsWritten) {
    // The flag is true for a language's own folder. With no folder for the language, the bundle
    // passed in comes back unchanged, flag included.
    EXPECT_EQ(l10n::bundle("fr-FR", bundle_), (l10n::Bundle{bundle_.path / "fr-fr.lproj", true}));
    EXPECT_EQ(l10n::bundle("pt-BR", bundle_), (l10n::Bundle{bundle_.path / "pt-BR.lproj", true}));
    EXPECT_EQ(l10n::bundle("de-DE", bundle_), bundle_);

    struct Case {
        std::string key;
        std::string language;
        std::string expected;
    };
    // Languages are mapped before the folder is chosen, so "fr-CH" reads fr-fr.lproj. Falling back
    // takes the bundle's en.lproj first and the built-in English next: "action.stop" comes from
    // the former, "meeting.title.untitled" for "de" from the latter.
    const Case cases[] = {
        {"meeting.title.untitled", "fr-CH", "Réunion sans titre"},
        {"meeting.title.untitled", "pt", "Reunião sem título"},
        {"meeting.title.untitled", "de", "Untitled meeting"},  // no folder: the bundle's English
        {"action.stop", "de", "Stop now"},                     // the module bundle's own table
        {"action.dismiss", "fr-FR", "Dismiss"},                // a member that is not text
        {"generic.error_status", "fr-FR", "Error"},            // missing translation
        {"meeting.title.untitled", "ja", "Untitled meeting"},  // unreadable table
        {"no.such.key", "fr-FR", "no.such.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.language);
        EXPECT_EQ(l10n::string(c.key, c.language, bundle_), c.expected);
    }
    EXPECT_EQ(l10n::format("overlay.consent.starts_in", {{"seconds", "5"}}, "fr", bundle_),
              "La transcription commence dans 5 secondes");
}

TEST(LocalizedTexts, ShippedBundleIsFoundBesideTheExecutableFromAnyFolder) {
    const fs::path before = fs::current_path();
    // A lookup relative to the working directory would miss the bundle from here. The old
    // directory is restored before the checks, since it is shared by the whole process.
    fs::current_path("/");
    const l10n::Bundle found = l10n::resourceBundle();
    fs::current_path(before);
    EXPECT_EQ(found.path.filename(), "NorvalisPackage_NorvalisSupport.bundle");
    EXPECT_TRUE(fs::is_directory(found.path));
    EXPECT_EQ(l10n::locateResourceBundle(fs::read_symlink("/proc/self/exe").parent_path()), found);
}

}  // namespace
