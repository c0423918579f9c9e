/*
 * Checks the environment and folder adapters against the real process environment, the account
 * database and real directories in the temporary folder. The folder tests pass in a hand-made
 * environment map, so they change no variable of the process; the environment test sets one and
 * removes it again. Expected home paths are read from the account database, as the adapter does.
 * Folders made on disk carry the process id in their name and are removed at the end of their
 * test.
 */
#include "norvalis/app/linux_xdg/xdg.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using norvalis::app::linux_xdg::PosixProcessEnvironment;
using norvalis::app::linux_xdg::XdgUserFolders;
using norvalis::app::ports::EnvironmentMap;
namespace fs = std::filesystem;

// getpwuid answers from static storage that a later lookup may overwrite, so the home is copied
// out at once. A user without an account entry gives an empty string.
std::string accountHomeOfCurrentUser() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_dir : "";
}

TEST(PosixProcessEnvironment, SetIsSeenBySnapshotsAndRefusesBadNames) {
    PosixProcessEnvironment environment;
    ASSERT_EQ(environment.set("NORVALIS_XDG_TEST_VALUE", "a=b c"), 0);
    // Setting the name again must replace the first value, which is what the snapshot below shows.
    ASSERT_EQ(environment.set("NORVALIS_XDG_TEST_VALUE", "second"), 0);
    const auto snapshot = environment.snapshot();
    ASSERT_TRUE(snapshot.contains("NORVALIS_XDG_TEST_VALUE"));
    EXPECT_EQ(snapshot.at("NORVALIS_XDG_TEST_VALUE"), "second");
    // setenv refuses a name that is empty or contains "=", and the adapter passes its -1 on.
    EXPECT_EQ(environment.set("BAD=NAME", "x"), -1);
    EXPECT_EQ(environment.set("", "x"), -1);
    ::unsetenv("NORVALIS_XDG_TEST_VALUE");
    EXPECT_FALSE(environment.snapshot().contains("NORVALIS_XDG_TEST_VALUE"));
}

TEST(XdgUserFolders, HomeComesFromTheAccountDatabaseNotHome) {
    // HOME is a decoy here: the folder it names must not come back.
    XdgUserFolders folders(EnvironmentMap{{"HOME", "/somewhere/else"}});
    EXPECT_EQ(folders.homeFolder(), accountHomeOfCurrentUser());
    EXPECT_EQ(folders.homeFolder("root"), "/root");
    EXPECT_EQ(folders.homeFolder("no-such-user-norvalis"), std::nullopt);
    EXPECT_EQ(folders.homeFolder(""), std::nullopt);
}

TEST(XdgUserFolders, BaseFoldersTakeAbsoluteVariablesElseTheHomeDefaults) {
    const std::string home = accountHomeOfCurrentUser();
    // A home of "/" gets no second slash, matching how the adapter joins its defaults.
    const std::string prefix = home == "/" ? "/" : home + "/";
    struct Case {
        std::optional<std::string> value;
        std::string dataExpected;
    };
    // Unset, empty and relative values all fall back to the home folder. "/x/data//" loses both
    // trailing slashes, while "/" stays. When /x does not exist, the adapter climbs from /x/data
    // through /x to "/", then puts the tail "/x/data" back, so the path comes out as written.
    const Case cases[] = {
        {std::nullopt, prefix + ".local/share"},
        {"", prefix + ".local/share"},
        {"relative/data", prefix + ".local/share"},
        {"/x/data", "/x/data"},
        {"/x/data//", "/x/data"},
        {"/", "/"},
    };
    for (const auto& c : cases) {
        EnvironmentMap env;
        if (c.value) {
            env["XDG_DATA_HOME"] = *c.value;
            env["XDG_CACHE_HOME"] = *c.value;
            env["XDG_CONFIG_HOME"] = *c.value;
        }
        XdgUserFolders folders(env);
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(folders.dataFolder(), c.dataExpected);
        // rfind from position 0 tests for a prefix. "/x/data" does not start with the home
        // default, so all three folders must equal it; otherwise each must have its own default.
        const bool fromVariable = c.dataExpected.rfind(prefix + ".local", 0) != 0;
        EXPECT_EQ(folders.cacheFolder(), fromVariable ? c.dataExpected : prefix + ".cache");
        EXPECT_EQ(folders.configFolder(), fromVariable ? c.dataExpected : prefix + ".config");
    }
}

TEST(XdgUserFolders, BaseFoldersAreReachedThroughTheirRealPlace) {
    const fs::path root = fs::temp_directory_path() / ("norvalis-xdg-links-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root);
    fs::create_directories(root / "disk" / "data");
    fs::create_directory_symlink(root / "disk", root / "linked");
    // The temporary folder may itself lie behind a link, so the expected path is resolved as well.
    const std::string real = fs::canonical(root / "disk").string();
    const auto dataOf = [](const fs::path& value) {
        return XdgUserFolders(EnvironmentMap{{"XDG_DATA_HOME", value.string()}}).dataFolder();
    };
    // "linked" leads to "disk", so linked/data must come out as disk/data.
    EXPECT_EQ(dataOf(root / "linked" / "data"), real + "/data");
    // What does not exist yet stays as written below the real place.
    EXPECT_EQ(dataOf(root / "linked" / "new" / "data"), real + "/new/data");
    // A link at the end is resolved too: it is above the application's own
    // folders.
    fs::create_directory_symlink(root / "disk" / "data", root / "data-link");
    EXPECT_EQ(dataOf(root / "data-link"), real + "/data");
    fs::remove_all(root);
}

// Each refused folder breaks one condition and meets the others, so a failure points at the check
// that went wrong.
TEST(XdgUserFolders, RuntimeFolderOnlyWhenOwnedAndPrivate) {
    const fs::path root = fs::temp_directory_path() / ("norvalis-xdg-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path good = root / "good";
    const fs::path open = root / "open";
    const fs::path foreign = root / "foreign";
    const fs::path link = root / "link";
    // The umask affects the mode of a new directory, so the exact permissions are set afterwards;
    // the adapter accepts 0700 and nothing else.
    for (const auto& dir : {good, open, foreign}) fs::create_directory(dir);
    ::chmod(good.c_str(), 0700);
    ::chmod(open.c_str(), 0755);
    ::chmod(foreign.c_str(), 0700);
    // Giving a folder away takes privileges. Without them "foreign" still belongs to this user and
    // would rightly be accepted, so its check is skipped.
    const bool canChown = ::chown(foreign.c_str(), 65534, 65534) == 0;
    fs::create_directory_symlink(good, link);

    const auto runtimeOf = [](const std::string& value) {
        return XdgUserFolders(EnvironmentMap{{"XDG_RUNTIME_DIR", value}}).runtimeFolder();
    };
    EXPECT_EQ(runtimeOf(good.string()), good.string());
    EXPECT_EQ(runtimeOf(good.string() + "/"), good.string());
    EXPECT_EQ(runtimeOf(open.string()), std::nullopt);
    if (canChown) {
        EXPECT_EQ(runtimeOf(foreign.string()), std::nullopt);
    }
    // The target of the link would pass every check, but lstat looks at the link itself, which is
    // not a directory.
    EXPECT_EQ(runtimeOf(link.string()), std::nullopt);
    EXPECT_EQ(runtimeOf((root / "missing").string()), std::nullopt);
    EXPECT_EQ(runtimeOf("relative"), std::nullopt);
    EXPECT_EQ(XdgUserFolders(EnvironmentMap{}).runtimeFolder(), std::nullopt);
    fs::remove_all(root);
}

}  // namespace
