/*
 * Checks the texts that identify a build to the crash service and the folder that holds its
 * manually queued events. The first tests run tables of information dictionaries and dates through
 * functions that only compute a text. The directory tests work on a real temporary tree, where the
 * caches folder is one level below the root, so that links, files and folders outside the caches
 * can be placed beside it. They check both what is created and that refused paths leave nothing
 * behind.
 */
#include "norvalis/app/observability/telemetry_requests.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace norvalis::app::observability {
namespace {

namespace fs = std::filesystem;

TEST(TelemetryIdentityTextsTest, ReadFromTheInformationDictionary) {
    struct Case {
        const char* name;
        const char* info;
        const char* environment;
        const char* version;
        const char* build;
        // Empty when no usable identifier exists; a missing version or build does not empty the
        // release, it becomes "unknown" inside it.
        std::optional<std::string> release;
    };
    // The environment is judged on the untrimmed identifier: in the second case the trailing
    // newline hides the .dev ending, so the result is "production" although the release shows the
    // trimmed .dev name. For the version, a text under the program's own key wins even when blank
    // and then gives "unknown", but a value of another type, such as the number 1, is passed over
    // for the short version "3.1".
    const Case cases[] = {
        {"complete",
         R"({"CFBundleIdentifier":"com.tavlin.velmora-norvalis","VelmoraNorvalisVersion":"1.4.0","CFBundleVersion":"112"})",
         "production", "1.4.0", "112", "com.tavlin.velmora-norvalis@1.4.0+112"},
        {"development build, short version, trimmed",
         R"({"CFBundleIdentifier":" com.tavlin.velmora-norvalis.dev\n","CFBundleShortVersionString":" 2.0 ","CFBundleVersion":"\t7"})",
         "production", "2.0", "7", "com.tavlin.velmora-norvalis.dev@2.0+7"},
        {"identifier ending in .dev", R"({"CFBundleIdentifier":"com.tavlin.velmora-norvalis.dev"})", "development",
         "unknown", "unknown", "com.tavlin.velmora-norvalis.dev@unknown+unknown"},
        {"own version wins, even blank",
         R"({"VelmoraNorvalisVersion":"  ","CFBundleShortVersionString":"3.0","CFBundleVersion":""})", "production",
         "unknown", "unknown", std::nullopt},
        {"values of other types",
         R"({"CFBundleIdentifier":5,"VelmoraNorvalisVersion":1,"CFBundleShortVersionString":"3.1","CFBundleVersion":112})",
         "production", "3.1", "unknown", std::nullopt},
        {"not an object", R"([1])", "production", "unknown", "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto info = nlohmann::json::parse(c.info);
        EXPECT_EQ(crash_report_monitoring::environmentName(info), c.environment) << c.name;
        EXPECT_EQ(crash_report_monitoring::applicationVersion(info), c.version) << c.name;
        EXPECT_EQ(crash_report_monitoring::nativeVersion(info), c.version) << c.name;
        EXPECT_EQ(crash_report_monitoring::buildString(info), c.build) << c.name;
        EXPECT_EQ(crash_report_monitoring::releaseName(info), c.release) << c.name;
    }
}

TEST(TelemetryIdentityTextsTest, UTCDayText) {
    using namespace std::chrono;
    // The day must be rounded down, not toward zero: noon on 1969-12-31 lies 12 hours before the
    // epoch, and cutting that to whole days toward zero would give 1970-01-01. The first two cases
    // pin the change of day at midnight to the millisecond.
    const std::pair<system_clock::time_point, const char*> cases[] = {
        {sys_days{2024y / 5 / 1} + 23h + 59min + 59s + 999ms, "2024-05-01"},
        {sys_days{2024y / 5 / 2}, "2024-05-02"},
        {sys_days{1969y / 12 / 31} + 12h, "1969-12-31"},
        {sys_days{2024y / 2 / 29} + 1h, "2024-02-29"},
    };
    for (const auto& [date, text] : cases) EXPECT_EQ(crash_report_monitoring::utcDayText(date), text);
}

class TelemetryManualCacheDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norvalis-manual-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        caches_ = root_ + "/caches";
        fs::create_directory(caches_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string expectedPath(const std::string& folder = "com.tavlin.velmora-norvalis") const {
        return caches_ + "/" + folder + "/crash-report-manual-events-v1";
    }

    std::string root_;
    std::string caches_;
};

TEST_F(TelemetryManualCacheDirectoryTest, CreatesPrivateFoldersAndReusesThem) {
    // The extra "/./" must vanish from the result, since the path is compared as text with one
    // that lacks it.
    auto made = CrashReportManualCacheDirectory::make("com.tavlin.velmora-norvalis", caches_ + "/./");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->url(), expectedPath());
    struct stat st {};
    ASSERT_EQ(::stat(made->url().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing structure is used as it is (its mode included).
    ::chmod(made->url().c_str(), 0750);
    // The marker file and the unusual mode 0750 show that the second call leaves the folder alone:
    // recreating it would lose the file, and resetting its mode would bring back 0700.
    std::ofstream(made->url() + "/queued") << "x";
    auto again = CrashReportManualCacheDirectory::make("com.tavlin.velmora-norvalis", caches_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->url(), made->url());
    ASSERT_EQ(::stat(made->url().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_TRUE(fs::exists(made->url() + "/queued"));

    // Identifiers must match exactly, including case; a longer name that merely starts with a
    // known one goes to the shared "unknown" folder, as does a missing identifier.
    const std::pair<std::optional<std::string>, const char*> folders[] = {
        {"com.tavlin.velmora-norvalis.dev", "com.tavlin.velmora-norvalis.dev"},
        {"com.tavlin.velmora-norvalis.dev.extra", "com.tavlin.velmora-norvalis.unknown"},
        {"Com.tavlin.velmora-norvalis", "com.tavlin.velmora-norvalis.unknown"},
        {std::nullopt, "com.tavlin.velmora-norvalis.unknown"},
    };
    for (const auto& [identifier, folder] : folders) {
        auto other = CrashReportManualCacheDirectory::make(identifier, caches_);
        ASSERT_TRUE(other.has_value()) << folder;
        EXPECT_EQ(other->url(), expectedPath(folder));
    }
}

TEST_F(TelemetryManualCacheDirectoryTest, RefusesLinksFilesAndPlacesOutsideTheCaches) {
    const std::string app = caches_ + "/com.tavlin.velmora-norvalis";
    const std::string elsewhere = root_ + "/elsewhere";
    fs::create_directory(elsewhere);
    struct Case {
        const char* name;
        // Runs just before the call under test and builds the obstacle on disk.
        std::function<void()> arrange;
        std::string cachesPath;
    };
    const Case cases[] = {
        {"relative caches path", [] {}, "caches"},
        {"root as caches", [] {}, "/"},
        {"empty caches path", [] {}, ""},
        {"missing caches", [] {}, root_ + "/missing"},
        {"caches is a link to a directory", [&] { fs::create_directory_symlink(caches_, root_ + "/link"); },
         root_ + "/link"},
        {"caches is a file", [&] { std::ofstream(root_ + "/file") << "x"; }, root_ + "/file"},
        {"application folder is a file", [&] { std::ofstream(app) << "x"; }, caches_},
        {"application folder links outside", [&] { fs::create_directory_symlink(elsewhere, app); }, caches_},
        {"application folder links inside", [&] { fs::create_directory_symlink(caches_ + "/inner", app); }, caches_},
        {"manual folder is a file",
         [&] {
             fs::create_directory(app);
             std::ofstream(app + "/crash-report-manual-events-v1") << "x";
         },
         caches_},
        {"manual folder links outside",
         [&] {
             fs::create_directory(app);
             fs::create_directory_symlink(elsewhere, app + "/crash-report-manual-events-v1");
         },
         caches_},
    };
    // Must exist before the loop, so that the link pointing inside the caches leads to a real
    // directory and is refused for being a link, not for dangling.
    fs::create_directory(caches_ + "/inner");
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_FALSE(CrashReportManualCacheDirectory::make("com.tavlin.velmora-norvalis", c.cachesPath).has_value())
            << c.name;
        // Several cases create something under this same name, so it is cleared after each one.
        // remove_all deletes a link itself and not its target, which keeps "elsewhere" and "inner"
        // in place.
        fs::remove_all(app);
    }
    // Nothing was created through a link.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A link above the caches folder is no link of ours: the folder is used.
    fs::create_directory_symlink(root_, root_ + "/up");
    auto made = CrashReportManualCacheDirectory::make("com.tavlin.velmora-norvalis", root_ + "/up/caches");
    ASSERT_TRUE(made.has_value());
    // The returned path still contains "/up", so the link above the caches is followed but not
    // resolved in the text.
    EXPECT_EQ(made->url(), root_ + "/up/caches/com.tavlin.velmora-norvalis/crash-report-manual-events-v1");
}

}  // namespace
}  // namespace norvalis::app::observability
