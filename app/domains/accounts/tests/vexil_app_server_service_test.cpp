// The app-server child's command line and environment.

#include "norvalis/app/accounts/vexil_app_server_service.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_vexil_home.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"

namespace norvalis::app::accounts {
namespace {

using testing_support::FakeVexilHome;

TEST(VexilAppServerService, TheCommandLineOfEachPurpose) {
    EXPECT_EQ(VexilAppServerService::launchArguments(VexilAppServerLaunchPurpose::fullTools),
              (std::vector<std::string>{"app-server", "--analytics-default-enabled"}));
    const auto connector = VexilAppServerService::launchArguments(VexilAppServerLaunchPurpose::calendarConnector);
    ASSERT_EQ(connector.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(connector.begin(), connector.begin() + 9),
              (std::vector<std::string>{"app-server", "--analytics-default-enabled", "-c", "features.plugins=false",
                                        "-c", "features.apps=true", "-c", "apps._default.enabled=false", "-c"}));
    // "apps.connector_" + 32 lowercase hexadecimal digits + ".enabled=true".
    const std::string& last = connector[9];
    const std::string prefix = "apps.connector_";
    const std::string suffix = ".enabled=true";
    ASSERT_EQ(last.size(), prefix.size() + 32 + suffix.size());
    EXPECT_EQ(last.substr(0, prefix.size()), prefix);
    EXPECT_EQ(last.substr(prefix.size() + 32), suffix);
    for (const char c : last.substr(prefix.size(), 32)) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << last;
    }
}

TEST(VexilAppServerService, TheChildEnvironmentDropsTheKeyRebuildsPathAndCreatesTheHome) {
    FakeVexilHome home;
    const std::string h = home.path();
    fakes::FakeUserFolders folders;
    folders.home = h;
    const std::string fixed = h + "/.pyenv/shims:" + h + "/.pyenv/bin:" + h +
                              "/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    const struct {
        const char* name;
        ports::EnvironmentMap base;
        std::string vexilHome;
        ports::EnvironmentMap expected;
    } cases[] = {
        {"no PATH: the nine folders alone",
         {{"LANG", "C.UTF-8"}},
         h + "/plain",
         {{"LANG", "C.UTF-8"}, {"PATH", fixed}, {"VEXIL_HOME", h + "/plain"}}},
        {"an inherited PATH follows unchanged, duplicates and all; an empty key is still removed",
         {{"PATH", "/usr/bin"}, {"TAVLIN_API_KEY", ""}},
         h + "/x/../.vexil",
         {{"PATH", fixed + ":/usr/bin"}, {"VEXIL_HOME", h + "/.vexil"}}},
        {"an inherited VEXIL_HOME is replaced; dots and repeated slashes go",
         {{"VEXIL_HOME", "/elsewhere"}, {"TAVLIN_API_KEY", "secret"}, {"PATH", ""}},
         h + "/./deep//er/./home/",
         {{"PATH", fixed}, {"VEXIL_HOME", h + "/deep/er/home"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto environment = VexilAppServerService::childEnvironment(c.vexilHome, folders, c.base);
        ASSERT_TRUE(environment.has_value()) << environment.error().message();
        EXPECT_EQ(*environment, c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(c.expected.at("VEXIL_HOME")));
    }
}

TEST(VexilAppServerService, AHomeThatCannotBeCreatedGivesTheFileSystemError) {
    FakeVexilHome home;
    fakes::FakeUserFolders folders;
    folders.home = home.path();
    // Under a regular file nothing can be created, whoever runs the test.
    std::ofstream(home.file("file")) << "x";
    const auto environment =
        VexilAppServerService::childEnvironment(home.file("file") + "/.vexil", folders, {{"PATH", "/usr/bin"}});
    ASSERT_FALSE(environment.has_value());
    EXPECT_EQ(environment.error(), std::make_error_code(std::errc::not_a_directory));
}

TEST(VexilAppServerService, StandardizedPaths) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"}, {"/../a", "/a"}, {"//a//b", "/a/b"}, {"/", "/"},
        {"a/../../b", "../b"}, {"/a/b/../..", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(standardizedPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvalis::app::accounts
