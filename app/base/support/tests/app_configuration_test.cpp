/*
 * Checks how settings are looked up from two sources, the information dictionary of the build and
 * the environment, and how the values are trimmed, checked and replaced by fallbacks. Most tests
 * run a table of cases through one lookup function, with a trace that names the failing row.
 * Isolated mode, switched on by one environment variable, changes which source wins. The last test
 * starts a child process, since the behaviour it expects ends the process.
 */
#include "norvalis/app/support/app_configuration.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace {

namespace config = norvalis::app::support::norvalis_app_configuration;
using norvalis::app::fakes::FakeUserFolders;
using norvalis::app::ports::EnvironmentMap;
using norvalis::app::support::InformationDictionary;

// The padding and capitals are part of the test: the isolated cases pass only if "  YES " is still
// read as a yes.
const EnvironmentMap kIsolatedEnvironment = {{"POMEL_VEXIL_NORVALIS_E2E_ISOLATED", "  YES "}};

// insert keeps entries that are already present, so on a shared key the value in `a` wins over the
// one in `b`. The first argument is a copy, which leaves the caller's map unchanged.
EnvironmentMap withVariables(EnvironmentMap a, const EnvironmentMap& b) {
    a.insert(b.begin(), b.end());
    return a;
}

TEST(AppConfiguration, ConfiguredValuePrefersTheBuildSettingUnlessIsolated) {
    const InformationDictionary dictionary = {{"VelmoraNorvalisLogPath", "/a"}, {"Number", 7}};
    const EnvironmentMap environment = {{"VELMORA_NORVALIS_LOG_PATH", "/b"}, {"NUMBER", " /n "}};
    struct Case {
        EnvironmentMap environment;
        std::string dictionaryKey;
        std::string environmentKey;
        std::optional<std::string> expected;
    };
    // In the first row both sources are set and the dictionary gives "/a"; the same row in
    // isolated mode gives "/b". The number 7 is not text, so " /n " from the environment is used
    // and trimmed to "/n". With no usable source the answer is nullopt, not an empty string.
    const Case cases[] = {
        {environment, "VelmoraNorvalisLogPath", "VELMORA_NORVALIS_LOG_PATH", "/a"},
        {withVariables(environment, kIsolatedEnvironment), "VelmoraNorvalisLogPath", "VELMORA_NORVALIS_LOG_PATH", "/b"},
        // Isolated, but a blank variable falls back to the build setting.
        {withVariables({{"VELMORA_NORVALIS_LOG_PATH", " \n"}}, kIsolatedEnvironment), "VelmoraNorvalisLogPath",
         "VELMORA_NORVALIS_LOG_PATH", "/a"},
        // A value that is not text is passed over.
        {environment, "Number", "NUMBER", "/n"},
        {{}, "Number", "NUMBER", std::nullopt},
        {{}, "Missing", "MISSING", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictionaryKey + " " + ::testing::PrintToString(c.environment));
        EXPECT_EQ(config::configuredString(dictionary, c.environment, c.dictionaryKey, c.environmentKey), c.expected);
    }

    FakeUserFolders folders;
    folders.home = "/home/me";
    // The value is trimmed before the tilde is resolved, and the home folder comes from the fake:
    // " ~/logs/x.log " becomes "/home/me/logs/x.log". If the tilde were looked for first, the
    // leading space would hide it.
    const InformationDictionary tilde = {{"VelmoraNorvalisLogPath", " ~/logs/x.log "}};
    EXPECT_EQ(config::configuredFileURL(tilde, {}, "VelmoraNorvalisLogPath", "VELMORA_NORVALIS_LOG_PATH", folders),
              "/home/me/logs/x.log");
    EXPECT_EQ(config::configuredFileURL({}, {}, "VelmoraNorvalisLogPath", "VELMORA_NORVALIS_LOG_PATH", folders),
              std::nullopt);
}

TEST(AppConfiguration, CrashReportEndpointIsOffInIsolatedMode) {
    const InformationDictionary dictionary = {{"VelmoraNorvalisCrashReportDSN", " https://k@crash.example/1 "}};
    const EnvironmentMap environment = {{"VELMORA_NORVALIS_CRASH_REPORT_DSN", "https://env.example/2"}};
    EXPECT_EQ(config::crashReportDSN(dictionary, environment), "https://k@crash.example/1");
    EXPECT_EQ(config::crashReportDSN({}, environment), "https://env.example/2");
    EXPECT_EQ(config::crashReportDSN({{"VelmoraNorvalisCrashReportDSN", true}}, {}), std::nullopt);
    // Isolation here does more than change the order of the sources: both hold an endpoint, and
    // the result must still be nullopt.
    EXPECT_EQ(config::crashReportDSN(dictionary, withVariables(environment, kIsolatedEnvironment)), std::nullopt);
}

TEST(AppConfiguration, BundleIdentifier) {
    // The fixed identifier stands in when the key is absent, blank or not text, and also when the
    // dictionary is a JSON array, in which a lookup by key has to be guarded.
    EXPECT_EQ(config::bundleIdentifier({}), "com.tavlin.velmora-norvalis");
    EXPECT_EQ(config::bundleIdentifier({{"CFBundleIdentifier", "   "}}), "com.tavlin.velmora-norvalis");
    EXPECT_EQ(config::bundleIdentifier({{"CFBundleIdentifier", 12}}), "com.tavlin.velmora-norvalis");
    EXPECT_EQ(config::bundleIdentifier({{"CFBundleIdentifier", " com.example.x\n"}}), "com.example.x");
    EXPECT_EQ(config::bundleIdentifier(InformationDictionary::array()), "com.tavlin.velmora-norvalis");
}

TEST(AppConfiguration, ReleaseNameTakesTheFirstAcceptableVersion) {
    // Exactly 128 characters, the longest version the cases accept; one more "a" makes 129 and is
    // refused.
    const std::string v128 = "1" + std::string(127, 'a');
    struct Case {
        InformationDictionary dictionary;
        std::string expected;
    };
    // A refused version passes the choice on to the next key: with 129 characters under the first
    // key and "9" under the second, the name ends in "9". Versions are not trimmed, unlike the
    // bundle identifier, so " 1.0" is refused for its space. The bytes \xc3\xa9 are one accented
    // letter in UTF-8 and show that letters outside ASCII are refused.
    const Case cases[] = {
        {{{"VelmoraNorvalisVersion", 3}, {"CFBundleShortVersionString", "1.4.0-beta.2+77"}},
         "VelmoraNorvalis/1.4.0-beta.2+77"},
        {{{"VelmoraNorvalisVersion", "2.0_rc"}, {"CFBundleShortVersionString", "1.0"}}, "VelmoraNorvalis/2.0_rc"},
        {{{"CFBundleShortVersionString", " 1.0"}}, "VelmoraNorvalis/unknown"},
        {{{"CFBundleShortVersionString", v128}}, "VelmoraNorvalis/" + v128},
        {{{"CFBundleShortVersionString", v128 + "a"}}, "VelmoraNorvalis/unknown"},
        {{{"VelmoraNorvalisVersion", v128 + "a"}, {"CFBundleShortVersionString", "9"}}, "VelmoraNorvalis/9"},
        {{{"CFBundleShortVersionString", ".1"}}, "VelmoraNorvalis/unknown"},
        {{{"CFBundleShortVersionString", "1/2"}}, "VelmoraNorvalis/unknown"},
        {{{"CFBundleShortVersionString", "1.0\xc3\xa9"}}, "VelmoraNorvalis/unknown"},
        {{{"CFBundleShortVersionString", ""}}, "VelmoraNorvalis/unknown"},
        {{}, "VelmoraNorvalis/unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictionary.dump());
        EXPECT_EQ(config::releaseName(c.dictionary), c.expected);
    }
    // The build's own dictionary carries a usable version.
    EXPECT_NE(config::releaseName(), "VelmoraNorvalis/unknown");
    EXPECT_EQ(config::bundleIdentifier(norvalis::app::support::mainInformationDictionary()),
              "com.tavlin.velmora-norvalis");
}

TEST(AppConfiguration, HttpsURLCheck) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"HTTPS://example.com:8443/a?b=1", true},
        {"https://example.com/#frag", true},
        {"http://example.com", false},
        {"ftp://example.com", false},
        {"https://u:p@example.com", false},
        {"https://u@example.com", false},
        {"https:///x", false},
        {"https://%20/x", false},
        {"https:example.com", false},
        {"//example.com/x", false},
        {"https://exa mple.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = config::httpsURL(c.text);
        EXPECT_EQ(url.has_value(), c.accepted);
        if (url) {
            // The accepted text must come back unchanged, so "HTTPS" keeps its capitals.
            EXPECT_EQ(url->buffer(), c.text);
        }
    }
}

TEST(ResourceBundleDeathTest, MissingBundleStopsTheProcess) {
    // In this style GoogleTest runs the test binary again for the child instead of continuing from
    // a bare fork, which matters if other threads are running. The expected text below is matched
    // against what the child writes to stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(norvalis::app::support::norvalis_l10n::locateResourceBundle("/nonexistent/norvalis/bin"),
                 "unable to find bundle named NorvalisPackage_NorvalisSupport");
}

}  // namespace
